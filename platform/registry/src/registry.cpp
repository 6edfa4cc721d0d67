// The file-backed registry store.
#include "platform/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "platform/durable_file.h"
#include "platform/fd.h"
#include "platform/io.h"
#include "platform/lock_file.h"
#include "platform/text.h"

namespace platform::registry {

namespace {

constexpr char kFileName[] = "registry.txt";
// The lock sits in a file of its own because each change renames a new file over the store. A lock
// on the store itself would stay with the replaced file, and a later process would lock a
// different one.
constexpr char kLockName[] = "registry.lock";
// How long a change waits for another one: a change holds the lock for a
// read, a write and a flush of the file.
constexpr std::chrono::milliseconds kLockWait{30000};
constexpr char kTempName[] = "registry.txt.tmp";

// Folds the letters A to Z and leaves other characters as they are, so the result does not depend
// on the locale and names that differ in the case of an accented letter stay different.
wchar_t FoldChar(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

// Folding replaces character by character, so the result has the length of the input. SubKeys
// relies on this when it uses the length of a folded prefix as an offset into a path in its first
// spelling.
std::wstring Fold(std::wstring_view s) {
  std::wstring out(s);
  for (wchar_t& c : out) c = FoldChar(c);
  return out;
}

// Gives the same answer as comparing Fold(a) with Fold(b), without building two strings.
bool SameName(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (FoldChar(a[i]) != FoldChar(b[i])) return false;
  return true;
}

// Text for messages: UTF-8, with anything unrepresentable as '?'.
std::string Printable(std::wstring_view s) {
  std::string out;
  for (wchar_t c : s) {
    // Control characters, surrogates and values past U+10FFFF are replaced before the conversion,
    // so a message can be built from the very text that was refused. The result is for reading and
    // cannot be turned back into the name.
    if (c < 0x20 || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
      out += '?';
    } else {
      out += text::ToUtf8(std::wstring_view(&c, 1));
    }
  }
  return out;
}

std::string ErrnoText(int err) { return std::strerror(err); }

Result FromErrno(int err, const std::string& what) {
  return Result::Fail(StatusFromErrno(err), what + ": " + ErrnoText(err));
}

// Expects one whole path component: "hkey_users" matches, "HKEY_USERS\A" does not.
bool IsRoot(std::wstring_view s) {
  return SameName(s, kLocalMachine) || SameName(s, kClassesRoot) || SameName(s, kCurrentUser) ||
         SameName(s, kUsers);
}

// ---- text form ----

void AppendQuoted(std::string& out, std::wstring_view s) {
  // Writes the form that LineParser::Quoted reads back. Line breaks must be escaped because Parse
  // splits the file at '\n' before it looks at quotes, and quotes and backslashes because they
  // would end the text or start an escape.
  out += '"';
  for (wchar_t c : s) {
    switch (c) {
      case L'\\': out += "\\\\"; break;
      case L'"': out += "\\\""; break;
      case L'\n': out += "\\n"; break;
      case L'\r': out += "\\r"; break;
      case L'\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
          char buf[24];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          out += text::ToUtf8(std::wstring_view(&c, 1));
        }
    }
  }
  out += '"';
}

// Writes the part after '=' in the form LineParser::Data accepts. A type added here needs its
// branch there too, or the next load reports the store as malformed.
void AppendValue(std::string& out, const Value& v) {
  char buf[16];
  switch (v.type) {
    case ValueType::kSz:
      out += "sz:";
      AppendQuoted(out, v.text);
      break;
    case ValueType::kDword:
      // Eight digits with leading zeros, so 255 is written as 000000ff. Data also accepts fewer
      // digits and reads them as hexadecimal.
      std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(v.dword));
      out += "dword:";
      out += buf;
      break;
    case ValueType::kBinary:
      out += "binary:";
      for (std::size_t i = 0; i < v.bytes.size(); ++i) {
        // The comma goes before each byte but the first, so the bytes 1 and 255 give "01,ff". An
        // empty value leaves "binary:" alone, which Data reads back as no bytes.
        std::snprintf(buf, sizeof buf, i ? ",%02x" : "%02x", v.bytes[i]);
        out += buf;
      }
      break;
    case ValueType::kMultiSz:
      out += "multi_sz:";
      // An empty list writes nothing after the colon, while a list with one empty text writes a
      // pair of quotes, so the two stay distinct when read back.
      for (std::size_t i = 0; i < v.strings.size(); ++i) {
        if (i) out += ',';
        AppendQuoted(out, v.strings[i]);
      }
      break;
    // No text is written for this type and Data could not read such a line. SetValue refuses the
    // type, so it does not enter a document through there.
    case ValueType::kNone:
      break;
  }
}

// A cursor over one line of the file.
class LineParser {
 public:
  // Keeps a view of the line, not a copy: the string behind it must outlive the parser. Parse
  // declares the line before the parser in each round for that reason.
  LineParser(std::wstring_view line, std::size_t line_no) : s_(line), line_no_(line_no) {}

