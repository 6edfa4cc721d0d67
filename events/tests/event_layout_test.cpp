// Every event type identifier of the system: the class the factory creates,
// its severity after default construction, the exact serialized form (keys,
// names, value types, versions, write order), and that reading a form back
// gives the same event, while a form with any one bad element leaves the
// event unchanged.
#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <string>
#include <typeinfo>
#include <vector>

#include "quenta/serialization/errors.h"
#include "quenta/serialization/stldtree.h"
#include "recording_container.h"
#include "tarsk/events/disclosure.h"
#include "tarsk/events/events.h"

namespace events_test::event_layout_test {
namespace {

using namespace Tarsk::Events;
namespace st = Quenta::Serialization::StlDTree;

// ---- Expected forms of the nodes ----------------------------------------------

const std::string kUuid = "[LSSCCCCCCCC]";

// A node: the version, the parent's node at key 1, then the own keys.
std::string N(const std::string& parent, const std::string& keys, const std::string& version = "1.0") {
  // The outermost braces belong to the most derived class. N(BL, "2:l") gives {V1.0 1{V1.0 1{V1.1
  // ...}} 2:l}: the own node, the BL node at its key 1, and the event data node inside that.
  // Without own keys the separating space is left out, since the comparison is exact.
  return "{V" + version + " 1" + parent + (keys.empty() ? "" : " " + keys) + "}";
}

// The base event data node with an empty context node.
const std::string EV = "{V1.1 1:l 2:q 3:w 4:w 5:q 65281\"0xff01\"{V1.1 1\"EventContextType\":l}}";
// A level without keys of its own still writes a node with a version, so it cannot be left out of
// the expected form.
const std::string BL = N(EV, "");
// The value at key 2 is an array of eleven numbers: one of 32 bits, two of 16 and eight of 8, each
// of them a leaf that the tests change and corrupt on its own.
const std::string TE = N(EV, "2" + kUuid + " 3:l 4:w");
// The version belongs to this node alone; the TE node inside it stays at 1.0. Keys start again at
// 2 in each node, because key 1 holds the parent.
const std::string OP = N(TE, "2:L 3:l 4:w 5:w 6:l", "1.1");
const std::string QBO = N(BL, "2:w 3:w 4:q");
const std::string TSO = N(BL, "2" + kUuid + " 3:l 4:w 5:l");
const std::string CVP = N(BL, "2:l");
const std::string BATCH = N(OP, "2:w 3:w");

// One row of expectations for an event type. The tests run over all rows, so a new event class
// needs only a new row to be covered by them.
struct Case {
  std::int32_t type;
  // Makes the event without the factory, which gives the tests something independent to compare
  // the factory's result with.
  EventPtr (*make)();
  std::int32_t severity;
  std::string layout;
  // Keys that are written with a fixed value and dropped on reading.
  std::set<std::string> dropped = {};
};

template <typename E>
EventPtr Make() {
  return std::make_shared<E>();
}

// Paths in the last column count keys from the outer node: "2" is a key of the event's own node,
// while "1.2" is key 2 of the parent node stored at key 1. That is why the classes that add a
// reason to the QBO form use the longer path. Every identifier in the factory's table needs a row
// here, or the test of unknown identifiers fails on it.
const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {4097, Make<ProductStateEvent>, 3, N(BL, "2:l")},
      {4098, Make<AppSettingsChangedEvent>, 3, N(N(BL, "2:l"), "")},
      {4099, Make<AppSettingsNotChangedEvent>, 1, N(N(BL, "2:l"), "2:l")},
      {4101, Make<ApplicationStartedEvent>, 3, BL},
      {4102, Make<ApplicationShutDownEvent>, 3, BL},
      {4105, Make<FullScanWasntPerformedForALongTimeEvent>, 2, N(BL, "2:S")},
      {4106, Make<FullScanWasPerformedSuccessfullyEvent>, 3, BL},
      {4107, Make<RealTimeProtectionLevelChangedEvent>, 3, N(BL, "2:l 3:l")},
      {4109, Make<AppConfigurationMissedOrCorruptedEvent>, 1, BL},
      {4110, Make<BasesAreOutOfDateEvent<4110, 1>>, 1, N(BL, "2:S")},
      {4111, Make<BasesAreOutOfDateEvent<4111, 2>>, 2, N(BL, "2:S")},
      {4112, Make<AVBasesAttachedEvent>, 3, N(BL, "2:L 3:q")},
      {4115, Make<InternalErrorEvent>, 1, N(EV, "2:L 3:l 4:a 5:a")},
      {4116, Make<ApplicationIntegrityCheckOKEvent>, 3, BL},
      {4117, Make<ApplicationIntegrityCheckFailedEvent>, 1, BL},
      {4118, Make<AuditReportClearedEvent>, 3, BL},
      {4119, Make<TaskReportDeletedEvent>, 3, N(BL, "2:w")},
      {4120, Make<BasesAreOutOfDateEvent<4120, 1>>, 1, N(BL, "2:S")},
      {4121, Make<BasesAreOutOfDateEvent<4121, 2>>, 2, N(BL, "2:S")},
      {4123, Make<TaskStorageOperationEvent>, 3, N(TSO, "")},
      {4124, Make<TaskStorageOperationFailedEvent>, 1, N(TSO, "2:l")},
      {4127, Make<BackupErrorEvent>, 1, N(BL, "2:l")},
      {4128, Make<QuarantineErrorEvent>, 1, N(BL, "2:l")},
      {4129, Make<QbackupObjectEventImpl<4129>>, 3, QBO, {"2"}},
      {4130, Make<QuarantineObjectNotAddedEvent>, 2, N(QBO, "3:l"), {"1.2"}},
      {4131, Make<QbackupObjectEventImpl<4131>>, 3, QBO, {"2"}},
      {4132, Make<QuarantineObjectNotRestoredEvent>, 2, N(QBO, "3:l"), {"1.2"}},
      {4133, Make<QbackupObjectEventImpl<4133>>, 3, QBO, {"2"}},
      {4134, Make<QuarantineObjectNotDeletedEvent>, 2, N(QBO, "3:l"), {"1.2"}},
      {4135, Make<QbackupEventImpl<4135, 1>>, 1, BL},
      {4136, Make<QbackupEventImpl<4136, 2>>, 2, BL},
      {4137, Make<QbackupEventImpl<4137, 3>>, 3, BL},
      {4138, Make<QuarantineStorageNotClearedEvent>, 2, N(BL, "2:l")},
      {4139, Make<QbackupObjectEventImpl<4139>>, 3, QBO, {"2"}},
      {4140, Make<BackupObjectNotRestoredEvent>, 2, N(QBO, "3:l"), {"1.2"}},
      {4141, Make<QbackupObjectEventImpl<4141>>, 3, QBO, {"2"}},
      {4142, Make<BackupObjectNotDeletedEvent>, 2, N(QBO, "3:l"), {"1.2"}},
      {4143, Make<QbackupEventImpl<4143, 1>>, 1, BL},
      {4144, Make<QbackupEventImpl<4144, 2>>, 2, BL},
      {4145, Make<QbackupEventImpl<4145, 3>>, 3, BL},
      {4146, Make<BackupStorageNotClearedEvent>, 2, N(BL, "2:l")},
      {4160, Make<HostBlockedEvent>, 2, N(BL, "2:q")},
      {4161, Make<HostNotBlockedEvent>, 2, N(BL, "2:l")},
      {4162, Make<HostUnblockedEvent>, 3, BL},
      {4163, Make<BatchExecutedOnHostBlockedEvent>, 3, N(BL, "2:w")},
      {4164, Make<BatchNotExecutedOnHostBlockedEvent>, 1, N(BL, "2:w 3:l")},
      {4165, Make<BlockedHostInfoResolvedEvent>, 3, N(BL, "2:w 3:w")},
      {4176, Make<CVPolicyActivatedEvent>, 3, N(CVP, "")},
      {4177, Make<CVPolicyNotActivatedEvent>, 1, N(CVP, "2:l")},
      {4178, Make<CVPolicyDeactivatedEvent>, 3, N(CVP, "")},
      {4179, Make<CVPolicyNotDeactivatedEvent>, 1, N(CVP, "2:l")},
      {4192, Make<RemoteLogonEvent>, 3, BL},
      {4193, Make<RemoteLogonFailedEvent>, 2, BL},
      {4194, Make<RemoteLogonFailuresEvent>, 2, N(BL, "2:l")},
      {4208, Make<NotificationErrorEvent>, 2, N(BL, "2:l")},
      {4864, Make<JournalsFolderChangedEvent>, 3, N(BL, "2:w")},
      {4865, Make<JournalsFolderChangeFailedEvent>, 1, N(N(BL, "2:w"), "2:l 3:w")},
      {4866, Make<ScanCriticalAreasWasntPerformedForALongTimeEvent>, 2, N(BL, "2:S")},
      {4867, Make<ScanCriticalAreasWasPerformedSuccessfullyEvent>, 3, BL},
      {4868, Make<AppAlertStateChangedEvent>, 3, N(BL, "2:l")},
      {8193, Make<TaskStateEvent>, 3, N(TE, "2:l 3:l 4:l 5" + kUuid + " 6:L 7:L", "1.2")},
      {8194, Make<ThreatDetectedEvent>, 3, N(OP, "2:w 3:l 4:l 5:l")},
      {8195, Make<ObjectProcessedEvent>, 3, N(OP, "2:l")},
      {8196, Make<ObjectNotProcessedEvent>, 2, N(OP, "2:l")},
      {8197, Make<ObjectProcessingErrorEvent>, 1, N(OP, "2:l")},
      {8199, Make<ObjectProcessingEventSimpleImpl<8199, 3>>, 3, OP},
      {8200, Make<ObjectNotDeletedEvent>, 1, N(OP, "2:l")},
      {8201, Make<ObjectProcessingEventSimpleImpl<8201, 3>>, 3, OP},
      {8202, Make<ObjectNotDisinfectedEvent>, 1, N(OP, "2:l")},
      {8203, Make<ObjectQuarantinedEvent>, 3, N(OP, "2:q")},
      {8204, Make<ObjectNotQuarantinedEvent>, 2, N(OP, "2:l")},
      {8205, Make<ObjectBackedUpEvent>, 3, N(OP, "2:q")},
      {8206, Make<ObjectNotBackedUpEvent>, 2, N(OP, "2:l")},
      {8207, Make<ObjectBatchExecutedEvent>, 3, N(BATCH, "")},
      {8208, Make<ObjectBatchNotExecutedEvent>, 3, N(BATCH, "2:l")},
      {8209, Make<PackedObjectDetectedEventImpl<8209>>, 3, N(OP, "2:w")},
      {8210, Make<TaskInternalErrorEvent>, 1, N(TE, "2:L 3:l 4:a 5:a")},
      {8211, Make<PackedObjectDetectedEventImpl<8211>>, 3, N(OP, "2:w")},
      {8213, Make<ObjectProcessingEventSimpleImpl<8213, 3>>, 3, OP},
      // A blocked script carries the detection that blocked it.
      {8214, Make<ScriptBlockedEventImpl<8214, 3>>, 3, N(OP, "2:w 3:l 4:l 5:l")},
      {8216, Make<ModuleIntegrityCheckOKEvent>, 3, OP},
      {8217, Make<ModuleIntegrityCheckFailedEvent>, 1, N(OP, "2:l")},
      {8218, Make<InfectedAccessDetectedEvent>, 3, TE},
      {8219, Make<ScriptBlockedEventImpl<8219, 2>>, 2, N(OP, "2:w 3:l 4:l 5:l")},
      {8220, Make<ObjectProcessingEventSimpleImpl<8220, 3>>, 3, OP},
      {8221, Make<ObjectProcessingEventSimpleImpl<8221, 3>>, 3, OP},
      {8222, Make<ObjectProcessingEventSimpleImpl<8222, 3>>, 3, OP},
      {8223, Make<ObjectDeletedFromQuarantineEvent>, 3, N(OP, "2:q")},
      {8224, Make<SourceSelectedEvent>, 3, N(TE, "2:w 3:l")},
      {8225, Make<NotConnectedToSourceEvent>, 2, N(TE, "2:w 3:l 4:l")},
      {8226, Make<NothingToUpdateEvent>, 3, TE},
      {8227, Make<PatchAvailableEvent<8227>>, 2, N(TE, "2:w 3:w")},
      {8228, Make<ModuleDownloadedEvent>, 3, N(TE, "2:w")},
      {8229, Make<ModuleNotDownloadedEvent>, 2, N(TE, "2:w 3:l")},
      {8230, Make<ModulesAppliedEvent>, 3, N(TE, "2:b")},
      {8231, Make<PatchesFailEvent<8231, PatchesNotAppliedEventData>>, 1, N(TE, "2:L 3:L 4:w", "1.1")},
      {8232, Make<AVBasesIntegrityCheckOKEvent>, 3, TE},
      {8233, Make<AVBasesIntegrityCheckFailedEvent>, 2, N(TE, "2:l")},
      {8234, Make<ModuleRetranslatedEvent>, 3, N(TE, "2:w")},
      {8235, Make<ModuleNotRetranslatedEvent>, 2, N(TE, "2:w 3:l")},
      {8236, Make<UpdateErrorEvent>, 1, N(TE, "2:l 3:w 4:b", "1.2")},
      {8237, Make<AVBasesRollbackErrorEvent>, 1, N(TE, "2:l")},
      {8238, Make<AVBasesRollbackCompletedEvent>, 3, TE},
      {8239, Make<AVBasesCorruptedEvent>, 1, TE},
      {8240, Make<PatchAvailableEvent<8240>>, 2, N(TE, "2:w 3:w")},
      {8241, Make<OSRebootRequiredToCompleteUpdateEvent>, 2, TE},
      {8242, Make<PatchSuccessEvent<8242>>, 3, N(TE, "2:w")},
      {8243, Make<PatchAvailableEvent<8243>>, 2, N(TE, "2:w 3:w")},
      {8244, Make<PatchSuccessEvent<8244>>, 3, N(TE, "2:w")},
      {8245, Make<PatchesFailEvent<8245, PatchesNotRecalledEventData>>, 1, N(TE, "2:L 3:L 4:w")},
      {8448, Make<TaskImpersonationErrorEvent>, 1, TE},
  };
  return cases;
}

