// The event converters: which events become detail or audit rows, and which
// event data lands in which column.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/text.h"
#include "tarsk/events/events.h"
#include "tarsk/reporting/audit_event_converter.h"
#include "tarsk/reporting/task_event_converter.h"
#include "tool/system/local_time.h"

namespace {

namespace ev = Tarsk::Events;
using namespace Tarsk::Rpt;
using platform::text::ToUtf8;

// The value is in UTC seconds. Make() stores it in the event, while Common() and Audit() expect it
// in the row in packed local form.
constexpr std::int64_t kTime = 1291120496;  // 2010-11-30 12:34:56 UTC

// Builds an event of class E with the user, host and time that Common() and Audit() expect back. E
// must be default constructible. The pointer keeps its concrete type, so fill can set fields that
// only E has.
template <class E>
std::shared_ptr<E> Make(std::function<void(E&)> fill = {}) {
  auto e = std::make_shared<E>();
  e->SetUserName(L"alice");
  e->SetHostName(L"host1");
  e->SetTime(kTime);
  // The check runs at compile time because classes not derived from TaskEvent need not have
  // taskType and taskName. A plain if would not compile for them.
  if constexpr (std::is_base_of_v<ev::TaskEvent, E>) {
    e->taskType = 8193;
    e->taskName = L"Scan";
  }
  // fill runs last so that it can replace the defaults: the update task state case turns task type
  // 8193 into 16385. An empty function has to be skipped, since calling one throws
  // std::bad_function_call.
  if (fill) fill(*e);
  return e;
}

// ---- task event converter ------------------------------------------------------

#define DETAIL_COLUMNS(X)                                                                                      \
  X(severity) X(username) X(hostname) X(evttime) X(evttype) X(objtype) X(packtype) X(objname) X(virname)      \
  X(virtype) X(virdanger) X(vircertainty) X(errcode) X(reason) X(execcmd) X(subsys) X(kbid) X(tm_protocol)     \
  X(tm_direction) X(mail_sender) X(mail_recipients) X(mail_server) X(process_name) X(pid)

// Turns a column into text according to its C++ type, so one macro can print wide, narrow and
// numeric columns alike. The branches are chosen at compile time; a column type that is neither a
// string nor convertible to an integer stops the build.
template <class T>
std::string Text(const T& v) {
  if constexpr (std::is_same_v<T, std::wstring>) {
    return ToUtf8(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v;
  } else {
    // Widening first sends every numeric column through the same std::to_string overload, whatever
    // its width.
    return std::to_string(static_cast<std::int64_t>(v));
  }
}

// Flattens a row to text such as "username=alice hostname=host1 " so that a single comparison
// covers all listed columns and a mismatch prints both rows. A column left out of DETAIL_COLUMNS
// is not compared, so a new column has to be added there too.
std::string Describe(const TaskDetailRecord& r) {
  std::string s;
// #c yields the column name and r.c its value, so the label cannot drift from the field. X is
// undefined again after the list because the audit Describe() defines it anew.
#define X(c) s += std::string(#c) + "=" + Text(r.c) + " ";
  DETAIL_COLUMNS(X)
#undef X
  return s;
}

// The row every converted event of Make() starts with.
TaskDetailRecord Common(const ev::Event& e) {
  TaskDetailRecord r;
  r.username = L"alice";
  r.hostname = L"host1";
  // Type and severity are read from the event itself, so these columns show that the converter
  // copies them, not which numbers a class carries.
  r.evttype = e.GetType();
  r.severity = e.GetSeverity();
  // Computed instead of written out, because the local time for kTime depends on the time zone of
  // the machine running the test.
  r.evttime = static_cast<std::int64_t>(Tarsk::LocalTimeToPacked(kTime));
  return r;
}

// Extends Common() with the object and process columns. Used for events whose row is expected to
// carry all four; the module integrity case starts from Common() instead because its row takes
// only the object name.
TaskDetailRecord Object(const ev::ObjectProcessingEvent& e) {
  TaskDetailRecord r = Common(e);
  r.objtype = e.objectType;
  r.objname = e.objectName;
  r.process_name = e.processName;
  r.pid = e.processId;
  return r;
}

// Takes the base class by reference, so it can be passed to Make() directly as the fill function
// or be called inside a lambda that goes on to set fields of the derived class.
void FillObject(ev::ObjectProcessingEvent& e) {
  e.objectType = 4;
  e.objectName = L"/srv/share/a.exe";
  e.processName = L"smbd";
  e.processId = 812;
}

// Converts each event of the table into a fresh row and compares the whole row, so a value landing
// in an extra column fails just as a missing one does.
TEST(TaskEventConverter, ColumnsPerEventClass) {
  struct Case {
    const char* what;
    std::shared_ptr<ev::Event> event;
    // Called after the conversion with the same event, which lets it read type and severity. When
    // null, the converter must return false and leave the row as a default one.
    std::function<TaskDetailRecord(ev::Event&)> expected;  // null: not converted
  };
  auto threatInMail = Make<ev::ThreatDetectedEvent>([](auto& e) {
    FillObject(e);
    e.threatName = L"EICAR-Test-File";
    e.threatType = 3;
    e.dangerLevel = 1;
    e.certainty = 2;
    auto mail = std::make_shared<ev::MailTrafficEventContext>();
    // The context names mailer with number 77 while the object names smbd with 812. The values
    // differ on purpose so the row shows which source wins: the expected row keeps smbd and 812
    // and takes only the mail columns from the context.
    mail->objectName = L"mailer";
    mail->objectNumber = 77;
    mail->protocol = 257;
    mail->sender = L"a@example.org";
    mail->recipients = L"b@example.org";
    mail->server = L"smtp.example.org";
    e.SetContext(mail);
  });
  // This event has no process fields of its own, so the context supplies them: browser goes to
  // process_name and 31 to pid.
  auto webUpdateError = Make<ev::UpdateErrorEvent>([](auto& e) {
    e.reason = 7;
    auto web = std::make_shared<ev::WebTrafficEventContext>();
    web->objectName = L"browser";
    web->objectNumber = 31;
    web->protocol = 2;
    web->direction = 1;
    e.SetContext(web);
  });
  const Case cases[] = {
      {"threat from a mail task keeps the mail context, process from the object", threatInMail,
       [](ev::Event& e) {
         // The static_cast is valid only because this entry's event derives from
         // ObjectProcessingEvent. An expectation copied to an entry of another class must not keep
         // it.
         auto r = Object(static_cast<ev::ObjectProcessingEvent&>(e));
         r.virname = L"EICAR-Test-File";
         r.virtype = 3;
         r.virdanger = 1;
         r.vircertainty = 2;
         r.tm_protocol = 257;
         r.mail_sender = L"a@example.org";
         r.mail_recipients = L"b@example.org";
         r.mail_server = L"smtp.example.org";
         return r;
       }},
      {"web context of a non-object event", webUpdateError,
       [](ev::Event& e) {
         auto r = Common(e);
         r.reason = 7;
         r.process_name = L"browser";
         r.pid = 31;
         r.tm_protocol = 2;
         r.tm_direction = 1;
         return r;
       }},
      {"object not deleted", Make<ev::ObjectNotDeletedEvent>([](auto& e) { FillObject(e), e.reason = 13; }),
       [](ev::Event& e) {
         auto r = Object(static_cast<ev::ObjectProcessingEvent&>(e));
         r.reason = 13;
         return r;
       }},
      {"simple object event", Make<ev::ObjectProcessingEventSimpleImpl<8222, 3>>(FillObject),
       [](ev::Event& e) { return Object(static_cast<ev::ObjectProcessingEvent&>(e)); }},
      {"blocked script names its detection", Make<ev::ScriptBlockedEventImpl<8214, 3>>([](auto& e) {
         // The comma operator keeps the call and the assignments in one statement; they run from
         // left to right, so the detection fields are set after the object fields.
         FillObject(e), e.threatName = L"EICAR", e.threatType = 1;
       }),
       [](ev::Event& e) {
         auto r = Object(static_cast<ev::ObjectProcessingEvent&>(e));
         r.virname = L"EICAR";
         r.virtype = 1;
         return r;
       }},
      {"packed object",
       Make<ev::PackedObjectDetectedEventImpl<8211>>([](auto& e) { FillObject(e), e.packerName = L"UPX"; }),
       [](ev::Event& e) {
         auto r = Object(static_cast<ev::ObjectProcessingEvent&>(e));
         r.packtype = L"UPX";
         return r;
       }},
      {"batch not executed keeps only that a command ran",
       Make<ev::ObjectBatchNotExecutedEvent>([](auto& e) { FillObject(e), e.commandLine = L"rm -rf /", e.reason = 4; }),
       [](ev::Event& e) {
         auto r = Object(static_cast<ev::ObjectProcessingEvent&>(e));
         // A fixed text stands in the column, whatever the command was. Copying commandLine would
         // give "rm -rf /" here and fail the comparison.
         r.execcmd = L"execution command";
         r.reason = 4;
         return r;
       }},
      {"task internal error", Make<ev::TaskInternalErrorEvent>([](auto& e) {
         e.subsystem = 9;
         e.code = 402;
         e.codeChain = "0x9:0x192";
       }),
       [](ev::Event& e) {
         auto r = Common(e);
         r.errcode = 402;
         r.subsys = 9;
         // The chain goes to kbid as it is. In this example it spells the other two columns in
         // hexadecimal: 0x9 is subsystem 9 and 0x192 is code 402.
         r.kbid = L"0x9:0x192";
         return r;
       }},
      {"an update error names the key it could not use",
       Make<ev::UpdateErrorEvent>([](auto& e) { e.reason = 3, e.object = L"/etc/norva/update.pub"; }),
       [](ev::Event& e) {
         auto r = Common(e);
         r.reason = 3;
         r.objname = L"/etc/norva/update.pub";
         return r;
       }},
      {"source selected", Make<ev::SourceSelectedEvent>([](auto& e) { e.source = L"http://upd", e.hasSourceName = 1; }),
       [](ev::Event& e) {
         auto r = Common(e);
         r.objname = L"http://upd";
         // virdanger is reused here for the hasSourceName value, so its meaning depends on the
         // event type of the row. The protection interrupted case reuses it for a count.
         r.virdanger = 1;
         return r;
       }},
      {"patch available",
       Make<ev::PatchAvailableEvent<8240>>([](auto& e) { e.patchName = L"p1", e.patchUrl = L"kb7"; }),
       [](ev::Event& e) {
         auto r = Common(e);
         r.objname = L"p1";
         // The patch URL shares the kbid column with the code chain of an internal error.
         r.kbid = L"kb7";
         return r;
       }},
      {"patches failed", Make<ev::PatchesFailEvent<8245, ev::PatchesNotRecalledEventData>>([](auto& e) {
         e.errorCode = 5, e.reason = 6, e.patchNames = L"p1;p2";
       }),
       [](ev::Event& e) {
         auto r = Common(e);
         r.errcode = 5;
         r.reason = 6;
         r.objname = L"p1;p2";
         return r;
       }},
      {"modules applied", Make<ev::ModulesAppliedEvent>([](auto& e) { e.resultFlag = true; }),
       [](ev::Event& e) {
         auto r = Common(e);
         // The boolean resultFlag is stored as a number in reason: true becomes 1.
         r.reason = 1;
         return r;
       }},
      {"module integrity failure names the module alone",
       Make<ev::ModuleIntegrityCheckFailedEvent>([](auto& e) { FillObject(e), e.reason = 2; }),
       [](ev::Event& e) {
         // Starts from Common() although FillObject() also set the type, process and pid. Those
         // columns must keep their defaults, and only the name is taken over.
         auto r = Common(e);
         r.objname = L"/srv/share/a.exe";
         r.reason = 2;
         return r;
       }},
      {"common only", Make<ev::AVBasesCorruptedEvent>(), [](ev::Event& e) { return Common(e); }},
      {"task state is not a detail row", Make<ev::TaskStateEvent>(), nullptr},
      {"protection interrupted counts the accesses denied meanwhile",
       Make<ev::TaskStateEvent>([](auto& e) {
         // Both states being kTaskStateRecovering sets this event apart from the default
         // TaskStateEvent in the entry before, which yields no detail row.
         e.state = e.previousState = Tarsk::kTaskStateRecovering;
         e.stateChangeReason = 12, e.deniedAccesses = 37, e.interruptedSeconds = 15;
       }),
       [](ev::Event& e) {
         auto r = Common(e);
         r.reason = 12;
         // The 37 denied accesses go to virdanger. The 15 interrupted seconds appear in no
         // expected column, so a converter that stored them would fail here.
         r.virdanger = 37;
         return r;
       }},
      {"object deleted from quarantine is not a detail row", Make<ev::ObjectDeletedFromQuarantineEvent>(FillObject),
       nullptr},
      {"service event", Make<ev::ApplicationStartedEvent>(), nullptr},
  };
  // A new row for each case keeps columns of one event from showing up in the next.
  for (const auto& c : cases) {
    TaskDetailRecord row;
    const bool converted = ConvertTaskEvent(*c.event, row);
    EXPECT_EQ(converted, static_cast<bool>(c.expected)) << c.what;
    // For a rejected event the comparison is made against a default record, so returning false
    // after filling some columns is also a failure.
    const TaskDetailRecord expected = c.expected ? c.expected(*c.event) : TaskDetailRecord{};
    EXPECT_EQ(Describe(row), Describe(expected)) << c.what;
  }
}

// ---- audit event converter ----------------------------------------------------

#define AUDIT_COLUMNS(X)                                                                                       \
  X(severity) X(username) X(host) X(block_till) X(evttime) X(evttype) X(section) X(srctype) X(objname)        \
  X(task_state) X(task_name) X(task_state_prev) X(storage_operation) X(errcode) X(reason) X(kbid) X(btrace)   \
  X(wstring)

// Audit counterpart of the overload above, with the same limit: only columns named in
// AUDIT_COLUMNS are compared.
std::string Describe(const AuditRecord& r) {
  std::string s;
#define X(c) s += std::string(#c) + "=" + Text(r.c) + " ";
  AUDIT_COLUMNS(X)
#undef X
  return s;
}

// The source type is a parameter because it varies with the event class, and for settings, policy
// and task events with a number inside the event. The other columns set here are common to every
// converted audit event.
AuditRecord Audit(const ev::Event& e, std::int32_t srctype) {
  AuditRecord r;
  r.username = L"alice";
  r.host = L"host1";
  r.evttype = e.GetType();
  r.severity = e.GetSeverity();
  r.evttime = static_cast<std::int64_t>(Tarsk::LocalTimeToPacked(kTime));
  r.srctype = srctype;
  return r;
}

TEST(AuditEventConverter, ColumnsPerEventClass) {
  struct Case {
    const char* what;
    std::shared_ptr<ev::Event> event;
    std::function<AuditRecord(ev::Event&)> expected;  // null: not converted
  };
  // The event type that could not be notified is a field of this event, separate from the event's
  // own type. The expected row holds 8194 in task_state and the event's own type in evttype.
  auto cmdFailure = Make<ev::NotificationErrorEvent>([](auto& e) {
    e.eventType = 8194;
    e.SetContext(std::make_shared<ev::CmdNotificationErrorEventContext>(127, L"/usr/bin/notify"));
  });
  auto mailFailure = Make<ev::NotificationErrorEvent>([](auto& e) {
    e.eventType = 4160;
    e.SetContext(std::make_shared<ev::MailNotificationErrorEventContext>(3));
  });
  const Case cases[] = {
      {"reporting settings changed", Make<ev::AppSettingsChangedEvent>([](auto& e) { e.section = 4; }),
       [](ev::Event& e) {
         auto r = Audit(e, 3);
         // Section 4 is stored unchanged and also determines the source type 3, in line with the
         // sections table in SourceTypeMappings. Section 8 in the next case maps to 0 but still
         // yields a row.
         r.section = 4;
         return r;
       }},
      {"settings section without a source type", Make<ev::AppSettingsNotChangedEvent>([](auto& e) {
         e.section = 8, e.reason = 2;
       }),
       [](ev::Event& e) {
         auto r = Audit(e, 0);
         r.section = 8;
         r.reason = 2;
         return r;
       }},
      {"update task state", Make<ev::TaskStateEvent>([](auto& e) {
         e.taskType = 16385, e.taskName = L"Update", e.state = Tarsk::kTaskStateCompleted,
         e.previousState = Tarsk::kTaskStateRunning, e.stateChangeReason = 4;
       }),
       [](ev::Event& e) {
         // Source type 4 follows from task type 16385. The storage operation case below uses task
         // type 4097 and expects 5.
         auto r = Audit(e, 4);
         r.task_name = L"Update";
         // The states are written as plain numbers, which pins the stored values:
         // kTaskStateCompleted must be 12 and kTaskStateRunning 3. Renumbering the constants would
         // fail here.
         r.task_state = 12;
         r.task_state_prev = 3;
         r.reason = 4;
         return r;
       }},
      {"task storage operation failed", Make<ev::TaskStorageOperationFailedEvent>([](auto& e) {
         e.taskType = 4097, e.taskName = L"RTP", e.operation = 4, e.reason = 3;
       }),
       [](ev::Event& e) {
         auto r = Audit(e, 5);
         r.task_name = L"RTP";
         r.storage_operation = 4;
         r.reason = 3;
         return r;
       }},
      {"internal error", Make<ev::InternalErrorEvent>([](auto& e) {
         e.subsystem = 10, e.code = 0xC0000005u, e.description = "trace", e.codeChain = "kb1";
       }),
       [](ev::Event& e) {
         auto r = Audit(e, 8);
         // The subsystem goes to reason in an audit row, whereas the detail row of a task internal
         // error has it in subsys. The description lands in btrace.
         r.reason = 10;
         r.errcode = 0xC0000005u;
         r.btrace = "trace";
         r.kbid = "kb1";
         return r;
       }},
      {"quarantine object not added", Make<ev::QuarantineObjectNotAddedEvent>([](auto& e) {
         e.object = L"/srv/a", e.reason = 5;
       }),
       [](ev::Event& e) {
         auto r = Audit(e, 1);
         r.objname = L"/srv/a";
         r.reason = 5;
         return r;
       }},
      {"backup object restored", Make<ev::QbackupObjectEventImpl<4139>>([](auto& e) { e.object = L"/srv/b"; }),
       [](ev::Event& e) {
         auto r = Audit(e, 2);
         r.objname = L"/srv/b";
         return r;
       }},
      {"backup error keeps no reason", Make<ev::BackupErrorEvent>([](auto& e) { e.reason = 3; }),
       [](ev::Event& e) { return Audit(e, 2); }},
      {"quarantine not cleared", Make<ev::QuarantineStorageNotClearedEvent>([](auto& e) { e.reason = 3; }),
       [](ev::Event& e) {
         auto r = Audit(e, 1);
         // The reason is kept here, while the backup error in the previous case sets the same
         // reason 3 and expects it to be dropped.
         r.reason = 3;
         return r;
       }},
      {"host blocked", Make<ev::HostBlockedEvent>([](auto& e) { e.blockedUntil = 1300000000; }),
       [](ev::Event& e) {
         auto r = Audit(e, 9);
         // The end of the block is stored as the same number the event holds, unlike evttime,
         // which is converted to packed local time.
         r.block_till = 1300000000;
         return r;
       }},
      {"batch not executed on a blocked host", Make<ev::BatchNotExecutedOnHostBlockedEvent>([](auto& e) {
         e.batchCommand = L"/bin/alert", e.reason = 2;
       }),
       [](ev::Event& e) {
         auto r = Audit(e, 9);
         r.objname = L"/bin/alert";
         r.reason = 2;
         return r;
       }},
      {"bases out of date", Make<ev::BasesAreOutOfDateEvent<4121, 2>>(), [](ev::Event& e) { return Audit(e, 4); }},
      {"service started", Make<ev::ApplicationStartedEvent>(), [](ev::Event& e) { return Audit(e, 8); }},
      {"task report deleted", Make<ev::TaskReportDeletedEvent>([](auto& e) { e.taskName = L"Scan 1"; }),
       [](ev::Event& e) {
         auto r = Audit(e, 8);
         r.task_name = L"Scan 1";
         return r;
       }},
      {"rollback error", Make<ev::AVBasesRollbackErrorEvent>([](auto& e) { e.reason = 0; }),
       [](ev::Event& e) { return Audit(e, 4); }},
      {"patches not applied", Make<ev::PatchesFailEvent<8231, ev::PatchesNotAppliedEventData>>([](auto& e) {
         e.taskName = L"Modules", e.errorCode = 9, e.reason = 2, e.patchNames = L"p";
       }),
       [](ev::Event& e) {
         auto r = Audit(e, 4);
         r.task_name = L"Modules";
         r.errcode = 9;
         r.reason = 2;
         r.objname = L"p";
         return r;
       }},
      {"policy not activated", Make<ev::CVPolicyNotActivatedEvent>([](auto& e) { e.policyType = 7, e.reason = 1; }),
       [](ev::Event& e) {
         auto r = Audit(e, 5);
         // The policy type is stored in the section column. Type 7 gives source type 5, while
         // settings section 7 would give 7, so the two numberings must not be mixed.
         r.section = 7;
         r.reason = 1;
         return r;
       }},
      {"journals folder change failed", Make<ev::JournalsFolderChangeFailedEvent>([](auto& e) {
         e.folder = L"/mnt/missing/", e.reason = 2;
       }),
       [](ev::Event& e) {
         auto r = Audit(e, 3);
         r.reason = 2;
         r.wstring = L"/mnt/missing/";
         return r;
       }},
      {"notification failed without context", Make<ev::NotificationErrorEvent>([](auto& e) { e.eventType = 4160; }),
       [](ev::Event& e) { return Audit(e, 8); }},
      {"command notification failed", cmdFailure,
       [](ev::Event& e) {
         auto r = Audit(e, 8);
         // errcode tells the kinds of notification apart, 3 for a command and 1 for mail, and
         // reason holds the number given to the context, here 127. Without a context none of these
         // columns is filled, not even the event type.
         r.errcode = 3;
         r.reason = 127;
         r.task_state = 8194;
         r.objname = L"/usr/bin/notify";
         return r;
       }},
      {"mail notification failed", mailFailure,
       [](ev::Event& e) {
         auto r = Audit(e, 8);
         r.errcode = 1;
         r.reason = 3;
         r.task_state = 4160;
         return r;
       }},
      {"a threat is no audit row", Make<ev::ThreatDetectedEvent>(), nullptr},
      {"product state is no audit row", Make<ev::ProductStateEvent>(), nullptr},
  };
  for (const auto& c : cases) {
    AuditRecord row;
    // Zeroed here and in the expected record, so that for a rejected event this column compares
    // equal whatever a new AuditRecord starts with.
    row.evttime = 0;
    const bool converted = ConvertAuditEvent(*c.event, row);
    EXPECT_EQ(converted, static_cast<bool>(c.expected)) << c.what;
    AuditRecord expected;
    expected.evttime = 0;
    // For a converted event the whole record is replaced, including the zeroed time, which then
    // has to match the event's time.
    if (c.expected) expected = c.expected(*c.event);
    EXPECT_EQ(Describe(row), Describe(expected)) << c.what;
  }
}

// Checks the number mappings on their own, covering values the event table above does not reach.
TEST(AuditEventConverter, SourceTypeMappings) {
  for (auto [type, source] : std::initializer_list<std::pair<int, int>>{
           {4097, 5}, {4101, 5}, {8194, 6}, {16388, 4}, {257, 0}, {0x3001, 0}}) {
    EXPECT_EQ(TaskTypeToSourceType(type), source) << type;
  }
  // The index is the section number: sections[4] is 3, so section 4 belongs to source type 3. The
  // loop bound has to grow with the array.
  const std::int32_t sections[] = {0, 7, 1, 2, 3, 9, 7, 7, 0, 6, 0};  // sections 0..10
  for (std::int32_t s = 0; s <= 10; ++s) EXPECT_EQ(SectionToSourceType(s), sections[s]) << s;
  // Indexed by policy type. Types 0 to 6 agree with the sections of the same number; from 7 on the
  // tables part, 5 here against 7 there.
  const std::int32_t policies[] = {0, 7, 1, 2, 3, 9, 7, 5, 6, 5, 0, 4, 4, 7, 7, 0, 0, 0, 6, 0};  // types 0..19
  for (std::int32_t p = 0; p <= 19; ++p) EXPECT_EQ(PolicyTypeToSourceType(p), policies[p]) << p;
}

}  // namespace
