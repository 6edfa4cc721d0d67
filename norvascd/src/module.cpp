#include "norvascd/module.h"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "ipc/script_dispatcher.h"
#include "norvascd/dispatcher.h"
#include "platform/logging.h"
#include "platform/registry.h"
#include "platform/rpc/memory_budget.h"
#include "platform/service.h"
#include "tool/error.h"
#include "tool/system/administrators.h"
#include "tool/system/trace_configuration.h"

namespace norvascd {

namespace com = platform::com;
namespace reg = platform::registry;
namespace hresult = platform::hresult;
namespace levels = logging::levels;

namespace {

constexpr wchar_t kDescription[] = L"SCDispatcher Class";
const std::wstring kAppIdKey = std::wstring(reg::kClassesRoot) + L"\\AppID\\" + com::BracedUuid(kAppId);
constexpr std::uint32_t kRegistrarCalls = 16;
// The registered checkers, kept for the next instance in the run-time folder,
// and how long that instance waits for them to register again (their
// registration watch repeats every second).
constexpr char kCheckersFile[] = "norvascd.checkers";
constexpr std::chrono::seconds kCheckersRejoinWait{10};

com::ClassRegistration Registration(const std::wstring& module) {
  com::ClassRegistration c;
  c.clsid = Tarsk::Rpc::kSCDispatcherClassId;
  c.description = kDescription;
  c.prog_id = L"NORVASC.SCDispatcher.1";
  c.version_independent_prog_id = L"NORVASC.SCDispatcher";
  c.local_server = module;
  c.app_id = kAppId;
  c.type_lib = kLibId;
  return c;
}

#define MODULE_LOG(level, ...) NORVA_LOG_TEXT(DispatcherLog(), level, "CServiceModule::Run :" << __VA_ARGS__)

// Logs why the dispatcher does nothing, also on its standard error, which
// its log takes when it was started for a service (norvacli START, the
// package's restart) and the terminal shows otherwise.
void Refuse(const std::string& why) {
  MODULE_LOG(levels::error, " " << why);
  std::cerr << logging::StandardErrorPrefix(levels::error) << "norvascd: " << why << std::endl;
}

}  // namespace

platform::HResult CServiceModule::RegisterServer(bool service) {
  UnregisterServer();
  const com::ClassRegistration c = Registration(module_path_);
  if (const platform::Status s = com::RegisterClass(c); s != platform::status::kSuccess) {
    return hresult::FromWin32(s);
  }
  reg::Registry registry;
  const auto result = registry.Edit([&](reg::Document& doc) -> reg::Result {
    const std::wstring server =
        std::wstring(reg::kClassesRoot) + L"\\CLSID\\" + com::BracedUuid(c.clsid) + L"\\LocalServer32";
    if (auto r = doc.SetValue(server, L"ThreadingModel", reg::Value::String(L"Free")); !r) return r;
    if (auto r = doc.SetValue(kAppIdKey, L"", reg::Value::String(kDescription)); !r) return r;
    doc.DeleteValue(kAppIdKey, L"LocalService");
    doc.DeleteValue(kAppIdKey, L"ServiceParameters");
    if (service) {
      if (auto r = doc.SetValue(kAppIdKey, L"LocalService", reg::Value::String(kServiceName)); !r) return r;
      if (auto r = doc.SetValue(kAppIdKey, L"ServiceParameters", reg::Value::String(L"-Service")); !r) return r;
    }
    return reg::Result::Ok();
  });
  return result ? hresult::kOk : hresult::FromWin32(result.status);
}

platform::HResult CServiceModule::UnregisterServer() {
  com::UnregisterClass(Registration(module_path_));
  reg::Registry registry;
  registry.Edit([&](reg::Document& doc) -> reg::Result {
    doc.DeleteKey(kAppIdKey);
    return reg::Result::Ok();
  });
  return hresult::kOk;
}

int CServiceModule::Main(com::ServerSwitch which) {
  try {
    return com::ServerMain(
        which, kAppIdKey,
        {[this](bool service) { return RegisterServer(service); }, [this] { return UnregisterServer(); },
         [this](bool service_mode) { return Run(service_mode); }, {}, Refuse});
  } catch (...) {
    return Tarsk::ExitStatusOfCurrentError(DispatcherLog(), "CServiceModule::Main");
  }
}

int CServiceModule::Run(bool service_mode) {
  Tarsk::ConfigureTraceFromRegistry();
  // The one dispatcher object: every activation gets it.
  const auto dispatcher = std::make_shared<CSCDispatcher>();
  // Checking was on when the checkers registered with the instance before
  // are named there: scripts wait for them rather than run unchecked.
  dispatcher->RememberCheckers(platform::rpc::RuntimeDirectory() + "/" + kCheckersFile, kCheckersRejoinWait);
  platform::service::ServerRun run("norvascd", service_mode);
  std::string why;
  const bool begun = run.Begin(&why, [&] {
    // A stop first drops every checker.
    run.ReportStopping();
    std::vector<com::Param> none;
    const platform::HResult r = dispatcher->Invoke(Tarsk::Rpc::kISCControlId, Tarsk::Rpc::scd_method::kStop, none);
    if (hresult::Failed(r)) {
      char text[16];
      std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(r));
      NORVA_LOG_TEXT(DispatcherLog(), levels::error, "could not stop script dispatcher: hr = 0x" << text);
    }
  });
  if (!begun) {
    Refuse(why + ": not started");
    return static_cast<int>(platform::rpc::kDuplicateEndpoint);
  }

