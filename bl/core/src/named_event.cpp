/*
 * Opens an existing named POSIX semaphore and uses it as an event that stays set until it is
 * reset. The semaphore's file is mapped directly instead of through sem_open, which lets the
 * owner, mode, links and size be checked on the open descriptor before the memory is used. When
 * the constructor fails, sem_ stays null, the reason is in error_, and Set() and Reset() return
 * false.
 */
#include "tarsk/bl/named_event.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/identity.h"
#include "platform/rpc/runtime.h"

namespace Tarsk::BL {

std::string InstanceEventPrefix() { return platform::rpc::InstanceName() + "."; }

NamedEvent::NamedEvent(const std::string& name) {
  if (name.size() < 2 || name[0] != '/' || name.find('/', 1) != std::string::npos) {
    error_ = EINVAL;
    problem_ = "not an event name: " + name;
    return;
  }
  // glibc keeps "/<name>" as /dev/shm/sem.<name>.
  const std::string path = "/dev/shm/sem." + name.substr(1);
  const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error_ = errno;
    // ENOENT sets no problem text, so an event that does not exist can be told from one that
    // cannot be used.
    if (error_ != ENOENT) problem_ = "cannot open " + path + ": " + std::strerror(error_);
    return;
  }
  struct stat st {};
  const char* refused = nullptr;
  if (::fstat(fd, &st) != 0)
    refused = "cannot be examined";
  else if (!S_ISREG(st.st_mode))
    refused = "is not a regular file";
  else if (st.st_uid != platform::identity::ProcessUid())
    refused = "belongs to another user";
  else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    refused = "is writable by other users";
  else if (st.st_nlink != 1)
    refused = "has other names";
  else if (st.st_size != static_cast<off_t>(sizeof(sem_t)))
    refused = "has the wrong size";
  if (refused) {
    error_ = EPERM;
    refused_ = true;
    problem_ = "refusing the semaphore " + path + ": it " + refused;
  } else {
    void* map = ::mmap(nullptr, sizeof(sem_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map != MAP_FAILED) {
      sem_ = static_cast<sem_t*>(map);
    } else {
      error_ = errno;
      problem_ = "cannot map " + path + ": " + std::strerror(error_);
    }
  }
  ::close(fd);
}

NamedEvent::~NamedEvent() {
  if (sem_) ::munmap(sem_, sizeof(sem_t));
}

bool NamedEvent::Set() {
  if (!sem_) return false;
  // An event is set or not: post only when no post is pending.
  int value = 0;
  bool ok = ::sem_getvalue(sem_, &value) == 0;
  if (ok && value <= 0) ok = ::sem_post(sem_) == 0;
  return ok;
}

bool NamedEvent::Reset() {
  if (!sem_) return false;
  // Each round takes one post: a count of 2 needs two rounds, and the third call fails with
  // EAGAIN, the one outcome that means the count is zero.
  while (::sem_trywait(sem_) == 0) {
  }
  return errno == EAGAIN;
}

}  // namespace Tarsk::BL
