/*
 * Checks the errno-to-status table, the hresult helpers and Uuid creation. Expected statuses are
 * written out as plain numbers, so a changed mapping fails here and prints the errno concerned.
 */
#include <cerrno>
#include <set>

#include <gtest/gtest.h>

#include "platform/types.h"

using namespace platform;

TEST(StatusFromErrno, MapsTheCodesCallersTest) {
  struct Case { int err; Status status; };
  const Case cases[] = {
      {0, 0},       {ENOENT, 2},   {ENOTDIR, 3},  {EACCES, 5},   {EPERM, 5},
      {EEXIST, 183}, {EINVAL, 87}, {ENOSPC, 112}, {ENOMEM, 8},   {ECONNREFUSED, 1722},
  };
  for (const auto& c : cases) EXPECT_EQ(StatusFromErrno(c.err), c.status) << c.err;
}

TEST(HResult, FromWin32AndTests) {
  EXPECT_EQ(hresult::FromWin32(5), hresult::kAccessDenied);
  EXPECT_EQ(hresult::FromWin32(0), hresult::kOk);
  EXPECT_TRUE(hresult::Failed(hresult::kFail));
  EXPECT_TRUE(hresult::Succeeded(hresult::kFalse));
}

TEST(Uuid, CreateGivesDistinctVersion4Values) {
  std::set<Uuid> seen;
  for (int i = 0; i < 1000; ++i) {
    Uuid u = Uuid::Create();
    EXPECT_EQ(u.Data3 >> 12, 4);
    // The mask keeps the two variant bits, so the byte must lie in 0x80 to 0xBF.
    EXPECT_EQ(u.Data4[0] & 0xC0, 0x80);
    EXPECT_TRUE(seen.insert(u).second);
  }
  EXPECT_TRUE(Uuid{}.IsNil());
}
