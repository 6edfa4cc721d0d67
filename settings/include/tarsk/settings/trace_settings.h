// The trace and crash-dump members of the service settings as the rest of the
// system sees them: the logging configuration text, its application through
// the logging library, and the "Trace" and "CrashDump" registry values that
// every process reads at start-up.
//
// The configuration text is
//   "logging=off", or
//   "logging=on;layout=basic;sub-system=<filter>;sink=folder(<folder>);level=<name>[;roll=<bytes>]"
// built from the effective values of the fields.
#pragma once

#include <cstdint>
#include <string>

#include "tarsk/settings/app_settings.h"
#include "tool/system/trace_configuration.h"
#include "tool/system/winreg.h"

namespace Tarsk::Settings {

// Product error raised when a trace field holds a character that would
// change the meaning of the configuration text (';', '(', ')' or a control
// character in the sub-system filter or the folder).
inline constexpr std::int16_t kInvalidTraceSettingCode = 4;

// The registry keys, below HKEY_LOCAL_MACHINE.
inline constexpr wchar_t kTraceKey[] = L"SOFTWARE\\VelmorLab\\HALDE\\8.0\\Trace";
inline constexpr wchar_t kCrashDumpKey[] = L"SOFTWARE\\VelmorLab\\HALDE\\8.0\\CrashDump";

// Access mask bit that addresses the 64-bit registry view.
inline constexpr std::uint32_t kKeyWow64_64Key = winreg::KEY_WOW64_64KEY;

// The folder used when "TraceFolder" is empty: the logs folder of the data
// folder, kept unexpanded like the other folder settings.
inline constexpr wchar_t kDefaultTraceFolder[] = L"%NORVAHALDEAPPDATA%\\Logs\\";

// Raises ProductError kInvalidTraceSettingCode when the effective sub-system
// filter or folder holds a character that could inject a directive.
void CheckTraceSettings(const BLSettings& settings);

// The configuration text of the effective trace fields. The roll size is
// "TraceFileMaxSize" x 1024, computed in 64 bits and capped at 4294967295.
// Raises as CheckTraceSettings does.
std::wstring BuildTraceConfiguration(const BLSettings& settings);

// Turns a configuration text into the logging library's properties text
// (the one reader every program uses, tool/system/trace_configuration.h).
using Tarsk::TraceConfigurationToProperties;

// Configures the process's logging from a configuration text; false (with
// the reason) when the text is refused, and the previous configuration stays.
// The outputs the process was started with (KeepProcessLogOutputs) stay too.
bool ApplyTraceConfiguration(const std::wstring& text, std::string* error = nullptr);

// Adds the outputs a process was started with to a logging properties text
// (the service run in the foreground adds its console).
using ProcessLogOutputs = std::string (*)(const std::string& properties);
// Names the outputs every later ApplyTraceConfiguration of this process
// keeps; null: none (the default).
void KeepProcessLogOutputs(ProcessLogOutputs outputs);

// Writes "Configuration" (REG_SZ) under the "Trace" key, creating the key
// when it is missing. `extraAccess` is added to the access asked for (0, or
// kKeyWow64_64Key for the 64-bit view). A key that can be neither opened nor
// created, and a value that cannot be written, raise winapi::last_error with
// the registry's status. Returns true when the value was written.
bool WriteTraceConfiguration(const std::wstring& text, std::uint32_t extraAccess);

// Writes "Enable" (REG_DWORD 1 or 0, the effective "CreateCrashDump") and
// "Folder" (REG_SZ, the effective "CrashDumpFolder", possibly empty) under the
// "CrashDump" key. Failures as WriteTraceConfiguration.
bool WriteCrashDumpSettings(const BLSettings& settings, std::uint32_t extraAccess);

}  // namespace Tarsk::Settings
