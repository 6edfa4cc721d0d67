// Where an event goes: into the report database, into the event log, both
// or neither, under the event store settings of the component it belongs to.
#pragma once

#include <cstdint>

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

}  // namespace Tarsk::Rpt
