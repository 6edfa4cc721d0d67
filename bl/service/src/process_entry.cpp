#include "tarsk/bl/process_entry.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "platform/logging.h"
#include "platform/registry.h"
#include "platform/rpc/runtime.h"
#include "platform/service.h"
#include "platform/text.h"
#include "tarsk/bl/system_helpers.h"
#include "tarsk/crash/crash_handler.h"
#include "tarsk/settings/trace_settings.h"
#include "tool/system/data_folder.h"
#include "tool/system/winreg.h"

namespace Tarsk::BL {

namespace {

constexpr char kConsoleAppender[] =
    "log4cplus.appender.console=log4cplus::ConsoleAppender\n"
    "log4cplus.appender.console.logToStdErr=true\n"
    "log4cplus.appender.console.Threshold=INFO\n"
    "log4cplus.appender.console.layout=norva::SyslogPrefixLayout\n"
    "log4cplus.appender.console.layout.ConversionPattern=%D{%Y-%m-%d %H:%M:%S} %-5p %c %m%n\n";

// Logs a failure of the preparation; without the console log also on
// standard error, where systemd's journal or the terminal shows it.
void Report(const std::string& text, bool console) {
  NORVA_LOG_TEXT(GetServiceLogger(), logging::levels::error, text);
  if (!console) std::cerr << logging::StandardErrorPrefix(logging::levels::error) << "norvasrv: " << text << "\n";
}

// Reports the reason the service does not start.
int Refuse(const std::string& text, bool console) {
  Report(text, console);
  return 1;
}

// The key for reading, or an empty key when it does not exist; other
// failures (an unreadable or malformed store) are raised.
winreg::key OpenIfPresent(const wchar_t* path) {
  try {
    return winreg::open_key(winreg::HKEY_LOCAL_MACHINE, path, winreg::KEY_READ);
  } catch (const winapi::last_error& e) {
    if (e.code() == platform::status::kFileNotFound) return winreg::key();
    throw;
  }
}

std::string Utf8(const std::wstring& text) {
  try {
    return platform::text::ToUtf8(text);
  } catch (const platform::text::ConversionError&) {
    return "?";
  }
}

// The "Trace" "Configuration" text; empty when there is none. A store that
// cannot be read is raised.
std::wstring ReadTraceConfiguration() {
  const winreg::key trace = OpenIfPresent(Tarsk::Settings::kTraceKey);
  bool found = false;
  const std::wstring text = trace ? trace.query_string(L"Configuration", found) : std::wstring();
  return found ? text : std::wstring();
}

// Applies the registry's trace text; one that cannot be applied is logged and
// the logging stays as it is.
void ApplyRegistryTrace(const std::wstring& text, bool console) {
  std::string failure;
  try {
    if (text.empty() || Tarsk::Settings::ApplyTraceConfiguration(text, &failure)) return;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  Report("unable initialize trace settings: " + failure, console);
}

void ConfigureCrashDumps() {
  const winreg::key key = OpenIfPresent(Tarsk::Settings::kCrashDumpKey);
  if (!key) return;
  bool found = false;
  const std::wstring folder = key.query_string(L"Folder", found);
  const std::uint32_t enable = key.query_dword(L"Enable", found);
  CrashHandler::Instance().Configure(enable != 0, folder);
}

// Creates the data folder and its sub-folders (0700) and checks that the
// service can write them.
bool MakeDataFolders(const std::string& data, std::string& failure) {
  std::vector<std::string> folders{data};
  for (const auto& sub : DataSubFolders()) folders.push_back(data + "/" + sub);
  for (const auto& folder : folders) {
    std::error_code ec;
    if (std::filesystem::create_directory(folder, ec)) {
      std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
    }
    if (ec || !std::filesystem::is_directory(folder, ec)) {
      failure = "cannot create data folder " + folder + (ec ? ": " + ec.message() : std::string(": not a folder"));
      return false;
    }
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
      failure = "data folder " + folder + " is not writable: " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

}  // namespace

const std::vector<std::string>& DataSubFolders() {
  static const std::vector<std::string> folders{"Bases",  "Bases/Current", "Bases/Backup", "Bases/Temp",
                                                "Data",   "Reports",       "Settings",     "Quarantine",
                                                "Backup", "Logs",          "Dumps"};
  return folders;
}

std::string WithConsoleLog(const std::string& properties) {
  if (properties.empty()) return std::string("log4cplus.rootLogger=INFO, console\n") + kConsoleAppender;
  std::istringstream in(properties);
  std::string out, line;
  const std::string root = "log4cplus.rootLogger=";
  while (std::getline(in, line)) {
    if (line.rfind(root, 0) == 0) {
      // Logging switched off still shows the console's part; otherwise the
      // console joins the configured appenders at their levels.
      const std::string value = line.substr(root.size());
      line = value == "OFF" ? root + "INFO, console" : line + ", console";
    }
    out += line + "\n";
  }
  return out + kConsoleAppender;
}

int PrepareServiceProcess(bool console) {
  const std::wstring data = Tarsk::GetDataFolder();
  ::setenv("NORVAHALDEAPPDATA", Utf8(data).c_str(), 1);
  if (console) {
    // Every configuration this process applies keeps its console.
    Tarsk::Settings::KeepProcessLogOutputs(&WithConsoleLog);
    logging::configurator::default_configurator().configure(std::string_view(WithConsoleLog()));
  }

  std::wstring trace;
  try {
    trace = ReadTraceConfiguration();
  } catch (const std::exception& e) {
    return Refuse(std::string("unable initialize trace settings: ") + e.what(), console);
  }
  ApplyRegistryTrace(trace, console);
  std::string failure;
  try {
    ConfigureCrashDumps();
  } catch (const std::exception& e) {
    return Refuse(std::string("unable initialize crash dump settings: ") + e.what(), console);
  }
  if (!MakeDataFolders(Utf8(data), failure)) return Refuse(failure, console);
  if (platform::service::CheckRuntimeFolder(platform::rpc::RuntimeDirectory(), &failure) != platform::status::kSuccess) {
    return Refuse(failure, console);
  }
  NORVA_LOG(GetServiceLogger(), logging::levels::notice, "ServiceEntry",
            "data folder " << Utf8(data) << ", configuration folder " << platform::registry::DefaultFolder().string()
                           << ", runtime folder " << platform::rpc::RuntimeDirectory());
  return 0;
}

}  // namespace Tarsk::BL