// ---- Helpers ----------------------------------------------------------------

std::vector<std::uint8_t> BinaryOf(const Event& event) {
  // Two events count as equal when their serialized bytes are equal, so the event classes need no
  // comparison operators for these tests.
  auto container = st::CreateContainer();
  event.Serialize(*container);
  std::vector<std::uint8_t> bytes;
  EXPECT_TRUE(container->GetBinary(bytes, false));
  return bytes;
}

// The same for a tree that was already written, so that an event can be compared with the very
// form it was read from.
std::vector<std::uint8_t> BinaryOf(const std::shared_ptr<st::BinaryContainer>& container) {
  std::vector<std::uint8_t> bytes;
  EXPECT_TRUE(container->GetBinary(bytes, false));
  return bytes;
}

// Changes a written value to another value of the same type, distinct for
// every step.
void Bump(const Leaf& leaf, int step) {
  // The identifier and the name are both part of the form, so the new value has to go back under
  // the same pair.
  const qs::Tag tag{leaf.tag.id, leaf.tagName.c_str()};
  // Despite its name, read does not read anything: it returns an empty value whose type selects
  // the matching Read or Get. The callable write computes the new value from the old one.
  auto change = [&](auto read, auto write) {
    // A leaf lives either in a container, where its tag finds it, or in an array, where its index
    // does; a null container means the array.
    if (leaf.container) {
      auto value = read();
      leaf.container->Read(tag, value);
      leaf.container->Write(tag, write(value));
    } else {
      auto value = read();
      leaf.array->Get(leaf.index, value);
      leaf.array->Set(leaf.index, write(value));
    }
  };
  // These are the type letters of the layouts above: b is a bool, w and a are wide and narrow
  // text, l and L are signed and unsigned 32-bit numbers, q is a signed 64-bit number, and S and C
  // are unsigned numbers of 16 and 8 bits.
  switch (leaf.type) {
    // A bool has only one other value, so the step plays no part, and a second change would
    // restore the first value.
    case 'b': change([] { return false; }, [](bool v) { return !v; }); break;
    // Appending keeps the old text and makes the result non-empty: an empty text becomes "~3" at
    // step 3. The disclosure test relies on this for the user and host names.
    case 'w': change([] { return std::wstring(); }, [&](std::wstring v) { return v + L"~" + std::to_wstring(step); }); break;
    case 'a': change([] { return std::string(); }, [&](std::string v) { return v + "~" + std::to_string(step); }); break;
    case 'l': change([] { return std::int32_t{}; }, [&](std::int32_t v) { return static_cast<std::int32_t>(v + step); }); break;
    case 'L': change([] { return std::uint32_t{}; }, [&](std::uint32_t v) { return static_cast<std::uint32_t>(v + step); }); break;
    // Step 3 adds 3000009, so the change goes beyond the low 16 bits of the number.
    case 'q': change([] { return std::int64_t{}; }, [&](std::int64_t v) { return static_cast<std::int64_t>(v + step * std::int64_t{1000003}); }); break;
    case 'S': change([] { return std::uint16_t{}; }, [&](std::uint16_t v) { return static_cast<std::uint16_t>(v + step); }); break;
    // The addition wraps at 256: step 300 would act like step 44, and step 256 would change
    // nothing. Steps have to stay below that.
    case 'C': change([] { return std::uint8_t{}; }, [&](std::uint8_t v) { return static_cast<std::uint8_t>(v + step); }); break;
    // FAIL returns from the function, which the framework allows only where the return type is
    // void. A new value type thus shows up here instead of passing unchanged.
    default: FAIL() << "no change rule for type " << leaf.type << " at " << leaf.path;
  }
}

