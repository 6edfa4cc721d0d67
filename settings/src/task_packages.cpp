/*
 * Packs task settings, and the surroundings a task needs, into versioned containers or byte
 * arrays, and reads them back. A package has a header, the settings under key 1 and, if the task
 * has one, an environment under key 2; contexts and host data are flat records with numbered keys.
 * The public readers check the version first, fill a fresh record and move it into the caller's at
 * the end, so a read that throws leaves the caller's data as it was. A mutex-guarded holder id
 * limits the handover of a context to one worker at a time.
 */
#include "tarsk/settings/task_packages.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "platform/text.h"
#include "quenta/serialization/stldtree.h"
#include "tarsk/settings/app_settings_ser.h"
#include "tarsk/settings/task_settings_ser.h"

namespace Tarsk::Settings {

namespace {

namespace QS = Quenta::Serialization;

constexpr const char kPackagesFile[] = "settings/task_packages";

// A key has no meaning of its own: key 2 is the product version in one record and the exclusion
// rules in another. Writer and reader of a record must therefore use the same key for the same
// field.
constexpr Tag kKey1{1, L"1"};
constexpr Tag kKey2{2, L"2"};
constexpr Tag kKey3{3, L"3"};
constexpr Tag kKey4{4, L"4"};
constexpr Tag kKey5{5, L"5"};
constexpr Tag kKey6{6, L"6"};
constexpr Tag kKey7{7, L"7"};
constexpr Tag kKey8{8, L"8"};

// The record written under key 1 of several records: its header alone.
struct EmptyRecord {
  bool operator==(const EmptyRecord&) const = default;
};

}  // namespace

// A specialisation has to be declared in a namespace that encloses its primary template, so the
// unnamed namespace is closed before it and opened again after it.
template <>
struct RecordSchema<EmptyRecord> {
  static constexpr RecordVersion kVersion{1, 0, kPackagesFile, 40, 41};
  static constexpr auto kFields = std::tuple<>{};
};

namespace {

// Raising a major makes CheckRecordVersion refuse the records written before. A field that old
// records may lack should instead raise the minor and be read behind a test of it, as
// ReadOasTaskContext does.
constexpr RecordVersion kOasContextVersion{1, 2, kPackagesFile, 50, 51};
constexpr RecordVersion kOasEnvironmentVersion{1, 0, kPackagesFile, 60, 61};
constexpr RecordVersion kOdsEnvironmentVersion{2, 0, kPackagesFile, 70, 71};
constexpr RecordVersion kSCEnvironmentVersion{1, 0, kPackagesFile, 80, 81};
constexpr RecordVersion kTrafficEnvironmentVersion{2, 0, kPackagesFile, 90, 91};
constexpr RecordVersion kUpdateHostVersion{1, 0, kPackagesFile, 100, 101};
constexpr RecordVersion kDownloadBasesHostVersion{1, 1, kPackagesFile, 110, 111};
constexpr RecordVersion kDownloadComponentsHostVersion{1, 0, kPackagesFile, 120, 121};
constexpr RecordVersion kRetranslateHostVersion{1, 0, kPackagesFile, 130, 131};

void WriteHeader(IContainer& c, const RecordVersion& v) {
  QS::WriteVersion(c, QS::kVersionTag, v.major, v.minor);
}

// Has to be written although it carries no fields, because the readers open key 1 and load it
// before the rest.
void WriteEmptyRecord(IContainer& c) { SaveValues(EmptyRecord{}, *c.CreateContainer(kKey1)); }

template <class T>
void Put(IContainer& c, const Tag& tag, const T& value) {
  // Put and Get must name the same form, or values written by one would be read under another
  // layout by the other.
  WriteValue(c, tag, value, Form::kValues);
}

template <class T>
void Get(const IContainer& c, const Tag& tag, T& value) {
  ReadValue(c, tag, value, Form::kValues);
}

// The tree exists just for the length of the call: `write` fills it, then it is turned into bytes.
// If `write` throws, nothing is returned.
std::vector<std::uint8_t> ToBytes(const std::function<void(IContainer&)>& write) {
  auto c = QS::StlDTree::CreateContainer();
  write(*c);
  return QS::StlDTree::ToBinary(*c);
}

// The effective exclusion rules that are enabled and pass `applies`.
template <class Pred>
RecordList<TrustedZoneSettings::ExclusionRule> RulesFor(const TrustedZoneSettings& tz, Pred applies) {
  RecordList<TrustedZoneSettings::ExclusionRule> out;
  for (const auto& rule : tz.ExclusionRules.Effective()) {
    // Entries are pointers and may be null, so that is tested first. With one matching enabled
    // rule, one null and one disabled rule, the result has one entry; the order of the list is
    // kept. The rules are handed on as copies of their values, apart from the pointers in the
    // settings.
    if (rule && rule->Enabled && applies(*rule)) out.push_back(*rule);
  }
  return out;
}

void SaveUpdateHostInfo(const BL::UpdateHostInfo& info, IContainer& c) {
  WriteHeader(c, kUpdateHostVersion);
  WriteEmptyRecord(c);
  Put(c, kKey2, info.ProductVersion);
  Put(c, kKey3, info.InstallId);
  Put(c, kKey4, info.IdentityText2);
}

// Fills `info` directly, not through a copy. The callers in this unit pass a part of their own
// fresh record, which keeps a failed read away from the final target.
void LoadUpdateHostInfo(BL::UpdateHostInfo& info, const IContainer& c) {
  CheckRecordVersion(c, kUpdateHostVersion);
  EmptyRecord empty;
  LoadValues(empty, *c.GetContainer(kKey1));
  Get(c, kKey2, info.ProductVersion);
  Get(c, kKey3, info.InstallId);
  // Key 4 is optional and no minor version marks it, so its presence is tested. Clearing first
  // keeps an earlier text from surviving when the key is absent.
  info.IdentityText2.clear();
  if (c.Contains(kKey4)) Get(c, kKey4, info.IdentityText2);
}

// Package versions by settings record.
template <class S>
struct PackageVersion;
// As the primary template has no body, a package whose settings record has no version here does
// not compile.
template <>
struct PackageVersion<OasSettings> {
  static constexpr RecordVersion kVersion{2, 0, kPackagesFile, 200, 201};
};
template <>
struct PackageVersion<SCSettings> {
  // The minor 1 is written into the header, but ReadPackage ignores the minor it gets back, so
  // packages of 2.0 and 2.1 are read alike.
  static constexpr RecordVersion kVersion{2, 1, kPackagesFile, 210, 211};
};
template <>
struct PackageVersion<WebTrafficMonitorSettings> {
  static constexpr RecordVersion kVersion{1, 0, kPackagesFile, 220, 221};
};
template <>
struct PackageVersion<MailTrafficMonitorSettings> {
  static constexpr RecordVersion kVersion{1, 0, kPackagesFile, 230, 231};
};
template <>
struct PackageVersion<OdsSettings> {
  static constexpr RecordVersion kVersion{2, 0, kPackagesFile, 240, 241};
};
template <>
struct PackageVersion<ScanQuarantineSettings> {
  static constexpr RecordVersion kVersion{2, 0, kPackagesFile, 250, 251};
};
template <>
struct PackageVersion<UpdateBasesSettings> {
  static constexpr RecordVersion kVersion{2, 0, kPackagesFile, 260, 261};
};
template <>
struct PackageVersion<UpdateComponentsSettings> {
  static constexpr RecordVersion kVersion{2, 0, kPackagesFile, 270, 271};
};
template <>
struct PackageVersion<RetranslateUpdatesSettings> {
  static constexpr RecordVersion kVersion{2, 0, kPackagesFile, 280, 281};
};
template <>
struct PackageVersion<RollbackBasesSettings> {
  static constexpr RecordVersion kVersion{2, 0, kPackagesFile, 290, 291};
};

template <class S, class E>
std::shared_ptr<IContainer> WritePackage(const TaskSettingsWithEnvironment<S, E>& package) {
  auto c = QS::StlDTree::CreateContainer();
  WriteHeader(*c, PackageVersion<S>::kVersion);
  SaveFull(package.Settings, *c->CreateContainer(kKey1));
  // Settled at compile time, so SaveEnvironment need not exist for NoEnvironment. Such a package
  // simply has no key 2.
  if constexpr (!std::is_same_v<E, NoEnvironment>) {
    SaveEnvironment(package.Environment, *c->CreateContainer(kKey2));
  }
  return c;
}

template <class S, class E>
void ReadPackage(TaskSettingsWithEnvironment<S, E>& package, const IContainer& c) {
  // Comes before any content is touched, so a package of another major is refused without being
  // interpreted.
  CheckRecordVersion(c, PackageVersion<S>::kVersion);
  TaskSettingsWithEnvironment<S, E> read;
  LoadFull(read.Settings, *c.GetContainer(kKey1));
  // Must use the same condition as WritePackage, or key 2 would be requested from packages that
  // were written without it.
  if constexpr (!std::is_same_v<E, NoEnvironment>) {
    LoadEnvironment(read.Environment, *c.GetContainer(kKey2));
  }
  package = std::move(read);
}

// Reads an environment record into a copy; the record changes only when
// the whole copy was read.
template <class E, class Fill>
void ReadEnvironment(E& env, const IContainer& c, const RecordVersion& version, Fill fill) {
  CheckRecordVersion(c, version);
  EmptyRecord empty;
  LoadValues(empty, *c.GetContainer(kKey1));
  E read;
  // The callback gets the fresh record as its argument. The loaders below must write to that
  // argument and not to their captured `env`, or a failure halfway would leave the target partly
  // changed.
  fill(read);
  env = std::move(read);
}

}  // namespace

// ---- environments -------------------------------------------------------------

OasTaskEnvironmentSettings MakeOasTaskEnvironment(const BL::OasTaskContext& context) {
  // Takes over four fields; the context's reserved fields and its handover flag do not become part
  // of the environment.
  OasTaskEnvironmentSettings env;
  env.TrustedProcessesEnabled = context.TrustedProcessesEnabled;
  env.TrustedProcesses = context.TrustedProcesses;
  env.TrustAllBackupReadOperations = context.TrustAllBackupReadOperations;
  env.ExclusionRules = context.ExclusionRules;
  return env;
}

OdsTaskEnvironmentSettings BuildOdsTaskEnvironment(const TrustedZoneSettings& tz, const HSMSettings& hsm) {
  OdsTaskEnvironmentSettings env;
  // Rules are filtered when the environment is built, so it holds a snapshot: later changes to the
  // trusted zone reach the task only through a newly built environment.
  env.ExclusionRules = RulesFor(tz, [](const auto& r) { return r.ApplyForOnDemandScan; });
  env.HSM = hsm;
  return env;
}

SCTaskEnvironmentSettings BuildSCTaskEnvironment(const TrustedZoneSettings& tz) {
  SCTaskEnvironmentSettings env;
  env.ExclusionRules = RulesFor(tz, [](const auto& r) { return r.ApplyForScriptChecker; });
  return env;
}

void SaveEnvironment(const OasTaskEnvironmentSettings& env, IContainer& c) {
  WriteHeader(c, kOasEnvironmentVersion);
  WriteEmptyRecord(c);
  Put(c, kKey2, env.TrustedProcessesEnabled);
  Put(c, kKey3, env.TrustedProcesses);
  Put(c, kKey4, env.TrustAllBackupReadOperations);
  Put(c, kKey5, env.ExclusionRules);
}

void SaveEnvironment(const OdsTaskEnvironmentSettings& env, IContainer& c) {
  WriteHeader(c, kOdsEnvironmentVersion);
  WriteEmptyRecord(c);
  Put(c, kKey2, env.ExclusionRules);
  // The HSM record is nested in full form, unlike the values above it, so the loader has to use
  // LoadFull for key 3.
  SaveFull(env.HSM, *c.CreateContainer(kKey3));
}

void SaveEnvironment(const SCTaskEnvironmentSettings& env, IContainer& c) {
  WriteHeader(c, kSCEnvironmentVersion);
  WriteEmptyRecord(c);
  Put(c, kKey2, env.ExclusionRules);
}

void SaveEnvironment(const TrafficMonitorTaskEnvironmentSettings& env, IContainer& c) {
  WriteHeader(c, kTrafficEnvironmentVersion);
  WriteEmptyRecord(c);
  Put(c, kKey2, env.ExclusionRules);
}

void LoadEnvironment(OasTaskEnvironmentSettings& env, const IContainer& c) {
  // Reads the keys in the order in which SaveEnvironment writes them; a field added to one needs
  // the same key in the other.
  ReadEnvironment(env, c, kOasEnvironmentVersion, [&](OasTaskEnvironmentSettings& r) {
    Get(c, kKey2, r.TrustedProcessesEnabled);
    Get(c, kKey3, r.TrustedProcesses);
    Get(c, kKey4, r.TrustAllBackupReadOperations);
    Get(c, kKey5, r.ExclusionRules);
  });
}

void LoadEnvironment(OdsTaskEnvironmentSettings& env, const IContainer& c) {
  ReadEnvironment(env, c, kOdsEnvironmentVersion, [&](OdsTaskEnvironmentSettings& r) {
    Get(c, kKey2, r.ExclusionRules);
    LoadFull(r.HSM, *c.GetContainer(kKey3));
  });
}

void LoadEnvironment(SCTaskEnvironmentSettings& env, const IContainer& c) {
  ReadEnvironment(env, c, kSCEnvironmentVersion, [&](SCTaskEnvironmentSettings& r) { Get(c, kKey2, r.ExclusionRules); });
}

void LoadEnvironment(TrafficMonitorTaskEnvironmentSettings& env, const IContainer& c) {
  ReadEnvironment(env, c, kTrafficEnvironmentVersion,
                  [&](TrafficMonitorTaskEnvironmentSettings& r) { Get(c, kKey2, r.ExclusionRules); });
}

// ---- packages -------------------------------------------------------------------

std::shared_ptr<IContainer> CreateTaskPackage(const OasTaskPackage& p) { return WritePackage(p); }
// These overloads make the local template usable from other units. The settings type picks the
// package version, and the environment type decides whether key 2 is written.
std::shared_ptr<IContainer> CreateTaskPackage(const SCTaskPackage& p) { return WritePackage(p); }
std::shared_ptr<IContainer> CreateTaskPackage(const WebTrafficMonitorTaskPackage& p) { return WritePackage(p); }
std::shared_ptr<IContainer> CreateTaskPackage(const MailTrafficMonitorTaskPackage& p) { return WritePackage(p); }
std::shared_ptr<IContainer> CreateTaskPackage(const OdsTaskPackage& p) { return WritePackage(p); }
std::shared_ptr<IContainer> CreateTaskPackage(const ScanQuarantineTaskPackage& p) { return WritePackage(p); }
std::shared_ptr<IContainer> CreateTaskPackage(const UpdateBasesTaskPackage& p) { return WritePackage(p); }
std::shared_ptr<IContainer> CreateTaskPackage(const UpdateComponentsTaskPackage& p) { return WritePackage(p); }
std::shared_ptr<IContainer> CreateTaskPackage(const RetranslateUpdatesTaskPackage& p) { return WritePackage(p); }
std::shared_ptr<IContainer> CreateTaskPackage(const RollbackBasesTaskPackage& p) { return WritePackage(p); }

// The counterpart has to be called with the same package type that was written. The version check
// compares numbers and does not tell one task's package from another's: several of them share 2.0.
void LoadTaskPackage(OasTaskPackage& p, const IContainer& c) { ReadPackage(p, c); }
void LoadTaskPackage(SCTaskPackage& p, const IContainer& c) { ReadPackage(p, c); }
void LoadTaskPackage(WebTrafficMonitorTaskPackage& p, const IContainer& c) { ReadPackage(p, c); }
void LoadTaskPackage(MailTrafficMonitorTaskPackage& p, const IContainer& c) { ReadPackage(p, c); }
void LoadTaskPackage(OdsTaskPackage& p, const IContainer& c) { ReadPackage(p, c); }
void LoadTaskPackage(ScanQuarantineTaskPackage& p, const IContainer& c) { ReadPackage(p, c); }
void LoadTaskPackage(UpdateBasesTaskPackage& p, const IContainer& c) { ReadPackage(p, c); }
void LoadTaskPackage(UpdateComponentsTaskPackage& p, const IContainer& c) { ReadPackage(p, c); }
void LoadTaskPackage(RetranslateUpdatesTaskPackage& p, const IContainer& c) { ReadPackage(p, c); }
void LoadTaskPackage(RollbackBasesTaskPackage& p, const IContainer& c) { ReadPackage(p, c); }

}  // namespace Tarsk::Settings

