// Command objects: one small value object per command, holding what its
// processor needs, already converted from the option texts. The executor
// visits the object: accept() calls the executor's process() for the object's
// own class, and its 16-bit result becomes the process exit code.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "shell/parsed_command.h"
#include "tarsk/settings/task_settings.h"

namespace shell {

// Ends the building or the run of a command with a result code.
// what(): "shell::execution_error".
class execution_error : public std::runtime_error {
 public:
  explicit execution_error(std::int32_t code) : std::runtime_error("shell::execution_error"), code_(code) {}
  std::int32_t code() const { return code_; }

 private:
  std::int32_t code_;
};

// The root of all processors.
class base_processor {
 public:
  virtual ~base_processor() = default;
};

// A processor of the command class T.
template <class T>
class processor {
 public:
  virtual ~processor() = default;
  virtual std::int16_t process(const T& command) = 0;
};

class command {
 public:
  virtual std::int16_t accept(base_processor& processor) = 0;
  virtual ~command() = default;
};

// accept() for the command class T: the processor's process() of T when it
// has one, else 0.
template <class T>
class base_command : public command {
 public:
  std::int16_t accept(base_processor& p) override {
    if (auto* handler = dynamic_cast<processor<T>*>(&p)) return handler->process(static_cast<const T&>(*this));
    return 0;
  }
};

// ROLLBACK, START, STOP and FBRESET carry nothing.
class rollbackcmd : public base_command<rollbackcmd> {
 public:
  explicit rollbackcmd(const ParsedCommand&) {}
};
class startcmd : public base_command<startcmd> {
 public:
  explicit startcmd(const ParsedCommand&) {}
};
class stopcmd : public base_command<stopcmd> {
 public:
  explicit stopcmd(const ParsedCommand&) {}
};
class fbresetcmd : public base_command<fbresetcmd> {
 public:
  explicit fbresetcmd(const ParsedCommand&) {}
};

// UPDATE: the sources and connection options of the command line as the
// settings of a bases update. The positional arguments are custom sources
// (source type 3, enabled, in the order typed); /CV gives source type 1, /VR
// 2. Neither sources nor /CV or /VR: execution_error -5; sources with /CV or
// /VR: -237. The proxy password is held as typed (its UTF-16 units, two
// little-endian bytes each) until the processor protects it for the service.
class updatecmd : public base_command<updatecmd> {
 public:
  explicit updatecmd(const ParsedCommand& parsed);
  const std::wstring& report_file() const { return report_file_; }
  const std::wstring& alias() const { return alias_; }
  const Tarsk::Settings::UpdateBasesSettings& settings() const { return settings_; }
  int report_encoding() const { return report_encoding_; }

 private:
  std::wstring report_file_;
  std::wstring alias_;
  Tarsk::Settings::UpdateBasesSettings settings_;
  int report_encoding_ = 1;
};

// RTP: action 1 start, 2 stop; target 1 all real-time protection tasks,
// 2 on-access, 3 script-checker.
class rtpcmd : public base_command<rtpcmd> {
 public:
  explicit rtpcmd(const ParsedCommand& parsed);
  int action() const { return action_; }
  int target() const { return target_; }

 private:
  int action_ = 1;
  int target_ = 1;
};

// TASK: action 1 list all tasks, 2 start, 3 stop, 4 pause, 5 resume, 6 state,
// 7 statistics.
class taskcmd : public base_command<taskcmd> {
 public:
  explicit taskcmd(const ParsedCommand& parsed);
  const std::wstring& alias() const { return alias_; }
  int action() const { return action_; }

 private:
  std::wstring alias_;
  int action_ = 1;
};

// TRACE: mode 1 on, 2 off; level 1 debug .. 5 critical; max_file_size in
// megabytes, -1 when not given. TRACE /ON without /F: raises execution_error -5.
class tracecmd : public base_command<tracecmd> {
 public:
  explicit tracecmd(const ParsedCommand& parsed);
  int mode() const { return mode_; }
  const std::wstring& folder() const { return folder_; }
  int max_file_size() const { return max_file_size_; }
  int level() const { return level_; }

 private:
  int mode_ = 2;
  std::wstring folder_;
  int max_file_size_ = -1;
  int level_ = 5;
};

// DUMP: mode 1 on, 2 off, 3 snapshot of process `pid`. /ON and /SNAPSHOT
// without /F:, and /SNAPSHOT without /P:, raise execution_error -5.
class dumpcmd : public base_command<dumpcmd> {
 public:
  explicit dumpcmd(const ParsedCommand& parsed);
  int mode() const { return mode_; }
  const std::wstring& folder() const { return folder_; }
  int pid() const { return pid_; }

 private:
  int mode_ = 2;
  std::wstring folder_;
  int pid_ = 0;
};

// IMPORT and EXPORT: the file as typed.
class importcmd : public base_command<importcmd> {
 public:
  explicit importcmd(const ParsedCommand& parsed);
  const std::wstring& file() const { return file_; }

 private:
  std::wstring file_;
};
class exportcmd : public base_command<exportcmd> {
 public:
  explicit exportcmd(const ParsedCommand& parsed);
  const std::wstring& file() const { return file_; }

 private:
  std::wstring file_;
};

// HELP: the topic of the usage text to show (1 the overview, 2 SCAN,
// 3 SCANCRITICAL, 4 UPDATE, 5 ROLLBACK, 6 RTP, 7 START, 8 STOP, 9 TASK,
// 11 TRACE, 12 DUMP, 13 IMPORT, 14 EXPORT, 15 FBRESET).
class helpcmd : public base_command<helpcmd> {
 public:
  explicit helpcmd(const ParsedCommand& parsed);
  int topic() const { return topic_; }

 private:
  int topic_ = 1;
};

// Keywords are ASCII: case folding of a keyword's letters only.
inline wchar_t FoldAscii(wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c + (L'a' - L'A')) : c; }
std::wstring LowerAscii(std::wstring text);
// Case-insensitive comparison of a typed word with a lower-case keyword.
bool IsKeyword(const std::wstring& text, const wchar_t* keyword);
// The value of an option key, or null.
const std::wstring* FindOption(const ParsedCommand& parsed, const wchar_t* key);
// A decimal number as the C library reads it into an int: leading digits
// only, no digits give 0, a value beyond the int range gives INT_MAX.
int ReadDecimal(const std::wstring& text);

}  // namespace shell
