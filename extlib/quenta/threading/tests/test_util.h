#pragma once

#include "platform/testing/eventually.h"

namespace quenta_threading_test {

using platform::testing::Eventually;

}  // namespace quenta_threading_test
