// The folders of the update tasks' runs.
#pragma once

#include <string>

namespace Tarsk::BL::detail {

// Makes `folder` (and what is missing above it) private to the service; a
// folder that exists is taken as it is. False when it cannot be made.
bool EnsurePrivateFolder(const std::wstring& folder);

}  // namespace Tarsk::BL::detail
