/*
 * Writes a task's mission and its scan rules as key=value lines to a sink, for diagnosis.
 * DumpMission prints the interface addresses, then picks a routine by the size of the parameter
 * record; the on-demand and on-access routines print their own settings and end in the shared
 * DumpBase. Rules are merely counted there, and DumpObject prints one in full. Text is built only
 * when the sink is enabled, but the loops walk the records regardless, so their pointers must be
 * valid even with logging off.
 */
#include "component/dump.h"

#include <cstdio>

#include "platform/text.h"

namespace component::dump {
namespace names = component::names;

namespace {

// Nonzero of whatever value counts as TRUE, so callers can pass a masked bit such as 512 directly.
std::string Flag(std::uint32_t v) { return v ? "TRUE" : "FALSE"; }
std::string Unsigned(std::uint32_t v) { return std::to_string(v); }
std::string Signed(std::int32_t v) { return std::to_string(v); }
// Pads to at least eight upper-case digits without a prefix, so null prints as 00000000 and longer
// addresses simply take more room.
std::string Pointer(const void* p) {
  char text[32];
  std::snprintf(text, sizeof text, "%08lX", static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(p)));
  return text;
}
// The # flag adds 0x except for zero: 255 gives 0xff, 0 gives 0. The longest result has ten
// characters and fits the buffer.
std::string Hex(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "%#x", v);
  return text;
}
using platform::text::ToUtf8;
// The separator follows the last entry too: two masks give "a;b;", and an empty list gives an
// empty string.
std::string List(const CMultiString& list) {
  std::string text;
  for (const std::wstring& e : list.Entries()) text += ToUtf8(e) + ";";
  return text;
}

// Writes one line, formatting it only when the sink takes it.
#define NORVA_DUMP_LINE(sink, key, value)     \
  do {                                        \
    if ((sink).enabled()) (sink).line(std::string(key) + (value)); \
  } while (0)

// Prints the size of the stored hash, not its bytes. The key comes from the caller.
void DumpProcesses(Sink& sink, const CLCORE::CTrustedProcesses& processes, const char* key) {
  for (const CLCORE::CTrustedProcessObject* p : processes)
    NORVA_DUMP_LINE(sink, key, ToUtf8(p->path) + "  Hash size=" + Unsigned(static_cast<std::uint32_t>(p->hash.size())));
}

// The switch, then the list when there is one.
void DumpEntities(Sink& sink, const char* use_key, std::uint32_t use, const char* list_key,
                  const CLCORE::CAccessingEntities* entities) {
  // The switch and the list are independent: a list is printed even when its switch is FALSE. A
  // null list ends after this line, while an empty one still gets its heading.
  NORVA_DUMP_LINE(sink, use_key, Flag(use));
  if (!entities) return;
  NORVA_DUMP_LINE(sink, list_key, std::string());
  for (const CLCORE::CAccessingEntity* e : *entities)
    NORVA_DUMP_LINE(sink, "Task::AccessingEntity::Machine name=", ToUtf8(e->machine) + " User name=" + ToUtf8(e->user));
}

void DumpBase(Sink& sink, const CLTASK::CProtectionTask& task) {
  // The holder, its zone and its processes can each be null separately, so both blocks test the
  // holder again before reaching into it.
  if (task.trusted && task.trusted->zone) {
    NORVA_DUMP_LINE(sink, "Task::Trusted zone objects :", Unsigned(task.trusted->zone->Count()));
    for (const CLTASK::CTrustedZoneObject* o : *task.trusted->zone) {
      // Three lines per zone object, in a fixed order; they carry no index, so a reader tells the
      // objects apart by the repeating type line.
      NORVA_DUMP_LINE(sink, "Object::Object type=", names::Lookup(names::kObjectTypes, static_cast<std::int32_t>(o->object_type)));
      NORVA_DUMP_LINE(sink, "ObjectMasks::ExcludeMasks=", List(o->masks));
      NORVA_DUMP_LINE(sink, "ObjectMasks::ExcludeVerdicts=", List(o->verdicts));
    }
  }
  if (task.trusted && task.trusted->processes) {
    NORVA_DUMP_LINE(sink, "Task::Trusted zone processes :", Unsigned(task.trusted->processes->Count()));
    DumpProcesses(sink, *task.trusted->processes, "Task::TrustedProcess::Process name=");
  }
  // Just the number of rules; their contents need a DumpObject call for each.
  NORVA_DUMP_LINE(sink, "Task::Objects count=", Unsigned(task.objects.Count()));
}

