// Paths that name one place without interpretation, and the folders a
// privileged service may write in.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/fd.h"

namespace platform::io {

// True for "/" followed by components that are neither empty, "." nor "..",
// with no NUL and no trailing '/': a path that means the same from any
// working folder and whose text cannot step outside the folder it names.
bool IsNormalAbsolutePath(std::string_view path);

// The rule for a folder that a privileged service creates or writes in, so
// that nobody else can redirect or replace it: the path is absolute with no
// "." or ".." parts, and every part of it that exists is a real folder (no
// symbolic link) owned by root or by `service`, that no other user may write
// to, and whose parent keeps others from renaming it (a parent that others
// may write must have the sticky bit, as /tmp has). The parts are opened one
// by one below the one before (openat with O_NOFOLLOW and O_DIRECTORY), so
// what is checked is what is opened.
//
// Gives an empty text when the folder passes, otherwise why not, naming the
// part at fault. When `opened` is given it receives a descriptor (O_PATH) of
// the deepest part that exists: the folder itself when `whole` is true.
// Parts that do not exist yet pass; the service makes them later below the
// deepest one.
std::string CheckServiceFolder(std::string_view path, uid_t service, UniqueFd* opened = nullptr, bool* whole = nullptr);

}  // namespace platform::io
