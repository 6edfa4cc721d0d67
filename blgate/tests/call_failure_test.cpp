// What a console's call answers when the call of the main service made for it
// raises: the result codes consoles have always seen, and a log line that
// says which error it was.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include "caller_call.h"
#include "platform/testing/log_capture.h"
#include "quenta/error.h"
#include "tool/error.h"

namespace Tarsk::BLGate::detail {
namespace {

using platform::HResult;

// Each kind is raised once per mode, since the mode can change the answer: 102 gives
// FromServiceStatus(102) under kProductErrors and kFail under the other two.
TEST(CallFailureTest, EachKindOfErrorGivesItsResultAndIsLogged) {
  struct Case {
    const char* kind;
    std::function<void()> raise;
    // One expected code per mode, paired in the modes array below. For the RPC error, 1726 is
    // 0x6BE, the low word of 0x800106BE.
    HResult logged, product, facility;
    const char* text;
  };
  const auto fail = platform::hresult::kFail;
  const Case cases[] = {
      {"rpc error", [] { throw RpcError(1726, "c.cpp", 1); }, kRpcFailed, kRpcFailed, static_cast<HResult>(0x800106BEu),
       "RpcError"},
      {"product error", [] { throw ProductError(102, "service refused", "c.cpp", 2); }, fail, FromServiceStatus(102),
       fail, "service refused"},
      // Code 0 is no success: it stays a failure.
      {"product error with code 0", [] { throw ProductError(0, "nothing said", "c.cpp", 3); }, fail, fail, fail,
       "nothing said"},
      {"cancellation", [] { throw Quenta::Cancelled("stopping"); }, platform::hresult::kAbort,
       platform::hresult::kAbort, platform::hresult::kAbort, "stopping"},
      {"standard error", [] { throw std::runtime_error("lost"); }, fail, fail, fail, "lost"},
      {"not a standard error", [] { throw 3; }, fail, fail, fail, "unknown error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::pair<CallErrors, HResult> modes[] = {{CallErrors::kRpcLogged, c.logged},
                                                    {CallErrors::kProductErrors, c.product},
                                                    {CallErrors::kRpcFacility, c.facility}};
    for (const auto& [mode, expected] : modes) {
      const platform::testing::LogCapture log;
      // Starts as a success, which no case expects, so a raise that throws nothing fails the
      // comparison.
      HResult r = platform::hresult::kOk;
      try {
        c.raise();
      } catch (...) {
        // CallFailure is handed no error, so it has to run inside the handler, where the current
        // exception can still be rethrown and told apart.
        r = CallFailure("CController::Test", mode);
      }
      EXPECT_EQ(r, expected) << static_cast<int>(mode);
      const std::string text = log.Text();
      const auto line = text.find("CController::Test: failed due error:");
      // Ends the test when the line is missing: npos + 1 wraps to 0, so the last search would no
      // longer look for a second line.
      ASSERT_NE(line, std::string::npos) << text;
      EXPECT_NE(text.find(c.text, line), std::string::npos) << text;
      // Starting one past the first match skips that match itself.
      EXPECT_EQ(text.find("CController::Test", line + 1), std::string::npos) << "logged twice: " << text;
    }
  }
}

}  // namespace
}  // namespace Tarsk::BLGate::detail
