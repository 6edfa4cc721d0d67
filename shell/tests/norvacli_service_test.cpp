// norvacli against the real main service: norvasrv started on temporary
// folders with signatures made for the run, its workers scanning. The
// programs are copied into one folder, as installed, so that the service
// finds its worker program and the worker its scan component.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ipc/script_dispatcher.h"
#include "platform/engine/default_bases.h"
#include "platform/engine/temp_folders.h"
#include "platform/engine/testing.h"
#include "platform/eventlog.h"
#include "platform/fsfilter/testing.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/rpc/frame.h"
#include "platform/rpc/runtime.h"
#include "platform/rpc/wire.h"
#include "platform/testing/eventually.h"
#include "platform/testing/files.h"
#include "platform/testing/forked_child.h"
#include "platform/testing/local_account.h"
#include "platform/testing/name_holder.h"
#include "platform/testing/temp_dir.h"
#include "platform/text.h"
#include "quenta/serialization/stldtree.h"
#include "tarsk/statistics/task_statistics.h"
#include "shell/command_rights.h"
#include "smtp_test_server.h"
#include "tarsk/bl/testing/service_under_test.h"
#include "tarsk/blctrl/blproxy.h"
#include "tarsk/datastruct/app_settings_section.h"
#include "tarsk/datastruct/product_info.h"
#include "tarsk/datastruct/task_schedule.h"
#include "tarsk/events/update_events.h"
#include "tarsk/reporting/audit_report_controller.h"
#include "tarsk/reporting/task_report.h"
#include "tarsk/settings/appsettingsholder.h"
#include "tarsk/settings/task_settings.h"
#include "tarsk/settings/tasksettingsholder.h"
#include "update_testing.h"

namespace pp = platform::process;
namespace reg = platform::registry;
namespace fs = std::filesystem;

namespace {

using platform::testing::ReadWholeFile;

constexpr char kEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

struct Outcome {
  std::string out, err;
  int code = -1;  // the exit status, 0..255
};

class NorvacliService : public ::testing::Test {
 protected:
  NorvacliService() = default;
  // The service's run folder where ./run.sh puts it for a checkout at a path
  // of `checkout_bytes` bytes.
  explicit NorvacliService(std::size_t checkout_bytes)
      : service_{root_.path(), platform::testing::ServiceUnderTest::RunFolderOfACheckout(root_.path(), checkout_bytes)} {}

  void SetUp() override {
    for (const fs::path& p : {data_, tree_}) fs::create_directories(p);
    ASSERT_TRUE(service_.Prepare());
    fs::permissions(root_.path(), fs::perms(0755));
    fs::permissions(service_.bin(), fs::perms(0755));
    fs::permissions(data_, fs::perms(0700));
    for (const char* program : {NORVASRV, NORVAWP, NORVACLI, NORVADEMAND}) ASSERT_TRUE(service_.Stage(program));
    bases_ = std::make_unique<platform::engine::testing::TestBases>(data_ / "Bases" / "Current");
    // A heuristic finding: suspicious, not infected.
    bases_->AddBodySignature("suspect", "Heuristics.Norva.Suspect", suspect_marker_);
    // The service makes its administrators group when it is missing: the
    // test's own, never the product's.
    ASSERT_TRUE(service_.SetAdministratorsGroup(group_));
    // The service's trace, and the utility's, in one folder.
    ASSERT_TRUE(service_.TraceInto(trace_));
    service_.environment()["LANG"] = "C.UTF-8";
  }

  // Every trace file's text.
  std::string Trace() const { return platform::testing::ReadFolder(trace_); }

  void TearDown() override {
    StopService();
    platform::testing::CommandOutput("groupdel " + platform::text::ToUtf8(group_));
  }

  // Starts the service and waits until its start is complete.
  void StartService() { ASSERT_TRUE(service_.Start("service.log")); }
  void StopService() { service_.Stop(); }

  std::string ServiceLog() const { return service_.Output(); }

  // Runs norvacli; `prefix` runs it through another program (setpriv).
  pp::Process Spawn(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> argv = prefix;
    argv.push_back((service_.bin() / "norvacli").string());
    argv.insert(argv.end(), args.begin(), args.end());
    pp::SpawnOptions options;
    options.environment = service_.environment();
    options.null_input = true;
    out_fd_ = ::open((root_.path() / "cli.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    err_fd_ = ::open((root_.path() / "cli.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    options.output_fd = out_fd_;
    options.error_fd = err_fd_;
    pp::Process p;
    const std::string program = argv.front();
    EXPECT_EQ(pp::Spawn(program, argv, options, p), 0);
    return p;
  }

  Outcome Finish(pp::Process& p) {
    Outcome o;
    pp::ExitStatus status;
    EXPECT_TRUE(p.Wait(180000, &status)) << ServiceLog();
    ::close(out_fd_);
    ::close(err_fd_);
    o.code = status.exited ? status.code : -1;
    o.out = ReadWholeFile(root_.path() / "cli.out");
    o.err = ReadWholeFile(root_.path() / "cli.err");
    return o;
  }

  Outcome Run(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {}) {
    pp::Process p = Spawn(args, prefix);
    return Finish(p);
  }

  // The rows of the detail reports of every run of tasks of `type`.
  std::vector<Tarsk::Rpt::TaskDetailRecord> RowsReported(std::int32_t type) const {
    std::vector<Tarsk::Rpt::TaskDetailRecord> found;
    const std::wstring reports = platform::text::FromUtf8((data_ / "Reports").string() + "/");
    for (auto runs = Tarsk::Rpt::QueryTaskRecords(reports + Tarsk::Rpt::kTaskReportFileName, L"", 0, -1);
         !runs->IsEof(); runs->Next()) {
      Tarsk::Rpt::TaskRecord run;
      runs->Read(run);
      if (run.type != type) continue;
      for (auto rows = Tarsk::Rpt::QueryDetailRecords(reports + run.rtid, L"", 0, -1); !rows->IsEof(); rows->Next()) {
        rows->Read(found.emplace_back());
      }
    }
    return found;
  }

  // The critical-areas task, by its identifier. The service provisioned it
  // with the critical areas (memory, start-up objects, the program folders);
  // for a run of bounded length here it gets a small folder instead, holding
  // something to find (PlantCriticalSample; a run deletes it, keeping a
  // copy): a run scans what the stored task names.
  void PlantCriticalSample() {
    fs::create_directories(tree_ / "critical");
    platform::engine::testing::WriteFile(tree_ / "critical" / "tool", "x " + bases_->body_sample() + " y");
  }
  void NarrowCriticalAreas() {
    namespace S = Tarsk::Settings;
    const platform::Uuid critical{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0x0D}};
    Tarsk::BLProxyForController proxy;
    proxy.CheckedCall();
    std::vector<std::uint8_t> bytes;
    ASSERT_EQ(proxy.GetPersistentTaskSettings(critical, 8193, bytes), 0);
    S::TaskSettingsHolder<S::OdsSettings> holder;
    holder.LoadFull(*Quenta::Serialization::StlDTree::CreateContainer(bytes));
    S::OdsSettings& settings = holder.GetSettings();
    EXPECT_TRUE(settings.ScanCriticalAreasTaskFlag.value);
    ASSERT_GE(settings.ScanScope.value.size(), 3u) << "the critical areas";
    EXPECT_EQ(settings.ScanScope.value[0]->AreaType, 9);  // memory
    EXPECT_EQ(settings.ScanScope.value[1]->AreaType, 8);  // start-up objects
    EXPECT_EQ(settings.ScanScope.value[2]->AreaName, L"/usr/bin");

    const fs::path programs = tree_ / "critical";
    PlantCriticalSample();
    auto area = std::make_shared<S::OdsSettings::ScanArea>(*settings.ScanScope.value[2]);
    area->AreaName = platform::text::FromUtf8(programs.string());
    settings.ScanScope.value.clear();
    settings.ScanScope.value.push_back(area);
    const auto container = Quenta::Serialization::StlDTree::CreateContainer();
    holder.SaveFull(*container);
    ASSERT_EQ(proxy.SetPersistentTaskSettings(critical, 8193, Quenta::Serialization::StlDTree::ToBinary(*container)), 0);
  }

  // `count` copies of the EICAR file in a new folder of the tree.
  fs::path Copies(const std::string& name, int count) {
    const fs::path folder = tree_ / name;
    fs::create_directories(folder);
    for (int i = 0; i < count; ++i)
      platform::engine::testing::WriteFile(folder / ("eicar" + std::to_string(i) + ".com"), kEicar);
    return folder;
  }
  static std::size_t FilesIn(const fs::path& folder) {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  }

  // The prefix that runs a program as the account `uid`, without groups;
  // `own` a folder of the account's.
  std::vector<std::string> AsAccount(uid_t uid, const fs::path& own) {
    fs::create_directories(own);
    EXPECT_EQ(::chown(own.c_str(), uid, 65534), 0);
    return {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=65534", "--clear-groups"};
  }

  // The access list: every right for root and the administrators group, and
  // `rights` for the account `uid` (none: no entry).
  void Grant(uid_t uid, std::uint32_t rights) {
    const group* admins = ::getgrnam(platform::text::ToUtf8(group_).c_str());
    ASSERT_NE(admins, nullptr);
    std::ostringstream sddl;
    sddl << "D:(A;;0xf03fe;;;SY)(A;;0xf03fe;;;S-1-22-2-" << admins->gr_gid << ")";
    if (rights != 0) sddl << "(A;;0x" << std::hex << rights << std::dec << ";;;S-1-22-1-" << uid << ")";
    const std::string text = sddl.str();
    ASSERT_EQ(service_.Proxy().SetUserRights(std::vector<std::uint8_t>(text.begin(), text.end())), 0);
    service_.DropProxy();
  }

  std::size_t TaskCount() {
    Tarsk::BLProxyForController proxy;
    proxy.CheckedCall();
    Tarsk::TaskInfoList tasks;
    // No task at all comes back as no list.
    const std::uint16_t status = proxy.GetTasksInfo(Tarsk::TaskFilter{}, tasks);
    EXPECT_TRUE(status == 0 || status == 0xFFFF) << status;
    return tasks.size();
  }

  platform::testing::TempDir root_{"norvacli"};
  platform::testing::ServiceUnderTest service_{root_.path()};
  fs::path data_ = service_.data();
  fs::path tree_ = root_.path() / "tree";
  fs::path trace_ = root_.path() / "trace";
  std::unique_ptr<platform::engine::testing::TestBases> bases_;
  std::wstring group_ = L"norvac" + std::to_wstring(::getpid());
  std::string suspect_marker_ = "norva-suspect-marker-" + std::to_string(::getpid());
  int out_fd_ = -1, err_fd_ = -1;
};

// The UTF-16 LE text of a report file, without its byte order mark.
std::wstring ReportText(const fs::path& file) {
  const std::string bytes = ReadWholeFile(file);
  if (bytes.size() < 2 || bytes.compare(0, 2, "\xFF\xFE") != 0) return L"<no byte order mark>";
  std::wstring text;
  for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
    text += static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]) |
                                 (static_cast<unsigned char>(bytes[i + 1]) << 8));
  }
  return text;
}

// An account without rights binds the callback names the utility would have
// had, were they made of the pid alone (those of the next pids): root's SCAN
// serves its own endpoint all the same, and ends with what it found.
TEST_F(NorvacliService, AScanEndsWithItsFindingsWhileAnotherAccountHoldsTheNextPidsNames) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service runs its workers as root";
  constexpr std::uint32_t kAttacker = 65533;
  constexpr std::size_t kPids = 2000;
  StartService();
  const fs::path infected = tree_ / "held";
  fs::create_directories(infected);
  platform::engine::testing::WriteFile(infected / "eicar.com", kEicar);

  const std::vector<pid_t> pids = platform::testing::NextPids(kPids);
  std::vector<std::string> paths;
  for (const pid_t pid : pids) {
    std::string address;
    ASSERT_EQ(platform::rpc::AbstractAddress(L"norva_tarsk_shell:" + std::to_wstring(pid), address), 0);
    paths.push_back(address);
  }
  const platform::testing::AbstractNamesHolder holder(paths, kAttacker);
  ASSERT_EQ(holder.held(), paths.size());
  pp::Process cli = Spawn({"SCAN", infected.string(), "/FA", "/AI:REPORT"});
  const pid_t pid = cli.pid();
  const Outcome o = Finish(cli);
  ASSERT_NE(std::find(pids.begin(), pids.end(), pid), pids.end()) << "norvacli's pid " << pid << " is not held";
  EXPECT_EQ(o.code, 176) << o.out << o.err << ServiceLog();
  EXPECT_NE(o.out.find("Detected threats: 1\n"), std::string::npos) << o.out << o.err;
}

// A checkout at a path of 70 bytes, the longest ./run.sh takes: its run
// folder's path leaves callback names no room beside it, so they must not
// sit under it.
class NorvacliFromALongCheckout : public NorvacliService {
 protected:
  NorvacliFromALongCheckout() : NorvacliService(kCheckoutBytes) {}
  static constexpr std::size_t kCheckoutBytes = platform::testing::ServiceUnderTest::kLongestCheckout;
};

// Root's commands reach the service and hear from it: a scan ends with what
// it found, the task list comes back, and the callback names fit.
TEST_F(NorvacliFromALongCheckout, CommandsThroughTheServiceWork) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service runs its workers as root";
  ASSERT_EQ(service_.run().string().size(), kCheckoutBytes + std::strlen("/var/run/norva"))
      << "the test's folder " << root_.path() << " is too long for a checkout of " << kCheckoutBytes << " bytes";
  StartService();
  const fs::path infected = tree_ / "infected";
  fs::create_directories(infected);
  platform::engine::testing::WriteFile(infected / "eicar.com", kEicar);
  Outcome o = Run({"SCAN", infected.string()});
  EXPECT_EQ(o.code, 176) << o.out << o.err << ServiceLog();
  EXPECT_NE(o.out.find("Detected threats: 1\n"), std::string::npos) << o.out << o.err;
  o = Run({"TASK"});
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_NE(o.out.find("scan-critical"), std::string::npos) << o.out << o.err;
}

TEST_F(NorvacliService, ScansActOnDetectionsReportThemAndEndWithTheirCode) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service runs its workers as root";
  StartService();

  const fs::path infected = tree_ / "infected";
  fs::create_directories(infected / "deep");
  platform::engine::testing::WriteFile(infected / "eicar.com", kEicar);
  platform::engine::testing::WriteFile(infected / "deep" / "marker.txt", "before " + bases_->body_sample() + " after");
  platform::engine::testing::WriteFile(infected / "clean.txt", "nothing to see");
  const fs::path report = root_.path() / "r.log";
  const std::size_t tasks_before = TaskCount();

  Outcome o = Run({"SCAN", infected.string(), "/FA", "/AI:DELETE", "/W:" + report.string()});
  EXPECT_EQ(o.code, 256 - 80) << o.out << o.err << ServiceLog();
  EXPECT_NE(o.out.find("process completed"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("Detected threats: 2\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("Deleted objects: 2\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("Processed objects: 3\n"), std::string::npos) << o.out;
  EXPECT_FALSE(fs::exists(infected / "eicar.com"));
  EXPECT_FALSE(fs::exists(infected / "deep" / "marker.txt"));
  EXPECT_TRUE(fs::exists(infected / "clean.txt"));
  const std::string narrow = platform::text::ToUtf8(ReportText(report));
  EXPECT_NE(narrow.find((infected / "eicar.com").string() + "\t"), std::string::npos) << narrow;
  EXPECT_NE(narrow.find(bases_->body_threat()), std::string::npos) << narrow;
  EXPECT_NE(narrow.find(";" + std::string(64, '-') + "\r\n"), std::string::npos) << narrow;
  EXPECT_NE(narrow.find("Detected threats: 2\r\n"), std::string::npos) << narrow;
  EXPECT_EQ(narrow.find("\n\n"), std::string::npos) << "every line ends in CR LF";

  // A clean tree: nothing found, 0.
  const fs::path clean = tree_ / "clean";
  fs::create_directories(clean);
  platform::engine::testing::WriteFile(clean / "a.txt", "plain");
  o = Run({"SCAN", clean.string(), "/FA", "/AS:QUARANTINE"});
  EXPECT_EQ(o.code, 0) << o.out << o.err;

  // A suspicious object goes to the quarantine.
  const auto stored = [&] {
    std::size_t n = 0;
    for (const auto& entry : fs::recursive_directory_iterator(data_ / "Quarantine")) {
      n += entry.is_regular_file() && entry.path().extension() != ".db" &&
           entry.path().filename().string().find(".db-") == std::string::npos;
    }
    return n;
  };
  const std::size_t stored_before = stored();
  platform::engine::testing::WriteFile(clean / "suspect.txt", "a " + suspect_marker_ + " b");
  o = Run({"SCAN", clean.string(), "/FA", "/AS:QUARANTINE", "/ALIAS:e2e-quarantine"});
  EXPECT_EQ(o.code, 256 - 81) << o.out << o.err << ServiceLog();
  EXPECT_NE(o.out.find("Quarantined objects: 1\n"), std::string::npos) << o.out;
  EXPECT_FALSE(fs::exists(clean / "suspect.txt"));
  EXPECT_EQ(stored(), stored_before + 1);

  // The runs are in the report databases: the task report's rows, the last
  // run's detail rows, the audit report.
  const std::wstring reports = platform::text::FromUtf8((data_ / "Reports").string() + "/");
  EXPECT_GE(Tarsk::Rpt::CountTaskRecords(reports + Tarsk::Rpt::kTaskReportFileName, L""), 3);
  std::wstring last_run;
  for (auto rows = Tarsk::Rpt::QueryTaskRecords(reports + Tarsk::Rpt::kTaskReportFileName, L"", 0, -1);
       !rows->IsEof(); rows->Next()) {
    Tarsk::Rpt::TaskRecord row;
    rows->Read(row);
    last_run = row.rtid;
  }
  ASSERT_FALSE(last_run.empty());
  EXPECT_GE(Tarsk::Rpt::CountDetailRecords(reports + last_run, L""), 1);
  EXPECT_GE(Tarsk::Rpt::AuditReportController::Count(reports + L"audit.rpt", L""), 1);
  // The service's trace follows the run.
  const std::string trace = Trace();
  EXPECT_NE(trace.find(platform::text::ToUtf8(last_run)), std::string::npos) << trace.substr(0, 4000);
  // Temporary tasks do not stay in the service's store.
  EXPECT_EQ(TaskCount(), tasks_before);

  // The critical-areas task the service provisioned scans what it names.
  NarrowCriticalAreas();
  o = Run({"SCANCRITICAL"});
  EXPECT_NE(o.out.find("Critical areas scan process completed"), std::string::npos) << o.out << o.err;
  EXPECT_EQ(o.code, 176) << "the scan found what the folder holds\n" << o.out << o.err;

}

// The pids of the workers this test's service runs (the program staged in
// its folder).
std::vector<pid_t> WorkersOf(const fs::path& program) {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    if (fs::read_symlink(it->path() / "exe", link_ec) == program) pids.push_back(std::stoi(name));
  }
  return pids;
}

