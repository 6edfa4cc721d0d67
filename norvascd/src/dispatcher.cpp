// The script-check dispatcher object.
#include "norvascd/dispatcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <vector>

#include "ipc/script_dispatcher.h"
#include "platform/crypto.h"
#include "platform/fd.h"
#include "platform/identity.h"
#include "platform/io.h"
#include "platform/process.h"
#include "platform/sealed_memory.h"
#include "platform/security.h"
#include "platform/text.h"
#include "quenta/error.h"
#include "tool/system/component_logger.h"

NORVA_DEFINE_COMPONENT_LOGGER(norvascd)

namespace norvascd {

namespace com = platform::com;
namespace rpc = platform::rpc;
namespace hresult = platform::hresult;
namespace levels = logging::levels;
using Tarsk::Rpc::ISCDispatcher;
using Tarsk::Rpc::ISCDispatcherControl;
using Tarsk::Rpc::ISCRegistaror;
using Tarsk::Rpc::kScriptAllow;
namespace method = Tarsk::Rpc::scd_method;

logging::logger& DispatcherLog() { return GetLogger_norvascd(); }

namespace {

// Given separately to each of the two interfaces that ServeRegistrar registers.
constexpr std::uint32_t kRegistrarMaxCalls = 16;
// Longest checker endpoint name taken (the run-time folder's socket path
// must hold it).
constexpr std::size_t kMaxEndpointLength = 64;
// The most the file of registered checkers is read of.
constexpr std::size_t kMaxCheckersRecord = 64 * 1024;

// The cast to unsigned makes a failure code print as its plain bit pattern: 0x80070005 gives
// "80070005". Eight digits and the terminator fit well within the buffer.
std::string Hex8(HResult hr) {
  char text[16];
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(hr));
  return text;
}

// Names in a request come from outside, and escaping keeps each on one line of the log.
// SaveCheckers relies on the same property, since its file holds one checker per line.
std::string LogText(const std::wstring& text) { return platform::text::ToUtf8(platform::text::EscapeForLine(text)); }

// A checker served on an RPC endpoint of its own.
class RpcSink : public ScriptSink {
 public:
  // The timeout belongs to a binding, so the same endpoint is bound twice: a short limit for
  // probes and a long one for checks. A binding that fails stays null and does not throw; calls on
  // it then give kPointer, and the dispatcher drops the sink as it would any failed one.
  RpcSink(const std::wstring& endpoint, std::uint32_t uid, std::uint32_t probe_ms, std::uint32_t check_ms)
      : probe_(Bind(endpoint, uid, probe_ms)), check_(Bind(endpoint, uid, check_ms)) {}
  ~RpcSink() override {
    if (probe_) rpc::BindingFree(probe_);
    if (check_) rpc::BindingFree(check_);
  }

  HResult IsReady(std::int16_t& ready) override {
    ready = 0;
    return Call<ISCDispatcher::IsReady>(probe_, ready);
  }
  HResult CheckScript(const ScriptRequestInfo& request, std::int32_t& result) override {
    return Call<ISCDispatcher::CheckScript>(check_, request, result);
  }
  // The units are ignored because the checker reads the descriptor itself. The call does not go
  // through Call, as the descriptor has to travel with it, so the null test and the translation of
  // exceptions are repeated here.
  HResult CheckScriptDescriptor(const ScriptRequestInfo& request, int descriptor, std::uint32_t size,
                                std::span<const std::uint16_t>, std::int32_t& result) override {
    if (!check_) return hresult::kPointer;
    try {
      return rpc::CallWithDescriptor<ISCDispatcher::CheckScriptDescriptor>(check_, descriptor, request, size, result);
    } catch (const rpc::Exception& e) {
      return hresult::FromWin32(e.status());
    }
  }
  // The checker maps the sender's file and builds the script's text, which
  // its engine reads from a memory file.
  std::uint64_t DescriptorCheckBytes(std::span<const std::uint16_t> units) const override {
    // A script of 1000 ASCII units is charged 1000 bytes here, against 8000 by the default of
    // ScriptSink.
    return Tarsk::Rpc::ScriptUtf8Bytes(units);
  }

 private:
  // The server's uid and the timeout are set before the handle is given out, so no call can go
  // through a binding that lacks either. If one of them cannot be set, the binding is freed and
  // null returned.
  static rpc::BindingHandle Bind(const std::wstring& endpoint, std::uint32_t uid, std::uint32_t timeout_ms) {
    rpc::BindingHandle binding = nullptr;
    const std::wstring text = L"ncalrpc:[" + endpoint + L"]";
    if (rpc::BindingFromStringBinding(text.c_str(), binding) != 0) return nullptr;
    if (rpc::BindingRequireServerUid(binding, uid) != 0 || rpc::BindingSetCallTimeout(binding, timeout_ms) != 0) {
      rpc::BindingFree(binding);
      return nullptr;
    }
    return binding;
  }

