#include "platform/updater/updater.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "files.h"
#include "platform/io.h"
#include "platform/text.h"
#include "platform/updater/index.h"
#include "transport.h"

namespace VRUPD {

namespace {

using detail::Folder;
using platform::text::FromUtf8;
using platform::text::ToUtf8;

constexpr std::size_t kMaxSignatureSize = 64 * 1024;
constexpr std::size_t kMaxKeySize = 64 * 1024;

void Trace(Log& log, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Trace(Log& log, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  log.trace(format, args);
  va_end(args);
}

std::string U8(const std::wstring& s) {
  try {
    return ToUtf8(s);
  } catch (const platform::text::ConversionError&) {
    return "?";
  }
}

bool InList(const std::vector<NoCaseString>& list, const NoCaseString& value) {
  for (const auto& item : list) {
    if (NoCaseEqual(item, value)) return true;
  }
  return false;
}

// A file passes a list in use when it names no value of the list's kind, or
// one of the list's values.
bool Passes(const std::vector<NoCaseString>& fileValues, bool inUse, const std::vector<NoCaseString>& allowed) {
  if (!inUse || fileValues.empty()) return true;
  for (const auto& v : fileValues) {
    if (InList(allowed, v)) return true;
  }
  return false;
}

bool Selected(const IndexFile& f, const Filter& filter) {
  if (filter.componentsInUse && !InList(filter.components, f.entry.component)) return false;
  std::vector<NoCaseString> osNames;
  for (const auto& os : filter.os) osNames.push_back(os.name);
  return Passes(f.instructionSets, filter.instructionSetsInUse, filter.instructionSets) &&
         Passes(f.os, filter.osTextsInUse, filter.osTexts) && Passes(f.os, filter.osInUse, osNames) &&
         Passes(f.applications, filter.applicationsInUse, filter.applications) &&
         Passes(f.codes, filter.codesInUse, filter.codes);
}

std::string StripSlashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Writes a downloaded file into the download folder, hashing as it goes and
// refusing more bytes than the index names.
class FileSink final : public detail::Sink {
 public:
  FileSink(int fd, std::uint64_t expected, std::function<void(std::size_t)> progress)
      : fd_(fd), expected_(expected), progress_(std::move(progress)), ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    if (ctx_) EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
  }

  bool Write(const char* data, std::size_t size) override {
    if (!ctx_ || received_ + size > expected_) return false;
    received_ += size;
    if (EVP_DigestUpdate(ctx_.get(), data, size) != 1) return false;
    if (!platform::io::WriteAll(fd_, data, size)) return false;
    progress_(size);
    return true;
  }

  std::uint64_t received() const { return received_; }
  std::string Digest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!ctx_ || EVP_DigestFinal_ex(ctx_.get(), digest, &size) != 1) return {};
    return detail::Hex(digest, size);
  }

 private:
  int fd_;
  std::uint64_t expected_;
  std::uint64_t received_ = 0;
  std::function<void(std::size_t)> progress_;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

class StringSink final : public detail::Sink {
 public:
  bool Write(const char* data, std::size_t size) override {
    text.append(data, size);
    return true;
  }
  std::string text;
};

// Codes about the source as a whole rather than one of its files.
bool IsSourceCode(int code) {
  return code == kSourceUnreachable || code == kSourceFolderMissing || code == kNameResolution || code == kSourceAuthorisation ||
         code == kProxyAuthorisation || code == kProxyUnreachable || code == kProxyNameResolution ||
         code == kFtpAuthorisation;
}

// One run: the state shared by its steps.
class Run {
 public:
  Run(DownloadProgress& progress, CallbackInterface& callbacks, JournalInterface& journal, Log& log,
      std::uint64_t& bytes)
      : progress_(progress), callbacks_(callbacks), journal_(journal), log_(log), bytes_(bytes),
        config_(callbacks.updaterConfiguration()) {}

