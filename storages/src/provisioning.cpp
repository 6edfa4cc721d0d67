#include "storages/provisioning.h"

#include <algorithm>
#include <filesystem>
#include <functional>

#include "platform/logging.h"
#include "platform/text.h"
#include "quenta/marl/marl.h"
#include "quenta/util/uuid_helpers.h"
#include "storages/settings_storages.h"
#include "storages/store_common.h"
#include "storages/templstg.h"
#include "storages/tsstg.h"
#include "tarsk/settings/task_settings.h"

namespace Tarsk::Storages {

namespace {

logging::logger& Log() {
  static logging::logger log = logging::log_manager::default_manager().get_logger("storage");
  return log;
}

// What SQLite makes of a store file that exists. Opening it rolls back a
// write that a crash interrupted (a hot journal beside it), so a file that
// was being made when the service died reads as an empty database.
enum class Content { kEmpty, kTables, kDamaged };

Content Probe(const std::wstring& path, std::string& error) {
  try {
    Quenta::marl::basic_connection c(path, Quenta::marl::sync_off);
    auto rs = c.execute("select count(*) from sqlite_master;");
    return rs.eof() || rs.fields().at(0).as_int() == 0 ? Content::kEmpty : Content::kTables;
  } catch (const Quenta::marl::marl_error& e) {
    const auto code = e.code() & 0xFF;  // the primary code of an extended one
    if (code != Quenta::marl::result::corrupt && code != Quenta::marl::result::notadb) throw;
    error = e.what();
    return Content::kDamaged;
  }
}

// Scan area types of the on-demand and on-access settings.
constexpr std::int32_t kAreaFolder = 3;
constexpr std::int32_t kAreaFixedDrives = 5;
constexpr std::int32_t kAreaStartup = 8;
constexpr std::int32_t kAreaMemory = 9;

struct PredefinedTask {
  std::uint8_t number;
  TaskType type;
  const wchar_t* alias;
  const wchar_t* name;
};

// The product's system tasks, by their fixed persistent identifiers.
constexpr PredefinedTask kPredefinedTasks[] = {
    {0x01, 4097, L"on-access", L"Real-time file protection"},
    {0x02, 4098, L"script-checker", L"Script monitoring"},
    {0x03, 8193, L"scan-of-critical-areas", L"Scan of critical areas"},
    {0x04, 8194, L"scan-quarantine", L"Scan of quarantined objects"},
    {0x05, 16385, L"update-bases", L"Anti-virus bases update"},
    {0x06, 16386, L"update-app", L"Program modules update"},
    {0x07, 16387, L"updates-distribution", L"Updates distribution"},
    {0x08, 8193, L"scan-at-start", L"Scan at system start"},
    {0x09, 16388, L"updates-rollback", L"Anti-virus bases rollback"},
    {0x0A, 8195, L"scan-integrity", L"Application integrity check"},
    {0x0B, 4100, L"web-traffic-monitor", L"Web traffic monitor"},
    {0x0C, 4101, L"mail-traffic-monitor", L"Mail traffic monitor"},
    // The critical-areas scan that the command-line utility starts by its
    // identifier; without it that command fails on a new installation. It
    // alone answers to "scan-critical", so TASK scan-critical acts on the
    // task that SCANCRITICAL runs.
    {0x0D, 8193, L"scan-critical", L"Critical areas scan"},
};

// The alias that earlier versions gave task 0x03 as well as 0x0D.
constexpr wchar_t kSharedCriticalAlias[] = L"scan-critical";

platform::Uuid PredefinedId(std::uint8_t number) {
  platform::Uuid id{};
  id.Data4[7] = number;
  return id;
}

bool IsCriticalAreasTask(std::uint8_t number) { return number == 0x03 || number == 0x0D; }
constexpr std::uint8_t kOnAccessTask = 0x01;

using OdsHolder = Settings::TaskSettingsHolder<Settings::OdsSettings>;
using OasHolder = Settings::TaskSettingsHolder<Settings::OasSettings>;

// The system's program and library folders that exist here, each once: a
// folder that is a link to one already named (/bin on a merged /usr) is left
// out, since the scan follows a root that is a link.
std::vector<std::wstring> ProgramFolders() {
  static constexpr const char* kFolders[] = {"/usr/bin",       "/usr/sbin",       "/usr/lib",      "/usr/lib64",
                                             "/usr/libexec",   "/usr/local/bin",  "/usr/local/sbin", "/usr/local/lib",
                                             "/bin",           "/sbin",           "/lib",          "/lib64"};
  std::vector<std::wstring> folders;
  std::vector<std::filesystem::path> seen;
  for (const char* folder : kFolders) {
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) continue;
    const std::filesystem::path real = std::filesystem::canonical(folder, ec);
    if (ec || std::find(seen.begin(), seen.end(), real) != seen.end()) continue;
    seen.push_back(real);
    folders.push_back(platform::text::FromUtf8(folder));
  }
  return folders;
}

}  // namespace