// Kills the workers of `program` each time `left` (the objects a delete
// scan has not deleted yet, of `objects`) has come down by one of `deleted`:
// the worker that has the scan then, with any other. How many it killed.
int KillWorkersAsTheScanDeletes(const fs::path& program, const std::function<std::size_t()>& left,
                                std::size_t objects, std::initializer_list<std::size_t> deleted) {
  int kills = 0;
  for (const std::size_t count : deleted) {
    const bool reached = platform::testing::Eventually(
        [&] { return left() <= objects - count && !WorkersOf(program).empty(); }, std::chrono::seconds(120));
    if (!reached || left() == 0) break;
    for (const pid_t pid : WorkersOf(program)) kills += ::kill(pid, SIGKILL) == 0;
  }
  return kills;
}

// A delete scan whose worker is killed twice goes on in a new worker: each
// deleted object is in the backup once, in the detail report once and
// counted once, its threat once by its name, as in a run without a kill.
TEST_F(NorvacliService, ADeleteScanWhoseWorkerIsKilledTwiceStoresReportsAndCountsEachObjectOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service runs its workers as root";
  StartService();
  constexpr int kCopies = 600;
  const fs::path many = tree_ / "many";
  fs::create_directories(many);
  for (int i = 0; i < kCopies; ++i)
    platform::engine::testing::WriteFile(many / ("e" + std::to_string(i) + ".com"), kEicar);
  const auto left = [&] {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(many, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  };
  const fs::path worker = service_.bin() / "norvawp";
  pp::Process scan = Spawn({"SCAN", many.string(), "/FA", "/AI:DELETE"});
  const int kills = KillWorkersAsTheScanDeletes(worker, left, kCopies, {120, 300});
  const Outcome o = Finish(scan);
  EXPECT_GE(kills, 2) << "the scan ended before its workers were killed twice";
  EXPECT_EQ(left(), 0u) << o.out << o.err << ServiceLog();
  for (const std::string line : {"Detected threats: 1\n", "Detected infected objects: 600\n",
                                 "Backed up objects: 600\n", "Deleted objects: 600\n", "Processed objects: 600\n"})
    EXPECT_NE(o.out.find(line), std::string::npos) << line << o.out;

  // One object file in the backup for each deleted file.
  std::size_t stored = 0;
  for (const auto& entry : fs::recursive_directory_iterator(data_ / "Backup")) {
    const std::string name = entry.path().filename().string();
    stored += entry.is_regular_file() && entry.path().extension() != ".db" && name.find(".db-") == std::string::npos;
  }
  EXPECT_EQ(stored, static_cast<std::size_t>(kCopies));
  // No row of the detail report twice: each object's detection, copy and
  // deletion once.
  std::map<std::pair<std::wstring, std::int32_t>, int> rows;
  for (const auto& row : RowsReported(8193)) ++rows[{row.objname, row.evttype}];
  std::size_t twice = 0;
  std::string which;
  for (const auto& [key, n] : rows) {
    if (n < 2) continue;
    ++twice;
    which += platform::text::ToUtf8(key.first) + " " + std::to_string(key.second) + "\n";
  }
  EXPECT_EQ(twice, 0u) << which;
}

// A delete scan whose workers are killed, again and again, goes on each time
// in a new worker: the run's report holds each object's detection, copy and
// deletion rows once, whichever moment the kills fell on, for files and for
// archives (whose rows name the member found and the archive acted on).
TEST_F(NorvacliService, ADeleteScanWhoseWorkersAreKilledReportsEachObjectsRowsOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service runs its workers as root";
  StartService();
  namespace et = platform::engine::testing;
  struct Case {
    const char* what;
    std::string content;
    std::string extension;
  };
  const Case cases[] = {{"files", kEicar, ".com"}, {"archives", et::MakeTar("inner/eicar.com", kEicar), ".tar"}};
  constexpr int kObjects = 300;
  const fs::path worker = service_.bin() / "norvawp";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = tree_ / c.what;
    fs::create_directories(folder);
    for (int i = 0; i < kObjects; ++i) et::WriteFile(folder / ("o" + std::to_string(i) + c.extension), c.content);
    const auto left = [&] {
      std::size_t n = 0;
      std::error_code ec;
      for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++n;
      return n;
    };
    pp::Process scan = Spawn({"SCAN", folder.string(), "/FA", "/AI:DELETE"});
    const int kills = KillWorkersAsTheScanDeletes(worker, left, kObjects, {60, 170});
    const Outcome o = Finish(scan);
    EXPECT_GE(kills, 2) << "the scan ended before its workers were killed twice";
    ASSERT_EQ(left(), 0u) << o.out << o.err << ServiceLog();
    EXPECT_NE(o.out.find("Deleted objects: " + std::to_string(kObjects) + "\n"), std::string::npos) << o.out;

    // This case's rows by type (detection 8194, copy 8205, deletion 8195):
    // each object of the folder once in each.
    std::map<std::int32_t, std::map<std::wstring, int>> rows;
    std::size_t lostNotices = 0;
    const std::wstring prefix = platform::text::FromUtf8(folder.string() + "/");
    for (const auto& row : RowsReported(8193)) {
      if (row.evttype == 8210) ++lostNotices;
      if (row.objname.rfind(prefix, 0) != 0) continue;
      // A member's row names the archive it is in: the object is the file.
      const std::wstring object = row.objname.substr(0, row.objname.find(L'/', prefix.size()));
      ++rows[row.evttype][object];
    }
    EXPECT_EQ(lostNotices, 0u) << "no internal error: no row was lost";
    for (const std::int32_t type : {8194, 8205, 8195}) {
      SCOPED_TRACE("rows of type " + std::to_string(type));
      std::string missing, twice;
      for (int i = 0; i < kObjects; ++i) {
        const std::wstring object = prefix + platform::text::FromUtf8("o" + std::to_string(i) + c.extension);
        const auto it = rows[type].find(object);
        if (it == rows[type].end()) missing += " o" + std::to_string(i);
        else if (it->second != 1) twice += " o" + std::to_string(i);
      }
      EXPECT_EQ(missing, "") << ServiceLog();
      EXPECT_EQ(twice, "");
    }
  }
}

// The engine of a worker keeps what it extracts from archives in a folder of
// that worker's own; a worker killed in a scan of archives leaves nothing
// there once the service has replaced it, nor after the service's restart.
TEST_F(NorvacliService, AKilledWorkersTemporaryFilesGoWhenTheServiceReplacesItAndWhenItStarts) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service runs its workers as root";
  StartService();
  constexpr int kArchives = 300;
  const fs::path archives = tree_ / "archives";
  fs::create_directories(archives);
  namespace et = platform::engine::testing;
  for (int i = 0; i < kArchives; ++i)
    et::WriteFile(archives / ("a" + std::to_string(i) + ".tar"), et::MakeTar("inner/eicar.com", kEicar));
  const auto left = [&] {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(archives, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  };
  const fs::path root = platform::engine::EngineTempRoot(data_);
  const auto folders = [&] {
    std::set<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
      names.insert(it->path().filename().string());
    return names;
  };
  const fs::path worker = service_.bin() / "norvawp";
  pp::Process scan = Spawn({"SCAN", archives.string(), "/FA", "/AI:DELETE"});
  std::vector<pid_t> killed;
  if (platform::testing::Eventually([&] { return left() <= kArchives - 60 && !WorkersOf(worker).empty(); },
                                    std::chrono::seconds(120))) {
    for (const pid_t pid : WorkersOf(worker)) {
      EXPECT_TRUE(folders().count(std::to_string(pid))) << "the worker's own folder " << pid;
      if (::kill(pid, SIGKILL) == 0) killed.push_back(pid);
    }
  }
  const Outcome o = Finish(scan);
  ASSERT_FALSE(killed.empty()) << o.out << o.err;
  EXPECT_EQ(left(), 0u) << o.out << o.err << ServiceLog();
  // The scan went on in a new worker, which the service started after it
  // removed what the dead one left.
  std::set<std::string> live;
  for (const pid_t pid : WorkersOf(worker)) live.insert(std::to_string(pid));
  for (const pid_t pid : killed) EXPECT_FALSE(folders().count(std::to_string(pid))) << pid;

  // A folder that a worker killed with the service left holds users' data:
  // the next start removes it.
  const fs::path dead = root / "999999999";
  fs::create_directories(dead / "20261225_000000-scantemp.x");
  et::WriteFile(dead / "20261225_000000-scantemp.x" / "member", "extracted");
  StopService();
  StartService();
  EXPECT_TRUE(platform::testing::Eventually([&] { return !fs::exists(dead); }, std::chrono::seconds(60)));
  for (const std::string& name : folders()) {
    std::error_code ec;
    EXPECT_TRUE(fs::exists(fs::path("/proc") / name / "exe", ec)) << "a folder of no running worker: " << name;
  }
}

// Every counter line of a scan's statistics, for one run of each kind over a
// small fixture: each counts what its name says, once per object, a threat
// once by its name.
TEST_F(NorvacliService, EachStatisticsCounterOfAScanCountsWhatItsNameSays) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service runs its workers as root";
  StartService();
  // The sixteen lines in the order they are printed.
  static const char* const kLines[] = {
      "Detected threats",       "Detected infected objects", "Detected suspicious objects", "Not disinfected objects",
      "Not quarantined objects", "Not deleted objects",       "Not processed objects",       "Not backed up objects",
      "Processing errors",      "Disinfected objects",       "Quarantined objects",         "Backed up objects",
      "Deleted objects",        "Password protected objects", "Corrupted objects",          "Processed objects"};
  using Counts = std::array<int, 16>;
  const fs::path mixed = tree_ / "mixed";
  const fs::path named = tree_ / "named";
  for (const fs::path& p : {mixed, named}) fs::create_directories(p);
  namespace et = platform::engine::testing;
  et::WriteFile(mixed / "clean.txt", "nothing to see");
  et::WriteFile(mixed / "eicar.com", kEicar);
  et::WriteFile(mixed / "suspect.txt", "a " + suspect_marker_ + " b");
  et::WriteFile(mixed / "archive.tar", et::MakeTar("inner/eicar.com", kEicar));
  et::WriteFile(named / "clean.txt", "nothing to see");
  et::WriteFile(named / "eicar.com", kEicar);
  const struct {
    const char* name;
    std::vector<std::string> args;
    int code;
    Counts counts;
  } kRuns[] = {
      // A folder of four objects: the archive is one object and its finding
      // the same threat as the file's; the suspicious one is quarantined.
      {"folder",
       {"SCAN", mixed.string(), "/FA", "/AI:REPORT", "/AS:QUARANTINE"},
       256 - 80,
       {2, 2, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 4}},
      // Two files named one by one, with the default choice of files: both
      // are processed.
      {"two files",
       {"SCAN", (named / "clean.txt").string(), (named / "eicar.com").string(), "/AI:REPORT"},
       256 - 80,
       {1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}},
  };
  for (const auto& run : kRuns) {
    SCOPED_TRACE(run.name);
    const Outcome o = Run(run.args);
    EXPECT_EQ(o.code, run.code) << o.out << o.err << ServiceLog();
    for (std::size_t i = 0; i < std::size(kLines); ++i) {
      const std::string line = std::string(kLines[i]) + ": " + std::to_string(run.counts[i]) + "\n";
      EXPECT_NE(o.out.find(line), std::string::npos) << line << o.out;
    }
  }
  EXPECT_FALSE(fs::exists(mixed / "suspect.txt"));
  EXPECT_TRUE(fs::exists(mixed / "eicar.com"));
}

TEST_F(NorvacliService, ADetectionIsMailedOnceAndAnUnreachableServerIsRetriedAndLogged) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service runs its workers as root";
  platform::testing::SmtpTestServer smtp;
  if (!smtp.Available()) GTEST_SKIP() << smtp.Why();
  StartService();
  ASSERT_EQ(service_.Proxy().SetAppSettings(Tarsk::kNotificationSettingsSection,
                                            platform::testing::MailEventsTo(smtp.Port(), 8194)),
            0)
      << ServiceLog();
  const fs::path infected = tree_ / "mailed";
  fs::create_directories(infected);
  platform::engine::testing::WriteFile(infected / "eicar.com", kEicar);
  Outcome o = Run({"SCAN", infected.string(), "/FA", "/AI:REPORT"});
  EXPECT_NE(o.out.find("Detected threats: 1\n"), std::string::npos) << o.out << o.err;
  auto messages = smtp.WaitForMessages(1, std::chrono::seconds(30));
  ASSERT_EQ(messages.size(), 1u) << ServiceLog();
  // Nothing more comes.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_EQ(smtp.Messages().size(), 1u);
  const std::string subject = platform::testing::SmtpTestServer::Subject(messages[0]);
  EXPECT_EQ(subject.rfind("Threat detected: ", 0), 0u) << subject;
  EXPECT_NE(subject.find("EICAR"), std::string::npos) << subject;
  const std::string body = platform::testing::SmtpTestServer::Body(messages[0]);
  EXPECT_NE(body.find(" found in " + (infected / "eicar.com").string() + " (file) on "), std::string::npos) << body;
  EXPECT_EQ(platform::testing::SmtpTestServer::Header(messages[0], "To"), "<admin@example.org>");

  // A server nobody answers at: the mail is tried again, each failure
  // logged, and the failure becomes a notification error event; the service
  // goes on serving meanwhile.
  ASSERT_EQ(service_.Proxy().SetAppSettings(Tarsk::kNotificationSettingsSection, platform::testing::MailEventsTo(1, 8194)),
            0);
  o = Run({"SCAN", infected.string(), "/FA", "/AI:REPORT"});
  EXPECT_NE(o.out.find("Detected threats: 1\n"), std::string::npos) << o.out << o.err;
  EXPECT_TRUE(platform::testing::Eventually(
      [&] { return Trace().find("mail not sent, status 0x8000ffff") != std::string::npos; },
      std::chrono::seconds(60)))
      << Trace().substr(0, 4000);
  const std::string trace = Trace();
  EXPECT_NE(trace.find("the mail server cannot be reached, attempt 1 of 3"), std::string::npos);
  EXPECT_NE(trace.find("the mail server cannot be reached, attempt 2 of 3"), std::string::npos);
  EXPECT_EQ(smtp.Messages().size(), 1u);
}

// A connection to the local endpoint at `path`, bound, with a request of
// the largest size started: its header and 8 bytes of its body. -1 when the
// server refused any of it.
int StartStalledRequest(const std::string& path) {
  namespace rpc = platform::rpc;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  auto send_all = [fd](const rpc::Bytes& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  };
  auto frame = [](rpc::FrameType type, std::uint32_t length, const rpc::Bytes& body) {
    const auto head = rpc::EncodeFrameHeader(type, length, 1);
    rpc::Bytes out(head.begin(), head.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  rpc::Writer bind;
  rpc::BindBody body;
  body.association = platform::Uuid::Create();
  rpc::Encode(bind, body);
  std::uint8_t ack[rpc::kFrameHeaderSize + 4] = {};
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      !send_all(frame(rpc::FrameType::kBind, static_cast<std::uint32_t>(bind.buf().size()), bind.buf())) ||
      ::recv(fd, ack, sizeof ack, MSG_WAITALL) != static_cast<ssize_t>(sizeof ack) ||
      ack[rpc::kFrameHeaderSize] != 0 ||
      !send_all(frame(rpc::FrameType::kRequest, 16u << 20, rpc::Bytes(8, 0)))) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// As `uid`, holds `count` stalled requests (StartStalledRequest) on the
// service's control endpoint, each started again as soon as the service
// closes its connection. Writes 'h' to `told` once all are held and 'c' for
// each connection the service closed; ends when `stop` closes.
int HoldStalledRequests(uid_t uid, int count, int told, int stop) {
  if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) return 1;
  std::string path;
  if (platform::rpc::EndpointPath(L"norva_tarsk_bl", path) != 0) return 2;
  std::vector<pollfd> fds;
  for (int i = 0; i < count; ++i) fds.push_back({StartStalledRequest(path), POLLIN, 0});
  for (const pollfd& p : fds) {
    if (p.fd < 0) return 3;
  }
  if (::write(told, "h", 1) != 1) return 4;
  fds.push_back({stop, POLLIN, 0});
  for (;;) {
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return 5;
    if (fds.back().revents != 0) return 0;
    for (int i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      char buf[256];
      if (::recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT) > 0) continue;
      ::close(fds[i].fd);
      if (::write(told, "c", 1) != 1) return 4;
      fds[i].fd = StartStalledRequest(path);
      if (fds[i].fd < 0) return 3;
    }
  }
}

// Reads `count` bytes `want` from `fd` (others are passed over) within two
// minutes; false when they did not come.
bool ReadTold(int fd, char want, int count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (count > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char c = 0;
    if (::read(fd, &c, 1) != 1) return false;
    if (c == want) --count;
  }
  return true;
}

// Users who hold all they may of the service's control endpoint: four
// requests of 16 MiB each (what one user may be receiving at once) whose
// bodies stop after 8 bytes, started again whenever the service closes one.
struct HoldingUsers {
  const char* name;
  int users;
  // The rights the service's access list grants each of them (0: none).
  std::uint32_t rights;
  // The service's call memory budget in MiB (NORVA_CALL_MEMORY_MIB; 0: the
  // default, 256).
  int budget_mib;
};

void PrintTo(const HoldingUsers& users, std::ostream* os) { *os << users.name; }

class NorvacliKeptShare : public NorvacliService, public ::testing::WithParamInterface<HoldingUsers> {};

