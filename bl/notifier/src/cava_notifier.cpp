#include "tarsk/bl/cava_notifier.h"

#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/text.h"
#include "tarsk/bl/system_helpers.h"
#include "tarsk/events/task_events.h"

namespace Tarsk::BL {

namespace {

#define CAVA_LOG_AT(level, method, ...) NORVA_LOG(GetServiceLogger(), level, "CavaNotifier::" method, __VA_ARGS__)
#define CAVA_LOG(method, ...) CAVA_LOG_AT(500, method, __VA_ARGS__)

constexpr std::int32_t kTaskStateEventType = 8193;
constexpr char kOasTask[] = "00000000-0000-0000-0000-000000000001";
constexpr char kBasesUpdateTask[] = "00000000-0000-0000-0000-000000000005";

// The agent's named semaphore, mapped by hand from the file glibc keeps it
// in, after checking that file: /dev/shm is writable by every local user,
// and a file of the wrong size (an empty one, or one its writer truncates
// later) kills whoever touches the mapping with SIGBUS. Only a regular file,
// not a link, owned by this process's user, writable by nobody else, and
// exactly one semaphore long is mapped; anything else is logged and refused.
class AgentSemaphore {
 public:
  explicit AgentSemaphore(const std::string& name) {
    // `name` is "/<prefix><name>"; glibc keeps it as /dev/shm/sem.<prefix><name>.
    const std::string path = "/dev/shm/sem." + name.substr(1);
    const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      if (errno != ENOENT) CAVA_LOG_AT(300, "Open: ", "cannot open " << path << ": " << std::strerror(errno));
      return;
    }
    struct stat st {};
    const char* refused = nullptr;
    if (::fstat(fd, &st) != 0)
      refused = "cannot be examined";
    else if (!S_ISREG(st.st_mode))
      refused = "is not a regular file";
    else if (st.st_uid != ::geteuid())
      refused = "belongs to another user";
    else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
      refused = "is writable by other users";
    else if (st.st_nlink != 1)
      refused = "has other names";
    else if (st.st_size != static_cast<off_t>(sizeof(sem_t)))
      refused = "has the wrong size";
    if (refused) {
      CAVA_LOG_AT(200, "Open: ", "refusing the semaphore " << path << ": it " << refused);
    } else {
      void* map = ::mmap(nullptr, sizeof(sem_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (map != MAP_FAILED) sem_ = static_cast<sem_t*>(map);
    }
    ::close(fd);
  }
  ~AgentSemaphore() {
    if (sem_) ::munmap(sem_, sizeof(sem_t));
  }
  AgentSemaphore(const AgentSemaphore&) = delete;
  AgentSemaphore& operator=(const AgentSemaphore&) = delete;

  sem_t* get() const { return sem_; }

 private:
  sem_t* sem_ = nullptr;
};

}  // namespace

CavaNotifierImpl::CavaNotifierImpl(EventManager& events, std::function<void(std::int32_t)> setAlert, std::string prefix)
    : events_(events), setAlert_(std::move(setAlert)), prefix_(std::move(prefix)) {}

CavaNotifierImpl::~CavaNotifierImpl() { Stop(); }

void CavaNotifierImpl::Start() {
  events_.Subscribe(*this);
  subscribed_ = true;
  std::lock_guard guard(lock_);
  integrationOk_ = AllExist();
  UpdateCavaIntegrationAlert();
}

void CavaNotifierImpl::Stop() {
  if (subscribed_) events_.Unsubscribe(*this);
  subscribed_ = false;
}

void CavaNotifierImpl::ReceiveEvent(const Tarsk::Events::EventPtr& event) {
  if (event && event->GetType() == kTaskStateEventType) NotifyCava(*event);
}

void CavaNotifierImpl::NotifyCava(const Tarsk::Events::Event& event) {
  const auto* state = dynamic_cast<const Tarsk::Events::TaskStateEvent*>(&event);
  if (!state) return;
  const std::string task = platform::text::UuidToString(state->persistentTaskId);
  CAVA_LOG("NotifyCava: ",
           "event received: TaskID = " << task << ", TaskState = " << state->state << ", IntegrationState = 1");
  std::lock_guard guard(lock_);
  if (task == kOasTask) {
    const std::int32_t s = state->state;
    if (s == 3 && !oasRunning_) {
      oasRunning_ = true;
      integrationOk_ = SignalStart();
      UpdateCavaIntegrationAlert();
    } else if ((s == 4 || s == 5 || s == 6 || s == 7 || s == 11) && oasRunning_) {
      oasRunning_ = false;
      integrationOk_ = SignalStop();
      UpdateCavaIntegrationAlert();
    }
  } else if (task == kBasesUpdateTask && state->state == 12) {
    integrationOk_ = Set("StorageAVFlush");
    UpdateCavaIntegrationAlert();
  }
}

void CavaNotifierImpl::UpdateCavaIntegrationAlert() {
  CAVA_LOG("UpdateCavaIntegrationAlert: ", "CAVA status: 1, Integration status"
                                               << (integrationOk_ ? 1 : 0)
                                               << ", OAS status: " << (oasRunning_ ? 1 : 0));
  const std::int32_t value = !integrationOk_ ? 3 : oasRunning_ ? 1 : 2;
  if (setAlert_) setAlert_(value);
  CAVA_LOG("UpdateCavaIntegrationAlert: ", (value == 1 ? "Off" : value == 2 ? "NotProtected" : "Error"));
}

bool CavaNotifierImpl::Set(const char* name) const {
  const AgentSemaphore sem(Name(name));
  if (!sem.get()) return false;
  // An event is set or not: post only when no post is pending.
  int value = 0;
  bool ok = ::sem_getvalue(sem.get(), &value) == 0;
  if (ok && value <= 0) ok = ::sem_post(sem.get()) == 0;
  return ok;
}

bool CavaNotifierImpl::Reset(const char* name) const {
  const AgentSemaphore sem(Name(name));
  if (!sem.get()) return false;
  while (::sem_trywait(sem.get()) == 0) {
  }
  return errno == EAGAIN;
}

bool CavaNotifierImpl::Exists(const char* name) const { return AgentSemaphore(Name(name)).get() != nullptr; }

}  // namespace Tarsk::BL
