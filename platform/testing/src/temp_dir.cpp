/*
 * Creates a uniquely named directory under a configurable root on construction and deletes it with
 * everything in it on destruction.
 */
#include "platform/testing/temp_dir.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include <stdlib.h>

namespace platform::testing {

namespace fs = std::filesystem;

fs::path TestRoot() {
  const char* root = std::getenv("NORVA_TEST_ROOT");
  return fs::path(root && *root ? root : "/tmp");
}

TempDir::TempDir(const std::string& prefix) {
  fs::path root = TestRoot();
  fs::create_directories(root);
  std::string pattern = (root / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the X's in place, so pattern must be writable and afterwards holds the real
  // name.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  // The body runs before increment descends, so a directory gets owner access first and can then
  // be opened and emptied.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::remove_all(path_, ec);
}

}  // namespace platform::testing
