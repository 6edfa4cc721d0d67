/*
 * Serves task, detail and audit reports to callers through dispatch interfaces. The manager's
 * three report getters only build a CReport holding the gate, a kind, the filter text and, for a
 * detail report, a run id; its methods then use those stored values on later calls. Work against
 * the controller runs in a lambda given to CallAsCaller, which supplies the client proxy. The
 * lambda maps the proxy's 16-bit status to an HResult and fills the output Variant only when that
 * status is 0. Argument and kind checks come before CallAsCaller, so a refused request never
 * reaches the controller.
 */
#include "tarsk/blgate/report_objects.h"

#include "caller_call.h"
#include "quenta/opl/report_schemas.h"
#include "quenta/opl/variant_rows.h"
#include "tarsk/blgate/variant_pack.h"

namespace Tarsk::BLGate {

namespace com = platform::com;
namespace hresult = platform::hresult;
using detail::CallAsCaller;
using detail::CallErrors;
using detail::Status;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The row mappings of the report records, declared once.
void DeclareReportSchemas() {
  // The function-local static makes the lambda run once per process, even with concurrent first
  // calls. The instance() calls are made for their effect alone; their results are dropped.
  static const bool declared = [] {
    Quenta::opl::schema<Rpt::AuditReportSchema>::instance();
    Quenta::opl::schema<Rpt::TaskReportSchema>::instance();
    Quenta::opl::schema<Rpt::TaskDetailReportShema>::instance();
    return true;
  }();
  (void)declared;
}

// Records to a row set for `method`. A row that cannot be converted is left
// empty and logged, the others still go; a row set that cannot be built at
// all leaves `out` as it was, and is logged too.
template <class R>
void PutRows(const char* method, const std::vector<R>& records, Variant& out) {
  // Has to come before the conversion below, which works on the mappings declared here. Later
  // calls cost only the check of the static.
  DeclareReportSchemas();
  std::vector<std::size_t> failed;
  if (!Quenta::opl::records_to_variant(records, out, &failed))
    NORVA_LOG_TEXT(GetLogger_blgate(), logging::levels::error,
                   method << ": the row set of " << records.size() << " rows could not be built");
  // The entries of `failed` are zero-based positions in `records`: with 5 records and failed =
  // {2}, the log names records[2].rowid and says number 2 of 5. R therefore needs a streamable
  // rowid member. Nothing is returned, so callers still report success when rows were left empty.
  for (const std::size_t i : failed)
    NORVA_LOG_TEXT(GetLogger_blgate(), logging::levels::error,
                   method << ": row " << records[i].rowid << " (number " << i << " of " << records.size()
                          << ") could not be converted and is left empty");
}

// Folds an absent string into an empty one, so a null filter and an empty filter produce the same
// report.
std::wstring Text(const Bstr& b) { return b.value_or(std::wstring()); }

}  // namespace

// --- The report manager.

bool CReportManager::Supports(const Uuid& iid) const {
  return iid == com::kIidUnknown || iid == com::kIidDispatch || iid == IReportManager::kIid;
}

// The table is built on the first call and shared by all managers. It holds member pointers, not
// an object, which is why *this is passed on each call. A method added to the interface needs its
// own entry here to be reachable.
HResult CReportManager::Invoke(const Uuid&, std::int32_t method, std::vector<com::Param>& args) {
  using C = CReportManager;
  using I = IReportManager;
  static const auto table = com::DispatchTable<C>()
                                .Method(I::kGetTaskReport, &C::GetTaskReport)
                                .Method(I::kGetDetailTaskReport, &C::GetDetailTaskReport)
                                .Method(I::kGetAuditReport, &C::GetAuditReport)
                                .Method(I::kGetReportInfo, &C::GetReportInfo)
                                .Method(I::kGetSettings, &C::GetSettings)
                                .Method(I::kGetStatistics, &C::GetStatistics);
  return table.Invoke(*this, method, args);
}

// The filter is stored without being checked, so kOk says nothing about whether the controller
// will accept it.
HResult CReportManager::GetTaskReport(const Bstr& filter, Ref* report) {
  *report = std::make_shared<CReport>(gate_, CReport::Kind::kTask, Text(filter));
  return hresult::kOk;
}

