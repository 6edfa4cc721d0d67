// Class registrations in the registry file, and activation through them.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <filesystem>
#include <map>
#include <optional>
#include <string_view>
#include <thread>

#include "internal.h"
#include "platform/com.h"
#include "platform/fd.h"
#include "platform/identity.h"
#include "platform/lock_file.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/rpc/runtime.h"
#include "platform/text.h"

namespace platform::com {

namespace reg = platform::registry;

namespace {

std::wstring Root(std::wstring_view key) { return std::wstring(reg::kClassesRoot) + L"\\" + std::wstring(key); }

}  // namespace

std::wstring BracedUuid(const Uuid& id) {
  std::wstring text = text::UuidToWString(id);
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towupper(c));
  return L"{" + text + L"}";
}

Status RegisterClass(const ClassRegistration& r) {
  const std::wstring clsid = BracedUuid(r.clsid);
  reg::Registry registry;
  return registry
      .Edit([&](reg::Document& doc) -> reg::Result {
        auto set = [&](const std::wstring& key, const std::wstring& name, const std::wstring& value) {
          return doc.SetValue(Root(key), name, reg::Value::String(value));
        };
        for (const std::wstring* prog : {&r.prog_id, &r.version_independent_prog_id}) {
          if (prog->empty()) continue;
          if (auto res = set(*prog, L"", r.description); !res) return res;
          if (auto res = set(*prog + L"\\CLSID", L"", clsid); !res) return res;
        }
        if (!r.version_independent_prog_id.empty() && !r.prog_id.empty()) {
          if (auto res = set(r.version_independent_prog_id + L"\\CurVer", L"", r.prog_id); !res) return res;
        }
        const std::wstring key = L"CLSID\\" + clsid;
        doc.DeleteKey(Root(key));
        if (auto res = set(key, L"", r.description); !res) return res;
        if (!r.prog_id.empty()) set(key + L"\\ProgID", L"", r.prog_id);
        if (!r.version_independent_prog_id.empty()) {
          set(key + L"\\VersionIndependentProgID", L"", r.version_independent_prog_id);
        }
        if (auto res = doc.CreateKey(Root(key + L"\\Programmable")); !res) return res;
        if (auto res = set(key + L"\\LocalServer32", L"", r.local_server); !res) return res;
        if (!r.app_id.IsNil()) set(key, L"AppID", BracedUuid(r.app_id));
        if (!r.type_lib.IsNil()) set(key + L"\\TypeLib", L"", BracedUuid(r.type_lib));
        return reg::Result::Ok();
      })
      .status;
}

Status UnregisterClass(const ClassRegistration& r) {
  reg::Registry registry;
  return registry
      .Edit([&](reg::Document& doc) -> reg::Result {
        for (const std::wstring* prog : {&r.prog_id, &r.version_independent_prog_id}) {
          if (!prog->empty()) doc.DeleteKey(Root(*prog));
        }
        doc.DeleteKey(Root(L"CLSID\\" + BracedUuid(r.clsid)));
        return reg::Result::Ok();
      })
      .status;
}

HResult LookupLocalServer(const Uuid& clsid, std::wstring& program) {
  reg::Registry registry;
  std::wstring value;
  if (!registry.GetString(Root(L"CLSID\\" + BracedUuid(clsid) + L"\\LocalServer32"), L"", value) || value.empty()) {
    return hr::kClassNotRegistered;
  }
  program = value;
  return hresult::kOk;
}

HResult ClassFromProgId(std::wstring_view prog_id, Uuid& clsid) {
  reg::Registry registry;
  std::wstring value;
  if (!registry.GetString(Root(std::wstring(prog_id) + L"\\CLSID"), L"", value)) return hr::kClassNotRegistered;
  std::wstring_view text = value;
  if (text.size() > 2 && text.front() == L'{' && text.back() == L'}') text = text.substr(1, text.size() - 2);
  return text::UuidFromString(text, clsid) ? hresult::kOk : hr::kClassNotRegistered;
}

