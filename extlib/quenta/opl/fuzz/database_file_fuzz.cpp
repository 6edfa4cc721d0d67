// Damaged database files: opening, checking and reading them give errors,
// never a crash. An input that begins with the SQLite header is the whole
// file; any other input is a list of (offset, byte) changes applied to a
// valid quarantine database, which reaches deep into the file format.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "quenta/opl/qb_schema.h"
#include "quenta/opl/query.h"

namespace {

// Created on the first call and kept for the whole process, so all inputs reuse one directory.
std::string& Folder() {
  static std::string folder = [] {
    const char* root = getenv("NORVA_TEST_ROOT");
    std::string pattern = std::string(root != nullptr && *root != '\0' ? root : "/tmp") + "/opl-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) abort();
    return pattern;
  }();
  return folder;
}

const std::vector<std::uint8_t>& Template() {
  static const std::vector<std::uint8_t> bytes = [] {
    const std::string path = Folder() + "/template.db";
    {
      Quenta::opl::schema_database<qb::schema> db;
      db.open(std::wstring(path.begin(), path.end()));
      // Record sizes vary on purpose of the loop index: the path gains 0 to 273 characters and the
      // rights 0 to 507 bytes.
      for (int i = 0; i < 40; ++i) {
        qb::object o;
        o.name = L"object " + std::to_wstring(i);
        o.path = L"/srv/share/" + std::wstring(static_cast<std::size_t>(i * 7), L'x');
        db.insert(o);
        qb::attributes a;
        a.uuid = o.uuid;
        a.rights.assign(static_cast<std::size_t>(i * 13), 'r');
        db.insert(a);
      }
    }
    // Read only after the scope above has closed the database, so that the image is complete.
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(path.c_str());
    return image;
  }();
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = Folder() + "/input.db";
  static const char kHeader[] = "SQLite format 3";
  std::vector<std::uint8_t> image;
  // sizeof counts the terminating zero, which is part of SQLite's 16-byte header string, so a
  // shorter input is taken as changes.
  if (size >= sizeof kHeader && std::equal(kHeader, kHeader + sizeof kHeader, data)) {
    image.assign(data, data + size);
  } else {
    image = Template();
    for (std::size_t i = 0; i + 3 <= size && !image.empty(); i += 3) {
      // Two bytes, high one first, times 7, wrapped to the image size: 01 02 FF gives 258 * 7 =
      // 1806 and writes FF there in a larger image. The factor lets 16 bits reach offsets up to
      // 458745. One or two leftover bytes are ignored.
      const std::size_t offset = (static_cast<std::size_t>(data[i]) << 8 | data[i + 1]) * 7 % image.size();
      image[offset] = data[i + 2];
    }
  }
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  if (!image.empty()) std::fwrite(image.data(), 1, image.size(), f);
  std::fclose(f);
  const std::wstring wpath(path.begin(), path.end());
  // Only Quenta::Error counts as an expected outcome; another exception escapes and ends the run
  // as a finding. The database is closed on leaving this block, before the file is unlinked.
  try {
    Quenta::opl::schema_database<qb::schema> db;
    db.open(wpath, true);
    // Rows are read only from a file that passes the check.
    if (db.check()) {
      const auto& objects = Quenta::opl::record_mapping<qb::object>::instance();
      auto q = Quenta::opl::query<qb::object>(db).where(
          Quenta::opl::great(objects.field("status"), 0)).order_by(objects.field("name"), false);
      for (auto c = q.cursor(0, 100); !c.eof(); c.move_next()) {
        qb::object o;
        c.fetch(o);
      }
      qb::attributes a;
      Quenta::opl::query<qb::attributes>(db).try_top(a);
    }
  } catch (const Quenta::Error&) {
  }
  unlink(path.c_str());
  return 0;
}
