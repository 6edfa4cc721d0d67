// A task for the controller and manager tests: records the operations that
// reach it, can hold any of them at a gate, and fails them on request.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/security.h"
#include "quenta/serialization/stldtree.h"
#include "wp/errors.h"
#include "wp/task.h"

namespace wptest {

// The observable state lives in a shared Probe and not in the task, so a test can still read it
// after the controller has destroyed the task.
class FakeTask : public Tarsk::WP::Task {
 public:
  // What the test sees of a task after the controller took it over.
  struct Probe {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> calls;
    std::map<std::string, bool> held;                       // operation -> waits at the gate
    std::map<std::string, std::function<void()>> failures;  // operation -> what it raises
    int inside = 0;
    bool destroyed = false;
    Observer* observer = nullptr;
    Tarsk::WP::RestoreContext restore;
    bool keepsRestoreContext = true;
    platform::security::Token startToken;
    bool startHadToken = false;

    void Hold(const std::string& op) {
      std::lock_guard lock(mu);
      held[op] = true;
    }
    void Release(const std::string& op) {
      std::lock_guard lock(mu);
      held[op] = false;
      cv.notify_all();
    }
    // Returns true when op is the latest recorded call and Run has not passed the gate yet. Call
    // Hold(op) before the work starts: an operation that is not held can go through Run between
    // two wakeups, and then this waits out its 60 seconds and returns false.
    bool WaitInside(const std::string& op) {
      std::unique_lock lock(mu);
      return cv.wait_for(lock, std::chrono::seconds(60),
                         [&] { return inside > 0 && !calls.empty() && calls.back() == op; });
    }
    std::vector<std::string> Calls() {
      std::lock_guard lock(mu);
      return calls;
    }
  };

  explicit FakeTask(std::shared_ptr<Probe> probe, Tarsk::WP::EventQoS quality = {1, 1})
      : probe_(std::move(probe)), quality_(quality) {}
  ~FakeTask() override {
    std::lock_guard lock(probe_->mu);
    probe_->destroyed = true;
  }

  void Start() override {
    {
      // Taken on the thread that runs the start, and before the gate, so the token is already
      // recorded while a held Start waits.
      std::lock_guard lock(probe_->mu);
      probe_->startToken = platform::security::GetThreadToken();
      probe_->startHadToken = probe_->startToken != nullptr;
    }
    Run("Start");
  }
  void Stop() override { Run("Stop"); }
  void Suspend() override { Run("Suspend"); }
  void Resume() override { Run("Resume"); }
  void ReloadParams(const Quenta::Serialization::IContainer&) override { Run("ReloadParams"); }
  void ReloadContext(const Quenta::Serialization::IContainer&) override { Run("ReloadContext"); }
  void SetObserver(Observer* observer) override {
    probe_->observer = observer;
    observer->SetQosProfile(quality_);
  }
  std::shared_ptr<const Tarsk::WP::TaskStatistics> GetStatistics() override { return nullptr; }
  std::uint32_t GetCompletePercent() override { return 42; }
  Tarsk::WP::ContainerPtr GetResult() override {
    auto c = Quenta::Serialization::StlDTree::CreateContainer();
    c->Write(Quenta::Serialization::Tag{1, L"Result"}, std::int32_t{7});
    return c;
  }
  void GetRestoreContext(std::vector<std::uint8_t>& context) override {
    // Raised before context is written, so the caller's bytes stay as they were.
    if (!probe_->keepsRestoreContext) {
      throw Tarsk::WP::WorkingProcessError(Tarsk::WP::WorkingProcessErrorCode::kNotSupported, "wp\\faketask", 1);
    }
    context = probe_->restore.Get();
  }

 private:
  void Run(const std::string& op) {
    std::function<void()> fail;
    {
      std::unique_lock lock(probe_->mu);
      probe_->calls.push_back(op);
      ++probe_->inside;
      probe_->cv.notify_all();
      // The wait gives up the lock, so Release, WaitInside and Calls can run while the task is
      // held. For an operation that was never held, held[op] inserts false and the wait ends at
      // once.
      probe_->cv.wait(lock, [&] { return !probe_->held[op]; });
      --probe_->inside;
      // The function is copied out and called after the lock is gone, so it may use the probe
      // itself. By then the call is recorded and no longer counts as inside.
      if (auto it = probe_->failures.find(op); it != probe_->failures.end()) fail = it->second;
    }
    if (fail) fail();
  }

  std::shared_ptr<Probe> probe_;
  Tarsk::WP::EventQoS quality_;
};

}  // namespace wptest
