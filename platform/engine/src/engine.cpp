#include "platform/engine/engine.h"

#include <clamav.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include "platform/fd.h"
#include "platform/io.h"
#include "platform/logging.h"

namespace platform::engine {
namespace fs = std::filesystem;

namespace {

// The engine's own trace.
logging::logger& Log() {
  static logging::logger log = logging::log_manager::default_manager().get_logger("Brenn");
  return log;
}

// The engine's messages of the current thread are collected while bases load,
// so that a load error can say what the engine found wrong.
thread_local std::string* t_messages = nullptr;

// The signature file the current thread has the engine load now.
thread_local const char* t_loading = nullptr;

}  // namespace
}  // namespace platform::engine

// The engine counts the lines of every signature file it loads one character
// at a time. In a process with threads (a worker has them before main) each
// of those reads takes the stream's lock, which doubles the time a large base
// takes to load. The streams the engine opens on the signature file this
// thread loads are this thread's alone and closed before the load returns,
// so they read without locking; every other stream is left as it is.
extern "C" FILE* fopen64(const char* path, const char* mode) {
  using Open = FILE* (*)(const char*, const char*);
  static const auto next = reinterpret_cast<Open>(::dlsym(RTLD_NEXT, "fopen64"));
  if (!next) {
    errno = ENOSYS;
    return nullptr;
  }
  FILE* file = next(path, mode);
  const char* loading = platform::engine::t_loading;
  if (file && loading && path && std::strcmp(path, loading) == 0) ::__fsetlocking(file, FSETLOCKING_BYCALLER);
  return file;
}

