// Writes the product's default bases into a folder: run by the build, so that
// every build carries them in <build>/bases/default.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>

#include "platform/engine/default_bases.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  try {
    const std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);
    for (const auto& file : platform::engine::DefaultBases()) {
      std::ofstream out(folder / file.name, std::ios::binary | std::ios::trunc);
      out << file.content;
      if (!out.flush()) {
        std::fprintf(stderr, "cannot write %s\n", (folder / file.name).c_str());
        return 1;
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