  Result Error(const std::string& what) const {
    return Result::Fail(status::kRegistryCorrupt, "line " + std::to_string(line_no_) + ": " + what);
  }
  bool AtEnd() const { return pos_ >= s_.size(); }
  wchar_t Peek() const { return AtEnd() ? 0 : s_[pos_]; }
  bool Eat(wchar_t c) {
    // Peek gives 0 at the end of the line and also for a NUL character in it, so the end is tested
    // separately. Without that test, eating a NUL could move the position past the end.
    if (Peek() != c || AtEnd()) return false;
    ++pos_;
    return true;
  }
  void SkipSpaces() {
    while (!AtEnd() && (s_[pos_] == L' ' || s_[pos_] == L'\t')) ++pos_;
  }
  bool EatWord(std::wstring_view w) {
    // Takes the word whole or leaves the position alone, so Data can try one type after another
    // from the same place. The comparison is exact: "SZ:" is not accepted.
    if (s_.substr(pos_, w.size()) != w) return false;
    pos_ += w.size();
    return true;
  }

  // Reads one quoted text starting at the cursor and leaves the cursor after the closing quote. On
  // an error, `out` may hold the part read so far.
  Result Quoted(std::wstring& out) {
    if (!Eat(L'"')) return Error("expected '\"'");
    out.clear();
    while (true) {
      if (AtEnd()) return Error("text without closing '\"'");
      wchar_t c = s_[pos_++];
      if (c == L'"') return Result::Ok();
      if (c != L'\\') {
        out += c;
        continue;
      }
      if (AtEnd()) return Error("text without closing '\"'");
      c = s_[pos_++];
      switch (c) {
        case L'\\': out += L'\\'; break;
        case L'"': out += L'"'; break;
        case L'n': out += L'\n'; break;
        case L'r': out += L'\r'; break;
        case L't': out += L'\t'; break;
        case L'u': {
          if (!Eat(L'{')) return Error("expected '{' after \\u");
          std::uint32_t v = 0;
          int digits = 0;
          while (!AtEnd() && Hex(s_[pos_]) >= 0 && digits < 8) {
            wchar_t h = s_[pos_++];
            v = v * 16 + static_cast<std::uint32_t>(h <= L'9' ? h - L'0' : (FoldChar(h) - L'a' + 10));
            ++digits;
          }
          if (digits == 0 || !Eat(L'}') || v > 0x10FFFF) return Error("bad \\u{...} escape");
          out += static_cast<wchar_t>(v);
          break;
        }
        default: return Error("unknown escape '\\" + Printable(std::wstring_view(&c, 1)) + "'");
      }
    }
  }

  // The value of a hexadecimal digit in either case, or -1 for any other character. The loops that
  // read digits use the -1 as their stop.
  static int Hex(wchar_t c) {
    if (c >= L'0' && c <= L'9') return c - L'0';
    c = FoldChar(c);
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    return -1;
  }

  // Expects a fresh Value, since bytes and list entries are appended to what it holds. Success
  // means that a value was read, not that the line ends there: Parse checks for text left over.
  Result Data(Value& v) {
    if (EatWord(L"sz:")) {
      v.type = ValueType::kSz;
      return Quoted(v.text);
    }
    if (EatWord(L"dword:")) {
      v.type = ValueType::kDword;
      std::uint32_t n = 0;
      int digits = 0;
      while (!AtEnd() && Hex(s_[pos_]) >= 0) {
        // Counting digits, not watching the number, catches an overflow before it happens, and it
        // also refuses nine digits with leading zeros. "1f" gives 1, then 1 * 16 + 15 = 31.
        if (++digits > 8) return Error("dword with more than 8 hexadecimal digits");
        n = n * 16 + static_cast<std::uint32_t>(Hex(s_[pos_++]));
      }
      if (digits == 0) return Error("dword without digits");
      v.dword = n;
      return Result::Ok();
    }
    if (EatWord(L"binary:")) {
      v.type = ValueType::kBinary;
      SkipSpaces();
      // Nothing after the colon is a valid value without bytes. This must be settled before the
      // loop, which demands a byte in each round.
      if (AtEnd()) return Result::Ok();
      while (true) {
        SkipSpaces();
        // The length is tested first so that neither digit is read past the end of the line. A
        // trailing comma fails here as well: after "01," the loop comes back and finds no byte.
        if (pos_ + 2 > s_.size() || Hex(s_[pos_]) < 0 || Hex(s_[pos_ + 1]) < 0)
          return Error("binary data must be two-digit hexadecimal bytes separated by ','");
        v.bytes.push_back(static_cast<std::uint8_t>(Hex(s_[pos_]) * 16 + Hex(s_[pos_ + 1])));
        pos_ += 2;
        SkipSpaces();
        if (!Eat(L',')) return Result::Ok();
      }
    }
    if (EatWord(L"multi_sz:")) {
      v.type = ValueType::kMultiSz;
      SkipSpaces();
      // Ends an empty list before the loop, which requires a quoted text in each round and so
      // refuses a comma with nothing behind it.
      if (AtEnd()) return Result::Ok();
      while (true) {
        SkipSpaces();
        std::wstring s;
        if (Result r = Quoted(s); !r) return r;
        v.strings.push_back(std::move(s));
        SkipSpaces();
        if (!Eat(L',')) return Result::Ok();
      }
    }
    return Error(
        "unknown value type: a text is written sz:\"...\", a number dword:00000001, bytes binary:01,ff and a "
        "list of texts multi_sz:\"a\",\"b\"");
  }

