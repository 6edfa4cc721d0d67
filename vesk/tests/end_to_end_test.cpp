// The whole road of a script: the script host runs a file through the
// JScript class, which the interceptor's registration gives to the
// interceptor; the interceptor asks the real dispatcher norvascd, which asks
// the checker of the script-checking task in a worker of the real service.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "ipc/script_dispatcher.h"
#include "platform/testing/eventually.h"
#include "tarsk/bl/testing/service_under_test.h"
#include "platform/testing/temp_dir.h"
#include "platform/engine/testing.h"
#include "platform/process.h"
#include "platform/rpc/runtime.h"
#include "platform/text.h"
#include "smtp_test_server.h"
#include "tarsk/datastruct/app_settings_section.h"
#include "tarsk/reporting/task_report.h"

namespace {

namespace fs = std::filesystem;
namespace pp = platform::process;

using Outcome = platform::testing::ServiceUnderTest::Outcome;

std::string ReadWholeFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class ScriptRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.Prepare());
    fs::permissions(root_.path(), fs::perms(0755));
    fs::permissions(service_.bin(), fs::perms(0755));
    for (const char* program : {NORVASRV, NORVAWP, NORVACLI, NORVASCM, NORVASCD}) ASSERT_TRUE(service_.Stage(program));
    platform::engine::testing::TestBases bases(service_.data() / "Bases" / "Current");
    bases.AddBodySignature("script", "Norva.Test.Script", marker_);
    ASSERT_TRUE(service_.SetAdministratorsGroup(group_));
    service_.environment()["LANG"] = "C.UTF-8";
    service_.environment()["NORVA_SCRIPT_ENGINE_DIR"] = fs::path(JSCRIPT_MODULE).parent_path().string();
    ASSERT_TRUE(service_.Start("service.log"));
  }
  void TearDown() override {
    service_.Stop();
    if (dispatcher_) {
      dispatcher_.Signal(SIGTERM);
      dispatcher_.Wait(30000);
    }
    std::system(("groupdel " + platform::text::ToUtf8(group_) + " 2>/dev/null").c_str());
  }

  Outcome Run(const std::vector<std::string>& argv) { return service_.RunBeside(argv); }

  // norvascd registered as a service in the service's registry and started
  // as its unit starts it.
  void StartDispatcher() {
    const std::string program = (service_.bin() / "norvascd").string();
    ASSERT_EQ(Run({program, "-Service"}).code, 0);
    pp::SpawnOptions options;
    options.environment = service_.environment();
    options.null_input = true;
    options.output_file = (root_.path() / "norvascd.out").string();
    ASSERT_EQ(pp::Spawn(program, {program, "--foreground"}, options, dispatcher_), 0);
    ASSERT_TRUE(platform::testing::Eventually([] {
      platform::rpc::PeerIdentity who;
      return platform::rpc::QueryServerIdentity(L"com.norvascd", who) == 0;
    })) << ReadWholeFile(root_.path() / "norvascd.out");
  }

  std::vector<std::int32_t> ScriptEventsReported(const std::wstring& url) {
    std::vector<std::int32_t> events;
    const std::wstring reports = platform::text::FromUtf8((service_.data() / "Reports").string() + "/");
    for (auto runs = Tarsk::Rpt::QueryTaskRecords(reports + Tarsk::Rpt::kTaskReportFileName, L"", 0, -1);
         !runs->IsEof(); runs->Next()) {
      Tarsk::Rpt::TaskRecord run;
      runs->Read(run);
      if (run.type != 4098) continue;
      for (auto rows = Tarsk::Rpt::QueryDetailRecords(reports + run.rtid, L"", 0, -1); !rows->IsEof(); rows->Next()) {
        Tarsk::Rpt::TaskDetailRecord row;
        rows->Read(row);
        if (row.objname == url) events.push_back(row.evttype);
      }
    }
    return events;
  }

  fs::path Script(const std::string& name, const std::string& text) {
    const fs::path path = root_.path() / name;
    std::ofstream(path) << text;
    fs::permissions(path, fs::perms(0644));
    return path;
  }

  platform::testing::TempDir root_{"scriptroad"};
  platform::testing::ServiceUnderTest service_{root_.path()};
  std::wstring group_ = L"norvasr" + std::to_wstring(::getpid());
  std::string marker_ = "norva-script-marker-" + std::to_string(::getpid());
  pp::Process dispatcher_;
};

