/*
 * Checks the event log through its public functions against real SQLite files, with a temporary
 * data folder where files are needed. The tests write with Report and compare what ReadLog
 * returns, and some look at the files directly for modes, contents or size. Two of them fork, to
 * have several writers at once and to have one die inside a transaction. The size limit test
 * points NORVA_CONFIG_DIR at a folder of its own, because Report reads its limits from there at
 * each write.
 */
#include "platform/eventlog.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <map>

#include "platform/testing/files.h"
#include "platform/registry.h"
#include "platform/testing/temp_dir.h"

namespace el = platform::eventlog;
namespace fs = std::filesystem;
namespace st = platform::status;

namespace {

using platform::testing::ReadWholeFile;

// Two sources write to one log, so the order checked is that of the log and not that of a single
// source.
TEST(EventLog, RecordsOfSeveralSourcesReadBackInOrder) {
  platform::testing::TempDir data("eventlog");
  el::EventSource audit(data.path(), el::kProductLog, L"SystemAudit");
  el::EventSource quarantine(data.path(), el::kProductLog, L"Quarantine");
  const std::int64_t before = std::time(nullptr);

  // Empty strings keep their place; texts that are not plain ASCII, a lone
  // surrogate and an embedded null survive the file.
  const std::vector<std::wstring> strings = {L"norvasrv", L"", L"caf\u00e9 \U0001F600", std::wstring(L"a\0b", 3),
                                             std::wstring(1, wchar_t(0xD800))};
  ASSERT_EQ(audit.Report(el::Type::kError, 0, 6080, strings), st::kSuccess);
  ASSERT_EQ(quarantine.Report(el::Type::kWarning, 1, 6730, {}), st::kSuccess);
  // The data starts with a zero byte, which would come back empty if it were handled as text.
  ASSERT_EQ(audit.Report(el::Type::kInformation, 5, 6070, {L"9"}, {0x00, 0xFF, 0x10}), st::kSuccess);

  std::vector<el::Record> records;
  ASSERT_EQ(el::ReadLog(data.path(), el::kProductLog, records), st::kSuccess);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].source, L"SystemAudit");
  EXPECT_EQ(records[0].type, el::Type::kError);
  EXPECT_EQ(records[0].event_id, 6080u);
  EXPECT_EQ(records[0].strings, strings);
  EXPECT_TRUE(records[0].data.empty());
  EXPECT_EQ(records[1].source, L"Quarantine");
  EXPECT_EQ(records[1].category, 1);
  EXPECT_TRUE(records[1].strings.empty());
  EXPECT_EQ(records[2].data, (std::vector<std::uint8_t>{0x00, 0xFF, 0x10}));
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].log, el::kProductLog);
    // Stamps are whole seconds, so a record may carry the very second taken before or after it;
    // the bounds must include both.
    EXPECT_GE(records[i].time, before);
    EXPECT_LE(records[i].time, std::time(nullptr));
    if (i > 0) {
      EXPECT_GT(records[i].number, records[i - 1].number);
    }
  }

  // Only what came after a number already seen.
  std::vector<el::Record> later;
  // Uses the number that was read and not a literal, as the numbering is the log's own affair.
  ASSERT_EQ(el::ReadLog(data.path(), el::kProductLog, later, records[0].number), st::kSuccess);
  ASSERT_EQ(later.size(), 2u);
  // Compares whole records, strings and data included. With one record skipped, the others sit one
  // place earlier in the result, so strings attached by place instead of number would show here.
  EXPECT_EQ(later[0], records[1]);
  EXPECT_EQ(later[1], records[2]);
}