// Together the users claim the whole of the service's memory budget; the
// part of it kept for the administrators stays theirs: an administrator's
// `norvacli TASK` (not root) and root's still run, at least 9 times in 10,
// and the service closes the stalled requests within its frame time-out.
// Four users without any right at the default budget; two users who may
// only read (the read right granted to every user, so that their trays show
// the product's state), each holding an account's share of a budget of 128
// MiB.
TEST_P(NorvacliKeptShare, UsersHoldingAllTheyCanLeaveAdministratorsTheirCalls) {
  const std::string why = platform::testing::LocalAccount::Unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  const HoldingUsers& param = GetParam();
  const platform::testing::LocalAccount admin("cliadm", "Adm1n-console");
  if (param.budget_mib != 0) service_.environment()["NORVA_CALL_MEMORY_MIB"] = std::to_string(param.budget_mib);
  StartService();
  // The service made its administrators group at its start.
  platform::testing::CommandOutput("usermod -aG " + platform::text::ToUtf8(group_) + " " + admin.name());
  const passwd* pw = ::getpwnam(admin.name().c_str());
  ASSERT_NE(pw, nullptr);
  const std::vector<std::string> as_admin{"/usr/bin/setpriv", "--reuid=" + std::to_string(pw->pw_uid),
                                          "--regid=" + std::to_string(pw->pw_gid), "--init-groups"};
  std::vector<uid_t> uids;
  for (int i = 0; i < param.users; ++i) uids.push_back(65534 - 1 - static_cast<uid_t>(i));
  if (param.rights != 0) {
    const group* admins = ::getgrnam(platform::text::ToUtf8(group_).c_str());
    ASSERT_NE(admins, nullptr);
    std::ostringstream sddl;
    sddl << "D:(A;;0xf03fe;;;SY)(A;;0xf03fe;;;S-1-22-2-" << admins->gr_gid << ")";
    for (const uid_t uid : uids) sddl << "(A;;0x" << std::hex << param.rights << std::dec << ";;;S-1-22-1-" << uid << ")";
    const std::string text = sddl.str();
    ASSERT_EQ(service_.Proxy().SetUserRights(std::vector<std::uint8_t>(text.begin(), text.end())), 0);
  }
  ASSERT_EQ(Run({"TASK"}, as_admin).code, 0) << "the administrator's calls before the attack";

  int told[2], stop[2];
  ASSERT_EQ(::pipe2(told, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
  constexpr int kRequests = 4;  // a user may be receiving 64 MiB
  std::vector<std::unique_ptr<platform::testing::ForkedChild>> users;
  for (const uid_t uid : uids) {
    users.push_back(std::make_unique<platform::testing::ForkedChild>([&, uid] {
      ::close(told[0]);
      ::close(stop[1]);
      return HoldStalledRequests(uid, kRequests, told[1], stop[0]);
    }));
    ASSERT_TRUE(users.back()->forked()) << users.back()->why();
  }
  ::close(told[1]);
  ::close(stop[0]);
  for (auto& user : users) user->Start();
  EXPECT_TRUE(ReadTold(told[0], 'h', param.users)) << "the users' requests were not all started";

  constexpr int kTries = 10;
  int admin_ok = 0, root_ok = 0;
  std::string failed;
  for (int i = 0; i < kTries; ++i) {
    const Outcome o = Run({"TASK"}, as_admin);
    if (o.code == 0) {
      ++admin_ok;
    } else {
      failed = o.err;
    }
    if (Run({"TASK"}).code == 0) ++root_ok;
  }
  EXPECT_GE(admin_ok, kTries * 9 / 10) << failed;
  EXPECT_GE(root_ok, kTries * 9 / 10);
  EXPECT_TRUE(ReadTold(told[0], 'c', param.users * kRequests)) << "stalled requests were not closed";

  ::close(stop[1]);
  for (auto& user : users) EXPECT_EQ(user->Wait(), 0);
  ::close(told[0]);
}

constexpr HoldingUsers kHoldingUsers[] = {
    {"WithoutAnyRight", 4, 0, 0},
    // Generic read: status and statistics, reports, settings, the access list.
    {"WithTheReadRightOnly", 2, 0x20288, 128},
};
INSTANTIATE_TEST_SUITE_P(Users, NorvacliKeptShare, ::testing::ValuesIn(kHoldingUsers),
                         [](const ::testing::TestParamInfo<HoldingUsers>& info) { return info.param.name; });

TEST_F(NorvacliService, InterruptCancelsTheScanAndRefusedUsersSeeAccessDenied) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service runs its workers as root";
  StartService();

  // Enough to keep a scan busy for a while.
  const fs::path big = tree_ / "big";
  fs::create_directories(big);
  // Many objects rather than much data: a scan spends its time per object.
  const std::string filler(512, 'x');
  for (int d = 0; d < 120; ++d) {
    const fs::path folder = big / ("d" + std::to_string(d));
    fs::create_directories(folder);
    for (int i = 0; i < 500; ++i) platform::engine::testing::WriteFile(folder / ("f" + std::to_string(i)), filler);
  }
  pp::Process cli = Spawn({"SCAN", big.string(), "/FA"});
  ASSERT_TRUE(platform::testing::Eventually(
      [&] { return ReadWholeFile(root_.path() / "cli.out").find("progress") != std::string::npos; },
      std::chrono::seconds(60)))
      << ReadWholeFile(root_.path() / "cli.out") << ReadWholeFile(root_.path() / "cli.err") << ServiceLog();
  ASSERT_EQ(cli.Signal(SIGINT), 0);
  const Outcome o = Finish(cli);
  EXPECT_EQ(o.code, 1) << o.out << o.err;
  EXPECT_NE(o.out.find("process cancelled"), std::string::npos) << o.out;
  // Stopped before it was through.
  const std::size_t processed = o.out.find("Processed objects: ");
  ASSERT_NE(processed, std::string::npos) << o.out;
  EXPECT_LT(std::stoi(o.out.substr(processed + 19)), 60000) << o.out;

  // Another user: the service refuses the registration.
  const Outcome refused = Run({"SCAN", big.string()},
                              {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
  EXPECT_EQ(refused.code, 256 - 3) << refused.out << refused.err;
  EXPECT_NE(refused.err.find("Access denied"), std::string::npos) << refused.err;

  // No service: -2 and its message.
  StopService();
  const Outcome down = Run({"SCAN", big.string()});
  EXPECT_EQ(down.code, 256 - 2);
  EXPECT_EQ(down.err, "Service unavailable\n");
}

TEST_F(NorvacliService, DamagedFilesMissingRootsAndHostileNames) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service runs its workers as root";
  // A garbage task report and a garbage quarantine database: the service
  // starts, keeps them aside and writes new ones.
  const std::string garbage = "garbage, no database " + std::string(3000, 'g');
  fs::create_directories(data_ / "Reports");
  fs::create_directories(data_ / "Quarantine");
  platform::engine::testing::WriteFile(data_ / "Reports" / "tasks.rpt", garbage);
  platform::engine::testing::WriteFile(data_ / "Quarantine" / "quarantine.db", garbage);
  StartService();
  auto aside = [&](const fs::path& folder, const std::string& name) {
    std::string kept;
    for (const auto& e : fs::directory_iterator(folder))
      if (e.path().filename().string().rfind(name + ".damaged-", 0) == 0 &&
          e.path().filename().string().find("-wal") == std::string::npos)
        kept = ReadWholeFile(e.path());
    return kept;
  };

  // A name holding a line break and a byte that is no UTF-8, and a root that
  // does not exist.
  const fs::path hostile = tree_ / "hostile";
  fs::create_directories(hostile);
  const std::string name = "a\n00:00:00\tforged\xff.com";
  platform::engine::testing::WriteFile(hostile / name, kEicar);
  const fs::path report = root_.path() / "hostile.log";
  Outcome o = Run({"SCAN", hostile.string(), "/FA", "/AI:REPORT", "/W:" + report.string()});
  EXPECT_EQ(o.code, 256 - 80) << o.out << o.err << ServiceLog();
  const std::wstring text = ReportText(report);
  EXPECT_NE(text.find(platform::text::FromUtf8(hostile.string()) + L"/a\\x0a00:00:00\\x09forged\\xff.com\t"),
            std::wstring::npos)
      << platform::text::ToUtf8(platform::text::EscapeForLine(text));
  for (const wchar_t c : text) EXPECT_FALSE(c >= 0xD800 && c <= 0xDFFF) << "a lone surrogate";
  EXPECT_EQ(aside(data_ / "Reports", "tasks.rpt"), garbage);

  const fs::path missing = tree_ / "missing";
  const fs::path missingReport = root_.path() / "missing.log";
  o = Run({"SCAN", missing.string(), "/W:" + missingReport.string()});
  EXPECT_EQ(o.code, 256 - 83) << o.out << o.err;
  EXPECT_NE(platform::text::ToUtf8(ReportText(missingReport)).find(missing.string() + "\t"), std::string::npos);
  // The console names what is missing, beside what exists.
  o = Run({"SCAN", missing.string(), hostile.string(), "/AI:REPORT"});
  EXPECT_EQ(o.code, 256 - 80) << o.out << o.err;
  EXPECT_NE(o.err.find(missing.string() + ": Object not processed: Reason: the object does not exist"), std::string::npos)
      << o.err;
  EXPECT_EQ(o.err.find(hostile.string() + ":"), std::string::npos) << o.err;
  o = Run({"SCAN", missing.string()});
  EXPECT_EQ(o.code, 256 - 83) << o.out << o.err;
  EXPECT_NE(o.err.find(missing.string() + ": Object not processed: Reason: the object does not exist"), std::string::npos)
      << o.err;
  EXPECT_NE(o.out.find("Not processed objects: 1\n"), std::string::npos) << o.out;
  // A link that loops, to itself or through another, exists but leads to no
  // object: a line that says it is a link, the same code, no processing error.
  fs::create_symlink(tree_ / "loop", tree_ / "loop");
  fs::create_symlink(tree_ / "ping", tree_ / "pong");
  fs::create_symlink(tree_ / "pong", tree_ / "ping");
  for (const fs::path& looping : {tree_ / "loop", tree_ / "ping"}) {
    SCOPED_TRACE(looping.string());
    o = Run({"SCAN", looping.string()});
    EXPECT_EQ(o.code, 256 - 83) << o.out << o.err;
    EXPECT_NE(o.err.find(looping.string() + ": Object not processed: Reason: the object is a symbolic link"),
              std::string::npos)
        << o.err;
    EXPECT_EQ(o.err.find("does not exist"), std::string::npos) << o.err;
    EXPECT_NE(o.out.find("Not processed objects: 1\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("Processing errors: 0\n"), std::string::npos) << o.out;
  }

  // The quarantine works on its new database.
  platform::engine::testing::WriteFile(hostile / "suspect.txt", "a " + suspect_marker_ + " b");
  o = Run({"SCAN", (hostile / "suspect.txt").string(), "/FA", "/AS:QUARANTINE"});
  EXPECT_EQ(o.code, 256 - 81) << o.out << o.err;
  EXPECT_NE(o.out.find("Quarantined objects: 1\n"), std::string::npos) << o.out;
  EXPECT_EQ(aside(data_ / "Quarantine", "quarantine.db"), garbage);
}

// A run whose report the service cannot write ends with a line that says so
// and keeps the code its scan earned; a run whose report is written says
// nothing more.
TEST_F(NorvacliService, ARunWhoseReportCannotBeWrittenSaysSo) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service runs its workers as root";
  StartService();
  const std::string unwritten = "the service could not write the task's report.";
  const fs::path clean = tree_ / "clean";
  fs::create_directories(clean);
  platform::engine::testing::WriteFile(clean / "a.txt", "plain");
  const fs::path infected = tree_ / "infected";
  fs::create_directories(infected);
  platform::engine::testing::WriteFile(infected / "eicar.com", kEicar);

  Outcome o = Run({"SCAN", clean.string(), "/FA"});
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_NE(o.out.find("process completed"), std::string::npos) << o.out;
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out.find(unwritten), std::string::npos) << o.out;

  // A folder where the task report should be: no run can be written into it
  // (it is no damaged file that could be set aside).
  const fs::path reports = data_ / "Reports";
  for (const char* name : {"tasks.rpt", "tasks.rpt-wal", "tasks.rpt-shm"}) {
    std::error_code ignored;
    fs::rename(reports / name, root_.path() / name, ignored);
  }
  fs::create_directories(reports / "tasks.rpt");

  struct Case {
    fs::path tree;
    int code;
    const char* infected;  // the counter's line
  };
  for (const Case& c : {Case{clean, 0, "Detected threats: 0\n"}, Case{infected, 256 - 80, "Detected threats: 1\n"}}) {
    SCOPED_TRACE(c.tree.string());
    o = Run({"SCAN", c.tree.string(), "/FA", "/AI:REPORT"});
    EXPECT_NE(o.out.find("process completed"), std::string::npos) << o.out;
    EXPECT_NE(o.err.find("ERROR! "), std::string::npos) << o.err;
    EXPECT_NE(o.err.find(unwritten), std::string::npos) << o.err;
    // The service keeps a finished run's statistics after it let the run
    // go, so the code and the counters come from them although the report
    // could not be written: never "unknown" (-99) nor "nothing found".
    EXPECT_EQ(o.code, c.code) << o.out << o.err << ServiceLog();
    EXPECT_NE(o.out.find("Processed objects: 1\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find(c.infected), std::string::npos) << o.out;
  }
  EXPECT_TRUE(fs::is_directory(reports / "tasks.rpt"));
}

}  // namespace

namespace {

namespace fsf = platform::fsfilter;
namespace S = Tarsk::Settings;

// The utility's real-time protection commands on a tmpfs of the test's own
// (in a mount namespace private to this test process, which the service and
// its workers inherit).
class NorvacliProtection : public NorvacliService {
 protected:
  void SetUp() override {
    skip_ = fsf::testing::WhyNoInterception();
    if (!skip_.empty()) return;
    ::chmod(root_.path().c_str(), 0755);
    mount_ = std::make_unique<fsf::testing::TmpfsMount>(root_.str());
    if (!mount_->mounted()) {
      skip_ = "no test mount: " + mount_->why();
      return;
    }
    NorvacliService::SetUp();
    ASSERT_TRUE(service_.Stage(NORVARTP));
    ASSERT_TRUE(service_.Stage(NORVASCM));
    ASSERT_TRUE(service_.Stage(NORVASCD_PROGRAM));
  }
  void TearDown() override {
    if (skip_.empty()) NorvacliService::TearDown();
    if (dispatcher_) {
      dispatcher_.Signal(SIGTERM);
      pp::ExitStatus status;
      EXPECT_TRUE(dispatcher_.Wait(30000, &status));
      EXPECT_TRUE(status.exited && status.code == 0);
      ::unsetenv("NORVA_CONFIG_DIR");
    }
  }

  // Registers the script-check dispatcher as a service in the service's
  // registry file and starts it, as its unit does.
  void StartDispatcher() {
    const std::string program = (service_.bin() / "norvascd").string();
    pp::SpawnOptions options;
    options.environment = service_.environment();
    options.null_input = true;
    options.output_file = (root_.path() / "norvascd.out").string();
    pp::Process registration;
    ASSERT_EQ(pp::Spawn(program, {program, "-Service"}, options, registration), 0);
    pp::ExitStatus status;
    ASSERT_TRUE(registration.Wait(30000, &status));
    ASSERT_TRUE(status.exited && status.code == 0);
    ASSERT_EQ(pp::Spawn(program, {program, "--foreground"}, options, dispatcher_), 0);
    ASSERT_TRUE(platform::testing::Eventually([] {
      platform::rpc::PeerIdentity who;
      return platform::rpc::QueryServerIdentity(L"com.norvascd", who) == 0 &&
             platform::rpc::QueryServerIdentity(Tarsk::Rpc::kScriptDispatcherEndpoint, who) == 0;
    })) << ReadWholeFile(root_.path() / "norvascd.out");
    // Script hosts find it through the class registration.
    ::setenv("NORVA_CONFIG_DIR", service_.config().c_str(), 1);
  }

  // The events the script-checking task's reports hold for `url`.
  std::vector<std::int32_t> ScriptEventsReported(const std::wstring& url) {
    std::vector<std::int32_t> events;
    for (const auto& row : RowsReported(4098)) {
      if (row.objname == url) events.push_back(row.evttype);
    }
    return events;
  }

  // The stored file protection task watches the test mount only and
  // reports (and denies) what it finds.
  void ProtectTheMount() {
    S::OasSettings settings;
    S::OasSettings::ScanArea area;
    area.AreaType = 3;  // a folder
    area.AreaName = platform::text::FromUtf8(mount_->path());
    area.ScanSettings.InfectedFirstAction.ActionType = 4;  // report only
    area.ScanSettings.InfectedSecondAction.ActionType = 4;
    settings.ScanScope.value.push_back(area);
    const auto container = Quenta::Serialization::StlDTree::CreateContainer();
    S::TaskSettingsHolder<S::OasSettings>(settings).SaveFull(*container);
    const platform::Uuid rtp{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
    ASSERT_EQ(service_.Proxy().SetPersistentTaskSettings(rtp, 4097,
                                                         Quenta::Serialization::StlDTree::ToBinary(*container)),
              0)
        << ServiceLog();
    service_.DropProxy();
  }

  // The service started with its file protection task watching the test
  // mount, which holds the EICAR test file: that file's name.
  std::string StartWithTheMountProtected() {
    const std::string eicar = mount_->File("eicar.com");
    fsf::testing::WriteFile(eicar, kEicar);
    StartService();
    ProtectTheMount();
    return eicar;
  }

  std::string skip_;
  std::unique_ptr<fsf::testing::TmpfsMount> mount_;
  pp::Process dispatcher_;
};

TEST_F(NorvacliProtection, RtpTurnsProtectionOnAndOffAndTaskFollowsIt) {
  if (!skip_.empty()) GTEST_SKIP() << "fanotify permission events are not available here: " << skip_;
  const std::string eicar = StartWithTheMountProtected();
  ASSERT_FALSE(HasFailure());

  // The list: the stored tasks by their aliases, nothing running.
  Outcome o = Run({"TASK"});
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_NE(o.out.find("\non-access "), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("\n" + std::string(79, '-') + "\n"), std::string::npos) << o.out;
  o = Run({"TASK", "on-access", "/STATE"});
  EXPECT_EQ(o.code, 401 % 256) << o.out << o.err;
  EXPECT_NE(o.out.find("on-access: task is not running\n"), std::string::npos) << o.out;
  EXPECT_EQ(fsf::testing::OpenInChild(eicar), 0);

  // File protection, then script checking, whose checker registers with
  // the script-check dispatcher and judges the scripts script hosts put to it.
  StartDispatcher();
  ASSERT_FALSE(HasFailure());
  o = Run({"RTP", "/START"});
  EXPECT_EQ(o.code, 0) << o.out << o.err << ServiceLog();
  EXPECT_NE(o.out.find("script-checker: task is starting...\nscript-checker: task is running\n"), std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("on-access: task is starting...\non-access: task is running\n"), std::string::npos)
      << o.out << o.err << ServiceLog();
  EXPECT_EQ(fsf::testing::OpenInChild(eicar), EPERM) << ServiceLog();
  // A script host's view: the checker of the real-time worker registered.
  std::unique_ptr<Tarsk::Rpc::ScriptDispatcherClient> host;
  ASSERT_EQ(Tarsk::Rpc::ScriptDispatcherClient::Create(host), 0);
  EXPECT_TRUE(platform::testing::Eventually([&] {
    std::int16_t ready = 0;
    return host->IsReady(ready) == 0 && ready == -1;
  }));
  Tarsk::Rpc::ScriptRequestInfo script;
  script.processName = L"cscript";
  script.processId = static_cast<std::uint32_t>(::getpid());
  script.languageName = L"JScript";
  script.url = L"file:///srv/share/eicar.js";
  for (const char c : std::string(kEicar)) script.script.push_back(static_cast<unsigned char>(c));
  std::int32_t verdict = 0;
  EXPECT_EQ(host->CheckScript(script, verdict), 0);
  EXPECT_EQ(verdict, Tarsk::Rpc::kScriptDeny) << ServiceLog();
  script.url = L"file:///srv/share/run.js";
  script.script.assign(12, u'x');
  EXPECT_EQ(host->CheckScript(script, verdict), 0);
  EXPECT_EQ(verdict, Tarsk::Rpc::kScriptAllow) << ServiceLog();
  // The task's report: the script blocked (8214), the other allowed (8213).
  using Events = std::vector<std::int32_t>;
  EXPECT_TRUE(platform::testing::Eventually(
      [&] { return ScriptEventsReported(L"file:///srv/share/eicar.js") == Events{8214}; }, std::chrono::seconds(20)))
      << ServiceLog();
  EXPECT_TRUE(platform::testing::Eventually(
      [&] { return ScriptEventsReported(L"file:///srv/share/run.js") == Events{8213}; }, std::chrono::seconds(20)));
  // Each counter of the two runs so far counts what its name says: one
  // detected file denied once (reported only), one script blocked of two.
  // (The on-access count of objects processed also holds those of the scan
  // of active threats the task runs at its start.)
  const struct {
    const char* task;
    std::vector<std::string> lines;
  } kStatistics[] = {
      {"on-access",
       {"Detected threats: 1\n", "Detected infected objects: 1\n", "Detected suspicious objects: 0\n",
        "Not quarantined objects: 0\n", "Not processed objects: 0\n", "Processing errors: 0\n",
        "Quarantined objects: 0\n", "Deleted objects: 0\n"}},
      {"script-checker",
       {"Blocked scripts: 1\n", "Detected infected objects: 1\n", "Detected suspicious objects: 0\n",
        "Processed objects: 2\n"}},
  };
  for (const auto& t : kStatistics) {
    SCOPED_TRACE(t.task);
    o = Run({"TASK", t.task, "/STATISTICS"});
    EXPECT_EQ(o.code, 0) << o.out << o.err;
    for (const std::string& line : t.lines) EXPECT_NE(o.out.find(line), std::string::npos) << line << o.out;
  }
  o = Run({"TASK", "script-checker", "/STATE"});
  EXPECT_EQ(o.code, 402 % 256) << o.out << o.err;
  o = Run({"TASK", "ON-ACCESS", "/STATE"});
  EXPECT_EQ(o.code, 402 % 256) << o.out << o.err;
  o = Run({"TASK", "on-access", "/START"});
  EXPECT_EQ(o.code, 256 - 6) << o.out << o.err;
  EXPECT_NE(o.out.find("on-access: task is already running."), std::string::npos) << o.out;

  // Paused: not protecting; resumed: protecting again.
  o = Run({"TASK", "on-access", "/PAUSE"});
  EXPECT_EQ(o.code, 0) << o.out << o.err << ServiceLog();
  o = Run({"TASK", "00000000-0000-0000-0000-000000000001", "/STATE"});
  EXPECT_EQ(o.code, 403 % 256) << o.out << o.err;
  EXPECT_EQ(fsf::testing::OpenInChild(eicar), 0);
  o = Run({"TASK", "on-access", "/RESUME"});
  EXPECT_EQ(o.code, 0) << o.out << o.err << ServiceLog();
  EXPECT_EQ(fsf::testing::OpenInChild(eicar), EPERM);

  // The filter's cache reset through its port.
  o = Run({"FBRESET"});
  EXPECT_EQ(o.code, 0) << o.out << o.err << ServiceLog();
  EXPECT_NE(o.out.find("Resetting...\nReset completed successfully.\n"), std::string::npos) << o.out;
  EXPECT_EQ(fsf::testing::OpenInChild(eicar), EPERM);

  // Another user may not stop it.
  o = Run({"RTP", "/STOP"}, {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
  EXPECT_EQ(o.code, 256 - 3) << o.out << o.err;
  EXPECT_EQ(fsf::testing::OpenInChild(eicar), EPERM);

  o = Run({"RTP", "/STOP"});
  EXPECT_NE(o.out.find("on-access: task is stopping...\non-access: task is stopped\n"), std::string::npos)
      << o.out << o.err << ServiceLog();
  EXPECT_NE(o.out.find("script-checker: task is stopping...\nscript-checker: task is stopped\n"), std::string::npos)
      << o.out << o.err << ServiceLog();
  EXPECT_EQ(o.code, 0) << "both stopped\n" << o.out << o.err;
  EXPECT_TRUE(platform::testing::Eventually([&] { return fsf::testing::OpenInChild(eicar) == 0; },
                                         std::chrono::seconds(10)));
  o = Run({"TASK", "on-access", "/STOP"});
  EXPECT_EQ(o.code, 256 - 6) << o.out << o.err;

  // No such task.
  o = Run({"TASK", "no-such-task", "/START"});
  EXPECT_EQ(o.code, 256 - 4);
  EXPECT_EQ(o.err, "ERROR! no-such-task: task starting failed.\nTask not found.\n");

  // Without a filter: the reset fails.
  o = Run({"FBRESET"});
  EXPECT_EQ(o.code, 256 - 99) << o.out << o.err;
  EXPECT_EQ(o.err, "ERROR! Reset is failed.\n");
}

// With no script-check dispatcher the script checker cannot start: RTP
// /START starts file protection, names the task that failed and the
// dispatcher it needs, and ends with "Unexpected error" (-99). The checker
// does not start by itself when the dispatcher comes; started again, it
// starts (file protection runs already: -6).
// The table of the rights each command needs in operations.md is the table
// the utility decides by, row for row.
TEST(NorvacliRights, TheDocumentedTableIsTheOneTheUtilityDecidesBy) {
  std::istringstream doc(ReadWholeFile(NORVA_OPERATIONS_DOC));
  std::string line;
  bool inTable = false;
  std::vector<std::pair<std::string, std::uint32_t>> documented;
  while (std::getline(doc, line)) {
    if (line == "| Command | Rights (all of them) |") {
      inTable = true;
      continue;
    }
    if (!inTable || line.rfind("|---", 0) == 0) continue;
    if (line.rfind("| ", 0) != 0 || line.size() < 4) break;
    const std::string cells = line.substr(2, line.size() - 4);
    const auto between = cells.find(" | ");
    ASSERT_NE(between, std::string::npos) << line;
    const std::string rights = cells.substr(between + 3);
    std::uint32_t value = shell::kNoServiceRight;
    if (rights == "any one right")
      value = shell::kAnyRight;
    else if (rights.rfind("0x", 0) == 0)
      value = static_cast<std::uint32_t>(std::stoul(rights, nullptr, 16));
    documented.emplace_back(cells.substr(0, between), value);
  }
  const auto table = shell::CommandRightsTable();
  ASSERT_EQ(documented.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(documented[i].first, table[i].command) << i;
    EXPECT_EQ(documented[i].second, table[i].rights) << std::hex << table[i].command;
  }
}

// Each command runs for an account that the access list grants exactly the
// rights the command needs, and ends "Access denied" (253) for one holding
// one right fewer, leaving every task as it was: nothing prepared, started,
// paused or stopped. An account that may not read the reports follows its
// scans and tasks all the same, but no event naming a file reaches it.
TEST_F(NorvacliProtection, EachCommandRunsWithTheRightsItNeedsAndIsRefusedWithOneFewer) {
  if (!skip_.empty()) GTEST_SKIP() << "fanotify permission events are not available here: " << skip_;
  StartWithTheMountProtected();
  StartDispatcher();
  ASSERT_FALSE(HasFailure());
  const fs::path infected = tree_ / "infected";
  fs::create_directories(infected);
  platform::engine::testing::WriteFile(infected / "eicar.com", kEicar);
  // An account of its own, without groups, and a folder it may write.
  const uid_t uid = 65534 - 21;
  const fs::path own = root_.path() / "own";
  const std::vector<std::string> as_account = AsAccount(uid, own);
  ASSERT_FALSE(HasFailure());
  auto grant = [&](std::uint32_t rights) { Grant(uid, rights); };
  // The on-access task's state as root sees it: 145 not running, 146
  // running, 147 paused; and whether any task waits, prepared to start.
  auto state = [&] { return Run({"TASK", "on-access", "/STATE"}).code; };
  auto prepared = [&] { return Run({"TASK"}).out.find("Prepared to start") != std::string::npos; };
  const std::string update = "http://127.0.0.1:1/";
  const int rootUpdate = Run({"UPDATE", update}).code;
  const int rootRollback = Run({"ROLLBACK"}).code;
  const std::string exported = (own / "settings.xml").string();

  // A file the scans that may delete it find; TRACE and DUMP found off.
  const fs::path doomed = tree_ / "doomed";
  fs::create_directories(doomed);
  auto threat = [&] { platform::engine::testing::WriteFile(doomed / "eicar.com", kEicar); };
  threat();
  const std::string traces = (root_.path() / "trace").string();
  fs::create_directories(traces);
  ASSERT_EQ(Run({"TRACE", "/OFF"}).code, 256 - 6);
  ASSERT_EQ(Run({"DUMP", "/OFF"}).code, 256 - 6);
  // The critical areas as the service's stored task has them: a small
  // folder holding the sample.
  NarrowCriticalAreas();
  ASSERT_FALSE(HasFailure());
  const int rootCritical = Run({"SCANCRITICAL"}).code;
  EXPECT_EQ(rootCritical, 176) << "the sample found";

  // An output file of the account's that a refused command leaves byte for
  // byte, and a name it does not create.
  const std::string notes = (own / "notes.txt").string();
  const std::string fresh = (own / "new.txt").string();
  const std::string kNotes = "Notes kept across scans.\r\n";
  struct Step {
    const char* what;
    std::vector<std::string> args;
    std::uint32_t rights;
    int code;   // the exit status
    int after;  // the on-access task's state afterwards
  };
  const std::vector<Step> steps = {
      {"list, any right", {"TASK"}, 0x200, 0, 145},
      {"list, no right", {"TASK"}, 0, 253, 145},
      {"start without control", {"TASK", "on-access", "/START"}, 0x200, 253, 145},
      {"start", {"TASK", "on-access", "/START"}, 0x2, 0, 146},
      {"state, any right", {"TASK", "on-access", "/STATE"}, 0x200, 146, 146},
      {"statistics without status", {"TASK", "on-access", "/STATISTICS"}, 0x2, 253, 146},
      {"statistics", {"TASK", "on-access", "/STATISTICS"}, 0x200, 0, 146},
      {"pause without control", {"TASK", "on-access", "/PAUSE"}, 0x200, 253, 146},
      {"pause", {"TASK", "on-access", "/PAUSE"}, 0x2, 0, 147},
      {"resume without control", {"TASK", "on-access", "/RESUME"}, 0x200, 253, 147},
      {"resume", {"TASK", "on-access", "/RESUME"}, 0x2, 0, 146},
      {"stop without control", {"TASK", "on-access", "/STOP"}, 0x200, 253, 146},
      {"stop", {"TASK", "on-access", "/STOP"}, 0x2, 0, 145},
      {"protection on without control", {"RTP", "/START"}, 0x200, 253, 145},
      {"protection on", {"RTP", "/START"}, 0x2, 0, 146},
      {"protection off without control", {"RTP", "/STOP"}, 0x200, 253, 146},
      {"protection off", {"RTP", "/STOP"}, 0x2, 0, 145},
      {"scan without control", {"SCAN", infected.string(), "/FA", "/W:" + notes}, 0x210, 253, 145},
      {"scan without creating tasks", {"SCAN", infected.string(), "/FA", "/W:" + notes}, 0x202, 253, 145},
      {"scan without creating tasks, a new output file", {"SCAN", infected.string(), "/FA", "/W:" + fresh}, 0x202,
       253, 145},
      {"scan without status", {"SCAN", infected.string(), "/FA", "/W:" + fresh}, 0x012, 253, 145},
      {"scan", {"SCAN", infected.string(), "/FA", "/W:" + (own / "scan.log").string()}, 0x212, 176, 145},
      {"deleting scan without status", {"SCAN", doomed.string(), "/FA", "/AI:DELETE"}, 0x012, 253, 145},
      {"deleting scan without control", {"SCAN", doomed.string(), "/FA", "/AI:DELETE"}, 0x210, 253, 145},
      {"deleting scan without creating tasks", {"SCAN", doomed.string(), "/FA", "/AI:DELETE", "/W:" + notes}, 0x202,
       253, 145},
      {"deleting scan", {"SCAN", doomed.string(), "/FA", "/AI:DELETE"}, 0x212, 176, 145},
      {"critical areas without status", {"SCANCRITICAL", "/W:" + notes}, 0x002, 253, 145},
      {"critical areas without control", {"SCANCRITICAL", "/W:" + fresh}, 0x200, 253, 145},
      {"critical areas", {"SCANCRITICAL"}, 0x202, rootCritical, 145},
      {"statistics of a stopped task without status", {"TASK", "on-access", "/STATISTICS"}, 0x2, 253, 145},
      {"trace off without changing settings", {"TRACE", "/OFF"}, 0x8, 253, 145},
      {"trace off without reading settings", {"TRACE", "/OFF"}, 0x4, 253, 145},
      {"trace off", {"TRACE", "/OFF"}, 0xC, 256 - 6, 145},
      {"trace on without changing settings", {"TRACE", "/ON", "/F:" + traces}, 0x8, 253, 145},
      {"trace on", {"TRACE", "/ON", "/F:" + traces}, 0xC, 0, 145},
      {"trace off again", {"TRACE", "/OFF"}, 0xC, 0, 145},
      {"dump off without changing settings", {"DUMP", "/OFF"}, 0x8, 253, 145},
      {"dump off", {"DUMP", "/OFF"}, 0xC, 256 - 6, 145},
      {"dump on without changing settings", {"DUMP", "/ON", "/F:" + traces}, 0x8, 253, 145},
      {"dump on", {"DUMP", "/ON", "/F:" + traces}, 0xC, 0, 145},
      {"dump off again without changing settings", {"DUMP", "/OFF"}, 0x8, 253, 145},
      {"dump off again", {"DUMP", "/OFF"}, 0xC, 0, 145},
      {"update without control", {"UPDATE", update, "/W:" + notes}, 0x010, 253, 145},
      {"update without creating tasks", {"UPDATE", update, "/W:" + notes}, 0x002, 253, 145},
      {"update without creating tasks, a new output file", {"UPDATE", update, "/W:" + fresh}, 0x002, 253, 145},
      {"update", {"UPDATE", update}, 0x012, rootUpdate, 145},
      {"rollback without control", {"ROLLBACK"}, 0x200, 253, 145},
      {"rollback", {"ROLLBACK"}, 0x002, rootRollback, 145},
      {"export without the access list", {"EXPORT", exported}, 0x8, 253, 145},
      {"export", {"EXPORT", exported}, 0x20008, 0, 145},
      {"import without tasks", {"IMPORT", exported}, 0x40004, 253, 145},
      {"import without the access list", {"IMPORT", exported}, 0x14, 253, 145},
      {"import", {"IMPORT", exported}, 0x40014, 0, 145},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    grant(step.rights);
    PlantCriticalSample();
    platform::engine::testing::WriteFile(notes, kNotes);
    ASSERT_EQ(::chown(notes.c_str(), uid, 65534), 0);
    fs::remove(fresh);
    const Outcome o = Run(step.args, as_account);
    EXPECT_EQ(o.code, step.code) << o.out << o.err;
    const std::string what = step.what;
    if (step.code == 253) {
      // The refusal alone: no line of work begun ("task is stopping...",
      // "task failed", progress, "already OFF").
      // (The utility's own trace file, in a folder the account may not
      // write, says so first through the logging library.)
      std::string said;
      std::istringstream lines(o.err);
      for (std::string l; std::getline(lines, l);) {
        if (l.rfind("log4cplus:", 0) != 0) said += l + "\n";
      }
      EXPECT_EQ(said, "Access denied\n") << o.out;
      EXPECT_EQ(o.out.find(": task"), std::string::npos) << o.out;
      EXPECT_EQ(o.out.find("progress"), std::string::npos) << o.out;
      EXPECT_EQ(o.out.find("already"), std::string::npos) << o.out;
      EXPECT_EQ(o.out.find("process completed"), std::string::npos) << o.out;
      EXPECT_EQ(ReadWholeFile(notes), kNotes);
      EXPECT_FALSE(fs::exists(fresh));
    }
    EXPECT_EQ(state(), step.after);
    EXPECT_FALSE(prepared());
    if (what == "export without the access list") {
      EXPECT_FALSE(fs::exists(exported));
    }
    if (what.rfind("deleting scan", 0) == 0) {
      EXPECT_EQ(fs::exists(doomed / "eicar.com"), step.code == 253) << "refused, the file stays";
      threat();
    }
  }
  // The scan's outcome came from its statistics; its output file holds no
  // line naming the file, which only an account reading the reports gets.
  const std::wstring unread = ReportText(own / "scan.log");
  EXPECT_NE(unread.find(L"Detected threats: 1"), std::wstring::npos) << platform::text::ToUtf8(unread);
  EXPECT_EQ(unread.find(L"eicar.com"), std::wstring::npos) << platform::text::ToUtf8(unread);
  grant(0x292);
  const Outcome read = Run({"SCAN", infected.string(), "/FA", "/W:" + (own / "read.log").string()}, as_account);
  EXPECT_EQ(read.code, 176) << read.out << read.err;
  const std::wstring told = ReportText(own / "read.log");
  EXPECT_NE(told.find(platform::text::FromUtf8((infected / "eicar.com").string()) + L"\tDetected: "),
            std::wstring::npos)
      << platform::text::ToUtf8(told);
}

TEST_F(NorvacliProtection, RtpStartWithoutTheDispatcherNamesTheScriptCheckerThatFailed) {
  if (!skip_.empty()) GTEST_SKIP() << "fanotify permission events are not available here: " << skip_;
  const std::string eicar = StartWithTheMountProtected();
  ASSERT_FALSE(HasFailure());

  Outcome o = Run({"RTP", "/START"});
  EXPECT_EQ(o.code, 256 - 99) << o.out << o.err << ServiceLog();
  EXPECT_NE(
      o.out.find("on-access: task is starting...\non-access: task is running\nscript-checker: task is starting...\n"),
      std::string::npos)
      << o.out;
  EXPECT_EQ(o.out.find("script-checker: task is running"), std::string::npos) << o.out;
  EXPECT_EQ(o.err,
            "ERROR! script-checker: task starting failed.\nScript checking needs the script-check dispatcher "
            "norvascd, which does not run: start norvascd, then start the task again.\nUnexpected error\n");
  EXPECT_EQ(fsf::testing::OpenInChild(eicar), EPERM) << "file protection runs";
  o = Run({"TASK", "script-checker", "/STATE"});
  EXPECT_EQ(o.code, 401 % 256) << o.out << o.err;
  EXPECT_NE(o.out.find("script-checker: task is not running\n"), std::string::npos) << o.out;

  StartDispatcher();
  ASSERT_FALSE(HasFailure());
  o = Run({"TASK", "script-checker", "/STATE"});
  EXPECT_EQ(o.code, 401 % 256) << "started by itself\n" << o.out << o.err;
  o = Run({"RTP", "/START"});
  EXPECT_EQ(o.code, 256 - 6) << o.out << o.err << ServiceLog();
  EXPECT_NE(o.out.find("on-access: task is already running.\nscript-checker: task is starting...\n"
                       "script-checker: task is running\n"),
            std::string::npos)
      << o.out;
  o = Run({"TASK", "script-checker", "/STATE"});
  EXPECT_EQ(o.code, 402 % 256) << o.out << o.err;
  o = Run({"RTP", "/STOP"});
  EXPECT_EQ(o.code, 0) << o.out << o.err;
}

// A document naming a folder the service may not use (other users may
// write to it) is refused as a whole, as refused settings are (-3): the
// failure line, then which setting, which folder and why; nothing of the
// document is taken.
TEST_F(NorvacliService, AnImportNamingAFolderOthersMayWriteIsRefusedAsAWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service runs its workers as root";
  StartService();
  const fs::path exported = root_.path() / "settings.xml";
  Outcome o = Run({"EXPORT", exported.string()});
  ASSERT_EQ(o.code, 0) << o.out << o.err << ServiceLog();
  const std::string document = ReadWholeFile(exported);
  const std::string store = "<StorePath>%NORVAHALDEAPPDATA%\\Quarantine\\</StorePath>";
  const auto at = document.find(store);
  ASSERT_NE(at, std::string::npos) << document;

  const fs::path open = root_.path() / "open";
  fs::create_directories(open);
  fs::permissions(open, fs::perms::all);
  const std::string quarantine = (open / "Quarantine").string();
  std::string changed = document;
  changed.replace(at, store.size(), "<StorePath>" + quarantine + "</StorePath>");
  const fs::path refused = root_.path() / "refused.xml";
  platform::engine::testing::WriteFile(refused, changed);
  o = Run({"IMPORT", refused.string()});
  EXPECT_EQ(o.code, 256 - 3) << o.out << o.err << ServiceLog();
  EXPECT_NE(o.out.find("ERROR! Import product settings from " + refused.string() + " failed.\n"), std::string::npos)
      << o.out;
  EXPECT_EQ(o.err, "StorePath names the folder \"" + quarantine + "\", which the service may not use: \"" +
                       open.string() + "\" is writable by other users\n");

  const fs::path after = root_.path() / "after.xml";
  o = Run({"EXPORT", after.string()});
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_NE(ReadWholeFile(after).find(store), std::string::npos) << "the store's folder was changed";
  EXPECT_FALSE(fs::exists(quarantine));
}

// A scan's right to read statistics taken away while it runs: the scan does
// its work all the same, and the utility ends with the scan's own code (what
// its statistics said when last read while it ran), the line that they could
// not be read at the end, and none of "Access denied", which says that a
// command changed nothing.
TEST_F(NorvacliService, AScanWhoseStatisticsRightIsTakenAwayWhileItRunsEndsWithItsOwnCode) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service runs its workers as root";
  StartService();
  const uid_t uid = 65534 - 22;
  const fs::path own = root_.path() / "own";
  const std::vector<std::string> as_account = AsAccount(uid, own);
  Grant(uid, 0x212);
  ASSERT_FALSE(HasFailure());
  // Enough for more than the 5 s a running scan may wait for the service's
  // first update of its statistics.
  constexpr int kCopies = 3000;
  const fs::path folder = Copies("withdrawn", kCopies);
  pp::Process cli = Spawn({"SCAN", folder.string(), "/FA", "/AI:DELETE", "/ALIAS:withdrawn",
                           "/W:" + (own / "scan.log").string()},
                          as_account);
  auto progressLines = [&] {
    const std::string out = ReadWholeFile(root_.path() / "cli.out");
    std::size_t n = 0;
    for (auto at = out.find("progress"); at != std::string::npos; at = out.find("progress", at + 1)) ++n;
    return n;
  };
  // The scan is paused as soon as it runs, then runs on until the service's
  // statistics of it (which it updates for a running scan every 5 s) count
  // threats, and is paused again; the utility reads them while it may; then
  // the right goes, and the scan goes on to its end. (Through the service's
  // interface: a command's output would take the place of the scan's.)
  platform::Uuid rtid;
  ASSERT_TRUE(platform::testing::Eventually(
      [&] {
        Tarsk::TaskInfoList tasks;
        if (service_.Proxy().GetTasksInfo(Tarsk::TaskFilter{}, tasks) != 0) return false;
        for (const auto& task : tasks) {
          if (task && task->PersistentInfo.Alias == L"withdrawn") rtid = task->RuntimeInfo.RuntimeTaskId;
        }
        return !rtid.IsNil();
      },
      std::chrono::seconds(60)));
  auto state = [&] {
    Tarsk::TaskRuntimeInfo info;
    return service_.Proxy().GetTaskRuntimeInfo(rtid, info) == 0 ? info.CurrentState : Tarsk::kTaskStateUnknown;
  };
  auto pause = [&] {
    EXPECT_EQ(service_.Proxy().SuspendTask(rtid), 0) << "the scan ended before it was paused";
    EXPECT_TRUE(platform::testing::Eventually([&] { return state() == Tarsk::kTaskStateSuspended; },
                                              std::chrono::seconds(60)))
        << state();
  };
  ASSERT_TRUE(
      platform::testing::Eventually([&] { return state() == Tarsk::kTaskStateRunning; }, std::chrono::seconds(60)));
  pause();
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(service_.Proxy().ResumeTask(rtid), 0);
  ASSERT_TRUE(platform::testing::Eventually(
      [&] {
        std::vector<std::uint8_t> bytes;
        if (service_.Proxy().GetRunningTaskStatistics(rtid, bytes) != 0) return false;
        Tarsk::Statistics::ScanTaskStatistics statistics;
        Tarsk::Statistics::ReadStatistics(statistics, *Quenta::Serialization::StlDTree::CreateContainer(bytes));
        return statistics.Objects.Infected > 0;
      },
      std::chrono::seconds(120)))
      << ServiceLog();
  pause();
  ASSERT_FALSE(HasFailure());
  const std::size_t shown = progressLines();
  ASSERT_TRUE(platform::testing::Eventually([&] { return progressLines() >= shown + 2; }, std::chrono::seconds(60)));
  Grant(uid, 0x012);
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(service_.Proxy().ResumeTask(rtid), 0);
  const Outcome o = Finish(cli);
  EXPECT_EQ(o.code, 256 - 80) << o.out << o.err;
  EXPECT_EQ(FilesIn(folder), 0u) << "every copy deleted";
  EXPECT_NE(o.out.find("process completed"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("statistics could not be read: access denied\n"), std::string::npos) << o.out;
  EXPECT_EQ(o.err.find("Access denied"), std::string::npos) << o.err;
  const std::wstring report = ReportText(own / "scan.log");
  EXPECT_NE(report.find(L"statistics could not be read: access denied"), std::wstring::npos)
      << platform::text::ToUtf8(report);
}

// START and STOP through the service control: here the pid and status files
// of the test's run folder, the program found beside the utility.
TEST_F(NorvacliService, StartAndStopDriveTheService) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service runs its workers as root";
  const fs::path status = service_.run() / "norvasrv.status";
  // The service's own report of its state: "state=2\nscm_state=4\n": running,
  // its start complete; "state=4": stopped. Its unit gives a stop 90 s
  // (TimeoutStopSec): on busy processors a stop may take about that long.
  auto state_is = [&](const std::string& state) {
    return platform::testing::Eventually([&] { return ReadWholeFile(status).rfind("state=" + state + "\n", 0) == 0; },
                                         std::chrono::seconds(120));
  };
  Outcome o = Run({"STOP"});
  EXPECT_EQ(o.code, 256 - 6) << o.out << o.err;
  EXPECT_NE(o.out.find("Velmor Anti-Virus is not running.\n"), std::string::npos) << o.out;

  o = Run({"START"});
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_NE(o.out.find("Starting Velmor Anti-Virus...\nVelmor Anti-Virus started successfully.\n"),
            std::string::npos)
      << o.out;
  const bool running = state_is("2\nscm_state=4");
  EXPECT_TRUE(running) << ReadWholeFile(status);
  if (running) {
    o = Run({"START"});
    EXPECT_EQ(o.code, 256 - 6) << o.out << o.err;
    EXPECT_NE(o.out.find("Velmor Anti-Virus is already running.\n"), std::string::npos) << o.out;
    o = Run({"TASK"});
    EXPECT_EQ(o.code, 0) << o.out << o.err;
  }
  o = Run({"STOP"});
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_NE(o.out.find("Stopping Velmor Anti-Virus...\nVelmor Anti-Virus stopped successfully.\n"),
            std::string::npos)
      << o.out;
  if (!state_is("4")) {
    ADD_FAILURE() << "the service did not stop: " << ReadWholeFile(status);
    const std::string pid = ReadWholeFile(service_.run() / "norvasrv.pid");
    if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
  }
}

}  // namespace

// ---- Bases updates -------------------------------------------------------------------------

// A signature only the mirror's bases know, and what carries it.
struct NewSignature {
  std::string marker = "norva-new-bases-marker-" + std::to_string(::getpid());
  std::string threat = "Norva.Test.NewBases";
  std::string File() const {
    std::string hex;
    static const char digits[] = "0123456789abcdef";
    for (unsigned char c : marker) {
      hex += digits[c >> 4];
      hex += digits[c & 15];
    }
    return threat + ":0:*:" + hex + "\n";
  }
};

class NorvacliUpdate : public NorvacliService {
 protected:
  void SetUp() override {
    NorvacliService::SetUp();
    platform::testing::WriteFile(service_.config() / "update.pub", key_.PublicPem());
    sample_ = tree_ / "new" / "carrier.txt";
    fs::create_directories(sample_.parent_path());
    platform::engine::testing::WriteFile(sample_, "before " + signature_.marker + " after");
  }

  // Scans the sample until its outcome is `code` (the workers reload their
  // engines after the bases change); the last outcome.
  Outcome ScanUntil(int code) {
    Outcome o;
    for (int i = 0; i < 30; ++i) {
      o = Run({"SCAN", sample_.string(), "/FA"});
      if (o.code == code) break;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return o;
  }

  // The mirror with bases that know the new signature, signed with the key.
  void WriteNewBasesMirror() {
    platform::testing::WriteMirror(mirror_, {{"KDB", "newbases.ndb", "bases", "%BaseFolder%", signature_.File(), 0, ""}},
                                   key_);
  }

  bool CurrentHas(const std::string& file) const { return fs::exists(data_ / "Bases" / "Current" / file); }
  // Whether the product's event log holds, under "Updates", an entry of `id`
  // (the service writes it after the run's result went out).
  bool EventuallyLogged(std::uint32_t id) const {
    return platform::testing::Eventually(
        [&] {
          std::vector<platform::eventlog::Record> records;
          platform::eventlog::ReadLog(data_, platform::eventlog::kProductLog, records);
          for (const auto& r : records) {
            if (r.source == L"Updates" && r.event_id == id) return true;
          }
          return false;
        },
        std::chrono::seconds(30));
  }
  // What the update runs left in the scratch bases folder.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(data_ / "Bases" / "Temp", ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    return names;
  }

  platform::testing::UpdateKey key_;
  NewSignature signature_;
  fs::path sample_;
  fs::path mirror_ = root_.path() / "mirror";
};

// Commands that do what they are asked leave no error in the service's log
// (what `journalctl -p err` would show): one of each kind that asks the
// service whether the caller may control tasks, and the others.
TEST_F(NorvacliUpdate, CommandsThatSucceedLeaveNoErrorInTheServicesLog) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service runs its workers as root";
  WriteNewBasesMirror();
  platform::testing::HttpServer server(mirror_);
  StartService();
  NarrowCriticalAreas();
  ASSERT_FALSE(HasFailure());
  const std::string exported = (root_.path() / "settings.xml").string();
  const struct {
    std::vector<std::string> args;
    int code;
  } kCommands[] = {
      {{"TASK"}, 0},
      {{"TASK", "update-bases", "/STATE"}, 145},
      {{"TASK", "update-bases", "/STOP"}, 256 - 6},
      {{"SCAN", sample_.string(), "/FA"}, 0},
      {{"SCANCRITICAL"}, 176},
      {{"UPDATE", server.Url()}, 0},
      {{"ROLLBACK"}, 0},
      {{"TRACE", "/OFF"}, 256 - 6},
      {{"EXPORT", exported}, 0},
      {{"IMPORT", exported}, 0},
  };
  for (const auto& c : kCommands) {
    SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
    const Outcome o = Run(c.args);
    EXPECT_EQ(o.code, c.code) << o.out << o.err;
  }
  std::istringstream log(ServiceLog());
  for (std::string line; std::getline(log, line);) EXPECT_EQ(line.find("ERROR"), std::string::npos) << line;
}

TEST_F(NorvacliUpdate, UpdateTakesTestedBasesAndRollbackPutsThePreviousOnesBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service runs its workers as root";
  WriteNewBasesMirror();
  platform::testing::HttpServer server(mirror_);
  StartService();
  EXPECT_EQ(Run({"SCAN", sample_.string(), "/FA"}).code, 0) << "the current bases do not know the signature";

  Outcome o = Run({"UPDATE", server.Url()});
  EXPECT_EQ(o.code, 0) << o.out << o.err << ServiceLog();
  EXPECT_TRUE(CurrentHas("newbases.ndb"));
  EXPECT_TRUE(fs::exists(data_ / "Bases" / "Backup" / "test.ndb")) << "the previous bases are kept";
  o = ScanUntil(176);
  EXPECT_EQ(o.code, 176) << o.out << o.err;

  // The same mirror again: nothing new.
  o = Run({"UPDATE", server.Url(), "/ALIAS:again"});
  EXPECT_EQ(o.code, 200) << o.out << o.err << ServiceLog();
  // The utility ends at the worker's word that nothing is new; the service
  // then ends the run and removes its copy.
  EXPECT_TRUE(platform::testing::Eventually([&] { return Leftovers().empty(); }, std::chrono::seconds(60)))
      << "each run's copy of the bases goes with the run";

  o = Run({"ROLLBACK"});
  EXPECT_EQ(o.code, 0) << o.out << o.err << ServiceLog();
  EXPECT_FALSE(CurrentHas("newbases.ndb"));
  EXPECT_TRUE(CurrentHas("test.ndb"));
  o = ScanUntil(0);
  EXPECT_EQ(o.code, 0) << "the bases put back do not know the signature\n" << o.out << o.err;

  // The backup went back into use: there is none left. The failure is the
  // run's: the utility's exit code and the run's report carry it (the
  // rollback error, reason 1), the event log has no entry of it.
  o = Run({"ROLLBACK"});
  EXPECT_EQ(o.code, 256 - 221) << o.out << o.err;
  auto reasonsReported = [&] {
    std::vector<std::int32_t> reasons;
    for (const auto& row : RowsReported(16388)) {
      if (row.evttype == Tarsk::Events::AVBasesRollbackErrorEvent::kType) reasons.push_back(row.reason);
    }
    return reasons;
  };
  EXPECT_TRUE(platform::testing::Eventually([&] { return reasonsReported() == std::vector<std::int32_t>{1}; },
                                            std::chrono::seconds(30)))
      << "the run's report holds the failure";
  // The report's row is written after the event log was given the event.
  std::vector<platform::eventlog::Record> records;
  platform::eventlog::ReadLog(data_, platform::eventlog::kProductLog, records);
  EXPECT_FALSE(records.empty()) << "the service's own entries are there";
  for (const auto& r : records) {
    EXPECT_TRUE(r.event_id < 6501 || r.event_id > 6503) << "entry " << r.event_id;
  }
}

// The default sources are named: by where they are set while none is, and
// each by its address or folder once they are set.
TEST_F(NorvacliUpdate, TheDefaultSourcesAreNamedWhenNoneIsSetAndWhenEachFails) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service runs its workers as root";
  StartService();
  Outcome o = Run({"UPDATE", "/VR", "/ALIAS:unset"});
  EXPECT_EQ(o.code, 256 - 209) << o.out << o.err << ServiceLog();
  EXPECT_NE(o.err.find("Unable to connect to update sources\nthe default update sources in " +
                       (service_.config() / "registry.txt").string() +
                       ": Cannot connect to the update source: Reason: none is set: add the value "
                       "\"Sources\"=multi_sz:"),
            std::string::npos)
      << o.err;
  EXPECT_NE(o.err.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\VelmorLab\\HALDE\\8.0\\Update]"), std::string::npos) << o.err;

  const std::string folder = (root_.path() / "no-mirror").string();
  const std::wstring key = L"HKEY_LOCAL_MACHINE\\SOFTWARE\\VelmorLab\\HALDE\\8.0\\Update";
  platform::registry::Registry registry(service_.config());
  ASSERT_TRUE(registry.CreateKey(key).ok());
  ASSERT_TRUE(registry
                  .SetValue(key, L"Sources",
                            platform::registry::Value::MultiString({L"http://127.0.0.1:1/", platform::text::FromUtf8(folder)}))
                  .ok());
  o = Run({"UPDATE", "/VR", "/ALIAS:failing"});
  EXPECT_EQ(o.code, 256 - 209) << o.out << o.err << ServiceLog();
  for (const std::string& said :
       {std::string("http://127.0.0.1:1/: Cannot connect to the update source: Reason: the connection was refused or the source "
        "cannot be reached\n"),
        folder + ": Cannot connect to the update source: Reason: the source folder does not exist\n"}) {
    EXPECT_NE(o.err.find(said), std::string::npos) << said << "\n" << o.err;
  }
  EXPECT_EQ(o.err.find("none is set"), std::string::npos) << o.err;
}

TEST_F(NorvacliUpdate, CorruptUnsignedAndUnreachableBasesAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service runs its workers as root";
  StartService();
  const std::string current_before = ReadWholeFile(data_ / "Bases" / "Current" / "test.ndb");

  // Signed, but no engine loads them: the test in a worker refuses them.
  const fs::path corrupt = root_.path() / "corrupt";
  platform::testing::WriteMirror(corrupt, {{"KDB", "broken.ndb", "bases", "%BaseFolder%", "Broken.Sig:0:*:zz-no-hex\n", 0, ""}},
                              key_);
  {
    platform::testing::HttpServer server(corrupt);
    const Outcome o = Run({"UPDATE", server.Url()});
    EXPECT_EQ(o.code, 256 - 236) << o.out << o.err << ServiceLog();
    EXPECT_NE(o.err.find("Bases are corrupted."), std::string::npos) << o.err;
  }
  EXPECT_FALSE(CurrentHas("broken.ndb"));

  // Signed with a key the service does not trust.
  const fs::path unsigned_mirror = root_.path() / "unsigned";
  platform::testing::UpdateKey stranger;
  platform::testing::WriteMirror(unsigned_mirror,
                              {{"KDB", "newbases.ndb", "bases", "%BaseFolder%", signature_.File(), 0, ""}}, stranger);
  {
    platform::testing::HttpServer server(unsigned_mirror);
    const Outcome o = Run({"UPDATE", server.Url()});
    EXPECT_NE(o.code, 0) << o.out << o.err;
    EXPECT_NE(o.code, 200) << o.out << o.err;
  }
  EXPECT_FALSE(CurrentHas("newbases.ndb"));

  // Nobody listens there.
  const Outcome unreachable = Run({"UPDATE", "http://127.0.0.1:1/"});
  EXPECT_NE(unreachable.code, 0) << unreachable.out << unreachable.err;
  EXPECT_NE(unreachable.code, 200) << unreachable.out << unreachable.err;

  EXPECT_EQ(ReadWholeFile(data_ / "Bases" / "Current" / "test.ndb"), current_before);
  EXPECT_EQ(Run({"SCAN", sample_.string(), "/FA"}).code, 0);
  EXPECT_TRUE(platform::testing::Eventually([&] { return Leftovers().empty(); }, std::chrono::seconds(60)))
      << "a refused run leaves no copy of the bases behind";
}

// Each way an update fails ends with the code of the utility's result table
// and says what went wrong, naming the source or the file, never
// "Unexpected error".
TEST_F(NorvacliUpdate, EachFailureEndsWithItsCodeAndSaysWhatWentWrong) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service runs its workers as root";
  using Behaviour = platform::testing::HttpServer::Behaviour;
  const std::vector<platform::testing::MirrorFile> bases = {
      {"KDB", "newbases.ndb", "bases", "%BaseFolder%", signature_.File(), 0, ""}};
  struct Case {
    const char* what;
    // Makes the mirror in the folder, and sets the server's behaviours.
    std::function<void(const fs::path&)> mirror;
    std::function<void(platform::testing::HttpServer&)> serve;
    bool reachable;
    int code;
    std::vector<std::string> said;  // on standard error, each
  };
  platform::testing::UpdateKey stranger;
  // An index that does not verify keeps the reason of a file that does not
  // match, naming the index; a line says so and names the update key, first.
  const std::string key = (service_.config() / "update.pub").string();
  const std::string notSigned = "the index is not signed with the update key " + key +
                                ": it was signed with another key, or changed after it was signed\n";
  const std::string corrupted = "index/upindex.xml: Update error: Reason: a downloaded file is corrupted\n";
  const Case cases[] = {
      {"an index signed with another key",
       [&](const fs::path& m) { platform::testing::WriteMirror(m, bases, stranger); }, nullptr, true, 256 - 99,
       {notSigned, corrupted}},
      {"an index changed after it was signed",
       [&](const fs::path& m) {
         platform::testing::WriteMirror(m, bases, key_);
         std::string index = ReadWholeFile(m / "index" / "upindex.xml");
         index.replace(index.find("newbases.ndb"), 12, "newbases.hdb");
         platform::testing::WriteFile(m / "index" / "upindex.xml", index);
       },
       nullptr, true, 256 - 99, {notSigned, corrupted}},
      {"a file whose digest is not the index's",
       [&](const fs::path& m) {
         platform::testing::WriteMirror(m, bases, key_);
         platform::testing::WriteFile(m / "bases" / "newbases.ndb", "Other.Sig:0:*:6f74686572\n");
       },
       nullptr, true, 256 - 99, {"a downloaded file is corrupted", "bases/newbases.ndb"}},
      // Longer than its entry in the index: a corrupted download too.
      {"a file longer than the index says",
       [&](const fs::path& m) {
         platform::testing::WriteMirror(m, bases, key_);
         platform::testing::WriteFile(m / "bases" / "newbases.ndb",
                                      ReadWholeFile(m / "bases" / "newbases.ndb") + "Other.Sig:0:*:6f74686572\n");
       },
       nullptr, true, 256 - 99, {"Update error: Reason: a downloaded file is corrupted\n", "bases/newbases.ndb"}},
      {"a signed index that cannot be read",
       [&](const fs::path& m) {
         const std::string damaged = "<UpdateIndex><File name=";
         platform::testing::WriteFile(m / "index" / "upindex.xml", damaged);
         platform::testing::WriteFile(m / "index" / "upindex.xml.sig", key_.Sign(damaged));
       },
       nullptr, true, 256 - 99, {"the file is damaged", "index/upindex.xml"}},
      {"a source that stops answering",
       [&](const fs::path& m) { platform::testing::WriteMirror(m, bases, key_); },
       [](platform::testing::HttpServer& server) { server.Set("bases/newbases.ndb", Behaviour::kStall); }, true,
       256 - 209, {"Unable to connect to update sources", "the connection timed out", "bases/newbases.ndb"}},
      {"a source nobody listens on", nullptr, nullptr, false, 256 - 209,
       {"Unable to connect to update sources", "http://127.0.0.1:1/: Cannot connect to the update source: Reason: "
                                               "the connection was refused or the source cannot be reached\n"}},
      {"a mirror folder that does not exist", nullptr, nullptr, false, 256 - 209,
       {"Unable to connect to update sources", "/no-mirror: Cannot connect to the update source: Reason: the source "
                                               "folder does not exist\n"}},
      {"bases no engine loads",
       [&](const fs::path& m) {
         platform::testing::WriteMirror(
             m, {{"KDB", "broken.ndb", "bases", "%BaseFolder%", "Broken.Sig:0:*:zz-no-hex\n", 0, ""}}, key_);
       },
       nullptr, true, 256 - 236, {"Bases are corrupted."}},
      // Last: it takes the update key away. The key is read before any
      // source, and its line says what is missing.
      {"an update key that does not exist",
       [&](const fs::path&) { fs::remove(service_.config() / "update.pub"); }, nullptr, false, 256 - 99,
       {key + ": Update error: Reason: the update key does not exist\n"}},
  };
  StartService();
  const std::string current_before = ReadWholeFile(data_ / "Bases" / "Current" / "test.ndb");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = root_.path() / ("failing" + std::to_string(++n));
    if (c.mirror) c.mirror(folder);
    std::unique_ptr<platform::testing::HttpServer> server;
    if (c.reachable) server = std::make_unique<platform::testing::HttpServer>(folder);
    if (server && c.serve) c.serve(*server);
    const std::string url = server                                           ? server->Url()
                            : std::string(c.what).find("folder") != std::string::npos ? (folder / "no-mirror").string()
                                                                                       : "http://127.0.0.1:1/";
    const Outcome o = Run({"UPDATE", url, "/ALIAS:failing" + std::to_string(n)});
    EXPECT_EQ(o.code, c.code) << o.out << o.err << ServiceLog();
    for (const std::string& text : c.said) EXPECT_NE(o.err.find(text), std::string::npos) << text << "\n" << o.err;
    EXPECT_EQ(o.err.find("Unexpected error"), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("unknown reason"), std::string::npos) << o.err;
    // The key is never the object of a reason; a source named on the
    // command line is not told where the default sources are set.
    EXPECT_EQ(o.err.find(key + ": Update error: Reason: a downloaded file is corrupted"), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("default update sources"), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("name a source on the command line"), std::string::npos) << o.err;
    if (std::string(c.what).rfind("an index", 0) == 0) {
      EXPECT_LT(o.err.find(notSigned), o.err.find("a downloaded file is corrupted")) << "the key's line first\n"
                                                                                       << o.err;
    }
    if (c.reachable && c.code != 256 - 236) {
      EXPECT_NE(o.err.find(url), std::string::npos) << "the source is named\n" << o.err;
    }
    // Only an index that does not verify is said to be unsigned.
    if (std::string(c.what).rfind("an index", 0) != 0) {
      EXPECT_EQ(o.err.find("is not signed"), std::string::npos) << o.err;
    }
  }
  // The runs' reports name the key only for a key that does not exist
  // (reason 20); an index that does not verify is named itself, with the
  // reason of a file that does not match (4), in the reports and the
  // service's log.
  const std::wstring wideKey = platform::text::FromUtf8(key);
  auto reasonsNamingTheKey = [&] {
    std::multiset<std::int32_t> reasons;
    for (const auto& row : RowsReported(16385)) {
      if (row.evttype == Tarsk::Events::UpdateErrorEvent::kType && row.objname == wideKey) reasons.insert(row.reason);
    }
    return reasons;
  };
  auto indexesReported = [&] {
    std::size_t n = 0;
    for (const auto& row : RowsReported(16385)) {
      if (row.evttype == Tarsk::Events::UpdateErrorEvent::kType && row.reason == 4 &&
          platform::text::ToUtf8(row.objname).find("index/upindex.xml") != std::string::npos) {
        ++n;
      }
    }
    return n;
  };
  const std::multiset<std::int32_t> expected{20};
  EXPECT_TRUE(platform::testing::Eventually([&] { return reasonsNamingTheKey() == expected && indexesReported() == 2; },
                                            std::chrono::seconds(30)))
      << "reasons of the rows naming the key: " << ::testing::PrintToString(reasonsNamingTheKey())
      << "; rows naming the index: " << indexesReported();
  EXPECT_EQ(ServiceLog().find("update error, reason 4: " + key), std::string::npos) << ServiceLog();
  EXPECT_NE(ServiceLog().find("index/upindex.xml"), std::string::npos) << ServiceLog();
  EXPECT_EQ(ReadWholeFile(data_ / "Bases" / "Current" / "test.ndb"), current_before);
  EXPECT_FALSE(CurrentHas("newbases.ndb"));
  EXPECT_FALSE(CurrentHas("broken.ndb"));
}

// An account holding exactly a command's rights, without "read reports",
// gets root's exit code and message for each failure root can get, with
// only the names left out: the source, the folder, the file.
TEST_F(NorvacliUpdate, AnAccountWithACommandsRightsGetsRootsCodeAndMessageForEachFailure) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service runs its workers as root";
  const std::vector<platform::testing::MirrorFile> bases = {
      {"KDB", "newbases.ndb", "bases", "%BaseFolder%", signature_.File(), 0, ""}};
  platform::testing::UpdateKey stranger;
  const uid_t uid = 65534 - 23;
  const std::vector<std::string> as_account{"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=65534",
                                            "--clear-groups"};
  StartService();
  NarrowCriticalAreas();
  ASSERT_FALSE(HasFailure());
  const group* admins = ::getgrnam(platform::text::ToUtf8(group_).c_str());
  ASSERT_NE(admins, nullptr);
  auto grant = [&](std::uint32_t rights) {
    std::ostringstream sddl;
    sddl << "D:(A;;0xf03fe;;;SY)(A;;0xf03fe;;;S-1-22-2-" << admins->gr_gid << ")(A;;0x" << std::hex << rights
         << std::dec << ";;;S-1-22-1-" << uid << ")";
    const std::string text = sddl.str();
    ASSERT_EQ(service_.Proxy().SetUserRights(std::vector<std::uint8_t>(text.begin(), text.end())), 0);
    service_.DropProxy();
  };
  // Standard error without the lines of the utility's own trace file, which
  // the account may not write.
  auto said = [](const std::string& err) {
    std::string lines;
    std::istringstream in(err);
    for (std::string l; std::getline(in, l);) {
      if (l.rfind("log4cplus:", 0) != 0) lines += l + "\n";
    }
    return lines;
  };
  const fs::path empty = root_.path() / "no-index";
  fs::create_directories(empty);
  const fs::path strangers = root_.path() / "strangers";
  platform::testing::WriteMirror(strangers, bases, stranger);
  platform::testing::HttpServer strange(strangers);
  const fs::path broken = root_.path() / "broken";
  platform::testing::WriteMirror(
      broken, {{"KDB", "broken.ndb", "bases", "%BaseFolder%", "Broken.Sig:0:*:zz-no-hex\n", 0, ""}}, key_);
  platform::testing::HttpServer corrupt(broken);
  const fs::path missing = tree_ / "missing";
  const fs::path clean = tree_ / "clean";
  fs::create_directories(clean);
  platform::engine::testing::WriteFile(clean / "a.txt", "plain");
  const std::string unwritten = "the service could not write the task's report.";
  const std::string key = (service_.config() / "update.pub").string();

  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::uint32_t rights;  // the command's row
    int code;
    std::vector<std::string> message;  // on standard error, for both
    std::vector<std::string> names;    // on root's standard error only
    // Root's line with a name in it (the first), told the account as the
    // same line without " " and the name (the second).
    std::vector<std::pair<std::string, std::string>> unnamed = {};
  };
  const std::vector<Case> cases = {
      {"an update from a folder without an index",
       {"UPDATE", empty.string()},
       0x12,
       256 - 206,
       {"Update data not found\n"},
       {}},
      {"an update from a source nobody listens on",
       {"UPDATE", "http://127.0.0.1:1/"},
       0x12,
       256 - 209,
       {"Unable to connect to update sources\n"},
       {"http://127.0.0.1:1/"}},
      {"an update whose index is signed with another key",
       {"UPDATE", strange.Url()},
       0x12,
       256 - 99,
       {"Update error: Reason: a downloaded file is corrupted\n"},
       {"index/upindex.xml", key},
       {{"the index is not signed with the update key " + key +
             ": it was signed with another key, or changed after it was signed\n",
         key}}},
      {"an update whose bases no engine loads",
       {"UPDATE", corrupt.Url()},
       0x12,
       256 - 236,
       {"Bases are corrupted."},
       {}},
      {"a rollback without a backup", {"ROLLBACK"}, 0x2, 256 - 221, {}, {}},
      {"a scan of an object that does not exist", {"SCAN", missing.string()}, 0x212, -1, {}, {missing.string()}},
      {"the critical areas", {"SCANCRITICAL"}, 0x202, 176, {}, {}},
  };
  auto compare = [&](const Case& c) {
    SCOPED_TRACE(c.what);
    PlantCriticalSample();
    const Outcome root = Run(c.args);
    if (c.code >= 0) {
      EXPECT_EQ(root.code, c.code) << root.out << root.err << ServiceLog();
    }
    grant(c.rights);
    PlantCriticalSample();
    const Outcome account = Run(c.args, as_account);
    EXPECT_EQ(account.code, root.code) << account.out << account.err;
    const std::string rootSaid = said(root.err), accountSaid = said(account.err);
    EXPECT_EQ(accountSaid.find("Unexpected error"), std::string::npos) << accountSaid;
    EXPECT_EQ(accountSaid.find("Access denied"), std::string::npos) << accountSaid;
    for (const std::string& text : c.message) {
      EXPECT_NE(rootSaid.find(text), std::string::npos) << text << rootSaid;
      EXPECT_NE(accountSaid.find(text), std::string::npos) << text << accountSaid;
    }
    for (const std::string& name : c.names) {
      EXPECT_NE(rootSaid.find(name), std::string::npos) << name << rootSaid;
      EXPECT_EQ(accountSaid.find(name), std::string::npos) << name << accountSaid;
    }
    for (const auto& [line, name] : c.unnamed) {
      std::string without = line;
      without.erase(without.find(" " + name), name.size() + 1);
      EXPECT_NE(rootSaid.find(line), std::string::npos) << line << rootSaid;
      EXPECT_NE(accountSaid.find(without), std::string::npos) << without << accountSaid;
      EXPECT_EQ(rootSaid.find(without), std::string::npos) << without << rootSaid;
    }
    // The result line of the run (its name and "task failed", "process
    // completed" or "cancelled") is root's.
    for (const char* result : {"task failed", "process completed", "cancelled"}) {
      EXPECT_EQ(rootSaid.find(result) != std::string::npos || root.out.find(result) != std::string::npos,
                accountSaid.find(result) != std::string::npos || account.out.find(result) != std::string::npos)
          << result << "\nroot:\n"
          << root.out << rootSaid << "account:\n"
          << account.out << accountSaid;
    }
  };
  for (const Case& c : cases) compare(c);

  // A run whose report the service cannot write says so to both, with the
  // code its work earned.
  const fs::path reports = data_ / "Reports";
  for (const char* name : {"tasks.rpt", "tasks.rpt-wal", "tasks.rpt-shm"}) {
    std::error_code ignored;
    fs::rename(reports / name, root_.path() / name, ignored);
  }
  fs::create_directories(reports / "tasks.rpt");
  const std::vector<Case> unrecorded = {
      {"a scan whose report is not written", {"SCAN", clean.string(), "/FA"}, 0x212, 0, {unwritten}, {}},
      {"a critical-areas scan whose report is not written", {"SCANCRITICAL"}, 0x202, -1, {unwritten}, {}},
  };
  for (const Case& c : unrecorded) compare(c);
}

