// The settings, policy, template, user-rights and key procedures of the
// control interface, served in the test process over the real settings,
// access and key managers and called through the service-control client.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <sstream>

#include "ipc/control_interface.h"
#include "platform/testing/child_process.h"
#include "platform/crypto.h"
#include "platform/text.h"
#include "quenta/serialization/stldtree.h"
#include "settings_test_support.h"
#include "settings_transfer.h"
#include "storages/appdatastorage.h"
#include "tarsk/bl/access_manager.h"
#include "tarsk/bl/control_server.h"
#include "tarsk/bl/data_crypt_manager.h"
#include "tarsk/bl/settings_folders.h"
#include "tarsk/blctrl/blproxy.h"
#include "tarsk/settings/appsettingsholder.h"
#include "tarsk/settings/archive.h"
#include "tarsk/settings/export/settings_document.h"
#include "tarsk/settings/policyholder.h"
#include "tarsk/settings/task_policies.h"
#include "tarsk/settings/task_settings_ser.h"

namespace Tarsk::BL::Testing {
namespace {

namespace rpc = platform::rpc;
namespace tree = Quenta::Serialization::StlDTree;
namespace S = Tarsk::Settings;
using Bytes = std::vector<std::uint8_t>;

// The other user of these tests: rights are granted to this uid, the client process runs under it,
// and as root one folder is handed to it. 65534 is the usual uid of `nobody` on Linux, so no
// account has to be made.
constexpr std::uint32_t kNobody = 65534;
// The status -1 as the client's methods hand it out. They return 16 unsigned bits, so -1 arrives
// as 65535; a comparison with a plain -1 is done in int and would never match.
constexpr std::uint16_t kFailed = 0xFFFF;

// Section 1 as the service sends it (the full form).
S::BLSettings ReadBL(const Bytes& bytes) {
  // The container is a temporary that lives to the end of the LoadFull statement, and the settings
  // are returned by value, so the result depends neither on the container nor on the holder.
  S::AppSettingsHolder<S::BLSettings> holder;
  holder.LoadFull(*tree::CreateContainer(bytes));
  return holder.GetSettings();
}

// Section 1 as a client sends it (the full form, as it is read).
Bytes WriteBL(const S::BLSettings& settings) {
  // Uses the same full form as ReadBL, so settings that went through ReadBL can be changed in one
  // field and sent back with the rest as it was read.
  const S::AppSettingsHolder<S::BLSettings> holder(settings);
  const auto container = tree::CreateContainer();
  holder.SaveFull(*container);
  return tree::ToBinary(*container);
}

// Serializes a policy record for SetPolicy. The type number is not taken here, so the caller must
// pass SetPolicy the number that belongs to `Policy`, for example kQuarantinePolicyType with a
// QuarantinePolicy.
template <class Policy>
Bytes WritePolicy(const Policy& policy) {
  const S::PolicyHolder<Policy> holder(policy);
  const auto container = tree::CreateContainer();
  holder.Save(*container);
  return tree::ToBinary(*container);
}

// Gives each test its own folder, storage, managers and server, so nothing one test stores is seen
// by the next. Tests reach the service through Proxy(), as a client does, and go to settings_,
// keys_ or access_ directly to prepare a state or to check what was really stored.
class ControlSettingsTest : public ::testing::Test {
 protected:
  // The order counts. The environment points into the test's folder before the managers and the
  // server are made, the rights are set before anybody can call, and Listen comes last, when
  // everything a call may need is in place. An ASSERT that fails here makes GoogleTest skip the
  // test body.
  void SetUp() override {
    ::chmod(root_.str().c_str(), 0755);
    const std::string run = root_.File("run");
    // The mode create_directory gives is cut by the umask, so it is set to 0755 afterwards. The
    // client running as kNobody has to pass through this folder, and through root_ above it, to
    // reach the socket.
    std::filesystem::create_directory(run);
    ::chmod(run.c_str(), 0755);
    ::setenv("NORVA_RPC_DIR", run.c_str(), 1);
    ::setenv("NORVAHALDEAPPDATA", settingsDirector_.data.string().c_str(), 1);
    ::setenv("NORVA_CONFIG_DIR", root_.File("etc").c_str(), 1);

    // Done before the two managers below, which are both built over this storage.
    storage_.Create(true);
    access_ = std::make_shared<AccessManager>(storage_, L"root");
    // The descriptor names root and whoever is granted rights. Run by an ordinary user, the tests'
    // own calls would be answered with 9, so that user gets full access first.
    if (::geteuid() != 0) GrantRights(::geteuid(), AccessRights::kFullAccess);
    // Init is left to the tests that need a key pair. TheKeyPairIsHandedOutAsTheKeyManagerKeepsIt
    // relies on there being none at the start.
    keys_ = std::make_shared<DataCryptManager>(storage_, root_.File("machine.key"));
    settings_ = std::make_shared<SettingsManager>(settingsDirector_);
    settings_->Init();

    // The server gets functions, not the managers themselves. They read the fixture's members when
    // they are called, so the fixture must outlive the serving, which TearDown sees to. The
    // service state is fixed to running.
    ControlManagers managers;
    managers.access = [this] { return access_; };
    managers.settings = [this] { return settings_; };
    managers.keys = [this] { return keys_; };
    managers.serviceState = [] { return kServiceRunning; };
    rpc::InterfaceTable table;
    ServeControlInterface(table, managers);
    ASSERT_EQ(server_.UseEndpoint(L"norva_tarsk_bl"), platform::status::kSuccess);
    std::string socket;
    // On Linux, connecting to a Unix socket needs write permission on its file. The file is
    // therefore opened to all users, and it is left to the rights check of the procedures to
    // refuse kNobody with status 9, which is what the rights test wants to see.
    ASSERT_EQ(rpc::EndpointPath(L"norva_tarsk_bl", socket), platform::status::kSuccess);
    ::chmod(socket.c_str(), 0666);
    ASSERT_EQ(server_.RegisterInterface(table, 1234), platform::status::kSuccess);
    ASSERT_EQ(server_.Listen(1234), platform::status::kSuccess);
  }
  // The client lets go first, then the server is stopped and waited for. Only then may the
  // fixture's members go, since the functions given to the server read them through `this`. The
  // variables are removed so that they do not leak into later tests of the same process.
  void TearDown() override {
    proxy_.reset();
    server_.StopListening();
    server_.WaitForStop();
    ::unsetenv("NORVA_RPC_DIR");
    ::unsetenv("NORVAHALDEAPPDATA");
    ::unsetenv("NORVA_CONFIG_DIR");
  }

  // Root keeps every right; `uid` gets `mask`.
  void GrantRights(std::uint32_t uid, std::uint32_t mask) {
    // Builds the descriptor as text. For uid 1000 and mask 0x8 it is
    // "D:(A;;0xf03fe;;;SY)(A;;0x8;;;S-1-22-1-1000)". std::hex stays in force on a stream, so
    // std::dec must come before the uid; without it 1000 would be written as 3e8 and name another
    // user.
    std::ostringstream sddl;
    sddl << "D:(A;;0xf03fe;;;SY)(A;;0x" << std::hex << mask << std::dec << ";;;S-1-22-1-" << uid << ")";
    const std::string text = sddl.str();
    // Goes straight to the manager, past the interface: SetUp needs the rights in place before the
    // server listens.
    access_->SetUserRights(Bytes(text.begin(), text.end()));
  }

  // Makes the client on first use and keeps it for the rest of the test. It must not be used
  // before SetUp has started the server, which is why it is not made as a member along with the
  // others.
  BLProxyForController& Proxy() {
    if (!proxy_) {
      proxy_ = std::make_unique<BLProxyForController>();
      proxy_->CheckedCall();
    }
    return *proxy_;
  }

  // The section as a client sees it now, read anew on each call. The function returns a value, so
  // it can use only EXPECT, not ASSERT; a failed read marks the test as failed and yields default
  // settings instead of decoding an empty record.
  S::BLSettings GetBL() {
    Bytes bytes;
    EXPECT_EQ(Proxy().GetAppSettings(kBLSettingsSection, bytes), 0);
    return bytes.empty() ? S::BLSettings{} : ReadBL(bytes);
  }

