// A remote console's bytes, as the server's side of a TLS connection takes
// them: either from the first byte on (the logon: frame assembly within the
// small pre-logon limit, the logon frame and its fields), or once the logon
// is done (frames up to the session limit, requests, callback results). The
// input is sent over a real TLS connection to the listener's own code, then
// the console closes its side; whatever the bytes, the server must end the
// connection and run its session down.
//
// The first byte chooses the phase (even: logon, odd: session); the rest is
// what the console sends. A logon that PAM would have to check is not run:
// the password check is the system's, and a wrong one costs seconds.
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "../src/remote_internal.h"
#include "../tests/test_certificate.h"
#include "platform/rpc/wire.h"

namespace {

namespace com = platform::com;
using com::internal::Bytes;

constexpr platform::Uuid kClsid{0x6a1f0c52, 0x2b7e, 0x4d19, {0x8e, 0x30, 0x51, 0x6c, 0x0d, 0x9a, 0x77, 0x12}};

class Nothing : public com::Unknown {
 public:
  bool Supports(const platform::Uuid& iid) const override { return iid == com::kIidUnknown; }
  platform::HResult Invoke(const platform::Uuid&, std::int32_t, std::vector<com::Param>&) override {
    return platform::hresult::kOk;
  }
};

struct Fixture {
  com::ObjectServer server;
  com::RemoteListener::Impl listener;  // used without its socket: connections are handed in
  SSL_CTX* client = nullptr;

  Fixture() {
    ::signal(SIGPIPE, SIG_IGN);
    const char* root = getenv("NORVA_TEST_ROOT");
    std::string folder = std::string(root && *root ? root : "/tmp") + "/comremotefuzz-XXXXXX";
    if (!mkdtemp(folder.data())) abort();
    const std::string cert = folder + "/cert.pem", key = folder + "/key.pem";
    com::testing::MakeCertificate(cert, key);
    server.AddClass(kClsid, [](com::Ref& out) {
      out = std::make_shared<Nothing>();
      return platform::hresult::kOk;
    });
    listener.server = &server;
    listener.settings.logon_timeout = std::chrono::milliseconds(5000);
    // The logon throttle is the listener's as it runs, with no wait in the
    // answer to a failure (a fuzz input must not sleep).
    listener.settings.logon_delay_step = std::chrono::milliseconds(0);
    listener.admission = std::make_unique<com::internal::Admission>(listener.settings);
    listener.failures = std::make_unique<com::internal::LogonReports>(listener.settings.failure_report_interval);
    listener.successes = std::make_unique<com::internal::LogonReports>(listener.settings.failure_report_interval);
    listener.ctx = com::internal::NewContext(true);
    client = com::internal::NewContext(false);
    if (!listener.ctx || !client || SSL_CTX_use_certificate_chain_file(listener.ctx, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(listener.ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
      abort();
    }
  }
};

// Whether the bytes start with a whole logon frame that the server would
// hand to PAM.
bool ReachesPam(const std::uint8_t* data, std::size_t size) {
  if (size < 5 || data[4] != com::internal::kLogon) return false;
  const std::uint32_t n = data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<std::uint32_t>(data[3]) << 24);
  if (n > com::kMaxLogonFrame || size - 5 < n) return false;
  try {
    platform::rpc::Reader r(data + 5, n);
    std::string user;
    platform::rpc::Decode(r, user);
    const std::size_t length = r.GetCount(1);
    const std::uint8_t* password = r.GetBytes(length);
    r.ExpectEnd();
    return !user.empty() && user.find('\0') == std::string::npos && std::memchr(password, 0, length) == nullptr;
  } catch (const platform::rpc::DecodeError&) {
    return false;
  }
}

// The console: the handshake, every byte, its close, then it reads until the
// server ends the connection.
void Console(SSL_CTX* ctx, int fd, const std::uint8_t* data, std::size_t size) {
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) == 1) {
    if (size == 0 || SSL_write(ssl, data, static_cast<int>(size)) > 0) SSL_shutdown(ssl);
    std::uint8_t buf[4096];
    while (SSL_read(ssl, buf, sizeof buf) > 0) {
    }
  }
  SSL_free(ssl);
  ERR_clear_error();
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture* fixture = new Fixture;
  if (size < 1) return 0;
  const bool logged_on = data[0] & 1;
  ++data;
  --size;
  if (!logged_on && ReachesPam(data, size)) return 0;

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) abort();
  std::thread console(Console, fixture->client, pair[1], data, size);
  platform::UniqueFd socket(pair[0]);
  if (!logged_on) {
    com::RemoteListener::Impl::Conn conn;
    fixture->listener.Serve(conn, std::move(socket));
    conn.channel.reset();  // the connection's end, as the listener's reaping does
  } else {
    SSL* ssl = SSL_new(fixture->listener.ctx);
    SSL_set_fd(ssl, socket.get());
    const int accepted = SSL_accept(ssl);
    ::fcntl(socket.get(), F_SETFL, ::fcntl(socket.get(), F_GETFL) | O_NONBLOCK);
    auto channel = std::make_shared<com::internal::TlsChannel>(std::move(socket), ssl);
    if (accepted == 1) {
      platform::rpc::PeerIdentity identity;
      identity.uid = identity.gid = 65534;
      fixture->listener.RunSession(channel, identity);
    }
    channel.reset();
  }
  ERR_clear_error();
  console.join();
  return 0;
}
