/*
 * Checks the folder derived from the environment variable, fallback included, by setting it for
 * each case and putting the old value back at the end.
 */
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "tool/system/data_folder.h"

TEST(DataFolder, FromTheEnvironmentWithoutTrailingSeparators) {
  const char* old = std::getenv("NORVAHALDEAPPDATA");
  // Copied now because setenv may overwrite the text getenv points to.
  const std::string saved = old ? old : "";
  struct Case { const char* value; const wchar_t* folder; };
  const Case cases[] = {
      {nullptr, L"/var/lib/norva"}, {"", L"/var/lib/norva"}, {"/srv/norva", L"/srv/norva"},
      {"/srv/norva//", L"/srv/norva"}, {"/", L"/"}, {"./var", L"./var"},
  };
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv("NORVAHALDEAPPDATA", c.value, 1);
    } else {
      ::unsetenv("NORVAHALDEAPPDATA");
    }
    EXPECT_EQ(Tarsk::GetDataFolder(), c.folder) << (c.value ? c.value : "(unset)");
  }
  // Here old only tells whether the variable was set.
  if (old) {
    ::setenv("NORVAHALDEAPPDATA", saved.c_str(), 1);
  } else {
    ::unsetenv("NORVAHALDEAPPDATA");
  }
}
