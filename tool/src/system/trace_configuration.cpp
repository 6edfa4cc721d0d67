/*
 * Turns a one-line trace setting from the registry into logging library properties and applies
 * them. ConfigureTraceFromRegistry first checks that the store reads, then fetches the text; the
 * logging= form goes through TraceConfigurationToProperties, while other text is passed on as it
 * is. The translation splits the text at semicolons, checks each part, resolves the folder and
 * hands out its result only once the checks have passed. Refusals come back as false with an
 * optional reason, and the registry entry point turns exceptions into false as well.
 */
#include "tool/system/trace_configuration.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "platform/io.h"
#include "platform/logging.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "tool/system/data_folder.h"
#include "tool/system/winreg.h"

namespace Tarsk {

namespace {

constexpr wchar_t kDataFolderVariable[] = L"%NORVAHALDEAPPDATA%";

// Gives false so that a check can set the reason and return in one statement; a null error drops
// the reason.
bool Fail(std::string* error, std::string reason) {
  if (error) *error = std::move(reason);
  return false;
}

std::wstring Trim(std::wstring s) {
  const auto notSpace = [](wchar_t c) { return c != L' ' && c != L'\t'; };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), notSpace));
  // base() of the reverse search is the place just after the last kept character; all-blank text
  // is already empty by now.
  s.erase(std::find_if(s.rbegin(), s.rend(), notSpace).base(), s.end());
  return s;
}

// Keeps empty parts: "a,,b" gives three and empty text gives one, so a trailing ';' in the setting
// yields a part without '=' and is refused.
std::vector<std::wstring> Split(const std::wstring& text, wchar_t sep) {
  std::vector<std::wstring> out;
  std::wstring::size_type start = 0;
  for (;;) {
    const auto end = text.find(sep, start);
    out.push_back(text.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start));
    if (end == std::wstring::npos) break;
    start = end + 1;
  }
  return out;
}

// Logger names the logging library accepts as a key part.
bool IsLoggerName(const std::wstring& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](wchar_t c) {
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'_' || c == L'.' ||
           c == L'-' || c == L':';
  });
}

// The folder of the text as a path of this system: the data folder variable
// expanded, '\' as '/', ending in '/'.
bool FolderPath(const std::wstring& folder, std::string& out, std::string* error) {
  std::wstring rest = folder;
  std::string path;
  // The variable counts only at the very start; elsewhere its '%' fails the next check. With the
  // default data folder, %NORVAHALDEAPPDATA%\logs becomes /var/lib/norva/logs/.
  if (rest.compare(0, std::char_traits<wchar_t>::length(kDataFolderVariable), kDataFolderVariable) == 0) {
    path = platform::text::ToUtf8(Tarsk::GetDataFolder());
    rest.erase(0, std::char_traits<wchar_t>::length(kDataFolderVariable));
  }
  // A '$' is refused too, as the path lands in a property where the logging side expands ${...}
  // references.
  if (rest.find(L'%') != std::wstring::npos || rest.find(L'$') != std::wstring::npos) {
    return Fail(error, "trace folder holds a variable that is not expanded here");
  }
  std::replace(rest.begin(), rest.end(), L'\\', L'/');
  path += platform::text::ToUtf8(rest);
  if (path.empty()) return Fail(error, "trace folder is empty");
  if (path.back() != '/') path += '/';
  out = std::move(path);
  return true;
}

// An empty or absent level means DEBUG; null marks an unknown name, and case matters.
const char* Log4cplusLevel(const std::wstring& name) {
  if (name == L"info") return "INFO";
  if (name == L"warning") return "WARN";
  if (name == L"error") return "ERROR";
  if (name == L"critical") return "FATAL";
  if (name == L"debug" || name.empty()) return "DEBUG";
  return nullptr;
}

}  // namespace

