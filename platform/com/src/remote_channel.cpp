// The connection of a remote session: whole frames over TLS, and the calls
// waiting for their replies.
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "remote_internal.h"

namespace platform::com::internal {

// The frame is a 4-byte length of the body, lowest byte first, then the type byte and the body.
// One deadline covers both the wait for other senders and the whole writing. A body over kMaxFrame
// is refused before anything is written, so the connection stays usable.
bool TlsChannel::Send(std::uint8_t type, const Bytes& body, Clock::duration timeout) {
  if (body.size() > kMaxFrame) return false;
  Bytes frame(5 + body.size());
  const auto n = static_cast<std::uint32_t>(body.size());
  // A body of 300 bytes (0x12C) gives the length bytes 2C 01 00 00; the 5 bytes of the prefix are
  // not counted.
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<std::uint8_t>(n >> (8 * i));
  frame[4] = type;
  std::copy(body.begin(), body.end(), frame.begin() + 5);
  const auto deadline = Clock::now() + timeout;
  // Held until the whole frame is out, so that frames of different threads never mix. ssl_mu_ is
  // taken for each write alone, which lets a receiving thread in between.
  std::unique_lock<std::timed_mutex> lock(write_mu_, deadline);
  if (!lock.owns_lock()) return Fail();
  std::size_t done = 0;
  while (done < frame.size()) {
    if (closed_.load()) return false;
    int r, err;
    {
      std::lock_guard<std::mutex> ssl_lock(ssl_mu_);
      // After WANT_READ or WANT_WRITE, OpenSSL expects the same buffer and length again: `done`
      // has not moved then, and `frame` is not touched.
      r = SSL_write(ssl_, frame.data() + done, static_cast<int>(frame.size() - done));
      // Asked under the same lock, before another thread's call can change the state of the SSL
      // object.
      err = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
    }
    if (r > 0) {
      done += static_cast<std::size_t>(r);
      continue;
    }
    if (err != SSL_ERROR_WANT_WRITE && err != SSL_ERROR_WANT_READ) return Fail();
    // TLS may have to read before it can write, so the wait follows what OpenSSL asked for, not
    // the direction of the call.
    if (!Wait(err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, deadline)) return Fail();
  }
  return true;
}

bool TlsChannel::Accept(Clock::time_point deadline) {
  for (;;) {
    if (closed_.load()) return false;
    int r, err;
    {
      std::lock_guard<std::mutex> ssl_lock(ssl_mu_);
      r = SSL_accept(ssl_);
      err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
    }
    if (r == 1) return true;
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return Fail();
    if (!Wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) return Fail();
  }
}

// Hands out one whole frame per call. What has come of a frame is kept in members, so after a
// timeout the next call goes on where this one stopped. `admit` is asked once for each frame, when
// its prefix is complete; a refused frame is still read to its end, to keep the stream in step.
// `timed_out` is only ever set to true here: the caller clears it first.
bool TlsChannel::Receive(std::uint8_t& type, Bytes& body, std::uint32_t max, std::optional<Clock::time_point> deadline,
                         bool* timed_out, const Admit& admit, bool* refused) {
  for (;;) {
    if (!have_header_ && in_.size() >= 5) {
      const std::uint32_t n = in_[0] | (in_[1] << 8) | (in_[2] << 16) | (static_cast<std::uint32_t>(in_[3]) << 24);
      // Checked before any memory is reserved, so a large announced length costs nothing.
      if (n > max) return Fail();
      have_header_ = true;
      frame_type_ = in_[4];
      frame_length_ = n;
      in_.erase(in_.begin(), in_.begin() + 5);
      // A frame that is taken is stored at its whole size at once, what is
      // refused only up to its prefix.
      dropping_ = admit && !admit(frame_type_, n);
      passed_ = 0;
      // A new object rather than clear(), which would keep the old capacity: the capacity limits
      // what is kept of a refused frame.
      frame_ = Bytes();
      frame_.reserve(dropping_ ? std::min<std::uint32_t>(n, kRefusedPrefix) : n);
    }
    if (have_header_) {
      const std::size_t take = std::min<std::size_t>(frame_length_ - passed_, in_.size());
      // With a capacity of 1000, the first 1500 bytes of a refused 4000-byte frame give take 1500
      // and keep 1000; from then on keep is 0 while passed_ runs on to 4000.
      const std::size_t keep = dropping_ ? std::min<std::size_t>(take, frame_.capacity() - frame_.size()) : take;
      frame_.insert(frame_.end(), in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(keep));
      in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(take));
      passed_ += static_cast<std::uint32_t>(take);
      // An empty body ends here at once, with 0 of 0 bytes passed.
      if (passed_ == frame_length_) {
        type = frame_type_;
        body = std::move(frame_);
        frame_ = Bytes();
        if (refused) *refused = dropping_;
        have_header_ = false;
        // Bytes of the next frame that came with this one begin it now.
        if (in_.empty()) {
          frame_began_.reset();
        } else {
          frame_began_ = Clock::now();
        }
        return true;
      }
    }
    // Looked at only after the buffered bytes, so a frame that has come whole is still handed out
    // once the channel is closed.
    if (closed_.load()) return false;
    std::uint8_t buf[16384];
    int r, err;
    {
      std::lock_guard<std::mutex> ssl_lock(ssl_mu_);
      r = SSL_read(ssl_, buf, sizeof(buf));
      err = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
    }
    if (r > 0) {
      // Set by a frame's first bytes only; later ones do not renew it, however slowly they come.
      if (!frame_began_) frame_began_ = Clock::now();
      in_.insert(in_.end(), buf, buf + r);
      continue;
    }
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return Fail();
    if (!Wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
      // Wait also returns false for a close or a poll error. Only a deadline that has passed on an
      // open channel counts as a timeout and leaves the connection as it is.
      if (timed_out && deadline && !closed_.load() && Clock::now() >= *deadline) {
        *timed_out = true;
        return false;
      }
      return Fail();
    }
  }
}

