// The management service's readers of the values a console passes in: any
// VARIANT that arrives (decoded from any bytes as the object layer does) is
// read or refused, never crashes a reader; what is read packs again into a
// VARIANT that reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <vector>

#include "platform/com.h"
#include "platform/rpc/wire.h"
#include "tarsk/blgate/variant_pack.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void ReadAll(std::int32_t event_type, const Tarsk::Variant& v) {
  std::vector<std::uint8_t> bytes;
  if (Tarsk::VariantToBytes(v, bytes)) {
    Tarsk::Variant packed;
    std::vector<std::uint8_t> back;
    Check(Tarsk::BytesToVariant(bytes, packed) && Tarsk::VariantToBytes(packed, back) && back == bytes);
  }
  std::int64_t id = 0;
  if (Tarsk::VariantToId(v, id)) {
    Tarsk::Variant packed;
    std::int64_t back = 0;
    Check(Tarsk::IdToVariant(id, packed) && Tarsk::VariantToId(packed, back) && back == id);
  }
  std::vector<std::int32_t> types;
  if (Tarsk::VariantToEventTypes(v, types)) {
    Tarsk::Variant packed;
    std::vector<std::int32_t> back;
    Check(Tarsk::LongsToVariant(types, packed) && Tarsk::VariantToEventTypes(packed, back) && back == types);
  }
  (void)Tarsk::VariantToEvent(event_type, v);
  std::vector<Tarsk::BlockedHostInfo> hosts;
  if (Tarsk::VariantToBlockedHosts(v, hosts)) {
    Tarsk::Variant packed;
    std::vector<Tarsk::BlockedHostInfo> back;
    Check(Tarsk::BlockedHostsToVariant(hosts, packed) && Tarsk::VariantToBlockedHosts(packed, back) &&
          back.size() == hosts.size());
  }
  // Cells that do not convert raise the layer's error, which the object
  // server answers with its HRESULT.
  try {
    Tarsk::RemoveFailure failure;
    if (Tarsk::VariantToRemoveFailure(v, failure)) {
      Tarsk::Variant packed;
      Tarsk::RemoveFailure back;
      Check(Tarsk::RemoveFailureToVariant(failure, packed) && Tarsk::VariantToRemoveFailure(packed, back) &&
            back.id == failure.id && back.text == failure.text);
    }
  } catch (const platform::oleaut::ComError&) {
  }
  try {
    std::vector<Tarsk::Settings::TaskSettingsTemplate> templates;
    if (Tarsk::VariantToTemplates(v, templates)) {
      std::vector<std::shared_ptr<Tarsk::Settings::TaskSettingsTemplate>> shared;
      for (const auto& t : templates) shared.push_back(std::make_shared<Tarsk::Settings::TaskSettingsTemplate>(t));
      Tarsk::Variant packed;
      std::vector<Tarsk::Settings::TaskSettingsTemplate> back;
      Check(Tarsk::TemplatesToVariant(shared, packed) && Tarsk::VariantToTemplates(packed, back) && back == templates);
    }
  } catch (const platform::oleaut::ComError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first two bytes: the event type an event is read as.
  const std::int32_t event_type = data[0] | (data[1] << 8);
  platform::rpc::Reader r(data + 2, size - 2);
  Tarsk::Variant v;
  try {
    platform::com::DecodeVariant(r, v);
  } catch (const platform::rpc::DecodeError&) {
    return 0;
  }
  ReadAll(event_type, v);
  return 0;
}
