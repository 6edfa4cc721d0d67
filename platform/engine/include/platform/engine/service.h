// The engine service of a process: it starts on a bases folder, reloads it,
// hands out scanners and reports its statistics and events.
//
// One service holds the current Engine. A reload loads the folder again into
// a new Engine and swaps it in only when the load succeeded, so broken bases
// never replace working ones. A Scanner takes the current engine at the start
// of each scan and keeps it for that scan only: scans that started before a
// swap finish on the old bases, scans that start after it use the new ones.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/engine/engine.h"

namespace platform::engine {

// Codes of the service's events (the third field of the engine's event record).
namespace event_code {
inline constexpr std::uint32_t kLoadProgress = 1;  // the bases are still loading (a pending signal)
inline constexpr std::uint32_t kBasesLoaded = 2;
inline constexpr std::uint32_t kBasesFailed = 50;  // the bases could not be loaded
}  // namespace event_code

struct ServiceEvent {
  std::uint32_t size = sizeof(ServiceEvent);
  std::uint32_t reserved = 0;
  std::uint32_t code = 0;
  std::string text;  // what failed, for kBasesFailed
};

// Receives the service's events, on whatever thread raised them.
using EventSender = std::function<std::uint32_t(const ServiceEvent&)>;

// What the service starts on. Type 3 is the normal bases folder; other types
// name test bases and are loaded the same way.
struct StartRecord {
  std::uint32_t bases_type = 3;
  std::filesystem::path bases_folder;
  std::filesystem::path data_folder;
  std::filesystem::path temp_bases_folder;
  bool flag = false;
  EngineLimits limits;
};

// The service's statistics: the number of signatures and the bases' time.
struct ServiceStatistics {
  std::uint32_t signature_count = 0;
  std::int64_t bases_time = 0;
};

class Service;

// Scans with whatever engine the service holds when each scan starts.
class Scanner {
 public:
  Scanner() = default;  // scans nothing until a service fills it
  ScanResult ScanFd(int fd, std::string_view name, const ScanOptions& options) const;
  ScanResult ScanPath(const std::string& path, const ScanOptions& options) const;
  ScanResult ScanMemory(const void* data, std::size_t size, std::string_view name, const ScanOptions& options) const;
  // The engine a scan starting now would use (null once the service stopped).
  std::shared_ptr<const Engine> engine() const;

 private:
  friend class Service;
  struct State;
  explicit Scanner(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class Service {
 public:
  Service();
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The sender gets every event; set it before Start.
  void SetEventSender(EventSender sender);

  // Loads the bases. 0 on success; else a platform::Status (the event
  // kBasesFailed was sent with the reason). A second start is refused with
  // kAlreadyExists.
  Status Start(const StartRecord& record);
  // Drops the engine; scans in progress finish on it.
  void Stop();
  // Loads the start folder again and swaps the new engine in; on failure the
  // current engine stays, the result says why and kBasesFailed is sent.
  Status ReloadDatabase();
  // kNotReady before Start.
  Status GetScanner(Scanner& scanner) const;
  Status GetStatistics(ServiceStatistics& statistics) const;
  // The reason of the last failed start or reload.
  std::string last_error() const;

  // The engine's answer to "are you alive": a tiny scan with the current
  // engine. Returns how long the longest scan of the process has been
  // running, so a caller can tell a hung scan from a busy one.
  std::chrono::steady_clock::duration Probe() const;

 private:
  Status Load(std::shared_ptr<const Engine>& engine);
  std::uint32_t Send(std::uint32_t code, const std::string& text) const;

  mutable std::mutex lock_;
  StartRecord record_;
  bool started_ = false;
  std::string last_error_;
  EventSender sender_;
  std::shared_ptr<Scanner::State> state_;
};

}  // namespace platform::engine
