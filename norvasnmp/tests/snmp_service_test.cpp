// The agent as snmpd serves it: norvasnmpd connected over AgentX to an snmpd
// of the test's own (UDP and AgentX socket on loopback and in a temporary
// folder, traps to an snmptrapd of its own), answering from the real main
// service.
#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/testing/eventually.h"
#include "platform/testing/files.h"
#include "platform/testing/forked_child.h"
#include "platform/testing/free_port.h"
#include "platform/testing/listening.h"
#include "platform/testing/name_holder.h"
#include "ipc/wp_interfaces.h"
#include "platform/rpc/interface.h"
#include "platform/rpc/runtime.h"
#include "tarsk/bl/testing/service_under_test.h"
#include "platform/testing/temp_dir.h"
#include "norvasnmp/value_table.h"
#include "platform/engine/testing.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace {

namespace fs = std::filesystem;
namespace pp = platform::process;
namespace reg = platform::registry;
using platform::testing::CommandOutput;
using platform::testing::Eventually;
using platform::testing::ReadWholeFile;

constexpr std::int64_t kBasesAgeSeconds = 3 * 86400;
constexpr char kEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

std::string Prefix() { return ".1.3.6.1.4.1." + std::to_string(Tarsk::Snmp::kEnterpriseNumber) + ".1193"; }

