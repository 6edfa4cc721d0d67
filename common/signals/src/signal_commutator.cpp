#include "tarsk/signals/signal_commutator.h"

#include <tuple>
#include <utility>
#include <vector>

#include "quenta/error.h"

namespace Tarsk::BL {

namespace {

// The order of the sets: a signal goes to the first type it is.
using SignalTypes =
    std::tuple<AppSettingsChangedSignal, TaskRemovedSignal, TaskDataChangedSignal, TaskGroupSettingsChangedSignal,
               NewBasesAttachedSignal, WPCrashedSignal, WPReleasedSignal, BlockedHostsListChangedSignal,
               HostInfoResolvedSignal, SystemPowerStatusChangedSignal, JournalsFolderChangedSignal,
               FilterStandInEndedSignal>;
static_assert(std::tuple_size_v<SignalTypes> == SignalCommutator::kTypeCount);

template <std::size_t... I>
void ForEachHandledType(SignalHandlerBase& handler, const auto& visit, std::index_sequence<I...>) {
  (
      [&] {
        if (dynamic_cast<SignalHandler<std::tuple_element_t<I, SignalTypes>>*>(&handler)) visit(I);
      }(),
      ...);
}

template <std::size_t... I>
std::size_t FirstTypeOf(const Signal& signal, std::index_sequence<I...>) {
  std::size_t found = SignalCommutator::kTypeCount;
  (void)((dynamic_cast<const std::tuple_element_t<I, SignalTypes>*>(&signal) ? (found = I, true) : false) || ...);
  return found;
}

constexpr auto kAllTypes = std::make_index_sequence<SignalCommutator::kTypeCount>{};

}  // namespace

void SignalCommutator::Subscribe(SignalHandlerBase& handler) {
  std::lock_guard guard(lock_);
  ForEachHandledType(handler, [&](std::size_t i) { sets_[i].insert(&handler); }, kAllTypes);
}

bool SignalCommutator::Unsubscribe(SignalHandlerBase& handler) {
  std::lock_guard guard(lock_);
  bool held = false;
  for (auto& set : sets_) held = set.erase(&handler) > 0 || held;
  return held;
}

std::size_t SignalCommutator::Dispatch(const Signal& signal, const FailureHandler& failed) {
  std::lock_guard guard(lock_);
  const std::size_t type = FirstTypeOf(signal, kAllTypes);
  if (type == kTypeCount) return 0;
  auto& set = sets_[type];
  // A copy, since a handler may change the set; each handler is checked
  // against the live set before it is called.
  const std::vector<SignalHandlerBase*> handlers(set.begin(), set.end());
  std::size_t called = 0;
  for (SignalHandlerBase* handler : handlers) {
    if (!set.count(handler)) continue;
    ++called;
    try {
      signal.Dispatch(*handler);
    } catch (...) {
      // The error is the failure handler's to tell; without one, or when
      // that fails too, it is logged here, and the other handlers still run.
      try {
        if (!failed) throw;
        failed(signal);
      } catch (...) {
        Quenta::LogLostError("SignalCommutator::Dispatch");
      }
    }
  }
  return called;
}

bool SignalQueue::Start(Dispatcher dispatch) {
  return queue_.Start([dispatch = std::move(dispatch)](SignalPtr& signal) { dispatch(signal); });
}

}  // namespace Tarsk::BL
