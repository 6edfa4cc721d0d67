// Registry helpers over the file-backed registry store (platform/registry).
//
//   winreg::key k = winreg::open_key(winreg::HKEY_LOCAL_MACHINE, L"SOFTWARE\\VelmorLab\\HALDE\\8.0\\Trace",
//                                    winreg::KEY_READ);
//   bool found = false;
//   std::wstring text = k.query_string(L"Configuration", found);
//
// Failures throw winapi::last_error with the status and the source
// "tool/system/winreg": opening at line 469, creating at 596, reading a value
// at 329 (a value of another type than asked is such a failure, 1629), writing
// at the lines of the writers below. The store's folder is NORVA_CONFIG_DIR
// (default /etc/norva), looked up at each call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tool/error.h"

namespace winreg {

using REGSAM = std::uint32_t;
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_WOW64_64KEY = 0x0100;  // one registry view here: accepted and ignored
inline constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
inline constexpr REGSAM KEY_READ = 0x20019;
inline constexpr REGSAM KEY_WRITE = 0x20006;
inline constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

inline constexpr std::uint32_t REG_SZ = 1;
inline constexpr std::uint32_t REG_BINARY = 3;
inline constexpr std::uint32_t REG_DWORD = 4;
inline constexpr std::uint32_t REG_MULTI_SZ = 7;

// An open key: its full path and the access it was opened with.
struct key_data {
  std::wstring path;
  REGSAM access = 0;
};
using HKEY = const key_data*;

// The roots.
extern const HKEY HKEY_LOCAL_MACHINE;
extern const HKEY HKEY_CLASSES_ROOT;
extern const HKEY HKEY_CURRENT_USER;
extern const HKEY HKEY_USERS;

// Holds one open key (none when default-constructed or closed).
class key {
 public:
  key() = default;
  explicit key(key_data data) : data_(std::make_unique<key_data>(std::move(data))) {}
  key(key&&) noexcept = default;
  key& operator=(key&&) noexcept = default;
  ~key() { close(); }

  HKEY get() const { return data_.get(); }
  explicit operator bool() const { return data_ != nullptr; }
  void close() { data_.reset(); }

  // The value's text, up to its first null character. A missing value (or key, or a store this process may
  // not read) gives found = false and "" without an error; a value of another
  // type or an unusable store throws last_error (line 329).
  std::wstring query_string(const std::wstring& name, bool& found) const;
  std::wstring query_string(const std::wstring& name) const;
  // The same for the other types.
  std::uint32_t query_dword(const std::wstring& name, bool& found) const;
  std::vector<std::uint8_t> query_binary(const std::wstring& name, bool& found) const;
  std::vector<std::wstring> query_multi_string(const std::wstring& name, bool& found) const;

  // Writers: the key must be open with KEY_SET_VALUE; every failure throws.
  void set_string(const std::wstring& name, const std::wstring& text) const;
  void set_dword(const std::wstring& name, std::uint32_t value) const;
  void set_binary(const std::wstring& name, const std::vector<std::uint8_t>& bytes) const;
  void set_multi_string(const std::wstring& name, const std::vector<std::wstring>& list) const;
  // A missing value is not an error.
  void delete_value(const std::wstring& name) const;

  // Names of the direct sub-keys and of the values.
  std::vector<std::wstring> subkeys() const;
  std::vector<std::wstring> value_names() const;

 private:
  std::unique_ptr<key_data> data_;
};

// Opens an existing key below `parent` (an empty subkey opens `parent` again).
// Fails with 2 when it does not exist, 5 when `access` asks for reading or
// writing that this process may not do, 6 for a null parent.
key open_key(HKEY parent, const std::wstring& subkey, REGSAM access);
// Opens the key, creating it and its parents as needed.
key create_key(HKEY parent, const std::wstring& subkey, REGSAM access);
// True when the key can be opened for reading; never throws.
bool key_exists(HKEY parent, const std::wstring& subkey, REGSAM extra_access = 0);
// Removes the key with its values and sub-keys; a missing key is not an error.
void delete_key(HKEY parent, const std::wstring& subkey);

}  // namespace winreg
