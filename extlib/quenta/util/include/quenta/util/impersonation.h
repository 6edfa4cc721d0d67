// The calling thread's token and a scoped impersonation.
#pragma once

#include "platform/security.h"

namespace Quenta::security {

using Token = platform::security::Token;

// The token the current thread impersonates, or null when it runs with the
// process's own identity.
Token GetCallingThreadToken();

// Impersonates `token` on the current thread for the object's lifetime (null:
// the process's own identity, as when the service runs storage work with its
// own rights inside an RPC call).
//
// Impersonate raises std::runtime_error "failed to impersonate thread". Revert
// puts the saved token back and raises std::runtime_error "failed to revert
// thread impersonation" when that fails, so the operation fails instead of
// going on under the wrong identity; the destructor reverts too, and ends the
// process when it cannot.
class ThreadImpersonation {
 public:
  explicit ThreadImpersonation(const Token& token);
  ~ThreadImpersonation();
  ThreadImpersonation(const ThreadImpersonation&) = delete;
  ThreadImpersonation& operator=(const ThreadImpersonation&) = delete;

  void Impersonate(const Token& token);
  void Revert();

 private:
  Token saved_;
  bool saved_valid_ = false;
};

}  // namespace Quenta::security
