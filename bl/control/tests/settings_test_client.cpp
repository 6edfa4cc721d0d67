// A client of the settings procedures in a process of its own, for the tests
// that need a caller other than the service's user:
//   settings_test_client <uid>
// becomes <uid> and prints one line per call, "<call> <status>" ("<call> rpc
// <code>" when the call itself failed):
//   getapp, setapp (section 1 with SelfRecoveryAttempts 3), getpolicy (type
//   1), setpolicy (type 1, enforcing nothing) and removepolicy (the same),
//   settemplate, gettemplates and removetemplate (type 8193, "client"),
//   getrights ("<status> flags=<flags>"), setrights (an empty text, which
//   changes nothing), publickey, privatekey, export (everything but the
//   user permissions), exportrights (everything), importsections (the
//   sections of a document that is no document) and importtasks (its tasks).
//   settings_test_client <uid> large
// sends instead one blob of 15 MB (an array of three million booleans)
// where each procedure below takes a settings blob, and prints their
// statuses the same way: export and import (as the options), importdocument
// (as the document: 15 MB of XML), setapp, setpolicy, settasksettings,
// setschedule, tasksinfo and temporarytask.
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "ipc/control_interface.h"
#include "quenta/serialization/stldtree.h"
#include "tarsk/blctrl/blproxy.h"
#include "tarsk/settings/appsettingsholder.h"
#include "tarsk/settings/policyholder.h"
#include "tarsk/settings/task_settings_ser.h"

