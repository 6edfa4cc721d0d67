/*
 * Writes settings sections, tasks, templates and user permissions to a document, and applies such
 * a document to the stores. Both directions run each item through DoWork, which turns exceptions
 * into a result code, so one item's failure is recorded and the others can go on. Export adds the
 * items to a builder and saves it at the end. Import goes in phases: read everything, check
 * sections and tasks, open a change with BeginImport, apply, then Finish. Settings are written
 * only after the first two phases pass. The name helpers keep added tasks and templates apart from
 * stored ones.
 */
#include "settings_transfer.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <optional>

#include "platform/crypto.h"
#include "platform/logging.h"
#include "platform/rpc/memory_budget.h"
#include "platform/text.h"
#include "quenta/serialization/errors.h"
#include "tarsk/bl/access_manager.h"
#include "tarsk/bl/data_crypt_manager.h"
#include "tarsk/bl/settings_manager.h"
#include "tarsk/bl/system_helpers.h"
#include "tool/error.h"
#include "tarsk/settings/export/settings_document.h"

namespace Tarsk::BL {

namespace {

namespace qs = Quenta::Serialization;
using Settings::ImportExportOptions;
using Settings::ImportExportResults;

constexpr std::int16_t kIncompatibleData = 20;
constexpr std::int16_t kInvalidData = 21;
constexpr std::int16_t kFailed = -1;  // 0xFFFF on the wire
constexpr std::int16_t kInvalidOperation = 6;
constexpr std::int16_t kUnknownTask = 102;
constexpr std::int16_t kNoSection = 504;

// A task whose type shares no bit with this mask is left out of a full export and refused by an
// import.
constexpr TaskType kTaskFamilies = kProtectionTaskClass | kScanTaskClass | kUpdateTaskClass;
// The template types, in the order every template is taken.
constexpr TaskType kTemplateTypes[] = {4097, 4098, 8193};
// Every section, in the order a full export takes them (5 and 8 never).
constexpr AppSettingsSection kAllSections[] = {
    kBLSettingsSection,           kQuarantineSettingsSection,  kBackupSettingsSection, kReportingSettingsSection,
    kNotificationSettingsSection, kTrustedZoneSettingsSection, kHSMSettingsSection};

// Throws with the line of the place that calls it. Its callers run inside DoWork, which logs the
// error and returns the code as the item's result.
[[noreturn]] void Fail(std::int16_t code, const char* text, std::uint32_t line) {
  throw ProductError(code, text, __FILE__, line);
}

platform::Uuid FixedId(const char* text) {
  platform::Uuid id;
  platform::text::UuidFromString(std::string_view(text), id);
  return id;
}

// Atomic because the hook may be set on one thread while an import runs on another.
std::atomic<ImportStepHook> g_importStepHook{nullptr};

// The hook is loaded once into a local, so that it cannot become null between the test and the
// call. Import calls this after opening the change, after its writes and after finishing, which
// lets a hook observe the stores between two steps.
void ImportStep() {
  if (const ImportStepHook hook = g_importStepHook.load()) hook();
}

// Runs one item's command: its code, and one log line for a failure.
template <typename Run>
std::int16_t DoWork(const char* command, Run&& run) {
  auto log = [&](const std::string& error) {
    NORVA_LOG_TEXT(GetServiceLogger(), logging::levels::error,
                   "Import/Export: DoWork(): " << command << ": failed, error = " << error);
  };
  // The first matching handler decides: data that cannot be read gives 21, an incompatible version
  // 20, a product error its own code and any other standard exception -1. The general handler must
  // stay last, or it would take the errors that have a code of their own.
  try {
    run();
    return 0;
  } catch (const qs::InvalidDataError& e) {
    log(e.GetFullDescription());
    return kInvalidData;
  } catch (const qs::IncompatibleVersionError& e) {
    log(e.GetFullDescription());
    return kIncompatibleData;
  } catch (const ProductError& e) {
    log(e.GetFullDescription());
    // Only the low 16 bits fit the result. A code of 0x10066 gives 0x66, which is 102; one of
    // 0x10000 gives 0, which would read as success and is therefore reported as -1.
    const auto code = static_cast<std::int16_t>(e.code() & 0xFFFFu);
    return code != 0 ? code : kFailed;
  } catch (const std::exception& e) {
    log(Quenta::ErrorText(e));
    return kFailed;
  }
}

// Runs a check; a product error it raises (a refusal that says why, such as
// a folder the service may not use) leaves its text in `reason` for the
// caller, and goes on.
template <typename Check>
void RefusalText(std::wstring& reason, Check&& check) {
  try {
    check();
  } catch (const ProductError& e) {
    // The text is saved before the rethrow because DoWork, which encloses the check, passes on
    // nothing but a code. An error without a record leaves the reason as it was.
    if (e.record()) reason = platform::text::FromUtf8(e.record()->description());
    throw;
  }
}

// Lists the names of one template type in the order the store yields them. Errors of the store
// pass through; both callers catch them and go on without the names.
std::vector<std::wstring> TemplateNames(Stg::TemplateStorage& store, TaskType type) {
  std::vector<std::wstring> names;
  const auto templates = store.EnumerateTemplates(type);
  for (; !templates->IsEnd(); templates->MoveNext()) {
    Settings::TaskSettingsTemplate templ;
    templates->Get(templ);
    names.push_back(std::move(templ.name));
  }
  return names;
}

// Appends one result entry and returns it shared, so that an import can change the code later and
// the list shows it. Only the key field that the entry type has is compiled in.
template <typename Entry, typename Key>
std::shared_ptr<Entry> AddResult(std::vector<std::shared_ptr<Entry>>& list, Key key, std::int16_t result) {
  auto entry = std::make_shared<Entry>();
  if constexpr (std::is_same_v<Entry, ImportExportResults::AppSettingsResult>) entry->Section = key;
  if constexpr (std::is_same_v<Entry, ImportExportResults::TaskResult>) entry->TaskId = key;
  if constexpr (std::is_same_v<Entry, ImportExportResults::TemplateResult>) entry->Template = key;
  entry->Result = result;
  list.push_back(entry);
  return entry;
}

// ---- export ---------------------------------------------------------------

class Exporter {
 public:
  // Keeps references to both arguments, so they must outlive the exporter.
  Exporter(const SettingsTransferServices& services, IXmlSettingsBuilder& builder) : s_(services), builder_(builder) {}

