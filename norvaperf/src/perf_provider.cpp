/*
 * Serves the service's counters to a performance-data agent through open, collect and close calls.
 * Opening authenticates a link to the service, builds the product's object on it and gives the
 * object its title indexes from the registry; the provider is kept only when all of that succeeds.
 * A collection chooses objects by the query, refreshes them over the link, checks the caller's
 * buffer and writes the blocks one after another. The entry points share one global provider, so a
 * collection before an open, or after a close, yields no data.
 */
#include "norvaperf/perf_provider.h"

#include <dlfcn.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <exception>
#include <map>
#include <sstream>

#include "platform/security.h"
#include "platform/security/descriptor.h"
#include "platform/text.h"
#include "quenta/error.h"
#include "tarsk/blctrl/blproxy.h"
#include "tarsk/datastruct/profile_file.h"
#include "tool/error.h"
#include "tool/system/administrators.h"
#include "tool/system/component_logger.h"
#include "tool/system/trace_configuration.h"
#include "tool/system/winreg.h"

NORVA_DEFINE_COMPONENT_LOGGER(norvaperf)

namespace Tarsk {

namespace pl = platform::perflib;
namespace levels = logging::levels;

// What follows the level is a stream expression, so callers chain the pieces of a message with <<.
#define PERF_LOG(level, ...) NORVA_LOG_TEXT(GetLogger_norvaperf(), level, __VA_ARGS__)

namespace {

constexpr std::uint32_t kErrorFileNotFound = 2;
constexpr std::uint32_t kErrorTypeMismatch = 1629;
// The control interface's answer to a caller without the right a procedure needs.
constexpr std::uint16_t kRightsRefused = 9;

// One proxy serves both calls, so the authentication set up at opening is on the binding that
// later collections use.
class ControlCounterLink final : public CounterLink {
 public:
  void Authenticate() override { proxy_.CheckedCall(); }
  std::uint16_t GetPerformanceCounters(const std::vector<std::int32_t>& ids,
                                       std::vector<PerformanceCounterValue>& values) override {
    return proxy_.GetPerformanceCounters(ids, values);
  }