class SnmpAgentService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the service runs its workers as root";
    for (const char* tool : {"/usr/sbin/snmpd", "/usr/sbin/snmptrapd", "/usr/bin/snmpget"}) {
      if (!fs::exists(tool)) GTEST_SKIP() << tool << " is not installed (scripts/deps.sh)";
    }
    ASSERT_TRUE(service_.Prepare());
    fs::permissions(root_.path(), fs::perms(0755));
    fs::permissions(service_.bin(), fs::perms(0755));
    fs::create_directories(service_.data());
    fs::permissions(service_.data(), fs::perms(0700));
    for (const char* program : {NORVASRV, NORVAWP, NORVACLI, NORVADEMAND}) ASSERT_TRUE(service_.Stage(program));
    bases_ = std::make_unique<platform::engine::testing::TestBases>(service_.data() / "Bases" / "Current");
    // Bases released three days ago, as their information file says.
    {
      const std::time_t released = std::time(nullptr) - kBasesAgeSeconds;
      std::tm utc{};
      ::gmtime_r(&released, &utc);
      char date[16];
      std::strftime(date, sizeof date, "%Y%m%d%H%M", &utc);
      platform::engine::testing::WriteFile(service_.data() / "Bases" / "Current" / "norvabase.mft",
                                           "<stt>norvabase.ini</stt>\n");
      platform::engine::testing::WriteFile(service_.data() / "Bases" / "Current" / "norvabase.ini",
                                           "3;" + std::string(date) + "\n");
    }
    ASSERT_TRUE(service_.SetAdministratorsGroup(group_));
    ASSERT_TRUE(reg::Registry(service_.config())
                    .SetValue(std::wstring(reg::kLocalMachine) + L"\\" + reg::kProductKey + L"\\Trace",
                              L"Configuration",
                              reg::Value::String(L"logging=on;layout=basic;sub-system=*;sink=folder(" +
                                                 platform::text::FromUtf8(trace_.string()) + L");level=debug")));
    ASSERT_TRUE(reg::Registry(service_.config())
                    .CreateKey(std::wstring(reg::kLocalMachine) + L"\\SOFTWARE\\VelmorLab\\Components\\RemoteAgent"));

    agent_port_ = std::to_string(platform::testing::FreeLoopbackPort(SOCK_DGRAM));
    do {
      trap_port_ = std::to_string(platform::testing::FreeLoopbackPort(SOCK_DGRAM));
    } while (trap_port_ == agent_port_);
    const fs::path snmp = root_.path() / "snmp";
    fs::create_directories(snmp);
    agentx_ = (snmp / "agentx").string();
    std::ofstream(snmp / "snmpd.conf")
        << "master agentx\nagentXSocket " << agentx_ << "\nagentaddress udp:127.0.0.1:" << agent_port_
        << "\nrocommunity public 127.0.0.1\nrwcommunity private 127.0.0.1\ntrap2sink 127.0.0.1:" << trap_port_
        << " public\n";
    std::ofstream(snmp / "snmptrapd.conf") << "disableAuthorization yes\n";
    // Net-SNMP's programs keep to the test's folder: no system configuration,
    // no MIB files, persistent state here.
    snmp_env_ = {{"SNMP_PERSISTENT_DIR", snmp.string()},
                 {"MIBS", ""},
                 {"MIBDIRS", (snmp / "none").string()},
                 {"SNMPCONFPATH", snmp.string()}};
    traps_ = snmp / "traps.log";
    Start(trapd_,
          {"/usr/sbin/snmptrapd", "-f", "-Lo", "-C", "-c", (snmp / "snmptrapd.conf").string(), "-n", "-On",
           "udp:127.0.0.1:" + trap_port_},
          traps_);
    Start(snmpd_,
          {"/usr/sbin/snmpd", "-f", "-Lo", "-C", "-c", (snmp / "snmpd.conf").string(), "-p",
           (snmp / "snmpd.pid").string()},
          snmp / "snmpd.log");
    // snmpd serves AgentX once a connection to its socket is accepted (the
    // socket file comes earlier, at bind); snmptrapd says its version once
    // it listens.
    ASSERT_TRUE(Eventually([&] { return platform::testing::AcceptsConnections(agentx_); }, std::chrono::seconds(60)))
        << ReadWholeFile(snmp / "snmpd.log");
    ASSERT_TRUE(Eventually([&] { return ReadWholeFile(traps_).find("NET-SNMP version") != std::string::npos; },
                           std::chrono::seconds(60)))
        << ReadWholeFile(traps_);
  }

  void TearDown() override {
    for (pp::Process* p : {&agent_, &snmpd_, &trapd_}) {
      if (p->Signal(SIGTERM) == 0) {
        pp::ExitStatus status;
        if (!p->Wait(10000, &status)) {
          p->Signal(SIGKILL);
          p->Wait(10000);
        }
      }
    }
    service_.Stop();
    CommandOutput("groupdel " + platform::text::ToUtf8(group_));
  }

  void Start(pp::Process& p, const std::vector<std::string>& argv, const fs::path& output,
             std::map<std::string, std::optional<std::string>> env = {}) {
    pp::SpawnOptions options;
    options.environment = snmp_env_;
    for (const auto& [k, v] : env) options.environment[k] = v;
    options.null_input = true;
    options.output_file = output.string();
    ASSERT_EQ(pp::Spawn(argv.front(), argv, options, p), 0) << argv.front();
  }

  void StartAgent() {
    auto env = service_.environment();
    Start(agent_, {NORVASNMPD, "-x", agentx_}, root_.path() / "agent.log", env);
    // Registered with the master once its subtree answers.
    ASSERT_TRUE(Eventually([&] { return Get({Prefix() + ".1.1.3.0"}).find("No Such Object") == std::string::npos; },
                           std::chrono::seconds(60)))
        << Get({Prefix() + ".1.1.3.0"}) << ReadWholeFile(root_.path() / "agent.log");
  }

  std::string Snmp(const std::string& tool, const std::string& args, const std::string& version = "2c",
                   const std::string& community = "public") {
    std::string env;
    for (const auto& [k, v] : snmp_env_) env += k + "='" + v.value_or("") + "' ";
    return CommandOutput(env + "/usr/bin/" + tool + " -v" + version + " -c " + community +
                         " -On -t 5 -r 0 127.0.0.1:" + agent_port_ + " " + args);
  }
  std::string Get(const std::vector<std::string>& names) {
    std::string args;
    for (const auto& n : names) args += n + " ";
    return Snmp("snmpget", args);
  }
  std::string Traps() const { return ReadWholeFile(traps_); }
  // The callback endpoint the agent serves ("norva_tarsk_snmp:<pid>_..."),
  // as the run-time lists the abstract names; empty when none.
  std::wstring AgentEndpoint() const {
    std::vector<std::wstring> names;
    EXPECT_EQ(platform::rpc::ListEndpoints(Tarsk::Rpc::kSnmpCallbackPrefix, names), 0);
    const std::wstring start = std::wstring(Tarsk::Rpc::kSnmpCallbackPrefix) + std::to_wstring(agent_.pid()) + L"_";
    for (const std::wstring& name : names) {
      if (name.rfind(start, 0) == 0) return name;
    }
    return {};
  }
  // The trap lines whose trap name is prefix.0.<code>.
  std::vector<std::string> TrapsWithCode(int code) const {
    std::vector<std::string> found;
    const std::string text = Traps();
    const std::string mark = "= OID: " + Prefix() + ".0." + std::to_string(code) + "\t";
    std::size_t at = 0;
    while ((at = text.find(mark, at)) != std::string::npos) {
      const std::size_t end = text.find('\n', at);
      found.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
      at += mark.size();
    }
    return found;
  }
  std::string Logs() const {
    return service_.Output() + ReadWholeFile(root_.path() / "agent.log") + platform::testing::ReadFolder(trace_);
  }

  platform::testing::TempDir root_{"norvasnmp"};
  platform::testing::ServiceUnderTest service_{root_.path()};
  fs::path trace_ = root_.path() / "trace";
  fs::path traps_;
  std::unique_ptr<platform::engine::testing::TestBases> bases_;
  std::wstring group_ = L"norvas" + std::to_wstring(::getpid());
  std::string agent_port_, trap_port_, agentx_;
  std::map<std::string, std::optional<std::string>> snmp_env_;
  pp::Process trapd_, snmpd_, agent_;
};

