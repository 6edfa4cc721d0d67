// DUMP /SNAPSHOT.
#include "shell/process_dump.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string_view>

#include "platform/dump.h"
#include "platform/resources/format.h"
#include "platform/text.h"
#include "shell/messages.h"

namespace shell {
namespace {

// Returns a string because the name pattern takes these fields as %ls.
std::wstring TwoDigits(int value) { return platform::resources::FormatText(L"%02d", {std::int64_t{value}}); }

}  // namespace

// Finds the program file through the /proc link. A pid of 0 means the calling process, and a
// negative one is refused. On failure path is left unchanged.
platform::Status process_image_name(std::int32_t pid, std::wstring& path) {
  if (pid < 0) return platform::status::kInvalidParameter;
  const std::string link = "/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/exe";
  std::string target(4096, '\0');
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n < 0) {
    // No such process (a kernel thread has no program either).
    if (errno == ENOENT || errno == ESRCH) return platform::status::kInvalidParameter;
    return platform::StatusFromErrno(errno);
  }
  // readlink adds no terminator and returns the length, so the buffer is cut to it; a target
  // longer than 4096 bytes arrives shortened.
  target.resize(static_cast<std::size_t>(n));
  // A program file replaced or removed since it was started.
  constexpr std::string_view kDeleted = " (deleted)";
  // Linux appends this mark to the link target. The size test keeps a target consisting of nothing
  // else from becoming empty.
  if (target.size() > kDeleted.size() && target.ends_with(kDeleted)) target.resize(target.size() - kDeleted.size());
  path = platform::text::FromUtf8(target);
  return platform::status::kSuccess;
}

// Joins the program name without folder and extension, the date, the time and the pid in
// hexadecimal. Milliseconds are not padded: 07:08:09 and 5 ms give "0708095", and pid 255 ends the
// name with "_ff".
std::wstring dump_base_name(const std::wstring& image, const std::tm& local, int milliseconds, std::int32_t pid) {
  const std::size_t slash = image.find_last_of(L'/');
  std::wstring stem = slash == std::wstring::npos ? image : image.substr(slash + 1);
  // Only the part after the last dot goes, so "a.b.c" becomes "a.b", and a name whose only dot
  // comes first leaves an empty stem.
  if (const std::size_t dot = stem.rfind(L'.'); dot != std::wstring::npos) stem.resize(dot);
  return platform::resources::FormatText(
      L"%ls_%04d%ls%ls_%ls%ls%ls%d_%x",
      {stem, std::int64_t{local.tm_year + 1900}, TwoDigits(local.tm_mon + 1), TwoDigits(local.tm_mday),
       TwoDigits(local.tm_hour), TwoDigits(local.tm_min), TwoDigits(local.tm_sec), std::int64_t{milliseconds},
       std::int64_t{static_cast<std::uint32_t>(pid)}});
}

platform::Status dump_base_name(std::int32_t pid, std::wstring& name) {
  std::wstring image;
  if (const platform::Status s = process_image_name(pid, image)) return s;
  // Seconds and milliseconds both come from this one reading, so they belong to the same moment.
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const int milliseconds = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  name = dump_base_name(image, local, milliseconds, pid);
  return platform::status::kSuccess;
}

// Returns 0 on success, -4 for an unusable folder or a missing process, and -3 for any other
// failure. Each failure prints the general text 282 first and then a specific one.
std::int16_t take_snapshot(const dumpcmd& command) {
  NORVA_LOG_TEXT(ShellLogger(), logging::levels::notice,
                 "executor.process.dumpcmd.take_snapshot.pid=" << command.pid());
  std::string folder;
  struct stat st {};
  try {
    folder = platform::text::ToUtf8(command.folder());
  } catch (const std::exception&) {
    // A folder name that cannot be converted is treated as an empty one, so it ends in the same
    // error branch below.
    folder.clear();
  }
  // stat follows symbolic links, so a link to a directory is accepted.
  if (folder.empty() || ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    PrintError(282);
    PrintError(247);
    return -4;
  }
  std::wstring name;
  // Building the name looks up the process, so a pid that does not exist fails here, before
  // anything is written. The process can still end before the dump starts, which is why the status
  // is examined after both steps.
  platform::Status status = dump_base_name(command.pid(), name);
  std::string error;
  if (status == platform::status::kSuccess) {
    status = platform::dump::WriteCoreFile(command.pid(), folder, platform::text::ToUtf8(name + L".dmp"), nullptr,
                                           &error);
  }
  if (status != platform::status::kSuccess) {
    NORVA_LOG_TEXT(ShellLogger(), logging::levels::error,
                   "executor.process.dumpcmd.take_snapshot: status " << status << " " << error);
    PrintError(282);
    // A process that is not there (or no longer: it has no thread left).
    if (status == platform::status::kInvalidParameter || status == platform::status::kNotFound) {
      PrintError(257);
      return -4;
    }
    PrintError(124);
    return -3;
  }
  PrintMessage(284);
  return 0;
}

}  // namespace shell
