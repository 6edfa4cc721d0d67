// Database files that SQLite cannot use: kept, out of the way of a new one.
#pragma once

#include <string>

namespace Tarsk {

// Moves `path` and its SQLite companions ("-wal", "-shm", "-journal") aside,
// renamed to "<path>.damaged-<UTC time>" (with "-2", "-3", ... when that name
// is taken); nothing is deleted. The name the file got, or "" when it could
// not be moved.
std::string MoveDamagedFileAside(const std::string& path);

// True when `path` is a file that is not empty and does not begin with
// SQLite's header (a missing or empty file becomes a new database).
bool NotADatabase(const std::string& path);

}  // namespace Tarsk
