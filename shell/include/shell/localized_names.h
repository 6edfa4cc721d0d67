// Display names of the product's codes, from a string table: error codes and
// subsystems, task states (with a completion percentage), task and event
// types, statistics codes, schedules and byte sizes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/resources/string_table.h"
#include "tarsk/datastruct/task_info.h"
#include "tarsk/datastruct/task_schedule.h"

namespace shell {

class LocalizedNames {
 public:
  // Over a table already loaded (the event texts, for internal-error lines);
  // a null table raises std::runtime_error "Invalid parameter".
  explicit LocalizedNames(std::shared_ptr<const platform::resources::StringTable> table);
  // The built-in names completed by the event texts, with the catalogue
  // "listloc.cat" of `directory` over them, or "virtlist.cat" when there is
  // no "listloc.cat".
  explicit LocalizedNames(const std::wstring& directory);

  // The text of `id`, cut to 1023 characters; empty when there is none.
  std::wstring LoadText(std::uint32_t id) const;

  // The name of an error code, by its low 16 bits as a signed number; empty
  // for a code without a name.
  std::wstring ErrorCodeText(std::int32_t code) const;
  // Subsystems 1 to 14; empty for any other.
  std::wstring SubsystemText(std::int32_t subsystem) const;
  std::wstring TaskStateText(std::int32_t state) const;
  // The state text of the running instance (or of the last run when there is
  // none), with " (n%)" where a percentage means something; the state and
  // percentage used go to the out arguments when given.
  std::wstring TaskStateWithProgress(const Tarsk::TaskInfo& info, std::int32_t* state = nullptr,
                                     std::int32_t* percent = nullptr) const;
  std::wstring TaskTypeText(std::int32_t type) const;
  std::wstring EventTypeText(std::int32_t type) const;
  std::wstring NegativeCodeText(std::int32_t code) const;
  std::wstring KindText(std::int32_t kind) const;
  std::wstring ThreeValueText(std::int32_t value) const;
  // Empty for a disabled schedule.
  std::wstring ScheduleText(const Tarsk::Settings::TaskSchedule& schedule) const;
  std::wstring SizeText(std::int64_t bytes) const;

 private:
  std::shared_ptr<const platform::resources::StringTable> table_;
};

}  // namespace shell