Settings::RecordList<Settings::OdsSettings::ScanArea> CriticalAreas() {
  Settings::RecordList<Settings::OdsSettings::ScanArea> areas;
  const auto add = [&](std::int32_t type, const std::wstring& name) {
    auto area = std::make_shared<Settings::OdsSettings::ScanArea>();
    area->AreaType = type;
    area->AreaName = name;
    areas.push_back(std::move(area));
  };
  add(kAreaMemory, L"");
  add(kAreaStartup, L"");
  for (const std::wstring& folder : ProgramFolders()) add(kAreaFolder, folder);
  return areas;
}

namespace {

struct OnAccessArea {
  std::wstring folder;       // empty: the fixed drives
  std::wstring data_folder;  // left out
};

// A path without the separators that end it ("/" stays).
std::wstring WithoutTrailingSeparator(std::wstring path) {
  while (path.size() > 1 && (path.back() == L'/' || path.back() == L'\\')) path.pop_back();
  return path;
}

void GiveOnAccessArea(Settings::OasSettings& settings, const OnAccessArea& on_access) {
  auto area = std::make_shared<Settings::OasSettings::ScanArea>();
  area->AreaType = on_access.folder.empty() ? kAreaFixedDrives : kAreaFolder;
  area->AreaName = WithoutTrailingSeparator(on_access.folder);
  settings.ScanScope.value.clear();
  settings.ScanScope.value.push_back(std::move(area));
  auto data = std::make_shared<Settings::OasSettings::ExcludedFromScanArea>();
  data->AreaType = kAreaFolder;
  data->AreaName = WithoutTrailingSeparator(on_access.data_folder);
  settings.ExcludedFromScanScope.value.clear();
  settings.ExcludedFromScanScope.value.push_back(std::move(data));
}

Settings::TaskSettingsHolderPtr PredefinedSettings(const PredefinedTask& t, const OnAccessArea& on_access) {
  auto holder = Settings::CreateTaskSettingsHolder(t.type);
  if (t.number == kOnAccessTask) {
    if (auto* oas = dynamic_cast<OasHolder*>(holder.get())) GiveOnAccessArea(oas->GetSettings(), on_access);
  }
  if (IsCriticalAreasTask(t.number)) {
    if (auto* ods = dynamic_cast<OdsHolder*>(holder.get())) {
      ods->GetSettings().ScanCriticalAreasTaskFlag.value = true;
      ods->GetSettings().ScanScope.value = CriticalAreas();
    }
  }
  return holder;
}

// A critical-areas task stored with no area at all (as earlier versions made
// it: it scanned nothing and reported success) gets the critical areas.
bool MendCriticalAreas(Stg::TaskStorage& tasks, const platform::Uuid& id) {
  auto holder = tasks.GetTaskSettings(id);
  auto* ods = dynamic_cast<OdsHolder*>(holder.get());
  if (!ods || !ods->GetSettings().ScanCriticalAreasTaskFlag.value || !ods->GetSettings().ScanScope.value.empty())
    return false;
  ods->GetSettings().ScanScope.value = CriticalAreas();
  if (!tasks.SetTaskSettings(id, *holder)) return false;
  NORVA_LOG_TEXT(Log(), 300, "ProvisionDataFolder: critical areas given to the task without a scope "
                                 << platform::text::ToUtf8(Quenta::uuid_to_wstring(id)));
  return true;
}

// A task stored with the alias that another predefined task owns (task 0x03
// as earlier versions made it) gets its own, so that each alias names one
// task; an alias an administrator chose stays.
bool MendSharedAlias(Stg::TaskStorage& tasks, const PredefinedTask& t, TaskPersistentInfo info) {
  if (info.Alias != kSharedCriticalAlias || t.alias == info.Alias) return false;
  info.Alias = t.alias;
  if (!tasks.SetTaskInfo(PredefinedId(t.number), info)) return false;
  NORVA_LOG_TEXT(Log(), 300,
                 "ProvisionDataFolder: task " << platform::text::ToUtf8(Quenta::uuid_to_wstring(PredefinedId(t.number)))
                                              << " now answers to " << platform::text::ToUtf8(t.alias));
  return true;
}

// Runs `make` for an absent file and for a database without the store's
// tables, `complete` for a valid one; only a file that SQLite calls corrupt
// or no database is reported damaged.
ProvisionedFile Provision(const std::wstring& path, const std::function<bool()>& valid,
                          const std::function<void()>& make, const std::function<bool()>& complete) {
  ProvisionedFile f;
  f.path = path;
  try {
    if (StoreFileExists(path)) {
      const Content content = Probe(path, f.error);
      if (content == Content::kDamaged) {
        f.state = FileState::kDamaged;
        NORVA_LOG_TEXT(Log(), 200, "ProvisionDataFolder: damaged store " << path << " left untouched: " << f.error);
        return f;
      }
      if (valid()) {
        f.state = complete() ? FileState::kCompleted : FileState::kPresent;
        return f;
      }
      // A database without (all of) the store's tables gets them.
      make();
      complete();
      f.state = content == Content::kEmpty ? FileState::kCreated : FileState::kCompleted;
      return f;
    }
    make();
    complete();
    f.state = FileState::kCreated;
  } catch (const std::exception& e) {
    f.state = FileState::kFailed;
    f.error = e.what();
    NORVA_LOG_TEXT(Log(), 200,
                   "ProvisionDataFolder: "
                       << "failed to provision " << path << ", error: " << Quenta::ErrorText(e));
  }
  return f;
}

}  // namespace

