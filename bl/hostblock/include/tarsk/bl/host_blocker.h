// The host blocker: what the service does with a network host that it is
// asked to block, by an administrator through the control interface or by
// the task manager when a file was infected through an access from that host.
//
// On this system nothing is blocked. The service has no network filter of
// its own: its file protection works on the files (fanotify), not on the
// connections of the sharing services (Samba, NFS) through which hosts reach
// them, and it does not change the machine's firewall. So the host blocker
// keeps no hosts: a block or an unblock answers false, unblocking every host
// does nothing, the list of blocked hosts is empty and the three counters of
// its statistics are 0. The requests are logged (logger "bl"), with the
// account that made them.
//
// The operations are virtual so that a blocker that keeps hosts can take its
// place behind the same callers.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/security.h"
#include "tarsk/datastruct/blocked_host_info.h"

namespace Tarsk::BL {

// The host blocker's figures: the three counters of its statistics record
// (keys "1" to "3").
struct HostBlockerStatistics {
  std::array<std::uint32_t, 3> counters{};
  friend bool operator==(const HostBlockerStatistics&, const HostBlockerStatistics&) = default;
};

class HostBlocker {
 public:
  HostBlocker() = default;
  virtual ~HostBlocker() = default;
  HostBlocker(const HostBlocker&) = delete;
  HostBlocker& operator=(const HostBlocker&) = delete;

  // Blocks `host` (a host name or an address in text form) from `from`
  // until `till` (seconds since 1970, UTC) for the account of `token` (null:
  // the service itself). False when the host is not blocked.
  virtual bool BlockHost(const std::wstring& host, std::int64_t from, std::int64_t till,
                         const platform::security::Token& token);
  // Ends the block of `host`; false when it was not blocked or stays so.
  virtual bool UnblockHost(const std::wstring& host, const platform::security::Token& token);
  virtual void UnblockAllHosts(const platform::security::Token& token);
  // The hosts blocked now, their times in seconds since 1970 (UTC).
  virtual std::vector<BlockedHostInfo> GetBlockedHosts() const;
  virtual HostBlockerStatistics GetStatistics() const;
  // A host from which an infected file was accessed.
  virtual void BlockAccessingHost(const std::wstring& host);
};

}  // namespace Tarsk::BL
