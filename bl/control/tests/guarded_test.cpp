// What a control procedure answers when its work raises: the statuses the
// clients have always seen, for every kind of error of the process.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>

#include "control_server_internal.h"
#include "quenta/util/errors.h"

namespace Tarsk::BL::control_detail {
namespace {

TEST(ControlGuardTest, EachKindOfErrorGivesItsStatus) {
  // One row of the table: a way to raise an error and the status expected for each value of
  // Guarded's third argument.
  struct Case {
    const char* kind;
    std::function<void()> raise;
    // Expected when the third argument is true, which lets a product error's own code through.
    std::int16_t withProductCodes;
    std::int16_t without;
  };
  // Only the first row has differing columns: 102 comes back as 102 with product codes and as
  // kFailed without. Codes 0 and -1 give kFailed even with product codes, so an error raised with
  // code 0 is not answered as 0.
  const Case cases[] = {
      {"product error", [] { throw ProductError(102, "bl/tasks", 1); }, 102, kFailed},
      {"product error with code 0", [] { throw ProductError(0, "bl/tasks", 1); }, kFailed, kFailed},
      {"product error with code -1", [] { throw ProductError(-1, "bl/tasks", 1); }, kFailed, kFailed},
      {"system error", [] { throw Win32Error(5, "w", 1); }, kFailed, kFailed},
      {"failed system call", [] { winapi::throw_last_error(2, 1, "w"); }, kFailed, kFailed},
      {"failed system function", [] { error::throw_win32exception(2, "w", 1); }, kFailed, kFailed},
      {"cancellation", [] { throw Quenta::Cancelled(); }, kFailed, kFailed},
      {"no memory", [] { throw std::bad_alloc(); }, kFailed, kFailed},
      {"standard error", [] { throw std::runtime_error("x"); }, kFailed, kFailed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Guarded("Test", "failed: ", true,
                      [&]() -> std::int16_t {
                        // The throw leaves the lambda here; the return below it only satisfies the
                        // declared result type.
                        c.raise();
                        return 0;
                      }),
              c.withProductCodes)
        << c.kind;
    EXPECT_EQ(Guarded("Test", "failed: ", false,
                      [&]() -> std::int16_t {
                        c.raise();
                        return 0;
                      }),
              c.without)
        << c.kind;
  }
  // Work that raises nothing has its result handed back unchanged, here 7.
  EXPECT_EQ(Guarded("Test", "", true, [] { return static_cast<std::int16_t>(7); }), 7);
}

TEST(ControlGuardTest, FaultsOfTheRunTimeAndForeignExceptionsReachTheRunTime) {
  // EXPECT_THROW checks the type that escapes, not the code 1726 it carries.
  EXPECT_THROW(Guarded("Test", "", true, []() -> std::int16_t { throw rpc::Exception(1726); }), rpc::Exception);
  EXPECT_THROW(Guarded("Test", "", true, []() -> std::int16_t { throw 1; }), int);
}

}  // namespace
}  // namespace Tarsk::BL::control_detail
