// Server side of the run-time: endpoints and the Server interface. See
// server_internal.h for where the rest lives.
//
// Idle connections wait in epoll sets (edge-triggered), spread over shards so
// that threads never contend for one kernel wait queue. The thread that
// receives a request runs it; before it does, it makes sure another thread
// polls the shard, so a slow call only ever holds up its own connection.
// After a request a thread stays with its connection for a moment, reading
// it directly as a thread-per-connection server would: a busy client costs
// a receive and a send per call, and only a client that falls quiet goes
// back to the epoll set. A connection is served by one thread at a time
// (`serving`), and no thread ever waits for a client to read: replies that
// a client does not take are queued on its connection, and a housekeeping
// thread closes connections whose handshake, frame or replies overstay
// their time-out.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/crypto.h"
#include "platform/io/socket.h"
#include "platform/lock_file.h"
#include "platform/rpc/endpoint_name.h"
#include "platform/random.h"
#include "platform/text.h"
#include "server_internal.h"
#include "socket_io.h"

namespace platform::rpc {

using namespace server_internal;

namespace {

// Beside each endpoint's socket in the run-time folder: the file whose lock
// its live server holds.
constexpr char kLockSuffix[] = ".lock";
static_assert(kSocketPathMax == sizeof(sockaddr_un::sun_path) - 1, "a socket file's path and its final zero");
// What the lock file of an adopted endpoint holds: its socket is not the
// server's to remove, not even when the server died.
constexpr char kAdoptedMark[] = "adopted\n";

constexpr Status kNoProtseqsRegistered = 1714;

// Lets the process hold as many files as its hard limit allows; returns the
// soft limit then in force.
std::uint64_t RaiseFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  return rl.rlim_cur == RLIM_INFINITY ? std::uint64_t{1} << 20 : static_cast<std::uint64_t>(rl.rlim_cur);
}

}  // namespace

Server::Impl::~Impl() {
  Stop();
  WaitThreads();
  WaitCalls();
  rundowns.Stop();
  for (auto& e : endpoints) {
    if (e.lock_fd) {
      // Both files go while the lock is held: a server that opened the
      // lock file meanwhile finds it gone once it holds the lock, and
      // makes a new one (see TakeEndpointLock).
      if (!e.adopted) ::unlink(e.path.c_str());
      ::unlink((e.path + kLockSuffix).c_str());
      e.lock_fd.reset();
    }
    e.fd.reset();  // an abstract name goes with its socket
  }
}

Exception::Exception(Status status)
    : std::runtime_error("RPC call failed with status " + std::to_string(status)), status_(status) {}

std::string RuntimeDirectory() {
  const char* dir = std::getenv("NORVA_RPC_DIR");
  return dir && *dir ? std::string(dir) : std::string(kSystemRuntimeDirectory);
}

namespace {

// The endpoint's name in UTF-8, when it is one: a name that could change what
// path it names ('/', "." or "..", a zero byte, empty) is none.
Status EndpointName(std::wstring_view endpoint, std::string& name) {
  try {
    name = text::ToUtf8(endpoint);
  } catch (const text::ConversionError&) {
    return platform::status::kRpcInvalidEndpointFormat;
  }
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return platform::status::kRpcInvalidEndpointFormat;
  }
  return platform::status::kSuccess;
}

}  // namespace

Status EndpointPath(std::wstring_view endpoint, std::string& path) {
  std::string name;
  if (const Status s = EndpointName(endpoint, name)) return s;
  std::string full = RuntimeDirectory() + "/" + name;
  if (full.size() > kSocketPathMax) return platform::status::kRpcInvalidEndpointFormat;
  path = std::move(full);
  return platform::status::kSuccess;
}

