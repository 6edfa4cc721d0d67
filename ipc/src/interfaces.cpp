/*
 * Builds the names of the per-process sockets and converts script text between UTF-16 units and
 * UTF-8. Script text can arrive through a descriptor, which is opened as a bounded view, and is
 * then turned into UTF-8 either whole or piece by piece. Counting and converting both walk the
 * units through the same character loop, so the size reserved for a string matches the bytes
 * written to it. The query condition helpers are a pair: one fills a fixed array of units from a
 * text, the other reads it back up to the first zero.
 */
#include <algorithm>

#include "ipc/control_interface.h"
#include "ipc/script_check.h"
#include "ipc/wp_interfaces.h"
#include "platform/rpc/endpoint_name.h"
#include "platform/text.h"

namespace Tarsk::Rpc {

namespace {

// Counts decimal digits at compile time by dividing by ten: 120 goes to 12, then to 1, which gives
// 3. Zero counts as one digit.
constexpr std::size_t Digits(std::uint64_t value) { return value < 10 ? 1 : 1 + Digits(value / 10); }

// The names of sockets in the run-time folder, at the largest pid.
static_assert(std::char_traits<wchar_t>::length(kWorkerEndpointPrefix) + Digits(platform::rpc::kLargestPid) <=
              platform::rpc::kLongestFolderEndpointName);
// The extra 1 is the colon that ScriptCheckerEndpoint puts between pid and serial; a longer
// separator there has to be counted here too.
static_assert(std::char_traits<wchar_t>::length(kScriptCheckerEndpointPrefix) + Digits(platform::rpc::kLargestPid) + 1 +
                  Digits(kMaxScriptCheckerSerial) <=
              platform::rpc::kLongestFolderEndpointName);

}  // namespace

std::wstring WorkerEndpoint(std::int32_t pid) { return kWorkerEndpointPrefix + std::to_wstring(pid); }

std::wstring ScriptCheckerEndpoint(std::int32_t pid, std::uint32_t serial) {
  return kScriptCheckerEndpointPrefix + std::to_wstring(pid) + L":" + std::to_wstring(serial);
}

std::optional<platform::io::SealedMemoryView> OpenScriptDescriptor(int descriptor, std::uint32_t size,
                                                                   std::string& why) {
  if (descriptor < 0) {
    why = "no descriptor";
    return std::nullopt;
  }
  // The size is in bytes and a unit takes two, so 7 is refused and 8 is four units. Zero passes
  // this test and goes on to Open.
  if (size % sizeof(std::uint16_t) != 0) {
    why = "not whole UTF-16 units";
    return std::nullopt;
  }
  return platform::io::SealedMemoryView::Open(descriptor, size, kMaxScriptDescriptorBytes, &why);
}

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsHigh(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLow(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Calls `each(character)` for every character the units form, in order.
template <typename Each>
void ForEachCharacter(std::span<const std::uint16_t> units, Each&& each) {
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    // A pair is joined only when a low unit directly follows the high one; the bounds test comes
    // before the look ahead. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and the
    // extra step of `i` skips the low half.
    if (IsHigh(u) && i + 1 < units.size() && IsLow(units[i + 1])) {
      each(0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else {
      // A surrogate without its partner becomes one replacement character, so no surrogate value
      // reaches the UTF-8 writer.
      each(IsHigh(u) || IsLow(u) ? kReplacement : static_cast<char32_t>(u));
    }
  }
}

// Must agree with the branches of PutUtf8: the first counts the bytes, the second writes them.
std::size_t Utf8Length(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

// Writes `c` at `out`; returns the bytes written.
std::size_t PutUtf8(char32_t c, char* out) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

}  // namespace

std::uint64_t ScriptUtf8Bytes(std::span<const std::uint16_t> units) {
  std::uint64_t bytes = 0;
  ForEachCharacter(units, [&](char32_t c) { bytes += Utf8Length(c); });
  return bytes;
}

bool ScriptToUtf8(std::span<const std::uint16_t> units, const std::function<bool(std::string_view)>& put) {
  std::string piece(kScriptUtf8Piece, '\0');
  std::size_t used = 0;
  bool ok = true;
  ForEachCharacter(units, [&](char32_t c) {
    // The loop cannot be stopped early, so once `put` has refused a piece the remaining characters
    // are walked but dropped.
    if (!ok) return;
    // Four bytes is the longest character, so the piece is handed over while a whole one still
    // fits. A character is therefore never split between two pieces.
    if (used + 4 > piece.size()) {
      ok = put(std::string_view(piece.data(), used));
      used = 0;
    }
    used += PutUtf8(c, piece.data() + used);
  });
  // Hands over the remainder. Empty input leaves `used` at 0, so `put` is not called and the
  // result is true.
  return ok && (used == 0 || put(std::string_view(piece.data(), used)));
}

std::string ScriptToUtf8(std::span<const std::uint16_t> units) {
  std::string text;
  text.reserve(ScriptUtf8Bytes(units));
  ScriptToUtf8(units, [&](std::string_view piece) {
    text.append(piece);
    return true;
  });
  return text;
}

void SetQueryCondition(QBObjectQuery& query, const std::wstring& text) {
  // Clearing first leaves zeros after a shorter text, which is where QueryCondition stops. A
  // longer text is cut at the array's size, and one that fills the array has no closing zero.
  query.condition.fill(0);
  const std::u16string units = platform::text::ToUtf16(text);
  const std::size_t n = std::min(units.size(), query.condition.size());
  for (std::size_t i = 0; i < n; ++i) query.condition[i] = static_cast<std::uint16_t>(units[i]);
}

std::wstring QueryCondition(const QBObjectQuery& query) {
  std::u16string units;
  for (std::uint16_t u : query.condition) {
    if (u == 0) break;
    units.push_back(static_cast<char16_t>(u));
  }
  return platform::text::FromUtf16(units);
}

}  // namespace Tarsk::Rpc