  // Turns an RPC exception into an HRESULT, so that Prune and Judge see a dead or hanging checker
  // as an ordinary failed call.
  template <class Proc, class... Args>
  static HResult Call(rpc::BindingHandle binding, Args&&... args) {
    if (!binding) return hresult::kPointer;
    try {
      return rpc::Call<Proc>(binding, std::forward<Args>(args)...);
    } catch (const rpc::Exception& e) {
      // The checker's process ended, or its call ran out of time.
      return hresult::FromWin32(e.status());
    }
  }

  rpc::BindingHandle probe_;
  rpc::BindingHandle check_;
};

// A checker object of the object layer.
class ComSink : public ScriptSink {
 public:
  explicit ComSink(com::Ref sink) : sink_(std::move(sink)) {}
  HResult IsReady(std::int16_t& ready) override {
    ready = 0;
    com::VariantBool answer = 0;
    const HResult r = com::Invoke(*sink_, ISCDispatcher::kId, method::kIsReady, &answer);
    if (hresult::Succeeded(r)) ready = answer;
    return r;
  }
  HResult CheckScript(const ScriptRequestInfo& request, std::int32_t& result) override {
    std::vector<com::Param> args;
    // The request goes in as the first argument, and the empty second one is the slot in which the
    // object leaves its verdict.
    args.emplace_back(Tarsk::Rpc::ScriptRequestToVariant(request));
    args.emplace_back();
    const HResult r = sink_->Invoke(ISCDispatcher::kId, method::kCheckScript, args);
    if (hresult::Failed(r)) return r;
    // Success without a verdict is treated as a failure. Otherwise the allow that Judge presets
    // would stand and be remembered for this text.
    if (args.size() < 2 || args[1].value.IsEmpty()) return hresult::kUnexpected;
    return hresult::Failed(com::detail::FromParam(args[1], result)) ? hresult::kUnexpected : r;
  }

 private:
  com::Ref sink_;
};

// What the request says of its caller gives way to what the kernel says:
// the connection's user, its process (the name of the program it runs, read
// while the pid is still its own) and this machine. A remote caller has no
// process here.
void TakeCallerIdentity(const rpc::PeerIdentity& caller, bool remote, ScriptRequestInfo& request) {
  // The claims are kept only to be compared at the end. A mismatch is logged and does not stop the
  // check.
  const std::wstring claimed_user = request.userName;
  const std::wstring claimed_process = request.processName;
  const std::uint32_t claimed_pid = request.processId;
  request.userName = platform::security::QualifiedAccountName(caller.uid);
  // An account without a name is shown by its number, so uid 1234 becomes "1234".
  if (request.userName.empty()) request.userName = std::to_wstring(caller.uid);
  request.computerName = platform::security::ShortHostName();
  request.processName.clear();
  request.processId = 0;
  if (!remote && caller.pid > 0) {
    request.processId = static_cast<std::uint32_t>(caller.pid);
    platform::process::ProcessFacts facts;
    // The pid is confirmed after the facts were read, not before. The process could end during the
    // read and its number pass to another program, whose name would then be reported.
    if (platform::process::QueryProcess(caller.pid, facts) == 0 && rpc::PeerHoldsItsPid(caller)) {
      std::string program = facts.executable;
      // Linux adds this suffix to the program path of a process whose file was removed or
      // replaced. "/usr/bin/python3 (deleted)" is cut to "/usr/bin/python3" and then to "python3".
      if (const auto deleted = program.rfind(" (deleted)"); deleted != std::string::npos) program.resize(deleted);
      const auto slash = program.rfind('/');
      try {
        request.processName =
            platform::text::FromUtf8(slash == std::string::npos ? program : program.substr(slash + 1));
      } catch (...) {
        NORVA_LOG_TEXT(DispatcherLog(), levels::notice,
                       "the caller's program name is not text: " << Quenta::CurrentErrorText());
        // A program name that is not valid UTF-8 leaves the field empty, and the script is still
        // checked.
        request.processName.clear();
      }
    }
  }
  if (claimed_user != request.userName || claimed_process != request.processName || claimed_pid != request.processId) {
    NORVA_LOG_TEXT(DispatcherLog(), levels::notice,
                   "the request names process '" << LogText(claimed_process) << "'(" << claimed_pid << "), user:'"
                                                 << LogText(claimed_user) << "'; the caller's own are taken");
  }
}

// Registration and cache control: root, and the dispatcher's own user.
bool MayRegister(const rpc::PeerIdentity* caller) {
  // A null caller is refused here; Invoke admits calls from inside the process by a test of its
  // own.
  return caller && (caller->uid == 0 || caller->uid == platform::identity::ProcessUid());
}

}  // namespace

HResult ScriptSink::CheckScriptDescriptor(const ScriptRequestInfo& request, int, std::uint32_t,
                                          std::span<const std::uint16_t> units, std::int32_t& result) {
  // The request is const and carries no script, so a copy is filled with the units. A checker that
  // knows only CheckScript thus judges the same text.
  ScriptRequestInfo whole = request;
  whole.script.assign(units.begin(), units.end());
  return CheckScript(whole, result);
}

