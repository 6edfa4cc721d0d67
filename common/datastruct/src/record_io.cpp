/*
 * Keeps the throw for null list elements out of line, shared by the SaveList instantiations.
 */
#include "record_io.h"

namespace Tarsk::detail {

void ThrowNullElement(const char* file, std::uint32_t line) {
  throw qs::InvalidDataError(nullptr, "a list to save holds a null element", file, line);
}

}  // namespace Tarsk::detail
