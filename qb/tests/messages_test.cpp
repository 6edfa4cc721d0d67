// What the quarantine and backup store writes to its "qb" log and into the
// records of its errors, as administrators and the manager read them.
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <cstdio>

#include "platform/testing/log_capture.h"
#include "platform/logging.h"
#include "platform/text.h"
#include "quenta/marl/marl.h"
#include "tarsk/qb/storage.h"
#include "test_util.h"

namespace {

namespace qbs = Tarsk::QB;
using platform::text::ToUtf8;

// Every log line of the test, "<level> <logger> <text>", in a file of its own.
class LogLines : public platform::testing::LogCapture {
 public:
  LogLines() : LogCapture("%p %c %m%n") {}

  // The first line that begins with `head`, or "" when there is none.
  std::string Find(const std::string& head) const {
    std::istringstream in(Text());
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(head, 0) == 0) return line;
    }
    return std::string();
  }
};

void Exec(const std::wstring& db, const std::string& sql) {
  Quenta::marl::basic_connection c(db, Quenta::marl::sync_off);
  c.execute(sql);
}

class MessagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = dir_.wpath() + L"store";
    storage_ = std::make_unique<qbs::Storage>(qbs::kQuarantine, store_.c_str(), nullptr);
  }

  std::int64_t AddText(const std::string& name) {
    const std::string path = dir_.path() + name;
    std::ofstream(path) << "content of " << name;
    return storage_->Add(L"tester", platform::text::FromUtf8(path));
  }

  qb_test::TempDir dir_;
  std::wstring store_;
  std::unique_ptr<qbs::Storage> storage_;
};

struct Expected {
  std::int16_t code;
  std::string log_head;  // the start of the log line; empty: no line is asked for
  std::string log_tail;  // the end of that line
};

// Runs `f`, which must raise a storage error naming "qb/qb" with `expected.code`,
// and finds its log line.
void ExpectStorageError(const std::function<void()>& f, const Expected& expected, const LogLines& log) {
  try {
    f();
    ADD_FAILURE() << "no error";
  } catch (const qbs::Error& e) {
    EXPECT_EQ(e.Code(), expected.code);
    EXPECT_STREQ(e.record()->file(), "qb/qb");
    EXPECT_STREQ(e.record()->category(), "Tarsk::QB::Error");
  }
  if (expected.log_head.empty()) return;
  const std::string line = log.Find(expected.log_head);
  ASSERT_FALSE(line.empty()) << "no line beginning with: " << expected.log_head;
  EXPECT_TRUE(line.ends_with(expected.log_tail)) << line;
}

TEST_F(MessagesTest, FailedOperationsLogTheirLineAndRaiseTheirCode) {
  LogLines log;
  const std::int64_t kept = AddText("kept.txt");
  const std::wstring db = storage_->DatabasePath();
  // Writes that SQLite refuses, as a damaged or foreign database would.
  Exec(db, "create trigger no_delete before delete on objects begin select raise(abort, 'refused'); end;");
  const std::string refused = "Description: refused.";
  struct Case {
    const char* what;
    std::function<void()> run;
    Expected expected;
  };
  const Case cases[] = {
      {"remove of a rowid that is not stored", [&] { storage_->Remove(kept + 1000); }, {317, "", ""}},
      {"remove refused by the database",
       [&] { storage_->Remove(kept); },
       {314, "ERROR qb Storage::Remove: could not remove of row by id: marl_error occured at ",
        refused + " for id '" + std::to_string(kept) + "'"}},
      {"clear refused by the database",
       [&] { storage_->Clear(L""); },
       {314, "ERROR qb Storage::Clear: could not clear Q&B for filter: ''marl_error occured at ", refused}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    ExpectStorageError(tc.run, tc.expected, log);
  }
  // Nothing was removed.
  qb::object o;
  EXPECT_TRUE(storage_->GetObject(kept, o));
}

TEST_F(MessagesTest, ErrorWithoutDescriptionForAMissingObject) {
  try {
    storage_->Remove(12345);
    FAIL() << "no error";
  } catch (const qbs::Error& e) {
    EXPECT_EQ(e.Code(), 317);
    EXPECT_EQ(e.record()->description(), "");
  }
}

// A row that cannot be read is no object, and the message names the low 32
// bits of its rowid.
TEST_F(MessagesTest, UnreadableRowIsNotFoundAndLoggedWithTheLowBitsOfItsId) {
  LogLines log;
  const std::int64_t id = (std::int64_t{1} << 32) + 5;
  Exec(storage_->DatabasePath(), "insert into objects (rowid, uuid, size) values(" + std::to_string(id) +
                                     ", '{x}', 'not a number');");
  qb::object o;
  EXPECT_FALSE(storage_->GetObject(id, o));
  const std::string line = log.Find("DEBUG qb Storage::GetObject: could not found record: ");
  EXPECT_NE(line.find("wrong internal type"), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with(" for id '5'")) << line;
}

// A store that cannot open its database says so at the most severe level and
// goes on.
TEST_F(MessagesTest, StoreThatCannotCreateItsDatabaseLogsAtTheMostSevereLevel) {
  LogLines log;
  const std::wstring folder = dir_.wpath() + L"other";
  ASSERT_EQ(mkdir(ToUtf8(folder).c_str(), 0700), 0);
  ASSERT_EQ(mkdir((ToUtf8(folder) + "/quarantine.db").c_str(), 0700), 0);  // in the way of the database
  qbs::Storage blocked(qbs::kQuarantine, folder.c_str(), nullptr);
  const std::string line = log.Find("FATAL qb Storage::Create: could not create Q&B storage: ");
  EXPECT_NE(line.find("unable to open database"), std::string::npos) << line;
}

// A damaged database is said at the most severe level, with where it went.
TEST_F(MessagesTest, ADamagedDatabaseIsMovedAsideAndSaid) {
  LogLines log;
  const std::wstring folder = dir_.wpath() + L"damaged";
  ASSERT_EQ(mkdir(ToUtf8(folder).c_str(), 0700), 0);
  {
    std::FILE* f = std::fopen((ToUtf8(folder) + "/quarantine.db").c_str(), "w");
    std::fputs("garbage, no database", f);
    std::fclose(f);
  }
  qbs::Storage store(qbs::kQuarantine, folder.c_str(), nullptr);
  const std::string line = log.Find("FATAL qb Storage::Create: the Q&B database '");
  EXPECT_NE(line.find("quarantine.db.damaged-"), std::string::npos) << line;
  EXPECT_EQ(store.Count(L""), 0u);
}

}  // namespace
