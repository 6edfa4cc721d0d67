// The product's own default bases and the test samples they detect.
//
// No bases can be downloaded here, so the product ships a small database: a
// body signature for the EICAR test file, a body signature for the product's
// test text and a hash signature for the product's test file. The build writes
// them into <build>/bases/default; the service installs them into an empty
// "Bases/Current" at its first start (InstallDefaultBases).
//
// The sample texts are kept hex-encoded here and decoded at run time, so no
// source or binary of the product holds a sample a scanner would flag.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace platform::engine {

struct BasesFile {
  std::string name;
  std::string content;
};

// Signature names of the default bases.
inline constexpr char kEicarThreat[] = "Norva.Test.EICAR";
inline constexpr char kTestBodyThreat[] = "Norva.Test.Body";
inline constexpr char kTestHashThreat[] = "Norva.Test.Hash";

// When the default signatures were last changed (UTC, "YYYYMMDDhhmm").
inline constexpr char kDefaultBasesRelease[] = "202612140639";

// The default bases: "norva-default.ndb" and "norva-default.hdb", with their
// information as every set of bases carries it: the index "norvabase.mft"
// naming "norvabase.ini", whose first line is the record count and the
// release date ("3;<kDefaultBasesRelease>"). Neither is a signature file.
std::vector<BasesFile> DefaultBases();

// Writes the default bases into `folder` (created when missing) when it holds
// no signature file yet; returns the number of files written (0 when the
// folder already had bases). Each file is written to a temporary name and
// renamed into place, mode 0644. Throws std::filesystem::filesystem_error or
// std::runtime_error naming the file on failure.
int InstallDefaultBases(const std::filesystem::path& folder);

// Test samples, made at run time.
std::string EicarText();       // the 68-byte EICAR test file
std::string TestBodyText();    // a text the body signature names
std::string TestHashFileText();  // the exact file the hash signature names

// Bytes from hex text ("58354f..."); throws std::invalid_argument on odd
// length or a character that is not hex.
std::string FromHex(const std::string& hex);
std::string ToHex(const std::string& bytes);

}  // namespace platform::engine