namespace Tarsk::BL {

using Settings::IContainer;

// Every value comes from Effective(), so a field locked by policy enters the context with the
// policy's value.
OasTaskContext BuildOasTaskContext(const Settings::TrustedZoneSettings& tz) {
  OasTaskContext context;
  context.TrustedProcessesEnabled = tz.TrustedProcessesEnabled.Effective();
  // With the switch off, the list stays empty even if processes are configured, so a disabled list
  // is not passed to the task.
  if (context.TrustedProcessesEnabled) context.TrustedProcesses = tz.TrustedProcesses.Effective();
  context.TrustAllBackupReadOperations = tz.TrustAllBackupReadOperations.Effective();
  context.ExclusionRules = Settings::RulesFor(tz, [](const auto& r) { return r.ApplyForFileMonitor; });
  return context;
}

std::vector<std::uint8_t> WriteOasTaskContext(const OasTaskContext& context, bool handover) {
  using namespace Settings;
  return ToBytes([&](IContainer& c) {
    WriteHeader(c, kOasContextVersion);
    WriteEmptyRecord(c);
    // The reserved fields are still written because the reader asks for keys 2 and 3 at every
    // minor version.
    Put(c, kKey2, context.Reserved);
    Put(c, kKey3, context.ReservedTexts);
    Put(c, kKey4, context.TrustedProcesses);
    Put(c, kKey5, context.TrustAllBackupReadOperations);
    Put(c, kKey6, context.TrustedProcessesEnabled);
    Put(c, kKey7, context.ExclusionRules);
    // Either source can set the flag. OasContextHandover::Write passes true, so its bytes carry
    // the flag even if the context does not.
    Put(c, kKey8, handover || context.Handover);
  });
}

void ReadOasTaskContext(OasTaskContext& context, const IContainer& c) {
  using namespace Settings;
  const std::uint16_t minor = CheckRecordVersion(c, kOasContextVersion);
  EmptyRecord empty;
  LoadValues(empty, *c.GetContainer(kKey1));
  OasTaskContext read;
  Get(c, kKey2, read.Reserved);
  Get(c, kKey3, read.ReservedTexts);
  Get(c, kKey4, read.TrustedProcesses);
  Get(c, kKey5, read.TrustAllBackupReadOperations);
  // Later fields depend on the minor. A 1.0 record gives keys 2 to 5, a 1.1 record adds keys 6 and
  // 7, and a 1.2 record adds key 8; fields not read keep the defaults of the fresh record.
  if (minor >= 1) {
    Get(c, kKey6, read.TrustedProcessesEnabled);
    Get(c, kKey7, read.ExclusionRules);
  }
  if (minor >= 2) Get(c, kKey8, read.Handover);
  context = std::move(read);
}

// Grants the context to one worker at a time. If worker 7 has it, a call for worker 9 returns
// false and leaves `out` alone until WorkerDied(7) is called; worker 7 itself may ask again and
// gets new bytes. Test and grant happen under one lock, so two workers cannot both succeed.
bool OasContextHandover::Write(const OasTaskContext& context, std::uint32_t workerId, std::vector<std::uint8_t>& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (holder_ && *holder_ != workerId) return false;
  out = WriteOasTaskContext(context, true);
  // Set after the bytes are made, so if writing throws, the context is not recorded as held by a
  // worker that never received it.
  holder_ = workerId;
  return true;
}

void OasContextHandover::WorkerDied(std::uint32_t workerId) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An empty holder compares unequal to any id, and a worker that is not the holder changes
  // nothing, so a late or repeated report is harmless to the current holder.
  if (holder_ == workerId) holder_.reset();
}

