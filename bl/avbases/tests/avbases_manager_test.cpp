#include "tarsk/bl/avbases_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <mutex>
#include <thread>

#include "platform/testing/files.h"
#include "platform/testing/temp_dir.h"
#include "platform/text.h"
#include "tarsk/events/service_events.h"

namespace bl = Tarsk::BL;
namespace fs = std::filesystem;

namespace {

using platform::testing::ReadWholeFile;

void Write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::wstring Wide(const fs::path& path) { return platform::text::FromUtf8(path.string()) + L"/"; }

TEST(BasesInfo, FollowsTheIndexToTheFirstInformationFileThatOpens) {
  platform::testing::TempDir dir("bases-info");
  struct Case {
    const char* what;
    std::string index;
    std::vector<std::pair<std::string, std::string>> files;
    bool found;
    bl::BasesInfo expected;
  } cases[] = {
      {"the first file is missing, the second is read", "x<stt>gone.ini</stt>y<stt>info.ini</stt>",
       {{"info.ini", "123;202401311530\nsecond line"}}, true, {0, 123, 1706715000}},
      {"empty fields are skipped, CR LF lines", "<stt>info.ini</stt>", {{"info.ini", ";;7;;197001010001;x\r\n"}},
       true, {0, 7, 60}},
      {"leap day", "<stt>i</stt>", {{"i", "1;202402291200"}}, true, {0, 1, 1709208000}},
      {"the first readable file decides, even when malformed", "<stt>a</stt><stt>b</stt>",
       {{"a", "12x;202401311530"}, {"b", "5;202401311530"}}, false, {}},
      {"a date of ten digits", "<stt>i</stt>", {{"i", "5;2024013115"}}, false, {}},
      {"no date", "<stt>i</stt>", {{"i", "5"}}, false, {}},
      {"an empty first line", "<stt>i</stt>", {{"i", ""}}, false, {}},
      {"a day that does not exist", "<stt>i</stt>", {{"i", "5;202302291200"}}, false, {}},
      {"a date with letters", "<stt>i</stt>", {{"i", "5;2024o1311530"}}, false, {}},
      {"names outside the folder are not followed", "<stt>../outside</stt><stt>sub/i</stt>",
       {{"sub/i", "5;202401311530"}}, false, {}},
      {"an unclosed marker ends the index", "<stt>i", {{"i", "5;202401311530"}}, false, {}},
      {"no index", "", {{"i", "5;202401311530"}}, false, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path folder = dir.path() / std::to_string(n++);
    fs::create_directories(folder);
    if (!c.index.empty()) Write(folder / "norvabase.mft", c.index);
    for (const auto& [name, text] : c.files) Write(folder / name, text);
    Write(dir.path() / "outside", "9;202401311530");
    bl::BasesInfo info{1, 2, 3};
    EXPECT_EQ(bl::ReadBasesInfo(Wide(folder), info), c.found) << c.what;
    if (c.found) {
      EXPECT_EQ(info, c.expected) << c.what;
    } else {
      EXPECT_EQ(info, (bl::BasesInfo{1, 2, 3})) << c.what << ": untouched";
    }
  }
}

// A data folder with the three bases folders and a manager on it that
// records what it announces.
class AVBasesManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(bases_); }

