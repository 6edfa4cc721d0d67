/*
 * Parses the digest list whole, then puts each file it names through tests of rising cost:
 * present, regular, size, SHA-256. The first test that fails decides the detail, and each object
 * looked at gets one report, passed or failed. A list that cannot be opened or parsed ends the
 * check at once, as there is nothing to compare with. The stop flag is looked at between files
 * only, so a hash once begun runs to its end.
 */
#include "integrity.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "norvademand/codes.h"
#include "platform/crypto.h"

namespace norvademand {

namespace {

namespace codes = norvademand::codes;

struct Entry {
  std::string digest;
  std::uint64_t size = 0;
  std::string name;
};

// Upper case is refused because Hex writes lower case and the two digests are compared as plain
// strings.
bool IsHex64(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool SafeName(const std::string& name) {
  // Joining an absolute name to the files folder would drop the folder and leave the name alone.
  if (name.empty() || name.front() == '/') return false;
  for (const auto& part : std::filesystem::path(name)) {
    const std::string p = part.string();
    // A trailing slash gives an empty last part, so "a/" is refused here.
    if (p.empty() || p == "." || p == "..") return false;
  }
  return name.find('\0') == std::string::npos;
}

// False when a line does not parse; the list is then refused whole.
bool ParseList(std::istream& in, std::vector<Entry>& entries) {
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line.front() == '#') continue;
    const std::size_t a = line.find(' ');
    // Without a first space `b` becomes npos as well, so one test catches either separator
    // missing.
    const std::size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
    if (b == std::string::npos) return false;
    Entry entry;
    entry.digest = line.substr(0, a);
    const std::string size = line.substr(a + 1, b - a - 1);
    // Takes the rest of the line, so a name may itself hold spaces.
    entry.name = line.substr(b + 1);
    // Nineteen digits reach at most 9999999999999999999, which fits in 64 bits, so stoull below
    // cannot throw.
    if (!IsHex64(entry.digest) || size.empty() || size.size() > 19 ||
        size.find_first_not_of("0123456789") != std::string::npos || !SafeName(entry.name))
      return false;
    entry.size = std::stoull(size);
    entries.push_back(std::move(entry));
  }
  // The loop also ends on a read error; a list cut short that way must not count as complete.
  return !in.bad();
}

std::string Hex(const std::array<std::uint8_t, 32>& digest) {
  std::string hex;
  for (std::uint8_t b : digest) {
    hex += "0123456789abcdef"[b >> 4];
    hex += "0123456789abcdef"[b & 15];
  }
  return hex;
}

std::string ProgramFolder() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string(".") : self.parent_path().string();
}

}  // namespace

IntegrityOutcome CheckProductIntegrity(std::string filesFolder, std::string dataFolder, const IntegrityReport& report,
                                       const std::atomic<bool>& stop) {
  if (filesFolder.empty()) filesFolder = ProgramFolder();
  if (dataFolder.empty()) dataFolder = ProgramFolder();
  IntegrityOutcome outcome;
  auto fail = [&](const std::string& object, std::uint32_t detail) {
    ++outcome.failed;
    if (detail == codes::kIntegrityUnreadable) ++outcome.errors;
    report(codes::kIntegrityFailed, object, detail);
  };

  const std::string listPath = (std::filesystem::path(dataFolder) / kIntegrityListName).string();
  // The list counts as an object itself: when it cannot be opened, the outcome is 1 checked and 1
  // failed.
  ++outcome.checked;
  std::vector<Entry> entries;
  {
    std::ifstream in(listPath, std::ios::binary);
    if (!in) {
      fail(listPath, errno == ENOENT ? codes::kIntegrityMissing : codes::kIntegrityUnreadable);
      return outcome;
    }
    if (!ParseList(in, entries)) {
      fail(listPath, codes::kIntegrityListInvalid);
      return outcome;
    }
  }
  report(codes::kIntegrityPassed, listPath, 0);

  for (const Entry& entry : entries) {
    // Files not reached are missing from the counts, and the outcome does not tell that the check
    // was cut short.
    if (stop) break;
    const std::string path = (std::filesystem::path(filesFolder) / entry.name).string();
    ++outcome.checked;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      fail(path, errno == ENOENT ? codes::kIntegrityMissing : codes::kIntegrityUnreadable);
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      fail(path, codes::kIntegrityUnreadable);
      continue;
    }
    if (static_cast<std::uint64_t>(st.st_size) != entry.size) {
      fail(path, codes::kIntegritySize);
      continue;
    }
    std::string digest;
    try {
      digest = Hex(platform::crypto::FileSha256(path));
    } catch (const std::exception&) {
      fail(path, codes::kIntegrityUnreadable);
      continue;
    }
    if (digest != entry.digest) {
      fail(path, codes::kIntegrityDigest);
      continue;
    }
    report(codes::kIntegrityPassed, path, 0);
  }
  return outcome;
}

}  // namespace norvademand