// Bad run ids are refused in two stages. A null or empty rtid fails here at once. Non-empty text
// that ParseId rejects still yields a report and kOk, but one without a run id, and Count and
// GetRows on that report then answer kInvalidArg.
HResult CReportManager::GetDetailTaskReport(const Bstr& filter, const Bstr& rtid, Ref* report) {
  if (!rtid || rtid->empty()) return hresult::kInvalidArg;
  Uuid id;
  std::optional<Uuid> run;
  if (detail::ParseId(rtid, id)) run = id;
  *report = std::make_shared<CReport>(gate_, CReport::Kind::kDetail, Text(filter), run);
  return hresult::kOk;
}

HResult CReportManager::GetAuditReport(const Bstr& filter, Ref* report) {
  *report = std::make_shared<CReport>(gate_, CReport::Kind::kAudit, Text(filter));
  return hresult::kOk;
}

// Fetches both parts in one controller call, where GetSettings and GetStatistics each fetch one.
HResult CReportManager::GetReportInfo(const Bstr& rtid, Variant* settings, Variant* statistics) {
  Uuid id;
  if (!detail::ParseId(rtid, id)) return hresult::kInvalidArg;
  return CallAsCaller(gate_, "CReportManager::GetReportInfo", CallErrors::kRpcFacility,
                      [&](BLProxyForController& client) -> HResult {
                        Bytes bytes;
                        std::vector<Rpt::HistTaskSettings> history;
                        const std::uint16_t s = client.GetReportInfo(id, bytes, history);
                        if (s != 0) return Status(s);
                        // Statistics are converted first, so a failure here returns before
                        // settings is touched. The settings row set comes last because PutRows
                        // reports its problems only to the log and cannot change the result.
                        if (!BytesToVariant(bytes, *statistics)) return hresult::kFail;
                        PutRows("CReportManager::GetReportInfo", history, *settings);
                        return hresult::kOk;
                      });
}

HResult CReportManager::GetSettings(const Bstr& rtid, Variant* settings) {
  Uuid id;
  if (!detail::ParseId(rtid, id)) return hresult::kInvalidArg;
  return CallAsCaller(gate_, "CReportManager::GetSettings", CallErrors::kRpcFacility,
                      [&](BLProxyForController& client) -> HResult {
                        std::vector<Rpt::HistTaskSettings> history;
                        const std::uint16_t s = client.GetReportSettings(id, history);
                        // A non-zero status skips the packing and leaves settings as the caller
                        // passed it; the status itself is returned on both paths.
                        if (s == 0) PutRows("CReportManager::GetSettings", history, *settings);
                        return Status(s);
                      });
}

HResult CReportManager::GetStatistics(const Bstr& rtid, Variant* statistics) {
  Uuid id;
  if (!detail::ParseId(rtid, id)) return hresult::kInvalidArg;
  return CallAsCaller(gate_, "CReportManager::GetStatistics", CallErrors::kRpcFacility,
                      [&](BLProxyForController& client) -> HResult {
                        Bytes bytes;
                        const std::uint16_t s = client.GetReportStatistics(id, bytes);
                        if (s != 0) return Status(s);
                        // Unlike a row set, a byte array that cannot be built is reported to the
                        // caller, as kFail.
                        return BytesToVariant(bytes, *statistics) ? hresult::kOk : hresult::kFail;
                      });
}

// --- The reports.

bool CReport::Supports(const Uuid& iid) const {
  return iid == com::kIidUnknown || iid == com::kIidDispatch || iid == IReport::kIid;
}

HResult CReport::Invoke(const Uuid&, std::int32_t method, std::vector<com::Param>& args) {
  using C = CReport;
  using I = IReport;
  static const auto table = com::DispatchTable<C>()
                                .Method(I::kCount, &C::Count)
                                .Method(I::kGetRows, &C::GetRows)
                                .Method(I::kClear, &C::Clear)
                                .Method(I::kRemove, &C::Remove)
                                .Method(I::kGetRowsByIds, &C::GetRowsByIds)
                                .Method(I::kGetAllIds, &C::GetAllIds);
  return table.Invoke(*this, method, args);
}

HResult CReport::Count(std::int32_t* count) {
  // A detail report may exist without a run id, see GetDetailTaskReport. The dereference of rtid_
  // in the lambda relies on this check.
  if (kind_ == Kind::kDetail && !rtid_) return hresult::kInvalidArg;
  return CallAsCaller(gate_, "CReport::Count", CallErrors::kRpcLogged, [&](BLProxyForController& client) -> HResult {
    // The proxy fills a local, so a failed call gives the caller a count of 0 and not whatever was
    // left in n.
    std::int32_t n = 0;
    std::uint16_t s = 0;
    switch (kind_) {
      case Kind::kTask:
        s = client.GetTaskReportCount(filter_, n);
        break;
      case Kind::kDetail:
        s = client.GetDetailReportCount(*rtid_, filter_, n);
        break;
      case Kind::kAudit:
        s = client.GetAuditReportCount(filter_, n);
        break;
    }
    *count = s == 0 ? n : 0;
    return Status(s);
  });
}

