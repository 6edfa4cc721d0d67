// The plug-in's task as the worker drives it: loaded by file name, given a
// mission of its own interfaces.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <fstream>
#include <mutex>
#include <new>
#include <stdexcept>
#include <vector>

#include "component/library.h"
#include "component/records.h"
#include "component/testing/counted.h"
#include "norvademand/codes.h"
#include "platform/security.h"
#include "platform/testing/temp_dir.h"
#include "platform/text.h"

namespace {

using component::framework::ComponentLibrary;
using component::framework::RefPtr;

using component::testing::Counted;

class ReadyScanner : public Counted<IEngineScanner> {
 public:
  std::int32_t CheckEngine() override { return 0; }
  std::int32_t ProcessObject(int, const wchar_t*, CLSCAN::CObjectContext&) override {
    if (raises) throw std::runtime_error("engine fault");
    ++scanned;
    return 0;
  }
  std::int32_t RefreshStatistics(CLTASK::CProcessingStatistic&) override { return 0; }
  std::int32_t TakeTrustedLists(const CLTASK::CTrustedZoneHolder*) override { return 0; }
  bool raises = false;
  std::atomic<int> scanned{0};
};

// Fails the delivery of the next `failures` messages, as a host out of
// memory does.
class EventSender : public Counted<EVSEND::IEventSender> {
 public:
  std::uint32_t SendEvent(const CLEVENTS::CTaskMessage& message) override {
    std::lock_guard guard(lock);
    if (failures > 0) {
      --failures;
      throw std::bad_alloc();
    }
    codes.push_back(message.code);
    values.push_back(message.value);
    return 0;
  }
  std::mutex lock;
  int failures = 0;
  std::vector<std::uint32_t> codes;
  std::vector<std::uint32_t> values;  // the further value of each message
};

// Adds an area that scans every file below `folder`.
void ScanFiles(CLTASK::CProtectionTask& parameters, const std::string& folder) {
  auto rule = std::make_unique<CLTASK::CObjectToScan>();
  rule->process = 1;
  rule->object_type = CLTASK::NORVA_OT_FOLDER;
  rule->object_name = platform::text::FromUtf8(folder);
  rule->options.flags = CLTASK::object_flags::kFiles;
  rule->options.scan_type = CLTASK::SCAN_TYPE_ALL;
  parameters.objects.Push(std::move(rule));
}

TEST(OdsTaskTest, AStartThatFailsLeavesTheTaskReadyToStartAgain) {
  const auto library = ComponentLibrary::Load(NORVADEMAND_MODULE);
  // The mission's objects outlive the task, which keeps references to them.
  CLTASK::CProtectionTask parameters;  // no areas: a run ends at once
  ReadyScanner scanner;
  EventSender events;
  ADTASK::CTaskMission mission{&parameters, &scanner, &events, nullptr, nullptr};
  RefPtr<ADTASK::IScanTask> task;
  ASSERT_EQ(library->QueryTaskInterface(task.put()), 0);

  events.failures = 1;  // the message that the run began
  EXPECT_EQ(task->Start(&mission, 1, nullptr, 0), ADTASK::SCAN_ERR_NOTSTARTED);
  EXPECT_EQ(task->GetState(), ADTASK::kStateReady);
  EXPECT_EQ(task->Pause(0), ADTASK::SCAN_ERR_NOTSTARTED);

  EXPECT_EQ(task->Start(&mission, 1, nullptr, 0), ADTASK::SCAN_ERR_FINISHED);
  EXPECT_EQ(task->GetState(), ADTASK::kStateFinished);
  std::lock_guard guard(events.lock);
  ASSERT_FALSE(events.codes.empty());
  EXPECT_EQ(events.codes.front(), static_cast<std::uint32_t>(CLEVENTS::kTaskRunning));
}

// A folder of links (as the system's folders hold by the thousand): the
// files are scanned, and no link is an object not processed. A folder named
// through a link is walked.
TEST(OdsTaskTest, LinksInAnAreaAreNotObjectsNotProcessed) {
  platform::testing::TempDir dir("ods-task");
  std::filesystem::create_directory(dir.File("area"));
  for (const char* name : {"a.txt", "b.txt"}) std::ofstream(dir.File("area/" + std::string(name))) << "some content";
  std::ofstream(dir.File("outside.txt")) << "some content";
  std::filesystem::create_symlink(dir.File("area/a.txt"), dir.File("area/to-a"));
  std::filesystem::create_symlink(dir.File("outside.txt"), dir.File("area/to-outside"));
  std::filesystem::create_symlink(dir.File("nowhere"), dir.File("area/dangling"));
  std::filesystem::create_directory_symlink(dir.File("area"), dir.File("area/loop"));
  std::filesystem::create_directory_symlink(dir.File("area"), dir.File("named-link"));
  const auto library = ComponentLibrary::Load(NORVADEMAND_MODULE);
  for (const char* root : {"area", "named-link"}) {
    CLTASK::CProtectionTask parameters;
    ScanFiles(parameters, dir.File(root));
    ReadyScanner scanner;
    EventSender events;
    ADTASK::CTaskMission mission{&parameters, &scanner, &events, nullptr, nullptr};
    RefPtr<ADTASK::IScanTask> task;
    ASSERT_EQ(library->QueryTaskInterface(task.put()), 0);

    EXPECT_EQ(task->Start(&mission, 1, nullptr, 0), ADTASK::SCAN_ERR_FINISHED) << root;
    EXPECT_EQ(scanner.scanned.load(), 2) << root;
    std::lock_guard guard(events.lock);
    EXPECT_EQ(std::count(events.codes.begin(), events.codes.end(), norvademand::codes::kNotProcessed), 0) << root;
    EXPECT_EQ(std::count(events.codes.begin(), events.codes.end(), norvademand::codes::kProcessingError), 0) << root;
  }
}

// A folder the scan may not open is an object not processed for want of
// rights (the host reads "access denied"), not a processing error; what can
// be opened is scanned.
TEST(OdsTaskTest, AFolderTheScanMayNotOpenIsNotProcessedForWantOfRights) {
  platform::testing::TempDir dir("ods-task");
  std::filesystem::create_directory(dir.File("closed"));
  std::ofstream(dir.File("closed/inside.txt")) << "some content";
  std::ofstream(dir.File("open.txt")) << "some content";
  std::filesystem::permissions(dir.File("closed"), std::filesystem::perms::none);
  const auto library = ComponentLibrary::Load(NORVADEMAND_MODULE);
  CLTASK::CProtectionTask parameters;
  ScanFiles(parameters, dir.str());
  ReadyScanner scanner;
  EventSender events;
  ADTASK::CTaskMission mission{&parameters, &scanner, &events, nullptr, nullptr};
  RefPtr<ADTASK::IScanTask> task;
  ASSERT_EQ(library->QueryTaskInterface(task.put()), 0);

  // Root reads any folder by its capabilities: the scan's threads, started
  // from this one, run without them.
  constexpr platform::security::PrivilegeMask kDac = (1u << 1) | (1u << 2);
  platform::security::PrivilegeMask before = 0;
  platform::security::AdjustPrivileges(kDac, false, &before, nullptr);
  const std::int32_t finished = task->Start(&mission, 1, nullptr, 0);
  platform::security::AdjustPrivileges(before & kDac, true, nullptr, nullptr);
  std::filesystem::permissions(dir.File("closed"), std::filesystem::perms::owner_all);

  EXPECT_EQ(finished, ADTASK::SCAN_ERR_FINISHED);
  EXPECT_EQ(scanner.scanned.load(), 1);
  std::lock_guard guard(events.lock);
  std::vector<std::uint32_t> not_processed;
  for (std::size_t i = 0; i < events.codes.size(); ++i) {
    if (events.codes[i] == norvademand::codes::kNotProcessed) not_processed.push_back(events.values[i]);
  }
  EXPECT_EQ(not_processed, std::vector<std::uint32_t>{norvademand::codes::kAccessDenied});
  EXPECT_EQ(std::count(events.codes.begin(), events.codes.end(), norvademand::codes::kProcessingError), 0);
}

// Every object's scan raises: each is counted as an error and the run
// still comes to its end.
TEST(OdsTaskTest, ObjectsWhoseScanRaisesAreErrorsAndTheRunFinishes) {
  platform::testing::TempDir dir("ods-task");
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) std::ofstream(dir.File(name)) << "some content";
  const auto library = ComponentLibrary::Load(NORVADEMAND_MODULE);
  CLTASK::CProtectionTask parameters;
  ScanFiles(parameters, dir.str());
  ReadyScanner scanner;
  scanner.raises = true;
  EventSender events;
  ADTASK::CTaskMission mission{&parameters, &scanner, &events, nullptr, nullptr};
  RefPtr<ADTASK::IScanTask> task;
  ASSERT_EQ(library->QueryTaskInterface(task.put()), 0);

  EXPECT_EQ(task->Start(&mission, 1, nullptr, 0), ADTASK::SCAN_ERR_FINISHED);
  EXPECT_EQ(task->GetState(), ADTASK::kStateFinished);
  std::lock_guard guard(events.lock);
  EXPECT_EQ(std::count(events.codes.begin(), events.codes.end(), norvademand::codes::kProcessingError), 3);
}

}  // namespace
