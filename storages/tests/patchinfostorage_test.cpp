/*
 * Tests PatchInfoStorage, which keeps patching runs and available modules in two tables of one
 * database file. The fixture gives each test a file path and writes raw rows with SQL, including
 * rows the storage would not write itself; the tests then read them through the storage, or check
 * its writes with SQL or a second storage object. Together they fix how a missing table, an
 * unreadable row and a failed replacement behave. Create() must come before reads and writes are
 * expected to work.
 */
#include "storages/patchinfostorage.h"

#include "storages/store_common.h"
#include "store_test_util.h"

namespace patchinfostorage_test {
namespace {

using Tarsk::PatchInfo;
using Tarsk::PatchingInfo;
using Tarsk::Storages::PatchInfoStorage;
using storages_test::Exec;
using storages_test::QueryInt;
using storages_test::QueryTexts;

// Matches the text form used in the SQL: Id(1) is 00000001-0000-0000-cd00-000000000000. The fields
// not set here are zero.
platform::Uuid Id(std::uint32_t n) {
  platform::Uuid u{};
  u.Data1 = n;
  u.Data4[0] = 0xcd;
  return u;
}

// The values are chosen to show losses on the way through the file: the display name holds a
// letter outside ASCII, and the date does not fit in 32 bits.
PatchInfo Module(const wchar_t* uid, std::int32_t type) {
  PatchInfo p(uid);
  p.type = type;
  p.file_name = std::wstring(uid) + L".msp";
  p.display_name = L"Patch \u00e9 " + std::wstring(uid);
  p.more_info_url = L"https://example.invalid/kb";
  p.install_date = 1234567890123;
  return p;
}

class PatchInfoStorageTest : public storages_test::DataFolderTest {
 protected:
  std::wstring File() const { return Path("Data/patchinfo.dat"); }
  // The err_code is 2^32 - 1, the largest unsigned 32-bit value, so reading it through a signed
  // 32-bit type would change it. The rtid goes in unchecked, which lets a test store one that is
  // no identifier.
  void InsertRun(const std::string& rtid, int stage) {
    Exec(File(), "insert into patches (rtid,stime,ftime,stage,reboot,err_code,ierr_code,patch,antipatch) values('" +
                     rtid + "', 10, 20, " + std::to_string(stage) + ", 1, 4294967295, 5, 'p1', 'a1');");
  }
};

TEST_F(PatchInfoStorageTest, OpenOnMissingFileThenCreate) {
  PatchInfoStorage s(File());
  // Open() returns false without the tables, yet the file exists afterwards with owner-only
  // permissions.
  EXPECT_FALSE(s.Open(true));
  EXPECT_EQ(storages_test::Mode(File()), 0600);
  // A null list means that the table could not be read; after Create() an empty table gives an
  // empty list instead. Clearing without the table throws.
  EXPECT_EQ(s.GetPatchingInfoList(), nullptr);
  EXPECT_EQ(s.GetAvailablePatches(), nullptr);
  EXPECT_THROW(s.ClearAvailablePatches(), Tarsk::StorageError);
  s.Create(true);
  EXPECT_TRUE(s.Open(true));
  EXPECT_EQ(storages_test::Tables(File()), (std::vector<std::string>{"available", "patches"}));
  auto runs = s.GetPatchingInfoList();
  ASSERT_NE(runs, nullptr);
  EXPECT_TRUE(runs->empty());
}

TEST_F(PatchInfoStorageTest, RunsAreReadUpdatedAndRemoved) {
  PatchInfoStorage s(File());
  s.Create(true);
  InsertRun("00000001-0000-0000-cd00-000000000000", 2);
  InsertRun("not-a-uuid", 4);  // skipped, not fatal
  // SQLite accepts text in a numeric column, so this row has a valid identifier but a stage that
  // cannot be read. It must be skipped like the one above.
  Exec(File(), "insert into patches (rtid,stage) values('000000ff-0000-0000-cd00-000000000000', 'late');");
  auto runs = s.GetPatchingInfoList();
  ASSERT_NE(runs, nullptr);
  ASSERT_EQ(runs->size(), 1u);
  Exec(File(), "delete from patches where stage='late';");
  PatchingInfo run = runs->front();
  EXPECT_EQ(run.rtid, Id(1));
  EXPECT_EQ(run.stime, 10);
  EXPECT_EQ(run.ftime, 20);
  EXPECT_EQ(run.stage, 2u);
  EXPECT_TRUE(run.reboot);
  EXPECT_EQ(run.err_code, 4294967295u);
  EXPECT_EQ(run.ierr_code, 5u);
  EXPECT_EQ(run.patch, L"p1");
  EXPECT_EQ(run.antipatch, L"a1");

  run.antipatch.clear();
  run.stage = 4;
  s.UpdatePatchingInfo(run);
  // A second storage object reads the run back, so the comparison covers what is in the file,
  // including the emptied antipatch.
  EXPECT_EQ(PatchInfoStorage(File()).GetPatchingInfoList()->front(), run);

  // No row has this identifier. Updating it does nothing, while removing it is an error.
  PatchingInfo other;
  other.rtid = Id(2);
  s.UpdatePatchingInfo(other);  // no row: nothing written, no error
  EXPECT_EQ(QueryInt(File(), "select count(*) from patches;"), 2);
  // Uses try and catch because both the code and the text of the error are checked.
  try {
    s.RemovePatchingInfo(other);
    FAIL() << "no error";
  } catch (const Tarsk::ProductError& e) {
    EXPECT_EQ(static_cast<std::int32_t>(e.code()), -1);
    EXPECT_NE(std::string(e.what()).find("eof query<R,DBTypes>::top"), std::string::npos);
  }
  s.RemovePatchingInfo(run);
  // The row with the unreadable identifier is not listed, but it stays in the table.
  EXPECT_EQ(QueryTexts(File(), "select rtid from patches;"), std::vector<std::string>{"not-a-uuid"});
}

TEST_F(PatchInfoStorageTest, AvailableModulesRoundTrip) {
  PatchInfoStorage s(File());
  s.Create(true);
  s.AddAvailablePatch(Module(L"A", 2));
  s.AddAvailablePatch(Module(L"B", 7));
  // The uid is unique. The list read below still holds type 2 for A, so the refused module did not
  // overwrite the first.
  EXPECT_THROW(s.AddAvailablePatch(Module(L"A", 3)), Tarsk::StorageError);
  // A row with a value of another type is skipped, not fatal to the list.
  Exec(File(), "insert into available (uid,type,install_date) values('C', 'patch', 0);");
  auto list = PatchInfoStorage(File()).GetAvailablePatches();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0], Module(L"A", 2));
  EXPECT_EQ((*list)[1], Module(L"B", 7));
  s.ClearAvailablePatches();
  EXPECT_TRUE(s.GetAvailablePatches()->empty());
}

// Setting a list removes the old one and inserts the new modules as one step, so a failure
// part-way must bring the old rows back.
TEST_F(PatchInfoStorageTest, ReplacingTheListIsAllOrNothing) {
  PatchInfoStorage s(File());
  s.Create(true);
  s.SetAvailablePatches({std::make_shared<PatchInfo>(Module(L"old", 1))});
  // A duplicate uid fails the second insert: the old list stays.
  Tarsk::PatchInfoList bad = {std::make_shared<PatchInfo>(Module(L"n1", 2)),
                              std::make_shared<PatchInfo>(Module(L"n1", 3))};
  EXPECT_THROW(s.SetAvailablePatches(bad), Tarsk::StorageError);
  auto list = s.GetAvailablePatches();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().uid, L"old");
  // The same storage object must accept a good list after the failed one. This time "old" is gone
  // and the order given is kept.
  s.SetAvailablePatches({std::make_shared<PatchInfo>(Module(L"n1", 2)), std::make_shared<PatchInfo>(Module(L"n2", 3))});
  list = s.GetAvailablePatches();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(list->back(), Module(L"n2", 3));
}

}  // namespace
}  // namespace patchinfostorage_test
