// The logging library on log4cplus.
#include "platform/logging.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <log4cplus/configurator.h>
#include <log4cplus/fileappender.h>
#include <log4cplus/helpers/property.h>
#include <log4cplus/hierarchy.h>
#include <log4cplus/layout.h>
#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>
#include <log4cplus/loglevel.h>
#include <log4cplus/spi/factory.h>
#include <log4cplus/spi/loggingevent.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>

#include "platform/identity.h"
#include "platform/text.h"

namespace logging {

namespace detail {
struct logger_impl {
  explicit logger_impl(log4cplus::Logger l) : log(std::move(l)) {}
  log4cplus::Logger log;
};
}  // namespace detail

int SyslogPriority(int level) {
  if (level <= levels::critical) return 2;  // LOG_CRIT
  if (level <= levels::error) return 3;     // LOG_ERR
  if (level <= levels::warning) return 4;   // LOG_WARNING
  if (level <= levels::notice) return 5;    // LOG_NOTICE
  return 7;                                 // LOG_DEBUG
}

bool StandardErrorIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (!stream) return false;
  unsigned long long device = 0, inode = 0;
  char end = 0;
  if (std::sscanf(stream, "%llu:%llu%c", &device, &inode, &end) != 2) return false;
  struct stat st {};
  return ::fstat(STDERR_FILENO, &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

std::string StandardErrorPrefix(int level) {
  return StandardErrorIsJournal() ? "<" + std::to_string(SyslogPriority(level)) + ">" : std::string();
}

namespace {

// 100 FATAL, 200 ERROR, 300 WARN, 400 INFO, 500 DEBUG; in between counts as
// the less severe neighbour. Only called for levels below 600.
log4cplus::LogLevel MapLevel(int level) {
  if (level <= levels::critical) return log4cplus::FATAL_LOG_LEVEL;
  if (level <= levels::error) return log4cplus::ERROR_LOG_LEVEL;
  if (level <= levels::warning) return log4cplus::WARN_LOG_LEVEL;
  if (level <= levels::notice) return log4cplus::INFO_LOG_LEVEL;
  return log4cplus::DEBUG_LOG_LEVEL;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Level names a configuration may use besides log4cplus's own.
log4cplus::LogLevel ProductLevelFromString(const log4cplus::tstring& text) {
  const std::string s = Upper(text);
  if (s == "CRITICAL" || s == "100") return log4cplus::FATAL_LOG_LEVEL;
  if (s == "ERROR" || s == "200") return log4cplus::ERROR_LOG_LEVEL;
  if (s == "WARNING" || s == "WARN" || s == "300") return log4cplus::WARN_LOG_LEVEL;
  if (s == "INFO" || s == "400") return log4cplus::INFO_LOG_LEVEL;
  if (s == "DEBUG" || s == "500") return log4cplus::DEBUG_LOG_LEVEL;
  if (s == "FATAL") return log4cplus::FATAL_LOG_LEVEL;
  if (s == "TRACE") return log4cplus::TRACE_LOG_LEVEL;
  if (s == "OFF") return log4cplus::OFF_LOG_LEVEL;
  if (s == "ALL") return log4cplus::ALL_LOG_LEVEL;
  return log4cplus::NOT_SET_LOG_LEVEL;
}

// Makes `name` a file only its owner may read or write, before log4cplus
// opens it (by name, with the process's umask): a new file is created with
// mode 0600, and one that is there already and this process's user owns
// loses every right of its group and of others. Trace files name the files
// every user opens. A name that is a symbolic link is left alone (the file
// it names is not this product's); whatever fails here is log4cplus's to
// report when it opens the file.
void MakeOwnerOnly(const std::string& name, bool createDirs) {
  if (name.empty()) return;
  if (createDirs) {
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(name).parent_path(), ignored);
  }
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == platform::identity::ProcessUid() &&
      (st.st_mode & 077) != 0) {
    (void)::fchmod(fd, st.st_mode & 0700);
  }
  ::close(fd);
}

// log4cplus's rolling file appender without the 200 KB lower bound (the
// product rolls its trace files at sizes from 1 KB up), whose files only
// their owner may read: at the first open, at each roll and at a reopen.
class RollingFileAppender : public log4cplus::RollingFileAppender {
 public:
  explicit RollingFileAppender(const log4cplus::helpers::Properties& props)
      : log4cplus::RollingFileAppender(OwnerOnlyFile(WithoutMaxFileSize(props))) {
    long size = 0;
    const log4cplus::tstring text = props.getProperty("MaxFileSize");
    if (!text.empty()) {
      std::size_t used = 0;
      try {
        size = std::stol(text, &used);
      } catch (...) {
        size = 0;
      }
      const std::string unit = Upper(text.substr(used));
      if (unit == "KB") size *= 1024;
      if (unit == "MB") size *= 1024 * 1024;
    }
    // 0 or less: never roll.
    maxFileSize = size > 0 ? size : std::numeric_limits<long>::max();
  }

 protected:
  // A roll and a reopen after a failed write open the file again by name.
  void open(std::ios_base::openmode mode) override {
    MakeOwnerOnly(filename, createDirs);
    log4cplus::RollingFileAppender::open(mode);
  }

 private:
  // The first open is the base class's own, in its constructor: the file is
  // made ready before it.
  static const log4cplus::helpers::Properties& OwnerOnlyFile(const log4cplus::helpers::Properties& props) {
    bool createDirs = false;
    props.getBool(createDirs, LOG4CPLUS_TEXT("CreateDirs"));
    MakeOwnerOnly(props.getProperty(LOG4CPLUS_TEXT("File")), createDirs);
    return props;
  }

  // log4cplus's own reading of the size warns on standard error about a size
  // under its bound, in every program that traces (the utility's output
  // included): it gets none, and the size is read above.
  static log4cplus::helpers::Properties WithoutMaxFileSize(const log4cplus::helpers::Properties& props) {
    log4cplus::helpers::Properties copy(props);
    copy.removeProperty(LOG4CPLUS_TEXT("MaxFileSize"));
    return copy;
  }
};

// The pattern layout with the syslog priority of each line in front ("<3>"
// for an error, sd-daemon style) when standard error is the journal's
// stream, so that journald files each line under its priority; without the
// journal (a terminal, a file) the lines stay as the pattern makes them.
class SyslogPrefixLayout : public log4cplus::PatternLayout {
 public:
  explicit SyslogPrefixLayout(const log4cplus::helpers::Properties& props)
      : log4cplus::PatternLayout(props), journal_(StandardErrorIsJournal()) {}
  void formatAndAppend(log4cplus::tostream& output, const log4cplus::spi::InternalLoggingEvent& event) override {
    if (journal_) output << '<' << SyslogPriorityOf(event.getLogLevel()) << '>';
    log4cplus::PatternLayout::formatAndAppend(output, event);
  }

 private:
  static int SyslogPriorityOf(log4cplus::LogLevel level) {
    if (level >= log4cplus::FATAL_LOG_LEVEL) return SyslogPriority(levels::critical);
    if (level >= log4cplus::ERROR_LOG_LEVEL) return SyslogPriority(levels::error);
    if (level >= log4cplus::WARN_LOG_LEVEL) return SyslogPriority(levels::warning);
    if (level >= log4cplus::INFO_LOG_LEVEL) return SyslogPriority(levels::notice);
    return SyslogPriority(levels::detail);
  }
  bool journal_;
};

void ResetToSilent() {
  log4cplus::Hierarchy& h = log4cplus::Logger::getDefaultHierarchy();
  h.resetConfiguration();
  h.getRoot().setLogLevel(log4cplus::OFF_LOG_LEVEL);
}

struct LibraryInit {
  LibraryInit() {
    log4cplus::initialize();
    // A component library loaded into a process carries a copy of this
    // library of its own, over the process's one log4cplus: that copy finds
    // the appender registered already and leaves the process's logging as
    // it is configured.
    if (log4cplus::spi::getAppenderFactoryRegistry().exists("norva::RollingFileAppender")) return;
    log4cplus::getLogLevelManager().pushFromStringMethod(&ProductLevelFromString);
    log4cplus::spi::getAppenderFactoryRegistry().put(
        std::unique_ptr<log4cplus::spi::AppenderFactory>(
            new log4cplus::spi::FactoryTempl<RollingFileAppender, log4cplus::spi::AppenderFactory>(
                "norva::RollingFileAppender")));
    log4cplus::spi::getLayoutFactoryRegistry().put(std::unique_ptr<log4cplus::spi::LayoutFactory>(
        new log4cplus::spi::FactoryTempl<SyslogPrefixLayout, log4cplus::spi::LayoutFactory>(
            "norva::SyslogPrefixLayout")));
    // log4cplus reports what configure() cannot see (a trace file that
    // cannot be opened, an unknown appender class) once, on stderr.
    ResetToSilent();
  }
};

void EnsureLibrary() {
  static LibraryInit* init = new LibraryInit;  // lives to process exit
  (void)init;
}

std::mutex g_config_mutex;
std::string g_process_name;  // guarded by g_config_mutex; empty: the program's name

std::string ProcessName() {
  if (!g_process_name.empty()) return g_process_name;
  return program_invocation_short_name ? program_invocation_short_name : "norva";
}

void ReplaceAll(std::string& s, std::string_view what, std::string_view with) {
  for (std::size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size()))
    s.replace(pos, what.size(), with);
}

std::string Trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// Checks that every line is a comment, blank, or "log4cplus.<key>=<value>".
bool Validate(std::string_view text, std::string& error) {
  std::size_t line_no = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    ++line_no;
    const std::string line = Trim(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line[0] == '#' || line[0] == '!') continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) {
      error = "logging configuration line " + std::to_string(line_no) + " has no \"=\": " + line;
      return false;
    }
    const std::string key = Trim(std::string_view(line).substr(0, eq));
    if (key.rfind("log4cplus.", 0) != 0) {
      error = "logging configuration line " + std::to_string(line_no) + ": unknown key \"" + key + "\"";
      return false;
    }
    if (key == "log4cplus.rootLogger" || key.rfind("log4cplus.logger.", 0) == 0) {
      const std::string value = Trim(std::string_view(line).substr(eq + 1));
      const std::string level = Trim(std::string_view(value).substr(0, value.find(',')));
      if (!level.empty() && Upper(level) != "INHERIT" &&
          log4cplus::getLogLevelManager().fromString(level) == log4cplus::NOT_SET_LOG_LEVEL) {
        error = "logging configuration line " + std::to_string(line_no) + ": unknown level \"" + level + "\"";
        return false;
      }
    }
  }
  return true;
}

}  // namespace

