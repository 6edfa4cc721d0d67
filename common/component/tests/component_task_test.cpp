/*
 * Drives a scan task taken from a loaded component library through its life cycle, with fakes in
 * place of the scanner and the event, request and restore senders it is given. The fixture loads
 * the library and builds one mission over the fakes; a test asks for a task, starts and stops it,
 * then reads the answer codes, the collected event codes and the reference counts. A fake starts
 * with a count of 1, so a return to 1 shows that the component gave back everything it took. Two
 * tests need no task: one on the reference holders, one on the tally that sorts scan outcomes into
 * counters.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "component/library.h"
#include "component/records.h"
#include "component/statistics.h"
#include "component/testing/counted.h"

namespace {
using component::framework::ComponentLibrary;
using component::framework::RefPtr;
using ScanTaskRef = RefPtr<ADTASK::IScanTask>;

using component::testing::Counted;

class FakeScanner : public Counted<IEngineScanner> {
 public:
  // An answer of 1 makes the task's Start fail with 9 and leaves the task in its ready state.
  std::int32_t CheckEngine() override { return engine_ready ? 0 : 1; }
  std::int32_t ProcessObject(int, const wchar_t*, CLSCAN::CObjectContext&) override { return 0; }
  std::int32_t RefreshStatistics(CLTASK::CProcessingStatistic& statistics) override {
    statistics.counters[0] = 42;
    return 0;
  }
  std::int32_t TakeTrustedLists(const CLTASK::CTrustedZoneHolder*) override { return 0; }
  bool engine_ready = true;
};

class FakeEventSender : public Counted<EVSEND::IEventSender> {
 public:
  // The lock lets a send and a Take come from different threads; codes stay in order of arrival,
  // so a test can compare the whole sequence.
  std::uint32_t SendEvent(const CLEVENTS::CTaskMessage& message) override {
    std::lock_guard guard(lock);
    codes.push_back(message.code);
    return 0;
  }
  // Empties the list in the same locked step, so a second call gives only what arrived after the
  // first.
  std::vector<std::uint32_t> Take() {
    std::lock_guard guard(lock);
    return std::exchange(codes, {});
  }
  std::mutex lock;
  std::vector<std::uint32_t> codes;
};

class FakeRequestSender : public Counted<EVSEND::IRequestSender> {
 public:
  std::uint32_t SendRequest(EVSEND::CRequest&) override { return 0; }
};
class FakeRestoreSender : public Counted<EVSEND::IRestoreContextSender> {
 public:
  std::uint32_t SendRestoreContext(const void*, std::uint32_t) override { return 0; }
};

// Every way a holder goes (copied, converted, moved, reset, handed an
// out-parameter, given up) takes and gives back exactly its own references.
TEST(RefPtrTest, HoldersKeepTheCountBalanced) {
  FakeScanner scanner;  // the one reference of its owner
  {
    // ShareRef adds a reference, 1 to 2, while AdoptRef at the end takes over one that already
    // exists.
    RefPtr<FakeScanner> shared = component::framework::ShareRef(&scanner);
    EXPECT_EQ(scanner.refs, 2);
    RefPtr<IEngineScanner> converted = shared;
    EXPECT_EQ(scanner.refs, 3);
    // A move hands over the reference: the count stays at 3 and the source is left empty.
    RefPtr<IEngineScanner> moved = std::move(converted);
    EXPECT_FALSE(converted);
    EXPECT_EQ(scanner.refs, 3);
    converted = moved;
    EXPECT_EQ(scanner.refs, 4);
    moved = nullptr;
    EXPECT_EQ(scanner.refs, 3);
    EXPECT_EQ(converted.get(), &scanner);
  }
  EXPECT_EQ(scanner.refs, 1);

  RefPtr<IEngineScanner> out = component::framework::ShareRef<IEngineScanner>(&scanner);
  IEngineScanner** place = out.put();  // what it held goes first
  EXPECT_EQ(scanner.refs, 1);
  scanner.AddRef();  // as a callee hands out a reference
  *place = &scanner;
  // release empties the holder without lowering the count, so the reference has to be adopted
  // again or it would never be given back.
  IEngineScanner* given = out.release();
  EXPECT_FALSE(out);
  EXPECT_EQ(scanner.refs, 2);
  { const auto adopted = component::framework::AdoptRef(given); }
  EXPECT_EQ(scanner.refs, 1);
}

class ComponentTaskTest : public ::testing::Test {
 protected:
  // The mission holds plain addresses of the fixture's members. They stay valid for each task
  // because tasks are locals of the test bodies and go before the fixture does.
  void SetUp() override {
    library_ = ComponentLibrary::Load(NORVA_TEST_COMPONENT);
    auto rule = std::make_unique<CLTASK::CObjectToScan>();
    rule->object_name = L"/srv/share/";
    parameters_.objects.Push(std::move(rule));
    mission_ = {&parameters_, &scanner_, &events_, &requests_, &restores_};
  }
  // put passes the address the library writes to, so the holder takes over the reference that
  // comes with the new task without adding another.
  ScanTaskRef NewTask() {
    ScanTaskRef task;
    EXPECT_EQ(library_->QueryTaskInterface(task.put()), 0);
    return task;
  }

  // Must outlive the tasks, whose code belongs to the loaded module.
  std::shared_ptr<ComponentLibrary> library_;
  CLSCRTASK::CSCRProtectionTask parameters_;
  FakeScanner scanner_;
  FakeEventSender events_;
  FakeRequestSender requests_;
  FakeRestoreSender restores_;
  ADTASK::CTaskMission mission_;
};

TEST_F(ComponentTaskTest, LoadingFindsTheEntryOnceAndNamesWhatFailed) {
  EXPECT_EQ(ComponentLibrary::Load(NORVA_TEST_COMPONENT), library_);
  try {
    ComponentLibrary::Load("/nonexistent/norva-component.so");
    ADD_FAILURE();
  } catch (const component::framework::ComponentLoadError& e) {
    // rfind with start position 0 can match only at the very beginning, so this checks a prefix;
    // the text after it may vary with the system.
    EXPECT_EQ(std::string(e.what()).rfind("error loading module: ", 0), 0u) << e.what();
  }
  try {
    ComponentLibrary::Load("libc.so.6");  // a library without the entry point
    ADD_FAILURE();
  } catch (const component::framework::ComponentLoadError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("error resolving import function: ", 0), 0u) << e.what();
  }
}

// The variable makes the set-up end with 15, which must come through while the task pointer stays
// null. It is unset again because other tests in this process create tasks too.
TEST_F(ComponentTaskTest, EntryPointRefusesANullAddressAndAFailedSetUp) {
  EXPECT_EQ(library_->QueryTaskInterface(nullptr), 2);
  ::setenv("NORVA_TEST_COMPONENT_SETUP", "15", 1);
  ADTASK::IScanTask* task = nullptr;
  EXPECT_EQ(library_->QueryTaskInterface(&task), 15);
  EXPECT_EQ(task, nullptr);
  ::unsetenv("NORVA_TEST_COMPONENT_SETUP");
}

TEST_F(ComponentTaskTest, OperationsAnswerTheirCodesThroughALifeCycle) {
  ScanTaskRef task = NewTask();
  CLTASK::CProcessingStatistic statistics;
  EXPECT_EQ(task->GetState(), ADTASK::kStateReady);
  EXPECT_EQ(task->GetStatistic(&statistics), 3);  // before the first Start
  EXPECT_EQ(task->Stop(0), 5);                    // never started

  // With 0 as second argument Start returns while the task runs on; with 1 it returns only once
  // the task has been stopped.
  EXPECT_EQ(task->Start(&mission_, 0, 0, 0), 0);
  EXPECT_EQ(task->GetState(), ADTASK::kStateRunning);
  EXPECT_EQ(task->Start(&mission_, 0, 0, 0), 6);
  EXPECT_EQ(task->Pause(0), 0);
  // A pause does not show in the state, so GetState cannot tell a paused task from a working one.
  EXPECT_EQ(task->GetState(), ADTASK::kStateRunning);
  EXPECT_EQ(task->Resume(0), 0);
  EXPECT_EQ(task->GetStatistic(nullptr), 2);
  EXPECT_EQ(task->GetStatistic(&statistics), 0);
  // The task's counters are what the component counted, never the scanner's
  // own figures (a rescan would count an object twice there).
  EXPECT_EQ(statistics.counters[0], 0u);
  EXPECT_GT(statistics.start_time, 0);
  EXPECT_EQ(task->Restart(&mission_), 0);
  EXPECT_EQ(task->Stop(0), 12);  // the stop has completed all the same
  EXPECT_EQ(task->GetState(), ADTASK::kStateStopped);
  EXPECT_EQ(task->Stop(0), 0);
  EXPECT_EQ(task->GetStatistic(&statistics), 0);
  EXPECT_EQ(task->Start(&mission_, 0, 0, 0), 0);  // again from the stopped state
  // Stopping a running task with 1 answers 0, where the first stop with 0 answered 12.
  EXPECT_EQ(task->Stop(1), 0);
  // Both runs open with 1 and close with 3; 4 and 5 fall inside the first run. The whole list is
  // compared, so an extra event from a refused call would fail here as well.
  EXPECT_EQ(events_.Take(), (std::vector<std::uint32_t>{1, 4, 5, 3, 1, 3}));

  // The component held a reference on each interface with its mission copy
  // and gives them back with the task.
  EXPECT_GT(scanner_.refs, 1);
  task.reset();
  EXPECT_EQ(scanner_.refs, 1);
  EXPECT_EQ(events_.refs, 1);
  EXPECT_EQ(requests_.refs, 1);
  EXPECT_EQ(restores_.refs, 1);
}

TEST_F(ComponentTaskTest, StartKeepsItsOwnCopyOfTheParameters) {
  ScanTaskRef task = NewTask();
  {
    auto parameters = std::make_unique<CLSCRTASK::CSCRProtectionTask>();
    parameters->objects.Push(std::make_unique<CLTASK::CObjectToScan>());
    // The request and restore senders may be null, but a null scanner makes Start answer 9.
    ADTASK::CTaskMission mission{parameters.get(), &scanner_, &events_, nullptr, nullptr};
    EXPECT_EQ(task->Start(&mission, 0, 0, 0), 0);
  }  // the worker's record is gone; the task keeps running on its copy
  EXPECT_EQ(task->Pause(0), 0);
  EXPECT_EQ(task->Stop(1), 0);
}

TEST_F(ComponentTaskTest, StartThatWaitsReturnsWhenStoppedElsewhere) {
  ScanTaskRef task = NewTask();
  // Start blocks here, so it needs its own thread. The loop below waits for the running state
  // because a Stop that came too early would answer 5, as for a task never started.
  auto waiting = std::async(std::launch::async, [&] { return task->Start(&mission_, 1, 0, 0); });
  while (task->GetState() != ADTASK::kStateRunning) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(task->Stop(0), 12);  // not blocked by the waiting Start
  EXPECT_EQ(waiting.get(), 8);
}

TEST_F(ComponentTaskTest, AnEngineThatIsNotReadyFailsTheStart) {
  ScanTaskRef task = NewTask();
  scanner_.engine_ready = false;
  EXPECT_EQ(task->Start(&mission_, 0, 0, 0), 9);
  // A failed start leaves nothing behind: the state is still ready and no event went out, so the
  // task can be started later.
  EXPECT_EQ(task->GetState(), ADTASK::kStateReady);
  EXPECT_TRUE(events_.Take().empty());
  ADTASK::CTaskMission no_scanner{&parameters_, nullptr, &events_, nullptr, nullptr};
  EXPECT_EQ(task->Start(&no_scanner, 0, 0, 0), 9);
  EXPECT_EQ(task->Start(nullptr, 0, 0, 0), 2);
}

}  // namespace

// Each outcome lands in the counter that names it; a threat counts once by
// its name however many objects carry it.
TEST(ObjectTallyTest, OutcomesLandInTheirCountersAndThreatsCountOncePerName) {
  namespace c = CLTASK::counter;
  CLTASK::ObjectTally tally;
  const struct {
    std::int32_t status;
    int counter;
  } kScans[] = {{0, c::kProcessed},       {5, c::kNotProcessed}, {215, c::kNotProcessed}, {223, c::kNotProcessed},
                {1460, c::kNotProcessed}, {13, c::kErrors},      {30, c::kErrors},        {9, c::kErrors}};
  for (const auto& scan : kScans) {
    // A fresh tally for each status lets the inner loop prove that one counter became 1 and the
    // others stayed 0.
    CLTASK::ObjectTally one;
    one.Scanned(scan.status);
    CLTASK::CProcessingStatistic statistics;
    one.WriteTo(statistics);
    for (int i = 0; i < CLTASK::CProcessingStatistic::kCounters; ++i)
      EXPECT_EQ(statistics.counters[i], i == scan.counter ? 1u : 0u) << "status " << scan.status << ", counter " << i;
  }

  // Two hits of one name give kInfected 2 but a single threat. The third has certainty 3, a
  // suspicion, so it goes to kSuspicious and its new name brings kThreats to 2.
  tally.Detected(L"Norva.Test.EICAR", false);
  tally.Detected(L"Norva.Test.EICAR", false);
  tally.Detected(L"Heuristics.Suspect", CLTASK::IsSuspicion(3));
  tally.Quarantine(true);
  tally.Quarantine(false);
  tally.Delete(false, false);
  tally.Delete(true, true);
  EXPECT_EQ(tally.Value(c::kInfected), 2u);
  EXPECT_EQ(tally.Value(c::kSuspicious), 1u);
  EXPECT_EQ(tally.Value(c::kThreats), 2u);
  EXPECT_EQ(tally.Value(c::kQuarantined), 1u);
  EXPECT_EQ(tally.Value(c::kNotQuarantined), 1u);
  EXPECT_EQ(tally.Value(c::kBackedUp), 1u);
  EXPECT_EQ(tally.Value(c::kNotBackedUp), 1u);
  EXPECT_EQ(tally.Value(c::kDeleted), 1u);
  EXPECT_EQ(tally.Value(c::kNotDeleted), 1u);
  EXPECT_FALSE(CLTASK::IsSuspicion(1));
  EXPECT_FALSE(CLTASK::IsSuspicion(2));

  // A new run forgets the threats it saw.
  tally.Reset();
  // If Reset cleared the counters but kept the names, this repeated name would leave kThreats at
  // 0.
  tally.Detected(L"Norva.Test.EICAR", false);
  EXPECT_EQ(tally.Value(c::kThreats), 1u);
  EXPECT_EQ(tally.Value(c::kInfected), 1u);
}
