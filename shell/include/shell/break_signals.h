// Ctrl+C, Ctrl+\, a hang-up of the terminal and a termination request while
// the utility follows a task: instead of ending the process they reach the
// executor's console handler, which asks the service to stop the task. The
// previous handling of these signals comes back when the object goes.
#pragma once

#include <signal.h>

#include <thread>

namespace shell {

class ExecutorBase;

class BreakSignals {
 public:
  explicit BreakSignals(ExecutorBase& executor);
  ~BreakSignals();
  BreakSignals(const BreakSignals&) = delete;
  BreakSignals& operator=(const BreakSignals&) = delete;

 private:
  static constexpr int kSignals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};

  static void OnSignal(int signal);
  void Run();

  ExecutorBase& executor_;
  // The handler only writes the signal's number to this pipe; a thread of
  // this object reads it and calls the console handler.
  int pipe_[2] = {-1, -1};
  std::thread thread_;
  struct sigaction previous_[std::size(kSignals)] {};
};

}  // namespace shell
