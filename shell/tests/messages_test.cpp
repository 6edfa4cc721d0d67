// Result codes and their messages, the command text built from an argument
// vector, the Unicode output facet and the names of product codes.
#include <gtest/gtest.h>

#include <cwctype>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "shell/application.h"
#include "shell/localized_names.h"
#include "shell/messages.h"
#include "shell/return_codes.h"

using namespace shell;

namespace {

// Pins down what the shell tells its user: which result code and message each status yields, how
// the command text is rebuilt, what bytes the output facet writes and which name a code gets. The
// tests are independent of each other and largely walk tables of input and expected output. An
// expectation loaded by id ties a code to a string id, while a literal pins the wording itself.
// ErrorOutput supports the message tests by swapping the buffer of std::wcerr for a string while a
// callback prints.
std::wstring ErrorOutput(const std::function<void()>& print) {
  std::wostringstream text;
  std::wstreambuf* previous = std::wcerr.rdbuf(text.rdbuf());
  print();
  // The old buffer must be back before `text` is destroyed, or std::wcerr would keep pointing at a
  // dead buffer.
  std::wcerr.rdbuf(previous);
  return text.str();
}

}  // namespace

TEST(ReturnCodes, ServiceStatusesAndResultMessages) {
  // Rows hold the service status, the expected message id and the expected result. Status 0 is no
  // success here: like -1 and 112 it gives -99 with message 125.
  const std::vector<std::tuple<std::int16_t, std::uint32_t, std::int16_t>> service = {
      {5, 124, -3},  {9, 124, -3},  {-1, 125, -99}, {31, 126, -7},     {33, 168, -8},     {34, 169, -9},
      {35, 128, -6}, {30, 255, -2}, {8, 255, -2},   {102, 170, -4},    {20, 267, -503},   {21, 266, -502},
      {0, 125, -99}, {112, 125, -99}};
  for (const auto& [status, message, result] : service) {
    // No row expects id 0, so a lookup that left `found` untouched would fail the second check.
    std::uint32_t found = 0;
    EXPECT_EQ(LookupServiceError(status, found), result) << status;
    EXPECT_EQ(found, message) << status;
  }

  // These ids are not always those of the service table for the same result: -7 prints 258 here,
  // while service status 31 gives -7 with message 126. The codes -4 and -6 differ in the same way.
  const std::vector<std::pair<std::int32_t, std::uint32_t>> printed = {
      {-2, 255},   {-3, 124},   {-4, 257},   {-6, 256},   {-7, 258},   {-8, 168},   {-9, 169},
      {-99, 125},  {-206, 259}, {-221, 260}, {-222, 261}, {-209, 262}, {-232, 263}, {-234, 264},
      {-235, 265}, {-502, 266}, {-503, 267}, {-10, 268},  {-404, 278}, {-85, 297}, {-238, 392}};
  // The init-capture makes a plain copy, because a lambda cannot capture a structured binding
  // directly before C++20.
  for (const auto& [code, message] : printed)
    EXPECT_EQ(ErrorOutput([code = code] { PrintReturnCodeMessage(code); }), LoadMessage(message) + L"\n") << code;
  // Silent means no output at all, not even the line end. -5 and -237 are silent here although
  // FormatExecutionError has a text for each.
  for (std::int32_t silent : {0, 1, 200, -5, -80, -81, -82, -83, -84, -236, -237})
    EXPECT_EQ(ErrorOutput([silent] { PrintReturnCodeMessage(silent); }), L"") << silent;

  EXPECT_EQ(MapServerStartStatus(0x8004001Eu), -2);  // registration raised an RPC error: service status 30
  EXPECT_EQ(MapServerStartStatus(0x80040009u), -3);
  // The low word is 5, yet the result is -99, while a bare 5 gives -3 below; the two forms are not
  // interchangeable.
  EXPECT_EQ(MapServerStartStatus(0x80040005u), -99);
  EXPECT_EQ(MapServerStartStatus(0), 0);
  EXPECT_EQ(MapServerStartStatus(5), -3);
  EXPECT_EQ(MapServerStartStatus(1722), -2);
  EXPECT_EQ(MapServerStartStatus(1726), -99);
}

