// Splitting and joining paths. Folder separators are '/' and '\'; a drive is
// the text before the first ':' when that text holds no separator.
#pragma once

#include <string>

#include "platform/types.h"

namespace Quenta::path {

// drive (without ':'), folder (up to and including the last separator), name
// and extension (after the last '.' of the part behind the folder, without
// the '.'). Any output may be null.
void split_ex(const std::wstring& path, std::wstring* drive, std::wstring* folder, std::wstring* name,
              std::wstring* extension);

// Joins the parts, adding ':' after a drive, a separator after a folder
// ('\' when the folder uses only that one, else '/') and '.' before an
// extension when they are missing. Empty parts add nothing.
std::wstring join(const std::wstring& drive, const std::wstring& folder, const std::wstring& name,
                  const std::wstring& extension);

// The folder of the running program, with its final '/'.
std::wstring module_folder();

// Deletes a file or a whole folder tree without asking; a symbolic link is
// removed, never followed. kInvalidData for an empty path, kSuccess when the
// path is gone (or was never there), else the failure's status.
platform::Status delete_path(const std::wstring& path);

}  // namespace Quenta::path

namespace winapi {

// The folder of a loaded library (a handle from dlopen or Quenta::module_handle;
// null: the running program), up to and including its last '/', or the whole
// file name when it holds none. Raises error::win32exception with the status
// of the failure when the file name cannot be found.
std::wstring get_module_folder(void* module = nullptr);

}  // namespace winapi
