// The names of a service instance's shared events.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <string>

#include "tarsk/bl/named_event.h"

namespace {

using Tarsk::BL::InstanceEventPrefix;

// Sets NORVA_RPC_DIR for the test's lifetime (nullopt: unset).
class RuntimeFolder {
 public:
  explicit RuntimeFolder(const std::optional<std::string>& folder) {
    if (const char* old = std::getenv("NORVA_RPC_DIR")) old_ = old;
    if (folder)
      ::setenv("NORVA_RPC_DIR", folder->c_str(), 1);
    else
      ::unsetenv("NORVA_RPC_DIR");
  }
  ~RuntimeFolder() {
    if (old_)
      ::setenv("NORVA_RPC_DIR", old_->c_str(), 1);
    else
      ::unsetenv("NORVA_RPC_DIR");
  }

 private:
  std::optional<std::string> old_;
};

std::string PrefixIn(const std::optional<std::string>& folder) {
  RuntimeFolder use(folder);
  return InstanceEventPrefix();
}

TEST(InstanceEventPrefix, OnlyTheInstalledServiceUsesThePlainNames) {
  // The installed service's peers create "/norva.<name>": it keeps them.
  for (const std::optional<std::string>& installed :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("/run/norva"),
        std::optional<std::string>("/run/norva//")}) {
    EXPECT_EQ(PrefixIn(installed), "norva.") << installed.value_or("(unset)");
  }
  // Any other run-time folder is another instance, with names of its own
  // that stay the same for it and are a semaphore name's part (no '/').
  const std::regex own("norva\\.[0-9a-f]{16}\\.");
  const std::string a = PrefixIn("/tmp/norva-test.1/run"), b = PrefixIn("/tmp/norva-test.2/run");
  for (const std::string& folder : {std::string("/tmp/norva-test.1/run"), std::string("/run/norva/x"),
                                    std::string("/run/norv"), std::string("/")}) {
    EXPECT_TRUE(std::regex_match(PrefixIn(folder), own)) << folder << ": " << PrefixIn(folder);
  }
  EXPECT_NE(a, b);
  EXPECT_EQ(PrefixIn("/tmp/norva-test.1/run/"), a) << "one folder, however written";
}

}  // namespace
