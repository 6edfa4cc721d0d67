// What the stand-in main service (fake_service.cpp) answers, made the same
// way on both sides so the tests can check every field that came back. Rows
// that the interface's own tests use already come from there
// (ipc/tests/peer_fixtures.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ipc/control_interface.h"
#include "peer_fixtures.h"

namespace fake {

using namespace Tarsk::Rpc;
using ipctest::IdOf;

// Task ids the service treats apart (by their first field).
inline constexpr std::uint32_t kUnknownTask = 0xDEAD;       // 102 from every task procedure
inline constexpr std::uint32_t kStatisticsTrailer = 0x5701; // statistics followed by stray bytes
inline constexpr std::uint32_t kStatisticsNone = 0x5702;    // no statistics bytes
inline constexpr std::uint32_t kStatisticsJunk = 0x5703;    // bytes that are no container
inline constexpr std::uint32_t kInfoJunk = 0x1203;          // task information that is no container

// The event a started task sends to its subscribers, and its bytes.
inline constexpr std::int32_t kTaskStartedEvent = 8193;
inline std::vector<std::uint8_t> EventBytes(const Uuid& rtid) {
  return {static_cast<std::uint8_t>(rtid.Data1), static_cast<std::uint8_t>(rtid.Data1 >> 8), 0x42};
}

inline TaskReportRow ReportRow(std::int64_t id) {
  TaskReportRow r;
  r.id = id;
  r.ptid = IdOf(0x100 + static_cast<std::uint32_t>(id));
  r.rtid = IdOf(0x200 + static_cast<std::uint32_t>(id));
  r.name = id % 2 ? L"Scan \U0001F50D" : L"";
  r.runAsUser = L"alice";
  r.status = 3;
  r.completionTime = 1700000100 + id;
  r.startTime = 1700000000 + id;
  r.state = 12;
  r.type = 8193;
  r.category = 2;
  r.severity = 1;
  return r;
}

}  // namespace fake
