// The settings, policy, template, user-rights and key procedures of the real
// main service, and the utility's TRACE and DUMP /ON|/OFF against it:
// norvasrv runs on temporary folders and this process (or a client run as
// another account, or norvacli) drives it as every client does.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "platform/testing/child_process.h"
#include "platform/testing/eventually.h"
#include "platform/testing/files.h"
#include "platform/testing/peak_resident.h"
#include "platform/testing/sanitizer.h"
#include "tarsk/bl/testing/service_under_test.h"
#include "platform/testing/temp_dir.h"
#include "platform/crypto.h"
#include "platform/process.h"
#include "platform/text.h"
#include "quenta/serialization/stldtree.h"
#include "quenta/xml/xml_container.h"
#include "tarsk/blctrl/blproxy.h"
#include "tarsk/settings/appsettingsholder.h"
#include "tarsk/settings/export/export_names.h"
#include "tarsk/settings/policyholder.h"
#include "tarsk/settings/task_settings_ser.h"
#include "tarsk/settings/v6_settingsholder.h"

namespace {

namespace fs = std::filesystem;
namespace tree = Quenta::Serialization::StlDTree;
namespace S = Tarsk::Settings;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kNobody = 65534;

class ControlSettingsServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the service runs as root";
    ::chmod(root_.str().c_str(), 0755);
    ASSERT_TRUE(service_.Prepare());
    for (const char* program : {NORVASRV, NORVAWP, NORVACLI}) ASSERT_TRUE(service_.Stage(program));
    // The test build of the service (with the import's kill step) stands
    // where the service is started from.
    std::filesystem::rename(service_.bin() / std::filesystem::path(NORVASRV).filename(), service_.bin() / "norvasrv");
    ASSERT_TRUE(service_.SetAdministratorsGroup(L"root"));
    ASSERT_TRUE(service_.Start());
  }
  void TearDown() override { service_.Stop(); }

  Tarsk::BLProxyForController& Proxy() { return service_.Proxy(); }
  std::string Output() const { return service_.Output(); }

  S::BLSettings GetBL() {
    Bytes bytes;
    EXPECT_EQ(Proxy().GetAppSettings(Tarsk::kBLSettingsSection, bytes), 0) << Output();
    S::AppSettingsHolder<S::BLSettings> holder;
    if (!bytes.empty()) holder.LoadFull(*tree::CreateContainer(bytes));
    return holder.GetSettings();
  }
  std::uint16_t SetBL(const S::BLSettings& settings) {
    const S::AppSettingsHolder<S::BLSettings> holder(settings);
    const auto container = tree::CreateContainer();
    holder.SaveFull(*container);
    return Proxy().SetAppSettings(Tarsk::kBLSettingsSection, tree::ToBinary(*container));
  }
  std::uint16_t SetBLPolicy(const S::BLPolicy& policy) {
    const S::PolicyHolder<S::BLPolicy> holder(policy);
    const auto container = tree::CreateContainer();
    holder.Save(*container);
    return Proxy().SetPolicy(S::kBLPolicyType, tree::ToBinary(*container));
  }

  // What the settings client run as nobody got: call -> status.
  std::map<std::string, std::string> AsNobody() { return AsClient({std::to_string(kNobody)}); }
  // What the settings client run with `arguments` got: call -> status.
  std::map<std::string, std::string> AsClient(const std::vector<std::string>& arguments) {
    platform::testing::ChildProcess client(NORVA_SETTINGS_TEST_CLIENT, arguments);
    std::map<std::string, std::string> got;
    for (std::string line = client.Line(); line != "done" && !line.empty(); line = client.Line()) {
      const auto space = line.find(' ');
      got[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
    }
    client.Wait();
    return got;
  }
  std::uint16_t Grant(std::uint32_t mask) {
    std::ostringstream sddl;
    sddl << "D:(A;;0xf03fe;;;SY)(A;;0x" << std::hex << mask << std::dec << ";;;S-1-22-1-" << kNobody << ")";
    const std::string text = sddl.str();
    return Proxy().SetUserRights(Bytes(text.begin(), text.end()));
  }

  // The service's peak resident memory (VmHWM), in bytes.
  std::uint64_t PeakMemory() {
    const long long peak = platform::testing::PeakResident(service_.process().pid());
    if (peak < 0) ADD_FAILURE() << "no VmHWM for the service";
    return peak < 0 ? 0 : static_cast<std::uint64_t>(peak);
  }

  // norvacli's output and its exit status ("exit=N" on the last line).
  std::string Cli(const std::string& arguments) {
    return platform::testing::CommandOutput((service_.bin() / "norvacli").string() + " " + arguments +
                                         " 2>&1; echo \"exit=$?\"");
  }

  platform::testing::TempDir root_{"controlsetsrv"};
  platform::testing::ServiceUnderTest service_{root_.path()};
};

