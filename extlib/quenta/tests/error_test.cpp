/*
 * Checks how errors are worded, chained, copied, thrown and mapped to result codes. Texts are
 * compared as exact strings, so a change to the wording or number formats in ErrorRecord::Format
 * breaks these tests. The code chain serves as a short fingerprint of which records are linked and
 * in what order. The mapping test works inside a catch block, because CurrentError reads the
 * exception being handled.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/oleaut.h"
#include "quenta/error.h"

using Quenta::Error;
using Quenta::ErrorRecord;

namespace {
// The returned Error holds a share of the cause's record, so the cause may be a temporary that
// dies after the call.
Error Make(const char* category, std::uint16_t subsystem, std::uint32_t code, const char* description,
           const char* file, std::uint32_t line, const Error* cause = nullptr) {
  return Error(std::make_shared<ErrorRecord>(category, subsystem, code, description, file, line), cause);
}
}  // namespace

TEST(QuentaError, RecordTexts) {
  struct Case { Error error; const char* text; };
  // Subsystem and code print in hex, so 1002 shows as 0x3ea. The line prints as unsigned decimal:
  // 4000000000 is above the signed 32-bit range and would come out negative if treated as signed.
  // An empty description drops its whole clause.
  const Case cases[] = {
      {Error(std::make_shared<ErrorRecord>(0, "f", 12)), "Error occured at f(12). Subsystem: 0x0. Code: 0x0."},
      {Make("ProductError", 4, 1002, "", "dir/unit", 57), "ProductError occured at dir/unit(57). Subsystem: 0x4. Code: 0x3ea."},
      {Make(nullptr, 65535, 0xffffffffu, "", "x", 1), "Error occured at x(1). Subsystem: 0xffff. Code: 0xffffffff."},
      {Make("StorageError", 10, 3, "disk gone", "s", 4000000000u),
       "StorageError occured at s(4000000000). Subsystem: 0xa. Code: 0x3. Description: disk gone."},
      {Error(nullptr), "Unspecified error without context."},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(c.error.what(), c.text);
    EXPECT_EQ(c.error.GetFullDescription(), c.text);
  }
}

TEST(QuentaError, ChainsJoinWithNewlineTabAndCodeChain) {
  Error rpc = Make("RpcError", 2, 1722, "", "ipc/rpcproxybase", 59);
  Error product = Make("ProductError", 4, 1002, "", "a", 1, &rpc);
  Error top = Make(nullptr, 0, 7, "outer", "b", 2, &product);
  // The short text stays with the newest record even when causes are linked.
  EXPECT_STREQ(top.what(), "Error occured at b(2). Subsystem: 0x0. Code: 0x7. Description: outer.");
  EXPECT_EQ(top.GetFullDescription(),
            std::string(top.what()) + "\n\t" + product.what() + "\n\t" + rpc.what());
  // Decimal here, unlike the hex of the texts: 4 and 1002 from product, then 2 and 1722 from rpc.
  EXPECT_EQ(product.GetCodeChain(), "B4X1002X2X1722X");
  EXPECT_EQ(Error(nullptr).GetCodeChain(), "B");
  // A cause without records leaves the chain at one record.
  Error lone = Make(nullptr, 0, 1, "", "c", 3, &static_cast<const Error&>(Error(nullptr)));
  EXPECT_EQ(lone.GetCodeChain(), "B0X1X");
}

TEST(QuentaError, CopiesShareTheChainAndOutliveTheOriginal) {
  auto original = std::make_unique<Error>(Make("X", 1, 2, "d", "f", 3));
  Error copy(*original);
  EXPECT_EQ(copy.record(), original->record());
  std::string text = original->what();
  // The text was copied first, because what() points into the error that is destroyed here.
  original.reset();
  EXPECT_EQ(copy.what(), text);
}

TEST(QuentaError, ReferenceCountIsSafeAcrossThreads) {
  Error base = Make("X", 1, 2, "", "f", 3);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Every thread copies the same base, so the shared count of its record goes up and down
    // concurrently; 8 threads of 20000 rounds make 160000 copies.
    threads.emplace_back([&base] {
      for (int i = 0; i < 20000; ++i) {
        Error copy(base);
        Error chained = Make(nullptr, 0, 1, "", "g", 4, &copy);
        // The new record (0, 1) comes before the shared one (1, 2). A failed ASSERT leaves only
        // this thread's lambda.
        ASSERT_EQ(chained.GetCodeChain(), "B0X1X1X2X");
      }
    });
  }
  for (auto& t : threads) t.join();
  // Chaining wrote its link into the new records only, so base still has a single one.
  EXPECT_EQ(base.GetCodeChain(), "B1X2X");
}

TEST(QuentaError, RaisingHelpers) {
  try {
    Quenta::ThrowError(9, 5, "report", "r", 10);
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Error occured at r(10). Subsystem: 0x9. Code: 0x5. Description: report.");
  }
  try {
    Quenta::RaiseError(3, "q", 11);
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Error occured at q(11). Subsystem: 0x0. Code: 0x3.");
  }
}

// Each raising helper puts its record in front of the cause's whole chain.
TEST(QuentaError, RaisingHelpersChainTheCause) {
  const Error cause = Make("RpcError", 2, 1722, "", "ipc/rpcproxybase", 59, nullptr);
  struct Case {
    // A plain function pointer is enough, since the lambdas capture nothing and get the cause as
    // an argument.
    void (*raise)(const Error*);
    const char* category;  // of the new record
    const char* chain;
    const char* what;
  };
  const Case cases[] = {
      {[](const Error* c) { Quenta::ThrowError(14, 3, "settings", "s", 5, c); }, "Error", "B14X3X2X1722X",
       "Error occured at s(5). Subsystem: 0xe. Code: 0x3. Description: settings."},
      {[](const Error* c) { Quenta::ThrowError(4, "plain", "p", 6, c); }, "Error", "B0X4X2X1722X",
       "Error occured at p(6). Subsystem: 0x0. Code: 0x4. Description: plain."},
      {[](const Error* c) { Quenta::RaiseError(5, "r", 7, c); }, nullptr, "B0X5X2X1722X",
       "Error occured at r(7). Subsystem: 0x0. Code: 0x5."},
  };
  for (const Case& c : cases) {
    try {
      c.raise(&cause);
      ADD_FAILURE() << "nothing thrown for " << c.chain;
    } catch (const Error& e) {
      EXPECT_EQ(e.GetCodeChain(), c.chain);
      EXPECT_STREQ(e.what(), c.what);
      EXPECT_EQ(e.GetFullDescription(), std::string(c.what) + "\n\t" + cause.what());
      ASSERT_NE(e.record(), nullptr);
      // Both kinds of text start with "Error", so only category() tells RaiseError's null from
      // ThrowError's literal.
      if (c.category) {
        EXPECT_STREQ(e.record()->category(), c.category);
      } else {
        EXPECT_EQ(e.record()->category(), nullptr);
      }
    }
  }
  // The cause is unchanged and still reads on its own.
  EXPECT_EQ(cause.GetCodeChain(), "B2X1722X");
}

// What a boundary answers and logs for each kind of exception.
TEST(QuentaError, CurrentErrorMapsEachKindToItsCodeAndText) {
  // The inner error is a temporary. Its address is valid until the end of this statement, and its
  // record lives on in the chain.
  const Error chained =
      Make("ProductError", 4, 102, "", "a", 1, &static_cast<const Error&>(Make("X", 1, 2, "", "f", 3)));
  struct Case {
    const char* kind;
    // Not a function pointer this time, because the first case captures chained.
    std::function<void()> raise;
    platform::HResult code;
    std::string text;
  };
  const Case cases[] = {
      {"an error", [&] { throw chained; }, platform::hresult::kFail, chained.GetFullDescription()},
      {"a cancellation", [] { throw Quenta::Cancelled(); }, platform::hresult::kAbort, "operation was canceled"},
      {"a cancellation with a text", [] { throw Quenta::Cancelled("source gone"); }, platform::hresult::kAbort,
       "source gone"},
      {"no memory", [] { throw std::bad_alloc(); }, platform::hresult::kOutOfMemory, "out of memory"},
      {"an automation error", [] { throw platform::oleaut::ComError(platform::hresult::kInvalidArg); },
       platform::hresult::kInvalidArg, platform::oleaut::ComError(platform::hresult::kInvalidArg).what()},
      {"a standard error", [] { throw std::runtime_error("bad input"); }, platform::hresult::kFail, "bad input"},
      {"no exception class", [] { throw 42; }, platform::hresult::kFail, "unknown error"},
  };
  for (const Case& c : cases) {
    try {
      c.raise();
      ADD_FAILURE() << c.kind << ": nothing thrown";
    } catch (...) {
      // Mapping leaves the exception in flight, so the same one can be mapped again and rethrown
      // below.
      const Quenta::CaughtError caught = Quenta::CurrentError();
      EXPECT_EQ(caught.code, c.code) << c.kind;
      EXPECT_EQ(caught.text, c.text) << c.kind;
      EXPECT_EQ(Quenta::CurrentErrorText(), c.text) << c.kind;
      try {
        // Rethrown to get a typed reference for ErrorText. The thrown int has none to offer and
        // ends in the empty handler.
        throw;
      } catch (const std::exception& e) {
        EXPECT_EQ(Quenta::ErrorText(e), c.text) << c.kind;
      } catch (...) {
      }
    }
  }
}

TEST(QuentaError, ACancellationIsAnErrorWithItsTextEverywhere) {
  const Quenta::Cancelled cancelled("event source was cancelled");
  // Read through the base class, so the checks hold only if Cancelled overrides these calls.
  const Error& error = cancelled;
  EXPECT_STREQ(error.what(), "event source was cancelled");
  EXPECT_EQ(error.GetFullDescription(), "event source was cancelled");
  EXPECT_EQ(error.HResult(), platform::hresult::kAbort);
  // Chained as a cause, it shows as a record of its own.
  const Error wrapped = Make("WorkingProcessError", 6, 7, "", "w", 1, &cancelled);
  // As a cause it contributes only its record, so the text comes back as a description with
  // Format's closing period, not bare as above.
  EXPECT_NE(wrapped.GetFullDescription().find("Description: event source was cancelled."), std::string::npos);
}