  std::unique_ptr<bl::AVBasesManager> Make() {
    return std::make_unique<bl::AVBasesManager>(
        [this](bl::SignalPtr s) {
          std::lock_guard g(lock_);
          const auto* attached = dynamic_cast<const bl::NewBasesAttachedSignal*>(s.get());
          signals_.push_back(attached ? attached->origin : -1);
        },
        [this](Tarsk::Events::EventPtr e) {
          std::lock_guard g(lock_);
          events_.push_back(std::dynamic_pointer_cast<Tarsk::Events::AVBasesAttachedEvent>(e));
        },
        platform::text::FromUtf8(dir_.str()));
  }
  // Bases with one file and an information file naming `records`.
  void MakeBases(const fs::path& folder, const std::string& file, std::uint32_t records) {
    Write(folder / file, file);
    Write(folder / "norvabase.mft", "<stt>info.ini</stt>");
    Write(folder / "info.ini", std::to_string(records) + ";202401311530");
  }
  std::vector<fs::path> Entries(const fs::path& folder) {
    std::vector<fs::path> names;
    if (!fs::exists(folder)) return names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  platform::testing::TempDir dir_{"bases"};
  fs::path bases_ = dir_.path() / "Bases";
  fs::path current_ = bases_ / "Current";
  fs::path backup_ = bases_ / "Backup";
  fs::path temp_ = bases_ / "Temp";
  std::mutex lock_;
  std::vector<std::int32_t> signals_;
  std::vector<std::shared_ptr<Tarsk::Events::AVBasesAttachedEvent>> events_;
};

TEST_F(AVBasesManagerTest, AcceptsNewBasesAndRollsThemBackOnce) {
  MakeBases(current_, "old.ndb", 10);
  auto manager = Make();
  manager->Start();
  EXPECT_EQ(manager->GetBasesInfo(), (bl::BasesInfo{0, 10, 1706715000}));
  EXPECT_EQ(Entries(current_), (std::vector<fs::path>{"info.ini", "norvabase.mft", "old.ndb"}));  // no defaults

  MakeBases(dir_.path() / "download", "new.ndb", 20);
  EXPECT_EQ(manager->AcceptNewBases(Wide(dir_.path() / "download")), bl::BasesResult::kOk);
  EXPECT_TRUE(fs::exists(current_ / "new.ndb"));
  EXPECT_TRUE(fs::exists(backup_ / "old.ndb"));
  EXPECT_FALSE(fs::exists(dir_.path() / "download"));
  EXPECT_EQ(manager->GetBasesInfo().records, 20u);

  EXPECT_EQ(manager->RollbackBases(), bl::BasesResult::kOk);
  EXPECT_TRUE(fs::exists(current_ / "old.ndb"));
  EXPECT_FALSE(fs::exists(backup_));
  EXPECT_TRUE(Entries(temp_).empty()) << "the rolled-back bases are deleted";
  EXPECT_EQ(manager->GetBasesInfo().records, 10u);

  // Nothing to go back to: 701, and the current bases stay; an empty backup
  // folder (as the first start makes it) holds nothing to go back to either.
  EXPECT_EQ(manager->RollbackBases(), bl::BasesResult::kNoPreviousBases);
  EXPECT_TRUE(fs::exists(current_ / "old.ndb"));
  fs::create_directories(backup_);
  EXPECT_EQ(manager->RollbackBases(), bl::BasesResult::kNoPreviousBases);
  EXPECT_TRUE(fs::exists(current_ / "old.ndb"));
  EXPECT_TRUE(Entries(temp_).empty());
  EXPECT_EQ(manager->GetBasesInfo().records, 10u);

  std::lock_guard g(lock_);
  EXPECT_EQ(signals_, (std::vector<std::int32_t>{bl::NewBasesAttachedSignal::kAccepted,
                                                 bl::NewBasesAttachedSignal::kRolledBack}));
  ASSERT_EQ(events_.size(), 2u);
  ASSERT_TRUE(events_[0] && events_[1]);
  EXPECT_EQ(events_[0]->recordCount, 20u);
  EXPECT_EQ(events_[1]->recordCount, 10u);
  EXPECT_EQ(events_[1]->basesDate, 1706715000);
}

// The date of the update index the bases came from is theirs: it moves in
// with accepted bases, goes back with a rollback to the previous bases' own
// record (or none), and a new start of the service reads it again. It never
// becomes the bases' date, which stays that of their information file.
TEST_F(AVBasesManagerTest, TheIndexDateGoesWithTheBasesAndIsNotTheirDate) {
  MakeBases(current_, "defaults.ndb", 3);  // as the product ships them: no index date
  auto manager = Make();
  manager->Start();
  EXPECT_EQ(manager->GetIndexDate(), 0);
  MakeBases(dir_.path() / "undated", "undated.ndb", 2);
  ASSERT_EQ(manager->AcceptNewBases(Wide(dir_.path() / "undated")), bl::BasesResult::kOk);
  EXPECT_EQ(manager->GetIndexDate(), 0) << "bases from an undated index carry no record";

  const fs::path first = dir_.path() / "first";
  MakeBases(first, "first.ndb", 4);
  ASSERT_TRUE(bl::WriteIndexDate(Wide(first), 1797327007));  // 2026-12-15 09:30:07
  EXPECT_EQ(ReadWholeFile(first / "upindex.date"), "20261215093007\n");
  ASSERT_EQ(manager->AcceptNewBases(Wide(first)), bl::BasesResult::kOk);
  EXPECT_EQ(manager->GetIndexDate(), 1797327007);
  EXPECT_EQ(manager->GetBasesInfo(), (bl::BasesInfo{0, 4, 1706715000})) << "the information file's date";

  const fs::path second = dir_.path() / "second";
  MakeBases(second, "second.ndb", 5);
  ASSERT_TRUE(bl::WriteIndexDate(Wide(second), 1797330000));
  ASSERT_EQ(manager->AcceptNewBases(Wide(second)), bl::BasesResult::kOk);
  EXPECT_EQ(manager->GetIndexDate(), 1797330000);
  // A new start of the service.
  manager = Make();
  manager->Start();
  EXPECT_EQ(manager->GetIndexDate(), 1797330000);

  ASSERT_EQ(manager->RollbackBases(), bl::BasesResult::kOk);
  EXPECT_EQ(manager->GetIndexDate(), 1797327007) << "the previous bases' own record";
  MakeBases(dir_.path() / "third", "third.ndb", 6);
  ASSERT_EQ(manager->AcceptNewBases(Wide(dir_.path() / "third")), bl::BasesResult::kUndatedIndex)
      << "bases from an undated index carry no record, and do not follow dated ones";
  EXPECT_EQ(manager->GetIndexDate(), 1797327007);

  // A record to the minute, as earlier versions wrote it, and a damaged one.
  Write(current_ / "upindex.date", "202612150931\r\n");
  manager->RefreshBasesInfo();
  EXPECT_EQ(manager->GetIndexDate(), 1797327060);
  Write(current_ / "upindex.date", "tomorrow\n");
  manager->RefreshBasesInfo();
  EXPECT_EQ(manager->GetIndexDate(), 0);
  EXPECT_EQ(manager->GetBasesInfo(), (bl::BasesInfo{0, 4, 1706715000}));
}

// Two update runs may overlap, and the one with the later index may be
// tested first: the index-date rule holds when the bases are taken, against
// the bases in use then. A refused folder stays where it is; the bases in
// use, their backup and their index date stay as they were, and nothing is
// announced.
TEST_F(AVBasesManagerTest, BasesFromAnIndexNotDatedAfterTheOneInUseAreNotTaken) {
  constexpr std::int64_t kTaken = 1797330000;
  const struct {
    const char* what;
    std::int64_t offered;  // 0: undated
    std::uint16_t result;
  } cases[] = {
      {"an earlier index", kTaken - 86400, bl::BasesResult::kOlderIndex},
      {"a second earlier", kTaken - 1, bl::BasesResult::kOlderIndex},
      {"the same date", kTaken, bl::BasesResult::kOlderIndex},
      {"an undated index", 0, bl::BasesResult::kUndatedIndex},
      {"a second later", kTaken + 1, bl::BasesResult::kOk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(bases_);
    MakeBases(backup_, "backup.ndb", 1);
    MakeBases(current_, "inuse.ndb", 2);
    ASSERT_TRUE(bl::WriteIndexDate(Wide(current_), kTaken));
    auto manager = Make();
    manager->Start();
    {
      std::lock_guard g(lock_);
      signals_.clear();
    }
    const fs::path offered = dir_.path() / "offered";
    fs::remove_all(offered);
    MakeBases(offered, "offered.ndb", 3);
    if (c.offered != 0) {
      ASSERT_TRUE(bl::WriteIndexDate(Wide(offered), c.offered));
    }

    EXPECT_EQ(manager->IndexRefusal(c.offered), c.result) << "the rule a download's end applies is the same";
    EXPECT_EQ(manager->AcceptNewBases(Wide(offered)), c.result);
    const bool taken = c.result == bl::BasesResult::kOk;
    EXPECT_EQ(fs::exists(current_ / "offered.ndb"), taken);
    EXPECT_EQ(fs::exists(current_ / "inuse.ndb"), !taken);
    EXPECT_EQ(fs::exists(backup_ / "inuse.ndb"), taken);
    EXPECT_EQ(fs::exists(backup_ / "backup.ndb"), !taken) << "a refusal keeps the backup";
    EXPECT_EQ(fs::exists(offered / "offered.ndb"), !taken) << "a refused folder is left to its run";
    EXPECT_EQ(manager->GetIndexDate(), taken ? c.offered : kTaken);
    EXPECT_EQ(bl::ReadIndexDate(Wide(current_)), taken ? c.offered : kTaken) << "the recorded date";
    std::lock_guard g(lock_);
    EXPECT_EQ(signals_.size(), taken ? 1u : 0u);
  }
}

// Two runs that end at once, one from an index dated before the other's:
// whichever takes the bases lock first, the later index's bases are the ones
// in use afterwards, with its date, and the earlier one is either taken
// before it or refused after it.
TEST_F(AVBasesManagerTest, OfTwoRunsAcceptingAtOnceTheLaterIndexStays) {
  constexpr std::int64_t kInUse = 1797320000, kEarlier = 1797327007, kLater = 1797330000;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    fs::remove_all(bases_);
    MakeBases(current_, "inuse.ndb", 1);
    ASSERT_TRUE(bl::WriteIndexDate(Wide(current_), kInUse));
    auto manager = Make();
    manager->Start();
    const fs::path earlier = dir_.path() / "earlier", later = dir_.path() / "later";
    fs::remove_all(earlier);
    fs::remove_all(later);
    MakeBases(earlier, "earlier.ndb", 2);
    ASSERT_TRUE(bl::WriteIndexDate(Wide(earlier), kEarlier));
    MakeBases(later, "later.ndb", 3);
    ASSERT_TRUE(bl::WriteIndexDate(Wide(later), kLater));

    std::atomic<int> ready{0};
    std::uint16_t earlierResult = 0xFFFF, laterResult = 0xFFFF;
    auto accept = [&](const fs::path& folder, std::uint16_t& result) {
      ++ready;
      while (ready.load() < 2) std::this_thread::yield();
      result = manager->AcceptNewBases(Wide(folder));
    };
    std::thread a(accept, std::cref(earlier), std::ref(earlierResult));
    std::thread b(accept, std::cref(later), std::ref(laterResult));
    a.join();
    b.join();

    EXPECT_EQ(laterResult, bl::BasesResult::kOk);
    EXPECT_TRUE(earlierResult == bl::BasesResult::kOk || earlierResult == bl::BasesResult::kOlderIndex)
        << earlierResult;
    EXPECT_TRUE(fs::exists(current_ / "later.ndb"));
    EXPECT_FALSE(fs::exists(current_ / "earlier.ndb"));
    EXPECT_EQ(manager->GetIndexDate(), kLater);
    EXPECT_EQ(bl::ReadIndexDate(Wide(current_)), kLater);
  }
}

TEST_F(AVBasesManagerTest, AcceptingWithoutCurrentBasesOrWithoutNewOnesKeepsWhatThereIs) {
  auto manager = Make();
  // The first update: no current bases yet.
  MakeBases(dir_.path() / "first", "first.ndb", 1);
  EXPECT_EQ(manager->AcceptNewBases(Wide(dir_.path() / "first")), bl::BasesResult::kOk);
  EXPECT_TRUE(fs::exists(current_ / "first.ndb"));
  EXPECT_FALSE(fs::exists(backup_));

  // New bases that are not there: the current ones come back from the backup.
  EXPECT_EQ(manager->AcceptNewBases(Wide(dir_.path() / "missing")), bl::BasesResult::kAcceptFailed);
  EXPECT_TRUE(fs::exists(current_ / "first.ndb"));
  EXPECT_FALSE(fs::exists(backup_));
  std::lock_guard g(lock_);
  EXPECT_EQ(signals_.size(), 1u);
}

TEST_F(AVBasesManagerTest, RollbackThatMayNotMoveTheBackupReportsAccessDenied) {
  if (::geteuid() == 0) GTEST_SKIP() << "root moves folders whatever their modes";
  MakeBases(backup_, "before.ndb", 1);
  fs::create_directories(temp_);
  auto manager = Make();
  ASSERT_EQ(::chmod(bases_.c_str(), 0500), 0);
  EXPECT_EQ(manager->RollbackBases(), bl::BasesResult::kAccessDenied);
  ASSERT_EQ(::chmod(bases_.c_str(), 0700), 0);
  EXPECT_TRUE(fs::exists(backup_ / "before.ndb"));
  EXPECT_FALSE(fs::exists(current_));
}

TEST_F(AVBasesManagerTest, FirstStartInstallsTheDefaultBasesAndCopiesKeepModes) {
  auto manager = Make();
  manager->Start();
  EXPECT_FALSE(Entries(current_).empty());
  // The default bases tell their own release date, so that a fresh start
  // does not take them for bases of 1970.
  EXPECT_EQ(manager->GetBasesInfo(), (bl::BasesInfo{0, 3, 1797230340}));  // 2026-12-14 06:39 UTC

  Write(current_ / "sub" / "deep.ndb", "deep");
  ASSERT_EQ(::chmod((current_ / "sub" / "deep.ndb").c_str(), 0640), 0);
  const fs::path copy = dir_.path() / "work";
  ASSERT_TRUE(manager->CopyCurrentBasesTo(Wide(copy)));
  EXPECT_EQ(Entries(copy), Entries(current_));
  EXPECT_EQ(ReadWholeFile(copy / "sub" / "deep.ndb"), "deep");
  EXPECT_EQ(fs::status(copy / "sub" / "deep.ndb").permissions(), fs::perms(0640));

  EXPECT_FALSE(bl::CopyFolder(L"", Wide(copy), true, true));
  EXPECT_FALSE(bl::CopyFolder(Wide(dir_.path() / "nothing"), Wide(copy), true, true));
  EXPECT_EQ(bl::RemoveFolder(L""), platform::status::kInvalidData);
  EXPECT_EQ(bl::RemoveFolder(Wide(dir_.path() / "nothing")), platform::status::kFileNotFound);
  EXPECT_EQ(bl::RemoveFolder(Wide(copy)), platform::status::kSuccess);
  EXPECT_FALSE(fs::exists(copy));
}

TEST(BasesFolders, LieBelowTheDataFolder) {
  ::setenv("NORVAHALDEAPPDATA", "/srv/av", 1);
  EXPECT_EQ(bl::GetCurrentBasesFolder(), L"/srv/av/Bases/Current/");
  EXPECT_EQ(bl::GetBackupBasesFolder(), L"/srv/av/Bases/Backup/");
  EXPECT_EQ(bl::GetTempBasesFolder(), L"/srv/av/Bases/Temp/");
  ::unsetenv("NORVAHALDEAPPDATA");
}

}  // namespace