// A section changed by a client survives a restart; a policy imposes a field
// (locked, its value in what the client reads) until the policies are
// removed; a policy naming a folder the service may not use is refused
// whole; templates stay stored; the key pair's halves belong together and
// the private one arrives only wrapped under the machine key.
TEST_F(ControlSettingsServiceTest, SettingsPoliciesTemplatesAndKeys) {
  S::BLSettings bl = GetBL();
  bl.SelfRecoveryAttempts.value = 5;
  ASSERT_EQ(SetBL(bl), 0) << Output();
  S::TaskSettingsTemplate templ;
  templ.type = 8193;
  templ.name = L"nightly";
  templ.description = L"every night";
  S::ScanSettings block;
  block.TimeLimit.value = 42;
  const auto data = tree::CreateContainer();
  S::SaveRecord(block, *data, S::Form::kValues);
  templ.settings = tree::ToBinary(*data);
  ASSERT_EQ(Proxy().SaveTaskSettingsTemplate(templ), 0) << Output();

  ASSERT_TRUE(service_.Stop());
  ASSERT_TRUE(service_.Start());
  EXPECT_EQ(GetBL().SelfRecoveryAttempts.value, 5u) << "stored, not only cached";
  std::vector<std::shared_ptr<S::TaskSettingsTemplate>> templates;
  ASSERT_EQ(Proxy().GetAllTaskSettingsTemplate(8193, templates), 0);
  ASSERT_EQ(templates.size(), 1u);
  EXPECT_EQ(*templates[0], templ);

  S::BLPolicy policy;
  policy.OdsSelfRecoveryAttempts = S::PolicyField<std::uint16_t>(9, false, true);
  ASSERT_EQ(SetBLPolicy(policy), 0) << Output();
  bl = GetBL();
  EXPECT_TRUE(bl.SelfRecoveryAttempts.locked);
  EXPECT_EQ(bl.SelfRecoveryAttempts.Effective(), 9u);

  S::BLPolicy unsafe;
  unsafe.CrashDumpFolder = S::PolicyField<std::wstring>(L"/tmp", false, true);
  EXPECT_EQ(SetBLPolicy(unsafe), 4) << "a folder every user may write";
  EXPECT_FALSE(GetBL().CrashDumpFolder.locked);
  EXPECT_EQ(GetBL().SelfRecoveryAttempts.Effective(), 9u) << "the installed policy stays";

  for (const std::int32_t type : {1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14, 17, 18}) {
    EXPECT_EQ(Proxy().RemovePolicy(type), type == S::kBLPolicyType ? 0 : 502) << type;
  }
  bl = GetBL();
  EXPECT_FALSE(bl.SelfRecoveryAttempts.locked);
  EXPECT_EQ(bl.SelfRecoveryAttempts.Effective(), 5u);

  Bytes publicKey, wrapped;
  ASSERT_EQ(Proxy().GetPublicCryptoKeyForSettings(publicKey), 0);
  ASSERT_EQ(Proxy().GetPrivateCryptoKeyForSettingsProtected(wrapped), 0);
  Bytes der = platform::crypto::Unprotect(wrapped, (service_.config() / "machine.key").string());
  const platform::crypto::RsaPrivateKey key(der);
  platform::crypto::Cleanse(der);
  const std::string secret = "password";
  const Bytes cipher = platform::crypto::RsaEncrypt(publicKey, Bytes(secret.begin(), secret.end()));
  Bytes plain;
  ASSERT_TRUE(key.Decrypt(cipher.data(), cipher.size(), plain));
  EXPECT_EQ(std::string(plain.begin(), plain.end()), secret);
}