  std::size_t pos() const { return pos_; }
  std::wstring_view rest() const { return s_.substr(pos_); }

 private:
  std::wstring_view s_;
  std::size_t line_no_;
  std::size_t pos_ = 0;
};

// ---- files ----

// The parsed store of each file a process read, with what identified the
// file's content when it was read.
struct CachedStore {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{}, ctime{};
  std::shared_ptr<const Document> doc;

  // Any difference makes the cached copy stale. The device and inode numbers reveal a store
  // replaced by a rename, even when size and modification time agree; the change time reveals a
  // rewrite whose modification time was set back.
  bool Describes(const struct stat& st) const {
    return dev == st.st_dev && ino == st.st_ino && size == st.st_size && mtime.tv_sec == st.st_mtim.tv_sec &&
           mtime.tv_nsec == st.st_mtim.tv_nsec && ctime.tv_sec == st.st_ctim.tv_sec &&
           ctime.tv_nsec == st.st_ctim.tv_nsec;
  }
};

// Guards g_cache. It is held for the lookup and for the insertion but not while a file is read and
// parsed, so two threads may parse the same file at once and the later one replaces the entry.
std::mutex g_cache_lock;
// Keyed by the path as text, so two spellings of one path have separate entries.
std::map<std::string, CachedStore> g_cache;
constexpr std::size_t kMaxCachedStores = 16;

// File times come from a coarse clock: a file changed twice within one tick
// keeps its times, so one changed within the last second is never kept.
bool SettledLongEnough(const struct stat& st) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const time_t latest = std::max(st.st_mtim.tv_sec, st.st_ctim.tv_sec);
  // Only whole seconds are compared, hence 2 and not 1: a change at 10.9 looked at at 11.0 differs
  // by 1 though a tenth of a second has passed. With 2, more than one second has gone by. A file
  // time in the future gives a negative difference and is not kept either.
  return now.tv_sec - latest >= 2;
}

// Reads the store, from the cache when the file did not change; a missing
// file is an empty store.
Result LoadStore(const std::filesystem::path& file, std::shared_ptr<const Document>& out) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // The empty document is made anew and not cached, and the old entry is dropped, so a store
    // created later is read from disk. Other open errors are reported, since treating them as an
    // empty store would let an Edit replace content it could not see.
    if (errno == ENOENT) {
      std::lock_guard<std::mutex> guard(g_cache_lock);
      g_cache.erase(file.string());
      out = std::make_shared<const Document>();
      return Result::Ok();
    }
    return FromErrno(errno, "cannot open " + file.string());
  }
  struct stat st {};
  // The state is taken from the open descriptor and before the reading. It therefore belongs to
  // the file being read even if another is renamed over the path, and a write during the read
  // leaves the entry with older times that no longer match.
  if (::fstat(fd.get(), &st) != 0) return FromErrno(errno, "cannot read " + file.string());
  {
    std::lock_guard<std::mutex> guard(g_cache_lock);
    auto it = g_cache.find(file.string());
    if (it != g_cache.end() && it->second.Describes(st)) {
      // Hands out the shared document itself. It is const, so readers in several threads can hold
      // it together, and it lives on in their pointers after the cache drops it.
      out = it->second.doc;
      return Result::Ok();
    }
  }
  std::string data;
  data.reserve(static_cast<std::size_t>(st.st_size));
  if (!io::ReadToEnd(fd.get(), data)) return FromErrno(errno, "cannot read " + file.string());
  auto doc = std::make_shared<Document>();
  Result r = Document::Parse(data, *doc);
  if (!r) {
    r.message = file.string() + ": " + r.message;
    return r;
  }
  // `out` is set after a successful parse, so a malformed store leaves the caller's pointer as it
  // was.
  out = doc;
  if (SettledLongEnough(st)) {
    std::lock_guard<std::mutex> guard(g_cache_lock);
    // A full cache is emptied as a whole instead of tracking which entry is oldest. The cost is
    // one more parse for each store still in use; documents already handed out stay valid.
    if (g_cache.size() >= kMaxCachedStores) g_cache.clear();
    g_cache[file.string()] = CachedStore{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, out};
  }
  return Result::Ok();
}

