// The scan engine: a compiled set of signatures (libclamav underneath) that
// scans a file descriptor, a path or a memory block.
//
//   auto engine = platform::engine::Engine::Load("/var/lib/norva/Bases/Current");
//   platform::engine::ScanResult r = engine->ScanPath("/srv/share/a.doc", {});
//   if (r.verdict == platform::engine::Verdict::kDetected) ... r.threat ...
//
// An Engine is immutable once loaded and shared by every scanning thread
// through a shared_ptr: a scan holds the engine it started with, so the host
// can swap in newly loaded bases while scans run, and the old engine is freed
// by the last scan that used it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace platform::engine {

// The engine writes its messages to the logger "Brenn" at the log level of
// its trace level: 0 and 100 → 0, 200 → 100, 300 → 200, 400 → 300, 500 →
// 400, any other → 500 (its errors are trace level 300, warnings 400, other
// messages 600).
int TraceLogLevel(int engineLevel);

// The folder in which every engine loaded from now on keeps its temporary
// files (what it extracts from the objects it scans); empty: the engine's
// own choice ($TMPDIR, else /tmp).
void SetTemporaryFolder(const std::filesystem::path& folder);

// The object is larger than a limit of the scan or of the engine.
inline constexpr Status kFileTooLarge = 223;
// The object nests archives deeper than the engine looks.
inline constexpr Status kNestingTooDeep = 215;

// Limits the engine applies to every scan (0 keeps the engine's default).
// A limit of 0 leaves the engine's own, except for the two sizes: 0 (or more
// than the engine takes) is the largest the engine scans, 2 GiB - 1.
struct EngineLimits {
  std::uint64_t max_file_size = 0;    // larger files (and archive members) are not scanned
  std::uint64_t max_scan_size = 0;    // bytes read from one object, archive contents included
  std::uint32_t max_scan_time_ms = 0; // one scan's wall time
  std::uint32_t max_recursion = 0;    // archive nesting
  std::uint32_t max_files = 0;        // members of one archive
};

// What one scan looks into, and its own limits.
struct ScanOptions {
  bool archives = true;   // zip, rar, tar, gzip, ... and self-extracting archives
  bool mail = true;       // mail messages and mail bases
  bool packed = true;     // executables (PE, ELF) with their packers
  bool documents = true;  // OLE2, PDF, HTML, XML documents
  bool heuristics = false;
  std::uint64_t size_limit = 0;  // bytes; a larger object is not scanned (0: no limit)
  std::uint32_t time_limit = 0;  // seconds for this scan (0: only the engine's limit)
};

enum class Verdict {
  kClean,
  kDetected,
  kNotScanned,  // a limit of the scan was reached before a verdict (status says which)
  kError,
};

struct ScanResult {
  Verdict verdict = Verdict::kError;
  std::string threat;          // the signature name when detected
  Status status = status::kSuccess;  // why an object was not scanned or failed
  int engine_code = 0;         // the engine's own code (cl_error_t)
  std::string message;         // what went wrong, for the log
  std::uint64_t bytes_scanned = 0;

  bool clean() const { return verdict == Verdict::kClean; }
  bool detected() const { return verdict == Verdict::kDetected; }
};

// A failure to load or compile the bases: status kFileNotFound / kPathNotFound
// (no folder, no signature file), kAccessDenied (unreadable), kInvalidData (a
// signature file the engine refuses: truncated, corrupt, unknown format),
// kNotEnoughMemory; `file` names the signature file when one is at fault.
class EngineError : public std::runtime_error {
 public:
  EngineError(Status status, int engine_code, std::string file, const std::string& what);
  Status status() const { return status_; }
  int engine_code() const { return engine_code_; }
  const std::string& file() const { return file_; }

 private:
  Status status_;
  int engine_code_;
  std::string file_;
};

// True for the file names the engine loads as signatures (.ndb, .hdb, .hsb,
// .ldb, .cvd, .cld and the engine's other database kinds).
bool IsSignatureFile(const std::filesystem::path& file);
// The signature files of a folder, sorted by name. Throws EngineError.
std::vector<std::filesystem::path> SignatureFiles(const std::filesystem::path& folder);

class Engine {
 public:
  // Called while the bases load (from the loading thread), with the number of
  // signatures loaded so far; a long load reports progress through it. If it
  // throws, the load stops and Load throws EngineError (kGenFailure).
  using ProgressCallback = std::function<void(std::uint64_t done, std::uint64_t total)>;

  // Loads every signature file of `folder` and compiles them. Throws
  // EngineError; a folder without any signature file is an error too.
  static std::shared_ptr<const Engine> Load(const std::filesystem::path& folder, const EngineLimits& limits = {},
                                            const ProgressCallback& progress = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Scans an open descriptor (read from offset 0; the descriptor's position
  // is not used). Only regular files are scanned: a FIFO, socket or device
  // gives kError with status kNotSupported.
  ScanResult ScanFd(int fd, std::string_view name, const ScanOptions& options) const;
  // Opens `path` (never blocking on a FIFO, never opening a device) and scans it.
  ScanResult ScanPath(const std::string& path, const ScanOptions& options) const;
  ScanResult ScanMemory(const void* data, std::size_t size, std::string_view name, const ScanOptions& options) const;

  std::uint32_t signature_count() const { return signatures_; }
  // The bases' time: seconds since 1970 of the newest signature file (or of
  // the newest signed database's own date, when later).
  std::int64_t bases_time() const { return bases_time_; }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  struct Native;
  Engine() = default;

  Native* native_ = nullptr;
  std::uint32_t signatures_ = 0;
  std::int64_t bases_time_ = 0;
  std::filesystem::path folder_;
};

// Scans in progress in this process, for the health watch: how long the
// longest-running one has been going. Every scan of an Engine registers here;
// the class is public so that a host can account for work of its own too.
class ActiveScan {
 public:
  ActiveScan();
  ~ActiveScan();
  ActiveScan(const ActiveScan&) = delete;
  ActiveScan& operator=(const ActiveScan&) = delete;

  // Age of the oldest scan still running (zero when none runs).
  static std::chrono::steady_clock::duration LongestRunning();
  static std::size_t Count();

 private:
  std::chrono::steady_clock::time_point started_;
  ActiveScan* prev_ = nullptr;
  ActiveScan* next_ = nullptr;
};

}  // namespace platform::engine