TEST_F(NorvacliUpdate, AnUpdateWhoseServiceWasKilledIsTakenOverAfterTheRestart) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service runs its workers as root";
  WriteNewBasesMirror();
  auto server = std::make_unique<platform::testing::HttpServer>(mirror_);
  server->Set("bases/newbases.ndb", platform::testing::HttpServer::Behaviour::kStall);
  StartService();

  // The stalled transfer must outlast the kill and the restart, which on a
  // busy machine take longer than the default pause of 10 s.
  pp::Process cli = Spawn({"UPDATE", server->Url(), "/ALIAS:killed", "/TIMEOUT:300"});
  auto requested = [&] {
    const auto paths = server->Requests();
    return std::find(paths.begin(), paths.end(), "bases/newbases.ndb") != paths.end();
  };
  // The bound is the utility's own (180 s): on a machine busy with other
  // services and their workers, each call of the utility to the service can
  // take tens of seconds before the download starts.
  if (!platform::testing::Eventually(requested, std::chrono::seconds(180))) {
    // What the mirror was asked and how the update ended say where it stopped.
    std::string paths;
    for (const std::string& path : server->Requests()) paths += path + " ";
    const Outcome o = Finish(cli);
    FAIL() << "the update did not ask for the file; the mirror was asked for: " << paths << "\nthe utility ended "
           << o.code << ":\n"
           << o.out << o.err << ServiceLog();
  }
  auto update_task = [&](Tarsk::TaskInfo& found) {
    Tarsk::BLProxyForController proxy;
    proxy.CheckedCall();
    Tarsk::TaskInfoList tasks;
    proxy.GetTasksInfo(Tarsk::TaskFilter{}, tasks);
    for (const auto& t : tasks) {
      if (t && t->PersistentInfo.Type == 16385 && t->PersistentInfo.Alias == L"killed") {
        found = *t;
        return true;
      }
    }
    return false;
  };
  Tarsk::TaskInfo before;
  ASSERT_TRUE(update_task(before));
  EXPECT_EQ(before.RuntimeInfo.CurrentState, Tarsk::kTaskStateRunning);

  ASSERT_TRUE(service_.Kill());
  Finish(cli);  // the utility loses its service
  StartService();
  // The download still runs in its worker: the update is bound again, under
  // the same runtime id, still running.
  Tarsk::TaskInfo after;
  ASSERT_TRUE(update_task(after)) << ServiceLog();
  EXPECT_EQ(after.RuntimeInfo.RuntimeTaskId, before.RuntimeInfo.RuntimeTaskId);
  EXPECT_EQ(after.RuntimeInfo.CurrentState, Tarsk::kTaskStateRunning);

  // The mirror goes away in the middle of the file: the update fails and
  // the bases stay.
  server.reset();
  EXPECT_TRUE(platform::testing::Eventually(
      [&] {
        Tarsk::TaskInfo now;
        return !update_task(now) || now.RuntimeInfo.CurrentState == Tarsk::kTaskStateFailed;
      },
      std::chrono::seconds(120)))
      << ServiceLog();
  EXPECT_FALSE(CurrentHas("newbases.ndb"));
}

