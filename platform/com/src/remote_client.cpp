// The client's side of a remote connection: the logon, the proxies of the
// server's objects and the callbacks to the objects passed to it.
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "remote_internal.h"

namespace platform::com {

namespace {

// Calling threads send requests through CallOver and block in pending_ until the reader thread
// completes them with the replies. The same reader takes the server's callbacks and gives each a
// thread of its own. Proxies hold the connection by shared_ptr, so it lives at least as long as
// the last of them.
class RemoteConnection : public Connection {
 public:
  // The order matters: closing the channel ends the reader's Receive, and only the reader starts
  // callbacks, so once it is joined their number can only fall. The channel and the context go
  // last, as callbacks still send their results over them.
  ~RemoteConnection() override {
    if (channel_) channel_->Close();
    pending_.CloseAll();
    if (reader_.joinable()) reader_.join();
    {
      std::unique_lock<std::mutex> lock(mu_);
      // Callback threads are detached and use this object; waiting for the count takes the place
      // of joining them.
      cv_.wait(lock, [&] { return callbacks_running_ == 0; });
    }
    channel_.reset();
    if (ctx_) SSL_CTX_free(ctx_);
  }

  // Connects, shakes hands and logs on in the caller's thread, and starts the reader only after
  // the server has accepted the logon. A failure returns at once and leaves what was already
  // created to the destructor.
  HResult Open(const std::string& host, std::uint16_t port, const std::string& trusted, const std::string& user,
               const std::string& password) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) {
      return hr::FromStatus(1722);
    }
    UniqueFd socket;
    // Connecting waits as long as each later send at most.
    timeval tv{10, 0};
    // Addresses are tried in turn and the time limit holds for each: three that do not answer take
    // up to 30 seconds.
    for (addrinfo* a = found; a && !socket; a = a->ai_next) {
      socket.reset(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
      if (socket && (::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0 ||
                     ::connect(socket.get(), a->ai_addr, a->ai_addrlen) != 0)) {
        socket.reset();
      }
    }
    ::freeaddrinfo(found);
    if (!socket) return hr::FromStatus(1722);
    // Kept because the socket is moved into the channel below, while its options are still to be
    // set.
    const int fd = socket.get();
    ctx_ = NewContext(false);
    if (!ctx_ || SSL_CTX_load_verify_locations(ctx_, trusted.c_str(), nullptr) != 1) {
      ERR_clear_error();
      return hr::FromStatus(status::kInvalidParameter);
    }
    // Without this a client's handshake succeeds whatever certificate the server shows.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    SSL* ssl = SSL_new(ctx_);
    if (!ssl) {
      ERR_clear_error();
      return hr::FromStatus(status::kNotEnoughMemory);
    }
    SSL_set_fd(ssl, fd);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // Fails for a text that is not an IP address, which is then matched as a host name. Only a
    // name is also sent to the server in the handshake, as that extension does not carry
    // addresses.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
      SSL_set_tlsext_host_name(ssl, host.c_str());
    }
    channel_ = std::make_shared<TlsChannel>(std::move(socket), ssl);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    // The socket still blocks here, so the 10 seconds bound each read and write, not the handshake
    // as a whole. A certificate that does not verify or match the host ends here too.
    if (SSL_connect(ssl) != 1) {
      ERR_clear_error();
      return hr::FromStatus(status::kAccessDenied);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    {
      // From here on the socket does not block, and the channel's own deadlines apply.
      rpc::Writer w;
      rpc::Encode(w, user);
      w.PutCount(password.size());
      w.PutBytes(password.data(), password.size());
      Bytes body = w.Take();
      const bool sent = channel_->Send(kLogon, body);
      std::fill(body.begin(), body.end(), 0);
      if (!sent) return hr::kDisconnected;
    }
    std::uint8_t type = 0;
    Bytes reply;
    // Read directly, as no reader runs yet. Anything but a result frame of exactly 4 bytes counts
    // as a lost connection.
    if (!channel_->Receive(type, reply, kMaxLogonFrame, Clock::now() + std::chrono::seconds(30)) ||
        type != kLogonResult || reply.size() != 4) {
      return hr::kDisconnected;
    }
    // Lowest byte first: 05 00 07 80 gives 0x80070005, whose top bit makes it a failure.
    const auto result = static_cast<HResult>(reply[0] | (reply[1] << 8) | (reply[2] << 16) |
                                             (static_cast<std::uint32_t>(reply[3]) << 24));
    if (hresult::Failed(result)) return result;
    // Started last, so that two threads never call Receive at once. Bytes that came along with the
    // logon's result are still in the channel's buffer for it.
    reader_ = std::thread([this] { Read(); });
    return hresult::kOk;
  }

