// A gate in front of the procedures of an interface: while it is open they
// run; once it is closed every new call is refused, and closing waits for the
// calls still running. The service closes the gate of the worker interface
// first when it stops, so that no worker call runs on a manager that is being
// released.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/rpc/runtime.h"

namespace Tarsk::BL {

class CallGate {
 public:
  // What a refused call gets.
  static constexpr platform::Status kRefused = platform::status::kRpcServerUnavailable;

  CallGate();
  // Puts every served procedure of `table` behind the gate. The table may
  // outlive the gate: a call after the gate went is refused.
  void Guard(platform::rpc::InterfaceTable& table);
  // Refuses new calls and waits for those running (not from inside one).
  void Close();
  bool IsOpen() const;

 private:
  struct State {
    std::mutex lock;
    std::condition_variable idle;
    bool open = true;
    int running = 0;
  };
  std::shared_ptr<State> state_;
};

}  // namespace Tarsk::BL
