// The worker's description of one updater run: DownloadConfig fills the
// updater's configuration from an update task's settings and context (what
// to do, which components, from which sources, through which proxy, into
// which folders), and DownloadCallbacks answers the updater's questions.
//
// Folders below the data folder: the updater folder "Update/" (where the
// verified index of the last installing run is kept), its "Cache/<task>/"
// (the download folder of a task), the signature-key folder "Zelk/" and the
// current bases "Bases/Current/". From the configuration folder
// (NORVA_CONFIG_DIR): the update public key "update.pub" (PEM, Ed25519 or
// RSA), and in the registry the default sources, the value "Sources"
// (REG_MULTI_SZ, addresses or folders) of
// SOFTWARE\VelmorLab\HALDE\8.0\Update; empty or missing, a source type that
// names the default sources finds none.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/updater/configuration.h"
#include "platform/updater/updater.h"
#include "tarsk/settings/task_packages.h"
#include "tarsk/settings/task_settings.h"
#include "wp/downloadjournal.h"

namespace Tarsk::WP {

// Asked by the updater callbacks of a run.
class DownloadLogic {
 public:
  virtual ~DownloadLogic() = default;
  virtual bool IsTemporaryTask() = 0;
  // The run's file list, changed files flagged; the task may clear flags.
  virtual bool PreprocessFilesToDownload(VRUPD::FileList& files) = 0;
  virtual void AnalyzeDownloadedFiles(VRUPD::FileList& files) = 0;
  // The release date of the run's verified index (0: none).
  virtual void OnIndexDate(std::int64_t /*date*/) {}
};

// The update folders, each ending with "/".
struct UpdateFolders {
  std::wstring updater;        // <data>/Update/
  std::wstring cache;          // <data>/Update/Cache/
  std::wstring signatureKeys;  // <data>/Zelk/
  std::wstring currentBases;   // <data>/Bases/Current/
  static UpdateFolders FromDataFolder();
};

inline constexpr wchar_t kUpdateSourcesKey[] = L"SOFTWARE\\VelmorLab\\HALDE\\8.0\\Update";
inline constexpr wchar_t kUpdateSourcesValue[] = L"Sources";
// How a run names the default sources when none is set: by the registry
// file of this configuration folder that holds them.
std::wstring DefaultSourcesSetting();

class DownloadConfig : public VRUPD::UpdaterConfiguration {
 public:
  // Replaces a protected settings value by its plain bytes; false when it
  // cannot. The worker's is WorkingProcess::DecryptProtected.
  using Decryptor = std::function<bool(std::vector<std::uint8_t>&)>;

  // The download folder becomes the update cache folder plus `folderName`.
  DownloadConfig(const std::wstring& folderName, DownloadLogic* logic, DownloadProgress* progress,
                 UpdateObserver* observer, Decryptor decrypt = {});

  // One per task kind; each raises SettingsError 2 (an unknown value) or 255
  // (a text the updater cannot parse) with the texts of the settings.
  void SetUpdaterConfiguration(const Settings::UpdateBasesSettings& settings, const BL::DownloadBasesHostInfo& context);
  void SetUpdaterConfiguration(const Settings::UpdateComponentsSettings& settings,
                               const BL::DownloadComponentsHostInfo& context);
  void SetUpdaterConfiguration(const Settings::RetranslateUpdatesSettings& settings,
                               const BL::RetranslateHostInfo& context);

  // A retranslation of mode 4 takes its component list from "retr.dat" of
  // the installed set; raises WorkingProcessError 255 when it cannot.
  void Complete();
  bool IsComplete() const { return complete_; }

  // "%BaseFolder%" expanded.
  std::wstring ExpandBasesFolder();

  const UpdateFolders& folders() const { return folders_; }
  DownloadLogic* logic() const { return logic_; }
  DownloadProgress* progress() const { return progress_; }
  UpdateObserver* observer() const { return observer_; }

 private:
  void SetCommonConfiguration(const Settings::UpdateCommonSettings& settings, const BL::UpdateHostInfo& context);
  void SetPathVariable(const std::wstring& name, const std::wstring& folder);

  UpdateFolders folders_;
  DownloadLogic* logic_;
  DownloadProgress* progress_;
  UpdateObserver* observer_;
  Decryptor decrypt_;
  bool complete_ = true;
};

class DownloadCallbacks final : public VRUPD::CallbackInterface {
 public:
  explicit DownloadCallbacks(DownloadConfig& config) : config_(config) {}

  VRUPD::UpdaterConfiguration& updaterConfiguration() override { return config_; }
  bool checkSourceAllowed(const VRUPD::Source&) override { return true; }
  bool checkInstallAllowed(const VRUPD::FileEntry&, const VRUPD::Path&) override { return true; }
  // "upindex.xml" in "index", type 2, primary, kept in the updater folder.
  VRUPD::FileInfo primaryIndex() override;
  void processIndexDate(std::int64_t date) override;
  // 0 when the task takes the list, 10 (all files up to date) otherwise.
  int processFilesToDownload(VRUPD::FileList& files) override;
  bool processDownloadedFiles(VRUPD::FileList& files) override;
  // "DataFolder" and "Data": the updater folder; "Localization": "en".
  bool expandEnvironmentString(const std::wstring& name, VRUPD::Path& out) override;

 private:
  DownloadConfig& config_;
};

// The OS text the bases filter takes ("Linux-<machine>-<kernel release>"),
// and the kernel's "major.minor".
std::wstring GetUpdaterOsString();
std::wstring GetOsVersionString();

// CRC-32 (reflected 0xEDB88320, initial 0, final complement) of the UTF-8
// form of `text`.
std::uint32_t TextCrc32(const std::wstring& text);

}  // namespace Tarsk::WP
