// The real norvasrv and its workers with controllers of accounts that hold
// one right: those that never answer cost only themselves and are capped,
// and a right granted reaches a controller that stays connected.
#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/engine/testing.h"
#include "platform/testing/child_process.h"
#include "platform/testing/files.h"
#include "platform/testing/temp_dir.h"
#include "platform/text.h"
#include "tarsk/bl/testing/service_under_test.h"
#include "tarsk/blctrl/blproxy.h"

namespace fs = std::filesystem;
using platform::testing::ChildProcess;

namespace {

constexpr char kEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
// What the service allows one account that is neither root nor an
// administrator (the controller manager's limits).
constexpr std::size_t kPerAccount = 64;
// The access list's "read statistics and status" and "read the reports".
constexpr std::uint32_t kReadStatus = 0x200;
constexpr std::uint32_t kReadReports = 0x80;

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
    const group* admins = ::getgrnam(platform::text::ToUtf8(group_).c_str());
    ASSERT_NE(admins, nullptr);
    std::ostringstream sddl;
    sddl << "D:(A;;0xf03fe;;;SY)(A;;0xf03fe;;;S-1-22-2-" << admins->gr_gid << ")";
    for (const uid_t uid : uids) sddl << "(A;;0x" << std::hex << rights << std::dec << ";;;S-1-22-1-" << uid << ")";
    const std::string text = sddl.str();
    ASSERT_EQ(service_.Proxy().SetUserRights(std::vector<std::uint8_t>(text.begin(), text.end())), 0);
    service_.DropProxy();
  }

  // Root's `norvacli SCAN` of the three infected files: its exit code.
  int Scan() {
    const auto o = service_.RunBeside({(service_.bin() / "norvacli").string(), "SCAN", infected_.string(), "/FA"});
    EXPECT_EQ(o.code, 176) << o.out << o.err;
    return o.code;
  }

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

// Two accounts that may only read the status each try 100 controllers that
// take the service's connection, answer its Connect and never an event,
// subscribed to the task states and more (together more than the process's
// pool has threads): each keeps the cap's 64, the others refused as by a
// full server (7) and holding no descriptor, and root's scan, its utility a
// controller itself, ends with its findings as it does without them.
TEST_F(NorvasrvControllers, StalledControllersOfOtherAccountsAreCappedAndHoldUpNoScanOfRoot) {
  const std::vector<uid_t> attackers{65534 - 31, 65534 - 32};
  Grant(attackers, kReadStatus);
  const auto quiet = std::chrono::steady_clock::now();
  ASSERT_EQ(Scan(), 176);
  const auto alone = std::chrono::steady_clock::now() - quiet;
  const std::size_t before = ServiceDescriptors();

  constexpr std::size_t kTried = 100;
  std::vector<std::unique_ptr<ChildProcess>> attacks;
  for (const uid_t uid : attackers) {
    attacks.push_back(std::make_unique<ChildProcess>(
        STALLED_CONTROLLERS,
        std::vector<std::string>{"norva_tarsk_shell:" + tag_ + "_" + std::to_string(uid) + "_", std::to_string(kTried),
                                 std::to_string(uid), "4097,4101,4102,4107,4112,8193,8194,8195,8196"}));
  }
  for (auto& attack : attacks) {
    EXPECT_EQ(attack->Line(), "registered " + std::to_string(kPerAccount) + " refused " +
                                  std::to_string(kTried - kPerAccount) + " codes 7");
  }
  // The kept controllers' connections and the attackers' own, with room for
  // the service's other work; not one for each refused registration.
  EXPECT_LE(ServiceDescriptors(), before + attackers.size() * (kPerAccount + 16) + 32);

  const auto attacked = std::chrono::steady_clock::now();
  ASSERT_EQ(Scan(), 176) << service_.Output();
  const auto took = std::chrono::steady_clock::now() - attacked;
  // Generous: before, each of the scan's events waited for the stalled
  // deliveries ahead of it, 5 s each on the process's shared threads.
  EXPECT_LT(took, 2 * alone + std::chrono::seconds(15))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms against "
      << std::chrono::duration_cast<std::chrono::milliseconds>(alone).count() << " ms alone";
  for (auto& attack : attacks) attack->Kill();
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
