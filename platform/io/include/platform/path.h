// Paths that name one place without interpretation.
#pragma once

#include <string_view>

namespace platform::io {

// True for "/" followed by components that are neither empty, "." nor "..",
// with no NUL and no trailing '/': a path that means the same from any
// working folder and whose text cannot step outside the folder it names.
bool IsNormalAbsolutePath(std::string_view path);

}  // namespace platform::io