namespace platform::engine {

int TraceLogLevel(int engineLevel) {
  switch (engineLevel) {
    case 0:
    case 100: return 0;
    case 200: return 100;
    case 300: return 200;
    case 400: return 300;
    case 500: return 400;
    default: return 500;
  }
}

namespace {

// No exception may leave a callback into the engine's C code: a message that
// cannot be built or logged is dropped.
void OnEngineMessage(enum cl_msg severity, const char* fullmsg, const char* msg, void*) noexcept try {
  std::string text = msg ? msg : (fullmsg ? fullmsg : "");
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (t_messages && severity >= CL_MSG_WARN) {
    if (!t_messages->empty()) *t_messages += "; ";
    *t_messages += text;
  }
  // The engine's error, warning and verbose messages are its trace levels
  // 300, 400 and 600.
  const int trace = severity == CL_MSG_ERROR ? 300 : severity == CL_MSG_WARN ? 400 : 600;
  NORVA_LOG(Log(), TraceLogLevel(trace), "engine", text);
} catch (...) {
}

std::mutex temporaryLock;
fs::path temporaryFolder;

void InitOnce() {
  static std::once_flag once;
  static cl_error_t result = CL_SUCCESS;
  std::call_once(once, [] {
    cl_set_clcb_msg(OnEngineMessage);
    result = cl_init(CL_INIT_DEFAULT);
  });
  if (result != CL_SUCCESS)
    throw EngineError(status::kGenFailure, result, {}, std::string("cannot initialise the engine: ") + cl_strerror(result));
}

Status StatusFromErrno(int error) {
  switch (error) {
    case ENOENT: return status::kFileNotFound;
    case ENOTDIR: return status::kPathNotFound;
    case EACCES:
    case EPERM: return status::kAccessDenied;
    case ENOMEM: return status::kNotEnoughMemory;
    case EMFILE:
    case ENFILE: return status::kTooManyOpenFiles;
    case ENAMETOOLONG: return status::kFilenameExceedRange;
    default: return status::kReadFault;
  }
}

std::int64_t ModifiedTime(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return 0;
  return static_cast<std::int64_t>(st.st_mtime);
}

// What a load passes to the engine's progress callbacks. The caller's callback
// may throw, but no exception may cross the engine's C code: the first one is
// kept here, later progress is not reported, and the load fails with it once
// the engine returns.
struct LoadContext {
  const Engine::ProgressCallback* progress = nullptr;
  std::string failure;
  bool failed = false;
};

cl_error_t OnLoadProgress(size_t total, size_t done, void* context) noexcept {
  auto* load = static_cast<LoadContext*>(context);
  if (!load || load->failed) return CL_BREAK;
  try {
    if (load->progress && *load->progress) (*load->progress)(done, total);
    return CL_SUCCESS;
  } catch (const std::exception& e) {
    load->failed = true;
    try {
      load->failure = e.what();
    } catch (...) {
    }
  } catch (...) {
    load->failed = true;
  }
  return CL_BREAK;
}

// Throws the failure of the load's progress callback, if it had one.
void ThrowIfProgressFailed(const LoadContext& load, const fs::path& folder) {
  if (!load.failed) return;
  throw EngineError(status::kGenFailure, 0, {},
                    "the load of the bases of " + folder.string() + " was stopped: the progress callback failed: " +
                        (load.failure.empty() ? std::string("unknown error") : load.failure));
}

}  // namespace

// What a scan passes to the engine's callbacks.
struct ScanContext {
  std::chrono::steady_clock::time_point deadline{};
  bool has_deadline = false;
  bool timed_out = false;
  std::uint64_t size = 0;
};

namespace {

// Called before each object, outer and inner: the scan's own time limit is
// checked between the objects of an archive.
cl_error_t OnPreCache(int, const char*, void* context) {
  auto* scan = static_cast<ScanContext*>(context);
  if (scan && scan->has_deadline && std::chrono::steady_clock::now() >= scan->deadline) {
    scan->timed_out = true;
    return CL_BREAK;
  }
  return CL_CLEAN;
}

cl_scan_options NativeOptions(const ScanOptions& options) {
  cl_scan_options native{};
  if (options.archives) native.parse |= CL_SCAN_PARSE_ARCHIVE;
  if (options.mail) native.parse |= CL_SCAN_PARSE_MAIL;
  if (options.packed) native.parse |= CL_SCAN_PARSE_PE | CL_SCAN_PARSE_ELF;
  if (options.documents)
    native.parse |= CL_SCAN_PARSE_OLE2 | CL_SCAN_PARSE_PDF | CL_SCAN_PARSE_HTML | CL_SCAN_PARSE_XMLDOCS |
                    CL_SCAN_PARSE_HWP3 | CL_SCAN_PARSE_SWF | CL_SCAN_PARSE_ONENOTE;
  if (options.heuristics) native.general |= CL_SCAN_GENERAL_HEURISTICS;
  // Without this the engine calls an object whose scan a limit cut short
  // clean; with it, such an object is named, and reported as not scanned.
  native.heuristic |= CL_SCAN_HEURISTIC_EXCEEDS_MAX;
  return native;
}

// Files up to this size are read into memory before the scan.
constexpr std::uint64_t kReadWholeLimit = 4u << 20;
// Of a thread's read buffer, this much stays in memory between files; the
// rest is given back after each file that used it.
constexpr std::size_t kKeptReadBuffer = 256u << 10;

// A thread's buffer for reading whole files: the address range is reserved
// once, so no file costs a mapping of its own, but only the first
// kKeptReadBuffer bytes stay resident between files. A thread that once read
// a large file then does not keep the memory for it, and the worker's memory
// at many threads stays what the files being scanned at the time take.
class ReadBuffer {
 public:
  ReadBuffer() {
    void* p =
        ::mmap(nullptr, kReadWholeLimit, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p != MAP_FAILED) data_ = static_cast<char*>(p);
  }
  ~ReadBuffer() {
    if (data_) ::munmap(data_, kReadWholeLimit);
  }
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;

  char* data() const { return data_; }

  // After a file of `used` bytes: gives back the pages beyond the kept part.
  void Release(std::size_t used) const {
    if (data_ && used > kKeptReadBuffer) ::madvise(data_ + kKeptReadBuffer, used - kKeptReadBuffer, MADV_DONTNEED);
  }

