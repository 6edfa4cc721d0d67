/*
 * Holds the rules of a scan task and works out how they apply to an object or a detection. The
 * copying methods allocate child records anew, while an external object is shared by reference
 * count. CopyForComponent and PrepareRule bring a task's settings and its rules into a normalised
 * form, and the mask functions match names with fnmatch. CObjectContext::FindAction maps the
 * engine's codes to the rule constants before it searches the actions.
 */
#include "component/records.h"

#include <fnmatch.h>

#include <algorithm>
#include <cstdio>
#include <cwctype>

#include "component/detect_info.h"
#include "platform/text.h"

// --- CMultiString ------------------------------------------------------------

CMultiString::CMultiString(const std::vector<std::wstring>& entries) : CMultiString() {
  for (const auto& e : entries) Append(e);
}

// The buffer holds each entry followed by a 0, with one more 0 to end the list. Adding "c" to
// "ab",0,0 cuts at 3 and gives "ab",0,"c",0,0. An entry must not be empty or hold a 0 itself, as
// readers would take that for the end of the list or of the entry.
void CMultiString::Append(const std::wstring& entry) {
  // Written over the final terminator, which is put back after it.
  const std::size_t at = buffer_.size() <= 2 ? 0 : buffer_.size() - 1;
  buffer_.resize(at);
  buffer_.insert(buffer_.end(), entry.begin(), entry.end());
  buffer_.push_back(0);
  buffer_.push_back(0);
  Recount();
}

// Walks from one terminator to the next until it meets an empty string or the end of the buffer.
// For "ab",0,"c",0,0 the entries start at 0 and 3, and the walk stops at 5 with a count of 2.
void CMultiString::Recount() {
  count_ = 0;
  for (std::size_t i = 0; i + 1 < buffer_.size() && buffer_[i] != 0;) {
    while (i < buffer_.size() && buffer_[i] != 0) ++i;
    ++count_;
    ++i;
  }
}

std::vector<std::wstring> CMultiString::Entries() const {
  std::vector<std::wstring> entries;
  std::size_t i = 0;
  // count_ sets the number of steps, so it has to agree with buffer_; Append sees to that by
  // calling Recount last.
  for (std::uint32_t n = 0; n < count_; ++n) {
    const std::size_t start = i;
    while (i < buffer_.size() && buffer_[i] != 0) ++i;
    entries.emplace_back(buffer_.data() + start, i - start);
    ++i;
  }
  return entries;
}

// --- Names ---------------------------------------------------------------------

