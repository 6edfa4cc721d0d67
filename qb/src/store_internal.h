// What the store's source files share: descriptors, the identity a caller's
// files are reached with, and raising system errors as the store does.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/fd.h"
#include "platform/filestream.h"
#include "platform/security.h"
#include "platform/types.h"
#include "quenta/util/impersonation.h"
#include "tarsk/qb/storage.h"
#include "tool/error.h"

namespace Tarsk::QB::detail {

inline constexpr const char kSource[] = "qb/qb";

[[noreturn]] inline void RaiseErrno(std::uint32_t line, int err = errno) {
  throw Tarsk::Win32Error(platform::StatusFromErrno(err), kSource, line);
}

// The low 32 bits of a rowid, as messages print it.
inline std::int32_t Low32(std::int64_t id) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(id)); }

using Fd = platform::UniqueFd;

// Whose identity a caller's files are reached with: the caller a request
// names, else the token its thread impersonates, else the thread's own
// identity as the kernel holds it (on a thread acting for an account that
// account's, on the service's own threads the service's). Only root's is
// privileged.
struct Identity {
  Quenta::security::Token token;        // null: the thread's own identity
  platform::security::Credentials own;  // that identity, when there is no token
  explicit Identity(const Caller& caller) {
    token = caller ? std::make_shared<const platform::security::Credentials>(*caller)
                   : platform::security::GetThreadToken();
    if (!token) own = platform::security::EffectiveThreadIdentity();
  }
  std::uint32_t Uid() const { return token ? token->uid : own.uid; }
  bool Privileged() const { return Uid() == 0; }
  platform::security::Credentials Who() const { return token ? *token : own; }
};

// The owner, group and mode that an object's rights (one security stream)
// name; false for rights that are no such stream.
bool DecodeRights(const std::vector<char>& rights, platform::filestream::SecurityInfo& info);
// Rights (one security stream) that name what `info` holds.
std::vector<char> EncodeRights(const platform::filestream::SecurityInfo& info);

// Runs `fn` with the caller's identity; a failure to take it is access denied.
template <class F>
auto AsCaller(const Identity& id, F&& fn) {
  std::unique_ptr<Quenta::security::ThreadImpersonation> as;
  try {
    as = std::make_unique<Quenta::security::ThreadImpersonation>(id.token);
  } catch (const std::exception&) {
    throw Tarsk::Win32Error(platform::status::kAccessDenied, kSource, __LINE__);
  }
  auto result = fn();
  as->Revert();
  return result;
}

// Checks an object file a requester without privileges prepared: the
// store's copy `fd` and the rights `rights` it gives the file may carry only
// what `who` could have set on its own files. Raises kAccessDenied otherwise.
void CheckPreparedFile(int fd, const std::vector<char>& rights, const platform::security::Credentials& who);

}  // namespace Tarsk::QB::detail
