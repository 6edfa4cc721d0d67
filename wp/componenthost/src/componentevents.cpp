/*
 * Converts component messages and store requests into events, using tables of numeric codes. A
 * task message first becomes a record of numbered parameters (RecordFromMessage);
 * ComponentEventConverter then folds the parameters into one Accumulated, picks the event class by
 * code and adds the extension and time. Quarantine and backup results take a shorter route through
 * StoreRequestFromComponent and ComponentQbEventConverter. Both routes share the object type
 * table, the extension and the traffic context. A null event means that there is nothing to
 * report, and callers must expect it.
 */
#include "wp/componentevents.h"

#include <ctime>
#include <memory>
#include <span>

#include "component/detect_info.h"
#include "component/records.h"
#include "tarsk/events/object_events.h"

namespace Tarsk::WP {
namespace Ev = Tarsk::Events;

namespace {

struct Pair {
  std::uint32_t from;
  std::int32_t to;
};

// Scans linearly and returns the first match. An unlisted value gives 0, which some tables also
// use as a real target (500 in kNotProcessedReasons), so a result of 0 does not prove that the
// code was known.
std::int32_t Lookup(std::span<const Pair> table, std::uint32_t value) {
  for (const Pair& p : table)
    if (p.from == value) return p.to;
  return 0;
}

// Object type: the component's object code (201..246) -> the event's object type.
constexpr Pair kObjectTypes[] = {
    {201, 1},    {202, 2},    {203, 3},    {204, 4},    {205, 5},    {206, 6},    {207, 7},    {208, 8},
    {209, 9},    {231, 10},   {218, 11},   {219, 12},   {220, 13},   {221, 14},   {232, 15},   {233, 16},
    {210, 17},   {211, 18},   {212, 19},   {213, 20},   {214, 21},   {215, 22},   {216, 23},   {217, 24},
    {222, 25},   {223, 26},   {224, 27},   {225, 28},   {226, 29},   {227, 30},   {228, 31},   {229, 32},
    {230, 33},   {235, 1001}, {236, 1002}, {237, 1003}, {238, 1004}, {239, 1005}, {240, 1006}, {241, 1007},
    {242, 1008}, {243, 1009}, {244, 1010}, {245, 1011}, {246, 1012}};
// Threat type: the component's detect type -> the event's threat type.
constexpr Pair kThreatTypes[] = {
    {CLTASK::CC_DT_UNDEFINED, 0}, {CLTASK::CC_DT_VIRWARE, 1},       {CLTASK::CC_DT_TROJWARE, 2},
    {CLTASK::CC_DT_MALWARE, 3},   {CLTASK::CC_DT_ADWARE, 4},        {CLTASK::CC_DT_PORNWARE, 5},
    {CLTASK::CC_DT_RISKWARE, 6},  {CLTASK::CC_DT_XFILES, 7},        {CLTASK::CC_DT_SOFTWARE, 8},
    {CLTASK::CC_DT_UNDETECT, 9},  {CLTASK::CC_DT_VULNERABILITY, 10}};
// Danger level: the component's danger code (401..404) -> the event's danger level.
constexpr Pair kDangerLevels[] = {{401, 1}, {402, 2}, {403, 3}, {404, 4}};
// Certainty: the detection code (104 infected, 105 and 106 suspicious) -> the event's certainty.
constexpr Pair kCertainties[] = {{104, 1}, {105, 2}, {106, 3}};
// Processing error reason: the component's reason code -> the event's reason.
constexpr Pair kProcessingErrorReasons[] = {{700, 1}, {701, 1}, {702, 2}, {703, 2},  {704, 3}, {705, 4},
                                            {706, 5}, {707, 1}, {708, 6}, {709, 7},  {710, 8}, {711, 1},
                                            {712, 4}, {713, 4}, {714, 6}, {715, 10}, {716, 11}};
// Why an object was not processed: the component's reason code -> the event's reason.
constexpr Pair kNotProcessedReasons[] = {{500, 0},  {501, 4},  {502, 5},  {503, 6},  {504, 7},  {505, 8},  {506, 11},
                                         {507, 10}, {508, 5},  {509, 5},  {514, 12}, {516, 17}, {517, 18}, {700, 9},
                                         {701, 9},  {702, 10}, {703, 10}, {704, 11}, {705, 12}, {706, 13}, {707, 9},
                                         {708, 14}, {709, 15}, {710, 16}, {711, 9},  {712, 12}, {713, 12}, {714, 14},
                                         {518, 19}, {519, 20}, {520, 21}};
// Why an object was not disinfected: the component's reason code -> the event's reason.
constexpr Pair kNotDisinfectedReasons[] = {{601, 0}, {602, 2}, {603, 3}, {605, 4},  {606, 5},  {607, 6},
                                           {608, 7}, {609, 8}, {610, 9}, {611, 6},  {612, 10}, {613, 14},
                                           {615, 5}, {616, 2}, {617, 2}, {620, 11}, {621, 13}, {622, 15}};
// Why an object was not deleted: the component's reason code -> the event's reason.
constexpr Pair kNotDeletedReasons[] = {
    {601, 0}, {603, 4}, {605, 5}, {607, 6},  {608, 7},  {609, 8},  {610, 12}, {611, 6}, {612, 2}, {613, 9},
    {602, 3}, {616, 3}, {617, 3}, {621, 13}, {622, 14}, {700, 0},  {701, 0},  {702, 2}, {703, 2}, {704, 4},
    {705, 6}, {706, 9}, {707, 0}, {708, 10}, {709, 11}, {710, 12}, {711, 0},  {712, 6}, {713, 6}, {714, 10}};
// What was done to an object: the component's action code -> the event's action.
constexpr Pair kProcessedActions[] = {{500, 0}, {510, 4}, {511, 1}, {512, 2}, {513, 3}, {515, 6}};
// Why an integrity check failed: the component's reason code -> the event's reason.
constexpr Pair kIntegrityFailureReasons[] = {{803, 4}, {804, 4}, {805, 5}, {806, 5}, {807, 5}, {808, 7},
                                             {809, 3}, {811, 6}, {816, 2}, {821, 1}, {824, 6}};
// Web traffic direction (the values are the same on both sides).
// Why an object was not quarantined or backed up is the events library's own
// table (StoreFailureReason below).
constexpr Pair kWebDirections[] = {{0, 0}, {1, 1}, {2, 2}};

// Codes that read their parameters as object, threat or processing parameters.
enum class Accumulator { kNone, kObject, kThreat, kProcessing };

// Decides how a record's parameters are read, and which codes produce events at all.
// RecordFromMessage and ComponentEventConverter both call it, so the writer and the reader of the
// parameters agree. A new code needs an entry here as well as a case in ObjectEvent or
// ProcessingEvent, or it is dropped.
Accumulator AccumulatorOf(std::uint32_t code) {
  switch (code) {
    case 103: case 107: case 108: case 109: case 110: case 111: case 114: case 123: case 124:
    case 133: case 134: case 136: case 137:
      return Accumulator::kObject;
    case 104: case 105: case 106:
      return Accumulator::kThreat;
    case 115: case 116: case 117: case 118: case 119: case 122: case 125: case 128:
      return Accumulator::kProcessing;
    default:
      return Accumulator::kNone;
  }
}

// What the parameters of one record say; a later parameter of an identifier
// overwrites an earlier one.
struct Accumulated {
  std::int32_t objectType = 0;
  std::wstring objectName;
  // Event code taken from parameter 2, which selects the event class; it stays 0 for threat
  // records, where parameter 2 feeds certainty instead.
  std::uint32_t kind = 0;
  std::uint32_t detail = 0;  // detail code, or the reason code of a processing record
  // Filled for object records alone; the packed object events (107 and 108) carry it.
  std::wstring detailText;
  std::int32_t certainty = 0;
  std::int32_t threatType = 0;
  std::wstring threatName;
  std::int32_t danger = 0;
};

// Folds the parameters in list order into one set of facts. Identifiers 2, 3 and 4 change meaning
// with the accumulator kind, so the kind must come from the same code that the record was built
// with. Unknown identifiers are ignored, and missing ones leave the defaults.
Accumulated Accumulate(Accumulator kind, const std::vector<ComponentEventParameter>& parameters) {
  Accumulated a;
  for (const ComponentEventParameter& p : parameters) {
    const std::wstring text = p.text.value_or(std::wstring());
    switch (p.id) {
      case 1:
        a.objectType = eventtables::ObjectType(p.value);
        a.objectName = text;
        // A new object discards the detail of the previous one, so in an object record parameter 1
        // must come before parameter 3, or the detail is lost.
        if (kind == Accumulator::kObject) a.detail = 0;
        break;
      case 2:
        // For a threat, parameter 2 is the detection code and becomes a certainty, for example 105
        // gives 2. For the other kinds it is kept raw, as the switches in ObjectEvent and
        // ProcessingEvent compare it with component codes.
        if (kind == Accumulator::kThreat)
          a.certainty = eventtables::Certainty(p.value);
        else
          a.kind = p.value;
        break;
      case 3:
        if (kind == Accumulator::kThreat) {
          a.threatType = eventtables::ThreatType(p.value);
          a.threatName = text;
        } else {
          a.detail = p.value;
          // Checks p.text rather than using the local text, so a later parameter without text does
          // not erase a detail text already stored.
          if (kind == Accumulator::kObject && p.text) a.detailText = *p.text;
        }
        break;
      case 4:
        if (kind == Accumulator::kThreat) a.danger = eventtables::DangerLevel(p.value);
        break;
      default:
        break;
    }
  }
  return a;
}

// Supplies the three leading constructor arguments shared by the events built from an Accumulated:
// task id, object type and object name. Further arguments follow in the order that the event class
// expects.
template <class E, class... Args>
Ev::EventPtr Make(const platform::Uuid& id, const Accumulated& a, Args&&... args) {
  return std::make_shared<E>(id, a.objectType, a.objectName, std::forward<Args>(args)...);
}

// Selects the event by a.kind, which comes from parameter 2 and not from the record's own code. A
// record without that parameter has kind 0 and yields null.
Ev::EventPtr ObjectEvent(const platform::Uuid& id, const Accumulated& a) {
  switch (a.kind) {
    case 103: return Make<Ev::ObjectProcessedEvent>(id, a, eventtables::ProcessedAction(a.detail));
    // Action 5 is not a target in kProcessedActions, so it arises from this code alone; the detail
    // is ignored.
    case 124: return Make<Ev::ObjectProcessedEvent>(id, a, 5);
    case 107: return Make<Ev::PackedObjectDetectedEventImpl<8209>>(id, a, a.detailText);
    case 108: return Make<Ev::PackedObjectDetectedEventImpl<8211>>(id, a, a.detailText);
    // Reasons 1 and 2 are fixed by the codes 109 and 114 and do not occur as targets in
    // kNotProcessedReasons, so they stay distinct from looked-up reasons.
    case 109: return Make<Ev::ObjectNotProcessedEvent>(id, a, 1);
    case 114: return Make<Ev::ObjectNotProcessedEvent>(id, a, 2);
    case 110:
    case 123: return Make<Ev::ObjectProcessingEventSimpleImpl<8201, 3>>(id, a);
    case 111: return Make<Ev::ObjectProcessingEventSimpleImpl<8199, 3>>(id, a);
    case 133:
      // The object type is already the event's number here: 17, 1010 and 1012 stand for component
      // types 210, 244 and 246. Other types produce no event.
      switch (a.objectType) {
        case 17: return Make<Ev::ObjectProcessingEventSimpleImpl<8214, 3>>(id, a);
        case 1010: return Make<Ev::ObjectProcessingEventSimpleImpl<8222, 3>>(id, a);
        case 1012: return Make<Ev::ObjectProcessingEventSimpleImpl<8219, 2>>(id, a);
        default: return nullptr;
      }
    case 134:
      switch (a.objectType) {
        case 17: return Make<Ev::ObjectProcessingEventSimpleImpl<8213, 3>>(id, a);
        case 1010: return Make<Ev::ObjectProcessingEventSimpleImpl<8221, 3>>(id, a);
        case 1012: return Make<Ev::ObjectProcessingEventSimpleImpl<8220, 3>>(id, a);
        default: return nullptr;
      }
    case 136: return Make<Ev::ModuleIntegrityCheckOKEvent>(id, a);
    case 137: return Make<Ev::ModuleIntegrityCheckFailedEvent>(id, a, eventtables::IntegrityFailureReason(a.detail));
    default: return nullptr;
  }
}

Ev::EventPtr ProcessingEvent(const platform::Uuid& id, const Accumulated& a) {
  switch (a.kind) {
    // Code 115 carries its reason in the code itself; 9 is not a target in
    // kProcessingErrorReasons.
    case 115: return Make<Ev::ObjectProcessingErrorEvent>(id, a, 9);
    case 116: return Make<Ev::ObjectProcessingErrorEvent>(id, a, eventtables::ProcessingErrorReason(a.detail));
    case 117: return Make<Ev::ObjectNotProcessedEvent>(id, a, eventtables::NotProcessedReason(a.detail));
    case 118:
    case 122:
    case 128:
      // These reasons are absent from kNotDisinfectedReasons. Without this check they would look
      // up as 0 and be reported as if they were reason 601.
      if (a.detail == 604 || a.detail == 614 || a.detail == 618 || a.detail == 619) return nullptr;
      return Make<Ev::ObjectNotDisinfectedEvent>(id, a, eventtables::NotDisinfectedReason(a.detail));
    case 119:
      // Reason 621 is the one case reported from a processing record; failures of the store itself
      // are reported by ComponentQbEventConverter from its status.
      if (a.detail != 621) return nullptr;
      return Make<Ev::ObjectNotQuarantinedEvent>(id, a, 11);
    case 125: return Make<Ev::ObjectNotDeletedEvent>(id, a, eventtables::NotDeletedReason(a.detail));
    default: return nullptr;
  }
}

// Treats absent and empty text alike, so an empty string never overwrites what the event already
// holds.
bool Present(const std::optional<std::wstring>& text) { return text && !text->empty(); }

// The extension's facts on an object event.
void ApplyExtension(Ev::Event& event, const ComponentEventExtension& x) {
  // User name, host name and context apply to any event, while the access tag and process facts
  // exist only on object processing events. The cast gives null for other events and those steps
  // are skipped.
  auto* object = dynamic_cast<Ev::ObjectProcessingEvent*>(&event);
  if (object) object->accessTag = x.number2;
  if (Present(x.userName)) event.SetUserName(*x.userName);
  if (Present(x.computerName)) event.SetHostName(*x.computerName);
  if (object && Present(x.processName)) object->processName = *x.processName;
  // A process id of 0 counts as not given and leaves the event's value alone, unlike the access
  // tag above, which is copied even when it is 0.
  if (object && x.number1 != 0) object->processId = static_cast<std::int32_t>(x.number1);
  if (x.traffic) event.SetContext(TrafficContextConverter(x));
}

// Gathers access facts from the object context. A null object or one without access_info gives no
// extension, so callers may pass a null pointer. The traffic part is filled only when creator is
// present.
std::optional<ComponentEventExtension> ExtensionOf(const CLSCAN::CObjectContext* object) {
  if (!object || !object->access_info) return std::nullopt;
  const CObjectAccessInfo& info = *object->access_info;
  ComponentEventExtension x;
  // The generic number fields get their meaning here: number1 is the process id and number2
  // becomes the event's access tag in ApplyExtension.
  x.number1 = info.process_id;
  x.number2 = info.reserved1;
  x.userName = info.user_name;
  x.computerName = info.computer_name;
  x.processName = info.process_name;
  if (info.creator) {
    ComponentTrafficContext traffic;
    traffic.kind = info.creator->first;
    traffic.value = info.creator->second;
    // The order of the texts matters: for mail traffic, TrafficContextConverter reads them as
    // sender, recipients and server.
    traffic.texts[0] = info.creator->a;
    traffic.texts[1] = info.creator->b;
    traffic.texts[2] = info.creator->c;
    x.traffic = std::move(traffic);
  }
  return x;
}

}  // namespace

namespace eventtables {
std::int32_t ObjectType(std::uint32_t v) { return Lookup(kObjectTypes, v); }
std::int32_t ThreatType(std::uint32_t v) { return Lookup(kThreatTypes, v); }
std::int32_t DangerLevel(std::uint32_t v) { return Lookup(kDangerLevels, v); }
std::int32_t Certainty(std::uint32_t v) { return Lookup(kCertainties, v); }
std::int32_t ProcessingErrorReason(std::uint32_t v) { return Lookup(kProcessingErrorReasons, v); }
std::int32_t NotProcessedReason(std::uint32_t v) { return Lookup(kNotProcessedReasons, v); }
std::int32_t NotDisinfectedReason(std::uint32_t v) { return Lookup(kNotDisinfectedReasons, v); }
std::int32_t NotDeletedReason(std::uint32_t v) { return Lookup(kNotDeletedReasons, v); }
std::int32_t ProcessedAction(std::uint32_t v) { return Lookup(kProcessedActions, v); }
std::int32_t IntegrityFailureReason(std::uint32_t v) { return Lookup(kIntegrityFailureReasons, v); }
// The status is a store result, not one of the component's reason codes, so it goes to the events
// library's functions instead of Lookup.
std::int32_t StoreFailureReason(std::int32_t status, bool quarantine) {
  return quarantine ? Ev::GetObjectNotQuarantinedReason(status) : Ev::GetObjectNotBackedUpReason(status);
}
std::int32_t WebDirection(std::uint32_t v) { return Lookup(kWebDirections, v); }
}  // namespace eventtables

// Reads kObjectTypes backwards, for example 17 gives 210. This works because each target occurs
// once in the table; a duplicate target would make the first entry win and break the round trip
// through eventtables::ObjectType. Unlisted types give 0, which converts back to 0.
std::uint32_t ComponentObjectType(std::uint32_t ruleObjectType) {
  for (const Pair& p : kObjectTypes)
    if (p.to == static_cast<std::int32_t>(ruleObjectType)) return p.from;
  return 0;
}

// Returns null when the code has no accumulator kind, or when the chosen builder finds nothing to
// report for its kind, type or reason. The extension is applied only once an event exists, and the
// record's time is set last.
Ev::EventPtr ComponentEventConverter(const platform::Uuid& runtimeTaskId, const ComponentEventRecord& record) {
  const Accumulator kind = AccumulatorOf(record.code);
  if (kind == Accumulator::kNone) return nullptr;
  const Accumulated a = Accumulate(kind, record.parameters);
  Ev::EventPtr event;
  switch (kind) {
    case Accumulator::kObject: event = ObjectEvent(runtimeTaskId, a); break;
    case Accumulator::kThreat:
      // A threat always yields an event, even when name, type or danger were not given; those then
      // keep their empty or zero defaults.
      event = Make<Ev::ThreatDetectedEvent>(runtimeTaskId, a, a.threatName, a.threatType, a.danger, a.certainty);
      break;
    case Accumulator::kProcessing: event = ProcessingEvent(runtimeTaskId, a); break;
    case Accumulator::kNone: break;
  }
  if (!event) return nullptr;
  if (record.extension) ApplyExtension(*event, *record.extension);
  event->SetTime(record.time);
  return event;
}

// Reports the outcome of a quarantine (1005) or backup (1006) request; other kinds give null. The
// stored object id is used on success only, and a failure carries a reason derived from the
// status. Unlike ComponentEventConverter, it sets no time on the event.
Ev::EventPtr ComponentQbEventConverter(const platform::Uuid& runtimeTaskId, const ComponentStoreRequest& request,
                                       std::int32_t status, std::int64_t storedObjectId) {
  const bool quarantine = request.kind == 1005;
  if (!quarantine && request.kind != 1006) return nullptr;
  const std::int32_t type = eventtables::ObjectType(request.objectType);
  Ev::EventPtr event;
  if (status == 0) {
    if (quarantine)
      event = std::make_shared<Ev::ObjectQuarantinedEvent>(runtimeTaskId, type, request.objectName, storedObjectId);
    else
      event = std::make_shared<Ev::ObjectBackedUpEvent>(runtimeTaskId, type, request.objectName, storedObjectId);
  } else {
    const std::int32_t reason = eventtables::StoreFailureReason(status, quarantine);
    if (quarantine)
      event = std::make_shared<Ev::ObjectNotQuarantinedEvent>(runtimeTaskId, type, request.objectName, reason);
    else
      event = std::make_shared<Ev::ObjectNotBackedUpEvent>(runtimeTaskId, type, request.objectName, reason);
  }
  if (request.extension) ApplyExtension(*event, *request.extension);
  return event;
}

// Builds the web or mail context from the traffic kind: 1 and 2 are web, 3 to 5 are mail. Without
// traffic, or with any other kind, the result is null.
Ev::EventContextPtr TrafficContextConverter(const ComponentEventExtension& extension) {
  if (!extension.traffic) return nullptr;
  const ComponentTrafficContext& t = *extension.traffic;
  std::shared_ptr<Ev::TrafficMonitorEventContext> context;
  if (t.kind == 1 || t.kind == 2) {
    auto web = std::make_shared<Ev::WebTrafficEventContext>();
    // For web traffic the kind itself serves as the protocol number, while mail kinds are
    // translated below.
    web->protocol = static_cast<std::int32_t>(t.kind);
    web->direction = eventtables::WebDirection(t.value);
    context = web;
  } else if (t.kind >= 3 && t.kind <= 5) {
    auto mail = std::make_shared<Ev::MailTrafficEventContext>();
    // The mapping is not in numeric order: kind 3 gives 258, 4 gives 257 and 5 gives 259.
    mail->protocol = t.kind == 3 ? 258 : t.kind == 4 ? 257 : 259;
    mail->sender = t.texts[0];
    mail->recipients = t.texts[1];
    mail->server = t.texts[2];
    context = mail;
  } else {
    return nullptr;
  }
  // Both context types share these two fields, which hold the process name and process id from the
  // extension, not those of the scanned object.
  context->objectName = extension.processName.value_or(std::wstring());
  context->objectNumber = static_cast<std::int32_t>(extension.number1);
  return context;
}

// Writes a message in the parameter layout that Accumulate reads: 1 for the object, 2 for the
// code, 3 for the detail or threat, 4 for the danger level. Codes without an accumulator kind get
// at most parameter 1, and the converter later drops such records.
ComponentEventRecord RecordFromMessage(const CLEVENTS::CTaskMessage& message) {
  ComponentEventRecord record;
  record.code = message.code;
  const CLSCAN::CObjectContext* object = message.object;
  const cDetectObjectInfo* detection = message.detection;
  // Prefers the time at which processing ended; a missing result or an end time of 0 falls back to
  // the current time.
  record.time = object && object->processing_result && object->processing_result->end_time
                    ? object->processing_result->end_time
                    : static_cast<std::int64_t>(std::time(nullptr));
  // Pushed first because Accumulate clears an object's detail on parameter 1. The type is turned
  // into the component's code here, and Accumulate turns it back, for example 17 to 210 to 17.
  if (object)
    record.parameters.push_back({1, ComponentObjectType(object->object_type), object->object_name});
  const Accumulator kind = AccumulatorOf(message.code);
  if (kind == Accumulator::kThreat) {
    // The message code doubles as the certainty source, so a threat without detection data still
    // gets its certainty.
    record.parameters.push_back({2, message.code, std::nullopt});
    if (detection) {
      record.parameters.push_back(
          {3, component::records::MapDetectType(detection->detect_type), detection->detection_name.str()});
      // Values outside 401 to 404 are not danger codes; leaving the parameter out keeps the danger
      // level at 0.
      if (detection->detect_value3 >= 401 && detection->detect_value3 <= 404)
        record.parameters.push_back({4, detection->detect_value3, std::nullopt});
    }
  } else if (kind != Accumulator::kNone) {
    record.parameters.push_back({2, message.code, std::nullopt});
    std::optional<std::wstring> text;
    if (detection) text = detection->detection_name.str();
    // message.value is the detail or reason code that the event tables look up. The detection name
    // travels as text and ends up in detailText for object records; processing records do not use
    // it.
    record.parameters.push_back({3, message.value, text});
  }
  record.extension = ExtensionOf(object);
  return record;
}

// Prepares the request for ComponentQbEventConverter, which checks the kind, so any code is passed
// through here. Without an object, the name, type and extension stay unset.
ComponentStoreRequest StoreRequestFromComponent(const EVSEND::CRequest& request) {
  ComponentStoreRequest store;
  store.kind = request.code;
  if (request.object) {
    store.objectName = request.object->object_name;
    store.objectType = ComponentObjectType(request.object->object_type);
  }
  store.extension = ExtensionOf(request.object);
  return store;
}

}  // namespace Tarsk::WP
