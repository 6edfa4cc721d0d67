// Scoped holders: each owns its resource, frees it in its destructor and
// tests true while it holds a valid value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Quenta {

// A library loaded at run time; unloaded by the destructor.
class module_handle {
 public:
  module_handle() = default;
  explicit module_handle(void* module) : module_(module) {}
  ~module_handle();
  module_handle(const module_handle&) = delete;
  module_handle& operator=(const module_handle&) = delete;
  explicit operator bool() const { return module_ != nullptr; }
  void* get() const { return module_; }

 private:
  void* module_ = nullptr;
};

// Key or password material: every byte is overwritten with 0 before the
// storage is freed (also when it grows).
class secure_buffer {
 public:
  secure_buffer() = default;
  explicit secure_buffer(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  ~secure_buffer() { clear(); }
  secure_buffer(const secure_buffer&) = delete;
  secure_buffer& operator=(const secure_buffer&) = delete;

  explicit operator bool() const { return !bytes_.empty(); }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  void assign(const std::uint8_t* data, std::size_t size);
  void clear();

 private:
  std::vector<std::uint8_t> bytes_;
};

// A temporary file or folder, deleted (with everything below it) by the
// destructor when the path is not empty.
class temp_file {
 public:
  temp_file() = default;
  explicit temp_file(std::wstring path) : path_(std::move(path)) {}
  ~temp_file();
  temp_file(const temp_file&) = delete;
  temp_file& operator=(const temp_file&) = delete;

  explicit operator bool() const { return !path_.empty(); }
  const std::wstring& path() const { return path_; }

 private:
  std::wstring path_;
};

}  // namespace Quenta
