// Throughput of an on-demand scan as the worker runs it: the engine loaded
// through the engine manager, and the worker's on-demand scan made from the
// containers of its settings (one folder area, every kind of compound object
// opened, actions report only) and context, running the on-demand plug-in. The plug-in scans with $NORVA_ODS_THREADS threads.
//
//   NORVA_COMPONENT_DIR=build/norvademand NORVA_ODS_THREADS=8
//   norva_wp_ondemand_bench BASES_FOLDER CORPUS_FOLDER
//
// Prints one line:
//   ods threads=8 files=9120 processed=9119 load_s=0.61 scan_s=9.80 files_per_s=930.6 detected=4 peak_rss_kb=71000
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

#include "norva/testing/temp_dir.h"
#include "platform/text.h"
#include "quenta/serialization/stldtree.h"
#include "tarsk/qb/storage.h"
#include "tarsk/settings/task_packages.h"
#include "tarsk/settings/task_settings_ser.h"
#include "wp/enginemanager.h"
#include "wp/ondemandscan.h"

namespace {

class Completion : public Tarsk::WP::ComponentTaskObserver {
 public:
  void OnTaskCompleted() override {
    std::lock_guard guard(lock_);
    done_ = true;
    changed_.notify_all();
  }
  void OnTaskEvent(const Tarsk::Events::EventPtr&) override {}
  void OnSendRestoreContext(const platform::Uuid&, const std::vector<std::uint8_t>&) override {}
  void Wait() {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return done_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool done_ = false;
};

// The process's peak resident memory, from the kernel's accounting.
long PeakRssKb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  namespace S = Tarsk::Settings;
  using Clock = std::chrono::steady_clock;
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s BASES_FOLDER CORPUS_FOLDER\n", argv[0]);
    return 2;
  }
  const auto loadStart = Clock::now();
  Tarsk::WP::EngineManager manager(platform::text::FromUtf8(argv[1]), L"", L"");
  try {
    manager.GetService(nullptr);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cannot load the bases: %s\n", e.what());
    return 1;
  }
  const double load_s = std::chrono::duration<double>(Clock::now() - loadStart).count();

  S::OdsSettings settings;
  S::OdsSettings::ScanArea area;
  area.AreaType = 3;
  area.AreaName = platform::text::FromUtf8(argv[2]);
  auto& block = area.ScanSettings;
  block.ScanMailBases = true;
  block.ScanPlainMail = true;
  for (auto* action : {&block.InfectedFirstAction, &block.InfectedSecondAction, &block.SuspiciousFirstAction,
                       &block.SuspiciousSecondAction})
    *action = S::ScanSettings::ScanAction{4};  // report only
  settings.ScanScope.value.push_back(area);
  auto settingsContainer = Quenta::Serialization::StlDTree::CreateContainer();
  S::SaveFull(settings, *settingsContainer);
  auto contextContainer = Quenta::Serialization::StlDTree::CreateContainer();
  S::SaveEnvironment(S::OdsTaskEnvironmentSettings{}, *contextContainer);

  norva::testing::TempDir stores("ods-bench-stores");
  Tarsk::QB::Storage quarantine(Tarsk::QB::kQuarantine, platform::text::FromUtf8(stores.File("q")).c_str(), nullptr);
  Tarsk::QB::Storage backup(Tarsk::QB::kBackup, platform::text::FromUtf8(stores.File("b")).c_str(), nullptr);
  Completion completion;
  std::vector<std::uint32_t> counters;
  double scan_s = 0;
  {
    Tarsk::WP::OnDemandScan scan(platform::Uuid::Create(), *settingsContainer, *contextContainer, {},
                                 {&quarantine, &backup, L"root"});
    scan.SetObserver(&completion);
    const auto scanStart = Clock::now();
    scan.Start(manager, nullptr);
    completion.Wait();
    scan_s = std::chrono::duration<double>(Clock::now() - scanStart).count();
    counters = scan.GetStatistics();
  }

  const char* threads = std::getenv("NORVA_ODS_THREADS");
  const std::uint32_t files = counters[0] + counters[1];
  std::printf("ods threads=%s files=%u processed=%u load_s=%.2f scan_s=%.3f files_per_s=%.1f detected=%u "
              "peak_rss_kb=%ld\n",
              threads ? threads : "default", files, counters[0], load_s, scan_s, files / scan_s, counters[2] + counters[3],
              PeakRssKb());
  return 0;
}