  // The declaration order matters. root_ comes first because the director and the storage build
  // their paths from it, and it is destroyed last, after all that may still use the folder. The
  // managers follow the storage they are built over, and the server and the client follow the
  // managers.
  platform::testing::TempDir root_{"controlset"};
  settings_test::FakeDirector settingsDirector_{root_};
  Storages::AppDataStorage storage_{platform::text::FromUtf8(root_.File("product.dat")), root_.File("machine.key")};
  std::shared_ptr<AccessManager> access_;
  std::shared_ptr<DataCryptManager> keys_;
  std::shared_ptr<SettingsManager> settings_;
  rpc::Server server_;
  std::unique_ptr<BLProxyForController> proxy_;
};

// A client reads a section, changes a field and reads the change back; a
// policy that imposes a field shows in what it reads, with the field locked,
// until the policy is removed.
TEST_F(ControlSettingsTest, SettingsChangeAndAPolicyImposesAFieldUntilRemoved) {
  // What a client reads is what it writes: the bytes go back unchanged.
  Bytes asRead;
  // Writes the section back byte for byte and reads it again. Comparing the bytes rather than the
  // decoded settings also catches a field that decodes alike but is written differently.
  ASSERT_EQ(Proxy().GetAppSettings(kBLSettingsSection, asRead), 0);
  ASSERT_EQ(Proxy().SetAppSettings(kBLSettingsSection, asRead), 0);
  Bytes again;
  ASSERT_EQ(Proxy().GetAppSettings(kBLSettingsSection, again), 0);
  EXPECT_EQ(again, asRead);
  // Takes what was announced so far and drops it, here and after the next write, so that the
  // search for "S:app 1" further down can be met only by what the policy set off.
  settingsDirector_.Take();

  S::BLSettings bl = GetBL();
  EXPECT_EQ(bl.SelfRecoveryAttempts.value, 2u) << "the stored default";
  // From here on the stored value and the effective one part ways: 5 is stored, the policy imposes
  // 9, a later write stores 6 while 9 still holds, and removing the policy brings out 6.
  bl.SelfRecoveryAttempts.value = 5;
  ASSERT_EQ(Proxy().SetAppSettings(kBLSettingsSection, WriteBL(bl)), 0);
  EXPECT_EQ(GetBL().SelfRecoveryAttempts.value, 5u);
  settingsDirector_.Take();

  S::BLPolicy policy;
  // The last argument makes the policy impose the value. Fields of the policy left at their
  // defaults impose nothing, which the check of UseCpuUsageThreshold below confirms.
  policy.OdsSelfRecoveryAttempts = S::PolicyField<std::uint16_t>(9, false, true);
  ASSERT_EQ(Proxy().SetPolicy(S::kBLPolicyType, WritePolicy(policy)), 0);
  bl = GetBL();
  EXPECT_TRUE(bl.SelfRecoveryAttempts.locked);
  EXPECT_EQ(bl.SelfRecoveryAttempts.Effective(), 9u);
  EXPECT_EQ(bl.SelfRecoveryAttempts.value, 5u) << "the own value stays stored";
  EXPECT_FALSE(bl.UseCpuUsageThreshold.locked) << "only what the policy enforces is locked";
  Bytes stored;
  ASSERT_EQ(Proxy().GetPolicy(S::kBLPolicyType, stored), 0);
  // The policy read back is compared as a decoded record, which shows that all its fields came
  // through, not just the imposed one.
  S::PolicyHolder<S::BLPolicy> read;
  read.Load(*tree::CreateContainer(stored));
  EXPECT_EQ(read.GetPolicy(), policy);
  // The settings manager saw the caller's change and announced it.
  const auto announced = settingsDirector_.Take();
  EXPECT_NE(std::find(announced.begin(), announced.end(), "S:app 1"), announced.end());

  // A client's write keeps the imposed field locked.
  bl.SelfRecoveryAttempts.value = 6;
  // The write is accepted although the field is locked. Its 6 goes into the stored value and stays
  // hidden behind the policy's 9 until RemovePolicy.
  ASSERT_EQ(Proxy().SetAppSettings(kBLSettingsSection, WriteBL(bl)), 0);
  EXPECT_EQ(GetBL().SelfRecoveryAttempts.Effective(), 9u);

  ASSERT_EQ(Proxy().RemovePolicy(S::kBLPolicyType), 0);
  bl = GetBL();
  EXPECT_FALSE(bl.SelfRecoveryAttempts.locked);
  EXPECT_EQ(bl.SelfRecoveryAttempts.Effective(), 6u);
  // A second removal tells that there was nothing to remove, unlike the removal of a template,
  // which answers 0 in that case.
  EXPECT_EQ(Proxy().RemovePolicy(S::kBLPolicyType), 502) << "none left to remove";
  EXPECT_EQ(Proxy().GetPolicy(S::kBLPolicyType, stored), 502);
}

// Sections and policy types that do not exist, missing and undecodable
// records, and a policy that fails its check: the statuses of the interface,
// and nothing changes.
TEST_F(ControlSettingsTest, BadSectionsAndRecordsChangeNothing) {
  S::BLSettings bl = GetBL();
  // 4 differs from the default 2, so if one of the refused writes below were taken after all, the
  // check at the end would show it.
  bl.SelfRecoveryAttempts.value = 4;
  const Bytes good = WriteBL(bl);
  S::BLPolicy unsafe;
  // Writable by every user: no folder the service may trace into.
  unsafe.TraceFolder = S::PolicyField<std::wstring>(L"/tmp", false, true);
  // An acceptable field beside the unacceptable folder. Were the policy installed up to the bad
  // field, SelfRecoveryAttempts would come back locked at the end.
  unsafe.OdsSelfRecoveryAttempts = S::PolicyField<std::uint16_t>(9, false, true);
  // Half of a valid record begins as it should and breaks off inside, another way to fail decoding
  // than the four arbitrary bytes sent as settings.
  Bytes truncated = WritePolicy(S::BLPolicy{});
  truncated.resize(truncated.size() / 2);
  Bytes out;
  // Proper bytes for section 8, so that the 504 for it comes from the section and not from what
  // was sent.
  const auto predefined = S::CreateAppSettingsHolder(kPredefinedTasksSettingsSection);
  const auto container = tree::CreateContainer();
  predefined->SaveFull(*container);
  const Bytes section8 = tree::ToBinary(*container);

  // One refused call and its status. The call is kept as a function so that it runs in the loop,
  // where a failure is reported with the row's name, and not while the table is built.
  struct Case {
    const char* what;
    std::function<std::uint16_t()> call;
    std::uint16_t status;
  };
  // In this table 504 stands for a section that cannot be read or written this way, 501 for an
  // unknown policy type, 502 for a policy that is not set, 6 for an empty record and kFailed for
  // bytes that do not decode. The two rows expecting 502 also need the rows before them to have
  // installed no policy.
  const Case cases[] = {
      {"set section 10", [&] { return Proxy().SetAppSettings(static_cast<AppSettingsSection>(10), good); }, 504},
      {"set section 8", [&] { return Proxy().SetAppSettings(kPredefinedTasksSettingsSection, section8); }, 504},
      {"get section 10", [&] { return Proxy().GetAppSettings(static_cast<AppSettingsSection>(10), out); }, 504},
      {"set empty", [&] { return Proxy().SetAppSettings(kBLSettingsSection, {}); }, 6},
      {"set undecodable", [&] { return Proxy().SetAppSettings(kBLSettingsSection, {1, 2, 3, 4}); }, kFailed},
      {"set policy type 0", [&] { return Proxy().SetPolicy(0, WritePolicy(S::BLPolicy{})); }, 501},
      {"set policy empty", [&] { return Proxy().SetPolicy(S::kBLPolicyType, {}); }, 6},
      {"set policy truncated", [&] { return Proxy().SetPolicy(S::kBLPolicyType, truncated); }, kFailed},
      {"set unsafe policy", [&] { return Proxy().SetPolicy(S::kBLPolicyType, WritePolicy(unsafe)); },
       static_cast<std::uint16_t>(kUnsafeFolderSettingCode)},
      {"get policy not set", [&] { return Proxy().GetPolicy(S::kBLPolicyType, out); }, 502},
      {"remove policy not set", [&] { return Proxy().RemovePolicy(S::kHSMPolicyType); }, 502},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(), c.status) << c.what;

  // Read after all the calls: the value must be neither the 4 of the refused sections nor be
  // locked by the refused policy.
  const S::BLSettings after = GetBL();
  EXPECT_EQ(after.SelfRecoveryAttempts.value, 2u) << "nothing was stored";
  EXPECT_FALSE(after.SelfRecoveryAttempts.locked) << "the refused policy was installed in no part";
  EXPECT_FALSE(after.TraceFolder.locked);
}

// The scan block of a template of `type` (4097 or 8193) with `timeLimit`.
Bytes TemplateBlock(std::int32_t type, std::uint32_t timeLimit) {
  const auto c = tree::CreateContainer();
  // The two types keep their limit in different records: 4097 in ScanSettingsValues as a plain
  // number, other types in ScanSettings as a field with a `value`. Both are saved in the kValues
  // form. A block made for one type under the other's number is what the "swapped" case below
  // sends.
  if (type == 4097) {
    S::ScanSettingsValues block;
    block.TimeLimit = timeLimit;
    S::SaveRecord(block, *c, S::Form::kValues);
  } else {
    S::ScanSettings block;
    block.TimeLimit.value = timeLimit;
    S::SaveRecord(block, *c, S::Form::kValues);
  }
  return tree::ToBinary(*c);
}

// Templates are stored per type and name, replaced by name, read one by one
// or per type, and removed.
TEST_F(ControlSettingsTest, TemplatesAreStoredReadAndRemoved) {
  // Builds a template in one expression, so the same call serves for saving and for the expected
  // value in a comparison.
  auto make = [](std::int32_t type, const wchar_t* name, const wchar_t* description, Bytes settings) {
    S::TaskSettingsTemplate t;
    t.type = type;
    t.name = name;
    t.description = description;
    t.settings = std::move(settings);
    return t;
  };
  // Each save carries its own time limit (1, 3, 4, 5), so the blocks can be told apart. The fourth
  // save has the type and name of the first and replaces it; the third has the same name under
  // another type and must stay beside it. Three templates are left, two of them of type 8193.
  ASSERT_EQ(Proxy().SaveTaskSettingsTemplate(make(8193, L"quick", L"first", TemplateBlock(8193, 1))), 0);
  ASSERT_EQ(Proxy().SaveTaskSettingsTemplate(make(8193, L"deep", L"", TemplateBlock(8193, 3))), 0);
  ASSERT_EQ(Proxy().SaveTaskSettingsTemplate(make(4097, L"quick", L"other type", TemplateBlock(4097, 4))), 0);
  ASSERT_EQ(Proxy().SaveTaskSettingsTemplate(make(8193, L"quick", L"replaced", TemplateBlock(8193, 5))), 0);

  std::vector<std::shared_ptr<S::TaskSettingsTemplate>> listed;
  ASSERT_EQ(Proxy().GetAllTaskSettingsTemplate(8193, listed), 0);
  // Collected by name, so that the test does not depend on the order in which the service lists
  // templates.
  std::map<std::wstring, S::TaskSettingsTemplate> byName;
  for (const auto& t : listed) byName[t->name] = *t;
  ASSERT_EQ(byName.size(), 2u);
  EXPECT_EQ(byName[L"quick"], make(8193, L"quick", L"replaced", TemplateBlock(8193, 5)));
  EXPECT_EQ(byName[L"deep"], make(8193, L"deep", L"", TemplateBlock(8193, 3)));

  // One template: no client method asks for it, so it is called as the wire has it.
  Rpc::TaskSettingsTemplateRecord one;
  ASSERT_EQ(rpc::Call<Rpc::IRpcBLControl::GetTaskSettingsTemplate>(Proxy().binding(), 4097, std::wstring(L"quick"),
                                                                    one),
            0);
  EXPECT_EQ(one.description, L"other type");
  EXPECT_EQ(one.settings, TemplateBlock(4097, 4));
  // The raw call gives the status as a signed 16-bit number, so a missing template is compared
  // with -1 itself here and not with kFailed.
  EXPECT_EQ(rpc::Call<Rpc::IRpcBLControl::GetTaskSettingsTemplate>(Proxy().binding(), 4097, std::wstring(L"none"),
                                                                   one),
            static_cast<std::int16_t>(-1));

  ASSERT_EQ(Proxy().RemoveTaskSettingsTemplate(8193, L"quick"), 0);
  EXPECT_EQ(Proxy().RemoveTaskSettingsTemplate(8193, L"never"), 0) << "removing what is not there is no error";
  // `listed` still holds the two entries from before. Finding one now, and none after the next
  // call, also shows that the call replaces the contents of the vector instead of adding to them.
  ASSERT_EQ(Proxy().GetAllTaskSettingsTemplate(8193, listed), 0);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]->name, L"deep");
  ASSERT_EQ(Proxy().GetAllTaskSettingsTemplate(16385, listed), 0);
  EXPECT_TRUE(listed.empty());
}

