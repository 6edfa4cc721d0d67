// The sentence of a task event for the command's output file, built from the
// event's report row (Tarsk::Rpt::TaskDetailRecord) with the event texts
// (platform/resources EventTexts, catalogue "evlocres.cat").
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/resources/string_table.h"
#include "quenta/opl/report_schemas.h"

namespace shell {

class EventTextLibrary {
 public:
  // The built-in event texts, with those of the catalogue file `file_name` in
  // `directory` over them when it exists (its problems go to the "shell" log).
  // Texts and formatted results are cut to buffer_size - 1 characters.
  static EventTextLibrary Load(const std::wstring& directory, const std::wstring& file_name, std::size_t buffer_size);
  // Over a table already loaded; a null table raises std::runtime_error
  // "Invalid parameter".
  EventTextLibrary(std::shared_ptr<const platform::resources::StringTable> table, std::size_t buffer_size);

  // Put between a text and its reason; ". " at first.
  void SetSeparator(const wchar_t* separator) { separator_ = separator ? separator : L""; }
  const std::wstring& separator() const { return separator_; }

  std::wstring LoadText(std::uint32_t id) const;
  // The text of `id` as a format with one insert; empty when there is no text.
  std::wstring FormatText(std::uint32_t id, const std::wstring& insert) const;
  std::wstring FormatText(std::uint32_t id, std::int64_t insert) const;
  std::wstring FormatText(std::uint32_t id, const std::wstring& first, const std::wstring& second) const;

  // The sentence of the row's event.
  std::wstring Describe(const Tarsk::Rpt::TaskDetailRecord& row) const;
  // The line of an event whose row the report converter filled: the object
  // name and a tab when the row names an object, then Describe.
  std::wstring Line(const Tarsk::Rpt::TaskDetailRecord& row) const;

  const std::shared_ptr<const platform::resources::StringTable>& table() const { return table_; }

 private:
  std::wstring Cut(std::wstring text) const;
  std::wstring WithReason(std::uint32_t text, std::uint32_t reason) const;
  std::wstring InternalError(const Tarsk::Rpt::TaskDetailRecord& row) const;
  std::wstring PatchFailure(std::uint32_t text, const Tarsk::Rpt::TaskDetailRecord& row) const;
  std::wstring PatchAvailable(std::uint32_t text, const Tarsk::Rpt::TaskDetailRecord& row) const;

  std::shared_ptr<const platform::resources::StringTable> table_;
  std::size_t buffer_size_;
  std::wstring separator_ = L". ";
};

}  // namespace shell
