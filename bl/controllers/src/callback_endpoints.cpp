#include "callback_endpoints.h"

#include <dirent.h>
#include <sys/stat.h>

#include <map>
#include <optional>
#include <unordered_map>
#include <utility>

#include "platform/rpc/runtime.h"
#include "platform/text.h"

namespace Tarsk::BL {

std::vector<CallbackEndpoint> FindCallbackEndpoints(const std::vector<const wchar_t*>& prefixes,
                                                    std::string* ownersUnknown) {
  const std::string folder = platform::rpc::RuntimeDirectory() + "/";
  // The index of the prefix `name` begins with, and the name, when it is
  // an endpoint name whose socket is where a call looks for it (the
  // run-time folder, or with `abstract` its abstract address); none when not.
  std::vector<std::string> narrow;
  for (const wchar_t* prefix : prefixes) narrow.push_back(platform::text::ToUtf8(prefix));
  using Key = std::pair<std::size_t, std::wstring>;
  auto endpoint = [&](const std::string& name, bool abstract) -> std::optional<Key> {
    for (std::size_t i = 0; i < narrow.size(); ++i) {
      if (name.rfind(narrow[i], 0) != 0) continue;
      std::wstring wide;
      try {
        wide = platform::text::FromUtf8(name);
      } catch (const platform::text::ConversionError&) {
        return std::nullopt;
      }
      std::string where;
      if ((abstract ? platform::rpc::AbstractAddress(wide, where) : platform::rpc::EndpointPath(wide, where)) !=
          platform::status::kSuccess) {
        return std::nullopt;
      }
      return Key{i, std::move(wide)};
    }
    return std::nullopt;
  };
  // By prefix, then name; a name once, its socket file first as a call
  // finds its server.
  std::map<Key, std::uint32_t> found;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      struct stat file {};
      if (auto key = endpoint(name, false); key && ::lstat((folder + name).c_str(), &file) == 0 && S_ISSOCK(file.st_mode)) {
        found.emplace(std::move(*key), file.st_uid);
      }
    }
    ::closedir(dir);
  }
  // The abstract endpoints, with their owners: from the kernel's socket
  // diagnostics in one request, which picks out the listening sockets
  // (/proc/net/unix also lists every connection, pending ones too); else
  // as the run-time lists them, without owners.
  std::unordered_map<std::string, std::uint32_t> sockets;
  const std::string abstract = platform::rpc::AbstractAddressStart();
  std::string why;
  if (platform::rpc::ListeningSocketOwners(abstract, sockets, why)) {
    for (const auto& [address, owner] : sockets) {
      if (auto key = endpoint(address.substr(abstract.size()), true)) found.emplace(std::move(*key), owner);
    }
  } else {
    if (ownersUnknown) *ownersUnknown = why;
    for (const wchar_t* prefix : prefixes) {
      std::vector<std::wstring> names;
      if (platform::rpc::ListEndpoints(prefix, names) != platform::status::kSuccess) continue;
      for (const std::wstring& name : names) {
        if (auto key = endpoint(platform::text::ToUtf8(name), true)) found.emplace(std::move(*key), kUnknownOwner);
      }
    }
  }
  std::vector<CallbackEndpoint> endpoints;
  endpoints.reserve(found.size());
  for (auto& [key, owner] : found) endpoints.push_back({key.second, owner});
  return endpoints;
}

}  // namespace Tarsk::BL
