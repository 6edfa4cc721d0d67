// The report and storage objects of norvamgr and its file-transfer channels,
// against the real main service: a console in this process, in processes of
// their own and over a remote connection.
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/child_process.h"
#include "platform/testing/files.h"
#include "platform/testing/local_account.h"
#include "norvamgr_fixture.h"
#include "platform/com/remote.h"
#include "platform/fsfilter/testing.h"
#include "quenta/opl/qb_schema.h"
#include "quenta/opl/report_schemas.h"
#include "quenta/opl/variant_rows.h"
#include "tarsk/blgate/qb_objects.h"
#include "tarsk/datastruct/task_info.h"
#include "tarsk/datastruct/variant_forms.h"

namespace {

using namespace norvamgr_testing;
using platform::HResult;
namespace hresult = platform::hresult;
using Bytes = std::vector<std::uint8_t>;

constexpr HResult kPending = static_cast<HResult>(0x8000000Au);

template <class R>
std::vector<R> Records(const Variant& rows) {
  Quenta::opl::schema<Tarsk::Rpt::AuditReportSchema>::instance();
  Quenta::opl::schema<Tarsk::Rpt::TaskReportSchema>::instance();
  Quenta::opl::schema<Tarsk::Rpt::TaskDetailReportShema>::instance();
  Quenta::opl::schema<qb::schema>::instance();
  std::vector<R> out;
  EXPECT_TRUE(Quenta::opl::variant_to_records(rows, out)) << "not a row set";
  return out;
}

std::vector<std::int64_t> Ids(const Variant& list) {
  std::vector<std::int64_t> ids;
  platform::oleaut::SafeArray* array = list.array();
  if (array == nullptr) return ids;
  for (const Variant& cell : array->variants()) {
    std::int64_t id = 0;
    EXPECT_TRUE(Tarsk::VariantToId(cell, id));
    ids.push_back(id);
  }
  return ids;
}

// A method without arguments.
HResult Call(com::Unknown& object, const platform::Uuid& iid, std::int32_t method) {
  std::vector<com::Param> args;
  return object.Invoke(iid, method, args);
}

Variant IdList(const std::vector<std::int64_t>& ids) {
  Variant v;
  EXPECT_TRUE(Tarsk::IdsToVariant(ids, v));
  return v;
}

Variant Id(std::int64_t id) {
  Variant v;
  Tarsk::IdToVariant(id, v);
  return v;
}

// A runtime id as the reports write it, braced or not.
platform::Uuid RunId(std::wstring text) {
  if (text.size() == 38) text = text.substr(1, 36);
  platform::Uuid id;
  EXPECT_TRUE(platform::text::UuidFromString(text, id)) << platform::text::ToUtf8(text);
  return id;
}

// Pulls a pipe to its end in pieces of `chunk`.
Bytes PullAll(com::Unknown& pipe, std::uint32_t chunk) {
  Bytes all;
  for (;;) {
    Variant buffer;
    std::uint32_t got = 0;
    const HResult r = com::Invoke(pipe, IPipeData::kIid, IPipeData::kPull, &buffer, chunk, &got);
    EXPECT_EQ(r, hresult::kOk);
    if (r != hresult::kOk || got == 0) return all;
    Bytes piece;
    EXPECT_TRUE(Tarsk::VariantToBytes(buffer, piece));
    EXPECT_EQ(piece.size(), got);
    EXPECT_LE(got, chunk);
    all.insert(all.end(), piece.begin(), piece.end());
  }
}

HResult Push(com::Unknown& pipe, const std::uint8_t* data, std::size_t size) {
  Variant buffer;
  EXPECT_TRUE(Tarsk::BytesToVariant(Bytes(data, data + size), buffer));
  return com::Invoke(pipe, IPipeData::kIid, IPipeData::kPush, buffer, static_cast<std::uint32_t>(size));
}

// Pushes `bytes` in pieces of `chunk`; the first failure.
HResult PushAll(com::Unknown& pipe, const Bytes& bytes, std::size_t chunk) {
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    const HResult r = Push(pipe, bytes.data() + at, std::min(chunk, bytes.size() - at));
    if (r != hresult::kOk) return r;
  }
  return hresult::kOk;
}

// Writes `size` bytes of a pattern to `file` (its folder made); the bytes.
Bytes WriteContent(const fs::path& file, std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 9));
  fs::create_directories(file.parent_path());
  pet::WriteFile(file, std::string(bytes.begin(), bytes.end()));
  return bytes;
}

class NorvamgrObjects : public NorvamgrService {
 protected:
  void SetUp() override {
    NorvamgrService::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(RunManager({"/RegServer"}), 0);
    ASSERT_NO_FATAL_FAILURE(StartManager());
    ASSERT_EQ(com::CreateInstance(kClsidController, IController2::kIid, controller_), 0);
  }
  void TearDown() override {
    controller_.reset();
    NorvamgrService::TearDown();
  }

  com::Ref ReportManager(com::Unknown& controller) {
    com::Ref manager;
    EXPECT_EQ(com::Invoke(controller, IController::kIid, IController::kGetReportManager, &manager), 0);
    return manager;
  }
  com::Ref Storage(com::Unknown& controller, std::int32_t kind) {
    com::Ref storage;
    EXPECT_EQ(com::Invoke(controller, IController::kIid, IController::kGetQBStorage, kind, com::Bstr(), &storage), 0);
    return storage;
  }

