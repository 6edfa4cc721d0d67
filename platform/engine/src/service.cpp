/*
 * Keeps one loaded engine in use and replaces it while scans run. Service loads an engine without
 * holding a lock, then publishes it in a State shared with the Scanner handles it gives out. Each
 * scan takes its own reference from there, so a reload or a stop never pulls an engine from under
 * it. Start must have succeeded before ReloadDatabase and GetScanner work. Where both locks are
 * needed, lock_ is taken before the State's lock.
 */
#include "platform/engine/service.h"

#include <algorithm>
#include <new>
#include <utility>

#include "platform/logging.h"

namespace platform::engine {

// The engine that scans starting now use; swapped under the lock, taken by
// each scan as a counted reference.
struct Scanner::State {
  mutable std::mutex lock;
  std::shared_ptr<const Engine> engine;

  std::shared_ptr<const Engine> Current() const {
    std::lock_guard guard(lock);
    return engine;
  }
};

namespace {
ScanResult NotReady() {
  ScanResult result;
  result.verdict = Verdict::kError;
  result.status = status::kNotReady;
  result.message = "the engine service is stopped";
  return result;
}
}  // namespace

ScanResult Scanner::ScanFd(int fd, std::string_view name, const ScanOptions& options) const {
  // The local reference keeps this engine alive until the scan returns, even if the service swaps
  // or drops it meanwhile.
  const auto engine = this->engine();
  return engine ? engine->ScanFd(fd, name, options) : NotReady();
}

ScanResult Scanner::ScanPath(const std::string& path, const ScanOptions& options) const {
  const auto engine = this->engine();
  return engine ? engine->ScanPath(path, options) : NotReady();
}

ScanResult Scanner::ScanMemory(const void* data, std::size_t size, std::string_view name,
                               const ScanOptions& options) const {
  const auto engine = this->engine();
  return engine ? engine->ScanMemory(data, size, name, options) : NotReady();
}

// Null for a Scanner without a State and after a stop; the scan methods turn it into kNotReady.
std::shared_ptr<const Engine> Scanner::engine() const { return state_ ? state_->Current() : nullptr; }

Service::Service() : state_(std::make_shared<Scanner::State>()) {}

// Scanners may outlive the service: they share its State, which Stop leaves without an engine.
Service::~Service() { Stop(); }

void Service::SetEventSender(EventSender sender) {
  std::lock_guard guard(lock_);
  sender_ = std::move(sender);
}

std::uint32_t Service::Send(std::uint32_t code, const std::string& text) const {
  EventSender sender;
  {
    // The sender is copied and then called without the lock, so it may call back into the service
    // without deadlock.
    std::lock_guard guard(lock_);
    sender = sender_;
  }
  if (!sender) return 0;
  ServiceEvent event;
  event.code = code;
  event.text = text;
  return sender(event);
}

// Sets `engine` only on success and does not publish it: the caller does that, after checking that
// the service still wants it.
Status Service::Load(std::shared_ptr<const Engine>& engine) {
  StartRecord record;
  {
    std::lock_guard guard(lock_);
    record = record_;
  }
  // A failed load keeps its text for the host and tells it in an event.
  const auto failed = [this](const std::string& text, Status status) {
    {
      std::lock_guard guard(lock_);
      last_error_ = text;
    }
    Send(event_code::kBasesFailed, text);
    return status;
  };
  try {
    // A long load tells the host it is still busy, a few times a second at most.
    auto last = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    engine = Engine::Load(record.bases_folder, record.limits, [this, &last](std::uint64_t, std::uint64_t) {
      const auto now = std::chrono::steady_clock::now();
      // `last` starts one second back, so the first call is sent at once; a call 40 ms later is
      // dropped, one 100 ms later is sent.
      if (now - last < std::chrono::milliseconds(100)) return;
      last = now;
      Send(event_code::kLoadProgress, {});
    });
    Send(event_code::kBasesLoaded, {});
    return status::kSuccess;
  } catch (const EngineError& e) {
    return failed(e.what(), e.status());
  } catch (const std::bad_alloc&) {
    // Out of memory while loading: a failed load like any other, never an
    // exception out of Start or ReloadDatabase (the bases in use stay).
    return failed("not enough memory to load the bases", status::kNotEnoughMemory);
  }
}

Status Service::Start(const StartRecord& record) {
  {
    std::lock_guard guard(lock_);
    if (started_) return status::kAlreadyExists;
    record_ = record;
  }
  std::shared_ptr<const Engine> engine;
  const Status result = Load(engine);
  if (result != status::kSuccess) return result;
  std::lock_guard guard(lock_);
  // Set only after a successful load, so Start can be tried again after a failed one, with another
  // record.
  started_ = true;
  std::lock_guard state_guard(state_->lock);
  state_->engine = std::move(engine);
  return status::kSuccess;
}

void Service::Stop() {
  // Declared outside the block so that dropping the reference, which may free a whole engine,
  // happens after both locks are released.
  std::shared_ptr<const Engine> old;
  {
    std::lock_guard guard(lock_);
    started_ = false;
    std::lock_guard state_guard(state_->lock);
    old = std::move(state_->engine);
  }
  // The old engine is freed here unless a scan still holds it.
}

Status Service::ReloadDatabase() {
  {
    std::lock_guard guard(lock_);
    if (!started_) return status::kNotReady;
  }
  // Scans go on with the current engine during the load, so two engines are in memory for a while.
  std::shared_ptr<const Engine> engine;
  const Status result = Load(engine);
  if (result != status::kSuccess) return result;
  std::shared_ptr<const Engine> old;
  {
    std::lock_guard guard(lock_);
    // Stop may have run during the load; the new engine is then dropped rather than put into a
    // stopped service.
    if (!started_) return status::kNotReady;
    std::lock_guard state_guard(state_->lock);
    old = std::exchange(state_->engine, std::move(engine));
  }
  return status::kSuccess;
}

Status Service::GetScanner(Scanner& scanner) const {
  std::lock_guard guard(lock_);
  if (!started_) return status::kNotReady;
  scanner = Scanner(state_);
  return status::kSuccess;
}

Status Service::GetStatistics(ServiceStatistics& statistics) const {
  const auto engine = state_->Current();
  if (!engine) return status::kNotReady;
  statistics.signature_count = engine->signature_count();
  statistics.bases_time = engine->bases_time();
  return status::kSuccess;
}

std::string Service::last_error() const {
  std::lock_guard guard(lock_);
  return last_error_;
}

// Scans 18 bytes of text on the calling thread, so a call returns only once the engine has
// answered. The probe's own scan has left the list by then: the result is the age of the oldest
// other scan in the process, or zero if none runs.
std::chrono::steady_clock::duration Service::Probe() const {
  static const char kProbe[] = "norva engine probe";
  if (const auto engine = state_->Current()) engine->ScanMemory(kProbe, sizeof kProbe - 1, "probe", ScanOptions{});
  return ActiveScan::LongestRunning();
}

}  // namespace platform::engine
