// The registry: a file-backed store of keys and typed values.
//
// The store is one human-readable text file, "registry.txt", in the
// configuration folder (NORVA_CONFIG_DIR, default /etc/norva):
//
//   [HKEY_LOCAL_MACHINE\SOFTWARE\VelmorLab\HALDE\8.0\CrashDump]
//   "Enable"=dword:00000001
//   "Folder"=sz:"/var/lib/norva/Dumps"
//   "Blob"=binary:01,ff,00
//   "Names"=multi_sz:"a","b"
//   @=sz:"the key's default value"
//
// Texts are UTF-8 between double quotes; \\ \" \n \r \t stand for themselves
// and \u{hex} for any other control character or a surrogate. Lines starting
// with ';' or '#' are comments. Key paths and value names compare without
// regard to ASCII case. A key exists when it has a section or a sub-key does.
//
// Reads take no lock. A process keeps the parsed file and parses it again
// only when it changed (another file, size, modification or change time;
// a file changed within the last second is always read again). Parsing
// takes time linear in the file's size; a UTF-8 byte-order mark at its start
// is skipped. Every change is a
// read-modify-write under an advisory lock (flock on "registry.lock", 0600, so
// that no other account can hold it: platform/lock_file.h; a change waits for
// another one at most 30 seconds, and not at all once a stop is asked for,
// and fails with kLockViolation naming the holder), written
// to a temporary file, flushed to disk and renamed over the store, so a crash
// leaves either the old or the new file and processes sharing the store never
// lose each other's changes. A malformed file is reported with its line and is
// never overwritten.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/types.h"

namespace platform::registry {

inline constexpr wchar_t kLocalMachine[] = L"HKEY_LOCAL_MACHINE";
inline constexpr wchar_t kClassesRoot[] = L"HKEY_CLASSES_ROOT";
inline constexpr wchar_t kCurrentUser[] = L"HKEY_CURRENT_USER";
inline constexpr wchar_t kUsers[] = L"HKEY_USERS";
// The product key below HKEY_LOCAL_MACHINE.
inline constexpr wchar_t kProductKey[] = L"SOFTWARE\\VelmorLab\\HALDE\\8.0";

// Registry value types, with their Windows numbers.
enum class ValueType : std::uint32_t {
  kNone = 0,
  kSz = 1,       // REG_SZ
  kBinary = 3,   // REG_BINARY
  kDword = 4,    // REG_DWORD
  kMultiSz = 7,  // REG_MULTI_SZ
};

struct Value {
  ValueType type = ValueType::kNone;
  std::wstring text;                  // kSz
  std::uint32_t dword = 0;            // kDword
  std::vector<std::uint8_t> bytes;    // kBinary
  std::vector<std::wstring> strings;  // kMultiSz

  static Value String(std::wstring s);
  static Value Dword(std::uint32_t v);
  static Value Binary(std::vector<std::uint8_t> b);
  static Value MultiString(std::vector<std::wstring> list);

  friend bool operator==(const Value&, const Value&) = default;
};

// Outcome of a registry call: a status (0 success, 2 no such key or value,
// 5 access denied, 87 bad argument, 1010 bad key path, 1015 malformed store,
// 1629 wrong value type, or the status of a failed file operation) and, on
// failure, a message naming what went wrong.
struct Result {
  Status status = status::kSuccess;
  std::string message;

  bool ok() const { return status == status::kSuccess; }
  explicit operator bool() const { return ok(); }
  static Result Ok() { return {}; }
  static Result Fail(Status s, std::string m) { return {s, std::move(m)}; }
};

// The parsed content of the store. Key paths are full paths beginning with a
// root ("HKEY_LOCAL_MACHINE\SOFTWARE\..."), separated by backslashes; an
// empty value name is the key's default value.
class Document {
 public:
  bool KeyExists(std::wstring_view key) const;
  Result GetValue(std::wstring_view key, std::wstring_view name, Value& out) const;
  // Typed reads: a value of another type gives 1629 and leaves `out` alone.
  Result GetString(std::wstring_view key, std::wstring_view name, std::wstring& out) const;
  Result GetDword(std::wstring_view key, std::wstring_view name, std::uint32_t& out) const;
  Result GetBinary(std::wstring_view key, std::wstring_view name, std::vector<std::uint8_t>& out) const;
  Result GetMultiString(std::wstring_view key, std::wstring_view name, std::vector<std::wstring>& out) const;
  // Names of the values of a key, in stored order, and of its direct sub-keys.
  Result ValueNames(std::wstring_view key, std::vector<std::wstring>& out) const;
  Result SubKeys(std::wstring_view key, std::vector<std::wstring>& out) const;