  // Runs a scan of `folder` to its end; its runtime id.
  com::Bstr RunScan(const fs::path& folder) {
    const com::Bstr rtid = Prepare(*controller_, folder);
    EXPECT_TRUE(rtid);
    if (!rtid) return rtid;
    EXPECT_EQ(com::Invoke(*controller_, IController::kIid, IController::kStartTask, rtid), 0);
    // Done when the task report holds the run's completion (a temporary
    // task's runtime information may be gone by then).
    com::Ref manager = ReportManager(*controller_), report;
    EXPECT_EQ(com::Invoke(*manager, IReportManager::kIid, IReportManager::kGetTaskReport, com::Bstr(), &report), 0);
    const platform::Uuid run = RunId(*rtid);
    EXPECT_TRUE(Eventually(
        [&] {
          Variant rows;
          if (com::Invoke(*report, IReport::kIid, IReport::kGetRows, std::int32_t{0}, std::int32_t{1000}, &rows) != 0)
            return false;
          for (const auto& r : Records<Tarsk::Rpt::TaskRecord>(rows))
            if (RunId(r.rtid) == run && r.completion_time > 0) return true;
          return false;
        },
        std::chrono::seconds(60)))
        << service_.Output();
    return rtid;
  }

  // The entries of the temporary folder whose names start with `prefix`.
  std::vector<fs::path> TempEntries(const std::string& prefix) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(tmp()))
      if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path());
    return out;
  }

  // Adds `file` to the store and pulls its stored stream; the new id.
  std::int64_t AddAndPull(com::Unknown& storage, const fs::path& file, Bytes& stream, std::wstring& acl,
                          std::int32_t& attributes) {
    Variant id;
    EXPECT_EQ(com::Invoke(storage, IQBStorage::kIid, IQBStorage::kAdd,
                          com::Bstr(platform::text::FromUtf8(file.string())), &id),
              0);
    std::int64_t object = 0;
    EXPECT_TRUE(Tarsk::VariantToId(id, object));
    com::Ref channel, pipe;
    EXPECT_EQ(com::Invoke(storage, IQBStorage::kIid, IQBStorage::kRestoreFile, id, &channel), 0);
    if (!channel) return object;
    com::Bstr text;
    EXPECT_EQ(com::Invoke(*channel, IFileTransferChannel::kIid, IFileTransferChannel::kReadAcl, &text), 0);
    acl = text.value_or(L"");
    EXPECT_EQ(com::Invoke(*channel, IFileTransferChannel::kIid, IFileTransferChannel::kReadAttributes, &attributes), 0);
    EXPECT_EQ(com::Invoke(*channel, IFileTransferChannel::kIid, IFileTransferChannel::kReadData, &pipe), 0);
    stream = PullAll(*pipe, 64 * 1024);
    EXPECT_EQ(Call(*channel, IFileTransferChannel::kIid, IFileTransferChannel::kSubmit), 0);
    return object;
  }

  std::int32_t Count(com::Unknown& object, const platform::Uuid& iid, std::int32_t method) {
    std::int32_t n = -1;
    EXPECT_EQ(com::Invoke(object, iid, method, &n), 0);
    return n;
  }

  com::Ref controller_;
};

