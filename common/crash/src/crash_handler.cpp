/*
 * Turns settings held in the running process into the command line of a helper process, and in
 * that helper turns the command line back into an event record and an optional core file. The two
 * sides share no memory, so each settings change rebuilds the whole argument list and hands it to
 * the platform hook under the lock. After a crash the restarted program recognises itself with
 * IsHelper and does its work in RunHelper, which checks the dump folder again before using it.
 */
#include "tarsk/crash/crash_handler.h"

#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "platform/eventlog.h"
#include "platform/logging.h"
#include "platform/text.h"
#include "quenta/util/errors.h"
#include "quenta/util/path.h"
#include "quenta/util/text.h"
#include "tool/version.h"
#include "tool/system/data_folder.h"

namespace {

// These stay arrays rather than pointers: RunHelper takes sizeof minus the terminating zero as the
// prefix length, 8 for "--dumps=".
constexpr char kDumpsOption[] = "--dumps=";
constexpr char kFolderOption[] = "--folder=";
constexpr char kModuleOption[] = "--module=";
constexpr std::uint32_t kCrashEvent = 6080;
constexpr std::uint32_t kCrashDumpEvent = 6090;

// Text that cannot be converted becomes an empty string, so such a folder reaches the helper as no
// folder and the dump goes to the fallback.
std::string Utf8(const std::wstring& text) {
  try {
    return platform::text::ToUtf8(text);
  } catch (const platform::text::ConversionError&) {
    return std::string();
  }
}

std::wstring ModuleName() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::wstring(L"norvasrv") : platform::text::FromUtf8(exe.filename().string());
}

std::wstring Hex(std::uint64_t value) {
  char text[24];
  // Eight digits is a minimum, not a limit: 11 gives 0x0000000b, while a full 64-bit value takes
  // 18 characters and still fits the buffer.
  std::snprintf(text, sizeof text, "0x%08" PRIx64, value);
  return platform::text::FromUtf8(text);
}

std::string DumpsFallback() { return Utf8(Tarsk::GetDataFolder()) + "/Dumps"; }

// The main service's logger, "bl", where the handler has always logged.
const logging::logger& Log() {
  static const logging::logger logger = logging::log_manager::default_manager().get_logger("bl");
  return logger;
}

}  // namespace

CrashHandler& CrashHandler::Instance() {
  // Built on first use, so Install can run during static initialisation whatever the order of the
  // source files.
  static CrashHandler handler;
  return handler;
}

CrashHandler::CrashHandler() : module_(ModuleName()) {}

bool CrashHandler::Install() {
  const bool installed = platform::dump::InstallCrashHook();
  CrashHandler& handler = Instance();
  std::lock_guard guard(handler.lock_);
  handler.UpdateHelper();
  return installed;
}

void CrashHandler::UpdateHelper() {
  // The switch has to come first, because IsHelper looks only at argv[1] and RunHelper reads the
  // options from index 2.
  platform::dump::SetCrashHelper({"/proc/self/exe", kHelperSwitch, std::string(kDumpsOption) + (enabled_ ? "1" : "0"),
                                  kFolderOption + Utf8(folder_), kModuleOption + Utf8(module_)});
}

void CrashHandler::SetEnabled(bool enabled) {
  std::lock_guard guard(lock_);
  enabled_ = enabled;
  UpdateHelper();
}

void CrashHandler::SetFolder(const std::wstring& folder) {
  std::string reason;
  const std::string path = Utf8(folder);
  // A rejected folder is still stored and passed on; this check only logs, and the helper makes
  // the real choice at crash time.
  if (!path.empty() && platform::dump::CheckDumpFolder(path, &reason) != platform::status::kSuccess) {
    NORVA_LOG(Log(), logging::levels::warning, "CrashHandler::SetFolder",
              reason << "; dumps go to " << DumpsFallback());
  }
  std::lock_guard guard(lock_);
  folder_ = folder;
  UpdateHelper();
}

// Takes no lock itself: both setters lock the non-recursive mutex, so holding it here would
// deadlock.
void CrashHandler::Configure(bool enabled, const std::wstring& folder) {
  std::wstring resolved = folder;
  if (resolved.empty()) {
    try {
      resolved = winapi::get_module_folder(nullptr);
    } catch (const error::win32exception&) {
    }
  }
  // Expansion comes before the replacement so that backslashes inside a variable's value are
  // converted too.
  resolved = Quenta::text::expand_environment(resolved);
  std::replace(resolved.begin(), resolved.end(), L'\\', L'/');
  SetEnabled(enabled);
  SetFolder(resolved);
}

bool CrashHandler::IsEnabled() const {
  std::lock_guard guard(lock_);
  return enabled_;
}

