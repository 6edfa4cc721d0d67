/*
 * Runs a caller's read and rethrows its failures as SettingsError. Handlers are tried in order, so
 * the two serialization errors, which have their own codes, must stay above the general ones; an
 * exception matching no handler passes through unchanged.
 */
#include "wp/settingshelpers.h"

#include <exception>

#include "quenta/serialization/errors.h"
#include "wp/errors.h"

namespace Tarsk::WP {

namespace {
constexpr const char kSource[] = "wp\\SettingsHelpers";
}

void ReadGuarded(const std::function<void()>& read) {
  try {
    read();
  } catch (const Quenta::Serialization::InvalidDataError& e) {
    throw SettingsError(SettingsErrorCode::kInvalidData, kSource, 19, {}, &e);
  } catch (const Quenta::Serialization::IncompatibleVersionError& e) {
    throw SettingsError(SettingsErrorCode::kIncompatibleVersion, kSource, 23, {}, &e);
  } catch (const Quenta::Error& e) {
    throw SettingsError(SettingsErrorCode::kOther, kSource, 27, {}, &e);
  } catch (const std::exception& e) {
    throw SettingsError(SettingsErrorCode::kOther, kSource, 27, e.what());
  }
}

}  // namespace Tarsk::WP