// A console pages through the task report, the detail report of a run and
// the audit report, reads a run's statistics and settings, and removes a
// task report row by the id the report gave; a console without rights is
// refused.
TEST_F(NorvamgrObjects, AConsolePagesThroughTheReports) {
  const fs::path clean = root_.path() / "clean";
  const fs::path infected = root_.path() / "infected";
  fs::create_directories(clean);
  fs::create_directories(infected);
  pet::WriteFile(clean / "f", "clean");
  pet::WriteFile(infected / "f", "x" + bases_->body_sample() + "x");
  const com::Bstr first = RunScan(clean);
  const com::Bstr rtid = RunScan(infected);
  ASSERT_TRUE(first && rtid);

  com::Ref manager = ReportManager(*controller_);
  ASSERT_TRUE(manager);
  com::Ref tasks;
  ASSERT_EQ(com::Invoke(*manager, IReportManager::kIid, IReportManager::kGetTaskReport, com::Bstr(), &tasks), 0);
  ASSERT_TRUE(Eventually([&] { return Count(*tasks, IReport::kIid, IReport::kCount) >= 2; }));
  const std::int32_t n = Count(*tasks, IReport::kIid, IReport::kCount);
  Variant rows;
  ASSERT_EQ(com::Invoke(*tasks, IReport::kIid, IReport::kGetRows, std::int32_t{0}, n, &rows), 0);
  const auto records = Records<Tarsk::Rpt::TaskRecord>(rows);
  ASSERT_EQ(records.size(), static_cast<std::size_t>(n));
  const platform::Uuid run = RunId(*rtid);
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [&](const auto& r) { return RunId(r.rtid) == run; }));

  // Pages: one row at a time gives the rows of the whole in order; a page
  // past the end is empty.
  for (std::int32_t i = 0; i < n; ++i) {
    ASSERT_EQ(com::Invoke(*tasks, IReport::kIid, IReport::kGetRows, i, std::int32_t{1}, &rows), 0);
    const auto one = Records<Tarsk::Rpt::TaskRecord>(rows);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].rowid, records[i].rowid);
  }
  ASSERT_EQ(com::Invoke(*tasks, IReport::kIid, IReport::kGetRows, n, std::int32_t{5}, &rows), 0);
  EXPECT_TRUE(Records<Tarsk::Rpt::TaskRecord>(rows).empty());

  // Ids travel unchanged both ways.
  Variant all;
  ASSERT_EQ(com::Invoke(*tasks, IReport::kIid, IReport::kGetAllIds, &all), 0);
  const auto ids = Ids(all);
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(n));
  ASSERT_EQ(com::Invoke(*tasks, IReport::kIid, IReport::kGetRowsByIds, IdList({ids.back()}), &rows), 0);
  const auto by_id = Records<Tarsk::Rpt::TaskRecord>(rows);
  ASSERT_EQ(by_id.size(), 1u);
  EXPECT_EQ(by_id[0].rowid, ids.back());

  // The detail report of the run that found something, and its statistics
  // and settings.
  com::Ref details;
  ASSERT_EQ(
      com::Invoke(*manager, IReportManager::kIid, IReportManager::kGetDetailTaskReport, com::Bstr(), rtid, &details),
      0);
  ASSERT_TRUE(Eventually([&] { return Count(*details, IReport::kIid, IReport::kCount) >= 1; }));
  ASSERT_EQ(com::Invoke(*details, IReport::kIid, IReport::kGetRows, std::int32_t{0}, std::int32_t{100}, &rows), 0);
  const auto events = Records<Tarsk::Rpt::TaskDetailRecord>(rows);
  EXPECT_TRUE(std::any_of(events.begin(), events.end(),
                          [&](const auto& e) { return platform::text::ToUtf8(e.virname) == bases_->body_threat(); }));
  Variant statistics, settings, settings2;
  EXPECT_EQ(com::Invoke(*manager, IReportManager::kIid, IReportManager::kGetStatistics, rtid, &statistics), 0);
  Bytes bytes;
  EXPECT_TRUE(Tarsk::VariantToBytes(statistics, bytes));
  EXPECT_EQ(com::Invoke(*manager, IReportManager::kIid, IReportManager::kGetSettings, rtid, &settings), 0);
  EXPECT_EQ(com::Invoke(*manager, IReportManager::kIid, IReportManager::kGetReportInfo, rtid, &settings2, &statistics),
            0);
  EXPECT_EQ(Records<Tarsk::Rpt::HistTaskSettings>(settings).size(),
            Records<Tarsk::Rpt::HistTaskSettings>(settings2).size());

  // The audit report holds the service's own events.
  com::Ref audit;
  ASSERT_EQ(com::Invoke(*manager, IReportManager::kIid, IReportManager::kGetAuditReport, com::Bstr(), &audit), 0);
  EXPECT_GT(Count(*audit, IReport::kIid, IReport::kCount), 0);
  ASSERT_EQ(com::Invoke(*audit, IReport::kIid, IReport::kGetRows, std::int32_t{0}, std::int32_t{2}, &rows), 0);
  const auto audited = Records<Tarsk::Rpt::AuditRecord>(rows);
  EXPECT_GE(audited.size(), 1u);
  EXPECT_LE(audited.size(), 2u);

  // What a report does not do, and arguments that are refused before the
  // main service is asked.
  com::Ref bad_run;
  Variant out;
  struct Case {
    com::Unknown* object;
    const platform::Uuid* iid;
    std::int32_t method;
    HResult expected;
  };
  const Case unsupported[] = {
      {tasks.get(), &IReport::kIid, IReport::kClear, hresult::kNotImpl},
      {details.get(), &IReport::kIid, IReport::kClear, hresult::kNotImpl},
      {audit.get(), &IReport::kIid, IReport::kGetAllIds, hresult::kNotImpl},
      {details.get(), &IReport::kIid, IReport::kRemove, hresult::kNotImpl},
  };
  for (const Case& c : unsupported) EXPECT_EQ(Call(*c.object, *c.iid, c.method), c.expected) << c.method;
  EXPECT_EQ(com::Invoke(*tasks, IReport::kIid, IReport::kRemove, Variant::I4(3)), hresult::kInvalidArg);
  EXPECT_EQ(com::Invoke(*tasks, IReport::kIid, IReport::kRemove,
                        Variant::FromArray(platform::oleaut::SafeArray::CreateVector(platform::oleaut::VT_I4, 1))),
            hresult::kInvalidArg);
  EXPECT_EQ(com::Invoke(*manager, IReportManager::kIid, IReportManager::kGetDetailTaskReport, com::Bstr(),
                        com::Bstr(L""), &bad_run),
            hresult::kInvalidArg);
  EXPECT_FALSE(bad_run);
  ASSERT_EQ(com::Invoke(*manager, IReportManager::kIid, IReportManager::kGetDetailTaskReport, com::Bstr(),
                        com::Bstr(L"not a run"), &bad_run),
            0);
  std::int32_t count = -1;
  EXPECT_EQ(com::Invoke(*bad_run, IReport::kIid, IReport::kCount, &count), hresult::kInvalidArg);
  EXPECT_EQ(com::Invoke(*manager, IReportManager::kIid, IReportManager::kGetStatistics, com::Bstr(L"x"), &out),
            hresult::kInvalidArg);

  // Removing by the id the report gave.
  ASSERT_EQ(com::Invoke(*tasks, IReport::kIid, IReport::kRemove, IdList({ids.front()})), 0);
  EXPECT_EQ(Count(*tasks, IReport::kIid, IReport::kCount), n - 1);

  // A console without the right to read reports.
  platform::testing::ChildProcess client(NORVAMGR_TEST_CLIENT, {std::to_string(kNobody), "reports"});
  EXPECT_EQ(client.Line().substr(0, 8), "80040009");
  client.Wait();
}

