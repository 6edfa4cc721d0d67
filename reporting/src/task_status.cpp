/*
 * Turns task statistics records into status codes and severities, and builds the default settings
 * and zeroed statistics of a task type as binary blobs. For the types it inspects,
 * DeriveTaskStatus checks the record's version, reads numbered counters and picks a status;
 * StatusToSeverity maps such a status to 1 to 4. The two Make functions fill a fresh container and
 * flatten it through Binary, refusing unknown task types by exception. The key numbers tie both
 * halves together: the keys zeroed by MakeEmptyTaskStatistics are the ones DeriveTaskStatus reads,
 * so a layout change has to be made in both.
 */
#include "tarsk/reporting/task_status.h"

#include <stdexcept>

#include "quenta/serialization/stldtree.h"
#include "storages/shared_records.h"
#include "tarsk/events/event_record.h"
#include "tarsk/settings/tasksettingsholder.h"

namespace Tarsk::Rpt {

namespace qs = Quenta::Serialization;
using Tarsk::Events::detail::NumberTag;

namespace {

constexpr const char kStatisticsSource[] = "statistics/task_statistics_ser";

// Task types of the statistics records.
enum : std::int32_t {
  kOas = 4097,
  kScriptChecker = 4098,
  kNotImplemented = 4099,
  kWebTraffic = 4100,
  kMailTraffic = 4101,
  kOds = 8193,
  kScanQuarantine = 8194,
  kCheckAppIntegrity = 8195,
  kUpdateBases = 16385,
  kUpdateComponents = 16386,
  kRetranslateUpdates = 16387,
  kRollbackBases = 16388,
};

constexpr std::int32_t kStateFailed = 11;

// The numbered fields of one statistics record, read on demand.
class Fields {
 public:
  // The version is checked before any field can be read, and the minor version it returns is kept
  // for since1. Only a reference to the container is stored, so the container must outlive this
  // object.
  Fields(const qs::IContainer& c, std::uint32_t line) : c_(c), minor_(qs::CheckVersion(c, 1, kStatisticsSource, line)) {}

  std::uint32_t operator()(std::uint32_t key) const {
    std::uint32_t v = 0;
    c_.Read(NumberTag(key), v);
    return v;
  }
  // A field that minor version 1 added: 0 in an older record.
  std::uint32_t since1(std::uint32_t key) const { return minor_ >= 1 ? (*this)(key) : 0; }
  bool flag(std::uint32_t key) const {
    bool v = false;
    c_.Read(NumberTag(key), v);
    return v;
  }
  std::shared_ptr<const qs::IContainer> nested(std::uint32_t key) const { return c_.GetContainer(NumberTag(key)); }

