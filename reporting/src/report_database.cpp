/*
 * Prepares SQLite connections for writing report files, decides when such a file counts as
 * damaged, moves a damaged one aside, and gives writers a scoped transaction. The damage checks
 * work either on an error code or by probing the file, and MoveDamagedAside acts on a code by
 * moving the file, logging and adding an event log entry. The busy timeout is one value for the
 * whole process, read when a connection is configured, so a change reaches only connections
 * configured later.
 */
#include "tarsk/reporting/report_database.h"

#include <atomic>

#include "platform/logging.h"
#include "platform/text.h"
#include "tarsk/reporting/event_log.h"
#include "tarsk/reporting/report_error.h"
#include "tool/system/damaged_file.h"

namespace Tarsk::Rpt {

namespace {
std::atomic<std::int64_t> g_busy_timeout_ms{10000};
}  // namespace

std::chrono::milliseconds ReportBusyTimeout() { return std::chrono::milliseconds(g_busy_timeout_ms.load()); }

// A negative timeout is stored as 0, which for SQLite means no waiting on a lock.
void SetReportBusyTimeout(std::chrono::milliseconds timeout) {
  g_busy_timeout_ms = timeout.count() < 0 ? 0 : timeout.count();
}

namespace detail {

void ConfigureWriter(Quenta::marl::basic_connection& connection) {
  // SQLite's own bounded busy handler takes the place of the layer's endless
  // one on this connection; the page size must be set before WAL fixes it.
  connection.execute("pragma busy_timeout=" + std::to_string(g_busy_timeout_ms.load()) + ";");
  connection.execute("pragma page_size=4096;");
  connection.execute("pragma journal_mode=WAL;");
  connection.execute("pragma synchronous = normal;");
}

bool IsDamage(std::uint32_t code) {
  // The low byte of an extended SQLite code is its primary code: 267 & 0xFF = 11, so a special
  // case of corruption still counts as damage.
  const int primary = static_cast<int>(code & 0xFF);
  return primary == Quenta::marl::result::notadb || primary == Quenta::marl::result::corrupt;
}

bool QuickCheckFails(Quenta::marl::basic_connection& connection) {
  try {
    auto rs = connection.execute("pragma quick_check;");
    // A sound file answers with the single row "ok"; no row at all counts as a failed check.
    return rs.eof() || rs.fields().get("quick_check").as_string() != "ok";
  } catch (const Quenta::marl::marl_error& e) {
    // Other errors, such as a lock, go on to the caller, so that a busy file is not condemned as
    // damaged.
    if (IsDamage(e.code())) return true;
    throw;
  }
}

bool FileIsDamaged(const std::wstring& path) {
  if (Tarsk::NotADatabase(platform::text::ToUtf8(path))) return true;
  try {
    Quenta::marl::basic_connection connection(path, Quenta::marl::sync_normal);
    return QuickCheckFails(connection);
  } catch (const Quenta::marl::marl_error& e) {
    return IsDamage(e.code());
  }
}

bool MoveDamagedAside(const std::wstring& path, std::uint32_t code) {
  const int primary = static_cast<int>(code & 0xFF);
  if (!IsDamage(code)) return false;
  const std::string file = platform::text::ToUtf8(path);
  const std::string aside = Tarsk::MoveDamagedFileAside(file);
  // An empty name is taken as a file that was not moved: nothing is logged and the caller learns
  // that no new file can start.
  if (aside.empty()) return false;
  const std::string text =
      "the report file " + file + " is damaged; it was moved to " + aside + " and a new file was started";
  NORVA_LOG(ReportLog(), logging::levels::error, "MoveDamagedAside", text);
  ReportFailureToEventLog(10, primary, text);
  return true;
}

void MoveAsideUnlessDatabase(const std::wstring& path) {
  if (Tarsk::NotADatabase(platform::text::ToUtf8(path))) MoveDamagedAside(path, Quenta::marl::result::notadb);
}

}  // namespace detail

void DeclareReportSchemas() {
  Quenta::opl::schema<TaskReportSchema>::instance();
  Quenta::opl::schema<TaskDetailReportShema>::instance();
  Quenta::opl::schema<AuditReportSchema>::instance();
}

WriteTransaction::WriteTransaction(Quenta::marl::basic_connection& connection) : connection_(connection) {
  // Deferred: the lock is taken by the first write, through SQLite's busy
  // handler, and a conflict fails because the transaction is open.
  connection_.execute("begin transaction;");
  active_ = true;
}

WriteTransaction::~WriteTransaction() {
  if (!active_) return;
  try {
    connection_.execute("rollback transaction;");
  } catch (const std::exception&) {
    // Nothing more to do: SQLite rolls back an open transaction on close.
  }
}

void WriteTransaction::Commit() {
  connection_.execute("commit transaction;");
  // Cleared only after the commit succeeded, so a failed commit is still rolled back by the
  // destructor.
  active_ = false;
}

// Keeps the closing slash, so a file name can be appended directly: "/a/b/tasks" gives "/a/b/",
// and a bare "tasks" gives an empty text.
std::wstring FolderOf(const std::wstring& path) {
  const auto slash = path.find_last_of(L'/');
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

// A run id is appended to the reports folder as a file name: a slash or ".." would lead out of the
// folder, and a null character would cut the path short.
void CheckRunId(const std::wstring& rtid, const char* file, std::uint32_t line) {
  const bool bad = rtid.empty() || rtid == L"." || rtid == L".." || rtid.find(L'/') != std::wstring::npos ||
                   rtid.find(L'\0') != std::wstring::npos;
  if (bad) throw ReportError(report_code::kFailed, "invalid run id for a detail report file", file, line);
}

}  // namespace Tarsk::Rpt
