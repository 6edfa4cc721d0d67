// Event lines: every event type's sentence is composed from the right texts,
// reasons and inserts; unknown types and reasons fall back as they should.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/testing/temp_dir.h"
#include "platform/resources/format.h"
#include "platform/text.h"
#include "shell/event_texts.h"

using namespace shell;
using Tarsk::Rpt::TaskDetailRecord;

namespace {

// Holds the built-in event texts only. The expectations and the libraries under test are fed from
// the same entries.
std::shared_ptr<const platform::resources::StringTable> EventTable() {
  return std::make_shared<platform::resources::StringTable>(
      std::initializer_list<std::span<const platform::resources::Entry>>{platform::resources::EventTexts()});
}

// The table is built once, on first use, and then shared by T, F and R.
const platform::resources::StringTable& Texts() {
  static const auto table = EventTable();
  return *table;
}

// The expected lines take their words from the same table as the library, so they check which
// texts are chosen and how they are joined, not what they say. ExpectReasonsRead checks the words.
std::wstring T(std::uint32_t id) { return Texts().Text(id); }
std::wstring F(std::uint32_t id, const std::wstring& insert) {
  return platform::resources::FormatText(T(id), {insert});
}
// Numbers go to the formatter as numbers, not as text, because a directive has to match the kind
// of its insert. The last test shows what happens when it does not.
std::wstring F(std::uint32_t id, std::int64_t insert) { return platform::resources::FormatText(T(id), {insert}); }
std::wstring F(std::uint32_t id, const std::wstring& a, const std::wstring& b) {
  return platform::resources::FormatText(T(id), {a, b});
}

// The separator the utility uses.
const std::wstring S = L"\t";
// A sentence, the separator, then text 2109 with the reason's own text as its insert. The
// separator here must be the one the test sets on the library, a tab.
std::wstring R(std::uint32_t text, std::uint32_t reason) { return T(text) + S + F(2109, T(reason)); }

// One row of the table: the event type, what to set in an otherwise default record, and the whole
// line expected.
struct EventCase {
  std::int32_t type;
  std::function<void(TaskDetailRecord&)> fill;
  std::wstring expected;
};

TaskDetailRecord Row(const EventCase& c) {
  TaskDetailRecord row;
  row.evttype = c.type;
  // Rows without details pass nullptr as their fill, and calling an empty std::function would
  // throw.
  if (c.fill) c.fill(row);
  return row;
}

// Makes a fill that sets the reason alone, for the many rows that differ in nothing else.
auto Reason(std::int32_t reason) {
  return [reason](TaskDetailRecord& r) { r.reason = reason; };
}

}  // namespace

