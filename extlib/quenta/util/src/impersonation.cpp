/*
 * Switches the calling thread to another token and back, keeping the token found first until
 * Revert; that token belongs to one thread, so impersonating and reverting must happen on the same
 * thread.
 */
#include "quenta/util/impersonation.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace Quenta::security {

Token GetCallingThreadToken() { return platform::security::GetThreadToken(); }

ThreadImpersonation::ThreadImpersonation(const Token& token) { Impersonate(token); }

void ThreadImpersonation::Impersonate(const Token& token) {
  if (!saved_valid_) {
    saved_ = GetCallingThreadToken();
    saved_valid_ = true;
  }
  if (platform::security::SetThreadToken(token) != platform::status::kSuccess) {
    throw std::runtime_error("failed to impersonate thread");
  }
}

void ThreadImpersonation::Revert() {
  if (!saved_valid_) return;
  // Cleared before the attempt, so a Revert that raised is not tried again by the destructor,
  // which would end the process.
  saved_valid_ = false;
  Token saved = std::move(saved_);
  saved_ = nullptr;
  if (platform::security::SetThreadToken(saved) != platform::status::kSuccess) {
    throw std::runtime_error("failed to revert thread impersonation");
  }
}

ThreadImpersonation::~ThreadImpersonation() {
  try {
    Revert();
  } catch (const std::runtime_error&) {
    std::fputs("fatal: failed to revert thread impersonation\n", stderr);
    std::abort();
  }
}

}  // namespace Quenta::security
