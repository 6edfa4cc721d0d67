/*
 * Runs both ends of a request port over a Unix SOCK_SEQPACKET socket, where one packet is one
 * whole message. PortServer::Serve binds the socket and starts one thread that polls a wake
 * descriptor, the listener and the clients, and answers their requests. PortClient::Connect
 * registers first and keeps the id it is given; after that Send trades a request for an answer,
 * while Receive and Reply handle messages that the serving side begins. A request leads with the
 * word 1, a reply to a message with the word 0, and an answer with its HResult, all little-endian.
 */
#include "platform/fsfilter/port.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/byte_order.h"
#include "platform/fsfilter/filter.h"
#include "platform/identity.h"
#include "platform/io/socket.h"
#include "platform/rpc/runtime.h"

namespace platform::fsfilter {
namespace {

// The word 1 at offset 0, the code at 4, then 8 bytes that PortMessage leaves zero; the fields
// start at 16.
constexpr std::size_t kHeaderSize = 16;
constexpr std::size_t kMaxMessage = 64 * 1024;


// Puts the low 16 bits of the status under 0x8007, so the result is negative and callers' `hr < 0`
// tests see a failure: status 2 becomes 0x80070002.
HResult FromErrno(int e) { return static_cast<HResult>(0x80070000u | static_cast<std::uint32_t>(StatusFromErrno(e) & 0xFFFF)); }

// Refuses an empty path, since Linux takes a leading zero byte as an abstract name, and one that
// leaves no room for the terminator, which the memset supplies.
bool FillAddress(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

}  // namespace

std::string PortPath(const std::string& name) { return rpc::RuntimeDirectory() + "/" + name; }

std::vector<std::uint8_t> PortMessage(std::uint32_t code, std::span<const std::uint8_t> fields) {
  std::vector<std::uint8_t> message(kHeaderSize + fields.size(), 0);
  StoreLe32(message.data(), 1);
  StoreLe32(message.data() + 4, code);
  // The data pointer of an empty span may be null, which memcpy does not accept even for a length
  // of 0.
  if (!fields.empty()) std::memcpy(message.data() + kHeaderSize, fields.data(), fields.size());
  return message;
}

// ---------------------------------------------------------------------------

struct PortServer::Impl {
  std::string path;
  Handler handler;
  UniqueFd listen_fd;
  bool bound = false;  // the socket file at `path` is this server's
  // An eventfd written once, by the destructor, to get Loop out of its endless poll.
  UniqueFd wake_fd;
  std::thread thread;
  // Touched only by Answer on the loop thread, so it needs no lock. Starts at 1 because a wanted
  // id of 0 means "choose one for me".
  std::uint32_t next_client = 1;

  // Wakes and joins the thread before closing the listener: Loop holds the bare descriptor
  // numbers, which could name something else once closed. When Serve throws early there is no
  // thread to join.
  ~Impl() {
    if (thread.joinable()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake_fd.get(), &one, sizeof one);
      thread.join();
    }
    listen_fd.reset();
    if (bound) ::unlink(path.c_str());
  }

  // Asks the kernel who connected and admits root or this process's own user. A failed lookup
  // refuses the client.
  bool Allowed(int fd) const {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
    return peer.uid == 0 || peer.uid == identity::ProcessUid();
  }

  // The frame that answers a packet; none for a client's reply to a message
  // of the filter (this filter sends none, so there is nothing to match).
  std::vector<std::uint8_t> Answer(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> reply;
    HResult hr = hresult::kOk;
    // Tested before the size check, so that even a 4-byte reply gets no error frame. The empty
    // vector tells Loop to send nothing.
    if (size >= 4 && LoadLe32(data) == 0) return {};
    if (size < kHeaderSize || LoadLe32(data) != 1) {
      hr = hresult::kInvalidArg;
    } else {
      const std::uint32_t code = LoadLe32(data + 4);
      if (code == port_request::kRegister || code == port_request::kRegisterOld) {
        // 48 is the 16-byte header plus the 32 bytes of fields that PortClient::Connect sends.
        if (size < 48) {
          hr = hresult::kInvalidArg;
        } else {
          reply.assign(16, 0);
          const std::uint32_t wanted = LoadLe32(data + 16);
          // The id sits at offset 12, where Connect reads it. A client wanting 7 gets 7; one
          // wanting 0 gets next_client, which then moves on.
          StoreLe32(reply.data() + 12, wanted ? wanted : next_client++);
        }
      } else {
        // An exception leaving the thread's function would end the process, so it becomes a
        // failure answer and a half-built reply is dropped.
        try {
          // The handler sees the whole packet, header included. It runs on the loop thread, so
          // while it works the other clients wait.
          hr = handler ? handler(code, std::span<const std::uint8_t>(data, size), reply) : hresult::kNotImpl;
        } catch (...) {
          hr = hresult::kUnexpected;
          reply.clear();
        }
      }
    }
    // Even without reply data the frame has 4 bytes, which keeps it apart from the empty "no
    // answer" result.
    std::vector<std::uint8_t> frame(4 + reply.size(), 0);
    StoreLe32(frame.data(), static_cast<std::uint32_t>(hr));
    if (!reply.empty()) std::memcpy(frame.data() + 4, reply.data(), reply.size());
    return frame;
  }