// A stored object's stream is pulled through a restore channel and pushed
// back through an upload channel as a new object, which restores to the
// original content; the packed copy is pulled through a read channel whose
// folder goes with it. Transfers go in chunks, smaller and larger than one
// Pull delivers.
TEST_F(NorvamgrObjects, StoredObjectsTravelThroughChannels) {
  const fs::path original = root_.path() / "files" / "original.bin";
  const Bytes content = WriteContent(original, kMaxChunk + 300000);
  com::Ref storage = Storage(*controller_, 2);
  ASSERT_TRUE(storage);

  Bytes stream;
  std::wstring acl;
  std::int32_t attributes = 0;
  const std::int64_t id = AddAndPull(*storage, original, stream, acl, attributes);
  ASSERT_GT(stream.size(), content.size());
  EXPECT_FALSE(acl.empty());
  EXPECT_EQ(Count(*storage, IQBStorage::kIid, IQBStorage::kCount), 1);

  // One Pull delivers at most one chunk whatever the request.
  {
    com::Ref channel, pipe;
    ASSERT_EQ(com::Invoke(*storage, IQBStorage::kIid, IQBStorage::kRestoreFile, Id(id), &channel), 0);
    ASSERT_EQ(com::Invoke(*channel, IFileTransferChannel::kIid, IFileTransferChannel::kReadData, &pipe), 0);
    Variant buffer;
    std::uint32_t got = 0;
    ASSERT_EQ(com::Invoke(*pipe, IPipeData::kIid, IPipeData::kPull, &buffer, std::uint32_t{0xFFFFFFFFu}, &got), 0);
    EXPECT_EQ(got, kMaxChunk);
    const Bytes rest = PullAll(*pipe, 0xFFFFFFFFu);
    EXPECT_EQ(got + rest.size(), stream.size());
    // Cancelled: the transfer methods answer with the state.
    ASSERT_EQ(Call(*channel, IFileTransferChannel::kIid, IFileTransferChannel::kCancel), 0);
    EXPECT_EQ(com::Invoke(*pipe, IPipeData::kIid, IPipeData::kPull, &buffer, std::uint32_t{10}, &got), kPipeCancelled);
    EXPECT_EQ(Call(*channel, IFileTransferChannel::kIid, IFileTransferChannel::kSubmit), hresult::kFail);
  }

  // The upload: a private file of its own while it runs, gone after Submit.
  com::Ref upload, pipe;
  ASSERT_EQ(com::Invoke(*storage, IQBStorage::kIid, IQBStorage::kAddFile, com::Bstr(L"/srv/target/copy.bin"), &upload),
            0);
  com::Bstr none = L"unchanged";
  ASSERT_EQ(com::Invoke(*upload, IFileTransferChannel::kIid, IFileTransferChannel::kReadAcl, &none), 0);
  EXPECT_FALSE(none);  // no string
  const std::size_t half = acl.size() / 2;
  ASSERT_EQ(
      com::Invoke(*upload, IFileTransferChannel::kIid, IFileTransferChannel::kWriteAcl, com::Bstr(acl.substr(0, half))),
      0);
  ASSERT_EQ(
      com::Invoke(*upload, IFileTransferChannel::kIid, IFileTransferChannel::kWriteAcl, com::Bstr(acl.substr(half))),
      0);
  com::Bstr joined;
  ASSERT_EQ(com::Invoke(*upload, IFileTransferChannel::kIid, IFileTransferChannel::kReadAcl, &joined), 0);
  EXPECT_EQ(joined, com::Bstr(acl));
  ASSERT_EQ(com::Invoke(*upload, IFileTransferChannel::kIid, IFileTransferChannel::kWritAttributes, attributes), 0);
  ASSERT_EQ(com::Invoke(*upload, IFileTransferChannel::kIid, IFileTransferChannel::kWriteData, &pipe), 0);
  ASSERT_EQ(Push(*pipe, stream.data(), 1000), 0);
  const auto folders = TempEntries("norvamgr-");
  ASSERT_EQ(folders.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(folders[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0711u);
  EXPECT_EQ(st.st_uid, 0u);
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(folders[0])) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(PushAll(*pipe, Bytes(stream.begin() + 1000, stream.end()), 100000), 0);
  ASSERT_EQ(Call(*upload, IFileTransferChannel::kIid, IFileTransferChannel::kSubmit), 0) << service_.Output();
  EXPECT_TRUE(TempEntries("norvamgr-").empty());
  EXPECT_EQ(Push(*pipe, stream.data(), 10), kPipeSubmitted);
  EXPECT_EQ(Call(*upload, IFileTransferChannel::kIid, IFileTransferChannel::kSubmit), hresult::kFail);
  upload.reset();
  pipe.reset();

  // The new object is the original: restored, it has the original's content.
  Variant all;
  ASSERT_EQ(com::Invoke(*storage, IQBStorage::kIid, IQBStorage::kGetAllIds, &all), 0);
  auto ids = Ids(all);
  ASSERT_EQ(ids.size(), 2u);
  const std::int64_t copy = ids[0] == id ? ids[1] : ids[0];
  Variant rows;
  ASSERT_EQ(com::Invoke(*storage, IQBStorage::kIid, IQBStorage::kGetRowsByIds, IdList({copy}), &rows), 0);
  const auto objects = Records<qb::object>(rows);
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].name, L"copy.bin");
  // An id list whose lower bound is not 0: its elements, no more.
  {
    auto array = platform::oleaut::SafeArray::Create(platform::oleaut::VT_VARIANT, {{1, 5}});
    ASSERT_TRUE(array);
    Tarsk::IdToVariant(copy, array->variants()[0]);
    ASSERT_EQ(
        com::Invoke(*storage, IQBStorage::kIid, IQBStorage::kGetRowsByIds, Variant::FromArray(std::move(array)), &rows),
        0);
    const auto shifted = Records<qb::object>(rows);
    ASSERT_EQ(shifted.size(), 1u);
    EXPECT_EQ(shifted[0].rowid, copy);
  }
  ASSERT_EQ(com::Invoke(*storage, IQBStorage::kIid, IQBStorage::kGetRows, std::int32_t{0}, std::int32_t{10}, &rows), 0);
  EXPECT_EQ(Records<qb::object>(rows).size(), 2u);
  const fs::path restored = root_.path() / "restored.bin";
  com::Bstr text;
  ASSERT_EQ(
      com::Invoke(*storage, IQBStorage::kIid, IQBStorage::kRestore, Id(copy),
                  com::Bstr(platform::text::FromUtf8(restored.string())), std::int32_t{0}, std::int32_t{2}, &text),
      0)
      << service_.Output();
  EXPECT_EQ(text, com::Bstr(L""));
  EXPECT_EQ(platform::testing::ReadWholeFile(restored), std::string(content.begin(), content.end()));

  // The packed copy, pulled to its end; its folder goes with the channel.
  com::Ref reader, packed;
  ASSERT_EQ(com::Invoke(*storage, IQBStorage::kIid, IQBStorage::kGetPackedFile, Id(id), &reader), 0);
  EXPECT_TRUE(reader->Supports(IFileReadChannel::kIid));
  EXPECT_EQ(TempEntries("{").size(), 1u);
  Variant size;
  ASSERT_EQ(com::Invoke(*reader, IFileReadChannel::kIid, IFileReadChannel::kGetSize, &size), 0);
  std::int64_t packed_size = 0;
  ASSERT_TRUE(Tarsk::VariantToId(size, packed_size));
  ASSERT_EQ(com::Invoke(*reader, IFileReadChannel::kIid, IFileReadChannel::kReadData, &packed), 0);
  EXPECT_EQ(Push(*packed, stream.data(), 10), hresult::kNotImpl);
  const Bytes cabinet = PullAll(*packed, 256 * 1024);
  EXPECT_EQ(static_cast<std::int64_t>(cabinet.size()), packed_size);
  ASSERT_GE(cabinet.size(), 4u);
  EXPECT_EQ(std::string(cabinet.begin(), cabinet.begin() + 4), "MSCF");
  ASSERT_EQ(Call(*reader, IFileReadChannel::kIid, IFileReadChannel::kSubmit), 0);
  EXPECT_EQ(com::Invoke(*reader, IFileReadChannel::kIid, IFileReadChannel::kGetSize, &size), kPending);
  Variant buffer;
  std::uint32_t got = 0;
  EXPECT_EQ(com::Invoke(*packed, IPipeData::kIid, IPipeData::kPull, &buffer, std::uint32_t{10}, &got), kPipeSubmitted);
  EXPECT_EQ(TempEntries("{").size(), 1u);
  reader.reset();
  packed.reset();
  EXPECT_TRUE(Eventually([&] { return TempEntries("{").empty(); }));

  // Arguments refused before anything is asked or opened.
  com::Ref none_channel;
  com::Bstr path;
  const Variant text_id = Variant::Bstr(L"12");
  EXPECT_EQ(com::Invoke(*storage, IQBStorage::kIid, IQBStorage::kRestore, Id(id), com::Bstr(), std::int32_t{4},
                        std::int32_t{0}, &path),
            hresult::kInvalidArg);
  EXPECT_EQ(com::Invoke(*storage, IQBStorage::kIid, IQBStorage::kRestore, Id(id), com::Bstr(), std::int32_t{0},
                        std::int32_t{3}, &path),
            hresult::kInvalidArg);
  EXPECT_EQ(com::Invoke(*storage, IQBStorage::kIid, IQBStorage::kRestore, text_id, com::Bstr(), std::int32_t{0},
                        std::int32_t{0}, &path),
            hresult::kInvalidArg);
  EXPECT_EQ(com::Invoke(*storage, IQBStorage::kIid, IQBStorage::kRestoreFile, text_id, &none_channel), hresult::kFail);
  EXPECT_EQ(com::Invoke(*storage, IQBStorage::kIid, IQBStorage::kGetPackedFile, text_id, &none_channel),
            hresult::kFail);
  EXPECT_EQ(com::Invoke(*storage, IQBStorage::kIid, IQBStorage::kGetRestorePath, &path), hresult::kNotImpl);
  EXPECT_EQ(com::Invoke(*storage, IQBStorage::kIid, IQBStorage::kRemove, Variant::I4(1)), hresult::kInvalidArg);
  EXPECT_FALSE(none_channel);
  com::Ref bad_kind;
  EXPECT_EQ(
      com::Invoke(*controller_, IController::kIid, IController::kGetQBStorage, std::int32_t{3}, com::Bstr(), &bad_kind),
      hresult::kInvalidArg);
  // An object that is not there: the service's status, and no channel.
  EXPECT_EQ(static_cast<std::uint32_t>(
                com::Invoke(*storage, IQBStorage::kIid, IQBStorage::kGetPackedFile, Id(id + 1000), &none_channel)) &
                0xFFFF0000u,
            0x80040000u);
  EXPECT_FALSE(none_channel);

  ASSERT_EQ(com::Invoke(*storage, IQBStorage::kIid, IQBStorage::kRemove, IdList({id, copy})), 0);
  EXPECT_EQ(Count(*storage, IQBStorage::kIid, IQBStorage::kCount), 0);
}

