/*
 * Gives key-style access to a registry kept in a store file, with failures thrown as
 * winapi::last_error. A key is a normalised path and the rights it was opened with; no store stays
 * open behind it. open_key and create_key build one through Prepare, which checks path and rights,
 * and later queries or changes make a fresh Registry and name the path again. Reads work on a
 * Document taken from the store, while changes go through the Registry itself. Missing data is an
 * ordinary result for queries, lists and deletions, but an error for open_key.
 */
#include "tool/system/winreg.h"

#include <memory>

#include "platform/logging.h"
#include "platform/registry.h"

namespace winreg {

namespace {

namespace reg = platform::registry;

// The source and lines the errors of these helpers name.
constexpr char kSource[] = "tool/system/winreg";
// Fixed numbers rather than __LINE__, so that edits here leave the reported errors unchanged.
constexpr std::int32_t kLineOpen = 469;
constexpr std::int32_t kLineQuery = 329;
constexpr std::int32_t kLineCreate = 596;
constexpr std::int32_t kLineSet = 640;
constexpr std::int32_t kLineDeleteValue = 661;
constexpr std::int32_t kLineDeleteKey = 682;
constexpr std::int32_t kLineEnum = 703;

// Asking for one right of a group is enough to need that kind of access to the store.
constexpr REGSAM kReadRights = KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY;
constexpr REGSAM kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY;

// The roots have static lifetime because the HKEY constants are plain pointers to them; a path
// without a backslash is a root.
const key_data kLocalMachine{reg::kLocalMachine, KEY_ALL_ACCESS};
const key_data kClassesRoot{reg::kClassesRoot, KEY_ALL_ACCESS};
const key_data kCurrentUser{reg::kCurrentUser, KEY_ALL_ACCESS};
const key_data kUsers{reg::kUsers, KEY_ALL_ACCESS};

const logging::logger& Log() {
  static const logging::logger log = logging::log_manager::default_manager().get_logger("winreg");
  return log;
}

// Not-found errors are thrown without a log entry, since key_exists meets them in normal use.
[[noreturn]] void Fail(const char* where, const reg::Result& r, std::int32_t line) {
  if (r.status != platform::status::kFileNotFound)
    NORVA_LOG(Log(), 300, where, r.message << " (" << r.status << ")");
  throw winapi::last_error(r.status, line, kSource);
}

[[noreturn]] void Fail(const char* where, platform::Status status, const std::string& message, std::int32_t line) {
  Fail(where, reg::Result::Fail(status, message), line);
}

// An empty subkey means the parent itself, without a trailing backslash.
std::wstring Join(HKEY parent, const std::wstring& subkey) {
  return subkey.empty() ? parent->path : parent->path + L"\\" + subkey;
}

// Checks the path and the rights `access` asks for; gives the normalised path.
std::wstring Prepare(const char* where, HKEY parent, const std::wstring& subkey, REGSAM access, std::int32_t line,
                     const reg::Registry& store) {
  // Existence is not checked here: create_key and delete_key also come with paths that may be
  // absent.
  if (!parent) Fail(where, platform::status::kInvalidHandle, "no parent key", line);
  std::wstring path;
  if (reg::Result r = reg::NormalizeKeyPath(Join(parent, subkey), path); !r) Fail(where, r, line);
  if ((access & kReadRights) && !store.CanRead())
    Fail(where, platform::status::kAccessDenied, "the registry store may not be read: " + store.file().string(), line);
  if ((access & kWriteRights) && !store.CanWrite())
    Fail(where, platform::status::kAccessDenied, "the registry store may not be written: " + store.file().string(),
         line);
  return path;
}

// Denied counts as missing for queries, so they give an empty result instead of throwing.
bool IsMissing(const reg::Result& r) {
  return r.status == platform::status::kFileNotFound || r.status == platform::status::kAccessDenied;
}

template <class T, class Get>
T Query(const key_data* data, const std::wstring& name, bool& found, Get get) {
  found = false;
  T out{};
  if (!data || !(data->access & KEY_QUERY_VALUE)) return out;  // unreadable: not found
  reg::Registry store;
  std::shared_ptr<const reg::Document> doc;
  reg::Result r = store.Read(doc);
  // doc keeps the document alive while get reads from it; get runs only if the read worked, and
  // its result replaces r.
  if (r) r = get(*doc, data->path, name, out);
  // A fresh value, as get may have written to out before failing.
  if (IsMissing(r)) return T{};
  if (!r) Fail("winreg::key::query", r, kLineQuery);
  found = true;
  return out;
}

void Set(const key_data* data, const std::wstring& name, const reg::Value& value) {
  // Unlike in Query, a lacking right throws here, so a write that didn't happen can't pass
  // unnoticed.
  if (!data || !(data->access & KEY_SET_VALUE))
    Fail("winreg::key::set", platform::status::kAccessDenied, "key not open for setting values", kLineSet);
  reg::Registry store;
  if (reg::Result r = store.SetValue(data->path, name, value); !r) Fail("winreg::key::set", r, kLineSet);
}

}  // namespace

const HKEY HKEY_LOCAL_MACHINE = &kLocalMachine;
const HKEY HKEY_CLASSES_ROOT = &kClassesRoot;
const HKEY HKEY_CURRENT_USER = &kCurrentUser;
const HKEY HKEY_USERS = &kUsers;

key open_key(HKEY parent, const std::wstring& subkey, REGSAM access) {
  reg::Registry store;
  std::wstring path = Prepare("winreg::open_key", parent, subkey, access, kLineOpen, store);
  if (path.find(L'\\') != std::wstring::npos) {  // a root always exists
    std::shared_ptr<const reg::Document> doc;
    if (reg::Result r = store.Read(doc); !r) Fail("winreg::open_key", r, kLineOpen);
    if (!doc->KeyExists(path))
      Fail("winreg::open_key", platform::status::kFileNotFound, "registry key not found", kLineOpen);
  }
  // The result does not hold the key in place; it may be deleted from the store while this object
  // lives.
  return key(key_data{std::move(path), access});
}

key create_key(HKEY parent, const std::wstring& subkey, REGSAM access) {
  reg::Registry store;
  // The create right is added for the check alone; the returned key carries just what the caller
  // asked for, so without KEY_SET_VALUE its setters throw.
  std::wstring path = Prepare("winreg::create_key", parent, subkey, access | KEY_CREATE_SUB_KEY, kLineCreate, store);
  if (reg::Result r = store.CreateKey(path); !r) Fail("winreg::create_key", r, kLineCreate);
  return key(key_data{std::move(path), access});
}

bool key_exists(HKEY parent, const std::wstring& subkey, REGSAM extra_access) {
  try {
    // The opened key is dropped at once. False also covers a bad path, lacking rights or a store
    // that fails to read, not just absence.
    open_key(parent, subkey, KEY_READ | extra_access);
    return true;
  } catch (const winapi::last_error&) {
    return false;
  }
}

void delete_key(HKEY parent, const std::wstring& subkey) {
  reg::Registry store;
  // KEY_SET_VALUE stands for write access to the store here; no opened key is involved.
  std::wstring path = Prepare("winreg::delete_key", parent, subkey, KEY_SET_VALUE, kLineDeleteKey, store);
  reg::Result r = store.DeleteKey(path);
  // An absent key is already the wanted outcome, so deleting twice succeeds.
  if (!r && r.status != platform::status::kFileNotFound) Fail("winreg::delete_key", r, kLineDeleteKey);
}

std::wstring key::query_string(const std::wstring& name, bool& found) const {
  std::wstring text = Query<std::wstring>(data_.get(), name, found,
                                          [](const reg::Document& d, const std::wstring& k, const std::wstring& n,
                                             std::wstring& out) { return d.GetString(k, n, out); });
  // A string value reads as its text up to the first null character.
  if (const std::size_t end = text.find(L'\0'); end != std::wstring::npos) text.resize(end);
  return text;
}

std::wstring key::query_string(const std::wstring& name) const {
  bool found = false;
  // Gives empty text for a missing value; the other overload can tell it from a stored empty one.
  return query_string(name, found);
}

std::uint32_t key::query_dword(const std::wstring& name, bool& found) const {
  // A missing value gives 0, which found tells from a stored 0.
  return Query<std::uint32_t>(data_.get(), name, found,
                              [](const reg::Document& d, const std::wstring& k, const std::wstring& n,
                                 std::uint32_t& out) { return d.GetDword(k, n, out); });
}

std::vector<std::uint8_t> key::query_binary(const std::wstring& name, bool& found) const {
  return Query<std::vector<std::uint8_t>>(data_.get(), name, found,
                                          [](const reg::Document& d, const std::wstring& k, const std::wstring& n,
                                             std::vector<std::uint8_t>& out) { return d.GetBinary(k, n, out); });
}

std::vector<std::wstring> key::query_multi_string(const std::wstring& name, bool& found) const {
  return Query<std::vector<std::wstring>>(data_.get(), name, found,
                                          [](const reg::Document& d, const std::wstring& k, const std::wstring& n,
                                             std::vector<std::wstring>& out) { return d.GetMultiString(k, n, out); });
}

// The setters are const since they change the store, not the key object.
void key::set_string(const std::wstring& name, const std::wstring& text) const {
  Set(data_.get(), name, reg::Value::String(text));
}
void key::set_dword(const std::wstring& name, std::uint32_t value) const {
  Set(data_.get(), name, reg::Value::Dword(value));
}
void key::set_binary(const std::wstring& name, const std::vector<std::uint8_t>& bytes) const {
  Set(data_.get(), name, reg::Value::Binary(bytes));
}
void key::set_multi_string(const std::wstring& name, const std::vector<std::wstring>& list) const {
  Set(data_.get(), name, reg::Value::MultiString(list));
}

void key::delete_value(const std::wstring& name) const {
  if (!data_ || !(data_->access & KEY_SET_VALUE))
    Fail("winreg::key::delete_value", platform::status::kAccessDenied, "key not open for setting values",
         kLineDeleteValue);
  reg::Registry store;
  reg::Result r = store.DeleteValue(data_->path, name);
  if (!r && r.status != platform::status::kFileNotFound) Fail("winreg::key::delete_value", r, kLineDeleteValue);
}

std::vector<std::wstring> key::subkeys() const {
  std::vector<std::wstring> out;
  // Listing without the right throws, where a query would report not found, so an empty list never
  // means lacking rights.
  if (!data_ || !(data_->access & KEY_ENUMERATE_SUB_KEYS))
    Fail("winreg::key::subkeys", platform::status::kAccessDenied, "key not open for enumeration", kLineEnum);
  reg::Registry store;
  std::shared_ptr<const reg::Document> doc;
  reg::Result r = store.Read(doc);
  if (r) r = doc->SubKeys(data_->path, out);
  if (!r && r.status != platform::status::kFileNotFound) Fail("winreg::key::subkeys", r, kLineEnum);
  return out;
}

std::vector<std::wstring> key::value_names() const {
  std::vector<std::wstring> out;
  // Value names fall under KEY_QUERY_VALUE, not under the enumeration right that subkeys needs.
  if (!data_ || !(data_->access & KEY_QUERY_VALUE))
    Fail("winreg::key::value_names", platform::status::kAccessDenied, "key not open for reading values", kLineEnum);
  reg::Registry store;
  std::shared_ptr<const reg::Document> doc;
  reg::Result r = store.Read(doc);
  if (r) r = doc->ValueNames(data_->path, out);
  if (!r && r.status != platform::status::kFileNotFound) Fail("winreg::key::value_names", r, kLineEnum);
  return out;
}

}  // namespace winreg
