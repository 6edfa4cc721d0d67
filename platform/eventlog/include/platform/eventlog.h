// The event log: what stands in for RegisterEventSource / ReportEvent.
//
//   platform::eventlog::EventSource audit(Tarsk::GetDataFolder(), platform::eventlog::kProductLog, L"SystemAudit");
//   audit.Report(platform::eventlog::Type::kError, 0, 6080, {L"norvasrv", L"1234", L"", L""});
//
// Every record goes into one SQLite file per log, "<data folder>/EventLog/<log>.db"
// (folder 0700, file 0600), and the same text as one line to syslog(3) with
// the source as ident. Records carry numbers and insertion strings only: the
// message texts belong to whoever shows them. Several processes may write and
// read one log at once; each record is one transaction.
//
// File layout (schema version 1, PRAGMA user_version):
//   records(number INTEGER PRIMARY KEY AUTOINCREMENT, time INTEGER, source TEXT,
//           type INTEGER, category INTEGER, event_id INTEGER, data BLOB)
//   strings(record INTEGER, position INTEGER, text TEXT, PRIMARY KEY(record, position))
// The database's encoding is UTF-16le and texts are stored as platform/text
// converts them to UTF-16, so any wide text reads back as it was written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace platform::eventlog {

// The product's own log; its sources ("SystemAudit", "Quarantine", ...) write there.
inline constexpr wchar_t kProductLog[] = L"Velmor Anti-Virus";

// Entry types, with their Windows numbers.
enum class Type : std::uint16_t {
  kSuccess = 0,
  kError = 1,
  kWarning = 2,
  kInformation = 4,
  kAuditSuccess = 8,
  kAuditFailure = 16,
};

struct Record {
  std::int64_t number = 0;  // 1, 2, ... in writing order within its log; set by the log
  std::int64_t time = 0;    // seconds since 1970 UTC
  std::wstring log;
  std::wstring source;
  Type type = Type::kSuccess;
  std::uint16_t category = 0;
  std::uint32_t event_id = 0;
  std::vector<std::wstring> strings;  // insertion strings, in order
  std::vector<std::uint8_t> data;     // raw data

  friend bool operator==(const Record&, const Record&) = default;
};

// How big a log may grow and what happens when it is full: the registry
// values "MaxSize" (bytes) and "Retention" (seconds) of the key
// HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\EventLog\<log>, as
// on Windows. Retention 0 overwrites the oldest records as needed; N > 0
// overwrites only records older than N seconds; 0xFFFFFFFF never overwrites.
// A record that finds the log full and nothing it may overwrite is refused
// (kLogFull); the syslog line is written all the same.
struct LogLimits {
  static constexpr std::uint32_t kDefaultMaxSize = 20u * 1024 * 1024;  // the Application log's 20 MB
  static constexpr std::uint32_t kMinimumMaxSize = 64u * 1024;         // Windows's smallest
  static constexpr std::uint32_t kNeverOverwrite = 0xFFFFFFFFu;
  std::uint32_t max_size = kDefaultMaxSize;
  std::uint32_t retention = 0;  // overwrite as needed, oldest first
};
inline constexpr Status kLogFull = 1502;
inline constexpr wchar_t kEventLogKey[] = L"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\EventLog";
// The limits of `log` from the registry (NORVA_CONFIG_DIR), the defaults for
// values that are missing or unreadable; a size below 64 KB counts as 64 KB.
LogLimits ReadLogLimits(std::wstring_view log);

// The file of `log` below `data_folder`. kInvalidName when the log name is
// empty, holds '/' or a control character, or is "." or "..".
Status LogFile(const std::filesystem::path& data_folder, std::wstring_view log, std::filesystem::path& out);

// A registered source: writes records of one source into one log. Each Report
// opens the log file (making its folder when missing) and closes it again, so
// a log file that was moved away is simply started afresh. Safe to use from
// several threads.
class EventSource {
 public:
  EventSource(std::filesystem::path data_folder, std::wstring log, std::wstring source);

  // Writes one record stamped with the current time, within the log's
  // limits (ReadLogLimits, read at each write). Returns the failure's status
  // (the syslog line is written in any case); `error`, when given, receives
  // the reason.
  Status Report(Type type, std::uint16_t category, std::uint32_t event_id, const std::vector<std::wstring>& strings,
                const std::vector<std::uint8_t>& data = {}, std::string* error = nullptr);

  const std::wstring& log() const { return log_; }
  const std::wstring& source() const { return source_; }

 private:
  std::filesystem::path data_folder_;
  std::wstring log_;
  std::wstring source_;
};

// Reads the records of `log` whose number is above `after`, oldest first. A
// log that was never written reads as empty. kBadDb (with the reason in
// `error`) when the file is not a log.
Status ReadLog(const std::filesystem::path& data_folder, std::wstring_view log, std::vector<Record>& out,
               std::int64_t after = 0, std::string* error = nullptr);

// The syslog line of a record: "<log>: <type> event <id>, category <c>: s1 | s2 | ...
// [, <n> bytes of data]". Control characters in the texts are written as \xNN,
// so a text cannot start a line of its own.
std::string SyslogLine(const Record& record);

}  // namespace platform::eventlog
