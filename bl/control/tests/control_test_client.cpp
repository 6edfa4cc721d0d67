// A client of the control interface in a process of its own, for the tests
// that need a caller other than the service's user:
//   control_test_client <uid> <runtime task id> <stored task id> [<object id> <restore path>]
// becomes <uid>, serves its callback endpoint and prints one line per call,
// "<call> <status>" ("<call> rpc <code>" when the call itself failed):
//   register, subscribe, unsubscribe, prepare, start, runtime, infos,
//   statistics, login, settings, reportcount, auditrows, reportsettings,
//   deletereports, clearaudit, hostlist, blockhost, unblockall, reserved,
//   aggregated, appstatistics, system, product, rtp, snapshot, counters,
//   unregister
// counters asks for the ids 0, 9 and 10 (two unknown).
// With an object id it asks instead: qbsize (the quarantine's size) and
// qbrestore (the object restored to the path).
// The calls change nothing that exists: start names the given instance (the
// tests give one that does not run or does not exist), prepare sends
// settings that no task type takes, deletereports names a row id that no
// report has and clearaudit a condition that no row meets.
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "ipc/wp_interfaces.h"
#include "platform/text.h"
#include "tarsk/blctrl/blproxy.h"
#include "tarsk/blctrl/callback_server.h"

namespace {

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void Run(const char* name, const std::function<std::uint16_t()>& call) {
  try {
    Say(std::string(name) + " " + std::to_string(call()));
  } catch (const Tarsk::RpcError& e) {
    Say(std::string(name) + " rpc " + std::to_string(e.code()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 6) {
    Say("usage: control_test_client <uid> <runtime task id> <stored task id> [<object id> <restore path>]");
    return 2;
  }
  const auto id = static_cast<uid_t>(std::strtoul(argv[1], nullptr, 10));
  if (::setgroups(0, nullptr) != 0 || ::setresgid(id, id, id) != 0 || ::setresuid(id, id, id) != 0) {
    Say("cannot become " + std::string(argv[1]));
    return 1;
  }
  platform::Uuid rtid, ptid;
  if (!platform::text::UuidFromString(std::string(argv[2]), rtid) ||
      !platform::text::UuidFromString(std::string(argv[3]), ptid)) {
    Say("bad task id");
    return 2;
  }
  Tarsk::ControllerCallbackServer callbacks(Tarsk::Rpc::kShellCallbackPrefix,
                                            [](std::int32_t, const std::vector<std::uint8_t>&) {});
  if (const auto s = callbacks.Start()) {
    Say("serve " + std::to_string(s));
    return 1;
  }
  try {
    Tarsk::BLProxyForController proxy;
    proxy.CheckedCall();
    if (argc == 6) {
      std::int32_t count = 0;
      Run("qbsize", [&] { return proxy.SizeOfQB(1, L"", count); });
      std::wstring text;
      Run("qbrestore", [&] {
        return proxy.RestoreQBObject(1, std::strtoll(argv[4], nullptr, 10), platform::text::FromUtf8(argv[5]), 0, 2,
                                     text);
      });
      Say("done");
      return 0;
    }
    Run("register", [&] { return proxy.Connect(callbacks.Endpoint()); });
    Run("subscribe", [&] { return proxy.SubscribeEvent(8193); });
    Run("unsubscribe", [&] { return proxy.UnsubscribeEvent(8193); });
    platform::Uuid prepared;
    Run("prepare", [&] { return proxy.PrepareTemporaryTaskStart(8193, L"scan", L"", {0xFF}, prepared); });
    Run("start", [&] { return proxy.StartTask(rtid); });
    Tarsk::TaskRuntimeInfo runtime;
    Run("runtime", [&] { return proxy.GetTaskRuntimeInfo(rtid, runtime); });
    Tarsk::TaskRuntimeInfoList infos;
    Run("infos", [&] { return proxy.GetTasksRuntimeInfo(Tarsk::TaskFilter(), infos); });
    std::vector<std::uint8_t> bytes;
    Run("statistics", [&] { return proxy.GetRunningTaskStatistics(rtid, bytes); });
    Run("login", [&] { return proxy.GetTaskLoginByRuntimeTaskId(rtid, bytes); });
    Run("settings", [&] { return proxy.GetPersistentTaskSettings(ptid, 0, bytes); });
    std::int32_t count = 0;
    Run("reportcount", [&] { return proxy.GetTaskReportCount(L"", count); });
    std::vector<Tarsk::Rpt::AuditRecord> audit;
    Run("auditrows", [&] { return proxy.GetAuditReportRows(0, 10, L"", audit); });
    Run("reportsettings", [&] { return proxy.GetReportStatistics(rtid, bytes); });
    Tarsk::FailedItem failed;
    Run("deletereports", [&] { return proxy.RemoveTaskReportRows({0x7FFFFFFFFFFFFFFF}, failed); });
    Run("clearaudit", [&] { return proxy.ClearAuditReport(L"(evttype == i'-1')"); });
    std::vector<Tarsk::BlockedHostInfo> hosts;
    Run("hostlist", [&] { return proxy.GetAllBlockedHostsInfo(hosts); });
    Run("blockhost", [&] { return proxy.BlockHostForPeriod(L"host.example", 5); });
    Run("unblockall", [&] { return proxy.UnblockAllBlockedHosts(); });
    Run("reserved", [&] { return proxy.Ping(); });
    Run("aggregated", [&] { return proxy.GetProductAggregatedStatus(bytes); });
    Run("appstatistics", [&] { return proxy.GetAppStatistics(1, bytes); });
    Run("system", [&] { return proxy.GetSystemInfo(bytes); });
    Run("product", [&] { return proxy.GetProductInfo(bytes); });
    std::int32_t level = 0;
    Run("rtp", [&] { return proxy.GetRtpState(level); });
    Run("snapshot", [&] { return proxy.GetProcessSnapshot(bytes); });
    std::vector<Tarsk::Rpc::PerformanceCounterValue> counters;
    Run("counters", [&] { return proxy.GetPerformanceCounters({0, 9, 10}, counters); });
    Run("unregister", [&] {
      proxy.UnregisterController();
      return static_cast<std::uint16_t>(proxy.Registered() ? 1 : 0);
    });
  } catch (const Tarsk::RpcError& e) {
    Say("rpc error " + std::to_string(e.code()));
  }
  Say("done");
  return 0;
}
