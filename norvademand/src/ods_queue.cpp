#include "ods_scan.h"

namespace ods {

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

bool JobQueue::Pop(Job& job) {
  std::unique_lock guard(lock_);
  if (jobs_.empty() && !closed_) {
    ++idle_;
    ready_.wait(guard, [&] { return !jobs_.empty() || closed_; });
    --idle_;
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
  if (drop) jobs_.clear();
  ready_.notify_all();
  room_.notify_all();
}

// ---- the scanners' side of the queue -------------------------------------------------------

// Hands an item to the scanners; saves the restore point now and then
// while it waits. False when the scan is stopping.
void Scan::WaitWhilePaused() {
  if (!pausedFlag_.load(std::memory_order_acquire)) return;
  std::unique_lock guard(pauseLock_);
  resumed_.wait(guard, [&] { return !paused_ || stop_; });
}

bool Scan::Enqueue(const Area& area, Item&& item, Clock::time_point& lastSave) {
  WaitWhilePaused();
  if (stop_) return false;
  if (!finishedAfter_.empty() && finishedAfter_.count({area.index, item.position})) return true;
  Job job;
  job.area = area.index;
  job.item = std::move(item);
  {
    std::lock_guard guard(progressLock_);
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

// Finishes an item: its statistics count, and the restore point moves on
// over every item finished without a gap.
void Scan::Complete(std::uint64_t seq, const Delta& delta) {
  std::lock_guard guard(progressLock_);
  for (int i = 0; i < kCounterCount; ++i) totals_[i] += delta.counters[i];
  bytes_ += delta.bytes;
  if (!delta.threat.empty() && threatNames_.insert(delta.threat).second) totals_[kThreats] += 1;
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
    if (stop_) continue;  // dropped: scanned when the scan resumes
    Delta delta;
    delta.area = job.area;
    Process(job, delta);
    Complete(job.seq, delta);
  }
}

}  // namespace ods
