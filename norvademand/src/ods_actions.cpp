#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <set>

#include "file_object.h"
#include "ods_scan.h"
#include "platform/fd.h"
#include "platform/io.h"

namespace norvademand::ods {

namespace {

// ---- which files a rule scans ---------------------------------------------------------------

bool InfectableName(const std::string& path) {
  static const std::set<std::string> kExtensions = {
      "exe", "dll", "sys", "com", "scr", "pif", "cpl", "ocx", "drv", "bat", "cmd", "vbs", "vbe", "js",
      "jse", "wsf", "wsh", "ps1", "msi", "msp", "hta", "lnk", "doc", "docx", "docm", "dot", "dotm", "xls",
      "xlsx", "xlsm", "xlt", "xla", "ppt", "pptx", "pptm", "pps", "rtf", "pdf", "htm", "html", "xml", "svg",
      "zip", "rar", "7z", "gz", "tgz", "bz2", "xz", "tar", "cab", "arj", "lzh", "jar", "apk", "iso", "eml",
      "msg", "mbx", "mbox", "so", "ko", "sh", "py", "pl", "php", "elf", "bin", "class", "swf", "chm", "reg"};
  const auto slash = path.find_last_of('/');
  const auto dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  std::string extension = path.substr(dot + 1);
  std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) { return std::tolower(c); });
  return kExtensions.count(extension) != 0;
}

bool InfectableContent(int fd) {
  unsigned char head[8] = {};
  const ssize_t n = ::pread(fd, head, sizeof head, 0);
  if (n < 2) return false;
  auto starts = [&](const char* magic, std::size_t size) {
    return static_cast<std::size_t>(n) >= size && std::memcmp(head, magic, size) == 0;
  };
  return starts("\x7f" "ELF", 4) || starts("MZ", 2) || starts("#!", 2) || starts("PK\x03\x04", 4) ||
         starts("Rar!", 4) || starts("7z\xbc\xaf", 4) || starts("\x1f\x8b", 2) || starts("BZh", 3) ||
         starts("\xfd" "7zXZ", 5) || starts("\xd0\xcf\x11\xe0", 4) || starts("%PDF", 4) || starts("{\\rtf", 5) ||
         starts("MSCF", 4) || starts("\xca\xfe\xba\xbe", 4) || starts("\xcf\xfa\xed\xfe", 4) || starts("<", 1);
}

bool Wanted(const CLTASK::CObjectToScan& rule, const std::string& path, int fd) {
  switch (rule.options.scan_type) {
    case CLTASK::SCAN_TYPE_ALL: return true;
    case CLTASK::SCAN_TYPE_BY_MASK: {
      for (const std::wstring& mask : rule.options.include_masks.Entries())
        if (component::records::ObjectMaskMatches(Narrow(mask), path)) return true;
      return false;
    }
    case CLTASK::SCAN_TYPE_ALL_INFECTABLE_EXT: return InfectableName(path);
    default: return InfectableName(path) || InfectableContent(fd);
  }
}

}  // namespace

// A context that names an object the scan did not open.
std::unique_ptr<CLSCAN::CObjectContext> Scan::NameContext(const std::string& path) {
  auto context = std::make_unique<CLSCAN::CObjectContext>();
  context->object_name = Wide(path);
  context->object_type = CLTASK::NORVA_OT_FILE;
  return context;
}

void Scan::Report(std::uint32_t code, std::uint32_t reason, const std::string& path, Delta& delta) {
  delta.counters[code == codes::kProcessingError ? kErrors : kNotProcessed] += 1;
  const auto context = NameContext(path);
  mission_->SendTaskMessage(code, context.get(), nullptr, reason);
}