// Position and size go to the controller unchanged. The branches differ in record type, which is
// why each has its own vector and PutRows instantiation. The last branch takes whatever is neither
// task nor detail, so a new Kind would be read as audit unless it gets a branch of its own.
HResult CReport::GetRows(std::int32_t pos, std::int32_t size, Variant* rows) {
  if (kind_ == Kind::kDetail && !rtid_) return hresult::kInvalidArg;
  return CallAsCaller(gate_, "CReport::GetRows", CallErrors::kRpcLogged, [&](BLProxyForController& client) -> HResult {
    std::uint16_t s = 0;
    if (kind_ == Kind::kTask) {
      std::vector<Rpt::TaskRecord> records;
      s = client.GetTaskReportRows(pos, size, filter_, records);
      if (s == 0) PutRows("CReport::GetRows", records, *rows);
    } else if (kind_ == Kind::kDetail) {
      std::vector<Rpt::TaskDetailRecord> records;
      s = client.GetDetailReportRows(*rtid_, pos, size, filter_, records);
      if (s == 0) PutRows("CReport::GetRows", records, *rows);
    } else {
      std::vector<Rpt::AuditRecord> records;
      s = client.GetAuditReportRows(pos, size, filter_, records);
      if (s == 0) PutRows("CReport::GetRows", records, *rows);
    }
    return Status(s);
  });
}

// Only audit reports can be cleared; the other kinds get kNotImpl. The report's own filter is sent
// along with the request.
HResult CReport::Clear() {
  if (kind_ != Kind::kAudit) return hresult::kNotImpl;
  return CallAsCaller(gate_, "CReport::Clear", CallErrors::kRpcLogged,
                      [&](BLProxyForController& client) { return Status(client.ClearAuditReport(filter_)); });
}

// Task reports only. The id list is decoded first, and a list that cannot be read returns
// ReadIdList's own error without a controller call.
HResult CReport::Remove(const Variant& list) {
  if (kind_ != Kind::kTask) return hresult::kNotImpl;
  std::vector<std::int64_t> ids;
  if (const HResult r = detail::ReadIdList(list, ids); hresult::Failed(r)) return r;
  return CallAsCaller(gate_, "CReport::Remove", CallErrors::kRpcLogged, [&](BLProxyForController& client) {
    // The proxy needs somewhere to put the item that failed. It stays local, and the caller
    // receives just the status.
    FailedItem failed;
    return Status(client.RemoveTaskReportRows(ids, failed));
  });
}

// Rows are selected by id alone: filter_ is not sent, so the filter of this report does not narrow
// the result as it does in GetRows.
HResult CReport::GetRowsByIds(const Variant& list, Variant* rows) {
  if (kind_ != Kind::kTask) return hresult::kNotImpl;
  std::vector<std::int64_t> ids;
  if (const HResult r = detail::ReadIdList(list, ids); hresult::Failed(r)) return r;
  return CallAsCaller(gate_, "CReport::GetRowsByIds", CallErrors::kRpcLogged,
                      [&](BLProxyForController& client) -> HResult {
                        std::vector<Rpt::TaskRecord> records;
                        const std::uint16_t s = client.GetTaskReportRowsByIds(ids, records);
                        if (s == 0) PutRows("CReport::GetRowsByIds", records, *rows);
                        return Status(s);
                      });
}

// Unlike GetRowsByIds, this one applies the report's filter. The ids leave in the raw-bit form of
// IdToVariant, so a receiver must not read the cells as ordinary doubles.
HResult CReport::GetAllIds(Variant* out) {
  if (kind_ != Kind::kTask) return hresult::kNotImpl;
  return CallAsCaller(gate_, "CReport::GetAllIds", CallErrors::kRpcLogged,
                      [&](BLProxyForController& client) -> HResult {
                        std::vector<std::int64_t> ids;
                        const std::uint16_t s = client.GetTaskReportIds(filter_, ids);
                        if (s == 0) IdsToVariant(ids, *out);
                        return Status(s);
                      });
}

}  // namespace Tarsk::BLGate
