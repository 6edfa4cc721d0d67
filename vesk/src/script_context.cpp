// Who runs a script and where it comes from: the identity values taken once
// per proxy, and the document text resolved at every check through the
// host's named items.
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "log_text.h"
#include "vesk/engine_proxy.h"
#include "platform/text.h"

namespace norvascr {

namespace hresult = platform::hresult;

namespace {

// A failed automation step of the resolution.
struct ResolveError {
  HResult hr;
};

// Shared by the name lookups and the calls, so that a name is resolved and invoked under the same
// locale.
constexpr std::uint32_t kLocale = 0x0800;

// A failed lookup becomes kDispIdUnknown, not an exception. Callers with a fallback or a message
// of their own test for it; the others hand the id to Read, where a failing Invoke ends the
// resolution.
ps::DispId IdOf(const std::shared_ptr<ps::IDispatch>& object, const wchar_t* name) {
  ps::DispId id = ps::kDispIdUnknown;
  if (hresult::Failed(object->GetIDsOfNames(name, kLocale, id))) id = ps::kDispIdUnknown;
  return id;
}

// A property get without arguments. Its failure is thrown as ResolveError, which ResolveDocument
// logs and turns into the default text.
ps::Var Read(const std::shared_ptr<ps::IDispatch>& object, ps::DispId id) {
  ps::DispParams none;
  ps::Var value;
  const HResult r = object->Invoke(id, kLocale, ps::kDispatchPropertyGet, none, &value, nullptr);
  if (hresult::Failed(r)) throw ResolveError{r};
  return value;
}

ps::Var Call(const std::shared_ptr<ps::IDispatch>& object, ps::DispId id, const wchar_t* argument) {
  ps::DispParams params = ps::MakeArgs({ps::Var(ps::Variant::Bstr(argument))});
  ps::Var value;
  const HResult r = object->Invoke(id, kLocale, ps::kDispatchMethod, params, &value, nullptr);
  if (hresult::Failed(r)) throw ResolveError{r};
  return value;
}

std::wstring Text(const ps::Var& value) {
  std::wstring text;
  if (const HResult r = ps::ToText(value, text); hresult::Failed(r)) throw ResolveError{r};
  return text;
}

std::shared_ptr<ps::IDispatch> ObjectOf(const ps::Var& value) { return ps::Query<ps::IDispatch>(value.object); }

// The zeroed buffer and the size less one keep the name terminated even if it is cut. Only the
// part before the first dot is used: "box.lan" gives "box", and a plain "box" stays whole because
// find then returns npos.
std::wstring ShortHostName() {
  char name[256] = {0};
  if (::gethostname(name, sizeof name - 1) != 0) throw std::system_error(errno, std::generic_category(), "gethostname");
  std::string text(name);
  text = text.substr(0, text.find('.'));
  return platform::text::FromUtf8(text);
}

}  // namespace

// The first exception ends the steps below: if readlink fails, processName_, currentUser_ and
// computerName_ keep the values they had. processId_ is set before the try block and does not
// depend on them.
void CScriptEngineImpl::InitContext() {
  processId_ = static_cast<std::int32_t>(::getpid());
  try {
    std::vector<char> image(4096);
    // readlink writes no terminator, so the length has to come from n.
    const ssize_t n = ::readlink("/proc/self/exe", image.data(), image.size() - 1);
    if (n <= 0) throw std::system_error(errno, std::generic_category(), "readlink /proc/self/exe");
    const std::wstring path = platform::text::FromUtf8(std::string_view(image.data(), static_cast<std::size_t>(n)));
    const std::size_t slash = path.find_last_of(L'/');
    // For "/usr/bin/wsh" the last slash is at index 8 and the name becomes "wsh".
    processName_ = slash == std::wstring::npos ? path : path.substr(slash + 1);

    // The account in the "computer\user" form; empty when it cannot be named.
    currentUser_.clear();
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // The strings of entry lie in buffer, which must live until pw_name has been read. A return of
    // 0 with found still null means that the account has no entry.
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
      currentUser_ = ShortHostName() + L"\\" + platform::text::FromUtf8(found->pw_name);
    }

    computerName_ = ShortHostName();
  } catch (const std::exception& e) {
    NORVA_LOG_TEXT(log_, 200, "exception occured in constructor '" << e.what() << "' default values will be used");
  }
}

