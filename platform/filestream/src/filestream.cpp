/*
 * Turns an open regular file into a sequence of header, name and content streams, and applies such
 * a sequence to an open file. On its first read the reader collects sizes, security data and
 * attribute values into a list of segments, then walks it with an index and an offset, fetching
 * file content only as it is asked for. The writer is a state machine over header, name and
 * content that keeps partial input between calls; data bytes go straight to the file, while
 * attributes and security data are applied once complete. Finish must come last, as it checks the
 * boundary and sets the file length.
 */
#include "platform/filestream.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/byte_order.h"
#include "platform/io.h"
#include "platform/text.h"

using platform::text::FromUtf16;
using platform::text::FromUtf8;
using platform::text::ToUtf16;
using platform::text::ToUtf8;

namespace platform::filestream {
namespace {

constexpr char kAclAccess[] = "system.posix_acl_access";
constexpr char kAclDefault[] = "system.posix_acl_default";
constexpr char kCapabilityAttribute[] = "security.capability";
constexpr unsigned char kSecurityMagic[4] = {'N', 'S', 'D', '1'};


// Call it directly after the failed system call, before anything else can change errno.
Status LastStatus() { return StatusFromErrno(errno); }

// Reads an attribute value by name; ENODATA gives an empty value and true.
Status ReadAttribute(int fd, const char* name, std::vector<unsigned char>& out, bool& present) {
  present = false;
  out.clear();
  // The size query and the read are two calls, so the value can grow in between; ERANGE then asks
  // for the size again. After eight tries the function gives up with kInvalidData instead of
  // looping for as long as someone keeps changing the attribute.
  for (int attempt = 0; attempt < 8; ++attempt) {
    ssize_t n = fgetxattr(fd, name, nullptr, 0);
    if (n < 0) {
      if (errno == ENODATA || errno == ENOTSUP) return status::kSuccess;
      return LastStatus();
    }
    out.resize(static_cast<std::size_t>(n));
    ssize_t m = fgetxattr(fd, name, out.data(), out.size());
    if (m >= 0) {
      // The value may have shrunk since the size query, so the length of the actual read counts.
      out.resize(static_cast<std::size_t>(m));
      present = true;
      return status::kSuccess;
    }
    if (errno == ENODATA) return status::kSuccess;
    if (errno != ERANGE) return LastStatus();
  }
  return status::kInvalidData;
}

// Uses the same query, read and retry scheme as ReadAttribute. A file system without extended
// attributes gives an empty list and success, so such files can still be read.
Status ListAttributes(int fd, std::vector<std::string>& names) {
  names.clear();
  std::vector<char> buffer;
  for (int attempt = 0; attempt < 8; ++attempt) {
    ssize_t n = flistxattr(fd, nullptr, 0);
    if (n < 0) {
      if (errno == ENOTSUP) return status::kSuccess;
      return LastStatus();
    }
    if (n == 0) return status::kSuccess;
    buffer.resize(static_cast<std::size_t>(n));
    ssize_t m = flistxattr(fd, buffer.data(), buffer.size());
    if (m < 0) {
      if (errno == ERANGE) continue;
      return LastStatus();
    }
    // The kernel returns names one after another, each ended by a NUL. For "user.a" and "user.b" m
    // is 14, and pos goes 0, 7, 14.
    std::size_t pos = 0;
    while (pos < static_cast<std::size_t>(m)) {
      std::string name(buffer.data() + pos);
      pos += name.size() + 1;
      if (!name.empty()) names.push_back(std::move(name));
    }
    return status::kSuccess;
  }
  return status::kInvalidData;
}

// Builds the header and the UTF-16LE name as one block. nameSize counts bytes, not units: a
// two-letter name gives 4 and a block of 24 bytes.
std::vector<unsigned char> HeaderBytes(std::uint32_t id, std::uint64_t size, const std::u16string& name) {
  StreamHeader h;
  h.id = id;
  h.size = size;
  h.nameSize = static_cast<std::uint32_t>(name.size() * 2);
  std::vector<unsigned char> out(kHeaderSize + h.nameSize);
  EncodeHeader(h, out.data());
  for (std::size_t i = 0; i < name.size(); ++i) {
    out[kHeaderSize + 2 * i] = static_cast<unsigned char>(name[i] & 0xFF);
    out[kHeaderSize + 2 * i + 1] = static_cast<unsigned char>(name[i] >> 8);
  }
  return out;
}

}  // namespace

void EncodeHeader(const StreamHeader& h, unsigned char out[kHeaderSize]) {
  StoreLe32(out, h.id);
  StoreLe32(out + 4, h.attributes);
  // The 64-bit size is stored as two halves, low one first, which equals one little-endian 64-bit
  // number. A size of 0x100000002 puts 2 at offset 8 and 1 at offset 12.
  StoreLe32(out + 8, static_cast<std::uint32_t>(h.size));
  StoreLe32(out + 12, static_cast<std::uint32_t>(h.size >> 32));
  StoreLe32(out + 16, h.nameSize);
}

StreamHeader DecodeHeader(const unsigned char in[kHeaderSize]) {
  StreamHeader h;
  h.id = LoadLe32(in);
  h.attributes = LoadLe32(in + 4);
  h.size = static_cast<std::uint64_t>(LoadLe32(in + 8)) | (static_cast<std::uint64_t>(LoadLe32(in + 12)) << 32);
  h.nameSize = LoadLe32(in + 16);
  return h;
}

// Layout: 4 magic bytes, mode, uid, gid, then each ACL behind its own 32-bit length. Two empty
// ACLs give the smallest result, 24 bytes, which is the minimum DecodeSecurity accepts.
std::vector<unsigned char> EncodeSecurity(const SecurityInfo& info) {
  std::vector<unsigned char> out(kSecurityMagic, kSecurityMagic + 4);
  AppendLe32(out, info.mode);
  AppendLe32(out, info.uid);
  AppendLe32(out, info.gid);
  AppendLe32(out, static_cast<std::uint32_t>(info.accessAcl.size()));
  out.insert(out.end(), info.accessAcl.begin(), info.accessAcl.end());
  AppendLe32(out, static_cast<std::uint32_t>(info.defaultAcl.size()));
  out.insert(out.end(), info.defaultAcl.begin(), info.defaultAcl.end());
  return out;
}

// Fills a local SecurityInfo and moves it to out at the end, so a refused input leaves out
// unchanged.
bool DecodeSecurity(const unsigned char* data, std::size_t size, SecurityInfo& out) {
  if (data == nullptr || size < 24 || std::memcmp(data, kSecurityMagic, 4) != 0) return false;
  SecurityInfo info;
  info.mode = LoadLe32(data + 4);
  info.uid = LoadLe32(data + 8);
  info.gid = LoadLe32(data + 12);
  std::size_t pos = 16;
  std::uint32_t n = LoadLe32(data + pos);
  pos += 4;
  // Compares with the bytes left rather than adding n to pos, so a huge length cannot overflow.
  // With size 24, pos is 20 here and 4 bytes are left: n of 5 fails at once, n of 4 passes but
  // then leaves no room for the second length.
  if (n > size - pos) return false;
  info.accessAcl.assign(data + pos, data + pos + n);
  pos += n;
  if (size - pos < 4) return false;
  n = LoadLe32(data + pos);
  pos += 4;
  // The second ACL must fill the rest exactly, so trailing bytes make the content invalid.
  if (n != size - pos) return false;
  info.defaultAcl.assign(data + pos, data + pos + n);
  out = std::move(info);
  return true;
}

// ---- Reader -------------------------------------------------------------------

struct BackupReader::Impl {
  // One stream of the output. Content comes from memory, or from the descriptor when fromFile is
  // set; size is the content length already promised in the header.
  struct Segment {
    std::vector<unsigned char> header;   // header and name
    std::vector<unsigned char> content;  // for streams held in memory
    bool fromFile = false;
    std::uint64_t size = 0;
  };
  int fd;
  bool withSecurity;
  bool prepared = false;
  std::vector<Segment> segments;
  std::size_t index = 0;
  std::uint64_t offset = 0;  // within header + content of the current segment

