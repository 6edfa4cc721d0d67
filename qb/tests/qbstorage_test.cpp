/*
 * Drives the manager that sits on top of a quarantine store (kind 1) or a backup store (kind 2),
 * with a fake director in place of the real settings, clock and event sink. A test changes the
 * director's public fields, builds a manager, calls Init and then acts through Handle, CheckLimits
 * or a QBStorageRequest. The outcome is read back from the events and settings the director
 * collected. Settings altered behind a manager take effect when Init or Handle reads them. Event
 * checks compare order as well as content, so steps that share a director clear its list first.
 */
#include "tarsk/qb/qbstorage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/text.h"
#include "quenta/opl/query.h"
#include "tarsk/signals/signal_commutator.h"
#include "tarsk/events/qbackup_events.h"
#include "test_util.h"

namespace {

namespace bl = Tarsk::BL;
namespace ev = Tarsk::Events;
using platform::text::FromUtf8;
using platform::text::ToUtf8;

// Stands in for the director: keeps both settings sections as plain fields and records what the
// managers send back. Nothing here pushes a change to a manager, so a test must deliver the signal
// itself.
class FakeDirector : public bl::QBDirector {
 public:
  explicit FakeDirector(std::wstring data) : data_(std::move(data)) {}
  std::wstring DataFolder() override { return data_; }
  void GetSettings(Tarsk::Settings::QuarantineSettings& out) override { out = quarantine; }
  void SetSettings(const Tarsk::Settings::QuarantineSettings& s) override {
    quarantine = s;
    // The write counters tell a manager that stored settings from one that only read them.
    ++quarantineWrites;
  }
  void GetSettings(Tarsk::Settings::BackupSettings& out) override { out = backup; }
  void SetSettings(const Tarsk::Settings::BackupSettings& s) override {
    backup = s;
    ++backupWrites;
  }
  // Counts and does no more; the test that needs signals delivered subscribes its managers to a
  // bus of its own.
  void Subscribe(bl::QBStorage&) override { ++subscriptions; }
  std::int64_t Now() override { return now; }
  void PostEvent(ev::EventPtr e) override { events.push_back(std::move(e)); }

  // Keeps the posting order, so comparing the result checks both the sequence and the number of
  // events.
  std::vector<std::int32_t> Types() const {
    std::vector<std::int32_t> out;
    for (const auto& e : events) out.push_back(e->GetType());
    return out;
  }

  Tarsk::Settings::QuarantineSettings quarantine;
  Tarsk::Settings::BackupSettings backup;
  int quarantineWrites = 0, backupWrites = 0, subscriptions = 0;
  // The clock stands still until a test adds to it, which lets the period checks be exact to one
  // unit.
  std::int64_t now = 1000000;
  std::vector<ev::EventPtr> events;

 private:
  std::wstring data_;
};

// The assertions leave only this helper on failure; the calling test goes on.
void WriteFile(const std::string& path, const std::string& content) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  close(fd);
}

