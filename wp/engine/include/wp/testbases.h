// The engine side of the bases test: load candidate bases once, in an engine
// of their own (never the one protecting the server), and read their
// statistics.
#pragma once

#include <cstdint>
#include <string>

#include "quenta/serialization/container.h"

namespace Tarsk::WP {

// The bases test's result: the signature count and the bases' time.
struct BasesTestResult {
  std::uint32_t signature_count = 0;
  std::int64_t bases_time = 0;

  // "__VersionInfo" {1, 0}, key 1 "1" the 32-bit value, key 2 "2" the 64-bit value.
  void Write(Quenta::Serialization::IContainer& container) const;
  void Read(const Quenta::Serialization::IContainer& container);
};

// Loads the bases of `avdb_path` (temporary folder `avdb_temp_path`, data
// folder `sfdb_path`) and returns their statistics. Raises WorkingProcessError
// 12 when they cannot be loaded (chaining the engine's reason), ScanToolError
// for other engine failures.
BasesTestResult TestBases(const std::wstring& avdb_path, const std::wstring& avdb_temp_path,
                          const std::wstring& sfdb_path);

}  // namespace Tarsk::WP
