// A change of several store files: a process killed in the middle of it
// leaves the record, and the roll-back puts every file back as it was; a
// change that finished stands.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/text.h"
#include "storages/settings_storages.h"
#include "storages/store_common.h"
#include "storages/store_files_change.h"
#include "store_test_util.h"
#include "tarsk/settings/app_settings.h"
#include "tarsk/settings/appsettingsholder.h"

namespace store_files_change_test {
namespace {

namespace fs = std::filesystem;
using Tarsk::Settings::AppSettingsHolder;
using Tarsk::Settings::BLSettings;
using Tarsk::Stg::AppSettingsStorage;
using Tarsk::Storages::RollBackUnfinishedChange;
using Tarsk::Storages::StoreFilesChange;

class StoreFilesChangeTest : public storages_test::DataFolderTest {
 protected:
  void SetUp() override {
    DataFolderTest::SetUp();
    for (const std::wstring& file : {First(), Second()}) {
      AppSettingsStorage store(file);
      store.Create(true);
      Write(file, 1);
    }
  }

  std::wstring First() const { return Path("Settings/appset.cfg"); }
  std::wstring Second() const { return Path("Data/product.dat"); }
  std::wstring Undo() const { return Path("Settings/import.undo"); }

  static void Write(const std::wstring& file, std::uint16_t value) {
    BLSettings bl;
    bl.SelfRecoveryAttempts.value = value;
    AppSettingsStorage(file).SetSettings(AppSettingsHolder<BLSettings>(bl));
  }
  static int Read(const std::wstring& file) {
    const auto holder = AppSettingsStorage(file).GetSettings(1);
    if (!holder) return -1;
    return static_cast<AppSettingsHolder<BLSettings>&>(*holder).GetSettings().SelfRecoveryAttempts.value;
  }

  // Runs `body` in a change of `files` and leaves on disk what a kill at its
  // end would have left: the change's folder as it was then.
  void Killed(const std::vector<std::wstring>& files, const std::function<void(StoreFilesChange&)>& body) {
    const fs::path undo = platform::text::ToUtf8(Undo()), kept = NarrowPath("kept");
    {
      StoreFilesChange change(Undo(), files);
      body(change);
      fs::remove_all(kept);
      fs::copy(undo, kept, fs::copy_options::recursive);
    }
    fs::remove_all(undo);
    fs::rename(kept, undo);
  }

  // The files the change's folder holds.
  std::size_t Left() const {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(platform::text::ToUtf8(Undo()), ec); !ec && it != fs::directory_iterator();
         ++it) {
      ++n;
    }
    return n;
  }
};

// Each case: what the child does before it dies, and what the files then hold
// after the roll-back.
TEST_F(StoreFilesChangeTest, AKilledChangeIsRolledBackAndAFinishedOneStands) {
  const struct {
    const char* name;
    bool finish;        // the child finished the change before it died
    int writes;         // how many of the two files it wrote
    bool rolledBack;    // what the roll-back answers
    int first, second;  // the values then stored
  } cases[] = {
      {"killed before any write", false, 0, true, 1, 1},
      {"killed after the first file", false, 1, true, 1, 1},
      {"killed after both files", false, 2, true, 1, 1},
      {"finished", true, 2, false, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(First(), 1);
    Write(Second(), 1);
    Killed({First(), Second()}, [&](StoreFilesChange& change) {
      if (c.writes > 0) Write(First(), 2);
      if (c.writes > 1) Write(Second(), 2);
      if (c.finish) change.Finish();
    });
    EXPECT_EQ(RollBackUnfinishedChange(Undo()), c.rolledBack);
    EXPECT_EQ(Read(First()), c.first);
    EXPECT_EQ(Read(Second()), c.second);
    EXPECT_EQ(Left(), 0u) << "nothing of the change is left";
    EXPECT_FALSE(RollBackUnfinishedChange(Undo())) << "a second start finds nothing to do";
  }
}

// A file that did not exist when the change began goes again; a journal that
// SQLite left beside a file goes before the copy is put back (applied to the
// copy it would damage it); a roll-back cut short after its first file is
// done again whole; copies without a record are only removed.
TEST_F(StoreFilesChangeTest, WhatTheKillLeftIsCleanedUp) {
  const std::wstring added = Path("Settings/settempl.cfg");
  Killed({First(), Second(), added}, [&](StoreFilesChange&) {
    Write(First(), 2);
    Write(Second(), 2);
    AppSettingsStorage(added).Create(true);
  });
  const std::string journal = platform::text::ToUtf8(Second()) + "-journal";
  std::ofstream(journal) << "what a cut-short write left";
  // The first half of a roll-back that a kill cut short: the first copy back.
  fs::rename(platform::text::ToUtf8(Undo()) + "/0.copy", platform::text::ToUtf8(First()));
  EXPECT_TRUE(RollBackUnfinishedChange(Undo()));
  EXPECT_EQ(Read(First()), 1);
  EXPECT_EQ(Read(Second()), 1);
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_FALSE(Tarsk::Storages::StoreFileExists(added));
  EXPECT_EQ(Left(), 0u);

  // Killed while the copies were written, before the record: nothing changed
  // yet, and the copies go.
  for (const char* name : {"0.copy", "record.new"}) std::ofstream(platform::text::ToUtf8(Undo()) + "/" + name) << "x";
  EXPECT_FALSE(RollBackUnfinishedChange(Undo()));
  EXPECT_EQ(Read(First()), 1);
  EXPECT_EQ(Left(), 0u);
}

// A new change never takes the place of one still to be rolled back: its
// record is what undoes the earlier change's writes.
TEST_F(StoreFilesChangeTest, ANewChangeWaitsForTheRollBack) {
  Killed({First()}, [&](StoreFilesChange&) { Write(First(), 2); });
  EXPECT_THROW(StoreFilesChange(Undo(), {First()}), Tarsk::StorageError);
  EXPECT_TRUE(RollBackUnfinishedChange(Undo()));
  EXPECT_EQ(Read(First()), 1);
  StoreFilesChange change(Undo(), {First()});
  Write(First(), 3);
  change.Finish();
  EXPECT_FALSE(RollBackUnfinishedChange(Undo()));
  EXPECT_EQ(Read(First()), 3);
}

}  // namespace
}  // namespace store_files_change_test