  int Execute() {
    journal_.publishMessage(kMsgTaskStarted, {}, {});
    retranslate_ = (config_.retranslateBases || config_.retranslateModules) &&
                   !(config_.updateBases || config_.updateModules);
    if (!config_.updateBases && !config_.updateModules && !retranslate_) {
      Trace(log_, "updater: nothing requested");
      return kNothingRequested;
    }
    int error = 0;
    if (!detail::ReadSmallFile(U8(config_.updatePublicKeyFile), kMaxKeySize, key_, error)) {
      Fail(error == ENOENT ? kUpdateKeyMissing : kBadProductConfiguration, config_.updatePublicKeyFile,
           "cannot read the update public key " + U8(config_.updatePublicKeyFile) + ": " + std::strerror(error));
      return kBadProductConfiguration;
    }
    std::vector<Source> sources;
    // Default sources that stand for none are named (with where they are
    // set) only to a run that has no other source: one that names a source
    // has them as its fallback, and their setting is nothing it needs.
    bool unsetNamed = false;
    for (const Source& s : config_.sourceList.sources()) {
      if (s.kind != kSourceDefault && s.kind != kSourceAdminServer) unsetNamed = true;
    }
    for (const Source& s : config_.sourceList.sources()) {
      if (s.kind == kSourceDefault) {
        for (const Path& url : config_.defaultSources) sources.push_back(Source{kSourceDefault, url, s.useProxy, s.diffsPath});
        if (config_.defaultSources.empty() && !config_.defaultSourcesSetting.empty() && !unsetNamed) {
          // Named once, in the order of the sources, so that the last source
          // the run tells of is the last one it meant to try.
          sources.push_back(Source{kSourceDefault, {}, s.useProxy, s.diffsPath});
          unsetNamed = true;
        }
      } else if (s.kind == kSourceAdminServer) {
        // No administration server serves this product.
        journal_.publishMessage(kAdminServerUnreachable, {}, {});
        Trace(log_, "updater: no administration server");
      } else {
        sources.push_back(s);
      }
    }
    int last = kNoValidSource;
    for (const Source& source : sources) {
      if (Cancelled()) return kCancelled;
      if (source.kind == kSourceDefault && source.url.empty()) {
        // The default sources stand for none: say where they are set.
        Fail(kNoValidSource, config_.defaultSourcesSetting, "no default update source is set");
        continue;
      }
      if (!callbacks_.checkSourceAllowed(source)) continue;
      const int code = FromSource(source);
      if (code == kSuccess || code == kUpToDate || code == kRetranslationOnly || code == kCancelled) return code;
      if (!tryNext_) return code;
      last = code;
    }
    if (sources.empty()) Trace(log_, "updater: no source configured");
    return last;
  }

 private:
  bool Cancelled() { return progress_.checkCancel(); }

  void Fail(int code, const std::wstring& about, const std::string& text) {
    journal_.publishMessage(code, about, {});
    Trace(log_, "updater: %s", text.c_str());
  }

  // A file of the current source as the journal names it: the source's
  // address or folder and the file's path on it.
  std::wstring OnSource(const std::wstring& path) const {
    if (shown_.empty() || shown_.back() == L'/') return shown_ + path;
    return shown_ + L"/" + path;
  }

  // kSuccess, or the code that ended the run; tryNext_ tells whether another
  // source may do better.
  int FromSource(const Source& source) {
    tryNext_ = true;
    detail::FetchResult opened;
    auto transport = detail::OpenTransport(source.url, config_, source.useProxy, [this] { return Cancelled(); }, opened);
    const std::wstring shown = detail::Displayable(source.url);
    shown_ = shown;
    if (!transport) {
      Fail(opened.code, shown, opened.text);
      return opened.code;
    }
    journal_.publishMessage(kMsgSourceSelected, shown, {});
    Trace(log_, "updater: source %s", U8(shown).c_str());
    const FileInfo indexInfo = callbacks_.primaryIndex();
    const std::wstring indexPath =
        indexInfo.relativeUrlPath.empty() ? indexInfo.fileName : indexInfo.relativeUrlPath + L"/" + indexInfo.fileName;
    StringSink indexText, signature;
    for (auto [path, sink, max] : {std::tuple{indexPath, &indexText, config_.maxIndexSize},
                                   std::tuple{indexPath + L".sig", &signature, std::uint64_t{kMaxSignatureSize}}}) {
      const detail::FetchResult r = transport->Fetch(path, max, *sink);
      if (r.code == kCancelled) return kCancelled;
      if (r.code != kSuccess) {
        Fail(r.code, IsSourceCode(r.code) ? shown : OnSource(path), r.text);
        return r.code;
      }
    }
    try {
      if (!VerifySignature(key_, indexText.text, signature.text)) {
        journal_.publishMessage(kIndexNotSigned, OnSource(indexPath), config_.updatePublicKeyFile);
        Trace(log_, "updater: the index of %s is not signed with the update key %s", U8(shown).c_str(),
              U8(config_.updatePublicKeyFile).c_str());
        return kBadSignature;
      }
    } catch (const std::exception& e) {
      tryNext_ = false;
      Fail(kBadProductConfiguration, config_.updatePublicKeyFile,
           std::string(e.what()) + ": " + U8(config_.updatePublicKeyFile));
      return kBadProductConfiguration;
    }
    UpdateIndex index;
    try {
      index = ParseIndex(indexText.text, config_.maxFileSize);
    } catch (const IndexError& e) {
      Fail(kIndexDamaged, OnSource(indexPath), std::string("the index of ") + U8(shown) + " is damaged: " + e.what());
      return kIndexDamaged;
    }
    tryNext_ = false;
    return WithIndex(*transport, index, indexText.text, signature.text, indexInfo);
  }

