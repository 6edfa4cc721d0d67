// norvamgr's remote sessions against accounts without rights that hold all
// they can of its memory, while administrators and root call it.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "norvamgr_fixture.h"
#include "platform/com/remote.h"
#include "platform/com/testing/flood.h"
#include "platform/com/testing/raw_tls.h"
#include "platform/rpc/runtime.h"
#include "platform/rpc/wire.h"
#include "platform/testing/child_process.h"
#include "platform/testing/name_holder.h"
#include "platform/testing/peak_resident.h"
#include "platform/testing/sanitizer.h"
#include "platform/testing/thread_count.h"
#include "tarsk/blgate/gateway.h"

namespace {

using namespace norvamgr_testing;

// A remote console of an account without rights that holds all it can of
// norvamgr's memory, again and again: it logs on, makes a controller (so
// that no idle close comes) and starts a request of the largest size whose
// body never comes; when norvamgr closes the connection, it starts over.
// It comes from a loopback address of its own (`source`), so that its
// logons take no place before the logon from another's address.
class StalledRequests {
 public:
  StalledRequests(std::uint16_t port, std::string cert, std::string account, std::string source)
      : port_(port), cert_(std::move(cert)), account_(std::move(account)), source_(std::move(source)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~StalledRequests() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
      if (current_) current_->Shutdown();
    }
    cv_.notify_all();
    thread_.join();
  }
  StalledRequests(const StalledRequests&) = delete;
  StalledRequests& operator=(const StalledRequests&) = delete;

  // Requests started and held; connections norvamgr closed while one was
  // held.
  int started() const { return started_.load(); }
  int closed_by_server() const { return closed_.load(); }

 private:
  void Run() {
    namespace ct = platform::com::testing;
    for (;;) {
      auto raw = std::make_unique<ct::RawTls>(port_, cert_, 0, source_.c_str());
      bool held = false;
      if (raw->ok()) {
        raw->Frame(1, ct::LogonBody(account_, RemoteAccount::kPassword));
        const auto logon = raw->ReadFrame();
        platform::rpc::Writer create;
        create.PutU32(1);
        create.PutU8(1);  // CreateInstance
        platform::rpc::Encode(create, kClsidController);
        platform::rpc::Encode(create, IController2::kIid);
        if (logon.first == 2 && logon.second == std::vector<std::uint8_t>(4, 0)) {
          raw->Frame(3, create.Take());
          held = ct::ResponseResult(raw->ReadFrame()) == 0;
        }
      }
      if (held) {
        raw->Frame(3, std::vector<std::uint8_t>(8, 0), com::kMaxFrame);
        ++started_;
      }
      {
        std::unique_lock<std::mutex> lock(mu_);
        if (stop_) return;
        if (!held) {
          // Its places are not free yet: it tries again a moment later.
          cv_.wait_for(lock, std::chrono::milliseconds(100), [&] { return stop_; });
          continue;
        }
        current_ = raw.get();
      }
      // Held for as long as norvamgr keeps the connection.
      bool closed = false;
      while (!closed && !Stopping()) closed = raw->ClosedByServer();
      std::lock_guard<std::mutex> lock(mu_);
      current_ = nullptr;
      if (stop_) return;
      if (closed) ++closed_;
    }
  }

  bool Stopping() {
    std::lock_guard<std::mutex> lock(mu_);
    return stop_;
  }

  const std::uint16_t port_;
  const std::string cert_;
  const std::string account_;
  const std::string source_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  platform::com::testing::RawTls* current_ = nullptr;
  std::atomic<int> started_{0};
  std::atomic<int> closed_{0};
  std::thread thread_;
};

