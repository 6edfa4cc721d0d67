/*
 * Checks how files are turned into object files and back. StoreFile and StoreBuffer write a
 * sequence of streams, each a header, a name and content, where the content is XORed with a
 * repeating key and the header stays readable. The owner, group and mode travel apart from the
 * object file, in a rights buffer that RestoreFile takes as an argument. The functions work on
 * open descriptors from their current position, so the tests rewind a descriptor between writing
 * and reading it. Damaged files are tried on both RestoreFile and ReadObjectFileInfo.
 */
#include "tarsk/qb/qbapi.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tool/error.h"
#include "platform/testing/files.h"
#include "test_util.h"

namespace {

namespace fs = platform::filestream;

// Byte i of the repeating eight-byte key, lowest byte first: i = 9 gives 9 % 8 = 1, so the key is
// shifted right by 8 bits.
unsigned char KeyByte(std::size_t i) { return static_cast<unsigned char>(Tarsk::QB::kScrambleKey >> (8 * (i % 8))); }

using platform::testing::ReadWholeFile;

// Returns an open descriptor that the caller closes. The mode is set again with fchmod because the
// umask may have taken bits from it in open, and the offset goes back to 0 because the write left
// it at the end.
int Create(const std::string& path, const std::string& content, mode_t mode = 0644) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, mode);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  fchmod(fd, mode);
  lseek(fd, 0, SEEK_SET);
  return fd;
}

// The lengths sit on both sides of the eight-byte key and of 4096, and include an empty buffer.
// XOR with the same key undoes itself, so one function serves both directions.
TEST(Scramble, EveryByteIsXoredWithItsKeyByteAndTwiceRestores) {
  for (std::size_t length : {0u, 1u, 7u, 8u, 9u, 4096u, 4097u}) {
    std::vector<unsigned char> data(length);
    for (std::size_t i = 0; i < length; ++i) data[i] = static_cast<unsigned char>(i * 31 + 5);
    auto copy = data;
    Tarsk::QB::ScrambleBuffer(copy.data(), copy.data() + copy.size());
    for (std::size_t i = 0; i < length; ++i) ASSERT_EQ(copy[i], data[i] ^ KeyByte(i)) << length << " at " << i;
    Tarsk::QB::ScrambleBuffer(copy.data(), copy.data() + copy.size());
    EXPECT_EQ(copy, data);
  }
}

class ObjectFileTest : public ::testing::Test {
 protected:
  qb_test::TempDir dir_;
  // Joins without a separator, so the directory's path has to end in one.
  std::string Path(const char* name) const { return dir_.path() + name; }
};

