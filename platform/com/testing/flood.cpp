// Test support: connections that take a remote listener's waiting places.
#include "platform/com/testing/flood.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "platform/com.h"
#include "platform/com/testing/raw_tls.h"

namespace platform::com::testing {

namespace {

// Runs `step`, a TLS operation on the non-blocking `ssl`, until it is done,
// waiting for the socket as it asks: its result, or 0 when it failed, the
// connection ended or `stop` was set.
template <class Step>
int Until(SSL* ssl, int fd, const std::atomic<bool>& stop, Step step) {
  for (;;) {
    ERR_clear_error();
    const int r = step();
    if (r > 0) return r;
    const int err = SSL_get_error(ssl, r);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return 0;
    pollfd p{fd, static_cast<short>(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
    while (::poll(&p, 1, 100) == 0) {
      if (stop.load()) return 0;
    }
  }
}

}  // namespace

Flood::Flood(std::uint16_t port, const std::string& source, const std::vector<Kind>& kinds, std::uint32_t addresses,
             const std::string& account)
    : addresses_(addresses), ctx_(SSL_CTX_new(TLS_client_method())) {
  in_addr first{};
  ::inet_pton(AF_INET, source.c_str(), &first);
  first_ = ntohl(first.s_addr);
  for (const Kind kind : kinds) {
    threads_.emplace_back([this, port, kind, account] {
      while (!stop_.load()) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{}, to{};
        from.sin_family = to.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(first_ + next_++ % addresses_);
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) == 0 &&
            ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0) {
          ++connections_;
          SSL* ssl = nullptr;
          if (kind == kRefused) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, fd);
            const std::vector<std::uint8_t> body = LogonBody(account, "not it");
            std::vector<std::uint8_t> frame(5);
            for (int i = 0; i < 4; ++i) frame[i] = static_cast<std::uint8_t>(body.size() >> (8 * i));
            frame[4] = 1;  // a logon
            frame.insert(frame.end(), body.begin(), body.end());
            // The answer: its header and the HRESULT.
            std::uint8_t answer[9] = {};
            int got = 0;
            if (Until(ssl, fd, stop_, [&] { return SSL_connect(ssl); }) &&
                Until(ssl, fd, stop_, [&] { return SSL_write(ssl, frame.data(), static_cast<int>(frame.size())); })) {
              while (got < 9) {
                const int n = Until(ssl, fd, stop_, [&] { return SSL_read(ssl, answer + got, 9 - got); });
                if (n <= 0) break;
                got += n;
              }
            }
            const auto result = static_cast<HResult>(answer[5] | (answer[6] << 8) | (answer[7] << 16) |
                                                     (static_cast<std::uint32_t>(answer[8]) << 24));
            if (got == 9 && answer[4] == 2 &&
                (result == hr::kLogonFailure || result == hr::FromStatus(status::kRpcServerTooBusy))) {
              ++refused_;
            }
            if (!stop_.load()) ++closed_;
            SSL_free(ssl);
            ::close(fd);
            continue;
          }
          if (kind == kStalled || kind == kHandshaken) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, fd);
            if (kind == kStalled) {
              SSL_connect(ssl);  // sends the ClientHello, then would wait for the answer
            } else if (Until(ssl, fd, stop_, [&] { return SSL_connect(ssl); })) {
              ++answered_;
            }
          }
          // Held until the listener closes it; a stalled one counts the
          // server's answer to its ClientHello.
          bool answered = kind != kStalled;
          for (std::size_t sent = 0;; ++sent) {
            if (kind == kTrickled) {
              static const std::uint8_t kHello[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xFC, 0x03, 0x03};
              ::send(fd, &kHello[sent % sizeof(kHello)], 1, MSG_NOSIGNAL);
            }
            pollfd p{fd, static_cast<short>(POLLRDHUP | (answered ? 0 : POLLIN)), 0};
            if (stop_.load()) break;
            if (::poll(&p, 1, kind == kTrickled ? 20 : 100) <= 0) continue;
            if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) {
              ++closed_;
              break;
            }
            answered = true;
            ++answered_;
          }
          SSL_free(ssl);
        }
        ::close(fd);
      }
    });
  }
}

Flood::~Flood() {
  stop_ = true;
  for (auto& t : threads_) t.join();
  SSL_CTX_free(ctx_);
}

}  // namespace platform::com::testing