// Writes `data` to a temporary file beside the store, flushes it and renames
// it over the store, keeping the store's mode. The caller holds the lock.
Result ReplaceStore(const std::filesystem::path& folder, const std::string& data) {
  // The temporary file has one fixed name, so two writers without the lock would work on the same
  // file. It lies in the store's folder, which keeps the rename within one directory.
  const std::filesystem::path file = folder / kFileName;
  const std::filesystem::path temp = folder / kTempName;
  io::DurableOptions options;
  options.mode = 0644;
  options.keep_target_mode = true;
  options.temporary = kTempName;
  const io::DurableResult written = io::WriteFileDurably(file.string(), data, options);
  // Turns the step that failed into a message naming the file or folder concerned. The return
  // after the switch covers a step value that has no case here.
  switch (written.step) {
    case io::DurableStep::kNone:
      return Result::Ok();
    case io::DurableStep::kFolder:
    case io::DurableStep::kCreate:
      return FromErrno(written.error, "cannot create " + temp.string());
    case io::DurableStep::kWrite:
      return FromErrno(written.error, "cannot write " + temp.string());
    case io::DurableStep::kMode:
      return FromErrno(written.error, "cannot set the mode of " + temp.string());
    case io::DurableStep::kSync:
      return FromErrno(written.error, "cannot flush " + temp.string());
    case io::DurableStep::kClose:
      return FromErrno(written.error, "cannot close " + temp.string());
    case io::DurableStep::kPlace:
      return FromErrno(written.error, "cannot replace " + file.string());
    case io::DurableStep::kSyncFolder:
      return FromErrno(written.error, "cannot flush " + folder.string());
  }
  return FromErrno(written.error, "cannot write " + file.string());
}

}  // namespace

// ---- Value ----

Value Value::String(std::wstring s) {
  // The fields of the other types keep their defaults here and in the three functions below.
  // Equality compares all fields, so two values made this way are equal exactly when type and
  // content agree.
  Value v;
  v.type = ValueType::kSz;
  v.text = std::move(s);
  return v;
}
Value Value::Dword(std::uint32_t d) {
  Value v;
  v.type = ValueType::kDword;
  v.dword = d;
  return v;
}
Value Value::Binary(std::vector<std::uint8_t> b) {
  Value v;
  v.type = ValueType::kBinary;
  v.bytes = std::move(b);
  return v;
}
Value Value::MultiString(std::vector<std::wstring> list) {
  Value v;
  v.type = ValueType::kMultiSz;
  v.strings = std::move(list);
  return v;
}

// ---- key paths ----

Result NormalizeKeyPath(std::wstring_view key, std::wstring& out) {
  while (!key.empty() && key.front() == L'\\') key.remove_prefix(1);
  while (!key.empty() && key.back() == L'\\') key.remove_suffix(1);
  // The text is empty here also when it held nothing but backslashes, as these were stripped
  // above.
  if (key.empty()) return Result::Fail(status::kBadKey, "empty registry key path");
  std::wstring result;
  std::size_t start = 0;
  bool first = true;
  // The bound includes key.size() and the step skips the separator. After trimming,
  // "\hkey_users\Foo\" is 14 characters: the parts are 0 to 10 and 11 to 14, then start is 15 and
  // the loop ends. The result is "HKEY_USERS\Foo".
  while (start <= key.size()) {
    std::size_t end = key.find(L'\\', start);
    if (end == std::wstring_view::npos) end = key.size();
    std::wstring_view part = key.substr(start, end - start);
    if (part.empty())
      return Result::Fail(status::kBadKey, "registry key path \"" + Printable(key) + "\" has an empty component");
    // Serialize writes paths without quotes or escapes, so a line break in a name would split the
    // section line and a bracket would blur where it ends. Such names are refused here, before
    // they can reach the file.
    for (wchar_t c : part)
      if (c < 0x20 || c == 0x7F || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF || c == L'[' || c == L']')
        return Result::Fail(status::kBadKey,
                            "registry key path \"" + Printable(key) + "\" holds a character keys cannot hold");
    if (first && !IsRoot(part))
      return Result::Fail(status::kBadKey, "registry key path \"" + Printable(key) + "\" does not begin with a root key");
    if (!first) result += L'\\';
    if (first) {
      // Roots are written in their usual upper case.
      for (const wchar_t* root : {kLocalMachine, kClassesRoot, kCurrentUser, kUsers})
        if (SameName(part, root)) result += root;
    } else {
      result += part;
    }
    first = false;
    start = end + 1;
  }
  // The result is built aside, so a refused path leaves `out` untouched. Normalising a path that
  // is already normal gives it back unchanged, which lets methods pass their path on to Find and
  // KeyExists.
  out = std::move(result);
  return Result::Ok();
}

// ---- Document ----

const Value* Document::Key::Get(std::wstring_view name) const {
  auto it = index.find(Fold(name));
  return it == index.end() ? nullptr : &values[it->second].second;
}

bool Document::Key::Add(std::wstring name, Value value) {
  // The index takes the position the value is about to get, the size before the append. A taken
  // name fails at this point, before the vector is touched, so the two stay in step.
  if (!index.emplace(Fold(name), values.size()).second) return false;
  values.emplace_back(std::move(name), std::move(value));
  return true;
}

