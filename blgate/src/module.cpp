#include "tarsk/blgate/module.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/com.h"
#include "platform/com/remote.h"
#include "platform/logging.h"
#include "platform/registry.h"
#include "platform/rpc/memory_budget.h"
#include "platform/service.h"
#include "platform/text.h"
#include "quenta/error.h"
#include "tarsk/blgate/gateway.h"
#include "tarsk/blgate/interfaces.h"
#include "tarsk/blgate/objects.h"
#include "tool/error.h"
#include "tool/system/administrators.h"
#include "tool/system/component_logger.h"
#include "tool/system/trace_configuration.h"
#include "tool/system/winreg.h"

namespace Tarsk::BLGate {

namespace com = platform::com;
namespace reg = platform::registry;
namespace hresult = platform::hresult;

namespace {

const std::wstring kAppIdKey = std::wstring(reg::kClassesRoot) + L"\\AppID\\" + com::BracedUuid(kAppId);
const std::wstring kAppExeKey = std::wstring(reg::kClassesRoot) + L"\\AppID\\" + kAppExecutable;

std::vector<com::ClassRegistration> Classes(const std::wstring& module) {
  com::ClassRegistration controller;
  controller.clsid = kClsidController;
  controller.description = L"Controller Class";
  controller.prog_id = L"NORVASRV.Controller.1";
  controller.version_independent_prog_id = L"NORVASRV.Controller";
  controller.local_server = module;
  controller.app_id = kAppId;
  controller.type_lib = kLibId;
  com::ClassRegistration listener = controller;
  listener.clsid = kClsidEventListener;
  listener.description = L"EventListener Class";
  listener.prog_id = L"NORVASRV.EventListener.1";
  listener.version_independent_prog_id = L"NORVASRV.EventListener";
  return {listener, controller};
}

// The trace settings the service wrote, read as every program reads them.
void ConfigureLogging() { Tarsk::ConfigureTraceFromRegistry(); }

// The remote listener's settings; off unless RemoteAccess is 1.
bool ReadRemoteSettings(com::RemoteSettings& out) {
  reg::Registry registry;
  const std::wstring key = std::wstring(reg::kLocalMachine) + L"\\" + reg::kProductKey + L"\\" + kManagementKey;
  std::uint32_t enabled = 0;
  if (!registry.GetDword(key, L"RemoteAccess", enabled) || enabled != 1) return false;
  std::uint32_t port = kDefaultRemotePort;
  registry.GetDword(key, L"RemotePort", port);
  if (port == 0 || port > 65535) return false;
  out.port = static_cast<std::uint16_t>(port);
  std::wstring text;
  if (registry.GetString(key, L"RemoteAddress", text) && !text.empty()) out.address = platform::text::ToUtf8(text);
  if (!registry.GetString(key, L"RemoteCertificate", text) || text.empty()) return false;
  out.certificate_file = platform::text::ToUtf8(text);
  if (!registry.GetString(key, L"RemoteKey", text) || text.empty()) return false;
  out.key_file = platform::text::ToUtf8(text);
  return true;
}

#define MODULE_LOG(level, ...) NORVA_LOG_TEXT(GetLogger_blgate(), level, "CServiceModule::Run :" << __VA_ARGS__)

// Logs the reason norvamgr does not start serving, also on standard error,
// where systemd's journal or the terminal shows it.
void Refuse(const std::string& text) {
  MODULE_LOG(logging::levels::error, " " << text);
  std::cerr << logging::StandardErrorPrefix(logging::levels::error) << "norvamgr: " << text << "\n";
}

// Remote logons told to the main service for its audit report, in order and
// on a thread of their own, so that a main service slow to answer never
// holds a logon up. At most kMaxWaiting of those naming accounts wait, and
// as many of the others (names of no account), so that a flood of made-up
// names takes no row from a logon naming an account; one beyond is not
// told (its log line stays).
class LogonAudit {
 public:
  static constexpr std::size_t kMaxWaiting = 256;
  static constexpr auto kFinishTime = std::chrono::seconds(10);

  explicit LogonAudit(BLGateServer& gate) : gate_(gate), thread_([this] { Loop(); }) {}
  ~LogonAudit() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // Tells what waits (the failures the listener counted until it stopped),
  // for kFinishTime at most, while the main service is still reached.
  void Finish() {
    std::unique_lock<std::mutex> lock(mu_);
    idle_cv_.wait_for(lock, kFinishTime, [&] { return waiting_.empty() && !telling_; });
  }
  LogonAudit(const LogonAudit&) = delete;
  LogonAudit& operator=(const LogonAudit&) = delete;

  void Post(const std::string& source, const std::string& account, bool success, std::uint32_t count,
            bool account_exists) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      std::size_t& waiting = waiting_of_[account_exists ? 1 : 0];
      if (waiting >= kMaxWaiting) return;
      ++waiting;
      waiting_.push_back(
          {platform::text::FromUtf8(source), platform::text::FromUtf8(account), success, count, account_exists});
    }
    cv_.notify_all();
  }

