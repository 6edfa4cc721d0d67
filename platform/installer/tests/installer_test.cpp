/*
 * Checks the manifest reader on text in memory, on a real file and on single dates. The parsing
 * tests cover a full manifest and a table of broken ones, where both the reported line and the
 * untouched product count. The file test goes through Read, first with no file in the temporary
 * folder and then with one written there.
 */
#include "platform/installer.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/testing/temp_dir.h"

namespace inst = platform::installer;

namespace {

TEST(InstallManifest, ReadsVersionDateFeaturesAndPatches) {
  inst::Product product;
  std::string error;
  // The sample also covers the line rules: a comment ending in CR LF, an empty line, a two-byte
  // UTF-8 character, and a last entry without a newline whose three trailing fields are blank.
  ASSERT_TRUE(inst::Parse("# written by the install script\r\n"
                          "ProductName=Velmor Anti-Virus\n"
                          "VersionString=8.0.0.512\n"
                          "InstallDate=20261214\n"
                          "\n"
                          "Feature=Oas:3\n"
                          "Feature=ScriptChecker:2\n"
                          "Feature=Ods:4\n"
                          "Patch={A1}|20261220|Fix \xC3\xA4|https://x/\n"
                          "Patch={B2}|||",
                          product, error))
      << error;
  EXPECT_EQ(product.name, L"Velmor Anti-Virus");
  EXPECT_EQ(product.version, L"8.0.0.512");
  EXPECT_EQ(product.installDate, L"20261214");
  EXPECT_TRUE(product.IsInstalled(L"Oas"));
  EXPECT_TRUE(product.IsInstalled(L"Ods"));
  EXPECT_FALSE(product.IsInstalled(L"ScriptChecker")) << "absent";
  EXPECT_FALSE(product.IsInstalled(L"HostBlocker")) << "not named";
  EXPECT_EQ(product.FeatureState(L"oas"), inst::kUnknown) << "names compare exactly";
  ASSERT_EQ(product.patches.size(), 2u);
  EXPECT_EQ(product.patches[0], (inst::Patch{L"{A1}", L"20261220", L"Fix \u00e4", L"https://x/"}));
  EXPECT_EQ(product.patches[1], (inst::Patch{L"{B2}", L"", L"", L""}));
}

TEST(InstallManifest, ALineThatDoesNotReadLeavesTheProductAsItWas) {
  const struct {
    const char* text;
    const char* reason;
  } cases[] = {
      {"VersionString=1\nnonsense\n", "line 2"},
      {"Feature=Oas\n", "line 1"},
      {"Feature=:3\n", "line 1"},
      {"Feature=Oas:x3\n", "line 1"},
      {"Patch={A}|1|2\n", "line 1"},
      {"Patch=|1|2|3\n", "line 1"},
      {"Other=1\n", "line 1"},
      {"VersionString=\xff\n", "line 1"},
  };
  for (const auto& c : cases) {
    inst::Product product;
    product.version = L"kept";
    std::string error;
    EXPECT_FALSE(inst::Parse(c.text, product, error)) << c.text;
    // Only the line number is compared, which leaves the rest of the message free to change.
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.text << ": " << error;
    EXPECT_EQ(product.version, L"kept") << c.text;
  }
}

TEST(InstallManifest, FileMissingOrReadable) {
  platform::testing::TempDir dir("installer");
  inst::Product product;
  std::string error;
  // Nothing has been written yet, so this fails at the size query, before any open.
  EXPECT_FALSE(inst::Read(dir.path() / "install.manifest", product, error));
  EXPECT_FALSE(error.empty());
  std::ofstream(dir.path() / "install.manifest") << "VersionString=2.0\nFeature=Oas:1\n";
  ASSERT_TRUE(inst::Read(dir.path() / "install.manifest", product, error)) << error;
  EXPECT_EQ(product.version, L"2.0");
  EXPECT_TRUE(product.IsInstalled(L"Oas")) << "advertised counts";
}

TEST(InstallManifest, Dates) {
  int y = 0, m = 0, d = 0;
  EXPECT_TRUE(inst::SplitDate(L"20261214", y, m, d));
  // Folding the parts back into one number checks all three at once: 20260000 + 1200 + 14.
  EXPECT_EQ(y * 10000 + m * 100 + d, 20261214);
  // In order: empty, seven digits, a letter in the last place, month 13, day 0, and a year before
  // 1970.
  for (const wchar_t* bad : {L"", L"2026121", L"2026121x", L"20261314", L"20261200", L"19691231"}) {
    EXPECT_FALSE(inst::SplitDate(bad, y, m, d)) << bad;
  }
}

}  // namespace
