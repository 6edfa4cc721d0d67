// Test support: signature files and samples that a test makes at run time.
//
//   platform::testing::TempDir dir("bases");
//   platform::engine::testing::TestBases bases(dir.path() / "Bases");
//   engine->ScanMemory(bases.body_sample()...)  -> detected as bases.body_threat()
#pragma once

#include <filesystem>
#include <string>

#include "platform/testing/scoped_env.h"

namespace platform::engine::testing {

// The process's data folder (NORVAHALDEAPPDATA) is `folder` while this lives,
// and as it was before afterwards: an engine a test process loads keeps its
// temporary folders below it, never in the machine's data folder.
class DataFolder {
 public:
  explicit DataFolder(const std::filesystem::path& folder) : variable_("NORVAHALDEAPPDATA", folder.string()) {}

 private:
  platform::testing::ScopedEnv variable_;
};

// A bases folder with three signatures made for this run: an .ndb body
// signature for a marker text unique to the run, an .hdb hash signature for a
// file content unique to the run, and EICAR.
class TestBases {
 public:
  explicit TestBases(const std::filesystem::path& folder);

  const std::filesystem::path& folder() const { return folder_; }
  // Detected anywhere inside an object.
  const std::string& body_sample() const { return body_; }
  const std::string& body_threat() const { return body_threat_; }
  // Detected only as the whole object.
  const std::string& hash_sample() const { return hash_file_; }
  const std::string& hash_threat() const { return hash_threat_; }
  const std::string& eicar_threat() const { return eicar_threat_; }
  int signature_count() const { return 3; }

  // Adds one more body signature file ("<name>.ndb") for `marker`, named `threat`.
  void AddBodySignature(const std::string& name, const std::string& threat, const std::string& marker) const;

 private:
  std::filesystem::path folder_;
  std::string body_, body_threat_, hash_file_, hash_threat_, eicar_threat_;
};

// Writes `content` to `file` (replacing it).
void WriteFile(const std::filesystem::path& file, const std::string& content);

// A POSIX tar archive holding one member.
std::string MakeTar(const std::string& member_name, const std::string& content);
// A MIME mail message with `content` as a base64 attachment.
std::string MakeMail(const std::string& content);

}  // namespace platform::engine::testing