// The template procedure stores the template it is given, whatever its
// settings hold, and it reads back as given: the store keeps the bytes, the
// readers of the settings judge them.
TEST_F(ControlSettingsTest, ATemplateIsStoredAsGivenWhateverItsSettingsHold) {
  // A template with a proper block, stored first so that the second case below replaces something
  // readable with junk.
  S::TaskSettingsTemplate stored;
  stored.type = 8193;
  stored.name = L"deep";
  stored.description = L"replaced below";
  stored.settings = TemplateBlock(8193, 3);
  ASSERT_EQ(Proxy().SaveTaskSettingsTemplate(stored), 0);
  // Four kinds of content no reader of scan settings could use, spread over both types. None of
  // the expected results differs: each save answers 0.
  const struct {
    const char* what;
    std::int32_t type;
    const wchar_t* name;
    Bytes settings;
  } cases[] = {
      {"five junk bytes", 8193, L"junk", {1, 2, 3, 4, 5}},
      {"junk replacing a stored scan block", 8193, L"deep", {0x10, 0x20}},
      {"the other type's scan block", 4097, L"swapped", TemplateBlock(8193, 9)},
      {"no settings", 4097, L"empty", {}},
  };
  for (const auto& c : cases) {
    S::TaskSettingsTemplate t;
    t.type = c.type;
    t.name = c.name;
    t.description = L"as given";
    t.settings = c.settings;
    EXPECT_EQ(Proxy().SaveTaskSettingsTemplate(t), 0) << c.what;
    // A fresh record for each case, so that a field the service failed to send cannot be mistaken
    // for one left over from the case before.
    Rpc::TaskSettingsTemplateRecord read;
    ASSERT_EQ(rpc::Call<Rpc::IRpcBLControl::GetTaskSettingsTemplate>(Proxy().binding(), c.type, std::wstring(c.name),
                                                                      read),
              0)
        << c.what;
    EXPECT_EQ(read.taskType, c.type) << c.what;
    EXPECT_EQ(read.name, c.name) << c.what;
    EXPECT_EQ(read.description, L"as given") << c.what;
    EXPECT_EQ(read.settings, c.settings) << c.what;
  }
  std::vector<std::shared_ptr<S::TaskSettingsTemplate>> listed;
  ASSERT_EQ(Proxy().GetAllTaskSettingsTemplate(8193, listed), 0);
  std::map<std::wstring, Bytes> byName;
  for (const auto& t : listed) byName[t->name] = t->settings;
  // Of the four cases only two have type 8193. "deep" holds the two bytes that replaced its scan
  // block, and "swapped" and "empty" do not appear because they are stored under 4097.
  EXPECT_EQ(byName, (std::map<std::wstring, Bytes>{{L"deep", {0x10, 0x20}}, {L"junk", {1, 2, 3, 4, 5}}}));
}

// The rights descriptor is read and replaced as text; an empty text changes
// nothing, one that is no descriptor or would lock out root is refused.
TEST_F(ControlSettingsTest, UserRightsAreReadAndReplaced) {
  Bytes text;
  std::uint32_t flags = 0;
  ASSERT_EQ(Proxy().GetUserRights(text, flags), 0);
  // 0x11 is 17, the answer to a caller who may both read and change the rights. The table in
  // EachProcedureNeedsItsRight shows 1 for a caller with kReadControl alone and 17 once kWriteDac
  // is added.
  EXPECT_EQ(flags, 0x11u);
  const std::string before(text.begin(), text.end());
  EXPECT_NE(before.find("D:"), std::string::npos) << before;

  EXPECT_EQ(Proxy().SetUserRights({}), 0);
  const std::string bad = "no descriptor";
  // 1336 is the Win32 code ERROR_INVALID_ACL. The text with broken syntax and the well-formed one
  // that takes too much from root get the same answer.
  EXPECT_EQ(Proxy().SetUserRights(Bytes(bad.begin(), bad.end())), 1336);
  // Valid as a descriptor, but its only entry leaves root 0x8 instead of the 0xf03fe the other
  // descriptors here give it.
  const std::string lockout = "D:(A;;0x8;;;SY)";
  EXPECT_EQ(Proxy().SetUserRights(Bytes(lockout.begin(), lockout.end())), 1336);
  ASSERT_EQ(Proxy().GetUserRights(text, flags), 0);
  // Compared as a whole: after one ignored and two refused changes the text must be the very one
  // read at the start.
  EXPECT_EQ(std::string(text.begin(), text.end()), before);

  // Keeps root's full entry and adds one for kNobody, which is what a change needs in order to be
  // accepted.
  const std::string granted = "D:(A;;0xf03fe;;;SY)(A;;0x8;;;S-1-22-1-" + std::to_string(kNobody) + ")";
  ASSERT_EQ(Proxy().SetUserRights(Bytes(granted.begin(), granted.end())), 0);
  ASSERT_EQ(Proxy().GetUserRights(text, flags), 0);
  EXPECT_NE(std::string(text.begin(), text.end()).find("S-1-22-1-" + std::to_string(kNobody)), std::string::npos);
}