 private:
  struct Logon {
    std::wstring source, account;
    bool success;
    std::uint32_t count;
    bool account_exists;
  };
  void Loop() {
    for (;;) {
      Logon logon;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return stop_ || !waiting_.empty(); });
        if (stop_) return;
        logon = std::move(waiting_.front());
        waiting_.pop_front();
        --waiting_of_[logon.account_exists ? 1 : 0];
        telling_ = true;
      }
      Tell(logon);
      {
        std::lock_guard<std::mutex> lock(mu_);
        telling_ = false;
      }
      idle_cv_.notify_all();
    }
  }
  void Tell(const Logon& logon) {
    std::uint16_t status = 0;
    try {
      // As the management service itself (root): the one caller the main
      // service takes these from.
      gate_.Callers().Run(platform::rpc::PeerIdentity{}, [&](BLProxyForController& client) {
        // Successes counted together (of an account without rights, address
        // "*") are one success row; their count is in the log line.
        status = logon.count > 1 && !logon.success
                     ? client.ReportRemoteLogonFailures(
                           logon.source, logon.account,
                           static_cast<std::int32_t>(std::min<std::uint32_t>(logon.count, INT32_MAX)))
                     : client.ReportRemoteLogon(logon.source, logon.account, logon.success);
      });
    } catch (...) {
      MODULE_LOG(logging::levels::error, "remote logon not told to the main service: " << Quenta::CurrentErrorText());
      return;
    }
    if (status != 0) MODULE_LOG(logging::levels::error, "remote logon not taken by the main service: " << status);
  }

  BLGateServer& gate_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  std::deque<Logon> waiting_;
  std::size_t waiting_of_[2] = {0, 0};  // of names of no account, of accounts
  bool telling_ = false;
  bool stop_ = false;
  std::thread thread_;  // last: it runs on the members above
};

}  // namespace

platform::HResult CServiceModule::RegisterServer(bool service) {
  UnregisterServer();
  reg::Registry registry;
  auto result = registry.Edit([&](reg::Document& doc) -> reg::Result {
    if (auto r = doc.SetValue(kAppIdKey, L"", reg::Value::String(kAppName)); !r) return r;
    if (auto r = doc.SetValue(kAppExeKey, L"AppID", reg::Value::String(com::BracedUuid(kAppId))); !r) return r;
    doc.DeleteValue(kAppIdKey, L"LocalService");
    if (service) {
      if (auto r = doc.SetValue(kAppIdKey, L"LocalService", reg::Value::String(kServiceName)); !r) return r;
      if (auto r = doc.SetValue(kAppIdKey, L"ServiceParameters", reg::Value::String(L"-Service")); !r) return r;
    }
    return reg::Result::Ok();
  });
  if (!result) return hresult::FromWin32(result.status);
  for (const auto& c : Classes(module_path_)) {
    const platform::Status s = com::RegisterClass(c);
    if (s != platform::status::kSuccess) return hresult::FromWin32(s);
  }
  return hresult::kOk;
}

platform::HResult CServiceModule::UnregisterServer() {
  reg::Registry registry;
  registry.Edit([&](reg::Document& doc) -> reg::Result {
    doc.DeleteKey(kAppIdKey);
    doc.DeleteKey(kAppExeKey);
    return reg::Result::Ok();
  });
  for (const auto& c : Classes(module_path_)) com::UnregisterClass(c);
  return hresult::kOk;
}

int CServiceModule::Main(Switch which) {
  try {
    return com::ServerMain(
        which, kAppIdKey,
        {[this](bool service) { return RegisterServer(service); }, [this] { return UnregisterServer(); },
         [this](bool service_mode) { return Run(service_mode); }, [this] { NotRegistered(); },
         [](const std::string& why) { Refuse(why); }});
  } catch (...) {
    return Tarsk::ExitStatusOfCurrentError(GetLogger_blgate(), "CServiceModule::Main");
  }
}

// Started from a checkout, or after -UnregServer, it has nothing to serve:
// it says what is missing and how its unit registers it.
void CServiceModule::NotRegistered() const {
  Refuse("not registered: " + reg::Registry().file().string() + " has no key " + platform::text::ToUtf8(kAppIdKey) +
         "; register it with \"" + platform::text::ToUtf8(module_path_) +
         " -Service\" (as its unit norvamgr.service does before each start), then start it again");
}

