/*
 * Tries out candidate bases by starting a temporary engine on them, and stores the resulting
 * statistics in a versioned container. Read expects the version and tags that Write produces, so
 * the two must change together.
 */
#include "wp/testbases.h"

#include "wp/antivirusservice.h"

namespace Tarsk::WP {
namespace qs = Quenta::Serialization;

namespace {
const qs::Tag kSignatureCountTag{1, L"1"};
const qs::Tag kBasesTimeTag{2, L"2"};
}  // namespace

void BasesTestResult::Write(qs::IContainer& container) const {
  qs::WriteVersion(container, qs::kVersionTag, 1, 0);
  container.Write(kSignatureCountTag, signature_count);
  container.Write(kBasesTimeTag, bases_time);
}

void BasesTestResult::Read(const qs::IContainer& container) {
  qs::CheckVersion(container, 1, __FILE__, __LINE__);
  container.Read(kSignatureCountTag, signature_count);
  container.Read(kBasesTimeTag, bases_time);
}

BasesTestResult TestBases(const std::wstring& avdb_path, const std::wstring& avdb_temp_path,
                          const std::wstring& sfdb_path) {
  EngineStartData start;
  start.bases_folder = avdb_path;
  start.temp_bases_folder = avdb_temp_path;
  start.data_folder = sfdb_path;
  start.flag = true;
  // The registry override must stay off here, or other bases than the given ones could be tested.
  start.honour_test_bases_key = false;
  // Construction loads the bases and throws when that fails; the engine stops when the function
  // returns.
  const AntiVirusService service(start, nullptr);
  const EngineServiceStatistics statistics = service.GetStatistics();
  return {statistics.signature_count, statistics.bases_time};
}

}  // namespace Tarsk::WP
