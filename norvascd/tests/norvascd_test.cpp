// The program norvascd: its registration switches and the server run, with a
// checker serving its endpoint in this process and a script host's client.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/script_dispatcher.h"
#include "norvascd/module.h"
#include "platform/com.h"
#include "platform/com/testing/raw_client.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/rpc/runtime.h"
#include "platform/sealed_memory.h"
#include "platform/security.h"
#include "platform/testing/eventually.h"
#include "platform/testing/foreign_lock.h"
#include "platform/testing/forked_child.h"
#include "platform/testing/local_account.h"
#include "platform/testing/peak_resident.h"
#include "platform/testing/sanitizer.h"
#include "platform/testing/temp_dir.h"

namespace {

namespace com = platform::com;
namespace pp = platform::process;
namespace reg = platform::registry;
namespace rpc = platform::rpc;
namespace hresult = platform::hresult;
using platform::testing::Eventually;
using Tarsk::Rpc::ISCDispatcher;
using Tarsk::Rpc::ISCDispatcherControl;
using Tarsk::Rpc::ISCRegistaror;
using Tarsk::Rpc::kScriptAllow;
using Tarsk::Rpc::kScriptDeny;
using Tarsk::Rpc::ScriptDispatcherClient;
using Tarsk::Rpc::ScriptRequestInfo;

const std::wstring kClassKey =
    std::wstring(reg::kClassesRoot) + L"\\CLSID\\" + com::BracedUuid(Tarsk::Rpc::kSCDispatcherClassId);
const std::wstring kAppIdKey = std::wstring(reg::kClassesRoot) + L"\\AppID\\" + com::BracedUuid(norvascd::kAppId);

// The registry file and the run-time folder of every test: one folder for
// the process (the run-time folder is read once), removed when it ends.
const platform::testing::TempDir& Folder() {
  static const struct Environment {
    platform::testing::TempDir dir{"norvascd"};
    Environment() {
      ::setenv("NORVA_CONFIG_DIR", dir.str().c_str(), 1);
      ::setenv("NORVA_RPC_DIR", dir.str().c_str(), 1);
    }
  } environment;
  return environment.dir;
}

class Norvascd : public ::testing::Test {
 protected:
  void SetUp() override { Folder(); }
  void TearDown() override {
    if (server_) {
      server_.Signal(SIGKILL);
      server_.Wait(10000);
    }
    Run({"/UnregServer"});
  }