 private:
  const qs::IContainer& c_;
  std::uint16_t minor_;
};

// The rule shared by the object counters of the protection and scan
// records and by the traffic scan block: detected, errors, suspicious,
// corrupted, not processed.
std::int32_t ObjectStatus(std::uint32_t infected, std::uint32_t errors, std::uint32_t suspicious,
                          std::uint32_t corrupted, std::uint32_t notProcessed) {
  // The first nonzero counter decides, so the order of the tests is the ranking. With errors 2 and
  // suspicious 5 but infected 0 the result is 1, and suspicious is not looked at; 8 means all five
  // were zero.
  if (infected != 0) return 0;
  if (errors != 0) return 1;
  if (suspicious != 0) return 3;
  if (corrupted != 0) return 4;
  if (notProcessed != 0) return 5;
  return 8;
}

void WriteCounters(qs::IContainer& c, std::uint16_t minor, std::uint32_t first, std::uint32_t last) {
  qs::WriteVersion(c, qs::kVersionTag, 1, minor);
  // Both bounds are included: first 1 and last 17 write seventeen counters.
  for (std::uint32_t key = first; key <= last; ++key) c.Write(NumberTag(key), std::uint32_t{0});
}

std::vector<unsigned char> Binary(qs::StlDTree::BinaryContainer& c) {
  std::vector<std::uint8_t> bytes;
  if (!c.GetBinary(bytes, false)) throw std::runtime_error("statistics or settings have no binary form");
  return bytes;
}

[[noreturn]] void RefuseTaskType(std::int32_t taskType) {
  if (taskType == kNotImplemented) throw std::runtime_error("task type not implemented");
  throw std::runtime_error("unknown task type");
}

bool HasReport(std::int32_t taskType) {
  switch (taskType) {
    case kOas:
    case kScriptChecker:
    case kWebTraffic:
    case kMailTraffic:
    case kOds:
    case kScanQuarantine:
    case kCheckAppIntegrity:
    case kUpdateBases:
    case kUpdateComponents:
    case kRetranslateUpdates:
    case kRollbackBases:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::int32_t DeriveTaskStatus(std::int32_t taskType, std::int32_t taskState, const qs::IContainer& statistics) {
  // A failed task reports 2 whatever its counters say, and its statistics are not even opened, so
  // their version does not matter here.
  if (taskState == kStateFailed) return 2;
  switch (taskType) {
    case kOas: {
      const Fields f(statistics, 200);
      return ObjectStatus(f(3), f(16), f(4), f(15), f(2));
    }
    case kScriptChecker: {
      const Fields f(statistics, 300);
      if (f(2) != 0 || f(4) != 0) return 0;
      return f(3) != 0 ? 3 : 8;
    }
    case kWebTraffic:
    case kMailTraffic: {
      const Fields record(statistics, 400);
      const auto block = record.nested(1);
      // Fields holds a plain reference, so block has to stay in scope for as long as f is used.
      const Fields f(*block, 410);
      return ObjectStatus(f(3), f(11), f(4), f(10), f(2) + f(9));
    }
    case kOds:
    case kScanQuarantine: {
      const Fields f(statistics, 500);
      return ObjectStatus(f(3), f(16), f(4), f(15), f(2) + f(13) + f(14));
    }
    case kCheckAppIntegrity: {
      const Fields f(statistics, 600);
      return f(3) != 0 ? 7 : 6;
    }
    case kUpdateComponents: {
      const Fields f(statistics, 700);
      if (f(5) != 0) return 2;
      if (f.flag(7)) return 13;
      // Keys 2 and 8 count only while flag 6 is unset. With key 2 at 1 and flag 6 false the result
      // is 9, or 11 if key 3 is nonzero; with flag 6 true the same record gives 6 or 10.
      if ((f(2) != 0 || f.since1(8) != 0) && !f.flag(6)) return f(3) != 0 ? 11 : 9;
      return f(3) != 0 ? 10 : 6;
    }
    default:
      // Base updates, retranslation and rollback end here, as does an unknown type: no exception,
      // unlike in the Make functions.
      return 6;
  }
}

std::int32_t StatusToSeverity(std::int32_t status) {
  switch (status) {
    case 0:
    case 1:
    case 2:
    case 7:
      return 1;
    case 3:
    case 4:
    case 5:
    case 9:
    case 10:
    case 11:
    case 12:
    case 13:
      return 2;
    case 6:
    case 8:
      return 3;
    // Every status DeriveTaskStatus returns is listed above, so 4 is left for values from
    // elsewhere.
    default:
      return 4;
  }
}

void MakeDefaultTaskSettings(std::int32_t taskType, std::vector<unsigned char>& blob) {
  // The check comes before the cast, so CreateTaskSettingsHolder is only asked for listed types.
  if (!HasReport(taskType)) RefuseTaskType(taskType);
  const auto holder = Tarsk::Settings::CreateTaskSettingsHolder(static_cast<Tarsk::TaskType>(taskType));
  const auto c = qs::StlDTree::CreateContainer();
  holder->SaveFull(*c);
  blob = Binary(*c);
}

// Layouts of the zeroed statistics records (every counter an unsigned long):
//   4097         1.1: keys 1-17; 18 a nested 1.0 record of keys 1-8; 19, 20
//   4098         1.0: keys 1-4
//   4100, 4101   1.0: 1 a nested 1.0 block of keys 1-12; 2-6 (web), 2-8 (mail)
//   8193, 8194   1.1: keys 1-19
//   8195         1.0: keys 1-3
//   16385, 16387 1.0: key 1
//   16386        1.1: 1 the nested 16385 record; 2-5; 6 and 7 bools; 8
//   16388        1.0: no key
void MakeEmptyTaskStatistics(std::int32_t taskType, std::vector<unsigned char>& blob) {
  namespace ser = Tarsk::Serialization;
  const auto c = qs::StlDTree::CreateContainer();
  switch (taskType) {
    case kOas:
      WriteCounters(*c, 1, 1, 17);
      WriteCounters(*c->CreateContainer(NumberTag(18)), 0, 1, 8);
      c->Write(NumberTag(19), std::uint32_t{0});
      c->Write(NumberTag(20), std::uint32_t{0});
      break;
    case kScriptChecker:
      ser::WriteCounters4(Tarsk::Statistics::StatisticsCounters4{}, *c);
      break;
    case kWebTraffic:
    case kMailTraffic:
      // Web records run to key 6, mail records to key 8. Key 1 is left out of the loop because it
      // holds the nested block.
      WriteCounters(*c, 0, 2, taskType == kWebTraffic ? 6 : 8);
      WriteCounters(*c->CreateContainer(NumberTag(1)), 0, 1, 12);
      break;
    case kOds:
    case kScanQuarantine:
      WriteCounters(*c, 1, 1, 19);
      break;
    case kCheckAppIntegrity:
      ser::WriteCounters3(Tarsk::Statistics::StatisticsCounters3{}, *c);
      break;
    case kUpdateBases:
    case kRetranslateUpdates:
      ser::WriteSingleValue(Tarsk::Statistics::UpdateStatisticsBase{}, *c);
      break;
    case kUpdateComponents:
      WriteCounters(*c, 1, 2, 5);
      ser::WriteSingleValue(Tarsk::Statistics::UpdateStatisticsBase{}, *c->CreateContainer(NumberTag(1)));
      c->Write(NumberTag(6), false);
      c->Write(NumberTag(7), false);
      c->Write(NumberTag(8), std::uint32_t{0});
      break;
    case kRollbackBases:
      qs::WriteVersion(*c, qs::kVersionTag, 1, 0);
      break;
    default:
      RefuseTaskType(taskType);
  }
  // Assigned last: if anything above throws, the caller's blob keeps its old content.
  blob = Binary(*c);
}

}  // namespace Tarsk::Rpt