// The public key is the key pair's public half; the private half leaves only
// wrapped under the machine key. Without a key pair both answer -1.
TEST_F(ControlSettingsTest, TheKeyPairIsHandedOutAsTheKeyManagerKeepsIt) {
  Bytes key;
  EXPECT_EQ(Proxy().GetPublicCryptoKeyForSettings(key), kFailed) << "no key pair yet";
  EXPECT_EQ(Proxy().GetPrivateCryptoKeyForSettingsProtected(key), kFailed);

  // The key pair exists from here on. The running server sees it at once, because it asks the
  // fixture for the key manager and this is the same object.
  keys_->Init(true);
  Bytes publicKey, privateKey;
  ASSERT_EQ(Proxy().GetPublicCryptoKeyForSettings(publicKey), 0);
  ASSERT_EQ(Proxy().GetPrivateCryptoKeyForSettingsProtected(privateKey), 0);
  Bytes expected;
  // What went over the interface is compared with what the manager itself gives, for both halves.
  keys_->GetPublicKey(expected);
  EXPECT_EQ(publicKey, expected);
  EXPECT_EQ(privateKey, keys_->GetProtectedPrivateKey());

  // What a client encrypts with the public key, the service decrypts.
  const std::string secret = "s3cret";
  // Encrypts with the bytes the client received, not with the manager's own copy, so the test also
  // shows that the key is sent in a form RsaEncrypt can use.
  const Bytes cipher = platform::crypto::RsaEncrypt(publicKey, Bytes(secret.begin(), secret.end()));
  Bytes plain;
  ASSERT_TRUE(keys_->Decrypt(cipher.data(), cipher.size(), plain));
  EXPECT_EQ(std::string(plain.begin(), plain.end()), secret);
  // The private half travels wrapped: only the machine key opens it.
  Bytes unwrapped = platform::crypto::Unprotect(privateKey, root_.File("machine.key"));
  EXPECT_FALSE(unwrapped.empty());
  // std::search gives the end only if the clear key occurs nowhere in the sent bytes. It finds an
  // empty sequence at the very start, so the check above is what tells a failed unwrapping from a
  // key sent in the clear.
  EXPECT_EQ(std::search(privateKey.begin(), privateKey.end(), unwrapped.begin(), unwrapped.end()), privateKey.end())
      << "the clear key is nowhere in what was sent";
  platform::crypto::Cleanse(unwrapped);
}

// A caller is held to the right of each procedure: 9 without it, and
// nothing happens; a change of the rights holds from the next call on.
TEST_F(ControlSettingsTest, EachProcedureNeedsItsRight) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a client as another user needs root";
  // With a key pair in place the two key procedures answer 0 to a caller who holds the right.
  // Without one they would answer -1, as the key test shows, and a granted call would look like a
  // failure.
  keys_->Init(true);
  using AccessRights::kReadControl, AccessRights::kReadSettings, AccessRights::kWriteDac,
      AccessRights::kWriteSettings;
  // One set of rights and the answers the client must print for it. Only the calls listed are
  // checked, so a short row names just what is new compared with the others.
  struct Case {
    const char* name;
    std::uint32_t rights;
    std::map<std::string, std::string> expected;
  };
  // 9 means the caller was stopped at the rights check. Other codes mean it got past: 502 for
  // getpolicy with kReadSettings says the call was allowed and found no policy, and 21 for an
  // import says the document was looked at and refused.
  const Case cases[] = {
      {"no right",
       0,
       {{"getapp", "9"},
        {"setapp", "9"},
        {"getpolicy", "9"},
        {"setpolicy", "9"},
        {"removepolicy", "9"},
        {"settemplate", "9"},
        {"gettemplates", "9"},
        {"removetemplate", "9"},
        {"getrights", "9"},
        {"setrights", "9"},
        {"publickey", "9"},
        {"privatekey", "9"},
        {"export", "9"},
        {"exportrights", "9"},
        {"importsections", "9"},
        {"importtasks", "9"}}},
      {"read settings",
       kReadSettings,
       {{"getapp", "0"},
        {"setapp", "9"},
        {"getpolicy", "502"},
        {"setpolicy", "9"},
        {"removepolicy", "9"},
        {"settemplate", "9"},
        {"gettemplates", "0"},
        {"removetemplate", "9"},
        {"getrights", "9"},
        {"setrights", "9"},
        {"publickey", "0"},
        {"privatekey", "9"},
        {"export", "0"},
        {"exportrights", "9"},
        {"importsections", "9"}}},
      {"read settings and rights", kReadSettings | kReadControl, {{"exportrights", "0"}}},
      {"read rights", kReadControl, {{"getrights", "0 flags=1"}, {"setrights", "9"}, {"publickey", "0"}}},
      {"read and change rights",
       kReadControl | kWriteDac,
       {{"getrights", "0 flags=17"}, {"setrights", "0"}, {"getapp", "9"}}},
      {"change settings",
       kWriteSettings,
       {{"getapp", "9"},
        {"setapp", "0"},
        {"setpolicy", "0"},
        {"removepolicy", "0"},
        {"settemplate", "0"},
        {"removetemplate", "0"},
        {"privatekey", "0"},
        {"export", "9"},
        // Rights first, then the document: this one is no document.
        {"importsections", "21"},
        {"importtasks", "9"}}},
      {"change settings and tasks", kWriteSettings | AccessRights::kManageTasks, {{"importtasks", "21"}}},
  };
  // Each row grants the rights, runs the client once, compares what it printed, and then puts the
  // settings back, so the next row starts from the same state.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Changed through the interface, as a console does.
    const std::string sddl = "D:(A;;0xf03fe;;;SY)(A;;0x" + [&] {
      // The mask is written in hex on a stream of its own, apart from the decimal uid. For the row
      // without rights the entry becomes "(A;;0x0;;;S-1-22-1-65534)".
      std::ostringstream hex;
      hex << std::hex << c.rights;
      return hex.str();
    }() + ";;;S-1-22-1-" + std::to_string(kNobody) + ")";
    ASSERT_EQ(Proxy().SetUserRights(Bytes(sddl.begin(), sddl.end())), 0);
    // A separate process is needed because this one runs as root, which holds every right. The uid
    // the client is to run as is passed to it as its argument.
    platform::testing::ChildProcess client(NORVA_SETTINGS_TEST_CLIENT, {std::to_string(kNobody)});
    std::map<std::string, std::string> got;
    // The client prints one call per line. Only the first space splits it, so "getrights 0
    // flags=17" gives the name "getrights" and the answer "0 flags=17". An empty line ends the
    // loop as "done" does.
    for (std::string line = client.Line(); line != "done" && !line.empty(); line = client.Line()) {
      const auto space = line.find(' ');
      got[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
    }
    client.Wait();
    // operator[] gives an empty string for a call the client never reported. That equals none of
    // the expected answers, so a client that broke off early fails the row.
    for (const auto& [call, status] : c.expected) EXPECT_EQ(got[call], status) << call;
    // Only rows with kWriteSettings change the section. The client left a 3 there; it is set back
    // to 2, or the check below and the following rows would meet the wrong value.
    if (c.rights & kWriteSettings) {
      // The client's section was stored and its policy removed again.
      EXPECT_EQ(GetBL().SelfRecoveryAttempts.value, 3u);
      S::BLSettings reset = GetBL();
      reset.SelfRecoveryAttempts.value = 2;
      ASSERT_EQ(Proxy().SetAppSettings(kBLSettingsSection, WriteBL(reset)), 0);
    }
    // Nothing a refused caller asked for happened.
    EXPECT_EQ(GetBL().SelfRecoveryAttempts.value, 2u);
    // This holds for the rows that may write as well, since their client removes the template it
    // has stored, as it does with the policy.
    std::vector<std::shared_ptr<S::TaskSettingsTemplate>> templates;
    ASSERT_EQ(Proxy().GetAllTaskSettingsTemplate(8193, templates), 0);
    EXPECT_TRUE(templates.empty());
    Bytes policy;
    EXPECT_EQ(Proxy().GetPolicy(S::kBLPolicyType, policy), 502);
  }
  // Root keeps every right whatever a console sets.
  Bytes text;
  std::uint32_t flags = 0;
  EXPECT_EQ(Proxy().GetUserRights(text, flags), 0);
  EXPECT_EQ(flags, 0x11u);
}

