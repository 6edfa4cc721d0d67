// norvawsh SCRIPT.js: the script host. It creates the engine registered for
// the ProgID "JScript" (whatever library the class registration names), gives
// it a site with the named item "WScript" and runs the file.
//
// WScript: Echo(args...) writes its arguments, separated by spaces, as one
// line on standard output; ScriptFullName and ScriptName are the script's
// full path and file name; Quit([code]) ends the script with that exit code.
// A script error is written on standard error as
//   <path>(<line>, <column>) <source>: <description>
//
// Exit codes: 0 done, 1 a script error, 2 usage or the file cannot be read,
// 3 no engine; Quit's code otherwise.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "platform/com.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/scripting.h"
#include "platform/service.h"
#include "platform/text.h"

namespace ps = platform::scripting;
using platform::HResult;
using platform::Uuid;
namespace hresult = platform::hresult;

namespace {

// Escapes the wide text before converting it. Callers add their own line end afterwards, so it is
// not escaped.
std::string Narrow(const std::wstring& text) { return platform::text::ToUtf8(platform::text::EscapeForLine(text)); }

// The object a script sees as WScript. An engine first turns a member name into an id with
// GetIDsOfNames, then passes that id to Invoke. It must be owned by a shared_ptr, because
// QueryInterface hands out shared_from_this().
class WScriptObject final : public ps::IDispatchWithoutTypeInfo, public std::enable_shared_from_this<WScriptObject> {
 public:
  // Numbering starts at 1 because 0 is kDispIdValue, the default member, which this object does
  // not have.
  enum : ps::DispId { kEcho = 1, kScriptFullName = 2, kScriptName = 3, kQuit = 4 };

  WScriptObject(std::wstring full_name, std::function<void(int)> quit)
      : full_name_(std::move(full_name)), quit_(std::move(quit)) {}

  HResult QueryInterface(const Uuid& iid, ps::ObjectRef& out) override {
    return ps::QueryAsSelf(shared_from_this(), iid, {ps::IDispatch::kIid}, out);
  }
  HResult GetIDsOfNames(const std::wstring& name, std::uint32_t, ps::DispId& id) override {
    static const std::pair<const wchar_t*, ps::DispId> kNames[] = {
        {L"Echo", kEcho}, {L"ScriptFullName", kScriptFullName}, {L"ScriptName", kScriptName}, {L"Quit", kQuit}};
    for (const auto& [n, i] : kNames) {
      // Case is ignored, so WScript.echo finds Echo as well.
      if (::wcscasecmp(n, name.c_str()) == 0) {
        id = i;
        return hresult::kOk;
      }
    }
    id = ps::kDispIdUnknown;
    return ps::hr::kUnknownName;
  }
  HResult Invoke(ps::DispId id, std::uint32_t, std::uint16_t flags, ps::DispParams& params, ps::Var* result,
                 ps::ExcepInfo*) override {
    // The flags are a bit mask, and a caller may set both bits at once. Each member therefore
    // tests only the bit it needs.
    const bool call = flags & ps::kDispatchMethod;
    const bool get = flags & ps::kDispatchPropertyGet;
    switch (id) {
      case kEcho: {
        if (!call) return ps::hr::kMemberNotFound;
        std::wstring line;
        for (std::size_t i = 0; i < params.positional(); ++i) {
          std::wstring text;
          // Positional undoes the reversed argument order: for Echo("a", 1) the vector holds 1,
          // "a", and index 0 gives "a".
          const ps::Var& v = *params.Positional(i);
          // Objects and arrays have no text form. An array prints as nothing but keeps its
          // separator, so the line shows two spaces in a row around it.
          if (hresult::Failed(ps::ToText(v, text))) text = v.IsObject() ? L"[object]" : L"";
          if (i) line += L' ';
          line += text;
        }
        std::cout << Narrow(line) << '\n' << std::flush;
        return hresult::kOk;
      }
      case kScriptFullName:
      case kScriptName:
        if (!get) return ps::hr::kMemberNotFound;
        // The caller may pass no result when it does not want the value.
        if (result) {
          *result = ps::Var(ps::Variant::Bstr(
              id == kScriptFullName ? full_name_ : std::filesystem::path(full_name_).filename().wstring()));
        }
        return hresult::kOk;
      case kQuit: {
        if (!call) return ps::hr::kMemberNotFound;
        int code = 0;
        // Without an argument, or with one that does not convert to an integer, the code stays 0.
        // Quit("3") gives 3.
        if (const ps::Var* v = params.Positional(0)) {
          ps::Variant number;
          if (!v->IsObject() &&
              hresult::Succeeded(platform::oleaut::ChangeType(number, v->value, 0, platform::oleaut::VT_I4))) {
            code = number.i4();
          }
        }
        // The callback closes the engine while this call from the script is still in progress.
        quit_(code);
        return hresult::kOk;
      }
      default:
        return ps::hr::kMemberNotFound;
    }
  }

