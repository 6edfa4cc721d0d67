// An event that this service sets for another program (a storage agent, the
// patch installer), shared by name as a POSIX named semaphore that the other
// program creates: the service opens it, never creates it.
//
// /dev/shm is open to every local user, and a file of the wrong size (an
// empty one, or one its writer truncates later) kills whoever touches the
// mapping with SIGBUS. So the semaphore's file is checked before it is mapped
// by hand: only a regular file, not a link, owned by this process's user,
// writable by nobody else, with one name and exactly one semaphore long.
//
//   NamedEvent done("/" + InstanceEventPrefix() + "ProcessAppliedPatchesInfoDone");
//   if (!done.IsOpen()) log(done.problem());   // empty when it does not exist
//   done.Set();
#pragma once

#include <semaphore.h>

#include <string>

namespace Tarsk::BL {

// What goes before the names of this service instance's events: its
// platform::rpc::InstanceName and ".", so "norva." for the installed service
// (its run-time folder is the system's), and "norva.<16 hex digits>." for
// any other instance (a development run, the service of a test). Such an
// instance never sets the events of the installed service's peers, nor
// those of another such instance.
std::string InstanceEventPrefix();

class NamedEvent {
 public:
  // `name` is a POSIX semaphore name ("/" and the rest).
  explicit NamedEvent(const std::string& name);
  ~NamedEvent();
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;

  bool IsOpen() const { return sem_ != nullptr; }
  // errno of a failed open (ENOENT: no such event), 0 otherwise.
  int error() const { return error_; }
  // Why an existing event was not taken, or why it could not be opened;
  // empty when it is open or simply does not exist.
  const std::string& problem() const { return problem_; }
  // True when the file was there but failed the checks.
  bool refused() const { return refused_; }

  // Set: one post when none is pending. Reset: takes every pending post.
  // False when the event is not open or the semaphore refuses.
  bool Set();
  bool Reset();

 private:
  sem_t* sem_ = nullptr;
  int error_ = 0;
  bool refused_ = false;
  std::string problem_;
};

}  // namespace Tarsk::BL