// Puts a value of another type in place of a written value.
void Corrupt(const Leaf& leaf) {
  const qs::Tag tag{leaf.tag.id, leaf.tagName.c_str()};
  if (leaf.container) {
    // A bool replaces every other type, but in place of a bool it would still be the right type,
    // so there a number is written. The tag stays the same, and only the type is wrong.
    if (leaf.type == 'b') leaf.container->Write(tag, std::int32_t{1});
    else leaf.container->Write(tag, true);
  } else {
    if (leaf.type == 'b') leaf.array->Set(leaf.index, std::int32_t{1});
    else leaf.array->Set(leaf.index, true);
  }
}

// The serialized form of a default event of the case, with every value that
// is read back changed; `recorder` sees the writes.
struct Written {
  // The leaves refer to places inside this tree, so changing a leaf changes the form that an event
  // is later read from.
  std::shared_ptr<st::BinaryContainer> tree;
  // Passes the writes on to the tree while noting each value, its type and its path.
  std::shared_ptr<RecordingContainer> recorder;
  std::vector<Leaf> leaves;
};

// Serializes a default event through the recorder, then changes the leaves in the order they were
// written. Each call builds a new tree, so a test may damage its copy freely.
Written WriteChanged(const Case& c) {
  Written w;
  w.tree = st::CreateContainer();
  w.recorder = std::make_shared<RecordingContainer>(w.tree);
  c.make()->Serialize(*w.recorder);
  w.leaves = w.recorder->Leaves();
  // Starts at 1 because a step of 0 would leave numbers as they are. The step grows with each
  // changed leaf, so two number fields that both start at 0 end up different, and a reader that
  // mixes them up is noticed.
  int step = 1;
  for (const Leaf& leaf : w.leaves) {
    // Changing a version, the event type or the context kind could make the form unreadable, and a
    // changed dropped key would not come back on writing. Skipped leaves use up no step.
    if (leaf.isVersion || leaf.isEventType || leaf.isContextKind || c.dropped.count(leaf.path)) continue;
    Bump(leaf, step++);
  }
  return w;
}

