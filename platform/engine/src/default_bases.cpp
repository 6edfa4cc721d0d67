/*
 * Builds a small set of signature files in memory from hex-encoded samples and puts them into a
 * folder that holds no signature file yet. DefaultBases pastes the hex straight into the body
 * signatures, but decodes the hash sample first, because its MD5 and size are taken over the real
 * bytes. InstallDefaultBases then passes the list, in order, to WriteFile, which turns a failed
 * step into an exception naming the file.
 */
#include "platform/engine/default_bases.h"

#include <clamav.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/durable_file.h"
#include "platform/engine/engine.h"
#include "platform/fd.h"
#include "platform/io.h"

namespace platform::engine {
namespace fs = std::filesystem;

namespace {

// The samples, hex-encoded so that no file of the product holds them.
constexpr char kEicarHex[] =
    "58354f2150254041505b345c505a58353428505e2937434329377d2445494341522d5354414e44"
    "4152442d414e544956495255532d544553542d46494c452124482b482a";
// "NORVA-HALDE-TEST-SIGNATURE-BODY:7f3a9c1e"
constexpr char kTestBodyHex[] = "4e4f5256412d48414c44452d544553542d5349474e41545552452d424f44593a3766336139633165";
// "NORVA-HALDE test file for the hash signature\n"
constexpr char kTestHashFileHex[] =
    "4e4f5256412d48414c444520746573742066696c6520666f72207468652068617368207369676e61747572650a";

std::string Md5Hex(const std::string& data) {
  unsigned char digest[16] = {};
  unsigned int length = sizeof digest;
  // A null return or a digest that does not fill the 16 bytes throws, so a hash signature is never
  // built from a partial digest.
  if (!cl_hash_data("md5", data.data(), data.size(), digest, &length) || length != sizeof digest)
    throw std::runtime_error("cannot hash the test file for the default bases");
  return ToHex(std::string(reinterpret_cast<const char*>(digest), length));
}

void WriteFile(const fs::path& file, const std::string& content) {
  const fs::path temp = file.string() + ".tmp";
  platform::io::DurableOptions options;
  options.mode = 0644;  // whatever the umask
  // Only the bare name goes into the options, such as "norva-default.ndb.tmp"; the full path in
  // temp serves the error texts.
  options.temporary = temp.filename().string();
  const platform::io::DurableResult written = platform::io::WriteFileDurably(file.string(), content, options);
  switch (written.step) {
    case platform::io::DurableStep::kNone:
      return;
    case platform::io::DurableStep::kFolder:
    case platform::io::DurableStep::kCreate:
      throw std::runtime_error("cannot create " + temp.string() + ": " + std::strerror(written.error));
    case platform::io::DurableStep::kPlace:
    case platform::io::DurableStep::kSyncFolder:
      throw std::runtime_error("cannot rename " + temp.string() + " to " + file.string() + ": " +
                               std::strerror(written.error));
    default:
      throw std::runtime_error("cannot write " + temp.string() + ": " + std::strerror(written.error));
  }
}

}  // namespace

std::string FromHex(const std::string& hex) {
  if (hex.size() % 2) throw std::invalid_argument("hex text of odd length");
  // Takes both letter cases. A bad character throws out of the loop below, so the caller never
  // gets half-decoded bytes.
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("not a hex digit");
  };
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  // Two digits make one byte: "4e" gives 4 * 16 + 14 = 78, the letter N.
  for (std::size_t i = 0; i < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(digit(hex[i]) * 16 + digit(hex[i + 1])));
  return bytes;
}

std::string ToHex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  // Unsigned, because a byte from 0x80 up could be negative as a plain char and c >> 4 would then
  // index before kDigits.
  for (unsigned char c : bytes) {
    hex.push_back(kDigits[c >> 4]);
    hex.push_back(kDigits[c & 15]);
  }
  return hex;
}

std::string EicarText() { return FromHex(kEicarHex); }
std::string TestBodyText() { return FromHex(kTestBodyHex); }
std::string TestHashFileText() { return FromHex(kTestHashFileHex); }

std::vector<BasesFile> DefaultBases() {
  // Body signatures (name:target:offset:hex): EICAR anywhere in the first
  // bytes as its definition allows, the test text anywhere.
  std::string ndb;
  ndb += std::string(kEicarThreat) + ":0:0:" + kEicarHex + "\n";
  ndb += std::string(kTestBodyThreat) + ":0:*:" + kTestBodyHex + "\n";
  // Hash signature (md5:size:name).
  const std::string hashed = TestHashFileText();
  // The size counts decoded bytes, 45 here, not the 90 hex digits.
  const std::string hdb = Md5Hex(hashed) + ":" + std::to_string(hashed.size()) + ":" + kTestHashThreat + "\n";
  // The 3 counts the two body signatures and the one hash signature above; it must change when a
  // signature is added or removed.
  const std::string info = "3;" + std::string(kDefaultBasesRelease) + "\n";
  return {{"norva-default.ndb", ndb},
          {"norva-default.hdb", hdb},
          {"norvabase.mft", "<stt>norvabase.ini</stt>\n"},
          {"norvabase.ini", info}};
}

int InstallDefaultBases(const fs::path& folder) {
  fs::create_directories(folder);
  // One signature file of any name is enough to leave the folder as it is, so a repeated call
  // returns 0, while a first install returns 4.
  if (!SignatureFiles(folder).empty()) return 0;
  int written = 0;
  for (const BasesFile& file : DefaultBases()) {
    WriteFile(folder / file.name, file.content);
    ++written;
  }
  return written;
}

}  // namespace platform::engine
