#include <gtest/gtest.h>

#include "tarsk/blgate/module.h"

namespace {

using Tarsk::BLGate::ParseCommandLine;
using Tarsk::BLGate::Switch;

TEST(CommandLine, SwitchesAnywhereAfterADashOrSlashInAnyCase) {
  const struct {
    const wchar_t* line;
    Switch expected;
  } cases[] = {
      {L"/RegServer", Switch::kRegServer},     {L"-regserver", Switch::kRegServer},
      {L"x -REGSERVER", Switch::kRegServer},   {L"/UnregServer", Switch::kUnregServer},
      {L"-Service", Switch::kService},         {L"--service", Switch::kService},
      {L"/RegServer now", Switch::kRun},       {L"", Switch::kRun},
      {L"--foreground", Switch::kRun},         {L"RegServer", Switch::kRun},
      {L"-a/b/regserver", Switch::kRegServer},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseCommandLine(c.line), c.expected) << std::wstring(c.line).size();
}

}  // namespace