TEST_F(ScriptRoad, AScriptWithTheSignatureIsBlockedAndReportedAndACleanOneRuns) {
  StartDispatcher();
  ASSERT_FALSE(HasFailure());
  // The engine, then the interceptor over it.
  ASSERT_EQ(Run({NORVAREGSVR, JSCRIPT_MODULE}).code, 0);
  ASSERT_EQ(Run({NORVAREGSVR, NORVASCR_MODULE}).code, 0);

  const std::string cli = (service_.bin() / "norvacli").string();
  Outcome o = Run({cli, "TASK", "script-checker", "/START"});
  ASSERT_EQ(o.code, 0) << o.out << o.err << service_.Output();
  // The checker has registered once the dispatcher says it is ready.
  for (const auto& [name, value] : service_.environment()) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
  }
  std::unique_ptr<Tarsk::Rpc::ScriptDispatcherClient> client;
  ASSERT_EQ(Tarsk::Rpc::ScriptDispatcherClient::Create(client), 0);
  ASSERT_TRUE(platform::testing::Eventually(
      [&] {
        std::int16_t ready = 0;
        return client->IsReady(ready) == 0 && ready == -1;
      },
      std::chrono::seconds(20)))
      << service_.Output();

  // Each blocked script is mailed, naming the detection that blocked it.
  platform::testing::SmtpTestServer smtp;
  if (smtp.Available()) {
    ASSERT_EQ(service_.Proxy().SetAppSettings(Tarsk::kNotificationSettingsSection,
                                              platform::testing::MailEventsTo(smtp.Port(), 8214)),
              0);
  }

  const fs::path evil = Script("evil.js", "WScript.Echo('before');\nvar s = '" + marker_ + "';\nWScript.Echo(s);\n");
  o = Run({NORVAWSH, evil.string()});
  EXPECT_EQ(o.code, 1) << o.out << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_NE(o.err.find("evil.js(1, 1) Execution of the Script blocked: Virus found"), std::string::npos) << o.err;

  const fs::path clean = Script("clean.js", "WScript.Echo('clean', 6 * 7);\n");
  o = Run({NORVAWSH, clean.string()});
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_EQ(o.out, "clean 42\n");

  // Scripts too large for a request are checked all the same, to their end.
  const std::string padding = "// " + std::string(20u << 20, 'x') + "\n";
  const fs::path large_evil =
      Script("large-evil.js", "WScript.Echo('before');\n" + padding + "var s = '" + marker_ + "';\nWScript.Echo(s);\n");
  o = Run({NORVAWSH, large_evil.string()});
  EXPECT_EQ(o.code, 1) << o.out << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_NE(o.err.find("large-evil.js(1, 1) Execution of the Script blocked: Virus found"), std::string::npos) << o.err;
  const fs::path large_clean = Script("large-clean.js", padding + "WScript.Echo('large', 6 * 7);\n");
  o = Run({NORVAWSH, large_clean.string()});
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_EQ(o.out, "large 42\n");

  // The task's report: the script blocked (8214), the other allowed (8213).
  using Events = std::vector<std::int32_t>;
  EXPECT_TRUE(platform::testing::Eventually(
      [&] { return ScriptEventsReported(platform::text::FromUtf8(evil.string())) == Events{8214}; },
      std::chrono::seconds(20)))
      << service_.Output();
  EXPECT_TRUE(platform::testing::Eventually(
      [&] { return ScriptEventsReported(platform::text::FromUtf8(clean.string())) == Events{8213}; },
      std::chrono::seconds(20)));
  EXPECT_TRUE(platform::testing::Eventually(
      [&] { return ScriptEventsReported(platform::text::FromUtf8(large_evil.string())) == Events{8214}; },
      std::chrono::seconds(20)));
  EXPECT_TRUE(platform::testing::Eventually(
      [&] { return ScriptEventsReported(platform::text::FromUtf8(large_clean.string())) == Events{8213}; },
      std::chrono::seconds(20)));

  if (smtp.Available()) {
    const auto mails = smtp.WaitForMessages(2, std::chrono::seconds(30));
    ASSERT_EQ(mails.size(), 2u) << service_.Output();
    for (const auto& script : {evil, large_evil}) {
      const std::string line = "Norva.Test.Script found in " + script.string() + " ";
      EXPECT_EQ(std::count_if(mails.begin(), mails.end(),
                              [&](const auto& mail) {
                                return platform::testing::SmtpTestServer::Subject(mail) ==
                                           "Script blocked: Norva.Test.Script" &&
                                       platform::testing::SmtpTestServer::Body(mail).find(line) != std::string::npos;
                              }),
                1)
          << script;
    }
  } else {
    std::cout << "mail not checked: " << smtp.Why() << "\n";
  }

  o = Run({cli, "TASK", "script-checker", "/STOP"});
  EXPECT_EQ(o.code, 0) << o.out << o.err;
}

}  // namespace