  // Slot 0 is the wake descriptor, slot 1 the listener, and clients follow from slot 2. One thread
  // does all of it, so handler calls do not overlap.
  void Loop() {
    std::vector<pollfd> fds = {{wake_fd.get(), POLLIN, 0}, {listen_fd.get(), POLLIN, 0}};
    std::vector<std::uint8_t> buffer(kMaxMessage);
    for (;;) {
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents) break;
      if (fds[1].revents & POLLIN) {
        // Non-blocking, so that a client which sends nothing or reads nothing cannot stall the
        // loop for the others.
        const int client = ::accept4(listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client >= 0) {
          if (Allowed(client)) fds.push_back({client, POLLIN, 0});
          else ::close(client);
        }
      }
      for (std::size_t i = 2; i < fds.size();) {
        bool drop = fds[i].revents & (POLLHUP | POLLERR | POLLNVAL);
        if (!drop && (fds[i].revents & POLLIN)) {
          // MSG_TRUNC makes recv return the packet's true length: one of 70000 bytes yields 70000,
          // above the 65536 of the buffer, and is caught below.
          const ssize_t n = ::recv(fds[i].fd, buffer.data(), buffer.size(), MSG_TRUNC);
          // 0 means that the client closed. EAGAIN and EINTR keep it for the next poll.
          if (n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EINTR))) drop = true;
          else if (n > static_cast<ssize_t>(buffer.size())) drop = true;  // no such request: too long
          else if (n > 0) {
            const std::vector<std::uint8_t> reply = Answer(buffer.data(), static_cast<std::size_t>(n));
            // MSG_NOSIGNAL turns a vanished client into an error instead of a SIGPIPE. A client
            // whose queue is full is dropped here too, as its socket does not block.
            if (!reply.empty() && ::send(fds[i].fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) drop = true;
          }
        }
        if (drop) {
          ::close(fds[i].fd);
          // The next client moves into slot i, so i advances only when nothing was erased.
          fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
          ++i;
        }
      }
    }
    // Slots 0 and 1 belong to the UniqueFd members and are left to them.
    for (std::size_t i = 2; i < fds.size(); ++i) ::close(fds[i].fd);
  }
};

// A throw at any step destroys `impl`, whose destructor undoes what was done so far.
std::unique_ptr<PortServer> PortServer::Serve(const std::string& path, Handler handler) {
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->handler = std::move(handler);
  sockaddr_un address;
  if (!FillAddress(path, address)) throw FilterError(status::kFilenameExceedRange, "port path too long: " + path);
  impl->wake_fd.reset(::eventfd(0, EFD_CLOEXEC));
  impl->listen_fd.reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!impl->wake_fd || !impl->listen_fd)
    throw FilterError(StatusFromErrno(errno), std::string("port socket: ") + std::strerror(errno));
  // A socket left behind by an ended filter is replaced; a live one is not.
  switch (platform::io::ProbeSocketPath(path, SOCK_SEQPACKET)) {
    case platform::io::SocketPathState::kAbsent:
      break;
    case platform::io::SocketPathState::kStale:
      ::unlink(path.c_str());
      break;
    case platform::io::SocketPathState::kLive:
      throw FilterError(status::kAlreadyExists, "the port is served already: " + path);
    case platform::io::SocketPathState::kNotSocket:
      throw FilterError(status::kFileExists, "not a socket: " + path);
  }
  // Gives the socket file mode 0600 (0777 without 0177). The mask belongs to the whole process, so
  // it is put back right after the bind.
  const mode_t old_mask = ::umask(0177);
  const int rc = ::bind(impl->listen_fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  const int bind_error = errno;
  ::umask(old_mask);
  if (rc != 0) throw FilterError(StatusFromErrno(bind_error), "port bind " + path + ": " + std::strerror(bind_error));
  // From here the destructor removes the file, also when listen fails below.
  impl->bound = true;
  if (::listen(impl->listen_fd.get(), 16) != 0)
    throw FilterError(StatusFromErrno(errno), std::string("port listen: ") + std::strerror(errno));
  // The thread keeps a plain pointer: moving the unique_ptr into PortServer leaves the Impl at its
  // address, and ~Impl joins before it goes.
  Impl* d = impl.get();
  impl->thread = std::thread([d] { d->Loop(); });
  return std::unique_ptr<PortServer>(new PortServer(std::move(impl)));
}

