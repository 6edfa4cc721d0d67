// The service-control client against a stand-in main service in another
// process, built from the same interface declaration.
#include "tarsk/blctrl/blproxy.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>

#include "fake_records.h"
#include "ipc/wp_interfaces.h"
#include "platform/testing/eventually.h"
#include "platform/testing/log_capture.h"
#include "proxy_fixture.h"
#include "quenta/serialization/stldtree.h"
#include "tarsk/blctrl/callback_server.h"

namespace {

using Tarsk::BLProxyForController;
using Tarsk::RpcError;
using platform::Uuid;
using Bytes = std::vector<std::uint8_t>;
namespace st = platform::status;
namespace tree = Quenta::Serialization::StlDTree;

// Expected, among other cases, where a call went through but its result bytes do not decode.
constexpr std::uint16_t kFailed = 0xFFFF;

// Each test body begins with the service already running; a test that needs it gone or renewed
// calls StopService and StartService itself.
class ProxyTest : public blctrltest::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    StartService();
  }
};

// Events as a controller receives them.
struct Events {
  // Guards received, since the handler may run on a thread of the callback server while the test
  // reads the list.
  std::mutex mu;
  std::vector<std::pair<std::int32_t, Bytes>> received;
  // The handler keeps a pointer to this object, so the Events have to outlive the server that
  // calls it; the test declares them first for that reason.
  Tarsk::ControllerCallbackServer::EventHandler Handler() {
    return [this](std::int32_t type, const Bytes& bytes) {
      std::lock_guard lock(mu);
      received.emplace_back(type, bytes);
    };
  }
  // Empties the list while returning it, so the next call shows only what arrived in between.
  std::vector<std::pair<std::int32_t, Bytes>> Taken() {
    std::lock_guard lock(mu);
    return std::exchange(received, {});
  }
};

// Takes one controller through its whole life: serve the callback, connect, subscribe, prepare and
// start a task, unsubscribe, unregister. The checks after each step rely on the state the steps
// before it left.
TEST_F(ProxyTest, AControllerRegistersSubscribesStartsATaskAndReceivesItsEvents) {
  Events events;
  Tarsk::ControllerCallbackServer callbacks(Tarsk::Rpc::kShellCallbackPrefix, events.Handler());
  ASSERT_EQ(callbacks.Start(), 0);
  auto& proxy = Proxy();
  // The endpoint gets its name in Start, so the callback server has to be listening before its
  // name can be passed on here.
  ASSERT_EQ(proxy.Connect(callbacks.Endpoint()), 0);
  EXPECT_TRUE(proxy.Registered());
  const std::int32_t types[] = {fake::kTaskStartedEvent, 4097};
  ASSERT_EQ(proxy.SubscribeEvents(types, 2), 0);

  Uuid rtid;
  // Name, alias and the settings {1, 2} are stored under a new runtime id, and the calls below
  // read all of them back before the task is started.
  ASSERT_EQ(proxy.PrepareTemporaryTaskStart(8193, L"On-demand scan", L"ods", {1, 2}, rtid), 0);
  Tarsk::TaskInfo info;
  ASSERT_EQ(proxy.GetTaskInfoByRuntimeId(rtid, info), 0);
  EXPECT_EQ(info.PersistentInfo.Name, L"On-demand scan");
  EXPECT_EQ(info.PersistentInfo.Alias, L"ods");
  EXPECT_EQ(info.RuntimeInfo.RuntimeTaskId, rtid);
  Bytes settings;
  ASSERT_EQ(proxy.GetTaskSettingsByRuntimeTaskId(rtid, settings), 0);
  EXPECT_EQ(settings, (Bytes{1, 2}));

  // The service delivers the event before StartTask returns.
  ASSERT_EQ(proxy.StartTask(rtid), 0);
  // Because of that order no waiting is needed. Taking the event also leaves the list empty for
  // the check after unsubscribing.
  auto got = events.Taken();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, fake::kTaskStartedEvent);
  EXPECT_EQ(got[0].second, fake::EventBytes(rtid));

  // The same task is started again with 4097 still subscribed, so an empty list shows that the
  // dropped type is no longer delivered.
  ASSERT_EQ(proxy.UnsubscribeEvent(fake::kTaskStartedEvent), 0);
  ASSERT_EQ(proxy.StartTask(rtid), 0);
  EXPECT_TRUE(events.Taken().empty());
  EXPECT_EQ(proxy.StopTask(rtid), 0);

  // The service's statuses come back unchanged.
  EXPECT_EQ(proxy.StartTask(fake::IdOf(fake::kUnknownTask)), 102);
  EXPECT_EQ(proxy.SuspendTask(rtid), 103);
  EXPECT_EQ(proxy.ResumeTask(rtid), 103);
  EXPECT_EQ(proxy.Ping(), 4);

  proxy.UnregisterController();
  EXPECT_FALSE(proxy.Registered());
  proxy.UnregisterController();  // nothing held: nothing sent
  // unregistered=1 after two calls shows that the second did not reach the service, and rundowns=0
  // that the handle was closed in order, not by a lost connection.
  EXPECT_EQ(Stats(), "registered=1 unregistered=1 rundowns=0 controllers=0");
}

