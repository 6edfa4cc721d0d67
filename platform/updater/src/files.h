// File work of the updater below folders it was given: nothing below such a
// root is reached through a symbolic link. Internal to the updater.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/fd.h"

namespace VRUPD::detail {

// An open folder or file (or none) that closes itself.
using Folder = platform::UniqueFd;

// Opens `root` (creating it and its parents, mode 0700, when `create`; a
// root to write in must pass platform::io::CheckServiceFolder, else EACCES), then
// each of `parts` below it without following links (creating the missing
// ones, mode 0755, when `create`). On failure `error` holds errno.
Folder OpenFolder(const std::string& root, const std::vector<std::string>& parts, bool create, int& error);

// The SHA-256 (lower-case hexadecimal) of the regular file `name` in
// `folder`; empty when it does not exist, is a link or not a regular file,
// or cannot be read.
std::string FileDigest(int folder, const std::string& name);

// Reads the regular file `path` (the last part not followed) when it holds
// at most `maxSize` bytes. False with errno in `error` otherwise (EFBIG when
// larger).
bool ReadSmallFile(const std::string& path, std::size_t maxSize, std::string& out, int& error);

// Writes `data` to `name` in `folder` through a temporary file in the same
// folder, flushed and renamed over `name` (a link at `name` is replaced, not
// followed). False with errno in `error`.
bool ReplaceFile(int folder, const std::string& name, const std::string& data, int& error);

// Copies `from` in `fromFolder` to `name` in `folder` the same way.
bool CopyReplace(int fromFolder, const std::string& from, int folder, const std::string& name, int& error);

// `size` bytes in lower-case hexadecimal.
std::string Hex(const unsigned char* bytes, std::size_t size);

// Splits "a/b/c" into its parts.
std::vector<std::string> SplitPath(const std::string& path);

}  // namespace VRUPD::detail
