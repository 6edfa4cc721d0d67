// The protection state the tray shows, the subject that holds it and the
// observers (the icon) that follow it.
//
// setState runs on the callback server's dispatch thread and on the poll
// thread: the state is kept under a lock and notifications are serialized,
// so an observer sees one change at a time, in the order they were made.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

namespace Tarsk::TRAYAPP {

enum ProtectionState : std::int32_t {
  ProtectionState_Unknown = 0,       // a level outside 0..7; also the initial value
  ProtectionState_On = 1,            // real-time protection works
  ProtectionState_Off = 2,           // real-time protection does not work
  ProtectionState_NoConnection = 3,  // the main service did not answer
  ProtectionState_HideIcon = 4,      // the icon is removed
};

// The state of a real-time protection level as the service reports it:
// below 0 unknown; 0, 1 off; 2..5 on; 6, 7 off; above 7 unknown.
ProtectionState StateOfRtpLevel(std::int32_t level);

class ProductStateSubject;

class Observer {
 public:
  virtual ~Observer();
  virtual void update() = 0;
  // The subject this observer is attached to; null once it is gone.
  ProductStateSubject* subject() const { return subject_; }

 private:
  friend class ProductStateSubject;
  ProductStateSubject* subject_ = nullptr;
};

class ProductStateSubject {
 public:
  ProductStateSubject() = default;
  // Detaches every observer.
  virtual ~ProductStateSubject();
  ProductStateSubject(const ProductStateSubject&) = delete;
  ProductStateSubject& operator=(const ProductStateSubject&) = delete;

  // Stores the state, then tells every observer.
  virtual void setState(ProtectionState state);
  virtual ProtectionState getState() const;
  // The tray is asked to close (the menu's Hide).
  virtual void requestExit() = 0;

  // Attaches once; observers are told in attach order.
  void attach(Observer& observer);
  void detach(Observer& observer);

 protected:
  virtual void notify();

 private:
  mutable std::mutex mu_;
  std::recursive_mutex notifying_;
  std::vector<Observer*> observers_;
  ProtectionState state_ = ProtectionState_Unknown;
};

// Which polled states are announced: a change, and an unchanged state again
// on every 20th poll since the last announcement.
class PollAnnouncer {
 public:
  static constexpr int kRepeatEvery = 20;
  // Counts a poll; true when `state` is to be announced.
  bool Take(ProtectionState state);

 private:
  ProtectionState last_ = ProtectionState_Unknown;
  int count_ = 0;
};

}  // namespace Tarsk::TRAYAPP
