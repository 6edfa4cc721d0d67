/*
 * Adapts the engine's scanner to the interface the components use. ProcessObject turns the rule's
 * options into engine options, scans the descriptor, then translates the answer into the context's
 * records and a return code. The engine reports only a threat name, so the detect type and
 * certainty are derived from its text. The object is reference counted and deletes itself on the
 * last Release.
 */
#include "wp/enginescanner.h"

#include <cctype>
#include <chrono>
#include <vector>

#include "component/detect_info.h"
#include "component/statistics.h"
#include "platform/clock.h"
#include "platform/text.h"

namespace Tarsk::WP {
namespace engine = platform::engine;

platform::engine::ScanOptions ScanOptionsFor(const CLTASK::ObjectOptions& options) {
  engine::ScanOptions scan;
  if (options.content) {
    const std::uint32_t flags = options.content->flags;
    scan.packed = flags & CLTASK::content_flags::kPacked;
    // The engine has one switch for archives and one for mail, so either of the two flags in each
    // pair turns it on.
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

namespace {

std::string Lower(std::string text) {
  // The cast is needed because tolower is undefined for negative values, which a plain char can
  // hold for non-ASCII bytes.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

DetectionClass ClassifyDetection(const std::string& threat) {
  constexpr std::uint32_t kSure = 1, kWarning = 2, kSuspicion = 3;
  constexpr std::uint32_t kUndefined = 0, kVirware = 1, kTrojware = 2, kMalware = 3, kAdware = 4, kRiskware = 6,
                          kOther = 20, kSpyware = 21, kUnwanted = 30;
  const std::string name = Lower(threat);
  // The parts before the last ("win", "trojan" of "Win.Trojan.Agent-1").
  std::vector<std::string> parts;
  // The text after the last dot is never stored, so it cannot name a category: "Trojan-5", having
  // no dot, gives no parts at all.
  for (std::size_t start = 0;;) {
    const std::size_t dot = name.find('.', start);
    if (dot == std::string::npos) break;
    parts.push_back(name.substr(start, dot - start));
    start = dot + 1;
  }
  // The prefixes are tested before the categories and win over them: "Heuristics.Trojan.X" is a
  // suspicion of malware, and "PUA.Win.Adware.X-1" is unwanted rather than adware.
  if (!parts.empty() && (parts[0] == "heuristics" || parts[0] == "heuristic")) return {kMalware, kSuspicion};
  if (!parts.empty() && parts[0] == "pua") return {kUnwanted, kWarning};
  if (name.find("eicar") != std::string::npos) return {kOther, kSure};
  static constexpr struct {
    const char* category;
    std::uint32_t type;
  } kCategories[] = {
      {"test", kOther},        {"virus", kUndefined},     {"worm", kVirware},      {"trojan", kTrojware},
      {"backdoor", kTrojware}, {"downloader", kTrojware}, {"dropper", kTrojware},  {"loader", kTrojware},
      {"rootkit", kTrojware},  {"ransomware", kTrojware}, {"ircbot", kTrojware},   {"malware", kMalware},
      {"exploit", kMalware},   {"adware", kAdware},       {"tool", kRiskware},     {"hacktool", kRiskware},
      {"joke", kOther},        {"spyware", kSpyware},     {"keylogger", kSpyware}, {"infostealer", kSpyware},
  };
  // The parts run in the outer loop, so the leftmost matching part decides, whatever the table's
  // order. "Win.Trojan.Agent-1" gives the parts "win" and "trojan": the first matches nothing, the
  // second gives type 2, certainty 1. A part must equal the category entirely.
  for (const std::string& part : parts)
    for (const auto& c : kCategories)
      if (part == c.category) return {c.type, kSure};
  return {kUndefined, kSure};
}

component::framework::RefPtr<EngineScanner> EngineScanner::Create(engine::Scanner scanner) {
  // The count starts at 1, and AdoptRef takes over that reference instead of adding another.
  return component::framework::AdoptRef(new EngineScanner(std::move(scanner)));
}

std::int32_t EngineScanner::AddRef() { return ++refs_; }

std::int32_t EngineScanner::Release() {
  // Kept in a local because the member must not be read after the delete.
  const std::int32_t left = --refs_;
  if (left == 0) delete this;
  return left;
}

std::int32_t EngineScanner::CheckEngine() { return scanner_.engine() ? 0 : 9; }

std::int32_t EngineScanner::ProcessObject(int fd, const wchar_t* name, CLSCAN::CObjectContext& context) {
  // The processing result and the detection record are both optional; the scan runs and returns
  // its code without them.
  CObjectProcessingResult* result = context.processing_result;
  if (result) {
    result->mode = 1;
    result->start_time = platform::clock::UnixSeconds();
    result->end_time = 0;
  }
  const std::string narrow = name ? platform::text::ToUtf8(name) : std::string();
  const engine::ScanResult r = scanner_.ScanFd(fd, narrow, ScanOptionsFor(context.options));
  if (result) {
    result->end_time = platform::clock::UnixSeconds();
    result->detected = r.detected() ? 1 : 0;
    result->error = r.status;
  }
  switch (r.verdict) {
    // A detection returns 0 as a clean object does, so callers must look at the records to tell
    // them apart.
    case engine::Verdict::kDetected:
      if (context.detection) {
        context.detection->detection_name.Assign(platform::text::FromUtf8(r.threat));
        const DetectionClass kind = ClassifyDetection(r.threat);
        context.detection->detect_type = kind.detect_type;
        context.detection->certainty = kind.certainty;
      }
      return 0;
    case engine::Verdict::kClean:
      return 0;
    case engine::Verdict::kNotScanned:
      return r.status;
    case engine::Verdict::kError:
      // An error that carries no status becomes 1, since 0 would read as a verdict reached.
      return r.status ? r.status : 1;
  }
  return 1;
}

std::int32_t EngineScanner::RefreshStatistics(CLTASK::CProcessingStatistic&) { return 0; }

// The trusted zone is applied by the components, which know the accessing
// process and the rule; the engine needs nothing of it.
std::int32_t EngineScanner::TakeTrustedLists(const CLTASK::CTrustedZoneHolder*) { return 0; }

}  // namespace Tarsk::WP
