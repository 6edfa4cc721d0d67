/*
 * Adapts the on-demand scan to the worker's task interface. Control calls go straight to the scan,
 * while its callbacks and the engine's pending signals come back to the task, which passes them to
 * the observer if one is set. The counters are wrapped in a numbered, versioned record for the
 * caller to write out.
 */
#include "wp/ondemandtask.h"

#include <string>

#include "quenta/serialization/stldtree.h"

namespace Tarsk::WP {

namespace {

// Turns a missing context into an empty container, so that the scan's constructor can take a
// reference and refuses it like any other unreadable context.
const Quenta::Serialization::IContainer& ContextOf(const TaskStartArgs& args) {
  static const auto empty = Quenta::Serialization::StlDTree::CreateContainer();  // read as invalid data
  return args.context ? *args.context : *empty;
}

}  // namespace

void CounterStatistics::Write(Quenta::Serialization::IContainer& container) const {
  Quenta::Serialization::WriteVersion(container, Quenta::Serialization::kVersionTag, major_, minor_);
  static const wchar_t* const kNames[] = {L"1",  L"2",  L"3",  L"4",  L"5",  L"6",  L"7",  L"8",  L"9",  L"10",
                                          L"11", L"12", L"13", L"14", L"15", L"16", L"17", L"18", L"19", L"20"};
  // Counter i goes under key i + 1, so 19 counters fill keys 1 to 19; counters past the twentieth
  // are not written.
  for (std::uint32_t i = 0; i < counters_.size() && i < std::size(kNames); ++i)
    container.Write(Quenta::Serialization::Tag{i + 1, kNames[i]}, counters_[i]);
}

OnDemandTask::OnDemandTask(const TaskStartArgs& args, const OnDemandTaskServices& services)
    : services_(services),
      scan_(args.runtimeTaskId, *args.settings, ContextOf(args), args.restoreContext,
            StoreAccess{services.quarantine, services.backup, services.user}) {}

void OnDemandTask::SetObserver(Observer* observer) {
  observer_ = observer;
  // The task puts itself between the scan and the observer.
  scan_.SetObserver(this);
  // An on-demand scan's events wait for room in a full queue.
  observer_->SetQosProfile(EventQoS{1, EventQoS::kBlock});
}

void OnDemandTask::Start() { scan_.Start(*services_.engines, this); }

std::shared_ptr<const TaskStatistics> OnDemandTask::GetStatistics() {
  return std::make_shared<CounterStatistics>(scan_.GetStatistics(), 1, 1);
}

void OnDemandTask::OnTaskCompleted() {
  if (observer_) observer_->OnTaskCompleted();
}

void OnDemandTask::OnTaskEvent(const Events::EventPtr& event) {
  if (observer_) observer_->OnTaskEvent(event);
}

void OnDemandTask::OnSendRestoreContext(const platform::Uuid& runtimeTaskId, const std::vector<std::uint8_t>& data) {
  if (observer_) observer_->OnSendRestoreContext(runtimeTaskId, data);
}

void OnDemandTask::NotifyPending() {
  if (observer_) observer_->NotifyPending();
}

void RegisterOnDemandTask(TaskFactory& factory, OnDemandTaskServices services) {
  // The creator keeps its own copy of the services, but the engines and stores they point to must
  // outlive the factory's use of it.
  factory.Register(8193, [services](const TaskStartArgs& args) -> std::unique_ptr<Task> {
    return std::make_unique<OnDemandTask>(args, services);
  });
}

}  // namespace Tarsk::WP
