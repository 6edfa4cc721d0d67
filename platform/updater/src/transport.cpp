#include "transport.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <type_traits>

#include "files.h"
#include "platform/text.h"
#include "platform/updater/index.h"

namespace VRUPD::detail {

namespace {

constexpr std::size_t kChunk = 64 * 1024;
// The body of an answer that is not the file (an error page, a redirect) is
// read and dropped up to this size; a larger one ends the transfer.
constexpr std::size_t kMaxDroppedBody = 64 * 1024;

// An open descriptor that closes itself.
using Fd = Folder;

std::vector<std::string> Segments(const std::wstring& relative) { return SplitPath(platform::text::ToUtf8(relative)); }

// ---- folders -----------------------------------------------------------------

class FolderTransport final : public Transport {
 public:
  FolderTransport(std::string root, CancelQuery cancel) : root_(std::move(root)), cancel_(std::move(cancel)) {}

  FetchResult Fetch(const std::wstring& relative, std::uint64_t maxSize, Sink& sink) override {
    if (relative.empty() || !IsRelativePath(relative)) return {kLogicError, "a bad path on the source"};
    const std::vector<std::string> parts = Segments(relative);
    // The source's own folder may be a link (an administrator named it);
    // nothing below it is followed.
    auto dir = std::make_unique<Fd>(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir->get() < 0) {
      const int error = errno;
      const std::string what = "cannot open " + root_ + ": " + std::strerror(error);
      if (error == ENOENT || error == ENOTDIR) return {kSourceFolderMissing, what};
      if (error == EACCES || error == EPERM) return {kNoPermission, what};
      return {kSourceUnreachable, what};
    }
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      const int next = ::openat(dir->get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) return Failure(relative, errno);
      dir = std::make_unique<Fd>(next);
    }
    const Fd file(::openat(dir->get(), parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) return Failure(relative, errno);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return Failure(relative, errno);
    if (!S_ISREG(st.st_mode)) return {kDownloadError, Name(relative) + " is not a regular file"};
    if (static_cast<std::uint64_t>(st.st_size) > maxSize) {
      return {kDownloadError, Name(relative) + " is larger than expected", true};
    }
    std::uint64_t total = 0;
    std::vector<char> buf(kChunk);
    while (true) {
      if (cancel_ && cancel_()) return {kCancelled, "cancelled"};
      const ssize_t n = ::read(file.get(), buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return {kFileOperationFailed, "cannot read " + Name(relative) + ": " + std::strerror(errno)};
      }
      if (n == 0) break;
      total += static_cast<std::uint64_t>(n);
      if (total > maxSize) return {kDownloadError, Name(relative) + " is larger than expected", true};
      if (!sink.Write(buf.data(), static_cast<std::size_t>(n))) return {kFileOperationFailed, "refused by the sink"};
    }
    return {};
  }

 private:
  std::string Name(const std::wstring& relative) const { return root_ + "/" + platform::text::ToUtf8(relative); }

  FetchResult Failure(const std::wstring& relative, int error) const {
    if (error == ENOENT) return {kFileNotOnSource, Name(relative) + " does not exist"};
    if (error == ELOOP || error == ENOTDIR) return {kDownloadError, Name(relative) + ": a link or not a folder"};
    if (error == EACCES || error == EPERM) return {kNoPermission, Name(relative) + ": " + std::strerror(error)};
    return {kFileOperationFailed, Name(relative) + ": " + std::strerror(error)};
  }

  std::string root_;
  CancelQuery cancel_;
};

// ---- HTTP(S) -----------------------------------------------------------------

// libcurl, loaded on the first download over HTTP(S). A process links it
// only for the update tasks, and libcurl brings some thirty libraries of its
// own (TLS, Kerberos, LDAP, SSH and others) that take about 4 MB of every
// process that links it, scanning workers included; loaded here, they cost
// only a process that downloads.
struct CurlLibrary {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_reset) easy_reset = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_easy_escape) easy_escape = nullptr;
  decltype(&::curl_free) free = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  std::string error;  // why it could not be loaded; empty once loaded
};