// How each method reports a call that fails: most throw RpcError with the
// RPC status, some return 8; none writes its outputs.
TEST_F(ProxyTest, AFailedCallThrowsOrGives8AsEachMethodSays) {
  auto& proxy = Proxy();
  // The registration is needed for two checks: without it SubscribeEvent would throw
  // kRpcXSsInNullContext, as the next test shows, and the last lines would have no handle to
  // forget.
  ASSERT_EQ(proxy.Connect(L"controller"), 0);
  StopService();

  const Uuid id = fake::IdOf(5);
  // These four hold recognisable values that the calls below share by reference, so a write by any
  // failed call shows up in the checks after the loops.
  Bytes bytes{0xAB};
  std::int32_t number = -5;
  std::int64_t big = -6;
  std::wstring text = L"kept";
  using Method = std::function<std::uint16_t()>;
  // Locals inside the lambdas, such as r, i and h, only complete the argument lists and are not
  // checked.
  const std::pair<const char*, Method> throwing[] = {
      {"StartTask", [&] { return proxy.StartTask(id); }},
      {"PreparePersistentTaskStart", [&] { Uuid r; return proxy.PreparePersistentTaskStart(id, r); }},
      {"SubscribeEvent", [&] { return proxy.SubscribeEvent(1); }},
      {"GetTaskInfoByRuntimeId", [&] { Tarsk::TaskInfo i; return proxy.GetTaskInfoByRuntimeId(id, i); }},
      {"GetAppSettings", [&] { return proxy.GetAppSettings(Tarsk::kBLSettingsSection, bytes); }},
      {"AddQBObject", [&] { return proxy.AddQBObject(1, L"/x", big); }},
      {"SizeOfQB", [&] { return proxy.SizeOfQB(1, L"", number); }},
      {"GetQBPackedFile", [&] { return proxy.GetQBPackedFile(1, 3, text); }},
      {"GetAuditReportCount", [&] { return proxy.GetAuditReportCount(L"", number); }},
      {"GetAllBlockedHostsInfo", [&] { std::vector<Tarsk::BlockedHostInfo> h; return proxy.GetAllBlockedHostsInfo(h); }},
      {"Ping", [&] { return proxy.Ping(); }},
  };
  for (const auto& [name, call] : throwing) {
    try {
      call();
      // Reached only if the call returned. ADD_FAILURE does not leave the loop, so the remaining
      // methods are still tried.
      ADD_FAILURE() << name << " did not throw";
    } catch (const RpcError& e) {
      EXPECT_EQ(e.code(), static_cast<std::uint32_t>(st::kRpcServerUnavailable)) << name;
    }
  }
  // These turn the failed call into a status themselves. An exception from one of them would not
  // be caught here and would end the test.
  const std::pair<const char*, Method> returning8[] = {
      {"GetRtpState", [&] { return proxy.GetRtpState(number); }},
      {"SaveTaskSettingsTemplate", [&] { return proxy.SaveTaskSettingsTemplate({8193, L"t", L"", {}}); }},
      {"BlockHostTillTime", [&] { return proxy.BlockHostTillTime(L"h", 1); }},
      {"BlockHostForPeriod", [&] { return proxy.BlockHostForPeriod(L"h", 1); }},
      {"UnblockHost", [&] { return proxy.UnblockHost(L"h"); }},
      {"UnblockAllBlockedHosts", [&] { return proxy.UnblockAllBlockedHosts(); }},
      {"GetUserRights", [&] { std::uint32_t c = 7; return proxy.GetUserRights(bytes, c); }},
      {"SetUserRights", [&] { return proxy.SetUserRights(bytes); }},
      {"GetProcessSnapshot", [&] { return proxy.GetProcessSnapshot(bytes); }},
      {"GetPublicCryptoKeyForSettings", [&] { return proxy.GetPublicCryptoKeyForSettings(bytes); }},
      {"GetPrivateCryptoKeyForSettingsProtected", [&] { return proxy.GetPrivateCryptoKeyForSettingsProtected(bytes); }},
  };
  for (const auto& [name, call] : returning8) EXPECT_EQ(call(), 8) << name;
  // One comparison per variable covers all the calls above, as they were given the same ones.
  EXPECT_EQ(bytes, Bytes{0xAB});
  EXPECT_EQ(number, -5);
  EXPECT_EQ(big, -6);
  EXPECT_EQ(text, L"kept");

  // Export and import return 8 too, and say why in the log.
  platform::testing::LogCapture log;
  Tarsk::Settings::ImportExportResults results;
  EXPECT_EQ(proxy.ExportSettings({}, bytes, results), 8);
  EXPECT_EQ(proxy.ImportSettings({}, bytes, results), 8);
  // Read after both calls, so each has to have left a line naming its own method.
  const std::string text_log = log.Text();
  EXPECT_NE(text_log.find("blctrl BLProxyForController::ExportSettings: error occured: "), std::string::npos);
  EXPECT_NE(text_log.find("blctrl BLProxyForController::ImportSettings: error occured: "), std::string::npos);
  EXPECT_NE(text_log.find("RpcError"), std::string::npos) << text_log;

  // Unregistering with the service gone forgets the handle all the same.
  EXPECT_THROW(proxy.UnregisterController(), RpcError);
  // The handle is gone although the call threw, so a later Connect starts from a clean state.
  EXPECT_FALSE(proxy.Registered());
}