// Rights a console changes hold from the next call on; root keeps every right.
TEST_F(ControlSettingsServiceTest, ChangedRightsAreEnforcedOnTheNextCall) {
  ASSERT_EQ(Grant(0x8), 0) << Output();
  auto got = AsNobody();
  EXPECT_EQ(got["getapp"], "0");
  EXPECT_EQ(got["setapp"], "9");
  EXPECT_EQ(got["getrights"], "9");

  ASSERT_EQ(Grant(0), 0);
  got = AsNobody();
  EXPECT_EQ(got["getapp"], "9");
  EXPECT_EQ(got["publickey"], "9");

  const std::string lockout = "D:(A;;0x8;;;SY)";
  EXPECT_EQ(Proxy().SetUserRights(Bytes(lockout.begin(), lockout.end())), 1336);
  Bytes text;
  std::uint32_t flags = 0;
  ASSERT_EQ(Proxy().GetUserRights(text, flags), 0);
  EXPECT_EQ(flags, 0x11u);
  EXPECT_EQ(GetBL().SelfRecoveryAttempts.value, 2u) << "nobody changed nothing";
}

// Every procedure that takes a settings blob, as the client's large mode
// sends them.
constexpr const char* kBlobCalls[] = {"export",          "import",      "importdocument", "setapp",       "setpolicy",
                                      "settasksettings", "setschedule", "tasksinfo",      "temporarytask"};

// An account without rights is refused before its blob is decoded: 15 MB of
// booleans or of XML, which decode to some 200 MB, leave the service's
// memory as they found it but for the requests themselves.
TEST_F(ControlSettingsServiceTest, BlobsOfAnAccountWithoutRightsAreNotDecoded) {
  ASSERT_EQ(Grant(0), 0) << Output();
  const std::uint64_t before = PeakMemory();
  auto got = AsClient({std::to_string(kNobody), "large"});
  for (const char* call : kBlobCalls) EXPECT_EQ(got[call], "9") << call;
  // The sanitizers' allocator keeps freed memory (the requests' own bytes
  // among it) in quarantine: only the system allocator shows what decoding
  // would have added.
  if (!platform::testing::kAddressSanitizer) {
    const std::uint64_t grown = PeakMemory() - before;
    EXPECT_LT(grown, std::uint64_t{100} << 20) << "the service's peak grew by " << (grown >> 20) << " MiB";
  }
}

