// The counter provider against the real main service: in pmcd, loaded as a
// DSO agent from a folder of its own and read with pminfo, and in a harness
// of this process that loads the same DSO and fetches through its dispatch
// table as pmcd does (the only form a sanitizer build can run: a library
// built with AddressSanitizer cannot load into pmcd, which is built without).
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "platform/engine/default_bases.h"
#include "platform/engine/testing.h"
#include "platform/fsfilter/testing.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/testing/eventually.h"
#include "platform/testing/files.h"
#include "platform/testing/free_port.h"
#include "platform/testing/sanitizer.h"
#include "platform/testing/temp_dir.h"
#include "platform/text.h"
#include "quenta/serialization/stldtree.h"
#include "tarsk/bl/testing/service_under_test.h"
#include "tarsk/blctrl/blproxy.h"
#include "tarsk/settings/tasksettingsholder.h"

// PCP's headers last: they define macros that other headers trip over.
#include <pcp/pmapi.h>
#include <pcp/pmda.h>

// The agent library of PCP keeps each fetch's value sets until the next one,
// and drops a value block when a later fetch has no value for it; pmcd lives
// with that, and so does this test's leak check.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpcp_pmda.so\n"; }

namespace {

namespace fs = std::filesystem;
namespace fsf = platform::fsfilter;
namespace pp = platform::process;
namespace reg = platform::registry;
namespace S = Tarsk::Settings;
using platform::testing::CommandOutput;
using platform::testing::Eventually;
using platform::testing::ReadWholeFile;

constexpr int kDomain = 400;
constexpr char kPmcd[] = "/usr/lib/pcp/bin/pmcd";
const platform::Uuid kRtpTaskId{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
const char* const kNames[] = {"requests_waiting", "objects_per_second", "threads_attached", "requests_in_progress",
                              "filter_queue_1",   "filter_queue_2",     "filter_queue_3",   "accesses_denied"};

class PerfService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the service runs its workers as root";
    ASSERT_TRUE(service_.Prepare());
    fs::permissions(root_.path(), fs::perms(0755));
    for (const char* program : {NORVASRV, NORVAWP, NORVARTP}) ASSERT_TRUE(service_.Stage(program));
    ASSERT_TRUE(service_.SetAdministratorsGroup(L"root"));
    bases_ = std::make_unique<platform::engine::testing::TestBases>(service_.data() / "Bases" / "Current");
    reg::Registry registry(service_.config());
    ASSERT_TRUE(registry.SetValue(std::wstring(reg::kLocalMachine) + L"\\" + reg::kProductKey + L"\\Trace",
                                  L"Configuration",
                                  reg::Value::String(L"logging=on;layout=basic;sub-system=*;sink=folder(" +
                                                     platform::text::FromUtf8(trace_.string()) + L");level=debug")));
    // What the counter installer leaves: the title indexes of the provider.
    const std::wstring key =
        std::wstring(reg::kLocalMachine) + L"\\SYSTEM\\CurrentControlSet\\Services\\norvaperf\\Performance";
    for (auto [name, value] : {std::pair{L"First Counter", 1000u}, {L"First Help", 1001u}, {L"Last Counter", 1016u},
                               {L"Last Help", 1017u}}) {
      ASSERT_TRUE(registry.SetValue(key, name, reg::Value::Dword(value)));
    }
    // The agent's own folder: the library, its configuration file, the names.
    fs::create_directories(pmda_);
    fs::copy_file(NORVAPERF, pmda_ / "norvaperf.so");
    std::ofstream(pmda_ / "norvaperfmon.ini") << "[info]\r\ndrivername=norvaperf\r\n";
    fs::copy_file(NORVAPERF_PMNS, pmda_ / "pmns");
    std::ofstream(pmda_ / "pmcd.conf") << "norvaperf " << kDomain << " dso norvaperf_init " << (pmda_ / "norvaperf.so").string()
                                       << "\n";
    fs::permissions(pmda_, fs::perms(0755));
  }

  void TearDown() override {
    if (pmcd_.Signal(SIGTERM) == 0 && !pmcd_.Wait(10000)) {
      pmcd_.Signal(SIGKILL);
      pmcd_.Wait(10000);
    }
    service_.Stop();
  }