// Several types appear more than once to show both a known reason and the fallback. Type 8196 with
// reason 3 and type 8200 with reason 1 fall back to text 2083, while 8195 with reason 5 and 8217
// with reason 8 print the sentence with no reason at all.
TEST(EventTexts, EveryEventTypeComposesItsLine) {
  // Two ways of joining occur. Reasons built with R follow the separator, while details such as
  // those of 8227 or 8231 follow a fixed ". " whatever the separator is. One 8210 row uses both in
  // the same line.
  const std::vector<EventCase> cases = {
      {8194, [](auto& r) { r.vircertainty = 1, r.virtype = 2, r.virname = L"EICAR-Test-File"; },
       F(2014, T(2075), L"EICAR-Test-File")},
      {8194, [](auto& r) { r.vircertainty = 3, r.virtype = 12, r.virname = L"Heur.Packed"; },
       F(2015, L"", L"Heur.Packed")},
      {8194, [](auto& r) { r.vircertainty = 0, r.virname = L"x"; }, L""},
      {8195, Reason(2), R(2012, 2106)},
      {8195, Reason(6), R(2012, 418)},
      {8195, Reason(5), T(2012)},
      {8196, Reason(18), R(2009, 2348)},
      {8196, Reason(19), R(2009, 2425)},
      {8196, Reason(20), R(2009, 2426)},
      {8196, Reason(21), R(2009, 2427)},
      {8196, Reason(3), R(2009, 2083)},
      {8197, Reason(11), R(2008, 2090)},
      {8197, Reason(0), R(2008, 2083)},
      {8199, nullptr, T(2003)},
      {8200, Reason(14), R(2006, 2353)},
      {8200, Reason(1), R(2006, 2083)},
      {8201, nullptr, T(2004)},
      {8202, Reason(5), R(2007, 2096)},
      {8202, Reason(16), R(2007, 2083)},
      {8203, nullptr, T(2013)},
      {8204, Reason(12), R(2010, 2201)},
      {8205, nullptr, T(2002)},
      {8206, Reason(11), R(2005, 2201)},
      {8206, Reason(12), R(2005, 2083)},
      {8209, [](auto& r) { r.packtype = L"UPX"; }, F(2001, L"UPX")},
      {8211, [](auto& r) { r.packtype = L"ZIP"; }, F(2000, L"ZIP")},
      {8213, nullptr, T(2016)},
      {8214, nullptr, T(2017)},
      {8216, nullptr, T(2018)},
      {8217, Reason(3), R(2019, 2206)},
      {8217, Reason(8), T(2019)},
      {8219, nullptr, T(2318)},
      {8220, nullptr, T(2319)},
      {8221, nullptr, T(2320)},
      {8222, nullptr, T(2321)},
      {8224, nullptr, T(2193)},
      {8226, nullptr, T(2028)},
      {8227, [](auto& r) { r.kbid = L"123456"; }, T(2295) + L". " + F(2293, T(2288) + L"123456")},
      {8227, nullptr, T(2295) + L". " + T(2292)},
      {8228, nullptr, T(2030)},
      {8230, nullptr, T(2032)},
      {8231, [](auto& r) { r.errcode = 1603, r.reason = 905; }, T(2033) + L". " + F(2109, T(2305))},
      {8231, [](auto& r) { r.errcode = 1603, r.reason = 5; }, T(2033)},
      {8231, [](auto& r) { r.errcode = 5; }, T(2033) + L". " + F(2109, L"5")},
      {8232, nullptr, T(2034)},
      {8233, Reason(7), T(2035) + L". " + F(2109, L"7")},
      {8234, nullptr, T(2038)},
      {8237, Reason(2), R(2037, 2232)},
      {8237, Reason(9), R(2037, 133)},
      {8238, nullptr, T(2036)},
      {8239, nullptr, T(2056)},
      {8240, [](auto& r) { r.kbid = L"7"; }, T(2296) + L". " + F(2293, T(2288) + L"7")},
      {8241, nullptr, T(2239)},
      {8242, nullptr, T(2298)},
      {8243, nullptr, T(2299) + L". " + T(2292)},
      {8244, nullptr, T(2297)},
      {8245, [](auto& r) { r.errcode = 1603, r.reason = 916; }, T(2317) + L". " + F(2109, T(2316))},
      {8448, [](auto& r) { r.username = L"alice"; }, T(2235) + L". " + F(2234, L"alice")},
      {8448, nullptr, T(2235)},
      {8210, [](auto& r) { r.errcode = 5, r.subsys = 3; },
       T(2344) + L". " + F(2178, 5) + L" (" + T(2364) + L")" + L". " + F(2236, 3) + L" (" + T(2413) + L")"},
      {8210, [](auto& r) { r.errcode = 210, r.kbid = L"KB42"; },
       T(2344) + S + F(2109, T(2331)) + L". " + F(2237, L"KB42")},
      // The low 16 bits name the code (0xFFFF is -1, like 300); subsystem 99 has no name.
      {8210, [](auto& r) { r.errcode = 0x1FFFF, r.subsys = 99; },
       T(2344) + L". " + F(2178, 0x1FFFF) + L" (" + T(2357) + L")" + L". " + F(2236, 99)},
      {8207, nullptr, T(2072) + L" (0x200F)"},
      {4097, nullptr, T(2072) + L" (0x1001)"},
  };
  // The limit of 4096 leaves room for the longest of these lines, so cutting plays no part here.
  EventTextLibrary library(EventTable(), 4096);
  // A tab, not the default ". ", so that a place where the library mixes up the separator and the
  // fixed ". " gives a different line and fails.
  library.SetSeparator(L"\t");
  for (const EventCase& c : cases) {
    const std::wstring line = library.Describe(Row(c));
    EXPECT_EQ(line, c.expected) << "event type " << c.type;
    // The expected line comes from the same formatter, so a directive left unfilled on both sides
    // would still compare equal. None of the inserts above contains a percent sign, so one in the
    // line can only come from a text.
    EXPECT_EQ(line.find(L"%"), std::wstring::npos) << "event type " << c.type << ": an insert was not filled";
    // A text missing from the table could leave both sides empty and equal, which this check
    // catches. Type 8194 is exempt because a threat with certainty 0 is expected to give an empty
    // line.
    if (c.type != 8194) {
      EXPECT_FALSE(line.empty()) << "event type " << c.type;
    }
  }
}

// The reasons of an event as the utility prints them, in words: a table of
// texts by number would pass with any text.
struct ReasonWords {
  std::int32_t reason;
  const wchar_t* words;
};
// An event type, its sentence in words, and the reasons to try with it. The text stops before ".
// Reason: ", which ExpectReasonsRead adds.
struct EventReasons {
  std::int32_t type;
  const wchar_t* text;
  std::vector<ReasonWords> reasons;
};

