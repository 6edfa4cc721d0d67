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

// The folder of the logs of the product's programs that another of its
// programs starts on an installed system without systemd (the run-time
// folder /run/norva): each writes its standard output and error to
// <folder>/<program>.log, as the package's norva-programs gives them.
inline constexpr char kSystemLogDirectory[] = "/var/log/norva";

// Opens <folder>/<name>.log to append to it (O_APPEND, close-on-exec): the
// folder is made (0750) when missing and must pass CheckServiceFolder for
// this process's user; the file is made 0600, and neither a link nor
// anything but a regular file is opened. An empty descriptor with errno set
// otherwise (EPERM for a folder that does not pass).
UniqueFd OpenProgramLog(const std::string& folder, const std::string& name);

}  // namespace platform::io