  std::map<std::string, std::optional<std::string>> AgentEnvironment() {
    auto env = service_.environment();
    env["NORVA_RPC_DIR"] = service_.run().string();
    env["NORVA_CONFIG_DIR"] = service_.config().string();
    return env;
  }

  void StartPmcd() {
    port_ = std::to_string(platform::testing::FreeLoopbackPort(SOCK_STREAM));
    pp::SpawnOptions options;
    options.environment = AgentEnvironment();
    options.null_input = true;
    options.output_file = (pmda_ / "pmcd.out").string();
    const std::vector<std::string> argv = {kPmcd, "-f", "-A", "-i", "127.0.0.1", "-p", port_, "-s",
                                           (pmda_ / "pmcd.socket").string(), "-l", (pmda_ / "pmcd.log").string(),
                                           "-x", (pmda_ / "pmcd.fatal").string(), "-c",
                                           (pmda_ / "pmcd.conf").string(), "-n", (pmda_ / "pmns").string(), "-U",
                                           "root"};
    ASSERT_EQ(pp::Spawn(kPmcd, argv, options, pmcd_), 0);
    ASSERT_TRUE(Eventually([&] { return Pminfo().find("norvaperf.rtp.accesses_denied") != std::string::npos; },
                           std::chrono::seconds(60)))
        << Pminfo() << ReadWholeFile(pmda_ / "pmcd.log");
  }

  std::string Pminfo() {
    return CommandOutput("PMCD_PORT=" + port_ + " /usr/bin/pminfo -h 127.0.0.1 -f norvaperf");
  }

  // The eight values as pminfo shows them; a counter without a value is missing.
  std::map<std::string, std::uint64_t> Values() {
    std::map<std::string, std::uint64_t> values;
    const std::string text = Pminfo();
    const std::regex entry(R"(norvaperf\.rtp\.(\w+)\n\s+value (\d+))");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), entry); it != std::sregex_iterator(); ++it) {
      values[(*it)[1]] = std::stoull((*it)[2]);
    }
    return values;
  }

  // Real-time protection of `folder` alone, reporting what it finds (the
  // files stay).
  void ProtectFolder(const std::string& folder, platform::Uuid& rtid) {
    S::OasSettings settings;
    S::OasSettings::ScanArea area;
    area.AreaType = 3;
    area.AreaName = platform::text::FromUtf8(folder);
    area.ScanSettings.InfectedFirstAction.ActionType = 4;  // report only
    area.ScanSettings.InfectedSecondAction.ActionType = 4;
    settings.ScanScope.value.push_back(area);
    const auto container = Quenta::Serialization::StlDTree::CreateContainer();
    S::TaskSettingsHolder<S::OasSettings>(settings).SaveFull(*container);
    auto& proxy = service_.Proxy();
    ASSERT_EQ(
        proxy.SetPersistentTaskSettings(kRtpTaskId, 4097, Quenta::Serialization::StlDTree::ToBinary(*container)), 0);
    ASSERT_EQ(proxy.PreparePersistentTaskStart(kRtpTaskId, rtid), 0) << Logs();
    ASSERT_EQ(proxy.StartTask(rtid), 0) << Logs();
  }

  std::string Logs() const {
    return service_.Output() + ReadWholeFile(pmda_ / "pmcd.log") + platform::testing::ReadFolder(trace_);
  }

  platform::testing::TempDir root_{"norvaperf"};
  platform::testing::ServiceUnderTest service_{root_.path()};
  fs::path pmda_ = root_.path() / "pmda";
  fs::path trace_ = root_.path() / "trace";
  std::unique_ptr<platform::engine::testing::TestBases> bases_;
  std::string port_;
  pp::Process pmcd_;
};