// Three accounts without rights, sixteen connections each, send at once,
// three times in a row, requests as large as a request may be (16 MiB)
// whose one argument is a text, the condition of GetTaskReportCount: the
// run-time decodes it, to three times its bytes, before the procedure
// checks a right. What it decodes is taken from the call's share of the memory budget before it is
// allocated, as the request is: no call is served, each is answered 9 or
// refused its memory (the run-time's out of memory, or too busy for a
// user's requests beyond what it may be receiving at once), and the
// service's peak grows by no more than what those callers may hold
// together, 192 MiB, and the allocator's own (over 600 MiB when the decoded
// texts were not counted). One text alone still fits the share of its
// account and is answered 9.
TEST_F(ControlSettingsServiceTest, TextsOfAccountsWithoutRightsAreDecodedWithinTheMemoryBudget) {
  ASSERT_EQ(Grant(0), 0) << Output();
  const std::vector<std::string> accounts{std::to_string(kNobody), std::to_string(kNobody - 1),
                                          std::to_string(kNobody - 2)};
  const pid_t pid = service_.process().pid();
  const bool measured = platform::testing::ResetPeakResident(pid);
  const long long before = platform::testing::PeakResident(pid);
  std::vector<std::unique_ptr<platform::testing::ChildProcess>> clients;
  for (const std::string& account : accounts) {
    clients.push_back(std::make_unique<platform::testing::ChildProcess>(NORVA_SETTINGS_TEST_CLIENT,
                                                                     std::vector<std::string>{account, "text", "16", "3"}));
  }
  std::map<std::string, int> answers;
  for (auto& client : clients) {
    for (std::string line = client->Line(); line != "done" && !line.empty(); line = client->Line()) ++answers[line];
    client->Wait();
  }
  const std::string refused = "reportcount 9", no_memory = "reportcount " + std::to_string(platform::status::kOutOfMemory),
                    busy = "reportcount " + std::to_string(platform::status::kRpcServerTooBusy);
  // On a loaded machine the service may also close a connection whose
  // request did not arrive whole within its frame time-out ("failed": that
  // connection sends no more).
  const std::set<std::string> allowed{refused, no_memory, busy, "reportcount failed"};
  int answered = 0;
  for (const auto& [answer, count] : answers) {
    EXPECT_TRUE(allowed.count(answer)) << answer << " " << count << " times";
    answered += count;
  }
  EXPECT_GE(answered, 3 * 16) << "every connection answered at least once " << ::testing::PrintToString(answers);
  // The sanitizers' allocator keeps freed memory in quarantine: only the
  // system allocator shows what the calls made the service hold. What they
  // hold at once stays below 192 MiB; the bound is the budget's total, 256
  // MiB, which leaves 64 MiB for what the budget does not count (threads'
  // stacks, the connections' buffers) and for the allocator. The service
  // maps blocks of a MiB and more apart, so freed ones go back at once; with
  // the allocator's default threshold, which follows the largest block freed,
  // the arenas of the threads that served calls kept freed 16 MiB blocks and
  // the peak reached some 330 MiB here.
  if (!platform::testing::kAddressSanitizer && measured) {
    const long long grown = platform::testing::PeakResident(pid) - before;
    EXPECT_LT(grown, 256ll << 20) << "the service's peak grew by " << (grown >> 20) << " MiB";
  }
  for (const std::string& account : accounts) {
    platform::testing::ChildProcess alone(NORVA_SETTINGS_TEST_CLIENT, {account, "text", "1", "1"});
    EXPECT_EQ(alone.Line(), refused) << account;
  }
}

// What a settings blob decodes to is charged to its call, an administrator's
// too: one beyond the account's share of the service's memory is refused
// with 7 (out of memory) whichever procedure takes it, and ordinary settings
// still go through.
TEST_F(ControlSettingsServiceTest, AnAdministratorsOversizedBlobIsRefusedAsOutOfMemory) {
  const struct {
    const char* name;
    std::uint32_t uid;
  } callers[] = {{"root", 0}, {"an account granted every right", kNobody}};
  ASSERT_EQ(Grant(0xf03fe), 0) << Output();
  for (const auto& caller : callers) {
    SCOPED_TRACE(caller.name);
    auto got = AsClient({std::to_string(caller.uid), "large"});
    for (const char* call : kBlobCalls) EXPECT_EQ(got[call], "7") << call << "\n" << Output();
    got = AsClient({std::to_string(caller.uid)});
    for (const char* call : {"setapp", "setpolicy", "settemplate", "export"}) EXPECT_EQ(got[call], "0") << call;
  }
  EXPECT_EQ(GetBL().SelfRecoveryAttempts.value, 3u) << "the ordinary settings were taken";
}