  // `out` is set only on success; a payload that does not decode gives kUnexpected.
  HResult CreateInstance(const Uuid& clsid, const Uuid& iid, Ref& out) override {
    rpc::Writer w;
    w.PutU8(kCreate);
    rpc::Encode(w, clsid);
    rpc::Encode(w, iid);
    Bytes payload;
    const HResult r = CallOver(*channel_, pending_, kRequest, w.buf(), payload);
    if (hresult::Failed(r)) return r;
    Uuid id;
    try {
      rpc::Reader rd(payload);
      rpc::Decode(rd, id);
    } catch (const std::exception&) {
      return hresult::kUnexpected;
    }
    out = Proxy(id);
    return hresult::kOk;
  }

  bool Connected() const override { return !broken_.load(); }

 private:
  Ref Proxy(const Uuid& id) {
    // Works only while a shared_ptr owns the connection, which ConnectRemote sees to.
    auto self = std::static_pointer_cast<RemoteConnection>(shared_from_this());
    return std::make_shared<internal::RemoteObject>(
        [self, id](const Uuid& iid, std::int32_t method, std::vector<Param>& args) {
          return self->Invoke(id, iid, method, args);
        },
        [self, id](const Uuid& iid) {
          rpc::Writer w;
          w.PutU8(kQuery);
          rpc::Encode(w, id);
          rpc::Encode(w, iid);
          Bytes payload;
          return CallOver(*self->channel_, self->pending_, kRequest, w.buf(), payload);
        },
        [self, id] {
          // With the connection gone nobody would answer. Otherwise the release waits for its
          // reply like any other request, so dropping a proxy can block.
          if (self->broken_.load()) return;
          rpc::Writer w;
          w.PutU8(kRelease);
          rpc::Encode(w, id);
          Bytes payload;
          CallOver(*self->channel_, self->pending_, kRequest, w.buf(), payload);
        });
  }

  // `args` serve both ways: they are encoded into the request, and the outputs are decoded back
  // into them when the call succeeds.
  HResult Invoke(const Uuid& id, const Uuid& iid, std::int32_t method, std::vector<Param>& args) {
    Bytes in;
    try {
      in = internal::EncodeParams(args, [this](const Ref& object) {
        ObjectRefWire ref;
        if (!object) return ref;
        ref.kind = ObjectRefWire::kConnection;
        // A new id for each passing: an object given twice is exported under two ids.
        ref.id = Uuid::Create();
        std::lock_guard<std::mutex> lock(mu_);
        // Entered before the request is sent, because the server may call the object while the
        // request is still running.
        exports_[ref.id] = object;
        return ref;
      });
    } catch (const std::exception&) {
      return hresult::kInvalidArg;
    }
    rpc::Writer w;
    w.PutU8(kInvoke);
    rpc::Encode(w, id);
    rpc::Encode(w, iid);
    w.PutU32(static_cast<std::uint32_t>(method));
    rpc::Encode(w, in);
    Bytes payload;
    const HResult r = CallOver(*channel_, pending_, kRequest, w.buf(), payload);
    if (hresult::Failed(r)) return r;
    try {
      rpc::Reader rd(payload);
      Bytes outs;
      rpc::Decode(rd, outs);
      internal::DecodeOutputs(outs, args, [this](const ObjectRefWire& ref) -> Ref {
        // Only objects of the server's session become proxies; a reference of another kind comes
        // back as null.
        return ref.kind == ObjectRefWire::kSession ? Proxy(ref.id) : nullptr;
      });
    } catch (const std::exception&) {
      return hresult::kUnexpected;
    }
    return r;
  }