void DumpHsm(Sink& sink, const CLTASK::CProtectionTask& task) {
  NORVA_DUMP_LINE(sink, "Task::HSM Options :", std::string());
  NORVA_DUMP_LINE(sink, "HSM::Enabled=", Flag(task.hsm_enabled));
  NORVA_DUMP_LINE(sink, "HSM::Client type=", names::Lookup(names::kHsmClientTypes, static_cast<std::int32_t>(task.hsm_client_type)));
  // One line per tag, in decimal, with the same key repeated; without tags nothing follows the
  // client type.
  for (std::uint32_t tag : task.reparse_tags) NORVA_DUMP_LINE(sink, "HSM::Reparse point tag=", Unsigned(tag));
}

void DumpOnDemand(Sink& sink, const CLODSTASK::CODSProtectionTask& task) {
  NORVA_DUMP_LINE(sink, "Protection task :", std::string());
  NORVA_DUMP_LINE(sink, "Task::UseTaskCounter=", Flag(task.use_task_counter));
  NORVA_DUMP_LINE(sink, "Task::MaxSystemBusyLevel=", Unsigned(task.max_system_busy_level));
  NORVA_DUMP_LINE(sink, "Task::MaxCPUBusyLevel=", Unsigned(task.max_cpu_busy_level));
  // The list is held by value, so emptiness decides whether the heading appears, where the
  // on-access routine tests a pointer instead.
  if (!task.not_deletable_processes.empty()) {
    NORVA_DUMP_LINE(sink, "Task::NotDeletableProcesses :", std::string());
    for (const std::wstring& p : task.not_deletable_processes)
      NORVA_DUMP_LINE(sink, "Task::NotDeletableProcesses::Process name=", ToUtf8(p));
  }
  // The HSM and base routines take the common record type, so the derived task is passed on as it
  // is; the base part comes last here as in the on-access dump.
  DumpHsm(sink, task);
  DumpBase(sink, task);
}

// Trusted processes can show up twice: this record's own list here, and the trusted zone's list
// later from DumpBase, under the same per-process key.
void DumpOnAccess(Sink& sink, const CLOASTASK::COASProtectionTask& task) {
  NORVA_DUMP_LINE(sink, "Protection task :", std::string());
  NORVA_DUMP_LINE(sink, "ObjectOptions::Scan access type=", names::Lookup(names::kAccessModes, static_cast<std::int32_t>(task.access_mode)));
  NORVA_DUMP_LINE(sink, "Task::ScanBackupAccess=", Flag(task.scan_backup_access));
  NORVA_DUMP_LINE(sink, "Task::UseTrustedProcesses=", Flag(task.use_trusted_processes));
  if (task.trusted_processes) {
    NORVA_DUMP_LINE(sink, "Task::TrustedProcesses :", std::string());
    DumpProcesses(sink, *task.trusted_processes, "Task::TrustedProcess::Process name=");
  }
  DumpEntities(sink, "Task::UseBannedEntities=", task.use_banned_entities, "Task::BannedEntities :",
               task.banned_entities.get());
  DumpEntities(sink, "Task::UseTrustedEntities=", task.use_trusted_entities, "Task::TrustedEntities :",
               task.trusted_entities.get());
  DumpBase(sink, task);
}

}  // namespace

// The logger is looked up once by name and kept, so later lines cost no further lookup.
LoggerSink::LoggerSink(int level, const char* logger_name)
    : level_(level), log_(logging::log_manager::default_manager().get_logger(logger_name)) {}

// Both the global switch and this logger's level must allow output; the global test comes first
// and spares the level check when logging is off.
bool LoggerSink::enabled() const { return logging::log_manager::enabled_ && log_.enabled(level_); }

// Does not test the level itself; the dump macro asks enabled() beforehand, and a direct caller
// should do so too.
void LoggerSink::line(const std::string& text) { log_.write(level_, text); }

