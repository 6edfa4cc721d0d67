/*
 * Moves file contents, named streams and security data between ordinary files or memory and stored
 * object files. An object file is a run of streams, each a header, an optional name and content;
 * headers and names stay readable while the content is scrambled. StoreFile and StoreBuffer write
 * that layout, ReadObjectFileInfo checks it without reading the content, and RestoreFile turns it
 * back into a file. Security data travels apart from the object file, in a rights buffer that
 * StoreFile fills and RestoreFile writes last.
 */
#include "tarsk/qb/qbapi.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "log.h"
#include "platform/io.h"
#include "platform/text.h"
#include "platform/types.h"
#include "store_internal.h"
#include "tool/error.h"

namespace Tarsk::QB {
namespace fs = platform::filestream;

namespace {

// Must stay a multiple of 8. ScrambleBuffer starts the key afresh on each call, so with chunks of
// 4100 the byte at offset 4100 would meet key byte 0 instead of 4, and objects stored earlier
// would come back garbled.
constexpr std::size_t kChunk = 4096;

// The status is logged in hex, which is why the callers' texts end in 0x. The line is the caller's
// own, so the exception points at the failed step and not at this helper.
[[noreturn]] void Fail(platform::Status status, const char* text, std::uint32_t line) {
  QB_LOG(200, "qbapi", text << std::hex << status);
  throw Tarsk::Win32Error(status, "qb/qbapi", line);
}

void WriteOrFail(int fd, const unsigned char* p, std::size_t n, const char* text, std::uint32_t line) {
  if (!platform::io::WriteAll(fd, p, n)) Fail(platform::StatusFromErrno(errno), text, line);
}

// Reads exactly n bytes unless the end comes first; gives the count read.
std::size_t ReadFull(int fd, unsigned char* p, std::size_t n, const char* text, std::uint32_t line) {
  const ssize_t got = platform::io::ReadAll(fd, p, n);
  if (got < 0) Fail(platform::StatusFromErrno(errno), text, line);
  return static_cast<std::size_t>(got);
}

// One Read may deliver less than asked, so the loop goes on until n bytes are there or a read
// gives 0. A short count is no error here; the callers compare it with what they need.
std::size_t ReadStream(fs::BackupReader& reader, unsigned char* p, std::size_t n, const char* text,
                       std::uint32_t line) {
  std::size_t done = 0;
  while (done < n) {
    std::size_t got = 0;
    platform::Status s = reader.Read(p + done, n - done, got);
    if (s != platform::status::kSuccess) Fail(s, text, line);
    if (got == 0) break;
    done += got;
  }
  return done;
}

}  // namespace

// The size test must come first: it keeps the header read inside the buffer and the subtraction
// from wrapping below zero. With 10 content bytes h.size must be exactly 10, so a trailing extra
// byte gives false.
bool detail::DecodeRights(const std::vector<char>& rights, fs::SecurityInfo& info) {
  if (rights.size() < fs::kHeaderSize) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(rights.data());
  const fs::StreamHeader h = fs::DecodeHeader(p);
  return h.id == fs::kSecurityData && h.nameSize == 0 && h.size == rights.size() - fs::kHeaderSize &&
         fs::DecodeSecurity(p + fs::kHeaderSize, rights.size() - fs::kHeaderSize, info);
}

// Builds the form that StoreFile captures, header first and content behind it, so RestoreFile can
// pass either one on unchanged.
std::vector<char> detail::EncodeRights(const fs::SecurityInfo& info) {
  const std::vector<unsigned char> content = fs::EncodeSecurity(info);
  fs::StreamHeader h;
  h.id = fs::kSecurityData;
  h.size = content.size();
  std::vector<char> rights(fs::kHeaderSize);
  fs::EncodeHeader(h, reinterpret_cast<unsigned char*>(rights.data()));
  rights.insert(rights.end(), content.begin(), content.end());
  return rights;
}

// XORs the range with 8 repeating key bytes, so a second call over the same range brings the
// original back.
void ScrambleBuffer(unsigned char* first, unsigned char* last) {
  unsigned char key[8];
  for (int i = 0; i < 8; ++i) key[i] = static_cast<unsigned char>(kScrambleKey >> (8 * i));
  std::size_t n = static_cast<std::size_t>(last - first);
  std::size_t whole = n / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t v;
    // memcpy permits an unaligned start. Data and key are loaded the same way, so the XOR pairs
    // them byte by byte whatever the machine's byte order.
    std::memcpy(&v, first + i, 8);
    std::uint64_t k;
    std::memcpy(&k, key, 8);
    v ^= k;
    std::memcpy(first + i, &v, 8);
  }
  // The tail takes the key from its start: with n = 10, whole is 8, and bytes 8 and 9 meet key[0]
  // and key[1].
  for (std::size_t i = whole; i < n; ++i) first[i] ^= key[i - whole];
}

