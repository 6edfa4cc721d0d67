// The logging library every process writes its trace through.
//
//   logging::logger log = logging::log_manager::default_manager().get_logger("blgate");
//   if (logging::log_manager::enabled_ && log.enabled(500))
//     log.stream(500) << "Controller::Start: " << "connected to " << name;
//
// or, with the level tested first and the "Class::Method: text" form built in:
//
//   NORVA_LOG(log, 200, "Controller::Start", "CoInitializeEx failed: 0x" << std::hex << hr);
//
// Levels: 100 the most severe failures, 200 errors, 300 and 400 warnings and
// notable steps, 500 progress and detail. A stream opened at 600 or above
// writes nothing. Underneath, 100 is FATAL, 200 ERROR, 300 WARN, 400 INFO and
// 500 DEBUG (a level between two of these counts as the less severe one), so a
// configured threshold hides every less severe message.
//
// Configuration (configurator::configure) is a log4cplus properties text, one
// "key=value" a line, keys beginning with "log4cplus.". Before any
// configuration, and after "log4cplus.rootLogger=OFF", nothing is written.
// Besides the log4cplus level names, levels may be written as CRITICAL,
// WARNING (and the lower-case forms) or as the numbers 100..500. In values,
// ${norva.process} stands for this process's name and ${norva.pid} for its
// id; other ${NAME} are taken from the environment. The appender
// "norva::RollingFileAppender" is log4cplus's rolling file appender without
// its 200 KB lower bound on MaxFileSize (bytes; 0 means never roll). A trace
// into a folder, rolled at 50 KB, for every sub-system at DEBUG:
//
//   log4cplus.rootLogger=DEBUG, trace
//   log4cplus.appender.trace=norva::RollingFileAppender
//   log4cplus.appender.trace.File=/var/lib/norva/Logs/${norva.process}.${norva.pid}.log
//   log4cplus.appender.trace.CreateDirs=true
//   log4cplus.appender.trace.MaxFileSize=51200
//   log4cplus.appender.trace.MaxBackupIndex=1
//   log4cplus.appender.trace.layout=log4cplus::PatternLayout
//   log4cplus.appender.trace.layout.ConversionPattern=%D{%Y-%m-%d %H:%M:%S.%q} %t %-5p %c %m%n
//
// Only some sub-systems (logger names): "log4cplus.rootLogger=OFF, trace" and
// one "log4cplus.logger.<name>=DEBUG" line per sub-system to trace.
#pragma once

#include <atomic>
#include <iosfwd>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>

namespace logging {

// The product's levels.
namespace levels {
inline constexpr int critical = 100;
inline constexpr int error = 200;
inline constexpr int warning = 300;
inline constexpr int notice = 400;
inline constexpr int detail = 500;
inline constexpr int none = 600;  // a stream at this level or above writes nothing
}  // namespace levels

// The syslog priority of a level: 2 critical, 3 error, 4 warning, 5 notice,
// 7 the detail levels.
int SyslogPriority(int level);
// Whether standard error is the systemd journal's stream for this process
// (JOURNAL_STREAM names its device and inode).
bool StandardErrorIsJournal();
// "<N>" (the priority of `level`, sd-daemon style) for a line this process
// writes on standard error when that is the journal's stream, else "". The
// console appender's layout "norva::SyslogPrefixLayout" (a PatternLayout)
// puts it in front of every line by itself.
std::string StandardErrorPrefix(int level);

namespace detail {
struct logger_impl;
}

class logger;

// A message being built. Whatever is inserted goes to a narrow buffer that is
// written as one line when the stream is destroyed. Wide texts are written
// as UTF-8.
class log_stream {
 public:
  log_stream(log_stream&& other) noexcept;
  log_stream& operator=(log_stream&&) = delete;
  log_stream(const log_stream&) = delete;
  log_stream& operator=(const log_stream&) = delete;
  ~log_stream();

  int level() const { return level_; }
  // False when nothing inserted will be written (level 600 or above, or
  // the level is not enabled).
  bool active() const { return os_ != nullptr; }