void DumpMission(Sink& sink, const ADTASK::CTaskMission& mission) {
  NORVA_DUMP_LINE(sink, "Task mission :", std::string());
  // The interfaces are shown as addresses and not called, so this also works for a mission with
  // null senders.
  NORVA_DUMP_LINE(sink, "Mission::IEngineScanner=", Pointer(mission.scanner));
  NORVA_DUMP_LINE(sink, "Mission::IEventSender=", Pointer(mission.event_sender));
  NORVA_DUMP_LINE(sink, "Mission::IRequestSender=", Pointer(mission.request_sender));
  NORVA_DUMP_LINE(sink, "Mission::IRestoreContextSender=", Pointer(mission.restore_sender));
  // A mission may come without a parameter record; the dump then ends after the interface lines.
  if (!mission.task) return;
  // Size() tells the record kinds apart: 56 is dumped as the base record, 84 as on-demand, 92 as
  // on-access. Other sizes print nothing further, so a record whose size changes needs its case
  // changed as well.
  switch (mission.task->Size()) {
    case 56:
      DumpBase(sink, *mission.task);
      break;
    case 84:
      // The cast confirms what the size suggests: a record of size 84 that is of another class
      // yields null and is skipped instead of being read through the wrong type.
      if (auto* ods = dynamic_cast<const CLODSTASK::CODSProtectionTask*>(mission.task)) DumpOnDemand(sink, *ods);
      break;
    case 92:
      if (auto* oas = dynamic_cast<const CLOASTASK::COASProtectionTask*>(mission.task)) DumpOnAccess(sink, *oas);
      break;
    default:
      break;
  }
}

