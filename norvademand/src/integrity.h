// The check of the product's own files: every file the digest list names is
// compared with the size and SHA-256 digest recorded for it when the product
// was built or installed.
//
// The digest list is the file "integrity.sha256" in the data folder, one line
// per file (blank lines and lines starting with '#' are passed over):
//
//   <64 lowercase hex digits of SHA-256> <size in bytes> <name>
//
// separated by single spaces; <name> is relative to the folder of the files,
// holds no "." or ".." part and does not start with '/'. scripts/
// make_integrity_list.sh writes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace norvademand {

inline constexpr char kIntegrityListName[] = "integrity.sha256";

// What the check tells of each object: the message code (136 passed, 137
// failed) with, for a failure, its detail (821 missing, 816 wrong size, 809
// digest differs, 805 unreadable, 803 a digest list that does not parse).
using IntegrityReport = std::function<void(std::uint32_t code, const std::string& object, std::uint32_t detail)>;

struct IntegrityOutcome {
  std::uint32_t checked = 0;  // objects looked at: the list and every file it names
  std::uint32_t failed = 0;   // objects that failed their check
  std::uint32_t errors = 0;   // of those, the ones that could not be read
};

// Checks the files below `filesFolder` against the list in `dataFolder`; an
// empty folder stands for the folder of the running program. Stops early
// when `stop` is set.
IntegrityOutcome CheckProductIntegrity(std::string filesFolder, std::string dataFolder, const IntegrityReport& report,
                                       const std::atomic<bool>& stop);

}  // namespace norvademand
