#include "ods_scan.h"

namespace norvademand::ods {

void Scan::ResumeFrom(const RestorePoint& resume) {
  resume_ = resume;
    for (std::size_t i = 0; i < resume.counters.size() && i < totals_.size(); ++i) totals_[i] = resume.counters[i];
    bytes_ = resume.bytes;
    threatNames_.insert(resume.threats.begin(), resume.threats.end());
    for (const auto& done : resume.finishedAfter) finishedAfter_.insert(done);
    for (const StoredObject& o : resume.stored) {
      storedBefore_.emplace(std::make_pair(o.area, o.position), o);
      stored_.emplace(std::make_pair(o.area, o.position), o);
    }
    point_.area = resume.area;
    point_.position = resume.position;
}

void Scan::MaybeSave(Clock::time_point& lastSave) {
  if (Clock::now() - lastSave < std::chrono::seconds(2)) return;
  lastSave = Clock::now();
  SaveRestorePoint();
}

// Periodic saves go out only when the scan got further; the last one, when
// the scan stops, always.
void Scan::SaveRestorePoint(bool always) {
  // One save at a time, so that a later point never goes out before an
  // earlier one.
  std::lock_guard saving(saveLock_);
  std::vector<std::uint8_t> data;
  std::vector<StoredObject> deletedAgain;
  {
    std::lock_guard guard(progressLock_);
    const bool moved = !savedOnce_ || savedSeq_ != doneUpto_ || savedAhead_ != finishedAhead_.size();
    if (!moved && !always) return;
    const auto passed = [&](const std::pair<std::uint32_t, std::vector<std::string>>& where) {
      const auto& [area, position] = where;
      return area < point_.area ||
             (area == point_.area && !point_.position.empty() && AtOrBefore(position, point_.position));
    };
    bool earlyFinished = false;
    for (auto it = early_.begin(); it != early_.end();) {
      // A file finished ahead of the walk is named until the point passes it.
      if (it->second.finished && passed(it->first)) {
        it = early_.erase(it);
        continue;
      }
      earlyFinished = earlyFinished || it->second.finished;
      ++it;
    }
    if (doneUpto_ == 0 && finishedAhead_.empty() && !resume_ && stored_.empty() && !earlyFinished)
      return;  // nothing finished yet
    RestorePoint point = point_;
    point.fingerprint = fingerprint_;
    for (const auto& [seq, where] : finishedAhead_) point.finishedAfter.push_back(where);
    for (const auto& [where, state] : early_)
      if (state.finished) point.finishedAfter.push_back(where);
    // What the resumed run had finished ahead of its point stays named
    // until the walk passes it, so a scan stopped again never scans it twice.
    for (const auto& where : finishedAfter_)
      if (!passed(where)) point.finishedAfter.push_back(where);
    for (auto it = stored_.begin(); it != stored_.end();) {
      // Left from the resumed run: an object the walk passed without
      // finding it again (it is gone) needs no mark any more.
      if (passed(it->first)) {
        // One the resumed run removed after storing it, before it could
        // count it: it counts here, once.
        const auto before = storedBefore_.find(it->first);
        if (before != storedBefore_.end() && before->second.action != 0) {
          Delta gone;
          gone.counters[kFoundCounter] = 1;
          gone.counters[kProcessed] = 1;
          gone.counters[before->second.threat.rfind("Heuristics.", 0) == 0 ? kSuspicious : kInfected] = 1;
          gone.threat = before->second.threat;
          if (before->second.action == CLTASK::ACT_INFACT_DELETE) {
            gone.counters[kBackedUp] = 1;
            gone.counters[kDeleted] = 1;
            // Its detection and its copy were reported before it was named
            // stored; its deletion may not have been.
            if (before->second.time != 0) deletedAgain.push_back(before->second);
          } else {
            gone.counters[kQuarantined] = 1;
          }
          AddLocked(gone);
        }
        it = stored_.erase(it);
      } else {
        point.stored.push_back(it->second);
        ++it;
      }
    }
    point.counters.assign(totals_.begin(), totals_.end());
    point.bytes = bytes_;
    point.threats.assign(threatNames_.begin(), threatNames_.end());
    data = EncodeRestorePoint(point);
    savedSeq_ = doneUpto_;
    savedAhead_ = finishedAhead_.size();
    savedOnce_ = true;
  }
  // The rows go first: the host sends a point only once what was reported
  // before it has left.
  for (const StoredObject& object : deletedAgain) ReportDeletedAgain(object);
  if (mission_->restore_sender()) mission_->restore_sender()->SendRestoreContext(data.data(), static_cast<std::uint32_t>(data.size()));
}

// The "deleted" row of an object the resumed run deleted and could not
// finish, as the run sent it or would have.
void Scan::ReportDeletedAgain(const StoredObject& object) {
  const auto context = NameContext(object.path);
  CObjectProcessingResult result;
  result.end_time = object.time;
  cDetectObjectInfo detection;
  detection.detection_name.Assign(Wide(object.threat));
  const bool heuristic = object.threat.rfind("Heuristics.", 0) == 0;
  detection.certainty = heuristic ? 3 : 1;
  detection.detect_value3 = heuristic ? 403 : 401;
  context->processing_result = &result;
  context->detection = &detection;
  mission_->SendTaskMessage(codes::kObjectProcessed, context.get(), &detection, codes::kProcessedDeleted);
}

// Whether the run this scan resumes had already stored this very object
// for `action` (and then ended before the object was finished).
bool Scan::StoredBefore(std::uint32_t action, const Item& item, const struct stat& scanned, const Delta& delta) const {
  const auto it = storedBefore_.find({delta.area, item.position});
  return it != storedBefore_.end() && it->second.action == action &&
         it->second.device == static_cast<std::uint64_t>(scanned.st_dev) &&
         it->second.inode == static_cast<std::uint64_t>(scanned.st_ino);
}

// This very object as the run this scan resumes named it, found (and then
// ended before the object was finished); null when it did not.
const StoredObject* Scan::FoundBefore(const Item& item, const struct stat& scanned, const Delta& delta) const {
  const auto it = storedBefore_.find({delta.area, item.position});
  if (it == storedBefore_.end() || it->second.device != static_cast<std::uint64_t>(scanned.st_dev) ||
      it->second.inode != static_cast<std::uint64_t>(scanned.st_ino))
    return nullptr;
  return &it->second;
}

// The object is in a store now (action 0: found, and about to be acted on):
// the restore point says so at once, so a run that ends before the object
// is finished never stores it again, and sends its rows again as they were.
void Scan::MarkStored(std::uint32_t action, const Item& item, const struct stat& scanned,
                      const CLSCAN::CObjectContext& context, const Delta& delta) {
  {
    std::lock_guard guard(progressLock_);
    StoredObject object;
    object.area = delta.area;
    object.position = item.position;
    object.device = static_cast<std::uint64_t>(scanned.st_dev);
    object.inode = static_cast<std::uint64_t>(scanned.st_ino);
    object.action = action;
    object.threat = delta.threat;
    object.time = context.processing_result ? context.processing_result->end_time : 0;
    object.path = item.path;
    stored_.insert_or_assign({delta.area, item.position}, std::move(object));
  }
  SaveRestorePoint(/*always=*/true);
}

}  // namespace norvademand::ods
