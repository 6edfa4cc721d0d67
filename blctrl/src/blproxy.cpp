/*
 * Carries a controller's requests to the main service: a request method puts its arguments into
 * wire form, makes one remote call and turns the reply into the client's records. The service's
 * status comes back as a 16-bit code, 0 for done, while a call that fails outright either leaves
 * as RpcError or becomes code 8, depending on the method. Replies land in local variables first,
 * so what a caller's output holds after a failure is decided method by method. The one state used
 * here is context_, the session handle that Connect obtains, the event subscriptions require and
 * UnregisterController gives up; the other requests do not use it.
 */
#include "tarsk/blctrl/blproxy.h"

#include <new>
#include <utility>

#include "ipc/rowlist.h"
#include "ipc/wp_interfaces.h"
#include "quenta/serialization/stldtree.h"
#include "tool/system/component_logger.h"

namespace Tarsk {

namespace {

namespace rpc = platform::rpc;
namespace st = platform::status;
using I = Rpc::IRpcBLControl;
using Rpc::RpcBlob;

// Goes into each RpcError together with the line number, so the two name the method whose call
// failed.
constexpr char kSource[] = "blctrl/src/blproxy.cpp";
constexpr std::uint16_t kFailed = 0xFFFF;      // missing or undecodable result bytes
constexpr std::uint16_t kCallFailed = 8;       // the call itself failed, for the methods that say so

// Keeps the low 16 bits of a status, so a helper's -1 becomes 65535, the same value as kFailed,
// and small codes such as 5 pass unchanged.
std::uint16_t Wide(std::int32_t status) { return static_cast<std::uint16_t>(status); }

// Decodes a record returned as container bytes: 0, 0xFFFF, or the code of the
// product error that stopped the decoding.
template <typename Record>
std::uint16_t Decode(RpcBlob& bytes, Record& record) {
  // An empty reply is passed on as size 0 with a null pointer, so the decoder never gets a pointer
  // into an empty vector.
  return Wide(DecodeRpcBlob(static_cast<std::uint32_t>(bytes.size()), bytes.empty() ? nullptr : bytes.data(), record));
}

// Turns a reply made of rows into the caller's records, using the FromWire overload that fits the
// pair of types. Adding a new kind of row therefore takes only a FromWire for it.
template <typename Row, typename Wire>
std::uint16_t Rows(std::uint16_t status, const std::vector<Wire>& wire, std::vector<Row>& rows) {
  // ReceiveRows takes a signed 16-bit status, so 0xFFFF goes in as -1; Wide maps a -1 that comes
  // back to 0xFFFF again, and the caller sees one failure code in both directions.
  return Wide(ReceiveRows(static_cast<std::int16_t>(status), wire, rows,
                          [](Row& row, const Wire& w) { FromWire(w, row); }));
}

// Moves a received value into the caller's output when the status is 0.
template <typename T>
std::uint16_t Deliver(std::uint16_t status, T& received, T& out) {
  // Callers write the remote call as the first argument and the variable it fills as the second.
  // That works because the variable is bound by reference and read only here, after the call has
  // returned. With any status but 0, or when the call throws, the caller's old value stays.
  if (status == 0) out = std::move(received);
  return status;
}

// Used by the two listings of ids only. The calls for rows, clearing and counting carry the filter
// as plain text in their own structures, so a change here does not reach them.
Rpc::QBObjectQuery Query(std::int32_t kind, const std::wstring& filter) {
  Rpc::QBObjectQuery query;
  query.kind = kind;
  Rpc::SetQueryCondition(query, filter);
  return query;
}

}  // namespace

// Calls a procedure; a failed call throws RpcError naming this file and `line`.
template <typename Proc, typename... Args>
std::uint16_t BLProxyForController::Call(std::uint32_t line, Args&&... args) {
  // The line is handed in rather than taken here, because __LINE__ in this body would name this
  // helper for every failure instead of the method that made the call.
  return Wide(Invoke<Proc>(kSource, line, std::forward<Args>(args)...));
}

// The same, with 8 for a failed call.
template <typename Proc, typename... Args>
std::uint16_t BLProxyForController::CallOr8(std::uint32_t line, Args&&... args) {
  // Only RpcError is turned into a code; anything else, such as std::bad_alloc, still leaves the
  // method. A service that itself answers 8 cannot be told from a failed call by the code alone.
  try {
    return Call<Proc>(line, std::forward<Args>(args)...);
  } catch (const RpcError&) {
    return kCallFailed;
  }
}

// The transport is the local one and the endpoint is the service's fixed name, so a caller has no
// address to supply.
BLProxyForController::BLProxyForController()
    : RpcProxyBase(nullptr, L"ncalrpc", nullptr, Rpc::kServiceEndpoint, nullptr) {}

// Drops the client's handle without making the UnregisterController call. A controller that wants
// to close its session in order has to call UnregisterController before the proxy goes.
BLProxyForController::~BLProxyForController() {
  if (context_) rpc::DestroyClientContext(context_);
}

// Asks for packet privacy, the RPC level that covers both integrity and encryption, since
// settings, access rights and key material pass over this binding. The status goes back to the
// caller, which has to act on a refusal.
platform::Status BLProxyForController::PrepareBinding(rpc::BindingHandle binding) {
  const rpc::SecurityQos qos;  // version 1, dynamic identity tracking, impersonate
  return rpc::BindingSetAuthInfo(binding, nullptr, rpc::authn::kLevelPktPrivacy, rpc::authn::kServiceWinNt, nullptr,
                                 0, &qos);
}

// Guards the calls that need a session. A missing one surfaces as RpcError, just as a failed call
// does, and not as a returned code, so callers of the subscription methods need a handler for it.
const rpc::ContextHandle& BLProxyForController::RequireContext(std::uint32_t line) const {
  // As the interface's client stubs do: a null context handle never leaves.
  if (!context_) ThrowRpcError(st::kRpcXSsInNullContext, kSource, line);
  // This is a reference to the member, not a copy: it follows whatever Connect or
  // UnregisterController does to context_ and must not be kept beyond the call it is used for.
  return context_;
}

// --- Controllers and their events.

std::uint16_t BLProxyForController::Connect(const std::wstring& name) {
  // The previous session's handle goes first, so a proxy holds at most one. If the registration
  // below then throws, the proxy is left without a session and the subscription methods refuse
  // until a later Connect succeeds.
  if (context_) rpc::DestroyClientContext(context_);
  rpc::ContextHandle handle;
  const std::uint16_t status = Call<I::RegisterController>(__LINE__, name, handle);
  // The handle is stored whatever the status says. When the service refuses and returns no handle,
  // context_ stays null and RequireContext reports that on the next subscription.
  context_ = handle;
  return status;
}

// Does nothing without a session, so calling it twice, or before Connect, makes no remote call.
void BLProxyForController::UnregisterController() {
  if (!context_) return;
  try {
    // The member is passed twice, as the handle to close and as the place for the handle that
    // comes back, so the reply itself updates context_ and no separate reset follows.
    Invoke<I::UnregisterController>(kSource, __LINE__, context_, context_);
  } catch (...) {
    // The service may no longer know the handle: never keep it.
    rpc::DestroyClientContext(context_);
    // The error still reaches the caller after the handle is dropped. A repeated call then returns
    // at once, and a new Connect starts from a clean state.
    throw;
  }
}

// The session check is evaluated as an argument, hence before the call: without a session nothing
// is sent. Subscribe only after a successful Connect.
std::uint16_t BLProxyForController::SubscribeEvent(std::int32_t type) {
  return Call<I::SubscribeEvent>(__LINE__, RequireContext(__LINE__), type);
}

// Common part of subscribing to and unsubscribing from several events; Proc picks the procedure,
// and the line comes from the public method so that errors name it.
template <typename Proc>
std::uint16_t BLProxyForController::EventList(std::uint32_t line, const std::int32_t* types, std::uint16_t count) {
  // The session is checked before the list, so with both missing the caller sees the null-context
  // error.
  const rpc::ContextHandle& context = RequireContext(line);
  // A null list is accepted only with a count of 0, which then sends an empty list. Null with a
  // count of 3 would otherwise read three values from address zero.
  if (!types && count) ThrowRpcError(st::kRpcNullRefPointer, kSource, line);
  // The types are copied into the request list, so the caller's array has to live only until this
  // method returns.
  const Rpc::ShortList<std::int32_t> list(types, types + count);
  return Call<Proc>(line, context, list);
}

std::uint16_t BLProxyForController::SubscribeEvents(const std::int32_t* types, std::uint16_t count) {
  return EventList<I::SubscribeMultipleEvents>(__LINE__, types, count);
}

std::uint16_t BLProxyForController::UnsubscribeEvent(std::int32_t type) {
  return Call<I::UnsubscribeEvent>(__LINE__, RequireContext(__LINE__), type);
}

std::uint16_t BLProxyForController::UnsubscribeEvents(const std::int32_t* types, std::uint16_t count) {
  return EventList<I::UnsubscribeMultipleEvents>(__LINE__, types, count);
}

// --- Task actions.

std::uint16_t BLProxyForController::PreparePersistentTaskStart(const Uuid& ptid, Uuid& rtid) {
  // The service fills a local id, and rtid is written only on 0. A refused start thus cannot
  // replace a runtime id the caller still holds, and on success that id is the one StartTask
  // takes.
  Uuid id;
  const std::uint16_t status = Call<I::PreparePersistentTaskStart>(__LINE__, ptid, id);
  if (status == 0) rtid = id;
  return status;
}

std::uint16_t BLProxyForController::PrepareTemporaryTaskStart(TaskType type, const std::wstring& name,
                                                              const std::wstring& alias, const Bytes& settings,
                                                              Uuid& rtid) {
  // Same rule as for a stored task: rtid changes only on 0. Here the task is described entirely by
  // the arguments, so there is no persistent id to pass.
  Uuid id;
  const std::uint16_t status = Call<I::PrepareTemporaryTaskStart>(__LINE__, type, name, alias, settings, id);
  if (status == 0) rtid = id;
  return status;
}

// This and the next three take the runtime id that a Prepare call delivered, not the persistent
// id. Both are of type Uuid, so the compiler does not notice a mix-up.
std::uint16_t BLProxyForController::StartTask(const Uuid& rtid) { return Call<I::StartTask>(__LINE__, rtid); }
std::uint16_t BLProxyForController::StopTask(const Uuid& rtid) { return Call<I::StopTask>(__LINE__, rtid); }
std::uint16_t BLProxyForController::SuspendTask(const Uuid& rtid) { return Call<I::SuspendTask>(__LINE__, rtid); }
std::uint16_t BLProxyForController::ResumeTask(const Uuid& rtid) { return Call<I::ResumeTask>(__LINE__, rtid); }

// --- Task queries.

std::uint16_t BLProxyForController::GetTaskInfoByPersistentId(const Uuid& ptid, TaskInfo& info) {
  // The task record travels as container bytes and is decoded only when the status is 0. A
  // non-zero result may therefore come from the service or from Decode, and the code does not say
  // which.
  RpcBlob bytes;
  const std::uint16_t status = Call<I::GetTaskInfoByPersistentId>(__LINE__, ptid, bytes);
  return status != 0 ? status : Decode(bytes, info);
}

std::uint16_t BLProxyForController::GetTaskInfoByRuntimeId(const Uuid& rtid, TaskInfo& info) {
  RpcBlob bytes;
  const std::uint16_t status = Call<I::GetTaskInfoByRuntimeId>(__LINE__, rtid, bytes);
  return status != 0 ? status : Decode(bytes, info);
}

std::uint16_t BLProxyForController::GetTasksInfo(const TaskFilter& filter, TaskInfoList& infos) {
  namespace tree = Quenta::Serialization::StlDTree;
  // This procedure takes the filter as a serialized container, whereas GetTasksRuntimeInfo sends
  // the same TaskFilter through ToWire as a fixed record. A new filter field has to be carried by
  // both forms to work in both queries.
  const auto container = tree::CreateContainer();
  Save(*container, filter);
  const RpcBlob filter_bytes = tree::ToBinary(*container);
  RpcBlob bytes;
  const std::uint16_t status = Call<I::GetTasksInfo>(__LINE__, filter_bytes, bytes);
  return status != 0 ? status : Decode(bytes, infos);
}

std::uint16_t BLProxyForController::GetTaskRuntimeInfo(const Uuid& rtid, TaskRuntimeInfo& info) {
  Rpc::RuntimeInfoRecord record;
  const std::uint16_t status = Call<I::GetTaskRuntimeInfo>(__LINE__, rtid, record);
  // The fixed record is converted only on 0, so info keeps its old content after a refusal.
  if (status == 0) FromWire(record, info);
  return status;
}

std::uint16_t BLProxyForController::GetTasksRuntimeInfo(const TaskFilter& filter, TaskRuntimeInfoList& infos) {
  std::vector<Rpc::RuntimeInfoRecord> records;
  const std::uint16_t status = Call<I::GetRuntimeInfos>(__LINE__, ToWire(filter), std::int32_t{0}, records);
  if (status != 0) return status;
  // The result is built aside and swapped in at the end. If an allocation or a conversion throws
  // halfway, infos still holds its former list; an empty reply with status 0 does replace it with
  // an empty one.
  TaskRuntimeInfoList list;
  list.reserve(records.size());
  for (const auto& record : records) {
    auto info = std::make_shared<TaskRuntimeInfo>();
    FromWire(record, *info);
    list.push_back(std::move(info));
  }
  infos.swap(list);
  return 0;
}

std::uint16_t BLProxyForController::GetRunningTaskStatistics(const Uuid& rtid, Bytes& statistics) {
  // The service also returns a kind, which the procedure's signature requires a place for; it is
  // not handed to the caller.
  std::int32_t kind = 0;
  RpcBlob bytes;
  const std::uint16_t status = Call<I::GetRunningTaskStatistics>(__LINE__, rtid, kind, bytes);
  if (status != 0) return status;
  // Success without bytes counts as a failure here, unlike in the methods that use Deliver, which
  // hand on an empty block.
  if (bytes.empty()) return kFailed;
  namespace tree = Quenta::Serialization::StlDTree;
  // The remote call lies outside this block on purpose of the error rules: a failed call still
  // leaves as RpcError, while bytes that do not parse, or running out of memory during the work,
  // give 0xFFFF.
  try {
    // Re-encoded, so the caller gets the container's own form and nothing after it.
    statistics = tree::ToBinary(*tree::CreateContainer(bytes));
  } catch (const std::exception&) {
    return kFailed;
  }
  return 0;
}

// --- Stored tasks.

std::uint16_t BLProxyForController::CreatePersistentTask(TaskType type, TaskCategory category,
                                                         const std::wstring& name, const std::wstring& description,
                                                         Uuid& ptid) {
  // On 0 the service has chosen the new task's persistent id and it is handed out; otherwise ptid
  // is left as it was.
  Uuid id;
  const std::uint16_t status =
      Call<I::CreatePersistentTask>(__LINE__, type, static_cast<std::int32_t>(category), name, description, id);
  if (status == 0) ptid = id;
  return status;
}

// Here the caller brings the persistent id, so nothing is received but the status.
std::uint16_t BLProxyForController::CreatePersistentTaskEx(const Uuid& ptid, TaskType type, TaskCategory category,
                                                           const std::wstring& name,
                                                           const std::wstring& description) {
  return Call<I::CreatePersistentTaskEx>(__LINE__, ptid, type, static_cast<std::int32_t>(category), name,
                                         description);
}

// Name and description travel together, so a caller changing one has to pass the current value of
// the other as well.
std::uint16_t BLProxyForController::SetPersistentTaskInfo(const Uuid& ptid, const std::wstring& name,
                                                          const std::wstring& description) {
  return Call<I::SetTaskInfo>(__LINE__, ptid, name, description);
}

std::uint16_t BLProxyForController::GetPersistentTaskSettings(const Uuid& ptid, std::int32_t selector,
                                                              Bytes& settings) {
  // The settings are passed through as opaque bytes: nothing is decoded or checked on this side,
  // and the caller's buffer changes only on 0. The schedule and run-as getters work the same way.
  RpcBlob bytes;
  return Deliver(Call<I::GetTaskSettings>(__LINE__, ptid, selector, bytes), bytes, settings);
}

std::uint16_t BLProxyForController::SetPersistentTaskSettings(const Uuid& ptid, std::int32_t selector,
                                                              const Bytes& settings) {
  return Call<I::SetTaskSettings>(__LINE__, ptid, selector, settings);
}

std::uint16_t BLProxyForController::GetPersistentTaskSchedule(const Uuid& ptid, Bytes& schedule) {
  RpcBlob bytes;
  return Deliver(Call<I::GetTaskSchedule>(__LINE__, ptid, bytes), bytes, schedule);
}

std::uint16_t BLProxyForController::SetPersistentTaskSchedule(const Uuid& ptid, const Bytes& schedule) {
  return Call<I::SetTaskSchedule>(__LINE__, ptid, schedule);
}

std::uint16_t BLProxyForController::GetPersistentTaskRunAsInfo(const Uuid& ptid, Bytes& runAs) {
  RpcBlob bytes;
  return Deliver(Call<I::GetTaskRunAsInfo>(__LINE__, ptid, bytes), bytes, runAs);
}

std::uint16_t BLProxyForController::SetPersistentTaskRunAsInfo(const Uuid& ptid, const Bytes& runAs) {
  return Call<I::SetTaskRunAsInfo>(__LINE__, ptid, runAs);
}

std::uint16_t BLProxyForController::RemovePersistentTask(const Uuid& ptid) {
  return Call<I::RemoveTask>(__LINE__, ptid);
}

// --- Application settings and policies.

std::uint16_t BLProxyForController::GetAppSettings(AppSettingsSection section, Bytes& settings) {
  // The enumerator goes over the wire as its number, so renumbering AppSettingsSection would
  // change which section existing services read and write.
  RpcBlob bytes;
  return Deliver(Call<I::GetAppSettings>(__LINE__, static_cast<std::int32_t>(section), bytes), bytes, settings);
}

std::uint16_t BLProxyForController::SetAppSettings(AppSettingsSection section, const Bytes& settings) {
  return Call<I::SetAppSettings>(__LINE__, static_cast<std::int32_t>(section), settings);
}

std::uint16_t BLProxyForController::GetPolicy(std::int32_t section, Bytes& policy) {
  RpcBlob bytes;
  return Deliver(Call<I::GetPolicy>(__LINE__, section, bytes), bytes, policy);
}

std::uint16_t BLProxyForController::SetPolicy(std::int32_t section, const Bytes& policy) {
  return Call<I::SetPolicy>(__LINE__, section, policy);
}

std::uint16_t BLProxyForController::RemovePolicy(std::int32_t section) {
  return Call<I::RemovePolicy>(__LINE__, section);
}

// --- Status and information.

std::uint16_t BLProxyForController::GetProductAggregatedStatus(Bytes& status) {
  RpcBlob bytes;
  return Deliver(Call<I::GetProductAggregatedStatus>(__LINE__, bytes), bytes, status);
}

std::uint16_t BLProxyForController::GetAppStatistics(std::int32_t kind, Bytes& statistics) {
  RpcBlob bytes;
  return Deliver(Call<I::GetStatistics>(__LINE__, kind, bytes), bytes, statistics);
}

std::uint16_t BLProxyForController::GetSystemInfo(Bytes& info) {
  RpcBlob bytes;
  return Deliver(Call<I::GetSystemInfo>(__LINE__, bytes), bytes, info);
}

std::uint16_t BLProxyForController::GetProductInfo(Bytes& info) {
  RpcBlob bytes;
  return Deliver(Call<I::GetProductInfo>(__LINE__, bytes), bytes, info);
}

// A failed call gives 8 and leaves state alone, so a caller has to look at the code before the
// state.
std::uint16_t BLProxyForController::GetRtpState(std::int32_t& state) {
  std::int32_t value = 0;
  return Deliver(CallOr8<I::GetRtpState>(__LINE__, value), value, state);
}

// Carries no arguments and returns only the status. It goes through Call, so an unreachable
// service shows up as RpcError and not as code 8.
std::uint16_t BLProxyForController::Ping() { return Call<I::Reserved38>(__LINE__); }

// --- Quarantine and backup.

std::uint16_t BLProxyForController::GetAllQBIds(std::int32_t kind, const std::wstring& filter,
                                                QB::ReceiveAllIds& receiver) {
  // Each chunk goes to the receiver while the remote call is still running, on the way through its
  // 1024-id buffer: a chunk of 2500 ids takes at least three Consume calls. The receiver is
  // captured by reference, which suffices because the pipe does not outlive this method.
  rpc::Pipe<std::int64_t> pipe{
      [&receiver](const std::vector<std::int64_t>& chunk) { receiver.Receive(chunk.data(), chunk.size()); }};
  // The status arrives after the ids. On a non-zero code or an exception the receiver may already
  // have consumed part of the list, so it must be ready to discard what it gathered.
  return Call<I::GetAllQBIds>(__LINE__, Query(kind, filter), pipe);
}

std::uint16_t BLProxyForController::GetAllQBIds2(std::int32_t kind, const std::wstring& filter, Ids& ids) {
  // The whole list is held in memory and delivered at once. In contrast to the piped form, the
  // caller sees either all ids or, on failure, its old list.
  Ids received;
  return Deliver(Call<I::GetAllQBIds2>(__LINE__, Query(kind, filter), received), received, ids);
}

std::uint16_t BLProxyForController::GetQBRowsByIds(std::int32_t kind, const Ids& ids, std::vector<qb::object>& rows) {
  std::vector<Rpc::QBObjectRow> wire;
  return Rows(Call<I::GetQBRowsByIds>(__LINE__, Rpc::QBIdList{kind, ids}, wire), wire, rows);
}

std::uint16_t BLProxyForController::AddQBObject(std::int32_t kind, const std::wstring& path, std::int64_t& id) {
  std::int64_t received = 0;
  // The last field is the object id, as RestoreQBObject fills it; a new object has none yet, so 0
  // is sent.
  const std::uint16_t status = Call<I::AddQBObject>(__LINE__, Rpc::QBObjectArg{kind, path, 0}, received);
  // A refusal sets id to 0 instead of keeping the old value, so an earlier object's id is not
  // mistaken for the new one. When the call throws, this line is not reached and id is unchanged.
  id = status == 0 ? received : 0;
  return status;
}

std::uint16_t BLProxyForController::AddQBObject2(std::int32_t kind, const std::wstring& contentPath,
                                                 const std::wstring& homePath, const Bytes& rights,
                                                 std::int32_t attributes, std::int64_t& id) {
  std::int64_t received = 0;
  const std::uint16_t status = Call<I::AddQBObject2>(
      __LINE__, Rpc::QBNewObject{kind, contentPath, homePath, rights, attributes}, received);
  // Same rule as in AddQBObject: 0 on a refusal, unchanged when the call throws.
  id = status == 0 ? received : 0;
  return status;
}

std::uint16_t BLProxyForController::GetQBRows(std::int32_t kind, std::int32_t position, std::int32_t count,
                                              const std::wstring& filter, std::vector<qb::object>& rows) {
  std::vector<Rpc::QBObjectRow> wire;
  return Rows(Call<I::GetQBRows>(__LINE__, Rpc::QBRowsQuery{kind, position, count, filter}, wire), wire, rows);
}

std::uint16_t BLProxyForController::ClearQB(std::int32_t kind, const std::wstring& filter) {
  return Call<I::ClearQB>(__LINE__, Rpc::QBFilter{kind, filter});
}

std::uint16_t BLProxyForController::SizeOfQB(std::int32_t kind, const std::wstring& filter, std::int32_t& count) {
  std::int32_t received = 0;
  const std::uint16_t status = Call<I::SizeOfQB>(__LINE__, Rpc::QBFilter{kind, filter}, received);
  // A refused count reads as 0, so only the code tells an empty store from a failure. The report
  // counts below behave differently and keep the caller's old value.
  count = status == 0 ? received : 0;
  return status;
}

std::uint16_t BLProxyForController::RemoveQBObjects(std::int32_t kind, const Ids& ids, FailedItem& failed) {
  // Filled whatever the status, so on success failed is overwritten too, with an id of 0 and an
  // empty text unless the service sent something. Callers should go by the code, not by whether
  // failed changed.
  Rpc::QBFailedObject received;
  const std::uint16_t status = Call<I::RemoveQBObjects>(__LINE__, Rpc::QBIdList{kind, ids}, received);
  // The failing object is what a failure is about: it is handed on with it.
  failed = FailedItem{received.id, std::move(received.text)};
  return status;
}

std::uint16_t BLProxyForController::RestoreQBObject(std::int32_t kind, std::int64_t id, const std::wstring& path,
                                                    std::int32_t action, std::int32_t pathKind, std::wstring& text) {
  std::wstring received;
  const std::uint16_t status = Call<I::RestoreQBObject>(__LINE__, Rpc::QBObjectArg{kind, path, id}, action,
                                                        pathKind, received);
  // The text is handed on for any status, including a refusal, and so replaces the caller's string
  // each time the call returns.
  text = std::move(received);
  return status;
}

std::uint16_t BLProxyForController::GetQBObjectAttrs(std::int32_t kind, std::int64_t id,
                                                     QBObjectAttributes& attributes) {
  Rpc::QBObjectAttrs wire;
  const std::uint16_t status = Call<I::GetQBObjectAttrs>(__LINE__, kind, id, wire);
  if (status == 0) FromWire(wire, attributes);
  return status;
}

std::uint16_t BLProxyForController::GetQBPackedFile(std::int32_t kind, std::int64_t id, std::wstring& path) {
  std::wstring received;
  const std::uint16_t status = Call<I::GetQBPackedFile>(__LINE__, kind, id, received);
  // On a refusal the path is emptied, so a path from an earlier query cannot be taken for this
  // object's file.
  path = status == 0 ? std::move(received) : std::wstring();
  return status;
}

std::uint16_t BLProxyForController::NotifyQBObjectRestored(std::int32_t kind, std::int16_t value,
                                                           const std::wstring& path) {
  // The wire field is 32 bits wide; the cast keeps the sign, so -1 arrives as -1 and not as 65535.
  return Call<I::ReportQBObjectRestored>(__LINE__, kind, static_cast<std::int32_t>(value), path);
}

std::uint16_t BLProxyForController::ReportRemoteLogon(const std::wstring& source, const std::wstring& account,
                                                      bool succeeded) {
  // The wire has no boolean here: success is sent as 1, failure as 0.
  return Call<I::ReportRemoteLogon>(__LINE__, source, account, std::int32_t{succeeded ? 1 : 0});
}

std::uint16_t BLProxyForController::ReportRemoteLogonFailures(const std::wstring& source, const std::wstring& account,
                                                              std::int32_t count) {
  return Call<I::ReportRemoteLogonFailures>(__LINE__, source, account, count);
}

// --- Reports.

std::uint16_t BLProxyForController::GetTaskReportCount(const std::wstring& filter, std::int32_t& count) {
  std::int32_t received = 0;
  // On a refusal count keeps its old value, so a caller that ignores the code works with a stale
  // number.
  return Deliver(Call<I::GetTaskReportCount>(__LINE__, filter, received), received, count);
}

std::uint16_t BLProxyForController::GetTaskReportRows(std::int32_t position, std::int32_t count,
                                                      const std::wstring& filter, std::vector<Rpt::TaskRecord>& rows) {
  std::vector<Rpc::TaskReportRow> wire;
  // The procedure expects the filter before position and count, the reverse of this method's own
  // order. Position and count share a type, so swapping those two would compile and fetch the
  // wrong page.
  return Rows(Call<I::GetTaskReportRows>(__LINE__, filter, position, count, wire), wire, rows);
}

std::uint16_t BLProxyForController::GetTaskReportIds(const std::wstring& filter, Ids& ids) {
  Ids received;
  return Deliver(Call<I::GetTaskReportIds>(__LINE__, filter, received), received, ids);
}

std::uint16_t BLProxyForController::GetTaskReportRowsByIds(const Ids& ids, std::vector<Rpt::TaskRecord>& rows) {
  std::vector<Rpc::TaskReportRow> wire;
  return Rows(Call<I::GetTaskReportRowsByIds>(__LINE__, ids, wire), wire, rows);
}

std::uint16_t BLProxyForController::RemoveTaskReportRows(const Ids& ids, FailedItem& failed) {
  Rpc::QBFailedObject received;
  const std::uint16_t status = Call<I::DeleteTaskReports>(__LINE__, ids, received);
  // As in RemoveQBObjects, the failing row is handed on for any status, because it explains a
  // failure.
  failed = FailedItem{received.id, std::move(received.text)};
  return status;
}

std::uint16_t BLProxyForController::GetReportInfo(const Uuid& rtid, Bytes& settings,
                                                  std::vector<Rpt::HistTaskSettings>& history) {
  RpcBlob bytes;
  std::vector<Rpc::TaskSettingsHistoryRow> wire;
  const std::uint16_t status = Call<I::GetReportTaskSettingsWithHistory>(__LINE__, rtid, bytes, wire);
  // The settings are stored before the history rows are converted, and Rows gets the same status,
  // so a refusal leaves settings alone and is reported through the one return value.
  if (status == 0) settings = std::move(bytes);
  return Rows(status, wire, history);
}

std::uint16_t BLProxyForController::GetReportStatistics(const Uuid& rtid, Bytes& statistics) {
  RpcBlob bytes;
  // Note the pairing: this method calls GetReportTaskSettings, while GetReportSettings calls
  // GetReportTaskSettingsHistory. Follow the procedure, not the method name, when matching a
  // client call to the service.
  return Deliver(Call<I::GetReportTaskSettings>(__LINE__, rtid, bytes), bytes, statistics);
}

std::uint16_t BLProxyForController::GetReportSettings(const Uuid& rtid, std::vector<Rpt::HistTaskSettings>& history) {
  std::vector<Rpc::TaskSettingsHistoryRow> wire;
  return Rows(Call<I::GetReportTaskSettingsHistory>(__LINE__, rtid, wire), wire, history);
}

std::uint16_t BLProxyForController::GetDetailReportCount(const Uuid& rtid, const std::wstring& filter,
                                                         std::int32_t& count) {
  std::int32_t received = 0;
  return Deliver(Call<I::GetDetailReportCount>(__LINE__, rtid, filter, received), received, count);
}

std::uint16_t BLProxyForController::GetDetailReportRows(const Uuid& rtid, std::int32_t position, std::int32_t count,
                                                        const std::wstring& filter,
                                                        std::vector<Rpt::TaskDetailRecord>& rows) {
  std::vector<Rpc::DetailReportRow> wire;
  // As for the task report, the filter precedes position and count on the wire; the runtime id
  // limits the rows to one run.
  return Rows(Call<I::GetDetailReportRows>(__LINE__, rtid, filter, position, count, wire), wire, rows);
}

std::uint16_t BLProxyForController::GetAuditReportCount(const std::wstring& filter, std::int32_t& count) {
  std::int32_t received = 0;
  return Deliver(Call<I::GetAuditReportCount>(__LINE__, filter, received), received, count);
}

std::uint16_t BLProxyForController::GetAuditReportRows(std::int32_t position, std::int32_t count,
                                                       const std::wstring& filter, std::vector<Rpt::AuditRecord>& rows) {
  std::vector<Rpc::AuditReportRow> wire;
  return Rows(Call<I::GetAuditReportRows>(__LINE__, filter, position, count, wire), wire, rows);
}

std::uint16_t BLProxyForController::ClearAuditReport(const std::wstring& filter) {
  return Call<I::ClearAuditReport>(__LINE__, filter);
}

// --- Task settings templates.

std::uint16_t BLProxyForController::SaveTaskSettingsTemplate(const Settings::TaskSettingsTemplate& templ) {
  // ToWire runs before CallOr8 is entered, so an exception from the conversion reaches the caller
  // and is not turned into 8.
  return CallOr8<I::SetTaskSettingsTemplate>(__LINE__, ToWire(templ));
}

std::uint16_t BLProxyForController::RemoveTaskSettingsTemplate(TaskType type, const std::wstring& name) {
  return Call<I::RemoveTaskSettingsTemplate>(__LINE__, type, name);
}

std::uint16_t BLProxyForController::GetAllTaskSettingsTemplate(
    TaskType type, std::vector<std::shared_ptr<Settings::TaskSettingsTemplate>>& templates) {
  std::vector<Rpc::TaskSettingsTemplateRecord> wire;
  const std::uint16_t status = Call<I::GetTaskSettingsTemplates>(__LINE__, type, wire);
  if (status != 0) return status;
  // Built aside like the runtime infos: the caller's list is replaced in one step, after the last
  // record has been converted, and a throw before that leaves it whole.
  std::vector<std::shared_ptr<Settings::TaskSettingsTemplate>> list;
  list.reserve(wire.size());
  for (const auto& record : wire) {
    auto templ = std::make_shared<Settings::TaskSettingsTemplate>();
    FromWire(record, *templ);
    list.push_back(std::move(templ));
  }
  templates = std::move(list);
  return 0;
}

// --- Host blocking.

std::uint16_t BLProxyForController::GetAllBlockedHostsInfo(std::vector<BlockedHostInfo>& hosts) {
  std::vector<RpcBlob> blobs;
  const std::uint16_t status = Call<I::GetAllBlockedHostsInfo>(__LINE__, blobs);
  if (status != 0) return status;
  // These buffers only point into the blobs and own nothing, so blobs must stay alive and
  // unchanged until DecodeBlockedHosts has returned.
  std::vector<RpcBuffer> buffers;
  buffers.reserve(blobs.size());
  for (const auto& blob : blobs) {
    // An empty blob becomes size 0 with a null pointer, and keeps its place in the array.
    buffers.push_back(RpcBuffer{static_cast<std::uint32_t>(blob.size()), blob.empty() ? nullptr : blob.data()});
  }
  DecodeBlockedHosts(buffers.data(), static_cast<std::uint32_t>(buffers.size()), hosts);
  return 0;
}

// Takes the end of the block as a point in time; BlockHostForPeriod takes a length in minutes
// instead. The host blocking changes answer 8 for a failed call, whereas the listing above throws.
std::uint16_t BLProxyForController::BlockHostTillTime(const std::wstring& host, Rpc::PackedDateTime till) {
  return CallOr8<I::BlockHostTillTime>(__LINE__, host, till);
}

std::uint16_t BLProxyForController::BlockHostForPeriod(const std::wstring& host, std::uint32_t minutes) {
  return CallOr8<I::BlockHostForPeriod>(__LINE__, host, minutes);
}

std::uint16_t BLProxyForController::UnblockHost(const std::wstring& host) {
  return CallOr8<I::UnblockHost>(__LINE__, host);
}

std::uint16_t BLProxyForController::UnblockAllBlockedHosts() { return CallOr8<I::UnblockAllBlockedHosts>(__LINE__); }

// --- User rights, processes and keys.

std::uint16_t BLProxyForController::GetUserRights(Bytes& rights, std::uint32_t& control) {
  RpcBlob bytes;
  // The service sends 16 bits, and the caller's field has 32: the value is widened without sign,
  // so 0x8004 arrives as 0x00008004.
  std::uint16_t flags = 0;
  const std::uint16_t status = CallOr8<I::GetUserRights>(__LINE__, bytes, flags);
  // Rights and control word belong together and change together, only on 0.
  if (status == 0) {
    rights = std::move(bytes);
    control = flags;
  }
  return status;
}

std::uint16_t BLProxyForController::SetUserRights(const Bytes& rights) {
  return CallOr8<I::SetUserRights>(__LINE__, rights);
}

std::uint16_t BLProxyForController::GetProcessSnapshot(Bytes& snapshot) {
  RpcBlob bytes;
  return Deliver(CallOr8<I::GetProcessSnapshot>(__LINE__, bytes), bytes, snapshot);
}

// Two failures are told apart by code: 8 when the call failed, 0xFFFF when memory ran out while
// receiving the key. Neither touches the caller's buffer.
std::uint16_t BLProxyForController::GetPublicCryptoKeyForSettings(Bytes& key) {
  try {
    RpcBlob bytes;
    return Deliver(CallOr8<I::GetPublicCryptoKeyForSettings>(__LINE__, bytes), bytes, key);
  } catch (const std::bad_alloc&) {
    return kFailed;
  }
}

std::uint16_t BLProxyForController::GetPrivateCryptoKeyForSettingsProtected(Bytes& key) {
  try {
    RpcBlob bytes;
    // Handled like the public key. The bytes are handed over exactly as the service returned them;
    // nothing is unwrapped here.
    return Deliver(CallOr8<I::GetPrivateCryptoKeyForSettingsProtected>(__LINE__, bytes), bytes, key);
  } catch (const std::bad_alloc&) {
    return kFailed;
  }
}

// --- Counters.

std::uint16_t BLProxyForController::GetPerformanceCounters(const std::vector<std::int32_t>& ids,
                                                           std::vector<PerformanceCounterValue>& values) {
  std::vector<PerformanceCounterValue> received;
  const std::uint16_t status = Call<I::GetPerformanceCounters>(__LINE__, ids, received);
  if (status != 0) return status;
  // An empty answer is treated as a failure, even for an empty list of ids, so after a 0 the
  // caller can rely on at least one value.
  if (received.empty()) return kFailed;
  values = std::move(received);
  return 0;
}

// --- Settings export and import.

std::uint16_t BLProxyForController::TransferSettings(const char* method, std::uint32_t line,
                                                     const Settings::ImportExportOptions& options,
                                                     const Bytes* document, Bytes* settings,
                                                     Settings::ImportExportResults& results) {
  // Shared by export and import. Exactly one of document and settings is non-null: a document to
  // send makes it an import, a place for settings makes it an export. The method name serves the
  // log, and the line lets an RpcError name the public method.
  RpcBlob option_bytes;
  // Options that cannot be serialized end the transfer before anything is sent.
  if (SerializeImportExportOptions(options, option_bytes) != 0) return kFailed;  // logged there
  try {
    RpcBlob exported;
    RpcBlob result_bytes;
    // Only the export fills exported; for an import it stays empty and is not looked at again,
    // since settings is null then.
    const std::uint16_t status = document ? Call<I::ImportSettings>(line, option_bytes, *document, result_bytes)
                                          : Call<I::ExportSettings>(line, option_bytes, exported, result_bytes);
    if (status != 0) {
      // A refused import may still say which item was refused and why.
      if (document && !result_bytes.empty()) {
        // Decoded into a local, so results changes only if the whole explanation can be read. The
        // service's refusal code is returned either way, and a broken explanation does not hide
        // it.
        Settings::ImportExportResults refused;
        if (DeserializeImportExportResults(static_cast<std::uint32_t>(result_bytes.size()), result_bytes.data(),
                                           refused) == 0) {
          results = std::move(refused);
        }
      }
      return status;
    }
    // The document is handed over before the results are decoded. If those turn out missing or
    // unreadable the code is 0xFFFF although settings has already been replaced, so an exported
    // document counts only with a 0.
    if (settings) {
      // The results count only with the document they describe.
      if (exported.empty()) return kFailed;
      *settings = std::move(exported);
    }
    if (result_bytes.empty()) return kFailed;
    // The decoder's own error code is folded into 0xFFFF, so the codes that reach the caller from
    // this side are only 0xFFFF and 8.
    return DeserializeImportExportResults(static_cast<std::uint32_t>(result_bytes.size()), result_bytes.data(),
                                          results) == 0
               ? 0
               : kFailed;
  } catch (const RpcError& e) {
    // The full description is kept only in the log, because the caller gets no more than 8.
    NORVA_LOG(GetLogger_blctrl(), logging::levels::error, "BLProxyForController::" << method,
              "error occured: " << e.GetFullDescription());
    return kCallFailed;
  }
}

std::uint16_t BLProxyForController::ExportSettings(const Settings::ImportExportOptions& options, Bytes& settings,
                                                   Settings::ImportExportResults& results) {
  // No document and a place for one select the export.
  return TransferSettings("ExportSettings", __LINE__, options, nullptr, &settings, results);
}

std::uint16_t BLProxyForController::ImportSettings(const Settings::ImportExportOptions& options,
                                                   const Bytes& settings, Settings::ImportExportResults& results) {
  // A document and no place for one select the import.
  return TransferSettings("ImportSettings", __LINE__, options, &settings, nullptr, results);
}

// --- Running tasks' run-as record and settings.

std::uint16_t BLProxyForController::GetTaskLoginByRuntimeTaskId(const Uuid& rtid, Bytes& login) {
  // Asks by runtime id, so it concerns a task's run and not its stored entry, which
  // GetPersistentTaskRunAsInfo reads by persistent id. The bytes are passed on undecoded, and only
  // on 0.
  RpcBlob bytes;
  return Deliver(Call<I::GetTaskLoginByRuntimeTaskId>(__LINE__, rtid, bytes), bytes, login);
}

std::uint16_t BLProxyForController::GetTaskSettingsByRuntimeTaskId(const Uuid& rtid, Bytes& settings) {
  // The counterpart of GetPersistentTaskSettings for a run: it takes no selector, and a refusal
  // leaves settings unchanged.
  RpcBlob bytes;
  return Deliver(Call<I::GetTaskSettingsByRuntimeTaskId>(__LINE__, rtid, bytes), bytes, settings);
}

}  // namespace Tarsk
