// TRACE and DUMP /ON|/OFF against a stand-in main service
// (fake_service_client.h): the fields written back into the service's
// general settings, what is printed, and the results of every refusal.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "captured_console.h"
#include "fake_service_client.h"
#include "platform/testing/temp_dir.h"
#include "platform/text.h"
#include "shell/settings_file.h"
#include "quenta/serialization/stldtree.h"
#include "shell/executor.h"
#include "shell/factory.h"
#include "shell/messages.h"
#include "tarsk/settings/appsettingsholder.h"

namespace {

using namespace shell;
using shelltest::FakeServiceClient;
namespace tree = Quenta::Serialization::StlDTree;
using Tarsk::Settings::BLSettings;
using Bytes = std::vector<std::uint8_t>;

// The section as the service sends it (the full form).
Bytes Sent(const BLSettings& settings) {
  const Tarsk::Settings::AppSettingsHolder<BLSettings> holder(settings);
  const auto container = tree::CreateContainer();
  holder.SaveFull(*container);
  return tree::ToBinary(*container);
}

// What the utility wrote back (the full form, as it was read).
BLSettings Written(const Bytes& bytes) {
  Tarsk::Settings::AppSettingsHolder<BLSettings> holder;
  holder.LoadFull(*tree::CreateContainer(bytes));
  return holder.GetSettings();
}

// A field whose policy imposes `imposed` over the own `value`.
template <typename T>
void Impose(Tarsk::Settings::SettingField<T>& field, T value, T imposed) {
  field.value = std::move(value);
  field.policyValue = std::move(imposed);
  field.locked = true;
}

std::wstring Lines(std::initializer_list<std::uint32_t> ids) {
  std::wstring text;
  for (const std::uint32_t id : ids) text += LoadMessage(id) + L"\n";
  return text;
}

class SettingsCommandTest : public ::testing::Test {
 protected:
  SettingsCommandTest() {
    auto fake = std::make_unique<FakeServiceClient>();
    fake_ = fake.get();
    current_.SelfRecoveryAttempts.value = 7;  // a field no command touches
    fake_->app_settings = Sent(current_);
    executor_ = std::make_unique<shell_executor>(std::make_unique<ServiceProcessors>(), std::move(fake));
  }

  std::int16_t Run(const std::wstring& command_line) {
    ShellCommandFactory factory([] { return nullptr; });
    const std::unique_ptr<command> cmd = factory.CreateCommand(command_line);
    return executor_->Execute(*cmd);
  }
  void Serve(const BLSettings& settings) { fake_->app_settings = Sent(settings); }

  std::wstring Folder() const { return platform::text::FromUtf8(dir_.str()); }