std::string InstanceName() {
  std::string folder = RuntimeDirectory();
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (folder == kSystemRuntimeDirectory) return "norva";
  // A walk of the service asks for it once for each name it looks at.
  static std::mutex mu;
  static std::string last_folder, last_name;
  std::lock_guard lock(mu);
  if (folder != last_folder) {
    const auto digest = crypto::Sha256(folder.data(), folder.size());
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string name = "norva.";
    for (std::size_t i = 0; i < 8; ++i) {
      name += kDigits[digest[i] >> 4];
      name += kDigits[digest[i] & 15];
    }
    last_folder = folder;
    last_name = std::move(name);
  }
  return last_name;
}

std::string AbstractAddressStart() { return std::string(1, '\0') + InstanceName() + "/"; }

Status AbstractAddress(std::wstring_view endpoint, std::string& address) {
  std::string name;
  if (const Status s = EndpointName(endpoint, name)) return s;
  std::string full = AbstractAddressStart() + name;
  if (full.size() >= sizeof(sockaddr_un::sun_path)) return platform::status::kRpcInvalidEndpointFormat;
  address = std::move(full);
  return platform::status::kSuccess;
}

Status EndpointAddresses(std::wstring_view endpoint, std::string& path, std::string& abstract) {
  path.clear();
  abstract.clear();
  const Status file = EndpointPath(endpoint, path);
  const Status named = AbstractAddress(endpoint, abstract);
  return file == platform::status::kSuccess ? file : named;
}

Status UnpredictableEndpointName(std::wstring_view prefix, std::wstring& name) {
  static std::mutex mu;
  static std::wstring token;  // the process's random part, once drawn
  std::wstring random;
  {
    std::lock_guard lock(mu);
    if (token.empty()) {
      unsigned char bytes[16];
      if (!KernelRandomBytes(bytes, sizeof bytes)) return platform::status::kGenFailure;
      // Base 32, five bits a letter: 26 letters hold the 128 bits.
      static constexpr wchar_t kLetters[] = L"abcdefghijklmnopqrstuvwxyz234567";
      std::wstring drawn;
      unsigned buffer = 0;
      int bits = 0;
      for (unsigned char b : bytes) {
        buffer = (buffer << 8) | b;
        bits += 8;
        while (bits >= 5) {
          bits -= 5;
          drawn += kLetters[(buffer >> bits) & 31u];
        }
      }
      if (bits > 0) drawn += kLetters[(buffer << (5 - bits)) & 31u];
      token = std::move(drawn);
    }
    random = token;
  }
  std::wstring made = std::wstring(prefix) + std::to_wstring(::getpid()) + L"_" + random;
  std::string address;
  if (const Status s = AbstractAddress(made, address)) return s;
  name = std::move(made);
  return platform::status::kSuccess;
}

Server::Server() : impl_(std::make_shared<Impl>()) {}
Server::~Server() = default;

namespace {

// A listening socket bound to `name` (a path, or an abstract name beginning
// with a zero byte); for a path the mode is set before anyone can connect.
Status ListenOn(const std::string& name, mode_t mode, UniqueFd& out) {
  sockaddr_un addr{};
  socklen_t len = 0;
  if (!io::MakeAddress(name, addr, len)) return platform::status::kRpcInvalidEndpointFormat;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return StatusFromErrno(errno);
  const bool abstract = name[0] == '\0';
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    // An abstract name has no lock file: a bound name is a live server.
    return abstract && errno == EADDRINUSE ? kDuplicateEndpoint : StatusFromErrno(errno);
  }
  if ((!abstract && ::chmod(name.c_str(), mode) != 0) || ::listen(fd.get(), SOMAXCONN) != 0) {
    const Status s = StatusFromErrno(errno);
    if (!abstract) ::unlink(name.c_str());
    return s;
  }
  out = std::move(fd);
  return platform::status::kSuccess;
}