// ---- A service killed while the utility follows a task -------------------------------------

// How long the utility may follow a task after its service was killed and
// another started: it checks the service once a second, and a machine busy
// with other services' workers adds what its calls take.
constexpr auto kFollowBound = std::chrono::seconds(60);
constexpr std::int32_t kOnDemandScan = 8193;
// The row of an object the scan acted on: with /AI:DELETE, one deleted.
constexpr std::int32_t kObjectProcessedEvent = 8195;
// The rows of its detection and of its copy in the backup.
constexpr std::int32_t kThreatDetectedEvent = 8194;
constexpr std::int32_t kObjectBackedUpEvent = 8205;
// The most objects a scan's worker acts on at once (one per scan thread):
// those between their last restore point and their last row.
constexpr std::size_t kActedOnAtOnce = 16;

// Whether `p` ended within `bound`; its outcome in `o`.
bool EndsWithin(pp::Process& p, std::chrono::milliseconds bound, int& code) {
  pp::ExitStatus status;
  if (!p.Wait(static_cast<int>(bound.count()), &status)) {
    p.Signal(SIGKILL);
    p.Wait(60000);
    return false;
  }
  code = status.exited ? status.code : -1;
  return true;
}

class NorvacliKilledService : public NorvacliService {
 protected:
  // `count` copies of the EICAR test file in a new folder of the tree.
  // The states of the runs of on-demand scans.
  std::vector<std::int32_t> ScanRunStates() const {
    std::vector<std::int32_t> states;
    const std::wstring reports = platform::text::FromUtf8((data_ / "Reports").string() + "/");
    for (auto runs = Tarsk::Rpt::QueryTaskRecords(reports + Tarsk::Rpt::kTaskReportFileName, L"", 0, -1);
         !runs->IsEof(); runs->Next()) {
      Tarsk::Rpt::TaskRecord run;
      runs->Read(run);
      if (run.type == kOnDemandScan) states.push_back(run.state);
    }
    return states;
  }
};