// Uploads that go wrong store nothing and leave no temporary file: chunks
// out of order, a stream cut short, a cancelled upload, a bad chunk, and a
// console that goes away in the middle.
TEST_F(NorvamgrObjects, AnUploadThatGoesWrongStoresNothing) {
  const fs::path original = root_.path() / "files" / "original.bin";
  WriteContent(original, 200000);
  com::Ref storage = Storage(*controller_, 2);
  ASSERT_TRUE(storage);
  Bytes stream;
  std::wstring acl;
  std::int32_t attributes = 0;
  AddAndPull(*storage, original, stream, acl, attributes);
  ASSERT_GT(stream.size(), 1000u);

  Bytes reordered(stream.begin() + 500, stream.end());
  reordered.insert(reordered.end(), stream.begin(), stream.begin() + 500);
  const Bytes cut(stream.begin(), stream.end() - 10);
  struct Case {
    const char* what;
    const Bytes* bytes;
  };
  for (const Case& c : {Case{"chunks out of order", &reordered}, Case{"a stream cut short", &cut}}) {
    SCOPED_TRACE(c.what);
    com::Ref upload, pipe;
    ASSERT_EQ(com::Invoke(*storage, IQBStorage::kIid, IQBStorage::kAddFile, com::Bstr(L"/srv/x"), &upload), 0);
    ASSERT_EQ(com::Invoke(*upload, IFileTransferChannel::kIid, IFileTransferChannel::kWriteData, &pipe), 0);
    PushAll(*pipe, *c.bytes, 500);  // may fail on the way
    const HResult r = Call(*upload, IFileTransferChannel::kIid, IFileTransferChannel::kSubmit);
    EXPECT_TRUE(hresult::Failed(r)) << std::hex << r;
    EXPECT_TRUE(TempEntries("norvamgr-").empty());
    EXPECT_EQ(Count(*storage, IQBStorage::kIid, IQBStorage::kCount), 1);
  }

  // Cancelled: the temporary file goes at once; nothing more is taken.
  com::Ref upload, pipe;
  ASSERT_EQ(com::Invoke(*storage, IQBStorage::kIid, IQBStorage::kAddFile, com::Bstr(L"/srv/x"), &upload), 0);
  ASSERT_EQ(com::Invoke(*upload, IFileTransferChannel::kIid, IFileTransferChannel::kWriteData, &pipe), 0);
  ASSERT_EQ(Push(*pipe, stream.data(), 100), 0);
  // A count beyond the bytes sent, and a buffer that is no byte array.
  Variant buffer;
  ASSERT_TRUE(Tarsk::BytesToVariant(Bytes(4, 0), buffer));
  EXPECT_EQ(com::Invoke(*pipe, IPipeData::kIid, IPipeData::kPush, buffer, std::uint32_t{5}), hresult::kInvalidArg);
  EXPECT_EQ(com::Invoke(*pipe, IPipeData::kIid, IPipeData::kPush, Variant::I4(1), std::uint32_t{1}),
            hresult::kInvalidArg);
  // Bytes of the ACL are characters up to 0xFF.
  EXPECT_EQ(com::Invoke(*upload, IFileTransferChannel::kIid, IFileTransferChannel::kWriteAcl, com::Bstr(L"\x100")),
            hresult::kInvalidArg);
  EXPECT_EQ(TempEntries("norvamgr-").size(), 1u);
  ASSERT_EQ(Call(*upload, IFileTransferChannel::kIid, IFileTransferChannel::kCancel), 0);
  EXPECT_TRUE(TempEntries("norvamgr-").empty());
  EXPECT_EQ(Push(*pipe, stream.data(), 100), kPipeCancelled);
  EXPECT_EQ(Call(*upload, IFileTransferChannel::kIid, IFileTransferChannel::kCancel), hresult::kFail);
  EXPECT_EQ(com::Invoke(*upload, IFileTransferChannel::kIid, IFileTransferChannel::kWriteData, &pipe), hresult::kFail);

  // Released without Submit or Cancel.
  ASSERT_EQ(com::Invoke(*storage, IQBStorage::kIid, IQBStorage::kAddFile, com::Bstr(L"/srv/x"), &upload), 0);
  EXPECT_EQ(TempEntries("norvamgr-").size(), 1u);
  upload.reset();
  pipe.reset();
  EXPECT_TRUE(Eventually([&] { return TempEntries("norvamgr-").empty(); }));

  // A console that goes away in the middle of an upload.
  {
    platform::testing::ChildProcess client(NORVAMGR_TEST_CLIENT, {"0", "upload"});
    EXPECT_EQ(client.Line().substr(0, 5), "ready");
    EXPECT_EQ(TempEntries("norvamgr-").size(), 1u);
    client.WriteLine("go");
    client.Wait();
  }
  EXPECT_TRUE(Eventually([&] { return TempEntries("norvamgr-").empty(); }));
  EXPECT_EQ(Count(*storage, IQBStorage::kIid, IQBStorage::kCount), 1);

  // A console without the stores' right is refused as it opens the channel,
  // before a byte reaches the disk.
  {
    platform::testing::ChildProcess client(NORVAMGR_TEST_CLIENT, {std::to_string(kNobody), "upload"});
    EXPECT_EQ(client.Line(), "failed 80040009");
    EXPECT_TRUE(TempEntries("norvamgr-").empty());
    client.WriteLine("go");
    client.Wait();
  }
}

