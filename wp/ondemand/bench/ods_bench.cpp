// Throughput of an on-demand scan through the worker: norvawp is started and
// served by a small main service in this process, as the tests of the worker
// do, and runs StartTask(8193) over the corpus (one folder area, every kind
// of compound object opened, actions report only) with $NORVA_ODS_THREADS
// scanning threads. A first task over an empty folder loads the bases, so
// the scan's time leaves the loading out.
//
//   NORVA_COMPONENT_DIR=build/norvademand NORVA_ODS_THREADS=8
//   norva_wp_ondemand_bench BASES_FOLDER CORPUS_FOLDER build/wp/norvawp/norvawp
//
// Prints one line:
//   ods threads=8 files=9120 processed=9119 load_s=0.61 scan_s=9.80 files_per_s=930.6 detected=4 peak_rss_kb=71000
// peak_rss_kb is the worker's.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/testing/child_process.h"
#include "platform/testing/temp_dir.h"
#include "platform/crypto.h"
#include "platform/text.h"
#include "quenta/serialization/stldtree.h"
#include "tarsk/bl/wpproxy.h"
#include "tarsk/events/task_events.h"
#include "tarsk/settings/task_packages.h"
#include "tarsk/settings/task_settings_ser.h"
#include "wp/privileges.h"
#include "wp_test_support.h"

namespace {
namespace fs = std::filesystem;
namespace ser = Quenta::Serialization;
namespace S = Tarsk::Settings;
using Clock = std::chrono::steady_clock;
using Control = Tarsk::Rpc::IRpcWPControl;

// Collects the states of one task. It lives on the stack of a single scan call, so it must be
// unregistered before that call returns.
class StateSink : public Tarsk::BL::WPTaskEventSink {
 public:
  // The cast drops events of other kinds, and a null event too, since a dynamic_cast of null gives
  // null.
  void OnWPTaskEvent(std::int32_t, const Tarsk::Events::EventPtr& event) override {
    if (auto* s = dynamic_cast<const Tarsk::Events::TaskStateEvent*>(event.get())) states.Add(s->state);
  }
  // Also returns true once the task has failed, so that a failure does not sit out the full wait.
  // A true result therefore does not mean that `state` was reached, and the caller must look at
  // the last state itself.
  bool WaitFor(std::int32_t state) {
    return states.WaitUntil(
        [&](const std::vector<std::int32_t>& all) {
          // The whole history is searched, not just the newest entry, so a state that arrived
          // before the wait began still counts.
          for (std::int32_t s : all)
            if (s == state || s == Tarsk::kTaskStateFailed) return true;
          return false;
        },
        std::chrono::hours(2));
  }
  wptest::Recorder<std::int32_t> states;
};

// Builds the serialized settings of a task that covers `folder` as its one scan area.
std::vector<std::uint8_t> SettingsFor(const std::string& folder) {
  S::OdsSettings settings;
  S::OdsSettings::ScanArea area;
  area.AreaType = 3;
  area.AreaName = platform::text::FromUtf8(folder);
  auto& block = area.ScanSettings;
  block.ScanMailBases = true;
  block.ScanPlainMail = true;
  for (auto* action : {&block.InfectedFirstAction, &block.InfectedSecondAction, &block.SuspiciousFirstAction,
                       &block.SuspiciousSecondAction})
    *action = S::ScanSettings::ScanAction{4};  // report only
  // The area is copied here, so everything set through `block` has to be in place before this
  // line.
  settings.ScanScope.value.push_back(area);
  auto c = ser::StlDTree::CreateContainer();
  S::SaveFull(settings, *c);
  return ser::StlDTree::ToBinary(*c);
}

// A default environment, sent because the worker refuses a scan task that comes without a context.
std::vector<std::uint8_t> Context() {
  auto c = ser::StlDTree::CreateContainer();
  S::SaveEnvironment(S::OdsTaskEnvironmentSettings{}, *c);
  return ser::StlDTree::ToBinary(*c);
}

// Takes the number after the six characters of "VmHWM:"; strtol skips the blanks before it and
// stops at the unit. Gives -1 when the process has no readable status file or the line is missing.
long PeakRssKb(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s BASES_FOLDER CORPUS_FOLDER WORKER_PROGRAM\n", argv[0]);
    return 2;
  }
  platform::testing::TempDir root("ods-bench");
  // The folders are made before the service and the worker start, as both work with paths beneath
  // them.
  for (const char* sub : {"run", "config", "data", "empty"}) fs::create_directories(root.path() / sub);
  ::setenv("NORVA_CONFIG_DIR", (root.path() / "config").c_str(), 1);
  ::setenv("NORVAHALDEAPPDATA", (root.path() / "data").c_str(), 1);
  ::unsetenv("NORVA_MACHINE_KEY");
  ::unsetenv(Tarsk::WP::kRunAsVariable);
  wptest::SmallService service((root.path() / "run").string());
  if (!service.ok) {
    std::fprintf(stderr, "cannot serve the main service's endpoint\n");
    return 1;
  }
  service.registry.WaitForPids(true);
  service.environment.key = platform::crypto::Protect(platform::crypto::GenerateRsaKeyPair(2048).private_key);
  // Made absolute so that it does not depend on the directory it is resolved from: "bases" given
  // in /work becomes "/work/bases/".
  service.environment.bases = platform::text::FromUtf8(fs::absolute(argv[1]).string()) + L"/";
  service.environment.quarantine->StorePath.value = platform::text::FromUtf8((root.path() / "data" / "Q").string());
  service.environment.backup->StorePath.value = platform::text::FromUtf8((root.path() / "data" / "B").string());