  // Creates the key and its parents' sections as needed.
  Result CreateKey(std::wstring_view key);
  // Sets a value, creating the key.
  Result SetValue(std::wstring_view key, std::wstring_view name, const Value& value);
  Result DeleteValue(std::wstring_view key, std::wstring_view name);
  // Removes the key with all its values and sub-keys.
  Result DeleteKey(std::wstring_view key);

  // The text form written to the file, and its parser.
  std::string Serialize() const;
  static Result Parse(std::string_view text, Document& out);

 private:
  struct Key {
    std::wstring path;  // as first written
    std::vector<std::pair<std::wstring, Value>> values;  // in stored order
    std::unordered_map<std::wstring, std::size_t> index;  // case-folded name -> position in values

    const Value* Get(std::wstring_view name) const;
    // False when a value of that name exists already.
    bool Add(std::wstring name, Value value);
    void Set(std::wstring_view name, const Value& value);
    bool Erase(std::wstring_view name);
  };
  Key* Find(std::wstring_view key);
  const Key* Find(std::wstring_view key) const;
  // Keyed by the case-folded path.
  std::map<std::wstring, Key> keys_;
};

// Checks and normalises a key path: known root, no empty components, no
// control characters; leading and trailing backslashes are dropped.
Result NormalizeKeyPath(std::wstring_view key, std::wstring& out);

// The configuration folder: NORVA_CONFIG_DIR, or /etc/norva.
std::filesystem::path DefaultFolder();
// The update key, the public key the update indexes are signed with, in the
// configuration folder: DefaultFolder()/update.pub.
std::filesystem::path UpdateKeyFile();

class Registry {
 public:
  // The store in DefaultFolder(), looked up when constructed.
  Registry();
  explicit Registry(std::filesystem::path folder);

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path file() const;

  // A snapshot of the whole store (empty when the file does not exist).
  Result Read(Document& out) const;
  // The same snapshot without a copy: the parsed store this process keeps
  // while the file does not change (a reader of one value pays no copy of
  // the others).
  Result Read(std::shared_ptr<const Document>& out) const;
  // Whether the store can be read: what a Read gives, without the snapshot.
  // A program says its message ("<file>: line N: <what was expected>") when
  // the store stops it, rather than the missing key or class it leads to.
  Result Check() const;
  // Runs `edit` on the current content under the lock and stores the result
  // when `edit` succeeds; nothing is written when it fails.
  Result Edit(const std::function<Result(Document&)>& edit);

  // True when the store can be read (or does not exist yet), respectively
  // written, by this process.
  bool CanRead() const;
  bool CanWrite() const;

  // Convenience forms of a Read or an Edit of one key or value.
  bool KeyExists(std::wstring_view key) const;
  Result GetValue(std::wstring_view key, std::wstring_view name, Value& out) const;
  Result GetString(std::wstring_view key, std::wstring_view name, std::wstring& out) const;
  Result GetDword(std::wstring_view key, std::wstring_view name, std::uint32_t& out) const;
  Result GetBinary(std::wstring_view key, std::wstring_view name, std::vector<std::uint8_t>& out) const;
  Result GetMultiString(std::wstring_view key, std::wstring_view name, std::vector<std::wstring>& out) const;
  Result CreateKey(std::wstring_view key);
  Result SetValue(std::wstring_view key, std::wstring_view name, const Value& value);
  Result DeleteValue(std::wstring_view key, std::wstring_view name);
  Result DeleteKey(std::wstring_view key);

 private:
  std::filesystem::path folder_;
};

}  // namespace platform::registry