// ---- log_stream ----

log_stream::log_stream(const detail::logger_impl* impl, int level) : impl_(impl), level_(level) {
  if (logger(impl_).enabled(level_)) {
    buffer_ = std::make_unique<std::ostringstream>();
    os_ = buffer_.get();
  }
}

log_stream::log_stream(log_stream&& other) noexcept
    : impl_(other.impl_), level_(other.level_), buffer_(std::move(other.buffer_)), os_(other.os_) {
  other.os_ = nullptr;
}

log_stream::~log_stream() {
  if (!os_) return;
  try {
    std::string text = buffer_->str();
    if (!text.empty()) impl_->log.log(MapLevel(level_), text);
  } catch (...) {
    // A message that cannot be written is dropped; logging never throws.
  }
}

log_stream& log_stream::operator<<(const wchar_t* text) {
  if (os_ && text) *os_ << platform::text::ToUtf8(text, platform::text::Unconvertible::kReplaceEach);
  return *this;
}

log_stream& log_stream::operator<<(std::wstring_view text) {
  if (os_) *os_ << platform::text::ToUtf8(text, platform::text::Unconvertible::kReplaceEach);
  return *this;
}

// ---- logger ----

bool logger::enabled(int level) const {
  if (!impl_ || level >= levels::none) return false;
  try {
    return impl_->log.isEnabledFor(MapLevel(level));
  } catch (...) {
    return false;
  }
}

