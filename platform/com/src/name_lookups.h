// The lookups of the names logons name in the name service, on threads kept
// for them: at most `most` at once, the last `reserved` of them only for
// known sources, whose lookups go first. A logon waits for its lookup's turn
// and answer together, until its deadline; a lookup whose turn has not come
// by then is not run, and one that runs holds its thread until the name
// service returns, however long that takes.
//
// The threads are started as lookups wait for them and end when idle, so a
// burst of logons waits in a queue (a name service that answers at once
// serves it in microseconds) instead of finding the lookups at their most.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform::com::internal {

// What the name a logon names is, for the logon's report: an account (the
// name service resolved it), no account, or not looked up (its logon was
// refused first, or the name service did not answer in time).
enum class Named { kAccount, kNoAccount, kUnknown };

struct FoundAccount {
  Named named = Named::kUnknown;
  std::optional<std::uint32_t> uid;
};

// The name service's answer for `name` (getpwnam): kUnknown when it failed.
FoundAccount LookUpInNameService(const std::string& name);

class NameLookups {
 public:
  using Resolve = std::function<FoundAccount(const std::string&)>;
  // `idle_time`: how long a thread with nothing to look up is kept.
  NameLookups(std::uint32_t most, std::uint32_t reserved, Resolve resolve = LookUpInNameService,
              std::chrono::milliseconds idle_time = std::chrono::seconds(10));
  // Stops them (see Stop).
  ~NameLookups();
  NameLookups(const NameLookups&) = delete;
  NameLookups& operator=(const NameLookups&) = delete;

  // The account of `name`, waited for until `deadline` (kUnknown: no turn
  // or no answer by then, or stopped). `ended` runs once the lookup has
  // returned, on its thread, or within this call when it was not run.
  FoundAccount LookUp(const std::string& name, bool known, std::chrono::steady_clock::time_point deadline,
                      std::function<void()> ended);

  // The lookups waiting for their turn are answered kUnknown and not run;
  // the idle threads end, and those running end once their lookups return.
  void Stop();

  // For the tests: threads kept, lookups running, and lookups waiting for
  // their turns.
  std::uint32_t threads() const;
  std::uint32_t running() const;
  std::uint32_t waiting() const;

 private:
  struct State;
  // A thread's work: the waiting lookups, known sources' first, until it
  // has none for the idle time or the lookups stop.
  static void Serve(const std::shared_ptr<State>& s);
  std::shared_ptr<State> state_;
};

}  // namespace platform::com::internal