// ---- Tests ------------------------------------------------------------------

TEST(EventTable, EveryTypeHasItsClassSeverityAndSerializedForm) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.type);
    EventPtr event = c.make();
    EXPECT_EQ(event->GetType(), c.type);
    EXPECT_EQ(event->GetSeverity(), c.severity);

    // The layout is checked through the recorder on a tree of its own; the round trip further down
    // uses a plain tree, without the recorder in between.
    auto recorder = std::make_shared<RecordingContainer>(st::CreateContainer());
    event->Serialize(*recorder);
    // One string comparison covers the keys, names, value types, versions and write order of all
    // nested nodes.
    EXPECT_EQ(recorder->Render(), c.layout);

    auto tree = st::CreateContainer();
    event->Serialize(*tree);
    EventPtr rebuilt = CreateEvent(c.type, *tree);
    // Ends the test on a null pointer, because the lines below dereference it.
    ASSERT_TRUE(rebuilt);
    // typeid on a reference to a polymorphic class gives the class of the actual object. Many
    // events share one layout, so equal bytes alone would not show that the right class was made.
    const Event& rebuilt_event = *rebuilt;
    const Event& original_event = *event;
    EXPECT_EQ(typeid(rebuilt_event), typeid(original_event));
    EXPECT_EQ(rebuilt->GetType(), c.type);
    EXPECT_EQ(BinaryOf(*rebuilt), BinaryOf(*event));
  }
}

