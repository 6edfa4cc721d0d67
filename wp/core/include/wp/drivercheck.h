// Registers the calling thread with the driver-synchronisation library for
// the life of a piece of work that touches files, also when the work fails.
#pragma once

#include "platform/fenn.h"

namespace Tarsk::WP {

class DriverCheck {
 public:
  DriverCheck() : set_(Fenn_SetCheck() != 0) {}
  ~DriverCheck() {
    if (set_) Fenn_Remove();
  }
  DriverCheck(const DriverCheck&) = delete;
  DriverCheck& operator=(const DriverCheck&) = delete;

 private:
  const bool set_;
};

}  // namespace Tarsk::WP
