// The settings export and import commands behind procedures 84 and 85: which
// items go into an export document, in which order, which items an import
// takes back, and one result code per item.
//
// Each item (a section, a task, a template, the user permissions) is one
// command run through DoWork, which turns what it raises into its code (0
// done, 20 incompatible data, 21 invalid data, a product error's code,
// 0xFFFF anything else) and logs the failure; one bad item never stops the
// others.
//
// An import reads every item it takes from the document before it changes
// anything: a document whose items cannot be read (invalid or incompatible
// data) is refused as a whole with 21 or 20 and nothing is changed. Items the
// service refuses afterwards (a group task, a new system task, a section
// that is never stored) get their code and the others are still taken.
// The writes are one change of the stores (SettingsManager::BeginImport): a
// kill in the middle of them is undone at the next start.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tarsk/datastruct/import_export.h"

namespace Tarsk::BL {

class AccessManager;
class DataCryptManager;
class SettingsManager;

// The task result of an imported task whose run-as password was protected
// with another server's key: the task was imported without the password.
inline constexpr std::int16_t kRunAsPasswordNotImported = 505;

struct SettingsTransferServices {
  SettingsManager& settings;
  AccessManager* access = nullptr;   // null: the user permissions fail
  DataCryptManager* keys = nullptr;  // null: no imported password is kept
  // The product's name and version as the install recorded them.
  std::wstring productName;
  std::wstring productVersion;
};

// 0 when the export went through (item failures are in `results`); the code
// of the product information otherwise. Document errors are raised.
std::uint16_t ExportSettings(const SettingsTransferServices& services, const Settings::ImportExportOptions& options,
                             std::vector<std::uint8_t>& document, Settings::ImportExportResults& results);
// 0 when the import went through; the code of the product information check
// or of an unreadable item otherwise. Document errors are raised.
std::uint16_t ImportSettings(const SettingsTransferServices& services, const Settings::ImportExportOptions& options,
                             const std::vector<std::uint8_t>& document, Settings::ImportExportResults& results);

// Called at each step of an import's writes, where a crash must leave nothing
// half done. Only a test build of the service sets one (a kill at a chosen
// step); the service as it ships has none.
using ImportStepHook = void (*)();
void SetImportStepHook(ImportStepHook hook);

// " (N)" names: MakeNumberedName(name, N); MatchNumberedName gives N when
// `candidate` is `name` followed by " (N)" (N > 0 and written as N is
// written), 1 for `name` itself unless `existingTask`, else 0.
std::wstring MakeNumberedName(const std::wstring& name, std::int32_t number);
std::int32_t MatchNumberedName(const std::wstring& candidate, const std::wstring& name, bool existingTask = false);
// `name`, or the name followed by one more than the largest number among
// `taken` when any of them is the name or a numbered form of it.
std::wstring UniqueName(const std::wstring& name, const std::vector<std::wstring>& taken);

}  // namespace Tarsk::BL
