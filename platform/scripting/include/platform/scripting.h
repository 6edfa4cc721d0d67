// Active scripting: the interfaces between a script host and a script
// engine, as our own abstract classes, and in-process activation of the
// engines through their class registrations.
//
// An object implements `Object` (IUnknown: the reference count is the shared
// pointer) and any of the interfaces below; `Query<I>(object)` is
// QueryInterface. An object may answer an interface with another object (an
// aggregate, a proxy's fallback to the object it wraps), so callers always go
// through Query and never cast.
//
// Engines are in-process servers: shared libraries that export
// DllGetClassObject (and DllRegisterServer / DllUnregisterServer to write
// their registrations). A host creates an engine by class id: the class's
// InprocServer32 in the registry file names the library, which is loaded once
// and kept for the life of the process.
//
// Arguments of IDispatch calls are passed as Windows passes them: named
// arguments first (the engine's DISPID_THIS), then the positional ones in
// reverse order (the last argument first).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/oleaut.h"
#include "platform/types.h"

namespace platform::scripting {

using oleaut::Variant;
using oleaut::VarType;
using platform::HResult;
using platform::Uuid;
// A BSTR: nullopt is the null BSTR.
using Bstr = std::optional<std::wstring>;

class Object;
using ObjectRef = std::shared_ptr<Object>;

// IUnknown.
class Object {
 public:
  virtual ~Object() = default;
  // S_OK with `out` set, or E_NOINTERFACE with `out` cleared.
  virtual HResult QueryInterface(const Uuid& iid, ObjectRef& out) = 0;
};

inline constexpr Uuid kIidUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// QueryInterface for interface I: null when the object does not answer it.
template <class I>
std::shared_ptr<I> Query(const ObjectRef& object, HResult* result = nullptr) {
  if (result) *result = hresult::kPointer;
  if (!object) return nullptr;
  ObjectRef out;
  const HResult r = object->QueryInterface(I::kIid, out);
  if (result) *result = r;
  if (hresult::Failed(r) || !out) return nullptr;
  auto typed = std::dynamic_pointer_cast<I>(out);
  if (!typed && result) *result = hresult::kNoInterface;
  return typed;
}
template <class I, class T>
std::shared_ptr<I> Query(const std::shared_ptr<T>& object, HResult* result = nullptr) {
  return Query<I>(std::static_pointer_cast<Object>(object), result);
}

// QueryInterface of an object that answers IUnknown and each of `ids` as
// itself (`self`): S_OK, or E_NOINTERFACE with `out` cleared.
inline HResult QueryAsSelf(const ObjectRef& self, const Uuid& iid, std::initializer_list<Uuid> ids, ObjectRef& out) {
  bool known = iid == kIidUnknown;
  for (const Uuid& id : ids) known = known || id == iid;
  if (known) {
    out = self;
    return hresult::kOk;
  }
  out.reset();
  return hresult::kNoInterface;
}

// Results of this layer.
namespace hr {
inline constexpr HResult kUnknownName = static_cast<HResult>(0x80020006u);         // DISP_E_UNKNOWNNAME
inline constexpr HResult kMemberNotFound = static_cast<HResult>(0x80020003u);      // DISP_E_MEMBERNOTFOUND
inline constexpr HResult kException = static_cast<HResult>(0x80020009u);           // DISP_E_EXCEPTION
inline constexpr HResult kScriptReported = static_cast<HResult>(0x80020101u);      // SCRIPT_E_REPORTED
inline constexpr HResult kElementNotFound = static_cast<HResult>(0x8002802Bu);     // TYPE_E_ELEMENTNOTFOUND
inline constexpr HResult kNoAggregation = static_cast<HResult>(0x80040110u);       // CLASS_E_NOAGGREGATION
inline constexpr HResult kClassNotAvailable = static_cast<HResult>(0x80040111u);   // CLASS_E_CLASSNOTAVAILABLE
inline constexpr HResult kClassNotRegistered = static_cast<HResult>(0x80040154u);  // REGDB_E_CLASSNOTREG
inline constexpr HResult kDllNotFound = static_cast<HResult>(0x800401F8u);         // CO_E_DLLNOTFOUND
inline constexpr HResult kErrorInDll = static_cast<HResult>(0x800401F9u);          // CO_E_ERRORINDLL
inline constexpr HResult kNoConnection = static_cast<HResult>(0x80040200u);        // CONNECT_E_NOCONNECTION
}  // namespace hr

// A VARIANT that may also hold an object (VT_DISPATCH or VT_UNKNOWN).
struct Var {
  Var() = default;
  Var(Variant v) : value(std::move(v)) {}  // NOLINT: any VARIANT value is a Var
  static Var Dispatch(ObjectRef o) {
    Var v;
    v.object = std::move(o);
    v.object_type = oleaut::VT_DISPATCH;
    return v;
  }
  VarType vt() const { return object_type != oleaut::VT_EMPTY ? object_type : value.vt(); }
  bool IsObject() const { return object_type != oleaut::VT_EMPTY; }