  template <class T>
    requires requires(std::ostream& os, const T& v) { os << v; }
  log_stream& operator<<(const T& value) {
    if (os_) *os_ << value;
    return *this;
  }
  log_stream& operator<<(const wchar_t* text);  // null is written as ""
  log_stream& operator<<(wchar_t* text) { return *this << static_cast<const wchar_t*>(text); }
  log_stream& operator<<(const std::wstring& text) { return *this << std::wstring_view(text); }
  log_stream& operator<<(std::wstring_view text);
  log_stream& operator<<(wchar_t c) { return *this << std::wstring_view(&c, 1); }
  log_stream& operator<<(std::ostream& (*manip)(std::ostream&)) {
    if (os_) manip(*os_);
    return *this;
  }
  log_stream& operator<<(std::ios_base& (*manip)(std::ios_base&)) {
    if (os_) manip(*os_);
    return *this;
  }

 private:
  friend class logger;
  log_stream(const detail::logger_impl* impl, int level);

  const detail::logger_impl* impl_;
  int level_;
  std::unique_ptr<std::ostringstream> buffer_;
  std::ostream* os_ = nullptr;
};

// A named logger: a cheap handle, copyable, valid for the life of the process.
class logger {
 public:
  // A logger that writes nothing.
  logger() = default;

  bool enabled(int level) const;
  log_stream stream(int level) const;
  // Writes one message at `level` when enabled.
  void write(int level, std::string_view text) const;
  std::string name() const;

  friend bool operator==(const logger& a, const logger& b) { return a.impl_ == b.impl_; }

 private:
  friend class log_manager;
  friend class log_stream;
  explicit logger(const detail::logger_impl* impl) : impl_(impl) {}
  const detail::logger_impl* impl_ = nullptr;
};

class log_manager {
 public:
  static log_manager& default_manager();

  // The logger of that name; every call with the same name gives the same
  // logger, also when threads race on the first lookup.
  logger get_logger(std::string_view name);
  logger get_logger(std::wstring_view name);
  logger get_logger(const char* name) { return get_logger(std::string_view(name ? name : "")); }
  logger get_logger(const wchar_t* name) { return get_logger(std::wstring_view(name ? name : L"")); }

  // The global switch: when false, message sites build nothing.
  static inline std::atomic<bool> enabled_{true};

  log_manager(const log_manager&) = delete;
  log_manager& operator=(const log_manager&) = delete;

 private:
  log_manager();
  ~log_manager();
  struct state;
  std::unique_ptr<state> state_;
};

class configurator {
 public:
  static configurator& default_configurator();

  // Replaces the whole configuration by `text` (see the top of this file).
  // A text that is not a configuration (a line without "=", a key outside
  // "log4cplus.") leaves the current configuration in place and returns
  // false, with the reason in `error` when given.
  bool configure(std::string_view text, std::string* error = nullptr);
  bool configure(std::wstring_view text, std::string* error = nullptr);
  bool configure(const char* text, std::string* error = nullptr) {
    return configure(std::string_view(text ? text : ""), error);
  }
  bool configure(const wchar_t* text, std::string* error = nullptr) {
    return configure(std::wstring_view(text ? text : L""), error);
  }

  // Back to the unconfigured state: nothing is written.
  void reset();

  // The name ${norva.process} stands for; defaults to the program's name.
  void set_process_name(std::string name);

  configurator(const configurator&) = delete;
  configurator& operator=(const configurator&) = delete;

 private:
  configurator() = default;
};

}  // namespace logging

// Writes "<where>: <parts>" at `level` when logging is on and the level is
// enabled; nothing is evaluated otherwise. `parts` is a chain of insertions:
//   NORVA_LOG(log, 500, "Director::Start", "manager " << name << " started");
#define NORVA_LOG(logger_expr, level_expr, where, ...)                                       \
  do {                                                                                     \
    if (::logging::log_manager::enabled_.load(std::memory_order_relaxed)) {                \
      const ::logging::logger& norva_log_l_ = (logger_expr);                               \
      const int norva_log_v_ = (level_expr);                                               \
      if (norva_log_l_.enabled(norva_log_v_)) {                                            \
        norva_log_l_.stream(norva_log_v_) << where << ": " << __VA_ARGS__;                 \
      }                                                                                    \
    }                                                                                      \
  } while (0)

// The same without the "<where>: " prefix.
#define NORVA_LOG_TEXT(logger_expr, level_expr, ...)                                         \
  do {                                                                                     \
    if (::logging::log_manager::enabled_.load(std::memory_order_relaxed)) {                \
      const ::logging::logger& norva_log_l_ = (logger_expr);                               \
      const int norva_log_v_ = (level_expr);                                               \
      if (norva_log_l_.enabled(norva_log_v_)) {                                            \
        norva_log_l_.stream(norva_log_v_) << __VA_ARGS__;                                  \
      }                                                                                    \
    }                                                                                      \
  } while (0)
