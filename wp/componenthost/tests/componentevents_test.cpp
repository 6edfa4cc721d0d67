/*
 * Feeds hand-built component records, task messages, store requests and statistics through the
 * conversion functions and compares the resulting events and counters with literal numbers. A task
 * message first becomes a record through RecordFromMessage and then an event through
 * ComponentEventConverter, while store requests have a converter of their own. Events come back
 * through a base pointer, so the tests reach type-specific fields with dynamic_cast. Input that
 * maps to no event is expected to give a null pointer. Statistics are flattened to words first,
 * and counters are then picked from those words by position.
 */
#include <gtest/gtest.h>

#include "component/detect_info.h"
#include "norvademand/codes.h"
#include "norvademand/ods_statistic.h"
#include "tarsk/events/object_events.h"
#include "wp/componentadapters.h"
#include "wp/componentevents.h"

namespace Tarsk::WP {
namespace {
namespace Ev = Tarsk::Events;

// Passed to every conversion here; the task message test checks that it arrives as the event's
// runtimeTaskId.
const platform::Uuid kTask{0x11223344, 1, 2, {1, 2, 3, 4, 5, 6, 7, 8}};

// Fixes the time so that the table test can expect 1700000000 from each event. The extension is
// left as constructed, and tests that need one set it afterwards.
ComponentEventRecord Record(std::uint32_t code, std::vector<ComponentEventParameter> parameters) {
  ComponentEventRecord r;
  r.code = code;
  r.time = 1700000000;
  r.parameters = std::move(parameters);
  return r;
}

// Returns -1 both for a null event and for an event without reason fields. Zero cannot serve as
// that marker, because it is a real reason, expected for failures of no named kind.
std::int32_t ReasonOf(const Ev::EventPtr& e) {
  auto* reason = dynamic_cast<const Ev::ObjectReasonFields*>(e.get());
  return reason ? reason->reason : -1;
}

TEST(ComponentEventConversion, RecordsSelectTheirEvents) {
  const ComponentEventParameter file{1, 207, L"/srv/a.exe"};
  struct Case {
    const char* what;
    ComponentEventRecord record;
    std::int32_t type;    // 0: no event
    std::int32_t reason;  // -1: not a reason event
  };
  // Parameter 1 holds the object, 2 the kind and 3 the detail. Code 107 with kind 109 gives 8196
  // with reason 1, so the kind selects the event. Reasons are no fixed offset from details: under
  // kind 117, detail 502 gives 5 but 516 gives 17.
  const Case cases[] = {
      {"processed, deleted", Record(103, {file, {2, 103}, {3, 512}}), 8195, 2},
      {"processed by kind 124", Record(103, {file, {2, 124}}), 8195, 5},
      {"the kind decides, not the code", Record(107, {file, {2, 109}}), 8196, 1},
      {"encrypted", Record(114, {file, {2, 114}}), 8196, 2},
      {"corrupted", Record(123, {file, {2, 123}}), 8201, -1},
      {"password protected", Record(111, {file, {2, 111}}), 8199, -1},
      {"script denied", Record(133, {{1, 210, L"s"}, {2, 133}}), 8214, -1},
      {"denied, another object type", Record(133, {{1, 201, L"s"}, {2, 133}}), 0, -1},
      {"script allowed", Record(134, {{1, 210, L"s"}, {2, 134}}), 8213, -1},
      {"integrity failed", Record(137, {file, {2, 137}, {3, 805}}), 8217, 5},
      {"processing error 115", Record(115, {file, {2, 115}}), 8197, 9},
      {"not processed, size", Record(117, {file, {2, 117}, {3, 502}}), 8196, 5},
      {"not processed, link", Record(117, {file, {2, 117}, {3, 516}}), 8196, 17},
      {"not disinfected", Record(118, {file, {2, 118}, {3, 602}}), 8202, 2},
      {"not disinfected, 604 says nothing", Record(118, {file, {2, 118}, {3, 604}}), 0, -1},
      {"not quarantined only for 621", Record(119, {file, {2, 119}, {3, 620}}), 0, -1},
      {"not quarantined", Record(119, {file, {2, 119}, {3, 621}}), 8204, 11},
      {"not deleted", Record(125, {file, {2, 125}, {3, 612}}), 8200, 2},
      {"life messages make none", Record(3, {}), 0, -1},
      {"unnamed codes make none", Record(112, {file}), 0, -1},
  };
  for (const Case& c : cases) {
    const Ev::EventPtr e = ComponentEventConverter(kTask, c.record);
    // A null event ends the row here, since the checks below dereference the pointer.
    if (c.type == 0) {
      EXPECT_FALSE(e) << c.what;
      continue;
    }
    ASSERT_TRUE(e) << c.what;
    EXPECT_EQ(e->GetType(), c.type) << c.what;
    EXPECT_EQ(ReasonOf(e), c.reason) << c.what;
    EXPECT_EQ(e->GetTime(), 1700000000) << c.what;
  }
}

// The on-demand plug-in's failures become the reasons whose texts say them,
// in each event it raises: access denied (not processed 15, processing
// error 7, not deleted 11), a read error (14, 6), and a failure of no named
// kind as reason 0, "unknown reason".
TEST(ComponentEventConversion, TheScanPluginsFailuresBecomeTheReasonsThatSayThem) {
  namespace codes = norvademand::codes;
  const ComponentEventParameter file{1, 207, L"/srv/a.exe"};
  struct Case {
    std::uint32_t kind;
    std::uint32_t detail;
    std::int32_t type;
    std::int32_t reason;
  };
  // The same detail maps to a different reason under each kind: kAccessDenied gives 15, 7 or 11. A
  // converter must therefore look up the pair, not the detail alone.
  const Case cases[] = {
      {codes::kNotProcessed, codes::kAccessDenied, 8196, 15},
      {codes::kProcessingError, codes::kAccessDenied, 8197, 7},
      {codes::kNotDeleted, codes::kAccessDenied, 8200, 11},
      {codes::kProcessingError, codes::kUnlisted, 8197, 0},
      {codes::kNotDeleted, codes::kUnlisted, 8200, 0},
      {codes::kNotProcessed, codes::kErrorReadFailed, 8196, 14},
      {codes::kProcessingError, codes::kErrorReadFailed, 8197, 6},
  };
  for (const Case& c : cases) {
    // The kind is used both as the record's code and as parameter 2, so these rows don't depend on
    // which of the two decides.
    const Ev::EventPtr e = ComponentEventConverter(kTask, Record(c.kind, {file, {2, c.kind}, {3, c.detail}}));
    ASSERT_TRUE(e) << c.kind << " " << c.detail;
    EXPECT_EQ(e->GetType(), c.type) << c.kind << " " << c.detail;
    EXPECT_EQ(ReasonOf(e), c.reason) << c.kind << " " << c.detail;
  }
}

TEST(ComponentEventConversion, ThreatParametersAndTheExtension) {
  // Code 104 and kind 106 differ on purpose: certainty 3 belongs to 106, while 104 gives certainty
  // 1 in the task message test. Values 303 and 402 are expected as threat type 2 and danger level
  // 2.
  ComponentEventRecord r = Record(104, {{1, 207, L"/srv/a.exe"}, {2, 106}, {3, 303, L"Trojan.X"}, {4, 402}});
  ComponentEventExtension x;
  x.number1 = 4242;
  x.number2 = 7;
  x.userName = L"";  // an empty name keeps the event's own
  x.computerName = L"fileserver";
  x.processName = L"/usr/bin/cp";
  r.extension = x;
  const auto e = ComponentEventConverter(kTask, r);
  const auto* threat = dynamic_cast<const Ev::ThreatDetectedEvent*>(e.get());
  ASSERT_TRUE(threat);
  EXPECT_EQ(threat->objectType, 7);
  EXPECT_EQ(threat->objectName, L"/srv/a.exe");
  EXPECT_EQ(threat->threatName, L"Trojan.X");
  EXPECT_EQ(threat->threatType, 2);
  EXPECT_EQ(threat->dangerLevel, 2);
  EXPECT_EQ(threat->certainty, 3);  // from parameter 2, not from the record's code
  EXPECT_EQ(threat->accessTag, 7u);
  EXPECT_EQ(threat->processId, 4242);
  EXPECT_EQ(threat->processName, L"/usr/bin/cp");
  EXPECT_EQ(threat->GetHostName(), L"fileserver");
  EXPECT_TRUE(threat->GetUserName().empty());

  // The extension was assigned by value, so changes to x reach the record only when it is assigned
  // again below.
  x.number1 = 0;  // leaves the process id alone
  x.traffic = ComponentTrafficContext{4, 0, {L"from@a", L"to@b", L"mail.example"}};
  r.extension = x;
  const auto mail = ComponentEventConverter(kTask, r);
  // A reference dynamic_cast throws std::bad_cast on the wrong event type, so no separate type
  // check is needed here.
  EXPECT_EQ(dynamic_cast<const Ev::ObjectProcessingEvent&>(*mail).processId, 0);
  const auto* context = dynamic_cast<const Ev::MailTrafficEventContext*>(mail->GetContext().get());
  ASSERT_TRUE(context);
  EXPECT_EQ(context->protocol, 257);
  EXPECT_EQ(context->sender, L"from@a");
  // The context's objectName is the extension's process name, not the file path that the event
  // itself carries as objectName.
  EXPECT_EQ(context->objectName, L"/usr/bin/cp");
}

TEST(ComponentEventConversion, StoreRequests) {
  ComponentStoreRequest quarantine{1005, L"/srv/a.exe", 207, std::nullopt};
  ComponentStoreRequest backup{1006, L"/srv/a.exe", 207, std::nullopt};
  struct Case {
    const ComponentStoreRequest* request;
    std::int32_t status;
    std::int32_t type;
    std::int32_t reason;
  };
  // Request code 1005 gives 8203 on status 0 and 8204 otherwise; 1006 gives 8205 and 8206. Reasons
  // depend on the request too: status 325 is 12 for the first and 11 for the second. Status -1
  // falls back to reason 0.
  const Case cases[] = {
      {&quarantine, 0, 8203, -1}, {&backup, 0, 8205, -1},   {&quarantine, 325, 8204, 12},
      {&backup, 325, 8206, 11},   {&quarantine, 318, 8204, 9}, {&quarantine, -1, 8204, 0},
  };
  for (const Case& c : cases) {
    // The last argument is the stored object's id, 77 on success and 0 on failure; only the
    // success event is checked for it.
    const auto e = ComponentQbEventConverter(kTask, *c.request, c.status, c.status ? 0 : 77);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->GetType(), c.type) << c.status;
    EXPECT_EQ(ReasonOf(e), c.reason) << c.status;
    if (c.status == 0) {
      EXPECT_EQ(dynamic_cast<const Ev::ObjectStoredFields&>(*e).storedObjectId, 77);
    }
  }
  // A request code other than 1005 and 1006 yields no event, even with status 0.
  ComponentStoreRequest other{1007, L"x", 207, std::nullopt};
  EXPECT_FALSE(ComponentQbEventConverter(kTask, other, 0, 1));
}

TEST(ComponentEventConversion, TaskMessagesReadTheirContextAndDetection) {
  CObjectProcessingResult result;
  // This end time is expected as the event's time, which shows that it is taken from the
  // processing result.
  result.end_time = 1600000000;
  cDetectObjectInfo detection;
  detection.detection_name.Assign(L"Test.EICAR");
  detection.detect_type = 1;  // virware
  detection.detect_value3 = 401;
  CLSCAN::CObjectContext context;
  context.object_type = CLTASK::NORVA_OT_FILE;
  context.object_name = L"/srv/eicar.com";
  // The context and the message hold plain pointers to these locals, so the locals must outlive
  // each conversion.
  context.processing_result = &result;
  context.detection = &detection;
  CLEVENTS::CTaskMessage message;
  message.code = 104;
  message.object = &context;
  message.detection = &detection;
  const auto e = ComponentEventConverter(kTask, RecordFromMessage(message));
  const auto* threat = dynamic_cast<const Ev::ThreatDetectedEvent*>(e.get());
  ASSERT_TRUE(threat);
  EXPECT_EQ(threat->objectName, L"/srv/eicar.com");
  EXPECT_EQ(threat->objectType, 7);
  EXPECT_EQ(threat->threatName, L"Test.EICAR");
  EXPECT_EQ(threat->threatType, 1);
  EXPECT_EQ(threat->certainty, 1);
  EXPECT_EQ(threat->dangerLevel, 1);
  EXPECT_EQ(threat->GetTime(), 1600000000);
  EXPECT_EQ(threat->runtimeTaskId, kTask);

  // The message is reused with the same file context. Its value now acts as the detail, so 117
  // with 504 gives reason 7.
  message.code = 117;
  message.value = 504;
  message.detection = nullptr;
  EXPECT_EQ(ReasonOf(ComponentEventConverter(kTask, RecordFromMessage(message))), 7);

  // A script the checker blocked names the detection that blocked it; one
  // blocked without a detection names none.
  context.object_type = CLTASK::NORVA_OT_SCRIPT;
  context.object_name = L"/srv/evil.js";
  message.code = 133;
  message.value = 0x5004;
  const cDetectObjectInfo* const detections[] = {&detection, nullptr};
  for (const cDetectObjectInfo* given : detections) {
    // Only the message's detection changes; the context still points to its own. The null pass
    // expecting an empty name thus proves that the message's pointer is the one read.
    message.detection = given;
    const auto blocked = ComponentEventConverter(kTask, RecordFromMessage(message));
    ASSERT_TRUE(blocked);
    EXPECT_EQ(blocked->GetType(), 8214);
    const auto* fields = dynamic_cast<const Ev::ThreatFields*>(blocked.get());
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->threatName, given ? L"Test.EICAR" : L"");
    EXPECT_EQ(fields->threatType, given ? 1 : 0);
    EXPECT_EQ(dynamic_cast<const Ev::ObjectProcessingEvent&>(*blocked).objectName, L"/srv/evil.js");
  }
}