  Variant value;     // when no object
  ObjectRef object;  // VT_DISPATCH / VT_UNKNOWN (may be null)
  VarType object_type = oleaut::VT_EMPTY;
};

// The text form of a value (VariantChangeType to VT_BSTR); objects and
// arrays give DISP_E_TYPEMISMATCH.
HResult ToText(const Var& v, std::wstring& out);

// EXCEPINFO.
struct ExcepInfo {
  std::uint16_t code = 0;
  Bstr source;
  Bstr description;
  Bstr help_file;
  std::uint32_t help_context = 0;
  HResult scode = hresult::kOk;
};

using DispId = std::int32_t;
inline constexpr DispId kDispIdValue = 0;
inline constexpr DispId kDispIdUnknown = -1;
inline constexpr DispId kDispIdThis = -613;

inline constexpr std::uint16_t kDispatchMethod = 1;
inline constexpr std::uint16_t kDispatchPropertyGet = 2;
inline constexpr std::uint16_t kDispatchPropertyPut = 4;
inline constexpr std::uint16_t kDispatchConstruct = 0x4000;  // `new` of a host object
inline constexpr std::uint32_t kNameCaseSensitive = 1;       // fdexNameCaseSensitive

// DISPPARAMS: `named` holds the ids of the first named.size() elements of
// `args` (see the top of this file for the order).
struct DispParams {
  std::vector<Var> args;
  std::vector<DispId> named;
  std::size_t positional() const { return args.size() - std::min(named.size(), args.size()); }
  // Positional argument `i` counted from the first one the caller wrote.
  const Var* Positional(std::size_t i) const {
    const std::size_t n = positional();
    return i < n ? &args[args.size() - 1 - i] : nullptr;
  }
};

// Builds the parameters of a call with positional arguments given in
// source order.
DispParams MakeArgs(std::vector<Var> in_source_order);

// ITypeInfo, reduced to what the interceptor hands around: the interface
// it describes.
class ITypeInfo : public virtual Object {
 public:
  static constexpr Uuid kIid{0x00020401, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
  virtual Uuid TypeGuid() const = 0;
};

class IDispatch : public virtual Object {
 public:
  static constexpr Uuid kIid{0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
  virtual HResult GetTypeInfoCount(std::uint32_t& count) = 0;
  virtual HResult GetTypeInfo(std::uint32_t index, std::uint32_t lcid, std::shared_ptr<ITypeInfo>& out) = 0;
  // One name (with IID_NULL): its member id, or DISP_E_UNKNOWNNAME and -1.
  virtual HResult GetIDsOfNames(const std::wstring& name, std::uint32_t lcid, DispId& id) = 0;
  virtual HResult Invoke(DispId id, std::uint32_t lcid, std::uint16_t flags, DispParams& params, Var* result,
                         ExcepInfo* excep) = 0;
};

class IDispatchEx : public IDispatch {
 public:
  static constexpr Uuid kIid{0xA6EF9860, 0xC720, 0x11D0, {0x93, 0x37, 0x00, 0xA0, 0xC9, 0x0D, 0xCA, 0xA9}};
  virtual HResult GetDispID(const std::wstring& name, std::uint32_t flags, DispId& id) = 0;
  virtual HResult InvokeEx(DispId id, std::uint32_t lcid, std::uint16_t flags, DispParams& params, Var* result,
                           ExcepInfo* excep, const ObjectRef& caller) = 0;
  virtual HResult DeleteMemberByName(const std::wstring& name, std::uint32_t flags) = 0;
  virtual HResult DeleteMemberByDispID(DispId id) = 0;
  virtual HResult GetMemberProperties(DispId id, std::uint32_t fetch, std::uint32_t& props) = 0;
  virtual HResult GetMemberName(DispId id, Bstr& name) = 0;
  virtual HResult GetNextDispID(std::uint32_t flags, DispId id, DispId& next) = 0;
  virtual HResult GetNameSpaceParent(ObjectRef& parent) = 0;
};

// An IDispatch without type information (GetTypeInfoCount 0).
class IDispatchWithoutTypeInfo : public IDispatch {
 public:
  HResult GetTypeInfoCount(std::uint32_t& count) override {
    count = 0;
    return hresult::kOk;
  }
  HResult GetTypeInfo(std::uint32_t, std::uint32_t, std::shared_ptr<ITypeInfo>& out) override {
    out.reset();
    return hresult::kNotImpl;
  }
};

// Calls a method (or reads a property) by name on an object's IDispatch.
HResult CallByName(const ObjectRef& object, const std::wstring& name, std::uint16_t flags,
                   std::vector<Var> args_in_source_order, Var* result);

// ---------------------------------------------------------------------------
// The engine and its site.

enum ScriptState : std::int32_t {
  kStateUninitialized = 0,
  kStateStarted = 1,
  kStateConnected = 2,
  kStateDisconnected = 3,
  kStateClosed = 4,
  kStateInitialized = 5,
};

inline constexpr std::uint32_t kItemIsVisible = 0x2;      // SCRIPTITEM_ISVISIBLE
inline constexpr std::uint32_t kItemIsSource = 0x4;       // SCRIPTITEM_ISSOURCE
inline constexpr std::uint32_t kItemGlobalMembers = 0x8;  // SCRIPTITEM_GLOBALMEMBERS
inline constexpr std::uint32_t kItemIsPersistent = 0x40;  // SCRIPTITEM_ISPERSISTENT
inline constexpr std::uint32_t kItemCodeOnly = 0x200;     // SCRIPTITEM_CODEONLY
inline constexpr std::uint32_t kItemNoCode = 0x400;       // SCRIPTITEM_NOCODE
inline constexpr std::uint32_t kInfoIUnknown = 0x1;       // SCRIPTINFO_IUNKNOWN
inline constexpr std::uint32_t kInfoITypeInfo = 0x2;      // SCRIPTINFO_ITYPEINFO
inline constexpr std::uint32_t kTextIsVisible = 0x2;      // SCRIPTTEXT_ISVISIBLE
inline constexpr std::uint32_t kTextIsExpression = 0x20;  // SCRIPTTEXT_ISEXPRESSION
inline constexpr std::uint32_t kPropertyName = 0;         // SCRIPTPROP_NAME

class IActiveScriptError : public virtual Object {
 public:
  static constexpr Uuid kIid{0xEAE1BA61, 0xA4ED, 0x11CF, {0x8F, 0x20, 0x00, 0x80, 0x5F, 0x2C, 0xD0, 0x64}};
  virtual HResult GetExceptionInfo(ExcepInfo* info) = 0;
  virtual HResult GetSourcePosition(std::uint32_t* context, std::uint32_t* line, std::int32_t* position) = 0;
  virtual HResult GetSourceLineText(Bstr* text) = 0;
};

class IActiveScriptSite : public virtual Object {
 public:
  static constexpr Uuid kIid{0xDB01A1E3, 0xA42B, 0x11CF, {0x8F, 0x20, 0x00, 0x80, 0x5F, 0x2C, 0xD0, 0x64}};
  virtual HResult GetLCID(std::uint32_t* lcid) = 0;
  // `unknown` and `type_info` may be null; `mask` says which are asked for.
  virtual HResult GetItemInfo(const std::wstring& name, std::uint32_t mask, ObjectRef* unknown,
                              std::shared_ptr<ITypeInfo>* type_info) = 0;
  virtual HResult GetDocVersionString(Bstr* version) = 0;
  virtual HResult OnScriptTerminate(const Var* result, const ExcepInfo* excep) = 0;
  virtual HResult OnStateChange(ScriptState state) = 0;
  virtual HResult OnScriptError(const std::shared_ptr<IActiveScriptError>& error) = 0;
  virtual HResult OnEnterScript() = 0;
  virtual HResult OnLeaveScript() = 0;
};

class IActiveScriptSiteDebug : public virtual Object {
 public:
  static constexpr Uuid kIid{0x51973C11, 0xCB0C, 0x11D0, {0xB5, 0xC9, 0x00, 0xA0, 0x24, 0x4A, 0x0E, 0x7A}};
  virtual HResult GetDocumentContextFromPosition(std::uint64_t cookie, std::uint32_t offset, std::uint32_t length,
                                                 ObjectRef* context) = 0;
  virtual HResult GetApplication(ObjectRef* application) = 0;
  virtual HResult GetRootApplicationNode(ObjectRef* node) = 0;
  virtual HResult OnScriptErrorDebug(const ObjectRef& error, bool* enter_debugger, bool* call_on_script_error) = 0;
};

class IActiveScriptSiteWindow : public virtual Object {
 public:
  static constexpr Uuid kIid{0xD10F6761, 0x83E9, 0x11CF, {0x8F, 0x20, 0x00, 0x80, 0x5F, 0x2C, 0xD0, 0x64}};
  virtual HResult GetWindow(std::uint64_t* window) = 0;
  virtual HResult EnableModeless(bool enable) = 0;
};

class ICanHandleException : public virtual Object {
 public:
  static constexpr Uuid kIid{0xC5598E60, 0xB307, 0x11D1, {0xB2, 0x7D, 0x00, 0x60, 0x08, 0xC3, 0xFB, 0xFB}};
  virtual HResult CanHandleException(ExcepInfo* excep, const Var* value) = 0;
};

class IActiveScript : public virtual Object {
 public:
  static constexpr Uuid kIid{0xBB1A2AE1, 0xA4F9, 0x11CF, {0x8F, 0x20, 0x00, 0x80, 0x5F, 0x2C, 0xD0, 0x64}};
  virtual HResult SetScriptSite(const std::shared_ptr<IActiveScriptSite>& site) = 0;
  virtual HResult GetScriptSite(const Uuid& iid, ObjectRef* out) = 0;
  virtual HResult SetScriptState(ScriptState state) = 0;
  virtual HResult GetScriptState(ScriptState* state) = 0;
  virtual HResult Close() = 0;
  virtual HResult AddNamedItem(const std::wstring& name, std::uint32_t flags) = 0;
  virtual HResult AddTypeLib(const Uuid& lib, std::uint32_t major, std::uint32_t minor, std::uint32_t flags) = 0;
  // `item` null: the engine's global object.
  virtual HResult GetScriptDispatch(const std::wstring* item, ObjectRef* out) = 0;
  virtual HResult GetCurrentScriptThreadID(std::uint32_t* id) = 0;
  virtual HResult GetScriptThreadID(std::uint32_t os_thread, std::uint32_t* id) = 0;
  virtual HResult GetScriptThreadState(std::uint32_t id, std::int32_t* state) = 0;
  virtual HResult InterruptScriptThread(std::uint32_t id, const ExcepInfo* excep, std::uint32_t flags) = 0;
  virtual HResult Clone(std::shared_ptr<IActiveScript>* out) = 0;
};

// The 64-bit IActiveScriptParse.
class IActiveScriptParse : public virtual Object {
 public:
  static constexpr Uuid kIid{0xC7EF7658, 0xE1EE, 0x480E, {0x97, 0xEA, 0xD5, 0x2C, 0xB4, 0xD7, 0x6D, 0x17}};
  virtual HResult InitNew() = 0;
  virtual HResult AddScriptlet(const Bstr& default_name, const Bstr& code, const Bstr& item_name,
                               const Bstr& sub_item_name, const Bstr& event_name, const Bstr& delimiter,
                               std::uint64_t cookie, std::uint32_t line, std::uint32_t flags, Bstr* name,
                               ExcepInfo* excep) = 0;
  virtual HResult ParseScriptText(const Bstr& code, const Bstr& item_name, const ObjectRef& context,
                                  const Bstr& delimiter, std::uint64_t cookie, std::uint32_t line, std::uint32_t flags,
                                  Var* result, ExcepInfo* excep) = 0;
};

// The 64-bit IActiveScriptParseProcedure; ...Procedure2 adds no method.
class IActiveScriptParseProcedure : public virtual Object {
 public:
  static constexpr Uuid kIid{0xC64713B6, 0xE029, 0x4CC5, {0x92, 0x00, 0x43, 0x8B, 0x72, 0x89, 0x0B, 0x6A}};
  virtual HResult ParseProcedureText(const Bstr& code, const Bstr& formal_params, const Bstr& procedure_name,
                                     const Bstr& item_name, const ObjectRef& context, const Bstr& delimiter,
                                     std::uint64_t cookie, std::uint32_t line, std::uint32_t flags,
                                     ObjectRef* dispatch) = 0;
};
class IActiveScriptParseProcedure2 : public IActiveScriptParseProcedure {
 public:
  static constexpr Uuid kIid{0xFE7C4271, 0x210C, 0x448D, {0x9F, 0x54, 0x76, 0xDA, 0xB7, 0x04, 0x7B, 0x28}};
};

class IActiveScriptProperty : public virtual Object {
 public:
  static constexpr Uuid kIid{0x4954E0D0, 0xFBC7, 0x11D1, {0x84, 0x10, 0x00, 0x60, 0x08, 0xC3, 0xFB, 0xFC}};
  virtual HResult GetProperty(std::uint32_t property, const Var* index, Var* value) = 0;
  virtual HResult SetProperty(std::uint32_t property, const Var* index, const Var& value) = 0;
};

// The optional engine interfaces: an engine may answer any of them or none.
// Streams, code contexts and their enumerations are handed on as objects.
// Its InitNew is named apart from IActiveScriptParse::InitNew, so that one
// engine object answers both with two different operations.
class IPersistStreamInit : public virtual Object {
 public:
  static constexpr Uuid kIid{0x7FD52380, 0x4E07, 0x101B, {0xAE, 0x2D, 0x08, 0x00, 0x2B, 0x2E, 0xC7, 0x13}};
  virtual HResult GetClassID(Uuid* clsid) = 0;
  virtual HResult IsDirty() = 0;
  virtual HResult Load(const ObjectRef& stream) = 0;
  virtual HResult Save(const ObjectRef& stream, bool clear_dirty) = 0;
  virtual HResult GetSizeMax(std::uint64_t* size) = 0;
  virtual HResult StreamInitNew() = 0;
};

class IActiveScriptStats : public virtual Object {
 public:
  static constexpr Uuid kIid{0xB8DA6310, 0xE19B, 0x11D0, {0x93, 0x3C, 0x00, 0xA0, 0xC9, 0x0D, 0xCA, 0xA9}};
  virtual HResult GetStat(std::uint32_t id, std::uint32_t* high, std::uint32_t* low) = 0;
  virtual HResult GetStatEx(const Uuid& id, std::uint32_t* high, std::uint32_t* low) = 0;
  virtual HResult ResetStats() = 0;
};

// The engine side of debugging (the identifier the 32-bit interface has).
class IActiveScriptDebug : public virtual Object {
 public:
  static constexpr Uuid kIid{0x51973C10, 0xCB0C, 0x11D0, {0xB5, 0xC9, 0x00, 0xA0, 0x24, 0x4A, 0x0E, 0x7A}};
  // One attribute per character of `code` goes to `attributes`.
  virtual HResult GetScriptTextAttributes(const std::wstring& code, const Bstr& delimiter, std::uint32_t flags,
                                          std::vector<std::uint16_t>* attributes) = 0;
  virtual HResult GetScriptletTextAttributes(const std::wstring& code, const Bstr& delimiter, std::uint32_t flags,
                                             std::vector<std::uint16_t>* attributes) = 0;
  virtual HResult EnumCodeContextsOfPosition(std::uint64_t source_context, std::uint32_t offset, std::uint32_t length,
                                             ObjectRef* contexts) = 0;
};

class IBindEventHandler : public virtual Object {
 public:
  static constexpr Uuid kIid{0x63CDBCB0, 0xC1B1, 0x11D0, {0x93, 0x36, 0x00, 0xA0, 0xC9, 0x0D, 0xCA, 0xA9}};
  virtual HResult BindHandler(const std::wstring& event, const ObjectRef& dispatch) = 0;
};

class IActiveScriptEncode : public virtual Object {
 public:
  static constexpr Uuid kIid{0xBB1A2AE3, 0xA4F9, 0x11CF, {0x8F, 0x20, 0x00, 0x80, 0x5F, 0x2C, 0xD0, 0x64}};
  virtual HResult EncodeSection(const std::wstring& in, std::wstring* out) = 0;
  virtual HResult DecodeScript(const std::wstring& in, std::wstring* out) = 0;
  virtual HResult GetEncodeProgId(Bstr* prog_id) = 0;
};

class IObjectSafety : public virtual Object {
 public:
  static constexpr Uuid kIid{0xCB5BDC81, 0x93C1, 0x11CF, {0x8F, 0x20, 0x00, 0x80, 0x5F, 0x2C, 0xD0, 0x64}};
  virtual HResult GetInterfaceSafetyOptions(const Uuid& iid, std::uint32_t* supported, std::uint32_t* enabled) = 0;
  virtual HResult SetInterfaceSafetyOptions(const Uuid& iid, std::uint32_t mask, std::uint32_t options) = 0;
};

class IClassFactory : public virtual Object {
 public:
  static constexpr Uuid kIid{0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
  virtual HResult CreateInstance(const ObjectRef& outer, const Uuid& iid, ObjectRef& out) = 0;
  virtual HResult LockServer(bool lock) = 0;
};

// ---------------------------------------------------------------------------
// The JScript classes and the script-engine component categories.

inline constexpr Uuid kClsidJScript{0xF414C260, 0x6AC0, 0x11CF, {0xB6, 0xD1, 0x00, 0xAA, 0x00, 0xBB, 0xBB, 0x58}};
inline constexpr Uuid kCatidActiveScript{0xF0B7A1A1, 0x9847, 0x11CF, {0x8F, 0x20, 0x00, 0x80, 0x5F, 0x2C, 0xD0, 0x64}};
inline constexpr Uuid kCatidActiveScriptParse{
    0xF0B7A1A2, 0x9847, 0x11CF, {0x8F, 0x20, 0x00, 0x80, 0x5F, 0x2C, 0xD0, 0x64}};
inline constexpr Uuid kCatidActiveScriptEncode{
    0xF0B7A1A3, 0x9847, 0x11CF, {0x8F, 0x20, 0x00, 0x80, 0x5F, 0x2C, 0xD0, 0x64}};
inline constexpr Uuid kCatidActiveScriptAuthor{
    0x0AEE2A92, 0xBCBB, 0x11D0, {0x8C, 0x72, 0x00, 0xC0, 0x4F, 0xC2, 0xB0, 0x85}};

// The library name of the system's JScript engine (jscript.dll's place).
inline constexpr wchar_t kJScriptLibrary[] = L"jscript.so";

// The full path of a system engine library: the engines' folder
// (NORVA_SCRIPT_ENGINE_DIR when set, else the folder they are installed in),
// a "/" unless it ends with one, and the library name.
std::wstring SystemEngineLibrary(std::wstring_view library);

// ---------------------------------------------------------------------------
// In-process servers and their registrations (HKEY_CLASSES_ROOT of the
// registry file).

// The entry points an in-process server exports (extern "C").
using DllGetClassObjectFn = HResult (*)(const Uuid& clsid, const Uuid& iid, ObjectRef& out);
using DllRegisterServerFn = HResult (*)();

// A loaded library, kept until the process ends (FreeLibrary is never
// called: objects of the library may outlive any count of ours).
struct Library {
  void* handle = nullptr;
  std::wstring path;
  void* Symbol(const char* name) const;
};
// LoadLibrary by full path; a failure gives null with the loader's reason.
std::shared_ptr<const Library> LoadLibrary(const std::wstring& path, std::string* error = nullptr);
// GetModuleHandle: the library if it is loaded in this process, else null.
std::shared_ptr<const Library> FindLoadedLibrary(const std::wstring& path);
// The path of the loaded library that holds `address` (GetModuleFileName).
std::wstring ModulePathOf(const void* address);

struct InprocRegistration {
  Uuid clsid;
  std::wstring description;
  std::wstring prog_id;
  std::wstring library;  // the server's full path
  std::wstring threading_model = L"Both";
  std::vector<Uuid> categories;  // "Implemented Categories"
};
// Writes HKCR\CLSID\{clsid} (anew), its InprocServer32, its categories and
// HKCR\<ProgID>\CLSID.
Status RegisterInproc(const InprocRegistration& reg);
Status UnregisterInproc(const InprocRegistration& reg);

// The key of a class's in-process server: "HKEY_CLASSES_ROOT\CLSID\{...}\InprocServer32".
std::wstring InprocServerKey(const Uuid& clsid);
// ICatInformation::EnumClassesOfCategories for one category: every
// registered class with that category under "Implemented Categories".
HResult ClassesOfCategory(const Uuid& category, std::vector<Uuid>& out);
// CoGetClassObject / CoCreateInstance for an in-process server.
HResult GetClassObject(const Uuid& clsid, const Uuid& iid, ObjectRef& out);
HResult CreateInstance(const Uuid& clsid, const Uuid& iid, ObjectRef& out);
// (CLSIDFromProgID and the braced form of a class id: platform/com.h.)

}  // namespace platform::scripting