  std::int16_t Section(AppSettingsSection section) {
    return DoWork("ExportAppSettingsCommand", [&] {
      // A section without a holder is reported as 504 and adds nothing to the document.
      const Settings::AppSettingsHolderPtr holder = s_.settings.GetAppSettingsHolder(section);
      if (!holder) Fail(kNoSection, "Cannot get application settings", __LINE__);
      builder_.AddAppSettings(*holder);
    });
  }

  // Collects the task's info, settings, schedule and run-as account before it touches the builder.
  // A failure in any of them therefore leaves no half-written task in the document.
  std::int16_t Task(const platform::Uuid& id) {
    return DoWork("ExportTaskCommand", [&] {
      TaskPersistentInfo info;
      if (!s_.settings.GetTaskInfo(id, info)) Fail(kUnknownTask, "Cannot get task info", __LINE__);
      if (info.Category == kTaskCategoryGroup) Fail(kInvalidOperation, "Cannot export group task settings", __LINE__);
      const Settings::TaskSettingsHolderPtr settings = s_.settings.GetTaskSettings(id, info.Type);
      if (!settings) Fail(kFailed, "Cannot get task settings", __LINE__);
      Settings::TaskSchedule schedule;
      if (!s_.settings.GetTaskSchedule(id, schedule)) Fail(kFailed, "Cannot get task schedule", __LINE__);
      TaskRunAsInfo runAs;
      if (!s_.settings.GetTaskRunAsInfo(id, runAs)) Fail(kFailed, "Cannot get task Run As info", __LINE__);
      builder_.AddTask(info, *settings, schedule, runAs);
    });
  }

