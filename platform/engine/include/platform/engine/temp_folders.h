// The engine's temporary folders: each worker process has its own, so that
// what the engine extracts from scanned files (copies of users' data) never
// lies in a shared folder, and what a killed worker left can be found and
// removed. Kept apart from the engine itself: the service, which never
// scans, removes what dead workers left.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace platform::engine {

// The folder holding the workers' temporary folders: "norva-engine" in
// $TMPDIR when the environment sets one, else "Temp/Engine" in the data
// folder.
std::filesystem::path EngineTempRoot(const std::filesystem::path& dataFolder);

// Makes `root` (and its parents) when missing and keeps it owner-only. False
// with `error` set when it cannot be made or is not a folder of this
// process's account that only that account may enter (a symbolic link, one
// of another account, one others may open).
bool PrepareEngineTempRoot(const std::filesystem::path& root, std::string* error);

// The temporary folder of the worker `pid` below `root`.
std::filesystem::path EngineTempFolder(const std::filesystem::path& root, pid_t pid);

// Makes the folder of worker `pid` (0700, owned by `owner`); false with
// `error` set when it cannot.
bool MakeEngineTempFolder(const std::filesystem::path& root, pid_t pid, uid_t owner, std::string* error);

// Removes the folders below `root` of every worker that no longer runs
// (its pid gone, or another program's now) with all they hold; the number
// removed.
std::size_t RemoveDeadWorkersTempFolders(const std::filesystem::path& root, const std::string& workerProgram);

}  // namespace platform::engine