// Two refusals with different codes: a call without packet privacy gets kAccessDenied, while an
// event call without a registration fails on its null context.
TEST_F(ProxyTest, CallsNeedPacketPrivacyAndEventCallsARegistration) {
  BLProxyForController bare;  // no CheckedCall: no authentication on the binding
  try {
    bare.StartTask(fake::IdOf(1));
    ADD_FAILURE() << "the service served a call without packet privacy";
  } catch (const RpcError& e) {
    EXPECT_EQ(e.code(), static_cast<std::uint32_t>(st::kAccessDenied));
  }
  auto& proxy = Proxy();
  const std::int32_t types[] = {1};
  // std::function gives the four lambdas one common type, without which the braced list could not
  // be looped over.
  for (auto call : {std::function<void()>([&] { proxy.SubscribeEvent(1); }),
                    std::function<void()>([&] { proxy.SubscribeEvents(types, 1); }),
                    std::function<void()>([&] { proxy.UnsubscribeEvent(1); }),
                    std::function<void()>([&] { proxy.UnsubscribeEvents(types, 1); })}) {
    try {
      call();
      ADD_FAILURE() << "an event call went out without a registration";
    } catch (const RpcError& e) {
      EXPECT_EQ(e.code(), static_cast<std::uint32_t>(st::kRpcXSsInNullContext));
    }
  }
  ASSERT_EQ(proxy.Connect(L"controller"), 0);
  // With a count of 0 the pointer may be null, and the registration made just above keeps the call
  // from failing on a null context.
  EXPECT_EQ(proxy.SubscribeEvents(nullptr, 0), 0) << "an empty list is sent";
}

// The second Connect replaces the handle the proxy holds without closing the first, so the service
// goes on counting two controllers until the connections are gone.
TEST_F(ProxyTest, ConnectTwiceForgetsTheFirstRegistrationWithoutTellingTheService) {
  auto& proxy = Proxy();
  ASSERT_EQ(proxy.Connect(L"first"), 0);
  ASSERT_EQ(proxy.Connect(L"second"), 0);
  EXPECT_EQ(Stats(), "registered=2 unregistered=0 rundowns=0 controllers=2");
  // Event calls work with the handle of the second registration.
  ASSERT_EQ(proxy.SubscribeEvent(1), 0);
  // Both go when the client's connections close: the forgotten one as well.
  proxy_.reset();
  // The service notices the closed connections some time later, so its counts are polled. The
  // comparison is repeated afterwards to fail with the actual text if the wait ran out.
  platform::testing::Eventually([&] { return Stats() == "registered=2 unregistered=0 rundowns=2 controllers=0"; });
  EXPECT_EQ(Stats(), "registered=2 unregistered=0 rundowns=2 controllers=0");
}

// A restart loses the registration but not the binding: calls without a handle work at once, event
// calls only after a new Connect.
TEST_F(ProxyTest, ConnectRegistersAgainAfterTheServiceRestarted) {
  auto& proxy = Proxy();
  ASSERT_EQ(proxy.Connect(L"controller"), 0);
  StopService();
  StartService();
  // The old handle means nothing to the new service; the binding still works.
  try {
    // The proxy still holds a handle, so this is not the null context case; the new service does
    // not know the handle and answers with a mismatch.
    proxy.SubscribeEvent(1);
    ADD_FAILURE() << "a dead handle was accepted";
  } catch (const RpcError& e) {
    EXPECT_EQ(e.code(), static_cast<std::uint32_t>(platform::rpc::kContextMismatch));
  }
  std::int32_t state = 0;
  // Needs no registration, so it works between the restart and the new Connect.
  EXPECT_EQ(proxy.GetRtpState(state), 0);
  EXPECT_EQ(state, 3);
  ASSERT_EQ(proxy.Connect(L"controller"), 0);
  EXPECT_EQ(proxy.SubscribeEvent(1), 0);
  proxy.UnregisterController();
  // registered is 1 and not 2, because these are the counts of the new service, which saw only the
  // second Connect.
  EXPECT_EQ(Stats(), "registered=1 unregistered=1 rundowns=0 controllers=0");
}

// Collects what each consume call received.
class IdReceiver : public Tarsk::QB::ReceiveAllIds {
 public:
  // Copies the ids, since they lie in a buffer that the next batch overwrites, and notes the size
  // of each batch separately.
  void Consume(const std::int64_t* ids, std::size_t count) override {
    sizes.push_back(count);
    all.insert(all.end(), ids, ids + count);
  }
  std::vector<std::size_t> sizes;
  std::vector<std::int64_t> all;
};

