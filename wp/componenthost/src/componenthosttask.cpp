/*
 * Relays a task host's events, completion and pending notices to one observer; Observe must come
 * first, since without an observer each notice is dropped and nothing fails.
 */
#include "wp/componenthosttask.h"

namespace Tarsk::WP {

void ComponentHostTask::Observe(Observer* observer, ComponentTaskHost& host, const EventQoS& quality) {
  observer_ = observer;
  host.SetObserver(this);
  if (observer_) observer_->SetQosProfile(quality);
}

void ComponentHostTask::OnTaskCompleted() {
  if (observer_) observer_->OnTaskCompleted();
}

void ComponentHostTask::OnTaskEvent(const Events::EventPtr& event) {
  if (observer_) observer_->OnTaskEvent(event);
}

void ComponentHostTask::NotifyPending() {
  if (observer_) observer_->NotifyPending();
}

}  // namespace Tarsk::WP