// Returns a copy taken under the lock; it can be out of date as soon as the call returns, so Write
// makes its own test.
std::optional<std::uint32_t> OasContextHandover::Holder() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return holder_;
}

UpdateHostInfo BuildUpdateHostInfo(const ProductInfo& product) {
  return UpdateHostInfo{platform::text::FromUtf8(product.ProductVersion), product.InstallId, std::wstring()};
}

DownloadBasesHostInfo BuildDownloadBasesHostInfo(const ProductInfo& product, const std::wstring& targetText) {
  DownloadBasesHostInfo info;
  info.Common = BuildUpdateHostInfo(product);
  info.TargetText = targetText;
  // True if the product's component list contains the web traffic monitor; an empty list gives
  // false.
  info.WebTrafficBases = std::find(product.Components.begin(), product.Components.end(),
                                   component::kWebTrafficMonitor) != product.Components.end();
  return info;
}

DownloadComponentsHostInfo BuildDownloadComponentsHostInfo(const ProductInfo& product,
                                                           const std::wstring& targetText) {
  DownloadComponentsHostInfo info;
  info.Common = BuildUpdateHostInfo(product);
  info.TargetText = targetText;
  info.InstallLanguage = product.InstallLanguage;
  const std::wstring& p = product.InstallPlatform;
  // The comparison is exact and case-sensitive: "AMD64" gives 2, while "amd64", an empty text or
  // any other name gives 1.
  info.Platform = (p == L"x64" || p == L"Intel64" || p == L"AMD64") ? 2 : 1;
  for (const auto& patch : product.InstalledPatches) {
    // Null patch entries are skipped, so the id list may be shorter than the patch list.
    if (patch) info.InstalledPatchIds.push_back(patch->uid);
  }
  return info;
}