// ---- Settings export and import ---------------------------------------------

S::ImportExportOptions Everything(bool userPermissions = false) {
  // Relies on the default options asking for all sections, tasks and templates; tests that want
  // less switch those off one by one. The user rights are a choice of the caller, as importing
  // them replaces the descriptor in force.
  S::ImportExportOptions options;
  options.UserPermissions = userPermissions;
  return options;
}

// A task the results do not mention gives 0x7FFF, a value no test expects, so a lost entry cannot
// pass for the success code 0. If an id occurs twice, the first entry counts.
std::int16_t ResultOf(const S::ImportExportResults& results, const platform::Uuid& id) {
  for (const auto& r : results.Tasks) {
    if (r->TaskId == id) return r->Result;
  }
  return 0x7FFF;
}

std::string AsText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A document of the current version holding the given tasks, written by the
// export document's own builder.
struct ImportedTask {
  TaskPersistentInfo info;
  TaskRunAsInfo runAs;
};
// Each task gets the default settings of its type and an empty schedule, since the tests that use
// this look at names, ids, categories and run-as data. The type must be one
// CreateTaskSettingsHolder can make settings for, because its result is dereferenced at once.
Bytes DocumentWith(const std::vector<ImportedTask>& tasks, const std::vector<SettingsTemplateRecord>& templates = {}) {
  const auto builder = CreateXmlSettingsBuilder();
  builder->CreateDocument("8.0.1.120");
  builder->AddProductInfo(L"Norva HALDE");
  for (const auto& t : tasks) {
    builder->AddTask(t.info, *S::CreateTaskSettingsHolder(t.info.Type), S::TaskSchedule{}, t.runAs);
  }
  for (const auto& t : templates) builder->AddTemplate(t);
  Bytes document;
  builder->Save(kEncodingUtf8, document);
  return document;
}

platform::Uuid TaskId(const char* text) {
  platform::Uuid id;
  platform::text::UuidFromString(std::string_view(text), id);
  return id;
}

// What an export writes, an import takes back: after a change and an import,
// a second export is the first one again.
TEST_F(ControlSettingsTest, AnImportRestoresWhatWasExported) {
  S::BLSettings bl = GetBL();
  // Together with the task and the template below this gives each kind of item something to export
  // that differs from a fresh installation.
  bl.SelfRecoveryAttempts.value = 7;
  ASSERT_EQ(Proxy().SetAppSettings(kBLSettingsSection, WriteBL(bl)), 0);
  platform::Uuid scan;
  ASSERT_TRUE(settings_->CreateNewTask(8193, kTaskCategoryUser, L"Weekly", L"scan of the shares", scan));
  S::TaskSettingsTemplate templ;
  templ.type = 8193;
  templ.name = L"deep";
  templ.description = L"everything";
  S::ScanSettings block;
  block.TimeLimit.value = 99;
  const auto c = tree::CreateContainer();
  S::SaveRecord(block, *c, S::Form::kValues);
  templ.settings = tree::ToBinary(*c);
  settings_->GetTemplateStorage().SaveTemplate(templ);

  Bytes first;
  S::ImportExportResults results;
  ASSERT_EQ(Proxy().ExportSettings(Everything(true), first, results), 0);
  // The full set of sections leaves out host blocking and the predefined tasks.
  std::vector<AppSettingsSection> sections;
  for (const auto& r : results.AppSettings) {
    sections.push_back(r->Section);
    EXPECT_EQ(r->Result, 0) << r->Section;
  }
  // Compared as a list, so the order of the sections in the results is checked along with the
  // choice of them.
  EXPECT_EQ(sections,
            (std::vector<AppSettingsSection>{kBLSettingsSection, kQuarantineSettingsSection, kBackupSettingsSection,
                                             kReportingSettingsSection, kNotificationSettingsSection,
                                             kTrustedZoneSettingsSection, kHSMSettingsSection}));
  EXPECT_EQ(ResultOf(results, scan), 0);
  ASSERT_EQ(results.Templates.size(), 1u);
  EXPECT_EQ(results.Templates[0]->Result, 0);
  EXPECT_EQ(results.UserPermissionsResult, 0);
  EXPECT_NE(AsText(first).find("<Name>Weekly</Name>"), std::string::npos);

  // Without these two changes the second export would equal the first even if the import had done
  // nothing.
  bl.SelfRecoveryAttempts.value = 1;
  ASSERT_EQ(Proxy().SetAppSettings(kBLSettingsSection, WriteBL(bl)), 0);
  ASSERT_TRUE(settings_->SetTaskInfo(scan, L"Renamed", L"changed"));

  // The template "deep" is still stored and unchanged, so leaving templates out of the import does
  // not hide a loss. Imported, it would be added as "deep (2)" and the second export would hold
  // one more template.
  S::ImportExportOptions noTemplates = Everything(true);
  noTemplates.AllTemplates = false;  // an imported template never replaces one: it would come back numbered
  ASSERT_EQ(Proxy().ImportSettings(noTemplates, first, results), 0);
  for (const auto& r : results.AppSettings) EXPECT_EQ(r->Result, 0) << r->Section;
  for (const auto& r : results.Tasks) EXPECT_EQ(r->Result, 0) << platform::text::UuidToString(r->TaskId);
  EXPECT_EQ(results.UserPermissionsResult, 0);
  EXPECT_EQ(GetBL().SelfRecoveryAttempts.value, 7u);

  Bytes second;
  ASSERT_EQ(Proxy().ExportSettings(Everything(true), second, results), 0);
  // The texts must match to the last character, which also means that an export may hold nothing
  // that changes from one run to the next, such as the time it was made.
  EXPECT_EQ(AsText(second), AsText(first));
}

// A stored template whose settings are no scan block is left out of a full
// export with its own code, and the document is whole: it imports again.
TEST_F(ControlSettingsTest, AnExportLeavesOutATemplateItCannotRead) {
  S::TaskSettingsTemplate good;
  good.type = 8193;
  good.name = L"good";
  good.settings = TemplateBlock(8193, 7);
  ASSERT_EQ(Proxy().SaveTaskSettingsTemplate(good), 0);
  // Same type as the good one and stored the same way, with only its bytes unreadable, so the
  // different outcome can come from nothing else.
  S::TaskSettingsTemplate junk = good;
  junk.name = L"junk";
  junk.settings = {1, 2, 3, 4, 5};
  ASSERT_EQ(Proxy().SaveTaskSettingsTemplate(junk), 0);

  Bytes document;
  S::ImportExportResults results;
  ASSERT_EQ(Proxy().ExportSettings(Everything(true), document, results), 0);
  // The template that was left out is still reported, with 21, while the call as a whole answers
  // 0. The results, not the status, tell a client that something is missing from the document.
  std::map<std::wstring, std::int16_t> byName;
  for (const auto& r : results.Templates) byName[r->Template.Name] = r->Result;
  EXPECT_EQ(byName, (std::map<std::wstring, std::int16_t>{{L"good", 0}, {L"junk", 21}}));
  EXPECT_EQ(AsText(document).find("junk"), std::string::npos) << AsText(document);

  // Removed first so that the import finds the name free. With "good" still stored it would come
  // back as "good (2)", and the load below would read the old one.
  settings_->GetTemplateStorage().RemoveTemplate(8193, L"good");
  ASSERT_EQ(Proxy().ImportSettings(Everything(true), document, results), 0);
  S::TaskSettingsTemplate read;
  settings_->GetTemplateStorage().LoadTemplate(8193, L"good", read);
  EXPECT_EQ(read.settings, good.settings);
}

