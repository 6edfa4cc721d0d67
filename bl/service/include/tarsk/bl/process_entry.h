// What the main service's process does before the service runs: publish the
// data folder as NORVAHALDEAPPDATA, create the data sub-folders, check the
// runtime folder, configure logging from the registry's "Trace"
// "Configuration" value, and hand the "CrashDump" values ("Enable", "Folder")
// to the crash handler.
#pragma once

#include <string>
#include <vector>

namespace Tarsk::BL {

// The sub-folders of the data folder the service keeps.
const std::vector<std::string>& DataSubFolders();

// The logging configuration of a process writing to its standard error: the
// product's messages at level 400 and above. With `properties` (a
// configuration from the registry), the console is added to it.
std::string WithConsoleLog(const std::string& properties = std::string());

// Prepares the process; with `console`, logging also goes to standard error,
// also under every trace configuration the service applies later. Returns 0
// to go on, or the exit code when the service must not start (an unusable
// data or runtime folder, a registry value that cannot be read); the reason
// is logged and written to standard error. A trace configuration that cannot
// be applied is logged the same way, and the start goes on.
int PrepareServiceProcess(bool console);

}  // namespace Tarsk::BL
