// The script-check dispatcher: the one object of norvascd that every script
// host asks before a script runs and that every checker registers with.
//
// Checkers (sinks) register with AdviseSink and leave with UnAdviseSink. A
// check takes the least busy sink (the first registered among equals) after
// dropping idle sinks that no longer answer, asks it whether it is ready,
// answers a text it allowed before from the verdict cache, and otherwise has
// the sink judge it, remembering allowed texts. It never denies on its own:
// no sink, a sink that is not ready, and a sink whose call fails all give
// kScriptAllow, and a failed sink is dropped. The cache is keyed by the
// SHA-256 of the text's UTF-16 units (little-endian), so a different text
// never inherits an allow; Reset empties it.
//
// A dispatcher that starts while checking is on has not yet heard from its
// checkers: with RememberCheckers it keeps the registered checkers in a file
// of its run-time folder (not emptied by a stop or a crash, only when they
// leave or are gone), and when the file names checkers at its start, IsReady
// and the checks wait, bounded, for one to register again before they answer
// that none is there. With no checker named (checking off) nobody waits.
//
// Served two ways: as the object of class SCDispatcher on the object layer
// (`Unknown`; ISCDispatcher for script hosts, ISCRegistaror and
// ISCDispatcherControl, the stop control for this process only), and as the
// RPC interfaces ISCRegistaror and ISCDispatcherControl on "norva_scd", where
// the script-monitoring component registers the endpoint of its checker.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "ipc/script_check.h"
#include "platform/com.h"
#include "platform/logging.h"
#include "platform/rpc/runtime.h"

namespace norvascd {

// The program's logger, "norvascd".
logging::logger& DispatcherLog();

using Tarsk::Rpc::ScriptRequestInfo;
using HResult = platform::HResult;

// One registered checker, as the dispatcher calls it.
class ScriptSink {
 public:
  virtual ~ScriptSink() = default;
  // ISCDispatcher::IsReady as the dispatcher's prune and check ask it.
  virtual HResult IsReady(std::int16_t& ready) = 0;
  virtual HResult CheckScript(const ScriptRequestInfo& request, std::int32_t& result) = 0;
  // The same for a script in the sealed memory file `descriptor` of `size`
  // bytes, already checked, whose units are `units`. By default the units
  // go in the request.
  virtual HResult CheckScriptDescriptor(const ScriptRequestInfo& request, int descriptor, std::uint32_t size,
                                        std::span<const std::uint16_t> units, std::int32_t& result);
  // What CheckScriptDescriptor builds for `units`, charged before it is
  // asked (LargeCheckLimits). By default, in this process: the request's
  // copy of the units, its VARIANT, the call's encoded arguments and its
  // frame, four times their bytes.
  virtual std::uint64_t DescriptorCheckBytes(std::span<const std::uint16_t> units) const;
};

// A checker that serves ISCDispatcher on an RPC endpoint of its own, reached
// only while that endpoint is served by `server_uid`. IsReady is bounded by
// `probe_timeout_ms`, CheckScript by `check_timeout_ms`.
std::shared_ptr<ScriptSink> EndpointSink(const std::wstring& endpoint, std::uint32_t server_uid,
                                         std::uint32_t probe_timeout_ms = 5000,
                                         std::uint32_t check_timeout_ms = 120000);

// A checker object of the object layer (its ISCDispatcher by slot).
std::shared_ptr<ScriptSink> ObjectSink(platform::com::Ref sink);

// What scripts passed by descriptor may have under way: checks per account,
// and the bytes they build, per account and in all. Each check is charged
// what its checker builds (ScriptSink::DescriptorCheckBytes: for a checker
// on its own endpoint, the script's UTF-8 text, Tarsk::Rpc::ScriptUtf8Bytes)
// once a checker is chosen and before it is asked.
struct LargeCheckLimits {
  int checks_per_user = 2;
  std::uint64_t bytes_per_user = Tarsk::Rpc::kMaxScriptDescriptorBytes;
  std::uint64_t bytes_total = 4ull * Tarsk::Rpc::kMaxScriptDescriptorBytes;
  // This machine's: in all at most 1 GiB and a sixteenth of its memory, an
  // account at most half of that and 256 MiB (none when its memory cannot
  // be read).
  static LargeCheckLimits ForThisMachine();
};

class CSCDispatcher : public platform::com::Unknown, public std::enable_shared_from_this<CSCDispatcher> {
 public:
  // At most this many allowed texts are remembered; when the cache is full it
  // is emptied and fills again.
  static constexpr std::size_t kMaxCachedVerdicts = 100000;

  CSCDispatcher() : CSCDispatcher(LargeCheckLimits::ForThisMachine()) {}
  explicit CSCDispatcher(const LargeCheckLimits& large) : large_limits_(large) {}
  CSCDispatcher(const CSCDispatcher&) = delete;
  CSCDispatcher& operator=(const CSCDispatcher&) = delete;

