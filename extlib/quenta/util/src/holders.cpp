/*
 * Frees what the scoped holders own: loaded libraries, secret bytes and temporary paths.
 */
#include "quenta/util/holders.h"

#include <dlfcn.h>
#include <string.h>
#include <unistd.h>

#include "quenta/util/path.h"

namespace Quenta {

module_handle::~module_handle() {
  if (module_) ::dlclose(module_);
}

void secure_buffer::assign(const std::uint8_t* data, std::size_t size) {
  // Copied before the wipe, so data may point into this buffer's own bytes.
  std::vector<std::uint8_t> fresh(data, data + size);
  clear();  // the old storage is wiped before it goes
  bytes_ = std::move(fresh);
}

void secure_buffer::clear() {
  // explicit_bzero is not optimised away, unlike a memset on memory about to be freed.
  if (!bytes_.empty()) ::explicit_bzero(bytes_.data(), bytes_.size());
  bytes_.clear();
  bytes_.shrink_to_fit();
}

temp_file::~temp_file() {
  if (!path_.empty()) Quenta::path::delete_path(path_);
}

}  // namespace Quenta
