/*
 * Translates the settings of protection and scan tasks into the records that scan components read.
 * The parameter builders make CObjectToScan rules, copy limits, masks and actions into their
 * options and push them onto record.objects; the context builders add exclusions and related
 * switches. Setting values pass through the tables in scanparams, and a value without a row raises
 * SettingsError, which can leave a record partly filled. File rules share ApplyScanSettings and
 * traffic rules ApplyTrafficBase; both add to bits their callers set earlier, so the order of
 * calls around them matters.
 */
#include "wp/scanparamstranslator.h"

#include <memory>
#include <optional>
#include <span>

#include "norvademand/avstream.h"
#include "wp/errors.h"

namespace Tarsk::WP {
namespace S = Tarsk::Settings;

namespace {

constexpr const char kSource[] = "wp\\scanparamstranslator";

// from is the value found in the settings, to the value written into the record.
struct Pair {
  std::int32_t from;
  std::uint32_t to;
};

// A value table with the message and line it reports an unknown value with.
struct Table {
  std::span<const Pair> pairs;
  const char* message;
  std::uint32_t line;
};

// Searches in table order and takes the first match; there is no default. With kOdsActions, 4
// gives 2, while 6 has no row and throws.
std::uint32_t Translate(const Table& table, std::int32_t value) {
  for (const Pair& p : table.pairs)
    if (p.from == value) return p.to;
  throw SettingsError(SettingsErrorCode::kUnknownValue, kSource, table.line, table.message);
}

constexpr Pair kVerdicts[] = {{1, 301}, {2, 302}, {3, 303}, {4, 304}, {5, 305}, {6, 306}, {7, 307}, {8, 320}};
constexpr Pair kCertainties[] = {{0, 450}, {1, 451}, {2, 452}};
// Of the ODS, OAS and mail tables only this one has a row for 8; the mail table ends at 5. An
// action accepted for one task can therefore throw for another.
constexpr Pair kOdsActions[] = {{1, 3}, {2, 4}, {3, 5}, {4, 2}, {5, 6}, {7, 0}, {8, 7}};
constexpr Pair kOasActions[] = {{1, 3}, {2, 4}, {3, 5}, {4, 2}, {5, 6}, {7, 0}};
constexpr Pair kMailActions[] = {{1, 3}, {2, 4}, {3, 5}, {4, 2}, {5, 6}};
constexpr Pair kWebActions[] = {{1, 9}, {2, 0}, {3, 6}};
constexpr Pair kScriptActions[] = {{1, 0}, {2, 2}};
constexpr Pair kScanTypes[] = {{1, 1}, {2, 0}, {3, 3}, {4, 2}};
constexpr Pair kAccessTypes[] = {{1, 4}, {2, 3}, {3, 0}, {4, 2}};
// Levels 1 and 2 both become 1 on access, and 3 becomes 10, where the other tasks use 50.
constexpr Pair kOasHeuristics[] = {{1, 1}, {2, 1}, {3, 10}};
constexpr Pair kHeuristics[] = {{1, 1}, {2, 10}, {3, 50}};
// The same settings number can differ between area tables: 8 becomes 9 here but 21 in kOasAreas,
// and 11 becomes 21 here but 20 in kTrustedZoneTypes. A value must go through the table of its own
// task.
constexpr Pair kOdsAreas[] = {{1, 1}, {2, 5}, {3, 6},  {4, 7},   {5, 2},   {6, 3},   {7, 4},
                              {8, 9}, {9, 8}, {10, 11}, {11, 21}, {12, 15}, {13, 16}, {14, 25}};
constexpr Pair kOasAreas[] = {{1, 1}, {2, 5}, {3, 6}, {4, 7}, {5, 2}, {6, 3}, {7, 4}, {8, 21}};
constexpr Pair kTrustedZoneTypes[] = {{1, 1}, {2, 5}, {3, 6}, {4, 7}, {5, 2},  {6, 3},
                                      {7, 4}, {8, 9}, {9, 8}, {10, 11}, {11, 20}};
constexpr Pair kHsmActions[] = {{1, 0}, {2, 1}, {3, 2}};
// 1 and 2 share type 0; BuildOnDemandContext tells them apart through hsm_enabled.
constexpr Pair kHsmClients[] = {{1, 0}, {2, 0}, {3, 1}, {4, 2}};

using ActionTable = std::uint32_t (*)(std::int32_t);

// The effective value of a settings field, or a plain value as it is.
template <class T>
const T& Eff(const S::SettingField<T>& field) {
  return field.Effective();
}
// Overload resolution prefers the SettingField version where it fits, as the more specialised one.
// This one returns a reference to its argument, so the result must not outlive the value passed
// in.
template <class T>
const T& Eff(const T& value) {
  return value;
}

constexpr std::uint32_t kAllOnes = 0xFFFFFFFFu;

namespace flag = CLTASK::object_flags;
namespace content = CLTASK::content_flags;
// Bit 8 of a my-computer rule: shared folders.
constexpr std::uint32_t kSharedFolders = 0x100;

std::unique_ptr<CLTASK::CActionOnDetectType> ActionsFor(std::uint32_t verdict) {
  auto type = std::make_unique<CLTASK::CActionOnDetectType>();
  type->detect_type = verdict;
  return type;
}

void AddCertainty(CLTASK::CActionOnDetectType& type, std::uint32_t certainty, std::uint32_t first,
                  std::uint32_t second) {
  type.certainties.Push(new CLTASK::CActionOnDetectCertainty{certainty, first, second});
}

// Verdict 300 with 451 for infected objects and 452, 453 for suspicious ones.
void AddDefaultActions(CLTASK::ObjectOptions& options, std::uint32_t infected1, std::uint32_t infected2,
                       std::uint32_t suspicious1, std::uint32_t suspicious2) {
  auto type = ActionsFor(CLTASK::CC_DT_ANY);
  AddCertainty(*type, CLTASK::CC_DS_SURE, infected1, infected2);
  AddCertainty(*type, CLTASK::CC_DS_WARNING, suspicious1, suspicious2);
  AddCertainty(*type, CLTASK::CC_DS_SUSPICION, suspicious1, suspicious2);
  options.actions.Push(std::move(type));
}

// Makes one detect type per verdict and one certainty per entry in it. The table is the action
// table of the calling task, so an ActionType may pass for one task and throw for another; a throw
// comes before that verdict is pushed.
template <class List>
void AddAdvancedActions(CLTASK::ObjectOptions& options, const List& verdicts, ActionTable table) {
  for (const auto& verdict : verdicts) {
    auto type = ActionsFor(scanparams::Verdict(verdict->Verdict));
    for (const auto& entry : verdict->Actions)
      AddCertainty(*type, scanparams::Certainty(entry->DetectCertainty), table(entry->FirstAction.ActionType),
                   table(entry->SecondAction.ActionType));
    options.actions.Push(std::move(type));
  }
}

std::uint32_t ContentBit(bool on, std::uint32_t bit) { return on ? bit : 0; }

// The scan settings block of an area (plain values for the file monitor,
// settings fields for the on-demand and quarantine scans) into a rule.
template <class Block>
void ApplyScanSettings(const Block& s, CLTASK::CObjectToScan& object, ActionTable actions,
                       scanparams::ScanTypeOf scanTypeOf, std::uint32_t onDemandMarker) {
  CLTASK::ObjectOptions& o = object.options;
  const std::int32_t scanType = Eff(s.ScanType);
  o.scan_type = scanparams::ScanType(scanType, scanTypeOf);
  // Extension masks matter only with scan type 4, which is translated to 2; with other types the
  // configured masks are not copied.
  if (scanType == 4)
    for (const std::wstring& mask : Eff(s.ScanExtensionMasks)) o.include_masks.Append(mask);

  // Flags are added, not assigned, because the area builders may have set kFiles already.
  if (Eff(s.ScanSectors)) o.flags |= flag::kSectors;
  if (Eff(s.ScanStreams)) o.flags |= flag::kStreams;
  // A block counts as on-demand when it has ScanSubfolders; this selects the fields that the file
  // monitor's block need not have. Renaming that member would turn the test false and drop those
  // branches without a compile error.
  constexpr bool kOnDemandBlock = requires(const Block& b) { b.ScanSubfolders; };
  if constexpr (kOnDemandBlock) {
    // The setting is inverted: the flag is set when subfolders are not wanted.
    if (!Eff(s.ScanSubfolders)) o.flags |= flag::kNotRecursive;
    if (Eff(s.ScanSubfiles)) o.flags |= flag::kFirstLevelFilesOnly;
  }

  // Assigned, so earlier content bits are replaced. kCodeAnalyzer is set whatever the settings
  // say.
  o.content_bits = ContentBit(Eff(s.ScanArchived), content::kArchived) |
                   ContentBit(Eff(s.ScanSfxArchived), content::kSfxArchives) |
                   ContentBit(Eff(s.ScanMailBases), content::kMailBases) |
                   ContentBit(Eff(s.ScanPlainMail), content::kPlainMail) |
                   ContentBit(Eff(s.ScanPacked), content::kPacked) | ContentBit(Eff(s.ScanOle), content::kOle) |
                   content::kCodeAnalyzer;
  // A limit that is switched off travels as 0, even if a number is still configured.
  o.time_limit = Eff(s.UseTimeLimit) ? Eff(s.TimeLimit) : 0;
  o.size_limit = Eff(s.UseSizeLimit) ? Eff(s.SizeLimit) : 0;
  o.scan_unchanged = Eff(s.ScanOnlyNewAndChangedFiles) ? 0 : 1;

  // A class of compound objects is opened by the engine only when its mode is 1.
  auto modeBit = [](bool on, std::int32_t mode, std::uint32_t bit) { return on && mode == 1 ? bit : 0; };
  // Narrower than content_bits: with ScanArchived on and ScanArchivedMode 2, kArchived is in
  // content_bits but not in modes->flags.
  auto modes = std::make_unique<CLTASK::ContentFlags>();
  modes->first = o.scan_type;
  modes->flags = modeBit(Eff(s.ScanArchived), Eff(s.ScanArchivedMode), content::kArchived) |
                 modeBit(Eff(s.ScanSfxArchived), Eff(s.ScanSfxArchivedMode), content::kSfxArchives) |
                 modeBit(Eff(s.ScanMailBases), Eff(s.ScanMailBasesMode), content::kMailBases) |
                 modeBit(Eff(s.ScanPlainMail), Eff(s.ScanPlainMailMode), content::kPlainMail) |
                 modeBit(Eff(s.ScanPacked), Eff(s.ScanPackedMode), content::kPacked) |
                 modeBit(Eff(s.ScanOle), Eff(s.ScanOleMode), content::kOle) | content::kCodeAnalyzer;
  o.content = std::move(modes);
  o.signature_verification = Eff(s.UseMicrosoftSignChecking) ? 1 : 0;

  if constexpr (kOnDemandBlock) {
    const S::ScanHSMOptions& hsm = Eff(s.ScanHSMOptions);
    o.hsm_action = scanparams::HsmAction(hsm.ActionType);
    o.hsm_recently_touched = hsm.ScanRecentlyTouched ? 1 : 0;
    o.hsm_no_recall = hsm.ScanNoRecall ? 1 : 0;
    o.hsm_touched_days = hsm.TouchedInDays;
  }

  // The two forms exclude each other: with advanced actions on, the four simple action settings
  // are not read.
  if (Eff(s.UseAdvancedActions)) {
    AddAdvancedActions(o, Eff(s.AdvancedActions), actions);
  } else {
    AddDefaultActions(o, actions(Eff(s.InfectedFirstAction).ActionType), actions(Eff(s.InfectedSecondAction).ActionType),
                      actions(Eff(s.SuspiciousFirstAction).ActionType),
                      actions(Eff(s.SuspiciousSecondAction).ActionType));
  }

  // Flag and list go together; with the switch off, configured masks are neither flagged nor
  // copied.
  if (Eff(s.UseExcludeMasks)) {
    o.flags |= flag::kExcludeByMask;
    for (const std::wstring& mask : Eff(s.ExcludeMasks)) o.exclude_masks.Append(mask);
  }
  if (Eff(s.UseExcludeThreats)) {
    o.flags |= flag::kExcludeByVerdict;
    for (const std::wstring& threat : Eff(s.ExcludeThreats)) o.exclude_verdicts.Append(threat);
  }

  // The two checker switches travel as all ones when on; the word after them stays 0.
  object.use_checker = Eff(s.UseVUdizovi) ? kAllOnes : 0;
  object.use_streams = Eff(s.UseDAzizo) ? kAllOnes : 0;
  object.use_checker_in_archives = 0;
  // Callers pass 1 for the on-demand scan, 0 for on-access and quarantine.
  object.use_task_restoration = onDemandMarker;
}

// The include argument becomes process: 1 for an object to scan, 0 for one to leave out. Options
// keep their defaults, which is all an excluded area gets.
std::unique_ptr<CLTASK::CObjectToScan> NewObject(std::uint32_t type, const std::wstring& path, bool include) {
  auto object = std::make_unique<CLTASK::CObjectToScan>();
  object->process = include ? 1 : 0;
  object->object_type = type;
  object->object_name = path;
  return object;
}

// The 16-byte protocol block of a traffic monitor's object.
void SetProtocolBlock(CLTASK::CObjectToScan& object, std::uint32_t first, std::uint32_t second) {
  // Bytes 0 to 3 hold first and 4 to 7 second, lowest byte first; bytes 8 to 15 stay 0. With first
  // 28 and second 3, byte 0 is 0x1C and byte 4 is 0x03.
  object.data.assign(16, 0);
  for (int i = 0; i < 4; ++i) {
    object.data[i] = static_cast<std::uint8_t>(first >> (8 * i));
    object.data[4 + i] = static_cast<std::uint8_t>(second >> (8 * i));
  }
}

// What both traffic monitors write from their common block.
void ApplyTrafficBase(const S::TrafficMonitorBaseSettings& base, CLTASK::CObjectToScan& object) {
  CLTASK::ObjectOptions& o = object.options;
  // Adds to the bits the caller has set; a caller that assigns content_bits must do so before this
  // call, or these bits are lost.
  o.content_bits |= ContentBit(Eff(base.ScanPacked), content::kPacked) |
                    ContentBit(Eff(base.ScanSfxArchived), content::kSfxArchives) |
                    ContentBit(Eff(base.ScanOle), content::kOle) | content::kCodeAnalyzer;
  object.use_task_restoration = 0;
  const std::int32_t scanType = Eff(base.ScanType);
  o.scan_type = scanparams::ScanType(scanType, scanparams::ScanTypeOf::kTrafficMonitor);
  if (scanType == 4)
    for (const std::wstring& mask : Eff(base.ScanExtensionMasks)) o.include_masks.Append(mask);
  o.time_limit = Eff(base.UseTimeLimit) ? Eff(base.TimeLimit) : 0;
  object.use_checker = 0;
  object.use_streams = 0;
}

// The level is translated even when use is false, so an unknown level raises SettingsError
// although the analyzer is off.
void SetHeuristics(CLTASK::CObjectToScan& object, bool use, std::uint32_t taskType, std::int32_t level) {
  object.options.use_emulation = use ? 1 : 0;
  object.options.emulation_level = scanparams::HeuristicLevel(taskType, level);
}

}  // namespace

// ---- value tables -------------------------------------------------------------

namespace scanparams {

std::uint32_t Verdict(std::int32_t v) { return Translate({kVerdicts, "unknown verdict type specified", 1355}, v); }
std::uint32_t Certainty(std::int32_t v) {
  return Translate({kCertainties, "unknown certainty type specified", 1312}, v);
}
std::uint32_t OnDemandAction(std::int32_t v) {
  return Translate({kOdsActions, "unknown ODS action type specified", 1226}, v);
}
std::uint32_t OnAccessAction(std::int32_t v) {
  return Translate({kOasActions, "unknown OAS action type specified", 1262}, v);
}
std::uint32_t MailAction(std::int32_t v) {
  return Translate({kMailActions, "unknown TM::Mail action type specified", 1188}, v);
}
std::uint32_t WebAction(std::int32_t v) {
  return Translate({kWebActions, "unknown TM::Web action type specified", 1156}, v);
}
std::uint32_t ScriptAction(std::int32_t v) {
  return Translate({kScriptActions, "unknown SC action type specified", 1286}, v);
}
// The result does not depend on the task, since kScanTypes serves all three; task only selects the
// error that is raised.
std::uint32_t ScanType(std::int32_t v, ScanTypeOf task) {
  switch (task) {
    case ScanTypeOf::kOnAccess: return Translate({kScanTypes, "unknown OAS scan type specified", 539}, v);
    case ScanTypeOf::kOnDemand: return Translate({kScanTypes, "unknown ODS scan type specified", 987}, v);
    case ScanTypeOf::kTrafficMonitor: break;
  }
  return Translate({kScanTypes, "unknown TrafMon scan type specified", 944}, v);
}
std::uint32_t AccessType(std::int32_t v) {
  return Translate({kAccessTypes, "unknown access type specified", 487}, v);
}
// Level 2 becomes 1 for task type 4097 but 10 for 4098, 8193 and 8194. A different task type
// throws whatever the level.
std::uint32_t HeuristicLevel(std::uint32_t taskType, std::int32_t v) {
  switch (taskType) {
    case 4097: return Translate({kOasHeuristics, "unknown heuristic analyzer level specified", 71}, v);
    case 4098:
    case 8193:
    case 8194: return Translate({kHeuristics, "unknown heuristic analyzer level specified", 89}, v);
    default: throw SettingsError(SettingsErrorCode::kUnknownValue, kSource, 95, "unsupported task type specified");
  }
}
std::uint32_t OnDemandAreaType(std::int32_t v) {
  return Translate({kOdsAreas, "unknown ODS scan area type specified", 1613}, v);
}
std::uint32_t OnAccessAreaType(std::int32_t v) {
  return Translate({kOasAreas, "unknown OAS scan area type specified", 1657}, v);
}
std::uint32_t TrustedZoneObjectType(std::int32_t v) {
  return Translate({kTrustedZoneTypes, "unknown scan area type specified", 47}, v);
}
std::uint32_t HsmAction(std::int32_t v) { return Translate({kHsmActions, "unknown scan HSM action specified", 1683}, v); }
std::uint32_t HsmClientType(std::int32_t v) {
  return Translate({kHsmClients, "unknown HSM client type specified", 1712}, v);
}

}  // namespace scanparams

// ---- trusted zone ---------------------------------------------------------------

void BuildTrustedZone(const S::RecordList<S::TrustedZoneSettings::ExclusionRule>& rules, TrustedZoneFor kind,
                      CLTASK::CProtectionTask& record) {
  // An existing holder is kept, so its processes survive, while its zone is replaced rather than
  // extended. A second call on the same record therefore discards the rules of the first.
  if (!record.trusted) record.trusted = std::make_unique<CLTASK::CTrustedZoneHolder>();
  record.trusted->zone = std::make_unique<CLTASK::CTrustedZoneObjectsContainer>();
  for (const auto& rule : rules) {
    const bool applies = kind == TrustedZoneFor::kFileMonitor    ? rule->ApplyForFileMonitor
                         : kind == TrustedZoneFor::kOnDemandScan ? rule->ApplyForOnDemandScan
                                                                  : rule->ApplyForScriptChecker;
    if (!rule->Enabled || !applies) continue;
    // A switch that is on with an empty list counts as off.
    const bool masks = rule->UseThreatNameMasks && !rule->ThreatNameMasks.empty();
    // What a rule covers: its own list if that is in use and not empty; otherwise, when it has
    // threat masks, one catch-all entry. With neither, the rule is skipped, since it names nothing
    // to exclude.
    S::RecordList<S::TrustedZoneSettings::ExclusionRule::Object> objects;
    if (rule->UseObjects && !rule->Objects.empty()) {
      objects = rule->Objects;
    } else if (masks) {
      objects.push_back(S::TrustedZoneSettings::ExclusionRule::Object{1, {}});  // every object
    } else {
      continue;
    }
    // Each object becomes an entry of its own carrying all masks of the rule: two objects and
    // three masks give two entries with three verdicts each.
    for (const auto& object : objects) {
      auto zone = std::make_unique<CLTASK::CTrustedZoneObject>();
      zone->object_type = scanparams::TrustedZoneObjectType(object->Type);
      zone->masks.Append(object->Path);
      if (masks)
        for (const std::wstring& mask : rule->ThreatNameMasks) zone->verdicts.Append(mask);
      record.trusted->zone->Push(std::move(zone));
    }
  }
}

// ---- real-time file protection ------------------------------------------------------

void BuildOnAccessParameters(const S::OasSettings& settings, CLOASTASK::COASProtectionTask& record) {
  record.access_mode = scanparams::AccessType(Eff(settings.ScanByAccessType));
  record.objects.RemoveAll();
  bool fixed = true, removable = true, network = true;  // kinds not listed as areas of their own
  // Held back until all areas are read, because a drive kind listed as an area of its own must be
  // taken out of this rule. The record ends up with the other areas first, then this rule, then
  // the excluded areas.
  std::unique_ptr<CLTASK::CObjectToScan> myComputer;
  for (const auto& area : Eff(settings.ScanScope)) {
    const std::uint32_t type = scanparams::OnAccessAreaType(area->AreaType);
    // Compares the settings value, not the translated type: fixed drives are 5 here, although type
    // holds 2 for them.
    if (area->AreaType == 5) fixed = false;
    if (area->AreaType == 6) removable = false;
    if (area->AreaType == 7) network = false;
    auto object = NewObject(type, area->AreaName, true);
    object->options.flags |= flag::kFiles;
    ApplyScanSettings(area->ScanSettings, *object, &scanparams::OnAccessAction, scanparams::ScanTypeOf::kOnAccess, 0);
    SetHeuristics(*object, Eff(settings.UseHeuristicAnalyzer), 4097, Eff(settings.HeuristicAnalyzerLevel));
    if (type == CLTASK::NORVA_OT_MYCOMPUTER)
      myComputer = std::move(object);  // a later one replaces it
    else
      record.objects.Push(std::move(object));
  }
  if (myComputer) {
    // With area 5 listed, fixed is false: the rule gets kRemovableDrives and kNetworkDrives but
    // not kFixedDrives, which the separate rule covers with its own settings.
    std::uint32_t& f = myComputer->options.flags;
    f &= ~(flag::kMemory | flag::kStartupObjects | kSharedFolders);
    f = (f & ~(flag::kFixedDrives | flag::kRemovableDrives | flag::kNetworkDrives)) |
        (fixed ? flag::kFixedDrives : 0) | (removable ? flag::kRemovableDrives : 0) |
        (network ? flag::kNetworkDrives : 0);
    record.objects.Push(std::move(myComputer));
  }
  for (const auto& excluded : Eff(settings.ExcludedFromScanScope))
    record.objects.Push(NewObject(scanparams::OnAccessAreaType(excluded->AreaType), excluded->AreaName, false));
}

void BuildOnAccessContext(const S::OasTaskEnvironmentSettings& context, CLOASTASK::COASProtectionTask& record) {
  // No accessing parties come with the context: neither list is used.
  record.use_banned_entities = 0;
  record.banned_entities.reset();
  record.use_trusted_entities = 0;
  record.trusted_entities.reset();
  // Inverted: with TrustAllBackupReadOperations on, the word is 0.
  record.scan_backup_access = context.TrustAllBackupReadOperations ? 0 : 1;
  record.use_trusted_processes = context.TrustedProcessesEnabled ? 1 : 0;
  // Holder and zone are created before the early return, so the record has an empty zone rather
  // than none. The processes list is created only when the context has rules or processes.
  record.trusted = std::make_unique<CLTASK::CTrustedZoneHolder>();
  record.trusted->zone = std::make_unique<CLTASK::CTrustedZoneObjectsContainer>();
  if (context.ExclusionRules.empty() && context.TrustedProcesses.empty()) return;
  BuildTrustedZone(context.ExclusionRules, TrustedZoneFor::kFileMonitor, record);
  record.trusted->processes = std::make_unique<CLCORE::CTrustedProcesses>();
  for (const auto& process : context.TrustedProcesses) {
    if (!process->IsTrustedProcess) continue;
    auto trusted = std::make_unique<CLCORE::CTrustedProcessObject>();
    std::wstring path = process->ExecutePath;
    // "/usr/bin" and "tool" give "/usr/bin/tool". A folder already ending in a slash or backslash
    // gets no second one, and an empty folder leaves just the module name.
    if (!path.empty() && path.back() != L'/' && path.back() != L'\\') path += L'/';
    trusted->path = path + process->ExecuteModule;
    trusted->hash = process->ExecuteModuleHash;
    trusted->hash_kind = 2;
    record.trusted->processes->Push(std::move(trusted));
  }
}

// ---- on-demand scan ---------------------------------------------------------------------

void BuildOnDemandParameters(const S::OdsSettings& settings, CLODSTASK::CODSProtectionTask& record) {
  record.use_task_counter = 1;
  record.second_word = 0;
  // Works like the on-access builder with two differences: objects already in the record are kept,
  // and six kinds instead of three can be taken out of the my-computer rule.
  bool fixed = true, removable = true, network = true, memory = true, startup = true, shared = true;
  std::unique_ptr<CLTASK::CObjectToScan> myComputer;
  for (const auto& area : Eff(settings.ScanScope)) {
    const std::uint32_t type = scanparams::OnDemandAreaType(area->AreaType);
    // The cases are settings values: memory is 9 and startup objects 8, which the table crosses to
    // 8 and 9.
    switch (area->AreaType) {
      case 5: fixed = false; break;
      case 6: removable = false; break;
      case 7: network = false; break;
      case 9: memory = false; break;
      case 8: startup = false; break;
      case 10: shared = false; break;
      default: break;
    }
    auto object = NewObject(type, area->AreaName, true);
    // On demand, kFiles depends on ScanObjects; the on-access rules get it unconditionally.
    if (Eff(area->ScanSettings.ScanObjects)) object->options.flags |= flag::kFiles;
    SetHeuristics(*object, Eff(settings.UseHeuristicAnalyzer), 8193, Eff(settings.HeuristicAnalyzerLevel));
    ApplyScanSettings(area->ScanSettings, *object, &scanparams::OnDemandAction, scanparams::ScanTypeOf::kOnDemand, 1);
    if (type == CLTASK::NORVA_OT_MYCOMPUTER)
      myComputer = std::move(object);
    else
      record.objects.Push(std::move(object));
  }
  if (myComputer) {
    std::uint32_t& f = myComputer->options.flags;
    // Clears all six kinds, then adds those without an area of their own. With areas 5 and 9
    // listed, removable and network drives, startup objects and shared folders remain.
    f &= ~(flag::kFixedDrives | flag::kRemovableDrives | flag::kNetworkDrives | flag::kMemory |
           flag::kStartupObjects | kSharedFolders);
    f |= (fixed ? flag::kFixedDrives : 0) | (removable ? flag::kRemovableDrives : 0) |
         (network ? flag::kNetworkDrives : 0) | (memory ? flag::kMemory : 0) |
         (startup ? flag::kStartupObjects : 0) | (shared ? kSharedFolders : 0);
    record.objects.Push(std::move(myComputer));
  }
  for (const auto& excluded : Eff(settings.ExcludedFromScanScope))
    record.objects.Push(NewObject(scanparams::OnDemandAreaType(excluded->AreaType), excluded->AreaName, false));
}

void BuildOnDemandContext(const S::OdsTaskEnvironmentSettings& context, CLODSTASK::CODSProtectionTask& record) {
  BuildTrustedZone(context.ExclusionRules, TrustedZoneFor::kOnDemandScan, record);
  // Client 1 gives type 0 and disabled, 2 gives type 0 and enabled, 3 gives type 1 and enabled.
  const std::int32_t client = Eff(context.HSM.ActionType);
  record.hsm_client_type = scanparams::HsmClientType(client);
  record.hsm_enabled = client != 1 ? 1 : 0;
}

// ---- quarantine scan ------------------------------------------------------------------------

std::uint32_t BuildQuarantineScanParameters(const S::ScanQuarantineSettings& settings,
                                            CLODSTASK::CODSProtectionTask& record,
                                            const ObjectSystemFactory& makeSource) {
  record.use_task_counter = 1;
  record.second_word = 0;
  auto object = NewObject(CLTASK::NORVA_OT_EXTERNAL_OBJOS, {}, true);
  ApplyScanSettings(Eff(settings.ScanSettings), *object, &scanparams::OnDemandAction,
                    scanparams::ScanTypeOf::kOnDemand, 0);
  SetHeuristics(*object, Eff(settings.UseHeuristicAnalyzer), 8194, Eff(settings.HeuristicAnalyzerLevel));
  // An empty factory leaves the rule without an external object.
  if (makeSource) {
    const auto source = makeSource(Eff(settings.ScanAllObjects), Eff(settings.ScanObjects));
    object->SetExternalObject(source.get());
  }
  record.objects.Push(std::move(object));
  // The index of the rule just pushed: with two objects already in the record the result is 2. It
  // holds only while nothing before it is removed.
  return record.objects.Count() - 1;
}

// ---- application integrity check -------------------------------------------------------------

void BuildIntegrityCheckParameters(const S::CheckAppIntegritySettings& settings, CLODSTASK::CODSProtectionTask& record) {
  // Two rules with default options, one per path, added to whatever the record already holds.
  record.objects.Push(NewObject(CLTASK::NORVA_OT_CHECK_INTEGRITY, settings.AppFilesPath, true));
  record.objects.Push(NewObject(CLTASK::NORVA_OT_CHECK_INTEGRITY_DATA, settings.ZelkFilesPath, true));
}

// ---- script checking ------------------------------------------------------------------------

void BuildScriptCheckerParameters(const S::SCSettings& settings, CLSCRTASK::CSCRProtectionTask& record) {
  // Cleared first, so the record ends with exactly one object.
  record.objects.RemoveAll();
  auto object = NewObject(CLTASK::NORVA_OT_SCRIPT, {}, true);
  object->options.scan_type = CLTASK::SCAN_TYPE_ALL;
  object->options.content_bits = 0x7F;
  SetHeuristics(*object, Eff(settings.UseHeuristicAnalyzer), 4098, Eff(settings.HeuristicAnalyzerLevel));
  // One setting serves as first and second action for suspicious scripts; for infected ones
  // ACT_INFACT_REPONLY is fixed.
  const std::uint32_t suspicious = scanparams::ScriptAction(Eff(settings.SuspiciousScriptAction));
  AddDefaultActions(object->options, CLTASK::ACT_INFACT_REPONLY, CLTASK::ACT_INFACT_REPONLY, suspicious, suspicious);
  record.objects.Push(std::move(object));
}

void BuildScriptCheckerContext(const S::RecordList<S::TrustedZoneSettings::ExclusionRule>& rules,
                               CLSCRTASK::CSCRProtectionTask& record) {
  BuildTrustedZone(rules, TrustedZoneFor::kScriptChecker, record);
}

// ---- traffic monitors -----------------------------------------------------------------------

void BuildWebMonitorParameters(const S::WebTrafficMonitorSettings& settings, CLTMTASK::CTMProtectionTask& record) {
  // Comes before the protocol check, so anti-phishing is configured and old objects are removed
  // even if both protocols are off and no rule is built.
  record.anti_phishing = Eff(settings.EnableAntiPhishing) ? 1 : 0;
  record.anti_phishing_database = L"%Bases%/aphish.dat";
  record.objects.RemoveAll();
  const bool http = Eff(settings.EnableHttp), ftp = Eff(settings.EnableFtp);
  if (!http && !ftp) return;
  auto object = NewObject(CLTASK::NORVA_OT_WEBTRAFFIC, {}, true);
  CLTASK::ObjectOptions& o = object->options;
  o.content_bits = ContentBit(Eff(settings.ScanPlainMail), content::kPlainMail) |
                   ContentBit(Eff(settings.ScanArchived), content::kArchived);
  o.size_limit = Eff(settings.UseSizeLimit) ? Eff(settings.SizeLimit) : 0;
  ApplyTrafficBase(settings.Base, *object);
  if (Eff(settings.UseAdvancedActions)) {
    for (const auto& verdict : Eff(settings.AdvancedActions)) {
      // Web entries have a single action, so the second is fixed to ACT_INFACT_REPONLY;
      // AddAdvancedActions does not fit, because it reads two.
      auto type = ActionsFor(scanparams::Verdict(verdict->Verdict));
      for (const auto& entry : verdict->Actions)
        AddCertainty(*type, scanparams::Certainty(entry->DetectCertainty), scanparams::WebAction(entry->Action.ActionType),
                     CLTASK::ACT_INFACT_REPONLY);
      o.actions.Push(std::move(type));
    }
  } else {
    const std::uint32_t infected = scanparams::WebAction(Eff(settings.InfectedAction).ActionType);
    const std::uint32_t suspicious = scanparams::WebAction(Eff(settings.SuspiciousAction).ActionType);
    AddDefaultActions(o, infected, CLTASK::ACT_INFACT_REPONLY, suspicious, CLTASK::ACT_INFACT_REPONLY);
  }
  // HTTP counts 1 and FTP 2, so both together give 3.
  SetProtocolBlock(*object, (http ? 1u : 0u) + (ftp ? 2u : 0u), 0);
  record.objects.Push(std::move(object));
}

// Unlike the web builder, this one keeps objects already in the record. With all three protocols
// off it only sets anti_phishing to 0.
void BuildMailMonitorParameters(const S::MailTrafficMonitorSettings& settings, CLTMTASK::CTMProtectionTask& record) {
  record.anti_phishing = 0;
  const bool smtp = Eff(settings.EnableSmtp), pop3 = Eff(settings.EnablePop3), imap = Eff(settings.EnableImap);
  if (!smtp && !pop3 && !imap) return;
  auto object = NewObject(CLTASK::NORVA_OT_MAILTRAFFIC, {}, true);
  CLTASK::ObjectOptions& o = object->options;
  // Mail bases and plain mail are on regardless of settings, and archives follow theirs;
  // ApplyTrafficBase then adds the packed, self-extracting and OLE bits.
  o.content_bits = content::kMailBases | content::kPlainMail | ContentBit(Eff(settings.ScanArchived), content::kArchived);
  o.size_limit = Eff(settings.UseSizeLimit) ? Eff(settings.SizeLimit) : 0;
  ApplyTrafficBase(settings.Base, *object);
  if (Eff(settings.UseAdvancedActions)) {
    AddAdvancedActions(o, Eff(settings.AdvancedActions), &scanparams::MailAction);
  } else {
    AddDefaultActions(o, scanparams::MailAction(Eff(settings.InfectedFirstAction).ActionType),
                      scanparams::MailAction(Eff(settings.InfectedSecondAction).ActionType),
                      scanparams::MailAction(Eff(settings.SuspiciousFirstAction).ActionType),
                      scanparams::MailAction(Eff(settings.SuspiciousSecondAction).ActionType));
  }
  // The bits lie above those of the web monitor: POP3 is 4, SMTP 8 and IMAP 16, so SMTP with IMAP
  // gives 24. The second word is 3 for ScanScope 1 and otherwise 1.
  SetProtocolBlock(*object, (pop3 ? 4u : 0u) + (smtp ? 8u : 0u) + (imap ? 16u : 0u),
                   Eff(settings.ScanScope) == 1 ? 3u : 1u);
  record.objects.Push(std::move(object));
}

}  // namespace Tarsk::WP
