/*
 * Writes and removes the desktop entry that starts the tray program, and tells whether that
 * program and the autostart folder are there. No state is kept: a call looks at the file system
 * afresh and takes its folder or program path from the caller. A missing program or folder is an
 * answer, while a failed write or removal raises std::runtime_error with the path and the system's
 * error text. The writer does not ask AutostartFolderExists, so that decision is the caller's.
 */
#include "tarsk/bl/tray_autostart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "platform/durable_file.h"
#include "platform/fd.h"
#include "platform/io.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace Tarsk::BL {

namespace {

std::string Utf8(const std::wstring& s) { return platform::text::ToUtf8(s); }

std::string Join(const std::wstring& folder, const std::wstring& name) {
  std::string path = Utf8(folder);
  if (path.empty() || path.back() != '/') path += '/';
  return path + Utf8(name);
}

[[noreturn]] void Fail(const std::string& what, const std::string& path, int err) {
  throw std::runtime_error(what + " " + path + ": " + std::strerror(err));
}

}  // namespace

std::wstring AutostartFolder() {
  const char* folder = std::getenv("NORVA_AUTOSTART_DIR");
  if (folder && *folder) return platform::text::FromUtf8(folder);
  std::filesystem::path config = platform::registry::DefaultFolder().lexically_normal();
  // A trailing slash survives lexically_normal as an empty last element, which would make the
  // comparison below fail.
  if (!config.has_filename()) config = config.parent_path();  // "/etc/norva/"
  if (config == kInstalledConfigFolder) return kDefaultAutostartFolder;
  // With the configuration in "/tmp/t/etc" the entry goes to "/tmp/t/etc/autostart", so a
  // redirected configuration leaves the default folder alone.
  return platform::text::FromUtf8((config / "autostart").string());
}

TrayInstallState QueryTrayInstallState(const std::wstring& programFolder) {
  const std::string program = Join(programFolder, kTrayProgramName);
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0) {
    // Only these two errors prove that no program is there; with another one, such as EACCES, the
    // state stays unknown.
    return errno == ENOENT || errno == ENOTDIR ? TrayInstallState::kAbsent : TrayInstallState::kUnknown;
  }
  if (!S_ISREG(st.st_mode)) return TrayInstallState::kAbsent;
  return (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) ? TrayInstallState::kInstalled : TrayInstallState::kAbsent;
}

bool AutostartFolderExists(const std::wstring& folder) {
  struct stat st {};
  return !folder.empty() && ::stat(Utf8(folder).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string TrayAutostartEntry(const std::wstring& program) {
  const std::string path = Utf8(program);
  // The Exec value: the program as one quoted argument (inside the quotes
  // '"', '`', '$' and '\' take a backslash), then the value escapes of the
  // format ('\' doubled) and '%' doubled so it is no field code.
  std::string quoted = "\"";
  for (const char c : path) {
    // The cast matters: bytes of UTF-8 letters are 0x80 and up, and as signed chars they would
    // count as below 0x20.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      throw std::invalid_argument("the tray program's path holds a control character");
    }
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string exec;
  for (const char c : quoted) {
    // Both passes add up: the path /a$b is quoted as "/a\$b" and leaves here as "/a\\$b"; 5%
    // becomes 5%%.
    if (c == '\\') exec += '\\';
    if (c == '%') exec += '%';
    exec += c;
  }
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Norva HALDE\n"
         "Comment=Protection state of the anti-virus service\n"
         "Exec=" + exec + "\n"
         "Terminal=false\n"
         "NoDisplay=true\n";
}

void WriteTrayAutostartEntry(const std::wstring& folder, const std::wstring& program) {
  const std::string text = TrayAutostartEntry(program);
  const std::string target = Join(folder, kTrayAutostartFileName);
  platform::io::DurableOptions options;
  options.mode = 0644;
  const platform::io::DurableResult written = platform::io::WriteFileDurably(target, text, options);
  // In these two steps the message names the temporary file, when there is one, instead of the
  // target.
  if (written.step == platform::io::DurableStep::kFolder || written.step == platform::io::DurableStep::kCreate) {
    Fail("cannot create", written.temporary.empty() ? target : Utf8(folder) + "/" + written.temporary, written.error);
  }
  if (!written) Fail("cannot write", target, written.error);
}

void RemoveTrayAutostartEntry(const std::wstring& folder) {
  const std::string target = Join(folder, kTrayAutostartFileName);
  // An entry that is already gone counts as removed, so the call can be repeated.
  if (::unlink(target.c_str()) != 0 && errno != ENOENT) Fail("cannot remove", target, errno);
}

}  // namespace Tarsk::BL