TEST(ReturnCodes, SyntaxAndExecutionErrorMessages) {
  const std::wstring w = L"/AI:FOO";
  // The offending word appears only in types 2 to 6, 8 and 10. Type 9 ends in a line break with
  // nothing after it, and 11 shares the text of 1.
  const std::vector<std::pair<std::int32_t, std::wstring>> cases = {
      {1, L"Undiagnosable error in the command-line syntax"},
      {2, L"Unknown command:\n/AI:FOO"},
      {3, L"Unknown scan area:\n/AI:FOO"},
      {4, L"Unknown option:\n/AI:FOO"},
      {5, L"Invalid option value:\n/AI:FOO"},
      {6, L"Invalid command-line argument:\n/AI:FOO"},
      {7, L"Closing double quotes missing"},
      {8, L"Parameter /AI:FOO is given more than once"},
      {9, L"Required parameter is missing\n"},
      {10, L"Invalid syntax:\n/AI:FOO"},
      {11, L"Undiagnosable error in the command-line syntax"},
  };
  for (const auto& [type, message] : cases) EXPECT_EQ(FormatSyntaxError(type, w), message) << type;

  EXPECT_EQ(FormatExecutionError(execution_error(-237)), L"Incompatible update sources are given");
  EXPECT_EQ(FormatExecutionError(execution_error(-239)), L"FTP update sources are not supported");
  EXPECT_EQ(FormatExecutionError(execution_error(-5)), L"Invalid syntax");
  EXPECT_EQ(FormatExecutionError(execution_error(-4)), L"No object to scan is given");
  // A code without a text of its own yields the name of the exception type.
  EXPECT_EQ(FormatExecutionError(execution_error(-99)), L"shell::execution_error");
}

// The utility takes POSIX paths, so the usage texts show their example
// paths in that form: no drive letters, no backslash paths.
TEST(UsageTexts, ExamplePathsAreShownInPosixForm) {
  for (std::uint32_t id = 100; id < 300; ++id) {
    const std::wstring text = LoadMessage(id);
    // Written as i + 2 < size, since size() - 2 would wrap around for a text shorter than two
    // characters.
    for (std::size_t i = 0; i + 2 < text.size(); ++i) {
      const bool drive = std::iswalpha(static_cast<wint_t>(text[i])) && text[i + 1] == L':' && text[i + 2] == L'\\';
      EXPECT_FALSE(drive) << "message " << id << " at " << i;
      // One failure per message is enough to find it.
      if (drive) break;
    }
    EXPECT_EQ(text.find(L"\\\\"), std::wstring::npos) << "message " << id;
  }
  // Guards against passing the checks above merely because the example path was dropped.
  EXPECT_NE(LoadMessage(112).find(L"/srv/Folder1/Folder2/Folder3/"), std::wstring::npos);
}

TEST(CommandText, TheArgumentVectorBecomesOneTextWithItsQuotesPutBack) {
  // The program name is dropped. Quotes go around the value after an option's colon, not around
  // the whole option, and an argument that already holds a quote stays as it is, even with a space
  // in it. An empty argument becomes a pair of quotes, and --help or -h turns into /? only as the
  // first argument.
  const std::vector<std::pair<std::vector<std::wstring>, std::wstring>> cases = {
      {{}, L""},
      {{L"norvacli"}, L""},
      {{L"norvacli", L"SCAN", L"/srv/my data", L"/tmp"}, L"SCAN \"/srv/my data\" /tmp"},
      {{L"norvacli", L"SCAN", L"/tmp", L"/W:my report.log"}, L"SCAN /tmp /W:\"my report.log\""},
      {{L"norvacli", L"SCAN", L"/tmp", L"/EM:*.txt;*.png"}, L"SCAN /tmp /EM:\"*.txt;*.png\""},
      {{L"norvacli", L"SCAN", L"/tmp", L"/em:"}, L"SCAN /tmp /em:"},
      // A mask list in typographic quotes, copied from the usage text, keeps them.
      {{L"norvacli", L"SCAN", L"/tmp", L"/EM:\u201D*.txt;*.png\u201D"}, L"SCAN /tmp /EM:\u201D*.txt;*.png\u201D"},
      {{L"norvacli", L"SCAN", L"\"/srv/a b\""}, L"SCAN \"/srv/a b\""},
      {{L"norvacli", L"SCAN", L"a \"b"}, L"SCAN a \"b"},
      {{L"norvacli", L"SCAN", L""}, L"SCAN \"\""},
      {{L"norvacli", L"TASK", L"my task", L"/STATE"}, L"TASK \"my task\" /STATE"},
      {{L"norvacli", L"  ", L"HELP\t"}, L"\"  \" HELP"},
      {{L"norvacli", L"SCAN", L"/ES:10"}, L"SCAN /ES:10"},
      {{L"norvacli", L"--help"}, L"/?"},
      {{L"norvacli", L"-h"}, L"/?"},
      {{L"norvacli", L"SCAN", L"--help"}, L"SCAN --help"},
  };
  for (const auto& [arguments, text] : cases)
    EXPECT_EQ(BuildCommandLineText(arguments), text) << testing::PrintToString(arguments);

  // Position 11 is the X, and the word around it starts at 10. A position at or past the end, as
  // in 4 or 99 below, selects the last word.
  EXPECT_EQ(OffendingWord(L"SCAN /tmp /X", 11), L"/X");
  EXPECT_EQ(OffendingWord(L"SCAN", 4), L"SCAN");
  EXPECT_EQ(OffendingWord(L"SCAN", 0), L"SCAN");
  EXPECT_EQ(OffendingWord(L"SCAN /a", 99), L"/a");
}

