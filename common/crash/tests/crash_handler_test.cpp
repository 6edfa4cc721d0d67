#include "tarsk/crash/crash_handler.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "quenta/util/path.h"

namespace {

TEST(CrashHandler, NamesDumpsByVersionLocalTimeProcessAndModule) {
  std::tm local{};
  local.tm_mon = 2;  // March
  local.tm_mday = 7;
  local.tm_hour = 9;
  local.tm_min = 5;
  EXPECT_EQ(CrashHandler::DumpFileName(local, 1234, L"norvasrv"),
            L"HALDE.8.0.0.512_03.07_09.05_1234.norvasrv.FULL.dmp");
  local.tm_mon = 11;
  local.tm_mday = 31;
  local.tm_hour = 23;
  local.tm_min = 59;
  EXPECT_EQ(CrashHandler::DumpFileName(local, 7, L"norvasrv.bin"), L"HALDE.8.0.0.512_12.31_23.59_7.norvasrv.FULL.dmp");
}

TEST(CrashHandler, RecordStringsNameModuleProcessAddressAndSignal) {
  platform::dump::CrashFacts facts;
  facts.pid = 4321;
  facts.signal = 11;
  facts.instruction_address = 0x401000;
  EXPECT_EQ(CrashHandler::RecordStrings(L"norvasrv", facts),
            (std::vector<std::wstring>{L"norvasrv", L"4321", L"0x00401000", L"0x0000000b"}));
  // A 64-bit address keeps all its digits.
  facts.instruction_address = 0x7f0011223344;
  EXPECT_EQ(CrashHandler::RecordStrings(L"norvasrv", facts)[2], L"0x7f0011223344");
}

TEST(CrashHandler, KeepsItsSettingsAndKnowsItsHelper) {
  CrashHandler& h = CrashHandler::Instance();
  EXPECT_FALSE(h.IsEnabled());  // off until configured
  h.SetDumpsEnabled(true);
  h.SetDumpFolder(L"/var/crash");
  EXPECT_TRUE(h.IsEnabled());
  EXPECT_EQ(h.Folder(), L"/var/crash");
  h.SetEnabled(false);
  h.SetFolder(L"");
  EXPECT_FALSE(h.IsEnabled());

  // As the settings hold them: variables expanded, '\' separators, and the
  // program's own folder for an empty one.
  ::setenv("NORVA_CRASH_TEST_ROOT", "/srv/norva", 1);
  h.Configure(true, L"%NORVA_CRASH_TEST_ROOT%\\Dumps\\");
  EXPECT_TRUE(h.IsEnabled());
  EXPECT_EQ(h.Folder(), L"/srv/norva/Dumps/");
  h.Configure(false, L"");
  EXPECT_FALSE(h.IsEnabled());
  EXPECT_EQ(h.Folder(), winapi::get_module_folder(nullptr));

  const char* helper[] = {"norvasrv", CrashHandler::kHelperSwitch};
  const char* service[] = {"norvasrv", "--foreground"};
  EXPECT_TRUE(CrashHandler::IsHelper(2, helper));
  EXPECT_FALSE(CrashHandler::IsHelper(2, service));
  EXPECT_FALSE(CrashHandler::IsHelper(1, service));
  // Started by hand, without the facts of a crash, the helper does nothing.
  EXPECT_EQ(CrashHandler::RunHelper(2, helper), 2);
}

}  // namespace
