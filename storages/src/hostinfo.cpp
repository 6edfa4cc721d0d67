/*
 * Keeps a cache that maps host names to addresses and back, and fills it from background queues. A
 * request text enters one queue, and HandleRequest drops it when the cached entry is still fresh
 * or passes it to the name queue or the address queue. Their handlers ask the resolver, and
 * UpdateAndSignal then stores a new or changed pair and announces it. lock_ guards both maps and
 * the database, and resolver calls run without it. Until Open has loaded the file, pairs are held
 * in memory alone.
 */
#include "storages/hostinfo.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstring>
#include <ctime>
#include <cwctype>

#include "platform/logging.h"
#include "platform/text.h"
#include "quenta/marl/marl.h"
#include "quenta/opl/expr.h"

namespace Tarsk::BL {

namespace {

logging::logger& Log() {
  static logging::logger log = logging::log_manager::default_manager().get_logger("bl");
  return log;
}

// Copies the bytes into storage that the result owns, so the source may be a local variable or a
// list that is freed right afterwards.
SocketAddress MakeAddress(const void* data, std::uint32_t length) {
  SocketAddress a;
  a.bytes = std::shared_ptr<std::uint8_t[]>(new std::uint8_t[length]());
  std::memcpy(a.bytes.get(), data, length);
  a.length = length;
  return a;
}

class SystemResolver : public IHostResolver {
 public:
  // Takes the first entry of the getaddrinfo list, so a name with several addresses yields one. On
  // failure the address argument is left as it was.
  bool ResolveAddressText(const std::wstring& name, std::wstring& address) override {
    std::string narrow;
    try {
      narrow = platform::text::ToUtf8(name);
    } catch (const platform::text::ConversionError&) {
      return false;
    }
    addrinfo* result = nullptr;
    if (::getaddrinfo(narrow.c_str(), nullptr, nullptr, &result) != 0 || !result) return false;
    bool ok = false;
    if (result->ai_addr && result->ai_addrlen > 0) {
      // The text is made before freeaddrinfo, because ai_addr points into the list that call
      // releases.
      ok = SocketAddressToString(MakeAddress(result->ai_addr, result->ai_addrlen), address);
    }
    ::freeaddrinfo(result);
    return ok;
  }

