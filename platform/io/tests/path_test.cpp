#include <gtest/gtest.h>

#include <string>

#include "platform/path.h"

namespace {

TEST(NormalAbsolutePath, OnlyPlainComponentsFromTheRoot) {
  const struct {
    std::string path;
    bool normal;
  } cases[] = {
      {"/etc/passwd", true},
      {"/srv/share/a b.doc", true},
      {"/srv/..hidden/x", true},
      {"/srv/a\\b", true},  // a backslash is a character of the name here
      {"/", false},
      {"", false},
      {"../../../../etc/atk-rel", false},
      {"relative/x", false},
      {"C:\\dir\\x.exe", false},
      {"/srv/../etc/x", false},
      {"/srv/./x", false},
      {"/srv/..", false},
      {"/srv//x", false},
      {"//srv/x", false},
      {"/srv/x/", false},
      {std::string("/srv/x\0y", 8), false},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::io::IsNormalAbsolutePath(c.path), c.normal) << c.path;
}

}  // namespace