log_stream logger::stream(int level) const { return log_stream(impl_, level); }

void logger::write(int level, std::string_view text) const {
  if (!enabled(level)) return;
  try {
    impl_->log.log(MapLevel(level), std::string(text));
  } catch (...) {
  }
}

std::string logger::name() const { return impl_ ? impl_->log.getName() : std::string(); }

// ---- log_manager ----

struct log_manager::state {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<detail::logger_impl>, std::less<>> loggers;
};

log_manager::log_manager() : state_(std::make_unique<state>()) { EnsureLibrary(); }
log_manager::~log_manager() = default;

log_manager& log_manager::default_manager() {
  // Never destroyed: loggers stay usable while other statics are torn down.
  static log_manager* manager = new log_manager;
  return *manager;
}

logger log_manager::get_logger(std::string_view name) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  auto it = state_->loggers.find(name);
  if (it == state_->loggers.end()) {
    auto impl = std::make_unique<detail::logger_impl>(log4cplus::Logger::getInstance(std::string(name)));
    it = state_->loggers.emplace(std::string(name), std::move(impl)).first;
  }
  return logger(it->second.get());
}

logger log_manager::get_logger(std::wstring_view name) {
  return get_logger(platform::text::ToUtf8(name, platform::text::Unconvertible::kReplaceEach));
}

// ---- configurator ----

configurator& configurator::default_configurator() {
  static configurator* c = new configurator;
  return *c;
}

bool configurator::configure(std::string_view text, std::string* error) {
  EnsureLibrary();
  std::string reason;
  if (!Validate(text, reason)) {
    if (error) *error = reason;
    return false;
  }
  std::lock_guard<std::mutex> lock(g_config_mutex);
  std::string expanded(text);
  ReplaceAll(expanded, "${norva.process}", ProcessName());
  ReplaceAll(expanded, "${norva.pid}", std::to_string(static_cast<long long>(::getpid())));
  try {
    std::istringstream in(expanded);
    log4cplus::helpers::Properties props(in);
    log4cplus::Hierarchy& h = log4cplus::Logger::getDefaultHierarchy();
    h.resetConfiguration();
    // Without a rootLogger line the root stays off, as when unconfigured.
    h.getRoot().setLogLevel(log4cplus::OFF_LOG_LEVEL);
    log4cplus::PropertyConfigurator config(props, h);
    config.configure();
  } catch (const std::exception& e) {
    ResetToSilent();
    if (error) *error = std::string("logging configuration failed: ") + e.what();
    return false;
  }
  return true;
}

bool configurator::configure(std::wstring_view text, std::string* error) {
  return configure(std::string_view(platform::text::ToUtf8(text, platform::text::Unconvertible::kReplaceEach)), error);
}

void configurator::reset() {
  EnsureLibrary();
  std::lock_guard<std::mutex> lock(g_config_mutex);
  ResetToSilent();
}

void configurator::set_process_name(std::string name) {
  std::lock_guard<std::mutex> lock(g_config_mutex);
  g_process_name = std::move(name);
}

}  // namespace logging