  // Runs on reader_ until receiving fails, a body is too short for an id or a frame has an
  // unexpected type; each of these ends the connection.
  void Read() {
    for (;;) {
      std::uint8_t type = 0;
      Bytes body;
      if (!channel_->Receive(type, body, kMaxFrame, std::nullopt) || body.size() < 4) break;
      const std::uint32_t id = body[0] | (body[1] << 8) | (body[2] << 16) | (static_cast<std::uint32_t>(body[3]) << 24);
      if (type == kResponse) {
        // The body goes on whole, its id included, since CallOver skips the first 8 bytes itself.
        pending_.Complete(id, std::move(body));
      } else if (type == kCallback) {
        {
          std::lock_guard<std::mutex> lock(mu_);
          // Counted here and not in the new thread: the destructor, having joined the reader, then
          // sees every callback that was started.
          ++callbacks_running_;
        }
        // The object called may itself make calls over this connection, and their replies need the
        // reader free; run on the reader, such a callback would wait for itself.
        std::thread([this, id, body = std::move(body)] {
          RunCallback(id, body);
          std::lock_guard<std::mutex> lock(mu_);
          --callbacks_running_;
          // Notified under the lock, so that the destructor cannot leave its wait and destroy cv_
          // during the call.
          cv_.notify_all();
        }).detach();
      } else {
        break;
      }
    }
    // Set before the waiting calls are woken, so that proxies their callers then drop no longer
    // try to send a release.
    broken_ = true;
    channel_->Close();
    pending_.CloseAll();
  }

  // Sends a result whatever happens, as the server's call waits for one under this id.
  void RunCallback(std::uint32_t id, const Bytes& body) {
    HResult result = hresult::kInvalidArg;
    Bytes payload;
    try {
      rpc::Reader r(body);
      r.GetU32();
      Uuid object, iid;
      rpc::Decode(r, object);
      rpc::Decode(r, iid);
      const auto method = static_cast<std::int32_t>(r.GetU32());
      Bytes args;
      rpc::Decode(r, args);
      r.ExpectEnd();
      Ref target;
      {
        std::lock_guard<std::mutex> lock(mu_);
        const auto it = exports_.find(object);
        // A reference of its own, taken under the lock; the object is then called without mu_,
        // which Invoke needs if the object passes on others.
        if (it != exports_.end()) target = it->second;
      }
      if (!target) {
        result = hr::kObjectNotConnected;
      } else if (method == kQueryMethod) {
        // Answered here from Supports, without calling the object's Invoke.
        result = target->Supports(iid) ? hresult::kOk : hresult::kNoInterface;
      } else if (!target->Supports(iid)) {
        result = hresult::kNoInterface;
      } else {
        std::vector<Param> params = internal::DecodeParams(args, {});
        // Noted before the call, which may fill the parameters in: a 5 and an empty value give
        // false and true. An object parameter does not count as empty.
        std::vector<bool> was_empty(params.size());
        for (std::size_t i = 0; i < params.size(); ++i)
          was_empty[i] = params[i].value.IsEmpty() && !params[i].is_object;
        result = target->Invoke(iid, method, params);
        rpc::Writer w;
        rpc::Encode(w, internal::EncodeOutputs(was_empty, params, [](const Ref&) { return ObjectRefWire{}; }));
        // Set as the last step, so an exception on the way leaves the payload empty beside kFail.
        payload = w.Take();
      }
    } catch (const std::exception&) {
      result = hresult::kFail;
    }
    channel_->Send(kCallbackResult, Reply(id, result, payload));
  }

  SSL_CTX* ctx_ = nullptr;
  std::shared_ptr<TlsChannel> channel_;
  PendingCalls pending_;
  std::thread reader_;
  // Atomic because proxies and Connected read it without mu_; it goes from false to true once and
  // stays there.
  std::atomic<bool> broken_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_, as is exports_, whose entries stay until the connection is destroyed.
  std::uint32_t callbacks_running_ = 0;
  std::map<Uuid, Ref> exports_;  // the objects passed to the server, for its callbacks
};

}  // namespace

// `out` is left alone on failure. The half-opened connection is then destroyed here, which is why
// its destructor tests the channel, the reader and the context first.
HResult ConnectRemote(const std::string& host, std::uint16_t port, const std::string& trusted_certificates,
                      const std::string& user, const std::string& password, std::shared_ptr<Connection>& out) {
  auto connection = std::make_shared<RemoteConnection>();
  const HResult r = connection->Open(host, port, trusted_certificates, user, password);
  if (hresult::Failed(r)) return r;
  out = std::move(connection);
  return hresult::kOk;
}

}  // namespace platform::com
