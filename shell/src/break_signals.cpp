/*
 * Carries signals from the handler to the executor through a pipe, so that console_handler runs on
 * an ordinary thread and not inside a signal handler. OnSignal writes the signal number as one
 * byte, Run reads it on its thread, and the destructor ends that thread with a stop byte.
 */
#include "shell/break_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "shell/executor.h"

namespace shell {
namespace {

std::atomic<int> g_write_end{-1};
// Has the value 115, which must differ from every number in kSignals.
constexpr char kStop = 's';

}  // namespace

BreakSignals::BreakSignals(ExecutorBase& executor) : executor_(executor) {
  // Non-blocking, so a full pipe cannot hang the signal handler.
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    pipe_[0] = pipe_[1] = -1;
    return;
  }
  g_write_end.store(pipe_[1]);
  thread_ = std::thread([this] { Run(); });
  struct sigaction action {};
  action.sa_handler = &OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &action, &previous_[i]);
}

BreakSignals::~BreakSignals() {
  if (pipe_[1] < 0) return;
  // The old handlers come back before the pipe is closed.
  for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &previous_[i], nullptr);
  g_write_end.store(-1);
  while (::write(pipe_[1], &kStop, 1) < 0 && errno == EINTR) {
  }
  thread_.join();
  ::close(pipe_[0]);
  ::close(pipe_[1]);
}

void BreakSignals::OnSignal(int signal) {
  // The interrupted code may be about to read errno.
  const int saved = errno;
  const int fd = g_write_end.load();
  const char byte = static_cast<char>(signal);
  if (fd >= 0) (void)!::write(fd, &byte, 1);
  errno = saved;
}

void BreakSignals::Run() {
  for (;;) {
    pollfd p{pipe_[0], POLLIN, 0};
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    char bytes[16];
    const ssize_t n = ::read(pipe_[0], bytes, sizeof bytes);
    for (ssize_t i = 0; i < n; ++i) {
      if (bytes[i] == kStop) return;
      executor_.console_handler(bytes[i]);
    }
  }
}

}  // namespace shell