Status TakeEndpointLock(const std::string& lock_path, bool create, UniqueFd& lock_fd) {
  // A holder removes the file before it lets the lock go: a lock taken on a
  // file that is no longer (or no longer the one) at the path is worth
  // nothing, and the file at the path is tried again. A lock file another
  // account could open is none (platform/lock_file.h).
  switch (platform::io::TakeLockFile(lock_path, create, std::chrono::milliseconds(0), lock_fd)) {
    case platform::io::LockResult::kTaken:
      return platform::status::kSuccess;
    case platform::io::LockResult::kHeld:
      return kDuplicateEndpoint;  // a live server holds it
    case platform::io::LockResult::kFailed:
      break;
  }
  return errno == ENOENT && !create ? platform::status::kFileNotFound : StatusFromErrno(errno);
}

}  // namespace

Status Server::UseEndpoint(std::wstring_view endpoint, EndpointKind kind) {
  if (kind == EndpointKind::kAbstract) {
    std::string name;
    if (const Status s = AbstractAddress(endpoint, name)) return s;
    std::lock_guard lock(impl_->mu);
    for (const auto& e : impl_->endpoints) {
      if (e.path == name) return kDuplicateEndpoint;
    }
    UniqueFd fd;
    if (const Status s = ListenOn(name, 0, fd)) return s;
    const int listener = fd.get();
    impl_->endpoints.push_back({name, std::move(fd), UniqueFd()});
    if (impl_->listening) impl_->WatchEndpoint(listener);
    return platform::status::kSuccess;
  }
  std::string path;
  if (const Status s = EndpointPath(endpoint, path)) return s;
  const std::string dir = RuntimeDirectory();
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return StatusFromErrno(errno);
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return StatusFromErrno(errno);
  // Anyone who can write the folder could swap the socket under the clients.
  if (!S_ISDIR(st.st_mode) || (st.st_mode & S_IWOTH)) return platform::status::kAccessDenied;

  std::lock_guard lock(impl_->mu);
  for (const auto& e : impl_->endpoints) {
    if (e.path == path) return kDuplicateEndpoint;
  }
  UniqueFd lock_fd;
  if (const Status s = TakeEndpointLock(path + kLockSuffix, true, lock_fd)) return s;
  // Whoever held the lock before is gone, but the socket may live on: one
  // that systemd holds for its socket activation outlives every server that
  // adopted it. Only a socket nobody listens on is removed.
  switch (platform::io::ProbeSocketPath(path, SOCK_STREAM)) {
    case platform::io::SocketPathState::kAbsent:
      break;
    case platform::io::SocketPathState::kStale:
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return platform::status::kAccessDenied;
      break;
    case platform::io::SocketPathState::kLive:
      return kDuplicateEndpoint;
    case platform::io::SocketPathState::kNotSocket:
      return platform::status::kAccessDenied;
  }
  UniqueFd fd;
  if (const Status s = ListenOn(path, kind == EndpointKind::kFolderAllUsers ? 0666 : 0660, fd)) return s;
  const int listener = fd.get();
  impl_->endpoints.push_back({path, std::move(fd), std::move(lock_fd)});
  // An endpoint added while the server listens is served at once.
  if (impl_->listening) impl_->WatchEndpoint(listener);
  return platform::status::kSuccess;
}

Status Server::AdoptEndpoint(std::wstring_view endpoint, int fd) {
  std::string path;
  if (const Status s = EndpointPath(endpoint, path)) return s;
  // Only a listening Unix stream socket bound to the endpoint's own path.
  if (!platform::io::IsListeningStreamSocket(fd, {AF_UNIX})) return platform::status::kInvalidParameter;
  sockaddr_un bound{};
  socklen_t len = sizeof(bound);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0 || len <= offsetof(sockaddr_un, sun_path) ||
      std::string(bound.sun_path, ::strnlen(bound.sun_path, len - offsetof(sockaddr_un, sun_path))) != path) {
    return platform::status::kInvalidParameter;
  }
  std::lock_guard lock(impl_->mu);
  for (const auto& e : impl_->endpoints) {
    if (e.path == path) return kDuplicateEndpoint;
  }
  UniqueFd lock_fd;
  if (const Status s = TakeEndpointLock(path + kLockSuffix, true, lock_fd)) return s;
  if (::ftruncate(lock_fd.get(), 0) != 0 ||
      ::pwrite(lock_fd.get(), kAdoptedMark, sizeof kAdoptedMark - 1, 0) != sizeof kAdoptedMark - 1) {
    return StatusFromErrno(errno);
  }
  UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
  if (!copy) return StatusFromErrno(errno);
  const int flags = ::fcntl(copy.get(), F_GETFL);
  if (flags < 0 || ::fcntl(copy.get(), F_SETFL, flags | O_NONBLOCK) != 0) return StatusFromErrno(errno);
  const int listener = copy.get();
  impl_->endpoints.push_back({path, std::move(copy), std::move(lock_fd), true});
  if (impl_->listening) impl_->WatchEndpoint(listener);
  return platform::status::kSuccess;
}

