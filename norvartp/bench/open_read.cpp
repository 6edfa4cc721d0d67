// Opens and reads every file below a folder (sorted by path) and prints the
// time each open-and-read took: count, median, 90th percentile, mean (µs),
// total seconds and MB/s. For the protection benchmark.
//
//   norvartp_open_read <folder>
#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

namespace {
std::vector<std::string> files;
int Collect(const char* path, const struct stat*, int type, FTW*) {
  if (type == FTW_F) files.emplace_back(path);
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  ::nftw(argv[1], Collect, 64, FTW_PHYS);
  std::sort(files.begin(), files.end());
  std::vector<double> micros;
  std::vector<char> buffer(1 << 20);
  std::uint64_t bytes = 0;
  int failed = 0;
  const auto begin = std::chrono::steady_clock::now();
  for (const std::string& f : files) {
    const auto t0 = std::chrono::steady_clock::now();
    const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      ++failed;
      continue;
    }
    ssize_t n;
    while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) bytes += static_cast<std::uint64_t>(n);
    ::close(fd);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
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
