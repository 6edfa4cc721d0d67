#pragma once

#include <string>

namespace platform::testing {

// True when a server listens on the Unix stream socket at `path`: a
// connection to it is made (and closed at once). A socket file alone is not
// enough: a server makes it at bind, before it listens.
bool AcceptsConnections(const std::string& path);

}  // namespace platform::testing