// Follows links, so a link to a folder counts as a folder too.
bool IsDir(const std::string& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class ManagerTest : public ::testing::Test {
 protected:
  // The environment variable and the director name the same data folder, one without and one with
  // the final slash. The folder itself is not made here, so setting up the default store has to
  // create it.
  void SetUp() override {
    const std::string data = dir_.path() + "data";
    setenv("NORVAHALDEAPPDATA", data.c_str(), 1);
    director_ = std::make_unique<FakeDirector>(FromUtf8(data + "/"));
  }
  std::string Data(const char* rest) const { return dir_.path() + "data/" + rest; }

  // A store with one object of `size` bytes counted.
  void SetUsed(bl::QBStorage& m, std::uint64_t size) {
    // The object is a real one-byte file; its size column is then rewritten through a second
    // database connection. That lets a test claim gigabytes of use without writing them. The store
    // must be set up before this runs, since Add goes through it.
    const std::string f = dir_.path() + "src";
    WriteFile(f, "x");
    auto id = m.Add(L"u", FromUtf8(f));
    qb::object o;
    ASSERT_TRUE(m.GetObject(id, o));
    o.size = size;
    Quenta::opl::schema_database<qb::schema> db;
    db.open(m.Store().DatabasePath());
    db.update_by_key(o);
  }

  qb_test::TempDir dir_;
  std::unique_ptr<FakeDirector> director_;
};

TEST_F(ManagerTest, DefaultSettingsSetUpBothStoresQuietly) {
  bl::QBStorage q(1, *director_), b(2, *director_);
  EXPECT_EQ(q.Init(), 0);
  EXPECT_EQ(b.Init(), 0);
  EXPECT_EQ(q.StorageFolder(), FromUtf8(Data("Quarantine/")));
  EXPECT_EQ(b.StorageFolder(), FromUtf8(Data("Backup/")));
  EXPECT_FALSE(IsDir(Data("Restored")));  // made by the first restore into it
  EXPECT_EQ(q.Store().DatabasePath(), FromUtf8(Data("Quarantine/quarantine.db")));
  EXPECT_TRUE(director_->events.empty());
  // Neither counter can be negative, so a sum of 0 means that neither section was written.
  EXPECT_EQ(director_->quarantineWrites + director_->backupWrites, 0);
  EXPECT_EQ(director_->subscriptions, 2);
}

// Each case names a store folder that must be refused: one below a regular file, an empty one, or
// a symbolic link. The manager then moves to the default folder, posts one event with the reason
// for code 325 and writes the default path back into its settings.
TEST_F(ManagerTest, UnusableStoreFolderFallsBackToTheDefaultAndSaysSo) {
  WriteFile(dir_.path() + "file", "x");
  mkdir((dir_.path() + "real").c_str(), 0700);
  ASSERT_EQ(symlink((dir_.path() + "real").c_str(), (dir_.path() + "link").c_str()), 0);
  struct Case {
    std::int32_t kind;
    std::wstring storePath;
    std::int32_t event;
    const char* folder;
  } cases[] = {
      {1, FromUtf8(dir_.path() + "file/q"), 4128, "Quarantine/"},
      {2, FromUtf8(dir_.path() + "file/b"), 4127, "Backup/"},
      {1, L"", 4128, "Quarantine/"},
      {2, FromUtf8(dir_.path() + "link"), 4127, "Backup/"},  // a link is refused
  };
  for (const auto& c : cases) {
    // The director is shared by the cases, so events of the case before must go.
    director_->events.clear();
    // Both sections get the bad path, which spares a branch here; the check below looks at the
    // section of the case's kind.
    director_->quarantine.StorePath.value = c.storePath;
    director_->backup.StorePath.value = c.storePath;
    bl::QBStorage m(c.kind, *director_);
    m.Init();
    EXPECT_EQ(m.StorageFolder(), FromUtf8(Data(c.folder)));
    ASSERT_EQ(director_->Types(), std::vector<std::int32_t>{c.event});
    // Gives null if the event carries no reason fields, hence the assertion before it is used.
    auto* reason = dynamic_cast<ev::QbackupReasonFields*>(director_->events[0].get());
    ASSERT_NE(reason, nullptr);
    EXPECT_EQ(reason->reason, ev::GetQbErrorReason(325));
    const std::wstring saved =
        c.kind == 1 ? director_->quarantine.StorePath.value : director_->backup.StorePath.value;
    EXPECT_EQ(saved, FromUtf8(Data(c.folder)));
  }
}

// The data folder also lies below a regular file, so the fallback fails like the configured
// folder. With nothing left to fall back to, Init must throw rather than go on without a store.
TEST_F(ManagerTest, DefaultFolderThatFailsTooReachesTheCaller) {
  WriteFile(dir_.path() + "file", "x");
  FakeDirector broken(FromUtf8(dir_.path() + "file/data/"));
  broken.quarantine.StorePath.value = FromUtf8(dir_.path() + "file/q");
  bl::QBStorage m(1, broken);
  EXPECT_ANY_THROW(m.Init());
}

TEST_F(ManagerTest, UnusableRestoreFolderKeepsThePreviousLimits) {
  bl::QBStorage m(1, *director_);
  director_->quarantine.CheckSizeLimit.value = true;
  // With a limit of 0 and the check on, the 10 bytes counted below are already too much.
  director_->quarantine.SizeLimit.value = 0;
  m.Init();
  SetUsed(m, 10);
  EXPECT_TRUE(m.CheckLimits());
  WriteFile(dir_.path() + "file", "x");
  director_->events.clear();
  director_->quarantine.RestorePath.value = FromUtf8(dir_.path() + "file/r");
  // This change arrives together with the bad restore path. If it were applied, the last check of
  // the test would report nothing.
  director_->quarantine.CheckSizeLimit.value = false;
  m.Handle(bl::AppSettingsChangedSignal(2));
  EXPECT_EQ(director_->Types(), std::vector<std::int32_t>{4128});
  // The first report opened a period in which further ones are held back. Moving past it makes
  // sure that a false result could come only from the check being off.
  director_->now += bl::QBStorageLimits::kSizeEventPeriod;
  EXPECT_TRUE(m.CheckLimits());  // the size check stayed on
}

TEST_F(ManagerTest, SettingsChangesReachOnlyTheirStore) {
  // Both managers are handlers on the signal bus, as the director subscribes them.
  bl::SignalCommutator bus;
  bl::QBStorage q(1, *director_), b(2, *director_);
  q.Init();
  b.Init();
  bus.Subscribe(q);
  bus.Subscribe(b);
  auto changed = [&](std::int32_t section) { return bus.Dispatch(bl::AppSettingsChangedSignal(section)); };
  director_->quarantine.StorePath.value = FromUtf8(dir_.path() + "q2");
  director_->backup.StorePath.value = FromUtf8(dir_.path() + "b2");
  // Both managers receive these signals, as the count of 2 shows, yet neither may act on a section
  // that is not its own, although new paths are already waiting in the settings.
  for (std::int32_t section : {1, 4, 9}) EXPECT_EQ(changed(section), 2u);
  EXPECT_EQ(q.StorageFolder(), FromUtf8(Data("Quarantine/")));
  EXPECT_EQ(b.StorageFolder(), FromUtf8(Data("Backup/")));
  // Section 3 belongs to the backup store. The quarantine store keeps its old folder until section
  // 2 is announced.
  changed(3);
  EXPECT_EQ(q.StorageFolder(), FromUtf8(Data("Quarantine/")));
  EXPECT_EQ(b.StorageFolder(), FromUtf8(dir_.path() + "b2/"));
  changed(2);
  EXPECT_EQ(q.StorageFolder(), FromUtf8(dir_.path() + "q2/"));
  // A policy-locked value wins over the own one.
  director_->quarantine.StorePath.policyValue = FromUtf8(dir_.path() + "policy");
  director_->quarantine.StorePath.locked = true;
  changed(2);
  EXPECT_EQ(q.StorageFolder(), FromUtf8(dir_.path() + "policy/"));
  // Both handlers leave the bus while they are still alive; being declared after it, they are
  // destroyed before it.
  EXPECT_TRUE(bus.Unsubscribe(q));
  EXPECT_TRUE(bus.Unsubscribe(b));
}

// Limits and thresholds are in units of 1 << 20 bytes, the used size in bytes. With limit 10,
// threshold 5 and 6 units used, 4 are left, which is under 5 and gives the free-space event; with
// 4 used, 6 are left and nothing is posted. The first row shows that the threshold is not looked
// at while the size check is off: 300 used of 200 stays quiet. The 4096 and 8192 rows need more
// than 32 bits once turned into bytes.
TEST_F(ManagerTest, LimitEventsArePacedByTheirPeriods) {
  struct Case {
    const char* what;
    std::int32_t kind;
    bool checkSize;
    std::uint32_t limitMb;
    bool checkFree;
    std::uint32_t thresholdMb;
    std::uint64_t used;
    std::int32_t event;  // 0: none
    std::int64_t period;
  } cases[] = {
      {"defaults: size check off", 1, false, 200, true, 50, 300ULL << 20, 0, 0},
      {"above the limit", 1, true, 1, false, 0, (1ULL << 20) + 1, 4135, 1800},
      {"backup above the limit", 2, true, 1, false, 0, (1ULL << 20) + 1, 4143, 1800},
      {"equal is not above, but under the threshold", 1, true, 1, true, 1, 1ULL << 20, 4136, 3600},
      {"backup under the threshold", 2, true, 10, true, 5, 6ULL << 20, 4144, 3600},
      {"free-space check off", 1, true, 10, false, 5, 6ULL << 20, 0, 0},
      {"room left", 1, true, 10, true, 5, 4ULL << 20, 0, 0},
      {"limit past 4 GiB, store past it too", 1, true, 4096, false, 0, (4ULL << 30) + 1, 4135, 1800},
      {"limit past 4 GiB, plenty of room", 1, true, 8192, true, 50, 5ULL << 30, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A folder and a director for each case keep rows, events and the clock from carrying over.
    qb_test::TempDir dir;
    FakeDirector director(FromUtf8(dir.path()));
    Tarsk::Settings::QuarantineSettings q;
    q.StorePath.value = FromUtf8(dir.path() + "store");
    q.RestorePath.value = FromUtf8(dir.path() + "restored");
    q.CheckSizeLimit.value = c.checkSize;
    q.SizeLimit.value = c.limitMb;
    q.CheckFreeSpaceThreshold.value = c.checkFree;
    q.FreeSpaceThreshold.value = c.thresholdMb;
    director.quarantine = q;
    // Both sections get the same values, so the case's kind alone picks which one is used.
    director.backup.StorePath.value = q.StorePath.value;
    director.backup.RestorePath.value = q.RestorePath.value;
    director.backup.CheckSizeLimit.value = c.checkSize;
    director.backup.SizeLimit.value = c.limitMb;
    director.backup.CheckFreeSpaceThreshold.value = c.checkFree;
    director.backup.FreeSpaceThreshold.value = c.thresholdMb;
    bl::QBStorage m(c.kind, director);
    m.Init();
    SetUsed(m, c.used);
    if (c.event == 0) {
      EXPECT_FALSE(m.CheckLimits());
      EXPECT_TRUE(director.events.empty());
      continue;
    }
    EXPECT_TRUE(m.CheckLimits());
    EXPECT_FALSE(m.CheckLimits());  // once per period
    // For a period of 1800 the check is still silent at 1799 after the report and speaks again at
    // 1800.
    director.now += c.period - 1;
    EXPECT_FALSE(m.CheckLimits());
    director.now += 1;
    EXPECT_TRUE(m.CheckLimits());
    // A settings change lets the next check report at once.
    m.Handle(bl::AppSettingsChangedSignal(c.kind == 1 ? 2 : 3));
    EXPECT_TRUE(m.CheckLimits());
    // Exactly three reports: the first, the one after the full period and the one after the
    // settings change. The silent checks must not have posted anything.
    EXPECT_EQ(director.Types(), std::vector<std::int32_t>(3, c.event));
  }
}

// ---- Requests and their events ----------------------------------------------------------

struct ObjectEvent {
  // A flat copy of what an event says, so that events of different classes can be compared field
  // by field.
  std::int32_t type;
  std::wstring user, object;
  std::int64_t id;
  std::int32_t reason;
};

// Probes the event for its optional parts by cast. What the event lacks keeps a marker: empty
// object, id -1, reason 0.
ObjectEvent Describe(const ev::EventPtr& e) {
  ObjectEvent d{e->GetType(), e->GetUserName(), L"", -1, 0};
  if (auto* o = dynamic_cast<ev::QbackupObjectFields*>(e.get())) {
    d.object = o->object;
    d.id = o->objectId;
  }
  if (auto* r = dynamic_cast<ev::QbackupReasonFields*>(e.get())) d.reason = r->reason;
  return d;
}

// Runs each request once with success and once with failure and expects one event for each call,
// nine in all. A failure that throws must still have posted its event before the exception reaches
// the caller.
TEST_F(ManagerTest, QuarantineRequestsPostTheirOutcome) {
  bl::QBStorage m(1, *director_);
  m.Init();
  director_->events.clear();
  const std::string src = dir_.path() + "infected.exe";
  WriteFile(src, "bad");
  bl::QBStorageRequest request(L"bob", m, *director_);

  const auto id = request.Add(FromUtf8(src));
  EXPECT_THROW(request.Add(FromUtf8(dir_.path() + "missing")), Tarsk::QB::Error);
  std::wstring conflict;
  // A taken target is no exception but a false result; its event still carries a reason, the one
  // for code 320.
  EXPECT_FALSE(request.Restore(id, L"", 0, 0, conflict));  // the source is still there
  unlink(src.c_str());
  EXPECT_TRUE(request.Restore(id, L"", 0, 0, conflict));
  EXPECT_THROW(request.Restore(999, L"", 0, 0, conflict), Tarsk::QB::Error);
  request.Remove(id);
  // The row is gone by now, so the event can name neither path nor id.
  EXPECT_THROW(request.Remove(id), Tarsk::QB::Error);
  request.Clear(L"");
  // An unknown column fails the whole request. Its reason comes from the storage table of reasons,
  // not from the object one.
  EXPECT_THROW(request.Clear(L"(nosuch == i'1')"), Tarsk::QB::Error);

  const std::wstring path = FromUtf8(src);
  const ObjectEvent expected[] = {
      {4129, L"bob", path, id, 0},
      {4130, L"bob", FromUtf8(dir_.path() + "missing"), -1, ev::GetQbObjectReason(325)},
      {4132, L"bob", path, -1, ev::GetQbObjectReason(320)},
      {4131, L"bob", path, -1, 0},
      {4132, L"bob", L"", -1, ev::GetQbObjectReason(317)},
      {4133, L"bob", path, id, 0},
      {4134, L"bob", L"", -1, ev::GetQbObjectReason(317)},
      {4137, L"bob", L"", -1, 0},
      {4138, L"bob", L"", -1, ev::GetQbStorageReason(300)},
  };
  // Must stop the test here when it fails, since the loop indexes both lists by the same number.
  ASSERT_EQ(director_->events.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    const ObjectEvent got = Describe(director_->events[i]);
    EXPECT_EQ(got.type, expected[i].type);
    EXPECT_EQ(got.user, expected[i].user);
    EXPECT_EQ(got.object, expected[i].object);
    EXPECT_EQ(got.id, expected[i].id);
    EXPECT_EQ(got.reason, expected[i].reason);
  }
}

// Same sequence on a backup store, but adding stays silent whether it works or not. The six
// remaining calls each post one event, refused restore first.
TEST_F(ManagerTest, BackupRequestsPostTheirOutcomeButNotForAdding) {
  bl::QBStorage m(2, *director_);
  m.Init();
  director_->events.clear();
  const std::string src = dir_.path() + "doc.txt";
  WriteFile(src, "doc");
  bl::QBStorageRequest request(L"eve", m, *director_);
  const auto id = request.Add(FromUtf8(src));
  EXPECT_THROW(request.Add(FromUtf8(dir_.path() + "missing")), Tarsk::QB::Error);
  EXPECT_TRUE(director_->events.empty());
  std::wstring conflict;
  EXPECT_FALSE(request.Restore(id, L"", 0, 0, conflict));
  // Mode 1 overwrites, so the source may stay in place this time.
  EXPECT_TRUE(request.Restore(id, L"", 1, 0, conflict));
  request.Remove(id);
  EXPECT_THROW(request.Remove(id), Tarsk::QB::Error);
  request.Clear(L"");
  EXPECT_THROW(request.Clear(L"(nosuch == i'1')"), Tarsk::QB::Error);
  EXPECT_EQ(director_->Types(), (std::vector<std::int32_t>{4140, 4139, 4141, 4142, 4145, 4146}));
}

// The credentials given to the request, not those of the process, decide whether the source may be
// read. The file is closed to everyone but its owner, so adding fails with 318, stores nothing and
// still posts the failure event.
TEST_F(ManagerTest, RequestsActWithTheCallersRights) {
  bl::QBStorage m(1, *director_);
  m.Init();
  const std::string src = dir_.path() + "private";
  WriteFile(src, "mine");
  chmod(src.c_str(), 0600);
  bl::QBStorageRequest request(L"nobody", m, *director_, platform::security::Credentials{65534, 65534, {}});
  try {
    request.Add(FromUtf8(src));
    ADD_FAILURE();
  } catch (const Tarsk::QB::Error& e) {
    EXPECT_EQ(e.Code(), 318);
  }
  EXPECT_EQ(m.Count(L""), 0u);
  EXPECT_EQ(director_->Types().back(), 4130);
}

}  // namespace