ServerSwitch ParseServerSwitch(std::wstring_view command_line) {
  std::wstring lower(command_line);
  for (wchar_t& c : lower) c = static_cast<wchar_t>(std::towlower(c));
  for (std::size_t at = lower.find_first_of(L"-/"); at != std::wstring::npos; at = lower.find_first_of(L"-/", at + 1)) {
    const std::wstring_view rest = std::wstring_view(lower).substr(at + 1);
    if (rest == L"unregserver") return ServerSwitch::kUnregServer;
    if (rest == L"regserver") return ServerSwitch::kRegServer;
    if (rest == L"service") return ServerSwitch::kService;
  }
  return ServerSwitch::kRun;
}

ServerStart ReadServerStart(int argc, const char* const* argv) {
  ServerStart start;
  std::wstring command_line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) command_line += L' ';
    command_line += text::FromUtf8(argv[i]);
  }
  start.which = ParseServerSwitch(command_line);
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  start.module_path = text::FromUtf8(!ec ? self.string() : (argc > 0 ? argv[0] : ""));
  return start;
}

int ServerMain(ServerSwitch which, const std::wstring& app_id_key, const ServerSteps& steps) {
  auto refuse = [&](const std::string& why) {
    if (steps.refuse) steps.refuse(why);
  };
  // Read first: a malformed store would otherwise show as a registration
  // failing with a bare code, or as a key that is missing.
  reg::Registry registry;
  if (const reg::Result r = registry.Check(); !r) {
    refuse(r.message);
    return hresult::ExitStatus(hresult::FromWin32(r.status));
  }
  switch (which) {
    case ServerSwitch::kUnregServer:
      steps.unregister_server();
      return 0;
    case ServerSwitch::kRegServer:
    case ServerSwitch::kService: {
      const HResult r = steps.register_server(which == ServerSwitch::kService);
      if (hresult::Failed(r)) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%08x", static_cast<unsigned>(r));
        refuse("the registration in " + registry.file().string() + " failed: " + code);
      }
      return hresult::ExitStatus(r);
    }
    case ServerSwitch::kRun:
      break;
  }
  if (!registry.KeyExists(app_id_key)) {
    if (steps.not_registered) steps.not_registered();
    return static_cast<int>(status::kFileNotFound);
  }
  std::wstring local_service;
  const bool service_mode = static_cast<bool>(registry.GetString(app_id_key, L"LocalService", local_service));
  return steps.run(service_mode);
}