namespace component::names {

// Searches by value instead of indexing, because a table such as kDetectTypes starts at 300 and
// jumps from 310 to 320. A value with no entry comes back as hex text: 311 gives 0x137 and -1
// gives 0xffffffff.
std::string Lookup(const Entry* table, std::size_t size, std::int32_t value) {
  for (std::size_t i = 0; i < size; ++i)
    if (table[i].value == value) return table[i].name;
  char text[16];
  std::snprintf(text, sizeof text, "%#x", static_cast<unsigned>(value));
  return text;
}

const Entry kObjectTypes[26] = {
    {0, "NORVA_OT_DUMMY"},           {1, "NORVA_OT_MYCOMPUTER"},       {2, "NORVA_OT_FIXED_DRIVES"},
    {3, "NORVA_OT_REMOVABLE_DRIVES"}, {4, "NORVA_OT_REMOTE_DRIVES"},    {5, "NORVA_OT_DRIVE"},
    {6, "NORVA_OT_FOLDER"},          {7, "NORVA_OT_FILE"},             {8, "NORVA_OT_MEMORY"},
    {9, "NORVA_OT_STARTUP"},         {10, "NORVA_OT_MAI"},             {11, "NORVA_OT_SHARED_FOLDERS"},
    {12, "NORVA_OT_EXTERNAL_OBJ"},   {13, "NORVA_OT_EXTERNAL_OBJENUM"}, {14, "NORVA_OT_EXTERNAL_OBJOS"},
    {15, "NORVA_OT_CHECK_INTEGRITY"}, {16, "NORVA_OT_CHECK_INTEGRITY_DATA"}, {17, "NORVA_OT_SCRIPT"},
    {18, "NORVA_OT_WEBTRAFFIC"},     {19, "NORVA_OT_MAILTRAFFIC"},     {20, "NORVA_OT_URL"},
    {21, "NORVA_OT_FS_OBJECT"},      {22, "NORVA_OT_NETAPPFILER"},     {23, "NORVA_OT_BUDDY"},
    {24, "NORVA_OT_SELFMEMORY"},     {25, "NORVA_OT_ACTIVE_THREATS"},
};
const Entry kScanTypes[4] = {{0, "SCAN_TYPE_ALL_INFECTABLE"},
                             {1, "SCAN_TYPE_ALL"},
                             {2, "SCAN_TYPE_BY_MASK"},
                             {3, "SCAN_TYPE_ALL_INFECTABLE_EXT"}};
const Entry kDetectTypes[12] = {{300, "CC_DT_ANY"},      {301, "CC_DT_UNDEFINED"}, {302, "CC_DT_VIRWARE"},
                                {303, "CC_DT_TROJWARE"}, {304, "CC_DT_MALWARE"},   {305, "CC_DT_ADWARE"},
                                {306, "CC_DT_PORNWARE"}, {307, "CC_DT_RISKWARE"},  {308, "CC_DT_XFILES"},
                                {309, "CC_DT_SOFTWARE"}, {310, "CC_DT_UNDETECT"},  {320, "CC_DT_VULNERABILITY"}};
const Entry kCertainties[4] = {{450, "CC_DS_ANY"}, {451, "CC_DS_SURE"}, {452, "CC_DS_WARNING"}, {453, "CC_DS_SUSPICION"}};
const Entry kActions[8] = {{0, "ACT_INFACT_SKIP"},       {1, "ACT_INFACT_ASK"},    {2, "ACT_INFACT_REPONLY"},
                           {3, "ACT_INFACT_DISINF"},     {4, "ACT_INFACT_DELETE"}, {5, "ACT_INFACT_RECOMENDED"},
                           {6, "ACT_INFACT_QUARANTINE"}, {7, "ACT_INFACT_POSTPONE"}};
const Entry kHsmActions[3] = {{0, "ScanEntireFile"}, {1, "ScanResidentPortion"}, {2, "Skip"}};
const Entry kHsmClientTypes[3] = {{0, "Unknown"}, {1, "UsesReparsePoints"}, {2, "UsesExtendedAttributes"}};
const Entry kAccessModes[5] = {{0, "SCAN_MODE_ON_ACCESS"},
                               {1, "SCAN_MODE_ON_MODIFY"},
                               {2, "SCAN_MODE_ON_EXECUTE"},
                               {3, "SCAN_MODE_ON_OPEN"},
                               {4, "SCAN_MODE_ON_SMART"}};

}  // namespace component::names

// --- Rules and records -----------------------------------------------------------

