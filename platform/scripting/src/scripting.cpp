// Values, dispatch helpers, in-process activation and registrations.
#include "platform/scripting.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include "platform/com.h"
#include "platform/registry.h"
#include "platform/text.h"

#ifndef NORVA_SCRIPT_ENGINE_DIR
// Fallback folder, which a build may define for itself. The environment variable of the same name
// wins over it at run time unless that is empty.
#define NORVA_SCRIPT_ENGINE_DIR "/usr/lib/norva/scripting"
#endif

namespace platform::scripting {

namespace reg = platform::registry;

// An object is refused before any conversion, so its default member is not consulted here. On
// failure `out` keeps its former text, since it is assigned only after ChangeType has succeeded.
HResult ToText(const Var& v, std::wstring& out) {
  if (v.IsObject()) return hresult::kDispTypeMismatch;
  Variant text;
  const HResult r = oleaut::ChangeType(text, v.value, 0, oleaut::VT_BSTR);
  if (hresult::Failed(r)) return r;
  out = text.BstrText();
  return hresult::kOk;
}

// Dispatch arguments are stored last first, so {a, b} becomes args {b, a}. The vector is taken by
// value so that its elements can be moved out in reverse.
DispParams MakeArgs(std::vector<Var> in_source_order) {
  DispParams p;
  p.args.assign(std::make_move_iterator(in_source_order.rbegin()), std::make_move_iterator(in_source_order.rend()));
  return p;
}

// Looks the name up afresh on each call, then invokes the id it got. A missing IDispatch or an
// unknown name returns its own code before the arguments are packed. No ExcepInfo is passed on, so
// the caller learns of an exception only through the result code.
HResult CallByName(const ObjectRef& object, const std::wstring& name, std::uint16_t flags,
                   std::vector<Var> args_in_source_order, Var* result) {
  HResult r = hresult::kOk;
  auto dispatch = Query<IDispatch>(object, &r);
  if (!dispatch) return r;
  DispId id = kDispIdUnknown;
  r = dispatch->GetIDsOfNames(name, 0x0800, id);
  if (hresult::Failed(r)) return r;
  DispParams params = MakeArgs(std::move(args_in_source_order));
  return dispatch->Invoke(id, 0x0800, flags, params, result, nullptr);
}

// The environment is read on each call, and an empty variable counts as unset. A folder "/opt/e"
// and the library "x.so" give "/opt/e/x.so", and so does "/opt/e/". Whether the file exists is not
// checked.
std::wstring SystemEngineLibrary(std::wstring_view library) {
  std::wstring folder;
  if (const char* env = std::getenv("NORVA_SCRIPT_ENGINE_DIR"); env && *env) {
    folder = text::FromUtf8(env);
  } else {
    folder = text::FromUtf8(NORVA_SCRIPT_ENGINE_DIR);
  }
  if (!folder.empty() && folder.back() != L'/') folder += L'/';
  return folder + std::wstring(library);
}

// ---------------------------------------------------------------------------
// Libraries.

void* Library::Symbol(const char* name) const { return handle ? ::dlsym(handle, name) : nullptr; }

namespace {
std::mutex& LibrariesLock() {
  static std::mutex mu;
  return mu;
}
// Every library loaded through this layer, by path; never unloaded.
std::map<std::wstring, std::shared_ptr<const Library>>& Libraries() {
  // Allocated and never deleted, so lookups made by destructors at process exit still find a live
  // map. Callers hold LibrariesLock() for as long as they use the reference.
  static auto* libraries = new std::map<std::wstring, std::shared_ptr<const Library>>();
  return *libraries;
}
}  // namespace

// Returns the one shared entry for a path, loading it at the first request. Failure gives null
// and, if `error` is given, a text; success leaves `error` untouched.
std::shared_ptr<const Library> LoadLibrary(const std::wstring& given, std::string* error) {
  // By full path, so that the loaded library knows where it lies.
  std::error_code ec;
  const std::wstring path = std::filesystem::absolute(std::filesystem::path(given), ec).wstring();
  if (ec) {
    if (error) *error = ec.message();
    return nullptr;
  }
  // Held across dlopen so that two threads cannot both load and enter the same path. The mutex is
  // not recursive, so initialisers run by dlopen must not come back into this layer on the same
  // thread.
  std::lock_guard lock(LibrariesLock());
  if (auto it = Libraries().find(path); it != Libraries().end()) return it->second;
  std::string narrow;
  try {
    narrow = text::ToUtf8(path);
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return nullptr;
  }
  // RTLD_NOW makes an unresolved function fail here instead of at its first call. RTLD_LOCAL keeps
  // the library's symbols from resolving those of others, as each server exports the same entry
  // point name.
  void* handle = ::dlopen(narrow.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    if (error) *error = ::dlerror();
    return nullptr;
  }
  auto library = std::make_shared<Library>();
  library->handle = handle;
  library->path = path;
  // Entered only after a successful load, so a path that failed is tried again next time.
  Libraries()[path] = library;
  return library;
}

// Only looks up and never loads. The text must match the stored key exactly, which is the absolute
// path that LoadLibrary made, so a relative path is not found.
std::shared_ptr<const Library> FindLoadedLibrary(const std::wstring& path) {
  std::lock_guard lock(LibrariesLock());
  auto it = Libraries().find(path);
  return it == Libraries().end() ? nullptr : it->second;
}

// Gives the path of the loaded module that contains the address, or an empty string if there is
// none.
std::wstring ModulePathOf(const void* address) {
  Dl_info info{};
  if (::dladdr(address, &info) == 0 || !info.dli_fname) return {};
  return text::FromUtf8(info.dli_fname);
}

// ---------------------------------------------------------------------------
// Registrations.

namespace {
std::wstring Root(std::wstring_view key) { return std::wstring(reg::kClassesRoot) + L"\\" + std::wstring(key); }
}  // namespace

std::wstring InprocServerKey(const Uuid& clsid) {
  return Root(L"CLSID\\" + com::BracedUuid(clsid) + L"\\InprocServer32");
}

// Writes the whole registration within one Edit and stops at the first value that fails, returning
// its status.
Status RegisterInproc(const InprocRegistration& r) {
  const std::wstring clsid = com::BracedUuid(r.clsid);
  reg::Registry registry;
  return registry
      .Edit([&](reg::Document& doc) -> reg::Result {
        const std::wstring key = Root(L"CLSID\\" + clsid);
        // The old key goes first, so that a category or ProgID of an earlier registration does not
        // linger beneath the new one.
        doc.DeleteKey(key);
        if (auto res = doc.SetValue(key, L"", reg::Value::String(r.description)); !res) return res;
        if (auto res = doc.SetValue(key + L"\\InprocServer32", L"", reg::Value::String(r.library)); !res) return res;
        if (auto res =
                doc.SetValue(key + L"\\InprocServer32", L"ThreadingModel", reg::Value::String(r.threading_model));
            !res) {
          return res;
        }
        for (const Uuid& category : r.categories) {
          // A category is a key without a value: ClassesOfCategory tests only that it exists.
          if (auto res = doc.CreateKey(key + L"\\Implemented Categories\\" + com::BracedUuid(category)); !res) {
            return res;
          }
        }
        // The link runs both ways: the class key names the ProgID, and the ProgID key holds the
        // braced class id.
        if (!r.prog_id.empty()) {
          if (auto res = doc.SetValue(key + L"\\ProgID", L"", reg::Value::String(r.prog_id)); !res) return res;
          if (auto res = doc.SetValue(Root(r.prog_id), L"", reg::Value::String(r.description)); !res) return res;
          if (auto res = doc.SetValue(Root(r.prog_id + L"\\CLSID"), L"", reg::Value::String(clsid)); !res) return res;
        }
        return reg::Result::Ok();
      })
      .status;
}

Status UnregisterInproc(const InprocRegistration& r) {
  reg::Registry registry;
  return registry
      .Edit([&](reg::Document& doc) -> reg::Result {
        if (!r.prog_id.empty()) doc.DeleteKey(Root(r.prog_id));
        doc.DeleteKey(Root(L"CLSID\\" + com::BracedUuid(r.clsid)));
        return reg::Result::Ok();
      })
      .status;
}

// Reads the registry once and scans that copy, so all classes are judged against the same state. A
// registry without a CLSID key is a success with an empty list.
HResult ClassesOfCategory(const Uuid& category, std::vector<Uuid>& out) {
  out.clear();
  reg::Registry registry;
  reg::Document doc;
  if (const reg::Result r = registry.Read(doc); !r) return hresult::FromWin32(r.status);
  std::vector<std::wstring> classes;
  if (!doc.SubKeys(Root(L"CLSID"), classes)) return hresult::kOk;  // no class at all
  const std::wstring wanted = com::BracedUuid(category);
  for (const std::wstring& name : classes) {
    if (!doc.KeyExists(Root(L"CLSID\\" + name + L"\\Implemented Categories\\" + wanted))) continue;
    std::wstring_view braced = name;
    if (braced.size() > 2 && braced.front() == L'{' && braced.back() == L'}')
      braced = braced.substr(1, braced.size() - 2);
    Uuid clsid;
    // The parser gets the id without its braces; a key whose name is no class id is passed over.
    if (text::UuidFromString(braced, clsid)) out.push_back(clsid);
  }
  return hresult::kOk;
}

// The codes tell how far it got: no path registered, library not loaded, or entry point absent.
// After that the result is whatever the library's entry point returns.
HResult GetClassObject(const Uuid& clsid, const Uuid& iid, ObjectRef& out) {
  out.reset();
  reg::Registry registry;
  std::wstring path;
  if (!registry.GetString(InprocServerKey(clsid), L"", path) || path.empty()) return hr::kClassNotRegistered;
  auto library = LoadLibrary(path);
  if (!library) return hr::kDllNotFound;
  auto get = reinterpret_cast<DllGetClassObjectFn>(library->Symbol("DllGetClassObject"));
  if (!get) return hr::kErrorInDll;
  return get(clsid, iid, out);
}

// The factory is needed only for this call and is released on return. The new object can outlive
// it because LoadLibrary never unloads the code behind it.
HResult CreateInstance(const Uuid& clsid, const Uuid& iid, ObjectRef& out) {
  out.reset();
  ObjectRef factory_object;
  HResult r = GetClassObject(clsid, IClassFactory::kIid, factory_object);
  if (hresult::Failed(r)) return r;
  auto factory = Query<IClassFactory>(factory_object, &r);
  if (!factory) return r;
  return factory->CreateInstance(nullptr, iid, out);
}

}  // namespace platform::scripting
