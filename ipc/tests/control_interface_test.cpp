// The control interface as one declaration: every procedure number and shape
// against the table below, and calls into a peer process that serves part of
// it (the rest answer the run-time's status for an unserved procedure).
#include "ipc/control_interface.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>

#include "peer_fixtures.h"
#include "peer_test_base.h"

namespace {

using namespace Tarsk::Rpc;
namespace rpc = platform::rpc;
namespace st = platform::status;

// The short name of a wire type, for the shape table.
template <typename T>
struct Name;
// The primary template has no definition, so a procedure that uses a type without a name here
// stops the build instead of giving a wrong shape.
#define WIRE_NAME(T, text) \
  template <>              \
  struct Name<T> {         \
    static std::string Get() { return text; } \
  }
// Needed for procedures without a result, such as UnregisterController, whose shape starts with
// "void".
WIRE_NAME(void, "void");
WIRE_NAME(std::int16_t, "i16");
WIRE_NAME(std::uint16_t, "u16");
WIRE_NAME(std::int32_t, "i32");
WIRE_NAME(std::uint32_t, "u32");
WIRE_NAME(std::int64_t, "i64");
WIRE_NAME(std::uint64_t, "u64");
WIRE_NAME(Uuid, "uuid");
WIRE_NAME(std::wstring, "text");
WIRE_NAME(RpcBlob, "blob");
WIRE_NAME(rpc::ContextHandle, "ctx");
WIRE_NAME(RpcTaskFilter, "RpcTaskFilter");
WIRE_NAME(RuntimeInfoRecord, "RuntimeInfoRecord");
WIRE_NAME(QBObjectQuery, "QBObjectQuery");
WIRE_NAME(QBIdList, "QBIdList");
WIRE_NAME(QBObjectArg, "QBObjectArg");
WIRE_NAME(QBNewObject, "QBNewObject");
WIRE_NAME(QBRowsQuery, "QBRowsQuery");
WIRE_NAME(QBFilter, "QBFilter");
WIRE_NAME(QBObjectRow, "QBObjectRow");
WIRE_NAME(QBObjectAttrs, "QBObjectAttrs");
WIRE_NAME(QBFailedObject, "QBFailedObject");
WIRE_NAME(TaskReportRow, "TaskReportRow");
WIRE_NAME(DetailReportRow, "DetailReportRow");
WIRE_NAME(AuditReportRow, "AuditReportRow");
WIRE_NAME(TaskSettingsHistoryRow, "TaskSettingsHistoryRow");
WIRE_NAME(TaskSettingsTemplateRecord, "TaskSettingsTemplateRecord");
WIRE_NAME(PerformanceCounterValue, "PerformanceCounterValue");
#undef WIRE_NAME
// Composes the element's name with a suffix, so nested types need no entry of their own: a vector
// of RpcBlob reads "blob[]".
template <typename E>
struct Name<std::vector<E>> {
  static std::string Get() { return Name<E>::Get() + "[]"; }
};
// Kept apart from a plain vector, so that exchanging the two in a declaration changes the shape:
// "i32[u16]" is not "i32[]".
template <typename E>
struct Name<ShortList<E>> {
  static std::string Get() { return Name<E>::Get() + "[u16]"; }
};
template <typename E>
struct Name<rpc::Pipe<E>> {
  static std::string Get() { return "pipe<" + Name<E>::Get() + ">"; }
};

// The fold appends the names in order, with a comma before each but the first: a text and two
// 32-bit integers give "text, i32, i32". An empty tuple gives an empty string.
template <typename Tuple, std::size_t... I>
std::string List(std::index_sequence<I...>) {
  std::string s;
  ((s += (I ? ", " : "") + Name<std::tuple_element_t<I, Tuple>>::Get()), ...);
  return s;
}
// Makes the index sequence for the overload above, so callers name only the tuple.
template <typename Tuple>
std::string List() {
  return List<Tuple>(std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

// "result(inputs) -> outputs".
template <typename Proc>
std::string Shape() {
  // RegisterController gives "i16(text) -> ctx". A procedure without outputs gets no arrow, as in
  // "i16(uuid)" for StartTask.
  std::string s = Name<typename Proc::ResultType>::Get() + "(" + List<typename Proc::InTypes>() + ")";
  if (std::tuple_size_v<typename Proc::OutTypes> > 0) s += " -> " + List<typename Proc::OutTypes>();
  return s;
}

// One procedure seen twice: `number` and `shape` are written by hand in the table, the `declared_`
// pair is taken from the interface. The test compares the two halves.
struct Row {
  const char* name;
  std::uint32_t number;
  std::string shape;
  std::uint32_t declared_number;
  std::string declared_shape;
};

// The name is used both as text for failure messages and as the member of IRpcBLControl, so a row
// for a procedure that is not declared does not compile.
#define ROW(name, number, shape) \
  Row { #name, number, shape, IRpcBLControl::name::kNumber, Shape<IRpcBLControl::name>() }

// Built once, on the first call. A new or changed procedure needs its row edited by hand; taking
// the expected values from the declaration would leave the comparison nothing to find.
const std::vector<Row>& Table() {
  static const std::vector<Row> rows = {
      ROW(RegisterController, 0, "i16(text) -> ctx"),
      ROW(UnregisterController, 1, "void(ctx) -> ctx"),
      ROW(PreparePersistentTaskStart, 2, "i16(uuid) -> uuid"),
      ROW(PrepareTemporaryTaskStart, 3, "i16(i32, text, text, blob) -> uuid"),
      ROW(StartTask, 4, "i16(uuid)"),
      ROW(StopTask, 5, "i16(uuid)"),
      ROW(SuspendTask, 6, "i16(uuid)"),
      ROW(ResumeTask, 7, "i16(uuid)"),
      ROW(SubscribeEvent, 8, "i16(ctx, i32)"),
      ROW(SubscribeMultipleEvents, 9, "i16(ctx, i32[u16])"),
      ROW(UnsubscribeEvent, 10, "i16(ctx, i32)"),
      ROW(UnsubscribeMultipleEvents, 11, "i16(ctx, i32[u16])"),
      ROW(GetTaskInfoByPersistentId, 12, "i16(uuid) -> blob"),
      ROW(GetTaskInfoByRuntimeId, 13, "i16(uuid) -> blob"),
      ROW(GetTasksInfo, 14, "i16(blob) -> blob"),
      ROW(GetTaskRuntimeInfo, 15, "i16(uuid) -> RuntimeInfoRecord"),
      ROW(GetRuntimeInfos, 16, "i16(RpcTaskFilter, i32) -> RuntimeInfoRecord[]"),
      ROW(GetRunningTaskStatistics, 17, "i16(uuid) -> i32, blob"),
      ROW(CreatePersistentTask, 18, "i16(i32, i32, text, text) -> uuid"),
      ROW(CreatePersistentTaskEx, 19, "i16(uuid, i32, i32, text, text)"),
      ROW(SetTaskInfo, 20, "i16(uuid, text, text)"),
      ROW(GetTaskSettings, 21, "i16(uuid, i32) -> blob"),
      ROW(SetTaskSettings, 22, "i16(uuid, i32, blob)"),
      ROW(GetTaskSchedule, 23, "i16(uuid) -> blob"),
      ROW(SetTaskSchedule, 24, "i16(uuid, blob)"),
      ROW(GetTaskRunAsInfo, 25, "i16(uuid) -> blob"),
      ROW(SetTaskRunAsInfo, 26, "i16(uuid, blob)"),
      ROW(RemoveTask, 27, "i16(uuid)"),
      ROW(GetAppSettings, 28, "i16(i32) -> blob"),
      ROW(SetAppSettings, 29, "i16(i32, blob)"),
      ROW(GetPolicy, 30, "i16(i32) -> blob"),
      ROW(SetPolicy, 31, "i16(i32, blob)"),
      ROW(RemovePolicy, 32, "i16(i32)"),
      ROW(GetProductAggregatedStatus, 33, "i16() -> blob"),
      ROW(GetStatistics, 34, "i16(i32) -> blob"),
      ROW(GetSystemInfo, 35, "i16() -> blob"),
      ROW(GetProductInfo, 36, "i16() -> blob"),
      ROW(GetRtpState, 37, "i16() -> i32"),
      ROW(Reserved38, 38, "i16()"),
      ROW(GetAllQBIds, 39, "i16(QBObjectQuery) -> pipe<i64>"),
      ROW(GetAllQBIds2, 40, "i16(QBObjectQuery) -> i64[]"),
      ROW(GetQBRowsByIds, 41, "i16(QBIdList) -> QBObjectRow[]"),
      ROW(AddQBObject, 42, "i16(QBObjectArg) -> i64"),
      ROW(AddQBObject2, 43, "i16(QBNewObject) -> i64"),
      ROW(GetQBRows, 44, "i16(QBRowsQuery) -> QBObjectRow[]"),
      ROW(ClearQB, 45, "i16(QBFilter)"),
      ROW(SizeOfQB, 46, "i16(QBFilter) -> i32"),
      ROW(RemoveQBObjects, 47, "i16(QBIdList) -> QBFailedObject"),
      ROW(RestoreQBObject, 48, "i16(QBObjectArg, i32, i32) -> text"),
      ROW(GetQBObjectAttrs, 49, "i16(i32, i64) -> QBObjectAttrs"),
      ROW(GetQBPackedFile, 50, "i16(i32, i64) -> text"),
      ROW(ReportQBObjectRestored, 51, "i16(i32, i32, text)"),
      ROW(GetTaskReportCount, 52, "i16(text) -> i32"),
      ROW(GetTaskReportRows, 53, "i16(text, i32, i32) -> TaskReportRow[]"),
      ROW(GetTaskReportIds, 54, "i16(text) -> i64[]"),
      ROW(GetTaskReportRowsByIds, 55, "i16(i64[]) -> TaskReportRow[]"),
      ROW(DeleteTaskReports, 56, "i16(i64[]) -> QBFailedObject"),
      ROW(GetReportTaskSettingsWithHistory, 57, "i16(uuid) -> blob, TaskSettingsHistoryRow[]"),
      ROW(GetReportTaskSettings, 58, "i16(uuid) -> blob"),
      ROW(GetReportTaskSettingsHistory, 59, "i16(uuid) -> TaskSettingsHistoryRow[]"),
      ROW(GetDetailReportCount, 60, "i16(uuid, text) -> i32"),
      ROW(GetDetailReportRows, 61, "i16(uuid, text, i32, i32) -> DetailReportRow[]"),
      ROW(GetAuditReportCount, 62, "i16(text) -> i32"),
      ROW(GetAuditReportRows, 63, "i16(text, i32, i32) -> AuditReportRow[]"),
      ROW(ClearAuditReport, 64, "i16(text)"),
      ROW(SetTaskSettingsTemplate, 65, "i16(TaskSettingsTemplateRecord)"),
      ROW(GetTaskSettingsTemplate, 66, "i16(i32, text) -> TaskSettingsTemplateRecord"),
      ROW(RemoveTaskSettingsTemplate, 67, "i16(i32, text)"),
      ROW(GetTaskSettingsTemplates, 68, "i16(i32) -> TaskSettingsTemplateRecord[]"),
      ROW(GetAllBlockedHostsInfo, 69, "i16() -> blob[]"),
      ROW(BlockHostTillTime, 70, "i16(text, u64)"),
      ROW(BlockHostForPeriod, 71, "i16(text, u32)"),
      ROW(UnblockHost, 72, "i16(text)"),
      ROW(UnblockAllBlockedHosts, 73, "i16()"),
      ROW(GetUserRights, 74, "i16() -> blob, u16"),
      ROW(SetUserRights, 75, "i16(blob)"),
      ROW(GetProcessSnapshot, 76, "i16() -> blob"),
      ROW(GetPublicCryptoKeyForSettings, 77, "i16() -> blob"),
      ROW(GetPrivateCryptoKeyForSettingsProtected, 78, "i16() -> blob"),
      ROW(Reserved79, 79, "i16()"),
      ROW(Reserved80, 80, "i16()"),
      ROW(Reserved81, 81, "i16()"),
      ROW(Reserved82, 82, "i16()"),
      ROW(GetPerformanceCounters, 83, "i16(i32[]) -> PerformanceCounterValue[]"),
      ROW(ExportSettings, 84, "i16(blob) -> blob, blob"),
      ROW(ImportSettings, 85, "i16(blob, blob) -> blob"),
      ROW(GetTaskLoginByRuntimeTaskId, 86, "i16(uuid) -> blob"),
      ROW(GetTaskSettingsByRuntimeTaskId, 87, "i16(uuid) -> blob"),
      ROW(ReportRemoteLogon, 88, "i16(text, text, i32)"),
      ROW(ReportRemoteLogonFailures, 89, "i16(text, text, i32)"),
  };
  return rows;
}
#undef ROW

TEST(ControlInterface, DeclaresEveryProcedureWithItsShape) {
  // The id and version are written out because a peer finds the interface by them; the raw calls
  // further down pass the same three values.
  EXPECT_EQ(IRpcBLControl::kId, (Uuid{0x65e81704, 0x0526, 0x4e1a, {0x83, 0x17, 0x69, 0xee, 0x1d, 0x1b, 0xa1, 0x08}}));
  EXPECT_EQ(IRpcBLControl::kMajor, 3);
  EXPECT_EQ(IRpcBLControl::kMinor, 0);
  // Catches a procedure declared without a row, which the loop below could not see as it walks
  // only the table.
  ASSERT_EQ(Table().size(), IRpcBLControl::kProcedureCount);
  std::set<std::uint32_t> numbers;
  for (const Row& r : Table()) {
    EXPECT_EQ(r.declared_number, r.number) << r.name;
    EXPECT_EQ(r.declared_shape, r.shape) << r.name;
    numbers.insert(r.number);
  }
  // 90 different unsigned numbers with 89 as the largest can only be 0 to 89, so together these
  // two checks rule out gaps and duplicates.
  EXPECT_EQ(numbers.size(), 90u);
  EXPECT_EQ(*numbers.rbegin(), 89u);
}

class ControlInterfaceTest : public ipctest::PeerTest {};

TEST_F(ControlInterfaceTest, UnservedProceduresAnswerTheRunTimesStatus) {
  StartPeer();
  // Must list exactly the procedures that Control() in interfaces_peer.cpp implements; serving
  // another one there means adding its number here.
  const std::set<std::uint32_t> served = {0, 1, 9, 16, 38, 39, 41, 57, 61, 63, 74, 83};
  // Runs one past the last procedure, so number 90, which is not declared at all, is probed as
  // well.
  for (std::uint32_t n = 0; n <= IRpcBLControl::kProcedureCount; ++n) {
    // Stays 0 when the call raises nothing, which is how a served procedure without arguments
    // shows up.
    platform::Status s = 0;
    try {
      rpc::detail::Invoke(binding_, IRpcBLControl::kId, IRpcBLControl::kMajor, IRpcBLControl::kMinor, n, {});
    } catch (const rpc::Exception& e) {
      s = e.status();
    }
    if (served.count(n)) {
      // Served procedures refuse the empty arguments of this probe, but for
      // the two that take none.
      EXPECT_EQ(s, n == 38 || n == 74 ? 0 : st::kRpcXBadStubData) << n;
    } else {
      EXPECT_EQ(s, st::kRpcProcnumOutOfRange) << n;
    }
  }
  // The loop sends raw numbers with no arguments; this checks that a typed call with real
  // arguments ends in the same status.
  RpcBlob blob;
  EXPECT_EQ(FailureOf<IRpcBLControl::GetAppSettings>(1, blob), st::kRpcProcnumOutOfRange);
}

TEST_F(ControlInterfaceTest, RecordsRoundTripBetweenProcesses) {
  StartPeer();
  using I = IRpcBLControl;
  // The handle starts empty and is filled by the peer's answer. The subscriptions below need it,
  // so the test stops here if it is still empty.
  rpc::ContextHandle ctx;
  EXPECT_EQ(rpc::Call<I::RegisterController>(binding_, std::wstring(L"norva_tarsk_shell:1"), ctx), 0);
  ASSERT_TRUE(ctx);
  // The peer returns the sum of the types as its result: 4097 + 8193 = 12290, which fits 16 bits.
  // So the answer shows that both elements arrived.
  EXPECT_EQ(rpc::Call<I::SubscribeMultipleEvents>(binding_, ctx, ShortList<std::int32_t>{4097, 8193}), 12290);
  // An empty list sums to 0. The peer answers 6 for a handle without its pointer, so 0 also shows
  // that the context was recognised.
  EXPECT_EQ(rpc::Call<I::SubscribeMultipleEvents>(binding_, ctx, ShortList<std::int32_t>{}), 0);
  // The same variable is input and output: the peer releases the context and sends back what is
  // left, which must read as empty here.
  rpc::Call<I::UnregisterController>(binding_, ctx, ctx);
  EXPECT_FALSE(ctx);

  // The peer builds its records from the filter it received, with the same helper as the
  // comparison below. A filter field the helper uses and the wire changed would show as a
  // difference.
  const RpcTaskFilter filter{0x2000, 8194, 2, 1, 0};
  std::vector<RuntimeInfoRecord> infos;
  EXPECT_EQ(rpc::Call<I::GetRuntimeInfos>(binding_, filter, 0, infos), 0);
  // Stops the test on a wrong count, as the next lines index the records.
  ASSERT_EQ(infos.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(infos[i], ipctest::MakeRuntimeRecord(filter, i));
  // All 64 bits set, so a field cut to 32 bits on the way would not compare equal.
  EXPECT_EQ(infos[0].reserved, ~std::uint64_t{0});

  // The peer's fixed answer. With no arguments in either direction, the result alone has to come
  // through.
  EXPECT_EQ(rpc::Call<I::Reserved38>(binding_), 4);

  // 300 ids: the count, chunks of 128, 128 and 44, then the closing empty chunk.
  QBObjectQuery query;
  // The peer returns the kind as the procedure's result, so the result below tells whether this
  // field arrived.
  query.kind = kQuarantineKind;
  // The peer reads the condition as a decimal number and sends that many ids, so the text also
  // tests the way through the fixed array of units.
  SetQueryCondition(query, L"300");
  std::vector<std::size_t> chunks;
  std::vector<std::int64_t> ids;
  // Called for each chunk as it arrives. Sizes and contents are kept apart: the sizes show how the
  // stream was cut, the ids what it held.
  rpc::Pipe<std::int64_t> pipe{[&](const std::vector<std::int64_t>& chunk) {
    chunks.push_back(chunk.size());
    ids.insert(ids.end(), chunk.begin(), chunk.end());
  }};
  EXPECT_EQ(rpc::Call<I::GetAllQBIds>(binding_, query, pipe), kQuarantineKind);
  EXPECT_EQ(chunks, (std::vector<std::size_t>{1, 128, 128, 44, 0}));
  // One count and 300 ids make 301 values. The first is the count and the last is the highest id,
  // so both are 300.
  ASSERT_EQ(ids.size(), 301u);
  EXPECT_EQ(ids.front(), 300);
  EXPECT_EQ(ids.back(), 300);

  std::vector<QBObjectRow> rows;
  // The peer skips ids that are not positive, so -1 yields no row and the rows for 5 and 7 follow
  // each other.
  EXPECT_EQ(rpc::Call<I::GetQBRowsByIds>(binding_, QBIdList{kBackupKind, {5, -1, 7}}, rows), kBackupKind);
  EXPECT_EQ(rows, (std::vector<QBObjectRow>{ipctest::MakeObjectRow(5), ipctest::MakeObjectRow(7)}));

  const Uuid rtid = ipctest::IdOf(42);
  RpcBlob settings;
  std::vector<TaskSettingsHistoryRow> history;
  // Two outputs of different types in one reply: the rows come out right only if the blob before
  // them was read to its exact end.
  EXPECT_EQ(rpc::Call<I::GetReportTaskSettingsWithHistory>(binding_, rtid, settings, history), 0);
  EXPECT_EQ(settings, (RpcBlob{1, 2, 3}));
  EXPECT_EQ(history, (std::vector<TaskSettingsHistoryRow>{ipctest::MakeHistoryRow(rtid, 1),
                                                           ipctest::MakeHistoryRow(rtid, 2)}));

  std::vector<DetailReportRow> details;
  // The numbers are the first row and the count, so 4 and 2 give rows 4 and 5. The peer ignores
  // the filter text.
  EXPECT_EQ(rpc::Call<I::GetDetailReportRows>(binding_, rtid, std::wstring(L"evttype=8218"), 4, 2, details), 0);
  EXPECT_EQ(details, (std::vector<DetailReportRow>{ipctest::MakeDetailRow(4), ipctest::MakeDetailRow(5)}));

  std::vector<AuditReportRow> audit;
  // An empty text is a valid argument and must not disturb the two numbers that follow it.
  EXPECT_EQ(rpc::Call<I::GetAuditReportRows>(binding_, std::wstring(), 0, 1, audit), 0);
  EXPECT_EQ(audit, (std::vector<AuditReportRow>{ipctest::MakeAuditRow(0)}));

  RpcBlob descriptor;
  std::uint16_t flags = 0;
  EXPECT_EQ(rpc::Call<I::GetUserRights>(binding_, descriptor, flags), 0);
  // The blob carries the descriptor's characters without a closing zero; one more byte would make
  // the strings differ.
  EXPECT_EQ(std::string(descriptor.begin(), descriptor.end()), "O:BAG:BAD:(A;;0x2;;;BA)");
  EXPECT_EQ(flags, 0x11);

  std::vector<PerformanceCounterValue> counters;
  // The peer knows ids 0 to 7, so 9 gets no entry, and the order asked for is kept: 2, then 0. The
  // values are 0x100000000 plus the id, too large for 32 bits, so a cut value would show.
  EXPECT_EQ(rpc::Call<I::GetPerformanceCounters>(binding_, std::vector<std::int32_t>{2, 9, 0}, counters), 0);
  EXPECT_EQ(counters, (std::vector<PerformanceCounterValue>{{2, -1, L"", 0x100000002ull},
                                                             {0, -1, L"", 0x100000000ull}}));
}

}  // namespace