std::uint64_t ScriptSink::DescriptorCheckBytes(std::span<const std::uint16_t> units) const {
  // For 1000 units, which are 2000 bytes, the charge is 8000.
  return 4 * std::uint64_t{units.size_bytes()};
}

LargeCheckLimits LargeCheckLimits::ForThisMachine() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  // sysconf gives -1 when it cannot tell, which makes the memory 0 and with it both byte limits,
  // so any check that builds something is refused. With 2 GiB the total is 128 MiB and an
  // account's share 64 MiB. The number of checks per user keeps its default.
  const std::uint64_t memory =
      pages > 0 && page > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) : 0;
  LargeCheckLimits limits;
  limits.bytes_total = std::min<std::uint64_t>(std::uint64_t{1} << 30, memory / 16);
  limits.bytes_per_user = std::min<std::uint64_t>(Tarsk::Rpc::kMaxScriptDescriptorBytes, limits.bytes_total / 2);
  return limits;
}

std::shared_ptr<ScriptSink> EndpointSink(const std::wstring& endpoint, std::uint32_t server_uid,
                                         std::uint32_t probe_timeout_ms, std::uint32_t check_timeout_ms) {
  return std::make_shared<RpcSink>(endpoint, server_uid, probe_timeout_ms, check_timeout_ms);
}

std::shared_ptr<ScriptSink> ObjectSink(com::Ref sink) { return std::make_shared<ComSink>(std::move(sink)); }

