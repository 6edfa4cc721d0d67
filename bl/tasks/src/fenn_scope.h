// A piece of work registered with the driver-synchronisation library for
// its duration: Fenn_SetCheck at the start, Fenn_Remove at the end when the
// check was set.
#pragma once

#include "platform/fenn.h"

namespace Tarsk::BL::detail {

class FennCheckScope {
 public:
  FennCheckScope() : checked_(Fenn_SetCheck() != 0) {}
  ~FennCheckScope() {
    if (checked_) Fenn_Remove();
  }
  FennCheckScope(const FennCheckScope&) = delete;
  FennCheckScope& operator=(const FennCheckScope&) = delete;

 private:
  const bool checked_;
};

}  // namespace Tarsk::BL::detail