// An upload takes no more of its file system than leaves the stores their
// free-space threshold (50 MB by default): on a 64 MB file system of its own
// (a tmpfs in the test's mount namespace), a channel is refused with
// ERROR_DISK_FULL once its next chunk would eat into the threshold, and the
// threshold stays free.
TEST_F(NorvamgrObjects, AnUploadStopsAtTheStoresFreeSpaceThreshold) {
  const platform::fsfilter::testing::TmpfsMount small(root_.str());
  if (!small.mounted()) GTEST_SKIP() << small.why();
  constexpr std::uint64_t kThreshold = 50u << 20;
  // A stored stream of 24 MB to send, more than the 14 MB above the
  // threshold.
  const fs::path original = root_.path() / "files" / "big.bin";
  WriteContent(original, 24u << 20);
  Bytes stream;
  {
    com::Ref storage = Storage(*controller_, 2);
    ASSERT_TRUE(storage);
    std::wstring acl;
    std::int32_t attributes = 0;
    AddAndPull(*storage, original, stream, acl, attributes);
    ASSERT_GT(stream.size(), 24u << 20);
  }
  // norvamgr again, its temporary folder on the small file system.
  controller_.reset();
  StopManager();
  service_.environment()["TMPDIR"] = small.path();
  ASSERT_NO_FATAL_FAILURE(StartManager());
  ASSERT_EQ(com::CreateInstance(kClsidController, IController2::kIid, controller_), 0);
  com::Ref storage = Storage(*controller_, 2);
  ASSERT_TRUE(storage);
  com::Ref upload, pipe;
  ASSERT_EQ(com::Invoke(*storage, IQBStorage::kIid, IQBStorage::kAddFile, com::Bstr(L"/srv/big.bin"), &upload), 0);
  ASSERT_EQ(com::Invoke(*upload, IFileTransferChannel::kIid, IFileTransferChannel::kWriteData, &pipe), 0);
  constexpr std::size_t kChunk = 1u << 20;
  std::uint64_t pushed = 0;
  HResult r = hresult::kOk;
  while (pushed < stream.size() && (r = Push(*pipe, stream.data() + pushed,
                                             std::min<std::size_t>(kChunk, stream.size() - pushed))) == hresult::kOk) {
    pushed += std::min<std::size_t>(kChunk, stream.size() - pushed);
  }
  EXPECT_EQ(r, static_cast<HResult>(0x80070070u)) << std::hex << r << " after " << std::dec << pushed << " bytes";
  EXPECT_GT(pushed, 0u) << "what lies above the threshold is taken";
  struct statvfs fs {};
  ASSERT_EQ(::statvfs(small.path().c_str(), &fs), 0);
  EXPECT_GE(static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize, kThreshold) << "the threshold stays free";
  EXPECT_EQ(Call(*upload, IFileTransferChannel::kIid, IFileTransferChannel::kCancel), 0);
}