bool StoreFile(int sourceFd, int objectFd, std::vector<char>& rights, std::int32_t /*attributes*/) {
  rights.clear();
  fs::BackupReader reader(sourceFd, true);
  unsigned char header[fs::kHeaderSize + fs::kMaxNameSize];
  std::vector<unsigned char> buffer(kChunk);
  for (;;) {
    std::size_t got = ReadStream(reader, header, fs::kHeaderSize, "could not backup read: win32 error 0x", __LINE__);
    if (got == 0) break;
    // The reader delivers whole headers; anything else is a broken stream.
    if (got != fs::kHeaderSize) Fail(platform::status::kInvalidData, "could not read a stream header: 0x", __LINE__);
    const fs::StreamHeader h = fs::DecodeHeader(header);
    if (h.nameSize > fs::kMaxNameSize) Fail(platform::status::kInvalidData, "stream name too long: 0x", __LINE__);
    if (h.id == fs::kSecurityData) {
      // The size comes from the stream and decides an allocation, so it is bounded first.
      if (h.size > fs::kMaxSecuritySize) Fail(platform::status::kInvalidData, "could read security data: win32 error 0x", __LINE__);
      std::vector<unsigned char> content(static_cast<std::size_t>(h.size));
      if (ReadStream(reader, content.data(), content.size(), "could read security data: win32 error 0x", __LINE__) !=
          content.size())
        Fail(platform::status::kHandleEof, "could read security data: win32 error 0x", __LINE__);
      // Header and content stay together, as DecodeRights expects. The continue below keeps this
      // stream out of the object file, and a further security stream would replace this one.
      rights.assign(header, header + fs::kHeaderSize);
      rights.insert(rights.end(), content.begin(), content.end());
      continue;
    }
    if (ReadStream(reader, header + fs::kHeaderSize, h.nameSize, "could read alternative data: win32 error 0x",
                   __LINE__) != h.nameSize)
      Fail(platform::status::kHandleEof, "could read alternative data: win32 error 0x", __LINE__);
    // Written unscrambled, because ReadObjectFileInfo and RestoreFile need the sizes in the header
    // to find the next stream.
    WriteOrFail(objectFd, header, fs::kHeaderSize + h.nameSize, "could not write security tdata: win32 error 0x",
             __LINE__);
    std::uint64_t remaining = h.size;
    while (remaining > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, remaining));
      if (ReadStream(reader, buffer.data(), n, "could read data: win32 error 0x", __LINE__) != n)
        Fail(platform::status::kHandleEof, "could not read requested size of data: win32 error 0x", __LINE__);
      ScrambleBuffer(buffer.data(), buffer.data() + n);
      WriteOrFail(objectFd, buffer.data(), n, "could write data: win32 error 0x", __LINE__);
      remaining -= n;
    }
  }
  return true;
}

// Returns false for a malformed layout and throws when a system call fails. The result is built in
// a local, so out changes only on success. Reading with pread leaves the file position of objectFd
// where the caller had it.
bool ReadObjectFileInfo(int objectFd, ObjectFileInfo& out) {
  struct stat st {};
  if (fstat(objectFd, &st) != 0) Fail(platform::StatusFromErrno(errno), "could not read object file: win32 error 0x", __LINE__);
  const std::uint64_t fileSize = static_cast<std::uint64_t>(st.st_size);
  ObjectFileInfo info;
  unsigned char header[fs::kHeaderSize + fs::kMaxNameSize];
  std::uint64_t at = 0;
  while (at < fileSize) {
    // The offset never passes fileSize, so this and the later checks subtract instead of adding,
    // and a huge size in a header cannot wrap round. With fileSize 100, at 60 and h.size 50, only
    // 40 bytes are left and the result is false.
    if (fileSize - at < fs::kHeaderSize) return false;
    auto readAt = [&](unsigned char* p, std::size_t n, std::uint64_t offset) {
      std::size_t done = 0;
      while (done < n) {
        ssize_t m = pread(objectFd, p + done, n - done, static_cast<off_t>(offset + done));
        if (m < 0) {
          if (errno == EINTR) continue;
          Fail(platform::StatusFromErrno(errno), "could not read object file: win32 error 0x", __LINE__);
        }
        if (m == 0) return false;
        done += static_cast<std::size_t>(m);
      }
      return true;
    };
    if (!readAt(header, fs::kHeaderSize, at)) return false;
    const fs::StreamHeader h = fs::DecodeHeader(header);
    // Names are made of two-byte UTF-16 units, so an odd size cannot be valid.
    if (h.nameSize > fs::kMaxNameSize || h.nameSize % 2 != 0) return false;
    at += fs::kHeaderSize;
    if (fileSize - at < h.nameSize) return false;
    if (!readAt(header + fs::kHeaderSize, h.nameSize, at)) return false;
    at += h.nameSize;
    if (fileSize - at < h.size) return false;
    at += h.size;
    if (h.id == fs::kData) {
      ++info.dataStreams;
      info.dataSize = h.size;
    } else if (h.id == fs::kSecurityData) {
      info.securityStream = true;
    } else if (h.id == fs::kAlternateData) {
      std::u16string units(h.nameSize / 2, u'\0');
      // Units are stored low byte first: the bytes 0x41 0x00 give 0x0041.
      for (std::size_t i = 0; i < units.size(); ++i)
        units[i] = static_cast<char16_t>(header[fs::kHeaderSize + 2 * i] | (header[fs::kHeaderSize + 2 * i + 1] << 8));
      try {
        info.attributes.push_back(platform::text::ToUtf8(platform::text::FromUtf16(units)));
      } catch (const platform::text::ConversionError&) {
        return false;
      }
    }
  }
  out = std::move(info);
  return true;
}

