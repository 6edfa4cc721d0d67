/*
 * Turns the trace and crash dump settings into what the logging library and the registry take.
 * BuildTraceConfiguration checks the settings and composes one line of text; that text can then be
 * applied to the running process or written to the registry. Values are read through Effective.
 * The only state kept here is the process-wide output hook, which has to be stored before a
 * configuration is applied to have an effect on it.
 */
#include "tarsk/settings/trace_settings.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>

#include "platform/logging.h"
#include "platform/text.h"
#include "tool/error.h"
#include "tool/system/winreg.h"

namespace Tarsk::Settings {

namespace {

constexpr const char kTraceFile[] = "settings/trace_settings";

// Semicolons and brackets structure the configuration text, so a value holding them would break it
// up: a folder D:\a)b would close "folder(" after D:\a. Control characters are refused as well.
bool IsForbidden(wchar_t c) { return c == L';' || c == L'(' || c == L')' || c < 0x20 || (c >= 0x7F && c <= 0x9F); }

void CheckTraceText(const std::wstring& text, const char* what) {
  if (std::any_of(text.begin(), text.end(), IsForbidden)) {
    throw ProductError(kInvalidTraceSettingCode,
                       std::string(what) + " holds a character not allowed in the trace configuration", kTraceFile,
                       __LINE__);
  }
}

const wchar_t* LevelName(std::int32_t level) {
  switch (level) {
    case kTraceInfo:
      return L"info";
    case kTraceWarning:
      return L"warning";
    case kTraceError:
      return L"error";
    case kTraceCritical:
      return L"critical";
    case kTraceDebug:
      return L"debug";
    default:
      return L"";
  }
}

// What the process was started with and every configuration keeps.
std::atomic<ProcessLogOutputs> processLogOutputs{nullptr};

// Opens the key for writing, creating it when it does not exist yet.
winreg::key OpenForWriting(const wchar_t* subkey, std::uint32_t extraAccess) {
  // extraAccess goes into all three calls, so that the check, the opening and the creation look at
  // the same registry view when it carries a view flag.
  if (winreg::key_exists(winreg::HKEY_LOCAL_MACHINE, subkey, extraAccess)) {
    return winreg::open_key(winreg::HKEY_LOCAL_MACHINE, subkey, winreg::KEY_WRITE | extraAccess);
  }
  return winreg::create_key(winreg::HKEY_LOCAL_MACHINE, subkey, winreg::KEY_WRITE | extraAccess);
}

}  // namespace

void CheckTraceSettings(const BLSettings& settings) {
  CheckTraceText(settings.TraceSubsystems.Effective(), "TraceSubsystems");
  CheckTraceText(settings.TraceFolder.Effective(), "TraceFolder");
}

std::wstring BuildTraceConfiguration(const BLSettings& settings) {
  // Returns before the check, so forbidden characters cause no error while tracing is off.
  if (!settings.EnableTrace.Effective()) return L"logging=off";
  CheckTraceSettings(settings);

  std::wstring text = L"logging=on;layout=basic;sub-system=";
  text += settings.TraceSubsystems.Effective();
  text += L";sink=folder(";
  const std::wstring& folder = settings.TraceFolder.Effective();
  if (folder.empty()) {
    text += kDefaultTraceFolder;
  } else {
    text += folder;
    if (folder.back() != L'/' && folder.back() != L'\\') text += L'\\';
  }
  text += L")";
  text += L";level=";
  text += LevelName(settings.TraceSeverityLevel.Effective());
  const std::uint32_t size = settings.TraceFileMaxSize.Effective();
  // Zero leaves the roll part out altogether.
  if (size > 0) {
    // Multiplied in 64 bits and then capped: 4194304 * 1024 is 4294967296, which would wrap to 0
    // in 32 bits and here becomes 4294967295.
    const std::uint64_t bytes =
        std::min<std::uint64_t>(std::uint64_t{size} * 1024u, std::numeric_limits<std::uint32_t>::max());
    text += L";roll=";
    text += std::to_wstring(bytes);
  }
  return text;
}

void KeepProcessLogOutputs(ProcessLogOutputs outputs) { processLogOutputs.store(outputs); }

bool ApplyTraceConfiguration(const std::wstring& text, std::string* error) {
  std::string properties;
  if (!TraceConfigurationToProperties(text, properties, error)) return false;
  // Loaded once into a local, so the pointer tested is the pointer called even if another thread
  // stores a new one meanwhile.
  if (const ProcessLogOutputs outputs = processLogOutputs.load()) properties = outputs(properties);
  return logging::configurator::default_configurator().configure(std::string_view(properties), error);
}

bool WriteTraceConfiguration(const std::wstring& text, std::uint32_t extraAccess) {
  const winreg::key key = OpenForWriting(kTraceKey, extraAccess);
  if (!key) return false;
  key.set_string(L"Configuration", text);
  return true;
}

bool WriteCrashDumpSettings(const BLSettings& settings, std::uint32_t extraAccess) {
  const winreg::key key = OpenForWriting(kCrashDumpKey, extraAccess);
  if (!key) return false;
  // The folder below is written even when dumps are switched off.
  key.set_dword(L"Enable", settings.CreateCrashDump.Effective() ? 1u : 0u);
  key.set_string(L"Folder", settings.CrashDumpFolder.Effective());
  return true;
}

}  // namespace Tarsk::Settings
