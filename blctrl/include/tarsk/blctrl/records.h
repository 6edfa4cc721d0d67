// The records the service-control client hands to its callers, and how the
// fixed wire records of the control interface (ipc/control_interface.h) turn
// into them. Rows of the quarantine, the backup and the reports are the
// stores' own records (qb::object, Tarsk::Rpt::*); templates are the settings
// templates of the main service's store.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ipc/control_interface.h"
#include "quenta/opl/qb_schema.h"
#include "quenta/opl/report_schemas.h"
#include "storages/templstg.h"
#include "tarsk/datastruct/task_filter.h"
#include "tarsk/datastruct/task_info.h"

namespace Tarsk {

class BLProxyForController;

// The first object or report row that could not be removed, and why.
struct FailedItem {
  std::int64_t id = 0;
  std::wstring text;
  friend bool operator==(const FailedItem&, const FailedItem&) = default;
};

// What a client needs to take a stored object back out of its store.
struct QBObjectAttributes {
  std::wstring objectPath;          // the stored file: storage folder followed by its file name
  std::vector<std::uint8_t> rights; // the access data kept with the object
  std::int32_t attributes = 0;      // the attribute word kept with the object
  std::wstring homePath;            // where the object was before it was stored
  friend bool operator==(const QBObjectAttributes&, const QBObjectAttributes&) = default;
};

// One performance counter: the client's record is the wire record itself.
using PerformanceCounterValue = Rpc::PerformanceCounterValue;

namespace QB {

// Receives the ids of a store in pieces of at most kBufferIds, in the store's
// order (the first element is the number of ids that follow, as the service
// sends it). Consume runs on the calling thread while the call lasts.
class ReceiveAllIds {
 public:
  static constexpr std::size_t kBufferIds = 1024;
  ReceiveAllIds();
  virtual ~ReceiveAllIds() = default;
  ReceiveAllIds(const ReceiveAllIds&) = delete;
  ReceiveAllIds& operator=(const ReceiveAllIds&) = delete;

  // `count` (1 to kBufferIds) ids at `ids`, which points into the receive buffer.
  virtual void Consume(const std::int64_t* ids, std::size_t count) = 0;

 private:
  friend class Tarsk::BLProxyForController;
  // Hands `count` ids at `ids` to Consume, through the receive buffer, in
  // pieces of at most kBufferIds; nothing for 0 ids.
  void Receive(const std::int64_t* ids, std::size_t count);

  std::array<std::int64_t, kBufferIds> buffer_;
};

}  // namespace QB

// A GUID as the text the report records keep: 36 lower-case characters
// without braces.
std::wstring GuidText(const platform::Uuid& id);

// Wire records to the client's records. Every field is copied; the object row
// carries no uuid, so the record's uuid is left empty.
void FromWire(const Rpc::QBObjectRow& wire, qb::object& row);
void FromWire(const Rpc::TaskReportRow& wire, Rpt::TaskRecord& row);
void FromWire(const Rpc::DetailReportRow& wire, Rpt::TaskDetailRecord& row);
void FromWire(const Rpc::AuditReportRow& wire, Rpt::AuditRecord& row);
void FromWire(const Rpc::TaskSettingsHistoryRow& wire, Rpt::HistTaskSettings& row);
void FromWire(const Rpc::TaskSettingsTemplateRecord& wire, Settings::TaskSettingsTemplate& row);
void FromWire(const Rpc::QBObjectAttrs& wire, QBObjectAttributes& attributes);
void FromWire(const Rpc::RuntimeInfoRecord& wire, TaskRuntimeInfo& info);

// The client's records to wire records.
Rpc::RpcTaskFilter ToWire(const TaskFilter& filter);
Rpc::TaskSettingsTemplateRecord ToWire(const Settings::TaskSettingsTemplate& templ);

}  // namespace Tarsk
