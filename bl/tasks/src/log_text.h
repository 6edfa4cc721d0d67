// What log lines of the task management write: the service's logger, the
// text of an id and the text of an error.
#pragma once

#include <exception>
#include <string>

#include "quenta/error.h"
#include "quenta/util/uuid_wrapper.h"
#include "tarsk/bl/system_helpers.h"

namespace Tarsk::BL::detail {

inline logging::logger& Log() { return GetServiceLogger(); }

inline std::wstring IdText(const platform::Uuid& id) { return Quenta::uuid_to_wstring(id); }

// The full text of an error of the product (its whole chain), what() of
// any other exception.
inline std::string ErrorText(const std::exception& e) {
  if (const auto* error = dynamic_cast<const Quenta::Error*>(&e)) return error->GetFullDescription();
  return e.what();
}

// To be called inside a catch block: the text of the exception being
// handled, also of one that is no std::exception.
inline std::string CurrentErrorText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return ErrorText(e);
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace Tarsk::BL::detail