// The first consume call brings a single number, the count, and the ids follow. Batches end both
// at the service's chunks and at the buffer's 1024 ids.
TEST_F(ProxyTest, TheIdPipeHandsOnAtMost1024IdsPerConsume) {
  struct Case {
    const wchar_t* filter;  // "<count>/<chunk of the service>"
    std::vector<std::size_t> sizes;
  };
  // 2500 ids in a chunk of 3000 are cut by the buffer into 1024, 1024 and 452, and chunks of 1024
  // give the same sizes. Five ids in chunks of 2 stay 2, 2 and 1, because the buffer is not filled
  // up across chunks. The leading 1 is the count on its own, which is all that "0" brings.
  const Case cases[] = {
      {L"2500/3000", {1, 1024, 1024, 452}},
      {L"2500/1024", {1, 1024, 1024, 452}},
      {L"5/2", {1, 2, 2, 1}},
      {L"0", {1}},
  };
  for (const auto& c : cases) {
    IdReceiver receiver;
    ASSERT_EQ(Proxy().GetAllQBIds(Tarsk::Rpc::kQuarantineKind, c.filter, receiver), 0) << c.filter;
    EXPECT_EQ(receiver.sizes, c.sizes) << c.filter;
    // Has to stop the test on an empty list, as front() below would be undefined.
    ASSERT_FALSE(receiver.all.empty());
    const std::int64_t count = receiver.all.front();
    // One more than the count, because the count itself was received first: "5/2" gives 6 numbers.
    ASSERT_EQ(receiver.all.size(), static_cast<std::size_t>(count) + 1) << c.filter;
    // Index 0 holds the count and the ids run from 1, so each id equals its index.
    for (std::int64_t i = 1; i <= count; ++i) ASSERT_EQ(receiver.all[static_cast<std::size_t>(i)], i);
  }
}

TEST_F(ProxyTest, WideTextsTravelAsUtf16Losslessly) {
  auto& proxy = Proxy();
  // A character beyond the basic plane and a lone surrogate.
  const std::wstring text = std::wstring(L"a") + wchar_t(0x1F512) + wchar_t(0xD800) + L"z";
  std::vector<std::int64_t> units;
  ASSERT_EQ(proxy.GetAllQBIds2(Tarsk::Rpc::kQuarantineKind, text, units), 0);
  // Four characters become five units. 0x1F512 less 0x10000 is 0xF512; its upper ten bits, 0x3D,
  // give 0xD83D and its lower ten, 0x112, give 0xDD12. The lone 0xD800 passes unchanged.
  EXPECT_EQ(units, (std::vector<std::int64_t>{0x61, 0xD83D, 0xDD12, 0xD800, 0x7A}));

  Uuid rtid;
  ASSERT_EQ(proxy.PrepareTemporaryTaskStart(8193, text, L"", {1}, rtid), 0);
  Tarsk::TaskInfo info;
  ASSERT_EQ(proxy.GetTaskInfoByRuntimeId(rtid, info), 0);
  // Checks the way back too: the pair has to be joined again and the lone surrogate kept, so that
  // four wide characters return.
  EXPECT_EQ(info.PersistentInfo.Name, text);

  // The id queries send at most 1024 units of their filter; none for an empty one.
  ASSERT_EQ(proxy.GetAllQBIds2(Tarsk::Rpc::kQuarantineKind, std::wstring(1030, L'f'), units), 0);
  // Of the 1030 characters the last 6 are cut off, and the call still succeeds.
  EXPECT_EQ(units, std::vector<std::int64_t>(1024, L'f'));
  ASSERT_EQ(proxy.GetAllQBIds2(Tarsk::Rpc::kQuarantineKind, L"", units), 0);
  // The list is emptied and does not keep the 1024 units of the query before.
  EXPECT_TRUE(units.empty());

  // A character no UTF-16 can carry never leaves.
  try {
    // 0x110000 is one past 0x10FFFF, the highest code point a surrogate pair can express.
    proxy.CreatePersistentTask(8193, Tarsk::kTaskCategoryUser, std::wstring(1, wchar_t(0x110000)), L"", rtid);
    ADD_FAILURE() << "an unencodable name was sent";
  } catch (const RpcError& e) {
    EXPECT_EQ(e.code(), static_cast<std::uint32_t>(st::kInvalidParameter));
  }
}