  platform::testing::TempDir dir_;
  BLSettings current_;
  FakeServiceClient* fake_ = nullptr;
  std::unique_ptr<shell_executor> executor_;
};

TEST_F(SettingsCommandTest, TraceOnWritesTheTraceFieldsUnlockedAndKeepsTheRest) {
  Impose(current_.TraceSubsystems, std::wstring(L"bl"), std::wstring(L"*"));
  Impose(current_.TraceFolder, std::wstring(L"/old"), std::wstring(L"/imposed"));
  Serve(current_);
  shelltest::CapturedConsole console;
  ASSERT_EQ(Run(L"TRACE /ON /F:" + Folder() + L" /S:5 /LVL:info"), 0);
  EXPECT_EQ(console.out(), L"\n" + Lines({222}));
  EXPECT_EQ(fake_->settings_section, 1);
  const BLSettings written = Written(fake_->written_settings);
  EXPECT_TRUE(written.EnableTrace.value);
  EXPECT_EQ(written.TraceMode.value, 2);
  EXPECT_EQ(written.TraceFolder.value, Folder());
  EXPECT_EQ(written.TraceSeverityLevel.value, Tarsk::Settings::kTraceInfo);
  EXPECT_EQ(written.TraceFileMaxSize.value, 5u * 1024u) << "megabytes in units of 1024 bytes";
  EXPECT_EQ(written.TraceSubsystems.value, L"*");
  EXPECT_EQ(written.SelfRecoveryAttempts.value, 7u) << "written back as read";

  // Without /S and /LVL: the size of a new record and the critical level.
  ASSERT_EQ(Run(L"TRACE /ON /F:" + Folder()), 0);
  EXPECT_EQ(Written(fake_->written_settings).TraceFileMaxSize.value, BLSettings{}.TraceFileMaxSize.value);
  EXPECT_EQ(Written(fake_->written_settings).TraceSeverityLevel.value, Tarsk::Settings::kTraceCritical);
}

TEST_F(SettingsCommandTest, TraceAndDumpOutcomes) {
  const std::wstring missing = Folder() + L"/missing";
  BLSettings on = current_;
  Impose(on.EnableTrace, false, true);  // on only because a policy says so
  on.CreateCrashDump.value = true;
  on.CrashDumpFolder.value = L"/var/crash";
  struct Case {
    const char* what;
    std::wstring line;
    std::function<void(FakeServiceClient&)> setup;
    std::int16_t result;
    std::wstring out, err;
    bool written;
  };
  const Case cases[] = {
      {"trace refused on read", L"TRACE /OFF", [](auto& f) { f.get_settings_status = 9; }, -3, L"", Lines({276, 124}),
       false},
      {"trace read fails", L"TRACE /OFF", [](auto& f) { f.get_settings_status = 1745; }, -99, L"", L"", false},
      {"trace folder missing", L"TRACE /ON /F:" + missing, nullptr, -4, L"", Lines({276, 247}), false},
      {"trace already off", L"TRACE /OFF", nullptr, -6, Lines({221}), L"", false},
      {"trace refused on write", L"TRACE /ON /F:" + Folder(), [](auto& f) { f.set_settings_status = 9; }, -3, L"",
       Lines({124}), true},
      {"trace write fails", L"TRACE /ON /F:" + Folder(), [](auto& f) { f.set_settings_status = 4; }, -99, L"",
       Lines({125}), true},
      {"trace without service", L"TRACE /OFF", [](auto& f) { f.settings_throws = 1722; }, -2, L"", Lines({276, 255}),
       false},
      {"trace off imposed", L"TRACE /OFF", [&](auto& f) { f.app_settings = Sent(on); }, 0, Lines({290}), L"", true},
      {"dump on", L"DUMP /ON /F:" + Folder(), nullptr, 0, Lines({223}), L"", true},
      {"dump folder missing", L"DUMP /ON /F:" + missing, nullptr, -4, L"", Lines({275, 247}), false},
      {"dump already off", L"DUMP /OFF", nullptr, -6, Lines({225}), L"", false},
      {"dump off", L"DUMP /OFF", [&](auto& f) { f.app_settings = Sent(on); }, 0, Lines({224}), L"", true},
      {"dump refused on read", L"DUMP /OFF", [](auto& f) { f.get_settings_status = 9; }, -3, L"", Lines({275, 124}),
       false},
      {"dump refused on write", L"DUMP /ON /F:" + Folder(), [](auto& f) { f.set_settings_status = 9; }, -3, L"",
       Lines({275, 124}), true},
      {"dump read fails", L"DUMP /OFF", [](auto& f) { f.get_settings_status = 1745; }, -99, L"", Lines({275, 125}),
       false},
      {"dump without service", L"DUMP /ON /F:" + Folder(), [](auto& f) { f.settings_throws = 1722; }, -2, L"",
       Lines({275, 255}), false},
      // Both rights before any state is answered: the refusal alone.
      {"trace already off, without changing settings", L"TRACE /OFF", [](auto& f) { f.refused_rights = 0x4; }, -3, L"",
       Lines({124}), false},
      {"trace on, without reading settings", L"TRACE /ON /F:" + Folder(), [](auto& f) { f.refused_rights = 0x8; }, -3,
       L"", Lines({124}), false},
      {"dump already off, without changing settings", L"DUMP /OFF", [](auto& f) { f.refused_rights = 0x4; }, -3, L"",
       Lines({124}), false},
      {"dump on, without changing settings", L"DUMP /ON /F:" + Folder(), [](auto& f) { f.refused_rights = 0x4; }, -3,
       L"", Lines({124}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake_->refused_rights = 0;
    fake_->app_settings = Sent(current_);
    fake_->get_settings_status = fake_->set_settings_status = 0;
    fake_->settings_throws.reset();
    fake_->written_settings.clear();
    if (c.setup) c.setup(*fake_);
    shelltest::CapturedConsole console;
    EXPECT_EQ(Run(c.line), c.result);
    EXPECT_EQ(console.out(), L"\n" + c.out);
    EXPECT_EQ(console.err(), c.err);
    EXPECT_EQ(!fake_->written_settings.empty(), c.written);
  }
}

TEST_F(SettingsCommandTest, OffWritesTheFieldOffUnlockedAndDumpOnTheFolder) {
  BLSettings on = current_;
  Impose(on.EnableTrace, false, true);
  Impose(on.CreateCrashDump, false, true);
  Serve(on);
  ASSERT_EQ(Run(L"TRACE /OFF"), 0);
  BLSettings written = Written(fake_->written_settings);
  EXPECT_FALSE(written.EnableTrace.value);
  ASSERT_EQ(Run(L"DUMP /OFF"), 0);
  EXPECT_FALSE(Written(fake_->written_settings).CreateCrashDump.value);

  // A relative folder is handed over as the service must read it.
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  std::filesystem::create_directory(dir_.path() / "dumps");
  Serve(current_);
  const std::int16_t result = Run(L"DUMP /ON /F:dumps");
  std::filesystem::current_path(previous);
  ASSERT_EQ(result, 0);
  written = Written(fake_->written_settings);
  EXPECT_TRUE(written.CreateCrashDump.value);
  EXPECT_EQ(written.CrashDumpFolder.value, platform::text::FromUtf8((dir_.path() / "dumps").string()));
  EXPECT_EQ(written.SelfRecoveryAttempts.value, 7u);
}

}  // namespace

namespace {

using Tarsk::Settings::ImportExportResults;

std::wstring Formatted(std::uint32_t id, const std::wstring& insert) {
  std::wstring text = LoadMessage(id);
  text.replace(text.find(L"%ls"), 3, insert);
  return text + L"\n";
}

std::wstring ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return platform::text::FromUtf8(bytes);
}

TEST_F(SettingsCommandTest, ExportWritesTheServicesDocumentOnlyForItsOwner) {
  const std::string file = dir_.File("settings.xml");
  fake_->exported_document = {'<', 'x', '/', '>'};
  fake_->transfer_results.UserPermissionsResult = 0;  // every item done
  {
    shelltest::CapturedConsole console;
    ASSERT_EQ(Run(L"EXPORT " + platform::text::FromUtf8(file)), 0);
    EXPECT_EQ(console.out(), L"\n" + Formatted(220, platform::text::FromUtf8(file)));
    EXPECT_EQ(console.err(), L"");
  }
  EXPECT_EQ(ReadAll(file), L"<x/>");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto& asked = fake_->transfer_options;
  EXPECT_TRUE(asked.AllAppSettings && asked.AllTasks && asked.AllTemplates && asked.UserPermissions);
  EXPECT_EQ(asked.BuilderOption, 0);

  // An existing file is replaced; an item the service could not export is a warning.
  auto task = std::make_shared<ImportExportResults::TaskResult>();
  task->Result = 102;
  fake_->transfer_results.Tasks.push_back(task);
  fake_->exported_document = {'<', 'y', '/', '>'};
  shelltest::CapturedConsole console;
  EXPECT_EQ(Run(L"EXPORT " + platform::text::FromUtf8(file)), 501);
  EXPECT_EQ(console.out(), L"\n" + Formatted(220, platform::text::FromUtf8(file)) + Lines({269}));
  EXPECT_EQ(ReadAll(file), L"<y/>");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.str()), {}), 1) << "no file left beside it";
}