std::wstring CrashHandler::Folder() const {
  std::lock_guard guard(lock_);
  return folder_;
}

bool CrashHandler::IsHelper(int argc, const char* const* argv) {
  return argc > 1 && argv[1] && std::strcmp(argv[1], kHelperSwitch) == 0;
}

std::wstring CrashHandler::DumpFileName(const std::tm& local, std::int32_t pid, const std::wstring& module) {
  char stamp[32];
  // tm_mon counts from 0, so 7 March 09:05 gives "_03.07_09.05_".
  std::snprintf(stamp, sizeof stamp, "_%02d.%02d_%02d.%02d_", local.tm_mon + 1, local.tm_mday, local.tm_hour,
                local.tm_min);
  std::wstring stem = module;
  // Only the last extension goes: "norvasrv.bin" becomes "norvasrv", while a name whose only dot
  // comes first is kept whole.
  if (const auto dot = stem.rfind(L'.'); dot != std::wstring::npos && dot > 0) stem.erase(dot);
  return std::wstring(L"HALDE.") + Tarsk::kProductVersion + platform::text::FromUtf8(stamp) + std::to_wstring(pid) +
         L"." + stem + L".FULL.dmp";
}

std::vector<std::wstring> CrashHandler::RecordStrings(const std::wstring& module,
                                                      const platform::dump::CrashFacts& facts) {
  // RunHelper prints element 2 as the address, so the order matters. The 32-bit cast keeps a
  // negative number from widening to sixteen digits.
  return {module, std::to_wstring(facts.pid), Hex(facts.instruction_address),
          Hex(static_cast<std::uint32_t>(facts.signal))};
}

// Returns 2 when argv carries no crash facts, 1 when the core file cannot be written, and 0
// otherwise, also when no folder could take a dump.
int CrashHandler::RunHelper(int argc, const char* const* argv) {
  // A crash of the helper itself starts no further helper.
  platform::dump::SetCrashHelper({});
  platform::dump::CrashFacts facts;
  int facts_at = argc;
  if (!platform::dump::ParseCrashFacts(argc, argv, facts, &facts_at)) {
    std::cerr << argv[0] << ": " << kHelperSwitch << " is started by the crash handler only\n";
    return 2;
  }
  bool dumps = false;
  std::string folder;
  std::wstring module = L"norvasrv";
  // Stops where the crash facts begin, so they are not read as options. An option given twice
  // takes its last value.
  for (int i = 2; i < facts_at; ++i) {
    const std::string a = argv[i];
    if (a.rfind(kDumpsOption, 0) == 0) dumps = a.substr(sizeof kDumpsOption - 1) == "1";
    if (a.rfind(kFolderOption, 0) == 0) folder = a.substr(sizeof kFolderOption - 1);
    if (a.rfind(kModuleOption, 0) == 0) module = platform::text::FromUtf8(a.substr(sizeof kModuleOption - 1));
  }

  const std::wstring data = Tarsk::GetDataFolder();
  platform::eventlog::EventSource audit(data, platform::eventlog::kProductLog, L"SystemAudit");
  std::vector<std::wstring> strings = RecordStrings(module, facts);
  std::cerr << Utf8(module) << "[" << facts.pid << "]: fatal signal " << facts.signal << " at " << Utf8(strings[2])
            << "\n";

  if (dumps) {
    std::string reason;
    if (folder.empty() || platform::dump::CheckDumpFolder(folder, &reason) != platform::status::kSuccess) {
      if (!folder.empty()) std::cerr << reason << "; the dump goes to the data folder\n";
      folder = DumpsFallback();
      reason.clear();
      if (platform::dump::CheckDumpFolder(folder, &reason) != platform::status::kSuccess) {
        std::cerr << reason << "; no dump is written\n";
        // An empty folder skips the dump branch, so the crash is still reported below as the plain
        // event.
        folder.clear();
      }
    }
    if (!folder.empty()) {
      const std::time_t now = std::time(nullptr);
      std::tm local{};
      localtime_r(&now, &local);
      const std::string name = Utf8(DumpFileName(local, facts.pid, module));
      while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
      const std::string path = folder + "/" + name;
      strings.push_back(platform::text::FromUtf8(path));
      audit.Report(platform::eventlog::Type::kError, 0, kCrashDumpEvent, strings);
      std::string error;
      if (platform::dump::WriteCoreFile(facts.pid, folder, name, &facts, &error) != platform::status::kSuccess) {
        std::cerr << "no dump: " << error << "\n";
        return 1;
      }
      std::cerr << "dump written to " << path << "\n";
      return 0;
    }
  }
  audit.Report(platform::eventlog::Type::kError, 0, kCrashEvent, strings);
  return 0;
}