// Default values can hide a field that is not read, since a new event holds the same default
// anyway. Here a number that started at 0 is, say, 5 in the form; a class that forgot to read it
// would write 0 again and the bytes would differ.
TEST(EventTable, EveryChangedValueIsReadBackAndWrittenAgain) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.type);
    Written w = WriteChanged(c);
    EventPtr rebuilt = CreateEvent(c.type, *w.tree);
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(BinaryOf(*rebuilt), BinaryOf(w.tree));
    // The changed form also crosses the binary form unchanged.
    const auto bytes = BinaryOf(w.tree);
    // Goes through bytes and a newly parsed container, so a value lost in the binary conversion
    // would be caught here and not blamed on the event class.
    EventPtr received = CreateEvent(c.type, *st::CreateContainer(bytes));
    ASSERT_TRUE(received);
    EXPECT_EQ(BinaryOf(*received), bytes);
  }
}

TEST(EventTable, DroppedKeysAreWrittenEmptyAndIgnoredOnReading) {
  for (const Case& c : Cases()) {
    if (c.dropped.empty()) continue;
    SCOPED_TRACE(c.type);
    Written w = WriteChanged(c);
    // Taken before the dropped keys are changed, so it still has the fixed values that the event
    // writes for them.
    const auto expected = BinaryOf(w.tree);
    for (const Leaf& leaf : w.leaves) {
      // WriteChanged left these leaves alone. Now an empty text becomes "~99", which must not
      // survive the reading.
      if (c.dropped.count(leaf.path)) Bump(leaf, 99);
    }
    EventPtr rebuilt = CreateEvent(c.type, *w.tree);
    ASSERT_TRUE(rebuilt);
    // The rebuilt event writes the fixed values again, so its form equals the one from before the
    // last change, while all other changed values are kept.
    EXPECT_EQ(BinaryOf(*rebuilt), expected);
  }
}

