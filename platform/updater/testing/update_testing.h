// Test support for updates: key pairs and signatures made at run time, a
// mirror (a folder in the layout of a source with a signed index) and an
// HTTP server on 127.0.0.1 that serves a folder and can misbehave on purpose.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/fd.h"

namespace platform::testing {

// A signing key: Ed25519, or RSA (signatures with PSS and SHA-256).
class UpdateKey {
 public:
  explicit UpdateKey(bool rsa = false);
  ~UpdateKey();
  UpdateKey(const UpdateKey&) = delete;
  UpdateKey& operator=(const UpdateKey&) = delete;

  std::string PublicPem() const;
  std::string Sign(const std::string& data) const;

 private:
  void* key_;  // EVP_PKEY
};

// A file of a mirror's index.
struct MirrorFile {
  std::string component = "KDB";
  std::string name;
  std::string path = "bases";           // its folder on the source
  std::string local = "%BaseFolder%";   // where it is installed
  std::string content;
  int kind = 0;
  std::string extra;  // further attributes, written as they are
};

// Writes `files` under `folder` ("<path>/<name>") with the index and its
// signature in "index/"; a `date` ("YYYYMMDDhhmm") dates the index. Returns
// the index text.
std::string WriteMirror(const std::filesystem::path& folder, const std::vector<MirrorFile>& files,
                        const UpdateKey& key, const std::string& date = {});
// The index text of `files` (sizes and digests from their contents), dated
// by `date` unless it is empty.
std::string IndexText(const std::vector<MirrorFile>& files, const std::string& date = {});
void WriteFile(const std::filesystem::path& path, const std::string& content);
std::string ReadFile(const std::filesystem::path& path);
std::string Sha256Hex(const std::string& data);

// An HTTP/1.1 server on 127.0.0.1 (ephemeral port) serving the files of a
// folder, one connection at a time on its own thread, each answer closing
// its connection. Behaviours are set per path (the request's path without
// the leading "/").
class HttpServer {
 public:
  enum class Behaviour {
    kNormal,
    kStall,         // headers and half of the body, then nothing until the server stops
    kTruncate,      // a Content-Length of the whole file, half the body, then the connection closes
    kRedirect,      // 302 to `location`
    kLongerBody,    // the body followed by as many bytes again, no Content-Length
    kHugeLength,    // a Content-Length of 1 TiB, then the body
    kNotFound,
  };

  explicit HttpServer(std::filesystem::path root);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  void Set(const std::string& path, Behaviour behaviour, std::string location = {});
  // The paths requested so far, in order.
  std::vector<std::string> Requests() const;

 private:
  void Serve();
  void Answer(int fd);

  std::filesystem::path root_;
  std::uint16_t port_ = 0;  // before the listener, which sets it
  platform::UniqueFd listener_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex lock_;
  std::map<std::string, std::pair<Behaviour, std::string>> behaviours_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// An HTTP proxy on 127.0.0.1 (ephemeral port) that answers requests for any
// address (the source's host need not exist) with the files of a folder,
// once the client has authenticated with the scheme the proxy demands
// (407 and Proxy-Authenticate until then). Basic: the user and password
// given. NTLM: the handshake on one connection; the user name of the
// client's last message is kept, its response is not checked. Connections
// stay open for further requests, each on a thread of its own.
class ProxyServer {
 public:
  enum class Scheme { kNone, kBasic, kNtlm };

  ProxyServer(std::filesystem::path root, Scheme scheme, std::string user = {}, std::string password = {});
  ~ProxyServer();
  ProxyServer(const ProxyServer&) = delete;
  ProxyServer& operator=(const ProxyServer&) = delete;

  std::uint16_t port() const { return port_; }
  // The addresses answered with a file, in order.
  std::vector<std::string> Served() const;
  // The requests refused with 407.
  int Challenged() const;
  // The user names the NTLM clients authenticated as.
  std::vector<std::string> NtlmUsers() const;

 private:
  void Serve();
  void Connection(int fd);
  // The answer to one request with its headers; false closes the connection.
  bool Answer(int fd, const std::string& request);

  std::filesystem::path root_;
  const Scheme scheme_;
  const std::string user_, password_;
  std::uint16_t port_ = 0;  // before the listener, which sets it
  platform::UniqueFd listener_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex lock_;
  std::vector<std::string> served_;
  int challenged_ = 0;
  std::vector<std::string> ntlmUsers_;
  std::vector<std::thread> connections_;
  std::thread thread_;
};

}  // namespace platform::testing