TEST(EventLog, EachLogHasItsOwnPrivateFile) {
  platform::testing::TempDir data("eventlog");
  el::EventSource a(data.path(), L"Log A", L"S");
  el::EventSource b(data.path(), L"Log B", L"S");
  ASSERT_EQ(a.Report(el::Type::kInformation, 0, 1, {}), st::kSuccess);
  ASSERT_EQ(b.Report(el::Type::kInformation, 0, 2, {}), st::kSuccess);
  // One record in the first log and two in the second, so that files mixed up or shared would give
  // wrong counts.
  ASSERT_EQ(b.Report(el::Type::kInformation, 0, 3, {}), st::kSuccess);

  std::vector<el::Record> ra, rb, none;
  ASSERT_EQ(el::ReadLog(data.path(), L"Log A", ra), st::kSuccess);
  ASSERT_EQ(el::ReadLog(data.path(), L"Log B", rb), st::kSuccess);
  // A name without a file reads as empty and succeeds; it is not an error.
  ASSERT_EQ(el::ReadLog(data.path(), L"Never written", none), st::kSuccess);
  EXPECT_EQ(ra.size(), 1u);
  EXPECT_EQ(rb.size(), 2u);
  EXPECT_TRUE(none.empty());

  std::filesystem::path file;
  ASSERT_EQ(el::LogFile(data.path(), L"Log A", file), st::kSuccess);
  EXPECT_EQ(file, data.path() / "EventLog" / "Log A.db");
  struct stat sf {}, sd {};
  ASSERT_EQ(::stat(file.c_str(), &sf), 0);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &sd), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(sf.st_mode & 0777, 0600u);
  EXPECT_EQ(sd.st_mode & 0777, 0700u);
}

TEST(EventLog, LogNamesThatWouldNameAnotherPathAreRefused) {
  platform::testing::TempDir data("eventlog");
  // "../escape" and "a/b" fail on the slash, "line\nbreak" on a character below 0x20 and the last
  // one on 0x7F, the one control character checked for by itself.
  for (const std::wstring bad : {L"", L".", L"..", L"../escape", L"a/b", L"line\nbreak", L"nul\x7f"}) {
    el::EventSource source(data.path(), bad, L"S");
    std::string error;
    EXPECT_EQ(source.Report(el::Type::kError, 0, 1, {}, {}, &error), st::kInvalidName) << error;
    std::vector<el::Record> out;
    EXPECT_EQ(el::ReadLog(data.path(), bad, out), st::kInvalidName);
  }
  // Shows that the name is refused before any folder is made, by the writer and by the reader
  // alike.
  EXPECT_TRUE(std::filesystem::is_empty(data.path()));
}

TEST(EventLog, AFileThatIsNoLogIsReportedAndLeftAlone) {
  platform::testing::TempDir data("eventlog");
  std::filesystem::path file;
  ASSERT_EQ(el::LogFile(data.path(), L"Broken", file), st::kSuccess);
  std::filesystem::create_directories(file.parent_path());
  // The bytes lack SQLite's header, so the first read of the file fails, before any schema could
  // be written over them.
  const std::string junk(4096, 'x');
  std::ofstream(file, std::ios::binary) << junk;

  el::EventSource source(data.path(), L"Broken", L"S");
  std::string error;
  EXPECT_EQ(source.Report(el::Type::kError, 0, 1, {L"text"}, {}, &error), st::kBadDb);
  EXPECT_NE(error.find(file.string()), std::string::npos) << error;
  std::vector<el::Record> out;
  EXPECT_EQ(el::ReadLog(data.path(), L"Broken", out, 0, &error), st::kBadDb);
  // Both the write and the read have been tried by now; neither may have changed a byte.
  EXPECT_EQ(ReadWholeFile(file), junk);
}

TEST(EventLog, AnUnusableDataFolderFailsWithItsReason) {
  platform::testing::TempDir data("eventlog");
  // MakeFolders gets past this name, since mkdir reports it as existing, and fails one part
  // further on, where EventLog would have to go inside a plain file.
  const auto not_a_folder = data.path() / "plain-file";
  std::ofstream(not_a_folder) << "x";
  el::EventSource source(not_a_folder, el::kProductLog, L"S");
  std::string error;
  EXPECT_NE(source.Report(el::Type::kError, 0, 1, {}, {}, &error), st::kSuccess);
  EXPECT_NE(error.find("plain-file"), std::string::npos) << error;
}

TEST(EventLog, AMissingLogFileIsStartedAfresh) {
  platform::testing::TempDir data("eventlog");
  el::EventSource source(data.path(), el::kProductLog, L"S");
  ASSERT_EQ(source.Report(el::Type::kError, 0, 1, {}), st::kSuccess);
  // The folder goes as well as the file. The source holds no open connection between reports, so
  // the next one makes both again.
  std::filesystem::remove_all(data.path() / "EventLog");
  ASSERT_EQ(source.Report(el::Type::kError, 0, 2, {}), st::kSuccess);
  std::vector<el::Record> out;
  ASSERT_EQ(el::ReadLog(data.path(), el::kProductLog, out), st::kSuccess);
  ASSERT_EQ(out.size(), 1u);
  // Only the second event is there: the first went with its file.
  EXPECT_EQ(out[0].event_id, 2u);
}