// An export of what is not there or cannot go out: each item its code, the
// rest still exported; nothing asked for, nothing but the product information.
TEST_F(ControlSettingsTest, ExportItemResults) {
  // With everything switched off, only the items listed by hand are exported: one that exists, a
  // section number that does not, and a task and a template that are not stored.
  S::ImportExportOptions options;
  options.AllAppSettings = options.AllTasks = options.AllTemplates = options.UserPermissions = false;
  options.AppSettingsSections = {kHostBlockingSettingsSection, static_cast<AppSettingsSection>(12)};
  const platform::Uuid missing = platform::Uuid::Create();
  options.Tasks = {missing};
  options.Templates = {std::make_shared<S::TaskSettingsTemplateKey>(S::TaskSettingsTemplateKey{8193, L"none"})};
  Bytes document;
  S::ImportExportResults results;
  // The status is 0 although three of the four items fail. Failures of single items show only in
  // their own results, which for the sections come in the order they were asked for.
  ASSERT_EQ(Proxy().ExportSettings(options, document, results), 0);
  ASSERT_EQ(results.AppSettings.size(), 2u);
  EXPECT_EQ(results.AppSettings[0]->Result, 0) << "a listed section 5 is exported like any other";
  EXPECT_EQ(results.AppSettings[1]->Result, 504);
  EXPECT_EQ(ResultOf(results, missing), 102);
  ASSERT_EQ(results.Templates.size(), 1u);
  EXPECT_NE(results.Templates[0]->Result, 0);
  EXPECT_EQ(results.UserPermissionsResult, -1) << "not asked for";
  EXPECT_NE(AsText(document).find("<HostBlocking>"), std::string::npos);

  options = S::ImportExportOptions{};
  options.AllAppSettings = options.AllTasks = options.AllTemplates = options.UserPermissions = false;
  // Here the whole call fails, since without a usable encoding there is no document to write any
  // item into.
  options.BuilderOption = 2;
  EXPECT_EQ(Proxy().ExportSettings(options, document, results), kFailed) << "an encoding the document has not";
}

// The rules of a task import, each on its own task of one document.
TEST_F(ControlSettingsTest, ImportedTasksFollowTheirRules) {
  // The stored names prepare the two naming rules. "Scan (3)" meets an import of the same task
  // named "Scan"; "Shares" and "Shares (4)" meet a new task named "Shares".
  platform::Uuid existing;
  ASSERT_TRUE(settings_->CreateNewTask(8193, kTaskCategoryUser, L"Scan (3)", L"", existing));
  platform::Uuid plain, numbered;
  ASSERT_TRUE(settings_->CreateNewTask(8193, kTaskCategoryUser, L"Shares", L"", plain));
  ASSERT_TRUE(settings_->CreateNewTask(8193, kTaskCategoryUser, L"Shares (4)", L"", numbered));

  auto task = [](const platform::Uuid& id, TaskType type, TaskCategory category, const wchar_t* name) {
    return ImportedTask{TaskPersistentInfo(id, type, category, name, L"", L"imported"), {}};
  };
  const platform::Uuid newShares = platform::Uuid::Create();
  const platform::Uuid newSystem = platform::Uuid::Create();
  const platform::Uuid webMonitor = platform::Uuid::Create();
  const platform::Uuid secondOas = platform::Uuid::Create();
  // The fixed id of a system task that is already stored. newSystem has the same type and category
  // but an id nobody knows, so the two show that what matters for a system task is whether it
  // exists.
  const platform::Uuid critical = TaskId("00000000-0000-0000-0000-000000000003");
  ImportedTask foreign = task(platform::Uuid::Create(), 8193, kTaskCategoryUser, L"Run as");
  foreign.runAs = {true, L"scanner", Bytes(256, 0x5A)};  // protected with another server's key
  // All tasks travel in one document, so a refused one must not keep the others from being taken.
  // `existing` is listed twice; ResultOf reads its first result.
  std::vector<ImportedTask> tasks = {
      task(existing, 8193, kTaskCategoryUser, L"Scan"),
      task(newShares, 8193, kTaskCategoryUser, L"Shares"),
      task(newSystem, 8193, kTaskCategorySystem, L"System"),
      task(webMonitor, 4100, kTaskCategoryUser, L"Web"),
      task(secondOas, 4097, kTaskCategoryUser, L"Second file protection"),
      task(existing, 8193, kTaskCategoryUser, L"Scan"),
      foreign,
  };
  // The stored critical-areas scan (a system task) as its own export has it.
  tasks.push_back(task(critical, 8193, kTaskCategorySystem, L"Critical areas"));

  S::ImportExportOptions options;
  options.AllAppSettings = options.AllTemplates = options.UserPermissions = false;
  S::ImportExportResults results;
  ASSERT_EQ(Proxy().ImportSettings(options, DocumentWith(tasks), results), 0);

  TaskPersistentInfo info;
  EXPECT_EQ(ResultOf(results, existing), 0);
  ASSERT_TRUE(settings_->GetTaskInfo(existing, info));
  EXPECT_EQ(info.Name, L"Scan (3)") << "the stored numbered name stays";
  EXPECT_EQ(ResultOf(results, newShares), 0);
  ASSERT_TRUE(settings_->GetTaskInfo(newShares, info));
  // The new task gets the highest number in use plus one, 4 + 1, and not the first gap, which
  // would have been 2.
  EXPECT_EQ(info.Name, L"Shares (5)");
  // The three refusals answer 6 each: a system task that is not stored yet, a task of type 4100,
  // and one more task of type 4097.
  EXPECT_EQ(ResultOf(results, newSystem), 6);
  EXPECT_FALSE(settings_->GetTaskInfo(newSystem, info));
  EXPECT_EQ(ResultOf(results, webMonitor), 6);
  EXPECT_EQ(ResultOf(results, secondOas), 6);
  EXPECT_EQ(ResultOf(results, critical), 0);
  ASSERT_TRUE(settings_->GetTaskInfo(critical, info));
  EXPECT_EQ(info.Category, kTaskCategorySystem);

  // The run-as password of another server is not imported, and said so.
  EXPECT_EQ(ResultOf(results, foreign.info.PersistentTaskId), kRunAsPasswordNotImported);
  // The code reports a loss, not a refusal: the task is stored and keeps its login. Its password
  // is left empty instead of holding the 256 bytes that cannot be opened here.
  TaskRunAsInfo runAs;
  ASSERT_TRUE(settings_->GetTaskRunAsInfo(foreign.info.PersistentTaskId, runAs));
  EXPECT_EQ(runAs.ImpersonationLogin, L"scanner");
  EXPECT_TRUE(runAs.ImpersonationPassword.empty());
}

// An imported template never replaces a stored one: it takes the next free number.
TEST_F(ControlSettingsTest, ImportedTemplatesAreNumberedBesideStoredOnes) {
  S::TaskSettingsTemplate stored;
  stored.type = 8193;
  stored.name = L"deep";
  // Bytes that no import could have written, so finding them again under "deep" proves that the
  // stored template was left alone.
  stored.settings = {1, 2, 3};
  settings_->GetTemplateStorage().SaveTemplate(stored);
  const auto c = tree::CreateContainer();
  S::SaveRecord(S::ScanSettings{}, *c, S::Form::kValues);
  const Bytes document = DocumentWith({}, {{8193, L"deep", L"imported", tree::ToBinary(*c)}});
  S::ImportExportOptions options;
  options.AllAppSettings = options.AllTasks = options.UserPermissions = false;
  S::ImportExportResults results;
  ASSERT_EQ(Proxy().ImportSettings(options, document, results), 0);
  ASSERT_EQ(results.Templates.size(), 1u);
  EXPECT_EQ(results.Templates[0]->Result, 0);
  S::TaskSettingsTemplate read;
  settings_->GetTemplateStorage().LoadTemplate(8193, L"deep", read);
  EXPECT_EQ(read.settings, (Bytes{1, 2, 3}));
  // Numbering starts at 2 because the plain name counts as number 1, as the NumberedNames test
  // shows.
  settings_->GetTemplateStorage().LoadTemplate(8193, L"deep (2)", read);
  EXPECT_EQ(read.description, L"imported");
}

