// A fresh temporary folder for each test of the quarantine and backup code.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "platform/testing/temp_dir.h"
#include "platform/filestream.h"

namespace qb_test {

// The shared test folder, reachable by the unprivileged identities some tests
// take, with its path given with a final '/'.
class TempDir : public platform::testing::TempDir {
 public:
  TempDir() : platform::testing::TempDir("qb"), path_(str() + "/") { ::chmod(str().c_str(), 0755); }

  // With a final '/'.
  const std::string& path() const { return path_; }
  std::wstring wpath() const { return std::wstring(path_.begin(), path_.end()); }

 private:
  std::string path_;
};

// One stream of an object file: its header, its UTF-16 name, its content
// (written as given, not scrambled).
inline std::string StreamBytes(std::uint32_t id, const std::u16string& name, const std::string& content) {
  namespace fs = platform::filestream;
  std::string out(fs::kHeaderSize, '\0');
  fs::StreamHeader h;
  h.id = id;
  h.size = content.size();
  h.nameSize = static_cast<std::uint32_t>(name.size() * 2);
  fs::EncodeHeader(h, reinterpret_cast<unsigned char*>(out.data()));
  for (char16_t c : name) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out + content;
}

}  // namespace qb_test
