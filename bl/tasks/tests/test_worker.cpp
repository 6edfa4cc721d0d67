// The worker program with a task type of the worker task tests (the on-demand
// scan's number, 8193, so that the service may recover it, and 0x0702, which
// it may not). Started by the worker-process manager as it starts norvawp.
//
// The task reads "Release" (1, a path) from its settings: it runs until that
// file exists and then completes; with no path it runs until stopped. While
// "<that path>.hold" exists the worker does not answer the start. When
// it starts it saves the restore context "pid=<its pid>;uid=<its user>;
// got=<the restore context it was started with>", so a test sees which
// worker runs it, as whom, and what it was handed. Its statistics are the
// scan record (version 1.1) with objects processed = 5; its percentage 40.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/text.h"
#include "quenta/serialization/stldtree.h"
#include "wp/errors.h"
#include "wp/processentry.h"
#include "wp/taskfactory.h"
#include "wp/workingprocess.h"

namespace {

using namespace Tarsk::WP;
namespace ser = Quenta::Serialization;

class ScanRecord : public TaskStatistics {
 public:
  void Write(ser::IContainer& c) const override {
    ser::WriteVersion(c, ser::kVersionTag, 1, 1);
    for (std::uint32_t key = 1; key <= 19; ++key) {
      const std::wstring name = std::to_wstring(key);
      c.Write(ser::Tag{key, name.c_str()}, key == 1 ? std::uint32_t{5} : std::uint32_t{0});
    }
  }
};

class ReleasableTask : public Task {
 public:
  explicit ReleasableTask(const TaskStartArgs& args) : rtid_(args.runtimeTaskId), received_(args.restoreContext) {
    const ser::Tag release{1, L"Release"};
    if (args.settings && args.settings->Contains(release)) {
      std::wstring path;
      args.settings->Read(release, path);
      release_ = platform::text::ToUtf8(path);
    }
    // Made while the start call is answered: a hold keeps the service's
    // call waiting (a minute at most).
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    std::error_code ec;
    while (!release_.empty() && std::filesystem::exists(release_ + ".hold", ec) &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~ReleasableTask() override {
    done_ = true;
    if (watcher_.joinable()) watcher_.join();
  }

  void Start() override {
    const std::string text = "pid=" + std::to_string(::getpid()) + ";uid=" + std::to_string(::geteuid()) +
                             ";got=" + std::string(received_.begin(), received_.end());
    context_.assign(text.begin(), text.end());
    observer_->OnSendRestoreContext(rtid_, context_);
    if (release_.empty()) return;
    watcher_ = std::thread([this] {
      while (!done_) {
        std::error_code ec;
        if (std::filesystem::exists(release_, ec)) {
          done_ = true;
          observer_->OnTaskCompleted();
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  void Stop() override { done_ = true; }
  void Suspend() override {}
  void Resume() override {}
  void ReloadParams(const ser::IContainer&) override {}
  void ReloadContext(const ser::IContainer&) override {}
  void SetObserver(Observer* observer) override { observer_ = observer; }
  std::shared_ptr<const TaskStatistics> GetStatistics() override { return std::make_shared<ScanRecord>(); }
  std::uint32_t GetCompletePercent() override { return 40; }
  void GetRestoreContext(std::vector<std::uint8_t>& context) override { context = context_; }

 private:
  const Uuid rtid_;
  const std::vector<std::uint8_t> received_;
  std::string release_;
  std::vector<std::uint8_t> context_;
  Observer* observer_ = nullptr;
  std::atomic<bool> done_{false};
  std::thread watcher_;
};

}  // namespace

int main() {
  WorkerOptions options;
  options.registerTasks = [](TaskFactory& factory) {
    for (std::int32_t type : {8193, 0x0702}) {
      factory.Register(type, [](const TaskStartArgs& args) { return std::make_unique<ReleasableTask>(args); });
    }
  };
  options.eventBackoff = EventBackoff{std::chrono::milliseconds(20), std::chrono::milliseconds(200)};
  return WorkerMain(options);
}