namespace CLTASK {

// Copies both levels, the type entries and the certainties below them, and keeps their order
// because FindAction takes the first match. RemoveAll runs before other is read, so other must be
// a different container.
void CActionsContainer::CopyFrom(const CActionsContainer& other) {
  RemoveAll();
  for (const CActionOnDetectType* type : other) {
    auto copy = std::make_unique<CActionOnDetectType>();
    copy->detect_type = type->detect_type;
    for (const CActionOnDetectCertainty* c : type->certainties) copy->certainties.Push(new CActionOnDetectCertainty(*c));
    Push(std::move(copy));
  }
}

// Works field by field, so a field added to ObjectOptions has to be added here too or copies will
// lose it.
void ObjectOptions::CopyFrom(const ObjectOptions& other) {
  scan_type = other.scan_type;
  content_bits = other.content_bits;
  flags = other.flags;
  hsm_action = other.hsm_action;
  hsm_recently_touched = other.hsm_recently_touched;
  hsm_no_recall = other.hsm_no_recall;
  hsm_touched_days = other.hsm_touched_days;
  actions.CopyFrom(other.actions);
  enable_delete_archives = other.enable_delete_archives;
  size_limit = other.size_limit;
  time_limit = other.time_limit;
  include_masks = other.include_masks;
  exclude_masks = other.exclude_masks;
  exclude_verdicts = other.exclude_verdicts;
  exclude_process_names = other.exclude_process_names;
  scan_unchanged = other.scan_unchanged;
  content = other.content ? std::make_unique<ContentFlags>(*other.content) : nullptr;
  use_emulation = other.use_emulation;
  emulation_level = other.emulation_level;
  signature_verification = other.signature_verification;
}

// Relies on external_object starting out null, since the assignment calls SetExternalObject, which
// releases whatever the field holds.
CObjectToScan::CObjectToScan(const CObjectToScan& other) { *this = other; }

CObjectToScan& CObjectToScan::operator=(const CObjectToScan& other) {
  if (this == &other) return *this;
  process = other.process;
  object_type = other.object_type;
  object_name = other.object_name;
  SetExternalObject(other.external_object);
  options = other.options;
  object_uid = other.object_uid;
  use_masks = other.use_masks;
  use_streams = other.use_streams;
  use_checker = other.use_checker;
  use_checker_in_archives = other.use_checker_in_archives;
  use_task_restoration = other.use_task_restoration;
  data = other.data;
  final_value = other.final_value;
  return *this;
}

CObjectToScan::~CObjectToScan() { SetExternalObject(nullptr); }

// Takes the new reference before dropping the old one. If the same object is set again while this
// holds its only reference, the count goes 1, 2, 1 and does not touch 0. Null clears the field,
// which is how the destructor gives its reference back.
void CObjectToScan::SetExternalObject(ITUNKN::IVUnknown* object) {
  if (object) object->AddRef();
  if (external_object) external_object->Release();
  external_object = object;
}

// Copies what the task kinds have in common, for the Clone methods to build on. objects is emptied
// before other is read, so a task must not be copied onto itself.
void CProtectionTask::CopyBaseFrom(const CProtectionTask& other) {
  objects.RemoveAll();
  for (const CObjectToScan* rule : other.objects) objects.Push(new CObjectToScan(*rule));
  hsm_enabled = other.hsm_enabled;
  hsm_client_type = other.hsm_client_type;
  reparse_tags = other.reparse_tags;
  trusted.reset();
  if (other.trusted) {
    trusted = std::make_unique<CTrustedZoneHolder>();
    if (other.trusted->zone) {
      trusted->zone = std::make_unique<CTrustedZoneObjectsContainer>();
      for (const CTrustedZoneObject* o : *other.trusted->zone) trusted->zone->Push(new CTrustedZoneObject(*o));
    }
    if (other.trusted->processes) {
      trusted->processes = std::make_unique<CLCORE::CTrustedProcesses>();
      for (const auto* p : *other.trusted->processes) trusted->processes->Push(new CLCORE::CTrustedProcessObject(*p));
    }
  }
}

std::unique_ptr<CProtectionTask> CProtectionTask::Clone() const {
  auto copy = std::make_unique<CProtectionTask>();
  copy->CopyBaseFrom(*this);
  return copy;
}

}  // namespace CLTASK

namespace {
// Gives the target its own copy of the list, with new items in the same order, or null if the
// source is null.
template <typename T>
void CopyList(std::unique_ptr<T>& to, const std::unique_ptr<T>& from) {
  to.reset();
  if (!from) return;
  to = std::make_unique<T>();
  for (const auto* item : *from) to->Push(new std::remove_cv_t<std::remove_pointer_t<decltype(item)>>(*item));
}
}  // namespace

std::unique_ptr<CLTASK::CProtectionTask> CLSCRTASK::CSCRProtectionTask::Clone() const {
  auto copy = std::make_unique<CSCRProtectionTask>();
  copy->CopyBaseFrom(*this);
  return copy;
}