  void AllTasks(ImportExportResults& results) {
    try {
      std::vector<TaskPersistentInfo> tasks;
      if (!s_.settings.GetTasksInfo(TaskFilter{}, tasks)) throw std::runtime_error("Cannot get tasks info");
      for (const TaskPersistentInfo& info : tasks) {
        // Group tasks and types outside the three families are passed over without a result entry,
        // whereas asking for a group task by its id gives an entry with code 6.
        if (info.Category == kTaskCategoryGroup || (info.Type & kTaskFamilies) == 0) continue;
        AddResult(results.Tasks, info.PersistentTaskId, Task(info.PersistentTaskId));
      }
    } catch (const std::exception& e) {
      NORVA_LOG(GetServiceLogger(), logging::levels::error, "ExportSettings: ExportAllTasks()",
                "failed: " << Quenta::ErrorText(e));
      // When the list of tasks cannot be had there is no id to report, so one entry with a default
      // id carries the failure.
      AddResult(results.Tasks, platform::Uuid{}, kFailed);
    }
  }

  std::int16_t Template(TaskType type, const std::wstring& name) {
    return DoWork("ExportTemplateCommand", [&] {
      // The stored form and the document's record are different types, so the settings bytes are
      // copied across.
      Settings::TaskSettingsTemplate stored;
      s_.settings.GetTemplateStorage().LoadTemplate(type, name, stored);
      builder_.AddTemplate(
          {stored.type, stored.name, stored.description, {stored.settings.begin(), stored.settings.end()}});
    });
  }

  std::int16_t UserPermissions() {
    return DoWork("ExportUserPermissionsCommand", [&] {
      std::vector<std::uint8_t> descriptor;
      // Export may run without an access manager; the permissions then fail with -1 and the rest
      // of the document is not affected.
      if (!s_.access || !s_.access->GetUserRights(descriptor))
        Fail(kFailed, "Cannot get security descriptor", __LINE__);
      builder_.AddUserPermissions(descriptor);
    });
  }

 private:
  const SettingsTransferServices& s_;
  IXmlSettingsBuilder& builder_;
};

// ---- import ---------------------------------------------------------------

// One item read from the document, to be applied once every item was read.
struct PendingSection {
  // Shared with the list in the results: a code written here by a later phase is what the caller
  // gets to see.
  std::shared_ptr<ImportExportResults::AppSettingsResult> result;
  Settings::AppSettingsHolderPtr holder;
};
// Holds all parts of a task between reading and applying. Importer::Task may change info, for
// instance the name, before it is stored.
struct PendingTask {
  std::shared_ptr<ImportExportResults::TaskResult> result;
  Settings::TaskSettingsHolderPtr settings;
  TaskPersistentInfo info;
  Settings::TaskSchedule schedule;
  TaskRunAsInfo runAs;
};
struct PendingTemplate {
  std::shared_ptr<ImportExportResults::TemplateResult> result;
  SettingsTemplateRecord templ;
};

class Importer {
 public:
  explicit Importer(const SettingsTransferServices& services) : s_(services) {}

  // Whether the password can be kept: it was protected with this service's key.
  bool OwnPassword(const std::vector<std::uint8_t>& password) const {
    // Without the key manager no password can be tested, so it counts as foreign and is dropped.
    if (!s_.keys) return false;
    std::vector<std::uint8_t> plain;
    const bool own = s_.keys->Decrypt(password.data(), password.size(), plain);
    // Only the success of the decryption matters here, so the plain password is wiped before its
    // memory is released.
    platform::crypto::Cleanse(plain.data(), plain.size());
    return own;
  }

