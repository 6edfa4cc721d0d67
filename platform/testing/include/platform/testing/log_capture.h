// Test support: this process's log written to a private file while the object
// lives, every level, one "<logger> <message>" a line (or the layout given),
// and read back whole.
// A test that uses it links platform_logging.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "platform/testing/temp_dir.h"
#include "platform/logging.h"

namespace platform::testing {

class LogCapture {
 public:
  // `pattern` is the log4cplus layout of a line.
  explicit LogCapture(const std::string& pattern = "%c %m%n") {
    logging::configurator::default_configurator().configure(
        "log4cplus.rootLogger=DEBUG, f\n"
        "log4cplus.appender.f=log4cplus::FileAppender\n"
        "log4cplus.appender.f.File=" + file_ + "\n"
        "log4cplus.appender.f.ImmediateFlush=true\n"
        "log4cplus.appender.f.layout=log4cplus::PatternLayout\n"
        "log4cplus.appender.f.layout.ConversionPattern=" + pattern + "\n");
  }
  ~LogCapture() { logging::configurator::default_configurator().reset(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const {
    std::ifstream in(file_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  TempDir dir_{"log"};
  std::string file_ = dir_.File("trace.log");
};

}  // namespace platform::testing
