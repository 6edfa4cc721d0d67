/*
 * Checks both ends of handing over data in a sealed memory file: what the creating side makes can
 * be read and no longer changed, and the opening side refuses everything else. The refusals come
 * from tables whose entries build a descriptor, which is then opened with an announced size and an
 * upper bound. Files with holes are built separately, and their allocated memory is measured
 * before and after, because a refusal must not itself fill the holes.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "platform/fd.h"
#include "platform/sealed_memory.h"

using platform::UniqueFd;
namespace io = platform::io;

namespace {

const std::string kText = "var x = 1;\nWScript.Echo(x);\n";

// Passing 0 for seals adds none, which a file made without MFD_ALLOW_SEALING needs, as adding
// seals to it fails. Any failure, a short write included, gives an empty descriptor for the caller
// to assert on.
UniqueFd MemoryFile(unsigned flags, int seals) {
  UniqueFd fd(::memfd_create("t", MFD_CLOEXEC | flags));
  if (fd && ::write(fd.get(), kText.data(), kText.size()) != static_cast<ssize_t>(kText.size())) fd.reset();
  // Sealing comes after the write, which F_SEAL_WRITE would refuse.
  if (fd && seals != 0 && ::fcntl(fd.get(), F_ADD_SEALS, seals) != 0) fd.reset();
  return fd;
}

TEST(SealedMemoryTest, WhatIsSentIsWhatIsReadAndCannotChange) {
  const UniqueFd fd = io::CreateSealedMemory("script", kText);
  ASSERT_TRUE(fd);
  std::string why;
  auto view = io::SealedMemoryView::Open(fd.get(), kText.size(), 1 << 20, &why);
  ASSERT_TRUE(view) << why;
  EXPECT_EQ(view->data(), kText);
  // The sender holds a writable descriptor, and still cannot change or cut it.
  EXPECT_EQ(::pwrite(fd.get(), "X", 1, 0), -1);
  // The seals belong to the file and not to one descriptor, so even the one it was created through
  // is bound by them.
  EXPECT_NE(::ftruncate(fd.get(), 1), 0);
  EXPECT_EQ(view->data(), kText);

  const UniqueFd empty = io::CreateSealedMemory("empty", "");
  ASSERT_TRUE(empty);
  // An empty file is accepted without being mapped, since mmap refuses a length of zero. The
  // result holds a view whose data is empty, which differs from a refusal.
  auto nothing = io::SealedMemoryView::Open(empty.get(), 0, 1 << 20);
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->data().empty());
}

TEST(SealedMemoryTest, AnythingButASealedMemoryFileOfTheAnnouncedSizeIsRefused) {
  // The four seals that Open asks for. Several cases below take away exactly one, so each is shown
  // to be required by itself.
  const int all = F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
  char file_template[] = "/tmp/sealed-memory-test.XXXXXX";
  const UniqueFd regular(::mkstemp(file_template));
  ASSERT_TRUE(regular);
  ::unlink(file_template);
  ASSERT_EQ(::write(regular.get(), kText.data(), kText.size()), static_cast<ssize_t>(kText.size()));
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const UniqueFd pipe_read(ends[0]), pipe_write(ends[1]);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const UniqueFd socket_a(pair[0]), socket_b(pair[1]);

  struct Case {
    const char* name;
    // Every call gives a descriptor of its own, which the loop closes. The shared file, pipe and
    // socket are therefore duplicated rather than handed over.
    std::function<UniqueFd()> make;
    std::uint64_t announced;
    std::uint64_t max;
  };
  // A file that cannot be sealed still answers the seal query, with F_SEAL_SEAL alone, so it is
  // refused as not sealed. F_SEAL_FUTURE_WRITE is not enough because writable mappings made
  // earlier keep working. The text is 28 bytes: announcing 27 or 29 fails on the difference, while
  // announcing 28 with a bound of 27 passes that check and fails on the bound.
  const Case cases[] = {
      {"memory file that cannot be sealed", [] { return MemoryFile(0, 0); }, kText.size(), 1 << 20},
      {"memory file with no seal", [] { return MemoryFile(MFD_ALLOW_SEALING, 0); }, kText.size(), 1 << 20},
      {"still writable", [&] { return MemoryFile(MFD_ALLOW_SEALING, all & ~F_SEAL_WRITE); }, kText.size(), 1 << 20},
      {"may still shrink", [&] { return MemoryFile(MFD_ALLOW_SEALING, all & ~F_SEAL_SHRINK); }, kText.size(), 1 << 20},
      {"may still grow", [&] { return MemoryFile(MFD_ALLOW_SEALING, all & ~F_SEAL_GROW); }, kText.size(), 1 << 20},
      {"seals may still change", [&] { return MemoryFile(MFD_ALLOW_SEALING, all & ~F_SEAL_SEAL); }, kText.size(),
       1 << 20},
      {"only the future writes sealed",
       [&] { return MemoryFile(MFD_ALLOW_SEALING, (all & ~F_SEAL_WRITE) | F_SEAL_FUTURE_WRITE); }, kText.size(),
       1 << 20},
      {"a regular file", [&] { return UniqueFd(::dup(regular.get())); }, kText.size(), 1 << 20},
      {"a pipe", [&] { return UniqueFd(::dup(pipe_read.get())); }, 0, 1 << 20},
      {"a socket", [&] { return UniqueFd(::dup(socket_a.get())); }, 0, 1 << 20},
      {"larger than announced", [] { return io::CreateSealedMemory("s", kText); }, kText.size() - 1, 1 << 20},
      {"smaller than announced", [] { return io::CreateSealedMemory("s", kText); }, kText.size() + 1, 1 << 20},
      {"beyond the bound", [] { return io::CreateSealedMemory("s", kText); }, kText.size(), kText.size() - 1},
  };
  for (const auto& c : cases) {
    const UniqueFd fd = c.make();
    ASSERT_TRUE(fd) << c.name;
    std::string why;
    EXPECT_FALSE(io::SealedMemoryView::Open(fd.get(), c.announced, c.max, &why)) << c.name;
    EXPECT_FALSE(why.empty()) << c.name;
  }
  // A descriptor that is not open fails at the seal query, and the reason may be left out by the
  // caller.
  EXPECT_FALSE(io::SealedMemoryView::Open(-1, 0, 1 << 20));
}

// A sealed memory file of `size` bytes whose pages are only those that
// `fill` writes (or allocates), the rest holes.
UniqueFd SparseFile(std::uint64_t size, const std::function<bool(int fd)>& fill) {
  UniqueFd fd(::memfd_create("sparse", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  // ftruncate sets the size without allocating a page, so whatever fill leaves alone stays a hole.
  if (fd && (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0 || !fill(fd.get()))) fd.reset();
  const int all = F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
  // The seals must come last, as they would stop fill from writing or allocating.
  if (fd && ::fcntl(fd.get(), F_ADD_SEALS, all) != 0) fd.reset();
  return fd;
}

// Bytes of memory a file holds.
std::uint64_t Allocated(int fd) {
  struct stat st {};
  // st_blocks counts units of 512 bytes whatever the page size: 64 MiB is 131072 of them.
  return ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_blocks) * 512 : ~std::uint64_t{0};
}

// A sender that seals a memory file with pages it never wrote makes the
// receiver pay for them: its reads would allocate them. Such a file is
// refused, and opening it allocates nothing.
TEST(SealedMemoryTest, MemoryFilesWithHolesAreRefusedWithoutAllocatingTheirPages) {
  constexpr std::uint64_t kSize = 64u << 20;
  const long page = ::sysconf(_SC_PAGESIZE);
  struct Case {
    const char* name;
    std::function<bool(int fd)> fill;
  };
  // The first three hold fewer bytes than their size and fail on the block count. The last holds
  // 64 MiB, all past its end, so the count is satisfied and only the search for a hole, which
  // finds one at offset 0, gives it away.
  const Case cases[] = {
      {"no page at all", [](int) { return true; }},
      {"the first page only", [](int fd) { return ::pwrite(fd, "x", 1, 0) == 1; }},
      {"every page but one in the middle",
       [&](int fd) {
         // With pages of 4096 bytes the two ranges are 0 to 33554432 and 33558528 to the end,
         // which leaves out the one page between them.
         return ::fallocate(fd, 0, 0, kSize / 2) == 0 && ::fallocate(fd, 0, kSize / 2 + page, kSize / 2 - page) == 0 &&
                ::pwrite(fd, "x", 1, 0) == 1;
       }},
      {"as many pages as its size, past its end",
       [](int fd) { return ::fallocate(fd, FALLOC_FL_KEEP_SIZE, kSize, kSize) == 0; }},
  };
  for (const Case& c : cases) {
    const UniqueFd fd = SparseFile(kSize, c.fill);
    ASSERT_TRUE(fd) << c.name;
    const std::uint64_t before = Allocated(fd.get());
    std::string why;
    EXPECT_FALSE(io::SealedMemoryView::Open(fd.get(), kSize, kSize, &why)) << c.name;
    // Both checks for holes give this same reason, so a file refused earlier, for its seals or
    // size, would not pass here.
    EXPECT_EQ(why, "has pages that were never written") << c.name;
    EXPECT_EQ(Allocated(fd.get()), before) << c.name;
  }
  // Every page written: taken, and reading it allocates nothing more.
  const UniqueFd whole = io::CreateSealedMemory("whole", std::string(kSize, ' '));
  ASSERT_TRUE(whole);
  const std::uint64_t before = Allocated(whole.get());
  auto view = io::SealedMemoryView::Open(whole.get(), kSize, kSize);
  ASSERT_TRUE(view);
  // The search runs through all 64 MiB and so touches every page of the mapping. Had any been
  // missing, the count below would have grown.
  EXPECT_EQ(view->data().find_first_not_of(' '), std::string_view::npos);
  EXPECT_EQ(Allocated(whole.get()), before);
}

}  // namespace