// The library, loaded and initialised once; it stays loaded for the life of
// the process (libcurl does not support being unloaded).
const CurlLibrary& Curl() {
  static const CurlLibrary library = [] {
    CurlLibrary l;
    void* handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = ::dlerror();
      l.error = std::string("cannot load libcurl: ") + (why ? why : "unknown error");
      return l;
    }
    bool complete = true;
    auto bind = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(handle, name));
      complete = complete && fn != nullptr;
    };
    bind(l.global_init, "curl_global_init");
    bind(l.easy_init, "curl_easy_init");
    bind(l.easy_cleanup, "curl_easy_cleanup");
    bind(l.easy_reset, "curl_easy_reset");
    bind(l.easy_setopt, "curl_easy_setopt");
    bind(l.easy_perform, "curl_easy_perform");
    bind(l.easy_getinfo, "curl_easy_getinfo");
    bind(l.easy_strerror, "curl_easy_strerror");
    bind(l.easy_escape, "curl_easy_escape");
    bind(l.free, "curl_free");
    bind(l.url, "curl_url");
    bind(l.url_set, "curl_url_set");
    bind(l.url_get, "curl_url_get");
    bind(l.url_cleanup, "curl_url_cleanup");
    if (!complete) {
      l.error = "cannot load libcurl: a function is missing";
    } else if (l.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      l.error = "cannot initialise libcurl";
    }
    return l;
  }();
  return library;
}

struct UrlParts {
  std::string scheme, host, port;
};

