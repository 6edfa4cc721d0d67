// Reading a task's settings and context records from the containers the
// main service sends: any failure becomes a SettingsError (1 invalid data,
// 3 a version this worker does not know, 255 anything else), with the
// reader's error chained behind it.
//
//   Tarsk::Settings::OdsSettings settings;
//   Tarsk::WP::ReadTaskSettings(settings, *container);
#pragma once

#include <functional>

#include "quenta/serialization/container.h"
#include "tarsk/settings/archive.h"
#include "tarsk/settings/task_packages.h"
#include "tarsk/settings/task_settings_ser.h"

namespace Tarsk::WP {

// Runs `read`, turning what it raises into the SettingsError above.
void ReadGuarded(const std::function<void()>& read);

// A settings record in its full form (values, policy values and locks).
template <class Record>
void ReadTaskSettings(Record& record, const Quenta::Serialization::IContainer& container) {
  ReadGuarded([&] { Tarsk::Settings::LoadFull(record, container); });
}

// A task context (the environment records of the tasks that have one).
template <class Environment>
void ReadTaskContext(Environment& context, const Quenta::Serialization::IContainer& container) {
  ReadGuarded([&] { Tarsk::Settings::LoadEnvironment(context, container); });
}

// The real-time protection task's context.
inline void ReadTaskContext(Tarsk::BL::OasTaskContext& context, const Quenta::Serialization::IContainer& container) {
  ReadGuarded([&] { Tarsk::BL::ReadOasTaskContext(context, container); });
}

}  // namespace Tarsk::WP
