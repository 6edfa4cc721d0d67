// The direct-scan thread: interception on and off, the rescan queue, the
// statistics refresh once a second.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "helpers.h"
#include "norvartp/oas.h"
#include "platform/fd.h"
#include "platform/text.h"

namespace NORVARTP {
using helpers::Narrow;
using helpers::Tick;
namespace {

constexpr std::uint32_t kRepushLimit = 4;
constexpr std::uint32_t kLockWaitMs = 1000;
constexpr std::uint32_t kStatusLocked = 3;
constexpr std::uint32_t kStatusNotOpened = 17;

}  // namespace

bool IsFileLocked(const std::string& path) {
  // A lease makes a non-blocking open fail; a write lock shows in F_OFD_GETLK.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    const bool locked = errno == EWOULDBLOCK;
    if (locked) NORVA_LOG(OasLog(), 500, "DirectScanThread", " \"" << path << "\" File is locked");
    return locked;
  }
  struct flock probe {};
  probe.l_type = F_RDLCK;
  probe.l_whence = SEEK_SET;
  const bool locked = ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  ::close(fd);
  if (locked) NORVA_LOG(OasLog(), 500, "DirectScanThread", " \"" << path << "\" File is locked");
  return locked;
}

CDirectScanThread::~CDirectScanThread() {
  SetStop();
  Join();
}

bool CDirectScanThread::Start(std::chrono::milliseconds wait) {
  if (thread_.joinable()) return running_;
  {
    std::lock_guard guard(lock_);
    stop_ = false;
  }
  thread_ = std::thread([this] { Body(); });
  std::unique_lock guard(lock_);
  signal_.wait_for(guard, wait, [&] { return running_.load() || stop_; });
  return running_;
}

void CDirectScanThread::SetStop() {
  std::lock_guard guard(lock_);
  stop_ = true;
  signal_.notify_all();
}

void CDirectScanThread::Join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::size_t CDirectScanThread::QueueLength() const {
  std::lock_guard guard(lock_);
  return queue_.size();
}

void CDirectScanThread::Body() {
  component::support::CheckRegistration registration(OasLog(), "DirectScanThread");
  NORVA_LOG(OasLog(), 500, "DirectScanThread", " started");
  const auto mission = data_.mission();
  try {
    data_.ApplySettings();
    data_.PauseInterceptor(false);  // interception begins
    {
      std::lock_guard guard(lock_);
      running_ = true;
      signal_.notify_all();
    }
    if (mission) mission->SendTaskMessage(CLEVENTS::kTaskRunning);
    std::unique_lock guard(lock_);
    while (!stop_) {
      // Woken by a new item or the stop; items that wait (locked files) are
      // retried at the next second, without spinning.
      signal_.wait_for(guard, std::chrono::milliseconds(1000), [&] { return stop_ || pushed_; });
      pushed_ = false;
      if (stop_) break;
      guard.unlock();
      data_.RefreshStatistics();
      while (ProcessQueueOnce()) {
        std::lock_guard check(lock_);
        if (stop_) break;
      }
      guard.lock();
    }
  } catch (...) {
    // The task ends as at a stop, and says so, rather than take the worker down.
    component::support::LogException(OasLog(), "norvartp\\directscan", __LINE__);
  }
  try {
    data_.StopInterceptor();
    if (mission) mission->SendTaskMessage(CLEVENTS::kTaskStopped);
  } catch (...) {
    component::support::LogException(OasLog(), "norvartp\\directscan", __LINE__);
  }
  running_ = false;
  if (data_.task()) data_.task()->SetState(ADTASK::kStateStopped);
  NORVA_LOG(OasLog(), 500, "DirectScanThread", " finished");
}

bool CDirectScanThread::ProcessQueueOnce() {
  // Only this thread removes items, so an item stays where it is while it is
  // processed without the lock (new items go to the end).
  for (std::size_t i = 0;; ++i) {
    COASObjectContext* context;
    {
      std::lock_guard guard(lock_);
      if (i >= queue_.size()) return false;
      context = queue_[i].get();
    }
    bool done = true;
    if (context->object_type == CLTASK::NORVA_OT_DRIVE) {
      // A new volume: its files are checked as they are opened; nothing of a
      // volume itself (boot records) exists to scan here.
      NORVA_LOG(OasLog(), 400, "DirectScanThread", " processing drive " << context->object_name);
    } else if (context->object_type == CLTASK::NORVA_OT_FILE) {
      try {
        done = Rescan(*context);
      } catch (...) {
        // Dropped, as an object past its tries is: retried, it would fail again.
        component::support::LogException(OasLog(), "norvartp\\directscan", __LINE__);
      }
    }
    if (!done) continue;
    std::unique_ptr<COASObjectContext> finished;
    {
      std::lock_guard guard(lock_);
      for (auto it = queue_.begin(); it != queue_.end(); ++it)
        if (it->get() == context) {
          finished = std::move(*it);
          queue_.erase(it);
          break;
        }
    }
    return true;
  }
}

