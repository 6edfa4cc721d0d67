// The real norvasrv and its workers with controllers of accounts that hold
// one right: those that never answer cost only themselves and are capped,
// and a right granted reaches a controller that stays connected.
#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/engine/testing.h"
#include "platform/testing/child_process.h"
#include "platform/testing/eventually.h"
#include "platform/testing/files.h"
#include "platform/testing/temp_dir.h"
#include "platform/text.h"
#include "tarsk/bl/testing/service_under_test.h"
#include "tarsk/blctrl/blproxy.h"

namespace fs = std::filesystem;
using platform::testing::ChildProcess;

namespace {

constexpr char kEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
// What the service allows one account that only reads, and an operator
// (the controller manager's limits).
constexpr std::size_t kPerReader = 8;
constexpr std::size_t kPerOperator = 32;
// The access list's "read statistics and status", "read the reports",
// "control tasks" and "change settings".
constexpr std::uint32_t kReadStatus = 0x200;
constexpr std::uint32_t kReadReports = 0x80;
constexpr std::uint32_t kControlTasks = 0x2;
constexpr std::uint32_t kWriteSettings = 0x4;
// Event types the stalled controllers subscribe to: task states and detections.
constexpr char kTypes[] = "4097,4101,4102,4107,4112,8193,8194,8195,8196";

class NorvasrvControllers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the service runs its workers as root, the accounts need root";
    for (const fs::path& p : {data_, infected_}) fs::create_directories(p);
    ASSERT_TRUE(service_.Prepare());
    fs::permissions(root_.path(), fs::perms(0755));
    fs::permissions(service_.bin(), fs::perms(0755));
    fs::permissions(data_, fs::perms(0700));
    for (const char* program : {NORVASRV, NORVAWP, NORVACLI, NORVADEMAND}) ASSERT_TRUE(service_.Stage(program));
    bases_ = std::make_unique<platform::engine::testing::TestBases>(data_ / "Bases" / "Current");
    ASSERT_TRUE(service_.SetAdministratorsGroup(group_));
    service_.environment()["LANG"] = "C.UTF-8";
    ASSERT_TRUE(service_.Start("service.log"));
    // A new store's first start makes its settings key pair in the
    // background, up to seconds of a processor: the public half is given
    // once the pair is made, so that the times and the processor figures
    // below count what the controllers cost, not the pair.
    std::vector<std::uint8_t> publicKey;
    ASSERT_EQ(service_.Proxy().GetPublicCryptoKeyForSettings(publicKey), 0);
    ASSERT_FALSE(publicKey.empty());
    service_.DropProxy();
    for (int i = 0; i < 3; ++i) {
      platform::engine::testing::WriteFile(infected_ / ("eicar" + std::to_string(i) + ".com"), kEicar);
    }
  }
  void TearDown() override {
    service_.Stop();
    platform::testing::CommandOutput("groupdel " + platform::text::ToUtf8(group_));
  }

  // The access list: root and the administrators, and `rights` for each of `uids`.
  void Grant(const std::vector<uid_t>& uids, std::uint32_t rights) {
    std::vector<std::pair<uid_t, std::uint32_t>> each;
    for (const uid_t uid : uids) each.emplace_back(uid, rights);
    Grant(each);
  }
  void Grant(const std::vector<std::pair<uid_t, std::uint32_t>>& each) {
    const group* admins = ::getgrnam(platform::text::ToUtf8(group_).c_str());
    ASSERT_NE(admins, nullptr);
    std::ostringstream sddl;
    sddl << "D:(A;;0xf03fe;;;SY)(A;;0xf03fe;;;S-1-22-2-" << admins->gr_gid << ")";
    for (const auto& [uid, rights] : each) {
      sddl << "(A;;0x" << std::hex << rights << std::dec << ";;;S-1-22-1-" << uid << ")";
    }
    const std::string text = sddl.str();
    ASSERT_EQ(service_.Proxy().SetUserRights(std::vector<std::uint8_t>(text.begin(), text.end())), 0);
    service_.DropProxy();
  }

  // `norvacli SCAN` of the three infected files, as root or as a member
  // of the administrators group: its exit code.
  int Scan(bool administrator = false) {
    std::vector<std::string> argv;
    if (administrator) {
      const group* admins = ::getgrnam(platform::text::ToUtf8(group_).c_str());
      if (admins == nullptr) return -1;
      argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(kAdministrator), "--regid=65534",
              "--groups=" + std::to_string(admins->gr_gid)};
    }
    for (const std::string& a : {(service_.bin() / "norvacli").string(), std::string("SCAN"), infected_.string(),
                                 std::string("/FA")}) {
      argv.push_back(a);
    }
    const auto o = service_.RunBeside(argv);
    EXPECT_EQ(o.code, 176) << o.out << o.err;
    return o.code;
  }
  // How long a scan takes, and that it ends with its findings.
  std::chrono::steady_clock::duration TimedScan(bool administrator = false) {
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(Scan(administrator), 176) << service_.Output();
    return std::chrono::steady_clock::now() - begun;
  }
  // The service's processor time so far (user and system).
  std::chrono::milliseconds ServiceCpu() {
    std::ifstream stat("/proc/" + std::to_string(service_.process().pid()) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14 || i == 15) ticks += std::stoll(field);
    }
    return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
  }
  std::size_t Occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  static constexpr uid_t kAdministrator = 65534 - 40;

  std::size_t ServiceDescriptors() {
    const fs::path fds = "/proc/" + std::to_string(service_.process().pid()) + "/fd";
    std::error_code ec;
    std::size_t n = 0;
    for (fs::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  }

  platform::testing::TempDir root_{"norvasrvctl"};
  platform::testing::ServiceUnderTest service_{root_.path()};
  fs::path data_ = service_.data();
  fs::path infected_ = root_.path() / "tree" / "infected";
  std::unique_ptr<platform::engine::testing::TestBases> bases_;
  std::wstring group_ = L"norvak" + std::to_wstring(::getpid());
  std::string tag_ = std::to_string(::getpid());
};