// A document with an item that cannot be read is refused whole: not even the
// items before it are taken.
TEST_F(ControlSettingsTest, AnImportWithAnUnreadableItemChangesNothing) {
  S::BLSettings bl = GetBL();
  // A readable section placed before the broken one. If sections were stored as they are read,
  // this 8 would be found at the end instead of 2.
  bl.SelfRecoveryAttempts.value = 8;
  const auto builder = CreateXmlSettingsBuilder();
  builder->CreateDocument("8.0.1.120");
  builder->AddProductInfo(L"Norva HALDE");
  builder->AddAppSettings(S::AppSettingsHolder<S::BLSettings>(bl));
  Bytes document;
  builder->Save(kEncodingUtf8, document);
  std::string text = AsText(document);
  const std::string broken = "<Quarantine><SizeLimit>-12abc</SizeLimit></Quarantine></Settings>";
  // Swaps the closing tag for a further section followed by the same closing tag. The document
  // stays well formed, and only the text "-12abc" where a number belongs makes it unreadable.
  text.replace(text.find("</Settings>"), std::string("</Settings>").size(), broken);
  const std::string hostile[] = {
      text,
      "<!DOCTYPE a [<!ENTITY b \"bbbb\">]><NORVA-HALDE-Settings/>",
      "\xff\xfe\x00<",
  };
  for (const std::string& doc : hostile) {
    S::ImportExportResults results;
    const std::uint16_t status = Proxy().ImportSettings(Everything(), Bytes(doc.begin(), doc.end()), results);
    EXPECT_EQ(status, 21) << doc.substr(0, 60);
    // No result for any section: the document was turned down before a single item was handled.
    EXPECT_TRUE(results.AppSettings.empty());
  }
  EXPECT_EQ(GetBL().SelfRecoveryAttempts.value, 2u) << "the readable section before the bad one was not taken";
  // An empty document is answered with 6, like an empty settings record, and not with the 21 of an
  // unreadable one. The results object is a temporary that lives until the call has returned.
  EXPECT_EQ(Proxy().ImportSettings(Everything(), {}, *std::make_unique<S::ImportExportResults>()), 6);
}

// A folder setting the service may not use refuses the whole document with
// the folder setting's code: the sections before and after it stay as they were.
TEST_F(ControlSettingsTest, AnImportNamingAFolderTheServiceMayNotUseChangesNothing) {
  const std::string open = root_.File("open");
  std::filesystem::create_directory(open);
  ::chmod(open.c_str(), 0777);  // anybody could swap what the service made in it
  // Two reasons for a refusal: a parent folder that everybody may write in, and a path that is not
  // absolute.
  for (const std::string& folder : {open + "/Quarantine", std::string("relative\\Quarantine")}) {
    S::BLSettings bl = GetBL();
    bl.SelfRecoveryAttempts.value = 9;
    S::QuarantineSettings quarantine;
    quarantine.StorePath.value = platform::text::FromUtf8(folder);
    S::ReportingSettings reporting;
    // A folder the service may use, in the section after the refused one. Together with the 9 in
    // the first section it shows that nothing is taken on either side of the bad entry.
    reporting.JournalsStoreFolder.value = platform::text::FromUtf8(root_.File("reports"));
    const auto builder = CreateXmlSettingsBuilder();
    builder->CreateDocument("8.0.1.120");
    builder->AddProductInfo(L"Norva HALDE");
    builder->AddAppSettings(S::AppSettingsHolder<S::BLSettings>(bl));
    builder->AddAppSettings(S::AppSettingsHolder<S::QuarantineSettings>(quarantine));
    builder->AddAppSettings(S::AppSettingsHolder<S::ReportingSettings>(reporting));
    Bytes document;
    builder->Save(kEncodingUtf8, document);
    S::ImportExportResults results;
    EXPECT_EQ(Proxy().ImportSettings(Everything(), document, results), kUnsafeFolderSettingCode) << folder;
    // The refused section comes back saying which setting, which folder and why.
    std::wstring reason;
    // Looks for the quarantine entry by its section number. Were it missing, `reason` would stay
    // empty and the text checks below would fail.
    for (const auto& r : results.AppSettings) {
      if (r->Section == kQuarantineSettingsSection) {
        EXPECT_EQ(r->Result, kUnsafeFolderSettingCode) << folder;
        reason = r->Reason;
      }
    }
    const std::string said = platform::text::ToUtf8(reason);
    EXPECT_NE(said.find("StorePath names the folder \"" + folder + "\""), std::string::npos) << said;
    // The expected wording depends on which of the two folders this round uses, so the message
    // must give the reason that really applies.
    EXPECT_NE(said.find(folder == open + "/Quarantine" ? "is writable by other users" : "is not an absolute path"),
              std::string::npos)
        << said;
    EXPECT_EQ(GetBL().SelfRecoveryAttempts.value, 2u) << folder;
    S::QuarantineSettings stored;
    ASSERT_TRUE(settings_->GetAppSettings(stored));
    // Compared with the default of a newly made record, as the test has stored nothing in this
    // section before. It is read from the settings manager directly, past the interface.
    EXPECT_EQ(stored.StorePath.value, S::QuarantineSettings{}.StorePath.value) << folder;
    S::ReportingSettings storedReporting;
    ASSERT_TRUE(settings_->GetAppSettings(storedReporting));
    EXPECT_EQ(storedReporting.JournalsStoreFolder.value, S::ReportingSettings{}.JournalsStoreFolder.value) << folder;
  }
}

