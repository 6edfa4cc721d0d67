// The process-wide crash handler of the main service and the worker.
//
// A fatal signal anywhere in the process (also in the entry code: the handler
// is installed during static initialisation) starts this program again as the
// crash helper, which writes the crash record to the product's event log,
// source "SystemAudit", and, when dumps are on, a dump of the crashed process:
//   event 6080, type error, category 0: module name, process id, address, code
//   event 6090, the same and the dump's full path, when a dump is written
// The address is where the thread was executing, the code the signal number,
// both "0x" and at least eight lower-case hexadecimal digits. The dump is an
// ELF core named "HALDE.8.0.0.512_MM.DD_hh.mm_<pid>.<module>.FULL.dmp" (local
// time of the crash), created only in a folder no other user may write to;
// when the configured folder is not such a folder, the data folder's "Dumps".
#pragma once

#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dump.h"

class CrashHandler {
 public:
  // The first argument that starts this program as the crash helper.
  static constexpr char kHelperSwitch[] = "--crash-helper";

  static CrashHandler& Instance();
  // Installs the crash hook of this process with this program as the helper;
  // dumps stay off until SetEnabled. Meant for the static initialisation of
  // the program.
  static bool Install();

  // Dump switch and folder (an empty folder: the data folder's "Dumps"). A
  // folder that cannot take dumps is logged at once; the helper then falls
  // back to "Dumps".
  void SetEnabled(bool enabled);
  void SetFolder(const std::wstring& folder);
  bool IsEnabled() const;
  std::wstring Folder() const;
  // Both settings as the registry and the service settings hold them: an
  // empty folder stands for the program's own folder, environment variables
  // ("%NORVAHALDEAPPDATA%") are expanded and '\\' separators become '/'.
  void Configure(bool enabled, const std::wstring& folder);
  // The same settings under the names the settings code uses.
  void SetDumpsEnabled(bool enabled) { SetEnabled(enabled); }
  void SetDumpFolder(const std::wstring& folder) { SetFolder(folder); }

  // The helper side: true when argv starts this program as the helper.
  static bool IsHelper(int argc, const char* const* argv);
  // Writes the record and the dump of the crash argv describes; the exit code
  // of the helper process.
  static int RunHelper(int argc, const char* const* argv);

  static std::wstring DumpFileName(const std::tm& local, std::int32_t pid, const std::wstring& module);
  // The first four insertion strings of the crash record.
  static std::vector<std::wstring> RecordStrings(const std::wstring& module, const platform::dump::CrashFacts& facts);

  CrashHandler(const CrashHandler&) = delete;
  CrashHandler& operator=(const CrashHandler&) = delete;

 private:
  CrashHandler();
  // Hands the settings to the hook; under the lock.
  void UpdateHelper();

  mutable std::mutex lock_;
  bool enabled_ = false;
  std::wstring folder_;
  std::wstring module_;
};