bool SplitUrl(const std::string& url, UrlParts& out) {
  CURLU* u = Curl().url();
  if (!u) return false;
  bool ok = Curl().url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  auto part = [&](CURLUPart which, std::string& into, unsigned flags) {
    char* p = nullptr;
    if (ok && Curl().url_get(u, which, &p, flags) == CURLUE_OK && p) {
      into = p;
      Curl().free(p);
    } else {
      ok = false;
    }
  };
  part(CURLUPART_SCHEME, out.scheme, 0);
  part(CURLUPART_HOST, out.host, 0);
  part(CURLUPART_PORT, out.port, CURLU_DEFAULT_PORT);
  Curl().url_cleanup(u);
  for (char& c : out.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ok;
}

class HttpTransport final : public Transport {
 public:
  HttpTransport(std::string base, UrlParts origin, const UpdaterConfiguration& config, bool useProxy,
                CancelQuery cancel)
      : base_(std::move(base)), origin_(std::move(origin)), config_(config), useProxy_(useProxy),
        cancel_(std::move(cancel)) {}

  FetchResult Fetch(const std::wstring& relative, std::uint64_t maxSize, Sink& sink) override {
    if (relative.empty() || !IsRelativePath(relative)) return {kLogicError, "a bad path on the source"};
    std::unique_ptr<CURL, decltype(Curl().easy_cleanup)> curl(Curl().easy_init(), Curl().easy_cleanup);
    if (!curl) return {kDownloadError, "cannot start a transfer"};
    std::string url = base_;
    for (const std::string& segment : Segments(relative)) {
      char* escaped = Curl().easy_escape(curl.get(), segment.c_str(), static_cast<int>(segment.size()));
      if (!escaped) return {kDownloadError, "cannot form an address"};
      if (url.back() != '/') url += '/';
      url += escaped;
      Curl().free(escaped);
    }
    for (std::uint32_t redirects = 0;; ++redirects) {
      const std::string shown = Displayable(url);
      Transfer t{this, &sink, maxSize};
      const FetchResult r = Perform(curl.get(), url, t);
      if (r.code != kSuccess) return r;
      long status = 0;
      Curl().easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
      if (status >= 200 && status < 300) return {};
      if (status >= 300 && status < 400) {
        char* location = nullptr;
        Curl().easy_getinfo(curl.get(), CURLINFO_REDIRECT_URL, &location);
        if (!location) return {kDownloadError, shown + ": a redirect without a location"};
        const std::string next = location;
        UrlParts parts;
        if (!SplitUrl(next, parts) || parts.scheme != origin_.scheme || parts.host != origin_.host ||
            parts.port != origin_.port) {
          return {kDownloadError, shown + ": redirect to another host refused: " + Displayable(next).substr(0, 200)};
        }
        if (redirects + 1 > config_.maxRedirects) return {kDownloadError, shown + ": too many redirects"};
        url = next;
        continue;
      }
      if (status == 404 || status == 410) return {kFileNotOnSource, shown + ": not on the source"};
      if (status == 401 || status == 403) return {kSourceAuthorisation, shown + ": HTTP " + std::to_string(status)};
      if (status == 407) return {kProxyAuthorisation, shown + ": HTTP 407"};
      return {kDownloadError, shown + ": HTTP " + std::to_string(status)};
    }
  }

 private:
  struct Transfer {
    HttpTransport* self;
    Sink* sink;
    std::uint64_t maxSize;
    std::uint64_t received = 0;
    std::size_t dropped = 0;
    bool tooLarge = false;
    bool sinkRefused = false;
    bool cancelled = false;
    bool stalled = false;
    curl_off_t lastNow = -1;
    std::chrono::steady_clock::time_point lastChange = std::chrono::steady_clock::now();
    CURL* curl = nullptr;
  };

  static std::size_t OnData(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    long status = 0;
    Curl().easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status >= 300) {
      t.dropped += n;
      return t.dropped > kMaxDroppedBody ? 0 : n;
    }
    if (t.received + n > t.maxSize) {
      t.tooLarge = true;
      return 0;
    }
    t.received += n;
    if (!t.sink->Write(data, n)) {
      t.sinkRefused = true;
      return 0;
    }
    return n;
  }

  static int OnProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto& t = *static_cast<Transfer*>(user);
    if (t.self->cancel_ && t.self->cancel_()) {
      t.cancelled = true;
      return 1;
    }
    const auto now = std::chrono::steady_clock::now();
    if (dlnow + ulnow != t.lastNow) {
      t.lastNow = dlnow + ulnow;
      t.lastChange = now;
    } else if (now - t.lastChange >= std::chrono::seconds(std::max<std::uint32_t>(1, t.self->config_.connectionTimeout))) {
      t.stalled = true;
      return 1;
    }
    return 0;
  }

  FetchResult Perform(CURL* curl, const std::string& url, Transfer& t) {
    const CurlLibrary& api = Curl();
    t.curl = curl;
    char error[CURL_ERROR_SIZE] = {};
    api.easy_reset(curl);
    api.easy_setopt(curl, CURLOPT_URL, url.c_str());
    api.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    api.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    api.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    api.easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    api.easy_setopt(curl, CURLOPT_WRITEFUNCTION, &HttpTransport::OnData);
    api.easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    api.easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    api.easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &HttpTransport::OnProgress);
    api.easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    api.easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(std::max<std::uint32_t>(1, config_.connectionTimeout)));
    api.easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t.maxSize));
    api.easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, nullptr);
    std::string proxy, user, password, noproxy;
    const ProxySettings& p = config_.proxy;
    if (!useProxy_) {
      api.easy_setopt(curl, CURLOPT_PROXY, "");
    } else if (!p.address.empty()) {
      proxy = platform::text::ToUtf8(p.address);
      api.easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
      if (p.port != 0) api.easy_setopt(curl, CURLOPT_PROXYPORT, static_cast<long>(p.port));
    } else if (!p.autoDetect) {
      api.easy_setopt(curl, CURLOPT_PROXY, "");
    }  // else: the proxy of the environment, as libcurl reads it
    if (useProxy_) {
      unsigned long methods = 0;
      bool asItself = false;
      for (int m : p.authMethods) {
        if (m == kAuthBasic) methods |= CURLAUTH_BASIC;
        if (m == kAuthNtlmWithCredentials) methods |= CURLAUTH_NTLM;
        if (m == kAuthNtlm) asItself = true;
      }
      if (methods != 0 && !p.credentials.userName.empty()) {
        user = platform::text::ToUtf8(p.credentials.userName);
        password = platform::text::ToUtf8(p.credentials.password);
        api.easy_setopt(curl, CURLOPT_PROXYAUTH, methods);
        api.easy_setopt(curl, CURLOPT_PROXYUSERNAME, user.c_str());
        api.easy_setopt(curl, CURLOPT_PROXYPASSWORD, password.c_str());
      } else if (asItself) {
        // No user name and no password: NTLM with empty credentials.
        api.easy_setopt(curl, CURLOPT_PROXYAUTH, static_cast<unsigned long>(CURLAUTH_NTLM));
        api.easy_setopt(curl, CURLOPT_PROXYUSERNAME, "");
        api.easy_setopt(curl, CURLOPT_PROXYPASSWORD, "");
      }
      if (p.bypassLocalAddresses) {
        noproxy = "localhost,127.0.0.1,::1";
        api.easy_setopt(curl, CURLOPT_NOPROXY, noproxy.c_str());
      }
    }
    const CURLcode rc = api.easy_perform(curl);
    if (!password.empty()) {
      std::fill(password.begin(), password.end(), '\0');
    }
    if (rc == CURLE_OK) return {};
    const std::string shown = Displayable(url);
    const std::string what = shown + ": " + (error[0] ? error : api.easy_strerror(rc));
    if (t.cancelled) return {kCancelled, "cancelled"};
    if (t.stalled) return {kTimeout, shown + ": no data for " + std::to_string(config_.connectionTimeout) + " s"};
    if (t.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) return {kDownloadError, shown + ": larger than expected", true};
    if (t.sinkRefused) return {kFileOperationFailed, shown + ": cannot store what was received"};
    switch (rc) {
      case CURLE_COULDNT_RESOLVE_HOST:
        return {kNameResolution, what};
      case CURLE_COULDNT_RESOLVE_PROXY:
        return {kProxyNameResolution, what};
      case CURLE_COULDNT_CONNECT:
        return {useProxy_ && !proxy.empty() ? kProxyUnreachable : kSourceUnreachable, what};
      case CURLE_OPERATION_TIMEDOUT:
        return {kTimeout, what};
      case CURLE_PARTIAL_FILE:
      case CURLE_RECV_ERROR:
      case CURLE_GOT_NOTHING:
        return {kConnectionClosed, what};
      case CURLE_UNSUPPORTED_PROTOCOL:
        return {kDownloadError, shown + ": redirect or address of an unsupported kind"};
      default:
        return {kDownloadError, what};
    }
  }

  const std::string base_;
  const UrlParts origin_;
  const UpdaterConfiguration& config_;
  const bool useProxy_;
  CancelQuery cancel_;
};

