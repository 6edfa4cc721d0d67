// Backup streams of regular files.
//
// A file's backup stream is a sequence of streams, each a 20-byte header, a
// name and its content:
//
//   offset 0  32-bit stream identifier
//          4  32-bit stream attributes (always 0 here)
//          8  64-bit content size
//         16  32-bit name size in bytes
//         20  the name, UTF-16LE, then the content
//
// All numbers little-endian. A reader delivers, in this order:
//   - with security: one security stream (kSecurityData) holding the file's
//     mode, owner, group and POSIX ACLs (EncodeSecurity below);
//   - one data stream (kData) with the file's content, also when it is empty;
//   - one alternate data stream (kAlternateData) per extended attribute, named
//     by the attribute's name; the ACL attributes travel in the security
//     stream instead.
// A writer takes the same sequence and applies it to an open file: data is
// written from offset 0, each alternate stream becomes an extended
// attribute, the security stream sets mode, ACL and (when allowed) owner.
// Streams of any other identifier are read and dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/types.h"

namespace platform::filestream {

inline constexpr std::uint32_t kData = 1;
inline constexpr std::uint32_t kSecurityData = 3;
inline constexpr std::uint32_t kAlternateData = 4;

inline constexpr std::size_t kHeaderSize = 20;
// Longest stream name accepted, in bytes (an attribute name has at most 255
// bytes, so at most 255 UTF-16 units).
inline constexpr std::uint32_t kMaxNameSize = 1024;
// Largest attribute value and security stream accepted by a writer.
inline constexpr std::uint64_t kMaxAttributeSize = 64 * 1024;
inline constexpr std::uint64_t kMaxSecuritySize = 1024 * 1024;

struct StreamHeader {
  std::uint32_t id = 0;
  std::uint32_t attributes = 0;
  std::uint64_t size = 0;
  std::uint32_t nameSize = 0;
};

void EncodeHeader(const StreamHeader& header, unsigned char out[kHeaderSize]);
StreamHeader DecodeHeader(const unsigned char in[kHeaderSize]);

// The content of a security stream.
struct SecurityInfo {
  std::uint32_t mode = 0;  // permission bits and set-id bits (07777)
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::vector<unsigned char> accessAcl;   // "system.posix_acl_access" value, may be empty
  std::vector<unsigned char> defaultAcl;  // "system.posix_acl_default" value, may be empty
};
std::vector<unsigned char> EncodeSecurity(const SecurityInfo& info);
// False for a content that is not a security stream of this format.
bool DecodeSecurity(const unsigned char* data, std::size_t size, SecurityInfo& out);

// Reads the backup stream of an open regular file. The descriptor stays the
// caller's; content is read with pread, so its file position is not used.
class BackupReader {
 public:
  BackupReader(int fd, bool withSecurity);
  ~BackupReader();
  BackupReader(const BackupReader&) = delete;
  BackupReader& operator=(const BackupReader&) = delete;

  // Up to `size` bytes of the stream; `got` 0 at the end. A failure returns
  // its status and delivers nothing.
  Status Read(void* buffer, std::size_t size, std::size_t& got);
  // Skips up to `count` bytes of the current stream's content (never into the
  // next header); `skipped` gets how many were skipped.
  Status Seek(std::uint64_t count, std::uint64_t& skipped);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct WriterOptions {
  // Set the owner and group from a security stream (needs a privileged caller).
  bool restoreOwner = false;
  // Apply extended attributes outside the "user." namespace (security.*,
  // trusted.*). Only for a privileged requester: these carry file
  // capabilities and labels.
  bool privilegedAttributes = false;
  // Apply set-user-ID and set-group-ID bits and a "security.capability"
  // attribute. Off where a privileged writer makes a file for another owner,
  // who must not gain privileges that only a privileged writer could grant.
  bool privilegeBits = true;
};

// Applies a backup stream to an open file. The descriptor stays the caller's.
class BackupWriter {
 public:
  BackupWriter(int fd, WriterOptions options);
  ~BackupWriter();
  BackupWriter(const BackupWriter&) = delete;
  BackupWriter& operator=(const BackupWriter&) = delete;

  // Takes `size` bytes of the stream, split anywhere. kInvalidData for a
  // malformed stream; the status of the failed call otherwise.
  Status Write(const void* data, std::size_t size);
  // Ends the stream: kInvalidData when it stopped inside a stream; the data
  // written is then cut to the data stream's size.
  Status Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Windows-style attribute word of an open file: 0x1 read-only when the owner
// has no write permission, else 0x80 (normal).
std::uint32_t GetAttributeWord(int fd);

}  // namespace platform::filestream
