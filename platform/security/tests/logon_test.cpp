#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "platform/testing/files.h"
#include "platform/testing/local_account.h"
#include "platform/security/logon.h"

using namespace platform;
using namespace platform::security;
using platform::testing::CommandOutput;
using platform::testing::LocalAccount;

namespace {

SecretBytes Secret(const std::string& text) {
  SecretBytes s;
  s.Append(text.data(), text.size());
  return s;
}

TEST(SecretBytes, GrowsAndClearsWithoutLeavingTheOldBuffer) {
  SecretBytes s;
  s.Append("abc", 3);
  const std::uint8_t* first = s.data();
  std::string more(1000, 'x');
  s.Append(more.data(), more.size());
  ASSERT_EQ(s.size(), 1003u);
  EXPECT_EQ(std::memcmp(s.data(), "abcx", 4), 0);
  EXPECT_NE(s.data(), first);
  s.Clear();
  EXPECT_EQ(s.size(), 0u);
}

TEST(LogonUser, ChecksThePasswordAndTheAccountThroughPam) {
  if (const std::string why = LocalAccount::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  const std::string password = "Pa55 w0rd;";
  LocalAccount account("u", password);
  ASSERT_NE(account.uid(), 0xFFFFFFFFu) << "the test account was not made";

  Token token;
  std::chrono::microseconds delay{-1};
  ASSERT_EQ(LogonUser(account.name(), Secret(password), token, &delay), status::kSuccess);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->uid, account.uid());
  EXPECT_EQ(delay.count(), 0) << "a success tells no delay";

  // Asked for it, LogonUser tells the wait PAM wants after a failure (about
  // 2 s from Debian's pam_unix) instead of spending it: a server answers
  // later without holding a thread. Failures PAM never sees tell none.
  struct Case {
    const char* what;
    std::string user;
    std::string password;
    Status expected;
    bool reaches_pam;
  } cases[] = {
      {"wrong password", account.name(), "wrong", status::kLogonFailure, true},
      {"unknown user", account.name() + "x", password, status::kLogonFailure, true},
      {"password with a zero byte", account.name(), password + std::string(1, '\0') + "x", status::kLogonFailure,
       false},
      {"no user", "", password, status::kLogonFailure, false},
  };
  for (const auto& c : cases) {
    Token none;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(LogonUser(c.user, Secret(c.password), none, &delay), c.expected) << c.what;
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(none) << c.what;
    if (c.reaches_pam) {
      EXPECT_GT(delay.count(), 0) << c.what;
      EXPECT_LT(took, delay) << c.what << ": PAM's delay was spent in the call";
    } else {
      EXPECT_EQ(delay.count(), 0) << c.what;
    }
  }

  // Accounts that may not be used now: told apart from a wrong password.
  CommandOutput("passwd -e " + account.name());
  EXPECT_EQ(LogonUser(account.name(), Secret(password), token), status::kPasswordMustChange);
  CommandOutput("chage -d 99999 -E 0 " + account.name());
  const Status expired = LogonUser(account.name(), Secret(password), token);
  // Which of the two depends on the system's PAM rules (Debian's deny what
  // pam_unix does not accept).
  EXPECT_TRUE(expired == status::kAccountExpired || expired == status::kAccountRestriction) << expired;
  // A locked password no longer matches.
  CommandOutput("chage -E -1 " + account.name() + "; usermod -L " + account.name());
  EXPECT_EQ(LogonUser(account.name(), Secret(password), token), status::kLogonFailure);
}

}  // namespace
