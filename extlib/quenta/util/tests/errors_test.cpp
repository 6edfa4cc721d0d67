#include "quenta/util/errors.h"

#include <gtest/gtest.h>

// A system failure is an error of the product like any other: a catch of
// Quenta::Error sees it, a boundary answers its HRESULT and logs its own text.
TEST(Win32Exception, IsAnErrorWithItsTextAndTheCodesHResult) {
  try {
    error::throw_win32exception(2, "util/path", 41);
    ADD_FAILURE() << "nothing thrown";
  } catch (const Quenta::Error& e) {
    const char* text = "winapi error occured at source util/path(41): error code 2";
    EXPECT_STREQ(e.what(), text);
    EXPECT_EQ(e.GetFullDescription(), text);
    EXPECT_EQ(e.code(), 2u);
    EXPECT_EQ(e.subsystem(), 1);
    const Quenta::CaughtError caught = Quenta::CurrentError();
    EXPECT_EQ(caught.code, static_cast<platform::HResult>(0x80070002u));
    EXPECT_EQ(caught.text, text);
  }
}