  // Updates the stored task with the same id or creates a new one, then writes settings, schedule
  // and run-as account. The task must exist before those three are set for its id. The first
  // failure ends this task only; ImportSettings goes on with the next.
  std::int16_t Task(PendingTask& task) {
    bool passwordDropped = false;
    const std::int16_t code = DoWork("ImportTaskCommand", [&] {
      TaskPersistentInfo& info = task.info;
      const platform::Uuid& id = info.PersistentTaskId;
      if (info.Category != kTaskCategorySystem && info.Category != kTaskCategoryUser) {
        Fail(kInvalidOperation, "It is only possible to import System and user tasks", __LINE__);
      }
      if ((info.Type & kTaskFamilies) == 0)
        Fail(kInvalidOperation, "Only RTP, ODS and update tasks are supported", __LINE__);
      TaskPersistentInfo stored;
      const bool exists = s_.settings.GetTaskInfo(id, stored);
      // The critical-areas scan is created as a user task whatever the
      // document says; a stored one keeps its category, so that its own
      // export can be imported again.
      if (!exists && id == FixedId("00000000-0000-0000-0000-000000000003")) info.Category = kTaskCategoryUser;
      if (exists) {
        // An id keeps its type and category for good. Letting the document change them would pair
        // a stored task with settings of another kind.
        if (stored.Type != info.Type || stored.Category != info.Category) {
          Fail(kInvalidOperation, "Existing task with the same UID has different type or category", __LINE__);
        }
        // Keeps a number that an earlier import added: stored "Scan (2)" and "Scan" in the
        // document leave "Scan (2)". With equal names the match is 0 and nothing needs changing.
        // Any other name is taken from the document.
        if (MatchNumberedName(stored.Name, info.Name, true) > 0) info.Name = stored.Name;
        // The creation time belongs to the stored task, so the document's value does not replace
        // it.
        info.CreationTime = stored.CreationTime;
        if (!s_.settings.SetTaskInfo(id, info)) Fail(kUnknownTask, "Cannot set task info", __LINE__);
        ImportStep();
      } else {
        // System tasks can be updated but not added, so one that is not stored here is refused.
        if (info.Category != kTaskCategoryUser)
          Fail(kInvalidOperation, "It is only possible to add user tasks", __LINE__);
        // These types can be imported only over a task that already exists.
        if (info.Type == 8195 || info.Type == 4100 || info.Type == 4101) {
          Fail(kInvalidOperation, "Invalid task type", __LINE__);
        }
        // The two checks here tie types 4097 and 4098 to one fixed id each. A document that brings
        // such a type under another id would otherwise add a second task of a kind that may exist
        // once.
        if (info.Type == 4097 && id != FixedId("00000000-0000-0000-0000-000000000001")) {
          Fail(kInvalidOperation, "There could be only 1 OAS task", __LINE__);
        }
        if (info.Type == 4098 && id != FixedId("00000000-0000-0000-0000-000000000002")) {
          Fail(kInvalidOperation, "There could be only 1 SC task", __LINE__);
        }
        if (!CreateTaskWithUniqueName(info)) Fail(kFailed, "Cannot create task", __LINE__);
        ImportStep();
      }
      if (!s_.settings.SetTaskSettings(id, *task.settings)) Fail(kFailed, "Cannot set task settings", __LINE__);
      ImportStep();
      if (!s_.settings.SetTaskSchedule(id, task.schedule)) Fail(kFailed, "Cannot set task schedule", __LINE__);
      ImportStep();
      // Works on a copy, so the password is cleared only in what gets stored. An empty password
      // needs no test and is passed on as it is.
      TaskRunAsInfo runAs = task.runAs;
      if (!runAs.ImpersonationPassword.empty() && !OwnPassword(runAs.ImpersonationPassword)) {
        // Protected with another server's key: this service could never use it.
        runAs.ImpersonationPassword.clear();
        passwordDropped = true;
      }
      if (!s_.settings.SetTaskRunAsInfo(id, runAs)) Fail(kFailed, "Cannot set task Run As info", __LINE__);
      ImportStep();
    });
    // The task itself went in, so this is a warning with a code of its own instead of 0. If the
    // task failed, its error code is returned and the password is not mentioned.
    if (code == 0 && passwordDropped) {
      NORVA_LOG(GetServiceLogger(), logging::levels::warning, "ImportSettings: ",
                "task " << platform::text::UuidToString(task.info.PersistentTaskId)
                        << ": the run-as password was protected with another server's key and was not imported");
      return kRunAsPasswordNotImported;
    }
    return code;
  }