namespace {

// A server that does not take a connection within this time is not there
// yet, and is looked at again.
constexpr int kServedQueryMs = 1000;

// Served by root or by this process's own account: a name anyone else holds
// is not served, and the registered program is started, whose socket file
// then wins over it.
bool Served(const std::wstring& endpoint) {
  rpc::PeerIdentity who;
  return rpc::QueryServerIdentity(endpoint, who, rpc::ServerAccounts::RootOrSelf(), kServedQueryMs) ==
         status::kSuccess;
}

// The registered program, resolved, when it may be started: its folder
// passes the check of a folder a privileged service writes in (every part
// owned by root or by this process's user, no link, nobody else may change
// or rename it), and the file in that folder, looked at through the folder's
// descriptor, is a regular file of root or this user that nobody else may
// change; empty otherwise.
std::string StartableProgram(const std::wstring& registered) {
  const std::string path = text::ToUtf8(registered);
  if (path.empty() || path[0] != '/') return {};
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return {};
  const std::string program = resolved;
  const std::size_t slash = program.rfind('/');
  const std::string folder = slash == 0 ? "/" : program.substr(0, slash);
  const std::string name = program.substr(slash + 1);
  UniqueFd opened;
  bool whole = false;
  if (name.empty() || !io::CheckServiceFolder(folder, identity::ProcessUid(), &opened, &whole).empty() || !whole)
    return {};
  struct stat st {};
  if (::fstatat(opened.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
      (st.st_uid != 0 && st.st_uid != identity::ProcessUid()) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return {};
  }
  return program;
}

// The environment of a server that activation starts, as a service's: its
// caller's is dropped except for the product's own settings (NORVA...) and
// the sanitizers' options (read by nothing but a sanitizer build); PATH is
// the system's.
constexpr char kServerPath[] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

std::map<std::string, std::optional<std::string>> ServerEnvironment() {
  std::map<std::string, std::optional<std::string>> changes;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text = *entry;
    const std::string name(text.substr(0, text.find('=')));
    const bool kept = name.rfind("NORVA", 0) == 0 || name == "ASAN_OPTIONS" || name == "UBSAN_OPTIONS" ||
                      name == "LSAN_OPTIONS" || name == "TSAN_OPTIONS";
    if (!kept) changes[name] = std::nullopt;
  }
  changes["PATH"] = kServerPath;
  return changes;
}

// Starts the registered server of `endpoint` when nothing serves it, and
// waits until it does, at most kLaunchTime. One caller at a time starts it
// (a lock file beside the endpoint, which only who may write the run-time
// folder can make): the others find it served. The server runs on its own,
// in a session of its own, not as a child of the caller, from the root
// folder with umask 022 and the environment above: nothing of the caller's
// place (its folder, where a core dump would go; its variables) carries over.
constexpr auto kLaunchTime = std::chrono::seconds(20);

bool Launch(const std::wstring& registered, const std::wstring& endpoint) {
  const auto deadline = std::chrono::steady_clock::now() + kLaunchTime;
  const std::string program = StartableProgram(registered);
  if (program.empty()) return false;
  std::string socket;
  if (rpc::EndpointPath(endpoint, socket) != status::kSuccess) return false;
  UniqueFd lock;
  if (!io::OpenLockFile(socket + ".launch", true, lock)) return false;
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Started meanwhile by the caller that held the lock.
  if (Served(endpoint)) return true;
  process::SpawnOptions options;
  options.null_input = true;
  options.new_session = true;
  options.working_folder = "/";
  options.environment = ServerEnvironment();
  // Its output: on an installed system (the system's run-time folder) its
  // log in /var/log/norva, as the package's norva-programs gives it
  // (<program>.log), when this process may write there; nowhere otherwise.
  UniqueFd output;
  if (rpc::RuntimeDirectory() == rpc::kSystemRuntimeDirectory) {
    output = io::OpenProgramLog(io::kSystemLogDirectory, std::filesystem::path(program).filename().string());
  }
  if (!output) output = UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  options.output_fd = output.get();
  options.error_fd = output.get();
  // The server is the grandchild: the child ends at once and is reaped
  // here, so no caller is left with a server's end to reap.
  options.child_setup = [] {
    ::umask(022);
    const pid_t server = ::fork();
    if (server < 0) return errno;
    if (server > 0) ::_exit(0);
    return 0;
  };
  process::Process child;
  if (process::Spawn(program, {program}, options, child) != status::kSuccess) return false;
  child.Wait(0xFFFFFFFFu);
  while (!Served(endpoint)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace

bool NoServerThere(HResult created) { return created == hr::kClassNotRegistered || created == hr::kServerExecFailure; }

namespace {

// What a server that took the connection answered: never one of the codes
// that say no server is there.
HResult Answered(HResult r) {
  if (r == hr::kClassNotRegistered) return hr::kClassNotAvailable;
  if (r == hr::kServerExecFailure) return hresult::kFail;
  return r;
}

}  // namespace

HResult CreateInstance(const Uuid& clsid, const Uuid& iid, Ref& out, std::shared_ptr<Connection>* connection,
                       const SessionBounds& bounds) {
  std::wstring program;
  HResult r = LookupLocalServer(clsid, program);
  if (hresult::Failed(r)) return r;
  const std::wstring endpoint = ServerEndpoint(program);
  std::shared_ptr<Connection> c;
  bool listened = false;
  r = internal::OpenSession(endpoint, c, listened, bounds.open);
  // Nothing serves it: the registered server is started, as activation does.
  if (hresult::Failed(r) && !listened) {
    if (!Launch(program, endpoint)) return hr::kServerExecFailure;
    r = internal::OpenSession(endpoint, c, listened, bounds.open);
    if (hresult::Failed(r) && !listened) return hr::kServerExecFailure;
  }
  // A server that took the connection is there, whatever it answered (its
  // limits, its memory): the caller tells that from a server that is not.
  if (hresult::Failed(r)) return Answered(r);
  r = c->CreateInstance(clsid, iid, out);
  if (hresult::Succeeded(r) && bounds.open.count() > 0) r = internal::BoundCalls(*c, bounds.calls);
  if (hresult::Succeeded(r) && connection) *connection = c;
  return Answered(r);
}

}  // namespace platform::com
