/*
 * Tests the service's system helpers against the machine they run on: the module folder, system
 * information, process counts, the service logger and account logon. The logon test creates a
 * local account, encodes its password with Utf16 and passes both to LogonAccount, first in forms
 * that must succeed and then with passwords that must be refused.
 */
#include "tarsk/bl/system_helpers.h"

#include <gtest/gtest.h>

namespace {

TEST(SystemHelpers, ModuleFolderSystemInfoAndProcessCounts) {
  // The starting text has no slash in front, so the checks below show that the call replaced it.
  std::wstring folder = L"unchanged";
  ASSERT_TRUE(Tarsk::GetModuleFolder(nullptr, folder));
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.front(), L'/');
  EXPECT_EQ(folder.back(), L'/');

  const Tarsk::SystemInfo info;
  EXPECT_TRUE(info.valid);
  EXPECT_GE(info.processors, 1u);
  EXPECT_EQ(info.systemName, L"Linux");
  EXPECT_FALSE(info.machine.empty());

  // The counts are steps, not proportions: 3 processors give 2 processes and 16 give 4.
  EXPECT_EQ(Tarsk::BL::GetAutoScalabilityProcessCount(), info.processors >= 4 ? 4u : 2u);
  EXPECT_EQ(Tarsk::BL::GetAutoScalabilityRtpProcessCount(), info.processors >= 2 ? 2u : 1u);
  EXPECT_EQ(Tarsk::BL::GetServiceLogger().name(), "bl");
  EXPECT_EQ(Tarsk::BL::GetServiceLogger(), Tarsk::BL::GetServiceLogger());
}

}  // namespace

#include "platform/testing/local_account.h"
#include "platform/text.h"

namespace {

// The UTF-16LE units of `text`, as settings keep a password.
std::vector<std::uint8_t> Utf16(const std::u16string& text) {
  // The low byte goes first: 0x20AC becomes AC 20. A character beyond 16 bits is already two units
  // in the string and gives four bytes.
  std::vector<std::uint8_t> bytes;
  for (char16_t u : text) {
    bytes.push_back(static_cast<std::uint8_t>(u & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return bytes;
}

TEST(LogonAccount, LogsOnLocalAccountsByEveryFormOfTheirName) {
  using platform::testing::LocalAccount;
  if (const std::string why = LocalAccount::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  // A password beyond ASCII: its UTF-16 units reach PAM as UTF-8.
  LocalAccount account("l", "P\xC3\xA4ss w\xE2\x82\xAC\xF0\x9F\x94\x91");
  ASSERT_NE(account.uid(), 0xFFFFFFFFu);
  const std::u16string password = u"P\u00e4ss w\u20ac\U0001F511";
  const std::wstring name = platform::text::FromUtf8(account.name());

  for (const std::wstring& form : {name, L".\\" + name, L"\\" + name}) {
    platform::security::Token token;
    // Starts as neither success nor a real result, so the 0 expected below must come from the
    // call.
    platform::Status error = -1;
    // One closing zero unit is accepted, unlike the zero inside the password refused below.
    auto terminated = Utf16(password + u'\0');
    EXPECT_TRUE(Tarsk::LogonAccount(token, form, terminated, &error)) << platform::text::ToUtf8(form);
    EXPECT_EQ(error, 0);
    ASSERT_TRUE(token);
    EXPECT_EQ(token->uid, account.uid());
  }
  struct Case {
    const char* what;
    std::wstring account;
    std::vector<std::uint8_t> password;
  } cases[] = {
      {"wrong password", name, Utf16(u"P\u00e4ss w\u20ac")},
      {"a lone surrogate", name, Utf16(std::u16string(u"P\u00e4ss") + char16_t(0xD800))},
      {"an odd number of bytes", name, {0x50, 0x00, 0x61}},
      {"a zero inside", name, Utf16(std::u16string(u"P\0ss", 4))},
  };
  for (const auto& c : cases) {
    platform::security::Token token;
    platform::Status error = 0;
    EXPECT_FALSE(Tarsk::LogonAccount(token, c.account, c.password, &error)) << c.what;
    EXPECT_EQ(error, platform::status::kLogonFailure) << c.what;
    EXPECT_FALSE(token) << c.what;
  }
}

}  // namespace
