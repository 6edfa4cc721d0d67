#include "platform/scripting.h"

#include <gtest/gtest.h>

TEST(Scripting, Placeholder) {}
