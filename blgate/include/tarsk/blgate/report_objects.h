// The report objects of the management service: the report manager
// (IReportManager) and the task, detail and audit reports (IReport). None of
// them reads a report file: each method makes one call of the main service
// for its caller and turns the records it receives into row VARIANTs
// (quenta/opl/variant_rows.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/com.h"
#include "tarsk/blgate/gateway.h"

namespace Tarsk::BLGate {

using platform::HResult;
using platform::Uuid;
using platform::com::Bstr;
using platform::com::Ref;
using platform::oleaut::Variant;

// Hands out report objects; holds nothing.
class CReportManager : public platform::com::Unknown {
 public:
  explicit CReportManager(BLGateServer& gate) : gate_(gate) {}
  bool Supports(const Uuid& iid) const override;
  HResult Invoke(const Uuid& iid, std::int32_t method, std::vector<platform::com::Param>& args) override;

  HResult GetTaskReport(const Bstr& filter, Ref* report);
  HResult GetDetailTaskReport(const Bstr& filter, const Bstr& rtid, Ref* report);
  HResult GetAuditReport(const Bstr& filter, Ref* report);
  HResult GetReportInfo(const Bstr& rtid, Variant* settings, Variant* statistics);
  HResult GetSettings(const Bstr& rtid, Variant* settings);
  HResult GetStatistics(const Bstr& rtid, Variant* statistics);

 private:
  BLGateServer& gate_;
};

// One report with its filter (and, for the detail report, its task run).
// Every call sees the report as it is then; nothing is kept between calls.
class CReport : public platform::com::Unknown {
 public:
  enum class Kind { kTask, kDetail, kAudit };
  // `rtid`: the detail report's task run; none when its text was no id (its
  // queries then fail with E_INVALIDARG).
  CReport(BLGateServer& gate, Kind kind, std::wstring filter, std::optional<Uuid> rtid = std::nullopt)
      : gate_(gate), kind_(kind), filter_(std::move(filter)), rtid_(rtid) {}
  bool Supports(const Uuid& iid) const override;
  HResult Invoke(const Uuid& iid, std::int32_t method, std::vector<platform::com::Param>& args) override;

  HResult Count(std::int32_t* count);
  HResult GetRows(std::int32_t pos, std::int32_t size, Variant* rows);
  HResult Clear();
  HResult Remove(const Variant& ids);
  HResult GetRowsByIds(const Variant& ids, Variant* rows);
  HResult GetAllIds(Variant* ids);

 private:
  BLGateServer& gate_;
  const Kind kind_;
  const std::wstring filter_;
  const std::optional<Uuid> rtid_;
};

}  // namespace Tarsk::BLGate
