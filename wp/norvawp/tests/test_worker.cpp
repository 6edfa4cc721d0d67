// The worker program with one more task type, for the tests only:
//   norvawp_test_worker                 runs as norvawp does
//   norvawp_test_worker --call <pid>    calls worker <pid> as a stranger and
//                                       prints the status it got
//
// The test task (types 0x7001 and 8193) reads from its settings:
//   1 "Mode"      0 completes at once, 1 runs until stopped, 2 holds its
//                 start for "HoldMs" milliseconds, then runs
//   2 "HoldMs"
//   3 "Cipher"    a value to decrypt with the worker's settings key, and
//   4 "Expected"  the text it must give
//   5 "Events"    1: sends one detection-free event (8218) and one internal
//                 error (8210) through its filter
//   6 "Restore"   bytes it saves as its restore context when it starts
// and gives as its result "Result" 42, "Uid" (the user it runs as) and
// "Decrypted" (1 matched, 0 did not, -1 no key).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "platform/crypto.h"
#include "quenta/serialization/stldtree.h"
#include "tarsk/bl/wpproxy.h"
#include "tarsk/events/task_events.h"
#include "wp/errors.h"
#include "wp/processentry.h"

namespace {

using namespace Tarsk::WP;
namespace ser = Quenta::Serialization;

constexpr ser::Tag kMode{1, L"Mode"};
constexpr ser::Tag kHoldMs{2, L"HoldMs"};
constexpr ser::Tag kCipher{3, L"Cipher"};
constexpr ser::Tag kExpected{4, L"Expected"};
constexpr ser::Tag kEvents{5, L"Events"};
constexpr ser::Tag kRestore{6, L"Restore"};

template <typename T>
T Get(const ser::IContainer& c, const ser::Tag& tag, T fallback) {
  if (!c.Contains(tag)) return fallback;
  T v{};
  c.Read(tag, v);
  return v;
}

class TestTask : public Task {
 public:
  TestTask(const Uuid& rtid, const ser::IContainer& settings) : rtid_(rtid) {
    mode_ = Get<std::int32_t>(settings, kMode, 0);
    holdMs_ = Get<std::int32_t>(settings, kHoldMs, 0);
    events_ = Get<std::int32_t>(settings, kEvents, 0);
    cipher_ = Get<ser::Bytes>(settings, kCipher, {});
    expected_ = Get<ser::Bytes>(settings, kExpected, {});
    restore_ = Get<ser::Bytes>(settings, kRestore, {});
  }

  void Start() override {
    if (mode_ == 2) std::this_thread::sleep_for(std::chrono::milliseconds(holdMs_));
    if (!restore_.empty()) observer_->OnSendRestoreContext(rtid_, restore_);
    if (events_) {
      observer_->OnTaskEvent(std::make_shared<Tarsk::Events::InfectedAccessDetectedEvent>(rtid_));
      observer_->OnTaskEvent(std::make_shared<Tarsk::Events::TaskInternalErrorEvent>(rtid_, 6, 99, "test", "99"));
    }
    if (!cipher_.empty()) {
      try {
        ser::Bytes plain = cipher_;
        decrypted_ = WorkingProcess::Instance().DecryptProtected(plain) && plain == expected_ ? 1 : 0;
        platform::crypto::Cleanse(plain);
      } catch (const std::runtime_error&) {
        decrypted_ = -1;
      }
    }
    if (mode_ == 0) observer_->OnTaskCompleted();
  }
  void Stop() override {}
  void Suspend() override {}
  void Resume() override {}
  void ReloadParams(const ser::IContainer&) override {}
  void ReloadContext(const ser::IContainer&) override {}
  void SetObserver(Observer* observer) override { observer_ = observer; }
  std::shared_ptr<const TaskStatistics> GetStatistics() override { return nullptr; }
  ContainerPtr GetResult() override {
    auto c = ser::StlDTree::CreateContainer();
    c->Write(ser::Tag{1, L"Result"}, std::int32_t{42});
    c->Write(ser::Tag{2, L"Uid"}, static_cast<std::int32_t>(::geteuid()));
    c->Write(ser::Tag{3, L"Decrypted"}, decrypted_);
    return c;
  }
  void GetRestoreContext(std::vector<std::uint8_t>&) override {
    throw WorkingProcessError(WorkingProcessErrorCode::kNotSupported, "wp\\testtask", __LINE__);
  }

 private:
  Uuid rtid_;
  Observer* observer_ = nullptr;
  std::int32_t mode_ = 0, holdMs_ = 0, events_ = 0, decrypted_ = -2;
  ser::Bytes cipher_, expected_, restore_;
};

int CallAsStranger(std::int32_t pid) {
  try {
    auto proxy = Tarsk::BL::WPProxyImpl::Create(pid);
    proxy->GetProcessInfo();
    std::printf("status 0\n");
  } catch (const Tarsk::RpcError& e) {
    std::printf("status %u\n", e.code());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--call") == 0) return CallAsStranger(std::atoi(argv[2]));
  WorkerOptions options;
  options.registerTasks = [](TaskFactory& factory) {
    RegisterProductTasks(factory);
    for (std::int32_t type : {0x7001, 8193}) {
      factory.Register(type, [](const TaskStartArgs& args) {
        return std::make_unique<TestTask>(args.runtimeTaskId, *args.settings);
      });
    }
  };
  options.eventBackoff = EventBackoff{std::chrono::milliseconds(20), std::chrono::milliseconds(200)};
  return WorkerMain(options);
}
