/*
 * Supplies the names that task types, task categories and settings sections carry in exported
 * settings, and picks the section names that suit a product version. Each table is a
 * function-local static, built on the first call and handed out by const reference, so callers
 * share one copy that lives until the program ends. SectionNamesForVersion ties the parts
 * together: it parses the version text, compares it with a fixed threshold and returns one of the
 * two section tables.
 */
#include "tarsk/settings/export/export_names.h"

#include <charconv>

namespace Tarsk {

const TaskTypeNames& TaskTypeExportNameMapper() {
  static const TaskTypeNames names{{4097, L"OnAccess"},          {4098, L"ScriptChecker"},
                                   {4100, L"WebTrafficMonitor"}, {4101, L"MailTrafficMonitor"},
                                   {8193, L"OnDemand"},          {8194, L"ScanQuarantine"},
                                   {8195, L"CheckAppIntegrity"}, {16385, L"UpdateBases"},
                                   {16386, L"UpdateModules"},    {16387, L"RetranslateUpdates"},
                                   {16388, L"RollbackBases"}};
  return names;
}

const TaskCategoryNames& TaskCategoryExportNameMapper() {
  static const TaskCategoryNames names{
      {kTaskCategorySystem, L"SystemLocal"}, {kTaskCategoryUser, L"UserLocal"}, {kTaskCategoryGroup, L"Group"}};
  return names;
}

const SectionNames& SettingsSectionExportNameMapper() {
  static const SectionNames names{{kBLSettingsSection, L"Common"},
                                  {kQuarantineSettingsSection, L"Quarantine"},
                                  {kBackupSettingsSection, L"Backup"},
                                  {kReportingSettingsSection, L"Reporting"},
                                  {kHostBlockingSettingsSection, L"HostBlocking"},
                                  {kTrustedZoneSettingsSection, L"TrustedProcesses"},
                                  {kNotificationSettingsSection, L"Notification"}};
  return names;
}

// Differs from SettingsSectionExportNameMapper in two places: the trusted zone section is called
// TrustedZone instead of TrustedProcesses, and the HSM section has an entry.
const SectionNames& SettingsSectionExportNameMapper2() {
  static const SectionNames names{{kBLSettingsSection, L"Common"},
                                  {kQuarantineSettingsSection, L"Quarantine"},
                                  {kBackupSettingsSection, L"Backup"},
                                  {kReportingSettingsSection, L"Reporting"},
                                  {kHostBlockingSettingsSection, L"HostBlocking"},
                                  {kTrustedZoneSettingsSection, L"TrustedZone"},
                                  {kNotificationSettingsSection, L"Notification"},
                                  {kHSMSettingsSection, L"HSM"}};
  return names;
}

// Needs at least four numbers and ignores what follows the fourth, so "6.0.1.0.99" gives {6, 0, 1,
// 0}, while "6.0.1" and an empty text give nullopt. Runs of dots count as one separator.
std::optional<std::array<std::uint16_t, 4>> ParseProductVersion(std::string_view text) {
  std::array<std::uint16_t, 4> version{};
  std::size_t count = 0;
  std::size_t i = 0;
  while (count < version.size()) {
    while (i < text.size() && text[i] == '.') ++i;
    if (i == text.size()) break;
    // Without a further dot find returns npos, and min turns that into the end of the text.
    const std::size_t end = std::min(text.find('.', i), text.size());
    const std::string_view piece = text.substr(i, end - i);
    std::uint16_t number = 0;
    const auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), number);
    // The whole piece has to be digits that fit 16 bits: "1a" stops before the end, and "65536" is
    // out of range.
    if (ec != std::errc() || ptr != piece.data() + piece.size()) return std::nullopt;
    version[count++] = number;
    i = end;
  }
  if (count < version.size()) return std::nullopt;
  return version;
}

const SectionNames& SectionNamesForVersion(std::string_view version) {
  constexpr std::array<std::uint16_t, 4> kFirstWithTrustedZone{6, 0, 1, 0};
  const auto parsed = ParseProductVersion(version);
  return parsed && *parsed < kFirstWithTrustedZone ? SettingsSectionExportNameMapper()
                                                   : SettingsSectionExportNameMapper2();
}

}  // namespace Tarsk
