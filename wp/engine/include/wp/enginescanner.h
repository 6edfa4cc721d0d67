// The engine scanner a component gets in its mission record: scans objects
// with the worker's engine, taking each rule's options (what to open, size
// and time limits) from the component's object context.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "component/records.h"
#include "component/ref_ptr.h"
#include "component/statistics.h"
#include "component/task.h"
#include "platform/engine/service.h"

namespace Tarsk::WP {

// The scan options a rule selects. The content-flags record decides (packed
// objects, archives and self-extracting archives, mail bases and plain mail,
// OLE documents); without it the rule's content bits 1 and 2 (archives, SFX
// archives) do, the rest staying on. Size limit in bytes, time limit in
// seconds; 0 is no limit.
platform::engine::ScanOptions ScanOptionsFor(const CLTASK::ObjectOptions& options);

// What a detection is, in the detection information's terms: the engine's
// detect type (0 undefined, 1 virware, 2 trojware, 3 malware, 4 adware,
// 5 pornware, 6 riskware, 20 other, 21 spyware, 30 unwanted, 60 vulnerability)
// and its certainty (1 sure, 2 warning, 3 suspicion).
struct DetectionClass {
  std::uint32_t detect_type = 0;
  std::uint32_t certainty = 1;
  bool operator==(const DetectionClass&) const = default;
};

// The class of a detection by the name the engine gives it (the signature
// name, "Platform.Category.Name-id" for most): a heuristic detection
// ("Heuristics...") is a suspicion of malware; a potentially unwanted program
// ("PUA...") an unwanted program with a warning; a test file (EICAR, a
// "Test" category) the other kind (20); otherwise the first part of the name
// that names a category (Virus, Worm, Trojan, Backdoor, Adware, Spyware,
// Tool, Joke...) decides, else it has the undefined type (0), which the
// detection tables read as a virus. Case does not matter.
DetectionClass ClassifyDetection(const std::string& threat);

class EngineScanner final : public IEngineScanner {
 public:
  // A counted object, its one reference held by the result.
  static component::framework::RefPtr<EngineScanner> Create(platform::engine::Scanner scanner);

  std::int32_t AddRef() override;
  std::int32_t Release() override;
  // 0 while the engine is loaded, else 9 (engine not ready).
  std::int32_t CheckEngine() override;
  // Fills the context's processing result (times, detection indicator, error:
  // the platform status of an object that was not scanned) and its detection
  // information (the threat name, its detect type and certainty by
  // `ClassifyDetection`). 0 when a
  // verdict was reached, else the status.
  std::int32_t ProcessObject(int fd, const wchar_t* name, CLSCAN::CObjectContext& context) override;
  // Leaves `statistics` as they are: the components count what became of
  // their objects themselves.
  std::int32_t RefreshStatistics(CLTASK::CProcessingStatistic& statistics) override;
  std::int32_t TakeTrustedLists(const CLTASK::CTrustedZoneHolder* trusted) override;

 private:
  explicit EngineScanner(platform::engine::Scanner scanner) : scanner_(std::move(scanner)) {}
  ~EngineScanner() = default;

  platform::engine::Scanner scanner_;
  std::atomic<std::int32_t> refs_{1};
};

}  // namespace Tarsk::WP