  // ISCDispatcher. Null arguments give E_POINTER. CheckScript answers S_OK
  // with a verdict (kScriptAllow when no checker is registered), or the
  // failure of the checker it chose (which leaves the registry, unless the
  // failure is kScriptNotChecked): the script was not checked.
  HResult IsReady(std::int16_t* ready);
  HResult CheckScript(const ScriptRequestInfo* request, std::int32_t* result);
  // The same for a script too large for a request: its UTF-16 units in
  // `descriptor`, which must be a sealed memory file of `size` bytes (at
  // most Tarsk::Rpc::kMaxScriptDescriptorBytes) with every page written.
  // Anything else gives E_INVALIDARG; a check beyond the LargeCheckLimits of
  // user `uid` or of all users gets the server-busy failure (the checker
  // stays). Either way the script was not checked.
  HResult CheckScriptDescriptor(const ScriptRequestInfo* request, int descriptor, std::uint32_t size, std::uint32_t uid,
                                std::int32_t* result);
  // ISCRegistaror. A null `sink` registers a record that the first check to
  // choose it drops (a sink without ISCDispatcher).
  // A non-empty `key` names the checker (its endpoint and user): a checker
  // that registers again while registered gets its cookie back, so that a
  // checker can repeat its registration to learn whether the dispatcher
  // still has it (a new cookie: the dispatcher had lost it, and has it now).
  HResult AdviseSink(std::shared_ptr<ScriptSink> sink, std::int32_t* cookie, const std::wstring& key = {});
  HResult UnAdviseSink(std::int32_t cookie);
  // ISCDispatcherControl: forgets every cached verdict.
  HResult Reset();
  // The stop control: drops every sink (the file of checkers still names
  // them: they register again with the next instance).
  HResult Stop();

  std::size_t SinkCount() const;
  std::size_t CachedVerdicts() const;
  // Keeps the registered checkers in `file` from now on. When it names
  // checkers registered with the instance before, IsReady and the checks
  // wait until one registers again, at most `wait` from now; a wait that ends
  // with none forgets them.
  void RememberCheckers(std::string file, std::chrono::milliseconds wait);

  // The object layer. Registration and cache control are admitted to root
  // and to this process's own user only; the stop control only to calls
  // from inside this process.
  bool Supports(const platform::Uuid& iid) const override;
  HResult Invoke(const platform::Uuid& iid, std::int32_t method, std::vector<platform::com::Param>& args) override;

  // Serves ISCRegistaror and ISCDispatcherControl on `endpoint` for the
  // checkers: only root and this process's own user may call; a checker's
  // endpoint must be one of ScriptCheckerEndpoint's names and is then called
  // only while the registering user serves it.
  platform::Status ServeRegistrar(platform::rpc::Server& server);

 private:
  struct SinkRecord {
    std::int32_t cookie = 0;
    std::shared_ptr<ScriptSink> sink;
    std::wstring key;
    std::atomic<std::int32_t> uses{0};
  };
  using Digest = std::array<std::uint8_t, 32>;

  class Hold;
  std::shared_ptr<SinkRecord> TakeSink();
  void Prune();
  void RemoveSink(std::int32_t cookie, bool log);
  // Waits while checkers the instance before had are expected back.
  void AwaitCheckers();
  // Writes the registered checkers to the file RememberCheckers named.
  void SaveCheckers();
  void Forward(const ScriptRequestInfo& request, std::int32_t& result, SinkRecord& record);
  // Chooses a sink and has `ask` put the script (its units' `bytes`) to it,
  // unless the cache of allowed scripts' digests allows it. With `charge`,
  // the sink is asked only once `charge(sink)` has taken what asking it
  // builds; otherwise the script is not checked, with the server-busy
  // failure, and the sink stays.
  using Ask = std::function<HResult(ScriptSink& sink, std::int32_t& verdict)>;
  using Charge = std::function<bool(ScriptSink& sink)>;
  HResult Judge(const ScriptRequestInfo& request, std::string_view bytes, const Ask& ask, std::int32_t* result,
                const Charge& charge = {});

  mutable std::mutex sinks_mu_;
  std::list<std::shared_ptr<SinkRecord>> sinks_;
  // Told when a sink registers.
  std::condition_variable sinks_cv_;
  // Under sinks_mu_: checkers of the instance before are expected back
  // until `rejoin_deadline_`.
  bool awaiting_ = false;
  std::chrono::steady_clock::time_point rejoin_deadline_{};
  // The file of registered checkers (none: not kept); its writes in turn.
  std::mutex record_mu_;
  std::string record_file_;
  std::atomic<std::int32_t> last_cookie_{0};
  mutable std::mutex cache_mu_;
  std::set<Digest> allowed_;
  // Checks by descriptor under way.
  struct LargeUse {
    int checks = 0;
    std::uint64_t bytes = 0;
  };
  const LargeCheckLimits large_limits_;
  std::mutex large_mu_;
  std::map<std::uint32_t, LargeUse> large_by_user_;
  std::uint64_t large_bytes_ = 0;
};

}  // namespace norvascd