TEST(EventTable, AnyBadElementFailsTheReadAndLeavesTheEventUnchanged) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.type);
    // Only the number of leaves is needed here. Default events of one class write their leaves in
    // the same order, so index i means the same place in each new form below.
    const std::size_t leafCount = WriteChanged(c).leaves.size();
    for (std::size_t i = 0; i < leafCount; ++i) {
      // A new form for each leaf, so that exactly one element is bad at a time.
      Written w = WriteChanged(c);
      SCOPED_TRACE(w.leaves[i].path);
      // Read while the form is still good; the same tree is damaged afterwards and read once more
      // into this event.
      EventPtr event = CreateEvent(c.type, *w.tree);
      ASSERT_TRUE(event);
      const auto before = BinaryOf(*event);
      Corrupt(w.leaves[i]);
      // The loop leaves out no leaf: versions, the event type and the context kind are covered
      // too, and so are the dropped keys, whose values are ignored but whose types must still be
      // right.
      EXPECT_THROW(event->Deserialize(*w.tree), Quenta::Error);
      EXPECT_EQ(BinaryOf(*event), before);
      // The factory has to throw as well. A null result is kept for unknown identifiers and would
      // hide a damaged event.
      EXPECT_THROW(CreateEvent(c.type, *w.tree), Quenta::Error);
    }
  }
}

TEST(EventTable, UnknownMajorVersionAtAnyLevelFailsTheRead) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.type);
    const std::vector<Leaf> leaves = WriteChanged(c).leaves;
    for (std::size_t i = 0; i < leaves.size(); ++i) {
      // A version is stored as an array with the major number at index 0. Every node has one, so
      // this picks one leaf per nesting level and passes over the minor numbers.
      if (!leaves[i].isVersion || leaves[i].index != 0) continue;
      // All layouts above have major version 1, so 0 and 2 are its neighbours on both sides. The
      // explicit 16-bit type matters, because a number of another type would be refused for its
      // type and not for its value.
      for (std::uint16_t major : {std::uint16_t{0}, std::uint16_t{2}}) {
        Written w = WriteChanged(c);
        SCOPED_TRACE(w.leaves[i].path + " major " + std::to_string(major));
        EventPtr event = CreateEvent(c.type, *w.tree);
        ASSERT_TRUE(event);
        const auto before = BinaryOf(*event);
        w.leaves[i].array->Set(0, major);
        // Expects the specific error class, which tells a refused version from any other failure
        // to read.
        EXPECT_THROW(event->Deserialize(*w.tree), Quenta::Serialization::IncompatibleVersionError);
        EXPECT_EQ(BinaryOf(*event), before);
      }
    }
  }
}