TEST_F(SnmpAgentService, ValuesTrapsAndRefusalsThroughSnmpd) {
  // The service is down: every value is a general error, the agent lives on.
  StartAgent();
  EXPECT_NE(Get({Prefix() + ".1.1.3.0"}).find("genError"), std::string::npos);
  EXPECT_NE(Snmp("snmpwalk", Prefix()).find("genError"), std::string::npos);

  // The service starts, finds the agent's endpoint and tells it: product started.
  ASSERT_TRUE(service_.Start("service.log"));
  ASSERT_TRUE(Eventually([&] { return !TrapsWithCode(12).empty(); }, std::chrono::seconds(60))) << Traps() << Logs();
  const std::string started = TrapsWithCode(12).front();
  EXPECT_NE(started.find(Prefix() + ".0.1.1 = Hex-STRING: "), std::string::npos) << started;
  EXPECT_NE(started.find(Prefix() + ".0.1.2 = INTEGER: 3"), std::string::npos) << started;
  EXPECT_NE(started.find(Prefix() + ".0.1.5 = INTEGER: 8"), std::string::npos) << started;

  // Each of the 29 values: answered with its type; where there is nothing to
  // report (protection and script checking are not running, the critical
  // areas were never scanned) with 0, so that a walk goes on.
  std::map<std::string, std::string> types = {
      {"1.1.1.0", "Gauge32: 0"},     {"1.1.2.0", "Gauge32: 0"},  {"1.1.3.0", "Gauge32: "},  {"1.1.4.0", "Gauge32: 0"},
      {"1.2.1.0", "Timeticks: "},    {"1.4.1.0", "Gauge32: 0"},  {"1.4.2.0", "Gauge32: 0"}, {"1.4.3.0", "Gauge32: 0"},
      {"1.5.1.0", "Gauge32: 0"},     {"1.7.1.0", "Timeticks: "}, {"1.7.2.0", "INTEGER: 0"}, {"1.7.3.0", "INTEGER: 0"},
      {"1.7.4.0", "Timeticks: (0) "}};
  int answered = 0, zero = 0;
  std::string last;
  for (const auto& entry : Tarsk::Snmp::ValueTable()) {
    std::string suffix;
    for (std::uint32_t arc : entry.suffix) suffix += (suffix.empty() ? "" : ".") + std::to_string(arc);
    last = suffix;
    const std::string out = Get({Prefix() + "." + suffix});
    EXPECT_EQ(out.find("genError"), std::string::npos) << suffix << ": " << out;
    const auto it = types.find(suffix);
    if (it != types.end()) {
      EXPECT_NE(out.find(Prefix() + "." + suffix + " = " + it->second), std::string::npos) << suffix << ": " << out;
      ++answered;
    } else {
      EXPECT_NE(out.find(Prefix() + "." + suffix + " = Counter32: 0\n"), std::string::npos) << suffix << ": " << out;
      ++zero;
    }
  }
  EXPECT_EQ(answered, 13);
  EXPECT_EQ(zero, 16);
  // A walk answers every value, in order.
  const std::string walk = Snmp("snmpwalk", Prefix());
  EXPECT_NE(walk.find(Prefix() + ".1.1.1.0 = Gauge32: 0\n" + Prefix() + ".1.1.2.0 = Gauge32: 0\n"), std::string::npos)
      << walk;
  EXPECT_NE(walk.find(Prefix() + ".1.3.1.0 = Counter32: 0"), std::string::npos) << walk;
  EXPECT_NE(walk.find(Prefix() + "." + last + " = "), std::string::npos) << walk;
  EXPECT_EQ(walk.find("genError"), std::string::npos) << walk;
  // The bases' age, in hundredths of a second, from their release date.
  {
    const std::string age = Get({Prefix() + ".1.2.1.0"});
    const auto open = age.find("Timeticks: (");
    ASSERT_NE(open, std::string::npos) << age;
    const long long ticks = std::stoll(age.substr(open + 12));
    EXPECT_GE(ticks, (kBasesAgeSeconds - 60) * 100LL) << age;
    EXPECT_LE(ticks, (kBasesAgeSeconds + 600) * 100LL) << age;
  }

  // Names that are no value, SET, a long name and a datagram that is no SNMP.
  EXPECT_NE(Get({Prefix() + ".1.1.1"}).find("No Such Object"), std::string::npos);
  std::string longName = Prefix() + ".1.1.1.0";
  for (int i = 0; i < 100; ++i) longName += ".4294967295";
  EXPECT_NE(Get({longName}).find("No Such Object"), std::string::npos);
  // SET on a value, with a community that may write (so that the request
  // reaches the agent): refused as a read-only value is, in each version's
  // words; the value is unchanged.
  for (const std::string name : {".1.1.1.0", ".1.2.1.0", ".1.8.4.0"}) {
    const std::string v2 = Snmp("snmpset", Prefix() + name + " u 5", "2c", "private");
    EXPECT_NE(v2.find("Reason: notWritable"), std::string::npos) << name << ": " << v2;
    const std::string v1 = Snmp("snmpset", Prefix() + name + " u 5", "1", "private");
    EXPECT_NE(v1.find("Reason: (noSuchName)"), std::string::npos) << name << ": " << v1;
  }
  EXPECT_NE(Get({Prefix() + ".1.1.1.0"}).find("Gauge32: 0"), std::string::npos);
  {
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(agent_port_)));
    const char junk[] = "\x30\x82\xff\xff\x02\x01\x01garbage";
    ::sendto(s, junk, sizeof junk, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(s);
  }
  EXPECT_NE(Get({Prefix() + ".1.1.3.0"}).find("Gauge32: "), std::string::npos) << Logs();

  // A detection becomes the threat trap with its bindings.
  const fs::path infected = root_.path() / "tree" / "eicar.com";
  fs::create_directories(infected.parent_path());
  platform::engine::testing::WriteFile(infected, kEicar);
  const std::string scan = CommandOutput("cd / && " + (service_.bin() / "norvacli").string() + " SCAN " +
                                         infected.string() + " /FA /AI:DELETE");
  ASSERT_TRUE(Eventually([&] { return !TrapsWithCode(2).empty(); }, std::chrono::seconds(60)))
      << scan << Traps() << Logs();
  const std::string threat = TrapsWithCode(2).front();
  EXPECT_NE(threat.find(Prefix() + ".0.1.7 = STRING: \"" + infected.string() + "\""), std::string::npos) << threat;
  EXPECT_NE(threat.find(Prefix() + ".0.1.8 = STRING: \"" + bases_->eicar_threat() + "\""), std::string::npos) << threat;
  for (int n : {1, 2, 3, 4, 9, 10, 17, 18}) {
    EXPECT_NE(threat.find(Prefix() + ".0.1." + std::to_string(n) + " = "), std::string::npos) << n << threat;
  }

  // The service stops: its session ends, and the agent says so.
  ASSERT_TRUE(service_.Stop());
  ASSERT_TRUE(Eventually([&] { return !TrapsWithCode(13).empty(); }, std::chrono::seconds(60))) << Traps() << Logs();
  EXPECT_NE(TrapsWithCode(13).front().find(Prefix() + ".0.1.5 = INTEGER: 8"), std::string::npos);
  EXPECT_NE(Get({Prefix() + ".1.1.3.0"}).find("genError"), std::string::npos);

  // A clean stop.
  ASSERT_EQ(agent_.Signal(SIGTERM), 0);
  pp::ExitStatus status;
  ASSERT_TRUE(agent_.Wait(10000, &status));
  EXPECT_TRUE(status.exited && status.code == 0) << ReadWholeFile(root_.path() / "agent.log");
}