// Accounts of each standing below an administrator's (one that only reads
// the status, operators holding "control tasks" or "change settings"
// alone) each try 100 controllers that take the service's connection,
// answer its Connect and never an event, subscribed to the task states and
// more (together more than the process's pool has threads): each keeps its
// standing's cap, the others refused as by a full server (7) and holding no
// descriptor, and root's scan, its utility a controller itself, ends with
// its findings within twice its time without them, as does an
// administrators-group member's.
TEST_F(NorvasrvControllers, StalledControllersOfOtherAccountsAreCappedAndHoldUpNoScanOfRoot) {
  struct Case {
    const char* what;
    uid_t uid;
    std::uint32_t rights;
    std::size_t cap;
  };
  const Case cases[] = {
      {"reads the status", 65534 - 31, kReadStatus, kPerReader},
      {"controls tasks", 65534 - 32, kControlTasks, kPerOperator},
      {"changes settings", 65534 - 33, kWriteSettings, kPerOperator},
  };
  std::vector<std::pair<uid_t, std::uint32_t>> grants;
  std::size_t caps = 0;
  for (const Case& c : cases) {
    grants.emplace_back(c.uid, c.rights);
    caps += c.cap;
  }
  Grant(grants);
  ASSERT_EQ(Scan(), 176);  // the workers started
  const auto alone = TimedScan();
  const auto adminAlone = TimedScan(true);
  const std::size_t before = ServiceDescriptors();

  constexpr std::size_t kTried = 100;
  std::vector<std::unique_ptr<ChildProcess>> attacks;
  for (const Case& c : cases) {
    attacks.push_back(std::make_unique<ChildProcess>(
        STALLED_CONTROLLERS, std::vector<std::string>{"norva_tarsk_shell:" + tag_ + "_" + std::to_string(c.uid) + "_",
                                                      std::to_string(kTried), std::to_string(c.uid), kTypes}));
  }
  for (std::size_t i = 0; i < attacks.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(attacks[i]->Line(), "registered " + std::to_string(cases[i].cap) + " refused " +
                                      std::to_string(kTried - cases[i].cap) + " codes 7");
  }
  // The kept controllers' connections and the attackers' own, with room for
  // the service's other work; not one for each refused registration.
  EXPECT_LE(ServiceDescriptors(), before + caps + attacks.size() * 16 + 32);

  // Before, the stalled deliveries held the process's shared threads; and
  // an operator took every controller, so that root's utility ended 157.
  for (const bool administrator : {false, true}) {
    SCOPED_TRACE(administrator ? "an administrators-group member's scan" : "root's scan");
    const auto took = TimedScan(administrator);
    const auto before = administrator ? adminAlone : alone;
    // Twice, and 5 s for two busy processors that the attackers' own
    // processes share (on a quiet machine it stays within twice).
    EXPECT_LT(took, 2 * before + std::chrono::seconds(5))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms against "
        << std::chrono::duration_cast<std::chrono::milliseconds>(before).count() << " ms alone";
  }
  for (auto& attack : attacks) attack->Kill();
}

