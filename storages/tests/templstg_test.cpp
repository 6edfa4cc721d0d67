/*
 * Checks the store of task settings templates, where name and type together identify a template.
 * The file has to be made with Create before templates can be saved or listed; the tests then
 * save, load, remove and list them, and use direct SQL to count rows and compare row identity. The
 * last test lets several threads save the same new template at once.
 */
#include "storages/templstg.h"

#include <thread>

#include "storages/store_common.h"
#include "store_test_util.h"

namespace {

using Tarsk::Settings::TaskSettingsTemplate;
using Tarsk::Stg::TemplateStorage;
using storages_test::QueryInt;

TaskSettingsTemplate Templ(std::int32_t type, const wchar_t* name, const wchar_t* descr,
                           std::vector<unsigned char> data) {
  TaskSettingsTemplate t;
  t.type = type;
  t.name = name;
  t.description = descr;
  t.settings = std::move(data);
  return t;
}

class TemplateStorageTest : public storages_test::DataFolderTest {
 protected:
  std::wstring File() const { return Path("Settings/settempl.cfg"); }
};

TEST_F(TemplateStorageTest, MissingFileIsInvalidUntilCreated) {
  TemplateStorage s(File());
  EXPECT_FALSE(s.IsValid());
  // Without its file the store throws; it neither creates the file on the way nor answers with an
  // empty list.
  EXPECT_THROW(s.SaveTemplate(Templ(8193, L"a", L"", {})), Tarsk::StorageError);
  EXPECT_THROW(s.EnumerateTemplates(8193), Tarsk::StorageError);
  s.Create(true);
  EXPECT_TRUE(s.IsValid());
  EXPECT_EQ(storages_test::Mode(File()), 0600);
  // SQLite keeps the text of the create statement, so a changed column name, type or order shows
  // up here.
  EXPECT_EQ(storages_test::QueryTexts(File(), "select sql from sqlite_master where name='template';"),
            std::vector<std::string>{"CREATE TABLE template (name text,type int,descr text,data blob)"});
}

TEST_F(TemplateStorageTest, SaveReplacesInPlaceByNameAndType) {
  TemplateStorage s(File());
  s.Create(true);
  s.SaveTemplate(Templ(8193, L"Fast", L"one", {1}));
  const auto rowid = QueryInt(File(), "select rowid from template;");
  // Only this save matches the first in both name and type and so replaces it. Another type, or
  // another letter case in the name, makes a new row, which gives three.
  s.SaveTemplate(Templ(8193, L"Fast", L"two", {2, 2}));
  s.SaveTemplate(Templ(4097, L"Fast", L"other type", {3}));
  s.SaveTemplate(Templ(8193, L"fast", L"other case", {4}));
  EXPECT_EQ(QueryInt(File(), "select count(*) from template;"), 3);
  EXPECT_EQ(QueryInt(File(), "select rowid from template where descr='two';"), rowid);
  TaskSettingsTemplate t;
  TemplateStorage(File()).LoadTemplate(8193, L"Fast", t);
  EXPECT_EQ(t, Templ(8193, L"Fast", L"two", {2, 2}));
  TemplateStorage(File()).LoadTemplate(8193, L"fast", t);
  EXPECT_EQ(t.description, L"other case");
}

TEST_F(TemplateStorageTest, LoadMissingAndRemove) {
  TemplateStorage s(File());
  s.Create(true);
  s.SaveTemplate(Templ(8193, L"A", L"", {}));
  // Filled beforehand to show that a failed load leaves the caller's template alone.
  TaskSettingsTemplate t = Templ(1, L"keep", L"", {});
  try {
    s.LoadTemplate(8193, L"B", t);
    FAIL() << "no error";
  } catch (const Tarsk::ProductError& e) {
    EXPECT_EQ(static_cast<std::int32_t>(e.code()), -1);
  }
  EXPECT_EQ(t.name, L"keep");
  s.RemoveTemplate(8193, L"B");  // no error
  s.RemoveTemplate(4097, L"A");  // another type: kept
  EXPECT_EQ(QueryInt(File(), "select count(*) from template;"), 1);
  s.RemoveTemplate(8193, L"A");
  EXPECT_EQ(QueryInt(File(), "select count(*) from template;"), 0);
}

TEST_F(TemplateStorageTest, EnumerationByType) {
  TemplateStorage s(File());
  s.Create(true);
  auto none = s.EnumerateTemplates(8193);
  EXPECT_TRUE(none->IsEnd());
  EXPECT_EQ(none->Count(), 0u);
  TaskSettingsTemplate t;
  // An enumeration at its end has no current element, so Get throws and does not hand back an
  // empty template.
  EXPECT_THROW(none->Get(t), Quenta::Error);
  s.SaveTemplate(Templ(8193, L"A", L"a", {1}));
  s.SaveTemplate(Templ(4097, L"A", L"x", {2}));
  s.SaveTemplate(Templ(8193, L"B", L"b", {3}));
  auto e = s.EnumerateTemplates(8193);
  s.RemoveTemplate(8193, L"A");  // the enumeration keeps its snapshot
  EXPECT_EQ(e->Count(), 2u);
  std::vector<std::wstring> names;
  for (; !e->IsEnd(); e->MoveNext()) {
    // Get does not advance; the loop's MoveNext does.
    e->Get(t);
    EXPECT_EQ(t.type, 8193);
    names.push_back(t.name);
  }
  EXPECT_EQ(names, (std::vector<std::wstring>{L"A", L"B"}));
  EXPECT_FALSE(e->MoveNext());
}

TEST_F(TemplateStorageTest, RacingFirstSavesKeepOneRow) {
  TemplateStorage s(File());
  s.Create(true);
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([this, i] {
      // Each thread has a store object of its own, so nothing in memory keeps them apart. If
      // looking for the row and inserting it were separate steps, two threads could both find none
      // and both insert. Which thread's data remains is left open.
      TemplateStorage(File()).SaveTemplate(Templ(8193, L"Same", L"d", {static_cast<unsigned char>(i)}));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(QueryInt(File(), "select count(*) from template;"), 1);
}

}  // namespace