bool ProvisionReport::Ok() const {
  for (const auto& f : files) {
    if (f.state == FileState::kDamaged || f.state == FileState::kFailed) return false;
  }
  return !files.empty();
}

ProvisionReport ProvisionDataFolder(const std::wstring& data_folder, const std::wstring& on_access_folder) {
  const std::wstring settings = JoinPath(data_folder, L"Settings");
  const OnAccessArea on_access{on_access_folder, data_folder};
  ProvisionReport report;

  Stg::AppSettingsStorage app(JoinPath(settings, L"appset.cfg"));
  report.files.push_back(Provision(
      app.Path(), [&] { return app.IsValid(); }, [&] { app.Create(true); },
      [&] {
        bool added = false;
        for (std::int32_t section = kBLSettingsSection; section <= kHSMSettingsSection; ++section) {
          if (app.GetSettings(section)) continue;
          app.SetSettings(*Settings::CreateAppSettingsHolder(section));
          added = true;
        }
        return added;
      }));

  Stg::TaskStorage tasks(JoinPath(settings, L"taskset.cfg"));
  report.files.push_back(Provision(
      tasks.Path(), [&] { return tasks.IsValid(); }, [&] { tasks.Create(true); },
      [&] {
        bool added = false;
        for (const auto& t : kPredefinedTasks) {
          const platform::Uuid id = PredefinedId(t.number);
          TaskPersistentInfo existing;
          if (tasks.GetTaskInfo(id, existing)) {
            if (IsCriticalAreasTask(t.number) && MendCriticalAreas(tasks, id)) added = true;
            if (MendSharedAlias(tasks, t, existing)) added = true;
            continue;
          }
          TaskPersistentInfo info(id, t.type, kTaskCategorySystem, t.name, t.alias, L"");
          tasks.AddTask(info, *PredefinedSettings(t, on_access), Settings::TaskSchedule{}, TaskRunAsInfo{});
          added = true;
        }
        return added;
      }));

  Stg::TemplateStorage templates(JoinPath(settings, L"settempl.cfg"));
  report.files.push_back(Provision(
      templates.Path(), [&] { return templates.IsValid(); }, [&] { templates.Create(true); }, [] { return false; }));

  Stg::PolicyStorage policies(JoinPath(settings, L"policy.cfg"));
  report.files.push_back(Provision(
      policies.Path(), [&] { return policies.IsValid(); }, [&] { policies.Create(true); }, [] { return false; }));
  return report;
}

}  // namespace Tarsk::Storages
