#include "wp/enginescanner.h"

#include <chrono>

#include "component/detect_info.h"
#include "component/statistics.h"
#include "platform/text.h"

namespace Tarsk::WP {
namespace engine = platform::engine;

platform::engine::ScanOptions ScanOptionsFor(const CLTASK::ObjectOptions& options) {
  engine::ScanOptions scan;
  if (options.content) {
    const std::uint32_t flags = options.content->flags;
    scan.packed = flags & CLTASK::content_flags::kPacked;
    scan.archives = flags & (CLTASK::content_flags::kArchived | CLTASK::content_flags::kSfxArchives);
    scan.mail = flags & (CLTASK::content_flags::kMailBases | CLTASK::content_flags::kPlainMail);
    scan.documents = flags & CLTASK::content_flags::kOle;
  } else {
    scan.archives = options.content_bits & (CLTASK::content_flags::kArchived | CLTASK::content_flags::kSfxArchives);
  }
  scan.size_limit = options.size_limit;
  scan.time_limit = options.time_limit;
  return scan;
}

EngineScanner* EngineScanner::Create(engine::Scanner scanner) { return new EngineScanner(std::move(scanner)); }

std::int32_t EngineScanner::AddRef() { return ++refs_; }

std::int32_t EngineScanner::Release() {
  const std::int32_t left = --refs_;
  if (left == 0) delete this;
  return left;
}

std::int32_t EngineScanner::CheckEngine() { return scanner_.engine() ? 0 : 9; }

std::int32_t EngineScanner::ProcessObject(int fd, const wchar_t* name, CLSCAN::CObjectContext& context) {
  auto now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  CObjectProcessingResult* result = context.processing_result;
  if (result) {
    result->mode = 1;
    result->start_time = now();
    result->end_time = 0;
  }
  const std::string narrow = name ? platform::text::ToUtf8(name) : std::string();
  const engine::ScanResult r = scanner_.ScanFd(fd, narrow, ScanOptionsFor(context.options));
  ++scanned_;
  if (result) {
    result->end_time = now();
    result->detected = r.detected() ? 1 : 0;
    result->error = r.status;
  }
  switch (r.verdict) {
    case engine::Verdict::kDetected:
      ++detected_;
      if (context.detection) {
        context.detection->detection_name.Assign(platform::text::FromUtf8(r.threat));
        context.detection->detect_type = 1;
        context.detection->certainty = 1;
      }
      return 0;
    case engine::Verdict::kClean:
      return 0;
    case engine::Verdict::kNotScanned:
      ++not_scanned_;
      return r.status;
    case engine::Verdict::kError:
      ++failed_;
      return r.status ? r.status : 1;
  }
  return 1;
}

std::int32_t EngineScanner::RefreshStatistics(CLTASK::CProcessingStatistic& statistics) {
  statistics.counters[kScanned] = scanned_;
  statistics.counters[kDetected] = detected_;
  statistics.counters[kNotScanned] = not_scanned_;
  statistics.counters[kFailed] = failed_;
  return 0;
}

// The trusted zone is applied by the components, which know the accessing
// process and the rule; the engine needs nothing of it.
std::int32_t EngineScanner::TakeTrustedLists(const CLTASK::CTrustedZoneHolder*) { return 0; }

}  // namespace Tarsk::WP