  // Builds the segment list in the order the format requires: security, data, then attributes.
  // Sizes go into headers, so the file length is fixed here; bytes appended to the file later are
  // not delivered.
  Status Prepare() {
    struct stat st {};
    if (fstat(fd, &st) != 0) return LastStatus();
    // Directories, devices and other non-regular files are refused.
    if (!S_ISREG(st.st_mode)) return status::kInvalidFunction;
    if (withSecurity) {
      SecurityInfo info;
      info.mode = st.st_mode & 07777;
      info.uid = st.st_uid;
      info.gid = st.st_gid;
      bool present = false;
      if (Status s = ReadAttribute(fd, kAclAccess, info.accessAcl, present); s != status::kSuccess) return s;
      if (Status s = ReadAttribute(fd, kAclDefault, info.defaultAcl, present); s != status::kSuccess) return s;
      Segment seg;
      seg.content = EncodeSecurity(info);
      seg.size = seg.content.size();
      seg.header = HeaderBytes(kSecurityData, seg.size, u"");
      segments.push_back(std::move(seg));
    }
    Segment data;
    data.fromFile = true;
    data.size = static_cast<std::uint64_t>(st.st_size);
    data.header = HeaderBytes(kData, data.size, u"");
    segments.push_back(std::move(data));

    std::vector<std::string> names;
    if (Status s = ListAttributes(fd, names); s != status::kSuccess) return s;
    for (const auto& name : names) {
      // These values already travel in the security stream, and the writer refuses them as
      // alternate streams. Without security they are left out altogether.
      if (name == kAclAccess || name == kAclDefault) continue;
      Segment seg;
      bool present = false;
      if (Status s = ReadAttribute(fd, name.c_str(), seg.content, present); s != status::kSuccess) return s;
      if (!present) continue;  // removed meanwhile
      seg.size = seg.content.size();
      seg.header = HeaderBytes(kAlternateData, seg.size, ToUtf16(FromUtf8(name)));
      segments.push_back(std::move(seg));
    }
    prepared = true;
    return status::kSuccess;
  }
};

BackupReader::BackupReader(int fd, bool withSecurity) : impl_(std::make_unique<Impl>()) {
  impl_->fd = fd;
  impl_->withSecurity = withSecurity;
}
BackupReader::~BackupReader() = default;

// Copies header and content pieces until the buffer is full or the segments run out, so one call
// can span several streams. The position is kept in index and offset, which lets the next call
// continue in the middle of a header or value.
Status BackupReader::Read(void* buffer, std::size_t size, std::size_t& got) {
  got = 0;
  Impl& r = *impl_;
  if (!r.prepared) {
    if (Status s = r.Prepare(); s != status::kSuccess) {
      // Prepare may have added segments before it failed; dropping them lets a later call start
      // over without duplicates.
      r.segments.clear();
      return s;
    }
  }
  auto* out = static_cast<unsigned char*>(buffer);
  while (got < size && r.index < r.segments.size()) {
    auto& seg = r.segments[r.index];
    const std::uint64_t headerSize = seg.header.size();
    if (r.offset < headerSize) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(headerSize - r.offset, size - got));
      std::memcpy(out + got, seg.header.data() + r.offset, n);
      got += n;
      r.offset += n;
      continue;
    }
    const std::uint64_t at = r.offset - headerSize;
    // Also true at once for an empty stream, which therefore consists of its header and name
    // alone. After the last segment the loop ends, and the next call reports got 0.
    if (at >= seg.size) {
      ++r.index;
      r.offset = 0;
      continue;
    }
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(seg.size - at, size - got));
    if (seg.fromFile) {
      const ssize_t m = io::ReadAllAt(r.fd, out + got, n, static_cast<off_t>(at));
      if (m < 0) return LastStatus();
      // The file became shorter while being read: the stream cannot be completed.
      if (static_cast<std::size_t>(m) < n) return status::kHandleEof;
    } else {
      std::memcpy(out + got, seg.content.data() + at, n);
    }
    got += n;
    r.offset += n;
  }
  return status::kSuccess;
}