Status Server::RegisterInterface(const InterfaceTable& table, std::uint32_t max_calls, SecurityCallback callback) {
  if (max_calls == 0) return platform::status::kInvalidParameter;
  auto reg = std::make_unique<Registered>();
  reg->table = table;
  reg->max_calls = max_calls;
  reg->callback = std::move(callback);
  std::lock_guard lock(impl_->interfaces_mu);
  const InterfaceMap* current = impl_->interfaces.load();
  InterfaceMap map = current ? *current : InterfaceMap{};
  if (map.count(table.id)) return platform::status::kRpcAlreadyRegistered;
  map.emplace(table.id, reg.get());
  impl_->registrations.push_back(std::move(reg));
  impl_->Publish(std::move(map));
  return platform::status::kSuccess;
}

Status Server::UnregisterInterface(const Uuid& id, bool wait_for_calls) {
  Registered* reg = nullptr;
  {
    std::lock_guard lock(impl_->interfaces_mu);
    const InterfaceMap* current = impl_->interfaces.load();
    if (!current || !current->count(id)) return platform::status::kRpcUnknownIf;
    InterfaceMap map = *current;
    reg = map[id];
    map.erase(id);
    reg->registered = false;
    impl_->Publish(std::move(map));
  }
  if (wait_for_calls) reg->active.WaitIdle();
  return platform::status::kSuccess;
}

Status Server::Listen(std::uint32_t max_calls) {
  Impl& im = *impl_;
  {
    std::lock_guard lock(im.mu);
    if (im.listening) return platform::status::kRpcAlreadyListening;
    if (im.endpoints.empty()) return kNoProtseqsRegistered;
    if (max_calls == 0) return platform::status::kInvalidParameter;
  }
  im.WaitThreads();  // threads of an earlier Listen
  const std::uint64_t files = RaiseFileLimit();
  std::lock_guard lock(im.mu);
  const std::size_t shard_count = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
  auto fail = [&im](int err) {
    im.shards.clear();
    im.wake_fd.reset();
    im.spare_fd.reset();
    return StatusFromErrno(err);
  };
  im.wake_fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!im.wake_fd) return fail(errno);
  im.spare_fd.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  for (std::size_t i = 0; i < shard_count; ++i) {
    auto shard = std::make_unique<Shard>();
    shard->epfd.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!shard->epfd) return fail(errno);
    epoll_event ev{};
    ev.events = EPOLLIN;  // level-triggered and never read: wakes every thread at stop
    ev.data.u64 = kWakeTag;
    if (::epoll_ctl(shard->epfd.get(), EPOLL_CTL_ADD, im.wake_fd.get(), &ev) != 0) return fail(errno);
    im.shards.push_back(std::move(shard));
  }
  for (const auto& e : im.endpoints) im.WatchEndpoint(e.fd.get());
  im.max_calls = max_calls;
  {
    std::lock_guard users_lock(im.users_mu);
    const std::uint64_t usable = files > 2 * kFilesKept ? files - std::max(kFilesKept, files / 4) : files / 2;
    im.limits = im.settings;  // no thread of an earlier Listen is left to read it
    im.max_open = static_cast<std::uint32_t>(std::min<std::uint64_t>(im.limits.max_connections, usable));
  }
  im.stopping = false;
  im.listening = true;
  im.stop_requested = false;
  {
    std::lock_guard tl(im.threads_mu);
    // Every running call and every connection read by a thread of its own
    // holds a thread; each shard keeps one more polling.
    im.thread_limit = static_cast<std::size_t>(max_calls) + kMaxDedicated + shard_count + 1;
    im.StartThread([&im] { im.Housekeeping(); });
    for (auto& shard : im.shards) {
      Shard* s = shard.get();
      im.StartThread([&im, s] { im.Worker(s); });
    }
  }
  return platform::status::kSuccess;
}