// Writes a single data stream in the layout StoreFile uses, so RestoreFile needs no special case.
// A size of 0 leaves the header alone and data is not read.
void StoreBuffer(int objectFd, const void* data, std::uint64_t size) {
  fs::StreamHeader h;
  h.id = fs::kData;
  h.size = size;
  unsigned char header[fs::kHeaderSize];
  fs::EncodeHeader(h, header);
  WriteOrFail(objectFd, header, sizeof header, "could not write data header: win32 error 0x", __LINE__);
  std::vector<unsigned char> buffer(kChunk);
  const auto* p = static_cast<const unsigned char*>(data);
  for (std::uint64_t done = 0; done < size;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, size - done));
    std::memcpy(buffer.data(), p + done, n);
    ScrambleBuffer(buffer.data(), buffer.data() + n);
    WriteOrFail(objectFd, buffer.data(), n, "could write data: win32 error 0x", __LINE__);
    done += n;
  }
}

void RestoreFile(int objectFd, int destinationFd, const std::vector<char>& rights, std::int32_t attributes,
                 bool keepScrambled, fs::WriterOptions options) {
  fs::BackupWriter writer(destinationFd, options);
  auto put = [&](const unsigned char* p, std::size_t n, const char* text, std::uint32_t line) {
    platform::Status s = writer.Write(p, n);
    if (s != platform::status::kSuccess) Fail(s, text, line);
  };
  unsigned char header[fs::kHeaderSize + fs::kMaxNameSize];
  std::vector<unsigned char> buffer(kChunk);
  for (;;) {
    std::size_t got = ReadFull(objectFd, header, fs::kHeaderSize, "could not backup read: win32 error 0x", __LINE__);
    if (got == 0) break;
    // A partial header means a damaged object file: fail instead of guessing.
    if (got != fs::kHeaderSize) Fail(platform::status::kInvalidData, "could not read a stream header: 0x", __LINE__);
    const fs::StreamHeader h = fs::DecodeHeader(header);
    if (h.nameSize > fs::kMaxNameSize) Fail(platform::status::kInvalidData, "stream name too long: 0x", __LINE__);
    if (ReadFull(objectFd, header + fs::kHeaderSize, h.nameSize, "could not read alternative data: win32 error 0x",
                 __LINE__) != h.nameSize)
      Fail(platform::status::kInvalidData, "could not read alternative data: win32 error 0x", __LINE__);
    if (h.id == fs::kSecurityData) {
      // An object file carries no security of its own; skip one if present.
      if (lseek(objectFd, static_cast<off_t>(h.size), SEEK_CUR) < 0)
        Fail(platform::StatusFromErrno(errno), "could not backup seek: win32 error 0x", __LINE__);
      continue;
    }
    put(header, fs::kHeaderSize + h.nameSize, "could not backup write: win32 error 0x", __LINE__);
    std::uint64_t remaining = h.size;
    while (remaining > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, remaining));
      if (ReadFull(objectFd, buffer.data(), n, "could not read ata: win32 error 0x", __LINE__) != n)
        Fail(platform::status::kHandleEof, "could not read requested size of data: win32 error 0x", __LINE__);
      if (!keepScrambled) ScrambleBuffer(buffer.data(), buffer.data() + n);
      put(buffer.data(), n, "could not write data: win32 error 0x", __LINE__);
      remaining -= n;
    }
  }
  // The buffer already begins with its own stream header, so it goes to the writer whole, as one
  // more stream.
  if (!rights.empty())
    put(reinterpret_cast<const unsigned char*>(rights.data()), rights.size(), "could not write DACL: win32 error 0x",
        __LINE__);
  if (platform::Status s = writer.Finish(); s != platform::status::kSuccess)
    Fail(s, "could not complete restore write file: win32 error 0x", __LINE__);
  // Applied only when no rights were given, so it cannot alter access that came from them. The
  // mask drops the three write bits and keeps the others: mode 0644 becomes 0444.
  if (rights.empty() && (attributes & 0x1) != 0) {
    struct stat st {};
    if (fstat(destinationFd, &st) == 0) fchmod(destinationFd, st.st_mode & 07555);
  }
}

}  // namespace Tarsk::QB