TEST_F(ProxyTest, RowsAndRecordsArriveWhole) {
  auto& proxy = Proxy();
  // Three default rows, so that the size of 2 below shows the list being replaced, not added to.
  std::vector<qb::object> objects(3);
  ASSERT_EQ(proxy.GetQBRowsByIds(2, {6, -1, 7}, objects), 0);
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0].rowid, 6);
  EXPECT_EQ(objects[1].path, L"/srv/share/7");
  // 5 GiB needs 33 bits; cut to 32 bits it would read as 1 GiB.
  EXPECT_EQ(objects[1].size, 5ull * 1024 * 1024 * 1024) << "past 4 GiB, not cut";
  EXPECT_TRUE(objects[0].uuid.empty());
  EXPECT_EQ(objects[0].virname, L"") << "an empty text";
  ASSERT_EQ(proxy.GetQBRows(1, 10, 3, L"", objects), 0);
  ASSERT_EQ(objects.size(), 3u);
  // Three rows from 10 on are 10, 11 and 12.
  EXPECT_EQ(objects[2].rowid, 12);

  std::vector<Tarsk::Rpt::TaskRecord> tasks;
  ASSERT_EQ(proxy.GetTaskReportRows(1, 2, L"", tasks), 0);
  ASSERT_EQ(tasks.size(), 2u);
  // The two ids of a row have to stay apart: row 1 has 0x101 in the first group of its ptid, and
  // row 9 below has 0x209 in that of its rtid.
  EXPECT_EQ(tasks[0].ptid, L"00000101-1234-5678-0102-030405060701");
  ASSERT_EQ(proxy.GetTaskReportRowsByIds({9}, tasks), 0);
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].rtid, L"00000209-1234-5678-0102-030405060709");
  std::vector<std::int64_t> ids;
  ASSERT_EQ(proxy.GetTaskReportIds(L"x", ids), 0);
  // The order is the service's; the proxy does not sort the ids.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{3, 1, 2}));

  std::vector<Tarsk::Rpt::TaskDetailRecord> details;
  ASSERT_EQ(proxy.GetDetailReportRows(fake::IdOf(1), 4, 2, L"", details), 0);
  ASSERT_EQ(details.size(), 2u);
  // The rows start at 4, so the second is row 5, and its pid follows from that number.
  EXPECT_EQ(details[1].pid, 4242 + 5);
  std::vector<Tarsk::Rpt::AuditRecord> audit;
  ASSERT_EQ(proxy.GetAuditReportRows(0, 1, L"", audit), 0);
  ASSERT_EQ(audit.size(), 1u);
  // The byte 0xFF cannot occur in UTF-8, so a text conversion on the way would have altered it.
  EXPECT_EQ(audit[0].kbid, "kb\xff") << "narrow texts keep their bytes";
  // The length is needed, because from the bare literal std::string would stop at the zero byte
  // and hold only "a".
  EXPECT_EQ(audit[0].btrace, std::string("a\0b", 3));
  std::int32_t count = 0;
  ASSERT_EQ(proxy.GetAuditReportCount(L"abc", count), 0);
  EXPECT_EQ(count, 203);
  ASSERT_EQ(proxy.GetDetailReportCount(fake::IdOf(1), L"ab", count), 0);
  EXPECT_EQ(count, 102);

  Bytes settings;
  std::vector<Tarsk::Rpt::HistTaskSettings> history;
  ASSERT_EQ(proxy.GetReportInfo(fake::IdOf(9), settings, history), 0);
  EXPECT_EQ(settings, (Bytes{9, 8, 7}));
  ASSERT_EQ(history.size(), 2u);
  // With parentheses this is six bytes of 0xA5; braces would make it the two bytes 6 and 0xA5.
  EXPECT_EQ(history[1].data, Bytes(6, 0xA5));
  EXPECT_EQ(history[1].rtid, L"00000009-1234-5678-0102-030405060709");
  ASSERT_EQ(proxy.GetReportSettings(fake::IdOf(9), history), 0);
  // The same list held two entries before the call, so it is replaced here as well.
  ASSERT_EQ(history.size(), 1u);

  // Runtime records, and the filter as it arrived.
  Tarsk::TaskRuntimeInfoList runtime{std::make_shared<Tarsk::TaskRuntimeInfo>()};
  ASSERT_EQ(proxy.GetTasksRuntimeInfo(Tarsk::TaskFilter(0x2000, 8194, Tarsk::kTaskCategoryGroup, true, false), runtime),
            0);
  ASSERT_EQ(runtime.size(), 3u);
  EXPECT_EQ(runtime[2]->RuntimeTaskId, fake::IdOf(402));
  EXPECT_EQ(runtime[0]->CurrentState, 8194);
  EXPECT_EQ(runtime[0]->PreviousState, Tarsk::kTaskCategoryGroup);
  EXPECT_EQ(runtime[0]->EstimatedFinishTime, 0x2000);
  EXPECT_EQ(runtime[0]->CompletePercent, 10);
  ASSERT_EQ(proxy.GetTasksRuntimeInfo(Tarsk::TaskFilter(), runtime), 0);
  EXPECT_TRUE(runtime.empty()) << "no instance: an empty list, not the old one";
  Tarsk::TaskRuntimeInfo one;
  ASSERT_EQ(proxy.GetTaskRuntimeInfo(fake::IdOf(77), one), 0);
  EXPECT_EQ(one.RuntimeTaskId, fake::IdOf(77));
  // The value needs 59 bits, so a start time cut to 32 bits on the way would be noticed.
  EXPECT_EQ(one.StartTime, 0x07E8010203040500);

  Tarsk::TaskInfoList infos;
  ASSERT_EQ(proxy.GetTasksInfo(Tarsk::TaskFilter(4097, Tarsk::kTaskCategorySystem, true, true), infos), 0);
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[1]->PersistentInfo.Type, 4097);
  EXPECT_EQ(infos[1]->PersistentInfo.Category, Tarsk::kTaskCategorySystem);
  EXPECT_EQ(infos[1]->PersistentInfo.Name, L"task 1");

  // Templates go and come back.
  ASSERT_EQ(proxy.SaveTaskSettingsTemplate({8193, L"fast", L"few archives", {1, 2, 3}}), 0);
  // Has another type, so it must not appear in the list for 8193 that is fetched next.
  ASSERT_EQ(proxy.SaveTaskSettingsTemplate({4097, L"other", L"", {}}), 0);
  std::vector<std::shared_ptr<Tarsk::Settings::TaskSettingsTemplate>> templates;
  ASSERT_EQ(proxy.GetAllTaskSettingsTemplate(8193, templates), 0);
  ASSERT_EQ(templates.size(), 1u);
  // Compares the templates themselves, through the pointer, and with them the settings bytes in
  // both directions.
  EXPECT_EQ(*templates[0], (Tarsk::Settings::TaskSettingsTemplate{8193, L"fast", L"few archives", {1, 2, 3}}));
  EXPECT_EQ(proxy.RemoveTaskSettingsTemplate(8193, L"fast"), 0);
  ASSERT_EQ(proxy.GetAllTaskSettingsTemplate(8193, templates), 0);
  // Empty although the template of type 4097 was not removed, because only 8193 is asked for.
  EXPECT_TRUE(templates.empty());

  Tarsk::QBObjectAttributes attributes;
  ASSERT_EQ(proxy.GetQBObjectAttrs(1, 12, attributes), 0);
  // The path is the result of FromWire joining folder and uuid.
  EXPECT_EQ(attributes, (Tarsk::QBObjectAttributes{L"/q/{0B7E}", {1, 2}, 12, L"/home/a/x"}));

  std::vector<Tarsk::PerformanceCounterValue> counters;
  ASSERT_EQ(proxy.GetPerformanceCounters({2, 0, 9}, counters), 0);
  EXPECT_EQ(counters, (std::vector<Tarsk::PerformanceCounterValue>{{2, -1, L"", 0x100000002ull},
                                                                   {9, -1, L"", 0x100000009ull}}));
  Bytes rights;
  std::uint32_t control = 0;
  ASSERT_EQ(proxy.GetUserRights(rights, control), 0);
  EXPECT_EQ(rights, (Bytes{'O', ':', 'B', 'A'}));
  EXPECT_EQ(control, 0x11u);
}

