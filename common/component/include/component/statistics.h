// The processing statistics of a component's running task, with their flat
// byte form.
//
// Flat form (little-endian): the 20 counters (4 bytes each); the start time as
// two 32-bit halves, low first; the text as a 32-bit byte count that includes
// the terminating zero character, then the UTF-16 text and its terminator (a
// count of 0 and no text for an empty string); then values A (four), B, E, D,
// F, G and C. 128 bytes plus 4 for an empty text, else 128 + 6 + 2 x length.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

namespace CLTASK {

// What each of the twenty counters counts (the positions the worker reads
// them from). Positions 2, 9, 15 and 17 stay 0.
namespace counter {
enum : int {
  kProcessed = 0,     // objects whose scan finished
  kNotProcessed = 1,  // objects skipped (a limit, no access, not supported)
  kInfected = 3,      // objects found infected
  kDisinfected = 4,
  kNotDisinfected = 5,
  kDeleted = 6,
  kNotDeleted = 7,
  kSuspicious = 8,  // objects found suspicious (heuristic findings)
  kBackedUp = 10,
  kQuarantined = 11,
  kNotBackedUp = 12,
  kNotQuarantined = 13,
  kThreats = 14,  // distinct threats (by name) among the findings
  kPasswordProtected = 16,
  kCorrupted = 18,
  kErrors = 19,  // objects whose scan failed
};
}  // namespace counter

class CProcessingStatistic {
 public:
  static constexpr int kCounters = 20;

  CProcessingStatistic() { Reset(); }
  CProcessingStatistic(const CProcessingStatistic&) = delete;
  CProcessingStatistic& operator=(const CProcessingStatistic&) = delete;
  virtual ~CProcessingStatistic() = default;

  // Counters to 0, start time to -1, text empty.
  virtual void Reset();
  // The counters, the start time and values A to G; not the text.
  virtual void CopyFrom(const CProcessingStatistic& other);
  // Tells the statistics classes apart.
  virtual std::uint32_t ObjectSize() const { return 168; }
  virtual std::uint32_t FlatSize() const;
  // Writes the flat form at `out` (FlatSize bytes); returns the end.
  virtual std::uint8_t* WriteFlat(std::uint8_t* out) const;
  // Reads the flat form, decreasing `remaining`; a short buffer leaves the
  // fields it does not reach as they are and answers false.
  virtual bool ReadFlat(const std::uint8_t*& in, std::uint32_t& remaining);

  void SetText(const std::wstring& text);
  std::wstring Text() const;

  std::uint32_t counters[kCounters] = {};
  std::int64_t start_time = -1;
  std::uint32_t values_a[4] = {};
  std::uint32_t value_b = 0, value_c = 0, value_d = 0, value_e = 0, value_f = 0, value_g = 0;

 private:
  mutable std::mutex text_lock_;
  std::wstring text_;
};

// A finding of this certainty (the engine's 3, or the rules' suspicion
// value) makes the object suspicious rather than infected.
inline bool IsSuspicion(std::uint32_t certainty) { return certainty == 3 || certainty == 453; }

// The object counters of one run of a task, counted where the task decides
// what became of each object, from any thread: each outcome is counted once,
// by the one call that names it.
class ObjectTally {
 public:
  ObjectTally() = default;
  ObjectTally(const ObjectTally&) = delete;
  ObjectTally& operator=(const ObjectTally&) = delete;

  void Count(int position);
  // The end of an object's scan, by the engine scanner's status: processed
  // (0), not processed (a size, nesting or time limit, no access) or failed.
  void Scanned(std::int32_t status);
  // A finding: the object is infected (suspicious for a heuristic finding)
  // and its threat is counted when no finding of this run had its name.
  void Detected(const std::wstring& threat, bool suspicious);
  // Quarantined, or not.
  void Quarantine(bool done) { Count(done ? counter::kQuarantined : counter::kNotQuarantined); }
  // A deletion, which needs a copy in the backup first.
  void Delete(bool backed_up, bool deleted);
  void Reset();
  // Writes the twenty counters into `statistics`.
  void WriteTo(CProcessingStatistic& statistics) const;
  std::uint32_t Value(int position) const { return counters_[position]; }

 private:
  std::atomic<std::uint32_t> counters_[CProcessingStatistic::kCounters] = {};
  mutable std::mutex lock_;  // threats_
  std::set<std::wstring> threats_;
};

}  // namespace CLTASK

// The script monitor's statistics: two counters of its own, counted from the
// threads that run checks (atomically, so no count is lost).
class CSCRCHStatistic : public CLTASK::CProcessingStatistic {
 public:
  void Reset() override;
  // The two script counters are copied only from another script statistic.
  void CopyFrom(const CLTASK::CProcessingStatistic& other) override;
  std::uint32_t ObjectSize() const override { return 176; }

  std::atomic<std::uint32_t> denied{0};
  std::atomic<std::uint32_t> allowed{0};
};

// A traffic monitor plug-in's statistics: nine counters of its own after the
// common record (words 42 to 50 of the worker's numbering).
class CTMSStatistic : public CLTASK::CProcessingStatistic {
 public:
  static constexpr int kTrafficCounters = 9;
  void Reset() override;
  // The nine counters are copied only from another traffic statistic.
  void CopyFrom(const CLTASK::CProcessingStatistic& other) override;
  std::uint32_t ObjectSize() const override { return 208; }

  std::uint32_t traffic[kTrafficCounters] = {};
};