 private:
  BLProxyForController proxy_;
};

// The lengths are compared first, which keeps the index inside both strings and stops a mere
// prefix such as "Glob" from matching "Global".
bool EqualNoCase(const std::wstring& a, const wchar_t* b) {
  const std::size_t n = std::wcslen(b);
  if (a.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  }
  return true;
}

// A piece of a query list as a number: its leading decimal digits with an
// optional sign; 0 when it has none.
long PieceNumber(const std::wstring& piece) {
  // stol raises both for a piece without digits and for a number too large for long; either gives
  // 0, which DoCollect skips. "12abc" gives 12, and the empty piece between two spaces gives 0.
  try {
    std::size_t used = 0;
    return std::stol(piece, &used, 10);
  } catch (const std::exception&) {
    return 0;
  }
}

// A 32-bit registry value: missing reads as 0; one longer than 4 bytes is
// error 87. Throws winapi::last_error for the other failures.
std::uint32_t ReadIndex(const winreg::key& key, const std::wstring& name) {
  bool found = false;
  try {
    return key.query_dword(name, found);
  } catch (const winapi::last_error& e) {
    // Only a value of another type goes on to be read as raw bytes; other failures reach the
    // caller with their own code.
    if (e.code() != static_cast<std::int32_t>(kErrorTypeMismatch)) throw;
  }
  std::vector<std::uint8_t> bytes;
  try {
    bytes = key.query_binary(name, found);
  } catch (const winapi::last_error&) {
    throw winapi::last_error(static_cast<std::int32_t>(pl::kErrorInvalidParameter), __LINE__, "norvaperf");
  }
  if (bytes.size() > 4) throw winapi::last_error(static_cast<std::int32_t>(pl::kErrorInvalidParameter), __LINE__, "norvaperf");
  // Starting from zero lets a short value fill just the low bytes: on a little-endian machine the
  // two bytes 34 12 read as 0x1234. An empty value reads as 0.
  std::uint32_t value = 0;
  std::memcpy(&value, bytes.data(), bytes.size());
  return value;
}

}  // namespace

std::unique_ptr<CounterLink> MakeControlCounterLink() { return std::make_unique<ControlCounterLink>(); }

// ---- CPerfObject -------------------------------------------------------------

CPerfObject::CPerfObject(std::uint32_t nameOffset, std::uint32_t helpOffset, std::uint32_t detailLevel) {
  // The lengths and the number of counters are left to Write, since counters are still added after
  // construction.
  header_.HeaderLength = sizeof(pl::PERF_OBJECT_TYPE);
  header_.ObjectNameTitleIndex = nameOffset;
  header_.ObjectHelpTitleIndex = helpOffset;
  header_.DetailLevel = detailLevel;
  header_.DefaultCounter = 0;
  header_.CodePage = 0;
}

// The slot fixes the counter's place in both the definitions and the values, so the three
// containers must grow together. An id added twice gets a second slot, and later values go to that
// one.
void CPerfObject::AddCounter(std::int32_t counterId, std::uint32_t nameOffset, std::uint32_t helpOffset,
                             std::int32_t defaultScale, std::uint32_t detailLevel, std::uint32_t counterType) {
  const std::size_t slot = definitions_.size();
  pl::PERF_COUNTER_DEFINITION d{};
  d.ByteLength = sizeof d;
  d.CounterNameTitleIndex = nameOffset;
  d.CounterHelpTitleIndex = helpOffset;
  d.DefaultScale = defaultScale;
  d.DetailLevel = detailLevel;
  d.CounterType = counterType;
  d.CounterSize = 8;
  // Offsets count from the start of the counter block, whose first 4 bytes hold its length: slot 0
  // lies at 4 and slot 7 at 60.
  d.CounterOffset = static_cast<std::uint32_t>(4 + 8 * slot);
  definitions_.push_back(d);
  slots_[counterId] = slot;
  values_.push_back(0);
}

// 72 is the 64-byte header, the block's 4-byte length and 4 closing zero bytes; 48 is a 40-byte
// definition and its 8-byte value. Eight counters make 456 bytes. DoCollect relies on this being
// exactly what Write fills.
std::uint32_t CPerfObject::Size() const {
  const auto n = static_cast<std::uint32_t>(definitions_.size());
  return 72 + 48 * n;
}

void CPerfObject::Write(std::uint8_t* out) const {
  const std::uint32_t size = Size();
  const auto n = static_cast<std::uint32_t>(definitions_.size());
  // Clearing the whole block first also supplies the 4 zero bytes at its end, which no later step
  // writes.
  std::memset(out, 0, size);
  // A copy is completed, so that writing leaves the object's own header as it was.
  pl::PERF_OBJECT_TYPE header = header_;
  header.TotalByteLength = size;
  header.DefinitionLength = sizeof(pl::PERF_OBJECT_TYPE) + sizeof(pl::PERF_COUNTER_DEFINITION) * n;
  header.HeaderLength = sizeof(pl::PERF_OBJECT_TYPE);
  header.NumCounters = n;
  header.NumInstances = pl::kNoInstances;
  std::memcpy(out, &header, sizeof header);
  std::uint8_t* at = out + sizeof header;
  for (const auto& d : definitions_) {
    std::memcpy(at, &d, sizeof d);
    at += sizeof d;
  }
  const std::uint32_t blockLength = 4 + 8 * n;
  std::memcpy(at, &blockLength, 4);
  // Copied bytewise because the values start 4 bytes into the block and so are not aligned for
  // 64-bit access. With eight counters the block starts at 384 and is 68 long, which leaves bytes
  // 452 to 455 zero.
  for (std::size_t k = 0; k < values_.size(); ++k) std::memcpy(at + 4 + 8 * k, &values_[k], 8);
}

void CPerfObject::SetValue(std::int32_t counterId, std::uint64_t value) {
  const auto it = slots_.find(counterId);
  if (it != slots_.end()) values_[it->second] = value;
}

// ---- PerfObjectProduct ------------------------------------------------------------

bool RefusalNotices::Due(Clock::time_point now) {
  // The time runs from the last notice given, not from the last refusal. With ten minutes,
  // refusals at minutes 0, 4 and 10 give notices at 0 and 10. Asking has an effect: a true answer
  // records the time.
  if (last_ && now - *last_ < every_) return false;
  last_ = now;
  return true;
}

// Checks the causes in order, from a missing group to a missing entry in the access list, and
// names the first that applies. An account without a name in the database is shown by its number.
std::string RefusalNoticeText(std::uint32_t uid) {
  namespace sec = platform::security;
  const std::string group = platform::text::ToUtf8(kCountersGroup);
  std::wstring name;
  const std::string account = sec::LookupAccountName(uid, name) == platform::status::kSuccess
                                  ? platform::text::ToUtf8(name, platform::text::Unconvertible::kQuestionMark)
                                  : std::to_string(uid);
  std::ostringstream text;
  text << "norvaperf: the service refuses the counters to the account " << account << " (uid " << uid
       << "): they need the right to read status and statistics (0x200), which the members of the group " << group
       << " hold by the service's access list; ";
  std::uint32_t gid = 0;
  bool member = false;
  if (sec::LookupGroup(kCountersGroup, gid) != platform::status::kSuccess) {
    text << "there is no group " << group << " (the package norva-halde-pcp makes it and puts PCP's account in it)";
  } else if (sec::LookupGroupMember(kCountersGroup, uid, gid, member) != platform::status::kSuccess) {
    text << "the account database cannot say whether " << account << " is a member of " << group;
  } else if (!member) {
    text << account << " is not a member: put it in the group (gpasswd -a " << account << " " << group << ")";
  } else {
    // Reached only when the account is a member, so gid has been filled in and can be turned into
    // the group's SID for the entry. The 0x200 here must stay the same as in the sentence above.
    text << account << " is a member, so the access list gives " << group
         << " no such right: add the entry (A;;0x200;;;" << sec::GroupSid(gid)
         << ") to it (\"Rights and keys\" in the product's operations guide)";
  }
  text << "; the service takes a change of the group within " << kCountersMembershipKept.count() << " s";
  return text.str();
}

PerfObjectProduct::PerfObjectProduct(CounterLink& link, AdministratorNotice notice)
    : CPerfObject(0, 1, pl::kDetailNovice), link_(link), notice_(std::move(notice)) {
  // 64-bit values, so the type says so: a reader that honours a 32-bit
  // raw count would drop the upper half.
  for (std::uint32_t k = 0; k < kCounters; ++k) {
    // These title numbers are relative: the object has 0 and 1, counter 0 has 2 and 3, counter 7
    // has 16 and 17. AdjustTitleIndexes replaces them with the registry's.
    AddCounter(static_cast<std::int32_t>(k), 2 * k + 2, 2 * k + 3, 0, pl::kDetailNovice, pl::kCounterLargeRawCount);
  }
}

// Turns a refusal, another bad status or an exception into false, so that DoCollect leaves the
// object out and still completes the collection.
bool PerfObjectProduct::UpdateCounters() {
  constexpr char kWhere[] = "PerfObjectProduct::UpdateCounters()GetPerformanceCounters: failed due to error: ";
  try {
    std::vector<std::int32_t> ids;
    for (std::uint32_t k = 0; k < kCounters; ++k) ids.push_back(static_cast<std::int32_t>(k));
    std::vector<PerformanceCounterValue> values;
    const std::uint16_t status = link_.GetPerformanceCounters(ids, values);
    if (status != 0) {
      PERF_LOG(levels::warning, kWhere << status);
      // Due comes last because it records the time: it must be asked only when a notice will
      // really be given.
      if (status == kRightsRefused && notice_ && refusals_.Due()) {
        notice_(RefusalNoticeText(static_cast<std::uint32_t>(::geteuid())));
      }
      return false;
    }
    // Forgets the last notice, so a refusal that follows served values is told at once, even
    // within the ten minutes.
    refusals_.Served();
    for (const auto& v : values) SetValue(v.counterId, v.value);
    return true;
  } catch (...) {
    PERF_LOG(levels::warning, kWhere << "\n" << Quenta::CurrentErrorText());
    return false;
  }
}

// ---- TarskPerfProvider ------------------------------------------------------------

TarskPerfProvider::TarskPerfProvider(std::unique_ptr<CounterLink> link, AdministratorNotice notice)
    : link_(std::move(link)), notice_(std::move(notice)) {}

// The object must exist before AdjustTitleIndexes runs, which numbers whatever is in objects_. A
// failure after that point leaves the object in the list, so a provider whose Initialize failed is
// to be dropped, as OpenPerformanceData does.
std::uint32_t TarskPerfProvider::Initialize(const std::string& modulePath) {
  try {
    link_->Authenticate();
  } catch (...) {
    PERF_LOG(levels::critical, "TarskPerfProvider::Initialize: RPC error=" << Quenta::CurrentErrorText());
    return pl::kErrorUnidentified;
  }
  // The object keeps a reference to the link that this provider owns, so it must not be refreshed
  // once the provider is gone.
  objects_.push_back(std::make_shared<PerfObjectProduct>(*link_, notice_));
  const std::size_t slash = modulePath.rfind('/');
  if (slash == std::string::npos) return pl::kErrorPathNotFound;
  // The slash is kept: "/opt/x/lib.so" gives "/opt/x/norvaperfmon.ini".
  const std::string config = modulePath.substr(0, slash + 1) + "norvaperfmon.ini";
  PERF_LOG(levels::notice, "TarskPerfProvider::Initialize: config file=" << config);
  std::wstring driver;
  if (!detail::ReadProfileString(config, L"info", L"drivername", driver) || driver.empty() || driver[0] == L'0') {
    return pl::kErrorPathNotFound;
  }
  // The name becomes part of a registry path: one key name, no more.
  if (driver.find_first_of(L"\\/") != std::wstring::npos || driver.size() > 260) return pl::kErrorPathNotFound;
  return AdjustTitleIndexes(L"SYSTEM\\CurrentControlSet\\Services\\" + driver + L"\\Performance");
}

std::uint32_t TarskPerfProvider::AdjustTitleIndexes(const std::wstring& keyName) {
  try {
    // All four values are read before an object is touched, so a failed read leaves the title
    // indexes unchanged.
    const winreg::key key = winreg::open_key(winreg::HKEY_LOCAL_MACHINE, keyName, winreg::KEY_READ);
    firstCounter_ = ReadIndex(key, L"First Counter");
    firstHelp_ = ReadIndex(key, L"First Help");
    lastCounter_ = ReadIndex(key, L"Last Counter");
    lastHelp_ = ReadIndex(key, L"Last Help");
  } catch (const winapi::last_error& e) {
    const auto code = static_cast<std::uint32_t>(e.code());
    PERF_LOG(levels::critical, "CPerfProvider::AdjustTitleIndexes() : Error reading registry: "
                                   << (code == kErrorFileNotFound ? "The system cannot find the file specified."
                                       : code == pl::kErrorInvalidParameter ? "The parameter is incorrect."
                                                                            : "error")
                                   << " (" << code << ")");
    return code;
  }
  // Names and helps each go up by 2, the object first and then its counters. From 5000 and 5001
  // the object gets that pair, counter 0 gets 5002 and 5003, and counter 7 gets 5016 and 5017.
  std::uint32_t n = firstCounter_;
  std::uint32_t h = firstHelp_;
  for (const auto& object : objects_) {
    object->Header().ObjectNameTitleIndex = n;
    object->Header().ObjectHelpTitleIndex = h;
    n += 2;
    h += 2;
    for (auto& d : object->Definitions()) {
      d.CounterNameTitleIndex = n;
      d.CounterHelpTitleIndex = h;
      n += 2;
      h += 2;
    }
  }
  return 0;
}

// On entry *bytes is the room at *data; on return it is the length written, and *data points just
// past the last block.
std::uint32_t TarskPerfProvider::DoCollect(const wchar_t* valueName, void** data, std::uint32_t* bytes,
                                           std::uint32_t* objects) {
  // Held from the refresh to the last write, so that two collections cannot mix their values in
  // the shared objects.
  std::lock_guard lock(lock_);
  *objects = 0;
  const std::wstring name = valueName ? valueName : L"";
  const bool global = name.empty() || EqualNoCase(name, L"Global");
  if (EqualNoCase(name, L"Foreign") || EqualNoCase(name, L"Costly")) {
    *bytes = 0;
    return 0;
  }
  // Sorted by title index, which is the order of the blocks in the output; the flag says whether
  // the object is wanted.
  std::multimap<std::uint32_t, std::pair<std::shared_ptr<CPerfObject>, bool>> ordered;
  for (const auto& object : objects_) {
    ordered.emplace(object->Header().ObjectNameTitleIndex, std::make_pair(object, global));
  }
  if (!global) {
    std::size_t at = 0;
    while (at < name.size()) {
      // With no further space the piece runs to the end of the name. "238 5000" gives the pieces 0
      // to 3 and 4 to 8, and then at is 9 and the loop ends.
      const std::size_t end = std::min(name.find(L' ', at), name.size());
      const long number = PieceNumber(name.substr(at, end - at));
      at = end + 1;
      if (number <= 0) continue;
      for (auto& [index, entry] : ordered) {
        if (index == static_cast<unsigned long>(number)) entry.second = true;
      }
    }
  }
  std::uint64_t needed = 0;
  for (auto& [index, entry] : ordered) {
    if (!entry.second) continue;
    if (entry.first->UpdateCounters()) {
      needed += entry.first->Size();
    } else {
      // Clearing the flag keeps the size summed here and the blocks written below to the same set
      // of objects. If no object is left, the call still succeeds with none.
      entry.second = false;
    }
  }
  // Checked before anything is written, so a buffer that is too small stays untouched: one object
  // of eight counters needs 456 bytes. The size needed is not returned, and a repeated call asks
  // the service again.
  if (*bytes < needed) {
    PERF_LOG(levels::detail, "DoCollect: ERROR_MORE_DATA");
    *bytes = 0;
    return pl::kErrorMoreData;
  }
  *bytes = 0;
  auto* out = static_cast<std::uint8_t*>(*data);
  for (auto& [index, entry] : ordered) {
    if (!entry.second) continue;
    entry.first->Write(out);
    out += entry.first->Size();
    *bytes += entry.first->Size();
    ++*objects;
  }
  *data = out;
  return 0;
}

// ---- Entry points ------------------------------------------------------------

namespace {

// Set by a successful open and cleared by close. Opens are not counted, so one close ends the
// provider however often it was opened.
std::unique_ptr<TarskPerfProvider> g_provider;
bool g_traceConfigured = false;

// This library's own file.
std::string ModulePath() {
  // The address of a function in this library leads to the library's file and not to the program
  // that loaded it. Links are then resolved, so the configuration is looked for beside the real
  // file.
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&OpenPerformanceData), &info) == 0 || !info.dli_fname) return {};
  char resolved[4096];
  if (::realpath(info.dli_fname, resolved)) return resolved;
  return info.dli_fname;
}