 private:
  std::wstring full_name_;
  // Supplied by main, whose callback refers to main's local variables, so it must not be called
  // once main has returned.
  std::function<void(int)> quit_;
};

// The engine's way back to the host: it asks here for the named item and reports script errors
// here. Like WScriptObject, it must be owned by a shared_ptr.
class HostSite final : public ps::IActiveScriptSite, public std::enable_shared_from_this<HostSite> {
 public:
  HostSite(std::wstring path, ps::ObjectRef wscript) : path_(std::move(path)), wscript_(std::move(wscript)) {}
  bool failed() const { return failed_; }
  // Drops the site's reference to WScript; from then on GetItemInfo no longer finds the item.
  void Forget() { wscript_.reset(); }

  HResult QueryInterface(const Uuid& iid, ps::ObjectRef& out) override {
    return ps::QueryAsSelf(shared_from_this(), iid, {ps::IActiveScriptSite::kIid}, out);
  }
  HResult GetLCID(std::uint32_t* lcid) override {
    if (lcid) *lcid = 0x0409;
    return hresult::kOk;
  }
  HResult GetItemInfo(const std::wstring& name, std::uint32_t mask, ps::ObjectRef* unknown,
                      std::shared_ptr<ps::ITypeInfo>* type_info) override {
    // Both outputs are cleared before any check, so a refused request leaves no stale object with
    // the caller.
    if (type_info) type_info->reset();
    if (unknown) unknown->reset();
    // Unlike member names, the item name is compared with its exact case.
    if (name != L"WScript" || !wscript_) return ps::hr::kElementNotFound;
    // There is no type information to give, so a mask that asks for it fails as a whole, even when
    // it also asks for the object.
    if (mask & ps::kInfoITypeInfo) return ps::hr::kElementNotFound;
    if (unknown && (mask & ps::kInfoIUnknown)) *unknown = wscript_;
    return hresult::kOk;
  }
  HResult GetDocVersionString(ps::Bstr* version) override {
    if (version) version->reset();
    return hresult::kNotImpl;
  }
  HResult OnScriptTerminate(const ps::Var*, const ps::ExcepInfo*) override { return hresult::kOk; }
  HResult OnStateChange(ps::ScriptState) override { return hresult::kOk; }
  // Records the failure for main's exit code and writes the report. A null error still counts and
  // prints position (1, 1) with empty texts.
  HResult OnScriptError(const std::shared_ptr<ps::IActiveScriptError>& error) override {
    failed_ = true;
    ps::ExcepInfo info;
    std::uint32_t context = 0, line = 0;
    std::int32_t position = 0;
    if (error) {
      error->GetExceptionInfo(&info);
      error->GetSourcePosition(&context, &line, &position);
    }
    std::cerr << Narrow(path_) << '(' << line + 1 << ", " << position + 1 << ") " << Narrow(info.source.value_or(L""))
              << ": " << Narrow(info.description.value_or(L"")) << '\n'
              << std::flush;
    return hresult::kOk;
  }
  HResult OnEnterScript() override { return hresult::kOk; }
  HResult OnLeaveScript() override { return hresult::kOk; }

