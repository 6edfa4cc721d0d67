/*
 * Checks environment expansion, narrow conversion, and the text and codes of win32exception. The
 * expansion table relies on three variables that the test sets or clears first, so the result does
 * not depend on the caller's environment.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include "quenta/error.h"
#include "quenta/util/errors.h"
#include "quenta/util/text.h"

using namespace Quenta::text;

TEST(ExpandEnvironment, VariablesAndWhatStays) {
  ::setenv("NORVA_T_DATA", "/var/lib/norva", 1);
  ::setenv("NORVA_T_EMPTY", "", 1);
  ::unsetenv("NORVA_T_UNDEFINED");
  // In the fourth row the undefined name stays without its closing '%', which then opens
  // NORVA_T_DATA. "%%" stays because an empty name is not looked up.
  struct Case {
    const wchar_t* in;
    const wchar_t* out;
  } cases[] = {
      {L"%NORVA_T_DATA%/Data/", L"/var/lib/norva/Data/"},
      {L"a%NORVA_T_EMPTY%b", L"ab"},
      {L"%NORVA_T_UNDEFINED%/x", L"%NORVA_T_UNDEFINED%/x"},
      {L"%NORVA_T_UNDEFINED%NORVA_T_DATA%", L"%NORVA_T_UNDEFINED/var/lib/norva"},
      {L"100%", L"100%"},
      {L"%%", L"%%"},
      {L"no variables", L"no variables"},
      {L"", L""},
      {L"%NORVA_T_DATA%%NORVA_T_DATA%", L"/var/lib/norva/var/lib/norva"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_environment(c.in), c.out) << c.in;
}

TEST(ToNarrow, ConvertsOrRaisesTheNamedErrors) {
  // U+00E4 becomes the two bytes C3 A4.
  EXPECT_EQ(to_narrow(L"K\u00e4se"), "K\xc3\xa4se");
  EXPECT_EQ(to_narrow(static_cast<const wchar_t*>(nullptr)), "");
  // A lone surrogate has no UTF-8 form, so both overloads have to fail.
  const std::wstring bad(1, static_cast<wchar_t>(0xD800));
  try {
    to_narrow(bad.c_str());
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "conv_to_char called wcstombs() and failed.");
  }
  try {
    to_narrow(bad);
    ADD_FAILURE();
  } catch (const Quenta::Error& e) {
    EXPECT_EQ(e.record()->description(), "conv_to_char called WideCharToMultiByte() and failed.");
    EXPECT_STREQ(e.record()->category(), "Error");
  }
}

TEST(Win32Exception, TextAndErrnoCodes) {
  error::win32exception e(5, 42, "src/x.cpp");
  EXPECT_STREQ(e.what(), "winapi error occured at source src/x.cpp(42): error code 5");
  // The largest code shows the unsigned print; as a signed number it would read -1.
  EXPECT_STREQ(error::win32exception(0xFFFFFFFFu, 1, "f").what(),
               "winapi error occured at source f(1): error code 4294967295");
  try {
    // Here the file comes before the line, the reverse of the constructor above.
    error::throw_win32exception(6, "src/y.cpp", 9);
    ADD_FAILURE();
  } catch (const error::win32exception& x) {
    EXPECT_STREQ(x.what(), "winapi error occured at source src/y.cpp(9): error code 6");
    EXPECT_EQ(x.line(), 9u);
  }
  // errno values reach callers as the codes they test.
  struct Case {
    int err;
    std::uint32_t code;
  } cases[] = {{ENOENT, 2}, {EACCES, 5}, {EPERM, 5}, {EEXIST, 183}, {ENOSPC, 112}};
  // EACCES and EPERM both map to 5, so the errno value cannot be recovered from the code.
  for (const auto& c : cases) {
    try {
      error::throw_errno(c.err, 7, "f");
    } catch (const error::win32exception& x) {
      EXPECT_EQ(x.code(), c.code) << c.err;
    }
  }
}
