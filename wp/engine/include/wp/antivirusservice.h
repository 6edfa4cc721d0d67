// The worker's hold on the scan engine: starts the engine service on the
// anti-virus bases, reloads them, hands out scanners and reads the bases'
// statistics.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/engine/service.h"

namespace Tarsk::WP {

// What the service starts on (the folders as the worker receives them from
// the main service).
struct EngineStartData {
  std::wstring bases_folder;
  std::wstring temp_bases_folder;
  std::wstring data_folder;
  bool flag = false;
  // Read the "TestBases" registry key and load those bases in place of the
  // current ones when it names them. Only the worker's protecting engine does;
  // a bases test loads exactly the bases it was asked to test.
  bool honour_test_bases_key = true;
  platform::engine::EngineLimits limits;
};

// The registry key that points the worker's engine at test bases.
inline constexpr wchar_t kTestBasesKey[] = L"SOFTWARE\\VelmorLab\\Holm\\8.0\\TestBases";

// The two figures of the bases' statistics.
struct EngineServiceStatistics {
  std::uint32_t signature_count = 0;
  std::int64_t bases_time = 0;  // seconds since 1970
};

class AntiVirusService {
 public:
  // Receives the engine's signals (every engine event).
  class Observer {
   public:
    virtual ~Observer() = default;
    virtual void NotifyPending() = 0;
  };

  // Loads the bases. Raises WorkingProcessError 12 "error loading AV
  // database" (chaining why) when they cannot be loaded, ScanToolError with
  // the engine's result when the engine fails otherwise.
  AntiVirusService(const EngineStartData& start, Observer* observer);
  ~AntiVirusService();
  AntiVirusService(const AntiVirusService&) = delete;
  AntiVirusService& operator=(const AntiVirusService&) = delete;

  // Raises ScanToolError "unable to obtain AV scanner interface".
  platform::engine::Scanner GetScanner() const;
  // Raises ScanToolError "unable to reload AV database"; the loaded bases stay.
  void ReloadDatabase();
  // Raises ScanToolError "unable to obtain AV service statistics".
  EngineServiceStatistics GetStatistics() const;
  // The engine's event callback: relays to the observer, notes failed bases.
  std::uint32_t SendEvent(const platform::engine::ServiceEvent& event);
  // The engine's liveness answer (see platform::engine::Service::Probe).
  std::chrono::steady_clock::duration Probe() const { return service_.Probe(); }
  // The folder the engine was started on.
  const std::filesystem::path& bases_folder() const { return bases_folder_; }

 private:
  platform::engine::Service service_;
  Observer* observer_;
  std::atomic<bool> bases_failed_{false};
  std::filesystem::path bases_folder_;
};

}  // namespace Tarsk::WP