// Outputs that a failing status leaves alone, and the few written in any case.
TEST_F(ProxyTest, FailingStatusesComeBackWithTheOutputsThePartsPromise) {
  auto& proxy = Proxy();
  std::int64_t id = -1;
  EXPECT_EQ(proxy.AddQBObject(1, L"", id), 9);
  EXPECT_EQ(id, 0) << "0, not what the service left in it";
  EXPECT_EQ(proxy.AddQBObject(1, L"/srv/x", id), 0);
  EXPECT_EQ(id, 77);
  EXPECT_EQ(proxy.AddQBObject2(1, L"/tmp/c", L"/srv/h", {1, 2}, 3, id), 0);
  EXPECT_EQ(id, 2003 + 12 * 1000000);
  std::int32_t count = -1;
  EXPECT_EQ(proxy.SizeOfQB(1, L"refuse", count), 9);
  // The service did answer here, so the count is set to 0 along with the failing status; with the
  // service gone, in the earlier test, the variable was left alone.
  EXPECT_EQ(count, 0);
  std::wstring text = L"old";
  EXPECT_EQ(proxy.RestoreQBObject(1, 0, L"/srv/x", 1, 2, text), kFailed);
  EXPECT_EQ(text, L"the store declined: /srv/x") << "the store's reason, for every status";
  EXPECT_EQ(proxy.RestoreQBObject(1, 4, L"/srv/x", 1, 2, text), 0);
  // A successful restore empties the text, so the reason of the refused one before does not
  // linger.
  EXPECT_EQ(text, L"");
  std::wstring path = L"old";
  EXPECT_EQ(proxy.GetQBPackedFile(1, 0, path), 322);
  // The path is emptied on failure too, so "old" cannot be taken for a packed file.
  EXPECT_EQ(path, L"");
  EXPECT_EQ(proxy.GetQBPackedFile(1, 4, path), 0);
  EXPECT_EQ(path, L"/tmp/pack/4.cab");

  // The failing object or row is handed on with the failure.
  Tarsk::FailedItem failed;
  EXPECT_EQ(proxy.RemoveQBObjects(1, {12, 13, 14}, failed), 312);
  // The item names 13, the middle one of the three ids, together with the service's text for it.
  EXPECT_EQ(failed, (Tarsk::FailedItem{13, L"object 13 is locked"}));
  EXPECT_EQ(proxy.RemoveTaskReportRows({13}, failed), 402);
  EXPECT_EQ(failed, (Tarsk::FailedItem{13, L"Scan 13"}));
  EXPECT_EQ(proxy.RemoveQBObjects(1, {1}, failed), 0);
  // Success resets the item to its default, so the one from the call before cannot be mistaken for
  // a new failure.
  EXPECT_EQ(failed, Tarsk::FailedItem{});

  Bytes bytes{0xAB};
  // The same section answers 504 before anything is stored in it and gives the bytes back after
  // SetAppSettings.
  EXPECT_EQ(proxy.GetAppSettings(Tarsk::kHSMSettingsSection, bytes), 504);
  EXPECT_EQ(bytes, Bytes{0xAB});
  ASSERT_EQ(proxy.SetAppSettings(Tarsk::kHSMSettingsSection, {4, 5}), 0);
  ASSERT_EQ(proxy.GetAppSettings(Tarsk::kHSMSettingsSection, bytes), 0);
  EXPECT_EQ(bytes, (Bytes{4, 5}));
  std::vector<qb::object> objects(2);
  EXPECT_EQ(proxy.GetQBRows(1, 0, 1, L"bad", objects), 414);
  // Unlike the counts and texts above, a list keeps its old rows when the status is a failure.
  EXPECT_EQ(objects.size(), 2u);
  Uuid ptid = fake::IdOf(3);
  EXPECT_EQ(proxy.PreparePersistentTaskStart(fake::IdOf(fake::kUnknownTask), ptid), 102);
  // The caller's id survives the failure, so it must not be read as a new runtime id without
  // looking at the status.
  EXPECT_EQ(ptid, fake::IdOf(3));
  EXPECT_EQ(proxy.CreatePersistentTask(8193, Tarsk::kTaskCategoryUser, L"", L"", ptid), kFailed);
  EXPECT_EQ(proxy.RemovePersistentTask(fake::IdOf(1)), 110);
  EXPECT_EQ(proxy.BlockHostTillTime(L"", 1), 601);
}