// TRACE and DUMP /ON|/OFF change the service's settings, which read back;
// the trace goes to the folder named.
TEST_F(ControlSettingsServiceTest, TraceAndDumpSwitchTheServiceSettings) {
  const fs::path trace = root_.path() / "trace";
  const fs::path dumps = root_.path() / "dumps";
  fs::create_directories(trace);
  fs::create_directories(dumps);

  std::string out = Cli("TRACE /ON /F:" + trace.string() + " /LVL:debug");
  EXPECT_NE(out.find("Writing trace information is ON."), std::string::npos) << out;
  EXPECT_NE(out.find("exit=0"), std::string::npos) << out;
  S::BLSettings bl = GetBL();
  EXPECT_TRUE(bl.EnableTrace.Effective());
  EXPECT_EQ(bl.TraceFolder.Effective(), platform::text::FromUtf8(trace.string()));
  EXPECT_EQ(bl.TraceSeverityLevel.Effective(), S::kTraceDebug);
  EXPECT_TRUE(platform::testing::Eventually([&] {
    // A refused section: a failure the service logs.
    EXPECT_EQ(Proxy().SetAppSettings(static_cast<Tarsk::AppSettingsSection>(10), {1}), 504);
    return platform::testing::ReadFolder(trace).find("section=10") != std::string::npos;
  })) << "the service traces into the folder";
  // Trace files name what every user opens: whatever the umask the programs
  // started with (the test's, 022 as a rule), they are the owner's only.
  for (const auto& entry : fs::directory_iterator(trace)) {
    struct stat st {};
    ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0) << entry.path();
    EXPECT_EQ(st.st_mode & 07777, 0600u) << entry.path();
  }

  out = Cli("TRACE /OFF");
  EXPECT_NE(out.find("exit=0"), std::string::npos) << out;
  EXPECT_FALSE(GetBL().EnableTrace.Effective());
  out = Cli("TRACE /OFF");
  EXPECT_NE(out.find("Writing trace information is already OFF."), std::string::npos) << out;
  EXPECT_NE(out.find("exit=250"), std::string::npos) << out;
  out = Cli("TRACE /ON /F:" + (root_.path() / "missing").string());
  EXPECT_NE(out.find("Specified folder doesn’t exists."), std::string::npos) << out;
  EXPECT_NE(out.find("exit=252"), std::string::npos) << out;

  out = Cli("DUMP /ON /F:" + dumps.string());
  EXPECT_NE(out.find("Automatic creation of crash dumps is ON."), std::string::npos) << out;
  bl = GetBL();
  EXPECT_TRUE(bl.CreateCrashDump.Effective());
  EXPECT_EQ(bl.CrashDumpFolder.Effective(), platform::text::FromUtf8(dumps.string()));
  out = Cli("DUMP /OFF");
  EXPECT_NE(out.find("Automatic creation of crash dumps is OFF."), std::string::npos) << out;
  EXPECT_NE(out.find("exit=0"), std::string::npos) << out;
  EXPECT_FALSE(GetBL().CreateCrashDump.Effective());

  // Without a service: "Service unavailable" (-2).
  ASSERT_TRUE(service_.Stop());
  out = Cli("DUMP /OFF");
  EXPECT_NE(out.find("Service unavailable"), std::string::npos) << out;
  EXPECT_NE(out.find("exit=254"), std::string::npos) << out;
}

std::string FileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A settings export of version 6, written as version 6 wrote its records.
void WriteVersion6Document(const fs::path& path) {
  namespace xml = Quenta::Serialization::Xml;
  namespace qs = Quenta::Serialization;
  namespace V6 = S::Version6;
  const auto doc = xml::XmlDocument::Create();
  const auto root = doc->CreateDocumentElement(Tarsk::kExportRootName);
  root->SetAttribute(L"xmlns", Tarsk::kExportNamespaceV6);
  const auto info = xml::CreateContainer(root->AddChild(L"ProductInfo"));
  info->Write(qs::Tag{1, L"ProductName"}, std::wstring(L"Halde 6"));
  info->Write(qs::Tag{2, L"ProductVersion"}, std::string("6.0.2.100"));
  const auto settings = xml::CreateContainer(root->AddChild(L"Settings"));
  V6::BLSettings common;
  common.CpuUsageThreshold.value = 42;
  V6::AppSettingsHolder<V6::BLSettings>(common).SaveValues(*settings->CreateContainer(qs::Tag{1, L"Common"}));
  // The predefined-tasks section is never stored: an item warning.
  V6::AppSettingsHolder<V6::PredefinedTasksSettings>(V6::PredefinedTasksSettings{})
      .SaveValues(*settings->CreateContainer(qs::Tag{2, L"PredefinedTasks"}));
  std::ofstream(path, std::ios::binary) << doc->Save();
}

