/*
 * Tests how DownloadConfig turns task settings and host context into the updater's configuration:
 * sources, proxy, filters, folders and the errors for bad values. The fixture points the data and
 * configuration folders at a temporary directory through environment variables, so these must be
 * set before a config is used. Tests build settings with Bases and BasesContext, call
 * SetUpdaterConfiguration and compare public fields. Several tests configure one object
 * repeatedly, which also checks that old values are replaced. SettingsCode turns an expected
 * SettingsError into a number.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/testing/temp_dir.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "update_testing.h"
#include "wp/downloadconfig.h"
#include "wp/errors.h"

namespace Tarsk::WP {
namespace {

namespace fs = std::filesystem;
using Settings::UpdateSourceOptions;

std::wstring W(const fs::path& p) { return platform::text::FromUtf8(p.string()); }

// A data folder and a configuration folder of its own.
class DownloadConfigTest : public ::testing::Test {
 protected:
  // root_ is already constructed when this body runs, so its path can be used. Existing values of
  // the variables are overwritten.
  DownloadConfigTest() {
    ::setenv("NORVAHALDEAPPDATA", (root_.path() / "data").c_str(), 1);
    ::setenv("NORVA_CONFIG_DIR", (root_.path() / "etc").c_str(), 1);
    // Only the configuration folder is made. The data folder is just a path until a test writes
    // into it.
    fs::create_directories(root_.path() / "etc");
  }

  // Settings with the proxy on for the VR servers and off for custom sources. That is why the
  // expected lists have true for kind 2 and false for kind 3.
  static Settings::UpdateBasesSettings Bases(std::int32_t sourceType, bool fallback,
                                             std::vector<std::pair<std::wstring, bool>> customs = {}) {
    Settings::UpdateBasesSettings s;
    UpdateSourceOptions& o = s.CommonSettings.SourceOptions.value;
    o.SourceType = sourceType;
    o.UseVRServersWhenUnavailable = fallback;
    for (const auto& [url, enabled] : customs) o.CustomSources.push_back({url, enabled});
    s.CommonSettings.ConnectionOptions.value.UseProxyForVRServers = true;
    s.CommonSettings.ConnectionOptions.value.UseProxyForCustomSources = false;
    return s;
  }

  BL::DownloadBasesHostInfo BasesContext() const {
    BL::DownloadBasesHostInfo c;
    c.Common = {L"8.0.2.413", L"install-id", L""};
    // Ends with a slash on purpose: ExpandBasesFolder is expected to give the same path without
    // it.
    c.TargetText = W(root_.path() / "data" / "Bases" / "Temp" / "1") + L"/";
    return c;
  }

  // Flattens the source list into tuples, so one comparison checks kind, address, proxy flag and
  // order.
  static std::vector<std::tuple<int, std::wstring, bool>> Sources(const DownloadConfig& c) {
    std::vector<std::tuple<int, std::wstring, bool>> out;
    for (const auto& s : c.sourceList.sources()) out.emplace_back(s.kind, s.url, s.useProxy);
    return out;
  }

  platform::testing::TempDir root_{"dlconfig"};
};

// Gives the code of the SettingsError thrown by f, or 0 if f returns normally. Other exceptions
// pass through and fail the test.
template <class F>
std::uint32_t SettingsCode(F f) {
  try {
    f();
  } catch (const SettingsError& e) {
    return e.code();
  }
  return 0;
}

// Enabled custom sources keep their order, disabled ones are dropped, and the fallback comes last.
// Custom sources that are all disabled, with no fallback, give an empty list and no error.
TEST_F(DownloadConfigTest, SourcesFollowTheSourceTypeAndTheFallback) {
  using S = std::vector<std::tuple<int, std::wstring, bool>>;
  struct Case {
    Settings::UpdateBasesSettings settings;
    S expected;
  };
  const std::vector<Case> cases = {
      {Bases(1, true), S{{1, L"", false}, {2, L"", true}}},
      {Bases(1, false), S{{1, L"", false}}},
      {Bases(2, true), S{{2, L"", true}}},  // never a fallback of its own
      {Bases(3, true, {{L"http://a/", true}, {L"http://b/", false}, {L"/srv/c", true}}),
       S{{3, L"http://a/", false}, {3, L"/srv/c", false}, {2, L"", true}}},
      {Bases(3, false, {{L"http://b/", false}}), S{}},
  };
  for (const Case& c : cases) {
    // The null arguments are enough here, as these tests configure without running a task.
    DownloadConfig config(L"task", nullptr, nullptr, nullptr);
    config.SetUpdaterConfiguration(c.settings, BasesContext());
    EXPECT_EQ(Sources(config), c.expected);
  }
  DownloadConfig config(L"task", nullptr, nullptr, nullptr);
  // Source type 4 is not known and gives settings error 2.
  EXPECT_EQ(SettingsCode([&] { config.SetUpdaterConfiguration(Bases(4, true), BasesContext()); }), 2u);
}

// The first call finds no registry value and the second one does, on the same object. This shows
// that the setting is read at each SetUpdaterConfiguration and not remembered.
TEST_F(DownloadConfigTest, TheDefaultSourcesAreARegistrySettingEmptyUntilSet) {
  DownloadConfig config(L"task", nullptr, nullptr, nullptr);
  config.SetUpdaterConfiguration(Bases(2, false), BasesContext());
  EXPECT_TRUE(config.defaultSources.empty());
  // Named, when none is set, by the registry file of this configuration folder.
  EXPECT_EQ(config.defaultSourcesSetting,
            L"the default update sources in " + W(root_.path() / "etc" / "registry.txt"));
  platform::registry::Registry registry;
  ASSERT_TRUE(registry.CreateKey(std::wstring(L"HKEY_LOCAL_MACHINE\\") + kUpdateSourcesKey).ok());
  ASSERT_TRUE(registry
                  .SetValue(std::wstring(L"HKEY_LOCAL_MACHINE\\") + kUpdateSourcesKey, kUpdateSourcesValue,
                            platform::registry::Value::MultiString({L"https://mirror.example/norva/", L"/srv/updates"}))
                  .ok());
  config.SetUpdaterConfiguration(Bases(2, false), BasesContext());
  EXPECT_EQ(config.defaultSources, (std::vector<std::wstring>{L"https://mirror.example/norva/", L"/srv/updates"}));
  // The key file lies in the configuration folder, while the download folder lies under the data
  // folder and ends with the name given to the constructor.
  EXPECT_EQ(config.updatePublicKeyFile, W(root_.path() / "etc" / "update.pub"));
  EXPECT_EQ(config.downloadFolder, W(root_.path() / "data" / "Update" / "Cache" / "task"));
}

TEST_F(DownloadConfigTest, ProxySettingsAndTheDecryptedPassword) {
  // The password travels protected; the decryptor gives UTF-16LE bytes.
  int decrypted = 0;
  // Accepts only the single byte 0xAA, replaces it in place with the plain text and counts its
  // calls. For other input it returns false.
  auto decrypt = [&](std::vector<std::uint8_t>& bytes) {
    ++decrypted;
    if (bytes != std::vector<std::uint8_t>{0xAA}) return false;
    // Six bytes make three characters: 'p', 'w' and U+00E9, the last showing that the text is not
    // cut down to ASCII.
    bytes = {'p', 0, 'w', 0, 0xE9, 0};
    return true;
  };
  // One row gives the proxy usage, authentication type and stored password, then what the
  // configuration should hold.
  struct Case {
    std::int32_t usage, authType;
    std::vector<std::uint8_t> password;
    std::wstring address, user, expectedPassword;
    bool autoDetect;
    int method;
  };
  // The server, port and user are set in every row, yet the address is expected only for usage 2
  // and the user only for types 2 and 3. Usage 1 turns on detection instead. A password that is
  // missing or cannot be decrypted gives an empty one and no error.
  const std::vector<Case> cases = {
      {0, 0, {0xAA}, L"", L"", L"", false, VRUPD::kAuthNone},
      {1, 1, {0xAA}, L"", L"", L"", true, VRUPD::kAuthNtlm},
      {2, 2, {0xAA}, L"proxy.local", L"bob", L"pw\u00e9", false, VRUPD::kAuthBasic},
      {2, 3, {}, L"proxy.local", L"bob", L"", false, VRUPD::kAuthNtlmWithCredentials},  // stored empty: no password
      {2, 3, {0xBB}, L"proxy.local", L"bob", L"", false, VRUPD::kAuthNtlmWithCredentials},  // cannot be decrypted
  };
  for (const Case& c : cases) {
    auto s = Bases(2, false);
    auto& conn = s.CommonSettings.ConnectionOptions.value;
    conn.ProxyUsage = c.usage;
    conn.ProxyServer = L"proxy.local";
    conn.ProxyPort = 3128;
    conn.ProxyAuthType = c.authType;
    conn.ProxyAuthUser = L"bob";
    conn.ProxyAuthPassword = c.password;
    DownloadConfig config(L"task", nullptr, nullptr, nullptr, decrypt);
    config.SetUpdaterConfiguration(s, BasesContext());
    EXPECT_EQ(config.proxy.address, c.address);
    // Without an address the port is 0, although 3128 was set.
    EXPECT_EQ(config.proxy.port, c.address.empty() ? 0u : 3128u);
    EXPECT_EQ(config.proxy.autoDetect, c.autoDetect);
    EXPECT_EQ(config.proxy.credentials.userName, c.user);
    EXPECT_EQ(config.proxy.credentials.password, c.expectedPassword);
    EXPECT_EQ(config.proxy.authMethods, std::vector<int>{c.method});
  }
  // The third and fifth rows make the two calls. The first two rows use no credentials and the
  // fourth has no stored password, so the decryptor is not called for them. The check stands
  // before the configurations below, which share the same counter.
  EXPECT_EQ(decrypted, 2);
  // Neither proxy flag: no proxy at all.
  auto s = Bases(2, false);
  // Bases already leaves the flag for custom sources off, so with this one both are off and the
  // explicit proxy of usage 2 has to be ignored.
  s.CommonSettings.ConnectionOptions.value.UseProxyForVRServers = false;
  s.CommonSettings.ConnectionOptions.value.ProxyUsage = 2;
  DownloadConfig config(L"task", nullptr, nullptr, nullptr, decrypt);
  config.SetUpdaterConfiguration(s, BasesContext());
  EXPECT_TRUE(config.proxy.address.empty());
  EXPECT_TRUE(config.proxy.authMethods.empty());
  // Unknown values are settings errors 2.
  for (auto [usage, auth] : {std::pair{3, 0}, std::pair{2, 4}}) {
    // One value is wrong at a time: usage 3 with a valid type, then type 4 with a valid usage.
    auto bad = Bases(2, false);
    bad.CommonSettings.ConnectionOptions.value.ProxyUsage = usage;
    bad.CommonSettings.ConnectionOptions.value.ProxyAuthType = auth;
    EXPECT_EQ(SettingsCode([&] { config.SetUpdaterConfiguration(bad, BasesContext()); }), 2u) << usage << auth;
  }
}

TEST_F(DownloadConfigTest, BasesRunsTakeTheirComponentsAndTheirOwnFolder) {
  auto s = Bases(2, false);
  // This word is expected back as "<default>". The loop further down shows that an empty text and
  // "de" are passed on unchanged.
  s.CommonSettings.ConnectionOptions.value.PreferredCountry = L"default";
  DownloadConfig config(L"task", nullptr, nullptr, nullptr);
  config.SetUpdaterConfiguration(s, BasesContext());
  EXPECT_TRUE(config.updateBases);
  EXPECT_FALSE(config.updateModules);
  EXPECT_EQ(config.updateFilter.components, (std::vector<std::wstring>{L"RT", L"Updater", L"KDB", L"EMU"}));
  EXPECT_EQ(config.updateFilter.instructionSets, (std::vector<std::wstring>{L"kernel:i386", L"user:i386"}));
  ASSERT_EQ(config.updateFilter.osTexts.size(), 1u);
  // Tests for a prefix only, since the rest of the text is not fixed by this test.
  EXPECT_EQ(config.updateFilter.osTexts[0].rfind(L"Linux-", 0), 0u);
  EXPECT_EQ(config.preferredCountry, L"<default>");
  EXPECT_EQ(config.identityText, L"8.0.2.413");
  // The install id is given to the updater as a checksum, not as text.
  EXPECT_EQ(config.identityNumber, TextCrc32(L"install-id"));
  EXPECT_EQ(config.identityText2, L"");
  {
    // The context's element "4" is the updater's second identity text.
    auto identified = BasesContext();
    identified.Common.IdentityText2 = L"second identity";
    DownloadConfig other(L"task", nullptr, nullptr, nullptr);
    other.SetUpdaterConfiguration(s, identified);
    EXPECT_EQ(other.identityText2, L"second identity");
  }
  EXPECT_EQ(config.ExpandBasesFolder(), W(root_.path() / "data" / "Bases" / "Temp" / "1"));
  for (const wchar_t* country : {L"", L"de"}) {
    s.CommonSettings.ConnectionOptions.value.PreferredCountry = country;
    config.SetUpdaterConfiguration(s, BasesContext());
    EXPECT_EQ(config.preferredCountry, country);
  }
  // Never the bases in use, never no folder.
  for (const std::wstring& target : {std::wstring(), W(root_.path() / "data" / "Bases" / "Current"),
                                    W(root_.path() / "data" / "Bases" / "Current") + L"/"}) {
    // An empty target and the folder of the current bases both give error 1. The form with a
    // trailing slash is tried too, so comparing the plain text alone would not be enough.
    auto context = BasesContext();
    context.TargetText = target;
    EXPECT_EQ(SettingsCode([&] { config.SetUpdaterConfiguration(s, context); }), 1u);
  }
}

// Module runs take their filter from the context: the version as application, the platform as
// system name and the language as code.
TEST_F(DownloadConfigTest, ModuleRunsTakeTheActionPlatformAndProductCode) {
  Settings::UpdateComponentsSettings s;
  s.CommonSettings.SourceOptions.value.SourceType = 2;
  s.Action = 2;
  BL::DownloadComponentsHostInfo c;
  c.Common = {L"8.0.2.413", L"id", L""};
  c.TargetText = L"/data/Patches/Temp/1/";
  c.Platform = 2;
  c.InstallLanguage = 1033;
  DownloadConfig config(L"task", nullptr, nullptr, nullptr);
  config.SetUpdaterConfiguration(s, c);
  EXPECT_TRUE(config.updateModules);
  EXPECT_EQ(config.updateFilter.components, (std::vector<std::wstring>{L"RT", L"Updater", L"NORVA8HALDE"}));
  EXPECT_EQ(config.updateFilter.applications, std::vector<std::wstring>{L"8.0.2.413"});
  ASSERT_EQ(config.updateFilter.os.size(), 1u);
  EXPECT_EQ(config.updateFilter.os[0].name, L"Win64");
  // 1033 is 0x409, written with four hexadecimal digits as 0x0409.
  EXPECT_EQ(config.updateFilter.codes, std::vector<std::wstring>{L"0x0409"});
  EXPECT_TRUE(config.updateFilter.codesInUse);
  // Configures the same object again: language 0 must leave no code behind from the run before,
  // and platform 1 must replace Win64.
  c.InstallLanguage = 0;
  c.Platform = 1;
  config.SetUpdaterConfiguration(s, c);
  EXPECT_TRUE(config.updateFilter.codes.empty());
  EXPECT_EQ(config.updateFilter.os[0].name, L"Win32");
  // Each row has one bad field and sets the others to valid values, because s and c are reused. An
  // unknown action or platform gives 2, and a version that is not a number gives 255.
  struct Bad {
    std::int32_t action, platform;
    std::wstring build;
    std::uint32_t code;
  };
  for (const Bad& b : {Bad{3, 1, L"8.0.2.413", 2}, Bad{1, 3, L"8.0.2.413", 2}, Bad{1, 1, L"eight", 255}}) {
    s.Action = b.action;
    c.Platform = b.platform;
    c.Common.ProductVersion = b.build;
    EXPECT_EQ(SettingsCode([&] { config.SetUpdaterConfiguration(s, c); }), b.code);
  }
}

// Modes 1 to 3 have fixed component lists and are complete at once. Mode 4 stays incomplete until
// Complete reads its list from a file.
TEST_F(DownloadConfigTest, RetranslationModesAndTheListFromRetrDat) {
  Settings::RetranslateUpdatesSettings s;
  s.CommonSettings.SourceOptions.value.SourceType = 2;
  s.RetranslationFolder = std::wstring(L"/srv/retranslated");
  struct Case {
    std::int32_t mode;
    bool bases, modules, complete;
    std::vector<std::wstring> components;
  };
  // The list of mode 3 joins those of modes 1 and 2, with the shared RT and Updater named once.
  const std::vector<Case> cases = {
      {1, true, false, true, {L"RT", L"Updater", L"KDB", L"EMU"}},
      {2, false, true, true, {L"RT", L"Updater", L"NORVA8HALDE"}},
      {3, true, true, true, {L"RT", L"Updater", L"KDB", L"EMU", L"NORVA8HALDE"}},
      {4, true, true, false, {}},
  };
  for (const Case& c : cases) {
    s.RetranslationMode = c.mode;
    DownloadConfig config(L"task", nullptr, nullptr, nullptr);
    config.SetUpdaterConfiguration(s, BL::RetranslateHostInfo{});
    // A retranslation sets its own flags and must leave those of the ordinary updates off.
    EXPECT_FALSE(config.updateBases || config.updateModules);
    EXPECT_EQ(config.retranslateBases, c.bases) << c.mode;
    EXPECT_EQ(config.retranslateModules, c.modules) << c.mode;
    EXPECT_EQ(config.IsComplete(), c.complete) << c.mode;
    EXPECT_EQ(config.retranslationFilter.components, c.components) << c.mode;
    // Instruction sets are filtered only where bases are retranslated with a fixed list, so in
    // mode 4 this is still off.
    EXPECT_EQ(config.retranslationFilter.instructionSetsInUse, c.mode == 1 || c.mode == 3) << c.mode;
    EXPECT_EQ(config.retranslationFolder, L"/srv/retranslated");
  }
  s.RetranslationMode = 5;
  DownloadConfig config(L"task", nullptr, nullptr, nullptr);
  EXPECT_EQ(SettingsCode([&] { config.SetUpdaterConfiguration(s, BL::RetranslateHostInfo{}); }), 2u);

  // Mode 4: the list comes from "retr.dat" of the installed set.
  s.RetranslationMode = 4;
  config.SetUpdaterConfiguration(s, BL::RetranslateHostInfo{});
  // Returns the error text of Complete, or an empty string when it succeeds. An unexpected success
  // therefore fails the searches below.
  auto failure = [&] {
    try {
      config.Complete();
    } catch (const WorkingProcessError& e) {
      return e.GetFullDescription();
    }
    return std::string();
  };
  // Complete is tried in three states on one object: with no index and no file, with an index and
  // an empty file, and with the file as the index describes it. A failed attempt must not keep a
  // later one from succeeding.
  EXPECT_NE(failure().find("retr.dat not found"), std::string::npos);
  const fs::path updater = root_.path() / "data" / "Update";
  platform::testing::WriteFile(updater / "index" / "upindex.xml",
                            platform::testing::IndexText({{"RT", "retr.dat", "common", "%DataFolder%", "KDB\n", 4, ""}}));
  platform::testing::WriteFile(updater / "retr.dat", "");
  EXPECT_NE(failure().find("failed to read retr.dat"), std::string::npos);
  platform::testing::WriteFile(updater / "retr.dat", "KDB\n");
  config.Complete();
  EXPECT_TRUE(config.IsComplete());
  // KDB comes from the file. RETR does not stand in it and is added by Complete.
  EXPECT_EQ(config.retranslationFilter.components, (std::vector<std::wstring>{L"KDB", L"RETR"}));
  EXPECT_TRUE(config.retranslationFilter.componentsInUse);
}

TEST(TextCrc32, StartsFromZeroAndComplements) {
  // With no input the start value 0 is just complemented, which gives all ones. The common CRC-32
  // starts from all ones and gives 0 here, so it cannot be put in its place.
  EXPECT_EQ(TextCrc32(L""), 0xFFFFFFFFu);
  EXPECT_NE(TextCrc32(L"a"), TextCrc32(L"b"));
}

}  // namespace
}  // namespace Tarsk::WP
