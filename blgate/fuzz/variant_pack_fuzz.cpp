// Feeds arbitrary bytes, decoded as the VARIANT argument a console sends, to
// the management service's argument readers (byte records, ids, event type
// lists, containers, events, templates, blocked hosts). Checks that a byte
// record read back is the one written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <vector>

#include "platform/com.h"
#include "tarsk/blgate/variant_pack.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// What a session would allow one call's arguments.
class Allowance : public platform::com::DecodeAllowance {
 public:
  bool Take(std::uint64_t bytes) override {
    if (bytes > kLimit - taken_) return false;
    taken_ += bytes;
    return true;
  }

 private:
  static constexpr std::uint64_t kLimit = 16u << 20;
  std::uint64_t taken_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::int32_t type = static_cast<std::int32_t>(data[0] | (data[1] << 8) | (data[2] << 16) |
                                                      (static_cast<std::uint32_t>(data[3]) << 24));
  platform::rpc::Reader r(data + 4, size - 4);
  Tarsk::Variant v;
  Allowance allowance;
  try {
    platform::com::DecodeVariant(r, v, &allowance);
  } catch (const platform::rpc::DecodeError&) {
    return 0;
  }
  std::vector<std::uint8_t> bytes;
  if (Tarsk::VariantToBytes(v, bytes)) {
    Tarsk::Variant again;
    std::vector<std::uint8_t> back;
    Check(Tarsk::BytesToVariant(bytes, again) && Tarsk::VariantToBytes(again, back) && back == bytes);
  }
  std::int64_t id = 0;
  Tarsk::RemoveFailure failure;
  std::vector<std::int32_t> types;
  Tarsk::Settings::TaskSettingsTemplate templ;
  std::vector<Tarsk::Settings::TaskSettingsTemplate> templates;
  Tarsk::BlockedHostInfo host;
  std::vector<Tarsk::BlockedHostInfo> hosts;
  // A reader may refuse with an exception (the objects answer it with an
  // HRESULT); it may not crash.
  try {
    (void)Tarsk::VariantToId(v, id);
    (void)Tarsk::VariantToRemoveFailure(v, failure);
    (void)Tarsk::VariantToEventTypes(v, types);
    (void)Tarsk::VariantToContainer(v);
    (void)Tarsk::VariantToEvent(type, v);
    (void)Tarsk::VariantToTemplate(v, templ);
    (void)Tarsk::VariantToTemplates(v, templates);
    (void)Tarsk::VariantToBlockedHost(v, host);
    (void)Tarsk::VariantToBlockedHosts(v, hosts);
  } catch (const std::exception&) {
  }
  return 0;
}
