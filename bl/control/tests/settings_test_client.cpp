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
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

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
  }
}

void Run(const char* name, const std::function<std::uint16_t()>& call) {
  Run(name, std::function<std::string()>([&] { return std::to_string(call()); }));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    Say("usage: settings_test_client <uid>");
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