 private:
  char* data_ = nullptr;
};

// The engine's name for an object whose scan a limit cut short.
constexpr std::string_view kLimitExceeded = "Heuristics.Limits.Exceeded";

// The engine marks names from databases without its makers' signature with
// ".UNOFFICIAL"; all of this product's bases are such, so the mark says nothing.
std::string ThreatName(const char* virname) {
  static constexpr std::string_view kMark = ".UNOFFICIAL";
  std::string name = virname ? virname : "";
  if (name.size() > kMark.size() && name.compare(name.size() - kMark.size(), kMark.size(), kMark) == 0)
    name.resize(name.size() - kMark.size());
  return name;
}

ScanResult Failed(Verdict verdict, Status status, std::string message, int engine_code = 0) {
  ScanResult result;
  result.verdict = verdict;
  result.status = status;
  result.message = std::move(message);
  result.engine_code = engine_code;
  return result;
}

}  // namespace

struct Engine::Native {
  cl_engine* engine = nullptr;
  ~Native() {
    if (engine) cl_engine_free(engine);
  }
};

EngineError::EngineError(Status status, int engine_code, std::string file, const std::string& what)
    : std::runtime_error(what), status_(status), engine_code_(engine_code), file_(std::move(file)) {}

bool IsSignatureFile(const fs::path& file) {
  static const char* const kExtensions[] = {
      ".cvd", ".cld", ".cud", ".ndb", ".ndu", ".hdb", ".hdu", ".hsb", ".hsu", ".mdb", ".mdu", ".msb",
      ".msu", ".ldb", ".ldu", ".idb", ".cdb", ".crb", ".cat", ".fp",  ".sfp", ".ign", ".ign2", ".pdb",
      ".gdb", ".wdb", ".ftm", ".cbc", ".imp", ".yar", ".yara", ".pwdb"};
  const std::string ext = file.extension().string();
  return std::any_of(std::begin(kExtensions), std::end(kExtensions), [&](const char* e) { return ext == e; });
}

std::vector<fs::path> SignatureFiles(const fs::path& folder) {
  std::error_code ec;
  const fs::file_status st = fs::status(folder, ec);
  if (ec && ec.value() != ENOENT && ec.value() != ENOTDIR)
    throw EngineError(StatusFromErrno(ec.value()), 0, {},
                      "cannot reach the bases folder " + folder.string() + ": " + ec.message());
  if (!fs::exists(st))
    throw EngineError(status::kPathNotFound, 0, {}, "bases folder " + folder.string() + " does not exist");
  if (!fs::is_directory(st))
    throw EngineError(status::kPathNotFound, 0, {}, "bases folder " + folder.string() + " is not a folder");
  std::vector<fs::path> files;
  fs::directory_iterator it(folder, ec);
  if (ec)
    throw EngineError(StatusFromErrno(ec.value()), 0, {},
                      "cannot read the bases folder " + folder.string() + ": " + ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    if (it->is_regular_file(type_ec) && IsSignatureFile(it->path())) files.push_back(it->path());
  }
  if (ec)
    throw EngineError(StatusFromErrno(ec.value()), 0, {},
                      "cannot read the bases folder " + folder.string() + ": " + ec.message());
  std::sort(files.begin(), files.end());
  return files;
}

namespace {
// The largest object the engine scans: 2 GiB less one byte.
constexpr std::uint64_t kLargestEngineSize = 0x7FFFFFFF;
}  // namespace

void SetTemporaryFolder(const fs::path& folder) {
  std::lock_guard guard(temporaryLock);
  temporaryFolder = folder;
}

std::shared_ptr<const Engine> Engine::Load(const fs::path& folder, const EngineLimits& limits,
                                           const ProgressCallback& progress) {
  InitOnce();
  const std::vector<fs::path> files = SignatureFiles(folder);
  if (files.empty())
    throw EngineError(status::kFileNotFound, 0, {}, "no signature file in the bases folder " + folder.string());

  std::shared_ptr<Engine> engine(new Engine());
  engine->folder_ = folder;
  engine->native_ = new Native();
  cl_engine* native = cl_engine_new();
  if (!native) throw EngineError(status::kNotEnoughMemory, CL_EMEM, {}, "cannot create an engine");
  engine->native_->engine = native;

  // Sizes left at 0 take the largest the engine scans, not the engine's own
  // defaults (100 MB a file): the size limit of a scan is its own
  // (ScanOptions::size_limit), and a task whose settings set none scans
  // every file the engine can.
  const auto size = [](std::uint64_t wanted) {
    return static_cast<long long>(wanted && wanted < kLargestEngineSize ? wanted : kLargestEngineSize);
  };
  cl_engine_set_num(native, CL_ENGINE_MAX_FILESIZE, size(limits.max_file_size));
  cl_engine_set_num(native, CL_ENGINE_MAX_SCANSIZE, size(limits.max_scan_size));
  if (limits.max_scan_time_ms) cl_engine_set_num(native, CL_ENGINE_MAX_SCANTIME, limits.max_scan_time_ms);
  if (limits.max_recursion) cl_engine_set_num(native, CL_ENGINE_MAX_RECURSION, limits.max_recursion);
  if (limits.max_files) cl_engine_set_num(native, CL_ENGINE_MAX_FILES, limits.max_files);
  // The engine's cache of clean objects does not look at the scan options: an
  // archive found clean by a scan that did not open archives would stay clean
  // for a scan that does. Tasks here scan with options of their own, so no
  // verdict is taken from that cache.
  cl_engine_set_num(native, CL_ENGINE_DISABLE_CACHE, 1);
  {
    std::lock_guard guard(temporaryLock);
    if (!temporaryFolder.empty()) cl_engine_set_str(native, CL_ENGINE_TMPDIR, temporaryFolder.c_str());
  }
  cl_engine_set_clcb_pre_cache(native, OnPreCache);
  LoadContext load;
  load.progress = &progress;
  cl_engine_set_clcb_sigload_progress(native, OnLoadProgress, &load);
  cl_engine_set_clcb_engine_compile_progress(native, OnLoadProgress, &load);

  std::string messages;
  t_messages = &messages;
  struct Reset {
    ~Reset() {
      t_messages = nullptr;
      t_loading = nullptr;
    }
  } reset;

  std::int64_t newest = 0;
  unsigned int signatures = 0;
  for (const fs::path& file : files) {
    // The engine reports an unreadable file as a generic open failure; say why.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      const int error = errno;
      throw EngineError(StatusFromErrno(error), CL_EOPEN, file.string(),
                        "cannot open the signature file " + file.string() + ": " + std::strerror(error));
    }
    ::close(fd);
    messages.clear();
    t_loading = file.c_str();
    const cl_error_t rc = cl_load(file.c_str(), native, &signatures, CL_DB_STDOPT);
    t_loading = nullptr;
    ThrowIfProgressFailed(load, folder);
    if (rc != CL_SUCCESS) {
      const Status st = rc == CL_EMEM ? status::kNotEnoughMemory : status::kInvalidData;
      std::string what = "cannot load the signature file " + file.string() + ": " + cl_strerror(rc);
      if (!messages.empty()) what += " (" + messages + ")";
      throw EngineError(st, rc, file.string(), what);
    }
    newest = std::max(newest, ModifiedTime(file));
  }
  messages.clear();
  const cl_error_t rc = cl_engine_compile(native);
  ThrowIfProgressFailed(load, folder);
  if (rc != CL_SUCCESS) {
    std::string what = "cannot compile the bases of " + folder.string() + ": " + cl_strerror(rc);
    if (!messages.empty()) what += " (" + messages + ")";
    throw EngineError(rc == CL_EMEM ? status::kNotEnoughMemory : status::kInvalidData, rc, {}, what);
  }
  // The progress callback and its context live on the stack only while loading.
  cl_engine_set_clcb_sigload_progress(native, nullptr, nullptr);
  cl_engine_set_clcb_engine_compile_progress(native, nullptr, nullptr);

