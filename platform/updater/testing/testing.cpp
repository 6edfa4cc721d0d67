/*
 * Supplies a test with signed update mirrors on disk and two small loopback servers that hand them
 * out. WriteMirror stores the files, builds an index from their contents and signs it with an
 * UpdateKey, whose public half comes out as PEM. HttpServer answers connections one at a time and
 * can misbehave for chosen paths; ProxyServer gives each connection its own thread and can demand
 * Basic or NTLM credentials first. Both run an accept thread that polls stopping_, record what
 * they see under lock_, and join their threads on destruction.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "platform/updater/index.h"
#include "update_testing.h"

namespace platform::testing {

// key_ owns the new key until the destructor frees it, and each use casts it back to EVP_PKEY*.
// Both generators return null on failure, which becomes an exception, so a constructed object has
// a key.
UpdateKey::UpdateKey(bool rsa) : key_(rsa ? EVP_RSA_gen(2048) : EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {
  if (!key_) throw std::runtime_error("cannot make a key");
}

UpdateKey::~UpdateKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

// The PEM text is written to a memory BIO, which owns the bytes and does not end them with a NUL.
// They are therefore copied by length, before bio is freed on return.
std::string UpdateKey::PublicPem() const {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_PUBKEY(bio.get(), static_cast<EVP_PKEY*>(key_));
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// Returns the raw signature bytes, not hex or Base64. The key type picks the scheme: RSA signs
// with PSS over SHA-256, Ed25519 signs the message directly.
std::string UpdateKey::Sign(const std::string& data) const {
  auto* key = static_cast<EVP_PKEY*>(key_);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  const bool rsa = EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
  // Ed25519 does its own hashing, so the digest must be null for it. pctx is set here and belongs
  // to ctx, so it is not freed separately.
  if (EVP_DigestSignInit(ctx.get(), &pctx, rsa ? EVP_sha256() : nullptr, nullptr, key) != 1) {
    throw std::runtime_error("cannot sign");
  }
  // Padding can only be chosen after the init call has produced pctx. A verifier must use the same
  // PSS padding; the salt is as long as the digest, 32 bytes for SHA-256.
  if (rsa) {
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
  }
  std::size_t size = 0;
  const auto* msg = reinterpret_cast<const unsigned char*>(data.data());
  // With a null buffer the call only reports the room needed, for example 256 bytes for a 2048-bit
  // RSA key. The one-shot form is used because Ed25519 does not support signing in updates.
  if (EVP_DigestSign(ctx.get(), nullptr, &size, msg, data.size()) != 1) throw std::runtime_error("cannot sign");
  std::string sig(size, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &size, msg, data.size()) != 1) {
    throw std::runtime_error("cannot sign");
  }
  // The second call stores the length actually written in size, which may be below the first
  // figure.
  sig.resize(size);
  return sig;
}

// The qualifier is needed: an unqualified call would find this function again and recurse without
// end.
std::string Sha256Hex(const std::string& data) { return VRUPD::Sha256Hex(data); }

// Creates missing parent folders and replaces the whole content of an existing file.
void WriteFile(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A file that cannot be opened gives an empty string, just as an empty file does; nothing is
// thrown.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Size and sha256 are computed from each file's content, so the index agrees with what WriteMirror
// stores. Values go in without XML escaping, and extra is pasted as ready-made attributes, so
// callers must pass text that is valid there. An empty date leaves the attribute out.
std::string IndexText(const std::vector<MirrorFile>& files, const std::string& date) {
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<UpdateIndex version=\"1\"" +
                     (date.empty() ? std::string() : " date=\"" + date + "\"") + ">\n";
  for (const MirrorFile& f : files) {
    text += "  <File component=\"" + f.component + "\" name=\"" + f.name + "\" path=\"" + f.path + "\" local=\"" +
            f.local + "\" size=\"" + std::to_string(f.content.size()) + "\" sha256=\"" + Sha256Hex(f.content) +
            "\" kind=\"" + std::to_string(f.kind) + "\"" + (f.extra.empty() ? "" : " " + f.extra) + "/>\n";
  }
  return text + "</UpdateIndex>\n";
}

// Returns the index text. Each file lands at folder/path/name, or folder/name when path is empty;
// local appears only in the index.
std::string WriteMirror(const std::filesystem::path& folder, const std::vector<MirrorFile>& files,
                        const UpdateKey& key, const std::string& date) {
  for (const MirrorFile& f : files) {
    WriteFile(f.path.empty() ? folder / f.name : folder / f.path / f.name, f.content);
  }
  const std::string index = IndexText(files, date);
  WriteFile(folder / "index" / "upindex.xml", index);
  // The signature covers exactly the bytes written to upindex.xml, so changing that file
  // afterwards, even in whitespace, invalidates it.
  WriteFile(folder / "index" / "upindex.xml.sig", key.Sign(index));
  return index;
}

namespace {

// A socket listening on 127.0.0.1 at an ephemeral port, and that port;
// std::runtime_error `what` when there is none.
platform::UniqueFd ListenOnLoopback(std::uint16_t& port, const char* what) {
  platform::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Zero-initialising leaves sin_port at 0, which asks the system for a free port. getsockname
  // then overwrites addr with the port really given.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), 16) != 0 || ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error(what);
  }
  port = ntohs(addr.sin_port);
  return listener;
}

}  // namespace

// ListenOnLoopback fills port_ while listener_ is being initialised. The socket is listening
// before the thread starts, so a client may connect as soon as the constructor returns and waits
// in the backlog until Serve accepts it.
HttpServer::HttpServer(std::filesystem::path root)
    : root_(std::move(root)), listener_(ListenOnLoopback(port_, "cannot start the HTTP server")) {
  thread_ = std::thread([this] { Serve(); });
}

HttpServer::~HttpServer() {
  // The flag must be set before the join, or Serve would keep looping. It is noticed at the latest
  // after a 100 ms poll, and listener_ stays open until the thread has finished with it.
  stopping_ = true;
  ::shutdown(listener_.get(), SHUT_RDWR);
  thread_.join();
}

// The key is the request target without its leading slash, as Answer looks it up: "a/b.zip" for
// "/a/b.zip". A later call for the same path replaces the earlier one; location is used only for
// kRedirect.
void HttpServer::Set(const std::string& path, Behaviour behaviour, std::string location) {
  std::lock_guard guard(lock_);
  behaviours_[path] = {behaviour, std::move(location)};
}

std::vector<std::string> HttpServer::Requests() const {
  std::lock_guard guard(lock_);
  return requests_;
}

void HttpServer::Serve() {
  while (!stopping_) {
    pollfd p{listener_.get(), POLLIN, 0};
    // A timeout or an error leads back to the test of stopping_. Without the timeout, an idle
    // server could block here for good.
    if (::poll(&p, 1, 100) <= 0) continue;
    // fd closes at the end of each pass, after Answer. That close is what ends a reply sent
    // without a length and cuts off one that promised more bytes.
    const platform::UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) continue;
    Answer(fd.get());
  }
}

namespace {
// send may take only part of the data, so the loop goes on from done. MSG_NOSIGNAL turns a
// vanished client into an error return instead of a SIGPIPE that would kill the process; the rest
// is then dropped silently.
void Send(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}
}  // namespace

void HttpServer::Answer(int fd) {
  std::string request;
  char buf[4096];
  // Headers can arrive in pieces, so reading goes on until the blank line or 64 KiB. A client
  // silent for 2 seconds is dropped without a reply, since it would hold up the others on this
  // single thread.
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) return;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    request.append(buf, static_cast<std::size_t>(n));
  }
  std::istringstream line(request.substr(0, request.find("\r\n")));
  std::string method, target;
  line >> method >> target;
  const std::string path = target.size() > 1 ? target.substr(1) : "";
  Behaviour behaviour = Behaviour::kNormal;
  std::string location;
  {
    std::lock_guard guard(lock_);
    // Recorded before any decision, so redirected and missing paths are listed too. The behaviour
    // is copied out, so the lock is not held during file reads and sends.
    requests_.push_back(path);
    if (auto it = behaviours_.find(path); it != behaviours_.end()) std::tie(behaviour, location) = it->second;
  }
  const std::filesystem::path file = root_ / path;
  std::error_code ec;
  // Handled before the file is looked for, so a redirecting path need not exist under root_.
  if (behaviour == Behaviour::kRedirect) {
    Send(fd, "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  if (behaviour == Behaviour::kNotFound || path.find("..") != std::string::npos ||
      !std::filesystem::is_regular_file(file, ec)) {
    Send(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  const std::string body = ReadFile(file);
  const std::string half = body.substr(0, body.size() / 2);
  switch (behaviour) {
    case Behaviour::kStall:
      // Promises the full length but sends half, such as 2 of 5 bytes, then keeps the connection
      // open. This occupies the server thread, so no other request is answered until the client
      // leaves or the server stops.
      Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + half);
      while (!stopping_) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0 && ::recv(fd, buf, sizeof buf, 0) <= 0) return;  // the client gave up
      }
      return;
    case Behaviour::kTruncate:
      Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + half);
      return;
    case Behaviour::kLongerBody:
      // No Content-Length is sent, so the client reads until the close. It gets the real body plus
      // one byte more than its size again: 5 bytes become 11.
      Send(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body + std::string(body.size() + 1, 'x'));
      return;
    case Behaviour::kHugeLength:
      // Declares 2^40 bytes, then sends just the real body and closes.
      Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\n\r\n" + body);
      return;
    default:
      Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                   body);
  }
}

// ---- ProxyServer ----------------------------------------------------------------------------

namespace {

std::string Base64(const std::string& bytes) {
  // Each started group of 3 bytes becomes 4 characters, and EVP_EncodeBlock adds a NUL, hence the
  // extra byte. For 4 input bytes the buffer is 9 and n is 8, so the resize drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string FromBase64(const std::string& text) {
  if (text.empty() || text.size() % 4 != 0) return {};
  std::string out(3 * text.size() / 4, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  std::size_t size = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts 3 bytes for every 4 characters, padding included. "QQ==" gives n = 3,
  // and the two '=' bring it down to the single real byte.
  for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --size;  // the padding decodes as zeros
  out.resize(size);
  return out;
}

// The value of a header (case-insensitive name), "" when absent.
std::string Header(const std::string& request, const std::string& name) {
  std::istringstream lines(request);
  std::string line;
  std::getline(lines, line);  // the request line
  while (std::getline(lines, line) && line != "\r") {
    const auto colon = line.find(':');
    // Comparing the colon's position with the name's length skips names of another length and
    // lines with no colon, so the loop below compares names of equal length. The first match wins.
    if (colon != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < colon; ++i) same = same && std::tolower(line[i]) == std::tolower(name[i]);
    if (!same) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
    return value;
  }
  return {};
}

// Reads a little-endian number of up to 4 bytes: 2C 01 gives 300. Bytes past the end of m count as
// zero.
std::uint32_t Little(const std::string& m, std::size_t at, std::size_t bytes) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < bytes && at + i < m.size(); ++i) v |= std::uint32_t(std::uint8_t(m[at + i])) << (8 * i);
  return v;
}

// An NTLM challenge (type 2): Unicode and NTLM flags, a fixed nonce, no
// target name or information.
std::string NtlmChallenge() {
  // The explicit length keeps the NUL that belongs to the signature; without it the string would
  // stop at 7 characters.
  std::string m("NTLMSSP\0", 8);
  auto put = [&m](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) m += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  put(2, 4);                  // type
  // Each buffer is described by length, capacity and offset. 48 is the size of the whole message
  // (8 + 4 + 8 + 4 + 8 + 8 + 8), so adding or removing a field means changing both offsets.
  put(0, 2), put(0, 2), put(48, 4);  // target name: empty, at the end
  put(0x00000201, 4);         // flags: NEGOTIATE_UNICODE | NEGOTIATE_NTLM
  m += std::string("\x01\x23\x45\x67\x89\xab\xcd\xef", 8);  // nonce
  put(0, 4), put(0, 4);       // context
  put(0, 2), put(0, 2), put(48, 4);  // target information: empty
  return m;
}

}  // namespace

ProxyServer::ProxyServer(std::filesystem::path root, Scheme scheme, std::string user, std::string password)
    : root_(std::move(root)),
      scheme_(scheme),
      user_(std::move(user)),
      password_(std::move(password)),
      listener_(ListenOnLoopback(port_, "cannot start the proxy")) {
  thread_ = std::thread([this] { Serve(); });
}

ProxyServer::~ProxyServer() {
  stopping_ = true;
  ::shutdown(listener_.get(), SHUT_RDWR);
  // The accept thread must end first, because it appends to connections_; only then can the vector
  // be walked. The connection threads see stopping_ in their own loops.
  thread_.join();
  for (std::thread& t : connections_) t.join();
}

std::vector<std::string> ProxyServer::Served() const {
  std::lock_guard guard(lock_);
  return served_;
}

int ProxyServer::Challenged() const {
  std::lock_guard guard(lock_);
  return challenged_;
}

std::vector<std::string> ProxyServer::NtlmUsers() const {
  std::lock_guard guard(lock_);
  return ntlmUsers_;
}

void ProxyServer::Serve() {
  while (!stopping_) {
    pollfd p{listener_.get(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // The thread owns fd and closes it once Connection returns. Finished threads stay in
    // connections_ until the destructor joins them.
    connections_.emplace_back([this, fd] {
      Connection(fd);
      ::close(fd);
    });
  }
}

// Serves several requests on one connection, as an authentication handshake needs. pending keeps
// bytes that arrived beyond the current request, so the next one is not lost. A request ends at
// its blank line; no body is expected.
void ProxyServer::Connection(int fd) {
  std::string pending;
  char buf[4096];
  while (!stopping_) {
    const auto end = pending.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (pending.size() > 65536) return;
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, 100);
      if (ready < 0) return;
      if (ready == 0) continue;  // the client may send its next request later
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      pending.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    const std::string request = pending.substr(0, end + 4);
    pending.erase(0, end + 4);
    if (!Answer(fd, request)) return;
  }
}

// Returning true keeps the connection open for the next request. No login state is kept: each
// request is judged by its own Proxy-Authorization header.
bool ProxyServer::Answer(int fd, const std::string& request) {
  const std::string authorization = Header(request, "Proxy-Authorization");
  auto challenge = [&](const std::string& offer) {
    {
      // Every 407 counts. An NTLM client that starts without a header is counted twice, once for
      // the bare offer and once for the reply to its type 1 message, before its type 3 message
      // gets through.
      std::lock_guard guard(lock_);
      ++challenged_;
    }
    Send(fd, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: " + offer +
                 "\r\nContent-Length: 0\r\n\r\n");
    return true;
  };
  // A missing header reads as "", which cannot equal the expected value, so a first request
  // without credentials is challenged.
  if (scheme_ == Scheme::kBasic && authorization != "Basic " + Base64(user_ + ":" + password_)) {
    return challenge("Basic realm=\"norva\"");
  }
  if (scheme_ == Scheme::kNtlm) {
    const std::string message = authorization.rfind("NTLM ", 0) == 0 ? FromBase64(authorization.substr(5)) : "";
    // 12 bytes hold the signature and the type number. Anything shorter or different leaves type
    // at 0 and gets the bare "NTLM" offer, which starts the handshake again.
    const bool ntlm = message.size() >= 12 && message.compare(0, 8, std::string("NTLMSSP\0", 8)) == 0;
    const std::uint32_t type = ntlm ? Little(message, 8, 4) : 0;
    if (type == 1) return challenge("NTLM " + Base64(NtlmChallenge()));
    if (type != 3 || message.size() < 48) return challenge("NTLM");
    // The user name: UTF-16LE (the challenge asked for Unicode), ASCII kept.
    const std::uint32_t length = Little(message, 36, 2), offset = Little(message, 40, 4);
    std::string name;
    for (std::uint32_t i = 0; i + 1 < length && offset + i + 1 < message.size(); i += 2) name += message[offset + i];
    // This guard ends with the enclosing block, before lock_ is taken again for served_.
    std::lock_guard guard(lock_);
    ntlmUsers_.push_back(name);
  }
  std::istringstream line(request.substr(0, request.find("\r\n")));
  std::string method, target;
  line >> method >> target;
  // An absolute address: its path below the folder.
  const auto scheme = target.find("://");
  const auto slash = scheme == std::string::npos ? std::string::npos : target.find('/', scheme + 3);
  const std::string path = slash == std::string::npos ? "" : target.substr(slash + 1);
  const std::filesystem::path file = root_ / path;
  std::error_code ec;
  if (path.empty() || path.find("..") != std::string::npos || !std::filesystem::is_regular_file(file, ec)) {
    Send(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    return true;
  }
  {
    std::lock_guard guard(lock_);
    // Holds the full address as requested, and only for files that were found; challenged requests
    // and 404s are left out.
    served_.push_back(target);
  }
  const std::string body = ReadFile(file);
  Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  return true;
}

}  // namespace platform::testing