// Polls in slices of at most 500 ms, so that a close by another thread is noticed even when the
// socket stays quiet.
bool TlsChannel::Wait(short events, std::optional<Clock::time_point> deadline) {
  const Clock::time_point since = Clock::now();
  waiting_since_ = since.time_since_epoch().count();
  struct Waiting {
    TlsChannel& channel;
    Clock::time_point since;
    // Runs on every way out of Wait. The running wait is cleared before its time is added, so
    // PeerTime, looking in between, misses that time rather than counting it twice.
    ~Waiting() {
      channel.waiting_since_ = kNotWaiting;
      channel.waited_ += (Clock::now() - since).count();
    }
  } waiting{*this, since};
  for (;;) {
    if (closed_.load()) return false;
    int timeout = 500;
    if (deadline) {
      const auto now = Clock::now();
      if (now >= *deadline) return false;
      // Rounded up: 0.4 ms left polls for 1 ms, where 0 would spin until the deadline. With 800 ms
      // left it polls for 500 ms, then for the rest.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
      timeout = static_cast<int>(std::min<long long>(left, 500));
    }
    pollfd p{fd_.get(), events, 0};
    const int r = ::poll(&p, 1, timeout);
    if (r > 0) return (p.revents & (POLLERR | POLLNVAL)) == 0 || (p.revents & events);
    if (r < 0 && errno != EINTR) return false;
  }
}

Clock::duration TlsChannel::PeerTime(Clock::time_point now) const {
  const Clock::duration waited(waited_.load());
  const Clock::rep since = waiting_since_.load();
  if (since == kNotWaiting || closed_.load()) return waited;
  // What the peer sent (or its close) is there: the waiting is over, the
  // server's thread has not yet seen it.
  pollfd p{fd_.get(), POLLIN, 0};
  if (::poll(&p, 1, 0) != 0) return waited;
  // The caller took `now` earlier, and the wait may have begun since; the difference is then
  // negative and counts as zero.
  return waited + std::max(Clock::duration::zero(), now - Clock::time_point(Clock::duration(since)));
}

// The id and the result make up the 8 bytes that CallOver expects before the payload.
Bytes Reply(std::uint32_t id, HResult hr, const Bytes& payload) {
  rpc::Writer w;
  w.PutU32(id);
  w.PutU32(static_cast<std::uint32_t>(hr));
  w.PutBytes(payload.data(), payload.size());
  return w.Take();
}

// Calls a client-side object over the connection (server side) or a
// server-side object (client side): sends the frame and waits for its reply.
HResult CallOver(TlsChannel& channel, PendingCalls& pending, std::uint8_t type, const Bytes& request_body,
                 Bytes& payload, std::optional<Clock::duration> timeout) {
  // Registered before the frame is sent: the reply can reach the receiving thread before Send has
  // returned.
  const std::uint32_t id = pending.Add();
  rpc::Writer w;
  w.PutU32(id);
  w.PutBytes(request_body.data(), request_body.size());
  if (!channel.Send(type, w.buf())) {
    // A call that could not be sent ends through Complete and Wait as well, like one that was
    // answered.
    pending.Complete(id, {});
    pending.Wait(id);
    return hr::kDisconnected;
  }
  std::optional<Clock::time_point> deadline;
  if (timeout) deadline = Clock::now() + *timeout;
  const std::optional<Bytes> reply = pending.Wait(id, deadline);
  // A reply that is overdue ends the whole connection, not just this call.
  if (!reply && deadline && Clock::now() >= *deadline) channel.Close();
  if (!reply || reply->size() < 8) return hr::kDisconnected;
  rpc::Reader r(*reply);
  r.GetU32();
  const auto result = static_cast<HResult>(r.GetU32());
  payload.assign(reply->begin() + 8, reply->end());
  return result;
}

// Returns null when OpenSSL cannot create the context, which the callers test for; otherwise the
// context is the caller's to free.
SSL_CTX* NewContext(bool server) {
  SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (ctx) SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  return ctx;
}

}  // namespace platform::com::internal
