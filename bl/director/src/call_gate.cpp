/*
 * Wraps each filled procedure of a table so that a call counts itself in before running and out
 * again on return or throw; closing flips a flag under the same lock and sleeps until the count is
 * zero.
 */
#include "tarsk/bl/call_gate.h"

namespace Tarsk::BL {

CallGate::CallGate() : state_(std::make_shared<State>()) {}

void CallGate::Guard(platform::rpc::InterfaceTable& table) {
  std::weak_ptr<State> weak = state_;
  for (auto& procedure : table.procedures) {
    if (!procedure) continue;
    procedure = [weak, inner = std::move(procedure)](platform::rpc::Reader& in, platform::rpc::Writer& out) {
      const std::shared_ptr<State> state = weak.lock();
      if (!state) throw platform::rpc::Exception(kRefused);
      {
        // Test and count share one lock hold; split, Close could find nothing running between them
        // and return while this call still enters.
        std::lock_guard guard(state->lock);
        if (!state->open) throw platform::rpc::Exception(kRefused);
        ++state->running;
      }
      struct Leave {
        State& s;
        ~Leave() {
          std::lock_guard guard(s.lock);
          if (--s.running == 0) s.idle.notify_all();
        }
      } leave{*state};
      inner(in, out);
    };
  }
}

void CallGate::Close() {
  std::unique_lock guard(state_->lock);
  state_->open = false;
  state_->idle.wait(guard, [&] { return state_->running == 0; });
}

bool CallGate::IsOpen() const {
  std::lock_guard guard(state_->lock);
  return state_->open;
}

}  // namespace Tarsk::BL
