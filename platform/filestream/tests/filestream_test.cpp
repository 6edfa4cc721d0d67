/*
 * Checks that a file's content, mode, extended attributes and ACL survive being turned into one
 * byte stream and written back, and that damaged streams are refused. Most tests create files
 * through the fixture, pull a stream from a BackupReader or build one by hand with Stream, push it
 * through a BackupWriter and then inspect the destination descriptor directly. A restore counts as
 * good only once Finish has succeeded after the last Write. The remaining tests check the header
 * and security encodings and the attribute word, without the fixture.
 */
#include "platform/filestream.h"

#include <fcntl.h>
#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/temp_dir.h"

namespace fs = platform::filestream;

namespace {

class FileStreamTest : public ::testing::Test {
 protected:
  // Returns an open descriptor that the caller closes. Its position is left behind the written
  // content and no test rewinds it, so the reader has to deliver the content from its start
  // regardless.
  int Make(const std::string& name, const std::string& content, mode_t mode = 0640) {
    std::string p = dir_ + "/" + name;
    int fd = open(p.c_str(), O_CREAT | O_RDWR | O_TRUNC, mode);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    // The mode given to open is reduced by the umask and ignored for an existing file; fchmod sets
    // it exactly.
    fchmod(fd, mode);
    return fd;
  }

  // Reads until a successful call delivers 0 bytes, which marks the end of the whole stream. The
  // checks are EXPECT because gtest's ASSERT macros need a function that returns void.
  static std::vector<unsigned char> ReadAll(fs::BackupReader& r, std::size_t chunk = 4096) {
    std::vector<unsigned char> out;
    std::vector<unsigned char> buf(chunk);
    for (;;) {
      std::size_t got = 0;
      EXPECT_EQ(r.Read(buf.data(), buf.size(), got), platform::status::kSuccess);
      if (got == 0) break;
      out.insert(out.end(), buf.begin(), buf.begin() + got);
    }
    return out;
  }

  static std::string Content(int fd) {
    struct stat st {};
    fstat(fd, &st);
    std::string s(static_cast<std::size_t>(st.st_size), '\0');
    EXPECT_EQ(pread(fd, s.data(), s.size(), 0), static_cast<ssize_t>(s.size()));
    return s;
  }

  static std::string Attr(int fd, const char* name) {
    char buf[1024];
    ssize_t n = fgetxattr(fd, name, buf, sizeof buf);
    return n < 0 ? std::string("<none>") : std::string(buf, static_cast<std::size_t>(n));
  }