// pmcd's DSO agent: the eight counters, moving while protection handles
// opens, 0 while it is stopped.
TEST_F(PerfService, PmcdServesTheCountersOfProtection) {
  if (platform::testing::kAddressSanitizer) {
    GTEST_SKIP() << "a library built with AddressSanitizer cannot load into pmcd (built without); "
                    "DsoHarnessFetchesFromTheService covers the library in this build";
  }
  if (!fs::exists(kPmcd)) GTEST_SKIP() << "pcp is not installed (scripts/deps.sh)";
  const std::string noInterception = fsf::testing::WhyNoInterception();
  if (!noInterception.empty()) GTEST_SKIP() << "fanotify permission events are not available here: " << noInterception;
  const fs::path watched = root_.path() / "watched";
  fs::create_directories(watched);
  ::chmod(watched.c_str(), 0755);
  fsf::testing::TmpfsMount mount(watched.string());
  if (!mount.mounted()) GTEST_SKIP() << "no test mount: " << mount.why();

  ASSERT_TRUE(service_.Start());
  StartPmcd();
  // Protection stopped: every counter reads 0.
  ASSERT_TRUE(Eventually([&] { return Values().size() == 8; }, std::chrono::seconds(60))) << Pminfo() << Logs();
  for (const auto& [name, value] : Values()) EXPECT_EQ(value, 0u) << name;
  for (const char* name : kNames) EXPECT_EQ(Values().count(name), 1u) << name;

  // Protection on the test's mount: opens there move the counters.
  platform::Uuid rtid;
  ASSERT_NO_FATAL_FAILURE(ProtectFolder(mount.path(), rtid));
  for (int i = 0; i < 4; ++i) fsf::testing::WriteFile(mount.File("f" + std::to_string(i)), "content");
  fsf::testing::WriteFile(mount.File("infected"), "x " + bases_->body_sample() + " y");
  std::map<std::string, std::uint64_t> moving;
  EXPECT_TRUE(Eventually(
      [&] {
        for (int i = 0; i < 4; ++i) fsf::testing::OpenInChild(mount.File("f" + std::to_string(i)));
        fsf::testing::OpenInChild(mount.File("infected"));
        moving = Values();
        for (const auto& [name, value] : moving) {
          if (value > 0) return true;
        }
        return false;
      },
      std::chrono::seconds(60)))
      << Pminfo() << Logs();
  EXPECT_EQ(moving.size(), 8u);

  // Stopped again: 0.
  ASSERT_EQ(service_.Proxy().StopTask(rtid), 0) << Logs();
  EXPECT_TRUE(Eventually(
      [&] {
        const auto values = Values();
        if (values.size() != 8) return false;
        for (const auto& [name, value] : values) {
          if (value != 0) return false;
        }
        return true;
      },
      std::chrono::seconds(60)))
      << Pminfo() << Logs();

  // The service goes: no values, and pmcd and its agent live on.
  service_.Stop();
  EXPECT_TRUE(Eventually([&] { return Values().empty(); }, std::chrono::seconds(60))) << Pminfo();
  EXPECT_NE(Pminfo().find("norvaperf.rtp.requests_waiting"), std::string::npos);
}