bool TraceConfigurationToProperties(const std::wstring& text, std::string& properties, std::string* error) {
  if (text == L"logging=off") {
    properties = "log4cplus.rootLogger=OFF\n";
    return true;
  }
  // A line break in the folder would otherwise start a property line of its own in the output.
  if (std::any_of(text.begin(), text.end(), [](wchar_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); })) {
    return Fail(error, "trace configuration holds a control character");
  }
  bool on = false, haveLayout = false, haveSink = false;
  std::wstring subsystems, folder, level;
  std::uint64_t roll = 0;
  bool first = true;
  // After logging=on the parts may come in any order, and a repeated key replaces its earlier
  // value.
  for (const std::wstring& part : Split(text, L';')) {
    const auto eq = part.find(L'=');
    if (eq == std::wstring::npos) return Fail(error, "trace configuration part without '='");
    const std::wstring key = part.substr(0, eq);
    const std::wstring value = part.substr(eq + 1);
    if (first) {
      if (key != L"logging" || value != L"on") return Fail(error, "trace configuration must begin with logging=on");
      on = true;
      first = false;
      continue;
    }
    if (key == L"layout") {
      if (value != L"basic") return Fail(error, "unknown trace layout");
      haveLayout = true;
    } else if (key == L"sub-system") {
      subsystems = value;
    } else if (key == L"sink") {
      const std::wstring prefix = L"folder(";
      // The extra character is the closing parenthesis; folder() passes here with an empty folder
      // and is refused by FolderPath.
      if (value.size() < prefix.size() + 1 || value.compare(0, prefix.size(), prefix) != 0 || value.back() != L')') {
        return Fail(error, "trace sink is not a folder");
      }
      folder = value.substr(prefix.size(), value.size() - prefix.size() - 1);
      if (folder.find_first_of(L"()") != std::wstring::npos) return Fail(error, "trace folder holds a parenthesis");
      haveSink = true;
    } else if (key == L"level") {
      level = value;
    } else if (key == L"roll") {
      // Ten digits are enough for the 32-bit maximum, 4294967295, and the largest such number
      // still fits 64 bits, so stoull can't overflow before the range check.
      if (value.empty() || value.size() > 10 ||
          !std::all_of(value.begin(), value.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; })) {
        return Fail(error, "trace roll size is not a number");
      }
      roll = std::stoull(platform::text::ToUtf8(value));
      if (roll > std::numeric_limits<std::uint32_t>::max()) return Fail(error, "trace roll size out of range");
    } else {
      return Fail(error, "unknown trace configuration key");
    }
  }
  if (!on || !haveLayout || !haveSink) return Fail(error, "trace configuration lacks its layout or sink");

  const char* threshold = Log4cplusLevel(level);
  if (!threshold) return Fail(error, "unknown trace level");
  std::string path;
  if (!FolderPath(folder, path, error)) return false;

  std::string out;
  bool all = false;
  std::vector<std::wstring> names;
  for (const std::wstring& raw : Split(subsystems, L',')) {
    const std::wstring name = Trim(raw);
    // An empty or absent list yields one empty name, skipped here: no logger is then turned on.
    if (name.empty()) continue;
    if (name == L"*") {
      all = true;
    } else if (!IsLoggerName(name)) {
      return Fail(error, "trace sub-system is not a logger name");
    } else {
      names.push_back(name);
    }
  }
  // With '*' the names listed beside it are dropped, though each still had to be valid.
  if (all) {
    out += std::string("log4cplus.rootLogger=") + threshold + ", trace\n";
  } else {
    // The root is off but keeps the appender: events of the named loggers pass up to it, as the
    // root's own level does not filter them.
    out += "log4cplus.rootLogger=OFF, trace\n";
    for (const std::wstring& name : names) {
      out += "log4cplus.logger." + platform::text::ToUtf8(name) + "=" + threshold + "\n";
    }
  }
  out += "log4cplus.appender.trace=norva::RollingFileAppender\n";
  // The ${...} parts stay unexpanded here, for the logging side to fill in; the pid keeps running
  // processes in separate files.
  out += "log4cplus.appender.trace.File=" + path + "${norva.process}.${norva.pid}.log\n";
  out += "log4cplus.appender.trace.CreateDirs=true\n";
  out += "log4cplus.appender.trace.MaxFileSize=" + std::to_string(roll) + "\n";
  out += "log4cplus.appender.trace.MaxBackupIndex=1\n";
  out += "log4cplus.appender.trace.layout=log4cplus::PatternLayout\n";
  out += "log4cplus.appender.trace.layout.ConversionPattern=%D{%Y-%m-%d %H:%M:%S.%q} %t %-5p %c %m%n\n";
  properties = std::move(out);
  return true;
}

bool TraceRegistryReadable() {
  // A registry file that cannot be read is said on standard error (a
  // service's log takes it), once a process, with the reader's message: the
  // file, the line and the form it expects there. The program goes on
  // without its trace.
  if (const platform::registry::Result store = platform::registry::Registry().Check(); !store) {
    static std::atomic<bool> said{false};
    // exchange lets just one of several racing threads print.
    if (!said.exchange(true)) {
      platform::io::WriteAll(STDERR_FILENO, std::string(program_invocation_short_name) +
                                                ": the trace settings are not read: " + store.message + "\n");
    }
    return false;
  }
  return true;
}

bool ConfigureTraceFromRegistry() {
  if (!TraceRegistryReadable()) return false;
  try {
    const std::wstring trace = std::wstring(platform::registry::kProductKey) + L"\\Trace";
    if (!winreg::key_exists(winreg::HKEY_LOCAL_MACHINE, trace)) return false;
    const winreg::key key = winreg::open_key(winreg::HKEY_LOCAL_MACHINE, trace, winreg::KEY_READ);
    bool found = false;
    const std::wstring text = key.query_string(L"Configuration", found);
    // The service's own form ("logging=on;...") is translated; any other
    // text goes to the logging library as its properties.
    if (text.compare(0, 8, L"logging=") != 0) {
      logging::configurator::default_configurator().configure(text);
      return true;
    }
    std::string properties;
    // Refused text is dropped without its reason, and the logging set-up stays as it was.
    if (!TraceConfigurationToProperties(text, properties)) return false;
    logging::configurator::default_configurator().configure(std::string_view(properties));
    return true;
  } catch (...) {
    // A damaged store leaves the program without a log, never without its work.
    return false;
  }
}

}  // namespace Tarsk
