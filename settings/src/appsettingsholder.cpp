/*
 * Wraps the nine application-settings records in holders with one common base, and makes the right
 * holder from a section number. The holder methods forward to free functions overloaded on the
 * record type, so a holder has no format or policy logic of its own. A holder from the factory
 * starts with a default record, which a load can then fill. The check for storable sections is a
 * separate step: the save methods do not run it, so a caller has to.
 */
#include "tarsk/settings/appsettingsholder.h"

#include "tool/error.h"
#include "tarsk/settings/app_settings_ser.h"

namespace Tarsk::Settings {

namespace {

constexpr const char kHolderFile[] = "settings/appsettingsholder";
constexpr std::uint32_t kUnknownSectionLine = 33;
constexpr std::uint32_t kNotStorableLine = 45;
constexpr std::int16_t kUnknownSectionCode = 504;

}  // namespace

template <class T>
std::shared_ptr<AppSettingsHolderBase> AppSettingsHolder<T>::Clone() const {
  return std::make_shared<AppSettingsHolder<T>>(settings_);
}

template <class T>
void AppSettingsHolder<T>::SaveFull(IContainer& container) const {
  // The qualification is needed: an unqualified call would find the member SaveFull first and
  // never reach the free function.
  Settings::SaveFull(settings_, container);
}

template <class T>
void AppSettingsHolder<T>::LoadFull(const IContainer& container) {
  Settings::LoadFull(settings_, container);
}

template <class T>
void AppSettingsHolder<T>::SaveValues(IContainer& container) const {
  Settings::SaveValues(settings_, container);
}

template <class T>
void AppSettingsHolder<T>::LoadValues(const IContainer& container) {
  Settings::LoadValues(settings_, container);
}

template <class T>
void AppSettingsHolder<T>::ApplyPolicy(const PolicyHolderBase& policy) {
  ApplyAppSettingsPolicy(settings_, policy);
}

template <class T>
bool AppSettingsHolder<T>::Equals(const AppSettingsHolderBase& other) const {
  // The cast gives null when the other holder wraps a different record type, so holders of two
  // sections compare unequal instead of raising an error.
  const auto* same = dynamic_cast<const AppSettingsHolder<T>*>(&other);
  return same != nullptr && same->settings_ == settings_;
}

// The members are defined in this source file, so other units can link only to the instantiations
// listed here. A new section needs a line here and a case in the factory.
template class AppSettingsHolder<BLSettings>;
template class AppSettingsHolder<QuarantineSettings>;
template class AppSettingsHolder<BackupSettings>;
template class AppSettingsHolder<ReportingSettings>;
template class AppSettingsHolder<HostBlockingSettings>;
template class AppSettingsHolder<TrustedZoneSettings>;
template class AppSettingsHolder<NotificationSettings>;
template class AppSettingsHolder<PredefinedTasksSettings>;
template class AppSettingsHolder<HSMSettings>;

// Never returns null: a number without a case ends in a ProductError.
AppSettingsHolderPtr CreateAppSettingsHolder(std::int32_t section) {
  switch (section) {
    case kBLSettingsSection:
      return std::make_shared<AppSettingsHolder<BLSettings>>();
    case kQuarantineSettingsSection:
      return std::make_shared<AppSettingsHolder<QuarantineSettings>>();
    case kBackupSettingsSection:
      return std::make_shared<AppSettingsHolder<BackupSettings>>();
    case kReportingSettingsSection:
      return std::make_shared<AppSettingsHolder<ReportingSettings>>();
    case kHostBlockingSettingsSection:
      return std::make_shared<AppSettingsHolder<HostBlockingSettings>>();
    case kTrustedZoneSettingsSection:
      return std::make_shared<AppSettingsHolder<TrustedZoneSettings>>();
    case kNotificationSettingsSection:
      return std::make_shared<AppSettingsHolder<NotificationSettings>>();
    case kPredefinedTasksSettingsSection:
      return std::make_shared<AppSettingsHolder<PredefinedTasksSettings>>();
    case kHSMSettingsSection:
      return std::make_shared<AppSettingsHolder<HSMSettings>>();
    default:
      break;
  }
  throw ProductError(kUnknownSectionCode, kHolderFile, kUnknownSectionLine);
}

void CheckAppSettingsStorable(const AppSettingsHolderBase& holder) {
  const std::int32_t section = holder.GetSectionType();
  // The predefined tasks section lies inside the range and the factory creates it, yet it is
  // refused here. A section numbered outside the two bounds is refused too.
  if (section < kBLSettingsSection || section > kHSMSettingsSection || section == kPredefinedTasksSettingsSection) {
    throw ProductError(kUnknownSectionCode, kHolderFile, kNotStorableLine);
  }
}

}  // namespace Tarsk::Settings