// Skips nothing before the first Read, inside a header or name, or after the last stream. With a
// 20-byte header, 100 bytes of content and offset 50, 30 content bytes are consumed and 70 are
// left, so a count of 1000 skips 70.
Status BackupReader::Seek(std::uint64_t count, std::uint64_t& skipped) {
  skipped = 0;
  Impl& r = *impl_;
  if (!r.prepared || r.index >= r.segments.size()) return status::kSuccess;
  auto& seg = r.segments[r.index];
  const std::uint64_t headerSize = seg.header.size();
  if (r.offset < headerSize) return status::kSuccess;
  // Cannot wrap: Read and Seek never move offset past header plus content.
  const std::uint64_t left = seg.size - (r.offset - headerSize);
  skipped = std::min(left, count);
  r.offset += skipped;
  return status::kSuccess;
}

// ---- Writer -------------------------------------------------------------------

struct BackupWriter::Impl {
  int fd;
  WriterOptions options;
  enum class State { Header, Name, Content } state = State::Header;
  unsigned char header[kHeaderSize];
  // Bytes of the header collected so far; non-zero between calls means that input stopped inside a
  // header.
  std::size_t headerFill = 0;
  StreamHeader current;
  std::vector<unsigned char> name;
  std::uint64_t contentDone = 0;
  std::vector<unsigned char> value;  // attribute or security content
  std::uint64_t dataOffset = 0;      // next write offset of the data stream
  bool sawData = false;
  std::uint64_t dataSize = 0;
  // Set by the first error and never cleared, since the parser may have stopped in the middle of a
  // stream.
  bool failed = false;