// Each task kind overrides Clone to keep its own type behind the base pointer. The fields it adds
// must be listed here, as CopyBaseFrom knows only the base ones.
std::unique_ptr<CLTASK::CProtectionTask> CLODSTASK::CODSProtectionTask::Clone() const {
  auto copy = std::make_unique<CODSProtectionTask>();
  copy->CopyBaseFrom(*this);
  copy->use_task_counter = use_task_counter;
  copy->second_word = second_word;
  copy->max_system_busy_level = max_system_busy_level;
  copy->max_cpu_busy_level = max_cpu_busy_level;
  copy->not_deletable_processes = not_deletable_processes;
  return copy;
}

std::unique_ptr<CLTASK::CProtectionTask> CLTMTASK::CTMProtectionTask::Clone() const {
  auto copy = std::make_unique<CTMProtectionTask>();
  copy->CopyBaseFrom(*this);
  copy->anti_phishing = anti_phishing;
  copy->anti_phishing_database = anti_phishing_database;
  return copy;
}

std::unique_ptr<CLTASK::CProtectionTask> CLOASTASK::COASProtectionTask::Clone() const {
  auto copy = std::make_unique<COASProtectionTask>();
  copy->CopyBaseFrom(*this);
  copy->access_mode = access_mode;
  copy->scan_backup_access = scan_backup_access;
  copy->use_trusted_processes = use_trusted_processes;
  CopyList(copy->trusted_processes, trusted_processes);
  copy->use_banned_entities = use_banned_entities;
  CopyList(copy->banned_entities, banned_entities);
  copy->use_trusted_entities = use_trusted_entities;
  CopyList(copy->trusted_entities, trusted_entities);
  copy->field_60 = field_60;
  copy->intercept = intercept;
  return copy;
}

CObjectAccessInfo::CObjectAccessInfo(const CObjectAccessInfo& other) { *this = other; }

CObjectAccessInfo& CObjectAccessInfo::operator=(const CObjectAccessInfo& other) {
  if (this == &other) return *this;
  reserved1 = other.reserved1;
  process_id = other.process_id;
  session_id = other.session_id;
  reserved2 = other.reserved2;
  user_name = other.user_name;
  computer_name = other.computer_name;
  process_name = other.process_name;
  // creator is owned by its record, so the copy gets one of its own, or null when there is none.
  creator = other.creator ? std::make_unique<Creator>(*other.creator) : nullptr;
  return *this;
}

namespace CLSCAN {

CObjectContext::CObjectContext(const CObjectContext& other)
    : CLTASK::CObjectToScan(other), processing_result(other.processing_result) {
  CopyAccessInfo(other);
}

void CObjectContext::CopyAccessInfo(const CObjectContext& other) {
  access_info = other.access_info ? std::make_unique<CObjectAccessInfo>(*other.access_info) : nullptr;
}

// Picks one detect-type entry and looks for a certainty in that entry alone; later type entries
// are not tried if nothing in it fits. The result points into options.actions, so it is valid only
// while those stay unchanged, and null means that no action was found.
const CLTASK::CActionOnDetectCertainty* CObjectContext::FindAction(const cDetectObjectInfo& detection) const {
  const std::uint32_t type = component::records::MapDetectType(detection.detect_type);
  std::uint32_t certainty = component::records::MapCertainty(detection.certainty);
  // The first detect-type entry that names the type, or any type.
  const CLTASK::CActionOnDetectType* entry = nullptr;
  // Order decides: a CC_DT_ANY entry placed before a specific one hides it.
  for (const CLTASK::CActionOnDetectType* t : options.actions) {
    if (t->detect_type == type || t->detect_type == CLTASK::CC_DT_ANY) {
      entry = t;
      break;
    }
  }
  if (!entry) return nullptr;
  // Within it, the certainty or any certainty; a less certain detection falls
  // back to the next more certain level when it has no entry of its own.
  for (;;) {
    // With engine certainty 3 and a lone CC_DS_SURE entry, the search runs for suspicion, then
    // warning, then sure, and returns that entry. The steps go one way, so a sure detection does
    // not get the action of a warning entry.
    for (const CLTASK::CActionOnDetectCertainty* c : entry->certainties)
      if (c->certainty == certainty || c->certainty == CLTASK::CC_DS_ANY) return c;
    if (certainty == CLTASK::CC_DS_SUSPICION) certainty = CLTASK::CC_DS_WARNING;
    else if (certainty == CLTASK::CC_DS_WARNING) certainty = CLTASK::CC_DS_SURE;
    else return nullptr;
  }
}

}  // namespace CLSCAN

