// Where an event goes: into the report database, into the event log, both
// or neither, under the event store settings of the component it belongs to.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "tarsk/events/event.h"
#include "tarsk/settings/app_settings.h"

namespace Tarsk::Rpt {

using EventStoreSettings = Tarsk::Settings::ReportingSettings::EventStoreSettings;

// Bit 0: store in the report; bit 1: write to the event log.
enum EventRoute : std::uint32_t {
  kNoRoute = 0,
  kToReport = 1,
  kToEventLog = 2,
};

// With a custom list: the first entry of the event's type decides (no entry:
// nothing). Otherwise both destinations when the event's severity is at most
// the block's EventSeverity, else nothing.
std::uint32_t GetEventRoute(const Tarsk::Events::Event& event, const EventStoreSettings& block);

// The reporting settings a controller routes by: replaced as a whole, read
// as a snapshot that a later Apply does not change. Empty until applied.
class RoutingSettings {
 public:
  void Apply(const Tarsk::Settings::ReportingSettings& settings) {
    auto copy = std::make_shared<const Tarsk::Settings::ReportingSettings>(settings);
    std::lock_guard<std::mutex> lock(lock_);
    settings_ = std::move(copy);
  }
  std::shared_ptr<const Tarsk::Settings::ReportingSettings> Get() const {
    std::lock_guard<std::mutex> lock(lock_);
    return settings_;
  }

 private:
  mutable std::mutex lock_;
  std::shared_ptr<const Tarsk::Settings::ReportingSettings> settings_;
};

}  // namespace Tarsk::Rpt