  // Applies the stream that has just become complete. Data streams were already written piece by
  // piece and unknown ones were not kept, so for these it only clears value for the next stream.
  Status EndStream() {
    Status s = status::kSuccess;
    if (current.id == kAlternateData) {
      // Take has already refused odd name sizes, so each unit has both its bytes.
      std::u16string units(name.size() / 2, u'\0');
      for (std::size_t i = 0; i < units.size(); ++i)
        units[i] = static_cast<char16_t>(name[2 * i] | (name[2 * i + 1] << 8));
      // A name that is no text (a lone surrogate) or that holds a NUL would
      // not name the attribute it claims: refuse the stream.
      std::string attr;
      try {
        attr = ToUtf8(FromUtf16(units));
      } catch (const platform::text::ConversionError&) {
        return status::kInvalidData;
      }
      // fsetxattr takes a C string and would stop at the NUL, setting an attribute with a shorter
      // name.
      if (attr.find('\0') != std::string::npos) return status::kInvalidData;
      const bool user = attr.rfind("user.", 0) == 0;
      // ACLs are accepted through the security stream alone, so an alternate stream cannot bring
      // one in under its attribute name.
      if (attr.empty() || attr == kAclAccess || attr == kAclDefault) return status::kInvalidData;
      // Left out without an error, so the rest of the stream is still applied. The same goes for
      // names outside "user." when privilegedAttributes is off.
      const bool dropped = !options.privilegeBits && attr == kCapabilityAttribute;
      if (!dropped && (user || options.privilegedAttributes)) {
        if (fsetxattr(fd, attr.c_str(), value.data(), value.size(), 0) != 0) {
          // A namespace this file system or caller cannot hold is dropped;
          // a user attribute that cannot be set fails the stream.
          if (user || (errno != EPERM && errno != ENOTSUP && errno != EACCES)) s = LastStatus();
        }
      }
    } else if (current.id == kSecurityData) {
      SecurityInfo info;
      if (!DecodeSecurity(value.data(), value.size(), info)) return status::kInvalidData;
      // Owner comes before mode, because changing the owner can clear the set-user-ID and
      // set-group-ID bits, which fchmod then sets again.
      if (options.restoreOwner && fchown(fd, info.uid, info.gid) != 0) return LastStatus();
      // 01777 leaves out both set-id bits but keeps the sticky bit: mode 04755 becomes 0755.
      const std::uint32_t kept = options.privilegeBits ? 07777 : 01777;
      if (fchmod(fd, info.mode & kept) != 0) return LastStatus();
      // Comes after fchmod, which on a file with an ACL would rewrite the ACL's mask from the
      // group bits. A file system without ACL support is accepted and keeps the plain mode.
      if (!info.accessAcl.empty() &&
          fsetxattr(fd, kAclAccess, info.accessAcl.data(), info.accessAcl.size(), 0) != 0 && errno != ENOTSUP)
        return LastStatus();
    }
    value.clear();
    return s;
  }

