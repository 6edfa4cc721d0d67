// The performance-data interface of a counter provider, and the Performance
// Co-Pilot agent (a DSO PMDA loaded by pmcd) that serves a provider's
// counters to Linux tools.
//
// A provider keeps the three entry points of the interface: open, collect
// (into a caller's buffer, in the layout below) and close. The PMDA opens the
// provider when pmcd loads it (again on each fetch while that failed),
// collects every object on each fetch and answers item k of cluster 0 with
// the k-th counter of the first object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform::perflib {

// The x86-64 layouts of the interface, little-endian, as the provider writes
// them into the caller's buffer.
struct PERF_OBJECT_TYPE {         // 64 bytes
  std::uint32_t TotalByteLength;  // the object with definitions, instances and counters
  std::uint32_t DefinitionLength; // this header and the counter definitions
  std::uint32_t HeaderLength;     // 64
  std::uint32_t ObjectNameTitleIndex;
  std::uint32_t ObjectNameTitle;  // 0
  std::uint32_t ObjectHelpTitleIndex;
  std::uint32_t ObjectHelpTitle;  // 0
  std::uint32_t DetailLevel;
  std::uint32_t NumCounters;
  std::int32_t DefaultCounter;
  std::int32_t NumInstances;      // kNoInstances for a single-instance object
  std::uint32_t CodePage;
  std::int64_t PerfTime;
  std::int64_t PerfFreq;
};
static_assert(sizeof(PERF_OBJECT_TYPE) == 64);

struct PERF_COUNTER_DEFINITION {  // 40 bytes
  std::uint32_t ByteLength;       // 40
  std::uint32_t CounterNameTitleIndex;
  std::uint32_t CounterNameTitle; // 0
  std::uint32_t CounterHelpTitleIndex;
  std::uint32_t CounterHelpTitle; // 0
  std::int32_t DefaultScale;
  std::uint32_t DetailLevel;
  std::uint32_t CounterType;
  std::uint32_t CounterSize;      // bytes of the value
  std::uint32_t CounterOffset;    // of the value from the start of the counter block
};
static_assert(sizeof(PERF_COUNTER_DEFINITION) == 40);

// The counter block of a single-instance object: ByteLength (32-bit), then
// the values.
inline constexpr std::int32_t kNoInstances = -1;
inline constexpr std::uint32_t kDetailNovice = 100;
inline constexpr std::uint32_t kCounterRawCount = 0x00010000;       // 32-bit value
inline constexpr std::uint32_t kCounterLargeRawCount = 0x00010100;  // 64-bit value

// Windows error codes the interface returns.
inline constexpr std::uint32_t kErrorPathNotFound = 3;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorMoreData = 234;
inline constexpr std::uint32_t kErrorUnidentified = 1287;

struct Provider {
  std::uint32_t (*open)(const wchar_t* deviceNames);
  std::uint32_t (*collect)(const wchar_t* valueName, void** data, std::uint32_t* bytes, std::uint32_t* objects);
  std::uint32_t (*close)();
};

// The counter values of each single-instance object in a collected area, in
// definition order (each read with its CounterSize of 4 or 8 bytes); objects
// or counters that do not lie inside the area are left out.
std::vector<std::vector<std::uint64_t>> ReadObjects(const std::uint8_t* data, std::size_t size,
                                                    std::uint32_t objects);

// The PMDA: pmcd's DSO entry calls this with its dispatch table (a
// pmdaInterface*), the agent's name, the provider and the number of counters
// it serves.
void InitPmda(void* dispatch, const char* name, const Provider& provider, std::uint32_t counters);

// A warning for the administrator in the log of the agent's host, as PCP's
// own agents write theirs (in pmcd, pmcd's log): the date, the program, and
// `text` on one line.
void NotifyAdministrator(const std::string& text);

}  // namespace platform::perflib