// The calls themselves succeed here and only the decoding fails, which the proxy reports as a
// status, leaving the caller's output as it was.
TEST_F(ProxyTest, ResultBytesThatDoNotDecodeGive0xFFFFAndNoException) {
  auto& proxy = Proxy();
  Tarsk::TaskInfo info;
  info.PersistentInfo.Name = L"kept";
  EXPECT_EQ(proxy.GetTaskInfoByPersistentId(fake::IdOf(fake::kInfoJunk), info), kFailed);
  EXPECT_EQ(info.PersistentInfo.Name, L"kept");
  ASSERT_EQ(proxy.GetTaskInfoByPersistentId(fake::IdOf(4), info), 0);
  EXPECT_EQ(info.PersistentInfo.Name, L"stored");

  // Statistics come back as the container's own form, stray bytes dropped.
  Bytes statistics{0xAB};
  ASSERT_EQ(proxy.GetRunningTaskStatistics(fake::IdOf(fake::kStatisticsTrailer), statistics), 0);
  auto loaded = tree::CreateContainer(statistics);
  // Encoding the loaded container again has to give the same bytes; with a stray tail still
  // present the input would be longer than the result.
  EXPECT_EQ(tree::ToBinary(*loaded), statistics);
  std::uint32_t scanned = 0;
  loaded->Read(Quenta::Serialization::Tag{1, L"Scanned"}, scanned);
  EXPECT_EQ(scanned, fake::kStatisticsTrailer);
  for (std::uint32_t kind : {fake::kStatisticsNone, fake::kStatisticsJunk}) {
    // A fresh value in each round, so that a write in the first cannot hide behind the second.
    Bytes untouched{0xAB};
    EXPECT_EQ(proxy.GetRunningTaskStatistics(fake::IdOf(kind), untouched), kFailed) << kind;
    EXPECT_EQ(untouched, Bytes{0xAB}) << kind;
  }
  // The service's own status for an unknown task passes through and is not replaced by kFailed.
  EXPECT_EQ(proxy.GetRunningTaskStatistics(fake::IdOf(fake::kUnknownTask), statistics), 102);

  // Hosts whose bytes do not decode, or that came without bytes, are left out.
  std::vector<Tarsk::BlockedHostInfo> hosts;
  ASSERT_EQ(proxy.GetAllBlockedHostsInfo(hosts), 0);
  // Leaving hosts out is not a failure: the status is 0 and the list is simply shorter than what
  // the service sent.
  ASSERT_EQ(hosts.size(), 2u);
  EXPECT_EQ(hosts[0], Tarsk::BlockedHostInfo(L"host-a", 10, 20));
  EXPECT_EQ(hosts[1], Tarsk::BlockedHostInfo(L"host-b", 30, 40));

  // No counter at all is a failure, and the caller's list stays.
  std::vector<Tarsk::PerformanceCounterValue> counters{{1, 1, L"old", 1}};
  // Counter 0 is the one without a value, so the answer is empty. Asking for {2, 0, 9} in the
  // earlier test succeeded, because some values came.
  EXPECT_EQ(proxy.GetPerformanceCounters({0}, counters), kFailed);
  EXPECT_EQ(counters.size(), 1u);
}

// Success takes both the document and results that decode. The document may already be with the
// caller when the status says kFailed, so the status has to be checked before it is used.
TEST_F(ProxyTest, ExportAndImportSucceedOnlyWithTheirResults) {
  auto& proxy = Proxy();
  struct Case {
    std::int32_t option;  // what the service sends back
    std::uint16_t result;
    bool document;        // the document reached the caller
    bool results;         // the results reached the caller
  };
  const Case cases[] = {
      {0, 0, true, true},           // document and results
      {1, kFailed, true, false},    // no results
      {2, kFailed, false, false},   // results without the document they describe
      {3, kFailed, true, false},    // results that do not decode
      {4, 505, false, false},       // the service's own failure
  };
  for (const auto& c : cases) {
    Tarsk::Settings::ImportExportOptions options;
    options.BuilderOption = c.option;
    options.AllTasks = false;
    options.Tasks = {fake::IdOf(1), fake::IdOf(2)};
    Bytes document{0xAB};
    Tarsk::Settings::ImportExportResults results;
    EXPECT_EQ(proxy.ExportSettings(options, document, results), c.result) << c.option;
    // Where no document is handed on, the caller's old bytes have to be still there.
    EXPECT_EQ(document, (c.document ? Bytes{'<', 'x', '/', '>'} : Bytes{0xAB})) << c.option;
    // A newly made results object holds -1, so that value means the call wrote nothing into it.
    EXPECT_EQ(results.UserPermissionsResult, c.results ? 2 : -1) << c.option;
  }
  Tarsk::Settings::ImportExportOptions options;
  Tarsk::Settings::ImportExportResults results;
  EXPECT_EQ(proxy.ImportSettings(options, {1, 2, 3}, results), 0);
  EXPECT_EQ(results.UserPermissionsResult, 3);
  options.BuilderOption = 1;
  // As in the table, option 1 leaves the results out, and an import without them counts as failed
  // too.
  EXPECT_EQ(proxy.ImportSettings(options, {1, 2, 3}, results), kFailed);
}

