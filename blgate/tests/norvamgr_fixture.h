// The fixture of the tests of norvamgr against the real main service: the
// programs staged as installed, the main service started; norvamgr is
// registered and started by the tests.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <shadow.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/com.h"
#include "platform/com/remote.h"
#include "platform/engine/testing.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/testing/eventually.h"
#include "platform/testing/files.h"
#include "platform/testing/free_port.h"
#include "platform/testing/local_account.h"
#include "platform/testing/temp_dir.h"
#include "platform/text.h"
#include "quenta/serialization/stldtree.h"
#include "tarsk/bl/testing/service_under_test.h"
#include "tarsk/blgate/interfaces.h"
#include "tarsk/blgate/module.h"
#include "tarsk/blgate/variant_pack.h"
#include "tarsk/settings/tasksettingsholder.h"
#include "test_certificate.h"

namespace norvamgr_testing {

namespace com = platform::com;
namespace fs = std::filesystem;
namespace pp = platform::process;
namespace pet = platform::engine::testing;
namespace S = Tarsk::Settings;
using namespace Tarsk::BLGate;
using platform::testing::Eventually;
using platform::oleaut::Variant;

inline constexpr std::uint32_t kNobody = 65534;

// An account that logs on remotely, and a group made for it (removed with
// it) to serve as the administrators' group.
class RemoteAccount {
 public:
  static constexpr const char* kPassword = "Rem0te-console";
  RemoteAccount(const std::string& name, const std::string& group, const std::string& crypt_method = "")
      : account_(name, kPassword, crypt_method), group_(group + std::to_string(::getpid())) {
    platform::testing::CommandOutput("groupadd " + group_);
  }
  ~RemoteAccount() { platform::testing::CommandOutput("groupdel " + group_); }
  RemoteAccount(const RemoteAccount&) = delete;
  RemoteAccount& operator=(const RemoteAccount&) = delete;

  const platform::testing::LocalAccount& account() const { return account_; }
  std::wstring group() const { return platform::text::FromUtf8(group_); }
  // Puts the account in the group (taken at its next logon).
  void Join() const { platform::testing::CommandOutput("usermod -aG " + group_ + " " + account_.name()); }

 private:
  platform::testing::LocalAccount account_;
  std::string group_;
};

// A second name of `account`'s uid and group with a password of its own, as
// a name service gives one account several names (an alias in the account
// database); made as the accounts above are (useradd, chpasswd), and removed
// with the object.
class AccountAlias {
 public:
  AccountAlias(const platform::testing::LocalAccount& account, const std::string& tag, const std::string& password,
               const std::string& crypt_method = "")
      : name_("norva" + tag + std::to_string(::getpid())) {
    const passwd* pw = ::getpwnam(account.name().c_str());
    if (!pw) return;
    const std::string ids = "-o -u " + std::to_string(pw->pw_uid) + " -g " + std::to_string(pw->pw_gid);
    // Run again while another process holds the account files' lock, as
    // LocalAccount does.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    std::string said;
    for (;;) {
      said = platform::testing::CommandOutput("(userdel " + name_ + " >/dev/null 2>&1; useradd " + ids +
                                              " -M -N -s /usr/sbin/nologin " + name_ + " && echo '" + name_ + ":" +
                                              password + "' | chpasswd" +
                                              (crypt_method.empty() ? "" : " -c " + crypt_method) + ")");
      if (made() || std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // between two runs of the tools
    }
    if (!made()) std::fprintf(stderr, "AccountAlias: %s could not be made: %s\n", name_.c_str(), said.c_str());
  }
  ~AccountAlias() { platform::testing::CommandOutput("userdel " + name_); }
  AccountAlias(const AccountAlias&) = delete;
  AccountAlias& operator=(const AccountAlias&) = delete;

  const std::string& name() const { return name_; }
  bool made() const {
    const spwd* entry = ::getspnam(name_.c_str());
    return entry && entry->sp_pwdp && entry->sp_pwdp[0] == '$';
  }
  // 0xFFFFFFFF when it could not be made.
  std::uint32_t uid() const {
    const passwd* pw = ::getpwnam(name_.c_str());
    return pw ? pw->pw_uid : 0xFFFFFFFFu;
  }

 private:
  std::string name_;
};

class NorvamgrService : public ::testing::Test {
 protected:
  NorvamgrService() = default;
  // The service's run folder where ./run.sh puts it for a checkout at a path
  // of `checkout_bytes` bytes.
  explicit NorvamgrService(std::size_t checkout_bytes)
      : service_{root_.path(), platform::testing::ServiceUnderTest::RunFolderOfACheckout(root_.path(), checkout_bytes)} {}

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the service and its workers run as root";
    ::chmod(root_.str().c_str(), 0755);
    ASSERT_TRUE(service_.Prepare());
    for (const char* program : {NORVASRV, NORVAWP, NORVAMGR}) ASSERT_TRUE(service_.Stage(program));
    ASSERT_TRUE(service_.SetAdministratorsGroup(L"root"));
    bases_ = std::make_unique<pet::TestBases>(service_.data() / "Bases" / "Current");
    service_.environment()["NORVA_COMPONENT_DIR"] = fs::path(NORVADEMAND).parent_path().string();
    service_.environment()["NORVA_ODS_THREADS"] = "1";
    ::chmod(service_.config().c_str(), 0755);
    ::setenv("NORVA_CONFIG_DIR", service_.config().c_str(), 1);
    // The temporary folder of both services, where channels and packed
    // copies are made.
    fs::create_directories(tmp());
    ::chmod(tmp().c_str(), 01777);
    service_.environment()["TMPDIR"] = tmp().string();
    ASSERT_TRUE(service_.Start());
  }
  void TearDown() override {
    StopManager();
    service_.Stop();
  }

