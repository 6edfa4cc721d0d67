// Status and severity of a run from its statistics, and the blobs a new run
// starts with.
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>

#include "quenta/serialization/errors.h"
#include "quenta/serialization/stldtree.h"
#include "tarsk/events/event_record.h"
#include "tarsk/reporting/task_status.h"

namespace {

namespace qs = Quenta::Serialization;
using namespace Tarsk::Rpt;
using Tarsk::Events::detail::NumberTag;

using Counters = std::map<std::uint32_t, std::uint32_t>;

// The zeroed statistics of the task type with some counters set; for the
// traffic types the counters go into the nested block 1.
std::shared_ptr<const qs::IContainer> Statistics(std::int32_t type, const Counters& set,
                                                 const std::map<std::uint32_t, bool>& flags = {}) {
  std::vector<unsigned char> blob;
  // The blob comes from the production maker, so it carries the version entry that
  // DeriveTaskStatus checks before it reads counters.
  MakeEmptyTaskStatistics(type, blob);
  // The loaded tree is a plain tree node: set the counters in place.
  auto c = std::const_pointer_cast<qs::IContainer>(qs::StlDTree::CreateContainer(blob));
  // For 4100 and 4101 the nested container has to share its data with `c`. Writes to a detached
  // copy would be lost, and the web and mail cases would see zero counters.
  auto target = (type == 4100 || type == 4101) ? c->GetContainer(NumberTag(1)) : c;
  for (const auto& [key, value] : set) target->Write(NumberTag(key), value);
  // Flags go to the root for each type, even where the counters are nested.
  for (const auto& [key, value] : flags) c->Write(NumberTag(key), value);
  return c;
}

// Rows with several counters pin the order of the rules. For type 4097, counter 3 wins over 16
// (status 0, not 1), and 16 wins over 4.
TEST(TaskStatus, DerivationFollowsTheFirstRuleThatHolds) {
  struct Case {
    const char* what;
    std::int32_t type;
    std::int32_t state;
    Counters set;
    std::map<std::uint32_t, bool> flags;
    std::int32_t status;
    std::int32_t severity;
  };
  // Counter keys have meaning only together with the type: key 3 alone gives status 3 for 4098 but
  // 7 for 8195. For 16386, counters 2 and 3 give 11, and adding flag 6 turns that into 10.
  const Case cases[] = {
      {"protection: detected before errors", 4097, 3, {{3, 2}, {16, 5}}, {}, 0, 1},
      {"protection: nothing found", 4097, 3, {}, {}, 8, 3},
      {"protection: errors", 4097, 5, {{16, 1}, {4, 1}}, {}, 1, 1},
      {"protection: not processed", 4097, 12, {{2, 1}}, {}, 5, 2},
      {"any failed run", 4097, 11, {}, {}, 2, 1},
      {"failed update run", 16385, 11, {}, {}, 2, 1},
      {"scripts: blocked", 4098, 3, {{4, 1}}, {}, 0, 1},
      {"scripts: suspicious", 4098, 3, {{3, 1}}, {}, 3, 2},
      {"web: corrupted in the block", 4100, 3, {{10, 1}}, {}, 4, 2},
      {"mail: not processed plus password protected", 4101, 3, {{9, 1}}, {}, 5, 2},
      {"scan: only password-protected", 8193, 12, {{13, 1}}, {}, 5, 2},
      {"quarantine scan: suspicious", 8194, 12, {{4, 3}}, {}, 3, 2},
      {"integrity: errors", 8195, 12, {{3, 1}}, {}, 7, 1},
      {"integrity: clean", 8195, 12, {}, {}, 6, 3},
      {"bases update whatever its statistics", 16385, 12, {{1, 99}}, {}, 6, 3},
      {"modules: errors", 16386, 12, {{5, 1}, {3, 1}}, {}, 2, 1},
      {"modules: reboot needed", 16386, 12, {{3, 1}}, {{7, true}}, 13, 2},
      {"modules: needed and installed", 16386, 12, {{2, 1}, {3, 1}}, {}, 11, 2},
      {"modules: recall candidates only", 16386, 12, {{8, 1}}, {}, 9, 2},
      {"modules: needed but only checking", 16386, 12, {{2, 1}, {3, 1}}, {{6, true}}, 10, 2},
      {"modules: nothing", 16386, 12, {}, {}, 6, 3},
      {"rollback", 16388, 12, {}, {}, 6, 3},
  };
  for (const auto& c : cases) {
    const auto stats = Statistics(c.type, c.set, c.flags);
    const std::int32_t status = DeriveTaskStatus(c.type, c.state, *stats);
    EXPECT_EQ(status, c.status) << c.what;
    // Severity is taken from the derived status, so one wrong status can fail both checks of a
    // row.
    EXPECT_EQ(StatusToSeverity(status), c.severity) << c.what;
  }
  // Values outside the statuses in the table, on either side, fall to severity 4.
  EXPECT_EQ(StatusToSeverity(14), 4);
  EXPECT_EQ(StatusToSeverity(-1), 4);
}

TEST(TaskStatus, StatisticsOfAnotherMajorVersionAreRefused) {
  auto c = qs::StlDTree::CreateContainer();
  // Version 2.0 is the container's only entry, so the refusal can't come from a counter.
  qs::WriteVersion(*c, qs::kVersionTag, 2, 0);
  EXPECT_THROW(DeriveTaskStatus(8193, 3, *c), qs::IncompatibleVersionError);
  // A failed run needs no statistics at all.
  EXPECT_EQ(DeriveTaskStatus(8193, 11, *c), 2);
}

// Each type's empty statistics must be readable by DeriveTaskStatus, which ties the blob maker to
// the status rules.
TEST(TaskStatus, NewRunBlobsExistForReportedTypesOnly) {
  for (std::int32_t type : {4097, 4098, 4100, 4101, 8193, 8194, 8195, 16385, 16386, 16387, 16388}) {
    std::vector<unsigned char> settings, statistics;
    MakeDefaultTaskSettings(type, settings);
    MakeEmptyTaskStatistics(type, statistics);
    EXPECT_FALSE(settings.empty()) << type;
    const auto stats = qs::StlDTree::CreateContainer(statistics);
    // Starting from 0 means the expected major 1 must really have been read from the blob.
    std::uint16_t major = 0, minor = 0;
    qs::ReadVersion(*stats, qs::kVersionTag, major, minor);
    EXPECT_EQ(major, 1) << type;
    // Bit 0x4000 marks the update family: 16385 has it and expects 6, while 8193 lacks it and
    // expects 8. 8195 lacks the bit too but also ends in 6, so it is named separately.
    EXPECT_EQ(DeriveTaskStatus(type, 3, *stats), (type & 0x4000) != 0 || type == 8195 ? 6 : 8) << type;
  }
  std::vector<unsigned char> rollback;
  MakeEmptyTaskStatistics(16388, rollback);
  EXPECT_EQ(qs::StlDTree::CreateContainer(rollback)->Contains(NumberTag(1)), false);

  struct Refused {
    std::int32_t type;
    const char* text;
  };
  // 4099 has a text of its own, apart from numbers that are no task type.
  for (const Refused& r : {Refused{4099, "task type not implemented"}, Refused{16389, "unknown task type"},
                           Refused{1, "unknown task type"}}) {
    std::vector<unsigned char> blob;
    try {
      MakeDefaultTaskSettings(r.type, blob);
      ADD_FAILURE() << r.type;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), r.text);
    }
    // A second try block is needed because the throw expected from the first call would skip this
    // one.
    try {
      MakeEmptyTaskStatistics(r.type, blob);
      ADD_FAILURE() << r.type;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), r.text);
    }
  }
}

}  // namespace
