// Contexts, severities, reason tables, constructors, minor-gated fields,
// visitor fallbacks and the event base.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "quenta/serialization/errors.h"
#include "quenta/serialization/stldtree.h"
#include "recording_container.h"
#include "tarsk/events/events.h"

namespace events_test::event_test {
namespace {

using namespace Tarsk::Events;
namespace st = Quenta::Serialization::StlDTree;

// Builds a tag whose name is the decimal form of its id. The id is used directly as an index into
// an eight-entry table, so callers must stay within 0 to 7; a higher key needs the table extended
// first.
qs::Tag T(std::uint32_t id) {
  static const wchar_t* const kNames[] = {L"0", L"1", L"2", L"3", L"4", L"5", L"6", L"7"};
  return qs::Tag{id, kNames[id]};
}

// The event's base data node keeps its context under this tag. Rendered trees and leaf paths print
// the id in decimal, so 0xFF01 shows up as 65281 in the expected strings below.
const qs::Tag kContextNode{0xFF01, L"0xff01"};
// Inside the context node, key 1 holds the number that selects the context class and key 2 holds
// that class's own node.
const qs::Tag kContextKind{1, L"EventContextType"};
const qs::Tag kContext{2, L"EventContext"};

// Gives a byte image of the whole event. Tests take one before and one after a call that must
// fail, and equal images prove that the target was left untouched.
std::vector<std::uint8_t> BinaryOf(const Event& event) {
  auto container = st::CreateContainer();
  event.Serialize(*container);
  return st::ToBinary(*container);
}

// Serializes `event` and rebuilds it through the binary form, as a receiving
// process does.
template <typename E>
std::shared_ptr<E> Cross(const Event& event) {
  auto container = st::CreateContainer();
  event.Serialize(*container);
  const auto bytes = st::ToBinary(*container);
  // The type is passed beside the bytes, because CreateEvent picks the class from this argument
  // before it reads anything from the container.
  EventPtr rebuilt = CreateEvent(event.GetType(), *st::CreateContainer(bytes));
  auto typed = std::dynamic_pointer_cast<E>(rebuilt);
  // A wrong class is a non-fatal failure here and the function still returns null, so callers have
  // to check the result with ASSERT_TRUE before they use it.
  EXPECT_TRUE(typed) << "type " << event.GetType();
  return typed;
}

// Makes an error with one record in which only the code varies. The subsystem is fixed at 3, and
// the InternalErrorEvent checks below depend on that number.
Quenta::Error ErrorWithCode(std::uint32_t code) {
  return Quenta::Error(std::make_shared<Quenta::ErrorRecord>("Test", 3, code, "what failed", "events/test", 10));
}

// Returns a reference into the vector passed in, so that vector must outlive the result. A missing
// path is reported as a test failure and does not throw.
const Leaf& FindLeaf(const std::vector<Leaf>& leaves, const std::string& path) {
  for (const Leaf& leaf : leaves) {
    if (leaf.path == path) return leaf;
  }
  ADD_FAILURE() << "no value at " << path;
  // Static, so that the reference returned after a failed lookup stays valid. Its members are
  // defaults, so a caller that goes on to write through it has no real node behind it.
  static const Leaf none;
  return none;
}

// ---- Contexts ------------------------------------------------------------------

struct ContextCase {
  const char* name;
  std::function<EventContextPtr()> make;
  // The number expected from GetType and stored as the context kind; the table below covers 1 to
  // 7.
  std::int32_t kind;
  std::string node;  // the context's own node
  // Runs on the context rebuilt from bytes, not on the one that make produced, so it proves that
  // the fields crossed.
  std::function<void(const EventContext&)> check;
};

// Each context is checked twice: its own node is rendered to pin the layout, then it travels
// inside an event through the binary form and its fields are compared. A changed key or value type
// breaks the first check even when writer and reader still agree with each other.
TEST(EventContexts, EveryKindTravelsWithItsEventAndKeepsItsFields) {
  // In the rendered form V1.0 is a node's version, a number is a key, and the letter is the
  // value's type: l for a 32-bit integer, q for a 64-bit one, w for a wide string. This part is
  // the node that web and mail contexts share, holding the object name and number, so it is nested
  // under key 1 in both.
  const std::string kTraffic = "{V1.0 1{V1.0} 2:w 3:l}";
  const std::vector<ContextCase> cases = {
      {"web",
       [] {
         auto c = std::make_shared<WebTrafficEventContext>();
         c->objectName = L"http://host/a";
         c->objectNumber = 7;
         c->protocol = 2;
         c->direction = 1;
         return c;
       },
       1, "{V1.0 1" + kTraffic + " 2:l 3:l}",
       [](const EventContext& c) {
         // A cast to a reference throws std::bad_cast when the class is wrong, so this line also
         // checks which class was created.
         auto& web = dynamic_cast<const WebTrafficEventContext&>(c);
         EXPECT_EQ(web.objectName, L"http://host/a");
         EXPECT_EQ(web.objectNumber, 7);
         EXPECT_EQ(web.protocol, 2);
         EXPECT_EQ(web.direction, 1);
       }},
      {"web empty",
       [] { return std::make_shared<WebTrafficEventContext>(); }, 1, "{V1.0 1" + kTraffic + " 2:l 3:l}",
       [](const EventContext& c) {
         auto& web = dynamic_cast<const WebTrafficEventContext&>(c);
         // The empty context renders to the same layout as the filled one: empty strings and zeros
         // are still written, and the reader can expect every key to be there.
         EXPECT_EQ(web.objectName, L"");
         EXPECT_EQ(web.objectNumber, 0);
       }},
      {"mail",
       [] {
         auto c = std::make_shared<MailTrafficEventContext>();
         c->objectName = L"letter";
         c->objectNumber = 3;
         c->protocol = 4;
         c->sender = L"a@b";
         c->recipients = L"c@d;e@f";
         c->server = L"mx";
         return c;
       },
       2, "{V1.0 1" + kTraffic + " 2:l 3:w 4:w 5:w}",
       [](const EventContext& c) {
         auto& mail = dynamic_cast<const MailTrafficEventContext&>(c);
         EXPECT_EQ(mail.objectName, L"letter");
         EXPECT_EQ(mail.objectNumber, 3);
         EXPECT_EQ(mail.protocol, 4);
         EXPECT_EQ(mail.sender, L"a@b");
         EXPECT_EQ(mail.recipients, L"c@d;e@f");
         EXPECT_EQ(mail.server, L"mx");
       }},
      {"general", [] { return std::make_shared<GeneralNotificationContext>(1); }, 3, "{V1.0 1{V1.0} 2:l 3:w}",
       [](const EventContext& c) { EXPECT_EQ(dynamic_cast<const GeneralNotificationContext&>(c).errorCode, 1); }},
      {"mail delivery", [] { return std::make_shared<MailNotificationErrorEventContext>(-5); }, 4,
       "{V1.0 1{V1.0} 2:l 3:w}",
       [](const EventContext& c) {
         // A negative code checks that the sign survives the trip.
         EXPECT_EQ(dynamic_cast<const MailNotificationErrorEventContext&>(c).errorCode, -5);
       }},
      {"net send", [] { return std::make_shared<NetSendNotificationErrorEventContext>(2273); }, 5,
       "{V1.0 1{V1.0} 2:l 3:w}",
       [](const EventContext& c) {
         EXPECT_EQ(dynamic_cast<const NetSendNotificationErrorEventContext&>(c).errorCode, 2273);
       }},
      {"command", [] { return std::make_shared<CmdNotificationErrorEventContext>(2, L"cannot start"); }, 6,
       "{V1.0 1{V1.0} 2:l 3:w}",
       [](const EventContext& c) {
         auto& cmd = dynamic_cast<const CmdNotificationErrorEventContext&>(c);
         EXPECT_EQ(cmd.errorCode, 2);
         EXPECT_EQ(cmd.errorText, L"cannot start");
       }},
      {"terminal", [] { return std::make_shared<TerminalNotificationErrorEventContext>(87); }, 7,
       "{V1.0 1{V1.0} 2:l 3:w}",
       [](const EventContext& c) {
         EXPECT_EQ(dynamic_cast<const TerminalNotificationErrorEventContext&>(c).errorCode, 87);
       }},
  };
  for (const ContextCase& c : cases) {
    SCOPED_TRACE(c.name);
    NotificationErrorEvent event;
    // A field of the event itself, set to a value other than its default to show that the context
    // does not disturb the data stored beside it.
    event.eventType = 4130;
    event.SetContext(c.make());
    // Fatal on purpose: with the wrong kind, the layout and field checks that follow would only
    // add noise.
    ASSERT_EQ(event.GetContext()->GetType(), c.kind);

    // The recorder passes writes on to a real container and notes them, so Render shows the order
    // and types of what Serialize wrote.
    auto recorder = std::make_shared<RecordingContainer>(st::CreateContainer());
    event.GetContext()->Serialize(*recorder);
    EXPECT_EQ(recorder->Render(), c.node);

    auto rebuilt = Cross<NotificationErrorEvent>(event);
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(rebuilt->eventType, 4130);
    ASSERT_TRUE(rebuilt->GetContext());
    EXPECT_EQ(rebuilt->GetContext()->GetType(), c.kind);
    c.check(*rebuilt->GetContext());
  }
}

// Pins where the context sits in an event: after the five base fields, under 65281, with the kind
// written before the node. The base node has version 1.1 here, and the context is what a reader of
// version 1.0 does not look for.
TEST(EventContexts, ContextNodeOfTheEventHoldsKindAndNode) {
  ApplicationStartedEvent event;
  event.SetContext(std::make_shared<GeneralNotificationContext>(1));
  auto recorder = std::make_shared<RecordingContainer>(st::CreateContainer());
  event.Serialize(*recorder);
  EXPECT_EQ(recorder->Render(),
            "{V1.0 1{V1.1 1:l 2:q 3:w 4:w 5:q 65281\"0xff01\"{V1.1 1\"EventContextType\":l "
            "2\"EventContext\"{V1.0 1{V1.0} 2:l 3:w}}}}");
}

// The notification contexts share one layout, an integer at key 2 and text at key 3, so one class
// can read a node written by another. That makes it possible to see which class keeps the text.
TEST(EventContexts, NotificationTextIsKeptOnlyByTheCommandContext) {
  auto node = st::CreateContainer();
  CmdNotificationErrorEventContext(9, L"some text").Serialize(*node);

  MailNotificationErrorEventContext mail(0);
  mail.Deserialize(*node);  // the text is read and dropped
  EXPECT_EQ(mail.errorCode, 9);
  auto written = st::CreateContainer();
  mail.Serialize(*written);
  // Starts with a value that is not empty, so the check below fails if Read leaves the variable
  // alone instead of delivering the stored empty string.
  std::wstring text = L"x";
  written->Read(T(3), text);
  EXPECT_EQ(text, L"");

  CmdNotificationErrorEventContext cmd;
  cmd.Deserialize(*node);
  EXPECT_EQ(cmd.errorCode, 9);
  EXPECT_EQ(cmd.errorText, L"some text");
}

TEST(EventContexts, UnknownKindFailsTheEventWithProductError1002) {
  // Kind 8 is the first number past the known range of 1 to 7; -1 and 100 cover a negative value
  // and one far outside.
  for (std::int32_t kind : {8, -1, 100}) {
    SCOPED_TRACE(kind);
    ApplicationStartedEvent source;
    source.SetContext(std::make_shared<GeneralNotificationContext>(1));
    auto container = st::CreateContainer();
    source.Serialize(*container);
    // Replaces the kind inside the finished tree. GetContainer hands out the live node, so the
    // change is seen by the Deserialize call below, while the context's own node stays valid. The
    // kind is therefore the one thing wrong.
    container->GetContainer(T(1))->GetContainer(kContextNode)->Write(kContextKind, kind);

    ApplicationStartedEvent target;
    // Taken from the target before the read. The target has its own identifier and no context, so
    // even a partly applied read would change these bytes.
    const auto before = BinaryOf(target);
    try {
      target.Deserialize(*container);
      ADD_FAILURE() << "read without error";
    } catch (const Tarsk::ProductError& e) {
      EXPECT_EQ(e.code(), 1002u);
      ASSERT_NE(e.record(), nullptr);
      // The record's file and line are compared as fixed values, so they count as part of the
      // behaviour that must stay the same.
      EXPECT_STREQ(e.record()->file(), "events/eventcontext");
      EXPECT_EQ(e.record()->line(), 57u);
    }
    // A failed read must leave the event as it was, which means values are applied only after the
    // context has been created.
    EXPECT_EQ(BinaryOf(target), before);
    // The node passed here is empty. An unknown kind still gives the product error and not a
    // missing-element error, so the kind is judged before the node is read.
    EXPECT_THROW(CreateEventContext(kind, *st::CreateContainer()), Tarsk::ProductError);
  }
}

TEST(EventContexts, BadContextNodeFailsTheEvent) {
  ApplicationStartedEvent source;
  source.SetContext(std::make_shared<CmdNotificationErrorEventContext>(1, L"t"));
  auto container = st::CreateContainer();
  source.Serialize(*container);
  auto contextNode = container->GetContainer(T(1))->GetContainer(kContextNode);
  // The context node and its kind stay correct; the failure comes from one level further down,
  // inside the context's own node, and must still reach the caller of the event's Deserialize.
  contextNode->GetContainer(kContext)->Write(T(2), true);  // errorCode of another type
  ApplicationStartedEvent target;
  EXPECT_THROW(target.Deserialize(*container), Quenta::Serialization::ContainerElementAccessError);
  EXPECT_FALSE(target.GetContext());

  // The bad errorCode is still in the tree, yet a version error is now expected. The context
  // node's major version must be checked before anything below it is read.
  qs::WriteVersion(*contextNode, qs::kVersionTag, 2, 0);
  EXPECT_THROW(target.Deserialize(*container), Quenta::Serialization::IncompatibleVersionError);
}

// Handles one context class. The other classes must find no matching Visit in it, and the counter
// shows that none was called by mistake.
struct WebOnlyVisitor : EventContextVisitorBase, EventContextVisitor<WebTrafficEventContext> {
  int calls = 0;
  void Visit(WebTrafficEventContext&) override { ++calls; }
};

// Accept returns true when the visitor had a handler for the context and false when it had none.
// An unhandled kind is a normal outcome and not an error.
TEST(EventContexts, AcceptCallsOnlyTheVisitorOfTheOwnKind) {
  WebOnlyVisitor visitor;
  WebTrafficEventContext web;
  MailTrafficEventContext mail;
  CmdNotificationErrorEventContext cmd;
  GeneralNotificationContext general(1);
  EXPECT_TRUE(web.Accept(visitor));
  EXPECT_FALSE(mail.Accept(visitor));
  EXPECT_FALSE(cmd.Accept(visitor));
  EXPECT_FALSE(general.Accept(visitor));
  EXPECT_EQ(visitor.calls, 1);
}

// ---- The event base ----------------------------------------------------------

TEST(EventBase, IdentifiersIncreaseAndTimeIsNow) {
  // The events' own clock: time() reads a coarser one, which may still be in
  // the last second when an event is already in the next.
  const std::int64_t before = platform::clock::UnixSeconds();
  ApplicationStartedEvent first;
  ApplicationStartedEvent second;
  // A different event class on purpose: identifiers come from one sequence shared by the classes,
  // not from one counter per class.
  TaskStateEvent third;
  EXPECT_LT(first.GetId(), second.GetId());
  EXPECT_LT(second.GetId(), third.GetId());
  // Bounded on both sides by the same clock, so the check holds even when the second changes while
  // the test runs.
  EXPECT_GE(first.GetTime(), before);
  EXPECT_LE(first.GetTime(), platform::clock::UnixSeconds());
  EXPECT_EQ(first.GetUserName(), L"");
  EXPECT_EQ(first.GetHostName(), L"");
  EXPECT_FALSE(first.GetContext());
}

TEST(EventBase, NamesIdentifierTimeAndContextCrossUnchanged) {
  HostBlockedEvent event;
  event.SetUserName(L"DOMAIN\\admin");
  // Set to empty explicitly, to show that an empty name comes back as an empty name.
  event.SetHostName(L"");
  event.blockedUntil = 1700000000;
  event.SetContext(std::make_shared<GeneralNotificationContext>(1));
  auto rebuilt = Cross<HostBlockedEvent>(event);
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(rebuilt->GetId(), event.GetId());
  EXPECT_EQ(rebuilt->GetTime(), event.GetTime());
  EXPECT_EQ(rebuilt->GetUserName(), L"DOMAIN\\admin");
  EXPECT_EQ(rebuilt->GetHostName(), L"");
  EXPECT_EQ(rebuilt->blockedUntil, 1700000000);
  ASSERT_TRUE(rebuilt->GetContext());
  EXPECT_EQ(rebuilt->GetContext()->GetType(), 3);

  // GetData copies the event's values into a plain record. Comparing two records covers the fields
  // together, including those not named above.
  HostBlockedEventData a, b;
  event.GetData(a);
  rebuilt->GetData(b);
  EXPECT_EQ(a, b);  // contexts compare by presence
  EXPECT_EQ(a.blockedUntil, 1700000000);
  EXPECT_EQ(a.type, 4160);
  // Dropping the context and filling the record again must clear the presence it had noted before;
  // a stale one would still compare equal to b.
  event.SetContext(nullptr);
  event.GetData(a);
  EXPECT_FALSE(a == b);
}

// A base event data node of version 1.0 has no context node; one that is
// there all the same is not read.
TEST(EventBase, BaseNodeOfMinorZeroIsReadWithoutContext) {
  for (bool withContextNode : {false, true}) {
    SCOPED_TRACE(withContextNode);
    auto container = st::CreateContainer();
    // The tree is written by hand because Serialize writes the base node with minor 1, so it
    // cannot produce the older form. The outer node gets its own version, separate from that of
    // the base node.
    qs::WriteVersion(*container, qs::kVersionTag, 1, 0);
    auto base = container->CreateContainer(T(1));
    qs::WriteVersion(*base, qs::kVersionTag, 1, 0);
    // Key 1 is the event type and must match the class that reads it, otherwise the type check
    // would reject the node before the minor version mattered.
    base->Write(T(1), std::int32_t{4101});
    base->Write(T(2), std::int64_t{77});
    base->Write(T(3), std::wstring(L"host"));
    base->Write(T(4), std::wstring(L"user"));
    base->Write(T(5), std::int64_t{1234});
    // The value is a bool where a container belongs, so any attempt to read it would throw.
    // Passing therefore proves that it was skipped, not merely ignored after reading.
    if (withContextNode) base->Write(kContextNode, true);

    ApplicationStartedEvent event;
    // Gives the event a context before the read. Data without a context must remove it, or an
    // event used again would carry the context of its earlier content.
    event.SetContext(std::make_shared<GeneralNotificationContext>(1));
    event.Deserialize(*container);
    EXPECT_EQ(event.GetId(), 77);
    EXPECT_EQ(event.GetHostName(), L"host");
    EXPECT_EQ(event.GetUserName(), L"user");
    EXPECT_EQ(event.GetTime(), 1234);
    EXPECT_FALSE(event.GetContext());
  }
}

// Every node reader names its own source in the version error: the context
// node "events/event_data_base", every other node "events/event_data_ser".
TEST(EventBase, VersionErrorsNameTheReaderOfTheNode) {
  // Two events with different nesting and different contexts, so that version errors are provoked
  // in base, task, service, context and traffic nodes.
  struct Case {
    const char* name;
    std::function<EventPtr()> make;
  };
  const std::vector<Case> cases = {
      {"service event with a web context",
       [] {
         auto e = std::make_shared<AppSettingsNotChangedEvent>(3, L"u", 4);
         e->SetContext(std::make_shared<WebTrafficEventContext>());
         return e;
       }},
      {"task event with a command context",
       [] {
         auto e = std::make_shared<ObjectNotQuarantinedEvent>(platform::Uuid::Create(), 1, L"o", 2);
         e->SetContext(std::make_shared<CmdNotificationErrorEventContext>(1, L"t"));
         return e;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventPtr source = c.make();
    // A first pass whose recorder only supplies the list of version slots. The damage is done to
    // fresh trees below.
    auto probe = std::make_shared<RecordingContainer>(st::CreateContainer());
    source->Serialize(*probe);
    std::size_t checked = 0;
    for (const Leaf& versionLeaf : probe->Leaves()) {
      // A version is a pair in which index 0 is the major number and index 1 the minor. Only a
      // differing major makes a node unreadable, so the minor slots are passed over.
      if (!versionLeaf.isVersion || versionLeaf.index != 0) continue;
      SCOPED_TRACE(versionLeaf.path);
      // A new tree for each slot keeps exactly one major wrong at a time. With two wrong, the
      // error would name whichever node is read first.
      auto tree = st::CreateContainer();
      auto recorder = std::make_shared<RecordingContainer>(tree);
      source->Serialize(*recorder);
      const std::vector<Leaf> leaves = recorder->Leaves();
      const Leaf& leaf = FindLeaf(leaves, versionLeaf.path);
      // The recorder's leaf points at the array inside the tree, so this write changes what
      // CreateEvent reads. The value is a 16-bit number like the original, which keeps it a
      // version error and not a type error.
      leaf.array->Set(leaf.index, std::uint16_t{2});
      // The suffix is 13 characters long, and the size test keeps the subtraction from wrapping on
      // shorter paths such as "65280#0". A path ending in "65281.2.65280#0" belongs to the
      // context's own node, does not match, and counts as one of the other readers.
      const bool contextNode = versionLeaf.path.size() >= 13 &&
                               versionLeaf.path.compare(versionLeaf.path.size() - 13, 13, "65281.65280#0") == 0;
      try {
        CreateEvent(source->GetType(), *tree);
        ADD_FAILURE() << "read without error";
      } catch (const Quenta::Serialization::IncompatibleVersionError& e) {
        ASSERT_NE(e.record(), nullptr);
        EXPECT_STREQ(e.record()->file(), contextNode ? "events/event_data_base" : "events/event_data_ser");
      }
      ++checked;
    }
    // Guards against a loop that passes because it found nothing to check, for example after a
    // change in how the recorder marks versions.
    EXPECT_GE(checked, 6u);
  }
}

TEST(EventBase, TypeMismatchIsASerializationErrorWithItsRecord) {
  auto container = st::CreateContainer();
  ApplicationStartedEvent().Serialize(*container);
  // Both classes read the same node layout, so the stored type is the first thing that differs and
  // the type check is what fails.
  ApplicationShutDownEvent target;
  try {
    target.Deserialize(*container);
    FAIL() << "read without error";
  } catch (const Event::SerializationError& e) {
    ASSERT_NE(e.record(), nullptr);
    EXPECT_STREQ(e.record()->category(), "EventsError");
    EXPECT_EQ(e.record()->subsystem(), 7);
    EXPECT_EQ(e.record()->code(), 1u);
    EXPECT_STREQ(e.record()->file(), "events/events");
    EXPECT_EQ(e.record()->line(), 495u);
    EXPECT_EQ(e.record()->description(), "");
    EXPECT_EQ(e.GetCode(), 1);
  }
  // A class that nests deeper misses its own level: an element error.
  AppSettingsChangedEvent deeper;
  // The same type mismatch exists here, but the missing level is met first while reading, so the
  // error is about the element and not about the type.
  EXPECT_THROW(deeper.Deserialize(*container), Quenta::Serialization::ContainerElementAccessError);
}

// An intermediate class fills and applies its own record: the same values as
// the matching part of the concrete class's record, and the type check first.
template <typename Base, typename BaseRecord, typename E>
void CheckIntermediateRecord(E& target, const E& source) {
  BaseRecord fromSource;
  // The cast selects the base class's GetData, which fills only the part of the record that this
  // level knows.
  static_cast<const Base&>(source).GetData(fromSource);
  typename E::RecordType full;
  source.GetData(full);
  // The full record derives from the base record, so viewing it as its base compares just the
  // shared part.
  EXPECT_EQ(fromSource, static_cast<const BaseRecord&>(full));

  BaseRecord wrongType = fromSource;
  // One past the real type is enough to fail the check, while the remaining fields stay valid. If
  // SetData copied anything before checking the type, the byte comparison below would show it.
  wrongType.type = source.GetType() + 1;
  const auto before = BinaryOf(target);
  EXPECT_THROW(static_cast<Base&>(target).SetData(wrongType), Event::SerializationError);
  EXPECT_EQ(BinaryOf(target), before);

  static_cast<Base&>(target).SetData(fromSource);
  BaseRecord applied;
  static_cast<const Base&>(target).GetData(applied);
  EXPECT_EQ(applied, fromSource);
  // Shows that SetData changed something. Target and source are separate events with different
  // identifiers, so this holds even where their other fields happen to agree.
  EXPECT_NE(BinaryOf(target), before);
}

TEST(EventBase, IntermediateClassesFillAndApplyTheirOwnRecords) {
  const platform::Uuid task = platform::Uuid::Create();
  {
    SCOPED_TRACE("BLEvent");
    // The target is default-constructed while the source gets real values, here and in the blocks
    // below, so that copied fields can be told from defaults.
    AuditReportClearedEvent target, source(L"DOMAIN\\admin");
    CheckIntermediateRecord<BLEvent, BLEventData>(target, source);
  }
  {
    SCOPED_TRACE("AppSettingsChangeEventBase");
    AppSettingsNotChangedEvent target, source(4, L"u", 2);
    CheckIntermediateRecord<AppSettingsChangeEventBase, AppSettingsChangeEventBaseData>(target, source);
  }
  {
    SCOPED_TRACE("TaskStorageOperationEventBase");
    TaskStorageOperationFailedEvent target, source(task, 8193, L"scan", 4, L"u", 3);
    CheckIntermediateRecord<TaskStorageOperationEventBase, TaskStorageOperationEventBaseData>(target, source);
  }
  {
    SCOPED_TRACE("QbackupObjectEvent");
    QuarantineObjectNotDeletedEvent target, source(L"u", L"C:\\q\\f", 5);
    CheckIntermediateRecord<QbackupObjectEvent, QbackupObjectEventData>(target, source);
  }
  {
    SCOPED_TRACE("CVPolicyEventBase");
    CVPolicyNotActivatedEvent target, source(7, L"u", 2);
    CheckIntermediateRecord<CVPolicyEventBase, CVPolicyEventBaseData>(target, source);
  }
  {
    SCOPED_TRACE("JournalsFolderChangeBaseEvent");
    JournalsFolderChangeFailedEvent target, source(L"/var/j", 2, L"/tmp/j");
    CheckIntermediateRecord<JournalsFolderChangeBaseEvent, JournalsFolderChangeBaseEventData>(target, source);
  }
  {
    SCOPED_TRACE("TaskEvent");
    UpdateErrorEvent target, source(task, 9);
    // This constructor takes only the task id and the reason, so the other fields of the TaskEvent
    // part are set by hand to give them values worth comparing.
    source.taskType = 16385;
    source.taskName = L"Update";
    CheckIntermediateRecord<TaskEvent, TaskEventData>(target, source);
  }
  {
    SCOPED_TRACE("ObjectProcessingEvent");
    ThreatDetectedEvent target, source(task, 33, L"obj", L"threat", 1, 2, 3);
    source.processName = L"proc";
    source.processId = 12;
    CheckIntermediateRecord<ObjectProcessingEvent, ObjectProcessingEventData>(target, source);
  }
  {
    SCOPED_TRACE("PackedObjectDetectedEventBase");
    // The packed base is a template parameterized by the event type; 8211 stands here for the
    // whole family, as the record belongs to the shared base.
    PackedObjectDetectedEventImpl<8211> target, source(task, 1, L"obj", L"packer");
    CheckIntermediateRecord<PackedObjectDetectedEventBase, PackedObjectDetectedEventData>(target, source);
  }
  {
    SCOPED_TRACE("ObjectBatchExecutionEvent");
    ObjectBatchNotExecutedEvent target, source;
    source.commandLine = L"run.sh";
    source.accountName = L"svc";
    source.reason = 4;
    CheckIntermediateRecord<ObjectBatchExecutionEvent, ObjectBatchExecutionEventData>(target, source);
  }
}

TEST(EventBase, ReceivedBytesRebuildTheEvent) {
  const platform::Uuid id = platform::Uuid::Create();
  ModuleNotDownloadedEvent sent(id, L"bases.kdc", 17);
  sent.taskType = 16385;
  sent.taskName = L"Update";
  const std::vector<std::uint8_t> bytes = GetEventBinary(sent);
  // GetEventBinary must be the plain serialized form with nothing added around it, since a
  // receiver passes the bytes straight to CreateEvent.
  EXPECT_EQ(bytes, BinaryOf(sent));

  auto received = std::dynamic_pointer_cast<ModuleNotDownloadedEvent>(CreateEvent(8229, bytes.data(), bytes.size()));
  ASSERT_TRUE(received);
  EXPECT_EQ(received->runtimeTaskId, id);
  EXPECT_EQ(received->taskType, 16385);
  EXPECT_EQ(received->taskName, L"Update");
  EXPECT_EQ(received->moduleName, L"bases.kdc");
  EXPECT_EQ(received->reason, 17);
  EXPECT_EQ(received->GetId(), sent.GetId());

  // Unknown type: the bytes are not looked at. Known type: bad bytes and a
  // cut form are errors, never a crash.
  const std::uint8_t garbage[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1};
  // An unknown type gives null and no exception, so receivers have to test the pointer as well as
  // catch errors.
  EXPECT_EQ(CreateEvent(4100, garbage, sizeof garbage), nullptr);
  EXPECT_THROW(CreateEvent(8229, garbage, sizeof garbage), Quenta::Serialization::InvalidDataError);
  // The cuts cover no data, a very short start, half, and one byte missing. Which error is thrown
  // depends on where the data ends, so only the common base class is expected.
  for (std::size_t cut : {std::size_t{0}, std::size_t{8}, bytes.size() / 2, bytes.size() - 1}) {
    SCOPED_TRACE(cut);
    EXPECT_THROW(CreateEvent(8229, bytes.data(), cut), Quenta::Error);
  }
}

// ---- Severities ------------------------------------------------------------------

TEST(EventSeverity, ComputedFromTheCurrentFields) {
  // Severity is calculated from fields such as reason, danger or state whenever it is asked for.
  // Changing one of those fields, or the constructor that sets it, can change the severity.
  const platform::Uuid task = platform::Uuid::Create();
  struct Case {
    const char* name;
    std::function<EventPtr()> make;
    std::int32_t severity;
  };
  // Returns a maker for one danger level, capturing by value because the maker outlives this call.
  // The levels map as 1 to severity 1, 2 and 3 to severity 2, and anything else to 3, including 0
  // and negative numbers.
  auto threat = [task](std::int32_t danger) {
    return [task, danger]() -> EventPtr {
      return std::make_shared<ThreatDetectedEvent>(task, 1, L"o", L"t", 0, danger, 0);
    };
  };
  const std::vector<Case> cases = {
      {"processed, reason 5", [&] { return std::make_shared<ObjectProcessedEvent>(task, 1, L"o", 5); }, 4},
      {"processed, reason 4", [&] { return std::make_shared<ObjectProcessedEvent>(task, 1, L"o", 4); }, 3},
      {"not processed, reason 5", [&] { return std::make_shared<ObjectNotProcessedEvent>(task, 1, L"o", 5); }, 3},
      {"not processed, reason 6", [&] { return std::make_shared<ObjectNotProcessedEvent>(task, 1, L"o", 6); }, 3},
      {"not processed, reason 17", [&] { return std::make_shared<ObjectNotProcessedEvent>(task, 1, L"o", 17); }, 3},
      {"not processed, reason 1", [&] { return std::make_shared<ObjectNotProcessedEvent>(task, 1, L"o", 1); }, 2},
      {"threat, danger 1", threat(1), 1},
      {"threat, danger 2", threat(2), 2},
      {"threat, danger 3", threat(3), 2},
      {"threat, danger 4", threat(4), 3},
      {"threat, danger 0", threat(0), 3},
      {"threat, danger -1", threat(-1), 3},
      {"task failed", [&] { return std::make_shared<TaskStateEvent>(task, Tarsk::kTaskStateFailed, Tarsk::kTaskStateStarting, 0); }, 1},
      {"task completed", [&] { return std::make_shared<TaskStateEvent>(task, Tarsk::kTaskStateCompleted, Tarsk::kTaskStateStarting, 0); }, 3},
      {"task stopped", [&] { return std::make_shared<TaskStateEvent>(task, Tarsk::kTaskStateStopped, Tarsk::kTaskStateStarting, 0); }, 3},
      {"modules applied, flag set",
       [] {
         auto e = std::make_shared<ModulesAppliedEvent>();
         // The constructor leaves this flag clear, which is what the second case for this event
         // relies on.
         e->resultFlag = true;
         return e;
       },
       2},
      {"modules applied, flag clear", [] { return std::make_shared<ModulesAppliedEvent>(); }, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventPtr event = c.make();
    EXPECT_EQ(event->GetSeverity(), c.severity);
    // The receiver computes the same from the fields it read.
    auto container = st::CreateContainer();
    event->Serialize(*container);
    // Severity is not among the values handed to the receiver, so the rebuilt event has to arrive
    // at the same number by itself.
    EXPECT_EQ(CreateEvent(event->GetType(), *container)->GetSeverity(), c.severity);
  }
}

// ---- Reason tables ---------------------------------------------------------------

TEST(EventReasons, StorageErrorCodes) {
  struct Case {
    // One storage error code is translated by five functions, one column each. Code 319, for
    // instance, is object reason 10 but storage reason 8, so the results of different functions
    // cannot be exchanged.
    std::int32_t code;
    std::int32_t object;
    std::int32_t storage;
    // Non-zero for code 325 alone, which in turn has no object or storage reason. Zero is the
    // result for codes a table does not know.
    std::int32_t error;
    // The last two columns agree except for code 325, which gives 12 for quarantine and 11 for
    // backup.
    std::int32_t notQuarantined;
    std::int32_t notBackedUp;
  };
  const std::vector<Case> cases = {
      {300, 0, 0, 0, 0, 0},     {301, 1, 1, 0, 1, 1},     {305, 1, 1, 0, 1, 1},     {306, 2, 2, 0, 2, 2},
      {307, 3, 3, 0, 3, 3},     {308, 4, 4, 0, 4, 4},     {309, 5, 5, 0, 5, 5},     {310, 6, 6, 0, 6, 6},
      {311, 1, 1, 0, 1, 1},     {315, 1, 1, 0, 1, 1},     {316, 7, 7, 0, 7, 7},     {317, 8, 0, 0, 8, 8},
      {318, 9, 9, 0, 9, 9},     {319, 10, 8, 0, 10, 10},  {320, 11, 0, 0, 0, 0},    {321, 12, 9, 0, 0, 0},
      {322, 14, 0, 0, 0, 0},    {323, 0, 0, 0, 0, 0},     {324, 13, 0, 0, 0, 0},    {325, 0, 0, 1, 12, 11},
      {326, 0, 0, 0, 0, 0},     {-1, 0, 0, 0, 0, 0},      {0xFFFF, 0, 0, 0, 0, 0},  {0, 0, 0, 0, 0, 0},
      {0x10000 + 306, 2, 2, 0, 2, 2},  // taken as a 16-bit number
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(GetQbObjectReason(c.code), c.object);
    EXPECT_EQ(GetQbStorageReason(c.code), c.storage);
    EXPECT_EQ(GetQbErrorReason(c.code), c.error);
    EXPECT_EQ(GetObjectNotQuarantinedReason(c.code), c.notQuarantined);
    EXPECT_EQ(GetObjectNotBackedUpReason(c.code), c.notBackedUp);
  }
}

TEST(EventReasons, ErrorReasonFromTheFirstRecordCode) {
  // Several codes share a reason, for example 11, 24 and 26 all give 4. The last entry, 0x10001,
  // gives 0 although its low half is 1, so the code is compared in full, unlike the storage codes
  // above.
  const std::vector<std::pair<std::uint32_t, std::int32_t>> cases = {
      {1, 1},  {2, 1},  {3, 0},  {5, 1},  {6, 1},  {7, 1},  {8, 2},  {9, 0},  {10, 3}, {11, 4}, {12, 0},
      {13, 5}, {14, 6}, {15, 1}, {16, 0}, {17, 1}, {18, 1}, {19, 1}, {20, 1}, {21, 0}, {22, 7}, {23, 0},
      {24, 4}, {25, 1}, {26, 4}, {27, 0}, {0, 0},  {0x10001, 0}};
  for (const auto& [code, reason] : cases) {
    SCOPED_TRACE(code);
    EXPECT_EQ(GetErrorReason(ErrorWithCode(code)), reason);
  }
  // An error without a record has no code to look up and must give 0 instead of failing.
  EXPECT_EQ(GetErrorReason(Quenta::Error(nullptr)), 0);
}

// ---- Constructors ------------------------------------------------------------------

TEST(EventConstructors, DayCountsSaturateInSixteenBits) {
  // Values are limited, not cut to their low bits: 70000 becomes 65535, where cutting would give
  // 4464, and -5 becomes 0, where cutting would give 65531. The case 1LL << 40 has sixteen zero
  // low bits and would turn into 0 if it were narrowed first.
  const std::vector<std::pair<std::int64_t, std::uint16_t>> cases = {
      {0, 0}, {100, 100}, {65535, 65535}, {65536, 65535}, {70000, 65535}, {-5, 0}, {1LL << 40, 65535}};
  for (const auto& [days, kept] : cases) {
    SCOPED_TRACE(days);
    EXPECT_EQ(FullScanWasntPerformedForALongTimeEvent(days).days, kept);
    EXPECT_EQ(ScanCriticalAreasWasntPerformedForALongTimeEvent(days).days, kept);
    // The inner parentheses are needed because the comma between the template arguments would
    // otherwise split the macro argument.
    EXPECT_EQ((BasesAreOutOfDateEvent<4110, 1>(days).days), kept);
    EXPECT_EQ((BasesAreOutOfDateEvent<4121, 2>(days).days), kept);
  }
  auto container = st::CreateContainer();
  FullScanWasntPerformedForALongTimeEvent(70000).Serialize(*container);
  // Read into the same 16-bit type that was written, since reading an element as another type is
  // an error.
  std::uint16_t stored = 0;
  container->Read(T(2), stored);
  EXPECT_EQ(stored, 65535);
}

TEST(EventConstructors, ErrorsGiveReasonsAndRecordFields) {
  const platform::Uuid id = platform::Uuid::Create();
  // This constructor takes the error itself and runs it through the reason table: code 24 gives 4,
  // and the unlisted meaning of code 3 gives 0.
  EXPECT_EQ(AppSettingsNotChangedEvent(2, L"u", ErrorWithCode(24)).reason, 4);
  EXPECT_EQ(AppSettingsNotChangedEvent(2, L"u", ErrorWithCode(3)).reason, 0);
  TaskStorageOperationFailedEvent failed(id, 8193, L"scan", 4, L"u", ErrorWithCode(13));
  EXPECT_EQ(failed.reason, 5);
  EXPECT_EQ(failed.persistentTaskId, id);
  EXPECT_EQ(failed.GetUserName(), L"u");

  // With no record to copy from, the fields must fall back to zero.
  InternalErrorEvent none{Quenta::Error(nullptr)};
  EXPECT_EQ(none.subsystem, 0);
  EXPECT_EQ(none.code, 0u);

  const Quenta::Error error = ErrorWithCode(1002);
  InternalErrorEvent internal(error);
  EXPECT_EQ(internal.subsystem, 3);
  EXPECT_EQ(internal.code, 1002u);
  EXPECT_EQ(internal.description, error.GetFullDescription());
  EXPECT_EQ(internal.codeChain, error.GetCodeChain());

  // The constructor takes the subsystem before the code, but the node stores the code at key 2 and
  // the subsystem at key 3. Reading the keys directly catches a swap that a round trip would hide.
  TaskInternalErrorEvent task(id, 4, 1002, "d", "c");
  auto container = st::CreateContainer();
  task.Serialize(*container);
  std::uint32_t code = 0;
  std::int32_t subsystem = 0;
  container->Read(T(2), code);
  container->Read(T(3), subsystem);
  EXPECT_EQ(code, 1002u);
  EXPECT_EQ(subsystem, 4);
  TaskInternalErrorEvent fromError(id, error);
  EXPECT_EQ(fromError.code, 1002u);
  EXPECT_EQ(fromError.runtimeTaskId, id);
}

TEST(EventConstructors, StoreAndUpdateEventsTakeTheirDefaults) {
  const platform::Uuid id = platform::Uuid::Create();
  QbackupObjectEventImpl<4131> restored(L"u", L"C:\\q\\file");
  // An object id of -1 means that none was given; the next event shows an explicit id being kept.
  EXPECT_EQ(restored.objectId, -1);
  QbackupObjectEventImpl<4129> added(L"u", L"file", 42);
  EXPECT_EQ(added.objectId, 42);
  // Here the caller translates the storage code, 322 to 14, and the constructor stores the reason
  // as it is.
  QuarantineObjectNotAddedEvent notAdded(L"u", L"file", GetQbObjectReason(322));
  EXPECT_EQ(notAdded.reason, 14);
  EXPECT_EQ(notAdded.objectId, -1);
  // This constructor takes the raw storage code and translates it itself with the storage table:
  // 319 gives 8, where the object table would give 10. Passing a translated reason here would
  // translate it twice.
  EXPECT_EQ(QuarantineStorageNotClearedEvent(L"u", 319).reason, 8);
  EXPECT_EQ(QuarantineErrorEvent(325).reason, 1);
  EXPECT_EQ(QuarantineErrorEvent(324).reason, 0);
  EXPECT_EQ(QuarantineErrorEvent(325).GetType(), 4128);

  SourceSelectedEvent noSource(id);
  // The flag follows from which constructor was used: 0 without a source name and 1 with one.
  EXPECT_EQ(noSource.hasSourceName, 0);
  SourceSelectedEvent withSource(id, L"http://upd");
  EXPECT_EQ(withSource.hasSourceName, 1);
  NotConnectedToSourceEvent notConnected(id, 12);
  EXPECT_EQ(notConnected.hasSourceName, 0);
  EXPECT_EQ(notConnected.source, L"");
  EXPECT_EQ(NotConnectedToSourceEvent(id, L"s", 12).hasSourceName, 1);

  ObjectProcessingEventSimpleImpl<8199, 3> simple;
  // The default access tag has all 32 bits set, not zero.
  EXPECT_EQ(simple.accessTag, 0xFFFFFFFFu);
  EXPECT_EQ(simple.objectType, 1);
  ObjectQuarantinedEvent quarantined(id, 33, L"obj", 5);
  EXPECT_EQ(quarantined.storedObjectId, 5);
  // A default-constructed event has no stored object, marked by -1, as for the quarantine and
  // backup events.
  EXPECT_EQ(ObjectQuarantinedEvent().storedObjectId, -1);

  TaskStateEvent state(id, platform::Uuid{}, Tarsk::kTaskStateFailed, Tarsk::kTaskStateStarting, L"admin", 3);
  EXPECT_EQ(state.GetUserName(), L"admin");
  EXPECT_EQ(state.stateChangeReason, 3);
  TaskImpersonationErrorEvent impersonation(id, L"DOMAIN\\runas");
  EXPECT_EQ(impersonation.GetUserName(), L"DOMAIN\\runas");
  EXPECT_EQ(impersonation.runtimeTaskId, id);
}

// ---- Fields added in a later minor version ---------------------------------------

struct MinorCase {
  const char* name;
  std::function<EventPtr()> make;
  // Written as a path to a version slot: 65280 is the version element and #1 its minor half.
  // "1.65280#1" is the same slot one node deeper.
  std::string minorSlot;             // the node's version minor
  // A path with # points into an array, as for the task id at key 5; one without it is a plain
  // value in a node.
  std::vector<std::string> gated;    // keys read only from that minor on
  // Checks that fields which were not read hold their defaults; some cases also check that older
  // fields beside them were still read.
  std::function<void(const Event&)> checkDefaults;
};

TEST(EventMinorVersions, GatedFieldsAreReadOnlyWhenTheStoredMinorReachesThem) {
  const platform::Uuid id = platform::Uuid::Create();
  const std::vector<MinorCase> cases = {
      {"task state", [&] { return std::make_shared<TaskStateEvent>(id, id, Tarsk::kTaskStateCompleted, Tarsk::kTaskStateStarting, L"u", 1); }, "65280#1", {"5#0"},
       [](const Event& e) { EXPECT_TRUE(dynamic_cast<const TaskStateEvent&>(e).persistentTaskId.IsNil()); }},
      {"object processing",
       [&] {
         auto e = std::make_shared<ThreatDetectedEvent>(id, 1, L"o", L"t", 1, 1, 1);
         e->processName = L"proc";
         e->processId = 77;
         return e;
       },
       "1.65280#1", {"1.5", "1.6"},
       [](const Event& e) {
         auto& t = dynamic_cast<const ThreatDetectedEvent&>(e);
         EXPECT_EQ(t.processName, L"");
         EXPECT_EQ(t.processId, 0);
         EXPECT_EQ(t.objectName, L"o");
       }},
      {"patches not applied",
       [&] { return std::make_shared<PatchesFailEvent<8231, PatchesNotAppliedEventData>>(id, 5, 6, L"a;b"); },
       "65280#1", {"3", "4"},
       [](const Event& e) {
         auto& p = dynamic_cast<const PatchesFailEvent<8231, PatchesNotAppliedEventData>&>(e);
         EXPECT_EQ(p.errorCode, 5u);
         EXPECT_EQ(p.reason, 0u);
         EXPECT_EQ(p.patchNames, L"");
       }},
  };
  for (const MinorCase& c : cases) {
    SCOPED_TRACE(c.name);
    EventPtr source = c.make();
    auto tree = st::CreateContainer();
    // The recorder writes through to the tree, so changing a leaf below changes the tree that
    // CreateEvent reads.
    auto recorder = std::make_shared<RecordingContainer>(tree);
    source->Serialize(*recorder);
    const std::vector<Leaf> leaves = recorder->Leaves();
    // Gated keys with values of another type: read at the current minor,
    // they fail; at minor 0 they are not read at all.
    for (const std::string& path : c.gated) {
      const Leaf& leaf = FindLeaf(leaves, path);
      // A plain value is written again through its container under the same tag, while an array
      // element is set through its array. A leaf of the second sort has no container pointer.
      if (leaf.container) leaf.container->Write(qs::Tag{leaf.tag.id, leaf.tagName.c_str()}, true);
      else leaf.array->Set(leaf.index, true);
    }
    // The control step: it proves that the damaged keys really are read at the current minor.
    // Without it, the success below could also mean that they are never read.
    EXPECT_THROW(CreateEvent(source->GetType(), *tree), Quenta::Error);
    // Lowering the minor is the only change between the failing read and the next one, so the
    // difference can come from nothing but the version check.
    FindLeaf(leaves, c.minorSlot).array->Set(FindLeaf(leaves, c.minorSlot).index, std::uint16_t{0});
    EventPtr rebuilt = CreateEvent(source->GetType(), *tree);
    ASSERT_TRUE(rebuilt);
    c.checkDefaults(*rebuilt);
  }
}

TEST(EventMinorVersions, NewerMinorIsAcceptedAndUnknownKeysIgnored) {
  auto tree = st::CreateContainer();
  ProductStateEvent(2).Serialize(*tree);
  // Raises only the minor number; the major stays 1, so the node is still readable. Key 7 below
  // plays the part of a field that this reader does not know.
  qs::WriteVersion(*tree, qs::kVersionTag, 1, 7);
  tree->Write(T(7), std::wstring(L"added later"));
  auto rebuilt = std::dynamic_pointer_cast<ProductStateEvent>(CreateEvent(4097, *tree));
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(rebuilt->state, 2);
}

// ---- Visitors ----------------------------------------------------------------------

struct QbackupVisitor : EventVisitorBase, EventVisitor<QbackupEvent> {
  // Records types in call order, so a test can check both which events arrived and that each
  // arrived once.
  std::vector<std::int32_t> seen;
  void Visit(QbackupEvent& e) override { seen.push_back(e.GetType()); }
};

// Handles a base class and one class derived from it, to show which handler is preferred when both
// would fit.
struct ObjectAndNotAddedVisitor : EventVisitorBase,
                                  EventVisitor<QbackupObjectEvent>,
                                  EventVisitor<QuarantineObjectNotAddedEvent> {
  std::vector<std::string> calls;
  void Visit(QbackupObjectEvent&) override { calls.push_back("object"); }
  void Visit(QuarantineObjectNotAddedEvent&) override { calls.push_back("not added"); }
};

// Handles the template instance that the quarantine error event derives from, not the error
// event's own class.
struct ErrorBaseVisitor : EventVisitorBase, EventVisitor<QbackupEventImpl<4128, 1>> {
  std::vector<std::int32_t> seen;
  void Visit(QbackupEventImpl<4128, 1>& e) override { seen.push_back(e.GetType()); }
};

struct ObjectVisitor : EventVisitorBase, EventVisitor<ObjectProcessingEvent>, EventVisitor<ObjectBatchExecutionEvent> {
  std::vector<std::string> calls;
  void Visit(ObjectProcessingEvent& e) override { calls.push_back("object " + std::to_string(e.GetType())); }
  void Visit(ObjectBatchExecutionEvent& e) override { calls.push_back("batch " + std::to_string(e.GetType())); }
};

// Has handlers for two levels of one inheritance chain, so a packed-object event could go to
// either of them.
struct PackedVisitor : EventVisitorBase, EventVisitor<PackedObjectDetectedEventBase>, EventVisitor<ObjectProcessingEvent> {
  std::vector<std::string> calls;
  void Visit(PackedObjectDetectedEventBase& e) override { calls.push_back("packed " + std::to_string(e.GetType())); }
  void Visit(ObjectProcessingEvent& e) override { calls.push_back("object " + std::to_string(e.GetType())); }
};

struct TaskStateAndInternalErrorVisitor : EventVisitorBase,
                                       EventVisitor<TaskStateEvent>,
                                       EventVisitor<TaskInternalErrorEvent> {
  int calls = 0;
  void Visit(TaskStateEvent&) override { ++calls; }
  void Visit(TaskInternalErrorEvent&) override { ++calls; }
};

// Leaves out TaskStateEvent and UpdateErrorEvent but handles other task events, so a wrong
// fallback between those classes would raise the counter.
struct OtherVisitor : EventVisitorBase, EventVisitor<TaskInternalErrorEvent>, EventVisitor<ObjectProcessingEvent> {
  int calls = 0;
  void Visit(TaskInternalErrorEvent&) override { ++calls; }
  void Visit(ObjectProcessingEvent&) override { ++calls; }
};

TEST(EventVisitors, QuarantineAndBackupFallbacks) {
  QbackupVisitor visitor;
  QuarantineObjectNotAddedEvent notAdded;
  QbackupObjectEventImpl<4129> added;
  QuarantineStorageNotClearedEvent notCleared;
  QbackupEventImpl<4135, 1> overLimit;
  BackupErrorEvent backupError;
  // Accept tries the event's own class first and then, for classes that have a fallback, a base
  // class. This visitor knows only the general base, so a true result means the fallback was
  // taken.
  EXPECT_TRUE(notAdded.Accept(visitor));
  EXPECT_TRUE(added.Accept(visitor));
  EXPECT_TRUE(notCleared.Accept(visitor));
  // These two have no fallback to the general base although neighbouring events do. Fallback is a
  // property of each event class and cannot be assumed from inheritance.
  EXPECT_FALSE(overLimit.Accept(visitor));
  EXPECT_FALSE(backupError.Accept(visitor));
  EXPECT_EQ(visitor.seen, (std::vector<std::int32_t>{4130, 4129, 4138}));

  ObjectAndNotAddedVisitor both;
  EXPECT_TRUE(notAdded.Accept(both));
  EXPECT_TRUE(added.Accept(both));
  // The event with a handler of its own goes to that handler alone; the other falls back to the
  // object handler. One Accept makes one call.
  EXPECT_EQ(both.calls, (std::vector<std::string>{"not added", "object"}));

  ErrorBaseVisitor errorBase;
  QuarantineErrorEvent quarantineError(325);
  // The quarantine error falls back to its template base, while the backup error has a different
  // base and finds no handler.
  EXPECT_TRUE(quarantineError.Accept(errorBase));
  EXPECT_FALSE(backupError.Accept(errorBase));
  EXPECT_EQ(errorBase.seen, (std::vector<std::int32_t>{4128}));
}

TEST(EventVisitors, ObjectEventFallbacks) {
  ObjectVisitor visitor;
  ObjectQuarantinedEvent quarantined;
  ObjectBatchExecutedEvent batch;
  ObjectBatchNotExecutedEvent batchNot;
  ObjectProcessingEventSimpleImpl<8199, 3> simple;
  ModuleIntegrityCheckFailedEvent moduleFailed;
  EXPECT_TRUE(quarantined.Accept(visitor));
  EXPECT_TRUE(batch.Accept(visitor));
  EXPECT_TRUE(batchNot.Accept(visitor));
  // Simple object events have no fallback to the object handler, so a visitor that wants them has
  // to name their class.
  EXPECT_FALSE(simple.Accept(visitor));
  EXPECT_TRUE(moduleFailed.Accept(visitor));
  EXPECT_EQ(visitor.calls,
            (std::vector<std::string>{"object 8203", "object 8207", "object 8208", "object 8217"}));

  PackedVisitor packed;
  PackedObjectDetectedEventImpl<8209> p8209;
  PackedObjectDetectedEventImpl<8211> p8211;
  ThreatDetectedEvent threat;
  EXPECT_TRUE(p8209.Accept(packed));
  EXPECT_TRUE(p8211.Accept(packed));
  EXPECT_TRUE(threat.Accept(packed));
  // The nearest base wins: both packed events go to the packed handler although the object handler
  // would fit too, and the threat event, which is not packed, goes to the object handler.
  EXPECT_EQ(packed.calls, (std::vector<std::string>{"packed 8209", "packed 8211", "object 8194"}));

  ObjectVisitor objectsOnly;
  EXPECT_TRUE(p8211.Accept(objectsOnly));  // through the packed base to the object base
  EXPECT_EQ(objectsOnly.calls, (std::vector<std::string>{"object 8211"}));
}

TEST(EventVisitors, TaskAndUpdateEventsHaveNoFallback) {
  TaskStateEvent state;
  TaskInternalErrorEvent internal;
  OtherVisitor other;
  // A task state event is turned down unless the visitor names its exact class, even if it handles
  // other task events.
  EXPECT_FALSE(state.Accept(other));
  EXPECT_TRUE(internal.Accept(other));
  EXPECT_EQ(other.calls, 1);
  TaskStateAndInternalErrorVisitor own;
  EXPECT_TRUE(state.Accept(own));
  UpdateErrorEvent update;
  // The update error is refused by both visitors, and the counter below confirms that a false
  // result also means that no handler ran.
  EXPECT_FALSE(update.Accept(own));
  EXPECT_FALSE(update.Accept(other));
  EXPECT_EQ(own.calls, 1);
}

}  // namespace
}  // namespace events_test::event_test
