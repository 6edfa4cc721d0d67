// The product version.
#pragma once

namespace Tarsk {

// As dump names and product records carry it.
inline constexpr wchar_t kProductVersion[] = L"8.0.0.512";

}  // namespace Tarsk