TEST_F(SettingsCommandTest, ImportAndExportOutcomes) {
  const std::wstring missing = Folder() + L"/missing/settings.xml";
  const std::wstring present = Folder() + L"/present.xml";
  {
    std::ofstream out(dir_.File("present.xml"));
    out << "<document/>";
  }
  // Files the service could not take: nothing in them, or more than a call
  // carries.
  auto sized = [&](const char* name, std::uintmax_t size) {
    std::ofstream(dir_.File(name)).close();
    std::filesystem::resize_file(dir_.File(name), size);
    return Folder() + L"/" + platform::text::FromUtf8(name);
  };
  const std::wstring empty = sized("empty.xml", 0);
  const std::wstring large = sized("large.xml", kLargestSettingsFile + 1);
  const std::wstring largest = sized("largest.xml", kLargestSettingsFile);
  auto templateWarning = [](FakeServiceClient& f) {
    auto r = std::make_shared<ImportExportResults::TemplateResult>();
    r->Result = 4;
    f.transfer_results.Templates.push_back(r);
  };
  const std::wstring unsafe =
      L"StorePath names the folder \"/srv/open/Quarantine\", which the service may not use: \"/srv/open\" is "
      L"writable by other users";
  auto unsafeFolder = [&](FakeServiceClient& f) {
    f.transfer_status = 4;
    auto r = std::make_shared<ImportExportResults::AppSettingsResult>();
    r->Section = Tarsk::kQuarantineSettingsSection;
    r->Result = 4;
    r->Reason = unsafe;
    f.transfer_results.AppSettings.push_back(r);
  };
  struct Case {
    const char* what;
    std::wstring line;
    std::function<void(FakeServiceClient&)> setup;
    std::int16_t result;
    std::wstring out, err;
    bool asked;
  };
  const Case cases[] = {
      // A refusal has done nothing: it is said alone.
      {"export refused", L"EXPORT " + present, [](auto& f) { f.transfer_status = 9; }, -3, L"", Lines({124}), true},
      {"export into a missing folder", L"EXPORT " + missing, nullptr, -10, Formatted(218, missing), Lines({268}), true},
      {"import of a missing file", L"IMPORT " + missing, nullptr, -4, Formatted(216, missing), Lines({257}), false},
      {"import of a folder", L"IMPORT " + Folder(), nullptr, -4, Formatted(216, Folder()), Lines({257}), false},
      {"import of an empty file", L"IMPORT " + empty, nullptr, -502, Formatted(216, empty), Lines({266}), false},
      {"import of a file too large", L"IMPORT " + large, nullptr, -502, Formatted(216, large), Lines({266}), false},
      {"import of the largest file", L"IMPORT " + largest, nullptr, 0, Formatted(271, largest), L"", true},
      {"import", L"IMPORT " + present, nullptr, 0, Formatted(271, present), L"", true},
      {"import with a template warning", L"IMPORT " + present, templateWarning, 501,
       Formatted(271, present) + Lines({254}), L"", true},
      {"import of no document", L"IMPORT " + present, [](auto& f) { f.transfer_status = 21; }, -502,
       Formatted(216, present), Lines({266}), true},
      {"import of another version", L"IMPORT " + present, [](auto& f) { f.transfer_status = 20; }, -503,
       Formatted(216, present), Lines({267}), true},
      {"import refused", L"IMPORT " + present, [](auto& f) { f.transfer_status = 9; }, -3, L"", Lines({124}), true},
      // Settings refused as a whole, as refused ones are (-3): which setting,
      // which folder and why, not "Unexpected error".
      {"import refused for an unsafe folder", L"IMPORT " + present, unsafeFolder, -3, Formatted(216, present),
       unsafe + L"\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake_->transfer_status = 0;
    fake_->transfer_results = {};
    fake_->transfer_results.UserPermissionsResult = 0;
    fake_->exported_document = {'<', 'x', '/', '>'};
    fake_->calls.clear();
    if (c.setup) c.setup(*fake_);
    shelltest::CapturedConsole console;
    EXPECT_EQ(Run(c.line), c.result);
    EXPECT_EQ(console.out(), L"\n" + c.out);
    EXPECT_EQ(console.err(), c.err);
    EXPECT_EQ(!fake_->calls.empty(), c.asked);
  }
  EXPECT_EQ(ReadAll(dir_.File("present.xml")), L"<document/>") << "a refused export leaves the file";
  EXPECT_EQ(fake_->imported_document,
            (std::vector<std::uint8_t>{'<', 'd', 'o', 'c', 'u', 'm', 'e', 'n', 't', '/', '>'}));
}

}  // namespace