std::string CallingUser() {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(1024);
  // Any failure of the lookup, such as an entry too long for the buffer, falls back to the number.
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found) return found->pw_name;
  return std::to_string(::geteuid());
}

}  // namespace

std::uint32_t OpenPerformanceData(const wchar_t* deviceNames) {
  // Tried again at each open until it succeeds, even when the provider already exists.
  if (!g_traceConfigured) g_traceConfigured = ConfigureTraceFromRegistry();
  PERF_LOG(levels::notice, "OpenPerformanceData: " << platform::text::ToUtf8(deviceNames ? deviceNames : L""));
  if (g_provider) return 0;
  try {
    // Held locally until Initialize succeeds; a failed open destroys it, and the next open starts
    // afresh.
    auto provider = std::make_unique<TarskPerfProvider>(MakeControlCounterLink());
    const std::uint32_t status = provider->Initialize(ModulePath());
    if (status != 0) {
      PERF_LOG(levels::critical, "OpenPerformanceData: fail to initialize provider");
      return status;
    }
    g_provider = std::move(provider);
    return 0;
  } catch (...) {
    // No binding could be made.
    PERF_LOG(levels::critical, "OpenPerformanceData: fail to initialize provider: " << Quenta::CurrentErrorText());
    return pl::kErrorUnidentified;
  }
}

