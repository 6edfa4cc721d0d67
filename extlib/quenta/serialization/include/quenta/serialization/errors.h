// Errors of the container layer. All carry subsystem 0 and code 0.
#pragma once

#include <cstdint>
#include <string>

#include "quenta/error.h"

namespace Quenta::Serialization {

struct Tag;

// Input bytes (or another back-end's source form) are not in the expected form.
class InvalidDataError : public Quenta::Error {
 public:
  InvalidDataError(const char* file, std::uint32_t line, const Quenta::Error* cause = nullptr);
  InvalidDataError(const char* category, std::string description, const char* file, std::uint32_t line,
                   const Quenta::Error* cause = nullptr);
  InvalidDataError(const InvalidDataError&) = default;
};

// A form that would take more memory than its loader was allowed (see
// StlDTree::CreateContainer): refused as invalid data, which callers that
// answer it as out of memory tell apart.
class DataTooLargeError : public InvalidDataError {
 public:
  DataTooLargeError(const char* file, std::uint32_t line);
  DataTooLargeError(const DataTooLargeError&) = default;
};

// Reasons carried by the element errors.
namespace reason {
inline constexpr int kNotFound = 1;
inline constexpr int kInvalidType = 2;
inline constexpr int kInvalidData = 3;
}  // namespace reason

// A container element is absent (reason 1) or of another type (reason 2).
// Text: "container element <reason>, tag-id=<id>, tag-name=<name>".
class ContainerElementAccessError : public InvalidDataError {
 public:
  ContainerElementAccessError(const Tag& tag, int reason, const char* file, std::uint32_t line,
                              const Quenta::Error* cause = nullptr);
  ContainerElementAccessError(const ContainerElementAccessError&) = default;

  std::uint32_t tag_id() const { return tag_id_; }
  const std::wstring& tag_name() const { return tag_name_; }
  int reason() const { return reason_; }

 private:
  std::uint32_t tag_id_;
  std::wstring tag_name_;
  int reason_;
};

// An array slot is out of range or empty (reason 1) or of another type (reason 2).
// Text: "array element <reason>, index=<index>".
class ArrayElementAccessError : public InvalidDataError {
 public:
  ArrayElementAccessError(std::uint32_t index, int reason, const char* file, std::uint32_t line,
                          const Quenta::Error* cause = nullptr);
  ArrayElementAccessError(const ArrayElementAccessError&) = default;

  std::uint32_t index() const { return index_; }
  int reason() const { return reason_; }

 private:
  std::uint32_t index_;
  int reason_;
};

// A reader met a major version it does not know.
class IncompatibleVersionError : public Quenta::Error {
 public:
  IncompatibleVersionError(const char* file, std::uint32_t line, const Quenta::Error* cause = nullptr);
  IncompatibleVersionError(const IncompatibleVersionError&) = default;
};

// The platform refused an operation that cannot fail for valid data.
class InternalError : public Quenta::Error {
 public:
  InternalError(const char* file, std::uint32_t line, const Quenta::Error* cause = nullptr);
  InternalError(const InternalError&) = default;
};

}  // namespace Quenta::Serialization
