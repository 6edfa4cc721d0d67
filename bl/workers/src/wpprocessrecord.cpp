/*
 * Keeps the changing state of one worker: its process and pid, life-cycle state, references,
 * listed instances, ping flag and cached proxy. Getters return copies taken under the lock, which
 * may be out of date once the caller acts on them, so steps that test and then change are single
 * methods. References and listed instances are separate: changing one does not touch the other.
 */
#include "wpprocessrecord.h"

#include <algorithm>

namespace Tarsk::BL {

std::int32_t WPProcessRecord::Pid() const {
  std::lock_guard guard(lock_);
  return pid_;
}

WPProcessRecord::State WPProcessRecord::GetState() const {
  std::lock_guard guard(lock_);
  return state_;
}

// Test and write share one lock, so of two callers racing to leave the same state only one gets
// true.
bool WPProcessRecord::ChangeState(State expected, State next) {
  std::lock_guard guard(lock_);
  if (state_ != expected) return false;
  state_ = next;
  return true;
}

void WPProcessRecord::SetState(State state) {
  std::lock_guard guard(lock_);
  state_ = state;
}

void WPProcessRecord::SetProcess(platform::process::Process process) {
  std::lock_guard guard(lock_);
  // Read before the move below empties `process`.
  pid_ = process.pid();
  process_ = std::move(process);
}

platform::process::Process WPProcessRecord::TakeProcess() {
  std::lock_guard guard(lock_);
  return std::move(process_);
}

bool WPProcessRecord::ProcessEnded() {
  std::lock_guard guard(lock_);
  return process_ && process_.Wait(0);
}

std::uint32_t WPProcessRecord::RefCount() const {
  std::lock_guard guard(lock_);
  return refCount_;
}

void WPProcessRecord::AddRef(std::int64_t now) {
  std::lock_guard guard(lock_);
  ++refCount_;
  lastUse_ = now;
}

std::uint32_t WPProcessRecord::DropRef(std::int64_t now) {
  std::lock_guard guard(lock_);
  // At 0 the count stays 0; the unsigned value would otherwise wrap and the worker would look
  // referenced.
  if (refCount_ > 0) --refCount_;
  lastUse_ = now;
  return refCount_;
}

std::int64_t WPProcessRecord::LastUse() const {
  std::lock_guard guard(lock_);
  return lastUse_;
}

void WPProcessRecord::AddInstance(const platform::Uuid& runtimeTaskId, std::int32_t taskType) {
  std::lock_guard guard(lock_);
  const bool listed = std::any_of(instances_.begin(), instances_.end(),
                                  [&](const WPInstance& i) { return i.runtimeTaskId == runtimeTaskId; });
  // A repeated add keeps the first task type, and a single RemoveInstance undoes it.
  if (!listed) instances_.push_back({runtimeTaskId, taskType});
}

void WPProcessRecord::RemoveInstance(const platform::Uuid& runtimeTaskId) {
  std::lock_guard guard(lock_);
  std::erase_if(instances_, [&](const WPInstance& i) { return i.runtimeTaskId == runtimeTaskId; });
}

bool WPProcessRecord::HasInstance(const platform::Uuid& runtimeTaskId) const {
  std::lock_guard guard(lock_);
  return std::any_of(instances_.begin(), instances_.end(),
                     [&](const WPInstance& i) { return i.runtimeTaskId == runtimeTaskId; });
}

WPInstanceCounts WPProcessRecord::Counts() const {
  std::lock_guard guard(lock_);
  return CountInstances(instances_);
}

std::int64_t WPProcessRecord::LastAnswer(std::int64_t now) {
  std::lock_guard guard(lock_);
  // Silence is measured from the first look, not from 0: first asked at 5000 and again at 8000
  // without an answer, it returns 5000 both times.
  if (lastAnswer_ == 0) lastAnswer_ = now;
  return lastAnswer_;
}

void WPProcessRecord::Answered(std::int64_t now) {
  std::lock_guard guard(lock_);
  lastAnswer_ = now;
}

bool WPProcessRecord::BeginPing() {
  std::lock_guard guard(lock_);
  // A caller that gets false must not call EndPing, which would clear the flag of the ping under
  // way.
  if (pinging_) return false;
  pinging_ = true;
  return true;
}

void WPProcessRecord::EndPing() {
  std::lock_guard guard(lock_);
  pinging_ = false;
}

std::shared_ptr<WPProxyImpl> WPProcessRecord::Proxy() {
  std::lock_guard guard(lock_);
  // If Create throws, `proxy_` stays null and the next call tries again. Once made, the proxy is
  // kept even if SetProcess changes the pid.
  if (!proxy_ && pid_ > 0) proxy_ = WPProxyImpl::Create(pid_);
  return proxy_;
}

}  // namespace Tarsk::BL