// Records what ForwardComponentEvent delivers, so that completions and events can be checked
// separately; restore contexts are ignored.
class Observer : public ComponentTaskObserver {
 public:
  void OnTaskCompleted() override { ++completed; }
  void OnTaskEvent(const Events::EventPtr& e) override { events.push_back(e); }
  void OnSendRestoreContext(const platform::Uuid&, const std::vector<std::uint8_t>&) override {}
  int completed = 0;
  std::vector<Events::EventPtr> events;
};

// Code 2 must reach OnTaskCompleted and code 3 must reach neither callback, which leaves one
// completion and no events after both calls.
TEST(ComponentAdapters, MessageTwoCompletesAndIsNeverConverted) {
  Observer observer;
  CLEVENTS::CTaskMessage message;
  message.code = 2;
  ForwardComponentEvent(kTask, message, observer);
  message.code = 3;  // converts to nothing
  ForwardComponentEvent(kTask, message, observer);
  EXPECT_EQ(observer.completed, 1);
  EXPECT_TRUE(observer.events.empty());
}

TEST(ComponentAdapters, StatisticsConversions) {
  CODSStatistic ods;
  // Distinct values make each counter traceable: 103 can only be counters[3], which is word 5.
  for (int i = 0; i < 20; ++i) ods.counters[i] = 100 + i;  // word 2 + i
  ods.values_a[0] = 32;                                     // word 32
  ods.values_a[1] = 33;                                     // word 33
  ods.complete_percent = 45;
  // Wider than 32 bits, so it fills two words, the low half in 48 and the high half in 49.
  ods.estimated_finish_time = 0x123456789;
  const StatisticWords w = WordsOf(ods);
  EXPECT_EQ(w[45], 45u);
  EXPECT_EQ(w[48], 0x23456789u);
  EXPECT_EQ(w[49], 0x1u);
  const auto counters = OnDemandStatistics(w);
  ASSERT_EQ(counters.size(), 19u);
  // The fourth figure is a sum, 108 + 109 = 217. Values 102 and 115 are not reported, and the last
  // two figures take word 33 before word 32.
  const std::uint32_t expected[] = {100, 101, 103, 108 + 109, 104, 105, 106, 107, 111, 113,
                                    110, 112, 116, 117,       118, 119, 114, 33,  32};
  for (std::size_t i = 0; i < 19; ++i) EXPECT_EQ(counters[i], expected[i]) << "counter " << i + 1;

  // The component's eight figures (words 42 to 49: requests waiting, objects
  // per second, interceptor threads, requests being handled, the filter's
  // three queue figures, accesses denied) go to counters 18 to 25 as stored
  // reports keep them (22 and 23 both the threads), the denied ones to 28.
  StatisticWords oas{};
  // Each value is ten times its word index, so an expected 460 means word 46.
  for (std::size_t word = 42; word <= 49; ++word) oas[word] = static_cast<std::uint32_t>(word * 10);
  const auto protection = OnAccessStatistics(oas);
  ASSERT_EQ(protection.size(), 28u);
  // Counters are numbered from 1, so begin() + 17 is counter 18. Counters 26 and 27 are expected
  // to be zero.
  EXPECT_EQ(std::vector<std::uint32_t>(protection.begin() + 17, protection.end()),
            (std::vector<std::uint32_t>{460, 470, 480, 450, 440, 440, 420, 430, 0, 0, 490}));

  CSCRCHStatistic script;
  script.denied = 5;
  script.counters[0] = 9;
  EXPECT_EQ(ScriptCheckerStatistics(WordsOf(script)), (std::vector<std::uint32_t>{9, 0, 0, 5}));
  // For these two only the number of counters is checked, so the on-demand words serve as input.
  EXPECT_EQ(WebMonitorStatistics(w).size(), 17u);
  EXPECT_EQ(MailMonitorStatistics(w).size(), 19u);
}

TEST(ComponentAdapters, FindPropertyTakesTheLastEntryOfAnIdentifier) {
  // Two entries will share id 5, and kind tells them apart: the later one, kind 3, must win over
  // kind 1. An empty array or an unknown id gives null.
  struct Property {
    std::uint32_t kind;
    std::uint32_t id;
  };
  CLTASK::CPArray<Property> array;
  EXPECT_EQ(FindProperty(array, 5u, &Property::id), nullptr);
  array.Push(new Property{1, 5});
  array.Push(new Property{2, 6});
  array.Push(new Property{3, 5});
  EXPECT_EQ(FindProperty(array, 5u, &Property::id)->kind, 3u);
  EXPECT_EQ(FindProperty(array, 9u, &Property::id), nullptr);
}

}  // namespace
}  // namespace Tarsk::WP