// Remote logons become rows of the audit report with the address they came
// from and the account they named, never the password: a success and the
// first failure rows of their own, the later failures of the address and
// account one row with their count (told at the latest when the service
// stops); no other account than the management service's may tell of one.
TEST_F(NorvamgrObjects, RemoteLogonsAreRowsOfTheAuditReport) {
  const std::string why = platform::testing::LocalAccount::Unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  const RemoteAccount remote("mgl", "norvamgrl");
  const std::string account = remote.account().name();
  ASSERT_TRUE(remote.account().made()) << account << " could not be made";
  controller_.reset();
  StopManager();
  std::string cert;
  std::uint16_t port = 0;
  ASSERT_NO_FATAL_FAILURE(StartRemoteManager(cert, port));
  const std::string wrong = "Wr0ng-guess-1234";
  std::shared_ptr<com::Connection> connection;
  const auto first_attempt = std::chrono::steady_clock::now();
  // What each attempt before the listener answered ended with.
  std::string attempts;
  ASSERT_TRUE(Eventually(
      [&] {
        const HResult r = com::ConnectRemote("127.0.0.1", port, cert, account, wrong, connection);
        char text[16];
        std::snprintf(text, sizeof text, "%08x ", static_cast<unsigned>(r));
        attempts += text;
        return r == com::hr::kLogonFailure;
      },
      std::chrono::seconds(120)))
      << "the remote listener does not answer";
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(com::ConnectRemote("127.0.0.1", port, cert, account, wrong, connection), com::hr::kLogonFailure);
  }
  // The listener tells the failures of an address and account once a
  // minute: when the attempts took longer (a loaded machine), they may fall
  // into intervals of their own.
  const bool one_interval = std::chrono::steady_clock::now() - first_attempt < std::chrono::seconds(50);
  ASSERT_EQ(com::ConnectRemote("127.0.0.1", port, cert, account, RemoteAccount::kPassword, connection), 0)
      << "attempts before the listener answered: " << attempts << "\n"
      << platform::testing::ReadWholeFile(root_.path() / "norvamgr.log");
  connection.reset();
  // The failures counted are told as the service stops.
  StopManager();
  ASSERT_NO_FATAL_FAILURE(StartManager());
  {
    platform::testing::ChildProcess client(NORVAMGR_TEST_CLIENT, {std::to_string(kNobody), "logon"});
    EXPECT_EQ(client.Line(), "9") << "an account without the right to tell of logons";
    EXPECT_EQ(client.Line(), "9") << "nor of their failures";
    client.Wait();
  }

  ASSERT_EQ(com::CreateInstance(kClsidController, IController2::kIid, controller_), 0);
  com::Ref manager = ReportManager(*controller_);
  ASSERT_TRUE(manager);
  std::vector<Tarsk::Rpt::AuditRecord> audited;
  auto read = [&] {
    com::Ref audit;
    Variant rows;
    if (com::Invoke(*manager, IReportManager::kIid, IReportManager::kGetAuditReport, com::Bstr(), &audit) != 0) {
      return false;
    }
    const std::int32_t count = Count(*audit, IReport::kIid, IReport::kCount);
    if (com::Invoke(*audit, IReport::kIid, IReport::kGetRows, std::int32_t{0}, count, &rows) != 0) return false;
    audited = Records<Tarsk::Rpt::AuditRecord>(rows);
    int logons = 0;
    for (const auto& row : audited) logons += row.evttype >= 4192 && row.evttype <= 4194 ? 1 : 0;
    return logons >= 3;
  };
  ASSERT_TRUE(Eventually(read)) << "no rows of the logons";
  const std::wstring wide_account = platform::text::FromUtf8(account);
  int failed = 0, succeeded = 0, counted = 0, failures = 0;
  for (const auto& row : audited) {
    for (const std::wstring* text : {&row.username, &row.host, &row.objname, &row.wstring, &row.task_name}) {
      EXPECT_EQ(text->find(platform::text::FromUtf8(wrong)), std::wstring::npos) << "a password in the report";
      EXPECT_EQ(text->find(L"forged"), std::wstring::npos) << "a logon told by another account";
    }
    if (row.evttype < 4192 || row.evttype > 4194) continue;
    EXPECT_EQ(row.username, wide_account);
    EXPECT_EQ(row.host, L"127.0.0.1");
    EXPECT_EQ(row.severity, row.evttype == 4192 ? 3 : 2);
    if (row.evttype == 4192) ++succeeded;
    if (row.evttype == 4193) ++failed;
    if (row.evttype == 4194) {
      ++counted;
      failures += row.reason;
    }
  }
  // Every failure is in a row (an attempt the client gave up on may still
  // have been counted).
  EXPECT_GE(failed + failures, 3);
  if (one_interval) {
    EXPECT_EQ(failed, 1) << "the first failure";
    EXPECT_EQ(counted, 1) << "the failures after the first, in one row";
  }
  EXPECT_EQ(succeeded, 1);
}

