// Path variables: the folders this server's settings name fold into
// variables on export and come back on import.
#include <gtest/gtest.h>

#include <cstdlib>

#include "quenta/xml/xml_element.h"
#include "tarsk/settings/export/path_variables.h"

namespace {

using namespace Tarsk;
namespace xml = Quenta::Serialization::Xml;

class PathVariablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The trailing slash is deliberate: the table must drop it, or "/var/lib/norva" itself would
    // not fold. SYSTEMROOT is removed so that the table uses its own "/usr".
    setenv("NORVAHALDEAPPDATA", "/var/lib/norva/", 1);
    unsetenv("SYSTEMROOT");
  }
  void TearDown() override { unsetenv("NORVAHALDEAPPDATA"); }
};

TEST_F(PathVariablesTest, FoldsOnlyWholeLeadingFoldersAndExpandsOnlyExactVariables) {
  const std::vector<PathVariable> table = BuildPathVariableTable();
  // Fatal on a mismatch, because the next lines index both entries.
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0].variable, L"%SYSTEMROOT%");
  EXPECT_EQ(table[0].expansion, L"/usr");
  EXPECT_EQ(table[1].variable, L"%NorvaHaldeAppData%");
  EXPECT_EQ(table[1].expansion, L"/var/lib/norva");  // no trailing separator

  const struct {
    const wchar_t* text;
    const wchar_t* exported;
  } exports[] = {
      {L"/var/lib/norva/Quarantine/", L"%NorvaHaldeAppData%/Quarantine/"},
      {L"/var/lib/norva", L"%NorvaHaldeAppData%"},
      {L"/usr/bin/perl", L"%SYSTEMROOT%/bin/perl"},
      {L"/usr\\lib", L"%SYSTEMROOT%\\lib"},
      {L"/usrlocal/bin", L"/usrlocal/bin"},              // not a whole folder
      {L"/var/lib/norvaold/x", L"/var/lib/norvaold/x"},  // not a whole folder
      {L"/USR/bin", L"/USR/bin"},                        // case-sensitive
      {L"/srv/usr/bin", L"/srv/usr/bin"},                // only at the beginning
      {L"", L""},
  };
  // Each row is checked both ways. Where nothing folds, the two columns are equal, so expanding
  // must leave that text alone as well.
  for (const auto& c : exports) {
    EXPECT_EQ(UnexpandPathText(c.text, table), c.exported) << c.text;
    EXPECT_EQ(ExpandPathText(c.exported, table), c.text) << c.exported;
  }
  // Only the exact variable at the beginning expands.
  EXPECT_EQ(ExpandPathText(L"%norvahaldeappdata%/x", table), L"%norvahaldeappdata%/x");
  EXPECT_EQ(ExpandPathText(L"/x/%SYSTEMROOT%", table), L"/x/%SYSTEMROOT%");
  // This is the environment variable's spelling, not the export variable's, so it stays as it is.
  EXPECT_EQ(ExpandPathText(L"%NORVAHALDEAPPDATA%\\Reports\\", table), L"%NORVAHALDEAPPDATA%\\Reports\\");

  // The root folder never folds: it would swallow every path.
  setenv("SYSTEMROOT", "/", 1);
  // The table is built anew, because the one above was made before SYSTEMROOT changed.
  EXPECT_EQ(UnexpandPathText(L"/etc/passwd", BuildPathVariableTable()), L"/etc/passwd");
  // TearDown does not touch SYSTEMROOT, so it is cleared here.
  unsetenv("SYSTEMROOT");
}

TEST_F(PathVariablesTest, EveryTextBelowTheElementButNoAttributeOrCdata) {
  // The same folder stands in an attribute and in a text, so the test can tell which of the two
  // was folded.
  const auto doc = xml::XmlDocument::Parse(
      "<r><a id=\"/var/lib/norva/id\">/var/lib/norva/a</a><b><c>/usr/lib</c><![CDATA[/usr/cdata]]></b></r>");
  UnexpandPaths(*doc->DocumentElement());
  const std::string text = doc->Save(false);
  EXPECT_NE(text.find("<a id=\"/var/lib/norva/id\">%NorvaHaldeAppData%/a</a>"), std::string::npos) << text;
  EXPECT_NE(text.find("<c>%SYSTEMROOT%/lib</c>"), std::string::npos) << text;
  EXPECT_NE(text.find("/usr/cdata"), std::string::npos) << text;
  // A different data folder plays the importing server: the variable now expands to
  // /data/elsewhere, while the attribute keeps the old path.
  setenv("NORVAHALDEAPPDATA", "/data/elsewhere", 1);
  ExpandPaths(*doc->DocumentElement());
  EXPECT_NE(doc->Save(false).find("<a id=\"/var/lib/norva/id\">/data/elsewhere/a</a>"), std::string::npos);
}

}  // namespace
