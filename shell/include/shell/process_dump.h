// DUMP /SNAPSHOT: an ELF core of a running process (platform/dump), written
// into a new file of the command's folder named after the process's program,
// the local time and the process id.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "platform/types.h"
#include "shell/commands.h"

namespace shell {

// The program file of process `pid` (of this process when 0), as the kernel
// names it. kInvalidParameter when there is no such process, kAccessDenied
// when the caller may not look at it.
platform::Status process_image_name(std::int32_t pid, std::wstring& path);

// The base name of a dump: the program's file name without folder and
// extension, "_", the local date (YYYYMMDD), "_", the local time (hhmmss)
// followed by the milliseconds without leading zeros, "_", the process id in
// lower-case hexadecimal: "norvawp_20090303_09050742_1234".
std::wstring dump_base_name(const std::wstring& image, const std::tm& local, int milliseconds, std::int32_t pid);
// The same for process `pid` (this process's program when 0) at this moment;
// the status of process_image_name.
platform::Status dump_base_name(std::int32_t pid, std::wstring& name);

// The dump of the command's process into "<base name>.dmp" of its folder
// (mode 0600, never over an existing file, nothing left behind when it
// fails). 0 and "Memory dump is created successfully."; a folder that is no
// folder, or a process that does not exist: "ERROR! Creation memory dump is
// failed." with "Specified folder doesn't exists." or "Object not found",
// -4; any other failure (the process may not be traced, a folder other users
// may write to, the file exists or cannot be written): that message with
// "Access denied", -3.
std::int16_t take_snapshot(const dumpcmd& command);

}  // namespace shell
