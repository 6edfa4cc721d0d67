/*
 * Lays the translated texts of a catalogue file over the built-in tables. The constructor fills
 * the map texts_, the loaders overwrite or add entries in it, and Text copies entries out.
 * LoadCatalogue checks and reads the file, then hands its bytes to LoadCatalogueText, which cuts
 * them into lines and lets ParseLine check and decode each entry. A refused line becomes a message
 * in the result and does not stop the lines after it. Nothing here takes a lock, so a load must
 * not run while another thread uses the same table.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/fd.h"
#include "platform/io.h"
#include "platform/resources/string_table.h"
#include "platform/text.h"

namespace platform::resources {
namespace {

// 4 * 1048576 = 4194304 bytes. The limit is applied twice, to the size fstat reports and again to
// the read itself.
constexpr std::size_t kMaxCatalogueSize = 4u << 20;

// A carriage return is no blank here, so LoadCatalogueText has to take it off the line end before
// a line is parsed.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// One catalogue line into (id, text); false with `why` when it breaks the rules.
bool ParseLine(std::string_view line, std::uint32_t& id, std::string& text, std::string& why) {
  // One index walks the line from left to right: blanks, digits, blanks, '=', one space, text. "
  // 101 = Oui" gives id 101 and text "Oui". On failure id is untouched, but text may hold the part
  // decoded so far, so the caller must not use it.
  std::size_t i = 0;
  while (i < line.size() && IsBlank(line[i])) ++i;
  // 64 bits wide so that the range check below sees the true value: before it the largest possible
  // result is 4294967295 * 10 + 9, which would wrap in 32 bits and pass as a small id.
  std::uint64_t value = 0;
  // Kept to tell a line without digits from the id 0: both leave value at 0, but "0=x" is a valid
  // entry.
  const std::size_t digits_from = i;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
    value = value * 10 + static_cast<std::uint64_t>(line[i] - '0');
    // Checked after each digit, so a long run of digits stops early and cannot overflow.
    // 4294967295 is taken, 4294967296 is refused; leading zeros do no harm, "00101" is 101.
    if (value > 0xFFFFFFFFu) {
      why = "identifier out of range";
      return false;
    }
    ++i;
  }
  // Reached by "=text" and also by "-5=text", since a sign is not a digit.
  if (i == digits_from) {
    why = "no identifier";
    return false;
  }
  while (i < line.size() && IsBlank(line[i])) ++i;
  // The end of the line is tested first, because line[i] would lie past the view there. "12a=x"
  // fails here too: the digits end at 'a', which is not '='.
  if (i == line.size() || line[i] != '=') {
    why = "'=' missing after the identifier";
    return false;
  }
  ++i;
  // Just one space is dropped, so a text can begin with blanks: "5=  x" gives " x". A tab behind
  // '=' and blanks at the end of the line belong to the text.
  if (i < line.size() && line[i] == ' ') ++i;
  // The caller passes the same string for each line; without this the text of the line before
  // would stay in front.
  text.clear();
  for (; i < line.size(); ++i) {
    const char c = line[i];
    // Working byte by byte cannot split a UTF-8 character, as the bytes of a multi-byte character
    // are all 0x80 or above and never equal a backslash.
    if (c != '\\') {
      text.push_back(c);
      continue;
    }
    // Must come before the switch, which reads the next character without a check of its own.
    if (i + 1 == line.size()) {
      why = "backslash at the end of the line";
      return false;
    }
    // The increment moves onto the character behind the backslash and the loop's own increment
    // then steps past it, so a pair yields one character: a, backslash, n, b becomes a, line
    // break, b.
    switch (line[++i]) {
      case 'n': text.push_back('\n'); break;
      case 't': text.push_back('\t'); break;
      case '\\': text.push_back('\\'); break;
      default:
        why = "unknown escape \\" + std::string(1, line[i]);
        return false;
    }
  }
  // The cast loses nothing, as the digit loop kept value within 32 bits. The id is set only here,
  // once the whole line has been accepted.
  id = static_cast<std::uint32_t>(value);
  return true;
}

}  // namespace

// The order of the tables matters: emplace leaves an id that is already present alone, so the
// first table wins. Id 144 is "Scan objects" in ShellTexts and "Failed" in NameTexts; with
// ShellTexts given first, the table holds "Scan objects".
StringTable::StringTable(std::initializer_list<std::span<const Entry>> builtin) {
  for (const auto& table : builtin) {
    // A null text is stored as an empty one, since building a std::wstring from a null pointer is
    // undefined. The characters are copied, so the map does not depend on the entries afterwards.
    for (const Entry& e : table) texts_.emplace(e.id, e.text ? e.text : L"");
  }
}

// Returns a copy, which stays valid when a later load replaces the entry. An unknown id and an id
// with an empty text both give an empty string; Has tells them apart.
std::wstring StringTable::Text(std::uint32_t id) const {
  auto it = texts_.find(id);
  return it == texts_.end() ? std::wstring() : it->second;
}

// Entries go into the table as they are read, so there is no rollback: the accepted lines count
// even when others are refused. Empty input is a valid catalogue with no entries.
CatalogueResult StringTable::LoadCatalogueText(std::string_view bytes) {
  CatalogueResult result;
  result.found = true;
  // Some editors put a UTF-8 byte order mark in front. Left in place, it would make the first line
  // start with something that is neither a digit nor '#', and that line would be refused.
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  // Counts skipped lines as well, so that the number in a message matches what an editor shows;
  // the first line is 1.
  std::size_t line_no = 0;
  std::string text;
  while (!bytes.empty()) {
    ++line_no;
    // npos when the last line has no line break; substr then takes everything that is left.
    const std::size_t end = bytes.find('\n');
    std::string_view line = bytes.substr(0, end);
    // The npos case needs its own branch: npos + 1 wraps to 0, nothing would be removed and the
    // loop would not end.
    bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
    // Takes Windows line ends; otherwise the carriage return would become the last character of
    // the text.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t first = 0;
    while (first < line.size() && IsBlank(line[first])) ++first;
    // The size test comes first and guards line[first]. Blanks in front of '#' do not turn a
    // remark into an entry.
    if (first == line.size() || line[first] == '#') continue;
    // Stands behind the skip of remarks, so a NUL in a remark is ignored and only a line meant as
    // an entry is refused for it.
    if (line.find('\0') != std::string_view::npos) {
      result.problems.push_back("line " + std::to_string(line_no) + ": NUL character");
      continue;
    }
    std::uint32_t id = 0;
    std::string why;
    // A refused line changes nothing in the table, so its id keeps the text it had, built-in or
    // from an earlier line.
    if (!ParseLine(line, id, text, why)) {
      result.problems.push_back("line " + std::to_string(line_no) + ": " + why);
      continue;
    }
    // Assignment through [] overwrites, unlike the emplace in the constructor; that is how a
    // catalogue text replaces the built-in one and a later line an earlier one. An id that no
    // built-in table holds is added.
    texts_[id] = platform::text::FromUtf8(text);
    // Counts accepted lines, not different ids: two entries for 101 count as 2.
    ++result.entries;
  }
  return result;
}

// Three outcomes: a missing file gives found false and no problem, an unusable file gives found
// true with one problem, and a file that was read gives the result of LoadCatalogueText.
CatalogueResult StringTable::LoadCatalogue(const std::string& path) {
  CatalogueResult result;
  // O_CLOEXEC keeps the descriptor from being inherited by a program that this process executes.
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  const int fd = file.get();
  if (!file) {
    // errno still belongs to the failed open, so no call that may change it should be put in
    // between. ENOENT is the normal case of a program without a catalogue and stays silent; a
    // permission error, for example, is reported.
    if (errno != ENOENT) {
      result.found = true;
      result.problems.push_back(path + ": cannot be opened: " + std::strerror(errno));
    }
    return result;
  }
  std::string bytes;
  std::string problem;
  struct stat st {};
  // Asks the open descriptor, not the path, so the checks concern the very file that is read below
  // even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    problem = std::string("cannot be read: ") + std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    // A directory can be opened for reading, so it gets as far as this check.
    problem = "is not a regular file";
  } else if (static_cast<std::uint64_t>(st.st_size) > kMaxCatalogueSize) {
    // Exactly 4194304 bytes are still accepted; one byte more is refused before anything is read.
    problem = "is larger than 4 MiB";
  } else {
    // The limit is passed once more because the file may grow after fstat. An errno of EFBIG is
    // reported with the same words as the size check above; other errors get the system's text.
    if (!io::ReadToEnd(fd, bytes, kMaxCatalogueSize)) {
      problem =
          errno == EFBIG ? std::string("is larger than 4 MiB") : std::string("cannot be read: ") + std::strerror(errno);
    }
  }
  // texts_ has not been touched up to here, so a file that fails any of the checks leaves the
  // table as it was.
  if (!problem.empty()) {
    result.found = true;
    result.problems.push_back(path + ": " + problem);
    return result;
  }
  // Replaces the whole result, which also sets found to true.
  result = LoadCatalogueText(bytes);
  for (auto& p : result.problems) p = path + ": " + p;
  return result;
}

}  // namespace platform::resources
