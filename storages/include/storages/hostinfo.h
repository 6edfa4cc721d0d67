// The host information cache: resolved host names and addresses, kept in
// memory and in "hostinfo.dat", found in the background and announced with a
// signal when a pair is new or has changed.
//
// Requests (a host name or an address text) go through a request queue to a
// name resolution queue or an address resolution queue. Each queue drains on
// the thread pool, one item at a time and in order; the three drain in
// parallel. The resolver is an interface so that tests need no network.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "quenta/opl/query.h"
#include "quenta/threading/work_queue.h"
#include "tarsk/signals/signal.h"

namespace Tarsk::BL {

// One row of "HostInfoCache".
struct HostInfo {
  std::int64_t rowid = -1;
  std::wstring host_name;
  std::wstring host_addr;
  std::int64_t updated_time = -1;  // seconds since 1970-01-01 UTC
};

// Table "HostInfoCache" (host_name text, host_addr text, updated_time int).
struct HostInfoCacheSchema {
  static void declare(Quenta::opl::schema<HostInfoCacheSchema>& s);
};

// A socket address as the resolvers take it: 16 bytes for IPv4, 28 for IPv6.
struct SocketAddress {
  std::shared_ptr<std::uint8_t[]> bytes;  // a sockaddr_in or sockaddr_in6
  std::uint32_t length = 0;
};

// The address text as IPv4, else as IPv6; false when it is neither.
bool ParseSocketAddress(const std::wstring& text, SocketAddress& out);
// The text of an address; false for an address that is not IPv4 or IPv6.
bool SocketAddressToString(const SocketAddress& address, std::wstring& out);
// Every character in upper case.
std::wstring MakeUpper(const std::wstring& text);

// Name lookups. The system one asks the resolver library; tests inject their own.
class IHostResolver {
 public:
  virtual ~IHostResolver() = default;
  // The first address of `name` as text; false when it has none.
  virtual bool ResolveAddressText(const std::wstring& name, std::wstring& address) = 0;
  // The host name of `address` (a name is required, the local part only);
  // 0 on success, else the lookup's error code.
  virtual int ReverseLookup(const SocketAddress& address, std::wstring& name) = 0;
};
std::unique_ptr<IHostResolver> CreateSystemResolver();

// The path of the cache file under a data folder ("<folder>/Data/hostinfo.dat").
std::wstring HostInfoCacheFile(const std::wstring& data_folder);

class HostInfoProvider {
 public:
  // Gets the service's HostInfoResolvedSignal of each new or changed pair.
  using SignalSink = std::function<void(const HostInfoResolvedSignal&)>;
  using Clock = std::function<std::int64_t()>;

  // `refresh_period` in seconds (the service uses 1800); `signal` gets every
  // new or changed pair; `clock` gives the current time (default: time(2)).
  HostInfoProvider(std::uint32_t refresh_period, SignalSink signal, std::unique_ptr<IHostResolver> resolver,
                   Clock clock = nullptr);
  ~HostInfoProvider();
  HostInfoProvider(const HostInfoProvider&) = delete;
  HostInfoProvider& operator=(const HostInfoProvider&) = delete;

  // Opens (creating when missing) the cache file, readable by its owner only,
  // and loads both maps from it. Raises the database's errors.
  void Open(const std::wstring& path);
  // Starts the request, name resolution and address resolution queues.
  void Start();
  // Stops the request, name resolution and address resolution queues, in
  // that order, each after its running drain has ended.
  void Stop();

  // Queues a host name or an address text for a look.
  void ResolveHostInfo(const std::wstring& text);

  // Looks up the cached pair of a name or of an address text.
  bool FindByName(const std::wstring& name, HostInfo& out) const;
  bool FindByAddress(const std::wstring& address, HostInfo& out) const;

  // The handlers of the three queues.
  void HandleRequest(const std::wstring& text);
  void ResolveAddressByName(const std::wstring& name);
  void ResolveNameByAddress(const SocketAddress& address);

  // Stores the pair with the current time in both maps and in the file. A
  // database failure is logged; the maps keep the new pair.
  void UpdateCachedHostInfo(const std::wstring& name, const std::wstring& address);

 private:
  bool Fresh(const HostInfo& info, std::int64_t now) const;
  void UpdateAndSignal(const std::wstring& name, const std::wstring& address);
  // UpdateCachedHostInfo with the lock held.
  void UpdateLocked(const std::wstring& name, const std::wstring& address);

  std::uint32_t refresh_period_;
  SignalSink signal_;
  std::unique_ptr<IHostResolver> resolver_;
  Clock clock_;
  mutable std::mutex lock_;  // guards both maps and the database's writes
  Quenta::opl::schema_database<HostInfoCacheSchema> db_;
  bool open_ = false;
  std::map<std::wstring, std::shared_ptr<HostInfo>> by_name_;
  std::map<std::wstring, std::shared_ptr<HostInfo>> by_address_;
  // Destroyed in reverse order: address resolution, name resolution, requests.
  Quenta::threading::work_queue<std::wstring> requests_;
  Quenta::threading::work_queue<std::wstring> names_;
  Quenta::threading::work_queue<SocketAddress> addresses_;
};

}  // namespace Tarsk::BL