  // Adds the template beside the stored ones of its type instead of updating one: with "Scan"
  // already stored, the document's "Scan" is saved as "Scan (2)".
  std::int16_t Template(const SettingsTemplateRecord& templ) {
    return DoWork("ImportTemplateCommand", [&] {
      Stg::TemplateStorage store = s_.settings.GetTemplateStorage();
      std::wstring name = templ.name;
      // The listing serves only to avoid a name clash, so if it fails the template is saved under
      // the document's name.
      try {
        name = UniqueName(templ.name, TemplateNames(store, templ.type));
      } catch (const BasicError&) {
      }
      Settings::TaskSettingsTemplate stored;
      stored.type = templ.type;
      stored.name = name;
      stored.description = templ.description;
      stored.settings.assign(templ.data.begin(), templ.data.end());
      store.SaveTemplate(stored);
    });
  }

 private:
  // Numbers the name against tasks of the same type and category, puts the result into info and
  // creates the task. If the tasks cannot be listed, nothing counts as taken and the name stays as
  // it is.
  bool CreateTaskWithUniqueName(TaskPersistentInfo& info) {
    TaskFilter filter;
    filter.Type = info.Type;
    filter.Category = info.Category;
    std::vector<TaskPersistentInfo> tasks;
    std::vector<std::wstring> taken;
    if (s_.settings.GetTasksInfo(filter, tasks)) {
      for (const auto& t : tasks) {
        // Compared again, so that only exact matches count even if the filter lets more through.
        if (t.Type == info.Type && t.Category == info.Category) taken.push_back(t.Name);
      }
    }
    info.Name = UniqueName(info.Name, taken);
    return s_.settings.CreateNewTask(info.PersistentTaskId, info.Type, info.Category, info.Name, info.Description);
  }

