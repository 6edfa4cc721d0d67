// One worker process of the manager's table. Every operation takes the
// record's own lock; the table's lock, when both are needed, comes first.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/process.h"
#include "tarsk/bl/wpplacement.h"
#include "tarsk/bl/wpproxy.h"

namespace Tarsk::BL {

class WPProcessRecord {
 public:
  enum State : std::uint32_t {
    kCreated = 1,  // no process yet
    kStarted = 2,  // process started, waiting for its registration
    kNormal = 3,   // registered and usable
  };

  // `account`: the uid the worker runs as once registered (the service's own
  // for every worker but a run-as task's).
  WPProcessRecord(std::uint32_t internalId, std::uint32_t kind, std::uint32_t account, std::int64_t now)
      : internalId_(internalId), kind_(kind), account_(account), lastUse_(now) {}
  WPProcessRecord(const WPProcessRecord&) = delete;
  WPProcessRecord& operator=(const WPProcessRecord&) = delete;

  std::uint32_t InternalId() const { return internalId_; }
  std::uint32_t Kind() const { return kind_; }
  std::uint32_t Account() const { return account_; }

  std::int32_t Pid() const;
  State GetState() const;
  // Moves from `expected` to `next`; false (and no change) in another state.
  bool ChangeState(State expected, State next);
  void SetState(State state);
  // Holds the started (or found) process; its pid becomes the record's.
  void SetProcess(platform::process::Process process);
  // Hands the process over; the record keeps its pid but no handle.
  platform::process::Process TakeProcess();
  // True when the record holds a process and that process has ended.
  bool ProcessEnded();

  std::uint32_t RefCount() const;
  void AddRef(std::int64_t now);
  std::uint32_t DropRef(std::int64_t now);
  std::int64_t LastUse() const;

  // Ignored when the runtime id is listed already.
  void AddInstance(const platform::Uuid& runtimeTaskId, std::int32_t taskType);
  void RemoveInstance(const platform::Uuid& runtimeTaskId);
  bool HasInstance(const platform::Uuid& runtimeTaskId) const;
  WPInstanceCounts Counts() const;

  // Supervision of the worker's answers (steady-clock milliseconds): the
  // last answer, or when it was first looked at; at most one ping at a time.
  std::int64_t LastAnswer(std::int64_t now);
  void Answered(std::int64_t now);
  bool BeginPing();
  void EndPing();

  // The proxy of the worker's endpoint, made on first use; raises RpcError
  // when it cannot be made. Null while the record has no process.
  std::shared_ptr<WPProxyImpl> Proxy();

 private:
  mutable std::mutex lock_;
  const std::uint32_t internalId_;
  const std::uint32_t kind_;
  const std::uint32_t account_;
  platform::process::Process process_;
  std::int32_t pid_ = 0;
  State state_ = kCreated;
  std::shared_ptr<WPProxyImpl> proxy_;
  std::uint32_t refCount_ = 0;
  std::int64_t lastUse_;
  std::vector<WPInstance> instances_;
  std::int64_t lastAnswer_ = 0;  // 0: not looked at yet
  bool pinging_ = false;
};

using WPProcessRecordPtr = std::shared_ptr<WPProcessRecord>;

}  // namespace Tarsk::BL
