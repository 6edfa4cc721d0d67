// The VARIANT forms in which the management service hands records to its COM
// clients and takes them back.
//
// Task records and the task filter travel as the VARIANT of a VARIANT
// container (names keyed, see quenta/serialization/com_variant.h). Import and
// export records travel as VT_ARRAY|VT_UI1: a one-dimensional byte array
// (lower bound 0 when written) holding their binary container form.
//
// Every function returns false on any failure, with the output unchanged;
// nothing is thrown. A record is read into a fresh object and assigned only
// when it was read completely.
#pragma once

#include "platform/oleaut.h"
#include "tarsk/datastruct/import_export.h"
#include "tarsk/datastruct/task_filter.h"
#include "tarsk/datastruct/task_info.h"

namespace Tarsk {

bool WriteToVariant(const TaskInfo& info, platform::oleaut::Variant& out);
bool ReadFromVariant(const platform::oleaut::Variant& in, TaskInfo& info);
bool WriteToVariant(const TaskRuntimeInfo& info, platform::oleaut::Variant& out);
bool ReadFromVariant(const platform::oleaut::Variant& in, TaskRuntimeInfo& info);
bool WriteToVariant(const TaskHistoricalInfo& info, platform::oleaut::Variant& out);
bool ReadFromVariant(const platform::oleaut::Variant& in, TaskHistoricalInfo& info);
bool WriteToVariant(const TaskInfoList& list, platform::oleaut::Variant& out);
bool ReadFromVariant(const platform::oleaut::Variant& in, TaskInfoList& list);
bool WriteToVariant(const TaskRuntimeInfoList& list, platform::oleaut::Variant& out);
bool ReadFromVariant(const platform::oleaut::Variant& in, TaskRuntimeInfoList& list);

bool WriteToVariant(const TaskFilter& filter, platform::oleaut::Variant& out);
bool ReadFromVariant(const platform::oleaut::Variant& in, TaskFilter& filter);

// Import and export records: only VT_ARRAY|VT_UI1 with one dimension is
// accepted; its bytes are taken from the lower to the upper bound.
bool WriteToVariant(const Settings::ImportExportResults& results, platform::oleaut::Variant& out);
bool ReadFromVariant(const platform::oleaut::Variant& in, Settings::ImportExportResults& results);
bool ReadFromVariant(const platform::oleaut::Variant& in, Settings::ImportExportOptions& options);

}  // namespace Tarsk
