/*
 * Runs whole updates against mirrors, HTTP servers and proxies made for each test, and checks the
 * result code, the files on disk, the journal and the trace. The fixture signs with its own key
 * and points the configuration at temporary folders; a test then adds a source, writes the mirror,
 * and calls RunOnce, which drives an Updater through the recording interfaces below. The
 * configuration, the callbacks and the progress live as long as the test, so settings and recorded
 * dates carry over from run to run, while the journal and the trace start empty each time. The
 * last tests cover finding installed files and expanding path variables.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/testing/temp_dir.h"
#include "platform/text.h"
#include "platform/updater/updater.h"
#include "update_testing.h"

namespace {

namespace fs = std::filesystem;
using platform::testing::HttpServer;
using platform::testing::MirrorFile;
using platform::testing::ProxyServer;
using platform::testing::ReadFile;
using platform::testing::UpdateKey;
using platform::testing::WriteFile;
using platform::testing::WriteMirror;
using Behaviour = HttpServer::Behaviour;

std::wstring W(const std::string& s) { return platform::text::FromUtf8(s); }

// Answers the updater from values a test sets and records what it is told. It keeps a reference to
// the configuration, which must outlive it; changes a test makes between runs are therefore seen
// by the next run.
class Callbacks : public VRUPD::CallbackInterface {
 public:
  explicit Callbacks(VRUPD::UpdaterConfiguration& config) : config_(config) {}
  VRUPD::UpdaterConfiguration& updaterConfiguration() override { return config_; }
  void processIndexDate(std::int64_t date) override { indexDates.push_back(date); }
  // The return value steers the run: kSuccess lets it go on, and another code such as kUpToDate
  // ends it with that code. The list is copied as it came, with its download flags untouched.
  int processFilesToDownload(VRUPD::FileList& files) override {
    listed = files;
    return answer;
  }
  // The name arrives without its percent signs, unlike the keys of pathVariables. Returning false
  // leaves a variable unknown.
  bool expandEnvironmentString(const std::wstring& name, VRUPD::Path& out) override {
    if (name != L"DataFolder") return false;
    out = dataFolder;
    return true;
  }
  // Holds the list of the latest run that got this far; a run that fails earlier leaves the
  // previous one in place.
  VRUPD::FileList listed;
  std::vector<std::int64_t> indexDates;  // as the runs were told them
  int answer = VRUPD::kSuccess;
  std::wstring dataFolder;

 private:
  VRUPD::UpdaterConfiguration& config_;
};

// Keeps the messages in three parallel vectors: the same position in each belongs to one message,
// so they must grow together.
class Journal : public VRUPD::JournalInterface {
 public:
  void publishMessage(int code, const std::wstring& first, const std::wstring& second) override {
    codes.push_back(code);
    firsts.push_back(first);
    seconds.push_back(second);
  }
  bool Has(int code) const { return std::find(codes.begin(), codes.end(), code) != codes.end(); }
  // What the first message of `code` names ("" when there is none).
  std::wstring About(int code) const {
    // The position found in the codes picks the text. An empty result can also mean a message with
    // an empty text, so use Has where the difference matters.
    const auto it = std::find(codes.begin(), codes.end(), code);
    return it == codes.end() ? L"" : firsts[static_cast<std::size_t>(it - codes.begin())];
  }
  // Its second text.
  std::wstring Second(int code) const {
    const auto it = std::find(codes.begin(), codes.end(), code);
    return it == codes.end() ? L"" : seconds[static_cast<std::size_t>(it - codes.begin())];
  }
  std::vector<int> codes;
  std::vector<std::wstring> firsts;
  std::vector<std::wstring> seconds;
};

class Progress : public VRUPD::DownloadProgress {
 public:
  bool checkCancel() override { return cancel.load(); }
  void updatePercentage(std::uint32_t p) override { percents.push_back(p); }
  // Atomic because the cancellation test sets it from another thread while the run polls it.
  // Nothing here clears it, so further runs with the same object would see it too.
  std::atomic<bool> cancel{false};
  std::vector<std::uint32_t> percents;
};

class Trace : public VRUPD::Log {
 public:
  // Collects the formatted lines, both to explain a failed expectation and to let tests look for
  // what must or must not be traced.
  void trace(const char* format, std::va_list args) override { text += makeTraceMessageFromEllipsis(format, args) + "\n"; }
  std::string text;
};

// A product with a scratch bases folder, a data folder and a mirror.
class UpdaterTest : public ::testing::Test {
 protected:
  // Sets up a product that can update as soon as a test adds a source and a mirror. The scratch
  // folder exists from the start, but the data folder does not.
  UpdaterTest() {
    WriteFile(root_.path() / "update.pub", key_.PublicPem());
    fs::create_directories(scratch_);
    config_.updateBases = true;
    // Leaves out NORVA8HALDE, so the patch in Files() is in the index yet is not asked for.
    VRUPD::ComponentFilterParser::Parse(L"RT;KDB", config_.updateFilter.components);
    config_.updateFilter.componentsInUse = true;
    config_.updatePublicKeyFile = W((root_.path() / "update.pub").string());
    config_.downloadFolder = W((root_.path() / "cache" / "task").string());
    // Only the bases folder is set here; %DataFolder% is left to the callbacks, so a normal run
    // uses both ways to expand a variable.
    config_.pathVariables = {{L"%BaseFolder%", W(scratch_.string() + "/")}};
    // Roomy: a loaded machine may keep the test's server from answering for a
    // while. Tests of a stall set their own.
    config_.connectionTimeout = 30;
    callbacks_.dataFolder = W((root_.path() / "data").string());
  }

  // Three of the four files match the fixture's filter. Tests rely on the exact contents: "daily
  // signatures v1" is 19 bytes and "KDB" is 3.
  std::vector<MirrorFile> Files() const {
    return {{"KDB", "daily.ndb", "bases", "%BaseFolder%", "daily signatures v1", 0, ""},
            {"KDB", "main.ndb", "bases", "%BaseFolder%", "main signatures", 0, ""},
            {"RT", "retr.dat", "common", "%DataFolder%", "KDB", 4, ""},
            {"NORVA8HALDE", "fix.bin", "patches", "%PatchesFolder%", "patch", 1, ""}};
  }

  // Adds to the list and replaces nothing, so a test that changes its source must clear the list
  // first.
  void UseSource(const std::string& url) { config_.sourceList.addSource(VRUPD::kSourceCustom, W(url), false, L"diffs/"); }

  // Each run gets a new Updater, so what a second run knows about the first comes from the disk
  // and the configuration. The journal and the trace are emptied first, so expectations after the
  // call are about this run alone.
  int RunOnce() {
    journal_ = Journal{};
    trace_.text.clear();
    VRUPD::Updater updater(progress_, callbacks_, journal_, trace_);
    return updater.doUpdate();
  }

  // Every file below the scratch folder and the data folder, with its content.
  std::map<std::string, std::string> Written() const {
    // Keyed by full path with the content as value, so two results are equal only when no file was
    // added, removed or changed.
    std::map<std::string, std::string> out;
    for (const fs::path& p : {scratch_, root_.path() / "data"}) {
      // The data folder is missing until something is installed there, and iterating a missing
      // folder would throw.
      if (!fs::exists(p)) continue;
      for (const auto& e : fs::recursive_directory_iterator(p)) {
        if (e.is_regular_file()) out[e.path().string()] = ReadFile(e.path());
      }
    }
    return out;
  }

  // Members are built in this order and the constructor body uses them, so the folder must come
  // before the paths derived from it, and the configuration before the callbacks that refer to it.
  // The folder is also destroyed last.
  platform::testing::TempDir root_{"updater"};
  UpdateKey key_;
  fs::path mirror_ = root_.path() / "mirror";
  fs::path scratch_ = root_.path() / "Bases" / "Temp" / "1";
  VRUPD::UpdaterConfiguration config_{1193, 0, L""};
  Callbacks callbacks_{config_};
  Journal journal_;
  Progress progress_;
  Trace trace_;
};

// The same behaviour from an HTTP server and from a folder.
class UpdaterSourceTest : public UpdaterTest, public ::testing::WithParamInterface<bool> {
 protected:
  // The server is given the folder before any mirror is in it; each test writes the mirror before
  // its first run.
  void SetUp() override {
    if (GetParam()) {
      server_ = std::make_unique<HttpServer>(mirror_);
      UseSource(server_->Url());
    } else {
      UseSource(mirror_.string());
    }
  }
  // Null when the source is a folder, so tests must check it before asking for requests.
  std::unique_ptr<HttpServer> server_;
};

TEST_P(UpdaterSourceTest, DownloadsOnlyChangedFilesThenFindsNothingNew) {
  WriteMirror(mirror_, Files(), key_);
  WriteFile(scratch_ / "main.ndb", "main signatures");  // already current
  // Not in the index at all: a run leaves files it does not know alone.
  WriteFile(scratch_ / "old.ndb", "kept");
  ASSERT_EQ(RunOnce(), VRUPD::kSuccess) << trace_.text;
  EXPECT_EQ(ReadFile(scratch_ / "daily.ndb"), "daily signatures v1");
  EXPECT_EQ(ReadFile(scratch_ / "old.ndb"), "kept");
  EXPECT_EQ(ReadFile(root_.path() / "data" / "retr.dat"), "KDB");
  EXPECT_FALSE(fs::exists(root_.path() / "fix.bin"));  // another component, not asked for
  // The list handed to the callbacks: the changed files flagged.
  ASSERT_EQ(callbacks_.listed.size(), 3u);
  for (const auto& e : callbacks_.listed) EXPECT_EQ(e.download, e.fileName != L"main.ndb") << e.fileName.size();
  // The first four messages must come in exactly this order. The later ones are only checked for
  // being there.
  const std::vector<int> phases = {VRUPD::kMsgTaskStarted, VRUPD::kMsgSourceSelected, VRUPD::kMsgDownloadListBuilt,
                                   VRUPD::kMsgDownloadStarted};
  // Has to stop the test when it fails, since the next line reads four codes from the start of the
  // journal.
  ASSERT_GE(journal_.codes.size(), phases.size());
  EXPECT_EQ(std::vector<int>(journal_.codes.begin(), journal_.codes.begin() + 4), phases);
  EXPECT_TRUE(journal_.Has(VRUPD::kMsgFileDownloaded));
  EXPECT_TRUE(journal_.Has(VRUPD::kMsgUpdateInstallStarted));
  EXPECT_TRUE(journal_.Has(VRUPD::kMsgFileInstalled));
  EXPECT_EQ(progress_.percents.back(), 100u);
  // Counts just the files fetched: 19 bytes of daily.ndb and 3 of retr.dat make 22. The index, its
  // signature and the unchanged main.ndb add nothing.
  EXPECT_EQ(progress_.bytesTransferred(), std::string("daily signatures v1").size() + 3);
  if (server_) {
    const auto requests = server_->Requests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "bases/main.ndb"), 0);
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "bases/daily.ndb"), 1);
  }
  // The verified index is kept as the installed set.
  EXPECT_TRUE(fs::exists(root_.path() / "data" / "index" / "upindex.xml"));

  ASSERT_EQ(RunOnce(), VRUPD::kUpToDate) << trace_.text;
  EXPECT_FALSE(journal_.Has(VRUPD::kMsgDownloadStarted));

  // A new version of one file: only that one is fetched, and replaces the old.
  auto files = Files();
  // The new content is as long as the old, 19 bytes, so the change shows in the digest and not in
  // the size.
  files[0].content = "daily signatures v2";
  // The whole mirror is written again because the index holds the file's digest and the signature
  // covers the index; changing the file alone would look like tampering.
  WriteMirror(mirror_, files, key_);
  ASSERT_EQ(RunOnce(), VRUPD::kSuccess) << trace_.text;
  EXPECT_EQ(ReadFile(scratch_ / "daily.ndb"), "daily signatures v2");
  EXPECT_TRUE(journal_.Has(VRUPD::kMsgFileUpdated));
}

// The verified index's date reaches the callbacks before its files; an
// undated index tells 0.
TEST_P(UpdaterSourceTest, TheIndexDateReachesTheCallbacks) {
  WriteMirror(mirror_, Files(), key_, "202612150930");
  ASSERT_EQ(RunOnce(), VRUPD::kSuccess) << trace_.text;
  WriteMirror(mirror_, Files(), key_);
  // The files are the same and only the index lost its date, so nothing is fetched, yet the date
  // is still told. The recorded dates span both runs.
  ASSERT_EQ(RunOnce(), VRUPD::kUpToDate) << trace_.text;
  EXPECT_EQ(callbacks_.indexDates, (std::vector<std::int64_t>{1797327000, 0}));
}

TEST_P(UpdaterSourceTest, TamperedFilesAndIndexesLeaveTheBasesAlone) {
  struct Case {
    const char* what;
    // Gets the root of a complete, correctly signed mirror and damages it.
    std::function<void(const fs::path&)> tamper;
    int expected;
    int message;        // the journal message that names the failure
    std::string about;  // the file it names, on its source
  };
  using VRUPD::kBadSignature;
  using VRUPD::kIndexNotSigned;
  // The first case keeps the length of 19 bytes, so only the digest can reveal it; the next two
  // change the length in either direction. Missing files have a code of their own, distinct from
  // that of a failed check.
  const std::vector<Case> cases = {
      {"a file changed after signing",
       [](const fs::path& m) { WriteFile(m / "bases" / "daily.ndb", "daily signatures v0"); }, kBadSignature,
       kBadSignature, "bases/daily.ndb"},
      {"a shorter file", [](const fs::path& m) { WriteFile(m / "bases" / "daily.ndb", "daily"); }, kBadSignature,
       kBadSignature, "bases/daily.ndb"},
      // Longer than its entry in the index: not the file the index names.
      {"a longer file", [](const fs::path& m) { WriteFile(m / "bases" / "daily.ndb", "daily signatures v1 and more"); },
       kBadSignature, kBadSignature, "bases/daily.ndb"},
      // The index that does not verify is named with the key it was checked
      // against.
      {"the index changed after signing",
       [](const fs::path& m) {
         std::string index = ReadFile(m / "index" / "upindex.xml");
         // The changed name still makes a well-formed index, so the signature is the only thing
         // that can give it away.
         index.replace(index.find("main.ndb"), 8, "mainx.ndb");
         WriteFile(m / "index" / "upindex.xml", index);
       },
       kBadSignature, kIndexNotSigned, "index/upindex.xml"},
      {"a signature of another key",
       [](const fs::path& m) {
         // A fresh key signs the true index text: the signature is sound in itself but does not
         // belong to the configured key.
         WriteFile(m / "index" / "upindex.xml.sig", UpdateKey().Sign(ReadFile(m / "index" / "upindex.xml")));
       },
       kBadSignature, kIndexNotSigned, "index/upindex.xml"},
      {"a damaged index",
       [&](const fs::path& m) {
         const std::string index = "<UpdateIndex version=\"1\"><File/></UpdateIndex>";
         WriteFile(m / "index" / "upindex.xml", index);
         // Signed with the right key, so the index passes verification and fails only when it is
         // parsed, because its file has no attributes.
         WriteFile(m / "index" / "upindex.xml.sig", key_.Sign(index));
       },
       VRUPD::kIndexDamaged, VRUPD::kIndexDamaged, "index/upindex.xml"},
      {"no signature", [](const fs::path& m) { fs::remove(m / "index" / "upindex.xml.sig"); }, VRUPD::kFileNotOnSource,
       VRUPD::kFileNotOnSource, "index/upindex.xml.sig"},
      {"a file missing", [](const fs::path& m) { fs::remove(m / "bases" / "daily.ndb"); }, VRUPD::kFileNotOnSource,
       VRUPD::kFileNotOnSource, "bases/daily.ndb"},
  };
  // The source as the run shows it, then the file's path on it.
  const std::string source = GetParam() ? server_->Url() : mirror_.string() + "/";
  for (const Case& c : cases) {
    // Starts over for each case, since the damage of the previous one would otherwise still be
    // there.
    fs::remove_all(mirror_);
    WriteMirror(mirror_, Files(), key_);
    // Differs from the index, so the run has a reason to fetch this file and a version to lose.
    WriteFile(scratch_ / "daily.ndb", "current");
    c.tamper(mirror_);
    const auto before = Written();
    EXPECT_EQ(RunOnce(), c.expected) << c.what << "\n" << trace_.text;
    // Nothing at all may change, although main.ndb and retr.dat are missing locally and intact on
    // the source: one bad file keeps the good ones, and the new index, from being installed.
    EXPECT_EQ(Written(), before) << c.what;
    EXPECT_EQ(journal_.About(c.message), W(source + c.about)) << c.what;
    // Only a failed index signature carries the key's path as its second text; in the other cases
    // this expects an empty text.
    EXPECT_EQ(journal_.Second(kIndexNotSigned), c.message == kIndexNotSigned ? config_.updatePublicKeyFile : L"")
        << c.what;
  }
}

// Bool() yields false and true, which SetUp takes as folder and HTTP server.
INSTANTIATE_TEST_SUITE_P(HttpAndFolder, UpdaterSourceTest, ::testing::Bool());

TEST_F(UpdaterTest, SignedButHostileIndexesAreRefusedAndNothingIsWrittenOutside) {
  // Each index is signed with the configured key, so the signature does not stop it; the paths
  // themselves must be refused.
  const std::vector<std::pair<const char*, std::vector<MirrorFile>>> cases = {
      {"a name climbing out", {{"KDB", "..", "bases", "%BaseFolder%", "x", 0, ""}}},
      {"a local folder climbing out", {{"KDB", "evil.ndb", "bases", "%BaseFolder%/../../..", "x", 0, ""}}},
      {"an absolute local folder", {{"KDB", "evil.ndb", "bases", "/tmp", "x", 0, ""}}},
      {"a source path climbing out", {{"KDB", "evil.ndb", "../..", "%BaseFolder%", "x", 0, ""}}},
  };
  UseSource(mirror_.string());
  for (const auto& [what, files] : cases) {
    fs::remove_all(mirror_);
    fs::create_directories(mirror_ / "bases");
    // The index is written directly instead of through WriteMirror, which would also create the
    // files at these paths and so step out of the mirror itself.
    const std::string index = platform::testing::IndexText(files);
    WriteFile(mirror_ / "index" / "upindex.xml", index);
    WriteFile(mirror_ / "index" / "upindex.xml.sig", key_.Sign(index));
    EXPECT_EQ(RunOnce(), VRUPD::kIndexDamaged) << what << "\n" << trace_.text;
    EXPECT_TRUE(Written().empty()) << what;
    EXPECT_TRUE(journal_.Has(VRUPD::kIndexDamaged)) << what;
  }
}

TEST_F(UpdaterTest, LinksInAFolderSourceOrTheTargetAreNotFollowed) {
  UseSource(mirror_.string());
  WriteMirror(mirror_, Files(), key_);
  WriteFile(root_.path() / "secret", "secret");
  fs::remove(mirror_ / "bases" / "daily.ndb");
  fs::create_symlink(root_.path() / "secret", mirror_ / "bases" / "daily.ndb");
  // Following the link would have read content that does not match the digest and ended in
  // kBadSignature. This code shows that the link itself was refused.
  EXPECT_EQ(RunOnce(), VRUPD::kDownloadError) << trace_.text;
  EXPECT_FALSE(fs::exists(scratch_ / "daily.ndb"));

  // A link where a file is installed is replaced, never written through.
  fs::remove(mirror_ / "bases" / "daily.ndb");
  // The link had to be removed first, or writing the mirror would have gone through it into the
  // secret file, which the next check rules out.
  WriteMirror(mirror_, Files(), key_);
  EXPECT_EQ(ReadFile(root_.path() / "secret"), "secret");
  WriteFile(root_.path() / "outside", "untouched");
  fs::create_symlink(root_.path() / "outside", scratch_ / "daily.ndb");
  ASSERT_EQ(RunOnce(), VRUPD::kSuccess) << trace_.text;
  // Writing through the link would have put the new signatures here.
  EXPECT_EQ(ReadFile(root_.path() / "outside"), "untouched");
  EXPECT_FALSE(fs::is_symlink(scratch_ / "daily.ndb"));
  EXPECT_EQ(ReadFile(scratch_ / "daily.ndb"), "daily signatures v1");
}

TEST_F(UpdaterTest, HostileHttpAnswersEndTheRunWithTheirCode) {
  WriteMirror(mirror_, Files(), key_);
  // Has the same address as the main server and another port, and serves the same good files.
  // Following the redirect would therefore succeed, so a failure shows that another port already
  // counts as another host.
  HttpServer other(mirror_);
  struct Case {
    const char* what;
    std::string path;
    Behaviour behaviour;
    std::string location;
    int expected;
  };
  HttpServer server(mirror_);
  // The same huge length gives two codes: a file is measured against its size in the index, while
  // the index has no such entry and ends in a plain download error.
  const std::vector<Case> cases = {
      {"a body cut short", "bases/daily.ndb", Behaviour::kTruncate, "", VRUPD::kConnectionClosed},
      // A file larger than the index says is not the file it names.
      {"more bytes than the index says", "bases/daily.ndb", Behaviour::kLongerBody, "", VRUPD::kBadSignature},
      {"a huge length", "bases/daily.ndb", Behaviour::kHugeLength, "", VRUPD::kBadSignature},
      {"a huge index", "index/upindex.xml", Behaviour::kHugeLength, "", VRUPD::kDownloadError},
      {"a redirect to another host", "bases/daily.ndb", Behaviour::kRedirect, other.Url() + "bases/daily.ndb",
       VRUPD::kDownloadError},
      {"a redirect to a file address", "index/upindex.xml", Behaviour::kRedirect, "file:///etc/passwd",
       VRUPD::kDownloadError},
      {"a stalled transfer", "bases/daily.ndb", Behaviour::kStall, "", VRUPD::kTimeout},
  };
  UseSource(server.Url());
  for (const Case& c : cases) {
    server.Set(c.path, c.behaviour, c.location);
    // Two seconds make the stalled transfer end soon. The others keep 30, which lies above the
    // bound of 20 checked below, so a case that ended only by its timeout would be noticed.
    config_.connectionTimeout = c.behaviour == Behaviour::kStall ? 2 : 30;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(RunOnce(), c.expected) << c.what << "\n" << trace_.text;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << c.what;
    EXPECT_TRUE(Written().empty()) << c.what;
    // Behaviours stay set per path, so without this the next case would meet two faults at once.
    server.Set(c.path, Behaviour::kNormal);
  }
  // Not a single request may have reached the redirect's target.
  EXPECT_TRUE(other.Requests().empty());
  // A redirect within the source is followed.
  server.Set("bases/daily.ndb", Behaviour::kRedirect, server.Url() + "bases/daily-copy.ndb");
  // The copy is not in the index; it is accepted because its content matches the entry of
  // daily.ndb, and it is installed under that name.
  WriteFile(mirror_ / "bases" / "daily-copy.ndb", "daily signatures v1");
  EXPECT_EQ(RunOnce(), VRUPD::kSuccess) << trace_.text;
  EXPECT_EQ(ReadFile(scratch_ / "daily.ndb"), "daily signatures v1");
}

TEST_F(UpdaterTest, CredentialsInASourceAddressReachNeitherTheJournalNorTheTrace) {
  WriteMirror(mirror_, Files(), key_);
  HttpServer server(mirror_);
  // Makes the run fail on a file, so that an address has to be named in the journal and the trace.
  server.Set("bases/daily.ndb", Behaviour::kNotFound);
  const std::string url = server.Url();
  UseSource(url.substr(0, 7) + "bob:s3cret@" + url.substr(7));
  EXPECT_EQ(RunOnce(), VRUPD::kFileNotOnSource);
  ASSERT_FALSE(journal_.firsts.empty());
  for (const auto& text : journal_.firsts) EXPECT_EQ(text.find(L"s3cret"), std::wstring::npos);
  // The address must still appear without its credentials; otherwise the checks for the password
  // would also pass if no address were written at all.
  EXPECT_NE(std::find(journal_.firsts.begin(), journal_.firsts.end(), W(url)), journal_.firsts.end());
  EXPECT_EQ(trace_.text.find("s3cret"), std::string::npos) << trace_.text;
  EXPECT_NE(trace_.text.find(url + "bases/daily.ndb"), std::string::npos) << trace_.text;
}

TEST_F(UpdaterTest, CancellationEndsAStalledDownloadWithoutWaitingForTheTimeout) {
  WriteMirror(mirror_, Files(), key_);
  HttpServer server(mirror_);
  server.Set("bases/daily.ndb", Behaviour::kStall);
  UseSource(server.Url());
  // Far above the bound of 15 seconds below, so waiting for the timeout cannot pass for a
  // cancellation.
  config_.connectionTimeout = 60;
  std::chrono::steady_clock::time_point cancelled;
  // Frees the waiting thread when the run ends before a third request is made; without it the join
  // below would hang.
  std::atomic<bool> ended_early{false};
  std::thread canceller([&] {
    while (server.Requests().size() < 3 && !ended_early) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The third request follows those for the index and its signature. The pause gives the
    // transfer time to reach its stall before it is cancelled.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancelled = std::chrono::steady_clock::now();
    progress_.cancel = true;
  });
  EXPECT_EQ(RunOnce(), VRUPD::kCancelled) << trace_.text;
  const auto ended = std::chrono::steady_clock::now();
  ended_early = true;
  // The join must come before the cancellation time is read, because that is a plain variable
  // written by the other thread.
  canceller.join();
  // The stalled transfer looks at the cancellation about once a second;
  // the bound leaves a loaded machine room and stays far below the timeout.
  EXPECT_LT(ended - cancelled, std::chrono::seconds(15));
  EXPECT_FALSE(fs::exists(scratch_ / "daily.ndb"));
}

TEST_F(UpdaterTest, SourcesAreTriedInOrderAndTheLastFailureIsTheResult) {
  WriteMirror(mirror_, Files(), key_);
  // No source at all, then an unreachable one before a working one.
  EXPECT_EQ(RunOnce(), VRUPD::kNoValidSource);
  // Neither this source nor the default one has an address yet, so the run passes both and ends
  // with the failure of the unreachable address after them.
  config_.sourceList.addSource(VRUPD::kSourceAdminServer, L"", false, L"diffs/");
  config_.sourceList.addSource(VRUPD::kSourceDefault, L"", false, L"diffs/");
  UseSource("http://127.0.0.1:1/");
  EXPECT_EQ(RunOnce(), VRUPD::kSourceUnreachable) << trace_.text;
  EXPECT_TRUE(journal_.Has(VRUPD::kAdminServerUnreachable));
  EXPECT_FALSE(journal_.Has(VRUPD::kNoValidSource)) << "nothing to name without the setting's place";
  // Gives the default source, second in the list, a working folder; the run succeeds there
  // although the source before it still fails.
  config_.defaultSources = {W(mirror_.string())};
  EXPECT_EQ(RunOnce(), VRUPD::kSuccess) << trace_.text;
}

// Default sources that stand for none are named by where they are set, in
// their place among the sources, once a run; the run's result stays that of
// the last source tried.
TEST_F(UpdaterTest, DefaultSourcesThatAreNotSetAreNamedByTheirSetting) {
  const std::wstring setting = L"the default update sources in /etc/norva/registry.txt";
  // With this text set, default sources that stand for none are journaled under it. The test
  // before leaves it empty and expects no such message.
  config_.defaultSourcesSetting = setting;
  struct Case {
    const char* what;
    std::vector<std::pair<int, std::string>> sources;  // kind, address
    int result;
    std::vector<int> told;  // the failure codes of the journal, in order
  };
  const Case cases[] = {
      {"only the default sources", {{VRUPD::kSourceDefault, ""}}, VRUPD::kNoValidSource, {VRUPD::kNoValidSource}},
      // A run that names a source is not told where the default sources,
      // its fallback, are set.
      {"a source, then the default ones as its fallback",
       {{VRUPD::kSourceCustom, "http://127.0.0.1:1/"}, {VRUPD::kSourceDefault, ""}},
       VRUPD::kSourceUnreachable,
       {VRUPD::kSourceUnreachable}},
      {"the default sources, then a source",
       {{VRUPD::kSourceDefault, ""}, {VRUPD::kSourceCustom, "http://127.0.0.1:1/"}},
       VRUPD::kSourceUnreachable,
       {VRUPD::kSourceUnreachable}},
      {"the default sources twice",
       {{VRUPD::kSourceDefault, ""}, {VRUPD::kSourceDefault, ""}},
       VRUPD::kNoValidSource,
       {VRUPD::kNoValidSource}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    config_.sourceList.clear();
    for (const auto& [kind, url] : c.sources) config_.sourceList.addSource(kind, W(url), false, L"diffs/");
    EXPECT_EQ(RunOnce(), c.result) << trace_.text;
    std::vector<int> told;
    // Keeps just the two codes under test, in order and with repeats, so a second message about
    // the default sources would show up here.
    for (int code : journal_.codes) {
      if (code == VRUPD::kNoValidSource || code == VRUPD::kSourceUnreachable) told.push_back(code);
    }
    EXPECT_EQ(told, c.told);
    const bool named = std::find(c.told.begin(), c.told.end(), VRUPD::kNoValidSource) != c.told.end();
    EXPECT_EQ(journal_.About(VRUPD::kNoValidSource), named ? setting : L"");
  }
}

// A source that is reached only through a proxy on 127.0.0.1 that demands a
// scheme: each authentication method gives the proxy what it asks for, or
// nothing it could take.
TEST_F(UpdaterTest, EachProxyAuthenticationMethodAnswersItsScheme) {
  using Scheme = ProxyServer::Scheme;
  // Each row pairs what the proxy demands with the one method the client may use. An empty list of
  // NTLM users means that no handshake was completed, whereas a list with an empty name means one
  // was completed without a user name.
  const struct {
    const char* what;
    Scheme scheme;
    int method;
    std::wstring user, password;
    int expected;
    std::vector<std::string> ntlmUsers;  // as the proxy saw them
  } cases[] = {
      {"no authentication asked", Scheme::kNone, VRUPD::kAuthNone, L"", L"", VRUPD::kSuccess, {}},
      {"Basic", Scheme::kBasic, VRUPD::kAuthBasic, L"bob", L"s3cret", VRUPD::kSuccess, {}},
      {"Basic, a wrong password", Scheme::kBasic, VRUPD::kAuthBasic, L"bob", L"wrong", VRUPD::kProxyAuthorisation, {}},
      {"Basic asked, nothing offered", Scheme::kBasic, VRUPD::kAuthNone, L"bob", L"s3cret",
       VRUPD::kProxyAuthorisation, {}},
      {"NTLM with a user name and password", Scheme::kNtlm, VRUPD::kAuthNtlmWithCredentials, L"bob", L"s3cret",
       VRUPD::kSuccess, {"bob"}},
      {"NTLM as the process itself", Scheme::kNtlm, VRUPD::kAuthNtlm, L"", L"", VRUPD::kSuccess, {""}},
      {"NTLM asked, Basic offered", Scheme::kNtlm, VRUPD::kAuthBasic, L"bob", L"s3cret",
       VRUPD::kProxyAuthorisation, {}},
  };
  WriteMirror(mirror_, Files(), key_);
  // A host that does not exist: only the proxy can answer for it.
  config_.sourceList.clear();
  // Names under "invalid" are reserved and never resolve, so a success proves that the request
  // went through the proxy.
  config_.sourceList.addSource(VRUPD::kSourceCustom, L"http://updates.invalid/", true, L"diffs/");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Files left by an earlier success would make this run find nothing to fetch, so the bases are
    // removed each time.
    fs::remove_all(scratch_);
    fs::create_directories(scratch_);
    // A new proxy for each case starts with empty records, so the counts below belong to this case
    // alone.
    ProxyServer proxy(mirror_, c.scheme, "bob", "s3cret");
    config_.proxy = VRUPD::ProxySettings{};
    config_.proxy.address = L"127.0.0.1";
    config_.proxy.port = proxy.port();
    config_.proxy.credentials.userName = c.user;
    config_.proxy.credentials.password = c.password;
    config_.proxy.authMethods = {c.method};
    EXPECT_EQ(RunOnce(), c.expected) << trace_.text;
    const auto served = proxy.Served();
    if (c.expected == VRUPD::kSuccess) {
      EXPECT_EQ(ReadFile(scratch_ / "daily.ndb"), "daily signatures v1");
      // A proxy is sent the full address rather than a path, so the unresolvable host appears in
      // its record.
      EXPECT_NE(std::find(served.begin(), served.end(), "http://updates.invalid/index/upindex.xml"), served.end());
    } else {
      EXPECT_TRUE(served.empty());
      EXPECT_GT(proxy.Challenged(), 0);
    }
    const auto users = proxy.NtlmUsers();
    // The client may authenticate more than once in a run, so the names are checked for belonging
    // to the expected ones and not for their number.
    for (const auto& u : users) EXPECT_TRUE(std::find(c.ntlmUsers.begin(), c.ntlmUsers.end(), u) != c.ntlmUsers.end()) << u;
    EXPECT_EQ(users.empty(), c.ntlmUsers.empty());
  }
}

TEST_F(UpdaterTest, AMissingKeyOrNothingRequestedStopsBeforeAnySource) {
  UseSource(mirror_.string());
  WriteMirror(mirror_, Files(), key_);
  config_.updatePublicKeyFile = W((root_.path() / "none.pub").string());
  // The mirror is in order, so this code can only come from the key, which is looked at before the
  // source.
  EXPECT_EQ(RunOnce(), VRUPD::kBadProductConfiguration);
  WriteFile(root_.path() / "bad.pub", "not a key");
  config_.updatePublicKeyFile = W((root_.path() / "bad.pub").string());
  EXPECT_EQ(RunOnce(), VRUPD::kBadProductConfiguration);
  config_.updateBases = false;
  // The bad key is still configured, so this result shows that the check for something to do comes
  // before the key is read.
  EXPECT_EQ(RunOnce(), VRUPD::kNothingRequested);
  EXPECT_TRUE(Written().empty());
}

// Each failure of a whole run is journaled with its own code and what it is
// about: the key's path, the folder or the address. A key that does not
// exist is told apart from one that cannot be used.
TEST_F(UpdaterTest, EachFailureNamesTheKeyTheFolderOrTheAddress) {
  WriteMirror(mirror_, Files(), key_);
  WriteFile(root_.path() / "bad.pub", "not a key");
  const std::string missingKey = (root_.path() / "none.pub").string();
  const std::string badKey = (root_.path() / "bad.pub").string();
  const std::string goodKey = (root_.path() / "update.pub").string();
  const std::string noFolder = (root_.path() / "no-mirror").string();
  // The result code and the journaled message are the same except for the missing key, which ends
  // the run with the general code but is journaled with its own.
  const struct {
    const char* what;
    std::string key, source;
    int code;
    int message;  // the failure journaled
    std::string about;
  } cases[] = {
      {"a missing key", missingKey, mirror_.string(), VRUPD::kBadProductConfiguration, VRUPD::kUpdateKeyMissing,
       missingKey},
      {"a file that is no key", badKey, mirror_.string(), VRUPD::kBadProductConfiguration,
       VRUPD::kBadProductConfiguration, badKey},
      {"a mirror folder that does not exist", goodKey, noFolder, VRUPD::kSourceFolderMissing,
       VRUPD::kSourceFolderMissing, noFolder},
      {"a refused connection", goodKey, "http://127.0.0.1:1/", VRUPD::kSourceUnreachable, VRUPD::kSourceUnreachable,
       "http://127.0.0.1:1/"},
  };
  for (const auto& c : cases) {
    config_.sourceList.clear();
    UseSource(c.source);
    config_.updatePublicKeyFile = W(c.key);
    EXPECT_EQ(RunOnce(), c.code) << c.what << "\n" << trace_.text;
    EXPECT_EQ(journal_.About(c.message), W(c.about)) << c.what;
    // When the message is the more exact one, the general code must not be journaled with a text
    // as well, so the user reads one reason.
    if (c.message != c.code) {
      EXPECT_EQ(journal_.About(c.code), L"") << c.what;
    }
    EXPECT_NE(trace_.text.find(c.about), std::string::npos) << c.what << "\n" << trace_.text;
  }
  EXPECT_TRUE(Written().empty());
}

TEST_F(UpdaterTest, TheCallbacksCanStopTheRunOrClearFlags) {
  UseSource(mirror_.string());
  WriteMirror(mirror_, Files(), key_);
  // Every wanted file is missing locally, so the run has work to do, and only the callback's
  // answer stops it before anything is installed.
  callbacks_.answer = VRUPD::kUpToDate;
  EXPECT_EQ(RunOnce(), VRUPD::kUpToDate);
  EXPECT_TRUE(Written().empty());
}

TEST_F(UpdaterTest, ARetranslationCopiesFilesAndTheSignedIndexIntoASource) {
  UseSource(mirror_.string());
  WriteMirror(mirror_, Files(), key_);
  const fs::path shared = root_.path() / "share";
  config_.updateBases = false;
  config_.retranslateBases = true;
  config_.retranslateModules = true;
  config_.retranslationFilter = config_.updateFilter;
  // Replaces the copied components and adds the patch, which the update filter leaves out.
  VRUPD::ComponentFilterParser::Parse(L"KDB;RT;NORVA8HALDE", config_.retranslationFilter.components);
  config_.retranslationFolder = W(shared.string());
  // This is the success code of a run that updates no bases of its own.
  ASSERT_EQ(RunOnce(), VRUPD::kRetranslationOnly) << trace_.text;
  EXPECT_TRUE(journal_.Has(VRUPD::kMsgRetranslationInstallStarted));
  EXPECT_EQ(ReadFile(shared / "bases" / "daily.ndb"), "daily signatures v1");
  // The copy follows the layout of the source, "patches/", and not the local folder
  // %PatchesFolder%, which nothing here defines.
  EXPECT_EQ(ReadFile(shared / "patches" / "fix.bin"), "patch");
  EXPECT_TRUE(Written().empty());
  // The second run finds the copies current, so it compares with the retranslation folder and not
  // with the product's own bases.
  EXPECT_EQ(RunOnce(), VRUPD::kUpToDate);

  // The retranslation folder serves as a source.
  VRUPD::UpdaterConfiguration second(1193, 0, L"");
  second.updateBases = true;
  // The same key as before: the copied index must verify with its original signature, since the
  // retranslation has no private key to sign with.
  second.updatePublicKeyFile = config_.updatePublicKeyFile;
  second.downloadFolder = config_.downloadFolder;
  second.pathVariables = config_.pathVariables;
  second.sourceList.addSource(VRUPD::kSourceCustom, W(shared.string()), false, L"");
  Callbacks callbacks(second);
  callbacks.dataFolder = callbacks_.dataFolder;
  // Built by hand because RunOnce is tied to the fixture's callbacks. The journal and the trace
  // are therefore not emptied and still hold the previous run.
  VRUPD::Updater updater(progress_, callbacks, journal_, trace_);
  EXPECT_EQ(updater.doUpdate(), VRUPD::kSuccess) << trace_.text;
  EXPECT_EQ(ReadFile(scratch_ / "main.ndb"), "main signatures");
}

// A retranslation folder reached through a symbolic link (which whoever owns
// the link could point at a root-only folder) or below a folder others may
// write is refused when the run opens it: nothing is written there.
TEST_F(UpdaterTest, ARetranslationFolderOthersCouldRedirectIsRefusedWhenOpened) {
  UseSource(mirror_.string());
  WriteMirror(mirror_, Files(), key_);
  config_.updateBases = false;
  config_.retranslateBases = true;
  config_.retranslationFilter = config_.updateFilter;
  VRUPD::ComponentFilterParser::Parse(L"KDB;RT;NORVA8HALDE", config_.retranslationFilter.components);
  const fs::path target = root_.path() / "target";
  fs::create_directory(target);
  fs::create_directory_symlink(target, root_.path() / "link");
  const fs::path open = root_.path() / "open";
  fs::create_directory(open);
  // Lets every user write to the folder, so others could replace what lies below it.
  fs::permissions(open, fs::perms::all);
  // One folder lies behind a link and the other below a folder open to all. Neither exists yet, so
  // the run would have to create it.
  for (const fs::path& folder : {root_.path() / "link" / "share", open / "share"}) {
    SCOPED_TRACE(folder.string());
    config_.retranslationFolder = W(folder.string());
    EXPECT_NE(RunOnce(), VRUPD::kRetranslationOnly) << trace_.text;
    // The link leads here, so anything written through it would show up in this folder.
    EXPECT_TRUE(fs::is_empty(target));
    EXPECT_FALSE(fs::exists(open / "share"));
  }
}

// Supplies the data folder alone, which is enough to find the installed index and the files placed
// under %DataFolder%, without a configuration or an Updater.
class Environment : public VRUPD::PathEnvironment {
 public:
  explicit Environment(std::wstring data) : data_(std::move(data)) {}
  bool expand(const std::wstring& name, VRUPD::Path& out) override {
    if (name != L"DataFolder") return false;
    out = data_;
    return true;
  }

 private:
  std::wstring data_;
};

TEST_F(UpdaterTest, TheInstalledSetFindsAComponentsFile) {
  UseSource(mirror_.string());
  WriteMirror(mirror_, Files(), key_);
  Environment env(callbacks_.dataFolder);
  VRUPD::Path found;
  // Without an installed index the answer is a plain false; the end of this test shows that a
  // damaged one throws instead.
  EXPECT_FALSE(VRUPD::FindLocalFile(env, L"RT", L"retr.dat", found));  // nothing installed yet
  ASSERT_EQ(RunOnce(), VRUPD::kSuccess) << trace_.text;
  // Component and file name are matched without regard to case, while the path found keeps the
  // spelling of the index.
  ASSERT_TRUE(VRUPD::FindLocalFile(env, L"rt", L"RETR.DAT", found));
  EXPECT_EQ(found, callbacks_.dataFolder + L"/retr.dat");
  // The file is installed, but for RT, so asking for it under another component must fail.
  EXPECT_FALSE(VRUPD::FindLocalFile(env, L"KDB", L"retr.dat", found));
  WriteFile(root_.path() / "data" / "index" / "upindex.xml", "<damaged");
  EXPECT_THROW(VRUPD::FindLocalFile(env, L"RT", L"retr.dat", found), VRUPD::enumeration_error);
}

TEST(UpdaterPaths, VariablesExpandFromTheConfigurationThenTheCallbacks) {
  VRUPD::UpdaterConfiguration config(1193, 0, L"");
  // %DataFolder% is defined here and in the callbacks with different values, so each result tells
  // which of the two was used.
  config.pathVariables = {{L"%BaseFolder%", L"/data/Bases/Temp/1/"}, {L"%DataFolder%", L"/config-data"}};
  Callbacks callbacks(config);
  callbacks.dataFolder = L"/callback-data";
  // The name matches without regard to case, and the slash that ends the value and the one after
  // the variable become a single one.
  EXPECT_EQ(VRUPD::StringParser::canonizePath(0, L"%basefolder%/x", callbacks), L"/data/Bases/Temp/1/x");
  EXPECT_EQ(VRUPD::StringParser::canonizePath(0, L"%DataFolder%", callbacks), L"/config-data");
  // With 1 as first argument the configuration's value is passed over, although it is set, and the
  // callbacks are asked.
  EXPECT_EQ(VRUPD::StringParser::canonizePath(1, L"%DataFolder%", callbacks), L"/callback-data");
  // An unknown variable and a lone percent sign stay in the text as they are, so a caller gets no
  // error from them.
  EXPECT_EQ(VRUPD::StringParser::canonizePath(0, L"%Unknown%/x%", callbacks), L"%Unknown%/x%");
}

}  // namespace
