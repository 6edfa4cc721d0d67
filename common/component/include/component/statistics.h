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
#include <string>

namespace CLTASK {

class CProcessingStatistic {
 public:
  static constexpr int kCounters = 20;
  // Counters the engine scanner keeps.
  static constexpr int kScanned = 0;
  static constexpr int kDetected = 3;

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