// The writers also race to create the folder, the file and its tables, as none exist when they
// start.
TEST(EventLog, SeveralProcessesWriteOneLogWithoutLosingRecords) {
  platform::testing::TempDir data("eventlog");
  constexpr int kProcesses = 4;
  constexpr int kRecords = 40;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    // No database is open at this point, which matters because an SQLite connection must not be
    // carried across a fork.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      el::EventSource source(data.path(), el::kProductLog, L"Writer" + std::to_wstring(p));
      int failures = 0;
      for (int i = 0; i < kRecords; ++i) {
        if (source.Report(el::Type::kInformation, static_cast<std::uint16_t>(p), static_cast<std::uint32_t>(i),
                          {std::to_wstring(p), std::to_wstring(i)}) != st::kSuccess) {
          // A failed assertion in a child would not reach the parent's test result, so the child
          // counts failures and reports them through its exit status. It leaves by _exit, which
          // skips the destructors and exit handlers it copied from the parent.
          ++failures;
        }
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  std::vector<el::Record> out;
  ASSERT_EQ(el::ReadLog(data.path(), el::kProductLog, out), st::kSuccess);
  // 4 writers with 40 records each make 160.
  ASSERT_EQ(out.size(), static_cast<std::size_t>(kProcesses * kRecords));
  // Writers may interleave in any way, but each one's own records must appear as 0, 1, 2 up to 39.
  // A writer's entry starts at 0 when first looked up.
  std::map<int, int> next;  // per writer, the record expected next
  for (const auto& r : out) {
    const int p = r.category;
    ASSERT_EQ(r.source, L"Writer" + std::to_wstring(p));
    EXPECT_EQ(static_cast<int>(r.event_id), next[p]++);
    EXPECT_EQ(r.strings, (std::vector<std::wstring>{std::to_wstring(p), std::to_wstring(r.event_id)}));
  }
}

// A writer that dies in the middle of a write (a crashing process) leaves
// its journal behind; the next reader rolls it back and reads what was
// committed, instead of failing for want of write access.
TEST(EventLog, AWriterThatDiedMidWriteLeavesTheLogReadable) {
  platform::testing::TempDir data("eventlog");
  el::EventSource source(data.path(), el::kProductLog, L"S");
  ASSERT_EQ(source.Report(el::Type::kError, 0, 1, {L"kept"}), st::kSuccess);
  fs::path file;
  ASSERT_EQ(el::LogFile(data.path(), el::kProductLog, file), st::kSuccess);

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    sqlite3* db = nullptr;
    // Uses SQLite directly, since Report would commit or roll back before returning. Exit codes 2
    // and 3 tell a failed open from a failed write.
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) ::_exit(2);
    // Enough to spill the cache: the journal is synced and the file itself
    // already holds part of the change when the writer dies.
    const char* write =
        "PRAGMA cache_size=10; BEGIN IMMEDIATE; DELETE FROM records; CREATE TABLE spill(x);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)"
        " INSERT INTO spill SELECT randomblob(1000) FROM n;";
    if (sqlite3_exec(db, write, nullptr, nullptr, nullptr) != SQLITE_OK) ::_exit(3);
    ::_exit(0);  // dies with the transaction open
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Without a journal there would be nothing to roll back, and the checks below would pass without
  // testing anything.
  ASSERT_TRUE(fs::exists(file.string() + "-journal")) << "the dead writer's journal";

  std::vector<el::Record> out;
  ASSERT_EQ(el::ReadLog(data.path(), el::kProductLog, out), st::kSuccess);
  // The dead writer had deleted this record, so finding it again shows that the rollback took
  // place.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].strings, std::vector<std::wstring>{L"kept"});
  // The log must take new records after the recovery, not just be readable.
  ASSERT_EQ(source.Report(el::Type::kError, 0, 2, {}), st::kSuccess);
  ASSERT_EQ(el::ReadLog(data.path(), el::kProductLog, out), st::kSuccess);
  EXPECT_EQ(out.size(), 2u);
}