bool StartsWith(const std::wstring& s, const wchar_t* prefix) {
  return s.compare(0, std::wcslen(prefix), prefix) == 0;
}

template <class S>
S WithoutUserInfo(const S& url) {
  const auto scheme = url.find(typename S::value_type('/'));
  if (scheme == S::npos || scheme < 2 || url[scheme - 1] != ':' || scheme + 1 >= url.size() || url[scheme + 1] != '/') {
    return url;
  }
  const auto start = scheme + 2;
  const auto end = url.find(typename S::value_type('/'), start);
  const auto at = url.rfind(typename S::value_type('@'), end == S::npos ? S::npos : end);
  if (at == S::npos || at < start) return url;
  return url.substr(0, start) + url.substr(at + 1);
}

}  // namespace

std::wstring Displayable(const std::wstring& url) { return WithoutUserInfo(url); }
std::string Displayable(const std::string& url) { return WithoutUserInfo(url); }

std::unique_ptr<Transport> OpenTransport(const Path& url, const UpdaterConfiguration& config, bool useProxy,
                                         CancelQuery cancel, FetchResult& error) {
  std::string text;
  try {
    text = platform::text::ToUtf8(url);
  } catch (const platform::text::ConversionError&) {
    error = {kBadProductConfiguration, "a source that is not text"};
    return nullptr;
  }
  std::wstring lower;
  for (wchar_t c : url.substr(0, 8)) lower += static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  if (StartsWith(lower, L"http://") || StartsWith(lower, L"https://")) {
    if (!Curl().error.empty()) {
      error = {kDownloadError, Curl().error};
      return nullptr;
    }
    UrlParts origin;
    if (!SplitUrl(text, origin)) {
      error = {kBadProductConfiguration, "not an address: " + Displayable(text)};
      return nullptr;
    }
    return std::make_unique<HttpTransport>(text, origin, config, useProxy, std::move(cancel));
  }
  if (StartsWith(lower, L"file://")) text = text.substr(7);
  if (text.empty() || text[0] != '/' || text.find('\0') != std::string::npos) {
    error = {kBadProductConfiguration, "a source that is neither an http(s) address nor an absolute folder: " + text};
    return nullptr;
  }
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return std::make_unique<FolderTransport>(text, std::move(cancel));
}

}  // namespace VRUPD::detail
