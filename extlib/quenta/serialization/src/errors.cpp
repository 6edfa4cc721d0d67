/*
 * Builds the records and message texts behind the container layer's exceptions. Each constructor
 * has MakeRecord pack its category, text and source position into a shared record, then hands that
 * to the base error together with the optional cause. The two element errors first compose their
 * text from the reason and the tag or index, and also keep those values as fields, so callers need
 * not parse the message.
 */
#include "quenta/serialization/errors.h"

#include <memory>

#include "platform/text.h"
#include "quenta/serialization/container.h"

namespace Quenta::Serialization {
namespace {

// `category` may be null, as it is for the errors that carry only a source position.
Quenta::ErrorRecordPtr MakeRecord(const char* category, std::string description, const char* file,
                                  std::uint32_t line) {
  return std::make_shared<Quenta::ErrorRecord>(category, 0, 0, std::move(description), file, line);
}

// A reason outside the three known ones adds no words, so the text ends after "element ".
std::string ElementText(const char* what, int reason) {
  std::string text = what;
  text += " element ";
  switch (reason) {
    case reason::kNotFound:
      text += "not found";
      break;
    case reason::kInvalidType:
      text += "has invalid type";
      break;
    case reason::kInvalidData:
      text += "contains invalid data";
      break;
    default:
      break;
  }
  return text;
}

// For id 5, name Id and reason 1 this gives "container element not found, tag-id=5, tag-name=Id".
// A null name counts as empty.
std::string ContainerElementText(const Tag& tag, int reason, const char* file, std::uint32_t line) {
  std::string name;
  try {
    name = platform::text::ToUtf8(tag.name ? std::wstring_view(tag.name) : std::wstring_view());
  } catch (const platform::text::ConversionError&) {
    // Runs while the element error is still being constructed, and passes on the position that
    // error was given.
    Quenta::ThrowError(0, 0, "conv_to_char called WideCharToMultiByte() and failed.", file, line);
  }
  std::string text = ElementText("container", reason);
  text += ", tag-id=";
  text += std::to_string(tag.id);
  text += ", tag-name=";
  text += name;
  return text;
}

}  // namespace

InvalidDataError::InvalidDataError(const char* file, std::uint32_t line, const Quenta::Error* cause)
    : Quenta::Error(MakeRecord(nullptr, std::string(), file, line), cause) {}

InvalidDataError::InvalidDataError(const char* category, std::string description, const char* file,
                                   std::uint32_t line, const Quenta::Error* cause)
    : Quenta::Error(MakeRecord(category, std::move(description), file, line), cause) {}

DataTooLargeError::DataTooLargeError(const char* file, std::uint32_t line)
    : InvalidDataError("DataTooLargeError", "the data needs more memory than its reader may take", file, line) {}

// The name is copied, so the error does not depend on the tag's lifetime. The null check is needed
// because a wstring cannot be built from a null pointer.
ContainerElementAccessError::ContainerElementAccessError(const Tag& tag, int reason, const char* file,
                                                         std::uint32_t line, const Quenta::Error* cause)
    : InvalidDataError("ContainerElementAccessError", ContainerElementText(tag, reason, file, line), file, line,
                       cause),
      tag_id_(tag.id),
      tag_name_(tag.name ? tag.name : L""),
      reason_(reason) {}

// For index 7 and reason 2 the text is "array element has invalid type, index=7".
ArrayElementAccessError::ArrayElementAccessError(std::uint32_t index, int reason, const char* file,
                                                 std::uint32_t line, const Quenta::Error* cause)
    : InvalidDataError("ArrayElementAccessError",
                       ElementText("array", reason) + ", index=" + std::to_string(index), file, line, cause),
      index_(index),
      reason_(reason) {}

// Derives from Error directly, so a handler for InvalidDataError does not catch it; the same holds
// for InternalError.
IncompatibleVersionError::IncompatibleVersionError(const char* file, std::uint32_t line, const Quenta::Error* cause)
    : Quenta::Error(MakeRecord(nullptr, std::string(), file, line), cause) {}

InternalError::InternalError(const char* file, std::uint32_t line, const Quenta::Error* cause)
    : Quenta::Error(MakeRecord(nullptr, std::string(), file, line), cause) {}

}  // namespace Quenta::Serialization
