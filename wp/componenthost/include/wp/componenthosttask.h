// The base of the worker tasks that are one component plug-in behind the
// worker's task interface (real-time file protection, the script checker,
// the traffic monitors, the quarantine scan, the integrity check): the
// component host's callbacks, and the engine's word that the task waits for
// it, go on to the task's observer. These tasks keep no restore context.
//
//   void ScrCheckerTask::SetObserver(Observer* observer) {
//     Observe(observer, host_, EventQoS{1, EventQoS::kRefuse});
//   }
#pragma once

#include <cstdint>
#include <vector>

#include "wp/componentadapters.h"
#include "wp/componenttaskhost.h"
#include "wp/enginemanager.h"
#include "wp/task.h"

namespace Tarsk::WP {

class ComponentHostTask : public Task, protected ComponentTaskObserver, protected PendingObserver {
 protected:
  // From now on the callbacks of `host` go to `observer`, the task's events
  // with `quality`.
  void Observe(Observer* observer, ComponentTaskHost& host, const EventQoS& quality);
  Observer* observer() const { return observer_; }

  void OnTaskCompleted() override;
  void OnTaskEvent(const Events::EventPtr& event) override;
  void OnSendRestoreContext(const platform::Uuid&, const std::vector<std::uint8_t>&) override {}
  void NotifyPending() override;

 private:
  Observer* observer_ = nullptr;
};

}  // namespace Tarsk::WP