  // Returns zero on success and a getaddrinfo-style error code otherwise. NI_NAMEREQD makes an
  // address without a name an error; without that flag the numeric address would come back as if
  // it were a host name.
  int ReverseLookup(const SocketAddress& address, std::wstring& name) override {
    if (!address.bytes) return EAI_FAIL;
    char host[1026] = {};
    int rc = ::getnameinfo(reinterpret_cast<const sockaddr*>(address.bytes.get()), address.length, host,
                           sizeof host, nullptr, 0, NI_NOFQDN | NI_NAMEREQD);
    if (rc == 0) name = platform::text::FromUtf8(host);
    return rc;
  }
};

}  // namespace

// No key is declared for this table. UpdateLocked keeps names and addresses from piling up by
// erasing the matching rows before it inserts.
void HostInfoCacheSchema::declare(Quenta::opl::schema<HostInfoCacheSchema>& s) {
  s.declare_table<HostInfo>("HostInfoCache")
      .declare_field(&HostInfo::host_name, "host_name")
      .declare_field(&HostInfo::host_addr, "host_addr")
      .declare_field(&HostInfo::updated_time, "updated_time");
}

bool ParseSocketAddress(const std::wstring& text, SocketAddress& out) {
  std::string narrow;
  try {
    narrow = platform::text::ToUtf8(text);
  } catch (const platform::text::ConversionError&) {
    return false;
  }
  sockaddr_in v4{};
  if (::inet_pton(AF_INET, narrow.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    out = MakeAddress(&v4, sizeof v4);
    return true;
  }
  sockaddr_in6 v6{};
  if (::inet_pton(AF_INET6, narrow.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    out = MakeAddress(&v6, sizeof v6);
    return true;
  }
  return false;
}

// Gives the numeric text without port or scope. The length is checked before the family is read
// and again before the full structure is copied, so a short buffer is never read past its end:
// AF_INET6 with just the 16 bytes of a sockaddr_in returns false.
bool SocketAddressToString(const SocketAddress& address, std::wstring& out) {
  if (!address.bytes || address.length < sizeof(sa_family_t)) return false;
  sa_family_t family;
  std::memcpy(&family, address.bytes.get(), sizeof family);
  // The IPv6 size also has room for the shorter IPv4 text.
  char buf[INET6_ADDRSTRLEN] = {};
  if (family == AF_INET && address.length >= sizeof(sockaddr_in)) {
    sockaddr_in v4;
    std::memcpy(&v4, address.bytes.get(), sizeof v4);
    if (!::inet_ntop(AF_INET, &v4.sin_addr, buf, sizeof buf)) return false;
  } else if (family == AF_INET6 && address.length >= sizeof(sockaddr_in6)) {
    sockaddr_in6 v6;
    std::memcpy(&v6, address.bytes.get(), sizeof v6);
    if (!::inet_ntop(AF_INET6, &v6.sin6_addr, buf, sizeof buf)) return false;
  } else {
    return false;
  }
  out = platform::text::FromUtf8(buf);
  return true;
}

// Converts one wchar_t at a time by the rules of the current C locale, so the length never
// changes.
std::wstring MakeUpper(const std::wstring& text) {
  std::wstring out = text;
  for (wchar_t& c : out) c = static_cast<wchar_t>(std::towupper(static_cast<std::wint_t>(c)));
  return out;
}

std::unique_ptr<IHostResolver> CreateSystemResolver() { return std::make_unique<SystemResolver>(); }

// Both "/var/x" and "/var/x/" give "/var/x/Data/hostinfo.dat". An empty folder gives the relative
// path "Data/hostinfo.dat", with no leading slash.
std::wstring HostInfoCacheFile(const std::wstring& data_folder) {
  std::wstring f = data_folder;
  if (!f.empty() && f.back() != L'/') f += L'/';
  return f + L"Data/hostinfo.dat";
}

// ---------------------------------------------------------------------------

HostInfoProvider::HostInfoProvider(std::uint32_t refresh_period, SignalSink signal,
                                   std::unique_ptr<IHostResolver> resolver, Clock clock)
    : refresh_period_(refresh_period),
      signal_(std::move(signal)),
      resolver_(std::move(resolver)),
      clock_(clock ? std::move(clock) : Clock([] { return static_cast<std::int64_t>(std::time(nullptr)); })) {}

// The queue handlers hold a plain this pointer, so they have to be stopped before the members go
// away.
HostInfoProvider::~HostInfoProvider() { Stop(); }

// Replaces the contents of both maps with the rows of the file, holding the lock until loading
// ends so that no lookup sees half of them.
void HostInfoProvider::Open(const std::wstring& path) {
  std::lock_guard guard(lock_);
  db_.open(path);
  // The cache says which hosts were looked at: owner only (in place of the
  // hidden attribute).
  ::chmod(platform::text::ToUtf8(path).c_str(), 0600);
  by_name_.clear();
  by_address_.clear();
  auto cursor = Quenta::opl::query<HostInfo>(db_).cursor();
  for (; !cursor.eof(); cursor.move_next()) {
    auto info = std::make_shared<HostInfo>();
    cursor.fetch(*info);
    // A second row for a name or an address leaves the entry read first.
    by_name_.emplace(info->host_name, info);
    by_address_.emplace(info->host_addr, info);
  }
  // Set last: if a first Open throws while loading, UpdateLocked goes on in memory and does not
  // touch the database.
  open_ = true;
}

void HostInfoProvider::Start() {
  requests_.Start([this](std::wstring& text) { HandleRequest(text); });
  names_.Start([this](std::wstring& name) { ResolveAddressByName(name); });
  addresses_.Start([this](SocketAddress& address) { ResolveNameByAddress(address); });
}

// requests_ comes first because its handler feeds the other two queues.
void HostInfoProvider::Stop() {
  requests_.Stop();
  names_.Stop();
  addresses_.Stop();
}

// Returns without waiting for an answer. A text whose entry is still fresh leads to no signal, so
// a caller should also look in the cache.
void HostInfoProvider::ResolveHostInfo(const std::wstring& text) { requests_.Push(text); }

// Copies the entry out under the lock, so the caller holds nothing that a later update could
// change. Age is not checked, so a stale entry is returned too.
bool HostInfoProvider::FindByName(const std::wstring& name, HostInfo& out) const {
  std::lock_guard guard(lock_);
  auto it = by_name_.find(name);
  if (it == by_name_.end()) return false;
  out = *it->second;
  return true;
}

bool HostInfoProvider::FindByAddress(const std::wstring& address, HostInfo& out) const {
  std::lock_guard guard(lock_);
  auto it = by_address_.find(address);
  if (it == by_address_.end()) return false;
  out = *it->second;
  return true;
}

// The comparison is strict: with updated_time 1000 and a period of 600, an entry is fresh at 1599
// and stale at 1600. The period is widened to 64 bits before the addition.
bool HostInfoProvider::Fresh(const HostInfo& info, std::int64_t now) const {
  return info.updated_time + static_cast<std::int64_t>(refresh_period_) > now;
}

// Runs on the request queue and does no lookup itself, so a slow resolver does not hold up the
// requests behind it.
void HostInfoProvider::HandleRequest(const std::wstring& text) {
  if (text.empty()) return;
  const std::int64_t now = clock_();
  {
    std::lock_guard guard(lock_);
    auto it = by_name_.find(text);
    if (it != by_name_.end() && Fresh(*it->second, now)) return;
  }
  SocketAddress address;
  if (ParseSocketAddress(text, address)) {
    std::lock_guard guard(lock_);
    auto it = by_address_.find(text);
    if (it == by_address_.end() || !Fresh(*it->second, now)) addresses_.Push(address);
    return;
  }
  // A stale or unknown host name: queued once.
  names_.Push(text);
}

void HostInfoProvider::ResolveAddressByName(const std::wstring& name) {
  static constexpr char kWhere[] = "HostInfoProvider::ResolveAddressByNameQueueHandler";
  std::wstring address;
  // A failed lookup stores nothing, and an older entry for the name stays in the cache.
  if (!resolver_->ResolveAddressText(name, address)) {
    NORVA_LOG(Log(), 300, kWhere, "failed to get host address, host_name=" << name);
    return;
  }
  NORVA_LOG(Log(), 400, kWhere, "host address resolved, host_name=" << name << ", host_addr=" << address);
  UpdateAndSignal(name, address);
}

// Goes from address to name and back to address before storing anything. The address text made at
// the start is both the value compared and the key stored.
void HostInfoProvider::ResolveNameByAddress(const SocketAddress& address) {
  static constexpr char kWhere[] = "HostInfoProvider::ResolveNameByAddressQueueHandler";
  std::wstring text;
  if (!SocketAddressToString(address, text)) {
    NORVA_LOG(Log(), 300, kWhere, "failed to convert host address");
    return;
  }
  std::wstring name;
  if (resolver_->ReverseLookup(address, name) != 0) {
    NORVA_LOG(Log(), 300, kWhere, "failed to get host name, host_addr=" << text);
    return;
  }
  NORVA_LOG(Log(), 400, kWhere, "host name resolved, host_name=" << name << ", host_addr=" << text);
  // Only a name that leads back to the same address counts; one that does
  // not is dropped without a log line.
  std::wstring forward;
  if (!resolver_->ResolveAddressText(name, forward) || forward != text) return;
  UpdateAndSignal(MakeUpper(name), text);
}

void HostInfoProvider::UpdateAndSignal(const std::wstring& name, const std::wstring& address) {
  {
    // The test and the update are one step, so that the name and the address
    // queues, which drain in parallel, never store or announce a pair twice.
    std::lock_guard guard(lock_);
    auto it = by_name_.find(name);
    if (it != by_name_.end() && it->second->host_addr == address) return;
    UpdateLocked(name, address);
  }
  // Called after the lock is released, so the receiver can call FindByName or FindByAddress
  // without blocking on lock_.
  if (signal_) signal_(HostInfoResolvedSignal(name, address));
}

// Unlike UpdateAndSignal, this stores the pair and renews its time even when it is unchanged, and
// sends no signal.
void HostInfoProvider::UpdateCachedHostInfo(const std::wstring& name, const std::wstring& address) {
  std::lock_guard guard(lock_);
  UpdateLocked(name, address);
}

// The caller must hold lock_. Both maps get the same new record; the old one is replaced, not
// edited. Memory is updated first, so a database error is logged and the pair still serves
// lookups.
void HostInfoProvider::UpdateLocked(const std::wstring& name, const std::wstring& address) {
  auto info = std::make_shared<HostInfo>();
  info->host_name = name;
  info->host_addr = address;
  info->updated_time = clock_();
  by_name_[name] = info;
  by_address_[address] = info;
  if (!open_) return;
  try {
    const auto& m = Quenta::opl::record_mapping<HostInfo>::instance();
    Quenta::marl::transaction t(db_.connection());
    // Either match is enough to remove a row. With rows (A, 1) and (B, 2), storing (A, 2) erases
    // both and leaves one.
    db_.erase<HostInfo>(Quenta::opl::or_expr(Quenta::opl::equal(m.field("host_name"), name),
                                             Quenta::opl::equal(m.field("host_addr"), address)));
    HostInfo row = *info;
    db_.insert(row);
    t.commit();
  } catch (const std::exception& e) {
    NORVA_LOG(Log(), 200, "HostInfoCache::InternalUpdateCachedHostInfo",
              "failed to insert into persistent storage: " << Quenta::ErrorText(e));
  }
}

}  // namespace Tarsk::BL
