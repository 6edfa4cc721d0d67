// The updater: one run (doUpdate) fetches the signed index of a source,
// picks the files the configuration asks for, downloads those whose SHA-256
// differs from the installed copy into the download folder, checks each
// against the index (size and digest) and then installs them into the folders
// of their index entries, or copies them into the retranslation folder. It
// reports through four interfaces the caller implements: the callbacks (the
// configuration, path variables, the file lists), the journal (numbered
// messages), the progress (cancel query, percentage) and the trace log.
//
//   MyCallbacks callbacks(config);
//   VRUPD::Updater updater(progress, callbacks, journal, log);
//   int code = updater.doUpdate();   // VRUPD::kSuccess, kUpToDate, kBadSignature, ...
//
// Nothing of a run is installed unless the index verifies against the update
// public key, and a file only once its size and digest match the index.
// Every path a file is written to is below the download folder, a folder of
// a path variable or the retranslation folder; symbolic links are never
// followed below them.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/updater/configuration.h"

namespace VRUPD {

// Result codes of doUpdate, and the codes of failure messages.
enum ResultCode : int {
  kSuccess = 0,
  kFolderNotCreated = 1,
  kNoPermission = 2,
  kFileMissing = 3,
  kFileNotOnSource = 6,
  kNoValidSource = 9,
  kUpToDate = 10,
  kBadProductConfiguration = 15,
  kBadSignature = 17,
  kFileOperationFailed = 18,
  kCancelled = 19,
  kIndexDamaged = 22,
  kLogicError = 27,
  kDownloadError = 28,
  kConnectionClosed = 29,
  kTimeout = 30,
  kFtpAuthorisation = 31,
  kProxyAuthorisation = 32,
  kNameResolution = 33,
  kAdminServerFailure = 34,
  kRetranslationOnly = 35,
  kNothingRequested = 36,
  kSourceUnreachable = 38,
  kSourceFolderMissing = 39,
  kSourceAuthorisation = 40,
  kProxyUnreachable = 41,
  kProxyNameResolution = 42,
  kAdminServerUnreachable = 43,
  kAdminServerBusy = 44,
  // This product's own failure message: the update key does not exist (the
  // run ends with kBadProductConfiguration, as for a key that cannot be read).
  kUpdateKeyMissing = 52,
  // This product's own failure message: the index does not verify with the
  // update key (signed with another key, or changed after it was signed);
  // the second text names the key. The run ends with kBadSignature, as for
  // a file whose digest is not the index's.
  kIndexNotSigned = 53,
};

// Journal messages.
enum MessageCode : int {
  kMsgSourceSelected = 100,
  kMsgAdminServerSelected = 101,
  kMsgProxySelected = 102,
  kMsgDownloadStarted = 103,
  kMsgFileDownloaded = 104,
  kMsgFileInstalled = 105,
  kMsgFileUpdated = 107,
  kMsgTaskStarted = 110,
  kMsgUpdateInstallStarted = 112,
  kMsgRetranslationInstallStarted = 113,
  kMsgNameResolved = 116,
  kMsgDownloadListBuilt = 118,
};

// Entry kinds of an index: 0 bases, 1 patches, 2 and 3 further files of the
// bases, 4 and 5 files the updater itself uses.
struct FileEntry {
  int kind = 0;
  bool download = false;       // changed: to be downloaded and installed
  std::wstring fileName;       // a plain name
  std::wstring url;            // where it is on the source
  std::wstring fixName;        // patches: "<type>{<identifier>}"
  std::wstring component;
  std::wstring relativePath;   // its folder on the source ("" or segments joined by "/")
  std::wstring localPath;      // its folder as the index names it ("%BaseFolder%" or "%BaseFolder%/sub")
  Path targetFolder;           // where it is installed (or copied, for a retranslation)
  std::uint64_t size = 0;
  std::string sha256;          // lower-case hexadecimal
};
using FileList = std::vector<FileEntry>;

// A file the updater asks the callbacks about.
struct FileInfo {
  std::wstring fileName;
  std::wstring relativeUrlPath;
  int fileType = 0;
  bool primary = false;
  Path localPath;
};

class CallbackInterface {
 public:
  virtual ~CallbackInterface() = default;

