/*
 * Turns task state events into semaphore posts and an alert value. ReceiveEvent lets only one
 * event type through, NotifyCava matches the task and its state, and the header's SignalStart and
 * SignalStop do the posting through AgentSemaphore objects that live for one call. The result of
 * the latest signalling stays in integrationOk_, from which, with oasRunning_, the alert is worked
 * out anew each time.
 */
#include "tarsk/bl/cava_notifier.h"

#include "platform/text.h"
#include "tarsk/bl/named_event.h"
#include "tarsk/bl/system_helpers.h"
#include "tarsk/events/task_events.h"

namespace Tarsk::BL {

namespace {

#define CAVA_LOG_AT(level, method, ...) NORVA_LOG(GetServiceLogger(), level, "CavaNotifier::" method, __VA_ARGS__)
#define CAVA_LOG(method, ...) CAVA_LOG_AT(500, method, __VA_ARGS__)

constexpr std::int32_t kTaskStateEventType = 8193;
constexpr char kOasTask[] = "00000000-0000-0000-0000-000000000001";
constexpr char kBasesUpdateTask[] = "00000000-0000-0000-0000-000000000005";

// The agent's semaphore; a file that is there but cannot be used is logged.
class AgentSemaphore : public NamedEvent {
 public:
  // A refused file is logged at 200 and other problems at 300. A semaphore that is simply absent
  // shows through the failing call and the alert.
  explicit AgentSemaphore(const std::string& name) : NamedEvent(name) {
    if (!problem().empty()) CAVA_LOG_AT(refused() ? 200 : 300, "Open: ", problem());
  }
};

}  // namespace

CavaNotifierImpl::CavaNotifierImpl(EventManager& events, std::function<void(std::int32_t)> setAlert, std::string prefix)
    : events_(events), setAlert_(std::move(setAlert)), prefix_(std::move(prefix)) {}

CavaNotifierImpl::~CavaNotifierImpl() { Stop(); }

void CavaNotifierImpl::Start() {
  events_.Subscribe(*this);
  subscribed_ = true;
  std::lock_guard guard(lock_);
  // An event may arrive between subscribing and this point. Its effect on oasRunning_ is kept, so
  // the alert below still fits the protection state.
  integrationOk_ = AllExist();
  UpdateCavaIntegrationAlert();
}

void CavaNotifierImpl::Stop() {
  // The flag makes a second call harmless, as when the destructor follows an explicit Stop.
  if (subscribed_) events_.Unsubscribe(*this);
  subscribed_ = false;
}

void CavaNotifierImpl::ReceiveEvent(const Tarsk::Events::EventPtr& event) {
  if (event && event->GetType() == kTaskStateEventType) NotifyCava(*event);
}

void CavaNotifierImpl::NotifyCava(const Tarsk::Events::Event& event) {
  const auto* state = dynamic_cast<const Tarsk::Events::TaskStateEvent*>(&event);
  if (!state) return;
  const std::string task = platform::text::UuidToString(state->persistentTaskId);
  CAVA_LOG("NotifyCava: ",
           "event received: TaskID = " << task << ", TaskState = " << state->state << ", IntegrationState = 1");
  std::lock_guard guard(lock_);
  if (task == kOasTask) {
    const std::int32_t s = state->state;
    // Only a transition signals: a repeated state 3 would otherwise raise the semaphore's count to
    // 2. States not listed here or below leave the flag as it is.
    if (s == 3 && !oasRunning_) {
      oasRunning_ = true;
      integrationOk_ = SignalStart();
      UpdateCavaIntegrationAlert();
    } else if ((s == 4 || s == 5 || s == 6 || s == 7 || s == 11) && oasRunning_) {
      oasRunning_ = false;
      integrationOk_ = SignalStop();
      UpdateCavaIntegrationAlert();
    }
  } else if (task == kBasesUpdateTask && state->state == 12) {
    // A failed flush alone turns the alert from 1 to 3, and the next signalling that succeeds
    // clears it.
    integrationOk_ = Set("StorageAVFlush");
    UpdateCavaIntegrationAlert();
  }
}

void CavaNotifierImpl::UpdateCavaIntegrationAlert() {
  CAVA_LOG("UpdateCavaIntegrationAlert: ", "CAVA status: 1, Integration status"
                                               << (integrationOk_ ? 1 : 0)
                                               << ", OAS status: " << (oasRunning_ ? 1 : 0));
  const std::int32_t value = !integrationOk_ ? 3 : oasRunning_ ? 1 : 2;
  if (setAlert_) setAlert_(value);
  CAVA_LOG("UpdateCavaIntegrationAlert: ", (value == 1 ? "Off" : value == 2 ? "NotProtected" : "Error"));
}

bool CavaNotifierImpl::Set(const char* name) const { return AgentSemaphore(Name(name)).Set(); }

bool CavaNotifierImpl::Reset(const char* name) const { return AgentSemaphore(Name(name)).Reset(); }

bool CavaNotifierImpl::Exists(const char* name) const { return AgentSemaphore(Name(name)).IsOpen(); }

}  // namespace Tarsk::BL