TEST_F(ObjectFileTest, StoredFileHoldsScrambledStreamsAndRightsApart) {
  // 4097 bytes: content moves in chunks of 4096 and 1; the last byte takes key byte 0.
  std::string content(4097, 'A');
  int src = Create(Path("src"), content, 0640);
  // The file system may not support user attributes. Then attrs is false and the count of named
  // streams is not checked.
  const bool attrs = fsetxattr(src, "user.one", "111", 3, 0) == 0 && fsetxattr(src, "user.two", "22", 2, 0) == 0;
  int obj = open(Path("obj").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  std::vector<char> rights;
  ASSERT_TRUE(Tarsk::QB::StoreFile(src, obj, rights, 0x80));
  close(obj);

  // The rights form one complete stream of their own, a header followed by the encoded security
  // data, so the decoder is given the part after the header.
  ASSERT_GE(rights.size(), fs::kHeaderSize);
  EXPECT_EQ(fs::DecodeHeader(reinterpret_cast<const unsigned char*>(rights.data())).id, fs::kSecurityData);
  fs::SecurityInfo info;
  ASSERT_TRUE(fs::DecodeSecurity(reinterpret_cast<const unsigned char*>(rights.data()) + fs::kHeaderSize,
                                 rights.size() - fs::kHeaderSize, info));
  EXPECT_EQ(info.mode, 0640u);

  const std::string stored = ReadWholeFile(Path("obj"));
  const auto* p = reinterpret_cast<const unsigned char*>(stored.data());
  fs::StreamHeader h = fs::DecodeHeader(p);
  EXPECT_EQ(h.id, fs::kData);  // no security stream in the object file
  ASSERT_EQ(h.size, content.size());
  // The main data stream has no name, so its content begins right after the header.
  for (std::size_t i = 0; i < content.size(); ++i)
    ASSERT_EQ(p[fs::kHeaderSize + i], static_cast<unsigned char>('A') ^ KeyByte(i)) << i;
  EXPECT_EQ(p[fs::kHeaderSize + 4096], static_cast<unsigned char>('A' ^ KeyByte(0)));
  std::size_t at = fs::kHeaderSize + content.size();
  int named = 0;
  // Steps from stream to stream by header, name and content size. A wrong size in a header would
  // send the next decode to the wrong place.
  while (at < stored.size()) {
    fs::StreamHeader a = fs::DecodeHeader(p + at);
    EXPECT_EQ(a.id, fs::kAlternateData);
    // The key starts anew with each stream, so the first content byte takes key byte 0 wherever it
    // lies in the file. The attributes are expected in the order they were set: "111" begins with
    // '1', then "22" with '2'.
    EXPECT_EQ(p[at + fs::kHeaderSize + a.nameSize], static_cast<unsigned char>('1' + (named == 0 ? 0 : 1)) ^ KeyByte(0));
    at += fs::kHeaderSize + a.nameSize + a.size;
    ++named;
  }
  // The sizes must add up to the file's length exactly, with nothing after the last stream.
  EXPECT_EQ(at, stored.size());
  if (attrs) {
    EXPECT_EQ(named, 2);
  }
  close(src);
}

TEST_F(ObjectFileTest, RestoreGivesBackTheFileOrItsScrambledForm) {
  std::string content;
  // The pattern repeats every 251 bytes, which lines up with neither the eight-byte key nor chunks
  // of 4096, so a misplaced chunk or key offset shows in the comparison.
  for (int i = 0; i < 10000; ++i) content.push_back(static_cast<char>(i % 251));
  int src = Create(Path("src"), content, 0604);
  fsetxattr(src, "user.k", "value", 5, 0);
  int obj = open(Path("obj").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  std::vector<char> rights;
  Tarsk::QB::StoreFile(src, obj, rights, 0x80);

  // Storing left the offset at the end of the object file, and the restore reads from where the
  // descriptor stands.
  lseek(obj, 0, SEEK_SET);
  int out = open(Path("out").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  Tarsk::QB::RestoreFile(obj, out, rights, 0x80, false, {});
  EXPECT_EQ(ReadWholeFile(Path("out")), content);
  struct stat st {};
  fstat(out, &st);
  // The output was created with 0600, so 0604 can only have come from the rights.
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  char value[16] = {};
  // Asks the source first, so that the check is skipped where the attribute could not be set.
  if (fgetxattr(src, "user.k", value, sizeof value) == 5) {
    ASSERT_EQ(fgetxattr(out, "user.k", value, sizeof value), 5);
    EXPECT_EQ(std::string(value, 5), "value");
  }
  close(out);

  lseek(obj, 0, SEEK_SET);
  int kept = open(Path("kept").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  // With the flag true the content is written still scrambled and without its stream header. The
  // expected bytes are therefore cut from the object file: past the header, and ending before any
  // attribute stream.
  Tarsk::QB::RestoreFile(obj, kept, {}, 0x80, true, {});
  const std::string stored = ReadWholeFile(Path("obj"));
  EXPECT_EQ(ReadWholeFile(Path("kept")), stored.substr(fs::kHeaderSize, content.size()));
  close(kept);
  close(obj);
  close(src);
}

TEST_F(ObjectFileTest, PlainContentWrittenAsBytesIsAValidObjectFile) {
  const std::string content = "content the scan engine handed over";
  int obj = open(Path("obj").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  Tarsk::QB::StoreBuffer(obj, content.data(), content.size());
  lseek(obj, 0, SEEK_SET);
  // Created with write permission, so that the loss of the write bits is the restore's doing.
  int out = open(Path("out").c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
  // Read-only attribute without rights: the restored file loses its write bits.
  Tarsk::QB::RestoreFile(obj, out, {}, 0x1, false, {});
  EXPECT_EQ(ReadWholeFile(Path("out")), content);
  struct stat st {};
  fstat(out, &st);
  EXPECT_EQ(st.st_mode & 0222, 0u);
  close(out);
  close(obj);
}

// Each case damages one good object file in a single way, and the restore must raise an error
// instead of ending quietly with partial content.
TEST_F(ObjectFileTest, DamagedObjectFilesFailTheRestore) {
  const std::string content(100, 'x');
  int obj = open(Path("obj").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  Tarsk::QB::StoreBuffer(obj, content.data(), content.size());
  close(obj);
  const std::string good = ReadWholeFile(Path("obj"));
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"partial header", good.substr(0, 11)},
      {"content cut short", good.substr(0, good.size() - 1)},
      {"header after the content cut short", good + std::string(7, '\0')},
      {"name longer than any stream name", [&] {
         std::string b = good;
         // Offset 17 is the second byte of the little-endian name size, so 0x40 there means
         // 0x4000, or 16384 bytes.
         b[17] = 0x40;  // name size 16 KiB
         return b;
       }()},
  };
  for (const auto& c : cases) {
    int fd = Create(Path("bad"), c.bytes);
    // The output file is reused from case to case and truncated each time, so nothing from an
    // earlier restore remains in it.
    int out = open(Path("out").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    EXPECT_THROW(Tarsk::QB::RestoreFile(fd, out, {}, 0x80, false, {}), Tarsk::Win32Error) << c.what;
    close(out);
    close(fd);
  }
}

// "Whole" means only that the streams are well formed up to the end of the file. An empty file and
// one with two data streams both pass, so a caller that needs exactly one must look at
// dataStreams. With two streams of 7 bytes dataSize is 7, not their sum.
TEST_F(ObjectFileTest, HeadersTellWhetherAFileIsAWholeObject) {
  namespace fs = platform::filestream;
  const auto stream = qb_test::StreamBytes;
  const std::string data = stream(fs::kData, u"", "content");
  const std::string attr = stream(fs::kAlternateData, u"user.a", "v");
  struct Case {
    const char* what;
    std::string file;
    bool whole;
    std::uint32_t dataStreams;
    std::uint64_t dataSize;
  } cases[] = {
      {"empty file", "", true, 0, 0},
      {"data and an attribute", data + attr, true, 1, 7},
      {"header cut short", data.substr(0, 10), false, 0, 0},
      {"content cut short", data.substr(0, data.size() - 1), false, 0, 0},
      {"trailing bytes", data + "x", false, 0, 0},
      {"name that is no text", data + stream(fs::kAlternateData, std::u16string(1, u'\xD800'), "v"), false, 0, 0},
      {"two data streams", data + data, true, 2, 7},
  };
  for (const auto& c : cases) {
    int fd = Create(Path("obj"), c.file);
    Tarsk::QB::ObjectFileInfo info;
    EXPECT_EQ(Tarsk::QB::ReadObjectFileInfo(fd, info), c.whole) << c.what;
    // The counts are compared only for whole files; for the others the test expects nothing of
    // info.
    if (c.whole) {
      EXPECT_EQ(info.dataStreams, c.dataStreams) << c.what;
      EXPECT_EQ(info.dataSize, c.dataSize) << c.what;
    }
    close(fd);
  }
}

}  // namespace