// Covers the methods that hand bytes on without decoding them, and statuses that come back as the
// service gave them.
TEST_F(ProxyTest, StoredTasksSettingsAndStatusBytesPassThroughUntouched) {
  auto& proxy = Proxy();
  Uuid ptid;
  ASSERT_EQ(proxy.CreatePersistentTask(8193, Tarsk::kTaskCategoryUser, L"n", L"desc", ptid), 0);
  EXPECT_EQ(ptid, fake::IdOf(8193 + 2 + 4));
  EXPECT_EQ(proxy.CreatePersistentTaskEx(ptid, 8193, Tarsk::kTaskCategoryUser, L"n", L"d"), 0);
  EXPECT_EQ(proxy.SetPersistentTaskInfo(ptid, L"", L""), 0);
  ASSERT_EQ(proxy.SetPersistentTaskSettings(ptid, 0, {7, 8}), 0);
  Bytes bytes;
  ASSERT_EQ(proxy.GetPersistentTaskSettings(ptid, 0x21, bytes), 0);
  EXPECT_EQ(bytes, (Bytes{0x21, 7, 8})) << "the selector is passed through";
  EXPECT_EQ(proxy.SetPersistentTaskSchedule(ptid, {}), 6);
  struct Case {
    const char* name;
    std::function<std::uint16_t(Bytes&)> call;
    Bytes expected;
  };
  // Each lambda binds the arguments its method takes besides the output, so that methods with
  // different signatures run through one loop. They hold proxy and ptid by reference and are used
  // only within this test.
  const Case cases[] = {
      {"schedule", [&](Bytes& b) { return proxy.GetPersistentTaskSchedule(ptid, b); }, {'s'}},
      {"run-as", [&](Bytes& b) { return proxy.GetPersistentTaskRunAsInfo(ptid, b); }, {'r'}},
      {"policy", [&](Bytes& b) { return proxy.GetPolicy(3, b); }, {3}},
      {"status", [&](Bytes& b) { return proxy.GetProductAggregatedStatus(b); }, {'p', 's'}},
      {"statistics", [&](Bytes& b) { return proxy.GetAppStatistics(2, b); }, {2}},
      {"system", [&](Bytes& b) { return proxy.GetSystemInfo(b); }, {'s', 'i'}},
      {"product", [&](Bytes& b) { return proxy.GetProductInfo(b); }, {'p', 'i'}},
      {"report statistics", [&](Bytes& b) { return proxy.GetReportStatistics(ptid, b); }, {5, 5}},
      {"snapshot", [&](Bytes& b) { return proxy.GetProcessSnapshot(b); }, {'p', 'r'}},
      {"public key", [&](Bytes& b) { return proxy.GetPublicCryptoKeyForSettings(b); }, {'p', 'u', 'b'}},
      {"private key", [&](Bytes& b) { return proxy.GetPrivateCryptoKeyForSettingsProtected(b); }, {'p', 'r', 'v'}},
      {"login", [&](Bytes& b) { return proxy.GetTaskLoginByRuntimeTaskId(ptid, b); }, {'l', 'o', 'g', 'i', 'n'}},
  };
  for (const auto& c : cases) {
    // The whole vector is compared, so a method that added to the old content would fail on the
    // leading 0xAB.
    Bytes out{0xAB};
    EXPECT_EQ(c.call(out), 0) << c.name;
    EXPECT_EQ(out, c.expected) << c.name;
  }
  // The table reads policy 3 without an error, so 501 belongs to the number 10; removing policy 10
  // gives the same status.
  EXPECT_EQ(proxy.GetPolicy(10, bytes), 501);
  EXPECT_EQ(proxy.SetPolicy(3, {1}), 0);
  EXPECT_EQ(proxy.RemovePolicy(10), 501);
  EXPECT_EQ(proxy.ClearQB(2, L""), 9);
  EXPECT_EQ(proxy.NotifyQBObjectRestored(1, 0, L"/srv/x"), 0);
  EXPECT_EQ(proxy.ClearAuditReport(L"("), kFailed);
  EXPECT_EQ(proxy.BlockHostForPeriod(L"h", 10), 0);
  EXPECT_EQ(proxy.UnblockHost(L""), 603);
  EXPECT_EQ(proxy.UnblockAllBlockedHosts(), 0);
  EXPECT_EQ(proxy.SetUserRights({}), 6);
}

// Runs the controller in a child process under another user, which takes root; without root the
// test is skipped and not failed.
TEST_F(ProxyTest, AnOrdinaryUserServesItsCallbackAndReceivesEvents) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the client as another user";
  platform::testing::ChildProcess client(NORVA_BLCTRL_TEST_CLIENT, {"65534"});
  // Stops here if no child was started, as there would be no output to read.
  ASSERT_GT(client.pid(), 0);
  // Each round reads the child's next line, so the steps have to be reported in this order, with
  // the event after the start. EXPECT lets the remaining lines be compared after a mismatch.
  for (const char* line : {"connect 0", "subscribe 0", "prepare 0", "start 0", "event 8193 3", "done"}) {
    EXPECT_EQ(client.Line(), line);
  }
}

}  // namespace
