/*
 * Checks the texts, codes, cause chains and class relations of the product and system error types,
 * and how an error becomes a result code or an exit status at the edge of a program. The earlier
 * tests build or throw one error and compare its exact text, so a change of wording or number
 * format fails here. The later ones throw in a try block and ask CurrentError or
 * ExitStatusOfCurrentError from inside the handler, since both work on the exception being
 * handled. An error may point to another as its cause, and the code chain and full description
 * then follow that link.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "platform/testing/log_capture.h"
#include "tool/error.h"

TEST(ProductErrors, TextsAndTypes) {
  Tarsk::ProductError p(1002, "dir/unit", 57);
  // The source line is printed in decimal, the subsystem and code in hexadecimal without padding:
  // 1002 is 0x3ea.
  EXPECT_STREQ(p.what(), "ProductError occured at dir/unit(57). Subsystem: 0x4. Code: 0x3ea.");
  Tarsk::ProductError negative(-1, "f", 1);
  // A negative code is kept as its unsigned 32-bit pattern, so -1 becomes 4294967295, which the
  // chain prints in decimal.
  EXPECT_EQ(negative.code(), 0xffffffffu);
  EXPECT_EQ(negative.GetCodeChain(), "B4X4294967295X");

  Tarsk::RpcError rpc(1722, "ipc/rpcproxybase", 59);
  EXPECT_STREQ(rpc.what(), "RpcError occured at ipc/rpcproxybase(59). Subsystem: 0x2. Code: 0x6ba.");
  Tarsk::ProductError chained(1002, "a", 2, &rpc);
  // After the leading B, subsystem and code follow in decimal with an X behind each, outermost
  // error first: 4 and 1002 for the product error, then 2 and 1722 for its cause.
  EXPECT_EQ(chained.GetCodeChain(), "B4X1002X2X1722X");

  Tarsk::Win32Error win(0x80070005u, "w", 3);
  EXPECT_STREQ(win.what(), "Win32Error occured at w(3). Subsystem: 0x1. Code: 0x80070005.");

  using NoSuchSection = Tarsk::ProductErrorImpl<504>;
  try {
    // The template argument supplies the code, so the constructor takes just the source and its
    // line.
    throw NoSuchSection("settings/x", 9);
  } catch (const Tarsk::ProductError& e) {
    EXPECT_EQ(e.code(), 504u);
  }
  EXPECT_THROW(Tarsk::ThrowRpcError(1727, "f", 1), Tarsk::RpcError);
}

TEST(LastError, Text) {
  winapi::last_error e(5, 469, "dir/wrapper");
  EXPECT_STREQ(e.what(), "winapi error occured at source dir/wrapper(469): error code 5");
  // Here the sign survives in the text, unlike in ProductError, where -1 reads as 4294967295.
  EXPECT_STREQ(winapi::last_error(-2, 1, "f").what(), "winapi error occured at source f(1): error code -2");
  try {
    winapi::throw_last_error(-5, 12, "src/z.cpp");
    ADD_FAILURE();
  } catch (const winapi::last_error& x) {
    EXPECT_STREQ(x.what(), "winapi error occured at source src/z.cpp(12): error code -5");
    EXPECT_EQ(x.code(), -5);
    EXPECT_EQ(x.line(), 12);
  }
}

namespace {
// A product-side error family with a base of its own, as the modules declare them.
class StorageError : public Tarsk::ProductError {
 public:
  using Tarsk::ProductError::ProductError;
};
using StorageFull = Tarsk::ProductErrorImpl<12, StorageError>;
}  // namespace

TEST(ProductErrors, DescriptionCauseAndDerivedBases) {
  Tarsk::RpcError rpc(1722, "ipc/rpcproxybase", 59);
  Tarsk::ProductError described(101, "no such task type", "settings/factory", 40, &rpc);
  EXPECT_STREQ(described.what(),
               "ProductError occured at settings/factory(40). Subsystem: 0x4. Code: 0x65. Description: no such task type.");
  // The cause stays out of what(); only the full description adds it, after a newline and a tab.
  EXPECT_EQ(described.GetFullDescription(), std::string(described.what()) + "\n\t" + rpc.what());
  EXPECT_EQ(described.GetCodeChain(), "B4X101X2X1722X");

  try {
    throw StorageFull("storages/x", 3, &described);
  } catch (const StorageError& e) {
    // Code 12 comes from the template argument and subsystem 4 from the base. The chain passes
    // through two causes, 12 to 101 to 1722.
    EXPECT_EQ(e.code(), 12u);
    EXPECT_EQ(e.subsystem(), 4);
    EXPECT_EQ(e.GetCodeChain(), "B4X12X4X101X2X1722X");
  }
  static_assert(std::is_base_of_v<Tarsk::BasicError, StorageFull>);
  static_assert(std::is_base_of_v<Quenta::Error, Tarsk::Win32Error>);
  // A failed system call is an error of the process but no product error: a
  // catch of BasicError ahead of one of last_error leaves it to the latter.
  static_assert(std::is_base_of_v<Quenta::Error, winapi::last_error>);
  static_assert(!std::is_base_of_v<Tarsk::BasicError, winapi::last_error>);
}

// Every product-side error is a Quenta::Error; a boundary answers each with
// its result code and logs its whole text.
TEST(ProductErrors, BoundaryCodesAndTexts) {
  const Tarsk::RpcError rpc(1722, "ipc/rpcproxybase", 59);
  const Tarsk::ProductError product(102, "bl/tasks", 7, &rpc);
  struct Case {
    const char* kind;
    // A plain function pointer, so the lambdas cannot capture; the product error with its cause
    // reaches them as the parameter.
    void (*raise)(const Tarsk::ProductError&);
    // A product error answers with kFail and not with its own 102. A system code is placed in
    // 0x80070000, so 5 gives 0x80070005 and 1722, which is 0x6BA, gives 0x800706BA; 0x8007000E
    // already has that form and is kept.
    platform::HResult code;
    std::string text;
  };
  const Case cases[] = {
      {"product error", [](const Tarsk::ProductError& p) { throw p; }, platform::hresult::kFail,
       product.GetFullDescription()},
      {"system error", [](const Tarsk::ProductError&) { throw Tarsk::Win32Error(5, "w", 3); },
       static_cast<platform::HResult>(0x80070005u), Tarsk::Win32Error(5, "w", 3).what()},
      {"system error already an HRESULT",
       [](const Tarsk::ProductError&) { throw Tarsk::Win32Error(0x8007000Eu, "w", 3); },
       static_cast<platform::HResult>(0x8007000Eu), Tarsk::Win32Error(0x8007000Eu, "w", 3).what()},
      {"RPC status", [](const Tarsk::ProductError&) { Tarsk::ThrowRpcError(1722, "ipc/rpcproxybase", 59); },
       static_cast<platform::HResult>(0x800706BAu), rpc.what()},
      {"failed system call", [](const Tarsk::ProductError&) { winapi::throw_last_error(2, 469, "dir/wrapper"); },
       static_cast<platform::HResult>(0x80070002u), "winapi error occured at source dir/wrapper(469): error code 2"},
  };
  for (const Case& c : cases) {
    try {
      c.raise(product);
      ADD_FAILURE() << c.kind << ": nothing thrown";
    } catch (const Quenta::Error&) {
      const Quenta::CaughtError caught = Quenta::CurrentError();
      EXPECT_EQ(caught.code, c.code) << c.kind;
      EXPECT_EQ(caught.text, c.text) << c.kind;
    }
  }
}

// What a program's main makes of an error escaping it: the exit status of
// the error's code (the low byte the system keeps, never 0 for a failure),
// and one log line with the error's text.
TEST(ExitStatusOfCurrentError, GivesTheErrorsCodeAndLogsItsText) {
  const std::pair<std::function<void()>, std::pair<int, const char*>> cases[] = {
      {[] { throw Quenta::Cancelled("stopping"); }, {4, "stopping"}},          // E_ABORT
      {[] { throw std::runtime_error("no socket"); }, {5, "no socket"}},       // E_FAIL
      {[] { throw 4; }, {5, "unknown error"}},                                 // E_FAIL
      {[] { throw Tarsk::Win32Error(1792, "w", 3); }, {1, "Win32Error"}},      // 0x80070700: low byte 0
  };
  for (const auto& [raise, expected] : cases) {
    SCOPED_TRACE(expected.second);
    // A new capture per case, so that text logged by an earlier one cannot satisfy the search
    // below.
    const platform::testing::LogCapture log;
    logging::logger logger = logging::log_manager::default_manager().get_logger("tool");
    // No case expects 0, so a case that threw nothing would fail the comparison.
    int status = 0;
    try {
      raise();
    } catch (...) {
      status = Tarsk::ExitStatusOfCurrentError(logger, "prog");
    }
    EXPECT_EQ(status, expected.first);
    // The start of the text is enough here, which is why the Win32Error case gives just the type
    // name.
    EXPECT_NE(log.Text().find(std::string("prog: ") + expected.second), std::string::npos) << log.Text();
  }
}
