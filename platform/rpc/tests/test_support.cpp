/*
 * Builds protocol frames as plain bytes and carries them over Unix sockets, so a test decides what
 * the other end receives. The builders nest: BindFrame and RequestFrame encode a body, FrameBytes
 * measures it, and FrameClaiming puts the header in front. The socket helpers work on a descriptor
 * from ConnectRaw, which the caller must close, and report failure by their return value.
 */
#include "test_support.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>

#include <cstring>
#include <fstream>

#include "test_interface.h"

namespace rpctest {

using namespace platform::rpc;

void RunFolderTest::SetUp() {
  // Checked first because an empty root would turn dir_ into "/run", a system folder; a failed
  // ASSERT returns before the variable is set.
  ASSERT_FALSE(root_.path().empty());
  dir_ = root_.str() + "/run";
  ::setenv("NORVA_RPC_DIR", dir_.c_str(), 1);
}

// declared is not compared with the body, so a header can claim 100 bytes in front of a body of 3.
Bytes FrameClaiming(FrameType type, const Bytes& body, std::uint32_t declared, std::uint32_t call_id) {
  const auto h = EncodeFrameHeader(type, declared, call_id);
  Bytes out(h.begin(), h.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes FrameBytes(FrameType type, const Bytes& body, std::uint32_t call_id) {
  return FrameClaiming(type, body, static_cast<std::uint32_t>(body.size()), call_id);
}

Bytes BindFrame() {
  Writer w;
  BindBody b;
  b.association = platform::Uuid::Create();
  Encode(w, b);
  return FrameBytes(FrameType::kBind, w.buf(), 0u);
}

Bytes RequestFrame(std::uint32_t procnum, const Bytes& args, std::uint32_t call_id) {
  Writer w;
  Encode(w, RequestHead{ITest::kId, ITest::kMajor, ITest::kMinor, procnum, {}});
  w.PutBytes(args.data(), args.size());
  return FrameBytes(FrameType::kRequest, w.buf(), call_id);
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

int ConnectRaw(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The copy stops one byte short of the array, so the last byte of the zeroed addr remains as the
  // terminator.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  const timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

bool SendRaw(int fd, const Bytes& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

bool SendRawWithDescriptors(int fd, const Bytes& bytes, const std::vector<int>& descriptors) {
  std::vector<char> control(CMSG_SPACE(descriptors.size() * sizeof(int)));
  iovec iov{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  cmsghdr* h = CMSG_FIRSTHDR(&msg);
  h->cmsg_level = SOL_SOCKET;
  h->cmsg_type = SCM_RIGHTS;
  h->cmsg_len = CMSG_LEN(descriptors.size() * sizeof(int));
  std::memcpy(CMSG_DATA(h), descriptors.data(), descriptors.size() * sizeof(int));
  // One sendmsg may take only part of the bytes. The descriptors travel with that first part, so
  // SendRaw sends the rest without them. A result of 0 counts as failure, so bytes must not be
  // empty.
  const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
  if (n <= 0) return false;
  return SendRaw(fd, Bytes(bytes.begin() + n, bytes.end()));
}

std::optional<Frame> ReadRaw(int fd) {
  std::uint8_t head[kFrameHeaderSize];
  if (::recv(fd, head, sizeof head, MSG_WAITALL) != static_cast<ssize_t>(sizeof head)) return std::nullopt;
  const auto h = DecodeFrameHeader(head);
  if (!h) return std::nullopt;
  Frame f{*h, Bytes(h->length)};
  if (h->length > 0 && ::recv(fd, f.body.data(), f.body.size(), MSG_WAITALL) != static_cast<ssize_t>(h->length)) {
    return std::nullopt;
  }
  return f;
}

long ResidentKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // For "VmRSS:   5120 kB", substr(6) drops the label, and stol skips the blanks and stops
    // before the unit, giving 5120.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace rpctest
