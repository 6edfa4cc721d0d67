// Values of the management service's methods packed into VARIANTs: byte
// records, 64-bit object ids, removal failures, event-type lists, events,
// task settings templates, blocked hosts and lists of 32-bit values.
//
// Layouts (arrays are one-dimensional):
//   byte record        VT_ARRAY|VT_UI1, one element per byte
//   object id          VT_R8 whose eight data bytes are the id's own bytes
//   removal failure    VT_ARRAY|VT_VARIANT: the id, the text (VT_BSTR)
//   event-type list    VT_ARRAY|VT_VARIANT of cells that coerce to VT_I4
//   event              a byte record of the event's binary container form
//   template           VT_ARRAY|VT_VARIANT: type (VT_I4), name, description
//                      (VT_BSTR), settings (byte record)
//   blocked hosts      VT_ARRAY|VT_VARIANT, one byte record per host holding
//                      its binary container form
//   32-bit values      VT_ARRAY|VT_VARIANT of VT_I4
//   id list            VT_ARRAY|VT_VARIANT of object ids
//
// Readers take arrays with any lower bound (elements from the lower to the
// upper bound), and an id only from a cell whose type is exactly VT_R8
// (through VT_BYREF|VT_VARIANT): no other type that happens to share its bits
// is read as an id. Writers leave `out` untouched when they fail.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/oleaut.h"
#include "quenta/serialization/container.h"
#include "storages/templstg.h"
#include "tarsk/datastruct/blocked_host_info.h"
#include "tarsk/events/event.h"

namespace Tarsk {

using platform::oleaut::Variant;

bool BytesToVariant(const std::vector<std::uint8_t>& bytes, Variant& out);
// Only an exact VT_ARRAY|VT_UI1 of one dimension; `bytes` is replaced then.
bool VariantToBytes(const Variant& v, std::vector<std::uint8_t>& bytes);

bool IdToVariant(std::int64_t id, Variant& out);
bool VariantToId(const Variant& v, std::int64_t& id);

struct RemoveFailure {
  std::int64_t id = 0;
  std::wstring text;
};
bool RemoveFailureToVariant(const RemoveFailure& failure, Variant& out);
bool VariantToRemoveFailure(const Variant& v, RemoveFailure& failure);

// At most 65535 cells; cells that do not coerce to VT_I4 are skipped. The
// list is appended to.
bool VariantToEventTypes(const Variant& v, std::vector<std::int32_t>& types);

bool EventToVariant(const Events::Event& event, Variant& out);
bool ContainerToVariant(const Quenta::Serialization::IContainer& container, Variant& out);
std::shared_ptr<const Quenta::Serialization::IContainer> VariantToContainer(const Variant& v);
Events::EventPtr VariantToEvent(std::int32_t type, const Variant& v);

bool TemplateToVariant(const Settings::TaskSettingsTemplate& templ, Variant& out);
bool TemplatesToVariant(const std::vector<std::shared_ptr<Settings::TaskSettingsTemplate>>& templates, Variant& out);
bool VariantToTemplate(const Variant& v, Settings::TaskSettingsTemplate& templ);
bool VariantToTemplates(const Variant& v, std::vector<Settings::TaskSettingsTemplate>& templates);

void WriteBlockedHostInfo(const BlockedHostInfo& host, Quenta::Serialization::IContainer& container);
bool BlockedHostToVariant(const BlockedHostInfo& host, Variant& out);
bool BlockedHostsToVariant(const std::vector<BlockedHostInfo>& hosts, Variant& out);
bool VariantToBlockedHost(const Variant& v, BlockedHostInfo& host);
bool VariantToBlockedHosts(const Variant& v, std::vector<BlockedHostInfo>& hosts);

bool LongsToVariant(const std::vector<std::int32_t>& values, Variant& out);
// An id list: VT_ARRAY|VT_VARIANT of object ids, in order.
bool IdsToVariant(const std::vector<std::int64_t>& ids, Variant& out);

}  // namespace Tarsk
