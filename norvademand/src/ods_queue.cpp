#include "ods_scan.h"
#include "quenta/error.h"

namespace norvademand::ods {

bool JobQueue::Push(Job& job, std::chrono::milliseconds wait) {
  std::unique_lock guard(lock_);
  if (jobs_.size() >= limit_ && !closed_) {
    full_ = true;
    const bool room = room_.wait_for(guard, wait, [&] { return jobs_.size() <= limit_ / 2 || closed_; });
    full_ = false;
    if (!room) return false;
  }
  if (closed_) return true;  // dropped: the scan is ending
  jobs_.push_back(std::move(job));
  if (idle_ > 0) ready_.notify_one();
  return true;
}

void JobQueue::PushEarly(Job&& job) {
  std::lock_guard guard(lock_);
  if (closed_) return;
  early_.push_back(std::move(job));
  ready_.notify_all();
}

void JobQueue::EarlyDone() {
  std::lock_guard guard(lock_);
  --earlyActive_;
  if (!early_.empty() && idle_ > 0) ready_.notify_one();
}

bool JobQueue::Pop(Job& job) {
  std::unique_lock guard(lock_);
  auto early = [&] { return !early_.empty() && (earlyActive_ < earlyLimit_ || closed_); };
  auto ready = [&] { return !jobs_.empty() || early() || closed_; };
  if (!ready()) {
    ++idle_;
    ready_.wait(guard, ready);
    --idle_;
  }
  if (early()) {
    job = std::move(early_.front());
    early_.pop_front();
    ++earlyActive_;
    return true;
  }
  if (jobs_.empty()) return false;
  job = std::move(jobs_.front());
  jobs_.pop_front();
  if (full_ && jobs_.size() <= limit_ / 2) room_.notify_one();
  return true;
}

void JobQueue::Close(bool drop) {
  std::lock_guard guard(lock_);
  closed_ = true;
  if (drop) {
    jobs_.clear();
    early_.clear();
  }
  ready_.notify_all();
  room_.notify_all();
}

// ---- the scanners' side of the queue -------------------------------------------------------

void Scan::WaitWhilePaused() {
  if (!pausedFlag_.load(std::memory_order_acquire)) return;
  std::unique_lock guard(pauseLock_);
  resumed_.wait(guard, [&] { return !paused_ || stop_; });
}

// Hands an item to the scanners; saves the restore point now and then
// while it waits. False when the scan is stopping.
bool Scan::Enqueue(const Area& area, Item&& item, Clock::time_point& lastSave) {
  WaitWhilePaused();
  if (stop_) return false;
  if (!finishedAfter_.empty() && finishedAfter_.count({area.index, item.position})) return true;
  Job job;
  job.area = area.index;
  job.item = std::move(item);
  {
    std::lock_guard guard(progressLock_);
    walked_ = {job.area, job.item.position};
    walkedAny_ = true;
    if (!early_.empty()) {
      if (auto it = early_.find(walked_); it != early_.end()) {
        // Handed to the scanners already: unfinished, it holds the restore
        // point back from here on like any walked item.
        if (!it->second.finished) {
          it->second.sequenced = true;
          it->second.seq = nextSeq_++;
          inFlight_.emplace(it->second.seq, walked_);
        }
        return !stop_;
      }
    }
    job.seq = nextSeq_++;
    inFlight_.emplace(job.seq, std::make_pair(job.area, job.item.position));
  }
  while (!queue_.Push(job, std::chrono::milliseconds(500))) {
    if (stop_) return false;
    MaybeSave(lastSave);
  }
  MaybeSave(lastSave);
  return !stop_;
}

// The one place an item's counts join the scan's: a threat counts once by
// its name.
void Scan::AddLocked(const Delta& delta) {
  for (int i = 0; i < kCounterCount; ++i) totals_[i] += delta.counters[i];
  bytes_ += delta.bytes;
  if (!delta.threat.empty() && threatNames_.insert(delta.threat).second) totals_[kThreats] += 1;
}

// Finishes an item: its statistics count, and the restore point moves on
// over every item finished without a gap.
void Scan::Complete(std::uint64_t seq, const Delta& delta) {
  std::lock_guard guard(progressLock_);
  AddLocked(delta);
  FinishLocked(seq);
}

// Finishes one of the largest files: in the sequence when the walk has
// passed it, otherwise kept as finished ahead of the walk (the restore
// point names it, and the walk skips it).
void Scan::CompleteEarly(const Job& job, const Delta& delta) {
  std::lock_guard guard(progressLock_);
  AddLocked(delta);
  const auto it = early_.find({job.area, job.item.position});
  if (it == early_.end()) return;
  if (it->second.sequenced) {
    const std::uint64_t seq = it->second.seq;
    early_.erase(it);
    FinishLocked(seq);
    return;
  }
  it->second.finished = true;
  stored_.erase(it->first);
}

void Scan::FinishLocked(std::uint64_t seq) {
  auto it = inFlight_.find(seq);
  if (it == inFlight_.end()) return;
  stored_.erase(it->second);  // finished: the points saved from now on pass over it
  finishedAhead_.emplace(seq, std::move(it->second));
  inFlight_.erase(it);
  while (!finishedAhead_.empty() && finishedAhead_.begin()->first == doneUpto_) {
    auto& [area, position] = finishedAhead_.begin()->second;
    point_.area = area;
    point_.position = std::move(position);
    finishedAhead_.erase(finishedAhead_.begin());
    ++doneUpto_;
  }
}

void Scan::ScanLoop() {
  Job job;
  while (queue_.Pop(job)) {
    WaitWhilePaused();
    if (!stop_) {  // else dropped: scanned when the scan resumes
      Delta delta;
      delta.area = job.area;
      try {
        Process(job, delta);
      } catch (...) {
        // The object is counted as one that could not be processed; the
        // scan goes on with the next.
        Quenta::LogLostError("on-demand scan of an object");
        try {
          Report(codes::kProcessingError, codes::kUnlisted, job.item.path, delta);
        } catch (...) {
          Quenta::LogLostError("on-demand scan of an object");
        }
      }
      if (job.early)
        CompleteEarly(job, delta);
      else
        Complete(job.seq, delta);
    }
    if (job.early) queue_.EarlyDone();
  }
}

// The largest files the count found (`largest`, by area) go to the scanners
// before the walk reaches them, so that a file that takes long starts early
// and does not leave one thread scanning alone at the end. Those the walk
// has passed, and those a resumed run finished, are left to the walk.
void Scan::HandOverEarly(std::vector<std::pair<std::uint32_t, Item>>& largest) {
  std::sort(largest.begin(), largest.end(),
            [](const auto& a, const auto& b) { return a.second.size > b.second.size; });
  std::lock_guard guard(progressLock_);
  for (auto& entry : largest) {
    const std::uint32_t area = entry.first;
    Item& item = entry.second;
    std::pair<std::uint32_t, std::vector<std::string>> key{area, item.position};
    const auto before = [&](std::uint32_t pointArea, const std::vector<std::string>& point) {
      return area < pointArea || (area == pointArea && AtOrBefore(item.position, point));
    };
    if (walkedAny_ && before(walked_.first, walked_.second)) continue;
    if (resume_ && (before(resume_->area, resume_->position) || finishedAfter_.count(key))) continue;
    if (!early_.emplace(key, EarlyState{}).second) continue;
    Job job;
    job.area = area;
    job.early = true;
    job.item = std::move(item);
    queue_.PushEarly(std::move(job));
  }
}

}  // namespace norvademand::ods