void Document::Key::Set(std::wstring_view name, const Value& value) {
  auto it = index.find(Fold(name));
  if (it != index.end()) {
    // An existing value keeps its place and the spelling of its name: setting "ENABLE" over
    // "Enable" changes the data alone.
    values[it->second].second = value;
  } else {
    Add(std::wstring(name), value);
  }
}

bool Document::Key::Erase(std::wstring_view name) {
  auto it = index.find(Fold(name));
  if (it == index.end()) return false;
  const std::size_t at = it->second;
  index.erase(it);
  values.erase(values.begin() + static_cast<std::ptrdiff_t>(at));
  // Values behind the erased one moved forward by one, and their positions must follow or Get
  // would return a neighbour. With a, b, c at 0, 1, 2, erasing b moves c to 1. This walks the
  // whole index, so an erase takes time linear in the key's values.
  for (auto& [folded, position] : index)
    if (position > at) --position;
  return true;
}

// Finds a section, not a key in the wider sense: the result is null for a malformed path and also
// for a parent that exists through its sub-keys alone. Callers that must tell these apart ask
// KeyExists as well.
Document::Key* Document::Find(std::wstring_view key) {
  std::wstring path;
  if (!NormalizeKeyPath(key, path)) return nullptr;
  auto it = keys_.find(Fold(path));
  return it == keys_.end() ? nullptr : &it->second;
}

const Document::Key* Document::Find(std::wstring_view key) const {
  // The other overload changes nothing, so the cast is sound, and the result is const again on
  // return.
  return const_cast<Document*>(this)->Find(key);
}

bool Document::KeyExists(std::wstring_view key) const {
  std::wstring path;
  if (!NormalizeKeyPath(key, path)) return false;
  const std::wstring folded = Fold(path);
  if (keys_.count(folded)) return true;
  // A sub-key's section makes its parents exist. Siblings such as "b c" or
  // "b.1" sort between "b" and "b\\...", so look for the sub-key prefix itself.
  const std::wstring prefix = folded + L'\\';
  auto it = keys_.lower_bound(prefix);
  return it != keys_.end() && it->first.compare(0, prefix.size(), prefix) == 0;
}

Result Document::GetValue(std::wstring_view key, std::wstring_view name, Value& out) const {
  std::wstring path;
  if (Result r = NormalizeKeyPath(key, path); !r) return r;
  const Key* k = Find(path);
  if (!k) {
    // A key without a section of its own still exists when a sub-key has one. It holds no values,
    // so the message names the value as missing and not the key.
    if (KeyExists(path)) return Result::Fail(status::kFileNotFound, "registry value \"" + Printable(name) + "\" not found");
    return Result::Fail(status::kFileNotFound, "registry key \"" + Printable(path) + "\" not found");
  }
  if (const Value* v = k->Get(name)) {
    out = *v;
    return Result::Ok();
  }
  return Result::Fail(status::kFileNotFound,
                      "registry value \"" + Printable(name) + "\" not found in \"" + Printable(path) + "\"");
}

namespace {
const char* TypeName(ValueType t) {
  switch (t) {
    case ValueType::kSz: return "REG_SZ";
    case ValueType::kDword: return "REG_DWORD";
    case ValueType::kBinary: return "REG_BINARY";
    case ValueType::kMultiSz: return "REG_MULTI_SZ";
    case ValueType::kNone: break;
  }
  return "REG_NONE";
}

// Reads into a local value and checks the type before `out` is assigned. `pick` receives the value
// by move, so a long text or byte array is copied once, in GetValue.
template <class T, class Pick>
Result GetTyped(const Document& d, std::wstring_view key, std::wstring_view name, ValueType want, T& out, Pick pick) {
  Value v;
  if (Result r = d.GetValue(key, name, v); !r) return r;
  if (v.type != want)
    return Result::Fail(status::kDatatypeMismatch, "registry value \"" + Printable(name) + "\" is " +
                                                       TypeName(v.type) + ", not " + TypeName(want));
  out = pick(std::move(v));
  return Result::Ok();
}
}  // namespace

Result Document::GetString(std::wstring_view key, std::wstring_view name, std::wstring& out) const {
  return GetTyped(*this, key, name, ValueType::kSz, out, [](Value v) { return std::move(v.text); });
}
Result Document::GetDword(std::wstring_view key, std::wstring_view name, std::uint32_t& out) const {
  return GetTyped(*this, key, name, ValueType::kDword, out, [](Value v) { return v.dword; });
}
Result Document::GetBinary(std::wstring_view key, std::wstring_view name, std::vector<std::uint8_t>& out) const {
  return GetTyped(*this, key, name, ValueType::kBinary, out, [](Value v) { return std::move(v.bytes); });
}
Result Document::GetMultiString(std::wstring_view key, std::wstring_view name, std::vector<std::wstring>& out) const {
  return GetTyped(*this, key, name, ValueType::kMultiSz, out, [](Value v) { return std::move(v.strings); });
}