namespace {

namespace tree = Quenta::Serialization::StlDTree;
namespace S = Tarsk::Settings;

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void Run(const char* name, const std::function<std::string()>& call) {
  try {
    Say(std::string(name) + " " + call());
  } catch (const Tarsk::RpcError& e) {
    Say(std::string(name) + " rpc " + std::to_string(e.code()));
  } catch (const platform::rpc::Exception& e) {
    Say(std::string(name) + " rpc " + std::to_string(e.status()));
  }
}

void Run(const char* name, const std::function<std::uint16_t()>& call) {
  Run(name, std::function<std::string()>([&] { return std::to_string(call()); }));
}

// 15 MB of binary form, which decodes to a tree of some 100 MB.
std::vector<std::uint8_t> LargeBlob() {
  constexpr std::uint32_t kSlots = 3'000'000;
  const auto container = tree::CreateContainer();
  const auto array = container->CreateArray(Quenta::Serialization::Tag{1, L"flags"}, kSlots);
  for (std::uint32_t i = 0; i < kSlots; ++i) array->Set(i, true);
  return tree::ToBinary(*container);
}

void SendLarge(Tarsk::BLProxyForController& proxy) {
  namespace rpc = platform::rpc;
  using I = Tarsk::Rpc::IRpcBLControl;
  const std::vector<std::uint8_t> blob = LargeBlob();
  const platform::Uuid none;
  std::vector<std::uint8_t> out, results;
  Run("export", [&] { return rpc::Call<I::ExportSettings>(proxy.binding(), blob, out, results); });
  Run("import", [&] { return rpc::Call<I::ImportSettings>(proxy.binding(), blob, std::vector<std::uint8_t>{'x'}, results); });
  Run("importdocument", [&] {
    // 15 MB of empty elements: some 240 MB of document nodes.
    std::string text = "<a>";
    while (text.size() < 15'000'000) text += "<b/>";
    text += "</a>";
    S::ImportExportResults got;
    return proxy.ImportSettings(S::ImportExportOptions{}, std::vector<std::uint8_t>(text.begin(), text.end()), got);
  });
  Run("setapp", [&] { return rpc::Call<I::SetAppSettings>(proxy.binding(), Tarsk::kBLSettingsSection, blob); });
  Run("setpolicy", [&] { return rpc::Call<I::SetPolicy>(proxy.binding(), S::kBLPolicyType, blob); });
  Run("settasksettings", [&] { return rpc::Call<I::SetTaskSettings>(proxy.binding(), none, 8193, blob); });
  Run("setschedule", [&] { return rpc::Call<I::SetTaskSchedule>(proxy.binding(), none, blob); });
  Run("tasksinfo", [&] { return rpc::Call<I::GetTasksInfo>(proxy.binding(), blob, out); });
  platform::Uuid rtid;
  Run("temporarytask", [&] {
    return rpc::Call<I::PrepareTemporaryTaskStart>(proxy.binding(), 8193, std::wstring(L"large"), std::wstring(), blob,
                                                   rtid);
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && !(argc == 3 && std::string(argv[2]) == "large")) {
    Say("usage: settings_test_client <uid> [large]");
    return 2;
  }
  const auto id = static_cast<uid_t>(std::strtoul(argv[1], nullptr, 10));
  if (::setgroups(0, nullptr) != 0 || ::setresgid(id, id, id) != 0 || ::setresuid(id, id, id) != 0) {
    Say("cannot become " + std::string(argv[1]));
    return 1;
  }
  try {
    Tarsk::BLProxyForController proxy;
    proxy.CheckedCall();
    if (argc == 3) {
      SendLarge(proxy);
      Say("done");
      return 0;
    }
    std::vector<std::uint8_t> bytes;
    Run("getapp", [&] { return proxy.GetAppSettings(Tarsk::kBLSettingsSection, bytes); });
    S::BLSettings bl;
    bl.SelfRecoveryAttempts.value = 3;
    const S::AppSettingsHolder<S::BLSettings> settings(bl);
    auto container = tree::CreateContainer();
    settings.SaveFull(*container);
    Run("setapp", [&] { return proxy.SetAppSettings(Tarsk::kBLSettingsSection, tree::ToBinary(*container)); });
    Run("getpolicy", [&] { return proxy.GetPolicy(S::kBLPolicyType, bytes); });
    const S::PolicyHolder<S::BLPolicy> policy;
    container = tree::CreateContainer();
    policy.Save(*container);
    Run("setpolicy", [&] { return proxy.SetPolicy(S::kBLPolicyType, tree::ToBinary(*container)); });
    Run("removepolicy", [&] { return proxy.RemovePolicy(S::kBLPolicyType); });
    S::TaskSettingsTemplate templ;
    templ.type = 8193;
    templ.name = L"client";
    container = tree::CreateContainer();
    S::SaveRecord(S::ScanSettings{}, *container, S::Form::kValues);
    templ.settings = tree::ToBinary(*container);
    Run("settemplate", [&] { return proxy.SaveTaskSettingsTemplate(templ); });
    std::vector<std::shared_ptr<S::TaskSettingsTemplate>> templates;
    Run("gettemplates", [&] { return proxy.GetAllTaskSettingsTemplate(8193, templates); });
    Run("removetemplate", [&] { return proxy.RemoveTaskSettingsTemplate(8193, L"client"); });
    Run("getrights", std::function<std::string()>([&] {
          std::uint32_t flags = 0;
          const std::uint16_t status = proxy.GetUserRights(bytes, flags);
          return std::to_string(status) + (status == 0 ? " flags=" + std::to_string(flags) : "");
        }));
    Run("setrights", [&] { return proxy.SetUserRights({}); });
    Run("publickey", [&] { return proxy.GetPublicCryptoKeyForSettings(bytes); });
    Run("privatekey", [&] { return proxy.GetPrivateCryptoKeyForSettingsProtected(bytes); });
    S::ImportExportOptions options;
    S::ImportExportResults results;
    options.UserPermissions = false;
    Run("export", [&] { return proxy.ExportSettings(options, bytes, results); });
    options.UserPermissions = true;
    Run("exportrights", [&] { return proxy.ExportSettings(options, bytes, results); });
    S::ImportExportOptions sections;
    sections.AllTasks = sections.AllTemplates = sections.UserPermissions = false;
    const std::vector<std::uint8_t> junk{'x'};
    Run("importsections", [&] { return proxy.ImportSettings(sections, junk, results); });
    S::ImportExportOptions tasks = sections;
    tasks.AllAppSettings = false;
    tasks.Tasks.push_back(platform::Uuid::Create());
    Run("importtasks", [&] { return proxy.ImportSettings(tasks, junk, results); });
  } catch (const Tarsk::RpcError& e) {
    Say("rpc error " + std::to_string(e.code()));
  }
  Say("done");
  return 0;
}