TEST(EventTable, TypeIdentifiersWithoutAClassGiveNoEventAndReadNothing) {
  std::set<std::int32_t> known;
  for (const Case& c : Cases()) known.insert(c.type);
  // A set drops duplicates, so a smaller size would mean that two rows share an identifier.
  ASSERT_EQ(known.size(), Cases().size());
  auto empty = st::CreateContainer();  // any read from it fails
  std::vector<std::int32_t> probes = {INT_MIN, -1, 0, 1, 4096, 9000, 16385, INT_MAX};
  // Runs from below the first identifier, 4097, to beyond the last, 8448, so the gaps between
  // known types, such as 4100, are probed too.
  for (std::int32_t id = 4090; id <= 8460; ++id) probes.push_back(id);
  for (std::int32_t id : probes) {
    SCOPED_TRACE(id);
    if (known.count(id)) {
      // The empty container works as a detector: a known type must try to read and fail, while an
      // unknown one must return null, which it could not do had it tried to read.
      EXPECT_THROW(CreateEvent(id, *empty), Quenta::Error);
    } else {
      EXPECT_EQ(CreateEvent(id, *empty), nullptr);
    }
  }
}

TEST(EventTable, ReadingAnotherClassFormFailsWithoutChange) {
  // Forms of the same layout differ only in the stored type: each class
  // refuses the others' forms with the type error, and nothing changes.
  for (const Case& writer : Cases()) {
    Written w = WriteChanged(writer);
    for (const Case& reader : Cases()) {
      // Forms of another layout would fail for other reasons, so only pairs like 4101 and 4102,
      // which both have the plain BL form, are tried.
      if (reader.type == writer.type || reader.layout != writer.layout) continue;
      SCOPED_TRACE(std::to_string(writer.type) + " read as " + std::to_string(reader.type));
      // Made directly and not through CreateEvent, because the event has to exist before the
      // failed read for its state to be compared afterwards.
      EventPtr event = reader.make();
      const auto before = BinaryOf(*event);
      try {
        event->Deserialize(*w.tree);
        // Records the failure without leaving the test, so the remaining pairs are still tried.
        ADD_FAILURE() << "read without error";
      } catch (const Event::SerializationError& e) {
        EXPECT_EQ(e.GetCode(), 1);
      }
      EXPECT_EQ(BinaryOf(*event), before);
    }
  }
}

// What an account that may not read the reports receives: for the types that
// tell only states, a copy with every value but the two names, and no text
// beyond a task's name; for every other type, nothing.
TEST(EventDisclosure, StateOnlyTypesLoseTheirNamesAndCarryNoOtherText) {
  // Counts the types that reach the checks on the copy, for the assertion after the loop.
  std::size_t stateOnly = 0;
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.type);
    // Every value, the names among them, set to one of its own.
    const Written w = WriteChanged(c);
    const std::vector<std::uint8_t> bytes = BinaryOf(w.tree);
    const EventPtr event = CreateEvent(c.type, bytes.data(), bytes.size());
    ASSERT_TRUE(event);
    // Makes sure there is something to remove; with empty names the checks on the copy would prove
    // nothing.
    ASSERT_FALSE(event->GetUserName().empty());
    ASSERT_FALSE(event->GetHostName().empty());
    const EventPtr copy = WithoutNames(*event);
    if (!TellsOnlyStates(c.type)) {
      // For a type that tells more than states there must be no copy at all, not one with some
      // fields emptied.
      EXPECT_FALSE(copy);
      continue;
    }
    ++stateOnly;
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->GetType(), c.type);
    EXPECT_TRUE(copy->GetUserName().empty());
    EXPECT_TRUE(copy->GetHostName().empty());
    EXPECT_EQ(copy->GetId(), event->GetId());
    EXPECT_EQ(copy->GetTime(), event->GetTime());
    // The context names where the event came from.
    EXPECT_FALSE(copy->GetContext());
    // Null for an event that belongs to no task. For such an event the check below accepts empty
    // texts only.
    const auto* task = dynamic_cast<const TaskEvent*>(copy.get());
    auto tree = st::CreateContainer();
    auto recorder = std::make_shared<RecordingContainer>(tree);
    copy->Serialize(*recorder);
    // Goes through the copy's serialized form instead of its members, so a text field added to a
    // class later is checked without changing this test.
    for (const Leaf& leaf : recorder->Leaves()) {
      if (leaf.type != 'w' && leaf.type != 'a') continue;
      std::wstring text;
      std::string narrow;
      const qs::Tag tag{leaf.tag.id, leaf.tagName.c_str()};
      if (leaf.type == 'w') {
        if (leaf.container) leaf.container->Read(tag, text);
        else leaf.array->Get(leaf.index, text);
      } else {
        if (leaf.container) leaf.container->Read(tag, narrow);
        else leaf.array->Get(leaf.index, narrow);
        // Widens byte by byte, which keeps ASCII text intact, so one check serves both kinds of
        // text.
        text.assign(narrow.begin(), narrow.end());
      }
      if (leaf.isContextKind) continue;
      EXPECT_TRUE(text.empty() || (task && text == task->taskName)) << leaf.path << " holds \"" << std::string(text.begin(), text.end()) << '"';
    }
  }
  // If no type counted as telling only states, the loop would skip all checks on copies and still
  // pass; this makes that case fail.
  EXPECT_GT(stateOnly, 0u);
}