 private:
  std::wstring path_;
  ps::ObjectRef wscript_;
  // Set by the first reported error and never cleared.
  bool failed_ = false;
};

constexpr char kUsage[] =
    "Usage: norvawsh SCRIPT.js\n"
    "The script host of Norva HALDE: runs a JScript file through the engine registered for\n"
    "\"JScript\" (with the script interceptor registered over it, script checking decides\n"
    "first whether it may run). The script has WScript.Echo, ScriptFullName, ScriptName\n"
    "and Quit.\n"
    "Run by hand with the script's path; ./run.sh script FILE.js runs it from a checkout.\n"
    "Folders: NORVA_CONFIG_DIR (registry, default /etc/norva).\n"
    "Exit codes: 0 done, 1 a script error, 2 usage or the file cannot be read, 3 no engine;\n"
    "Quit's code otherwise.\n";

}  // namespace

// Reads the script completely before it looks for an engine, so an unreadable file gives exit code
// 2 even where no engine is registered.
int main(int argc, char** argv) {
  platform::process::IgnoreBrokenPipes();
  if (platform::service::AnswerHelp(argc, argv, kUsage)) return 0;
  if (argc != 2) {
    std::cerr << "usage: norvawsh SCRIPT.js\n";
    return 2;
  }
  std::error_code ec;
  // Made absolute because this path becomes ScriptFullName and heads each error report. The
  // error_code overload reports failure through ec instead of throwing.
  const std::filesystem::path path = std::filesystem::absolute(argv[1], ec);
  std::ifstream in(path, std::ios::binary);
  if (ec || !in) {
    std::cerr << "norvawsh: cannot read " << argv[1] << '\n';
    return 2;
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    std::cerr << "norvawsh: cannot read " << argv[1] << '\n';
    return 2;
  }
  // A UTF-8 byte order mark would otherwise reach the engine as the first character of the code.
  if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) bytes.erase(0, 3);
  const std::wstring full_name = platform::text::FromUtf8(path.string());
  const std::wstring code = platform::text::FromUtf8(bytes);
  // Only the wide copy is used from here on; clear alone would keep the memory allocated.
  bytes.clear();
  bytes.shrink_to_fit();

  Uuid clsid;
  HResult r = platform::com::ClassFromProgId(L"JScript", clsid);
  ps::ObjectRef object;
  if (hresult::Succeeded(r)) r = ps::CreateInstance(clsid, ps::IActiveScript::kIid, object);
  // Query returns null for a null object, so a failed creation needs no check of its own before
  // these two lines.
  auto engine = ps::Query<ps::IActiveScript>(object);
  auto parse = ps::Query<ps::IActiveScriptParse>(object);
  if (hresult::Failed(r) || !engine || !parse) {
    // When the object was created but lacks one of the two interfaces, r holds success, so
    // kNoInterface is printed instead.
    std::fprintf(stderr, "norvawsh: cannot create the JScript engine: 0x%08x\n",
                 static_cast<unsigned>(hresult::Failed(r) ? r : hresult::kNoInterface));
    // The class is looked up in the registry file: one that cannot be read
    // is the cause, and its line is named.
    if (const auto store = platform::registry::Registry().Check(); !store) {
      std::fprintf(stderr, "norvawsh: %s\n", store.message.c_str());
    }
    return 3;
  }
  // Starts at -1 so that Quit(0) can be told from a script that never calls Quit.
  int exit_code = -1;
  // The exit code is stored before the engine is closed. Both are captured by reference and are
  // declared before the object that holds the callback.
  auto wscript = std::make_shared<WScriptObject>(full_name, [&](int code) {
    exit_code = code;
    engine->Close();
  });
  auto site = std::make_shared<HostSite>(full_name, wscript);
  // The site comes first, since the engine resolves named items and reports errors through it.
  // WScript must be added before the code that uses it is parsed.
  engine->SetScriptSite(site);
  parse->InitNew();
  engine->AddNamedItem(L"WScript", ps::kItemIsVisible);
  parse->ParseScriptText(code, std::nullopt, nullptr, std::nullopt, 0, 0, ps::kTextIsVisible, nullptr, nullptr);
  // In Active Scripting, code parsed before the engine is started runs on the move to a started or
  // connected state, so the script may run inside this call.
  engine->SetScriptState(ps::kStateConnected);
  // Also reached after Quit, which has already closed the engine, so Close can be called twice.
  engine->Close();
  site->Forget();
  // Quit's code takes precedence over a reported error: a script that reports an error and also
  // calls Quit(0) exits with 0.
  if (exit_code >= 0) return exit_code;
  return site->failed() ? 1 : 0;
}