// norvasrv killed in the middle of a delete scan and started again, at
// several moments (by the objects the scan had deleted): the utility that
// followed the scan ends with "Service unavailable" within its bound, the
// next service takes the scan over, and the run's report names each deleted
// object once as detected, backed up and deleted, those the killed service
// had taken and not stored, and those the worker sent while no service took
// them, too.
TEST_F(NorvacliKilledService, AScanWhoseServiceWasKilledReportsEachDeletedObjectOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service runs its workers as root";
  StartService();
  constexpr int kCopies = 1500;
  // Early, about at the first periodic restore point, and later, with the
  // events of hundreds of objects taken and not yet stored: the worker then
  // sends more again than its queue holds, before what it queued meanwhile.
  for (const int killedAt : {29, 400}) {
    SCOPED_TRACE("killed after " + std::to_string(killedAt) + " objects deleted");
    const fs::path folder = Copies("many" + std::to_string(killedAt), kCopies);
    pp::Process cli = Spawn({"SCAN", folder.string(), "/FA", "/AI:DELETE"});
    const auto reached = [&] { return FilesIn(folder) <= static_cast<std::size_t>(kCopies - killedAt); };
    ASSERT_TRUE(platform::testing::Eventually(reached, std::chrono::seconds(180))) << ServiceLog();
    ASSERT_TRUE(service_.Kill());
    const std::size_t leftAtKill = FilesIn(folder);
    StartService();
    int code = -1;
    ASSERT_TRUE(EndsWithin(cli, kFollowBound, code)) << "the utility still follows the scan of the killed service";
    ::close(out_fd_);
    ::close(err_fd_);
    EXPECT_TRUE(code == 254 || code == 256 - 80) << code << ReadWholeFile(root_.path() / "cli.out");

    ASSERT_TRUE(platform::testing::Eventually(
        [&] {
          const auto states = ScanRunStates();
          return FilesIn(folder) == 0 && !states.empty() &&
                 std::all_of(states.begin(), states.end(),
                             [](std::int32_t st) { return st == 12 || st == 5 || st == 11; });
        },
        std::chrono::seconds(300)))
        << ServiceLog();
    EXPECT_GT(leftAtKill, 0u) << "the scan ended before the kill";
    // Each object's detection, copy and deletion, once each.
    const std::wstring prefix = platform::text::FromUtf8(folder.string() + "/");
    std::map<std::int32_t, std::map<std::wstring, int>> rows;
    std::map<std::int32_t, int> types;
    for (const auto& row : RowsReported(kOnDemandScan)) {
      if (row.objname.rfind(prefix, 0) != 0) continue;
      ++types[row.evttype];
      ++rows[row.evttype][row.objname];
    }
    std::string found;
    for (const auto& [type, n] : types) found += std::to_string(type) + ": " + std::to_string(n) + "\n";
    for (const std::int32_t type : {kThreatDetectedEvent, kObjectBackedUpEvent, kObjectProcessedEvent}) {
      SCOPED_TRACE("rows of type " + std::to_string(type));
      EXPECT_EQ(rows[type].size(), static_cast<std::size_t>(kCopies)) << "rows by type:\n" << found;
      for (const auto& [object, times] : rows[type]) EXPECT_EQ(times, 1) << platform::text::ToUtf8(object);
    }
  }
}