// Describes a record that has only a type and a reason, and compares the line with words written
// out in the test. Type 8236 with reason 1 must read "Update error. Reason: access denied".
void ExpectReasonsRead(const std::vector<EventReasons>& events) {
  // The separator is left at its default, ". ", and the expected line below is built on that.
  const EventTextLibrary library(EventTable(), 4096);
  for (const EventReasons& event : events) {
    for (const ReasonWords& r : event.reasons) {
      TaskDetailRecord row;
      row.evttype = event.type;
      row.reason = r.reason;
      EXPECT_EQ(library.Describe(row), std::wstring(event.text) + L". Reason: " + r.words)
          << "event " << event.type << ", reason " << r.reason;
    }
  }
}

// What the worker means by each reason of an update event is what the line
// says: a refused connection, a missing file, a time-out or a folder that
// cannot be made each reads as itself.
TEST(EventTexts, EachUpdateFailureReadsAsItsReason) {
  // Expected for reason 0 and for the first number past the known ones: 14 for type 8225, 9 for
  // 8229, 5 for 8235 and 21 for 8236. A new reason for one of these types takes that number, so
  // its row here has to move up.
  const wchar_t* const kUnknown = L"unknown reason";
  const wchar_t* const kAccessDenied = L"access denied";
  const wchar_t* const kNotFound = L"the file or object was not found";
  const wchar_t* const kNoFolder = L"a folder cannot be created";
  const wchar_t* const kNotWritten = L"a file cannot be written";
  const wchar_t* const kCorrupted = L"a downloaded file is corrupted";
  // Not the same as a corrupted download: type 8229 has the two as reasons 6 and 3, and type 8236
  // as 7 and 4.
  const wchar_t* const kIndexDamaged = L"the file is damaged";
  const wchar_t* const kClosed = L"the update source closed the connection";
  const wchar_t* const kTimedOut = L"the connection timed out";
  const wchar_t* const kProxyLogin = L"proxy server authentication failed";
  const wchar_t* const kSourceLogin = L"update source authentication failed";
  const wchar_t* const kUnreachable =
      L"the name of the update source cannot be resolved or the source cannot be reached";
  const wchar_t* const kServerBusy = L"the administration server is busy";
  const wchar_t* const kServerFailed = L"the connection to the administration server failed";
  // Reason numbers count within their event type, so the same cause has different numbers: a
  // time-out is 8 for type 8229 and 9 for 8236, and a missing file is 2 for 8229 and 8235 but 15
  // for 8236. The shared constants hold such rows to the same words.
  ExpectReasonsRead({
      {8225,
       L"Cannot connect to the update source",
       {{1, kUnreachable},
        {2, kProxyLogin},
        {3, kSourceLogin},
        {4, L"the connection was refused or the source cannot be reached"},
        {5, L"the proxy server cannot be reached"},
        {6, L"the administration server cannot be reached"},
        {7, kServerBusy},
        {8, kServerFailed},
        {9, L"the administration server is not available"},
        {10, L"the administration server cannot be used"},
        {11, L"the name of the proxy server cannot be resolved"},
        {12, L"the source folder does not exist"},  // reasons of this product's own
        {13, L"none is set: add the value \"Sources\"=multi_sz:\"<address or folder>\" to its key "
           L"[HKEY_LOCAL_MACHINE\\SOFTWARE\\VelmorLab\\HALDE\\8.0\\Update], or name a source on the command line "
           L"(UPDATE <address or folder>) or in the task's SourceOptions"},
        {0, kUnknown},
        {14, kUnknown}}},
      {8229,
       L"Module not downloaded",
       {{1, kAccessDenied},
        {2, kNotFound},
        {3, kCorrupted},
        {4, kNoFolder},
        {5, kNotWritten},
        {6, kIndexDamaged},
        {7, kClosed},
        {8, kTimedOut},
        {0, kUnknown},
        {9, kUnknown}}},
      {8235,
       L"Module not copied to the updates folder",
       {{1, kAccessDenied}, {2, kNotFound}, {3, kNoFolder}, {4, kNotWritten}, {0, kUnknown}, {5, kUnknown}}},
      {8236,
       L"Update error",
       {{1, kAccessDenied},
        {2, L"no update source is configured or none holds valid updates"},
        // The update key that cannot be read or used, or settings the updater
        // cannot work with; the line names the key's path.
        {3, L"the update key or the update settings cannot be used"},
        {4, kCorrupted},
        {5, kNoFolder},
        {6, kNotWritten},
        {7, kIndexDamaged},
        {8, kClosed},
        {9, kTimedOut},
        {10, kProxyLogin},
        {11, kSourceLogin},
        {12, kUnreachable},
        {13, kServerBusy},
        {14, kServerFailed},
        {15, kNotFound},
        {16, L"the license does not allow updates"},
        {17, L"the update source holds no updates for this product"},
        {18, L"the update is older than the bases in use"},  // reasons of this product's own
        {19, L"the update index is undated, and the bases in use came with a dated one"},
        {20, L"the update key does not exist"},  // not 3: nothing there to use
        {0, kUnknown},
        {21, kUnknown}}},
  });
}

