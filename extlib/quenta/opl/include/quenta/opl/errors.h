// Errors of the object persistence layer.
//
// Every error is a Quenta::Error with one record: the kind's category text,
// subsystem 0, the code and description given at the raise, and the raising
// source and line.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "quenta/error.h"

namespace Quenta::opl {

struct opl_runtime_error_type {
  static constexpr const char* category = "opl_runtime_error";
};
struct opl_invalid_argument_error_type {
  static constexpr const char* category = "opl_invalid_argument_error";
};
struct opl_unexpected_filed_type {
  static constexpr const char* category = "opl_unexpected_filed_type";
};
struct opl_out_of_range_error_type {
  static constexpr const char* category = "opl_out_of_range_error";
};

template <class Kind>
class opl_error : public Quenta::Error {
 public:
  using Quenta::Error::Error;
};

// Code of the "unknown type for field" error.
inline constexpr std::uint32_t kUnknownFieldTypeCode = 0x00FFFFFF;

template <class Kind>
[[noreturn]] void raise_opl_error(std::uint32_t code, const std::string& description, const char* file,
                                  std::uint32_t line) {
  throw opl_error<Kind>(std::make_shared<Quenta::ErrorRecord>(Kind::category, 0, code, description, file, line));
}

}  // namespace Quenta::opl

#define QUENTA_OPL_RAISE(kind, code, text) \
  ::Quenta::opl::raise_opl_error<::Quenta::opl::kind>(static_cast<std::uint32_t>(code), (text), __FILE__, __LINE__)