// EXPORT writes the service's settings into a file that IMPORT takes back: a
// change made between the two is undone, and a second export is the first
// again. A version-6 export is converted on the way in; a document of an
// unknown version, or no document at all, changes nothing.
TEST_F(ControlSettingsServiceTest, ExportAndImportThroughTheUtility) {
  S::BLSettings bl = GetBL();
  bl.SelfRecoveryAttempts.value = 5;
  ASSERT_EQ(SetBL(bl), 0) << Output();
  const fs::path first = root_.path() / "first.xml";
  std::string out = Cli("EXPORT " + first.string());
  EXPECT_NE(out.find("Product settings have been successfully exported to the " + first.string() + "."),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("exit=0"), std::string::npos) << out;
  const std::string exported = FileText(first);
  EXPECT_NE(exported.find("<SelfRecoveryAttempts>5</SelfRecoveryAttempts>"), std::string::npos);
  EXPECT_NE(exported.find("<OnDemandTasks>"), std::string::npos);
  EXPECT_EQ(fs::status(first).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  bl.SelfRecoveryAttempts.value = 1;
  ASSERT_EQ(SetBL(bl), 0);
  out = Cli("IMPORT " + first.string());
  EXPECT_NE(out.find("Product settings have been successfully imported from the " + first.string() + "."),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("exit=0"), std::string::npos) << out;
  EXPECT_EQ(GetBL().SelfRecoveryAttempts.value, 5u);
  const fs::path second = root_.path() / "second.xml";
  out = Cli("EXPORT " + second.string());
  EXPECT_NE(out.find("exit=0"), std::string::npos) << out;
  EXPECT_EQ(FileText(second), exported);

  const fs::path old = root_.path() / "version6.xml";
  WriteVersion6Document(old);
  out = Cli("IMPORT " + old.string());
  EXPECT_NE(out.find("A warnings occurred while importing!"), std::string::npos) << out;
  EXPECT_NE(out.find("exit=" + std::to_string(501 % 256)), std::string::npos) << out;
  bl = GetBL();
  EXPECT_EQ(bl.CpuUsageThreshold.value, 42);
  EXPECT_EQ(bl.SelfRecoveryAttempts.value, 2u) << "version 6's default";

  const struct {
    const char* name;
    std::string text;
    std::int16_t result;
  } refused[] = {
      {"version7.xml",
       "<NORVA-HALDE-Settings xmlns=\"urn:velmorlab.com/products/halde/7.0/export/settings\"><ProductInfo>"
       "<ProductName>x</ProductName><ProductVersion>7.0.0.1</ProductVersion></ProductInfo></NORVA-HALDE-Settings>",
       -503},
      {"garbage.xml", std::string("\x00\x01<NORVA", 8), -502},
      {"entities.xml",
       "<!DOCTYPE a [<!ENTITY b \"bb\"><!ENTITY c \"&b;&b;&b;&b;\">]><NORVA-HALDE-Settings "
       "xmlns=\"urn:velmorlab.com/products/halde/8.0/export/settings\">&c;</NORVA-HALDE-Settings>",
       -502},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    std::ofstream(root_.path() / r.name, std::ios::binary) << r.text;
    out = Cli("IMPORT " + (root_.path() / r.name).string());
    EXPECT_NE(out.find("ERROR! Import product settings from"), std::string::npos) << out;
    EXPECT_NE(out.find("exit=" + std::to_string(static_cast<std::uint8_t>(r.result))), std::string::npos) << out;
  }
  EXPECT_EQ(GetBL().CpuUsageThreshold.value, 42) << "nothing changed";
}

// `doc` with one application value (the self-recovery attempts), each task's
// description and every scan time limit changed, and one more entry in the
// user permissions; `changes` counts them.
std::string ChangedDocument(const std::string& doc, int& changes) {
  changes = 0;
  std::string out;
  auto edit = [&](const std::string& text, const std::regex& pattern, auto&& replace) {
    std::string result;
    auto last = text.cbegin();
    for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) {
      result.append(last, (*it)[0].first);
      result += replace(*it);
      last = (*it)[0].second;
      ++changes;
    }
    result.append(last, text.cend());
    return result;
  };
  bool first = true;
  out = edit(doc, std::regex("<SelfRecoveryAttempts>(\\d+)</SelfRecoveryAttempts>"), [&](const std::smatch& m) {
    if (!first) return m.str();
    first = false;
    return "<SelfRecoveryAttempts>" + std::to_string(std::stoi(m[1]) + 4) + "</SelfRecoveryAttempts>";
  });
  out = edit(out, std::regex("(<Info>[\\s\\S]*?)<Description />"),
             [](const std::smatch& m) { return m[1].str() + "<Description>imported</Description>"; });
  out = edit(out, std::regex("<TimeLimit>(\\d+)</TimeLimit>"),
             [](const std::smatch& m) { return "<TimeLimit>" + std::to_string(std::stoi(m[1]) + 7) + "</TimeLimit>"; });
  out = edit(out, std::regex("<UserPermissions>([0-9a-f]*?)00</UserPermissions>"), [](const std::smatch& m) {
    std::string hex = m[1].str();
    for (unsigned char c : std::string("(A;;0x200;;;S-1-22-2-4242)")) {
      static const char digits[] = "0123456789abcdef";
      hex += digits[c >> 4];
      hex += digits[c & 15];
    }
    return "<UserPermissions>" + hex + "00</UserPermissions>";
  });
  return out;
}

