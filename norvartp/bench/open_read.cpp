// Opens and reads every file below a folder (sorted by path) and prints the
// time each open-and-read took: count, median, 90th percentile, mean (µs),
// total seconds and MB/s. For the protection benchmarks.
//
//   norvartp_open_read <folder>
//   norvartp_open_read --new <folder> <count>
//
// With --new it makes COUNT new files of 4 KB in the folder instead, each
// created, written, closed, opened again and read back, and times that.
#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

namespace {
using Clock = std::chrono::steady_clock;

std::vector<std::string> files;
int Collect(const char* path, const struct stat*, int type, FTW*) {
  if (type == FTW_F) files.emplace_back(path);
  return 0;
}

double Micros(Clock::time_point since) { return std::chrono::duration<double, std::micro>(Clock::now() - since).count(); }

// Reads the file to its end; false when it cannot be opened.
bool ReadAll(const std::string& path, std::vector<char>& buffer, std::uint64_t& bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n;
  while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) bytes += static_cast<std::uint64_t>(n);
  ::close(fd);
  return true;
}

bool MakeNew(const std::string& path) {
  static const std::vector<char> data(4096, 'x');
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool written = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  return ::close(fd) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
  const bool make_new = argc == 4 && std::string(argv[1]) == "--new";
  if (argc != 2 && !make_new) {
    std::fprintf(stderr, "usage: %s <folder> | --new <folder> <count>\n", argv[0]);
    return 2;
  }
  if (make_new) {
    for (int i = 0, count = std::atoi(argv[3]); i < count; ++i)
      files.push_back(std::string(argv[2]) + "/n" + std::to_string(i));
  } else {
    ::nftw(argv[1], Collect, 64, FTW_PHYS);
    std::sort(files.begin(), files.end());
  }
  std::vector<double> micros;
  std::vector<char> buffer(1 << 20);
  std::uint64_t bytes = 0;
  int failed = 0;
  const auto begin = Clock::now();
  for (const std::string& f : files) {
    const auto t0 = Clock::now();
    if ((make_new && !MakeNew(f)) || !ReadAll(f, buffer, bytes)) {
      ++failed;
      continue;
    }
    micros.push_back(Micros(t0));
  }
  const double total = std::chrono::duration<double>(Clock::now() - begin).count();
  if (micros.empty()) {
    std::printf("files 0 failed %d\n", failed);
    return 1;
  }
  std::vector<double> sorted = micros;
  std::sort(sorted.begin(), sorted.end());
  const double mean = std::accumulate(micros.begin(), micros.end(), 0.0) / static_cast<double>(micros.size());
  std::printf("files %zu failed %d median_us %.1f p90_us %.1f mean_us %.1f total_s %.3f mbps %.1f\n", micros.size(),
              failed, sorted[sorted.size() / 2], sorted[sorted.size() * 9 / 10], mean, total,
              static_cast<double>(bytes) / 1e6 / total);
  return 0;
}