void Scan::Process(Job& job, Delta& delta) {
  Item& item = job.item;
  delta.counters[kFoundCounter] = 1;
  if (item.kind == ItemKind::kExcluded) {
    delta.counters[kExcludedCounter] = 1;
    return;
  }
  if (item.kind == ItemKind::kSkipped) {
    // What could not be read is a processing error; what the walk could not
    // open for want of rights, or left out, was not processed.
    Report(item.reason == codes::kErrorReadFailed ? codes::kProcessingError : codes::kNotProcessed, item.reason,
           item.path, delta);
    return;
  }
  platform::UniqueFd file(::openat(item.parent->fd(), item.name.c_str(),
                                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOATIME));
  if (!file && errno == EPERM)  // the access time may be kept only by the owner
    file.reset(::openat(item.parent->fd(), item.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file) {
    const int err = errno;
    // Gone since the walk saw it, or a link took its place (links are not
    // objects of a walk).
    if (err == ENOENT || err == ELOOP) return;
    Report(codes::kNotProcessed, err == EACCES || err == EPERM ? codes::kAccessDenied : codes::kErrorReadFailed,
           item.path, delta);
    return;
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    Report(codes::kNotProcessed, codes::kSkippedNotSupported, item.path, delta);
    return;
  }
  const CLTASK::CObjectToScan& rule = RuleOf(job.area);
  // The choice of files by their type picks among what a folder holds: a
  // file the area names itself (a position of the root alone) is scanned
  // whatever its type, and counted.
  if (item.position.size() > 1 && !Wanted(rule, item.path, file.get())) return;
  const std::wstring wide = Wide(item.path);
  const int fd = file.get();
  const auto object = AdoptRef(new FileObject(std::move(file), wide));  // owns the descriptor from here on
  CObjectProcessingResult result;
  cDetectObjectInfo detection;
  CLSCAN::CObjectContext context(rule);
  context.object_name = wide;
  context.object_type = CLTASK::NORVA_OT_FILE;
  context.processing_result = &result;
  context.detection = &detection;
  context.SetExternalObject(object.get());

  const std::int32_t r = mission_->scanner() ? mission_->scanner()->ProcessObject(fd, wide.c_str(), context) : 9;
  if (r != 0) {
    switch (r) {
      case scan_status::kTooLarge: Report(codes::kNotProcessed, codes::kSkippedSizeLimit, item.path, delta); break;
      case scan_status::kNestingTooDeep:
        Report(codes::kNotProcessed, codes::kSkippedNestingLimit, item.path, delta);
        break;
      case scan_status::kTimeout: Report(codes::kNotProcessed, codes::kSkippedTimeLimit, item.path, delta); break;
      case scan_status::kAccessDenied: Report(codes::kNotProcessed, codes::kAccessDenied, item.path, delta); break;
      case scan_status::kInvalidData: Report(codes::kProcessingError, codes::kErrorCorrupted, item.path, delta); break;
      case scan_status::kNoMemory: Report(codes::kProcessingError, codes::kUnlisted, item.path, delta); break;
      case scan_status::kReadFault: Report(codes::kProcessingError, codes::kErrorReadFailed, item.path, delta); break;
      default: Report(codes::kProcessingError, codes::kUnlisted, item.path, delta); break;
    }
    return;
  }
  delta.counters[kProcessed] += 1;
  delta.bytes += static_cast<std::uint64_t>(st.st_size);
  if (!result.detected) return;
  OnDetection(rule, item, st, context, detection, delta);
}

void Scan::OnDetection(const CLTASK::CObjectToScan& rule, const Item& item, const struct stat& scanned,
                        CLSCAN::CObjectContext& context, cDetectObjectInfo& detection, Delta& delta) {
  const std::string threat = Narrow(detection.detection_name.str());
  if ((rule.options.flags & CLTASK::object_flags::kExcludeByVerdict)) {
    for (const std::wstring& mask : rule.options.exclude_verdicts.Entries())
      if (ThreatMatches(Narrow(mask), threat)) return;
  }
  if (CurrentFilters()->ThreatExcluded(item.path, threat)) return;
  // The engine's heuristic findings are suspicions, not infections.
  const bool heuristic = threat.rfind("Heuristics.", 0) == 0;
  if (heuristic && threat.find(".Encrypted") != std::string::npos) {
    delta.counters[kPasswordProtected] += 1;
    mission_->SendTaskMessage(codes::kObjectPasswordProtected, &context, &detection, 0);
    return;
  }
  if (heuristic && threat.find(".Broken") != std::string::npos) {
    delta.counters[kCorrupted] += 1;
    mission_->SendTaskMessage(codes::kObjectCorrupted, &context, &detection, 0);
    return;
  }
  detection.certainty = heuristic ? 3 : 1;
  detection.detect_value3 = heuristic ? 403 : 401;  // danger level
  delta.counters[heuristic ? kSuspicious : kInfected] += 1;
  delta.threat = threat;
  const CLTASK::CActionOnDetectCertainty* entry = context.FindAction(detection);
  // A finding acted on is named in the restore point, with the time of its
  // rows, before it is reported. A worker taking the run over sends the rows
  // of an object so named again, as they were: the worker before may have
  // sent them or not, and the report keeps one of each.
  const StoredObject* before = FoundBefore(item, scanned, delta);
  if (before && before->time != 0) context.processing_result->end_time = before->time;
  if (!before && entry) MarkStored(0, item, scanned, context, delta);
  if (!before || before->time != 0)
    mission_->SendTaskMessage(heuristic ? codes::kDetectedSuspicion : codes::kDetectedSure, &context, &detection, 0);
  if (!entry) return;
  const std::uint32_t first = Effective(entry->first_action, !heuristic);
  if (Act(first, item, scanned, context, delta)) return;
  // A second action that is the one that just failed is not tried again:
  // each object is acted on, counted and reported once.
  const std::uint32_t second = Effective(entry->second_action, !heuristic);
  if (second != first) Act(second, item, scanned, context, delta);
}

// "Recommended": delete what is surely infected, quarantine the rest.
std::uint32_t Scan::Effective(std::uint32_t action, bool sure) {
  if (action != CLTASK::ACT_INFACT_RECOMENDED) return action;
  return sure ? CLTASK::ACT_INFACT_DELETE : CLTASK::ACT_INFACT_QUARANTINE;
}

// Carries out one action; false when it failed and the second action is due.
bool Scan::Act(std::uint32_t action, const Item& item, const struct stat& scanned, CLSCAN::CObjectContext& context,
               Delta& delta) {
  switch (action) {
    case CLTASK::ACT_INFACT_DISINF:
      // The engine finds; it does not repair.
      delta.counters[kNotDisinfected] += 1;
      mission_->SendTaskMessage(codes::kNotDisinfected, &context, context.detection, codes::kCannotDisinfect);
      return false;
    case CLTASK::ACT_INFACT_DELETE: return Delete(item, scanned, context, delta);
    case CLTASK::ACT_INFACT_QUARANTINE: return Quarantine(item, scanned, context, delta);
    default: return true;  // skip, ask, report only, postpone: nothing to do here
  }
}

bool Scan::Request(std::uint32_t code, CLSCAN::CObjectContext& context) {
  if (!mission_->request_sender()) return false;
  EVSEND::CRequest request;
  request.code = code;
  request.object = &context;
  mission_->request_sender()->SendRequest(request);
  return request.result == codes::kRequestDone;
}

// Removes the scanned file from its folder; 0, or the reason it stayed.
std::uint32_t Scan::RemoveOriginal(const Item& item, const struct stat& scanned) {
  struct stat now {};
  if (::fstatat(item.parent->fd(), item.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
      now.st_dev != scanned.st_dev || now.st_ino != scanned.st_ino)
    return codes::kDeleteObjectChanged;  // the name holds something else now
  if (::unlinkat(item.parent->fd(), item.name.c_str(), 0) == 0) return 0;
  switch (errno) {
    case EACCES: case EPERM: return codes::kAccessDenied;
    case EROFS: return codes::kDeleteWriteProtected;
    case EBUSY: case ETXTBSY: return codes::kDeleteLocked;
    default: return codes::kUnlisted;
  }
}

// Deletes the object after a copy of it went into the backup: without that
// copy the object stays.
bool Scan::Delete(const Item& item, const struct stat& scanned, CLSCAN::CObjectContext& context, Delta& delta) {
  if (!StoredBefore(CLTASK::ACT_INFACT_DELETE, item, scanned, delta)) {
    if (!Request(codes::kRequestBackup, context)) {
      delta.counters[kNotBackedUp] += 1;
      delta.counters[kNotDeleted] += 1;
      mission_->SendTaskMessage(codes::kNotDeleted, &context, context.detection, codes::kUnlisted);
      return false;
    }
    MarkStored(CLTASK::ACT_INFACT_DELETE, item, scanned, context, delta);
  }
  delta.counters[kBackedUp] += 1;
  if (const std::uint32_t reason = RemoveOriginal(item, scanned)) {
    delta.counters[kNotDeleted] += 1;
    mission_->SendTaskMessage(codes::kNotDeleted, &context, context.detection, reason);
    return false;
  }
  delta.counters[kDeleted] += 1;
  mission_->SendTaskMessage(codes::kObjectProcessed, &context, context.detection, codes::kProcessedDeleted);
  return true;
}

bool Scan::Quarantine(const Item& item, const struct stat& scanned, CLSCAN::CObjectContext& context, Delta& delta) {
  if (!StoredBefore(CLTASK::ACT_INFACT_QUARANTINE, item, scanned, delta)) {
    if (!Request(codes::kRequestQuarantine, context)) {
      delta.counters[kNotQuarantined] += 1;
      return false;
    }
    MarkStored(CLTASK::ACT_INFACT_QUARANTINE, item, scanned, context, delta);
  }
  delta.counters[kQuarantined] += 1;
  if (const std::uint32_t reason = RemoveOriginal(item, scanned)) {
    delta.counters[kNotDeleted] += 1;
    mission_->SendTaskMessage(codes::kNotDeleted, &context, context.detection, reason);
  }
  return true;
}

// A stored object's content goes into an anonymous memory file for the
// engine; a finding the rule says to delete removes it from the store.
void Scan::ScanStream(const CLTASK::CObjectToScan& rule, const Item& item, AVSTRM::IAVStream& stream, Delta& delta) {
  platform::UniqueFd memory(::memfd_create("norva-object", MFD_CLOEXEC));
  if (!memory) {
    Report(codes::kProcessingError, codes::kUnlisted, item.path, delta);
    return;
  }
  std::vector<unsigned char> buffer(64 * 1024);
  std::uint64_t total = 0;
  for (;;) {
    std::uint32_t got = 0;
    if (stream.Read(buffer.data(), static_cast<std::uint32_t>(buffer.size()), &got) != 0) {
      Report(codes::kProcessingError, codes::kErrorReadFailed, item.path, delta);
      return;
    }
    if (got == 0) break;
    if (!platform::io::WriteAll(memory.get(), buffer.data(), got)) {
      Report(codes::kProcessingError, codes::kUnlisted, item.path, delta);
      return;
    }
    total += got;
  }
  const std::wstring wide = Wide(item.path);
  CObjectProcessingResult result;
  cDetectObjectInfo detection;
  CLSCAN::CObjectContext context(rule);
  context.object_name = wide;
  context.processing_result = &result;
  context.detection = &detection;
  context.SetExternalObject(&stream);  // the host finds the stored row through it
  const std::int32_t r = mission_->scanner() ? mission_->scanner()->ProcessObject(memory.get(), wide.c_str(), context) : 9;
  memory.reset();
  if (r != 0) {
    Report(codes::kProcessingError, codes::kErrorReadFailed, item.path, delta);
    return;
  }
  delta.counters[kProcessed] += 1;
  delta.bytes += total;
  if (!result.detected) {
    // A stored object the bases no longer find: its row says so.
    mission_->SendTaskMessage(codes::kObjectProcessed, &context, nullptr, codes::kProcessedOk);
    return;
  }
  const std::string threat = Narrow(detection.detection_name.str());
  const bool heuristic = threat.rfind("Heuristics.", 0) == 0;
  detection.certainty = heuristic ? 3 : 1;
  detection.detect_value3 = heuristic ? 403 : 401;
  delta.counters[heuristic ? kSuspicious : kInfected] += 1;
  delta.threat = threat;
  mission_->SendTaskMessage(heuristic ? codes::kDetectedSuspicion : codes::kDetectedSure, &context, &detection, 0);
  const CLTASK::CActionOnDetectCertainty* entry = context.FindAction(detection);
  if (entry && (entry->first_action == CLTASK::ACT_INFACT_DELETE ||
                (entry->first_action != CLTASK::ACT_INFACT_SKIP && entry->second_action == CLTASK::ACT_INFACT_DELETE))) {
    // As in the folders: without a copy in the backup the object stays.
    if (!Request(codes::kRequestBackup, context)) {
      delta.counters[kNotBackedUp] += 1;
      delta.counters[kNotDeleted] += 1;
      mission_->SendTaskMessage(codes::kNotDeleted, &context, context.detection, codes::kUnlisted);
      return;
    }
    delta.counters[kBackedUp] += 1;
    stream.SetDeleteOnClose(1);
    delta.counters[kDeleted] += 1;
  }
}

}  // namespace norvademand::ods