// The first item that the host supplies decides the answer, and later names are not tried: in a
// host with both Request and Server, PATH_TRANSLATED is used and MapPath is not. Failures give
// "Unknown document", so that a check can go on without a known origin.
std::wstring CScriptEngineImpl::ResolveDocument() {
  std::wstring document = L"Unknown document";
  ps::ObjectRef object;
  if (hresult::Failed(GetScriptSite(ps::IActiveScriptSite::kIid, &object))) return document;
  auto site = ps::Query<ps::IActiveScriptSite>(object);
  if (!site) return document;
  try {
    for (const wchar_t* name : {L"Request", L"Server", L"JSProxy", L"WSH", L"WScript", L"window"}) {
      ps::ObjectRef item_object;
      // Success with a null object counts as an item the host does not have.
      if (hresult::Failed(site->GetItemInfo(name, ps::kInfoIUnknown, &item_object, nullptr)) || !item_object) {
        continue;
      }
      const std::wstring item = name;
      // Here the name itself is the answer, and the object is not asked for anything.
      if (item == L"JSProxy") return L"JSProxy";
      auto item_dispatch = ps::Query<ps::IDispatch>(item_object);
      if (!item_dispatch) throw ResolveError{hresult::kNoInterface};
      if (item == L"Request") {
        const ps::DispId variables_id = IdOf(item_dispatch, L"ServerVariables");
        NORVA_LOG_TEXT(log_, 500, "ServerVariable's dispid = 0x" << Hex8(variables_id));
        auto variables = ObjectOf(Read(item_dispatch, variables_id));
        if (!variables) {
          NORVA_LOG_TEXT(log_, 300, "could not get Request.ServerVariable: hr = 0x" << Hex8(hresult::kOk));
          return document;
        }
        const ps::DispId item_id = IdOf(variables, L"Item");
        // The id of Item only shows that the collection has such a member; the call below goes
        // through the default member, kDispIdValue.
        if (item_id == ps::kDispIdUnknown) {
          NORVA_LOG_TEXT(log_, 300, "could not get Item's dispid: hr = 0x" << Hex8(hresult::kOk));
          return document;
        }
        NORVA_LOG_TEXT(log_, 500, "Item's dispid = 0x" << Hex8(item_id));
        document = Text(Call(variables, ps::kDispIdValue, L"PATH_TRANSLATED"));
      } else if (item == L"Server") {
        const ps::DispId map_path = IdOf(item_dispatch, L"MapPath");
        if (map_path == ps::kDispIdUnknown) {
          NORVA_LOG_TEXT(log_, 300, "could not get MapPath's dispid");
          return document;
        }
        NORVA_LOG_TEXT(log_, 500, "MapPath's dispid = 0x" << Hex8(map_path));
        document = Text(Call(item_dispatch, map_path, L"global.asa"));
      } else if (item == L"WSH" || item == L"WScript") {
        document = Text(Read(item_dispatch, IdOf(item_dispatch, L"ScriptFullName")));
      } else {  // window
        const ps::DispId document_id = IdOf(item_dispatch, L"document");
        NORVA_LOG_TEXT(log_, 500, "document's dispid = 0x" << Hex8(document_id));
        auto page = ObjectOf(Read(item_dispatch, document_id));
        if (!page) {
          NORVA_LOG_TEXT(log_, 300, "could not get windows.document: hr = 0x" << Hex8(hresult::kOk));
          return document;
        }
        ps::DispId url_id = IdOf(page, L"URLUnencoded");
        // URLUnencoded is preferred, and a page without it is asked for URL. If that is unknown
        // too, Read is given kDispIdUnknown.
        if (url_id == ps::kDispIdUnknown) {
          NORVA_LOG_TEXT(log_, 500, "URLUnencoded's dispid = 0x" << Hex8(url_id));
          url_id = IdOf(page, L"URL");
          NORVA_LOG_TEXT(log_, 500, "URL's dispid = 0x" << Hex8(url_id));
        }
        document = Text(Read(page, url_id));
      }
      return document;
    }
  } catch (const ResolveError& e) {
    NORVA_LOG_TEXT(log_, 200, "could not get url: hr = 0x" << Hex8(e.hr));
  } catch (const std::exception&) {
    NORVA_LOG_TEXT(log_, 200, "could not get url: hr = 0x" << Hex8(hresult::kOutOfMemory));
  }
  // Reached when the host supplied none of the items or after an exception. A failing step throws
  // before document is assigned, so it still holds the default.
  return document;
}

}  // namespace norvascr
