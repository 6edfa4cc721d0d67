// The derived columns of a task run's report row, status and severity, and
// the settings and statistics blobs a new run starts with.
#pragma once

#include <cstdint>
#include <vector>

#include "quenta/serialization/container.h"

namespace Tarsk::Rpt {

// The status code 0..13 of a run from its task type, task state and
// statistics (the serialized statistics record of the task type, "field n"
// being the counter under key n). A failed run (state 11) has status 2
// whatever its statistics. A statistics record whose "__VersionInfo" major
// is not 1 raises Quenta::Serialization::IncompatibleVersionError; a missing
// field the container's access error.
std::int32_t DeriveTaskStatus(std::int32_t taskType, std::int32_t taskState,
                              const Quenta::Serialization::IContainer& statistics);

// 0, 1, 2, 7 -> 1; 3, 4, 5, 9..13 -> 2; 6, 8 -> 3; any other -> 4 (event
// severities: 1 the most severe).
std::int32_t StatusToSeverity(std::int32_t status);

// The binary container form of the default settings record of the task
// type, and of its zeroed statistics record. Task type 4099 raises
// std::runtime_error "task type not implemented"; types without a report
// (16389 and every type not listed by the task manager's report types)
// "unknown task type".
void MakeDefaultTaskSettings(std::int32_t taskType, std::vector<unsigned char>& blob);
void MakeEmptyTaskStatistics(std::int32_t taskType, std::vector<unsigned char>& blob);

}  // namespace Tarsk::Rpt