Result Document::ValueNames(std::wstring_view key, std::vector<std::wstring>& out) const {
  std::wstring path;
  if (Result r = NormalizeKeyPath(key, path); !r) return r;
  if (!KeyExists(path)) return Result::Fail(status::kFileNotFound, "registry key \"" + Printable(path) + "\" not found");
  // A key that exists through its sub-keys alone has no section and yields an empty list, not an
  // error. The names come in the spelling they were first written with.
  out.clear();
  if (const Key* k = Find(path))
    for (const auto& [n, v] : k->values) out.push_back(n);
  return Result::Ok();
}

Result Document::SubKeys(std::wstring_view key, std::vector<std::wstring>& out) const {
  std::wstring path;
  if (Result r = NormalizeKeyPath(key, path); !r) return r;
  if (!KeyExists(path)) return Result::Fail(status::kFileNotFound, "registry key \"" + Printable(path) + "\" not found");
  const std::wstring prefix = Fold(path) + L'\\';
  out.clear();
  // The sections of one child need not be adjacent ("b", "b c", "b\\x"):
  // each child is listed once, at its first section.
  std::set<std::wstring> seen;
  for (auto it = keys_.lower_bound(prefix); it != keys_.end() && it->first.compare(0, prefix.size(), prefix) == 0;
       ++it) {
    // The folded prefix and the shown path have equal lengths up to here, so the prefix length is
    // the child's offset. With the prefix "hkey_users\a\" of 13 characters, "HKEY_USERS\A\B\C" has
    // its next backslash at 14 and gives "B". Without a further backslash, substr takes the rest.
    const std::wstring& shown = it->second.path;
    std::wstring child = shown.substr(prefix.size(), shown.find(L'\\', prefix.size()) - prefix.size());
    if (seen.insert(Fold(child)).second) out.push_back(std::move(child));
  }
  return Result::Ok();
}

Result Document::CreateKey(std::wstring_view key) {
  std::wstring path;
  if (Result r = NormalizeKeyPath(key, path); !r) return r;
  std::wstring folded = Fold(path);
  // Adds a section for this path alone; its parents exist through the prefix test in KeyExists. An
  // existing key keeps its values and spelling, so the call succeeds again without any change.
  if (keys_.find(folded) == keys_.end()) keys_.emplace(std::move(folded), Key{path, {}, {}});
  return Result::Ok();
}

Result Document::SetValue(std::wstring_view key, std::wstring_view name, const Value& value) {
  if (value.type != ValueType::kSz && value.type != ValueType::kDword && value.type != ValueType::kBinary &&
      value.type != ValueType::kMultiSz)
    return Result::Fail(status::kInvalidParameter, "registry value \"" + Printable(name) + "\" has no valid type");
  // Keeps out what Quoted would refuse on the next load, which would make the whole store
  // unreadable. The cast turns a negative wchar_t into a large number so that it is caught too.
  // Surrogates pass, since AppendQuoted escapes them.
  auto valid = [](std::wstring_view t) {
    for (wchar_t c : t)
      if (static_cast<std::uint32_t>(c) > 0x10FFFF) return false;
    return true;
  };
  bool ok = valid(name) && valid(value.text);
  for (const std::wstring& s : value.strings) ok = ok && valid(s);
  if (!ok)
    return Result::Fail(status::kInvalidParameter,
                        "registry value \"" + Printable(name) + "\" holds a character above U+10FFFF");
  if (Result r = CreateKey(key); !r) return r;
  // Find cannot return null here: CreateKey has just accepted the same path and made sure of its
  // section.
  Find(key)->Set(name, value);
  return Result::Ok();
}

Result Document::DeleteValue(std::wstring_view key, std::wstring_view name) {
  std::wstring path;
  if (Result r = NormalizeKeyPath(key, path); !r) return r;
  // A missing key and a missing value give the same status and message. The section stays when its
  // last value goes, so the key still exists.
  Key* k = Find(path);
  if (k && k->Erase(name)) return Result::Ok();
  return Result::Fail(status::kFileNotFound, "registry value \"" + Printable(name) + "\" not found");
}

Result Document::DeleteKey(std::wstring_view key) {
  std::wstring path;
  if (Result r = NormalizeKeyPath(key, path); !r) return r;
  if (!KeyExists(path)) return Result::Fail(status::kFileNotFound, "registry key \"" + Printable(path) + "\" not found");
  const std::wstring folded = Fold(path);
  // The key may have no section, in which case this erases nothing and the loop below removes the
  // sub-keys that made it exist. A parent without a section of its own disappears along with its
  // last sub-key.
  keys_.erase(folded);
  const std::wstring prefix = folded + L'\\';
  for (auto it = keys_.lower_bound(prefix); it != keys_.end() && it->first.compare(0, prefix.size(), prefix) == 0;)
    it = keys_.erase(it);
  return Result::Ok();
}