  // Consumes input split at any point. The three blocks follow each other in one pass, so a
  // finished header leads on to name and content even when no input is left; a stream with no
  // content thus ends in the call that completes its name.
  Status Take(const unsigned char* p, std::size_t size) {
    while (size > 0) {
      if (state == State::Header) {
        std::size_t n = std::min(size, kHeaderSize - headerFill);
        std::memcpy(header + headerFill, p, n);
        headerFill += n;
        p += n;
        size -= n;
        if (headerFill < kHeaderSize) break;
        headerFill = 0;
        current = DecodeHeader(header);
        if (current.nameSize > kMaxNameSize || current.nameSize % 2 != 0) return status::kInvalidData;
        // The value is held in memory until it is complete, so its size is limited before a byte
        // of it is taken. Data streams have no such limit because they are not buffered.
        if (current.id == kAlternateData && (current.nameSize == 0 || current.size > kMaxAttributeSize))
          return status::kInvalidData;
        if (current.id == kSecurityData && current.size > kMaxSecuritySize) return status::kInvalidData;
        if (current.id == kData) {
          // dataOffset and dataSize describe a single data stream; a second one would write on
          // after the first and replace the final length.
          if (sawData) return status::kInvalidData;
          sawData = true;
          dataSize = current.size;
        }
        name.clear();
        contentDone = 0;
        state = State::Name;
      }
      if (state == State::Name) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, current.nameSize - name.size()));
        name.insert(name.end(), p, p + n);
        p += n;
        size -= n;
        if (name.size() < current.nameSize) break;
        state = State::Content;
      }
      if (state == State::Content) {
        // Never takes more than this stream still needs; the rest of the input stays for the next
        // header. With 10 bytes left and 30 given, 10 are used and 20 go round the loop again.
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, current.size - contentDone));
        if (current.id == kData) {
          if (!io::WriteAllAt(fd, p, n, static_cast<off_t>(dataOffset))) return LastStatus();
          dataOffset += n;
        } else if (current.id == kAlternateData || current.id == kSecurityData) {
          value.insert(value.end(), p, p + n);
        }
        p += n;
        size -= n;
        contentDone += n;
        if (contentDone == current.size) {
          if (Status s = EndStream(); s != status::kSuccess) return s;
          state = State::Header;
        }
      }
    }
    return status::kSuccess;
  }
};

BackupWriter::BackupWriter(int fd, WriterOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->fd = fd;
  impl_->options = options;
}
BackupWriter::~BackupWriter() = default;

// The first failing call returns the real status; every later Write or Finish returns kInvalidData
// without touching the file.
Status BackupWriter::Write(const void* data, std::size_t size) {
  if (impl_->failed) return status::kInvalidData;
  Status s = impl_->Take(static_cast<const unsigned char*>(data), size);
  if (s != status::kSuccess) impl_->failed = true;
  return s;
}

Status BackupWriter::Finish() {
  Impl& w = *impl_;
  if (w.failed) return status::kInvalidData;
  // A stream whose content is empty ends as soon as its name is complete.
  if (w.state == Impl::State::Content && w.current.size == 0) {
    if (Status s = w.EndStream(); s != status::kSuccess) return s;
    w.state = Impl::State::Header;
  }
  // The input must stop exactly between two streams; a partial header, name or content is refused
  // before the length is set.
  if (w.state != Impl::State::Header || w.headerFill != 0) return status::kInvalidData;
  // Removes what a longer old file had behind the new data: with 100 bytes before and a data
  // stream of 40, the file ends at 40. Without a data stream the length is left alone.
  if (w.sawData && ftruncate(w.fd, static_cast<off_t>(w.dataSize)) != 0) return LastStatus();
  return status::kSuccess;
}

// Looks at the owner's write bit alone: 0644 gives 0x80, 0444 gives 0x1. A failed fstat counts as
// normal, so callers cannot tell it from a writable file.
std::uint32_t GetAttributeWord(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return 0x80;
  return (st.st_mode & S_IWUSR) ? 0x80 : 0x1;
}

}  // namespace platform::filestream
