/*
 * Checks how norvamgr chooses what to do from its command line, and how it ends when its registry
 * file holds a line it cannot read. The first test calls ParseCommandLine directly on a table of
 * lines. The second spawns the real program on a temporary configuration folder, first with
 * readable settings, then once per switch after a bad section is appended, and compares exit code,
 * output and the file itself.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/registry.h"
#include "platform/testing/temp_dir.h"
#include "tarsk/blgate/module.h"

namespace {

using Tarsk::BLGate::ParseCommandLine;
using Tarsk::BLGate::Switch;

// The name must reach the end of the line: "-a/b/regserver" matches after its last slash, while
// "/RegServer now" falls back to kRun.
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
  // A failure prints only the line's length: 0 is the empty line, but 12 fits three cases.
  for (const auto& c : cases) EXPECT_EQ(ParseCommandLine(c.line), c.expected) << std::wstring(c.line).size();
}

// A file that cannot be opened reads as an empty text.
std::string ReadAll(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The management settings typed into the registry file as a .reg file
// writes a text ("RemoteAddress"="127.0.0.1"): every switch of norvamgr,
// the unit's -Service and the run too, ends with the reader's failure (247)
// and names the file, the line and the form the file expects, rather than
// nothing, or a key "missing" that the file holds.
TEST(Registration, EverySwitchNamesTheRegistryLineItCannotRead) {
  namespace pp = platform::process;
  platform::testing::TempDir dir("norvamgr");
  auto run = [&](const std::string& which, std::string& said) {
    pp::SpawnOptions options;
    options.environment["NORVA_CONFIG_DIR"] = dir.str();
    options.environment["NORVA_RPC_DIR"] = dir.str();
    options.null_input = true;
    const std::string out = dir.File("norvamgr.out");
    std::filesystem::remove(out);
    options.output_file = out;
    pp::Process p;
    EXPECT_EQ(pp::Spawn(NORVAMGR, {NORVAMGR, which}, options, p), 0);
    pp::ExitStatus status;
    EXPECT_TRUE(p.Wait(30000, &status));
    said = ReadAll(out);
    // A run that did not exit by itself gives -1, which matches neither 0 nor 247.
    return status.exited ? status.code : -1;
  };
  std::string said;
  ASSERT_EQ(run("-Service", said), 0) << said;
  const std::filesystem::path file = platform::registry::Registry(dir.path()).file();
  std::string text = ReadAll(file);
  const auto line = std::to_string(std::count(text.begin(), text.end(), '\n') + 3);
  text += "[HKEY_LOCAL_MACHINE\\SOFTWARE\\VelmorLab\\HALDE\\8.0\\Management]\n"
          "\"RemoteAccess\"=dword:00000001\n"
          "\"RemoteAddress\"=\"127.0.0.1\"\n";
  // The temporary stream closes at the end of this statement, so the whole text is written before
  // the next run reads it.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  for (const char* which : {"-Service", "--foreground", "-RegServer", "-UnregServer"}) {
    EXPECT_EQ(run(which, said), 247) << which << ": " << said;
    EXPECT_NE(said.find("norvamgr: " + file.string() + ": line " + line + ": unknown value type: a text is written sz:"),
              std::string::npos)
        << which << ": " << said;
    EXPECT_EQ(said.find("has no key"), std::string::npos) << which << ": " << said;
  }
  // No switch, not even -UnregServer, may rewrite a file it could not read, or the settings typed
  // there would be lost.
  EXPECT_EQ(ReadAll(file), text);
}

}  // namespace