// The object events name the same causes with the same texts: a stored object
// that is not found (storage code 317) or refused for want of rights (318),
// an object the scan may not open or delete.
TEST(EventTexts, ObjectEventsReadRightWithTheTextsTheyShareWithUpdates) {
  const wchar_t* const kAccessDenied = L"access denied";
  const wchar_t* const kNotFound = L"the file or object was not found";
  // Here too the number depends on the type. A missing object is reason 10 for 8196 and 8202, 2
  // for 8197 and 8200, and 8 for 8204 and 8206.
  ExpectReasonsRead({
      {8196, L"Object not processed", {{10, kNotFound}, {15, kAccessDenied}}},
      {8197, L"Object processing error", {{2, kNotFound}, {7, kAccessDenied}, {9, L"the file is damaged"}}},
      {8200, L"Object not deleted", {{2, kNotFound}, {11, kAccessDenied}}},
      {8202, L"Object not disinfected", {{10, kNotFound}}},
      {8204, L"Object not quarantined", {{8, kNotFound}, {9, kAccessDenied}}},
      {8206, L"Object not backed up", {{8, kNotFound}, {9, kAccessDenied}}},
  });
}

// The steps build on one another: the same library goes through three separators, and the threat
// record is filled further for the catalogue check.
TEST(EventTexts, LinesSeparatorsCataloguesAndTheBufferLimit) {
  EventTextLibrary library(EventTable(), 4096);
  TaskDetailRecord row;
  row.evttype = 8196;
  row.reason = 1;
  EXPECT_EQ(library.separator(), L". ");
  EXPECT_EQ(library.Describe(row), T(2009) + L". " + F(2109, T(2097)));
  // A null separator counts as an empty one: the sentence and its reason then follow each other
  // with nothing between them.
  library.SetSeparator(nullptr);
  EXPECT_EQ(library.Describe(row), T(2009) + F(2109, T(2097)));
  library.SetSeparator(L"\t");

  row.objname = L"/srv/share/x.exe";
  // Line puts the object's name and a tab before what Describe gives.
  EXPECT_EQ(library.Line(row), L"/srv/share/x.exe\t" + library.Describe(row));
  TaskDetailRecord threat;
  threat.evttype = 8194;
  threat.objname = L"/srv/share/eicar.com";
  // The threat has no certainty set yet, so its description is empty. The name and the tab are
  // still written.
  EXPECT_EQ(library.Line(threat), L"/srv/share/eicar.com\t");

  // A library without a table is refused when it is made, not when the first text is asked for.
  EXPECT_THROW(EventTextLibrary(nullptr, 4096), std::runtime_error);

  // A catalogue beside the program replaces texts; a format whose directives
  // do not fit the inserts stays readable instead of reading past them.
  platform::testing::TempDir dir("evlocres");
  // The stream is a temporary, so the file is closed and complete at the end of this statement,
  // before Load reads it. Each line is a text's number, an equals sign and the text in UTF-8; the
  // bytes C3 A9 come back as the single character U+00E9 below.
  std::ofstream(dir.File("evlocres.cat")) << "2012 = Objet trait\xC3\xA9\n2014 = %d %d\n";
  EventTextLibrary local = EventTextLibrary::Load(platform::text::FromUtf8(dir.str()), L"evlocres.cat", 4096);
  TaskDetailRecord processed;
  processed.evttype = 8195;
  EXPECT_EQ(local.Describe(processed), L"Objet trait\u00e9");
  // Certainty 1 makes the library use text 2014, which the catalogue has just replaced.
  threat.vircertainty = 1;
  threat.virname = L"EICAR";
  // Text 2014 gets two strings as its inserts, but the catalogue's version asks for two numbers.
  // The format is then given back as it stands.
  EXPECT_EQ(local.Describe(threat), L"%d %d");
  // Without the file: the built-in texts.
  EXPECT_EQ(EventTextLibrary::Load(L"/nonexistent", L"evlocres.cat", 4096).Describe(processed), T(2012));

  // Texts and results are cut to the buffer less one character.
  EventTextLibrary small(EventTable(), 8);
  // A limit of 8 leaves 7 characters of a loaded text.
  EXPECT_EQ(small.LoadText(2012), T(2012).substr(0, 7));
  // The limit holds for composed text too: "Reason: a long reason" would be 21 characters, and 7
  // remain.
  EXPECT_EQ(small.FormatText(2109, std::wstring(L"a long reason")).size(), 7u);
}
