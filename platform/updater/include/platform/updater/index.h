// The update index of a source ("index/upindex.xml") and its detached
// signature ("index/upindex.xml.sig"):
//
//   <UpdateIndex version="1" date="202612150930">
//     <File component="KDB" name="daily.ndb" path="bases" local="%BaseFolder%"
//           size="1234" sha256="<64 hex digits>" kind="0"/>
//     <File component="NORVA8HALDE" name="p1.bin" path="patches" local="%PatchesFolder%"
//           size="99" sha256="..." kind="1" fix="CF{4f0c...}"/>
//   </UpdateIndex>
//
// The index's "date" (optional) is the release date of what it lists, twelve
// digits "YYYYMMDDhhmm" or fourteen "YYYYMMDDhhmmss" (UTC). Optional
// attributes of a File: "kind" (0 to 5, default 0), "fix", and the filter
// values "os", "instr", "app", "code" (";"-separated lists).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/updater/updater.h"

namespace VRUPD {

struct IndexFile {
  FileEntry entry;  // download and targetFolder not set
  std::vector<NoCaseString> os, instructionSets, applications, codes;
};

struct UpdateIndex {
  std::int64_t date = 0;  // seconds since 1970 UTC; 0 when the index tells none
  std::vector<IndexFile> files;
};

// A damaged or hostile index: not XML, another root or version, a date that
// is not twelve or fourteen digits of a calendar date, a missing
// or malformed attribute, a name that is not a plain file name, a path with
// "." or ".." parts, a local folder that does not start with a variable, a
// size above `maxFileSize`, two files for one place, too many files.
class IndexError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

constexpr std::size_t kMaxIndexFiles = 100000;

UpdateIndex ParseIndex(const std::string& text, std::uint64_t maxFileSize);

// True when `signature` is a signature of `data` by the PEM public key in
// `publicKeyPem` (Ed25519, or RSA-PSS with SHA-256). Raises
// std::runtime_error when the key cannot be read.
bool VerifySignature(const std::string& publicKeyPem, const std::string& data, const std::string& signature);

// SHA-256 of `data` in lower-case hexadecimal.
std::string Sha256Hex(const std::string& data);

// True for a plain file name (no "/", not "." or "..", no control
// characters, at most 255 bytes in UTF-8).
bool IsPlainName(const std::wstring& name);
// True for "" or plain names joined by "/".
bool IsRelativePath(const std::wstring& path);

}  // namespace VRUPD