  int err = 0;
  const long long db_time = cl_engine_get_num(native, CL_ENGINE_DB_TIME, &err);
  if (err == CL_SUCCESS) newest = std::max<std::int64_t>(newest, db_time);
  engine->signatures_ = signatures;
  engine->bases_time_ = newest;
  NORVA_LOG(Log(), logging::levels::notice, "engine",
            "loaded " << signatures << " signatures from " << files.size() << " files in " << folder.string());
  return engine;
}

Engine::~Engine() { delete native_; }

namespace {

ScanResult Finish(int code, const char* virname, std::uint64_t scanned, const ScanContext& context) {
  ScanResult result;
  result.engine_code = code;
  result.bytes_scanned = scanned;
  if (context.timed_out || code == CL_ETIMEOUT) {
    result.verdict = Verdict::kNotScanned;
    result.status = status::kTimeout;
    result.message = "the scan's time limit was reached";
    return result;
  }
  switch (code) {
    case CL_CLEAN:
      result.verdict = Verdict::kClean;
      return result;
    case CL_VIRUS:
      // A file over the engine's largest file size is refused before any
      // scan, as a finding without a name.
      if (!virname) {
        result.verdict = Verdict::kNotScanned;
        result.status = kFileTooLarge;
        result.message = "a limit of the engine was reached: the file is larger than the engine scans";
        return result;
      }
      if (std::string_view(virname).starts_with(kLimitExceeded)) {
        result.verdict = Verdict::kNotScanned;
        const std::string_view limit(virname);
        result.status = limit.find("MaxScanTime") != std::string_view::npos    ? status::kTimeout
                        : limit.find("MaxRecursion") != std::string_view::npos ? kNestingTooDeep
                                                                                : kFileTooLarge;
        result.message = std::string("a limit of the engine was reached: ") + virname;
        return result;
      }
      result.verdict = Verdict::kDetected;
      result.threat = ThreatName(virname);
      return result;
    case CL_EMAXREC:
      result.verdict = Verdict::kNotScanned;
      result.status = kNestingTooDeep;
      break;
    case CL_EMAXSIZE:
    case CL_EMAXFILES:
      result.verdict = Verdict::kNotScanned;
      result.status = kFileTooLarge;
      break;
    case CL_EMEM:
      result.verdict = Verdict::kError;
      result.status = status::kNotEnoughMemory;
      break;
    case CL_EOPEN:
    case CL_EACCES:
      result.verdict = Verdict::kError;
      result.status = status::kAccessDenied;
      break;
    case CL_EREAD:
    case CL_ESEEK:
    case CL_ESTAT:
    case CL_EMAP:
      result.verdict = Verdict::kError;
      result.status = status::kReadFault;
      break;
    default:
      result.verdict = Verdict::kError;
      result.status = status::kGenFailure;
      break;
  }
  result.message = cl_strerror(static_cast<cl_error_t>(code));
  return result;
}

// Runs one scan of `size` bytes: registers it as running, sets its deadline
// and options, and turns the engine's answer into a result. `call` makes the
// engine call with (name, virname, scanned, options, context).
template <typename Call>
ScanResult RunScan(std::uint64_t size, std::string_view name, const ScanOptions& options, Call&& call) {
  ActiveScan active;
  ScanContext context;
  context.size = size;
  if (options.time_limit) {
    context.has_deadline = true;
    context.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.time_limit);
  }
  cl_scan_options native = NativeOptions(options);
  const std::string object_name(name);
  const char* virname = nullptr;
  unsigned long scanned = 0;
  const cl_error_t rc = call(object_name.empty() ? nullptr : object_name.c_str(), &virname, &scanned, &native, &context);
  return Finish(rc, virname, size, context);
}

}  // namespace