  platform::testing::ChildProcess worker(argv[3], {});
  service.registry.AddStarted(worker.pid(), ::geteuid());
  // A worker that did not start is caught by the pid test, which skips the wait for its
  // registration.
  if (worker.pid() <= 0 || !service.registry.WaitRegistered(worker.pid())) {
    std::fprintf(stderr, "the worker did not register\n");
    return 1;
  }
  auto proxy = Tarsk::BL::WPProxyImpl::Create(worker.pid());

  // Runs one scan task over `folder`; false when it did not complete.
  auto scan = [&](const std::string& folder, platform::Uuid& id) {
    StateSink sink;
    // Each call gets a new runtime id and leaves it with the caller, so after the second scan `id`
    // names the corpus scan and not the loading run.
    id = platform::Uuid::Create();
    // Registered before StartTask, otherwise the first state events could arrive with no sink to
    // take them.
    service.events.RegisterTaskEventSink(id, &sink);
    Tarsk::Rpc::WPStartTaskRequest request;
    request.persistentTaskId = platform::Uuid::Create();
    request.runtimeTaskId = id;
    request.taskType = 8193;
    request.settings = SettingsFor(folder);
    request.context = Context();
    // The order of the tests matters: there is no wait when the call was refused, and back() is
    // reached only after a wait that found a state, so the list is not empty. The last comparison
    // tells completion from failure.
    const bool done = proxy->Call<Control::StartTask>(__LINE__, request) == 0 &&
                      sink.WaitFor(Tarsk::kTaskStateCompleted) &&
                      sink.states.Items().back() == Tarsk::kTaskStateCompleted;
    // The service holds a bare pointer to the sink, which must be withdrawn before the sink goes
    // out of scope.
    service.events.UnregisterTaskEventSink(&sink);
    return done;
  };

  platform::Uuid id;
  const auto loadStart = Clock::now();
  if (!scan((root.path() / "empty").string(), id)) {
    std::fprintf(stderr, "the worker could not load the bases\n");
    return 1;
  }
  const double load_s = std::chrono::duration<double>(Clock::now() - loadStart).count();
  const auto scanStart = Clock::now();
  if (!scan(argv[2], id)) {
    std::fprintf(stderr, "the scan did not complete\n");
    return 1;
  }
  const double scan_s = std::chrono::duration<double>(Clock::now() - scanStart).count();

  // The statistics are asked for while the worker still runs, under the id of the corpus scan.
  Tarsk::Rpc::RpcBlob bytes;
  proxy->Call<Control::GetTaskStatistics>(__LINE__, id, bytes);
  const auto statistics = ser::StlDTree::CreateContainer(bytes);
  std::uint32_t processed = 0, notProcessed = 0, infected = 0, suspicious = 0;
  // Keys 1 to 4 are the first four of the numbered counters that CounterStatistics::Write stores;
  // the tag's number and name must both match the ones written there.
  statistics->Read(ser::Tag{1, L"1"}, processed);
  statistics->Read(ser::Tag{2, L"2"}, notProcessed);
  statistics->Read(ser::Tag{3, L"3"}, infected);
  statistics->Read(ser::Tag{4, L"4"}, suspicious);
  // Read before the shutdown, because the /proc entry goes away with the process.
  const long rss = PeakRssKb(worker.pid());
  // The shutdown request comes first, as Wait would otherwise wait for a worker that nobody has
  // told to end.
  proxy->Shutdown();
  worker.Wait();

  // Read here for the printed line alone; it does not set the number of threads.
  const char* threads = std::getenv("NORVA_ODS_THREADS");
  // Objects that could not be processed count as files too: 9119 processed and 1 not processed
  // make 9120, and over 9.80 seconds that is 930.6 files per second.
  const std::uint32_t files = processed + notProcessed;
  std::printf("ods threads=%s files=%u processed=%u load_s=%.2f scan_s=%.3f files_per_s=%.1f detected=%u "
              "peak_rss_kb=%ld\n",
              threads ? threads : "default", files, processed, load_s, scan_s, files / scan_s, infected + suspicious,
              rss);
  return 0;
}
