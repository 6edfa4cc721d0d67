/*
 * Checks nesting, repeated impersonation and failures of ThreadImpersonation. The first test
 * changes the real identity and needs root; the second swaps in fake identity calls, so that it
 * can have a chosen uid refused. Both have to leave the thread without a token, since tests run on
 * the same thread share that state.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>

#include "quenta/util/impersonation.h"

using namespace Quenta::security;
using platform::security::Credentials;

namespace {
Token MakeToken(std::uint32_t uid) { return std::make_shared<const Credentials>(Credentials{uid, uid, {}}); }

// The uid that FakeFsuid refuses with EPERM; the failure test sets it before each step that has to
// fail.
std::uint32_t g_refused = 0xFFFFFFFEu;
int FakeFsuid(std::uint32_t uid) { return uid == g_refused ? EPERM : 0; }
int FakeOther(std::uint32_t) { return 0; }
int FakeGroups(const std::vector<std::uint32_t>&) { return 0; }
const platform::security::IdentityCalls kFake{&FakeFsuid, &FakeOther, &FakeGroups};
}  // namespace

TEST(ThreadImpersonation, NullTokenOutsideAndOwnIdentityAfterwards) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  EXPECT_EQ(GetCallingThreadToken(), nullptr);
  const Credentials own = platform::security::CurrentThreadIdentity();
  {
    ThreadImpersonation imp(MakeToken(1500));
    ASSERT_NE(GetCallingThreadToken(), nullptr);
    EXPECT_EQ(GetCallingThreadToken()->uid, 1500u);
    {
      // The service's own identity inside an impersonated call.
      ThreadImpersonation self(nullptr);
      EXPECT_EQ(GetCallingThreadToken(), nullptr);
      EXPECT_EQ(platform::security::CurrentThreadIdentity(), own);
    }
    // self had saved the 1500 token, so its end brings that one back and not the service's
    // identity.
    EXPECT_EQ(GetCallingThreadToken()->uid, 1500u);
    // Impersonating again keeps the first saved token.
    imp.Impersonate(MakeToken(1600));
    EXPECT_EQ(GetCallingThreadToken()->uid, 1600u);
  }
  // The second Impersonate did not overwrite the saved null token, so the thread ends with none
  // and not with 1500.
  EXPECT_EQ(GetCallingThreadToken(), nullptr);
  EXPECT_EQ(platform::security::CurrentThreadIdentity(), own);
}

TEST(ThreadImpersonation, FailuresAreRaised) {
  platform::security::SetIdentityCallsForTesting(&kFake);
  g_refused = 777;
  try {
    ThreadImpersonation imp(MakeToken(777));
    ADD_FAILURE() << "impersonation of a refused identity";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "failed to impersonate thread");
  }
  EXPECT_EQ(GetCallingThreadToken(), nullptr);

  const std::uint32_t own = platform::security::CurrentThreadIdentity().uid;
  {
    ThreadImpersonation imp(MakeToken(778));
    // Going back to the thread's own uid is now refused, so Revert has to raise. After that imp
    // has nothing saved, and its destructor does not abort the test.
    g_refused = own;
    try {
      imp.Revert();
      ADD_FAILURE() << "failed revert ignored";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "failed to revert thread impersonation");
    }
  }
  platform::security::SetIdentityCallsForTesting(nullptr);
  g_refused = 0xFFFFFFFEu;
  ASSERT_EQ(platform::security::SetThreadToken(nullptr), platform::status::kSuccess);
}
