// Throughput of the worker's engine host over a folder of files: the engine
// is loaded through the engine manager as a task would get it, then every
// file is scanned on a pool of N threads. A fresh engine is loaded for each
// thread count, so no round profits from the engine's cache of clean files.
//
//   norva_wp_engine_bench BASES_FOLDER CORPUS_FOLDER [THREADS,...]
//
// Prints one line per thread count:
//   engine threads=4 files=3120 bytes=157286400 load_s=0.21 scan_s=3.90 files_per_s=800.0 mb_per_s=38.5 detected=4
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/text.h"
#include "wp/enginemanager.h"
#include "wp/thread_pool.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s BASES_FOLDER CORPUS_FOLDER [THREADS,...]\n", argv[0]);
    return 2;
  }
  const fs::path bases = argv[1];
  const fs::path corpus = argv[2];
  std::vector<unsigned> thread_counts;
  std::stringstream list(argc > 3 ? argv[3] : "1,2,4,8");
  for (std::string item; std::getline(list, item, ',');) thread_counts.push_back(static_cast<unsigned>(std::stoul(item)));

  std::vector<std::string> files;
  std::uint64_t bytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(corpus)) {
    if (!entry.is_regular_file() || entry.is_symlink()) continue;
    files.push_back(entry.path().string());
    bytes += entry.file_size();
  }

  for (unsigned threads : thread_counts) {
    const auto load_start = std::chrono::steady_clock::now();
    Tarsk::WP::EngineManager manager(platform::text::FromUtf8(bases.string()), L"", L"");
    std::shared_ptr<Tarsk::WP::AntiVirusService> service;
    try {
      service = manager.GetService(nullptr);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "cannot load the bases: %s\n", e.what());
      return 1;
    }
    const platform::engine::Scanner scanner = service->GetScanner();
    const auto scan_start = std::chrono::steady_clock::now();

    std::atomic<std::size_t> next{0};
    std::atomic<int> detected{0};
    std::atomic<int> failed{0};
    {
      tpl::thread_pool pool(threads);
      for (unsigned t = 0; t < threads; ++t) {
        pool.post([&] {
          for (std::size_t i = next++; i < files.size(); i = next++) {
            const auto result = scanner.ScanPath(files[i], {});
            if (result.detected()) ++detected;
            else if (!result.clean()) ++failed;
          }
        });
      }
      pool.join();
    }
    const auto end = std::chrono::steady_clock::now();
    const double load_s = std::chrono::duration<double>(scan_start - load_start).count();
    const double scan_s = std::chrono::duration<double>(end - scan_start).count();
    std::printf(
        "engine threads=%u files=%zu bytes=%llu load_s=%.3f scan_s=%.3f files_per_s=%.1f mb_per_s=%.2f detected=%d "
        "not_scanned=%d\n",
        threads, files.size(), static_cast<unsigned long long>(bytes), load_s, scan_s, files.size() / scan_s,
        bytes / 1048576.0 / scan_s, detected.load(), failed.load());
    std::fflush(stdout);
  }
  return 0;
}