ScanResult Engine::ScanFd(int fd, std::string_view name, const ScanOptions& options) const {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Failed(Verdict::kError, StatusFromErrno(errno), std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return Failed(Verdict::kError, status::kNotSupported, "not a regular file");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (options.size_limit && size > options.size_limit)
    return Failed(Verdict::kNotScanned, kFileTooLarge, "larger than the scan's size limit");

  thread_local const ReadBuffer buffer;
  if (size > 0 && size <= kReadWholeLimit && buffer.data()) {
    // Small files are read at once into the thread's buffer: the engine then
    // maps no file of its own, which in a process of many scanning threads
    // saves the address-space changes each such mapping costs.
    // A file that shrank meanwhile is scanned as far as it goes.
    const ssize_t n = platform::io::ReadAllAt(fd, buffer.data(), size, 0);
    if (n < 0) {
      const int error = errno;
      buffer.Release(size);
      return Failed(Verdict::kError, StatusFromErrno(error), std::strerror(error));
    }
    const auto done = static_cast<std::size_t>(n);
    ScanResult result = ScanMemory(buffer.data(), done, name, options);
    buffer.Release(done);
    return result;
  }
  return RunScan(size, name, options, [&](const char* n, const char** virname, unsigned long* scanned,
                                         cl_scan_options* native, ScanContext* context) {
    return cl_scandesc_callback(fd, n, virname, scanned, native_->engine, native, context);
  });
}

ScanResult Engine::ScanPath(const std::string& path, const ScanOptions& options) const {
  // Look before opening: opening a device can have effects of its own (a tape
  // rewinds), and opening a FIFO for reading blocks until a writer comes.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Failed(Verdict::kError, StatusFromErrno(errno), std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return Failed(Verdict::kError, status::kNotSupported, "not a regular file");
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return Failed(Verdict::kError, StatusFromErrno(errno), std::strerror(errno));
  return ScanFd(fd.get(), path, options);  // checks the opened object again
}

ScanResult Engine::ScanMemory(const void* data, std::size_t size, std::string_view name,
                              const ScanOptions& options) const {
  if (!data && size) return Failed(Verdict::kError, status::kInvalidParameter, "no data");
  if (options.size_limit && size > options.size_limit)
    return Failed(Verdict::kNotScanned, kFileTooLarge, "larger than the scan's size limit");
  static const char kEmpty = 0;
  cl_fmap_t* map = cl_fmap_open_memory(size ? data : &kEmpty, size);
  if (!map) return Failed(Verdict::kError, status::kNotEnoughMemory, "cannot map the data");

  ScanResult result = RunScan(size, name, options, [&](const char* n, const char** virname, unsigned long* scanned,
                                                        cl_scan_options* native, ScanContext* context) {
    return cl_scanmap_callback(map, n, virname, scanned, native_->engine, native, context);
  });
  cl_fmap_close(map);
  return result;
}

// The running scans form one list, oldest first.
namespace {
std::mutex g_active_lock;
ActiveScan* g_active_head = nullptr;
ActiveScan* g_active_tail = nullptr;
std::size_t g_active_count = 0;
}  // namespace

ActiveScan::ActiveScan() : started_(std::chrono::steady_clock::now()) {
  std::lock_guard guard(g_active_lock);
  prev_ = g_active_tail;
  if (g_active_tail) g_active_tail->next_ = this;
  else g_active_head = this;
  g_active_tail = this;
  ++g_active_count;
}

ActiveScan::~ActiveScan() {
  std::lock_guard guard(g_active_lock);
  if (prev_) prev_->next_ = next_;
  else g_active_head = next_;
  if (next_) next_->prev_ = prev_;
  else g_active_tail = prev_;
  --g_active_count;
}

std::chrono::steady_clock::duration ActiveScan::LongestRunning() {
  std::lock_guard guard(g_active_lock);
  if (!g_active_head) return {};
  return std::chrono::steady_clock::now() - g_active_head->started_;
}

std::size_t ActiveScan::Count() {
  std::lock_guard guard(g_active_lock);
  return g_active_count;
}

}  // namespace platform::engine