PortServer::PortServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PortServer::~PortServer() = default;

// ---------------------------------------------------------------------------

HResult PortClient::Connect(const std::string& path, std::unique_ptr<PortClient>& out,
                            const PortRegistration& registration) {
  out.reset();
  sockaddr_un address;
  if (!FillAddress(path, address)) return hresult::kInvalidArg;
  UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd) return FromErrno(errno);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const int e = errno;
    // A socket file nobody listens on is reported like a missing one: in both cases there is no
    // filter.
    return FromErrno(e == ECONNREFUSED ? ENOENT : e);
  }
  std::unique_ptr<PortClient> client(new PortClient(std::move(fd)));
  // Five words are set; the last 12 of the 32 bytes stay zero.
  std::vector<std::uint8_t> fields(32, 0);
  StoreLe32(fields.data(), registration.client_id);
  StoreLe32(fields.data() + 4, registration.value_a);
  StoreLe32(fields.data() + 8, registration.flags);
  StoreLe32(fields.data() + 12, registration.value_c);
  StoreLe32(fields.data() + 16, registration.value_d);
  std::vector<std::uint8_t> reply;
  HResult hr = client->Send(PortMessage(port_request::kRegister, fields), &reply);
  // Any failure of the newer code leads to a second try with the older one, whose result then
  // counts.
  if (hr < 0) hr = client->Send(PortMessage(port_request::kRegisterOld, fields), &reply);
  if (hr < 0) return hr;
  if (reply.size() != 16) return hresult::kUnexpected;
  client->client_id_ = LoadLe32(reply.data() + 12);
  out = std::move(client);
  return hresult::kOk;
}

PortClient::~PortClient() = default;

// Blocks until one packet comes back and takes that packet as the answer. `reply` is left alone on
// a transport error but filled when the answer itself carries a failure.
HResult PortClient::Send(std::span<const std::uint8_t> message, std::vector<std::uint8_t>* reply) {
  if (::send(fd_.get(), message.data(), message.size(), MSG_NOSIGNAL) < 0) return FromErrno(errno);
  // Room for the HResult word in front of kMaxMessage bytes of data.
  std::vector<std::uint8_t> buffer(kMaxMessage + 4);
  ssize_t n;
  do {
    n = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return FromErrno(errno);
  if (n < 4) return hresult::kUnexpected;  // the server went away
  if (reply) reply->assign(buffer.begin() + 4, buffer.begin() + n);
  return static_cast<HResult>(LoadLe32(buffer.data()));
}

HResult PortClient::Receive(std::uint8_t* buffer, std::size_t capacity, std::size_t* received, int timeout_ms) {
  *received = 0;
  pollfd wait{fd_.get(), POLLIN, 0};
  int n;
  do {
    // Any negative limit means no limit. A wait broken by a signal starts again with the full
    // limit.
    n = ::poll(&wait, 1, timeout_ms < 0 ? -1 : timeout_ms);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return FromErrno(errno);
  if (n == 0) return kPortPending;
  if (!(wait.revents & POLLIN)) return FromErrno(EPIPE);  // the filter went away
  // A longer message is cut at `capacity` (the packet's rest is dropped):
  // its rest is asked for apart.
  ssize_t got;
  do {
    got = ::recv(fd_.get(), buffer, capacity, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return FromErrno(errno);
  if (got == 0) return FromErrno(EPIPE);
  *received = static_cast<std::size_t>(got);
  return hresult::kOk;
}

HResult PortClient::Reply(std::span<const std::uint8_t> reply) {
  // The leading 0 is what lets the server tell a reply from a request.
  if (reply.size() < 4 || LoadLe32(reply.data()) != 0) return hresult::kInvalidArg;
  if (::send(fd_.get(), reply.data(), reply.size(), MSG_NOSIGNAL) < 0) return FromErrno(errno);
  return hresult::kOk;
}

}  // namespace platform::fsfilter