  // Builds one stream by hand: header, name as UTF-16 low byte first without terminator, then
  // content. The two sizes are separate and nameSize counts bytes, so u"user.a" gives 12.
  static std::vector<unsigned char> Stream(std::uint32_t id, const std::u16string& name, const std::string& content) {
    fs::StreamHeader h;
    h.id = id;
    h.size = content.size();
    h.nameSize = static_cast<std::uint32_t>(name.size() * 2);
    std::vector<unsigned char> out(fs::kHeaderSize);
    fs::EncodeHeader(h, out.data());
    for (char16_t c : name) {
      out.push_back(static_cast<unsigned char>(c & 0xFF));
      out.push_back(static_cast<unsigned char>(c >> 8));
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
  }

  // Must stay declared before dir_, whose initialiser calls tmp_.str(); members are initialised in
  // declaration order.
  platform::testing::TempDir tmp_{"filestream"};
  std::string dir_ = tmp_.str();
};

TEST(FileStreamFormat, HeaderCarriesSixtyFourBitSizes) {
  fs::StreamHeader h;
  h.id = 4;
  h.size = 0x123456789ULL;
  h.nameSize = 10;
  unsigned char b[fs::kHeaderSize];
  fs::EncodeHeader(h, b);
  EXPECT_EQ(b[0], 4);
  // The size is stored low byte first: the low half 0x23456789 puts 0x89 at offset 8, and the high
  // half 1 lands at offset 12.
  EXPECT_EQ(b[8], 0x89);
  EXPECT_EQ(b[12], 0x01);  // high half at offset 12
  EXPECT_EQ(b[16], 10);
  fs::StreamHeader back = fs::DecodeHeader(b);
  EXPECT_EQ(back.size, h.size);
  EXPECT_EQ(back.nameSize, 10u);
}

TEST(FileStreamFormat, SecurityRoundTripAndRejectsDamagedContent) {
  fs::SecurityInfo in;
  in.mode = 04751;
  in.uid = 1000;
  in.gid = 100;
  in.accessAcl = {1, 2, 3};
  auto bytes = fs::EncodeSecurity(in);
  fs::SecurityInfo out;
  ASSERT_TRUE(fs::DecodeSecurity(bytes.data(), bytes.size(), out));
  EXPECT_EQ(out.mode, 04751u);
  EXPECT_EQ(out.uid, 1000u);
  EXPECT_EQ(out.accessAcl, in.accessAcl);
  EXPECT_TRUE(out.defaultAcl.empty());

  // Each case but the last changes the valid encoding in one place, so a wrongly accepted case
  // points at one missing check. The empty case may pass a null pointer with size 0.
  struct Case {
    const char* what;
    std::vector<unsigned char> data;
  } cases[] = {
      {"truncated", std::vector<unsigned char>(bytes.begin(), bytes.end() - 1)},
      {"trailing byte", [&] { auto b = bytes; b.push_back(0); return b; }()},
      {"wrong magic", [&] { auto b = bytes; b[0] = 'X'; return b; }()},
      {"acl length past end", [&] { auto b = bytes; b[16] = 0xFF; return b; }()},
      {"empty", {}},
  };
  for (const auto& c : cases) {
    fs::SecurityInfo ignored;
    EXPECT_FALSE(fs::DecodeSecurity(c.data.data(), c.data.size(), ignored)) << c.what;
  }
}

TEST_F(FileStreamTest, RoundTripKeepsContentModeAttributesAndAcl) {
  std::string content(10000, '\0');
  // The pattern repeats only every 256 bytes, so lost, doubled or shifted pieces show up in the
  // comparison.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  int src = Make("src", content, 0640);
  if (fsetxattr(src, "user.first", "one", 3, 0) != 0) GTEST_SKIP() << "no user attributes here";
  ASSERT_EQ(fsetxattr(src, "user.second", "", 0, 0), 0);
  // With an ACL the group bits of st_mode show the mask, here r--, so the mode stays 0640 and the
  // later check holds with or without ACL support.
  acl_t acl = acl_from_text("u::rw-,u:65534:r--,g::r--,m::r--,o::---");
  ASSERT_NE(acl, nullptr);
  const bool haveAcl = acl_set_fd(src, acl) == 0;
  acl_free(acl);

  // Read and write in awkward pieces: one byte, then 7, then large.
  for (std::size_t chunk : {1u, 7u, 65536u}) {
    fs::BackupReader reader(src, true);
    auto stream = ReadAll(reader, chunk);
    // The destination starts with other content and mode 0600, so the 0640 seen afterwards can
    // only come from the stream.
    int dst = Make("dst" + std::to_string(chunk), "old content that is longer than nothing", 0600);
    fs::BackupWriter writer(dst, {});
    for (std::size_t i = 0; i < stream.size(); i += chunk)
      ASSERT_EQ(writer.Write(stream.data() + i, std::min(chunk, stream.size() - i)), platform::status::kSuccess);
    ASSERT_EQ(writer.Finish(), platform::status::kSuccess);
    EXPECT_EQ(Content(dst), content);
    EXPECT_EQ(Attr(dst, "user.first"), "one");
    EXPECT_EQ(Attr(dst, "user.second"), "");
    struct stat st {};
    fstat(dst, &st);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (haveAcl) {
      acl_t got = acl_get_fd(dst);
      ASSERT_NE(got, nullptr);
      // Numeric identifiers keep the text independent of the user database, where 65534 may have a
      // name.
      char* text = acl_to_any_text(got, nullptr, ',', TEXT_NUMERIC_IDS);
      EXPECT_NE(std::string(text).find("user:65534:r--"), std::string::npos) << text;
      acl_free(text);
      acl_free(got);
    }
    close(dst);
  }
  close(src);
}

TEST_F(FileStreamTest, EmptyFileGivesOneEmptyDataStream) {
  int src = Make("empty", "");
  fs::BackupReader reader(src, false);
  auto stream = ReadAll(reader);
  ASSERT_EQ(stream.size(), fs::kHeaderSize);
  EXPECT_EQ(fs::DecodeHeader(stream.data()).id, fs::kData);
  EXPECT_EQ(fs::DecodeHeader(stream.data()).size, 0u);
  close(src);
}

TEST_F(FileStreamTest, FilesPastFourGigabytesKeepTheirWholeSize) {
  int src = Make("sparse", "");
  // 5 GiB + 3 is 5368709123; cut to 32 bits it would be 1073741827, so a truncated size cannot
  // pass.
  const std::uint64_t size = (5ULL << 30) + 3;
  if (ftruncate(src, static_cast<off_t>(size)) != 0) GTEST_SKIP() << "no sparse files here";
  fs::BackupReader reader(src, false);
  unsigned char head[fs::kHeaderSize];
  std::size_t got = 0;
  // A buffer of exactly the header's size leaves the reader at content offset 0, from which Seek
  // then counts.
  ASSERT_EQ(reader.Read(head, sizeof head, got), platform::status::kSuccess);
  ASSERT_EQ(got, fs::kHeaderSize);
  EXPECT_EQ(fs::DecodeHeader(head).size, size);
  // Skipping past the 32-bit boundary lands on the last bytes of the content.
  std::uint64_t skipped = 0;
  ASSERT_EQ(reader.Seek(size - 2, skipped), platform::status::kSuccess);
  EXPECT_EQ(skipped, size - 2);
  char tail[8];
  ASSERT_EQ(reader.Read(tail, sizeof tail, got), platform::status::kSuccess);
  // Two bytes remain after the skip and no stream follows, so the 8-byte buffer is only partly
  // filled.
  EXPECT_EQ(got, 2u);
  close(src);
}

TEST_F(FileStreamTest, SeekSkipsOnlyTheCurrentContent) {
  int src = Make("f", "0123456789");
  fs::BackupReader reader(src, false);
  unsigned char head[fs::kHeaderSize];
  std::size_t got = 0;
  ASSERT_EQ(reader.Read(head, sizeof head, got), platform::status::kSuccess);
  std::uint64_t skipped = 0;
  ASSERT_EQ(reader.Seek(4, skipped), platform::status::kSuccess);
  EXPECT_EQ(skipped, 4u);
  char rest[3];
  ASSERT_EQ(reader.Read(rest, 3, got), platform::status::kSuccess);
  EXPECT_EQ(std::string(rest, got), "456");
  // The offset is now 4 + 3 = 7 of 10, so a request for 100 skips the remaining 3 and still
  // succeeds.
  ASSERT_EQ(reader.Seek(100, skipped), platform::status::kSuccess);
  EXPECT_EQ(skipped, 3u);
  close(src);
}

TEST_F(FileStreamTest, MalformedStreamsAreRefused) {
  auto data = Stream(fs::kData, u"", "abc");
  // Streams that merely stop early fail in Finish, since Write cannot know that no more bytes will
  // come. The others must fail as soon as the offending bytes arrive.
  struct Case {
    const char* what;
    std::vector<unsigned char> bytes;
    bool failsOnWrite;  // else on Finish
  } cases[] = {
      {"stops inside content", std::vector<unsigned char>(data.begin(), data.end() - 1), false},
      {"stops inside header", std::vector<unsigned char>(data.begin(), data.begin() + 7), false},
      {"odd name size", [] {
         auto s = Stream(fs::kAlternateData, u"user.a", "x");
         s[16] = 3;
         return s;
       }(), true},
      {"huge name", [] {
         auto s = Stream(fs::kAlternateData, u"user.a", "x");
         // Raises the name size from 12 to 0x100C = 4108, which is even but far more than the
         // bytes supplied. Write has to refuse it from the header instead of waiting for the rest
         // of the name.
         s[17] = 0x10;
         return s;
       }(), true},
      {"attribute without name", Stream(fs::kAlternateData, u"", "x"), true},
      {"two data streams", [&] {
         auto s = data;
         s.insert(s.end(), data.begin(), data.end());
         return s;
       }(), true},
      {"bad security content", Stream(fs::kSecurityData, u"", "nonsense"), true},
      {"acl smuggled as attribute", Stream(fs::kAlternateData, u"system.posix_acl_access", "x"), true},
      {"attribute name with a lone surrogate", Stream(fs::kAlternateData, std::u16string(u"user.") + char16_t(0xD800), "x"),
       true},
      {"attribute name with a NUL", Stream(fs::kAlternateData, std::u16string(u"user.a\0b", 8), "x"), true},
  };
  for (const auto& c : cases) {
    int dst = Make(std::string("bad") + std::to_string(&c - cases), "");
    fs::BackupWriter writer(dst, {});
    platform::Status w = writer.Write(c.bytes.data(), c.bytes.size());
    platform::Status f = writer.Finish();
    if (c.failsOnWrite) {
      EXPECT_NE(w, platform::status::kSuccess) << c.what;
    } else {
      EXPECT_EQ(w, platform::status::kSuccess) << c.what;
    }
    // Finish must fail after a failed Write too, so a caller that checks only Finish still learns
    // of the error.
    EXPECT_NE(f, platform::status::kSuccess) << c.what;
    close(dst);
  }
}

TEST_F(FileStreamTest, PrivilegedAttributesNeedTheOption) {
  auto stream = Stream(fs::kData, u"", "abc");
  auto trusted = Stream(fs::kAlternateData, u"trusted.norva", "t");
  stream.insert(stream.end(), trusted.begin(), trusted.end());
  for (bool privileged : {false, true}) {
    int dst = Make(privileged ? "p" : "u", "");
    // Without the option the attribute is dropped silently: both calls succeed and the data is
    // still restored.
    fs::BackupWriter writer(dst, {false, privileged});
    ASSERT_EQ(writer.Write(stream.data(), stream.size()), platform::status::kSuccess);
    ASSERT_EQ(writer.Finish(), platform::status::kSuccess);
    EXPECT_EQ(Content(dst), "abc");
    if (!privileged) {
      EXPECT_EQ(Attr(dst, "trusted.norva"), "<none>");
    } else if (geteuid() == 0) {
      EXPECT_EQ(Attr(dst, "trusted.norva"), "t");
    }
    close(dst);
  }
}

TEST_F(FileStreamTest, UnknownStreamsAreDroppedAndNamesKeepTheirBytes) {
  auto stream = Stream(fs::kData, u"", "data");
  // The writer must skip this content by its declared size, or the named stream behind it would be
  // misread.
  auto other = Stream(7, u"", "ignored");
  auto named = Stream(fs::kAlternateData, u"user.\u00e9t\u00e9", "v");
  stream.insert(stream.end(), other.begin(), other.end());
  stream.insert(stream.end(), named.begin(), named.end());
  int dst = Make("x", "");
  fs::BackupWriter writer(dst, {});
  ASSERT_EQ(writer.Write(stream.data(), stream.size()), platform::status::kSuccess);
  ASSERT_EQ(writer.Finish(), platform::status::kSuccess);
  EXPECT_EQ(Content(dst), "data");
  // U+00E9 becomes the UTF-8 bytes C3 A9. The hex escape ends at the t; a hex digit there would be
  // taken into it.
  EXPECT_EQ(Attr(dst, "user.\xc3\xa9t\xc3\xa9"), "v");
  close(dst);
}

TEST(FileStreamAttributes, ReadOnlyWhenTheOwnerCannotWrite) {
  // An array and not a pointer to a literal, because mkstemp overwrites the XXXXXX in place.
  char path[] = "/tmp/filestream-attr.XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  fchmod(fd, 0644);
  EXPECT_EQ(fs::GetAttributeWord(fd), 0x80u);
  fchmod(fd, 0444);
  // The whole word is compared: 0x1 replaces 0x80 and is not added to it.
  EXPECT_EQ(fs::GetAttributeWord(fd), 0x1u);
  close(fd);
  unlink(path);
}

}  // namespace