  const SettingsTransferServices& s_;
};

}  // namespace

// A null hook switches the step calls off.
void SetImportStepHook(ImportStepHook hook) { g_importStepHook = hook; }

std::wstring MakeNumberedName(const std::wstring& name, std::int32_t number) {
  return name + L" (" + std::to_wstring(number) + L")";
}

// Returns the number that candidate carries as a numbered form of name, or 0 if it is none. The
// bare name counts as 1, so that the next one is 2; with existingTask it gives 0, because the
// caller then looks only for an added number.
std::int32_t MatchNumberedName(const std::wstring& candidate, const std::wstring& name, bool existingTask) {
  if (candidate == name) return existingTask ? 0 : 1;
  const std::wstring prefix = name + L" (";
  // At least one character must stand between the prefix and the closing bracket, so "Scan ()" is
  // no match.
  if (candidate.size() <= prefix.size() + 1 || !candidate.starts_with(prefix) || candidate.back() != L')') return 0;
  // For "Scan (12)" and "Scan" the prefix has 6 characters and the candidate 9, so 9 - 6 - 1 = 2
  // characters are taken: "12".
  const std::wstring digits = candidate.substr(prefix.size(), candidate.size() - prefix.size() - 1);
  // At most ten digits: the number is read as 64 bits and must fit 31.
  if (digits.empty() || digits.size() > 10) return 0;
  std::int64_t number = 0;
  for (wchar_t c : digits) {
    if (c < L'0' || c > L'9') return 0;
    number = number * 10 + (c - L'0');
  }
  // Rejects "Scan (0)" and numbers above 2147483647, which the cast below could not hold.
  if (number <= 0 || number > std::numeric_limits<std::int32_t>::max()) return 0;
  // Only the form MakeNumberedName writes (no leading zeros) counts.
  const auto n = static_cast<std::int32_t>(number);
  // "Scan (012)" also reads as 12, but writing 12 back gives "Scan (12)", which differs, so the
  // result is 0.
  return MakeNumberedName(name, n) == candidate ? n : 0;
}

// Returns the name itself if no taken name matches it, otherwise the form after the largest
// number. Gaps are not filled: "Scan" and "Scan (4)" give "Scan (5)".
std::wstring UniqueName(const std::wstring& name, const std::vector<std::wstring>& taken) {
  std::int32_t largest = 0;
  for (const std::wstring& t : taken) largest = std::max(largest, MatchNumberedName(t, name));
  if (largest <= 0) return name;
  // Past the largest number there is no next one: the largest stays taken,
  // so the name is made unique by a further suffix.
  if (largest == std::numeric_limits<std::int32_t>::max()) return MakeNumberedName(MakeNumberedName(name, largest), 2);
  // The limit was handled above, so adding 1 cannot overflow.
  return MakeNumberedName(name, largest + 1);
}

// Returns 0 once the document is saved, even if single items failed; their codes are in results. A
// nonzero return means that the product info could not be added, and then nothing is saved.
std::uint16_t ExportSettings(const SettingsTransferServices& s, const ImportExportOptions& options,
                             std::vector<std::uint8_t>& document, ImportExportResults& results) {
  const std::shared_ptr<IXmlSettingsBuilder> builder = CreateXmlSettingsBuilder();
  builder->CreateDocument(platform::text::ToUtf8(s.productVersion, platform::text::Unconvertible::kEmptyText));
  const std::int16_t info = DoWork("ExportProductInfoCommand", [&] { builder->AddProductInfo(s.productName); });
  if (info != 0) {
    NORVA_LOG(GetServiceLogger(), logging::levels::error, "ExportSettings: ", "failed to export product info");
    // The cast keeps the bits, so -1 leaves as 65535.
    return static_cast<std::uint16_t>(info);
  }
  Exporter exporter(s, *builder);
  if (options.AllAppSettings) {
    // The item is exported before its entry is appended, so the entries follow the order of the
    // sections.
    for (AppSettingsSection section : kAllSections) AddResult(results.AppSettings, section, exporter.Section(section));
  } else {
    for (AppSettingsSection section : options.AppSettingsSections) {
      AddResult(results.AppSettings, section, exporter.Section(section));
    }
  }
  if (options.AllTasks) {
    exporter.AllTasks(results);
  } else {
    for (const platform::Uuid& id : options.Tasks) AddResult(results.Tasks, id, exporter.Task(id));
  }
  if (options.AllTemplates) {
    results.Templates.clear();
    for (TaskType type : kTemplateTypes) {
      std::vector<std::wstring> names;
      try {
        Stg::TemplateStorage store = s.settings.GetTemplateStorage();
        names = TemplateNames(store, type);
      } catch (const std::exception&) {
        // A type whose names cannot be listed is left out without an entry, since there is no name
        // to report; the other types are still exported.
        continue;
      }
      for (const std::wstring& name : names) {
        AddResult(results.Templates, Settings::TaskSettingsTemplateKey{type, name}, exporter.Template(type, name));
      }
    }
  } else {
    for (const auto& key : options.Templates) {
      // The requested keys are pointers, and null ones are skipped without an entry.
      if (!key) continue;
      AddResult(results.Templates, *key, exporter.Template(key->Type, key->Name));
    }
  }
  if (options.UserPermissions) results.UserPermissionsResult = exporter.UserPermissions();
  builder->Save(options.BuilderOption, document);
  return 0;
}

std::uint16_t ImportSettings(const SettingsTransferServices& s, const ImportExportOptions& options,
                             const std::vector<std::uint8_t>& document, ImportExportResults& results) {
  const std::shared_ptr<IXmlSettingsExtractor> reader = CreateXmlSettingsExtractor();
  // What the document's tree takes is charged to the call that carries it.
  reader->Load(options.BuilderOption, document, platform::rpc::CallAllowance());
  // The name and version are read and dropped: the step tests only that the document carries
  // product info that can be read.
  const std::int16_t info = DoWork("CheckProductInfoCommand", [&] {
    std::wstring name;
    std::string version;
    reader->GetProductInfo(name, version);
  });
  if (info != 0) {
    NORVA_LOG(GetServiceLogger(), logging::levels::error, "ImportSettings: ", "failed to check product info");
    return static_cast<std::uint16_t>(info);
  }

  // Every item is read first; one the document holds but that cannot be read
  // refuses the whole document. An item asked for that the document does not
  // hold is only that item's failure.
  ImportExportResults read;
  std::optional<std::int16_t> unreadable;
  // Remembers the first code that refuses the whole document. It counts only for an item the
  // document holds and only if the code is 20 or 21; any other code stays with its item. The code
  // is returned unchanged, so the call can wrap each read.
  auto note = [&](std::int16_t code, bool held) {
    if (held && (code == kInvalidData || code == kIncompatibleData) && !unreadable) unreadable = code;
    return code;
  };
  std::vector<AppSettingsSection> heldSections;
  reader->GetAppSettingsSections(heldSections);
  std::vector<PendingSection> sections;
  for (AppSettingsSection section : options.AllAppSettings ? heldSections : options.AppSettingsSections) {
    PendingSection item;
    // A requested section the document lacks is still tried, which gives its entry a failure code,
    // but with held false it cannot refuse the document.
    const bool held = std::find(heldSections.begin(), heldSections.end(), section) != heldSections.end();
    item.result = AddResult(
        read.AppSettings, section,
        note(DoWork("ImportAppSettingsCommand", [&] { reader->GetAppSettings(item.holder, section); }), held));
    sections.push_back(std::move(item));
  }
  std::vector<platform::Uuid> heldTasks;
  reader->GetTaskIds(heldTasks);
  std::vector<PendingTask> tasks;
  for (const platform::Uuid& id : options.AllTasks ? heldTasks : options.Tasks) {
    PendingTask item;
    const bool held = std::find(heldTasks.begin(), heldTasks.end(), id) != heldTasks.end();
    item.result =
        AddResult(read.Tasks, id,
                  note(DoWork("ImportTaskCommand",
                              [&] { reader->GetTask(item.settings, id, item.info, item.schedule, item.runAs); }),
                       held));
    tasks.push_back(std::move(item));
  }
  std::vector<Settings::TaskSettingsTemplateKey> heldTemplates;
  // Template names can be asked for one type at a time, so the held keys are gathered over the
  // three known types. They serve both as the full list and as the test for held.
  for (TaskType type : kTemplateTypes) {
    std::vector<std::wstring> names;
    reader->GetTemplateNames(type, names);
    for (auto& name : names) heldTemplates.push_back({type, std::move(name)});
  }
  std::vector<Settings::TaskSettingsTemplateKey> templateList = heldTemplates;
  if (!options.AllTemplates) {
    templateList.clear();
    for (const auto& key : options.Templates) {
      if (key) templateList.push_back(*key);
    }
  }
  std::vector<PendingTemplate> templates;
  for (const auto& key : templateList) {
    PendingTemplate item;
    const bool held = std::find(heldTemplates.begin(), heldTemplates.end(), key) != heldTemplates.end();
    item.result = AddResult(
        read.Templates, key,
        note(DoWork("ImportTemplateCommand", [&] { reader->GetTemplate(key.Type, key.Name, item.templ); }), held));
    templates.push_back(std::move(item));
  }
  std::vector<std::uint8_t> permissions;
  // Stays 0 if permissions were not asked for, so the tests below also look at the option.
  std::int16_t permissionsRead = 0;
  if (options.UserPermissions) {
    permissionsRead = note(DoWork("ImportUserPermissionsCommand", [&] { reader->GetUserPermissions(permissions); }),
                           reader->HasUserPermissions());
  }
  // Returns before results is assigned, so the caller gets the code without any entries.
  if (unreadable) {
    NORVA_LOG(GetServiceLogger(), logging::levels::error,
              "ImportSettings: ", "the document holds items that cannot be read; nothing was imported");
    return static_cast<std::uint16_t>(*unreadable);
  }

  // A folder setting the service may not use, in a section or a task,
  // refuses the whole document.
  for (PendingSection& item : sections) {
    // An item that failed to be read has nothing to check. It keeps its code and is passed over
    // again when the changes are applied.
    if (item.result->Result != 0) continue;
    const std::int16_t code = DoWork("CheckAppSettingsCommand", [&] {
      RefusalText(item.result->Reason, [&] { s.settings.CheckAppSettings(*item.holder); });
    });
    if (code != 0) {
      item.result->Result = code;
      NORVA_LOG(GetServiceLogger(), logging::levels::error, "ImportSettings: ",
                "section " << item.holder->GetSectionType() << " cannot be taken; nothing was imported");
      // The entries go out so that the caller can see the refused section and its reason. Those
      // still showing 0 were read but not applied.
      results = std::move(read);
      return static_cast<std::uint16_t>(code);
    }
  }

  // Runs the same check for tasks, still ahead of BeginImport, and stops at the first refusal.
  for (PendingTask& item : tasks) {
    if (item.result->Result != 0) continue;
    const std::int16_t code = DoWork("CheckTaskSettingsCommand", [&] {
      RefusalText(item.result->Reason, [&] { s.settings.CheckTaskSettings(*item.settings); });
    });
    if (code != 0) {
      item.result->Result = code;
      NORVA_LOG(GetServiceLogger(), logging::levels::error, "ImportSettings: ",
                "task " << platform::text::UuidToString(item.info.PersistentTaskId)
                        << " cannot be taken; nothing was imported");
      results = std::move(read);
      return static_cast<std::uint16_t>(code);
    }
  }

  // Then applied, each item that was read, as one change of the stores: a
  // kill in the middle leaves what was written to be undone at the next start.
  std::unique_ptr<SettingsImport> change;
  // The argument is true only if SetUserRights is going to be called: the permissions were asked
  // for and could be read.
  const std::int16_t begun =
      DoWork("BeginImport", [&] { change = s.settings.BeginImport(options.UserPermissions && permissionsRead == 0); });
  if (begun != 0) {
    NORVA_LOG(GetServiceLogger(), logging::levels::error,
              "ImportSettings: ", "the stores' state could not be kept for the import; nothing was imported");
    return static_cast<std::uint16_t>(begun);
  }
  ImportStep();
  for (PendingSection& item : sections) {
    if (item.result->Result != 0) continue;
    // Replaces the code from reading with the one from applying. A failure here does not stop the
    // sections that follow.
    item.result->Result = DoWork("ImportAppSettingsCommand", [&] { s.settings.SetAppSettings(*item.holder); });
    ImportStep();
  }
  Importer importer(s);
  for (PendingTask& item : tasks) {
    // Importer::Task calls ImportStep itself after each of its writes, so this loop does not.
    if (item.result->Result == 0) item.result->Result = importer.Task(item);
  }
  for (PendingTemplate& item : templates) {
    if (item.result->Result == 0) item.result->Result = importer.Template(item.templ);
    ImportStep();
  }
  if (options.UserPermissions) {
    // Permissions that could not be read keep that code and are not applied.
    read.UserPermissionsResult = permissionsRead != 0 ? permissionsRead : DoWork("ImportUserPermissionsCommand", [&] {
      if (!s.access) Fail(kFailed, "No access manager", __LINE__);
      s.access->SetUserRights(permissions);
    });
    ImportStep();
  }
  // Finish is called even if single items failed, so the items that did go in are kept.
  const std::int16_t finished = DoWork("FinishImport", [&] { change->Finish(); });
  // Assigned before the test, so the caller gets each item's code even when finishing failed.
  results = std::move(read);
  if (finished != 0) {
    NORVA_LOG(GetServiceLogger(), logging::levels::error, "ImportSettings: ",
              "the import's record could not be removed: the next start puts the earlier settings back");
    return static_cast<std::uint16_t>(finished);
  }
  ImportStep();
  return 0;
}

}  // namespace Tarsk::BL
