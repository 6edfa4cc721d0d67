/*
 * Turns real-time protection levels into states and spreads a subject's state to its observers. In
 * the subject, notifying_ serialises a change together with its notification, while mu_ guards the
 * state and the list for short moments and is taken second. Observers are called without mu_, so
 * their update may call getState.
 */
#include "trayapp/product_state.h"

#include <algorithm>

namespace Tarsk::TRAYAPP {

// Levels 2 to 5 are On; 0, 1, 6 and 7 are Off; -1 or 8 is Unknown.
ProtectionState StateOfRtpLevel(std::int32_t level) {
  if (level < 0 || level > 7) return ProtectionState_Unknown;
  if (level >= 2 && level <= 5) return ProtectionState_On;
  return ProtectionState_Off;
}

Observer::~Observer() {
  if (subject_) subject_->detach(*this);
}

ProductStateSubject::~ProductStateSubject() {
  std::lock_guard lock(mu_);
  // Clears the back pointers, so an observer that outlives the subject does not detach from a
  // destroyed object.
  for (Observer* o : observers_) o->subject_ = nullptr;
  observers_.clear();
}

void ProductStateSubject::setState(ProtectionState state) {
  // notify locks this again on the same thread, so notifying_ has to be a recursive mutex.
  std::lock_guard serial(notifying_);
  {
    std::lock_guard lock(mu_);
    state_ = state;
  }
  notify();
}

ProtectionState ProductStateSubject::getState() const {
  std::lock_guard lock(mu_);
  return state_;
}

void ProductStateSubject::attach(Observer& observer) {
  std::lock_guard lock(mu_);
  if (std::find(observers_.begin(), observers_.end(), &observer) != observers_.end()) return;
  observers_.push_back(&observer);
  observer.subject_ = this;
}

void ProductStateSubject::detach(Observer& observer) {
  // Waits for a notification in progress, so a detached observer is no
  // longer called once this returns.
  std::lock_guard serial(notifying_);
  std::lock_guard lock(mu_);
  std::erase(observers_, &observer);
  observer.subject_ = nullptr;
}

void ProductStateSubject::notify() {
  std::lock_guard serial(notifying_);
  std::vector<Observer*> observers;
  {
    std::lock_guard lock(mu_);
    observers = observers_;
  }
  for (Observer* o : observers) o->update();
}

bool PollAnnouncer::Take(ProtectionState state) {
  ++count_;
  // An unchanged state passes only on the kRepeatEvery-th poll since the last announcement.
  if (state == last_ && count_ != kRepeatEvery) return false;
  count_ = 0;
  last_ = state;
  return true;
}

}  // namespace Tarsk::TRAYAPP
