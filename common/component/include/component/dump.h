// The task-settings dump: what a component received, one value per line,
// written when it takes new parameters and before each object it checks.
#pragma once

#include <string>

#include "component/records.h"
#include "platform/logging.h"

namespace component::dump {

// Where the lines go. enabled() is asked before each line, and nothing of a
// line is formatted when it answers false.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool enabled() const = 0;
  virtual void line(const std::string& text) = 0;
};

// The lines go to the named logger at `level`.
class LoggerSink : public Sink {
 public:
  LoggerSink(int level, const char* logger_name);
  bool enabled() const override;
  void line(const std::string& text) override;

 private:
  int level_;
  logging::logger log_;
};

// The mission's pointers, then the record by its kind (size 56, 84 or 92;
// other kinds only the mission lines).
void DumpMission(Sink& sink, const ADTASK::CTaskMission& mission);
// One rule or object context.
void DumpObject(Sink& sink, const CLTASK::CObjectToScan& object);

inline void DumpMission(int level, const char* logger_name, const ADTASK::CTaskMission& mission) {
  LoggerSink sink(level, logger_name);
  DumpMission(sink, mission);
}
inline void DumpObject(int level, const char* logger_name, const CLTASK::CObjectToScan& object) {
  LoggerSink sink(level, logger_name);
  if (sink.enabled()) DumpObject(sink, object);
}

}  // namespace component::dump
