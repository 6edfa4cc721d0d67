/*
 * Turns a provider's counter area into values that pmcd can fetch. InitPmda stores the provider,
 * builds one metric per counter and installs the callbacks. Each Fetch then collects into g_values
 * under the lock, and pmdaFetch calls FetchOne for the requested items, which relies on the lock
 * Fetch still holds.
 */
#include "platform/perflib/perflib.h"

#include <pcp/pmapi.h>
#include <pcp/pmda.h>
#include <syslog.h>

#include <cstring>
#include <mutex>
#include <string>

namespace platform::perflib {

std::vector<std::vector<std::uint64_t>> ReadObjects(const std::uint8_t* data, std::size_t size,
                                                    std::uint32_t objects) {
  std::vector<std::vector<std::uint64_t>> result;
  std::size_t at = 0;
  for (std::uint32_t o = 0; o < objects; ++o) {
    PERF_OBJECT_TYPE header;
    // `at` never passes `size`, since each accepted length fits the remainder, so the subtraction
    // can't wrap.
    if (size - at < sizeof header) break;
    std::memcpy(&header, data + at, sizeof header);
    // A length of at least one header also guarantees that the walk advances.
    if (header.TotalByteLength < sizeof header || header.TotalByteLength > size - at ||
        header.DefinitionLength > header.TotalByteLength || header.NumInstances != kNoInstances) {
      break;
    }
    const std::uint8_t* object = data + at;
    const std::size_t block = header.DefinitionLength;
    std::vector<std::uint64_t> values;
    for (std::uint32_t c = 0; c < header.NumCounters; ++c) {
      // Definition 2 starts at 64 + 2 * 40 = 144 and needs a DefinitionLength of at least 184.
      const std::size_t place = sizeof header + std::size_t{c} * sizeof(PERF_COUNTER_DEFINITION);
      if (place + sizeof(PERF_COUNTER_DEFINITION) > header.DefinitionLength) break;
      PERF_COUNTER_DEFINITION definition;
      std::memcpy(&definition, object + place, sizeof definition);
      const std::size_t offset = block + definition.CounterOffset;
      if ((definition.CounterSize != 4 && definition.CounterSize != 8) || offset < block ||
          offset + definition.CounterSize > header.TotalByteLength) {
        // Stopping, where skipping would shift later counters, keeps index k on the k-th
        // definition.
        break;
      }
      // Starts at zero because a 4-byte counter fills only the low half.
      std::uint64_t value = 0;
      std::memcpy(&value, object + offset, definition.CounterSize);  // little-endian
      values.push_back(value);
    }
    result.push_back(std::move(values));
    at += header.TotalByteLength;
  }
  return result;
}

namespace {

// pmcd calls a DSO on its one thread; the lock covers a host that does not.
std::mutex g_lock;
Provider g_provider{};
bool g_open = false;
std::vector<std::uint64_t> g_values;
// pmdaInit receives a pointer into this vector, so it must not grow afterwards.
std::vector<pmdaMetric> g_metrics;

bool EnsureOpen() {
  if (!g_open) g_open = g_provider.open(L"") == 0;
  return g_open;
}

// One collection of every object; the values of the first.
void Collect() {
  // Cleared first, so a failed collection yields no values instead of stale ones.
  g_values.clear();
  if (!EnsureOpen()) return;
  std::vector<std::uint8_t> area(4096);
  // The area doubles from 4096 bytes, so the eighth and last attempt offers 524288.
  for (int attempt = 0; attempt < 8; ++attempt) {
    // Set anew on each attempt, since resizing can move the buffer.
    void* cursor = area.data();
    std::uint32_t bytes = static_cast<std::uint32_t>(area.size());
    std::uint32_t objects = 0;
    const std::uint32_t status = g_provider.collect(L"Global", &cursor, &bytes, &objects);
    if (status == kErrorMoreData) {
      area.resize(area.size() * 2);
      continue;
    }
    if (status != 0 || objects == 0) return;
    const auto read = ReadObjects(area.data(), bytes, objects);
    if (!read.empty()) g_values = read.front();
    return;
  }
}

int Fetch(int numpmid, pmID* pmids, pmResult** result, pmdaExt* ext) {
  std::lock_guard lock(g_lock);
  Collect();
  return pmdaFetch(numpmid, pmids, result, ext);
}

int FetchOne(pmdaMetric* metric, unsigned int, pmAtomValue* atom) {
  const unsigned int item = pmID_item(metric->m_desc.pmid);
  if (pmID_cluster(metric->m_desc.pmid) != 0) return PM_ERR_PMID;
  if (item >= g_values.size()) return PMDA_FETCH_NOVALUES;
  atom->ull = g_values[item];
  return PMDA_FETCH_STATIC;
}

}  // namespace

void InitPmda(void* dispatch, const char* name, const Provider& provider, std::uint32_t counters) {
  auto* dp = static_cast<pmdaInterface*>(dispatch);
  std::lock_guard lock(g_lock);
  g_provider = provider;
  // Static, so the name's characters outlive this call.
  static std::string pmdaName;
  pmdaName = name;
  pmdaDSO(dp, PMDA_INTERFACE_7, pmdaName.data(), nullptr);
  if (dp->status != 0) return;
  g_metrics.clear();
  for (std::uint32_t k = 0; k < counters; ++k) {
    pmdaMetric metric{};
    metric.m_user = nullptr;
    metric.m_desc.pmid = pmID_build(0, 0, k);
    metric.m_desc.type = PM_TYPE_U64;
    metric.m_desc.indom = PM_INDOM_NULL;
    metric.m_desc.sem = PM_SEM_INSTANT;
    metric.m_desc.units = pmUnits{};
    metric.m_desc.units.dimCount = 1;
    metric.m_desc.units.scaleCount = PM_COUNT_ONE;
    g_metrics.push_back(metric);
  }
  pmdaSetFetchCallBack(dp, FetchOne);
  pmdaInit(dp, nullptr, 0, g_metrics.data(), static_cast<int>(g_metrics.size()));
  // Replaces the handler pmdaDSO installed, so it has to come after that call.
  dp->version.any.fetch = Fetch;
  // The result can be ignored: Collect tries again while the provider isn't open.
  EnsureOpen();
}

// Passing the text as an argument keeps percent signs in it literal.
void NotifyAdministrator(const std::string& text) { pmNotifyErr(LOG_WARNING, "%s", text.c_str()); }

}  // namespace platform::perflib