TEST(Wcharcvt, WritesUtf16LittleEndianWithSurrogatePairs) {
  wcharcvt facet(1);
  std::mbstate_t state{};
  const std::wstring text = L"A\u00e9\U0001F600";
  const wchar_t* from_next = nullptr;
  char out[16];
  char* to_next = nullptr;
  EXPECT_EQ(facet.out(state, text.data(), text.data() + text.size(), from_next, out, out + sizeof out, to_next),
            std::codecvt_base::ok);
  // The length is explicit because the bytes contain zeros. For the last character, 0x1F600 -
  // 0x10000 = 0xF600; its upper ten bits 0x3D give D83D and its lower ten 0x200 give DE00, each
  // stored low byte first.
  EXPECT_EQ(std::string(out, to_next), std::string("A\0\xe9\0\x3d\xd8\x00\xde", 8));
  // Too little room for the pair: the characters before it are converted.
  EXPECT_EQ(facet.out(state, text.data(), text.data() + text.size(), from_next, out, out + 6, to_next),
            std::codecvt_base::partial);
  // Two characters fill 4 of the 6 bytes. The pair needs 4 more, so it is left whole for the next
  // call instead of being split.
  EXPECT_EQ(from_next, text.data() + 2);
  EXPECT_EQ(to_next, out + 4);
  // If this were true, a file stream would skip out() and write the characters unconverted.
  EXPECT_FALSE(facet.always_noconv());
}