TEST_F(AVBasesManagerTest, LeftoverRunFoldersGoAndEverythingElseStays) {
  const platform::Uuid running = platform::Uuid::Create();
  const platform::Uuid ended = platform::Uuid::Create();
  const std::string runningName = platform::text::UuidToString(running);
  const std::string endedName = platform::text::UuidToString(ended);
  Write(temp_ / runningName / "main.ndb", "downloading");
  Write(temp_ / endedName / "sub" / "main.ndb", "left behind");
  // Not a run's folder: a run id in capitals, a rollback's aside folder, a
  // file named as a run, a link named as a run to a folder elsewhere.
  std::string upper = platform::text::UuidToString(platform::Uuid::Create());
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  Write(temp_ / upper / "x", "x");
  Write(temp_ / ("tmp-" + endedName) / "x", "x");
  const std::string fileName = platform::text::UuidToString(platform::Uuid::Create());
  Write(temp_ / fileName, "x");
  Write(dir_.path() / "elsewhere" / "keep", "keep");
  const std::string linkName = platform::text::UuidToString(platform::Uuid::Create());
  fs::create_directory_symlink(dir_.path() / "elsewhere", temp_ / linkName);

  auto manager = Make();
  EXPECT_EQ(manager->RemoveLeftoverRunFolders({running}), 1u);
  std::vector<fs::path> kept{fileName, linkName, runningName, upper, "tmp-" + endedName};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(Entries(temp_), kept);
  EXPECT_EQ(ReadWholeFile(temp_ / runningName / "main.ndb"), "downloading");
  EXPECT_EQ(ReadWholeFile(dir_.path() / "elsewhere" / "keep"), "keep");
  // Without a scratch folder there is nothing to do.
  fs::remove_all(temp_);
  EXPECT_EQ(manager->RemoveLeftoverRunFolders({}), 0u);
}