  Path Expand(const std::wstring& local) {
    const auto close = local.find(L'%', 1);
    const Path folder = StringParser::canonizePath(0, local.substr(0, close + 1), callbacks_);
    if (folder.empty() || folder[0] != L'/' || folder.find(L'%') != Path::npos) return {};
    return local.size() > close + 1 ? folder + local.substr(close + 1) : folder;
  }

  int WithIndex(detail::Transport& transport, const UpdateIndex& index, const std::string& indexText,
                const std::string& signature, const FileInfo& indexInfo) {
    const Filter& filter = retranslate_ ? config_.retranslationFilter : config_.updateFilter;
    const bool bases = retranslate_ ? config_.retranslateBases : config_.updateBases;
    const bool modules = retranslate_ ? config_.retranslateModules : config_.updateModules;
    callbacks_.processIndexDate(index.date);
    FileList files;
    std::vector<std::string> roots;     // the folder each file is installed below
    std::vector<std::string> subpaths;  // and its path below it
    for (const IndexFile& f : index.files) {
      const int kind = f.entry.kind;
      const bool wanted = kind == 1 ? modules : (bases || ((kind == 4 || kind == 5) && modules));
      if (!wanted || !Selected(f, filter)) continue;
      FileEntry e = f.entry;
      std::string root, sub;
      if (retranslate_) {
        root = StripSlashes(U8(config_.retranslationFolder));
        sub = U8(e.relativePath);
        if (root.empty() || root[0] != '/') {
          Trace(log_, "updater: no retranslation folder");
          return kBadProductConfiguration;
        }
      } else {
        const auto close = e.localPath.find(L'%', 1);
        const Path folder = Expand(e.localPath.substr(0, close + 1));
        if (folder.empty()) {
          Trace(log_, "updater: %s left out: no folder for %s", U8(e.fileName).c_str(), U8(e.localPath).c_str());
          continue;
        }
        root = StripSlashes(U8(folder));
        sub = close + 1 < e.localPath.size() ? U8(e.localPath.substr(close + 2)) : std::string();
      }
      e.targetFolder = FromUtf8(sub.empty() ? root : root + "/" + sub);
      int error = 0;
      const Folder target = detail::OpenFolder(root, detail::SplitPath(sub), false, error);
      const std::string digest = target ? detail::FileDigest(target.get(), U8(e.fileName)) : std::string();
      e.download = digest != e.sha256;
      files.push_back(std::move(e));
      roots.push_back(root);
      subpaths.push_back(sub);
    }
    journal_.publishMessage(kMsgDownloadListBuilt, {}, {});
    const int decided = callbacks_.processFilesToDownload(files);
    if (decided != kSuccess) return decided;
    if (Cancelled()) return kCancelled;
    std::uint64_t total = 0;
    for (const FileEntry& e : files) {
      if (e.download) total += e.size;
    }
    bool any = false;
    for (const FileEntry& e : files) any = any || e.download;
    if (!any) {
      Trace(log_, "updater: every file is up to date");
      return kUpToDate;
    }

    // Download into the download folder.
    int error = 0;
    const std::string cacheRoot = StripSlashes(U8(config_.downloadFolder));
    if (cacheRoot.empty() || cacheRoot[0] != '/') {
      Trace(log_, "updater: no download folder");
      return kBadProductConfiguration;
    }
    const Folder cache = detail::OpenFolder(cacheRoot, {}, true, error);
    if (!cache) {
      Fail(kFolderNotCreated, config_.downloadFolder, "cannot create " + cacheRoot + ": " + std::strerror(error));
      return kFolderNotCreated;
    }
    journal_.publishMessage(kMsgDownloadStarted, {}, {});
    std::uint64_t done = 0;
    std::uint32_t percent = 0;
    for (FileEntry& e : files) {
      if (!e.download) continue;
      if (Cancelled()) return kCancelled;
      const int code = Download(transport, cache.get(), e, [&](std::size_t n) {
        done += n;
        bytes_ += n;
        const auto p = static_cast<std::uint32_t>(total ? done * 100 / total : 100);
        if (p != percent) {
          percent = p;
          progress_.updatePercentage(p);
        }
      });
      if (code != kSuccess) return code;
      journal_.publishMessage(kMsgFileDownloaded, e.fileName, e.url);
    }
    if (!callbacks_.processDownloadedFiles(files)) return kLogicError;
    if (Cancelled()) return kCancelled;

    // Install.
    journal_.publishMessage(retranslate_ ? kMsgRetranslationInstallStarted : kMsgUpdateInstallStarted, {}, {});
    for (std::size_t i = 0; i < files.size(); ++i) {
      FileEntry& e = files[i];
      if (!e.download) continue;
      if (!callbacks_.checkInstallAllowed(e, e.targetFolder)) continue;
      const Folder target = detail::OpenFolder(roots[i], detail::SplitPath(subpaths[i]), true, error);
      const std::string name = U8(e.fileName);
      const bool existed = target && ::faccessat(target.get(), name.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0;
      if (!target || !detail::CopyReplace(cache.get(), e.sha256, target.get(), name, error)) {
        Fail(kFileOperationFailed, e.fileName,
             "cannot install " + name + " into " + U8(e.targetFolder) + ": " + std::strerror(error));
        return kFileOperationFailed;
      }
      ::unlinkat(cache.get(), e.sha256.c_str(), 0);
      journal_.publishMessage(existed ? kMsgFileUpdated : kMsgFileInstalled, e.fileName, e.targetFolder);
      if (existed) {
        journal_.fileUpdated(e);
      } else {
        journal_.fileAdded(e);
      }
    }

    // Keep the verified index: with the retranslated files (they form a
    // source), or as the installed update set.
    const std::string indexFolder = U8(indexInfo.relativeUrlPath);
    const std::string indexName = U8(indexInfo.fileName);
    const std::string keepRoot =
        retranslate_ ? StripSlashes(U8(config_.retranslationFolder)) : StripSlashes(U8(callbacks_.productFolder(true)));
    bool kept = false;
    if (!keepRoot.empty() && keepRoot[0] == '/') {
      const Folder keep = detail::OpenFolder(keepRoot, detail::SplitPath(indexFolder), true, error);
      kept = keep && detail::ReplaceFile(keep.get(), indexName + ".sig", signature, error) &&
             detail::ReplaceFile(keep.get(), indexName, indexText, error);
    }
    if (!kept) {
      Trace(log_, "updater: cannot keep the index in %s: %s", keepRoot.c_str(), std::strerror(error));
      if (retranslate_) return kFileOperationFailed;
    }
    if (retranslate_) {
      journal_.publishRetranslationResult(kRetranslationOnly);
      return kRetranslationOnly;
    }
    journal_.publishUpdateResult(kSuccess);
    return kSuccess;
  }

  int Download(detail::Transport& transport, int cache, FileEntry& e, const std::function<void(std::size_t)>& progress) {
    // A complete copy from an earlier run is taken as it is.
    if (detail::FileDigest(cache, e.sha256) == e.sha256) {
      progress(static_cast<std::size_t>(e.size));
      return kSuccess;
    }
    const std::string part = e.sha256 + ".part";
    ::unlinkat(cache, part.c_str(), 0);
    platform::UniqueFd fd(::openat(cache, part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
      Fail(kFileOperationFailed, e.fileName, "cannot create " + part + ": " + std::strerror(errno));
      return kFileOperationFailed;
    }
    FileSink sink(fd.get(), e.size, progress);
    const detail::FetchResult r = transport.Fetch(e.url, e.size, sink);
    const bool closed = fd.Close() == 0;
    auto drop = [&] { ::unlinkat(cache, part.c_str(), 0); };
    if (r.code == kCancelled) {
      drop();
      return kCancelled;
    }
    // A file larger than its entry in the signed index is not the file
    // the index names, as one whose digest differs.
    if (r.code != kSuccess && r.larger) {
      drop();
      Fail(kBadSignature, OnSource(e.url), r.text + ": larger than the index says (" + std::to_string(e.size) + " bytes)");
      return kBadSignature;
    }
    if (r.code != kSuccess) {
      drop();
      Fail(r.code, IsSourceCode(r.code) ? shown_ : OnSource(e.url), r.text);
      return r.code;
    }
    if (!closed) {
      drop();
      Fail(kFileOperationFailed, e.fileName, "cannot write " + part);
      return kFileOperationFailed;
    }
    if (sink.received() != e.size || sink.Digest() != e.sha256) {
      drop();
      Fail(kBadSignature, OnSource(e.url),
           U8(e.url) + ": received " + std::to_string(sink.received()) + " bytes that do not match the index");
      return kBadSignature;
    }
    if (::renameat(cache, part.c_str(), cache, e.sha256.c_str()) != 0) {
      drop();
      Fail(kFileOperationFailed, e.fileName, "cannot keep " + part + ": " + std::strerror(errno));
      return kFileOperationFailed;
    }
    return kSuccess;
  }

  DownloadProgress& progress_;
  CallbackInterface& callbacks_;
  JournalInterface& journal_;
  Log& log_;
  std::uint64_t& bytes_;
  UpdaterConfiguration& config_;
  bool retranslate_ = false;
  bool tryNext_ = true;
  std::wstring shown_;  // the current source as the journal and the trace show it
  std::string key_;
};

}  // namespace

FileInfo CallbackInterface::primaryIndex() {
  return FileInfo{L"upindex.xml", L"index", 2, true, productFolder(true)};
}

Path CallbackInterface::productFolder(bool) { return StringParser::canonizePath(0, L"%DataFolder%", *this); }

std::string Log::makeTraceMessageFromEllipsis(const char* format, std::va_list args) {
  if (!format) return {};
  std::va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, args);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Updater::Updater(DownloadProgress& progress, CallbackInterface& callbacks, JournalInterface& journal, Log& log)
    : progress_(progress), callbacks_(callbacks), journal_(journal), log_(log) {}

int Updater::doUpdate() {
  int code = kLogicError;
  try {
    code = Run(progress_, callbacks_, journal_, log_, progress_.bytes_).Execute();
  } catch (const std::bad_alloc&) {
    code = kLogicError;
  } catch (const platform::text::ConversionError& e) {
    Trace(log_, "updater: %s", e.what());
    code = kLogicError;
  }
  Trace(log_, "updater: finished with %d", code);
  return code;
}

Path StringParser::canonizePath(int order, const Path& path, CallbackInterface& callbacks) {
  const auto& variables = callbacks.updaterConfiguration().pathVariables;
  auto fromConfig = [&](const std::wstring& name, Path& out) {
    for (const auto& [variable, folder] : variables) {
      if (NoCaseEqual(variable, L"%" + name + L"%")) {
        out = folder;
        return true;
      }
    }
    return false;
  };
  Path out;
  std::size_t pos = 0;
  while (pos < path.size()) {
    const std::size_t open = path.find(L'%', pos);
    const std::size_t close = open == Path::npos ? Path::npos : path.find(L'%', open + 1);
    if (close == Path::npos) {
      out += path.substr(pos);
      break;
    }
    out += path.substr(pos, open - pos);
    const std::wstring name = path.substr(open + 1, close - open - 1);
    Path folder;
    const bool found = order == 0 ? (fromConfig(name, folder) || callbacks.expandEnvironmentString(name, folder))
                                  : (callbacks.expandEnvironmentString(name, folder) || fromConfig(name, folder));
    if (found) {
      while (folder.size() > 1 && (folder.back() == L'/' || folder.back() == L'\\')) folder.pop_back();
      out += folder;
    } else {
      out += path.substr(open, close - open + 1);
    }
    pos = close + 1;
  }
  return out;
}

bool FindLocalFile(PathEnvironment& environment, const std::wstring& component, const std::wstring& fileName,
                   Path& out) {
  Path data;
  if (!environment.expand(L"DataFolder", data) || data.empty()) throw enumeration_error("no data folder");
  const std::string root = StripSlashes(U8(data));
  std::string text;
  int error = 0;
  if (!detail::ReadSmallFile(root + "/index/upindex.xml", 64u << 20, text, error)) {
    if (error == ENOENT) return false;
    throw enumeration_error("cannot read the installed update set in " + root + ": " + std::strerror(error));
  }
  UpdateIndex index;
  try {
    index = ParseIndex(text, ~std::uint64_t{0});
  } catch (const IndexError& e) {
    throw enumeration_error(std::string("the installed update set is damaged: ") + e.what());
  }
  for (const IndexFile& f : index.files) {
    if (!NoCaseEqual(f.entry.component, component) || !NoCaseEqual(f.entry.fileName, fileName)) continue;
    const std::wstring& local = f.entry.localPath;
    const auto close = local.find(L'%', 1);
    Path folder;
    if (!environment.expand(local.substr(1, close - 1), folder) || folder.empty()) continue;
    while (folder.size() > 1 && folder.back() == L'/') folder.pop_back();
    const Path path = folder + local.substr(close + 1) + L"/" + f.entry.fileName;
    struct stat st {};
    if (::lstat(U8(path).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      out = path;
      return true;
    }
  }
  return false;
}

}  // namespace VRUPD