std::uint32_t CollectPerformanceData(const wchar_t* valueName, void** data, std::uint32_t* bytes,
                                     std::uint32_t* objects) {
  PERF_LOG(levels::detail, "CollectPerformanceData: " << platform::text::ToUtf8(valueName ? valueName : L"")
                                                      << "\nUsername: " << CallingUser());
  // Whichever of the two results can be written is set to 0, so a caller that ignores the error
  // finds no data.
  if (!data || !*data || !bytes || !objects) {
    if (bytes) *bytes = 0;
    if (objects) *objects = 0;
    return pl::kErrorInvalidParameter;
  }
  if (g_provider) {
    // pmcd's C code, which calls this, must not see an exception: a
    // collection that raises gives no data.
    try {
      return g_provider->DoCollect(valueName, data, bytes, objects);
    } catch (...) {
      PERF_LOG(levels::error, "CollectPerformanceData: failed due to error: " << Quenta::CurrentErrorText());
      *bytes = 0;
      *objects = 0;
      return pl::kErrorUnidentified;
    }
  }
  // Not an error to the caller: it gets success with no bytes and no objects.
  PERF_LOG(levels::warning, "CollectPerformanceData: provider hasn't been initialized");
  *bytes = 0;
  *objects = 0;
  return 0;
}

std::uint32_t ClosePerformanceData() {
  PERF_LOG(levels::notice, "ClosePerformanceData");
  g_provider.reset();
  return 0;
}

pl::Provider ProviderEntryPoints() {
  // The order is open, collect, close.
  return pl::Provider{&OpenPerformanceData, &CollectPerformanceData, &ClosePerformanceData};
}

}  // namespace Tarsk
