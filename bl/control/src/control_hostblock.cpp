// Blocked hosts: 69-73, through the host blocker (which blocks nothing on
// this system: blocking answers 603, unblocking one host 602, the list is
// empty).
#include "control_server_internal.h"
#include "platform/clock.h"
#include "tarsk/bl/host_blocker.h"
#include "tool/system/local_time.h"

namespace Tarsk::BL::control_detail {

namespace {

constexpr std::int16_t kBlockEndsInThePast = 601;
constexpr std::int16_t kNotUnblocked = 602;
constexpr std::int16_t kNotBlocked = 603;

// A packed local date-time as seconds since 1970: day 0 counts as 1, month 0
// as January, a year before 1900 as 1900; a year after 2500 gives -1, as
// does a date the C library cannot convert.
std::int64_t PackedToTime(Tarsk::Rpc::PackedDateTime packed) {
  if ((packed >> 48) > 2500) return -1;
  return PackedToLocalTime(packed);
}

}  // namespace

void ControlServer::ServeHostBlocking(Impl& impl) {
  auto blocker = [this] { return m_.hostBlocker ? m_.hostBlocker() : nullptr; };
  // 70 to 73: the right to change settings; `work` gets the host blocker
  // and the caller's identity, registered and guarded.
  auto change = [this, blocker](const char* name, auto work) -> std::int16_t {
    return Checked(AllOf(AccessRights::kWriteSettings).Registered(), [&](const CallerIdentity& caller) -> std::int16_t {
      const platform::security::Token token = caller.Token();
      return Guarded(name, "failed because of error: ", true, [&]() -> std::int16_t {
        const std::shared_ptr<HostBlocker> hosts = blocker();
        if (!hosts) return kFailed;
        return work(*hosts, token);
      });
    });
  };
  // 70 and 71 once the end of the block is known.
  auto block = [change](const char* name, const std::wstring& host, auto till) {
    return change(name, [&](HostBlocker& hosts, const platform::security::Token& token) -> std::int16_t {
      const std::int64_t now = platform::clock::UnixSeconds();
      const std::int64_t end = till(now);
      if (now >= end) return kBlockEndsInThePast;
      return hosts.BlockHost(host, now, end, token) ? 0 : kNotBlocked;
    });
  };

  impl.On<Control::GetAllBlockedHostsInfo>([this, blocker](std::vector<RpcBlob>& out) -> std::int16_t {
        return Checked(AllOf(AccessRights::kReadSettings).Registered(), [&]() -> std::int16_t {
          return Guarded("GetAllBlockedHostsInfo", "failed because of error: ", true, [&]() -> std::int16_t {
            const std::shared_ptr<HostBlocker> hosts = blocker();
            if (!hosts) return kFailed;
            const std::vector<BlockedHostInfo> list = hosts->GetBlockedHosts();
            out.reserve(list.size());
            for (BlockedHostInfo host : list) {
              host.BlockedAt = Packed(host.BlockedAt);
              host.BlockedTill = Packed(host.BlockedTill);
              RpcBlob element;
              try {
                element = Serialize(host);
              } catch (const std::exception&) {
                element.clear();  // sent empty
              }
              out.push_back(std::move(element));
            }
            return 0;
          });
        });
      })
      .On<Control::BlockHostTillTime>([block](const std::wstring& host, Tarsk::Rpc::PackedDateTime till) {
        return block("BlockHostTillTime", host, [till](std::int64_t) { return PackedToTime(till); });
      })
      .On<Control::BlockHostForPeriod>([block](const std::wstring& host, std::uint32_t minutes) {
        return block("BlockHostForPeriod", host,
                     [minutes](std::int64_t now) { return now + static_cast<std::int64_t>(minutes) * 60; });
      })
      .On<Control::UnblockHost>([change](const std::wstring& host) {
        return change("UnblockHost", [&](HostBlocker& hosts, const platform::security::Token& token) -> std::int16_t {
          return hosts.UnblockHost(host, token) ? 0 : kNotUnblocked;
        });
      })
      .On<Control::UnblockAllBlockedHosts>([change]() {
        return change("UnblockAllBlockedHosts",
                      [](HostBlocker& hosts, const platform::security::Token& token) -> std::int16_t {
                        hosts.UnblockAllHosts(token);
                        return 0;
                      });
      });
}

}  // namespace Tarsk::BL::control_detail