// The output is built from the keys and values alone: sections come in the order of their folded
// paths, values in stored order. Comments a person wrote into the file are not part of a Document
// and are gone after the next change.
std::string Document::Serialize() const {
  std::string out = "; Norva registry. One [key] per section, then \"name\"=type:data lines.\n";
  for (const auto& [folded, k] : keys_) {
    out += '\n';
    out += '[';
    out += text::ToUtf8(k.path);
    out += "]\n";
    for (const auto& [name, v] : k.values) {
      // '@' stands for the empty name. Parse takes a pair of empty quotes as the same name, so a
      // section holding both forms is refused as having a duplicate.
      if (name.empty()) {
        out += '@';
      } else {
        AppendQuoted(out, name);
      }
      out += '=';
      AppendValue(out, v);
      out += '\n';
    }
  }
  return out;
}

// Works line by line into a local document and moves it to `out` at the very end, so a failure
// leaves `out` unchanged. Empty input gives an empty document.
Result Document::Parse(std::string_view data, Document& out) {
  if (data.substr(0, 3) == "\xEF\xBB\xBF") data.remove_prefix(3);  // a byte-order mark
  Document doc;
  // Points into the map inside `doc`. Map nodes do not move when other keys are added, so the
  // pointer holds until the next section line replaces it.
  Key* current = nullptr;  // the open section
  std::size_t line_no = 0;
  std::size_t start = 0;
  while (start < data.size()) {
    std::size_t end = data.find('\n', start);
    if (end == std::string_view::npos) end = data.size();
    std::string_view raw = data.substr(start, end - start);
    start = end + 1;
    ++line_no;
    // Accepts files with Windows line ends. A carriage return that belongs to a text is written as
    // an escape and is not affected.
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    std::wstring line;
    try {
      line = text::FromUtf8Strict(raw);
    } catch (const std::exception&) {
      return Result::Fail(status::kRegistryCorrupt, "line " + std::to_string(line_no) + ": not UTF-8 text");
    }
    LineParser p(line, line_no);
    p.SkipSpaces();
    if (p.AtEnd() || p.Peek() == L';' || p.Peek() == L'#') continue;
    if (p.Eat(L'[')) {
      std::wstring_view rest = p.rest();
      // The last ']' closes the key, so a bracket inside the path reaches NormalizeKeyPath and is
      // reported as a character that keys cannot hold.
      std::size_t close = rest.rfind(L']');
      if (close == std::wstring_view::npos) return p.Error("key line without closing ']'");
      for (wchar_t c : rest.substr(close + 1))
        if (c != L' ' && c != L'\t') return p.Error("text after the key's ']'");
      std::wstring path;
      // The path error is wrapped again to gain the line number, and its status turns from a bad
      // key path into a malformed store, since the fault lies in the file and not in the caller's
      // argument.
      if (Result r = NormalizeKeyPath(rest.substr(0, close), path); !r) return p.Error(r.message);
      if (Result r = doc.CreateKey(path); !r) return p.Error(r.message);
      // A section given twice opens the existing key again, so its values are merged in order. The
      // duplicate check below then covers both parts.
      current = doc.Find(path);
      continue;
    }
    if (current == nullptr) return p.Error("value before the first [key] line");
    std::wstring name;
    if (!p.Eat(L'@')) {
      if (Result r = p.Quoted(name); !r) return r;
    }
    p.SkipSpaces();
    if (!p.Eat(L'=')) return p.Error("expected '=' after the value name");
    p.SkipSpaces();
    Value v;
    if (Result r = p.Data(v); !r) return r;
    p.SkipSpaces();
    if (!p.AtEnd()) return p.Error("unexpected text after the value");
    // Checked before Add because Add takes the name by move and the message still needs it. The
    // comparison folds case, so "Enable" and "ENABLE" clash.
    if (current->Get(name) != nullptr) return p.Error("value \"" + Printable(name) + "\" given twice in its key");
    current->Add(std::move(name), std::move(v));
  }
  out = std::move(doc);
  return Result::Ok();
}

// ---- Registry ----

std::filesystem::path DefaultFolder() {
  const char* dir = std::getenv("NORVA_CONFIG_DIR");
  // An empty variable counts as unset; otherwise the store would be looked up relative to the
  // current directory.
  return (dir && *dir) ? std::filesystem::path(dir) : std::filesystem::path("/etc/norva");
}

std::filesystem::path UpdateKeyFile() { return DefaultFolder() / "update.pub"; }

Registry::Registry() : folder_(DefaultFolder()) {}
Registry::Registry(std::filesystem::path folder) : folder_(std::move(folder)) {}

std::filesystem::path Registry::file() const { return folder_ / kFileName; }

Result Registry::Check() const {
  std::shared_ptr<const Document> doc;
  return LoadStore(file(), doc);
}

Result Registry::Read(Document& out) const {
  std::shared_ptr<const Document> doc;
  if (Result r = LoadStore(file(), doc); !r) return r;
  // A full copy, which the caller may change without touching the cached document that other
  // readers share.
  out = *doc;
  return Result::Ok();
}

Result Registry::Read(std::shared_ptr<const Document>& out) const { return LoadStore(file(), out); }

