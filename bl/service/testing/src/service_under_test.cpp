/*
 * Runs the real norvasrv as a child process on folders of its own and gathers what a test needs to
 * judge it. The constructor just works out paths and the environment; Prepare and Stage then fill
 * the folders, Start spawns the staged program and polls its status file, and Stop or Kill ends
 * it. Stop and Kill drop proxy_ before they signal the process and then empty service_, so Start
 * can follow again on the same folders. Prepare sets NORVA_RPC_DIR for the whole test process and
 * the destructor clears it, so one instance at a time can direct the clients. The free functions
 * at the end read reports straight from disk or build settings, without the service.
 */
#include "tarsk/bl/testing/service_under_test.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/testing/eventually.h"
#include "platform/testing/files.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "quenta/serialization/stldtree.h"
#include "tarsk/settings/appsettingsholder.h"

namespace platform::testing {

namespace fs = std::filesystem;
namespace pp = platform::process;

namespace {

// Each thread of a process that does not go on: its id, state and where in
// the kernel it waits.
std::string Threads(std::int32_t pid) {
  std::string text;
  std::error_code error;
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  // With an error code given, a process that has already gone yields an empty walk instead of an
  // exception, so the report of a failure does not fail itself.
  for (const auto& task : fs::directory_iterator(tasks, error)) {
    const std::string stat = ReadWholeFile(task.path() / "stat");
    // The thread's name stands in parentheses and may itself hold spaces or parentheses, so the
    // state is found from the last ")". In "12 (a b) S 1" that is at index 7, and the state "S" is
    // two further on, at 9.
    const auto end_of_name = stat.rfind(')');
    const std::string state = end_of_name == std::string::npos ? "?" : stat.substr(end_of_name + 2, 1);
    // With the nanoseconds it has run and waited for a processor, and its
    // time slices: a thread that ran all along spins; one that waited was
    // kept off the processors.
    std::string sched = ReadWholeFile(task.path() / "schedstat");
    if (!sched.empty() && sched.back() == '\n') sched.pop_back();
    text += "  " + task.path().filename().string() + " " + state + " " + ReadWholeFile(task.path() / "wchan") +
            " (ran, waited, slices: " + sched + ")\n";
  }
  text += ReadWholeFile(tasks.parent_path() / "stack");
  // Where each thread is in the program's own code, when gdb is there (a
  // minute at most; it stops the process only while it reads it).
  if (::access("/usr/bin/gdb", X_OK) == 0) {
    // Input comes from /dev/null so that gdb cannot sit waiting for an answer, and timeout bounds
    // a gdb that hangs.
    text += platform::testing::CommandOutput("timeout 60 /usr/bin/gdb -nx -batch -p " + std::to_string(pid) +
                                             " -ex 'thread apply all bt 25' </dev/null");
  }
  return text;
}

}  // namespace

// Touches no file. environment_ is built from data_, config_ and run_, and members are initialised
// in the order the class declares them, so environment_ must stay declared after those paths.
ServiceUnderTest::ServiceUnderTest(const fs::path& root, std::optional<fs::path> run)
    : root_(root),
      data_(root / "data"),
      config_(root / "etc"),
      run_(run ? *run : root / "run"),
      bin_(root / "bin"),
      output_(root / "output.log"),
      environment_{{"NORVAHALDEAPPDATA", data_.string()},
                   {"NORVA_CONFIG_DIR", config_.string()},
                   {"NORVA_RPC_DIR", run_.string()},
                   {"NORVA_AUTOSTART_DIR", (config_ / "autostart").string()},
                   {"NORVA_COMPONENT_DIR", std::nullopt},
                   {"NOTIFY_SOCKET", std::nullopt}} {}

fs::path ServiceUnderTest::RunFolderOfACheckout(const fs::path& root, std::size_t checkout_bytes) {
  // The added byte is the slash between root and the checkout's name. With a root of 8 bytes and
  // 70 asked for, 9 are taken and the name gets 61 letters: 8 + 1 + 61 = 70. "/var/run/norva" adds
  // 14 more, so the run folder's path has 84 bytes. A root already too long still gets a name of
  // one letter, and the checkout's path is then longer than asked.
  const std::size_t taken = root.string().size() + 1;
  return root / std::string(checkout_bytes > taken ? checkout_bytes - taken : 1, 'c') / "var" / "run" / "norva";
}

ServiceUnderTest::~ServiceUnderTest() {
  // Returns at once when no service runs. One that has to be killed here still fails the test,
  // through the expectation in Stop.
  Stop();
  ::unsetenv("NORVA_RPC_DIR");
}

::testing::AssertionResult ServiceUnderTest::Prepare() {
  std::error_code error;
  // data_ is not made here: the service creates it with its sub-folders when it starts, but not
  // the folders above it, so root_ has to exist by then. This call makes it where it is missing.
  fs::create_directories(config_, error);
  if (!error) fs::create_directories(bin_, error);
  if (error) return ::testing::AssertionFailure() << "cannot make the folders: " << error.message();
  // Climbs from the run folder's parent towards root_. The first pass creates the whole chain and
  // the later ones set the mode of each folder above, since the umask may have narrowed it. With
  // the default run folder the parent is root_ itself and the loop does nothing; has_relative_path
  // ends the climb at "/" when run_ does not lie under root_.
  for (fs::path between = run_.parent_path(); between != root_ && between.has_relative_path();
       between = between.parent_path()) {
    fs::create_directories(between, error);
    if (!error) fs::permissions(between, fs::perms(0755), error);
    if (error) return ::testing::AssertionFailure() << "cannot make " << between << ": " << error.message();
  }
  // mkdir fails on a folder that already exists, which is what makes the run folder fresh: a
  // second Prepare on the same paths fails. chmod follows because the umask applies to mkdir's
  // mode.
  if (::mkdir(run_.c_str(), 0755) != 0 || ::chmod(run_.c_str(), 0755) != 0) {
    return ::testing::AssertionFailure() << "cannot make " << run_ << ": " << std::strerror(errno);
  }
  ::setenv("NORVA_RPC_DIR", run_.c_str(), 1);
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult ServiceUnderTest::Stage(const fs::path& program) {
  const fs::path to = bin_ / program.filename();
  std::error_code error;
  // A hard link shares its content with the built program, so a staged file must not be written in
  // place.
  fs::create_hard_link(program, to, error);
  // A copy that succeeds clears the error the link left, so the check below sees the outcome of
  // the last attempt.
  if (error) fs::copy_file(program, to, fs::copy_options::overwrite_existing, error);
  if (error) return ::testing::AssertionFailure() << "cannot stage " << program << ": " << error.message();
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult ServiceUnderTest::SetAdministratorsGroup(const std::wstring& group) {
  namespace reg = platform::registry;
  if (!reg::Registry(config_).SetValue(std::wstring(reg::kLocalMachine) + L"\\" + reg::kProductKey,
                                       L"AdministratorsGroup", reg::Value::String(group))) {
    return ::testing::AssertionFailure() << "cannot name the administrators group";
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult ServiceUnderTest::TraceInto(const std::filesystem::path& folder) {
  namespace reg = platform::registry;
  // PrepareServiceProcess applies the stored trace text while the service starts, so this belongs
  // before Start. It does not set logs_: a test that wants these traces in Output also calls
  // set_logs with the folder.
  reg::Registry registry(config_);
  if (!registry.SetValue(std::wstring(reg::kLocalMachine) + L"\\" + reg::kProductKey + L"\\Trace", L"Configuration",
                         reg::Value::String(L"logging=on;layout=basic;sub-system=*;sink=folder(" +
                                            platform::text::FromUtf8(folder.string()) + L");level=debug"))) {
    return ::testing::AssertionFailure() << "cannot write the trace configuration";
  }
  // A remote administration agent is installed: the service keeps the
  // policies and so does not apply its own trace settings over these.
  if (!registry.CreateKey(std::wstring(reg::kLocalMachine) + L"\\SOFTWARE\\VelmorLab\\Components\\RemoteAgent")) {
    return ::testing::AssertionFailure() << "cannot make the remote agent's key";
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult ServiceUnderTest::Start(const std::string& output_name, std::chrono::seconds deadline) {
  // A service killed before left its status behind.
  fs::remove(run_ / "norvasrv.status");
  // Output reads this file from now on. A restart under another name leaves the earlier run's
  // output on disk.
  output_ = root_ / output_name;
  pp::SpawnOptions options;
  options.environment = environment_;
  options.output_file = output_.string();
  options.null_input = true;
  // In a session of its own, as systemd and the service-control client start
  // it: what a test sends to its process group reaches only the service's.
  options.new_session = true;
  if (const auto s = pp::Spawn((bin_ / "norvasrv").string(), {"norvasrv", "--foreground"}, options, service_)) {
    return ::testing::AssertionFailure() << "cannot start norvasrv: " << s;
  }
  // Running (state 2), its start completed (4); or it ended.
  bool started = false;
  Eventually(
      [&] {
        // The two lines must open the file. A service that has ended also stops the polling, so an
        // early failure does not use up the whole deadline.
        started = ReadWholeFile(run_ / "norvasrv.status").find("state=2\nscm_state=4\n") == 0;
        return started || service_.Wait(0);
      },
      deadline);
  if (started) return ::testing::AssertionSuccess();
  pp::ExitStatus ended;
  if (service_.Wait(0, &ended)) {
    return ::testing::AssertionFailure() << "the service ended before it reported its start complete ("
                                         << (ended.signalled ? "signal " + std::to_string(ended.signal)
                                                             : "exit code " + std::to_string(ended.code))
                                         << "):\n"
                                         << Output();
  }
  // The service is left running here and service_ still holds it, so a later Stop or the
  // destructor ends it.
  return ::testing::AssertionFailure() << "the service did not report its start complete within " << deadline.count()
                                       << " s; its status: \"" << ReadWholeFile(run_ / "norvasrv.status")
                                       << "\"; its threads:\n"
                                       << Threads(service_.pid()) << Output();
}

bool ServiceUnderTest::Stop(pp::ExitStatus* status) {
  proxy_.reset();
  if (!service_) return true;
  pp::ExitStatus ended;
  service_.Signal(SIGTERM);
  const bool stopped = service_.Wait(60000, &ended);
  // EXPECT rather than ASSERT: the test is marked failed, but the kill below still has to happen.
  EXPECT_TRUE(stopped) << "the service did not stop:\n" << Output();
  if (!stopped) {
    service_.Signal(SIGKILL);
    service_.Wait(10000, &ended);
  }
  // An empty service_ makes a further Stop, such as the destructor's, return true at once without
  // touching its status argument.
  service_ = pp::Process();
  if (status) *status = ended;
  return stopped;
}

bool ServiceUnderTest::Kill() {
  proxy_.reset();
  if (!service_) return false;
  // SIGKILL cannot be caught, so the service gets no chance to tidy its run folder; the next Start
  // removes the old status file.
  const bool killed = service_.Signal(SIGKILL) == 0 && service_.Wait(10000);
  service_ = pp::Process();
  return killed;
}

ServiceUnderTest::Outcome ServiceUnderTest::RunBeside(const std::vector<std::string>& argv) {
  pp::SpawnOptions options;
  options.environment = environment_;
  options.null_input = true;
  // The names are fixed and the files truncated on each call, so two calls on one instance must
  // not overlap.
  const fs::path out = root_ / "beside.out", err = root_ / "beside.err";
  const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  options.output_fd = out_fd;
  options.error_fd = err_fd;
  Outcome o;
  pp::Process p;
  // When a file cannot be opened or the program cannot be started, the outcome keeps its code of
  // -1.
  if (out_fd >= 0 && err_fd >= 0 && pp::Spawn(argv.front(), argv, options, p) == 0) {
    pp::ExitStatus status;
    if (!p.Wait(180000, &status)) {
      ADD_FAILURE() << argv.front() << " did not end";
      // Never left running past its test.
      p.Signal(SIGKILL);
      p.Wait(10000, &status);
    }
    // A program ended by a signal, including the kill above, has no exit code and gives -1 as
    // well.
    o.code = status.exited ? status.code : -1;
  }
  if (out_fd >= 0) ::close(out_fd);
  if (err_fd >= 0) ::close(err_fd);
  o.out = ReadWholeFile(out);
  o.err = ReadWholeFile(err);
  return o;
}

std::string ServiceUnderTest::Output() const {
  std::string all = ReadWholeFile(output_);
  if (logs_.empty()) return all;
  std::error_code error;
  // A trace folder that does not exist adds nothing. The order of the files is whatever the file
  // system gives.
  for (const auto& f : fs::directory_iterator(logs_, error)) {
    all += "\n--- " + f.path().string() + "\n" + ReadWholeFile(f.path());
  }
  return all;
}

Tarsk::BLProxyForController& ServiceUnderTest::Proxy() {
  if (!proxy_) {
    // The reference handed out is valid until Stop, Kill or DropProxy destroys the proxy; ask for
    // it again after a restart instead of keeping it.
    proxy_ = std::make_unique<Tarsk::BLProxyForController>();
    proxy_->CheckedCall();
  }
  return *proxy_;
}

std::string ReadFolder(const fs::path& folder) {
  std::string text;
  std::error_code error;
  // Sub-folders are not descended into, and the order of the texts is unspecified, so search the
  // result for content rather than position.
  for (const auto& entry : fs::directory_iterator(folder, error)) text += ReadWholeFile(entry.path());
  return text;
}

std::vector<Tarsk::Rpt::TaskRecord> TaskRows(const fs::path& data) {
  std::vector<Tarsk::Rpt::TaskRecord> rows;
  const std::wstring report = platform::text::FromUtf8((data / "Reports").string() + "/") + Tarsk::Rpt::kTaskReportFileName;
  // The end is tested before each read, so a report without rows gives an empty vector.
  for (auto e = Tarsk::Rpt::QueryTaskRecords(report, L"", 0, -1); !e->IsEof(); e->Next()) {
    Tarsk::Rpt::TaskRecord row;
    e->Read(row);
    rows.push_back(row);
  }
  return rows;
}

std::vector<Tarsk::Rpt::TaskDetailRecord> DetailRows(const fs::path& data, const platform::Uuid& rtid) {
  std::vector<Tarsk::Rpt::TaskDetailRecord> rows;
  // The detail file is named by the run's id (beside it SQLite's own files).
  const fs::path file = data / "Reports" / platform::text::UuidToString(rtid);
  if (!fs::exists(file)) return rows;
  for (auto e = Tarsk::Rpt::QueryDetailRecords(platform::text::FromUtf8(file.string()), L"", 0, -1); !e->IsEof();
       e->Next()) {
    Tarsk::Rpt::TaskDetailRecord row;
    e->Read(row);
    rows.push_back(row);
  }
  return rows;
}

std::vector<std::uint8_t> MailEventsTo(std::uint16_t port, std::int32_t eventType) {
  namespace S = Tarsk::Settings;
  S::NotificationSettings settings;
  S::NotificationSettings::EventAlertOptions o;
  o.EventType = eventType;
  o.NotifyAdminUsingEmail = true;
  o.AdminMessage = L"%VIRUS_NAME% found in %OBJECT% on %FROM_COMPUTER%";
  o.EmailSettings.Recipients = {L"admin@example.org"};
  o.EmailSettings.EmailFrom = L"\"File server\" <av@example.org>";
  o.EmailSettings.EmailSubject = L"%EVENT_TYPE%: %VIRUS_NAME%";
  o.EmailSettings.SmtpServer = L"127.0.0.1";
  o.EmailSettings.SmtpPort = port;
  // push_back copies the options, so every field of o has to be set before this line.
  settings.EventsAlertOptions.value.push_back(o);
  const S::AppSettingsHolder<S::NotificationSettings> holder(settings);
  const auto container = Quenta::Serialization::StlDTree::CreateContainer();
  // The settings go into a tree first, and that tree is then flattened to the bytes returned.
  holder.SaveFull(*container);
  return Quenta::Serialization::StlDTree::ToBinary(*container);
}

}  // namespace platform::testing