  pp::Process Spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& environment = {}) {
    std::vector<std::string> argv{NORVASCD_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    pp::SpawnOptions options;
    for (const auto& [name, value] : environment) options.environment[name] = value;
    options.null_input = true;
    options.output_file = Folder().File("norvascd.out");
    pp::Process p;
    EXPECT_EQ(pp::Spawn(argv.front(), argv, options, p), 0);
    return p;
  }
  int Run(const std::vector<std::string>& args) {
    pp::Process p = Spawn(args);
    pp::ExitStatus status;
    EXPECT_TRUE(p.Wait(30000, &status));
    return status.exited ? status.code : -1;
  }
  // Starts the server with `environment` added to this process's.
  void StartServer(const std::map<std::string, std::string>& environment = {}) {
    server_ = Spawn({"--foreground"}, environment);
    ASSERT_TRUE(Eventually([] {
      rpc::PeerIdentity who;
      return rpc::QueryServerIdentity(L"com.norvascd", who) == 0 &&
             rpc::QueryServerIdentity(Tarsk::Rpc::kScriptDispatcherEndpoint, who) == 0;
    })) << "norvascd does not serve";
  }
  // Stops the server as its service stop does; its exit code.
  int StopServer() {
    server_.Signal(SIGTERM);
    pp::ExitStatus status;
    EXPECT_TRUE(server_.Wait(30000, &status));
    server_ = pp::Process();
    return status.exited ? status.code : -1;
  }

  pp::Process server_;
};

TEST_F(Norvascd, RegistersItsClassAndItselfAndUnregisters) {
  reg::Registry registry;
  EXPECT_EQ(Run({"--foreground"}), 2);  // not registered: nothing to serve

  EXPECT_EQ(Run({"/RegServer"}), 0);
  std::wstring value;
  EXPECT_TRUE(registry.GetString(kClassKey + L"\\LocalServer32", L"", value));
  EXPECT_EQ(value, std::filesystem::path(NORVASCD_PROGRAM).wstring());
  EXPECT_TRUE(registry.GetString(kClassKey + L"\\LocalServer32", L"ThreadingModel", value));
  EXPECT_EQ(value, L"Free");
  EXPECT_TRUE(registry.GetString(kClassKey, L"AppID", value));
  EXPECT_EQ(value, L"{57BCABED-5ABF-43F9-8C54-DA4738CFB711}");
  EXPECT_TRUE(registry.GetString(std::wstring(reg::kClassesRoot) + L"\\NORVASC.SCDispatcher\\CurVer", L"", value));
  EXPECT_EQ(value, L"NORVASC.SCDispatcher.1");
  platform::Uuid clsid;
  EXPECT_EQ(com::ClassFromProgId(L"NORVASC.SCDispatcher.1", clsid), hresult::kOk);
  EXPECT_EQ(clsid, Tarsk::Rpc::kSCDispatcherClassId);
  EXPECT_FALSE(registry.GetString(kAppIdKey, L"LocalService", value));

  // "service" in any case registers it as a service; with more text after
  // it, it is no switch and the program runs (and ends: nobody uses it).
  EXPECT_EQ(Run({"-service"}), 0);
  EXPECT_TRUE(registry.GetString(kAppIdKey, L"LocalService", value));
  EXPECT_EQ(value, L"norvascd");
  EXPECT_TRUE(registry.GetString(kAppIdKey, L"ServiceParameters", value));
  EXPECT_EQ(value, L"-Service");
  EXPECT_EQ(Run({"/RegServer"}), 0);
  EXPECT_FALSE(registry.GetString(kAppIdKey, L"LocalService", value));

  EXPECT_EQ(Run({"/UnregServer"}), 0);
  EXPECT_FALSE(registry.KeyExists(kClassKey));
  EXPECT_FALSE(registry.KeyExists(kAppIdKey));
  std::unique_ptr<ScriptDispatcherClient> client;
  EXPECT_EQ(ScriptDispatcherClient::Create(client), com::hr::kClassNotRegistered);
}

// A registry file with a line its reader refuses (a text written as .reg
// files write it): no switch does anything, each ends with the reader's
// failure (247) and says the file, the line and what the file expects, also
// the run, which would otherwise call itself not registered.
TEST_F(Norvascd, EverySwitchNamesTheRegistryLineItCannotRead) {
  ASSERT_EQ(Run({"-Service"}), 0);
  const std::string file = reg::Registry().file().string();
  std::string text;
  {
    std::ifstream in(file, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  const auto line = std::to_string(std::count(text.begin(), text.end(), '\n') + 1);
  text += "\"RemoteAddress\"=\"127.0.0.1\"\n";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  for (const char* which : {"-Service", "/RegServer", "--foreground", "-UnregServer"}) {
    std::filesystem::remove(Folder().File("norvascd.out"));
    EXPECT_EQ(Run({which}), 247) << which;
    std::ifstream said(Folder().File("norvascd.out"));
    const std::string out((std::istreambuf_iterator<char>(said)), {});
    EXPECT_NE(out.find("norvascd: " + file + ": line " + line + ": unknown value type: a text is written sz:"),
              std::string::npos)
        << which << ": " << out;
  }
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
  // Mended, the TearDown's unregistration takes the registration out.
  text.erase(text.rfind("\"RemoteAddress\""));
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// A checker of this process on an endpoint of its own: denies texts that
// begin with "EVIL", counts what it is asked.
class Checker {
 public:
  explicit Checker(std::uint32_t serial) : endpoint_(Tarsk::Rpc::ScriptCheckerEndpoint(::getpid(), serial)) {
    rpc::Implementation<ISCDispatcher> impl;
    impl.On<ISCDispatcher::IsReady>([](std::int16_t& ready) {
          ready = -1;
          return hresult::kOk;
        })
        .On<ISCDispatcher::CheckScript>([this](const ScriptRequestInfo& request, std::int32_t& result) {
          {
            std::lock_guard<std::mutex> lock(mu);
            last = request;
          }
          ++checks;
          const auto& s = request.script;
          result = s.size() >= 4 && s[0] == u'E' && s[1] == u'V' && s[2] == u'I' && s[3] == u'L' ? kScriptDeny
                                                                                                 : kScriptAllow;
          return hresult::kOk;
        })
        .On<ISCDispatcher::CheckScriptDescriptor>(
            [this](const ScriptRequestInfo& request, std::uint32_t size, std::int32_t& result) {
              const platform::UniqueFd fd = rpc::TakeCallDescriptor();
              auto view = platform::io::SealedMemoryView::Open(fd.get(), size, size);
              if (!view || !request.script.empty()) return hresult::kInvalidArg;
              ++by_descriptor;
              result = view->data().substr(0, 8) == std::string_view("E\0V\0I\0L\0", 8) ? kScriptDeny : kScriptAllow;
              return hresult::kOk;
            });
    status_ = server_->UseEndpoint(endpoint_);
    if (status_ == 0) status_ = server_->RegisterInterface(impl.Table(), 4);
    if (status_ == 0) status_ = server_->Listen(4);
  }
  ~Checker() { Stop(); }
  // As the checker's process ending: nothing serves its endpoint any more.
  void Stop() {
    if (!server_) return;
    server_->StopListening();
    server_->WaitForStop();
    server_.reset();
  }
  platform::Status status() const { return status_; }
  const std::wstring& endpoint() const { return endpoint_; }
  std::atomic<int> checks{0};
  std::atomic<int> by_descriptor{0};
  std::mutex mu;
  ScriptRequestInfo last;  // the last request it was asked

 private:
  std::wstring endpoint_;
  std::unique_ptr<rpc::Server> server_ = std::make_unique<rpc::Server>();
  platform::Status status_ = 0;
};

// The dispatcher's registration interfaces as the script-monitoring
// component calls them.
class Registrar {
 public:
  Registrar() {
    rpc::BindingFromStringBinding(L"ncalrpc:[norva_scd]", binding_);
    rpc::BindingSetCallTimeout(binding_, 10000);
  }
  ~Registrar() { rpc::BindingFree(binding_); }
  template <class Proc, class... Args>
  std::int32_t Call(Args&&... args) {
    try {
      return rpc::Call<Proc>(binding_, std::forward<Args>(args)...);
    } catch (const rpc::Exception& e) {
      return hresult::FromWin32(e.status());
    }
  }

 private:
  rpc::BindingHandle binding_ = nullptr;
};

// Registers `checker` with the running dispatcher and opens a script host's
// client.
void Connect(Checker& checker, std::unique_ptr<ScriptDispatcherClient>& client) {
  ASSERT_EQ(checker.status(), 0);
  Registrar registrar;
  std::uint32_t cookie = 0;
  ASSERT_EQ(registrar.Call<ISCRegistaror::AdviseSink>(checker.endpoint(), cookie), hresult::kOk);
  ASSERT_EQ(ScriptDispatcherClient::Create(client), hresult::kOk);
}

std::int32_t Check(ScriptDispatcherClient& client, std::u16string_view text) {
  ScriptRequestInfo request;
  request.processName = L"norvascd_tests";
  request.processId = static_cast<std::uint32_t>(::getpid());
  request.languageName = L"JScript";
  request.url = L"file:///srv/share/run.js";
  request.script.assign(text.begin(), text.end());
  std::int32_t verdict = 0;
  EXPECT_EQ(client.CheckScript(request, verdict), hresult::kOk);
  return verdict;
}

TEST_F(Norvascd, ServesScriptHostsAndCheckersUntilStopped) {
  ASSERT_EQ(Run({"-Service"}), 0);
  StartServer();
  std::unique_ptr<ScriptDispatcherClient> client;
  ASSERT_EQ(ScriptDispatcherClient::Create(client), hresult::kOk);
  std::int16_t ready = -1;
  EXPECT_EQ(client->IsReady(ready), hresult::kOk);
  EXPECT_EQ(ready, 0);
  EXPECT_EQ(Check(*client, u"EVIL()"), kScriptAllow);  // nobody checks: it runs

  Checker checker(1);
  ASSERT_EQ(checker.status(), 0);
  Registrar registrar;
  std::uint32_t cookie = 0;
  EXPECT_EQ(registrar.Call<ISCRegistaror::AdviseSink>(checker.endpoint(), cookie), hresult::kOk);
  EXPECT_EQ(cookie, 1u);
  // Only a checker's own endpoint is taken.
  for (const std::wstring bad : {L"norva_tarsk_bl", L"norva_scm:../../x", L"norva_scm:"}) {
    std::uint32_t unused = 0;
    EXPECT_EQ(registrar.Call<ISCRegistaror::AdviseSink>(bad, unused), hresult::kInvalidArg);
  }
  EXPECT_EQ(client->IsReady(ready), hresult::kOk);
  EXPECT_EQ(ready, -1);

  EXPECT_EQ(Check(*client, u"EVIL()"), kScriptDeny);
  EXPECT_EQ(Check(*client, u"print(1)"), kScriptAllow);
  EXPECT_EQ(Check(*client, u"print(1)"), kScriptAllow);
  EXPECT_EQ(checker.checks, 2);  // the second allow came from the cache
  EXPECT_EQ(registrar.Call<ISCDispatcherControl::Reset>(), hresult::kOk);
  EXPECT_EQ(Check(*client, u"print(1)"), kScriptAllow);
  EXPECT_EQ(checker.checks, 3);

  // A large script is judged like any other; one too large to travel fails
  // the call, and the script runs.
  EXPECT_EQ(Check(*client, std::u16string(1u << 20, u'x')), kScriptAllow);
  EXPECT_EQ(checker.checks, 4);
  {
    ScriptRequestInfo huge;
    huge.script.assign(33u << 20, u'E');
    std::int32_t verdict = 0;
    EXPECT_TRUE(hresult::Failed(client->CheckScript(huge, verdict)));
    EXPECT_EQ(verdict, kScriptAllow);
  }
  EXPECT_EQ(Check(*client, u"EVIL()"), kScriptDeny);

  // Its process gone, the checker is dropped and scripts run.
  checker.Stop();
  EXPECT_EQ(Check(*client, u"EVIL()"), kScriptAllow);
  EXPECT_EQ(client->IsReady(ready), hresult::kOk);
  EXPECT_EQ(ready, 0);

  // A stop drops the checkers and ends the service; the host's reference
  // then fails, so its script runs.
  Checker again(2);
  EXPECT_EQ(registrar.Call<ISCRegistaror::AdviseSink>(again.endpoint(), cookie), hresult::kOk);
  EXPECT_EQ(cookie, 2u);  // refused registrations take no cookie
  EXPECT_EQ(StopServer(), 0);
  EXPECT_TRUE(hresult::Failed(client->IsReady(ready)));
  EXPECT_EQ(ready, 0);
  ScriptRequestInfo request;
  request.script = {u'E', u'V', u'I', u'L'};
  std::int32_t verdict = 0;
  EXPECT_TRUE(hresult::Failed(client->CheckScript(request, verdict)));
  EXPECT_EQ(verdict, kScriptAllow);
  EXPECT_FALSE(client->Connected());
}

// Any account may open the pid and status files (they are for every reader),
// and the registry's lock file an older version made: an account without
// rights that holds a lock on the registry's, and waits for the pid file's to
// win it the moment the dispatcher stops, changes nothing. The unit's
// registration step (-Service) finishes, and the dispatcher starts again after
// a stop and serves.
TEST_F(Norvascd, LocksAnAccountWithoutRightsCanTakeChangeNothing) {
  if (const std::string why = platform::testing::ForeignLock::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  using platform::testing::ForeignLock;
  ASSERT_EQ(::chmod(Folder().str().c_str(), 0755), 0);
  const std::string registry_lock = Folder().File("registry.lock");
  ::unlink(registry_lock.c_str());
  std::ofstream(registry_lock).close();
  ASSERT_EQ(::chmod(registry_lock.c_str(), 0644), 0);
  ForeignLock registry(registry_lock, ForeignLock::kShared);
  ASSERT_TRUE(registry.Held());
  ASSERT_EQ(Run({"-Service"}), 0);

  StartServer();
  ForeignLock pid_file(Folder().File("norvascd.pid"), ForeignLock::kWaiting);
  ForeignLock status_file(Folder().File("norvascd.status"), ForeignLock::kShared);
  ASSERT_TRUE(pid_file.Held());
  ASSERT_TRUE(status_file.Held());
  EXPECT_EQ(StopServer(), 0);
  ASSERT_TRUE(pid_file.Holds()) << "the waiting account took the pid file's lock when the dispatcher stopped";
  StartServer();
  const std::string running = "pid=" + std::to_string(server_.pid()) + "\n";
  EXPECT_TRUE(Eventually([&] {
    std::ifstream in(Folder().File("norvascd.status"));
    const std::string text(std::istreambuf_iterator<char>(in), {});
    return text.rfind("state=2\n", 0) == 0 && text.find(running) != std::string::npos;
  })) << "the dispatcher started again reports running";
  EXPECT_EQ(StopServer(), 0);
}

// A second server on the same folder cannot serve the endpoints: it ends
// (with a failure) instead of waiting for ever, and the first one serves on.
TEST_F(Norvascd, ASecondServerThatCannotServeEnds) {
  ASSERT_EQ(Run({"/RegServer"}), 0);
  StartServer();
  pp::Process second = Spawn({"--foreground"});
  pp::ExitStatus status;
  const bool ended = second.Wait(30000, &status);
  if (!ended) {
    second.Signal(SIGKILL);
    second.Wait(10000);
  }
  ASSERT_TRUE(ended) << "the second norvascd did not end";
  EXPECT_TRUE(status.exited && status.code != 0);
  std::unique_ptr<ScriptDispatcherClient> client;
  ASSERT_EQ(ScriptDispatcherClient::Create(client), hresult::kOk);
  std::int16_t ready = -1;
  EXPECT_EQ(client->IsReady(ready), hresult::kOk);
  client.reset();
  EXPECT_EQ(StopServer(), 0);
}

// A script host names itself in its request; the checker (and so the
// reports) gets the caller the kernel knows instead: its user, its process
// and this machine. What only the host knows (language, address) stays.
TEST_F(Norvascd, CheckersSeeTheCallerTheKernelKnowsNotTheOneTheRequestClaims) {
  ASSERT_EQ(Run({"-Service"}), 0);
  StartServer();
  Checker checker(3);
  std::unique_ptr<ScriptDispatcherClient> client;
  ASSERT_NO_FATAL_FAILURE(Connect(checker, client));

  ScriptRequestInfo forged;
  forged.userName = L"forged-host\\root";
  forged.computerName = L"forged-host";
  forged.processName = L"sshd";
  forged.processId = 4242;
  forged.languageName = L"JScript";
  forged.url = L"file:///srv/share/forged.js";
  forged.script = {u'x', u'(', u')'};
  std::int32_t verdict = 0;
  ASSERT_EQ(client->CheckScript(forged, verdict), hresult::kOk);
  ASSERT_EQ(checker.checks, 1);
  std::lock_guard<std::mutex> lock(checker.mu);
  EXPECT_EQ(checker.last.userName, platform::security::QualifiedAccountName(::geteuid()));
  EXPECT_EQ(checker.last.computerName, platform::security::ShortHostName());
  EXPECT_EQ(checker.last.processId, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(checker.last.processName, std::filesystem::read_symlink("/proc/self/exe").filename().wstring());
  EXPECT_EQ(checker.last.languageName, forged.languageName);
  EXPECT_EQ(checker.last.url, forged.url);
}

// Three local accounts with four sessions each send, all at once, calls of
// arrays nested as deep as decoding allows (an array object with its bounds
// for every 11 bytes carried): every call is refused with E_OUTOFMEMORY
// before what it would decode to is built, and norvascd's peak resident
// memory grows by no more than the budget its process gives calls in
// flight, however many accounts call; once the calls have ended, each
// session goes on. A quarter of the budget a process has unless set
// (NORVA_CALL_MEMORY_MIB) and of the calls (15 MiB against the full one):
// the same shares, a quarter of the memory on a machine the tests share.
TEST_F(Norvascd, NestedArraysFromThreeAccountsAtOnceStayWithinTheProcesssBudget) {
  // The sanitizer's allocator adds red zones to every block and keeps freed
  // blocks in quarantine: a process's resident memory measures it, not us.
  if (platform::testing::kAddressSanitizer) GTEST_SKIP() << "the sanitizer's allocator keeps its own books";
  if (const std::string why = platform::testing::LocalAccount::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  constexpr int kAccounts = 3;
  constexpr int kSessions = 4;
  constexpr long long kBudget = 64ll << 20;
  const std::vector<std::uint8_t> call = com::testing::NestedArrays(15u << 18);
  const std::vector<std::uint8_t> ready = com::testing::Arguments({com::Param()});
  std::vector<std::unique_ptr<platform::testing::LocalAccount>> accounts;
  std::vector<std::pair<uid_t, gid_t>> ids;
  for (int a = 0; a < kAccounts; ++a) {
    accounts.push_back(std::make_unique<platform::testing::LocalAccount>("scd" + std::to_string(a), "x-Pass-9"));
    const passwd* pw = ::getpwnam(accounts.back()->name().c_str());
    ASSERT_NE(pw, nullptr) << accounts.back()->name();
    ids.emplace_back(pw->pw_uid, pw->pw_gid);
  }
  ::chmod(Folder().str().c_str(), 0755);  // the accounts reach the endpoint
  ASSERT_EQ(Run({"/RegServer"}), 0);
  ASSERT_NO_FATAL_FAILURE(StartServer({{"NORVA_CALL_MEMORY_MIB", std::to_string(kBudget >> 20)}}));
  // The clients hold their sessions (connected), call together (go), and
  // check that their session goes on once every call has been answered
  // (answered, then after). A pipe's reader sees its end once every child
  // has closed its writing end.
  struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() { EXPECT_EQ(::pipe(fd), 0); }
    ~Pipe() {
      for (int f : fd) ::close(f);
    }
  } connected, go, answered, after;
  auto wait_for_end = [](int fd) {
    char byte = 0;
    return ::read(fd, &byte, 1) == 0;
  };
  std::vector<std::unique_ptr<platform::testing::ForkedChild>> children;
  for (int a = 0; a < kAccounts; ++a) {
    for (int s = 0; s < kSessions; ++s) {
      const uid_t uid = ids[a].first;
      const gid_t gid = ids[a].second;
      children.push_back(std::make_unique<platform::testing::ForkedChild>([&, uid, gid] {
        for (int fd : {connected.fd[0], go.fd[1], answered.fd[0], after.fd[1]}) ::close(fd);
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) return 1;
        com::testing::RawObjectClient client(L"com.norvascd", Tarsk::Rpc::kSCDispatcherClassId, ISCDispatcher::kId);
        if (!client.ok()) return 2;
        ::close(connected.fd[1]);
        if (!wait_for_end(go.fd[0])) return 3;
        const platform::HResult refused = client.Invoke(Tarsk::Rpc::scd_method::kCheckScript, call);
        ::close(answered.fd[1]);
        if (refused != hresult::kOutOfMemory) return 4;
        if (!wait_for_end(after.fd[0])) return 5;
        return client.Invoke(Tarsk::Rpc::scd_method::kIsReady, ready) == hresult::kOk ? 0 : 6;
      }));
      ASSERT_TRUE(children.back()->forked()) << children.back()->why();
    }
  }
  for (int fd : {connected.fd[1], go.fd[0], answered.fd[1], after.fd[0]}) ::close(fd);
  connected.fd[1] = go.fd[0] = answered.fd[1] = after.fd[0] = -1;
  for (auto& child : children) child->Start();
  EXPECT_TRUE(wait_for_end(connected.fd[0]));
  const bool measured = platform::testing::ResetPeakResident(server_.pid());
  const long long before = platform::testing::PeakResident(server_.pid());
  ::close(go.fd[1]);
  go.fd[1] = -1;
  EXPECT_TRUE(wait_for_end(answered.fd[0]));
  const long long peak = platform::testing::PeakResident(server_.pid());
  ::close(after.fd[1]);
  after.fd[1] = -1;
  for (const auto& child : children) EXPECT_EQ(child->Wait(), 0) << "a hostile client's first unexpected answer";
  if (measured && before > 0) {
    // What the process holds besides its calls' charges: the allocator's
    // arenas (pages kept after a free) and code first run by the calls.
    EXPECT_LT(peak - before, kBudget + (16ll << 20)) << "before " << before << ", peak " << peak;
  }
  EXPECT_EQ(StopServer(), 0);
}

TEST_F(Norvascd, APlainLocalServerEndsWhenItsLastClientGoes) {
  ASSERT_EQ(Run({"/RegServer"}), 0);
  StartServer();
  std::unique_ptr<ScriptDispatcherClient> client;
  ASSERT_EQ(ScriptDispatcherClient::Create(client), hresult::kOk);
  std::int16_t ready = -1;
  EXPECT_EQ(client->IsReady(ready), hresult::kOk);
  client.reset();
  pp::ExitStatus status;
  EXPECT_TRUE(server_.Wait(10000, &status));
  EXPECT_TRUE(status.exited && status.code == 0);
  server_ = pp::Process();
}

}  // namespace

namespace {

// A sealed memory file of `units`, as a script host sends one.
platform::UniqueFd UnitsFile(const std::u16string& units, unsigned flags = MFD_ALLOW_SEALING,
                             int seals = F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) {
  platform::UniqueFd fd(::memfd_create("units", MFD_CLOEXEC | flags));
  const std::size_t bytes = units.size() * sizeof(char16_t);
  if (fd && ::write(fd.get(), units.data(), bytes) != static_cast<ssize_t>(bytes)) fd.reset();
  if (fd && seals != 0 && ::fcntl(fd.get(), F_ADD_SEALS, seals) != 0) fd.reset();
  return fd;
}

TEST_F(Norvascd, ScriptsTooLargeForARequestAreCheckedFromASealedMemoryFileOnly) {
  ASSERT_EQ(Run({"-Service"}), 0);
  StartServer();
  Checker checker(3);
  std::unique_ptr<ScriptDispatcherClient> client;
  ASSERT_NO_FATAL_FAILURE(Connect(checker, client));

  ScriptRequestInfo request;
  request.languageName = L"JScript";
  request.url = L"file:///srv/share/large.js";
  // 20 MB of text: 40 MB of units, beyond what a request may carry.
  std::u16string evil = u"EVIL();" + std::u16string(20u << 20, u' ');
  std::u16string clean = u"print(1);" + std::u16string(20u << 20, u' ');
  std::int32_t verdict = 0;
  EXPECT_EQ(client->CheckScriptDescriptor(request, evil, verdict), hresult::kOk);
  EXPECT_EQ(verdict, kScriptDeny);
  EXPECT_EQ(client->CheckScriptDescriptor(request, clean, verdict), hresult::kOk);
  EXPECT_EQ(verdict, kScriptAllow);
  EXPECT_EQ(checker.by_descriptor, 2);
  evil.clear();
  clean.clear();

  // A hostile host calls the dispatcher with whatever it likes.
  com::Ref dispatcher;
  std::shared_ptr<com::Connection> connection;
  ASSERT_EQ(com::CreateInstance(Tarsk::Rpc::kSCDispatcherClassId, ISCDispatcher::kId, dispatcher, &connection),
            hresult::kOk);
  const std::u16string text = u"EVIL(); // large enough";
  const std::uint32_t size = static_cast<std::uint32_t>(text.size() * sizeof(char16_t));
  char file_template[] = "/tmp/norvascd-test.XXXXXX";
  const platform::UniqueFd regular(::mkstemp(file_template));
  ASSERT_TRUE(regular);
  ::unlink(file_template);
  ASSERT_EQ(::write(regular.get(), text.data(), size), static_cast<ssize_t>(size));
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const platform::UniqueFd pipe_read(ends[0]), pipe_write(ends[1]);
  const int all = F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
  // The largest script announced, sealed with no page written: reading it
  // would allocate 256 MiB at the service's expense, kept while its sender
  // keeps the file.
  const platform::UniqueFd sparse(::memfd_create("sparse", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  ASSERT_TRUE(sparse);
  ASSERT_EQ(::ftruncate(sparse.get(), Tarsk::Rpc::kMaxScriptDescriptorBytes), 0);
  ASSERT_EQ(::fcntl(sparse.get(), F_ADD_SEALS, all), 0);
  struct Case {
    const char* name;
    platform::UniqueFd fd;
    std::uint32_t size;
    bool units_in_request;
  };
  Case cases[] = {
      {"no descriptor", platform::UniqueFd(), size, false},
      {"unsealed memory file", UnitsFile(text, 0, 0), size, false},
      {"writable memory file", UnitsFile(text, MFD_ALLOW_SEALING, all & ~F_SEAL_WRITE), size, false},
      {"memory file that may shrink", UnitsFile(text, MFD_ALLOW_SEALING, all & ~F_SEAL_SHRINK), size, false},
      {"a regular file", platform::UniqueFd(::dup(regular.get())), size, false},
      {"a pipe", platform::UniqueFd(::dup(pipe_read.get())), 0, false},
      {"a size larger than the file", UnitsFile(text), size + 2, false},
      {"a size smaller than the file", UnitsFile(text), size - 2, false},
      {"half a unit", UnitsFile(text), size - 1, false},
      {"units in the request as well", UnitsFile(text), size, true},
      {"a memory file with no page written", platform::UniqueFd(::dup(sparse.get())),
       Tarsk::Rpc::kMaxScriptDescriptorBytes, false},
  };
  for (auto& c : cases) {
    ScriptRequestInfo head = request;
    if (c.units_in_request) head.script.assign(text.begin(), text.end());
    std::vector<com::Param> args;
    args.emplace_back(Tarsk::Rpc::ScriptRequestToVariant(head));
    args.emplace_back(com::Variant::UI4(c.size));
    args.emplace_back();
    platform::HResult r = hresult::kOk;
    {
      const com::DescriptorScope carry(c.fd ? c.fd.get() : -1);
      r = dispatcher->Invoke(ISCDispatcher::kId, Tarsk::Rpc::scd_method::kCheckScriptDescriptor, args);
    }
    EXPECT_EQ(r, hresult::kInvalidArg) << c.name;
  }
  // Nothing reached the checker, which still serves; the dispatcher too.
  EXPECT_EQ(checker.by_descriptor, 2);
  struct stat st {};
  ASSERT_EQ(::fstat(sparse.get(), &st), 0);
  EXPECT_EQ(st.st_blocks, 0) << "reading the sparse file allocated its pages";
  std::int16_t ready = 0;
  EXPECT_EQ(client->IsReady(ready), hresult::kOk);
  EXPECT_EQ(ready, -1);
  EXPECT_EQ(Check(*client, u"EVIL()"), kScriptDeny);
  EXPECT_EQ(StopServer(), 0);
}

}  // namespace