  MODULE_LOG(levels::detail, "starting server...");
  MODULE_LOG(levels::detail, "server started.");
  // The administrators (root and the product's administrators group) keep
  // the part of the memory budget that accounts without rights cannot take.
  platform::rpc::MemoryBudget::Process().SetPrivileged(
      [](const platform::rpc::PeerIdentity& who) { return Tarsk::IsProductAdministrator(who); });
  com::ObjectServer server;
  server.AddClass(Tarsk::Rpc::kSCDispatcherClassId, [dispatcher](com::Ref& out) {
    out = dispatcher;
    return hresult::kOk;
  });
  // A plain local server ends when nothing uses it: no object held by a
  // client and no checker registered.
  if (!service_mode) {
    server.OnIdle([&] {
      if (dispatcher->SinkCount() == 0) run.PostQuit();
    });
  }
  platform::Status s = server.Start(com::ServerEndpoint(module_path_));
  platform::rpc::Server registrar;
  bool registrar_listens = false;
  if (s == platform::status::kSuccess) s = registrar.UseEndpoint(Tarsk::Rpc::kScriptDispatcherEndpoint);
  if (s == platform::status::kSuccess) s = dispatcher->ServeRegistrar(registrar);
  if (s == platform::status::kSuccess) s = registrar.Listen(kRegistrarCalls);
  registrar_listens = s == platform::status::kSuccess;
  if (s != platform::status::kSuccess) {
    MODULE_LOG(levels::error, "RegisterClassObjects failed: 0x" << std::hex << hresult::FromWin32(s));
    run.PostQuit();
  } else {
    MODULE_LOG(levels::detail, "RegisterClassObjects succeeded.");
  }
  run.ReportRunning();

  run.WaitForQuit();
  run.ReportStopping();
  server.RevokeClasses();
  // A registrar that never listened has nothing to wait for (waiting would
  // hold the process for ever, deaf to every stop).
  if (registrar_listens) {
    registrar.StopListening();
    registrar.WaitForStop();
  }
  server.Stop();
  MODULE_LOG(levels::detail, "RevokeClassObjects have been called.");
  MODULE_LOG(levels::detail, "stopping server...");
  dispatcher->Stop();
  MODULE_LOG(levels::detail, "server stopped.");
  run.EndControls();
  run.ReportStopped();
  return s == platform::status::kSuccess ? 0 : static_cast<int>(s);
}

}  // namespace norvascd
