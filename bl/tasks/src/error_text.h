// The text that log lines of the task management give for an error.
#pragma once

#include <exception>
#include <string>

#include "quenta/error.h"

namespace Tarsk::BL::detail {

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