// norvasrv and the worker of a delete scan killed together (the worker
// frozen first, so that neither outlives the other), at two moments by the
// objects deleted, and the service started again: the run is closed failed,
// and each object that was deleted has its detection, backup and deleted
// rows once, but for at most those the worker was acting on at the kill, and
// the run's internal-error row says how many of them lack a row.
TEST_F(NorvacliKilledService, AScanWhoseServiceAndWorkerWereKilledTogetherReportsItsDeletedObjects) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service runs its workers as root";
  StartService();
  constexpr int kCopies = 1500;
  const fs::path worker = service_.bin() / "norvawp";
  // The deleted objects whose rows were lost, as the failed runs' internal
  // errors state them, over every run so far.
  const auto statedLost = [this] {
    const std::wstring said = L" objects were lost when the service and its worker ended together (";
    std::size_t stated = 0;
    for (const auto& row : RowsReported(kOnDemandScan)) {
      if (row.evttype != 8210) continue;
      if (const auto at = row.kbid.find(said); at != std::wstring::npos)
        stated += std::wcstoul(row.kbid.c_str() + at + said.size(), nullptr, 10);
    }
    return stated;
  };
  std::size_t statedBefore = 0;
  for (const int killedAt : {60, 400}) {
    SCOPED_TRACE("killed after " + std::to_string(killedAt) + " objects deleted");
    const fs::path folder = Copies("both" + std::to_string(killedAt), kCopies);
    pp::Process cli = Spawn({"SCAN", folder.string(), "/FA", "/AI:DELETE"});
    const auto reached = [&] {
      return FilesIn(folder) <= static_cast<std::size_t>(kCopies - killedAt) && !WorkersOf(worker).empty();
    };
    ASSERT_TRUE(platform::testing::Eventually(reached, std::chrono::seconds(180))) << ServiceLog();
    const std::vector<pid_t> workers = WorkersOf(worker);
    for (const pid_t pid : workers) ::kill(pid, SIGSTOP);
    ASSERT_TRUE(service_.Kill());
    for (const pid_t pid : workers) ::kill(pid, SIGKILL);
    ASSERT_TRUE(platform::testing::Eventually([&] { return WorkersOf(worker).empty(); }, std::chrono::seconds(30)));
    int code = -1;
    ASSERT_TRUE(EndsWithin(cli, kFollowBound, code)) << "the utility still follows the scan of the killed service";
    ::close(out_fd_);
    ::close(err_fd_);
    std::vector<std::wstring> gone;
    for (int i = 0; i < kCopies; ++i) {
      const fs::path file = folder / ("eicar" + std::to_string(i) + ".com");
      if (!fs::exists(file)) gone.push_back(platform::text::FromUtf8(file.string()));
    }
    ASSERT_GE(gone.size(), static_cast<std::size_t>(killedAt));
    ASSERT_LT(gone.size(), static_cast<std::size_t>(kCopies)) << "the scan ended before the kill";

    StartService();
    ASSERT_TRUE(platform::testing::Eventually(
        [&] {
          const auto states = ScanRunStates();
          return !states.empty() && std::all_of(states.begin(), states.end(), [](std::int32_t st) {
            return st == 12 || st == 5 || st == 11;
          });
        },
        std::chrono::seconds(120)))
        << ServiceLog();
    const std::wstring prefix = platform::text::FromUtf8(folder.string() + "/");
    std::map<std::int32_t, std::map<std::wstring, int>> rows;
    for (const auto& row : RowsReported(kOnDemandScan))
      if (row.objname.rfind(prefix, 0) == 0) ++rows[row.evttype][row.objname];
    std::size_t lacking = 0;
    std::string lackingNames;
    for (const std::wstring& object : gone) {
      bool whole = true;
      for (const std::int32_t type : {kThreatDetectedEvent, kObjectBackedUpEvent, kObjectProcessedEvent}) {
        const int times = rows[type].count(object) ? rows[type][object] : 0;
        EXPECT_LE(times, 1) << type << " " << platform::text::ToUtf8(object);
        whole = whole && times == 1;
      }
      if (!whole) {
        ++lacking;
        lackingNames += platform::text::ToUtf8(object) + "\n";
      }
    }
    EXPECT_LE(lacking, kActedOnAtOnce) << "of " << gone.size() << " deleted:\n" << lackingNames;
    // The report says how many of them lack a row, once.
    const std::size_t stated = statedLost() - statedBefore;
    EXPECT_EQ(stated, lacking) << "of " << gone.size() << " deleted:\n" << lackingNames;
    statedBefore += stated;
  }
}

// norvacli SCAN whose service is killed at several moments after it began,
// and started again at once: it follows the scan to its end, or ends with
// "Service unavailable", within its bound.
TEST_F(NorvacliKilledService, AScanWhoseServiceIsKilledEndsWithinItsBound) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service runs its workers as root";
  StartService();
  for (const int ms : {50, 150, 300, 500}) {
    SCOPED_TRACE("killed " + std::to_string(ms) + " ms after the start");
    const fs::path folder = Copies("round" + std::to_string(ms), 200);
    pp::Process cli = Spawn({"SCAN", folder.string(), "/FA", "/AI:DELETE"});
    // The moment of the kill, not a wait for a condition.
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    ASSERT_TRUE(service_.Kill());
    StartService();
    int code = -1;
    ASSERT_TRUE(EndsWithin(cli, kFollowBound, code)) << "the utility still follows the scan of the killed service";
    EXPECT_TRUE(code == 254 || code == 256 - 80) << code << ReadWholeFile(root_.path() / "cli.out");
    ::close(out_fd_);
    ::close(err_fd_);
  }
}

// norvacli UPDATE whose service is killed at several moments while the
// download stalls, and started again at once; the mirror then goes away, so
// the update fails. The utility follows the update to that end, or ends
// with "Service unavailable", within its bound.
TEST_F(NorvacliUpdate, AnUpdateWhoseServiceIsKilledEndsWithinItsBound) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service runs its workers as root";
  WriteNewBasesMirror();
  StartService();
  for (const int ms : {50, 200, 600}) {
    SCOPED_TRACE("killed " + std::to_string(ms) + " ms after the start");
    auto server = std::make_unique<platform::testing::HttpServer>(mirror_);
    server->Set("bases/newbases.ndb", platform::testing::HttpServer::Behaviour::kStall);
    pp::Process cli = Spawn({"UPDATE", server->Url(), "/TIMEOUT:300"});
    // The moment of the kill, not a wait for a condition.
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    ASSERT_TRUE(service_.Kill());
    StartService();
    server.reset();
    int code = -1;
    ASSERT_TRUE(EndsWithin(cli, kFollowBound, code)) << "the utility still follows the update of the killed service";
    EXPECT_NE(code, 0) << ReadWholeFile(root_.path() / "cli.out");
    ::close(out_fd_);
    ::close(err_fd_);
  }
}

// ---- Updates onto the product's own bases ---------------------------------------------------

// A fresh installation: the service starts on an empty bases folder and puts
// the shipped default bases there (dated, from no update index).
class NorvacliFreshUpdate : public NorvacliUpdate {
 protected:
  void SetUp() override {
    NorvacliUpdate::SetUp();
    fs::remove_all(data_ / "Bases");
    bases_.reset();
  }

  // The date the service gives its bases in use (product information).
  std::int64_t BasesDate() {
    Tarsk::BLProxyForController proxy;
    proxy.CheckedCall();
    std::vector<std::uint8_t> bytes;
    EXPECT_EQ(proxy.GetProductInfo(bytes), 0);
    Tarsk::BL::ProductInfo product;
    Tarsk::Load(*Quenta::Serialization::StlDTree::CreateContainer(bytes), product);
    return product.BasesDate;
  }

  // Runs `script` with bash -e in `folder`, as an administrator would at a
  // shell: the utility on the PATH, the service's environment.
  Outcome RunScript(const std::string& script, const fs::path& folder) {
    const fs::path path = root_.path() / "path";
    fs::create_directories(path);
    std::error_code ec;
    fs::create_symlink(service_.bin() / "norvacli", path / "norvacli", ec);
    pp::SpawnOptions options;
    options.environment = service_.environment();
    const char* inherited = std::getenv("PATH");
    options.environment["PATH"] = path.string() + ":" + (inherited ? inherited : "/usr/bin:/bin");
    options.working_folder = folder.string();
    options.null_input = true;
    options.output_file = (root_.path() / "script.out").string();
    fs::remove(options.output_file, ec);
    pp::Process p;
    EXPECT_EQ(pp::Spawn("/bin/bash", {"bash", "-e", "-c", script}, options, p), 0);
    pp::ExitStatus status;
    EXPECT_TRUE(p.Wait(180000, &status)) << ServiceLog();
    Outcome o;
    o.code = status.exited ? status.code : -1;
    o.out = ReadWholeFile(options.output_file);
    return o;
  }