// A log keeps within its size limit: by default (and with Retention 0) the
// oldest records make room for new ones; a log that may not overwrite what
// it holds refuses new records and keeps the old ones.
TEST(EventLog, AFullLogOverwritesItsOldestRecordsOrRefusesAsItsSettingsSay) {
  platform::testing::TempDir data("eventlog");
  platform::testing::TempDir config("eventlog-config");
  ::setenv("NORVA_CONFIG_DIR", config.str().c_str(), 1);
  // The config folder is still empty, so these are the defaults.
  EXPECT_EQ(el::ReadLogLimits(L"Small").max_size, 20u * 1024 * 1024);
  EXPECT_EQ(el::ReadLogLimits(L"Small").retention, 0u);
  // Opened on the folder that NORVA_CONFIG_DIR names, so values set here are the ones
  // ReadLogLimits finds.
  platform::registry::Registry registry(config.path());
  const std::wstring key = std::wstring(el::kEventLogKey) + L"\\Small";
  ASSERT_TRUE(registry.SetValue(key, L"MaxSize", platform::registry::Value::Dword(1000)).ok());
  EXPECT_EQ(el::ReadLogLimits(L"Small").max_size, 64u * 1024) << "below Windows's smallest size";

  el::EventSource source(data.path(), L"Small", L"Test");
  const std::wstring text(1000, L'x');
  // Each text takes 2000 bytes as UTF-16, so 64 KB holds at most 32 of them. 400 reports come to
  // about 800000 bytes and force the log to overwrite many times.
  for (int i = 0; i < 400; ++i) ASSERT_EQ(source.Report(el::Type::kInformation, 0, i, {text}), st::kSuccess) << i;
  std::vector<el::Record> records;
  ASSERT_EQ(el::ReadLog(data.path(), L"Small", records), st::kSuccess);
  ASSERT_FALSE(records.empty());
  EXPECT_LT(records.size(), 100u) << "the log grew past its size";
  EXPECT_EQ(records.back().event_id, 399u);
  // Holds only if the numbers have no gap: 376 to 400, say, must be 25 records.
  EXPECT_EQ(records.back().number - records.front().number + 1, static_cast<std::int64_t>(records.size()))
      << "the oldest records went first, in order";
  fs::path file;
  ASSERT_EQ(el::LogFile(data.path(), L"Small", file), st::kSuccess);
  // The limit applies to pages in use, while the file also keeps freed pages and takes in each new
  // record before old ones go. It may therefore exceed 64 KB, and the test allows twice that.
  EXPECT_LE(fs::file_size(file), 2u * 64 * 1024);

  // Never overwrite, or only what is a day old: a full log refuses the record.
  for (const std::uint32_t retention : {0xFFFFFFFFu, 86400u}) {
    // The same source picks this up without being made anew. With 86400 the records, written
    // moments ago, are far too young to go.
    ASSERT_TRUE(registry.SetValue(key, L"Retention", platform::registry::Value::Dword(retention)).ok());
    std::string error;
    EXPECT_EQ(source.Report(el::Type::kInformation, 0, 1000, {text}, {}, &error), el::kLogFull) << retention;
    EXPECT_NE(error.find("full"), std::string::npos) << error;
    std::vector<el::Record> kept;
    ASSERT_EQ(el::ReadLog(data.path(), L"Small", kept), st::kSuccess);
    // Equality covers numbers, times and strings, so it shows that the refused insert was rolled
    // back completely.
    EXPECT_EQ(kept, records) << "a refused record changed the log";
  }
  ::unsetenv("NORVA_CONFIG_DIR");
}

// SyslogLine only builds the text, so the record is filled in by hand and nothing is sent to
// syslog.
TEST(EventLog, SyslogLineKeepsEachRecordOnOneLine) {
  el::Record r;
  r.log = L"Velmor Anti-Virus";
  r.type = el::Type::kError;
  r.category = 0;
  r.event_id = 6090;
  // The third text tries to start a line of its own and must come out with \x0a in place of the
  // break. The empty last one must still leave its separator.
  r.strings = {L"norvasrv", L"12", L"evil\nforged line", L""};
  r.data = {1, 2};
  EXPECT_EQ(el::SyslogLine(r),
            "Velmor Anti-Virus: error event 6090, category 0: norvasrv | 12 | evil\\x0aforged line | , 2 bytes of data");
  // Without strings the colon after the category goes too, and without data so does the byte
  // count.
  r.strings.clear();
  r.data.clear();
  r.type = el::Type::kAuditFailure;
  EXPECT_EQ(el::SyslogLine(r), "Velmor Anti-Virus: audit failure event 6090, category 0");
}

}  // namespace