RetranslateHostInfo BuildRetranslateHostInfo(const ProductInfo& product) {
  return RetranslateHostInfo{BuildUpdateHostInfo(product)};
}

std::vector<std::uint8_t> WriteHostInfo(const DownloadBasesHostInfo& info) {
  using namespace Settings;
  return ToBytes([&](IContainer& c) {
    WriteHeader(c, kDownloadBasesHostVersion);
    SaveUpdateHostInfo(info.Common, *c.CreateContainer(kKey1));
    // This record goes from key 1 to key 3 without a key 2, while the components record below
    // keeps its target text under key 2. Closing the gap would make records already written
    // unreadable.
    Put(c, kKey3, info.TargetText);
    Put(c, kKey4, info.WebTrafficBases);
  });
}

std::vector<std::uint8_t> WriteHostInfo(const DownloadComponentsHostInfo& info) {
  using namespace Settings;
  return ToBytes([&](IContainer& c) {
    WriteHeader(c, kDownloadComponentsHostVersion);
    SaveUpdateHostInfo(info.Common, *c.CreateContainer(kKey1));
    Put(c, kKey2, info.TargetText);
    Put(c, kKey3, info.InstallLanguage);
    Put(c, kKey4, info.Platform);
    Put(c, kKey5, info.InstalledPatchIds);
  });
}