// An import changes the stored settings as a whole: the service killed at
// any step of an import's writes (a test aid in the service kills it there)
// leaves, once started again, every setting as it was before the import
// (application settings, each task's, the user permissions) or every one as
// the document says, never a mix.
TEST_F(ControlSettingsServiceTest, AnImportKilledAtAnyStepLeavesTheOldSettingsOrTheNew) {
  auto exportText = [&](const std::string& name) {
    const fs::path file = root_.path() / name;
    const std::string out = Cli("EXPORT " + file.string());
    EXPECT_NE(out.find("exit=0"), std::string::npos) << out;
    return FileText(file);
  };
  const fs::path oldFile = root_.path() / "old.xml", newFile = root_.path() / "new.xml";
  const std::string oldText = exportText("old.xml");
  int changes = 0;
  std::ofstream(newFile, std::ios::binary) << ChangedDocument(oldText, changes);
  ASSERT_GE(changes, 1 + 13 + 20);
  // What the service exports once it took the new document whole.
  std::string out = Cli("IMPORT " + newFile.string());
  ASSERT_NE(out.find("exit=0"), std::string::npos) << out;
  const std::string newText = exportText("new-taken.xml");
  ASSERT_NE(newText, oldText);
  out = Cli("IMPORT " + oldFile.string());
  ASSERT_NE(out.find("exit=0"), std::string::npos) << out;
  ASSERT_EQ(exportText("old-again.xml"), oldText);

  int olds = 0, news = 0;
  bool completed = false;
  for (int step = 1; step < 1000 && !completed; ++step) {
    SCOPED_TRACE("killed at step " + std::to_string(step));
    service_.Stop();
    service_.environment()["NORVA_TEST_KILL_IMPORT_AT"] = std::to_string(step);
    ASSERT_TRUE(service_.Start());
    out = Cli("IMPORT " + newFile.string());
    completed = out.find("exit=0") != std::string::npos;
    if (!completed) {
      EXPECT_NE(out.find("exit=254"), std::string::npos) << out;
      platform::process::ExitStatus ended;
      ASSERT_TRUE(service_.process().Wait(60000, &ended));
      EXPECT_TRUE(ended.signalled && ended.signal == SIGKILL);
      service_.Kill();  // forgets the process that ended
    }
    service_.environment().erase("NORVA_TEST_KILL_IMPORT_AT");
    service_.Stop();
    ASSERT_TRUE(service_.Start());
    const std::string now = exportText("now.xml");
    if (now == oldText) {
      ++olds;
    } else {
      ASSERT_EQ(now, newText) << "neither the old settings nor the new ones";
      ++news;
      out = Cli("IMPORT " + oldFile.string());
      ASSERT_NE(out.find("exit=0"), std::string::npos) << out;
    }
  }
  EXPECT_TRUE(completed);
  EXPECT_GE(olds, 12) << "the import's writes were cut short at that many steps";
  EXPECT_GE(news, 1) << "the import that completed";
}

}  // namespace
