/*
 * Runs CheckProductIntegrity on a small install in a temporary folder: two product files below
 * "bin" and the list of their digests below "data". A test writes a list, may then spoil a file or
 * the list, and calls Check, which gathers the figures and the code and detail reported for each
 * name. The fixture writes no list, so a test that needs a good one calls WriteTrueList while the
 * files still have their right content.
 */
#include "integrity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "platform/testing/temp_dir.h"
#include "norvademand/codes.h"
#include "platform/crypto.h"

namespace norvademand {
namespace {
namespace fs = std::filesystem;
namespace codes = norvademand::codes;

// Keyed by the bare file name: a second report for a name replaces the first, so the fixture's
// files need distinct names.
struct Outcome {
  IntegrityOutcome figures;
  std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> reports;  // file name -> code, detail
};

class IntegrityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    files_ = dir_.path() / "bin";
    data_ = dir_.path() / "data";
    fs::create_directories(files_ / "lib");
    fs::create_directories(data_);
    // The seven bytes matter: one case below changes them but keeps the size, and the damaged
    // lists give 7 as the size.
    Write(files_ / "norvawp", "program");
    Write(files_ / "lib" / "norvademand.so", "library");
  }

  static void Write(const fs::path& p, const std::string& content) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  }

  // The list as the build writes it, with the true digests.
  void WriteTrueList() {
    // Line already ends in a newline, so the extra one leaves an empty line between the entries;
    // the untouched install passes with it and the "#" line in the list.
    Write(data_ / kIntegrityListName, "# product files\n" + Line("norvawp") + "\n" + Line("lib/norvademand.so"));
  }

  // Takes digest and size from the file as it is now, so the file must exist. A byte 0xAF becomes
  // "af", high half first.
  std::string Line(const std::string& name) {
    const fs::path p = files_ / name;
    std::string hex;
    for (std::uint8_t b : platform::crypto::FileSha256(p.string())) {
      hex += "0123456789abcdef"[b >> 4];
      hex += "0123456789abcdef"[b & 15];
    }
    return hex + " " + std::to_string(fs::file_size(p)) + " " + name + "\n";
  }

  Outcome Check() {
    Outcome outcome;
    std::atomic<bool> stop{false};
    outcome.figures = CheckProductIntegrity(files_.string(), data_.string(),
                                            [&](std::uint32_t code, const std::string& object, std::uint32_t detail) {
                                              outcome.reports[fs::path(object).filename().string()] = {code, detail};
                                            },
                                            stop);
    return outcome;
  }

  platform::testing::TempDir dir_{"integrity"};
  fs::path files_;
  fs::path data_;
};

TEST_F(IntegrityTest, AnUntouchedInstallPasses) {
  WriteTrueList();
  const Outcome outcome = Check();
  EXPECT_EQ(outcome.figures.checked, 3u);  // the list and its two files
  EXPECT_EQ(outcome.figures.failed, 0u);
  for (const char* name : {kIntegrityListName, "norvawp", "norvademand.so"}) {
    ASSERT_TRUE(outcome.reports.count(name)) << name;
    EXPECT_EQ(outcome.reports.at(name).first, codes::kIntegrityPassed) << name;
  }
}

TEST_F(IntegrityTest, EachChangeOfAFileFailsWithItsReason) {
  WriteTrueList();
  // "PROGRAM" has seven bytes like "program", so only the digest can tell them apart; "program!"
  // has eight, so the size does.
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
    std::uint32_t detail;
  } cases[] = {
      {"same size, other bytes", [](const fs::path& p) { Write(p, "PROGRAM"); }, codes::kIntegrityDigest},
      {"other size", [](const fs::path& p) { Write(p, "program!"); }, codes::kIntegritySize},
      {"removed", [](const fs::path& p) { fs::remove(p); }, codes::kIntegrityMissing},
      {"a folder in its place", [](const fs::path& p) { fs::remove(p), fs::create_directory(p); },
       codes::kIntegrityUnreadable},
  };
  for (const Case& c : cases) {
    const fs::path program = files_ / "norvawp";
    // The case before may have left a folder here, which a file stream could not open for writing.
    fs::remove_all(program);
    Write(program, "program");
    c.change(program);
    const Outcome outcome = Check();
    EXPECT_EQ(outcome.figures.failed, 1u) << c.what;
    ASSERT_TRUE(outcome.reports.count("norvawp")) << c.what;
    EXPECT_EQ(outcome.reports.at("norvawp"), std::make_pair(codes::kIntegrityFailed, c.detail)) << c.what;
    EXPECT_EQ(outcome.reports.at("norvademand.so").first, codes::kIntegrityPassed) << c.what;
  }
}

TEST_F(IntegrityTest, AMissingOrDamagedListFailsTheCheckWithoutLookingFurther) {
  Outcome outcome = Check();  // no list at all
  EXPECT_EQ(outcome.figures.failed, 1u);
  EXPECT_EQ(outcome.reports.at(kIntegrityListName), std::make_pair(codes::kIntegrityFailed, codes::kIntegrityMissing));
  EXPECT_EQ(outcome.reports.size(), 1u);

  // A valid line stands before the bad one, so a single report shows that the list is refused as a
  // whole.
  const std::string good = Line("norvawp");
  const std::string digest = good.substr(0, 64);
  // "ZZ" keeps the digest's length of 64 but is not hexadecimal, so length alone cannot be the
  // test.
  for (const std::string& bad : {
           digest + " 7 ../etc/passwd\n",         // leaves the folder
           digest + " 7 /etc/passwd\n",           // an absolute name
           digest + " 7 lib/./x\n",               // a "." part
           digest.substr(0, 63) + " 7 norvawp\n",  // a short digest
           digest + " seven norvawp\n",           // a size that is no number
           digest + " 7\n",                       // no name
           "ZZ" + digest.substr(2) + " 7 norvawp\n",
       }) {
    Write(data_ / kIntegrityListName, good + bad);
    outcome = Check();
    EXPECT_EQ(outcome.figures.failed, 1u) << bad;
    EXPECT_EQ(outcome.reports.at(kIntegrityListName),
              std::make_pair(codes::kIntegrityFailed, codes::kIntegrityListInvalid))
        << bad;
    EXPECT_EQ(outcome.reports.size(), 1u) << bad;  // nothing of a refused list is checked
  }
}

}  // namespace
}  // namespace norvademand