// Registrations refused cost the account that sends them, not the service:
// one account that reads the status, at its cap, tries as fast as it can
// for 10 s over 32 connections more (its connections all told within the
// 64 an account may open), and three such accounts keep trying over 16
// connections each for 5 s. Each refusal's answer waits for the account's
// wait, so the account gets a few hundred answers, not hundreds of
// thousands; the service logs a line an account, spends less than a
// processor-second on the first, and root's scan meanwhile ends within twice
// its time. (Before, each refusal was answered at once and logged: 10,000
// tries made 10,000 lines.)
TEST_F(NorvasrvControllers, RefusedRegistrationsCostTheirAccountAndNotTheService) {
  const std::vector<uid_t> attackers{65534 - 34, 65534 - 35, 65534 - 36, 65534 - 37};
  Grant(attackers, kReadStatus);
  ASSERT_EQ(Scan(), 176);
  const auto alone = TimedScan();
  const std::size_t linesBefore = Occurrences(service_.Output(), "refused controller");

  // Its cap's controllers, then tries more from another process.
  ChildProcess held(STALLED_CONTROLLERS, {"norva_tarsk_shell:" + tag_ + "_held_", std::to_string(kPerReader),
                                          std::to_string(attackers[0]), kTypes});
  ASSERT_EQ(held.Line(), "registered " + std::to_string(kPerReader) + " refused 0 codes ");
  const auto cpu = ServiceCpu();
  ChildProcess one(STALLED_CONTROLLERS, {"norva_tarsk_shell:" + tag_ + "_one_", "1", std::to_string(attackers[0]),
                                         kTypes, "0", "32", "10"});
  std::size_t refused = 0;
  const std::string said = one.Line();
  ASSERT_EQ(std::sscanf(said.c_str(), "registered 0 refused %zu codes 7", &refused), 1) << said;
  // At most one answer a connection in each wait (250 ms, then longer).
  EXPECT_LE(refused, 32u * 41u) << said;
  const auto spent = ServiceCpu() - cpu;
  EXPECT_LT(spent, std::chrono::seconds(1)) << spent.count() << " ms of the service's processors";
  EXPECT_LE(Occurrences(service_.Output(), "refused controller") - linesBefore, 3u) << service_.Output();

  std::vector<std::unique_ptr<ChildProcess>> many;
  for (std::size_t i = 1; i < attackers.size(); ++i) {
    many.push_back(std::make_unique<ChildProcess>(
        STALLED_CONTROLLERS, std::vector<std::string>{"norva_tarsk_shell:" + tag_ + "_many" + std::to_string(i) + "_",
                                                      std::to_string(kPerReader), std::to_string(attackers[i]), kTypes,
                                                      "0", "16", "5"}));
  }
  // Each is refused already (its first refusal is logged at once).
  EXPECT_TRUE(platform::testing::Eventually([&] {
    const std::string text = service_.Output();
    for (std::size_t i = 1; i < attackers.size(); ++i) {
      if (text.find("uid=" + std::to_string(attackers[i]) + ")") == std::string::npos) return false;
    }
    return true;
  }));
  const auto took = TimedScan();
  // As above: twice, and 5 s for busy processors the attackers share.
  EXPECT_LT(took, 2 * alone + std::chrono::seconds(5))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms against "
      << std::chrono::duration_cast<std::chrono::milliseconds>(alone).count() << " ms alone";
  for (auto& attack : many) {
    const std::string said = attack->Line();
    EXPECT_TRUE(said.rfind("registered ", 0) == 0 && said.size() > 8 && said.substr(said.size() - 8) == " codes 7")
        << said;
  }
  held.Kill();
  one.Kill();
  for (auto& attack : many) attack->Kill();
}

