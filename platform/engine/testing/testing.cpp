/*
 * Builds what the engine tests scan: a small signature folder with samples that match it, and tar
 * and mail containers to wrap samples in. The TestBases constructor derives samples and threat
 * names from one tag, then writes the signature files, so the folder can be loaded once it
 * returns. The container builders work purely in memory and return the bytes.
 */
#include "platform/engine/testing.h"

#include <clamav.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "platform/engine/default_bases.h"
#include "platform/text.h"

namespace platform::engine::testing {
namespace fs = std::filesystem;

namespace {
std::string Md5Hex(const std::string& data) {
  unsigned char digest[16] = {};
  unsigned int length = sizeof digest;
  if (!cl_hash_data("md5", data.data(), data.size(), digest, &length)) throw std::runtime_error("md5 failed");
  return ToHex(std::string(reinterpret_cast<const char*>(digest), length));
}

// The process id keeps parallel runs apart and the atomic counter separates calls within one:
// process 1234 gets "1234-0", then "1234-1".
std::string RunTag() {
  static std::atomic<int> counter{0};
  return std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

}  // namespace

void WriteFile(const fs::path& file, const std::string& content) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
  // The flush brings out buffered write errors; a file that failed to open is caught here too,
  // since the stream is already in a failed state.
  if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
}

TestBases::TestBases(const fs::path& folder) : folder_(folder) {
  fs::create_directories(folder_);
  const std::string tag = RunTag();
  body_ = "norva test body marker " + tag + " end of marker";
  body_threat_ = "Test.Body." + tag;
  hash_file_ = "norva test file for a hash signature, run " + tag + "\n";
  hash_threat_ = "Test.Hash." + tag;
  eicar_threat_ = "Test.EICAR." + tag;
  // In these lines "*" lets the body match at any offset, while "0" ties EICAR to the start of the
  // data.
  WriteFile(folder_ / "test.ndb", body_threat_ + ":0:*:" + ToHex(body_) + "\n" + eicar_threat_ + ":0:0:" +
                                      ToHex(EicarText()) + "\n");
  WriteFile(folder_ / "test.hdb", Md5Hex(hash_file_) + ":" + std::to_string(hash_file_.size()) + ":" + hash_threat_ + "\n");
}

void TestBases::AddBodySignature(const std::string& name, const std::string& threat, const std::string& marker) const {
  // Written with truncation, so the name "test" would replace the constructor's body and EICAR
  // signatures.
  WriteFile(folder_ / (name + ".ndb"), threat + ":0:*:" + ToHex(marker) + "\n");
}

std::string MakeTar(const std::string& member_name, const std::string& content) {
  char header[512] = {};
  std::snprintf(header, 100, "%s", member_name.c_str());
  std::snprintf(header + 100, 8, "%07o", 0644);
  std::snprintf(header + 108, 8, "%07o", 0);
  std::snprintf(header + 116, 8, "%07o", 0);
  std::snprintf(header + 124, 12, "%011o", static_cast<unsigned>(content.size()));
  std::snprintf(header + 136, 12, "%011o", 0);
  header[156] = '0';
  std::memcpy(header + 257, "ustar", 6);
  std::memcpy(header + 263, "00", 2);
  // The checksum is summed with its own field counted as eight spaces, so this must precede the
  // loop and every other field must already be set.
  std::memset(header + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : header) sum += c;
  std::snprintf(header + 148, 8, "%06o", sum);
  header[155] = ' ';
  std::string tar(header, sizeof header);
  tar += content;
  // Pads to a full 512-byte block: 68 bytes get 444 zeros, and the outer modulo gives 0 for 512 or
  // empty content.
  tar.append((512 - content.size() % 512) % 512, '\0');
  tar.append(1024, '\0');
  return tar;
}

std::string MakeMail(const std::string& content) {
  std::string encoded = platform::text::Base64Encode(content);
  std::string lines;
  // 100 bytes encode to 136 characters, giving lines of 76 and 60.
  for (std::size_t i = 0; i < encoded.size(); i += 76) lines += encoded.substr(i, 76) + "\n";
  return "From: sender@example.org\n"
         "To: receiver@example.org\n"
         "Subject: test\n"
         "MIME-Version: 1.0\n"
         "Content-Type: multipart/mixed; boundary=\"norva-boundary\"\n"
         "\n"
         "--norva-boundary\n"
         "Content-Type: text/plain\n"
         "\n"
         "see the attachment\n"
         "--norva-boundary\n"
         "Content-Type: application/octet-stream\n"
         "Content-Transfer-Encoding: base64\n"
         "Content-Disposition: attachment; filename=\"data.bin\"\n"
         "\n" +
         lines + "--norva-boundary--\n";
}

}  // namespace platform::engine::testing