// The agent library loaded into this process and called as pmcd calls it.
class DsoHarness {
 public:
  // Loads the library of `folder` and runs its entry; false when either fails.
  bool Load(const fs::path& folder) {
    void* library = ::dlopen((folder / "norvaperf.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) return false;
    // Called through the entry's own type (it takes the table as void*).
    auto init = reinterpret_cast<void (*)(void*)>(::dlsym(library, "norvaperf_init"));
    if (!init) return false;
    dispatch().domain = kDomain;
    dispatch().comm.pmda_interface = PMDA_INTERFACE_LATEST;
    dispatch().comm.pmapi_version = PMAPI_VERSION;
    init(&dispatch());
    return dispatch().status == 0;
  }

  // The eight counters' values; a counter without a value is empty.
  std::vector<std::optional<std::uint64_t>> Fetch() {
    std::vector<pmID> ids;
    for (unsigned k = 0; k < 8; ++k) ids.push_back(pmID_build(kDomain, 0, k));
    pmResult* result = nullptr;
    std::vector<std::optional<std::uint64_t>> values;
    const int status = dispatch().version.any.fetch(static_cast<int>(ids.size()), ids.data(), &result,
                                                    dispatch().version.any.ext);
    if (status < 0 || !result) return values;
    for (int i = 0; i < result->numpmid; ++i) {
      const pmValueSet* set = result->vset[i];
      pmAtomValue atom;
      if (set->numval <= 0 || pmExtractValue(set->valfmt, &set->vlist[0], PM_TYPE_U64, &atom, PM_TYPE_U64) != 0) {
        values.push_back(std::nullopt);
        continue;
      }
      values.push_back(atom.ull);
    }
    // The agent keeps the result and reuses it on its next fetch, as pmcd
    // expects of a DSO: the caller does not free it.
    return values;
  }

 private:
  // Held for the life of the process, as pmcd holds an agent's table (the
  // agent's fetch buffers hang from it).
  static pmdaInterface& dispatch() {
    static pmdaInterface table{};
    return table;
  }
};

// The same library loaded into this process and called as pmcd calls it.
TEST_F(PerfService, DsoHarnessFetchesFromTheService) {
  ASSERT_TRUE(service_.Start());
  for (const auto& [name, value] : AgentEnvironment()) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
  }
  DsoHarness harness;
  ASSERT_TRUE(harness.Load(pmda_)) << ::dlerror();
  auto fetch = [&] { return harness.Fetch(); };
  const auto values = fetch();
  ASSERT_EQ(values.size(), 8u);
  for (const auto& v : values) {
    ASSERT_TRUE(v.has_value()) << Logs();
    EXPECT_EQ(*v, 0u);  // protection is not running
  }
  // The service gone: no values, no crash.
  service_.Stop();
  const auto gone = fetch();
  EXPECT_EQ(gone.size(), 8u);
  for (const auto& v : gone) EXPECT_FALSE(v.has_value());
  // The library stays loaded: pmcd never unloads an agent it runs.
}

// pmcd runs its DSO agents as PCP's account, which the package puts in the
// group norva-counters. The agent loaded and fetching in a child of this
// process as nobody reads no value; as nobody in that group it reads the
// eight counters. The same accounts' own calls with unknown ids: 9 and no
// log line without the group, answered and logged with it.
TEST_F(PerfService, TheCountersNeedTheRightOfTheCountersGroup) {
  ASSERT_TRUE(service_.Start());
  for (const auto& [name, value] : AgentEnvironment()) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
  }
  // The service made the group when it built its access list.
  const ::group* counters = ::getgrnam("norva-counters");
  ASSERT_NE(counters, nullptr);
  const gid_t countersGid = counters->gr_gid;
  constexpr uid_t kNobody = 65534;
  // The agent's host log (pmcd's, standard error) of each child.
  const fs::path hostLog = root_.path() / "agent-host.log";
  const auto asNobody = [&](bool inGroup) {
    const int log = ::open(hostLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t child = ::fork();
    if (child == 0) {
      // 2: no account change, 3: no library, 4: values not as expected, 5:
      // the call's status not as expected, 6: the call failed.
      const gid_t groups[] = {countersGid};
      if (log < 0 || ::dup2(log, 2) != 2 || ::setgroups(inGroup ? 1 : 0, groups) != 0 ||
          ::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0) {
        ::_exit(2);
      }
      DsoHarness harness;
      if (!harness.Load(pmda_)) ::_exit(3);
      const auto values = harness.Fetch();
      if (values.size() != 8) ::_exit(4);
      for (const auto& v : values) {
        // Protection is not running: 0 with the right, no value without.
        if (inGroup ? (!v || *v != 0) : v.has_value()) ::_exit(4);
      }
      try {
        Tarsk::BLProxyForController proxy;
        proxy.CheckedCall();
        std::vector<Tarsk::PerformanceCounterValue> answer;
        const std::uint16_t status = proxy.GetPerformanceCounters({0, 9, 10}, answer);
        ::_exit(status == (inGroup ? 0 : 9) ? 0 : 5);
      } catch (...) {
        ::_exit(6);
      }
    }
    if (log >= 0) ::close(log);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  };
  // The service's lines of unknown ids, on its standard error or in its
  // trace folder, whichever has more so far.
  const auto unknownLines = [&] {
    const auto count = [](const std::string& text) {
      std::size_t lines = 0;
      for (auto at = text.find("Unkown counter requested"); at != std::string::npos;
           at = text.find("Unkown counter requested", at + 1)) {
        ++lines;
      }
      return lines;
    };
    return std::max(count(service_.Output()), count(platform::testing::ReadFolder(trace_)));
  };
  const std::size_t before = unknownLines();
  EXPECT_EQ(asNobody(false), 0) << "2: no account change, 3: no library, 4: values, 5: the call's status, 6: no call\n" << Logs();
  EXPECT_EQ(unknownLines(), before) << "a refused caller's unknown ids are not logged";
  // The refused agent told the administrator what its account lacks.
  const std::string told = ReadWholeFile(hostLog);
  EXPECT_NE(told.find("refuses the counters to the account nobody (uid 65534): they need the right to read status "
                      "and statistics (0x200), which the members of the group norva-counters hold"),
            std::string::npos)
      << told;
  EXPECT_NE(
      told.find("nobody is not a member: put it in the group (gpasswd -a nobody norva-counters); the service takes a "
                "change of the group within 30 s"),
      std::string::npos)
      << told;
  EXPECT_EQ(asNobody(true), 0) << "2: no account change, 3: no library, 4: values, 5: the call's status, 6: no call\n" << Logs();
  EXPECT_EQ(ReadWholeFile(hostLog).find("refuses the counters"), std::string::npos) << ReadWholeFile(hostLog);
  EXPECT_TRUE(Eventually([&] { return unknownLines() == before + 2; }, std::chrono::seconds(30))) << Logs();
}

// What PCP reads as installed: the agent as PCP's account (here nobody in
// norva-counters) sees four denied opens of EICAR as accesses_denied (id 7)
// raised by 4, and requests_waiting (id 0) at 0 at rest.
TEST_F(PerfService, TheAgentReadsTheDeniedOpensUnderTheirName) {
  const std::string noInterception = fsf::testing::WhyNoInterception();
  if (!noInterception.empty()) GTEST_SKIP() << "fanotify permission events are not available here: " << noInterception;
  const fs::path watched = root_.path() / "watched";
  fs::create_directories(watched);
  ::chmod(watched.c_str(), 0755);
  fsf::testing::TmpfsMount mount(watched.string());
  if (!mount.mounted()) GTEST_SKIP() << "no test mount: " << mount.why();
  fsf::testing::WriteFile(mount.File("eicar.com"), platform::engine::EicarText());
  ASSERT_TRUE(service_.Start());
  for (const auto& [name, value] : AgentEnvironment()) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
  }
  const ::group* counters = ::getgrnam("norva-counters");
  ASSERT_NE(counters, nullptr);
  const gid_t countersGid = counters->gr_gid;
  // The agent's fetch in a child as nobody in the group: 0 when ids 0 and 7
  // read `waiting` and `denied`, 1 when they read otherwise, 2 without values.
  const auto fetch = [&](std::uint64_t waiting, std::uint64_t denied) {
    const pid_t child = ::fork();
    if (child == 0) {
      constexpr uid_t kNobody = 65534;
      const gid_t groups[] = {countersGid};
      if (::setgroups(1, groups) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
          ::setresuid(kNobody, kNobody, kNobody) != 0) {
        ::_exit(2);
      }
      DsoHarness harness;
      if (!harness.Load(pmda_)) ::_exit(2);
      const auto values = harness.Fetch();
      if (values.size() != 8 || !values[0] || !values[7]) ::_exit(2);
      ::_exit(*values[0] == waiting && *values[7] == denied ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  };
  platform::Uuid rtid;
  ASSERT_NO_FATAL_FAILURE(ProtectFolder(mount.path(), rtid));
  EXPECT_TRUE(Eventually([&] { return fetch(0, 0) == 0; }, std::chrono::seconds(60))) << Logs();
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(Eventually([&] { return fsf::testing::OpenInChild(mount.File("eicar.com")) == EPERM; },
                           std::chrono::seconds(30)))
        << i;
  }
  EXPECT_TRUE(Eventually([&] { return fetch(0, 4) == 0; }, std::chrono::seconds(60))) << Logs();
  ASSERT_EQ(service_.Proxy().StopTask(rtid), 0) << Logs();
}

}  // namespace