  // Makes `admin` an administrator: its group is named the administrators'
  // group, and the main service is started again to take it.
  void MakeAdministrator(const RemoteAccount& admin) {
    admin.Join();
    ASSERT_TRUE(service_.SetAdministratorsGroup(admin.group()));
    service_.Stop();
    ASSERT_TRUE(service_.Start("service2.log"));
  }

  // Runs norvamgr with `args` to its end; its exit code.
  int RunManager(const std::vector<std::string>& args) {
    pp::Process p = SpawnManager(args, "register.log");
    pp::ExitStatus status;
    EXPECT_TRUE(p.Wait(30000, &status));
    return status.exited ? status.code : -1;
  }
  // Starts norvamgr with `args`, its standard output and error to `log` in
  // the test's folder (its standard error to `error_log` when named).
  pp::Process SpawnManager(const std::vector<std::string>& args, const std::string& log,
                           const std::string& error_log = {}) {
    std::vector<std::string> argv{(service_.bin() / "norvamgr").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    pp::SpawnOptions options;
    options.environment = service_.environment();
    options.null_input = true;
    log_fd_ = ::open((root_.path() / log).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int error_fd =
        error_log.empty() ? log_fd_
                          : ::open((root_.path() / error_log).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    options.output_fd = log_fd_;
    options.error_fd = error_fd;
    pp::Process p;
    EXPECT_EQ(pp::Spawn(argv.front(), argv, options, p), 0);
    if (error_fd != log_fd_) ::close(error_fd);
    ::close(log_fd_);
    return p;
  }
  // Starts norvamgr and waits until it serves its classes.
  void StartManager() {
    manager_ = SpawnManager({"--foreground"}, "norvamgr.log");
    ASSERT_TRUE(Eventually([] {
      platform::rpc::PeerIdentity who;
      return platform::rpc::QueryServerIdentity(L"com.norvamgr", who) == 0;
    })) << "norvamgr does not serve its endpoint";
  }
  void StopManager() {
    if (!manager_) return;
    manager_.Signal(SIGTERM);
    pp::ExitStatus status;
    EXPECT_TRUE(manager_.Wait(30000, &status));
    manager_ = pp::Process();
  }

  // Turns the remote listener on (127.0.0.1, a free port, a certificate made
  // here) and starts norvamgr registered as a service.
  void StartRemoteManager(std::string& cert, std::uint16_t& port) {
    ASSERT_NO_FATAL_FAILURE(EnableRemoteAccess(cert, port));
    ASSERT_EQ(RunManager({"-Service"}), 0);
    ASSERT_NO_FATAL_FAILURE(StartManager());
  }
  // Waits until the remote listener answers a logon (with a wrong password
  // for `account`).
  void WaitForRemoteListener(const std::string& cert, std::uint16_t port, const std::string& account) {
    std::shared_ptr<com::Connection> connection;
    ASSERT_TRUE(Eventually([&] {
      return com::ConnectRemote("127.0.0.1", port, cert, account, "not it", connection) == com::hr::kLogonFailure;
    })) << "the remote listener does not answer";
  }
  // Turns the remote listener on in the settings: 127.0.0.1, a free port, a
  // certificate made here.
  void EnableRemoteAccess(std::string& cert, std::uint16_t& port) {
    cert = (root_.path() / "cert.pem").string();
    const std::string key = (root_.path() / "key.pem").string();
    platform::com::testing::MakeCertificate(cert, key);
    port = platform::testing::FreeLoopbackPort(SOCK_STREAM);
    namespace reg = platform::registry;
    reg::Registry registry(service_.config());
    const std::wstring mkey = std::wstring(reg::kLocalMachine) + L"\\" + reg::kProductKey + L"\\" + kManagementKey;
    ASSERT_TRUE(registry.SetValue(mkey, L"RemoteAccess", reg::Value::Dword(1)));
    ASSERT_TRUE(registry.SetValue(mkey, L"RemotePort", reg::Value::Dword(port)));
    ASSERT_TRUE(registry.SetValue(mkey, L"RemoteAddress", reg::Value::String(L"127.0.0.1")));
    ASSERT_TRUE(registry.SetValue(mkey, L"RemoteCertificate", reg::Value::String(platform::text::FromUtf8(cert))));
    ASSERT_TRUE(registry.SetValue(mkey, L"RemoteKey", reg::Value::String(platform::text::FromUtf8(key))));
  }

  // Has norvamgr, started after this, write its log lines of `level`
  // ("warning", "info", ...) and above into `folder`. The main service is
  // started again, with a remote administration agent's key, as
  // ServiceUnderTest::TraceInto does, so that it keeps this configuration
  // rather than writing its own over it.
  void TraceManagerInto(const fs::path& folder, const std::wstring& level) {
    namespace reg = platform::registry;
    reg::Registry registry(service_.config());
    ASSERT_TRUE(registry.SetValue(std::wstring(reg::kLocalMachine) + L"\\" + reg::kProductKey + L"\\Trace",
                                  L"Configuration",
                                  reg::Value::String(L"logging=on;layout=basic;sub-system=blgate;sink=folder(" +
                                                     platform::text::FromUtf8(folder.string()) + L");level=" + level)));
    ASSERT_TRUE(
        registry.CreateKey(std::wstring(reg::kLocalMachine) + L"\\SOFTWARE\\VelmorLab\\Components\\RemoteAgent"));
    service_.Stop();
    ASSERT_TRUE(service_.Start("service2.log"));
  }
  // What norvamgr's log files in `folder` hold.
  static std::string ManagerLog(const fs::path& folder) {
    std::string text;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
      if (entry.path().filename().string().rfind("norvamgr.", 0) == 0) {
        text += platform::testing::ReadWholeFile(entry.path());
      }
    }
    return text;
  }

  // `all_files`: every file, not only those that can carry a threat by
  // their content.
  static std::vector<std::uint8_t> ScanSettings(const fs::path& folder, bool all_files = false) {
    S::OdsSettings settings;
    S::OdsSettings::ScanArea area;
    area.AreaType = 3;
    if (all_files) area.ScanSettings.ScanType.value = 1;
    area.AreaName = platform::text::FromUtf8(folder.string());
    settings.ScanScope.value.push_back(area);
    const S::TaskSettingsHolder<S::OdsSettings> holder(settings);
    const auto container = Quenta::Serialization::StlDTree::CreateContainer();
    holder.SaveValues(*container);
    return Quenta::Serialization::StlDTree::ToBinary(*container);
  }

  // A temporary on-demand scan of `folder`, prepared; its runtime id text.
  com::Bstr Prepare(com::Unknown& controller, const fs::path& folder, bool all_files = false) {
    Variant settings;
    EXPECT_TRUE(Tarsk::BytesToVariant(ScanSettings(folder, all_files), settings));
    com::Bstr rtid;
    EXPECT_EQ(com::Invoke(controller, IController::kIid, IController::kPrepareTemporaryTaskStart, std::int32_t{8193},
                          com::Bstr(L"Console scan"), com::Bstr(L""), settings, &rtid),
              0);
    return rtid;
  }

  fs::path tmp() const { return root_.path() / "tmp"; }

  platform::testing::TempDir root_{"norvamgr"};
  platform::testing::ServiceUnderTest service_{root_.path()};
  std::unique_ptr<pet::TestBases> bases_;
  pp::Process manager_;
  int log_fd_ = -1;
};

}  // namespace norvamgr_testing
