/*
 * Checks the layer between scan tasks and the engine: how a task's object options become engine
 * scan options, how the scan of an open file descriptor ends up in the caller's result and
 * detection records, and how a threat name becomes a type and a certainty. The first and last
 * tests walk tables and need no engine, while the middle one starts an engine service on sample
 * bases in a temporary folder. That service has to be started before a scanner can be taken from
 * it, and it is stopped last to show what the wrapper then reports.
 */
#include "wp/enginescanner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "component/detect_info.h"
#include "component/statistics.h"
#include "platform/testing/temp_dir.h"
#include "platform/engine/default_bases.h"
#include "platform/engine/engine.h"
#include "platform/engine/testing.h"

namespace Tarsk::WP {
namespace {
namespace fs = std::filesystem;
using namespace CLTASK::content_flags;

// A record of zero and no record at all are different cases. The zero record closes everything,
// while without a record packed files, mail and documents stay open and only archives depend on
// content_bits: 0x2 | 0x40 opens them, 0x40 alone does not, so bit 0x2 decides.
TEST(ScanOptionsForTest, RuleOptionsSelectWhatTheEngineOpens) {
  const struct {
    const char* name;
    std::optional<std::uint32_t> content;  // the content-flags record, when present
    std::uint32_t content_bits;
    bool packed, archives, mail, documents;
  } cases[] = {
      {"everything", kPacked | kArchived | kMailBases | kOle, 0, true, true, true, true},
      {"nothing", 0u, 0, false, false, false, false},
      {"SFX archives alone open archives", kSfxArchives, 0, false, true, false, false},
      {"plain mail alone opens mail", kPlainMail, 0, false, false, true, false},
      {"no record: content bits decide archives", std::nullopt, 0x2 | 0x40, true, true, true, true},
      {"no record, no archive bits", std::nullopt, 0x40, true, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CLTASK::ObjectOptions options;
    // The test is for a value being present, not for it being nonzero, so the "nothing" case still
    // gets a record holding 0.
    if (c.content) options.content = std::make_unique<CLTASK::ContentFlags>(CLTASK::ContentFlags{0, *c.content});
    options.content_bits = c.content_bits;
    options.size_limit = 8388608;
    options.time_limit = 60;
    const auto scan = ScanOptionsFor(options);
    EXPECT_EQ(scan.packed, c.packed);
    EXPECT_EQ(scan.archives, c.archives);
    EXPECT_EQ(scan.mail, c.mail);
    EXPECT_EQ(scan.documents, c.documents);
    EXPECT_EQ(scan.size_limit, 8388608u);
    EXPECT_EQ(scan.time_limit, 60u);
  }
}

TEST(EngineScannerTest, ProcessesObjectsIntoTheContextAndCountsThem) {
  platform::testing::TempDir dir("engine-scanner");
  platform::engine::testing::TestBases bases(dir.path() / "bases");
  // What the engine extracts goes to a folder of this test's (an earlier
  // test's engine may have named one that is gone).
  fs::create_directories(dir.path() / "tmp");
  platform::engine::SetTemporaryFolder(dir.path() / "tmp");
  platform::engine::Service service;
  platform::engine::StartRecord record;
  record.bases_folder = bases.folder();
  ASSERT_EQ(service.Start(record), 0);
  platform::engine::Scanner engine_scanner;
  ASSERT_EQ(service.GetScanner(engine_scanner), 0);
  auto scanner = EngineScanner::Create(engine_scanner);
  EXPECT_EQ(scanner->CheckEngine(), 0);

  // Each call overwrites the same file, so objects are scanned one after another. The descriptor
  // stays the caller's to close, and the context only borrows the two records, which must outlive
  // the call.
  auto scan = [&](const std::string& content, std::uint32_t size_limit, CObjectProcessingResult& result,
                  cDetectObjectInfo& detection) {
    const fs::path file = dir.path() / "object";
    platform::engine::testing::WriteFile(file, content);
    const int fd = ::open(file.c_str(), O_RDONLY);
    CLSCAN::CObjectContext context;
    context.options.size_limit = size_limit;
    context.processing_result = &result;
    context.detection = &detection;
    const std::int32_t rc = scanner->ProcessObject(fd, L"object", context);
    ::close(fd);
    return rc;
  };
  CObjectProcessingResult result;
  cDetectObjectInfo detection;
  // A detection is not an error: the return code is 0 here as it is for clean text, and only
  // result.detected tells them apart.
  EXPECT_EQ(scan(platform::engine::EicarText(), 0, result, detection), 0);
  EXPECT_EQ(result.detected, 1);
  EXPECT_EQ(result.mode, 1);
  EXPECT_GE(result.end_time, result.start_time);
  // Widening the name char by char is right only while it is plain ASCII.
  EXPECT_EQ(detection.detection_name.str(), std::wstring(bases.eicar_threat().begin(), bases.eicar_threat().end()));
  // A test file, not a worm.
  EXPECT_EQ(detection.detect_type, 20u);
  EXPECT_EQ(detection.certainty, 1u);

  // Fresh records, so nothing left from the detection above can show up in the clean result.
  CObjectProcessingResult clean;
  cDetectObjectInfo none;
  EXPECT_EQ(scan("clean text", 0, clean, none), 0);
  EXPECT_EQ(clean.detected, 0);
  EXPECT_EQ(none.detection_name.str(), L"");

  CObjectProcessingResult limited;
  // The 100 filler bytes alone exceed the limit of 10, so the object is refused although it ends
  // in a known sample. The same code must come back twice, as return value and in the result.
  EXPECT_EQ(scan(std::string(100, 'x') + bases.body_sample(), 10, limited, none), platform::engine::kFileTooLarge);
  EXPECT_EQ(limited.error, platform::engine::kFileTooLarge);

  // The components count their objects: the scanner adds nothing to theirs.
  CLTASK::CProcessingStatistic statistics;
  // Starting from 5 rather than 0 tells a counter left alone from one that was reset or
  // overwritten.
  statistics.counters[CLTASK::counter::kProcessed] = 5;
  EXPECT_EQ(scanner->RefreshStatistics(statistics), 0);
  for (int i = 0; i < CLTASK::CProcessingStatistic::kCounters; ++i)
    EXPECT_EQ(statistics.counters[i], i == CLTASK::counter::kProcessed ? 5u : 0u) << i;

  service.Stop();
  EXPECT_EQ(scanner->CheckEngine(), 9);
  // The smart pointer gives up its reference first; otherwise it would release the scanner a
  // second time at the end of the test.
  EXPECT_EQ(scanner.release()->Release(), 0);  // the result held the one reference
}

}  // namespace
// The class of a detection comes from what the engine named it.
TEST(EngineScannerTest, DetectionsAreClassifiedByTheirNames) {
  // Certainty is 3 for heuristic names, 2 for PUA names and 1 for the rest. "Eicar-Test-Signature"
  // has no dotted parts and still counts as a test file. Type 0 is shared by viruses and names
  // without a known category, so it alone does not tell them apart.
  const struct {
    const char* name;
    std::uint32_t type, certainty;
  } kCases[] = {
      {"Heuristics.Encrypted.PDF", 3, 3},       // heuristic: a suspicion of malware
      {"Heuristics.Phishing.Email.SpoofedDomain", 3, 3},
      {"PUA.Win.Packer.Upx-1", 30, 2},          // potentially unwanted: its own kind, a warning
      {"Norva.Test.EICAR", 20, 1},              // test files
      {"Win.Test.EICAR_HDB-1", 20, 1},
      {"Eicar-Test-Signature", 20, 1},
      {"Norva.Test.Body", 20, 1},
      {"Unix.Worm.Slapper-1", 1, 1},            // the category part decides
      {"Win.Virus.Sality-1", 0, 1},
      {"Win.Trojan.Agent-123", 2, 1},
      {"Unix.Backdoor.Mirai-7", 2, 1},
      {"Win.Ransomware.Locky-2", 2, 1},
      {"Win.Adware.Bho-9", 4, 1},
      {"Win.Tool.Mimikatz-1", 6, 1},
      {"Win.Spyware.Keylog-3", 21, 1},
      {"Doc.Malware.Emotet-1", 3, 1},
      {"WIN.TROJAN.UPPER-1", 2, 1},             // case does not matter
      {"Agent.Worm", 0, 1},                     // the last part is the name, not a category
      {"Win.Unknownkind.X-1", 0, 1},            // no category: the undefined type
      {"", 0, 1},
  };
  for (const auto& c : kCases) {
    const DetectionClass d = ClassifyDetection(c.name);
    EXPECT_EQ(d.detect_type, c.type) << c.name;
    EXPECT_EQ(d.certainty, c.certainty) << c.name;
  }
}

}  // namespace Tarsk::WP