  virtual UpdaterConfiguration& updaterConfiguration() = 0;
  // Asked before a source is used, and before a file is installed; false
  // leaves the source, respectively the file, out.
  virtual bool checkSourceAllowed(const Source&) { return true; }
  virtual bool checkInstallAllowed(const FileEntry&, const Path& /*target*/) { return true; }
  // The signed index: its name and folder on a source ("upindex.xml" in
  // "index"); the verified copy of the last installing run is kept in
  // localPath.
  virtual FileInfo primaryIndex();
  // The release date of the run's verified index (seconds since 1970 UTC, 0
  // when it tells none), before its files are listed.
  virtual void processIndexDate(std::int64_t /*date*/) {}
  // The list of files of the run (download flags set for changed files);
  // the callbacks may clear flags. kSuccess to go on, kUpToDate to stop.
  virtual int processFilesToDownload(FileList&) { return kSuccess; }
  // After the download, before anything is installed; false stops the run
  // with kLogicError.
  virtual bool processDownloadedFiles(FileList&) { return true; }
  // The folder of a variable not in the configuration's list (name without
  // the percent signs); false when unknown.
  virtual bool expandEnvironmentString(const std::wstring& /*name*/, Path& /*out*/) { return false; }
  // The folder the verified index is kept in ("%DataFolder%").
  virtual Path productFolder(bool primary);
};

class JournalInterface {
 public:
  virtual ~JournalInterface() = default;
  // A numbered message; `first` names the file, source or server it is about.
  virtual void publishMessage(int /*code*/, const std::wstring& /*first*/, const std::wstring& /*second*/) {}
  virtual void publishRetranslationResult(int /*code*/) {}
  virtual void publishUpdateResult(int /*code*/) {}
  virtual void publishRollbackResult(int /*code*/) {}
  virtual void fileUpdated(const FileEntry&) {}
  virtual void fileAdded(const FileEntry&) {}
};

class DownloadProgress {
 public:
  virtual ~DownloadProgress() = default;
  // Asked at least once a second while a run works; true ends the run with
  // kCancelled.
  virtual bool checkCancel() { return false; }
  // The run's completion in percent; bytesTransferred() is current.
  virtual void updatePercentage(std::uint32_t /*percent*/) {}
  std::uint64_t bytesTransferred() const { return bytes_; }

 private:
  friend class Updater;
  std::uint64_t bytes_ = 0;
};

class Log {
 public:
  virtual ~Log() = default;
  virtual void trace(const char* format, std::va_list args) = 0;
  // The library's formatter: a printf format and its arguments as text.
  static std::string makeTraceMessageFromEllipsis(const char* format, std::va_list args);
};

class Updater {
 public:
  Updater(DownloadProgress& progress, CallbackInterface& callbacks, JournalInterface& journal, Log& log);
  // One run on the calling thread; the interfaces are called on it too.
  int doUpdate();

 private:
  DownloadProgress& progress_;
  CallbackInterface& callbacks_;
  JournalInterface& journal_;
  Log& log_;
};

// The path with its "%Name%" variables expanded: order 0 takes the
// configuration's variables first and then the callbacks', order 1 the
// reverse. An unknown variable stays as it is.
struct StringParser {
  static Path canonizePath(int order, const Path& path, CallbackInterface& callbacks);
};

// Raised when the installed update set cannot be read.
class enumeration_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Variables of the installed update set's paths, by name without percent signs.
class PathEnvironment {
 public:
  virtual ~PathEnvironment() = default;
  virtual bool expand(const std::wstring& name, Path& out) = 0;
};

// The installed file `fileName` of `component` by the index kept in
// "%DataFolder%/index/" (the verified index of the last installing run):
// true with its path when the index names it and the file exists. Raises
// enumeration_error when the kept index cannot be read or parsed.
bool FindLocalFile(PathEnvironment& environment, const std::wstring& component, const std::wstring& fileName,
                   Path& out);

}  // namespace VRUPD