std::vector<std::uint8_t> WriteHostInfo(const RetranslateHostInfo& info) {
  using namespace Settings;
  // Adds nothing to the common part, but still nests it under key 1 below a header of its own, so
  // the record's version can change apart from the common one.
  return ToBytes([&](IContainer& c) {
    WriteHeader(c, kRetranslateHostVersion);
    SaveUpdateHostInfo(info.Common, *c.CreateContainer(kKey1));
  });
}

void ReadHostInfo(DownloadBasesHostInfo& info, const IContainer& c) {
  using namespace Settings;
  const std::uint16_t minor = CheckRecordVersion(c, kDownloadBasesHostVersion);
  DownloadBasesHostInfo read;
  LoadUpdateHostInfo(read.Common, *c.GetContainer(kKey1));
  Get(c, kKey3, read.TargetText);
  // A 1.0 record has no key 4, so the flag then keeps its default.
  if (minor >= 1) Get(c, kKey4, read.WebTrafficBases);
  info = std::move(read);
}

void ReadHostInfo(DownloadComponentsHostInfo& info, const IContainer& c) {
  using namespace Settings;
  // The minor is ignored: all five keys are read whatever its value. A field added later would
  // need a test like the one in the bases reader.
  CheckRecordVersion(c, kDownloadComponentsHostVersion);
  DownloadComponentsHostInfo read;
  LoadUpdateHostInfo(read.Common, *c.GetContainer(kKey1));
  Get(c, kKey2, read.TargetText);
  Get(c, kKey3, read.InstallLanguage);
  Get(c, kKey4, read.Platform);
  Get(c, kKey5, read.InstalledPatchIds);
  info = std::move(read);
}

void ReadHostInfo(RetranslateHostInfo& info, const IContainer& c) {
  using namespace Settings;
  CheckRecordVersion(c, kRetranslateHostVersion);
  RetranslateHostInfo read;
  // The nested part checks its own version as well, so both headers must be acceptable before
  // `info` changes.
  LoadUpdateHostInfo(read.Common, *c.GetContainer(kKey1));
  info = std::move(read);
}

}  // namespace Tarsk::BL