int CServiceModule::Run(bool service_mode) {
  ConfigureLogging();
  platform::service::ServerRun run("norvamgr", service_mode);
  std::string why;
  if (!run.Begin(&why)) {
    Refuse(why + ": not started");
    return static_cast<int>(platform::rpc::kDuplicateEndpoint);
  }
  auto post_quit = [&] { run.PostQuit(); };

  MODULE_LOG(logging::levels::detail, "starting server...");
  BLGateServer& gate = BLGateServer::Instance();
  gate.Start();
  MODULE_LOG(logging::levels::detail, "server started.");

  // The administrators (IsProductAdministrator; the access list is not
  // asked at a connection's first bytes, so root and the product's
  // administrators group) keep the part of the memory budget that accounts
  // without rights cannot take.
  platform::rpc::MemoryBudget::Process().SetPrivileged(
      [](const platform::rpc::PeerIdentity& who) { return Tarsk::IsProductAdministrator(who); });
  com::ObjectServer server;
  server.AddClass(kClsidController, ControllerFactory(gate));
  server.AddClass(kClsidEventListener, EventListenerFactory(gate));
  // A plain local server ends when its last object goes.
  bool had_objects = false;
  if (!service_mode) server.OnIdle(post_quit);
  // A console's sink that does not answer in time is abandoned, and the
  // console disconnected, locally as remotely.
  server.SetCallbackTimeout(SinkDelivery::kDeadline);
  // Under systemd's socket activation (norvamgr.socket) the endpoints are
  // the sockets systemd passed: "local", and "remote" when a unit adds it.
  std::map<std::string, platform::UniqueFd> inherited = platform::service::InheritedSockets();
  auto inherited_fd = [&inherited](const char* name) {
    const auto it = inherited.find(name);
    return it == inherited.end() ? -1 : it->second.get();
  };
  const platform::Status s = server.Start(com::ServerEndpoint(module_path_),
                                          platform::rpc::EndpointKind::kFolderAllUsers, {}, inherited_fd("local"));
  if (s == platform::rpc::kDuplicateEndpoint) {
    // A socket some process listens on is at the endpoint's path: the one
    // systemd holds for norvamgr.socket (whose norvamgr was killed), or
    // another norvamgr's. It is left alone, and this one serves nothing.
    Refuse("the endpoint " + platform::text::ToUtf8(com::ServerEndpoint(module_path_)) +
           " is served by another process (a live socket at its path, such as the one of norvamgr.socket): "
           "not started");
    post_quit();
  } else if (s != platform::status::kSuccess) {
    std::ostringstream text;
    text << "the endpoint " << platform::text::ToUtf8(com::ServerEndpoint(module_path_)) << " cannot be served (0x"
         << std::hex << hresult::FromWin32(s) << "): not started";
    Refuse(text.str());
    post_quit();
  } else {
    MODULE_LOG(logging::levels::detail, "RegisterClassObjects succeeded.");
  }
  (void)had_objects;
  LogonAudit logon_audit(gate);  // outlives the listener that posts to it
  com::RemoteListener remote;
  com::RemoteSettings remote_settings;
  if (ReadRemoteSettings(remote_settings)) {
    remote_settings.callback_timeout = SinkDelivery::kDeadline;
    // The administrators keep the last places of the remote sessions.
    remote_settings.is_administrator = [](const platform::rpc::PeerIdentity& who) {
      return Tarsk::IsProductAdministrator(who);
    };
    // Remote logons go to the log and to the audit report with their address
    // and account: each success and each first failure, then the failures
    // of an address and account counted over an interval.
    remote_settings.on_logon = [&logon_audit](const std::string& source, const std::string& account, bool success,
                                              std::uint32_t count, bool account_exists) {
      logon_audit.Post(source, account, success, count, account_exists);
      NORVA_LOG_TEXT(
          GetLogger_blgate(), success ? logging::levels::notice : logging::levels::warning,
          "remote logon" << (count > 1 ? "s" : "") << " " << (success ? "succeeded" : "failed")
                         << (count > 1 ? " (" + std::to_string(count) + ")" : std::string()) << ": address " << source
                         << ", account '"
                         << platform::text::ToUtf8(platform::text::EscapeForLine(platform::text::FromUtf8(account)),
                                                   platform::text::Unconvertible::kReplaceEach)
                         << "'");
    };
    remote_settings.listen_fd = inherited_fd("remote");
    const platform::Status rs = remote.Start(server, remote_settings);
    if (rs != platform::status::kSuccess) {
      MODULE_LOG(logging::levels::error, "remote listener failed: " << rs);
    } else {
      MODULE_LOG(logging::levels::detail, "remote listener on port " << remote.port());
    }
  }
  run.ReportRunning();

  run.WaitForQuit();
  run.ReportStopping();
  server.RevokeClasses();
  remote.Stop();
  logon_audit.Finish();
  server.Stop();
  MODULE_LOG(logging::levels::detail, "RevokeClassObjects have been called.");
  MODULE_LOG(logging::levels::detail, "stopping server...");
  gate.Stop();
  MODULE_LOG(logging::levels::detail, "server stopped.");
  run.EndControls();
  run.ReportStopped();
  return s == platform::status::kSuccess ? 0 : static_cast<int>(s);
}

}  // namespace Tarsk::BLGate