namespace component::records {

// Codes without a case become CC_DT_UNDEFINED, not CC_DT_ANY, so in FindAction they fit only an
// entry for undefined or one for any type.
std::uint32_t MapDetectType(std::uint32_t engine_type) {
  switch (engine_type) {
    case 0: return CLTASK::CC_DT_UNDEFINED;
    case 1: return CLTASK::CC_DT_VIRWARE;
    case 2: return CLTASK::CC_DT_TROJWARE;
    case 3: return CLTASK::CC_DT_MALWARE;
    case 4: return CLTASK::CC_DT_ADWARE;
    case 5: return CLTASK::CC_DT_PORNWARE;
    case 6: return CLTASK::CC_DT_RISKWARE;
    case 20: return CLTASK::CC_DT_XFILES;
    case 21: return CLTASK::CC_DT_SOFTWARE;
    case 30: return CLTASK::CC_DT_UNDETECT;
    case 60: return CLTASK::CC_DT_VULNERABILITY;
    default: return CLTASK::CC_DT_UNDEFINED;
  }
}

// Codes 2 and 4 both give CC_DS_WARNING. Zero and unknown codes give CC_DS_SURE, the level from
// which FindAction has no further fallback.
std::uint32_t MapCertainty(std::uint32_t engine_certainty) {
  switch (engine_certainty) {
    case 1: return CLTASK::CC_DS_SURE;
    case 2: return CLTASK::CC_DS_WARNING;
    case 3: return CLTASK::CC_DS_SUSPICION;
    case 4: return CLTASK::CC_DS_WARNING;
    default: return CLTASK::CC_DS_SURE;
  }
}

std::wstring UpperCase(const std::wstring& text) {
  std::wstring upper = text;
  for (wchar_t& c : upper) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
  return upper;
}

namespace {
bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }
// "/" and drive roots ("C:\", "C:/") keep their separator.
bool IsRoot(const std::wstring& name) {
  return name.size() == 1 ? IsSeparator(name[0]) : name.size() == 3 && name[1] == L':' && IsSeparator(name[2]);
}
// Removes one separator at most: "C:\temp\" becomes "C:\temp", while "C:\" and "/" stay, since
// without it they would no longer name the root.
std::wstring DropFinalSeparator(std::wstring name) {
  if (!name.empty() && IsSeparator(name.back()) && !IsRoot(name)) name.pop_back();
  return name;
}
}  // namespace

// A mask with a slash is matched against the whole path, one without against the last component
// alone. Thus "*.txt" fits "/home/a.txt", and "/home/tmp/" fits "/home/tmp" and what lies below
// it. The path itself is not converted, so it must come with forward slashes.
bool ObjectMaskMatches(std::string_view mask, std::string_view path) {
  std::string m(mask);
  // fnmatch would read a backslash as an escape, so it becomes a slash first; a mask therefore
  // cannot escape a wildcard.
  std::replace(m.begin(), m.end(), '\\', '/');
  while (m.size() > 1 && m.back() == '/') m.pop_back();
  if (m.empty()) return false;
  // Decided after the final slashes are gone, so "tmp/" counts as the bare name "tmp".
  const bool whole_path = m.find('/') != std::string::npos;
  std::string text(path);
  if (!whole_path) {
    const std::size_t slash = text.find_last_of('/');
    if (slash != std::string::npos) text.erase(0, slash + 1);
  }
  return ::fnmatch(m.c_str(), text.c_str(), FNM_PATHNAME | (whole_path ? FNM_LEADING_DIR : 0)) == 0;
}

bool ObjectMaskMatches(const std::wstring& mask, const std::wstring& path) {
  try {
    return ObjectMaskMatches(platform::text::ToUtf8(mask), platform::text::ToUtf8(path));
  } catch (const platform::text::ConversionError&) {
    return false;
  }
}

