// The product's data folder.
#pragma once

#include <string>

namespace Tarsk {

// $NORVAHALDEAPPDATA, else /var/lib/norva; without a trailing '/' (but "/"
// stays "/").
std::wstring GetDataFolder();

}  // namespace Tarsk