  // The commands of the "sh runnable checked" blocks of a section of
  // docs/operations.md, in order, as an installed system's administrator
  // types them (a block for a checkout's ./run.sh is the other way to the
  // same end, left out), with the configuration folder the service's.
  std::string DocumentedRecipe(const std::string& section) const {
    std::istringstream doc(ReadWholeFile(NORVA_OPERATIONS_DOC));
    std::string line, script, block;
    bool inSection = false, inBlock = false;
    while (std::getline(doc, line)) {
      if (line.rfind("### ", 0) == 0 || line.rfind("## ", 0) == 0) inSection = line == "### " + section;
      if (!inSection) continue;
      if (inBlock && line == "```") {
        inBlock = false;
        if (block.find("./run.sh") == std::string::npos) script += block;
      } else if (inBlock) {
        for (std::size_t at = line.find("/etc/norva/"); at != std::string::npos; at = line.find("/etc/norva/", at + 1)) {
          if (at == 0 || line[at - 1] == ' ' || line[at - 1] == '"' || line[at - 1] == '\'') {
            line.replace(at, 10, service_.config().string());
          }
        }
        block += line + "\n";
      } else if (line == "```sh runnable checked") {
        inBlock = true;
        block.clear();
      }
    }
    return script;
  }
};

// The index date of a mirror written by the documented commands.
std::string IndexDateOf(const fs::path& mirror) {
  const std::string index = ReadWholeFile(mirror / "index" / "upindex.xml");
  const auto at = index.find(" date=\"");
  if (at == std::string::npos) return {};
  return index.substr(at + 7, index.find('"', at + 7) - at - 7);
}

std::int64_t Seconds(const std::string& date) {
  std::int64_t seconds = 0;
  EXPECT_TRUE(platform::text::ParseReleaseDate(date, seconds)) << date;
  return seconds;
}

// "Publishing updates" as documented, on a fresh installation: the dated
// index is taken onto the shipped (dated) bases, and a repeat finds nothing
// new. From then on a new index is taken only when dated after it: an
// earlier or the same date, or none, ends with 18 and says which, also after
// a restart of the service. The bases' date stays that of their own
// information, whatever the index's date.
TEST_F(NorvacliFreshUpdate, TheDocumentedMirrorIsTakenAndOnlyALaterIndexAfterIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service runs its workers as root";
  StartService();
  const std::int64_t shipped = Seconds(platform::engine::kDefaultBasesRelease);
  EXPECT_EQ(BasesDate(), shipped) << "the shipped bases tell their date";

  const fs::path publisher = root_.path() / "publisher";
  fs::create_directories(publisher);
  const std::string recipe = DocumentedRecipe("Publishing updates");
  ASSERT_NE(recipe.find("UPDATE"), std::string::npos) << recipe;
  Outcome o = RunScript(recipe, publisher);
  ASSERT_EQ(o.code, 0) << recipe << o.out << ServiceLog();
  EXPECT_TRUE(CurrentHas("mirror.ndb"));
  // What is published holds no private key: whoever reads the mirror could
  // sign bases of their own with it.
  const fs::path published = publisher / "mirror";
  for (const auto& entry : fs::recursive_directory_iterator(published)) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(ReadWholeFile(entry.path()).find("PRIVATE KEY"), std::string::npos) << entry.path();
  }
  const std::string taken = IndexDateOf(published);
  ASSERT_FALSE(taken.empty()) << "the documented index is dated";
  o = Run({"UPDATE", published.string(), "/ALIAS:again"});
  EXPECT_EQ(o.code, 200) << o.out << o.err << ServiceLog();
  EXPECT_EQ(BasesDate(), shipped) << "an index's date is not the bases' date";

  // The administrator signs with the test's key from now on.
  platform::testing::WriteFile(service_.config() / "update.pub", key_.PublicPem());
  const std::vector<platform::testing::MirrorFile> changed = {
      {"KDB", "newbases.ndb", "bases", "%BaseFolder%", signature_.File(), 0, ""}};
  const struct {
    const char* what;
    std::string date;
    const char* said;
  } refused[] = {
      {"an earlier index", platform::text::FormatReleaseDate(Seconds(taken) - 86400), "older"},
      {"an index a second earlier", platform::text::FormatReleaseDate(Seconds(taken) - 1), "older"},
      {"an index of the same date", taken, "older"},
      {"an undated index", "", "undated"},
  };
  auto refuse = [&](const auto& c, const std::string& alias) {
    SCOPED_TRACE(c.what);
    const fs::path mirror = root_.path() / alias;
    platform::testing::WriteMirror(mirror, changed, key_, c.date);
    const Outcome refusal = Run({"UPDATE", mirror.string(), "/ALIAS:" + alias});
    EXPECT_EQ(refusal.code, 18) << refusal.out << refusal.err << ServiceLog();
    EXPECT_NE(refusal.err.find(c.said), std::string::npos) << refusal.err;
    EXPECT_FALSE(CurrentHas("newbases.ndb"));
  };
  int n = 0;
  for (const auto& c : refused) refuse(c, "refused" + std::to_string(++n));
  // The last index taken is remembered across a restart.
  StopService();
  StartService();
  refuse(refused[0], "after-restart");

  platform::testing::WriteMirror(mirror_, changed, key_, platform::text::FormatReleaseDate(Seconds(taken) + 1));
  o = Run({"UPDATE", mirror_.string()});
  EXPECT_EQ(o.code, 0) << o.out << o.err << ServiceLog();
  EXPECT_TRUE(CurrentHas("newbases.ndb"));
  EXPECT_EQ(ScanUntil(176).code, 176);
  EXPECT_EQ(BasesDate(), shipped);
}

// A fresh installation takes an undated index (its bases came from none);
// once bases from a dated index are in use, an undated one is refused. A
// rollback puts the previous bases back with the date of the index they came
// from, here none: the undated index is then taken again.
TEST_F(NorvacliFreshUpdate, AnUndatedIndexIsTakenUntilBasesFromADatedOneAreInUse) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service runs its workers as root";
  StartService();
  auto mirror = [&](const std::string& name, const std::string& date) {
    const fs::path folder = root_.path() / name;
    platform::testing::WriteMirror(folder, {{"KDB", name + ".ndb", "bases", "%BaseFolder%", signature_.File(), 0, ""}},
                                   key_, date);
    return folder.string();
  };
  Outcome o = Run({"UPDATE", mirror("undated1", "")});
  EXPECT_EQ(o.code, 0) << o.out << o.err << ServiceLog();
  o = Run({"UPDATE", mirror("dated", "20261201000000"), "/ALIAS:dated"});
  EXPECT_EQ(o.code, 0) << o.out << o.err << ServiceLog();
  const std::string undated2 = mirror("undated2", "");
  o = Run({"UPDATE", undated2, "/ALIAS:undated2"});
  EXPECT_EQ(o.code, 18) << o.out << o.err << ServiceLog();
  EXPECT_NE(o.err.find("undated"), std::string::npos) << o.err;
  EXPECT_FALSE(CurrentHas("undated2.ndb"));
  EXPECT_TRUE(EventuallyLogged(6719)) << "a refused update is logged";

  o = Run({"ROLLBACK"});
  EXPECT_EQ(o.code, 0) << o.out << o.err << ServiceLog();
  EXPECT_TRUE(CurrentHas("undated1.ndb"));
  EXPECT_FALSE(CurrentHas("dated.ndb"));
  o = Run({"UPDATE", undated2, "/ALIAS:after-rollback"});
  EXPECT_EQ(o.code, 0) << o.out << o.err << ServiceLog();
  EXPECT_TRUE(CurrentHas("undated2.ndb"));
}

// The documented recipe ("Real signatures from clamav-freshclam") on a fresh
// installation: a folder of signature databases as clamav-freshclam keeps
// it, published with docs/examples/publish-clamav-mirror.sh and a key made
// as documented, is a mirror the service takes, and the bases' date becomes
// that of the databases; a second run with nothing new changes nothing. A
// publish after an index dated later than the clock (two in the same second,
// a clock set back) is dated a second after it.
TEST_F(NorvacliFreshUpdate, AMirrorPublishedFromFreshclamsFolderIsTaken) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service runs its workers as root";
  const fs::path clamav = root_.path() / "clamav";
  fs::create_directories(clamav / "tmp.1a2b");
  platform::testing::WriteFile(clamav / "daily.ndb", signature_.File());
  const std::int64_t released = Seconds("202612100800");
  fs::last_write_time(clamav / "daily.ndb",
                      std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(released))));
  platform::testing::WriteFile(clamav / "freshclam.dat", std::string("\0\1state", 7));
  platform::testing::WriteFile(clamav / "tmp.1a2b" / "partial.ndb", "Broken.Sig:0:*:zz-no-hex\n");
  const fs::path key = root_.path() / "update.key";
  const std::string keys = "openssl genpkey -algorithm ed25519 -out '" + key.string() + "' && openssl pkey -in '" +
                           key.string() + "' -pubout -out '" + (service_.config() / "update.pub").string() + "'";
  ASSERT_EQ(std::system(keys.c_str()), 0);
  const std::string publish = std::string("sh '") + NORVA_PUBLISH_CLAMAV_MIRROR + "' '" + clamav.string() + "' '" +
                              mirror_.string() + "' '" + key.string() + "'";
  ASSERT_EQ(std::system(publish.c_str()), 0);
  EXPECT_TRUE(fs::exists(mirror_ / "bases" / "daily.ndb"));
  EXPECT_FALSE(fs::exists(mirror_ / "bases" / "freshclam.dat")) << "freshclam's own state is no signature";
  EXPECT_FALSE(fs::exists(mirror_ / "bases" / "partial.ndb")) << "nor is what it is still downloading";
  EXPECT_EQ(ReadWholeFile(mirror_ / "bases" / "norvabase.ini"), "1;202612100800\n");
  const std::string first = IndexDateOf(mirror_);
  EXPECT_EQ(first.size(), 14u) << "dated to the second: " << first;

  StartService();
  Outcome o = Run({"UPDATE", mirror_.string()});
  EXPECT_EQ(o.code, 0) << o.out << o.err << ServiceLog();
  EXPECT_TRUE(CurrentHas("daily.ndb"));
  EXPECT_EQ(BasesDate(), released) << "the databases' date";
  EXPECT_EQ(ScanUntil(176).code, 176);

  const auto published = fs::last_write_time(mirror_ / "index" / "upindex.xml");
  ASSERT_EQ(std::system(publish.c_str()), 0);
  EXPECT_EQ(fs::last_write_time(mirror_ / "index" / "upindex.xml"), published) << "nothing new, nothing published";
  o = Run({"UPDATE", mirror_.string(), "/ALIAS:again"});
  EXPECT_EQ(o.code, 200) << o.out << o.err << ServiceLog();

  // The last index is dated a day ahead of the clock; new signatures arrive.
  const std::string ahead = platform::text::FormatReleaseDate(Seconds(first) + 86400);
  std::string index = ReadWholeFile(mirror_ / "index" / "upindex.xml");
  index.replace(index.find(first), first.size(), ahead);
  platform::testing::WriteFile(mirror_ / "index" / "upindex.xml", index);
  const std::string resign = "openssl pkeyutl -sign -inkey '" + key.string() + "' -rawin -in '" +
                             (mirror_ / "index" / "upindex.xml").string() + "' -out '" +
                             (mirror_ / "index" / "upindex.xml.sig").string() + "'";
  ASSERT_EQ(std::system(resign.c_str()), 0);
  platform::testing::WriteFile(clamav / "daily.ndb", signature_.File() + "Norva.Test.More:0:*:6d6f7265\n");
  ASSERT_EQ(std::system(publish.c_str()), 0);
  EXPECT_EQ(Seconds(IndexDateOf(mirror_)), Seconds(ahead) + 1);
  o = Run({"UPDATE", mirror_.string(), "/ALIAS:ahead"});
  EXPECT_EQ(o.code, 0) << o.out << o.err << ServiceLog();
  EXPECT_GT(BasesDate(), released) << "the changed database's date";
}

TEST_F(NorvacliUpdate, TheStoredBasesUpdateRunsFromItsSchedule) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service runs its workers as root";
  namespace S = Tarsk::Settings;
  WriteNewBasesMirror();
  platform::testing::HttpServer server(mirror_);
  StartService();
  const platform::Uuid update_bases{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0x05}};
  Tarsk::BLProxyForController proxy;
  proxy.CheckedCall();
  // The stored task takes its bases from the mirror ...
  S::TaskSettingsHolder<S::UpdateBasesSettings> holder;
  auto& sources = holder.GetSettings().CommonSettings.SourceOptions.value;
  sources.SourceType = 3;
  sources.UseVRServersWhenUnavailable = false;
  sources.CustomSources.push_back(S::UpdateSourceOptions::CustomSource{platform::text::FromUtf8(server.Url()), true});
  auto settings = Quenta::Serialization::StlDTree::CreateContainer();
  holder.SaveFull(*settings);
  ASSERT_EQ(proxy.SetPersistentTaskSettings(update_bases, 16385, Quenta::Serialization::StlDTree::ToBinary(*settings)),
            0);
  // ... every hour, the next time a few seconds from now. The scheduler
  // starts a run only when it looked at the schedule before the run's time
  // (a run it first sees as past waits for the next hour): a service slowed
  // down so far that it takes the schedule only after that time is given a
  // time further ahead.
  bool updated = false;
  for (const std::int64_t lead : {5, 30, 90}) {
    S::TaskSchedule schedule;
    schedule.Enable = true;
    schedule.Frequency = 1;
    schedule.UnitCount = 1;
    const std::int64_t due = static_cast<std::int64_t>(std::time(nullptr)) + lead;
    schedule.ActivateTime = due - 3600;
    auto container = Quenta::Serialization::StlDTree::CreateContainer();
    Tarsk::Save(*container, schedule);
    ASSERT_EQ(proxy.SetPersistentTaskSchedule(update_bases, Quenta::Serialization::StlDTree::ToBinary(*container)), 0);
    const std::int64_t taken = static_cast<std::int64_t>(std::time(nullptr));
    if (taken + 1 >= due) continue;  // taken too late to be seen in time
    // One run takes the mirror's bases; it is due within a minute of its time.
    updated = platform::testing::Eventually([&] { return CurrentHas("newbases.ndb"); },
                                            std::chrono::seconds(due - taken + 180));
    if (updated) break;
  }
  EXPECT_TRUE(updated) << ServiceLog();
  EXPECT_EQ(ScanUntil(176).code, 176);
}

// ---- Statistics of file protection over bases reloads --------------------------------------

namespace {

// The counter lines the utility printed ("Processed objects: 29"), by name.
std::map<std::string, std::uint32_t> PrintedCounters(const std::string& out) {
  std::map<std::string, std::uint32_t> counters;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const auto colon = line.rfind(": ");
    if (colon == std::string::npos || colon + 2 == line.size()) continue;
    const std::string value = line.substr(colon + 2);
    if (value.find_first_not_of("0123456789") != std::string::npos) continue;
    counters[line.substr(0, colon)] = static_cast<std::uint32_t>(std::stoul(value));
  }
  return counters;
}

// With the shipped settings (which protect the folder a development run
// names, here the test's mount) file protection scans the active threats at
// its start and again after every bases reload. "Processed objects" holds
// the programs those scans went through, and no figure the utility prints
// goes down while the task runs, though each reload starts the scan again
// from nothing.
TEST_F(NorvacliProtection, ProcessedObjectsHoldTheScansOfTheActiveThreatsAndNeverGoDown) {
  if (!skip_.empty()) GTEST_SKIP() << "fanotify permission events are not available here: " << skip_;
  platform::testing::UpdateKey key;
  const NewSignature signature;
  const fs::path mirror = root_.path() / "mirror";
  platform::testing::WriteFile(service_.config() / "update.pub", key.PublicPem());
  platform::testing::WriteMirror(mirror, {{"KDB", "newbases.ndb", "bases", "%BaseFolder%", signature.File(), 0, ""}},
                                 key);
  platform::testing::HttpServer server(mirror);
  service_.environment()["NORVA_PROTECTED_FOLDER"] = mount_->path();
  StartService();
  StartDispatcher();
  ASSERT_FALSE(HasFailure());
  Outcome o = Run({"RTP", "/START"});
  ASSERT_EQ(o.code, 0) << o.out << o.err << ServiceLog();

  std::map<std::string, std::uint32_t> last;
  // The printed figures, each checked against what was printed before.
  auto processed = [&] {
    const Outcome statistics = Run({"TASK", "on-access", "/STATISTICS"});
    EXPECT_EQ(statistics.code, 0) << statistics.out << statistics.err;
    std::map<std::string, std::uint32_t> now = PrintedCounters(statistics.out);
    EXPECT_EQ(now.size(), 16u) << statistics.out;
    for (const auto& [name, value] : last) EXPECT_GE(now[name], value) << name << " went down\n" << statistics.out;
    last = now;
    return now["Processed objects"];
  };
  // Nothing is opened on the mount: what was processed are the programs of
  // the scan at the start.
  std::uint32_t before = 0;
  ASSERT_TRUE(platform::testing::Eventually([&] { return (before = processed()) > 0 || HasFailure(); },
                                            std::chrono::minutes(3)))
      << ServiceLog();
  ASSERT_FALSE(HasFailure());

  // New bases: every worker reloads, and the scan goes through the programs
  // again, counted on top of what the first run counted.
  o = Run({"UPDATE", server.Url()});
  EXPECT_EQ(o.code, 0) << o.out << o.err << ServiceLog();
  EXPECT_TRUE(
      platform::testing::Eventually([&] { return processed() > before || HasFailure(); }, std::chrono::minutes(3)));
  EXPECT_FALSE(HasFailure()) << Trace();
  const std::string trace = Trace();
  std::size_t starts = 0;
  for (auto at = trace.find("start ODS begin"); at != std::string::npos; at = trace.find("start ODS begin", at + 1))
    ++starts;
  EXPECT_GE(starts, 2u) << "the reload did not scan the active threats again";
  o = Run({"RTP", "/STOP"});
  EXPECT_EQ(o.code, 0) << o.out << o.err << ServiceLog();
}

}  // namespace