TEST(LocalizedNames, CodesStatesSchedulesAndSizes) {
  LocalizedNames names(L"/nonexistent");
  // Expected texts come from the object under test, so these checks would also pass if every text
  // were empty; the literals below rule that out.
  const auto T = [&](std::uint32_t id) { return names.LoadText(id); };

  EXPECT_EQ(names.ErrorCodeText(0x0000FFFF), T(2357));
  EXPECT_EQ(names.ErrorCodeText(300), T(2357));
  EXPECT_EQ(names.ErrorCodeText(5), T(2364));
  EXPECT_EQ(names.ErrorCodeText(318), T(2364));
  // Codes 808 to 817 lie 1572 below their string ids and 819 to 828 lie 1571 below, because 818
  // has no text and takes no id.
  EXPECT_EQ(names.ErrorCodeText(808), T(2380));
  EXPECT_EQ(names.ErrorCodeText(817), T(2389));
  EXPECT_EQ(names.ErrorCodeText(819), T(2390));
  EXPECT_EQ(names.ErrorCodeText(828), T(2399));
  EXPECT_EQ(names.ErrorCodeText(818), L"");
  // Only the low 16 bits count: 0x10005 reads as 5.
  EXPECT_EQ(names.ErrorCodeText(0x10005), T(2364));
  EXPECT_EQ(names.SubsystemText(3), T(2413));
  EXPECT_EQ(names.SubsystemText(15), L"");
  EXPECT_EQ(names.TaskStateText(3), L"Running");
  EXPECT_EQ(names.TaskStateText(99), T(475));
  EXPECT_EQ(names.TaskTypeText(8193), L"On-demand scan");
  EXPECT_EQ(names.TaskTypeText(1), T(133));
  EXPECT_EQ(names.EventTypeText(8195), L"Object processed");
  EXPECT_EQ(names.EventTypeText(-10), T(163));
  EXPECT_EQ(names.EventTypeText(-33), T(2147));
  EXPECT_EQ(names.EventTypeText(1), T(2072));
  EXPECT_EQ(names.NegativeCodeText(-34), T(2072));
  EXPECT_EQ(names.KindText(1), T(2073));
  EXPECT_EQ(names.KindText(8), T(2202));
  EXPECT_EQ(names.KindText(9), T(133));
  EXPECT_EQ(names.ThreeValueText(1), T(135));
  EXPECT_EQ(names.ThreeValueText(2), T(134));
  EXPECT_EQ(names.ThreeValueText(0), T(133));

  Tarsk::TaskInfo scan;
  scan.PersistentInfo.Type = 8193;
  // A runtime id marks a live instance, so the state and percentage come from RuntimeInfo; without
  // one, HistoricalInfo is used.
  scan.RuntimeInfo.RuntimeTaskId = platform::Uuid::Create();
  scan.RuntimeInfo.CurrentState = Tarsk::kTaskStateRunning;
  scan.RuntimeInfo.CompletePercent = 42;
  std::int32_t state = 0, percent = 0;
  EXPECT_EQ(names.TaskStateWithProgress(scan, &state, &percent), L"Running (42%)");
  EXPECT_EQ(state, 3);
  EXPECT_EQ(percent, 42);
  // The copy still carries 42 percent, but a task of this type shows no percentage.
  Tarsk::TaskInfo rtp = scan;
  rtp.PersistentInfo.Type = 4097;
  EXPECT_EQ(names.TaskStateWithProgress(rtp), L"Running");
  Tarsk::TaskInfo finished;  // no instance: the last run counts, and completed is 100%
  finished.PersistentInfo.Type = 8193;
  finished.HistoricalInfo.LastFinalState = Tarsk::kTaskStateCompleted;
  EXPECT_EQ(names.TaskStateWithProgress(finished, &state, &percent), L"Completed (100%)");
  EXPECT_EQ(percent, 100);
  // The stored 50 percent does not appear for this type either.
  Tarsk::TaskInfo stopped_update = finished;
  stopped_update.PersistentInfo.Type = 16385;
  stopped_update.HistoricalInfo.LastFinalState = Tarsk::kTaskStateStopped;
  stopped_update.HistoricalInfo.LastCompletePercent = 50;
  EXPECT_EQ(names.TaskStateWithProgress(stopped_update), L"Stopped");
  Tarsk::TaskInfo never = finished;
  never.HistoricalInfo.LastFinalState = Tarsk::kTaskStateUnknown;
  EXPECT_EQ(names.TaskStateWithProgress(never), T(475));

  Tarsk::Settings::TaskSchedule schedule;
  // A schedule that is not enabled has no text.
  EXPECT_EQ(names.ScheduleText(schedule), L"");
  schedule.Enable = true;
  schedule.Frequency = 3;
  schedule.UnitCount = 1;
  schedule.DaysOfWeek = 2 | 1;
  // Seconds since midnight: 32400 + 1800 = 34200, shown as 09:30:00.
  schedule.StartTime = 9 * 3600 + 30 * 60;
  EXPECT_EQ(names.ScheduleText(schedule), L"Every week at 09:30:00 on Monday, Sunday");
  // The day bits stay set from above but count only for the weekly frequency; the hourly text
  // below drops the start time as well.
  schedule.Frequency = 2;
  schedule.UnitCount = 3;
  EXPECT_EQ(names.ScheduleText(schedule), L"Every 3 days at 09:30:00");
  schedule.Frequency = 1;
  EXPECT_EQ(names.ScheduleText(schedule), L"Every 3 hours");
  schedule.Frequency = 0;
  EXPECT_EQ(names.ScheduleText(schedule), T(476));
  // An unknown frequency gives an empty text even though the schedule is enabled.
  schedule.Frequency = 7;
  EXPECT_EQ(names.ScheduleText(schedule), L"");

  // Zero and negative sizes get no unit. Units step by 1024 and trailing zeros are dropped: 1536 /
  // 1024 = 1.5, while 1025 / 1024 = 1.00098 shows as 1. The unit's word can depend on the number,
  // so 22 takes another string than 12 or 1.
  const std::vector<std::pair<std::int64_t, std::wstring>> sizes = {
      {0, L"0"},
      {-5, L"-5"},
      {22, L"22 " + T(192)},
      {12, L"12 " + T(175)},
      {1, L"1 " + T(175)},
      {1536, L"1.5 " + T(176)},
      {1025, L"1 " + T(176)},
      {5 * 1048576LL + 1048576LL / 4, L"5.25 " + T(177)},
      {3LL << 30, L"3 " + T(178)},
      {(1LL << 40) * 2, L"2 " + T(179)},
  };
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(names.SizeText(bytes), text) << bytes;

  // A null table is refused at construction, so no object exists without its strings.
  EXPECT_THROW(LocalizedNames(std::shared_ptr<const platform::resources::StringTable>()), std::runtime_error);
}
