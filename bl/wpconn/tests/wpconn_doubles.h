// Test doubles of what the worker-process manager, the task manager and the
// director will offer the worker-connection server.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "tarsk/bl/wpconnectserver.h"

namespace wpconntest {

// Models a worker's way from started to registered. The test adds a started pid with its uid, and
// RegisterWP moves it on. Every access locks, since server calls can arrive on other threads than
// the test's checks.
class FakeRegistry : public Tarsk::BL::WorkerRegistry {
 public:
  void AddStarted(std::int32_t pid, std::uint32_t uid) {
    std::lock_guard lock(mu_);
    started_[pid] = uid;
  }
  void RefuseRegistrations() {
    std::lock_guard lock(mu_);
    refuse_ = true;
  }
  // Both values must match: after AddStarted(77, 1000), pid 77 with uid 0 is refused.
  bool IsStartedWorker(std::int32_t pid, std::uint32_t uid) override {
    std::lock_guard lock(mu_);
    auto it = started_.find(pid);
    return it != started_.end() && it->second == uid;
  }
  bool IsRegisteredWorker(std::int32_t pid) override {
    std::lock_guard lock(mu_);
    return registered_.count(pid) > 0;
  }
  // The endpoint is recorded before any refusal, so an empty Endpoints() proves that no
  // registration attempt got this far. A pid registers once: the first call inserts it and returns
  // true, a second finds it there and returns false.
  bool RegisterWP(std::int32_t pid, const std::wstring& endpoint) override {
    std::lock_guard lock(mu_);
    endpoints_.push_back(endpoint);
    if (refuse_ || !started_.count(pid)) return false;
    return registered_.insert(pid).second;
  }
  // Only notes the request. The process keeps running and its pid stays started and registered.
  void TerminateWP(std::int32_t pid) override {
    std::lock_guard lock(mu_);
    terminated_.push_back(pid);
  }
  std::vector<std::int32_t> Terminated() {
    std::lock_guard lock(mu_);
    return terminated_;
  }
  std::vector<std::wstring> Endpoints() {
    std::lock_guard lock(mu_);
    return endpoints_;
  }

 private:
  std::mutex mu_;
  std::map<std::int32_t, std::uint32_t> started_;
  std::set<std::int32_t> registered_;
  std::vector<std::wstring> endpoints_;
  std::vector<std::int32_t> terminated_;
  bool refuse_ = false;
};

// Keeps one entry for each call in order of arrival, without merging repeated ids.
class FakeRestoreStore : public Tarsk::BL::RestoreContextStore {
 public:
  void SaveRestoreContext(std::int32_t pid, const platform::Uuid& id, std::vector<std::uint8_t> context) override {
    std::lock_guard lock(mu_);
    saved_.emplace_back(pid, id, std::move(context));
  }
  // Returns a copy, so a test can examine it after the lock is gone.
  std::vector<std::tuple<std::int32_t, platform::Uuid, std::vector<std::uint8_t>>> Saved() {
    std::lock_guard lock(mu_);
    return saved_;
  }

 private:
  std::mutex mu_;
  std::vector<std::tuple<std::int32_t, platform::Uuid, std::vector<std::uint8_t>>> saved_;
};

// Every value settable; a part named in `failing` raises when asked for.
class FakeEnvironment : public Tarsk::BL::WorkerEnvironmentProvider {
 public:
  // The values have no lock, so change them only while no call is being served.
  bool stopping = false;
  std::wstring bases = L"/var/lib/norva/Bases/Current/";
  std::wstring data = L"/var/lib/norva/Data/";
  std::wstring temp = L"/var/lib/norva/Bases/Temp/";
  std::optional<Tarsk::Settings::BLSettings> bl = Tarsk::Settings::BLSettings{};
  std::optional<Tarsk::Settings::ReportingSettings> reporting = Tarsk::Settings::ReportingSettings{};
  std::optional<Tarsk::Settings::QuarantineSettings> quarantine = Tarsk::Settings::QuarantineSettings{};
  std::optional<Tarsk::Settings::BackupSettings> backup = Tarsk::Settings::BackupSettings{};
  // Four bytes, so a reply that carries the key can be told by its size, as in the peer's "key 4".
  std::vector<std::uint8_t> key = {0x10, 0x20, 0x30, 0x40};
  // Holds the names given to Get below, such as "bases" or "key". It starts empty, so every part
  // is available by default.
  std::set<std::string> failing;

  bool IsServiceStopping() override { return Get("state", stopping); }
  std::wstring CurrentBasesFolder() override { return Get("bases", bases); }
  std::wstring ComponentDataFolder() override { return Get("data", data); }
  std::wstring TempBasesFolder() override { return Get("temp", temp); }
  std::optional<Tarsk::Settings::BLSettings> GetBLSettings() override { return Get("bl", bl); }
  std::optional<Tarsk::Settings::ReportingSettings> GetReportingSettings() override {
    return Get("reporting", reporting);
  }
  std::optional<Tarsk::Settings::QuarantineSettings> GetQuarantineSettings() override {
    return Get("quarantine", quarantine);
  }
  std::optional<Tarsk::Settings::BackupSettings> GetBackupSettings() override { return Get("backup", backup); }
  std::vector<std::uint8_t> ProtectedSettingsKey() override { return Get("key", key); }

 private:
  // The name is checked before the value is returned. An optional set to nullopt is therefore a
  // normal answer without settings, while a name in failing raises an exception.
  template <typename T>
  T Get(const std::string& part, const T& value) {
    if (failing.count(part)) throw std::runtime_error(part + " is not available");
    return value;
  }
};

}  // namespace wpconntest