// A remote console (TLS, logon of an account in the administrators' group)
// reads the reports and adds an object through an upload channel whose file
// is its own, and pulls a packed copy whose folder is removed with its
// identity.
TEST_F(NorvamgrObjects, ARemoteConsoleReadsReportsAndStores) {
  const std::string why = platform::testing::LocalAccount::Unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string password = RemoteAccount::kPassword;
  const RemoteAccount remote("mgs", "norvamgro");
  const auto& account = remote.account();
  remote.Join();
  ASSERT_TRUE(service_.SetAdministratorsGroup(remote.group()));
  controller_.reset();
  StopManager();
  service_.Stop();
  ASSERT_TRUE(service_.Start("service2.log"));

  std::string cert;
  std::uint16_t port = 0;
  ASSERT_NO_FATAL_FAILURE(StartRemoteManager(cert, port));
  std::shared_ptr<com::Connection> connection;
  ASSERT_TRUE(Eventually([&] {
    return com::ConnectRemote("127.0.0.1", port, cert, account.name(), password, connection) == 0;
  })) << "the remote listener does not answer";
  com::Ref controller;
  ASSERT_EQ(connection->CreateInstance(kClsidController, IController2::kIid, controller), 0);

  com::Ref manager = ReportManager(*controller);
  ASSERT_TRUE(manager);
  com::Ref audit;
  ASSERT_EQ(com::Invoke(*manager, IReportManager::kIid, IReportManager::kGetAuditReport, com::Bstr(), &audit), 0);
  EXPECT_GT(Count(*audit, IReport::kIid, IReport::kCount), 0);
  Variant rows;
  ASSERT_EQ(com::Invoke(*audit, IReport::kIid, IReport::kGetRows, std::int32_t{0}, std::int32_t{3}, &rows), 0);
  EXPECT_FALSE(Records<Tarsk::Rpt::AuditRecord>(rows).empty());

  // A stored stream to push: made by a local console from an object of its
  // own, sent without that object's access data (which names its owner).
  ASSERT_EQ(com::CreateInstance(kClsidController, IController2::kIid, controller_), 0);
  com::Ref local = Storage(*controller_, 2);
  ASSERT_TRUE(local);
  const fs::path original = root_.path() / "files" / "original.bin";
  WriteContent(original, 100000);
  Bytes stream;
  std::wstring acl;
  std::int32_t attributes = 0;
  AddAndPull(*local, original, stream, acl, attributes);

  com::Ref storage = Storage(*controller, 2);
  ASSERT_TRUE(storage);
  com::Ref upload, pipe;
  ASSERT_EQ(com::Invoke(*storage, IQBStorage::kIid, IQBStorage::kAddFile, com::Bstr(L"/srv/remote.bin"), &upload), 0);
  ASSERT_EQ(com::Invoke(*upload, IFileTransferChannel::kIid, IFileTransferChannel::kWriteData, &pipe), 0);
  ASSERT_EQ(Push(*pipe, stream.data(), 100), 0);
  const auto folders = TempEntries("norvamgr-");
  ASSERT_EQ(folders.size(), 1u);
  for (const auto& e : fs::directory_iterator(folders[0])) {
    struct stat st {};
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, account.uid());
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  ASSERT_EQ(PushAll(*pipe, Bytes(stream.begin() + 100, stream.end()), 32768), 0);
  ASSERT_EQ(Call(*upload, IFileTransferChannel::kIid, IFileTransferChannel::kSubmit), 0) << service_.Output();
  EXPECT_TRUE(TempEntries("norvamgr-").empty());
  EXPECT_EQ(Count(*storage, IQBStorage::kIid, IQBStorage::kCount), 2);

  Variant all;
  ASSERT_EQ(com::Invoke(*storage, IQBStorage::kIid, IQBStorage::kGetAllIds, &all), 0);
  const auto ids = Ids(all);
  ASSERT_EQ(ids.size(), 2u);
  com::Ref reader, packed;
  ASSERT_EQ(com::Invoke(*storage, IQBStorage::kIid, IQBStorage::kGetPackedFile, Id(ids.back()), &reader), 0);
  ASSERT_EQ(com::Invoke(*reader, IFileReadChannel::kIid, IFileReadChannel::kReadData, &packed), 0);
  const Bytes cabinet = PullAll(*packed, 65536);
  ASSERT_GE(cabinet.size(), 4u);
  EXPECT_EQ(std::string(cabinet.begin(), cabinet.begin() + 4), "MSCF");
  reader.reset();
  packed.reset();
  EXPECT_TRUE(Eventually([&] { return TempEntries("{").empty(); }));
}

}  // namespace