// Ignores case and sets no path flag, so an asterisk also spans slashes. An empty mask is refused
// first, as it would otherwise fit an empty name.
bool ThreatMaskMatches(std::string_view mask, std::string_view threat) {
  if (mask.empty()) return false;
  return ::fnmatch(std::string(mask).c_str(), std::string(threat).c_str(), FNM_CASEFOLD) == 0;
}

bool ThreatMaskMatches(const std::wstring& mask, const std::wstring& threat) {
  try {
    return ThreatMaskMatches(platform::text::ToUtf8(mask), platform::text::ToUtf8(threat));
  } catch (const platform::text::ConversionError&) {
    return false;
  }
}

std::wstring NormaliseRuleName(const std::wstring& name) { return DropFinalSeparator(name); }

std::wstring NormaliseFolderMask(const std::wstring& mask) { return DropFinalSeparator(mask); }

std::wstring NormaliseProcessPath(const std::wstring& path) {
  std::wstring result = path;
  for (wchar_t& c : result)
    if (c == L'\\') c = L'/';
  return result;
}

// Builds a CSCRProtectionTask whatever kind of task the record is. objects stays empty here;
// PrepareRule handles rules one at a time.
std::unique_ptr<CLTASK::CProtectionTask> CopyForComponent(const CLTASK::CProtectionTask& record) {
  auto copy = std::make_unique<CLSCRTASK::CSCRProtectionTask>();
  copy->hsm_enabled = record.hsm_enabled;
  copy->hsm_client_type = record.hsm_client_type;
  copy->reparse_tags = record.reparse_tags;
  if (record.trusted) {
    copy->trusted = std::make_unique<CLTASK::CTrustedZoneHolder>();
    if (record.trusted->zone) {
      copy->trusted->zone = std::make_unique<CLTASK::CTrustedZoneObjectsContainer>();
      for (const CLTASK::CTrustedZoneObject* o : *record.trusted->zone) {
        // Starts from a blank object and sets type, masks and verdicts, so a new field would have
        // to be carried over here. Only folder masks lose a final separator.
        auto n = std::make_unique<CLTASK::CTrustedZoneObject>();
        n->object_type = o->object_type;
        for (const std::wstring& mask : o->masks.Entries())
          n->masks.Append(o->object_type == CLTASK::NORVA_OT_FOLDER ? NormaliseFolderMask(mask) : mask);
        for (const std::wstring& verdict : o->verdicts.Entries()) n->verdicts.Append(UpperCase(verdict));
        copy->trusted->zone->Push(std::move(n));
      }
    }
    if (record.trusted->processes) {
      copy->trusted->processes = std::make_unique<CLCORE::CTrustedProcesses>();
      for (const CLCORE::CTrustedProcessObject* p : *record.trusted->processes) {
        auto n = std::make_unique<CLCORE::CTrustedProcessObject>(*p);
        n->path = NormaliseProcessPath(p->path);
        copy->trusted->processes->Push(std::move(n));
      }
    }
  }
  return copy;
}

// Makes a context of its own and leaves the rule untouched. The excluded verdicts go into a new
// list because Append can only add to one.
std::unique_ptr<CLSCAN::CObjectContext> PrepareRule(const CLTASK::CObjectToScan& rule) {
  auto context = std::make_unique<CLSCAN::CObjectContext>(rule);
  context->object_name = NormaliseRuleName(rule.object_name);
  CMultiString verdicts;
  for (const std::wstring& v : rule.options.exclude_verdicts.Entries()) verdicts.Append(UpperCase(v));
  context->options.exclude_verdicts = verdicts;
  return context;
}

bool IsGloballyTrustedObject(const CLTASK::CTrustedZoneHolder* trusted, const std::wstring& name) {
  if (!trusted || !trusted->zone) return false;
  for (const CLTASK::CTrustedZoneObject* zone : *trusted->zone) {
    // An entry with verdicts is limited to those threats and cannot make the object trusted as a
    // whole, so it is skipped.
    if (zone->verdicts.Count() != 0) continue;
    for (const std::wstring& mask : zone->masks.Entries())
      if (ObjectMaskMatches(mask, name)) return true;
  }
  return false;
}

}  // namespace component::records
