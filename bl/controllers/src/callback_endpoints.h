// The callback endpoints that processes serve now, each with the user that
// owns its socket as the kernel keeps it: the start-up walk takes them by
// owner before it connects to any.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Tarsk::BL {

struct CallbackEndpoint {
  std::wstring name;
  std::uint32_t owner;  // kUnknownOwner when the kernel does not say
};

// No user has this id (it stands for "none" in the kernel's calls).
inline constexpr std::uint32_t kUnknownOwner = 0xFFFFFFFFu;

// The endpoints whose names begin with one of `prefixes` (those
// platform::rpc::ListEndpoints finds), by prefix and then name. The owner of
// a socket file is the file's; that of an abstract endpoint is the user that
// created its socket, read from the kernel's socket diagnostics in one
// request for all of them. Only someone with the right to change a socket's
// owner (root) can make it another user's. When the kernel refuses those
// diagnostics, the abstract endpoints come from /proc/net/unix with
// kUnknownOwner, and `ownersUnknown` (when given) gets the kernel's reason.
std::vector<CallbackEndpoint> FindCallbackEndpoints(const std::vector<const wchar_t*>& prefixes,
                                                    std::string* ownersUnknown = nullptr);

}  // namespace Tarsk::BL
