/*
 * Checks two functions of the service as plain calls, with no server running: which callers the
 * RPC security callback admits, and how the console appender is merged into a logging
 * configuration.
 */
#include <gtest/gtest.h>

#include "tarsk/bl/bl_service.h"
#include "tarsk/bl/process_entry.h"

namespace bl = Tarsk::BL;
namespace authn = platform::rpc::authn;

namespace {

// The second and third rows each spoil one condition alone, so a callback that checked only the
// level or only the service would fail here.
TEST(RpcSecurityCallback, AdmitsOnlyPacketPrivacyWithNtlmOrKerberos) {
  struct Case {
    std::uint32_t level;
    std::uint32_t service;
    platform::Status expected;
  } cases[] = {
      {authn::kLevelPktPrivacy, authn::kServiceWinNt, 0},
      {authn::kLevelPktPrivacy, authn::kServiceKerberos, 0},
      {authn::kLevelPktIntegrity, authn::kServiceWinNt, 5},
      {authn::kLevelPktPrivacy, authn::kServiceNegotiate, 5},
      {authn::kLevelNone, authn::kServiceNone, 5},
  };
  for (const auto& c : cases) {
    platform::rpc::CallAttributes call;
    call.authn_level = c.level;
    call.authn_service = c.service;
    EXPECT_EQ(bl::RpcSecurityCallback(call), c.expected) << c.level << " " << c.service;
  }
}

TEST(ConsoleLog, JoinsTheConfiguredAppenders) {
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(bl::WithConsoleLog().rfind("log4cplus.rootLogger=INFO, console\n", 0), 0u);
  // A bare OFF gives way to INFO, but a root that names an appender keeps its level, even OFF, and
  // gains console at the end.
  struct Case {
    std::string root;
    std::string expected;
  } cases[] = {
      {"log4cplus.rootLogger=OFF", "log4cplus.rootLogger=INFO, console"},
      {"log4cplus.rootLogger=DEBUG, trace", "log4cplus.rootLogger=DEBUG, trace, console"},
      {"log4cplus.rootLogger=OFF, trace", "log4cplus.rootLogger=OFF, trace, console"},
  };
  for (const auto& c : cases) {
    const std::string out = bl::WithConsoleLog(c.root + "\nlog4cplus.logger.bl=DEBUG\n");
    EXPECT_EQ(out.rfind(c.expected + "\nlog4cplus.logger.bl=DEBUG\n", 0), 0u) << out;
    // The threshold keeps DEBUG events off the console when the root level is DEBUG.
    EXPECT_NE(out.find("log4cplus.appender.console.Threshold=INFO\n"), std::string::npos);
  }
}

}  // namespace
