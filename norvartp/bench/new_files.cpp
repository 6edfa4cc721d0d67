// Makes COUNT new files of 4 KB in a folder, each created, written, closed,
// opened again and read back, and prints the time each took: count, median,
// 90th percentile, mean (µs). For the benchmark of what file protection costs
// beside a protected folder.
//
//   norvartp_new_files <folder> <count>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <folder> <count>\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  const int count = std::atoi(argv[2]);
  std::vector<char> data(4096, 'x'), back(4096);
  std::vector<double> micros;
  int failed = 0;
  for (int i = 0; i < count; ++i) {
    const std::string path = folder + "/n" + std::to_string(i);
    const auto t0 = std::chrono::steady_clock::now();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    if (fd >= 0) ::close(fd);
    fd = ok ? ::open(path.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    ok = fd >= 0 && ::read(fd, back.data(), back.size()) == static_cast<ssize_t>(back.size());
    if (fd >= 0) ::close(fd);
    if (!ok) {
      ++failed;
      continue;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  if (micros.empty()) {
    std::printf("files 0 failed %d\n", failed);
    return 1;
  }
  std::vector<double> sorted = micros;
  std::sort(sorted.begin(), sorted.end());
  const double mean = std::accumulate(micros.begin(), micros.end(), 0.0) / static_cast<double>(micros.size());
  std::printf("files %zu failed %d median_us %.1f p90_us %.1f mean_us %.1f\n", micros.size(), failed,
              sorted[sorted.size() / 2], sorted[sorted.size() * 9 / 10], mean);
  return failed ? 1 : 0;
}
