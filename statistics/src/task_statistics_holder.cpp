// The holder and integrator factories and the combination rules.
#include <algorithm>

#include "statistics_fields.h"
#include "tool/error.h"
#include "tarsk/statistics/task_statistics_holder.h"
#include "tarsk/statistics/task_statistics_integrator.h"

namespace Tarsk::Statistics {

namespace detail {

void ThrowTypeMismatch(const char* source, std::uint32_t line) { throw ProductError(101, source, line); }

}  // namespace detail

namespace {

// Calls `make.template operator()<N>()` for the task type N, when it has
// statistics; false otherwise.
template <class Make>
bool ForType(std::int32_t type, Make&& make) {
  // Turns a run-time task type into a template argument. A new type needs a StatisticsRecordOf
  // specialization and a case here; both factories then know it, since both go through this
  // switch.
  switch (type) {
    case 4097: make.template operator()<4097>(); return true;
    case 4098: make.template operator()<4098>(); return true;
    case 4100: make.template operator()<4100>(); return true;
    case 4101: make.template operator()<4101>(); return true;
    case 8193: make.template operator()<8193>(); return true;
    case 8194: make.template operator()<8194>(); return true;
    case 8195: make.template operator()<8195>(); return true;
    case 16385: make.template operator()<16385>(); return true;
    case 16386: make.template operator()<16386>(); return true;
    case 16387: make.template operator()<16387>(); return true;
    case 16388: make.template operator()<16388>(); return true;
    case 16390: make.template operator()<16390>(); return true;
    case 16391: make.template operator()<16391>(); return true;
    // Gaps in the numbering such as 4099 and 16389 end here without calling make, so the factory's
    // pointer stays null and the false result makes it throw.
    default: return false;
  }
}

// The list covers only counters that are direct members of R, so nested blocks need a Sum of their
// own. With a total of 4294967295 and a record value of 2 the result is 1.
template <class R, std::size_t N>
void Sum(R& total, const R& record, const detail::Counters<R, N>& fields) {
  // Unsigned arithmetic: sums wrap modulo 2^32.
  for (auto field : fields) total.*field += record.*field;
}

// The scan figures have no field list, so this overload names both members; a third figure would
// have to be added here by hand.
void Sum(ScanFigures& total, const ScanFigures& record) {
  total.First += record.First;
  total.Second += record.Second;
}

// Folds every record into a zeroed one with `add`.
template <class R, class Add>
R Fold(const std::vector<R>& records, Add&& add) {
  // The member initializers zero the total, so an empty vector yields a zeroed record.
  R total;
  for (const auto& record : records) add(total, record);
  return total;
}

}  // namespace

TaskStatisticsHolderPtr CreateTaskStatisticsHolder(std::int32_t taskType) {
  TaskStatisticsHolderPtr holder;
  // The lambda fills the captured pointer for the one matching case. Type 8194 gets
  // TaskStatisticsHolder<8194>, a class distinct from the 8193 holder although both carry a
  // ScanTaskStatistics.
  if (!ForType(taskType, [&]<std::int32_t N>() { holder = std::make_shared<TaskStatisticsHolder<N>>(); })) {
    throw ProductError(101, "statistics/taskstatisticsholder", 60);
  }
  return holder;
}

std::unique_ptr<TaskStatisticsIntegratorBase> CreateTaskStatisticsIntegrator(std::int32_t taskType) {
  std::unique_ptr<TaskStatisticsIntegratorBase> integrator;
  // Uses the same switch as the holder factory, so a type that has a holder also has an
  // integrator.
  if (!ForType(taskType, [&]<std::int32_t N>() { integrator = std::make_unique<TaskStatisticsIntegrator<N>>(); })) {
    throw ProductError(101, "statistics/taskstatisticsintegrator", 70);
  }
  return integrator;
}

std::uint32_t PerformanceCounter(const OasTaskStatistics& record, std::int32_t id) {
  // The index in ComponentFigures (counter 18 + index) of ids 0 to 6.
  static constexpr std::size_t kFigure[] = {6, 7, 4, 3, 0, 1, 2};
  // Id 7 is answered first because its figure lies outside ComponentFigures and kFigure has only
  // seven entries, for ids 0 to 6.
  if (id == kPerformanceCounterCount - 1) return record.AccessesDenied;
  // Has to come before the cast below: an id of -1 would otherwise become a huge index. Unknown
  // ids yield 0 and raise nothing.
  if (!IsPerformanceCounter(id)) return 0;
  // Id 2, for example, maps to index 4, which is counter 22.
  return record.ComponentFigures[kFigure[static_cast<std::size_t>(id)]];
}

// ---- Combination rules ------------------------------------------------------------------

OasTaskStatistics Integrate(const std::vector<OasTaskStatistics>& records) {
  // Performance counters 4 and 7 are averages: summed in 64 bits so that
  // the average of large figures does not wrap.
  static constexpr std::size_t kAveraged[] = {4, 7};
  // Index 5 is counter 23 (18 + 5).
  static constexpr std::size_t kLargest = 5;
  OasTaskStatistics total = Fold(records, [](OasTaskStatistics& t, const OasTaskStatistics& r) {
    Sum(t.Objects, r.Objects, detail::kObjectFields);
    for (std::size_t i = 0; i < t.ComponentFigures.size(); ++i) {
      // Starting from 0 is harmless for a maximum of unsigned values: 3, 9 and 4 give 9.
      if (i == kLargest) {
        t.ComponentFigures[i] = std::max(t.ComponentFigures[i], r.ComponentFigures[i]);
      } else if (i != kAveraged[0] && i != kAveraged[1]) {
        // Reached for indexes 0 to 3 and 6. The averaged indexes 4 and 7 are left at 0 by the fold
        // and filled in afterwards.
        t.ComponentFigures[i] += r.ComponentFigures[i];
      }
    }
    Sum(t.Scan, r.Scan);
    t.AccessesDenied += r.AccessesDenied;
  });
  // Without records there is nothing to divide by, and the averaged figures keep the 0 from the
  // fold.
  if (!records.empty()) {
    for (std::size_t i : kAveraged) {
      std::uint64_t sum = 0;
      for (const auto& r : records) sum += r.ComponentFigures[i];
      // An average is never larger than the largest 32-bit input, so the cast loses nothing.
      // Figures 10, 11 and 11 sum to 32 and give 10.
      total.ComponentFigures[i] = static_cast<std::uint32_t>(sum / records.size());
    }
  }
  return total;
}

SCTaskStatistics Integrate(const std::vector<SCTaskStatistics>& records) {
  return Fold(records, [](SCTaskStatistics& t, const SCTaskStatistics& r) { Sum(t, r, detail::kScriptFields); });
}

WebTrafficStatistics Integrate(const std::vector<WebTrafficStatistics>& records) {
  return Fold(records, [](WebTrafficStatistics& t, const WebTrafficStatistics& r) {
    // The nested block has its own field list; the second Sum adds only the counters that belong
    // to the web record itself.
    Sum(t.Scan, r.Scan, detail::kTrafficScanFields);
    Sum(t, r, detail::kWebFields);
  });
}

MailTrafficStatistics Integrate(const std::vector<MailTrafficStatistics>& records) {
  return Fold(records, [](MailTrafficStatistics& t, const MailTrafficStatistics& r) {
    Sum(t.Scan, r.Scan, detail::kTrafficScanFields);
    Sum(t, r, detail::kMailFields);
  });
}

ScanTaskStatistics Integrate(const std::vector<ScanTaskStatistics>& records) {
  return Fold(records, [](ScanTaskStatistics& t, const ScanTaskStatistics& r) {
    Sum(t.Objects, r.Objects, detail::kObjectFields);
    Sum(t.Scan, r.Scan);
  });
}

IntegrityCheckStatistics Integrate(const std::vector<IntegrityCheckStatistics>& records) {
  return Fold(records,
              [](IntegrityCheckStatistics& t, const IntegrityCheckStatistics& r) { Sum(t, r, detail::kIntegrityFields); });
}

TransferStatistics Integrate(const std::vector<TransferStatistics>& records) {
  return Fold(records, [](TransferStatistics& t, const TransferStatistics& r) { t.BytesDownloaded += r.BytesDownloaded; });
}

ModuleUpdateStatistics Integrate(const std::vector<ModuleUpdateStatistics>& records) {
  return Fold(records, [](ModuleUpdateStatistics& t, const ModuleUpdateStatistics& r) {
    t.Transfer.BytesDownloaded += r.Transfer.BytesDownloaded;
    Sum(t, r, detail::kModuleCounterFields);
    // One instance with the flag set is enough to set it in the combination.
    t.DownloadRequested = t.DownloadRequested || r.DownloadRequested;
    t.UnusedFlag = t.UnusedFlag || r.UnusedFlag;
    // Added separately because kModuleCounterFields stops at key 5; this counter has key 8, behind
    // the two flags.
    t.RecallCandidates += r.RecallCandidates;
  });
}

// The record has no members, so there is nothing to combine.
RollbackStatistics Integrate(const std::vector<RollbackStatistics>&) { return {}; }

}  // namespace Tarsk::Statistics