// Prints one rule from the outside in: identity and switches, scan options, flag bits, HSM
// options, content flags, masks, and last the actions.
void DumpObject(Sink& sink, const CLTASK::CObjectToScan& object) {
  const CLTASK::ObjectOptions& o = object.options;
  NORVA_DUMP_LINE(sink, "Object::Object name=", ToUtf8(object.object_name));
  NORVA_DUMP_LINE(sink, "Object::Object type=", names::Lookup(names::kObjectTypes, static_cast<std::int32_t>(object.object_type)));
  NORVA_DUMP_LINE(sink, "Object::Process=", Flag(object.process));
  NORVA_DUMP_LINE(sink, "Object::Object UID=", Hex(object.object_uid));
  NORVA_DUMP_LINE(sink, "Object::External object=", Pointer(object.external_object));
  NORVA_DUMP_LINE(sink, "Object::UseMasks=", Flag(object.use_masks));
  NORVA_DUMP_LINE(sink, "Object::UseIStreams=", Unsigned(object.use_streams));
  NORVA_DUMP_LINE(sink, "Object::UseVUdizovi=", Unsigned(object.use_checker));
  NORVA_DUMP_LINE(sink, "Object::UseVUdizoviInArchives=", Unsigned(object.use_checker_in_archives));
  NORVA_DUMP_LINE(sink, "Object::UseTaskRestorationTechnics=", Flag(object.use_task_restoration));

  NORVA_DUMP_LINE(sink, "ObjectOptions::Scan type=", names::Lookup(names::kScanTypes, static_cast<std::int32_t>(o.scan_type)));
  NORVA_DUMP_LINE(sink, "ObjectOptions::Enable to delete archives=", Flag(o.enable_delete_archives));
  NORVA_DUMP_LINE(sink, "ObjectOptions::Size limit=", Unsigned(o.size_limit));
  NORVA_DUMP_LINE(sink, "ObjectOptions::Time limit=", Unsigned(o.time_limit));
  // Shown as a signed number, not as TRUE or FALSE, so a negative or larger setting remains
  // visible.
  NORVA_DUMP_LINE(sink, "ObjectOptions::UseEmul=", Signed(o.use_emulation));
  NORVA_DUMP_LINE(sink, "ObjectOptions::EmulLevel=", Unsigned(o.emulation_level));
  NORVA_DUMP_LINE(sink, "ObjectOptions::m_bMSVerify=", Signed(o.signature_verification));

  // Pairs a key with its bit number. The table's order sets the order of the output, not the bits:
  // sectors, bit 7, comes before process memory, bit 3. Bit 8 has no line.
  static const struct {
    const char* key;
    int bit;
  } kFlags[] = {{"ObjectFlags::Scan removable drives=", 0}, {"ObjectFlags::Scan fixed drives=", 1},
                {"ObjectFlags::Scan network drives=", 2},   {"ObjectFlags::Scan sectors=", 7},
                {"ObjectFlags::Scan process memory=", 3},   {"ObjectFlags::Scan memory=", 4},
                {"ObjectFlags::Scan startup objects=", 5},  {"ObjectFlags::Scan mail systems=", 6},
                {"ObjectFlags::Scan files=", 9},            {"ObjectFlags::Scan m_nScanFirstLevelFiles=", 10},
                {"ObjectFlags::Scan m_nScanNotRecursive=", 11}, {"ObjectFlags::Scan NTFS streams=", 12},
                {"ObjectFlags::Exlude by mask=", 13},       {"ObjectFlags::Exlude by verdict mask=", 14}};
  // Flags of 0x202 have bits 1 and 9 set, so fixed drives and files print TRUE and the other
  // twelve keys FALSE.
  for (const auto& f : kFlags) NORVA_DUMP_LINE(sink, f.key, Flag(o.flags & (1u << f.bit)));

  NORVA_DUMP_LINE(sink, "ObjectHSMOptions::Action type=", names::Lookup(names::kHsmActions, static_cast<std::int32_t>(o.hsm_action)));
  NORVA_DUMP_LINE(sink, "ObjectHSMOptions::Scan recently touched=", Flag(o.hsm_recently_touched));
  NORVA_DUMP_LINE(sink, "ObjectHSMOptions::Scan no recall=", Flag(o.hsm_no_recall));
  NORVA_DUMP_LINE(sink, "ObjectHSMOptions::Scan douched days=", Unsigned(o.hsm_touched_days));
  NORVA_DUMP_LINE(sink, "ObjectOptions::ScanUnshanged=", Flag(o.scan_unchanged));

  // Content options are optional; without them these seven lines are left out instead of being
  // printed as FALSE.
  if (o.content) {
    // Here the position in the array is the bit number, so entries must not be reordered, and the
    // loop bound of 7 must follow the array's length. Flags of 5 mark packed objects and SFX
    // archives as TRUE.
    static const char* const kContent[] = {
        "ObjectFlags::Scan packed objects=", "ObjectFlags::Scan archived objects=",
        "ObjectFlags::Scan SFX archives objects=", "ObjectFlags::Scan mail bases=",
        "ObjectFlags::Scan plain mail objects=", "ObjectFlags::Scan OLE objects=", "ObjectFlags::Use code analizer="};
    for (int bit = 0; bit < 7; ++bit) NORVA_DUMP_LINE(sink, kContent[bit], Flag(o.content->flags & (1u << bit)));
  }

  NORVA_DUMP_LINE(sink, "ObjectMasks::Include masks=", List(o.include_masks));
  NORVA_DUMP_LINE(sink, "ObjectMasks::ExcludeMasks=", List(o.exclude_masks));
  NORVA_DUMP_LINE(sink, "ObjectMasks::ExcludeVerdicts=", List(o.exclude_verdicts));
  NORVA_DUMP_LINE(sink, "ObjectMasks::ExcludeProcessesFileNames=", List(o.exclude_process_names));

  // Nesting is flattened: a detect type line applies to the certainty groups below it until the
  // next type line. A type with two certainties gives 1 + 2 * 3 = 7 lines.
  for (const CLTASK::CActionOnDetectType* type : o.actions) {
    NORVA_DUMP_LINE(sink, "ObjectDetectTypes::Detect type=", names::Lookup(names::kDetectTypes, static_cast<std::int32_t>(type->detect_type)));
    for (const CLTASK::CActionOnDetectCertainty* c : type->certainties) {
      NORVA_DUMP_LINE(sink, "ObjectDetectTypeSertanity::Sertanity type=", names::Lookup(names::kCertainties, static_cast<std::int32_t>(c->certainty)));
      NORVA_DUMP_LINE(sink, "ObjectDetectTypeSertanityActions::First action=", names::Lookup(names::kActions, static_cast<std::int32_t>(c->first_action)));
      NORVA_DUMP_LINE(sink, "ObjectDetectTypeSertanityActions::Second action=", names::Lookup(names::kActions, static_cast<std::int32_t>(c->second_action)));
    }
  }
}

}  // namespace component::dump