Status Server::SetLimits(const ServerLimits& limits) {
  if (limits.max_request_body == 0 || limits.max_receiving_bytes_per_user == 0 || limits.max_connections == 0 ||
      limits.max_connections_per_user == 0 || limits.handshake_timeout.count() <= 0 ||
      limits.frame_timeout.count() <= 0 || limits.max_queued_reply_bytes == 0 || limits.reply_timeout.count() <= 0) {
    return platform::status::kInvalidParameter;
  }
  std::lock_guard lock(impl_->mu);
  if (impl_->listening) return platform::status::kRpcAlreadyListening;
  impl_->settings = limits;
  return platform::status::kSuccess;
}

ServerLimits Server::Limits() const {
  std::lock_guard lock(impl_->mu);
  return impl_->settings;
}

Status Server::StopListening() { return impl_->Stop(); }

void Server::WaitForStop() {
  std::unique_lock lock(impl_->mu);
  impl_->stop_cv.wait(lock, [&] { return impl_->stop_requested; });
  lock.unlock();
  impl_->WaitCalls();
  impl_->WaitThreads();
}

void DestroyClientContext(ContextHandle& handle) { handle = ContextHandle{}; }

Status RemoveStaleEndpoints(std::wstring_view prefix, std::vector<std::wstring>* removed) {
  std::string narrow;
  try {
    narrow = text::ToUtf8(prefix);
  } catch (const text::ConversionError&) {
    return platform::status::kInvalidParameter;
  }
  const std::string folder = RuntimeDirectory() + "/";
  std::vector<std::string> locks;
  {
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir) return errno == ENOENT ? platform::status::kSuccess : StatusFromErrno(errno);
    while (const dirent* entry = ::readdir(dir.get())) {
      const std::string name = entry->d_name;
      const std::size_t suffix = sizeof kLockSuffix - 1;
      if (name.size() > narrow.size() + suffix && name.rfind(narrow, 0) == 0 &&
          name.compare(name.size() - suffix, suffix, kLockSuffix) == 0)
        locks.push_back(name);
    }
  }
  for (const std::string& lock : locks) {
    UniqueFd fd;
    // Held by a live server, or gone meanwhile: left alone.
    if (TakeEndpointLock(folder + lock, false, fd) != 0) continue;
    const std::string socket = folder + lock.substr(0, lock.size() - (sizeof kLockSuffix - 1));
    char mark[sizeof kAdoptedMark] = {};
    const bool adopted = ::pread(fd.get(), mark, sizeof mark, 0) == sizeof kAdoptedMark - 1 &&
                         std::memcmp(mark, kAdoptedMark, sizeof kAdoptedMark - 1) == 0;
    if (!adopted && platform::io::ProbeSocketPath(socket, SOCK_STREAM) == platform::io::SocketPathState::kStale) {
      ::unlink(socket.c_str());
    }
    ::unlink((folder + lock).c_str());
    fd.reset();  // the lock goes after both files
    if (removed) removed->push_back(text::FromUtf8(lock.substr(0, lock.size() - (sizeof kLockSuffix - 1))));
  }
  return platform::status::kSuccess;
}

}  // namespace platform::rpc
