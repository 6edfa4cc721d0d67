// Component event conversion: what a scan or protection component reports
// about an object, turned into one event of the product's event library.
//
// A component reports as a record: an event code, a time, numbered
// parameters (1 the object's type and name; 2 the event kind, or the
// certainty of a detection; 3 a detail code or the threat's type and name; 4
// the danger level) and an optional extension (accessing process, user,
// computer, traffic context). The component framework's task messages carry
// the same facts in their object context and detection record;
// RecordFromMessage reads them into a record.
//
//   if (auto event = ComponentEventConverter(runtimeId, RecordFromMessage(message)))
//     observer.OnTaskEvent(event);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "component/task.h"
#include "platform/types.h"
#include "tarsk/events/event.h"
#include "tarsk/events/eventcontext.h"

namespace Tarsk::WP {

struct ComponentEventParameter {
  ComponentEventParameter() = default;
  ComponentEventParameter(std::uint32_t i, std::uint32_t v, std::optional<std::wstring> t = std::nullopt)
      : id(i), value(v), text(std::move(t)) {}

  std::uint32_t id = 0;  // 1 to 4
  std::uint32_t value = 0;
  std::optional<std::wstring> text;
};

struct ComponentTrafficContext {
  std::uint32_t kind = 0;  // 1, 2 web; 3 to 5 mail
  std::uint32_t value = 0;  // web direction
  std::wstring texts[3];    // mail: sender, recipients, server
};

struct ComponentEventExtension {
  std::uint32_t number1 = 0;  // the accessing process
  std::uint32_t number2 = 0;  // the access tag
  std::optional<std::wstring> userName;
  std::optional<std::wstring> computerName;
  std::optional<std::wstring> processName;
  std::optional<ComponentTrafficContext> traffic;
};

struct ComponentEventRecord {
  std::uint32_t code = 0;
  std::int64_t time = 0;  // seconds since 1970
  std::vector<ComponentEventParameter> parameters;
  std::optional<ComponentEventExtension> extension;
};

// A component's request to quarantine (1005) or back up (1006) an object.
struct ComponentStoreRequest {
  std::uint32_t kind = 0;
  std::wstring objectName;
  std::uint32_t objectType = 0;  // component object type code
  std::optional<ComponentEventExtension> extension;
};

// The event for a record, or empty when the record makes none (codes 1 to 6,
// 112, 113 and every code the tables do not name; code 2 is the hosting
// task's own business and never comes here).
Events::EventPtr ComponentEventConverter(const platform::Uuid& runtimeTaskId, const ComponentEventRecord& record);

// The event for a carried-out request: status 0 with the stored object's
// identifier after success; the store's error code (or -1) and 0 after a
// failure. Empty for another kind of request.
Events::EventPtr ComponentQbEventConverter(const platform::Uuid& runtimeTaskId, const ComponentStoreRequest& request,
                                           std::int32_t status, std::int64_t storedObjectId);

// The status of a failed request from the store error's code: the code, or
// -1 when it is 0, which would report the object stored.
inline std::int32_t StoreFailureStatus(std::int32_t code) { return code != 0 ? code : -1; }

Events::EventContextPtr TrafficContextConverter(const ComponentEventExtension& extension);

// The framework's forms: a task message as a record, a request as a store
// request.
ComponentEventRecord RecordFromMessage(const CLEVENTS::CTaskMessage& message);
ComponentStoreRequest StoreRequestFromComponent(const EVSEND::CRequest& request);

// The component object type code of a rule's object type (the inverse of
// table T1 below; 0 for a type it does not reach).
std::uint32_t ComponentObjectType(std::uint32_t ruleObjectType);

// The conversion tables (component value -> event value; 0 for a value a
// table does not name).
namespace eventtables {
std::int32_t ObjectType(std::uint32_t v);              // T1
std::int32_t ThreatType(std::uint32_t v);              // T2
std::int32_t DangerLevel(std::uint32_t v);             // T3
std::int32_t Certainty(std::uint32_t v);               // T4
std::int32_t ProcessingErrorReason(std::uint32_t v);   // T5
std::int32_t NotProcessedReason(std::uint32_t v);      // T6
std::int32_t NotDisinfectedReason(std::uint32_t v);    // T7
std::int32_t NotDeletedReason(std::uint32_t v);        // T8
std::int32_t ProcessedAction(std::uint32_t v);         // T9
std::int32_t IntegrityFailureReason(std::uint32_t v);  // T10
std::int32_t StoreFailureReason(std::int32_t status, bool quarantine);  // T11
std::int32_t WebDirection(std::uint32_t v);            // T12
}  // namespace eventtables

}  // namespace Tarsk::WP