// The order matters: the folder must exist to hold the lock file, and the store is loaded after
// the lock is taken, so the edit starts from the last finished change. mkdir creates one level, so
// a missing parent is an error.
Result Registry::Edit(const std::function<Result(Document&)>& edit) {
  if (::mkdir(folder_.c_str(), 0755) != 0 && errno != EEXIST)
    return FromErrno(errno, "cannot create the configuration folder " + folder_.string());
  const std::filesystem::path lock_path = folder_ / kLockName;
  UniqueFd lock;
  std::string why;
  switch (io::TakeLockFile(lock_path, true, kLockWait, lock, &why)) {
    case io::LockResult::kTaken:
      break;
    case io::LockResult::kHeld:
      return Result::Fail(status::kLockViolation, "the registry is not written: " + why);
    case io::LockResult::kFailed:
      return Result::Fail(StatusFromErrno(errno), why);
  }
  std::shared_ptr<const Document> current;
  if (Result r = LoadStore(file(), current); !r) return r;  // a malformed store is never overwritten
  // The loaded document may be shared with readers through the cache, so the edit works on a copy.
  // When the edit fails, the copy is dropped and the file stays as it was.
  Document doc = *current;
  if (Result r = edit(doc); !r) return r;
  // Writes whenever the edit succeeds, even if it changed nothing. The renamed file no longer
  // matches the cache entry, so the next read parses it.
  return ReplaceStore(folder_, doc.Serialize());
  // The lock goes with the descriptor.
}

namespace {
// With the effective ids and rights, as the calls that follow will have.
bool Allowed(const std::filesystem::path& p, int mode) { return ::faccessat(AT_FDCWD, p.c_str(), mode, AT_EACCESS) == 0; }
}  // namespace

bool Registry::CanRead() const {
  const std::filesystem::path f = file();
  // A missing store counts as readable, as LoadStore treats it as empty. That holds if the folder
  // can be searched or is itself missing; the second errno test looks at the folder's check, which
  // has replaced the first error.
  if (!Allowed(f, F_OK)) return errno == ENOENT && (Allowed(folder_, X_OK) || errno == ENOENT);
  return Allowed(f, R_OK);
}

bool Registry::CanWrite() const {
  // A missing folder is created on the first write: its parent must be writable.
  if (!Allowed(folder_, F_OK)) return Allowed(folder_.parent_path(), W_OK | X_OK);
  // The lock, the temporary file and the rename all need rights on the folder. The mode of the
  // store file itself does not decide whether it can be replaced.
  return Allowed(folder_, W_OK | X_OK);
}

bool Registry::KeyExists(std::wstring_view key) const {
  std::shared_ptr<const Document> d;
  // A store that cannot be read gives false, like a missing key. A caller that must know the
  // difference asks Check.
  return LoadStore(file(), d) && d->KeyExists(key);
}

// Loads the snapshot, returns the load error if there is one, and otherwise forwards the call. The
// local pointer keeps the document alive while the result is copied to `out`, even if another
// thread empties the cache meanwhile.
#define NORVA_REGISTRY_READ(call)                              \
  std::shared_ptr<const Document> d;                           \
  if (Result r = LoadStore(file(), d); !r) return r;           \
  return d->call

Result Registry::GetValue(std::wstring_view key, std::wstring_view name, Value& out) const {
  NORVA_REGISTRY_READ(GetValue(key, name, out));
}
Result Registry::GetString(std::wstring_view key, std::wstring_view name, std::wstring& out) const {
  NORVA_REGISTRY_READ(GetString(key, name, out));
}
Result Registry::GetDword(std::wstring_view key, std::wstring_view name, std::uint32_t& out) const {
  NORVA_REGISTRY_READ(GetDword(key, name, out));
}
Result Registry::GetBinary(std::wstring_view key, std::wstring_view name, std::vector<std::uint8_t>& out) const {
  NORVA_REGISTRY_READ(GetBinary(key, name, out));
}
Result Registry::GetMultiString(std::wstring_view key, std::wstring_view name, std::vector<std::wstring>& out) const {
  NORVA_REGISTRY_READ(GetMultiString(key, name, out));
}
#undef NORVA_REGISTRY_READ

// Each of these four calls is a whole Edit with its own lock, load and flush. Several changes that
// belong together are cheaper in one Edit, which also stores them all or not at all.
Result Registry::CreateKey(std::wstring_view key) {
  return Edit([&](Document& d) { return d.CreateKey(key); });
}
Result Registry::SetValue(std::wstring_view key, std::wstring_view name, const Value& value) {
  return Edit([&](Document& d) { return d.SetValue(key, name, value); });
}
Result Registry::DeleteValue(std::wstring_view key, std::wstring_view name) {
  return Edit([&](Document& d) { return d.DeleteValue(key, name); });
}
Result Registry::DeleteKey(std::wstring_view key) {
  return Edit([&](Document& d) { return d.DeleteKey(key); });
}

}  // namespace platform::registry