// The identifier decides, not the form: 4115 and 8210 have the same four keys of their own, two
// numbers and two narrow texts, yet 4115 is withheld and 8210 is told.
TEST(EventDisclosure, EventsNamingFilesUsersHostsOrSourcesAreNotTold) {
  // A detection (a path), a source not reached (its address), a failed
  // remote logon (the account and address), a quarantined object (its path).
  for (const std::int32_t type : {8194, 8225, 4193, 8203, 4098, 4115}) {
    SCOPED_TRACE(type);
    EXPECT_FALSE(TellsOnlyStates(type));
  }
  // A task's internal error and an update's error are told by their codes,
  // which decide the command's result: without their text and file.
  for (const std::int32_t type : {8193, 4097, 4107, 8210, 8236}) EXPECT_TRUE(TellsOnlyStates(type)) << type;
}

// The failures' copies keep the codes that decide a command's result and
// leave out what they name, and the context of any event.
TEST(EventDisclosure, FailureCopiesKeepTheirCodesAndLoseWhatTheyName) {
  // A generated identifier, so the comparison with the copy below cannot succeed through a default
  // value.
  const platform::Uuid task = platform::Uuid::Create();
  UpdateErrorEvent update(task, 4, L"/etc/norva/update.key");
  update.SetUserName(L"root");
  const EventPtr updateCopy = WithoutNames(update);
  ASSERT_TRUE(updateCopy);
  // A cast to a reference throws if the copy is of another class, so the test fails here and does
  // not go on with a null pointer.
  const auto& told = dynamic_cast<const UpdateErrorEvent&>(*updateCopy);
  EXPECT_EQ(told.reason, 4);
  EXPECT_TRUE(told.object.empty());
  // The flag was not passed to the constructor. The copy must not report an unverified index when
  // the original did not.
  EXPECT_FALSE(told.indexUnverified);
  EXPECT_EQ(told.runtimeTaskId, task);

  // An index that did not verify with the update key: the copy still says
  // so, with neither the index's address nor the names every event carries.
  UpdateErrorEvent unsigned_index(task, 4, L"http://mirror.example:8080/index/upindex.xml", true);
  // The names are set explicitly, so their absence from the copy is the work of WithoutNames and
  // not a matter of defaults.
  unsigned_index.SetUserName(L"root");
  unsigned_index.SetHostName(L"fileserver");
  const EventPtr indexCopy = WithoutNames(unsigned_index);
  ASSERT_TRUE(indexCopy);
  const auto& unverified = dynamic_cast<const UpdateErrorEvent&>(*indexCopy);
  EXPECT_EQ(unverified.reason, 4);
  // The flag is a state and has to survive, while the address in object, given to the same
  // constructor, must be gone.
  EXPECT_TRUE(unverified.indexUnverified);
  EXPECT_TRUE(unverified.object.empty());
  EXPECT_TRUE(unverified.GetUserName().empty());
  EXPECT_TRUE(unverified.GetHostName().empty());
  EXPECT_EQ(unverified.GetContext(), nullptr);

  // The two numbers differ from each other, so a copy that swapped them would be noticed. The
  // description holds a path, and the chain is free text too, so both must come back empty.
  TaskInternalErrorEvent internal(task, 7, 0x20, "cannot write /var/lib/norva/reports/x.db", "0x20 <- 0x5");
  const EventPtr internalCopy = WithoutNames(internal);
  ASSERT_TRUE(internalCopy);
  const auto& said = dynamic_cast<const TaskInternalErrorEvent&>(*internalCopy);
  EXPECT_EQ(said.subsystem, 7);
  EXPECT_EQ(said.code, 0x20u);
  EXPECT_TRUE(said.description.empty());
  EXPECT_TRUE(said.codeChain.empty());
}

}  // namespace
}  // namespace events_test::event_layout_test