// An account that reads the status registers stalled controllers and
// unregisters each at once, round after round for 10 s over 16
// connections, its endpoints never answering a Disconnect either: each
// controller holds its place until its disconnect has ended (5 s), so the
// service never holds more of its threads or descriptors than its cap's
// (before, each round left 64 threads and sockets for 5 s beyond the cap).
TEST_F(NorvasrvControllers, RegisterUnregisterCyclesOfStalledEndpointsHoldNoMoreThanTheCap) {
  const uid_t uid = 65534 - 38;
  Grant({uid}, kReadStatus);
  ASSERT_EQ(Scan(), 176);
  auto threads = [&] {
    std::size_t n = 0;
    std::error_code ec;
    const fs::path tasks = "/proc/" + std::to_string(service_.process().pid()) + "/task";
    for (fs::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  };
  // What the service settles to, taken after the scan's workers have come.
  const std::size_t fdsBefore = ServiceDescriptors();
  const std::size_t threadsBefore = threads();
  ChildProcess cycles(STALLED_CONTROLLERS, {"norva_tarsk_shell:" + tag_ + "_cycle_", std::to_string(kPerReader),
                                            std::to_string(uid), kTypes, "0", "16", "10", "cycle"});
  std::size_t fdsMost = 0, threadsMost = 0;
  std::string said;
  auto ended = std::async(std::launch::async, [&] { return cycles.Line(); });
  // Sampled while it runs (its end is the bound).
  while (ended.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    fdsMost = std::max(fdsMost, ServiceDescriptors());
    threadsMost = std::max(threadsMost, threads());
  }
  said = ended.get();
  std::size_t kept = 0;
  ASSERT_EQ(std::sscanf(said.c_str(), "registered %zu", &kept), 1) << said;
  EXPECT_GE(kept, kPerReader) << said;
  // The cap's controllers (a thread and a socket each while disconnecting),
  // the account's 16 connections, and room for the service's own work.
  EXPECT_LE(fdsMost, fdsBefore + kPerReader + 16 + 32) << said;
  EXPECT_LE(threadsMost, threadsBefore + kPerReader + 16 + 32) << said;
  cycles.Kill();
}

// A controller of an account that may read the status, subscribed only to
// detections, which name files: granted the right to read the reports, it
// receives them within the validity of the rights' answer, without
// subscribing again.
TEST_F(NorvasrvControllers, AReadRightGrantedReachesAControllerSubscribedOnlyToNamedEvents) {
  const uid_t uid = 65534 - 33;
  Grant({uid}, kReadStatus);
  ChildProcess peer(CONTROLLER_PEER, {"norva_tarsk_trayapp:" + tag_, "8194", std::to_string(uid)});
  ASSERT_EQ(peer.Line(), "listening");
  ASSERT_TRUE(peer.WriteLine("register"));
  ASSERT_EQ(peer.Line(), "registered 0");
  ASSERT_EQ(peer.Line(), "subscribed 0");
  Grant({uid}, kReadStatus | kReadReports);
  auto detection = std::async(std::launch::async, [&] {
    for (;;) {
      const std::string line = peer.Line();
      if (line.empty() || line == "event 8194") return line;
    }
  });
  // Each scan posts three detections; the right counts within seconds (a
  // minute is room for a loaded machine).
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (detection.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < end) {
    if (Scan() != 176) break;
  }
  if (detection.wait_for(std::chrono::seconds(0)) != std::future_status::ready) peer.Kill();
  EXPECT_EQ(detection.get(), "event 8194") << service_.Output();
}

}  // namespace