// What a request keeps of the sink it uses: the record stays alive (even
// when it leaves the registry) and counts the request until the hold ends.
class CSCDispatcher::Hold {
 public:
  // Does not count the use itself: TakeSink has already done so under the registry lock, and the
  // destructor takes that one back. A Hold must therefore be given only records that come from
  // TakeSink.
  explicit Hold(std::shared_ptr<SinkRecord> record) : record_(std::move(record)) {}
  ~Hold() {
    if (record_) record_->uses.fetch_sub(1);
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  SinkRecord* operator->() const { return record_.get(); }

 private:
  std::shared_ptr<SinkRecord> record_;
};

// Looks only at whether a checker is registered, without asking any. The answer is -1, the true
// value of a VARIANT_BOOL. An exception is logged and reads as "not ready" with a success code.
HResult CSCDispatcher::IsReady(std::int16_t* ready) {
  if (!ready) return hresult::kPointer;
  *ready = 0;
  try {
    AwaitCheckers();
    {
      std::lock_guard lock(sinks_mu_);
      *ready = sinks_.empty() ? 0 : -1;
    }
    NORVA_LOG_TEXT(DispatcherLog(), levels::detail, "ready: '" << (*ready ? "true" : "false") << "'");
  } catch (...) {
    NORVA_LOG_TEXT(DispatcherLog(), levels::error, "ready exception occured: '" << Quenta::CurrentErrorText() << "'");
  }
  return hresult::kOk;
}

void CSCDispatcher::Prune() {
  // Idle sinks are probed without the registry lock, so that a checker that
  // hangs holds up nobody but this request (its probe is bounded).
  std::vector<std::shared_ptr<SinkRecord>> idle;
  {
    std::lock_guard lock(sinks_mu_);
    for (const auto& record : sinks_) {
      // Records without a sink are passed over here, as there is nothing to probe. They stay until
      // Judge chooses one and fails it.
      if (record->uses.load() == 0 && record->sink) idle.push_back(record);
    }
  }
  // Plain pointers are enough because `idle` still owns the records. No new record can take the
  // address of a dead one before the removal below.
  std::vector<SinkRecord*> dead;
  for (const auto& record : idle) {
    std::int16_t scratch = 0;
    // Only a failed call counts as dead. A checker that answers "not ready" stays registered.
    if (hresult::Failed(record->sink->IsReady(scratch))) dead.push_back(record.get());
  }
  if (dead.empty()) return;
  {
    std::lock_guard lock(sinks_mu_);
    // The list may have changed during the probes, so records are matched by identity; one that
    // has left meanwhile is simply not found.
    sinks_.remove_if([&](const std::shared_ptr<SinkRecord>& r) {
      return std::find(dead.begin(), dead.end(), r.get()) != dead.end();
    });
  }
  SaveCheckers();
}

// Waits for returning checkers first, then clears out dead ones, then chooses. Throws when none is
// left, which Judge turns into an allow. The lock is held from the choice to the count, so that
// two requests at once do not both see the same sink as idle.
std::shared_ptr<CSCDispatcher::SinkRecord> CSCDispatcher::TakeSink() {
  AwaitCheckers();
  Prune();
  std::lock_guard lock(sinks_mu_);
  if (sinks_.empty()) throw std::runtime_error("no active script workers");
  std::shared_ptr<SinkRecord> chosen;
  for (const auto& record : sinks_) {
    // The strict comparison keeps the earliest record among equals: with uses of 1, 0 and 0 the
    // second is chosen.
    if (!chosen || record->uses.load() < chosen->uses.load()) chosen = record;
  }
  chosen->uses.fetch_add(1);
  return chosen;
}

void CSCDispatcher::RemoveSink(std::int32_t cookie, bool log) {
  {
    std::lock_guard lock(sinks_mu_);
    const auto it = std::find_if(sinks_.begin(), sinks_.end(), [&](const auto& r) { return r->cookie == cookie; });
    // A cookie that is already gone is no error, since two requests may fail on the same sink at
    // once. A request still using the record keeps it alive through its Hold.
    if (it != sinks_.end()) sinks_.erase(it);
  }
  // Called after the lock is released, because SaveCheckers takes sinks_mu_ itself and the mutex
  // is not recursive.
  SaveCheckers();
  if (log) NORVA_LOG_TEXT(DispatcherLog(), levels::notice, "remove sink with cookie = " << cookie);
}

HResult CSCDispatcher::CheckScript(const ScriptRequestInfo* request, std::int32_t* result) {
  if (!request || !result) return hresult::kPointer;
  const auto& units = request->script;
  // A view of the units as they lie in memory, without a copy. It is what Judge hashes, so the
  // same text passed by descriptor finds the same cache entry.
  const std::string_view bytes(reinterpret_cast<const char*>(units.data()), units.size() * sizeof(std::uint16_t));
  return Judge(
      *request, bytes, [&](ScriptSink& sink, std::int32_t& verdict) { return sink.CheckScript(*request, verdict); },
      result);
}

HResult CSCDispatcher::CheckScriptDescriptor(const ScriptRequestInfo* request, int descriptor, std::uint32_t size,
                                             std::uint32_t uid, std::int32_t* result) {
  if (!request || !result) return hresult::kPointer;
  *result = kScriptAllow;
  std::string why;
  // The view has to live until Judge returns, because both the hashed bytes and the units handed
  // to the checker point into its mapping.
  const std::optional<platform::io::SealedMemoryView> view = Tarsk::Rpc::OpenScriptDescriptor(descriptor, size, why);
  if (!view) {
    NORVA_LOG_TEXT(DispatcherLog(), levels::error,
                   "script passed by descriptor refused (" << why << "), size " << size << ", user " << uid);
    return hresult::kInvalidArg;
  }
  // Large scripts hold a checker long and the memory built for them: each
  // takes one of its account's checks at once, and what its checker builds
  // from the account's share and the total once a checker is chosen, before
  // anything is built.
  const HResult busy = hresult::FromWin32(platform::status::kRpcServerTooBusy);
  {
    std::lock_guard lock(large_mu_);
    LargeUse& use = large_by_user_[uid];
    if (use.checks >= large_limits_.checks_per_user) {
      NORVA_LOG_TEXT(
          DispatcherLog(), levels::error,
          "large script of " << size << " bytes refused: user " << uid << " has " << use.checks << " under way");
      return busy;
    }
    ++use.checks;
  }
  // Gives back the check and its bytes on every way out, exceptions included. It is created only
  // after the count was raised, so a request refused above returns nothing it never took. Its
  // bytes stay 0 until `charge` succeeds.
  struct Release {
    CSCDispatcher& self;
    std::uint32_t uid;
    std::uint64_t bytes = 0;
    ~Release() {
      std::lock_guard lock(self.large_mu_);
      self.large_bytes_ -= bytes;
      LargeUse& use = self.large_by_user_[uid];
      use.bytes -= bytes;
      // The entry goes with the account's last check, so the map does not grow with every user
      // ever seen.
      if (--use.checks <= 0) self.large_by_user_.erase(uid);
    }
  } release{*this, uid};
  const std::string_view bytes = view->data();
  // The mapping is page-aligned and holds whole units.
  const std::span<const std::uint16_t> units(reinterpret_cast<const std::uint16_t*>(bytes.data()),
                                             bytes.size() / sizeof(std::uint16_t));
  const auto charge = [&](ScriptSink& sink) {
    // Worked out before the lock is taken, since going through a large script takes time and would
    // hold up other accounts.
    const std::uint64_t built = sink.DescriptorCheckBytes(units);
    std::lock_guard lock(large_mu_);
    LargeUse& use = large_by_user_[uid];
    // Each sum is tested as a subtraction, which cannot wrap because `built` was compared with the
    // limit just before. With a limit of 256 and 200 in use, 56 still fits (200 is not above 200),
    // while 60 is refused (200 is above 196).
    if (built > large_limits_.bytes_per_user || use.bytes > large_limits_.bytes_per_user - built ||
        built > large_limits_.bytes_total || large_bytes_ > large_limits_.bytes_total - built) {
      NORVA_LOG_TEXT(DispatcherLog(), levels::error,
                     "large script of " << size << " bytes refused: its check builds " << built << " bytes, user "
                                        << uid << " has " << use.bytes << " under way, all users " << large_bytes_);
      return false;
    }
    use.bytes += built;
    large_bytes_ += built;
    // Recorded under the same lock as the totals, so that Release subtracts exactly what was
    // added.
    release.bytes = built;
    return true;
  };
  return Judge(
      *request, bytes,
      [&](ScriptSink& sink, std::int32_t& verdict) {
        // The sink gets both the descriptor and the mapped units and uses whichever it can: an
        // endpoint passes the descriptor on, the default copies the units.
        return sink.CheckScriptDescriptor(*request, descriptor, size, units, verdict);
      },
      result, charge);
}

HResult CSCDispatcher::Judge(const ScriptRequestInfo& request, std::string_view bytes, const Ask& ask,
                             std::int32_t* result, const Charge& charge) {
  *result = kScriptAllow;
  // These live outside the try block because the Hold is already destroyed when the handler runs,
  // and the handler still needs to know which sink to remove.
  std::int32_t held_cookie = 0;
  bool held = false;
  bool cached = false;
  // A checker that fails leaves the registry, and the caller learns that the
  // script was not checked (its host blocks it unless told otherwise).
  HResult unchecked = hresult::kOk;
  try {
    // If TakeSink throws because no checker is left, `held` is still false. The handler then only
    // logs, and the caller gets an allow with a success code.
    Hold hold(TakeSink());
    held_cookie = hold->cookie;
    held = true;
    auto sink_failed = [&](HResult hr) {
      *result = kScriptAllow;
      unchecked = hr;
      NORVA_LOG_TEXT(DispatcherLog(), levels::error, "check script exception occured: hr = 0x" << Hex8(hr));
      RemoveSink(held_cookie, true);
    };
    std::int16_t ready = 0;
    // A record registered without a sink fails here and is removed like a broken checker. A sink
    // that answers but is not ready keeps its place, and the script is allowed without being
    // cached.
    const HResult probed = hold->sink ? hold->sink->IsReady(ready) : hresult::kPointer;
    if (hresult::Failed(probed)) {
      sink_failed(probed);
    } else if (ready != 0) {
      // Hashed only when a checker is ready to look at the script.
      const Digest key = platform::crypto::Sha256(bytes.data(), bytes.size());
      {
        // The lock covers the lookup only, not the check. Two requests with the same new text may
        // both be judged, and the second insertion into the set changes nothing.
        std::lock_guard lock(cache_mu_);
        cached = allowed_.count(key) != 0;
      }
      if (cached) {
        *result = kScriptAllow;
        NORVA_LOG_TEXT(DispatcherLog(), levels::notice, "verdict cached: " << *result);
        return hresult::kOk;
      }
      // Comes after the cache lookup, so a text already allowed costs its account nothing.
      if (charge && !charge(*hold->sink)) {
        // Beyond the limits: not checked, and the checker stays.
        *result = kScriptAllow;
        return hresult::FromWin32(platform::status::kRpcServerTooBusy);
      }
      std::int32_t verdict = kScriptAllow;
      const HResult checked = ask(*hold->sink, verdict);
      // Tested ahead of the general failure branch, which would remove the checker.
      if (checked == Tarsk::Rpc::kScriptNotChecked) {
        // The checker lives and checks other scripts; this one is unchecked.
        *result = kScriptAllow;
        unchecked = checked;
        NORVA_LOG_TEXT(DispatcherLog(), levels::error, "the checker could not check the script");
      } else if (hresult::Failed(checked)) {
        sink_failed(checked);
      } else {
        *result = verdict;
        // Only an allow is remembered; a denied text is put to a checker again each time.
        if (verdict == kScriptAllow) {
          std::lock_guard lock(cache_mu_);
          // Dropping everything keeps the set bounded without tracking age: when it holds 100000
          // digests, the next allow leaves it with one.
          if (allowed_.size() >= kMaxCachedVerdicts) allowed_.clear();
          allowed_.insert(key);
        }
      }
    }
  } catch (...) {
    const Quenta::CaughtError error = Quenta::CurrentError();
    NORVA_LOG_TEXT(DispatcherLog(), levels::error, "check script exception occured: '" << error.text << "'");
    // An exception thrown after a sink was chosen counts against that sink, and the caller
    // receives the error's code.
    if (held) {
      RemoveSink(held_cookie, true);
      unchecked = error.code;
    }
  }
  // Reached for judged, unready and failed checks alike. A cached verdict and a refusal for load
  // return earlier and leave no such line.
  NORVA_LOG_TEXT(DispatcherLog(), levels::notice,
                 "process '" << LogText(request.processName) << "'(" << request.processId << "), user:'"
                             << LogText(request.userName) << "', computer:'" << LogText(request.computerName)
                             << "', language:'" << LogText(request.languageName) << "', url:'" << LogText(request.url)
                             << "'");
  return unchecked;
}

HResult CSCDispatcher::AdviseSink(std::shared_ptr<ScriptSink> sink, std::int32_t* cookie, const std::wstring& key) {
  if (!cookie) return hresult::kPointer;
  try {
    auto record = std::make_shared<SinkRecord>();
    record->sink = std::move(sink);
    record->key = key;
    // Dead idle checkers go first. Otherwise one that restarted under the same key would be handed
    // the cookie of its old, broken record.
    Prune();
    {
      std::lock_guard lock(sinks_mu_);
      if (!key.empty()) {
        // Search and insertion share one lock, so two registrations with the same key cannot both
        // be added. When the key is found, the sink just passed in is discarded and the registered
        // one stays in use.
        const auto it = std::find_if(sinks_.begin(), sinks_.end(), [&](const auto& r) { return r->key == key; });
        if (it != sinks_.end()) {
          *cookie = (*it)->cookie;
          return hresult::kOk;
        }
      }
      // fetch_add returns the old value, so the first cookie is 1.
      record->cookie = last_cookie_.fetch_add(1) + 1;
      sinks_.push_back(record);
      // Has to be cleared before SaveCheckers runs below, which writes nothing while checkers are
      // awaited.
      awaiting_ = false;
    }
    sinks_cv_.notify_all();
    *cookie = record->cookie;
    SaveCheckers();
    return hresult::kOk;
  } catch (...) {
    const Quenta::CaughtError error = Quenta::CurrentError();
    NORVA_LOG_TEXT(DispatcherLog(), levels::error, "advise exception occured: '" << error.text << "'");
    return error.code;
  }
}

HResult CSCDispatcher::UnAdviseSink(std::int32_t cookie) {
  std::shared_ptr<SinkRecord> removed;  // released outside the lock
  {
    std::lock_guard lock(sinks_mu_);
    const auto it = std::find_if(sinks_.begin(), sinks_.end(), [&](const auto& r) { return r->cookie == cookie; });
    if (it != sinks_.end()) {
      removed = *it;
      sinks_.erase(it);
    }
  }
  // An unknown cookie also gives success, but the file is rewritten only when something was really
  // removed.
  if (removed) SaveCheckers();
  return hresult::kOk;
}

void CSCDispatcher::RememberCheckers(std::string file, std::chrono::milliseconds wait) {
  std::size_t named = 0;
  // Only a file of this process's own user, never through a link.
  const platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  std::string text;
  // The checks are made on the open descriptor, so they concern the very file that is read. If any
  // of them fails, `named` stays 0 and nobody waits.
  if (fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == platform::identity::ProcessUid() &&
      platform::io::ReadToEnd(fd.get(), text, kMaxCheckersRecord)) {
    for (std::size_t at = 0; at < text.size();) {
      // The minimum covers a last line without a newline, where find returns npos. Empty lines do
      // not count: "a\n\nb" names two checkers.
      const std::size_t end = std::min(text.find('\n', at), text.size());
      if (end > at) ++named;
      at = end + 1;
    }
  }
  {
    std::lock_guard lock(sinks_mu_);
    // There is nothing to wait for when a checker has registered before this call.
    awaiting_ = named > 0 && sinks_.empty();
    rejoin_deadline_ = std::chrono::steady_clock::now() + wait;
  }
  {
    std::lock_guard lock(record_mu_);
    record_file_ = std::move(file);
  }
  if (named > 0) {
    NORVA_LOG_TEXT(
        DispatcherLog(), levels::notice,
        named << " checkers were registered before this start: checks wait for them at most " << wait.count() << " ms");
  }
}

void CSCDispatcher::AwaitCheckers() {
  bool forgotten = false;
  {
    std::unique_lock lock(sinks_mu_);
    if (!awaiting_) return;
    // The wait releases sinks_mu_, which lets AdviseSink add the awaited checker. Its notification
    // or the deadline ends the wait.
    sinks_cv_.wait_until(lock, rejoin_deadline_, [&] { return !awaiting_ || !sinks_.empty(); });
    // Several requests may wake at the deadline. The first clears the flag under the lock, so only
    // that one logs and updates the file.
    if (awaiting_ && sinks_.empty() && std::chrono::steady_clock::now() >= rejoin_deadline_) {
      awaiting_ = false;
      forgotten = true;
    }
  }
  if (forgotten) {
    NORVA_LOG_TEXT(DispatcherLog(), levels::error,
                   "no checker registered again since this start: scripts are not checked until one does");
    // With the registry empty this removes the file, so the next start does not wait for checkers
    // that are gone.
    SaveCheckers();
  }
}

void CSCDispatcher::SaveCheckers() {
  // Taken before sinks_mu_ and held until the file is in place. Snapshots therefore reach the disk
  // in the order they were taken, and an older list cannot replace a newer one. Code that holds
  // sinks_mu_ must not call this.
  std::lock_guard record(record_mu_);
  if (record_file_.empty()) return;
  std::string text;
  {
    std::lock_guard lock(sinks_mu_);
    // While checkers of the instance before are awaited, the file keeps
    // naming them.
    if (awaiting_) return;
    for (const auto& r : sinks_) {
      // The lines are only counted when read back, so a checker without a key needs just some text
      // of its own, such as "object #3".
      text += r->key.empty() ? std::string("object #") + std::to_string(r->cookie) : LogText(r->key);
      text += '\n';
    }
  }
  if (text.empty()) {
    if (::unlink(record_file_.c_str()) != 0 && errno != ENOENT) {
      NORVA_LOG_TEXT(DispatcherLog(), levels::error, "cannot remove " << record_file_ << ": " << errno);
    }
    return;
  }
  // The list is written to a second file and renamed over the first, so a crash midway leaves the
  // earlier list whole. A leftover of such a crash is removed first, because O_EXCL refuses an
  // existing file.
  const std::string temp = record_file_ + ".tmp";
  ::unlink(temp.c_str());
  platform::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  const bool written = fd && platform::io::WriteAll(fd.get(), text);
  fd.reset();
  if (!written || ::rename(temp.c_str(), record_file_.c_str()) != 0) {
    // A failed write is only logged: the registry in memory goes on working, and just the wait
    // after the next start depends on the file.
    NORVA_LOG_TEXT(DispatcherLog(), levels::error, "cannot write " << record_file_ << ": " << errno);
    ::unlink(temp.c_str());
  }
}

HResult CSCDispatcher::Reset() {
  std::lock_guard lock(cache_mu_);
  allowed_.clear();
  return hresult::kOk;
}

HResult CSCDispatcher::Stop() {
  std::list<std::shared_ptr<SinkRecord>> removed;
  {
    std::lock_guard lock(sinks_mu_);
    // Swapped out under the lock and destroyed after it, so that freeing the sinks' bindings holds
    // up nobody. Checks under way keep their own sink until they finish.
    removed.swap(sinks_);
  }
  return hresult::kOk;
}

std::size_t CSCDispatcher::SinkCount() const {
  std::lock_guard lock(sinks_mu_);
  return sinks_.size();
}

std::size_t CSCDispatcher::CachedVerdicts() const {
  std::lock_guard lock(cache_mu_);
  return allowed_.size();
}

bool CSCDispatcher::Supports(const platform::Uuid& iid) const {
  return iid == com::kIidUnknown || iid == ISCDispatcher::kId || iid == ISCRegistaror::kId ||
         iid == ISCDispatcherControl::kId || iid == Tarsk::Rpc::kISCControlId;
}

HResult CSCDispatcher::Invoke(const platform::Uuid& iid, std::int32_t method, std::vector<com::Param>& args) {
  // No caller identity means a call from inside this process. That is the only kind admitted to
  // the stop control, and its requests keep the names they carry.
  const rpc::PeerIdentity* caller = com::Caller();
  const bool in_process = caller == nullptr;
  const bool may_register = !com::CallerIsRemote() && (in_process || MayRegister(caller));
  if (iid == ISCDispatcher::kId) {
    if (method == method::kIsReady) {
      std::int16_t ready = 0;
      const HResult r = IsReady(&ready);
      args.resize(1);
      args[0] = com::Param(com::Variant::Bool(ready != 0));
      return r;
    }
    if (method == method::kCheckScript) {
      if (args.size() != 2) return com::hr::kBadParamCount;
      ScriptRequestInfo request;
      if (args[0].is_object || !Tarsk::Rpc::ScriptRequestFromVariant(args[0].value, request)) {
        return hresult::kInvalidArg;
      }
      // Done before the check, so that the checker and the log both see the caller as the kernel
      // knows it.
      if (caller) TakeCallerIdentity(*caller, com::CallerIsRemote(), request);
      std::int32_t verdict = kScriptAllow;
      const HResult r = CheckScript(&request, &verdict);
      // Written even when the check failed, where it reads as an allow; only the returned code
      // tells that the script was not checked.
      args[1] = com::Param(com::Variant::I4(verdict));
      return r;
    }
    if (method == method::kCheckScriptDescriptor) {
      if (args.size() != 3) return com::hr::kBadParamCount;
      ScriptRequestInfo request;
      std::uint32_t size = 0;
      // A script in the request itself is refused here, so there is never a doubt which of two
      // texts was judged.
      if (args[0].is_object || !Tarsk::Rpc::ScriptRequestFromVariant(args[0].value, request) ||
          !request.script.empty() || hresult::Failed(com::detail::FromParam(args[1], size))) {
        return hresult::kInvalidArg;
      }
      // Only a local caller can pass a descriptor; it comes with the call.
      const platform::UniqueFd descriptor = rpc::TakeCallDescriptor();
      if (!caller || com::CallerIsRemote()) return hresult::kInvalidArg;
      TakeCallerIdentity(*caller, false, request);
      std::int32_t verdict = kScriptAllow;
      // The uid is the connection's, not the request's, so a caller cannot charge its load to
      // another account.
      const HResult r = CheckScriptDescriptor(&request, descriptor.get(), size, caller->uid, &verdict);
      args[2] = com::Param(com::Variant::I4(verdict));
      return r;
    }
    return com::hr::kMemberNotFound;
  }
  if (iid == ISCRegistaror::kId) {
    // Refused before the method is looked at, so a caller without the right gets the same answer
    // for unknown methods.
    if (!may_register) return hresult::kAccessDenied;
    if (method == method::kAdviseSink) {
      if (args.size() != 2) return com::hr::kBadParamCount;
      if (!args[0].is_object || !args[0].object) return hresult::kPointer;
      const com::Ref& sink = args[0].object;
      std::int32_t cookie = 0;
      // A sink without ISCDispatcher is registered empty, and dropped by the
      // first check that chooses it.
      const HResult r = AdviseSink(sink->Supports(ISCDispatcher::kId) ? ObjectSink(sink) : nullptr, &cookie);
      if (hresult::Succeeded(r)) args[1] = com::Param(com::Variant::I4(cookie));
      return r;
    }
    if (method == method::kUnAdviseSink) {
      if (args.size() != 1) return com::hr::kBadParamCount;
      std::int32_t cookie = 0;
      if (const HResult r = com::detail::FromParam(args[0], cookie); hresult::Failed(r)) return r;
      return UnAdviseSink(cookie);
    }
    return com::hr::kMemberNotFound;
  }
  if (iid == ISCDispatcherControl::kId) {
    if (!may_register) return hresult::kAccessDenied;
    return method == method::kReset ? Reset() : com::hr::kMemberNotFound;
  }
  if (iid == Tarsk::Rpc::kISCControlId) {
    if (!in_process) return hresult::kAccessDenied;
    return method == method::kStop ? Stop() : com::hr::kMemberNotFound;
  }
  return hresult::kNoInterface;
}

platform::Status CSCDispatcher::ServeRegistrar(rpc::Server& server) {
  // The handlers hold the dispatcher weakly, so the server does not keep it alive; once it is gone
  // they answer kUnexpected. The dispatcher must be owned by a shared_ptr, or the pointer is empty
  // from the start.
  std::weak_ptr<CSCDispatcher> weak = weak_from_this();
  rpc::Implementation<ISCRegistaror> registrar;
  registrar
      .On<ISCRegistaror::AdviseSink>([weak](const std::wstring& endpoint, std::uint32_t& cookie) -> std::int32_t {
        auto self = weak.lock();
        const rpc::CallAttributes* call = rpc::CurrentCall();
        if (!self || !call || !call->identity) return hresult::kUnexpected;
        // Only a checker's own endpoint, served by the user who registers it.
        const std::wstring_view prefix = Tarsk::Rpc::kScriptCheckerEndpointPrefix;
        // At least one character must follow the prefix. Slashes are refused because the name
        // becomes part of a socket path.
        if (endpoint.size() <= prefix.size() || endpoint.size() > kMaxEndpointLength ||
            endpoint.compare(0, prefix.size(), prefix) != 0 || endpoint.find_first_of(L"/\\") != std::wstring::npos) {
          return hresult::kInvalidArg;
        }
        std::int32_t registered = 0;
        // The key joins endpoint and uid, as in "name#1000", so the same endpoint name registered
        // by another user counts as a different checker.
        const HResult r = self->AdviseSink(EndpointSink(endpoint, call->identity->uid), &registered,
                                           endpoint + L"#" + std::to_wstring(call->identity->uid));
        cookie = static_cast<std::uint32_t>(registered);
        return r;
      })
      .On<ISCRegistaror::UnAdviseSink>([weak](std::uint32_t cookie) -> std::int32_t {
        auto self = weak.lock();
        return self ? self->UnAdviseSink(static_cast<std::int32_t>(cookie)) : hresult::kUnexpected;
      });
  rpc::Implementation<ISCDispatcherControl> control;
  control.On<ISCDispatcherControl::Reset>([weak]() -> std::int32_t {
    auto self = weak.lock();
    return self ? self->Reset() : hresult::kUnexpected;
  });
  // Asked for both interfaces. A call without an identity is turned away, since MayRegister
  // refuses null.
  const auto admit = [](const rpc::CallAttributes& call) {
    return MayRegister(call.identity) ? platform::status::kSuccess : platform::status::kAccessDenied;
  };
  platform::Status s = server.RegisterInterface(registrar.Table(), kRegistrarMaxCalls, admit);
  // Skipped when the first registration failed, so the status returned is that of the first
  // failure.
  if (s == 0) s = server.RegisterInterface(control.Table(), kRegistrarMaxCalls, admit);
  return s;
}

}  // namespace norvascd