// Two accounts without any product right each hold all their 8 remote
// sessions may, each session with a request of 16 MiB whose body stops
// after 8 bytes, started again whenever norvamgr closes it: together they
// claim the whole of norvamgr's memory budget. Meanwhile an administrator's
// console, over TLS and local, and root's local console still get their
// calls through, at least 9 times in 10; and norvamgr closes every stalled
// request within its frame time-out, giving back what it held.
TEST_F(NorvamgrService, AccountsWithoutRightsHoldingAllTheyCanLeaveAdministratorsAndRootTheirCalls) {
  const std::string why = platform::testing::LocalAccount::Unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  const RemoteAccount admin("mgradm", "norvamgra");
  ASSERT_NO_FATAL_FAILURE(MakeAdministrator(admin));
  const platform::testing::LocalAccount first("mgrx", RemoteAccount::kPassword);
  const platform::testing::LocalAccount second("mgry", RemoteAccount::kPassword);
  const passwd* pw = ::getpwnam(admin.account().name().c_str());
  ASSERT_NE(pw, nullptr);
  const std::string admin_uid = std::to_string(pw->pw_uid), admin_gid = std::to_string(pw->pw_gid);
  // The attackers write to connections norvamgr has closed.
  ::signal(SIGPIPE, SIG_IGN);

  std::string cert;
  std::uint16_t port = 0;
  ASSERT_NO_FATAL_FAILURE(StartRemoteManager(cert, port));
  std::shared_ptr<com::Connection> connection;
  ASSERT_TRUE(Eventually([&] {
    return com::ConnectRemote("127.0.0.1", port, cert, admin.account().name(), "not it", connection) ==
           com::hr::kLogonFailure;
  })) << "the remote listener does not answer";

  constexpr int kSessions = 8;  // what one account may hold
  std::vector<std::unique_ptr<StalledRequests>> attackers;
  for (const auto* account : {&first, &second}) {
    for (int i = 0; i < kSessions; ++i) {
      const std::string source = "127.0.1." + std::to_string(attackers.size() + 1);
      attackers.push_back(std::make_unique<StalledRequests>(port, cert, account->name(), source));
    }
  }
  auto all = [&attackers](int (StalledRequests::*count)() const) {
    return std::all_of(attackers.begin(), attackers.end(), [count](const auto& a) { return ((*a).*count)() > 0; });
  };
  ASSERT_TRUE(Eventually([&] { return all(&StalledRequests::started); }, std::chrono::seconds(120)))
      << "the attackers' requests were not all started";

  constexpr int kTries = 10;
  int remote = 0, local = 0, root = 0;
  std::string failures;  // the steps that failed, with their HRESULTs
  auto failed = [&failures](const char* step, platform::HResult hr) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(hr));
    failures += std::string(" ") + step + " " + text + ";";
  };
  for (int i = 0; i < kTries; ++i) {
    {
      std::shared_ptr<com::Connection> console;
      com::Ref controller;
      Variant info;
      platform::HResult hr =
          com::ConnectRemote("127.0.0.1", port, cert, admin.account().name(), RemoteAccount::kPassword, console);
      if (hr != 0) {
        failed("remote logon", hr);
      } else if ((hr = console->CreateInstance(kClsidController, IController2::kIid, controller)) != 0) {
        failed("remote CreateInstance", hr);
      } else if ((hr = com::Invoke(*controller, IController::kIid, IController::kGetProductInfo, &info)) != 0) {
        failed("remote Invoke", hr);
      } else {
        ++remote;
      }
    }
    {
      // The administrator's own process, with its groups.
      platform::testing::ChildProcess console(
          "/usr/bin/setpriv", {"/usr/bin/setpriv", "--reuid=" + admin_uid, "--regid=" + admin_gid, "--init-groups",
                               NORVAMGR_TEST_CLIENT, admin_uid, "tasks"});
      const std::string said = console.Line();
      if (said == "00000000") {
        ++local;
      } else {
        failures += " local console " + said + ";";
      }
    }
    {
      com::Ref controller;
      Variant info;
      platform::HResult hr = com::CreateInstance(kClsidController, IController2::kIid, controller);
      if (hr != 0) {
        failed("root's CreateInstance", hr);
      } else if ((hr = com::Invoke(*controller, IController::kIid, IController::kGetProductInfo, &info)) != 0) {
        failed("root's Invoke", hr);
      } else {
        ++root;
      }
    }
  }
  EXPECT_GE(remote, kTries * 9 / 10) << "an administrator's remote console:" << failures;
  EXPECT_GE(local, kTries * 9 / 10) << "an administrator's local console:" << failures;
  EXPECT_GE(root, kTries * 9 / 10) << "root's local console:" << failures;

  EXPECT_TRUE(Eventually([&] { return all(&StalledRequests::closed_by_server); }, std::chrono::seconds(120)))
      << "stalled requests were not all closed";
}

}  // namespace
