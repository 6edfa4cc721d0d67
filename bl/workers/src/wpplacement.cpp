/*
 * Picks a worker for a new task instance from the loads and limits passed in; it starts nothing
 * itself. One pass over the workers of the wanted kind either returns early or sorts them into
 * idle, reserved and shareable. Then an idle worker is tried, next a new one, last the shareable
 * one with the lowest score.
 */
#include "tarsk/bl/wpplacement.h"

#include <algorithm>

namespace Tarsk::BL {

WPInstanceCounts CountInstances(const std::vector<WPInstance>& instances) {
  WPInstanceCounts c;
  for (const WPInstance& i : instances) {
    ++c.all;
    // The first match wins, so an instance with several class bits counts once and the four
    // classes add up to `all`.
    if (i.taskType & kProtectionTaskClass) {
      ++c.protection;
    } else if (i.taskType & kScanTaskClass) {
      ++c.scan;
    } else if (i.taskType & kUpdateTaskClass) {
      ++c.update;
    } else {
      ++c.other;
    }
  }
  return c;
}

WPChoice ChooseWorker(const std::vector<WPLoad>& workers, std::int32_t taskType, std::uint32_t kind,
                      const WPLimits& limits) {
  const bool protection = (taskType & kProtectionTaskClass) != 0;
  const bool update = (taskType & kUpdateTaskClass) != 0;

  struct Candidate {
    std::uint32_t internalId;
    std::uint32_t score;
  };
  std::uint32_t total = 0;
  std::uint32_t reserved = 0;  // busy with update instances, so not shared
  std::vector<std::uint32_t> idle;
  std::vector<Candidate> candidates;

  for (const WPLoad& w : workers) {
    if (w.kind != kind) continue;
    ++total;
    if (w.listsInstance) continue;
    const WPInstanceCounts& c = w.counts;
    if (c.all == 0) {
      idle.push_back(w.internalId);
      continue;
    }
    if ((protection && c.protection > 0) || (update && c.update > 0)) return {WPChoice::kExisting, w.internalId};
    // An update does not join a worker that has only other work. `reserved` therefore stays 0 for
    // it, and without an idle worker it gets a new one whatever the limits.
    if (update) continue;
    if (c.update > 0) {
      ++reserved;
      continue;
    }
    // One scan weighs 5, so a worker with three other instances (3) goes before one with a single
    // scan (5).
    std::uint32_t score = 5u * c.scan + c.update + c.other;
    if (!protection && c.protection > 0) score += 5;
    candidates.push_back({w.internalId, score});
  }

  // Unsigned on purpose: while the busy workers are fewer than the limit the
  // difference wraps to a huge number, so an idle worker is not reused and a
  // new one is started instead.
  const std::uint32_t beyondLimit = total - reserved - static_cast<std::uint32_t>(limits.normalPriority);
  if (!idle.empty() && (update || static_cast<std::uint32_t>(idle.size()) > beyondLimit)) {
    return {WPChoice::kExisting, idle.front()};
  }
  const bool belowLimit =
      kind == kNormalPriorityWorker
          ? static_cast<std::int32_t>(total - reserved) < static_cast<std::int32_t>(limits.normalPriority)
          : total < limits.lowPriority;
  if (belowLimit || (update && reserved == 0)) return {WPChoice::kNew, 0};
  if (candidates.empty()) return {};
  // Stable, so equal scores go to the worker listed first.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.score < b.score; });
  return {WPChoice::kExisting, candidates.front().internalId};
}

}  // namespace Tarsk::BL
