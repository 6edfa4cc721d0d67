// Throughput of an on-demand scan as the worker runs it: the engine loaded
// through the engine manager, the on-demand plug-in loaded as a component,
// its parameters translated from on-demand settings (one folder area, every
// kind of compound object opened, actions report only), and the host that
// relays its events. The plug-in scans with $NORVA_ODS_THREADS threads.
//
//   NORVA_COMPONENT_DIR=build/norvademand NORVA_ODS_THREADS=8
//   norva_wp_ondemand_bench BASES_FOLDER CORPUS_FOLDER
//
// Prints one line:
//   ods threads=8 files=9120 bytes=1073741824 load_s=0.61 scan_s=9.80 files_per_s=930.6 mb_per_s=104.5 detected=4 peak_rss_kb=412000
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

#include "component/library.h"
#include "norva/testing/temp_dir.h"
#include "norvademand/ods_statistic.h"
#include "platform/text.h"
#include "tarsk/qb/storage.h"
#include "wp/componenttaskhost.h"
#include "wp/enginemanager.h"
#include "wp/enginescanner.h"
#include "wp/scanparamstranslator.h"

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
  IEngineScanner* scanner = nullptr;
  try {
    scanner = Tarsk::WP::EngineScanner::Create(manager.GetService(nullptr)->GetScanner());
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
  block.InfectedFirstAction = S::ScanSettings::ScanAction{4};
  block.InfectedSecondAction = S::ScanSettings::ScanAction{4};
  block.SuspiciousFirstAction = S::ScanSettings::ScanAction{4};
  block.SuspiciousSecondAction = S::ScanSettings::ScanAction{4};
  settings.ScanScope.value.push_back(area);
  auto record = std::make_unique<CLODSTASK::CODSProtectionTask>();
  Tarsk::WP::BuildOnDemandParameters(settings, *record);

  norva::testing::TempDir stores("ods-bench-stores");
  Tarsk::QB::Storage quarantine(Tarsk::QB::kQuarantine, platform::text::FromUtf8(stores.File("q")).c_str(), nullptr);
  Tarsk::QB::Storage backup(Tarsk::QB::kBackup, platform::text::FromUtf8(stores.File("b")).c_str(), nullptr);
  Completion completion;
  CODSStatistic statistic;
  double scan_s = 0;
  {
    Tarsk::WP::ComponentTaskHost host(platform::Uuid::Create(), std::move(record), {"wp\\ondemandtask", "ODS"},
                                      {&quarantine, &backup, L"root"});
    host.SetObserver(&completion);
    const auto& plugin = *component_framework::ComponentLibrary::Load(Tarsk::WP::ScanPluginFile("norvademand.so"));
    const auto scanStart = Clock::now();
    host.Start(plugin, scanner, {});
    completion.Wait();
    scan_s = std::chrono::duration<double>(Clock::now() - scanStart).count();
    host.GetStatistic(statistic);
  }
  scanner->Release();

  const auto counters = Tarsk::WP::OnDemandStatistics(Tarsk::WP::WordsOf(statistic));
  const char* threads = std::getenv("NORVA_ODS_THREADS");
  const std::uint32_t files = counters[0] + counters[1];
  const double mb = static_cast<double>(statistic.scan_counters[2]);
  std::printf("ods threads=%s files=%u processed=%u mb=%.0f load_s=%.2f scan_s=%.3f files_per_s=%.1f mb_per_s=%.1f "
              "detected=%u peak_rss_kb=%ld\n",
              threads ? threads : "default", files, counters[0], mb, load_s, scan_s, files / scan_s, mb / scan_s,
              counters[2] + counters[3], PeakRssKb());
  return 0;
}
