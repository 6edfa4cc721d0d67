/*
 * Connects to a loopback listener over TLS and exchanges frames: a four-byte little-endian body
 * length, a type byte, then the body. Writes go straight to the connection, while ReadFrame
 * gathers received bytes in in_ until a whole frame is there. The constructor does the connecting
 * and the handshake, so ok() must be true before anything else is called.
 */
#include "platform/com/testing/raw_tls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/rpc/wire.h"

namespace platform::com::testing {

RawTls::RawTls(std::uint16_t port, const std::string& ca, int receive_buffer, const char* source,
               const std::function<void()>& before_handshake) {
  // An IPv6 source goes to ::1, an IPv4 one to 127.0.0.1.
  const bool v6 = std::strchr(source, ':') != nullptr;
  fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set before connecting, since TCP settles its window scaling in the connection's handshake.
  if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
  if (v6) {
    sockaddr_in6 from{}, to{};
    from.sin6_family = to.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, source, &from.sin6_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof(from));
    to.sin6_addr = in6addr_loopback;
    to.sin6_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0;
  } else {
    // The port stays zero, so the system picks a free one and `source` fixes the address alone.
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof(from));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  ctx_ = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(ctx_, ca.c_str(), nullptr);
  ssl_ = SSL_new(ctx_);
  SSL_set_fd(ssl_, fd_);
  // Every wait for the server (the handshake, a frame, its close) ends
  // when the server acts; the limit is for a loaded machine.
  timeval tv{60, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  if (connected_ && before_handshake) before_handshake();
  connected_ = connected_ && SSL_connect(ssl_) == 1;
}

// SSL_set_fd leaves the descriptor with its caller, so it is closed here, after the SSL object
// that uses it is gone.
RawTls::~RawTls() {
  SSL_free(ssl_);
  SSL_CTX_free(ctx_);
  ::close(fd_);
}

void RawTls::Frame(std::uint8_t type, const std::vector<std::uint8_t>& body, std::uint32_t claimed) {
  // The claimed length changes the header alone; the whole body is sent regardless. A body of 300
  // bytes gives the length bytes 2C 01 00 00.
  const std::uint32_t n = claimed == 0xFFFFFFFFu ? static_cast<std::uint32_t>(body.size()) : claimed;
  std::vector<std::uint8_t> f{static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                              static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24), type};
  f.insert(f.end(), body.begin(), body.end());
  SSL_write(ssl_, f.data(), static_cast<int>(f.size()));
}

bool RawTls::WriteWithin1s(const std::vector<std::uint8_t>& bytes) {
  timeval tv{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
}

// 1500 ms becomes 1 s and 500000 us. `timeout_ms` must be above zero, as a zero SO_RCVTIMEO means
// no limit. Bytes of an unfinished frame stay in in_ for the next read.
std::pair<std::uint8_t, std::vector<std::uint8_t>> RawTls::ReadFrameWithin(int timeout_ms) {
  // The server's TLS messages that are no frame (its session tickets) are
  // read past: only a frame, or the wait's end, returns.
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  auto frame = ReadFrame();
  tv = timeval{60, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return frame;
}

// Data that arrives before the close is read and dropped, and what in_ already holds is not looked
// at.
bool RawTls::ClosedByServer() {
  std::uint8_t buf[256];
  for (;;) {
    // Cleared so that the check below sees this read's errno, not an older one.
    errno = 0;
    const int r = SSL_read(ssl_, buf, sizeof(buf));
    if (r > 0) continue;
    const int error = SSL_get_error(ssl_, r);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return false;
    // Whatever is not a time-out counts as a close, a reset connection included.
    return !(error == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK));
  }
}

std::pair<std::uint8_t, std::vector<std::uint8_t>> RawTls::ReadFrame() {
  // The size test comes first because FrameLength reads the first four bytes. With a 3-byte body
  // the loop waits for 8 bytes; if 10 came, 2 stay for the next call.
  while (in_.size() < 5 || in_.size() < 5 + FrameLength()) {
    const auto more = ReadSome();
    if (more.empty()) return {0, {}};
    in_.insert(in_.end(), more.begin(), more.end());
  }
  const std::size_t n = FrameLength();
  std::pair<std::uint8_t, std::vector<std::uint8_t>> frame{in_[4], {in_.begin() + 5, in_.begin() + 5 + n}};
  in_.erase(in_.begin(), in_.begin() + 5 + n);
  return frame;
}

std::vector<std::uint8_t> RawTls::ReadSome() {
  std::uint8_t buf[4096];
  const int r = SSL_read(ssl_, buf, sizeof(buf));
  // An ended connection, an error and a time-out all give an empty vector.
  return r > 0 ? std::vector<std::uint8_t>(buf, buf + r) : std::vector<std::uint8_t>();
}

void RawTls::Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

void RawTls::HangUp() { ::shutdown(fd_, SHUT_WR); }

std::size_t RawTls::FrameLength() const {
  // The top byte is widened before its shift, which could otherwise reach the sign bit of an int.
  return in_[0] | (in_[1] << 8) | (in_[2] << 16) | (static_cast<std::size_t>(in_[3]) << 24);
}

std::vector<std::uint8_t> LogonBody(const std::string& user, const std::string& password) {
  rpc::Writer w;
  rpc::Encode(w, user);
  w.PutCount(password.size());
  w.PutBytes(password.data(), password.size());
  return w.Take();
}

HResult ResponseResult(const std::pair<std::uint8_t, std::vector<std::uint8_t>>& frame) {
  // The result is the second 32-bit value of the body, so 8 bytes must be there; the first is
  // skipped.
  if (frame.first != 4 || frame.second.size() < 8) return hresult::kUnexpected;
  rpc::Reader r(frame.second);
  r.GetU32();
  return static_cast<HResult>(r.GetU32());
}

}  // namespace platform::com::testing