bool CDirectScanThread::Rescan(COASObjectContext& context) {
  if (context.repush_count >= kRepushLimit) {
    NORVA_LOG(OasLog(), 400, "DirectScanThread", " " << context.object_name << " dropped after "
                                                      << context.repush_count << " tries");
    return true;
  }
  const std::string path = Narrow(context.object_name);
  const std::uint32_t now = Tick();
  if (context.first_lock_test == 0) {
    if (IsFileLocked(path)) {
      context.first_lock_test = now;
      return false;
    }
  } else if (now - context.first_lock_test < kLockWaitMs) {
    return false;
  }
  return ProcessByName(context);
}

bool CDirectScanThread::ProcessByName(COASObjectContext& context) {
  const std::string path = Narrow(context.object_name);
  const auto mission = data_.mission();
  // Never through a link put in the file's place since it was intercepted.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
  const int open_error = fd ? 0 : errno;  // the log below may change errno
  NORVA_LOG(OasLog(), 500, "ProcessObjectByName", " IO for file \"" << path << "\" created Error=" << open_error);
  if (!fd) {
    // Reported as found, with the action failed, instead of being retried.
    cDetectObjectInfo detection;
    detection.object_name.Assign(context.object_name);
    if (context.saved_detection) {
      detection.detection_name.Assign(context.saved_detection->name);
      detection.detect_type = context.saved_detection->detect_type;
      detection.certainty = context.saved_detection->certainty;
      detection.detect_value3 = context.saved_detection->value;
    }
    detection.object_status = open_error == EWOULDBLOCK ? kStatusLocked : kStatusNotOpened;
    data_.ApplyAction(context, detection, false);
    return true;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0) {
    context.identity.device = st.st_dev;
    context.identity.inode = st.st_ino;
  }
  auto result = std::make_unique<CObjectProcessingResult>();
  auto detection = std::make_unique<cInfectedObjectInfo>();
  detection->object_name.Assign(context.object_name);
  context.processing_result = result.get();
  context.detection = detection.get();
  IEngineScanner* scanner = mission ? mission->scanner() : nullptr;
  const std::int32_t error = scanner ? scanner->ProcessObject(fd.get(), context.object_name.c_str(), context) : 1;
  fd.reset();
  ++data_.processed();
  context.processing_result = nullptr;
  context.detection = nullptr;
  if (result->detected) {
    bool excluded = false;
    if (mission && mission->parameters()) {
      std::shared_lock rules(data_.rules_lock());
      excluded = IsExcludedVerdict(mission->parameters()->trusted.get(), context, context.object_name,
                                   detection->detection_name.str());
    }
    if (!excluded) data_.ApplyAction(context, *detection, true);
    return true;
  }
  if (error != 0) {
    // Not scanned this time: tried again a second later, a few times.
    ++context.repush_count;
    context.first_lock_test = Tick();
    NORVA_LOG(OasLog(), 400, "DirectScanThread", " " << context.object_name << " repushed " << context.repush_count);
    return false;
  }
  NORVA_LOG(OasLog(), 400, "DirectScanThread", " " << context.object_name << " is clean now");
  return true;
}

int CDirectScanThread::Place(std::unique_ptr<COASObjectContext> context, std::uint32_t value, bool background) {
  if (!context) return 0;
  if (background) return 0;  // the interceptor never marks requests as background work here
  auto duplicate = [&] {
    for (const auto& queued : queue_)
      if (queued->object_name == context->object_name) return true;
    return false;
  };
  {
    std::lock_guard guard(lock_);
    if (duplicate()) {
      NORVA_LOG(OasLog(), 400, "DirectScanThread", " Queue duplicate found; Failed placing to rescan");
      return 0;
    }
  }
  context->processing_result = nullptr;
  context->owned_result.reset();
  context->detection = nullptr;
  context->owned_detection.reset();
  context->options.time_limit = 0;
  // Told before it is queued: once queued the thread may finish it at once.
  if (const auto mission = data_.mission())
    mission->SendTaskMessage(CLEVENTS::kObjectQueuedForRescan, context.get(), nullptr, value);
  context->object_uid = value;
  std::lock_guard guard(lock_);
  if (duplicate()) return 0;
  queue_.push_back(std::move(context));
  pushed_ = true;
  signal_.notify_all();
  NORVA_LOG(OasLog(), 500, "DirectScanThread", " Placed to rescan");
  return 1;
}

}  // namespace NORVARTP