// Every setting naming a folder the service writes in, taken through IMPORT
// and as a policy, against a folder it may use, one below a parent another
// user owns (that user could swap the folder for a link to a root-only one)
// and one reached through a symbolic link. A refused folder refuses the
// whole document: not even the section beside it is taken.
TEST_F(ControlSettingsTest, EveryFolderSettingPassesTheFolderRuleOnImportAndAsAPolicy) {
  const bool root = ::geteuid() == 0;
  const std::string good = root_.File("good");
  const std::string theirs = root_.File("theirs");
  const std::string target = root_.File("target");
  const std::string link = root_.File("link");
  for (const std::string& d : {good, theirs, target}) std::filesystem::create_directory(d);
  // Set explicitly, so that the umask plays no part: nobody but the owner can write here, and the
  // refusal can only come from who the owner is.
  ASSERT_EQ(::chmod(theirs.c_str(), 0755), 0);
  if (root) {
    ASSERT_EQ(::chown(theirs.c_str(), kNobody, kNobody), 0);
  }
  // The target is an ordinary folder made just like `good`, so nothing but the link on the way to
  // it can be the reason for the refusal.
  std::filesystem::create_directory_symlink(target, link);

  struct Folder {
    const char* kind;
    std::string path;
    bool taken;
  };
  // The good folder shows that the rule does not simply refuse everything. "Store" itself is not
  // created here in any of the rows; it is the way to it that differs.
  std::vector<Folder> folders = {{"good", good + "/Store", true}, {"through a link", link + "/Store", false}};
  // Only root can give the parent to another user.
  if (root) folders.push_back({"below another user's folder", theirs + "/Store", false});

  using Add = std::function<void(IXmlSettingsBuilder&, const std::wstring&)>;
  using Set = std::function<std::uint16_t(const std::wstring&)>;
  auto locked = [](const std::wstring& folder) { return S::PolicyField<std::wstring>(folder, false, true); };
  // The task a row imports: a new one each time.
  platform::Uuid taskId;
  // One folder setting with its two ways in: `add` writes it into a document to be imported,
  // `policy` sends it as an imposed field and returns the status.
  struct Setting {
    const char* name;
    Add add;
    Set policy;
  };
  // A row sets its one folder and leaves the rest of the record at the defaults, so the verdict
  // depends on that folder alone. A new setting that names a folder the service writes in needs a
  // row here.
  const Setting settings[] = {
      {"TraceFolder",
       [](IXmlSettingsBuilder& b, const std::wstring& f) {
         S::BLSettings s;
         s.TraceFolder.value = f;
         b.AddAppSettings(S::AppSettingsHolder<S::BLSettings>(s));
       },
       [&](const std::wstring& f) {
         S::BLPolicy p;
         p.TraceFolder = locked(f);
         return Proxy().SetPolicy(S::kBLPolicyType, WritePolicy(p));
       }},
      {"CrashDumpFolder",
       [](IXmlSettingsBuilder& b, const std::wstring& f) {
         S::BLSettings s;
         s.CrashDumpFolder.value = f;
         b.AddAppSettings(S::AppSettingsHolder<S::BLSettings>(s));
       },
       [&](const std::wstring& f) {
         S::BLPolicy p;
         p.CrashDumpFolder = locked(f);
         return Proxy().SetPolicy(S::kBLPolicyType, WritePolicy(p));
       }},
      {"quarantine StorePath",
       [](IXmlSettingsBuilder& b, const std::wstring& f) {
         S::QuarantineSettings s;
         s.StorePath.value = f;
         b.AddAppSettings(S::AppSettingsHolder<S::QuarantineSettings>(s));
       },
       [&](const std::wstring& f) {
         S::QuarantinePolicy p;
         p.StorePath = locked(f);
         return Proxy().SetPolicy(S::kQuarantinePolicyType, WritePolicy(p));
       }},
      {"quarantine RestorePath",
       [](IXmlSettingsBuilder& b, const std::wstring& f) {
         S::QuarantineSettings s;
         s.RestorePath.value = f;
         b.AddAppSettings(S::AppSettingsHolder<S::QuarantineSettings>(s));
       },
       [&](const std::wstring& f) {
         S::QuarantinePolicy p;
         p.RestorePath = locked(f);
         return Proxy().SetPolicy(S::kQuarantinePolicyType, WritePolicy(p));
       }},
      {"backup StorePath",
       [](IXmlSettingsBuilder& b, const std::wstring& f) {
         S::BackupSettings s;
         s.StorePath.value = f;
         b.AddAppSettings(S::AppSettingsHolder<S::BackupSettings>(s));
       },
       [&](const std::wstring& f) {
         S::BackupPolicy p;
         p.StorePath = locked(f);
         return Proxy().SetPolicy(S::kBackupPolicyType, WritePolicy(p));
       }},
      {"backup RestorePath",
       [](IXmlSettingsBuilder& b, const std::wstring& f) {
         S::BackupSettings s;
         s.RestorePath.value = f;
         b.AddAppSettings(S::AppSettingsHolder<S::BackupSettings>(s));
       },
       [&](const std::wstring& f) {
         S::BackupPolicy p;
         p.RestorePath = locked(f);
         return Proxy().SetPolicy(S::kBackupPolicyType, WritePolicy(p));
       }},
      {"JournalsStoreFolder",
       [](IXmlSettingsBuilder& b, const std::wstring& f) {
         S::ReportingSettings s;
         s.JournalsStoreFolder.value = f;
         b.AddAppSettings(S::AppSettingsHolder<S::ReportingSettings>(s));
       },
       [&](const std::wstring& f) {
         S::ReportingPolicy p;
         p.JournalsStoreFolder = locked(f);
         return Proxy().SetPolicy(S::kReportingPolicyType, WritePolicy(p));
       }},
      {"RetranslationFolder",
       [&](IXmlSettingsBuilder& b, const std::wstring& f) {
         // The one row whose setting belongs to a task and not to a section, so it enters the
         // document as a task of type 16387. `taskId` is captured by reference; the id used is the
         // one the loop has just made.
         S::RetranslateUpdatesSettings s;
         s.RetranslationFolder.value = f;
         b.AddTask(TaskPersistentInfo(taskId, 16387, kTaskCategoryUser, L"Copy updates", L"", L""),
                   S::TaskSettingsHolder<S::RetranslateUpdatesSettings>(s), S::TaskSchedule{}, TaskRunAsInfo{});
       },
       [&](const std::wstring& f) {
         S::RetranslateUpdatesPolicy p;
         p.RetranslationFolder = locked(f);
         return Proxy().SetPolicy(S::kRetranslateUpdatesPolicyType, WritePolicy(p));
       }},
  };

  platform::Uuid retranslation;
  for (const Setting& setting : settings) {
    for (const Folder& folder : folders) {
      SCOPED_TRACE(std::string(setting.name) + ", " + folder.kind);
      const std::wstring path = platform::text::FromUtf8(folder.path);
      // A new id for each round, so that no import meets the task of an earlier round and a
      // refused round can be checked for having stored nothing.
      taskId = platform::Uuid::Create();
      const auto builder = CreateXmlSettingsBuilder();
      builder->CreateDocument("8.0.1.120");
      builder->AddProductInfo(L"Norva HALDE");
      setting.add(*builder, path);
      // A task beside it, taken only when the whole document is.
      const platform::Uuid beside = platform::Uuid::Create();
      builder->AddTask(TaskPersistentInfo(beside, 8193, kTaskCategoryUser, L"Beside", L"", L""),
                       *S::CreateTaskSettingsHolder(8193), S::TaskSchedule{}, TaskRunAsInfo{});
      Bytes document;
      builder->Save(kEncodingUtf8, document);
      S::ImportExportResults results;
      TaskPersistentInfo info;
      // Three checks belong together: the status, whether the harmless task beside the setting was
      // stored, and that a refused round left no task under `taskId`. In the rows for sections the
      // document holds no such task, so the last one holds by itself.
      EXPECT_EQ(Proxy().ImportSettings(Everything(), document, results), folder.taken ? 0 : kUnsafeFolderSettingCode);
      EXPECT_EQ(settings_->GetTaskInfo(beside, info), folder.taken);
      EXPECT_FALSE(!folder.taken && settings_->GetTaskInfo(taskId, info));
      // Remembers the only retranslation task that was taken, to read its settings back after the
      // loops.
      if (folder.taken && std::string(setting.name) == "RetranslationFolder") retranslation = taskId;
      EXPECT_EQ(setting.policy(path), folder.taken ? 0 : kUnsafeFolderSettingCode) << "as a policy";
      // An accepted policy would otherwise stay in force and impose its folder while the next
      // rounds import theirs.
      settings_->RemoveAllPolicies();
    }
  }
  // The bases test's temporary folder (a task no document carries) is
  // checked when its settings are written.
  platform::Uuid basesTest;
  // This setting is neither imported nor set by a policy here, so it is given to the manager
  // directly. The answer is a bool: false takes the place of the refusal code.
  ASSERT_TRUE(settings_->CreateNewTask(16389, kTaskCategoryUser, L"Test bases", L"", basesTest));
  for (const Folder& folder : folders) {
    S::TestBasesSettings s;
    s.AvdbTempPath = platform::text::FromUtf8(folder.path);
    EXPECT_EQ(settings_->SetTaskSettings(basesTest, S::TaskSettingsHolder<S::TestBasesSettings>(s)), folder.taken)
        << folder.kind;
  }

  // A folder the import took is what the task reads back.
  const auto stored = settings_->GetTaskSettings(retranslation);
  // The manager returns the settings under their common base, and the cast gives null if they are
  // of another type or were not found. `typed` points into `stored`, which must be kept as long as
  // it is used.
  const auto* typed = dynamic_cast<const S::TaskSettingsHolder<S::RetranslateUpdatesSettings>*>(stored.get());
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->GetSettings().RetranslationFolder.value, platform::text::FromUtf8(good + "/Store"));
}

// Needs no server, so it runs without the fixture. A name counts as the base itself (1) or as the
// base, one space and a number in brackets. Leading zeros, zero, a sign, trailing characters and
// numbers above 2147483647, the largest 32-bit signed value, make it an unrelated name with the
// answer 0.
TEST(NumberedNames, MatchAndNext) {
  const struct {
    const wchar_t* candidate;
    std::int32_t match;
  } cases[] = {
      {L"Scan", 1},
      {L"Scan (4)", 4},
      {L"Scan (04)", 0},
      {L"Scan (0)", 0},
      {L"Scan (-1)", 0},
      {L"Scan (4) ", 0},
      {L"Scan(4)", 0},
      {L"Scan (2147483647)", 2147483647},
      {L"Scan (2147483648)", 0},
      {L"Scan (99999999999)", 0},
      {L"Scanner (2)", 0},
      {L"Scan ()", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchNumberedName(c.candidate, L"Scan"), c.match) << c.candidate;
  // With the third argument set, the plain name no longer counts as number 1; compare the first
  // row of the table.
  EXPECT_EQ(MatchNumberedName(L"Scan", L"Scan", true), 0);
  EXPECT_EQ(UniqueName(L"Scan", {L"Other"}), L"Scan");
  EXPECT_EQ(UniqueName(L"Scan", {L"Scan"}), L"Scan (2)");
  // "Scan" counts as 1 and "Scan (4)" as 4, so the result is the highest plus one. In the last
  // check the highest cannot be raised, and the full numbered name becomes the base of a new
  // numbering that starts at 2.
  EXPECT_EQ(UniqueName(L"Scan", {L"Scan", L"Scan (4)"}), L"Scan (5)");
  // No number past the largest: still a name no stored one bears.
  EXPECT_EQ(UniqueName(L"Scan", {L"Scan (2147483647)"}), L"Scan (2147483647) (2)");
}

}  // namespace
}  // namespace Tarsk::BL::Testing