// While the service is stopped, an account without rights holds the abstract
// name of its control endpoint (anyone may take a free one) and calls the
// root agent's callback endpoint as the service would. It is refused before
// the service starts, while it runs and after it has started again; the
// service itself is served each time.
TEST_F(SnmpAgentService, AnAccountHoldingTheServicesNameIsRefusedByTheAgent) {
  constexpr std::uint32_t kAttacker = 65533;
  using Callback = Tarsk::Rpc::IRpcBLControlCallback;
  namespace rpc = platform::rpc;
  for (const auto& [name, value] : service_.environment()) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
  }
  std::string control;
  ASSERT_EQ(rpc::AbstractAddress(Tarsk::Rpc::kServiceEndpoint, control), 0);
  platform::testing::AbstractNameHolder holder(control, kAttacker);
  ASSERT_TRUE(holder.holding());
  StartAgent();
  const std::wstring endpoint = AgentEndpoint();
  ASSERT_FALSE(endpoint.empty()) << "the agent serves no callback endpoint";
  const std::wstring callbacks = L"ncalrpc:[" + endpoint + L"]";
  // What the attacker's Connect and HandleEvent give, as "<connect> <event>"
  // (each the call's status, 0 when served), from a process of its account.
  auto attack = [&] {
    int said[2];
    if (::pipe(said) != 0) return std::string("no pipe");
    platform::testing::ForkedChild child([&] {
      ::close(said[0]);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(kAttacker, kAttacker, kAttacker) != 0 ||
          ::setresuid(kAttacker, kAttacker, kAttacker) != 0)
        return 100;
      rpc::BindingHandle b = nullptr;
      if (rpc::BindingFromStringBinding(callbacks.c_str(), b) != 0 || rpc::BindingRequireServerUid(b, 0) != 0) return 101;
      auto status = [](const auto& call) -> long {
        try {
          call();
          return 0;
        } catch (const rpc::Exception& e) {
          return e.status();
        }
      };
      rpc::ContextHandle session;
      const long connected = status([&] { rpc::Call<Callback::Connect>(b, session); });
      const long told = status([&] {
        rpc::Call<Callback::HandleEvent>(b, session, 4097, std::vector<std::uint8_t>{1, 2, 3});
      });
      const std::string text = std::to_string(connected) + " " + std::to_string(told);
      return ::write(said[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 102;
    });
    ::close(said[1]);
    if (!child.forked()) {
      ::close(said[0]);
      return "not forked: " + child.why();
    }
    child.Start();
    std::string text;
    char buf[64];
    for (ssize_t n; (n = ::read(said[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(said[0]);
    const int code = child.Wait();
    return code == 0 ? text : "ended " + std::to_string(code);
  };
  const std::string refused = std::to_string(platform::status::kAccessDenied) + " " +
                              std::to_string(platform::status::kAccessDenied);

  EXPECT_EQ(attack(), refused) << "before the service starts";
  ASSERT_TRUE(service_.Start("service.log"));
  ASSERT_TRUE(Eventually([&] { return TrapsWithCode(12).size() == 1; }, std::chrono::seconds(60))) << Traps() << Logs();
  EXPECT_EQ(attack(), refused) << "while the service runs";
  ASSERT_TRUE(service_.Stop());
  ASSERT_TRUE(service_.Start("restarted.log"));
  ASSERT_TRUE(Eventually([&] { return TrapsWithCode(12).size() == 2; }, std::chrono::seconds(60))) << Traps() << Logs();
  EXPECT_EQ(attack(), refused) << "after the service started again";
}

// An account without rights binds the callback names the agent and the
// utility would have had, were they made of the pid alone (those of the next
// pids): the root agent started meanwhile serves its own endpoint all the
// same, registers it, and the service's events reach it as traps.
TEST_F(SnmpAgentService, AnAccountHoldingTheNextPidsNamesDoesNotSilenceTheAgent) {
  constexpr std::uint32_t kAttacker = 65533;
  constexpr std::size_t kPids = 2000;
  for (const auto& [name, value] : service_.environment()) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
  }
  ASSERT_TRUE(service_.Start("service.log"));
  const std::vector<pid_t> pids = platform::testing::NextPids(kPids);
  std::vector<std::string> paths;
  for (const wchar_t* prefix : {Tarsk::Rpc::kSnmpCallbackPrefix, Tarsk::Rpc::kShellCallbackPrefix}) {
    for (const pid_t pid : pids) {
      std::string address;
      ASSERT_EQ(platform::rpc::AbstractAddress(std::wstring(prefix) + std::to_wstring(pid), address), 0);
      paths.push_back(address);
    }
  }
  const platform::testing::AbstractNamesHolder holder(paths, kAttacker);
  ASSERT_EQ(holder.held(), paths.size());
  StartAgent();
  ASSERT_NE(std::find(pids.begin(), pids.end(), agent_.pid()), pids.end())
      << "the agent's pid " << agent_.pid() << " is not among the names held";
  EXPECT_FALSE(AgentEndpoint().empty()) << Logs();

  const fs::path infected = root_.path() / "tree" / "eicar.com";
  fs::create_directories(infected.parent_path());
  platform::engine::testing::WriteFile(infected, kEicar);
  const std::string scan = CommandOutput("cd / && " + (service_.bin() / "norvacli").string() + " SCAN " +
                                         infected.string() + " /FA /AI:REPORT");
  EXPECT_NE(scan.find("Detected threats: 1"), std::string::npos) << scan;
  ASSERT_TRUE(Eventually([&] { return !TrapsWithCode(2).empty(); }, std::chrono::seconds(60)))
      << scan << Traps() << Logs();
  EXPECT_NE(TrapsWithCode(2).front().find(Prefix() + ".0.1.7 = STRING: \"" + infected.string() + "\""),
            std::string::npos)
      << Traps();
}

}  // namespace
