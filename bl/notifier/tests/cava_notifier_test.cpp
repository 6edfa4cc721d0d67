// The CAVA notifier with the agent's semaphores made as the agent makes them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "platform/text.h"
#include "tarsk/bl/cava_notifier.h"
#include "tarsk/events/task_events.h"

namespace {

namespace E = Tarsk::Events;
using Tarsk::BL::CavaNotifierImpl;

constexpr char kOas[] = "00000000-0000-0000-0000-000000000001";
constexpr char kUpdate[] = "00000000-0000-0000-0000-000000000005";
constexpr char kOther[] = "00000000-0000-0000-0000-000000000007";
const char* const kNames[] = {"StorageAVStart", "StorageAVStop", "StorageAVFlush"};

class CavaNotifier : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const char* name : kNames) ::sem_unlink(Name(name).c_str());
    events_.Stop();
  }
  std::string Name(const char* name) const { return "/" + prefix_ + name; }
  // What the agent does: makes the three semaphores, none posted.
  void MakeSemaphores(bool all = true) {
    for (const char* name : kNames) {
      if (!all && std::string(name) == "StorageAVFlush") continue;
      sem_t* sem = ::sem_open(Name(name).c_str(), O_CREAT | O_EXCL, 0600, 0);
      ASSERT_NE(sem, SEM_FAILED) << name;
      ::sem_close(sem);
    }
  }
  int Value(const char* name) const {
    sem_t* sem = ::sem_open(Name(name).c_str(), 0);
    if (sem == SEM_FAILED) return -1;
    int value = -1;
    ::sem_getvalue(sem, &value);
    ::sem_close(sem);
    return value;
  }
  // Posts a task state event and waits for the notifier to take it.
  void State(const char* task, Tarsk::TaskState state) {
    platform::Uuid id;
    ASSERT_TRUE(platform::text::UuidFromString(std::string(task), id));
    events_.PostEvent(
        std::make_shared<E::TaskStateEvent>(platform::Uuid{}, id, state, Tarsk::kTaskStateUnknown, L"", 0));
    // A marker event after it: once the marker went through, so did it.
    marker_.Wait(events_);
  }
  std::vector<std::int32_t> Alerts() {
    std::lock_guard guard(lock_);
    return alerts_;
  }

  // Waits until every event posted so far has reached the receivers.
  struct Marker : Tarsk::BL::EventReceiver {
    std::mutex lock;
    std::int64_t seen = 0;
    void ReceiveEvent(const E::EventPtr& e) override {
      std::lock_guard guard(lock);
      seen = e->GetId();
    }
    void Wait(Tarsk::BL::EventManager& events) {
      auto e =
          std::make_shared<E::TaskStateEvent>(platform::Uuid{}, Tarsk::kTaskStateUnknown, Tarsk::kTaskStateUnknown, 0);
      const std::int64_t id = e->GetId();
      events.PostEvent(e);
      for (int n = 0; n < 1000; ++n) {
        {
          std::lock_guard guard(lock);
          if (seen == id) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      ADD_FAILURE() << "the event manager did not hand on the marker";
    }
  };

  std::string prefix_ = "norva-test-" + std::to_string(::getpid()) + ".";
  Tarsk::BL::EventManager events_{{}, {}};
  std::mutex lock_;
  std::vector<std::int32_t> alerts_;
  CavaNotifierImpl cava_{events_,
                         [this](std::int32_t v) {
                           std::lock_guard guard(lock_);
                           alerts_.push_back(v);
                         },
                         prefix_};
  Marker marker_;
};

TEST_F(CavaNotifier, FollowsRealTimeProtectionAndNewBases) {
  MakeSemaphores();
  cava_.Start();
  events_.Subscribe(marker_);
  events_.Start();
  EXPECT_EQ(Alerts(), (std::vector<std::int32_t>{2}));

  State(kOas, Tarsk::kTaskStateRunning);
  EXPECT_EQ(Value("StorageAVStart"), 1);
  EXPECT_EQ(Value("StorageAVStop"), 0);
  // The same state again changes nothing and posts nothing.
  State(kOas, Tarsk::kTaskStateRunning);
  EXPECT_EQ(Value("StorageAVStart"), 1);
  State(kOas, Tarsk::kTaskStateSuspended);
  EXPECT_EQ(Value("StorageAVStart"), 0);
  EXPECT_EQ(Value("StorageAVStop"), 1);
  State(kOas, Tarsk::kTaskStateRunning);
  EXPECT_EQ(Value("StorageAVStart"), 1);
  EXPECT_EQ(Value("StorageAVStop"), 0);
  State(kOas, Tarsk::kTaskStateFailed);
  EXPECT_EQ(Value("StorageAVStop"), 1);
  EXPECT_EQ(Alerts(), (std::vector<std::int32_t>{2, 1, 2, 1, 2}));

  // Only the bases update task's completion asks the agent to flush.
  State(kOther, Tarsk::kTaskStateCompleted);
  EXPECT_EQ(Value("StorageAVFlush"), 0);
  State(kUpdate, Tarsk::kTaskStateRunning);
  EXPECT_EQ(Value("StorageAVFlush"), 0);
  State(kUpdate, Tarsk::kTaskStateCompleted);
  EXPECT_EQ(Value("StorageAVFlush"), 1);
  cava_.Stop();
  State(kOas, Tarsk::kTaskStateRunning);
  EXPECT_EQ(Value("StorageAVStart"), 0) << "after Stop nothing is signalled";
}

TEST_F(CavaNotifier, MissingSemaphoresAreAnErrorAndAreNeverCreated) {
  MakeSemaphores(false);
  cava_.Start();
  events_.Subscribe(marker_);
  events_.Start();
  EXPECT_EQ(Alerts(), (std::vector<std::int32_t>{3}));
  // Start and stop still work; the flush does not, and says so.
  State(kOas, Tarsk::kTaskStateRunning);
  EXPECT_EQ(Alerts().back(), 1);
  State(kUpdate, Tarsk::kTaskStateCompleted);
  EXPECT_EQ(Alerts().back(), 3);
  EXPECT_EQ(Value("StorageAVFlush"), -1) << "the service never creates a semaphore";
  // Without the stop semaphore, start is not posted either.
  ::sem_unlink(Name("StorageAVStop").c_str());
  State(kOas, Tarsk::kTaskStateStopped);
  State(kOas, Tarsk::kTaskStateRunning);
  EXPECT_EQ(Alerts().back(), 3);
  EXPECT_EQ(Value("StorageAVStart"), 0);
  events_.Unsubscribe(marker_);
}

}  // namespace
