/*
 * Tests the writer of the product information file by comparing whole files byte for byte, line
 * ends included, and the formatter of the bases date. The fixture gives each test a path in its
 * own temporary directory.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <ctime>
#include <cwchar>
#include <fstream>
#include <sstream>

#include "platform/testing/temp_dir.h"
#include "tarsk/datastruct/product_info.h"

namespace {

class ProductInfoFile : public testing::Test {
 protected:
  // Widens char by char, which is right for ASCII paths only.
  std::wstring WidePath() const { return std::wstring(path_.begin(), path_.end()); }
  std::string Read() const {
    // Binary mode keeps the line ends as they are on disk.
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // writer runs.
  void Write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }

  // Must be declared before path_, whose initializer uses it.
  platform::testing::TempDir dir_{"profile"};
  std::string path_ = dir_.File("product.ini");
};

std::string Narrow(const std::wstring& s) { return std::string(s.begin(), s.end()); }

TEST_F(ProductInfoFile, WritesTheInfoSection) {
  Tarsk::BL::ProductInfo info;
  info.ProductVersion = "8.0.1.1";
  info.BasesDate = 0;
  ASSERT_TRUE(Tarsk::BL::WriteProductInfoFile(WidePath(), L"Linux 6.1", L"Norva", info));
  EXPECT_EQ(Read(), "[Info]\r\nOsVersion=Linux 6.1\r\nProductName=Norva\r\nProductVersion=8.0.1.1\r\nAVBasesDate=" +
                        Narrow(Tarsk::BL::FormatBasesDate(0)) + "\r\n");
}

TEST_F(ProductInfoFile, KeepsOtherSectionsAndReplacesExistingKeys) {
  // The lower-case section and key check that names match without regard to case.
  Write("[Other]\r\nOsVersion=keep\r\n\r\n[info]\r\nproductname=old\r\nExtra=1\r\n\r\n[Last]\r\nX=y\r\n");
  Tarsk::BL::ProductInfo info;
  info.ProductVersion = "9";
  ASSERT_TRUE(Tarsk::BL::WriteProductInfoFile(WidePath(), L"os", L"new", info));
  const std::string date = Narrow(Tarsk::BL::FormatBasesDate(0));
  // The old name is replaced in place with the new spelling, the missing keys go to the end of the
  // section before its blank line, and OsVersion in the other section stays.
  EXPECT_EQ(Read(), "[Other]\r\nOsVersion=keep\r\n\r\n[info]\r\nProductName=new\r\nExtra=1\r\nOsVersion=os\r\n"
                    "ProductVersion=9\r\nAVBasesDate=" +
                        date + "\r\n\r\n[Last]\r\nX=y\r\n");
}

TEST_F(ProductInfoFile, RefusesValuesThatWouldAddLinesAndUnwritablePaths) {
  Tarsk::BL::ProductInfo info;
  EXPECT_FALSE(Tarsk::BL::WriteProductInfoFile(WidePath(), L"os\n[Evil]", L"p", info));
  EXPECT_FALSE(Tarsk::BL::WriteProductInfoFile(L"/nonexistent-dir/x/product.ini", L"os", L"p", info));
}

TEST(BasesDate, FormattedAsUtcInTheLocalesDateTimeForm) {
  for (std::int64_t date : {std::int64_t{0}, std::int64_t{1700000000}}) {
    std::time_t t = static_cast<std::time_t>(date);
    std::tm parts{};
    gmtime_r(&t, &parts);
    wchar_t expected[128];
    std::size_t n = std::wcsftime(expected, 128, L"%c", &parts);
    EXPECT_EQ(Tarsk::BL::FormatBasesDate(date), std::wstring(expected, n));
  }
  // Holds in the C locale, which a program has until it calls setlocale.
  EXPECT_EQ(Tarsk::BL::FormatBasesDate(0), L"Thu Jan  1 00:00:00 1970");
  // Beyond what the broken-down time can hold.
  EXPECT_EQ(Tarsk::BL::FormatBasesDate(INT64_MAX), L"");
}

}  // namespace
