/*
 * Converts ids, events, templates, blocked hosts and removal failures to Variants, and most of
 * them back. Serialized objects travel as a one-dimensional byte array, while lists and small
 * records travel as an array of VARIANT cells whose positions carry the meaning. A writer and its
 * reader must therefore agree on cell order and count. Standard exceptions thrown by the
 * serializer are turned into false or null here.
 */
#include "tarsk/blgate/variant_pack.h"

#include <exception>

#include "quenta/serialization/stldtree.h"

namespace Tarsk {

namespace oa = platform::oleaut;
using oa::SafeArray;
using oa::SafeArrayDataLock;

namespace {

// The one-dimensional array of VARIANT a VARIANT holds (through VT_BYREF),
// or null.
SafeArray* VariantArray(const Variant& v) {
  // Tests the array bit alone, so a by-reference array passes too. The element type has to be
  // checked before anyone uses variants() on the lock, so a byte array gives null. The pointer is
  // borrowed from `v` and must not outlive it.
  if (!(v.vt() & oa::VT_ARRAY)) return nullptr;
  SafeArray* array = v.ArrayFollowingRef();
  if (array == nullptr || array->element_type() != oa::VT_VARIANT || array->dims() != 1) return nullptr;
  return array;
}

// A new VT_ARRAY|VT_VARIANT of `cells`; false when it cannot be made.
bool CellsToVariant(std::vector<Variant>& cells, Variant& out) {
  // The cells are moved out, so the caller's vector holds nothing useful after success.
  auto array = SafeArray::CreateVector(oa::VT_VARIANT, static_cast<std::uint32_t>(cells.size()));
  if (!array) return false;
  {
    // The inner scope ends the lock before the array is handed to `out`; otherwise the new owner
    // would receive an array that is still locked.
    SafeArrayDataLock lock(array.get());
    if (!lock.ok()) return false;
    for (std::size_t i = 0; i < cells.size(); ++i) lock.variants()[i] = std::move(cells[i]);
  }
  out = Variant::FromArray(std::move(array));
  return true;
}

// Accepts anything ChangeType can turn into a string, so an I4 of 42 reads as "42". A failed
// conversion goes to CheckHResult and not into the bool results of the callers.
std::wstring CellText(const Variant& cell) {
  Variant text;
  oa::CheckHResult(oa::ChangeType(text, cell, 0, oa::VT_BSTR));
  return text.BstrText();
}

}  // namespace

// Empty input is not refused here; callers for which no bytes means failure test for that first.
bool BytesToVariant(const std::vector<std::uint8_t>& bytes, Variant& out) {
  auto array = SafeArray::CreateVector(oa::VT_UI1, static_cast<std::uint32_t>(bytes.size()));
  if (!array) return false;
  {
    SafeArrayDataLock lock(array.get());
    if (!lock.ok()) return false;
    std::copy(bytes.begin(), bytes.end(), lock.bytes().begin());
  }
  out = Variant::FromArray(std::move(array));
  return true;
}

bool VariantToBytes(const Variant& v, std::vector<std::uint8_t>& bytes) {
  // An exact match, so a by-reference byte array is refused, unlike in VariantArray.
  if (v.vt() != (oa::VT_ARRAY | oa::VT_UI1)) return false;
  SafeArray* array = v.array();
  if (array == nullptr || array->dims() != 1) return false;
  std::int32_t lower = 0, upper = 0;
  // The bounds only serve as a check that the array can report them; the length copied comes from
  // the lock.
  if (platform::hresult::Failed(array->GetLBound(1, lower)) || platform::hresult::Failed(array->GetUBound(1, upper))) {
    return false;
  }
  SafeArrayDataLock lock(array);
  if (!lock.ok()) return false;
  bytes.assign(lock.bytes().begin(), lock.bytes().end());
  return true;
}

// Stores the 64 bits of the id unchanged in a VT_R8 cell, with no numeric conversion, so ids above
// 2^53 keep all their digits. The cell is not a usable number: id 1 becomes the bit pattern 0x1, a
// tiny fraction, while the double 1.0 is 0x3FF0000000000000.
bool IdToVariant(std::int64_t id, Variant& out) {
  out = Variant::FromBits(oa::VT_R8, static_cast<std::uint64_t>(id));
  return true;
}

// Looks through one VARIANT reference, then takes the raw bits. An I4 cell is refused, and a true
// double is not converted: 5.0 has the bits 0x4014000000000000 and reads as id
// 4617315517961601024.
bool VariantToId(const Variant& v, std::int64_t& id) {
  const Variant* cell = &v;
  if (const Variant* ref = v.variant_ref()) cell = ref;
  if (cell->vt() != oa::VT_R8) return false;
  id = static_cast<std::int64_t>(cell->bits());
  return true;
}

// Cell 0 is the id and cell 1 the text, the order VariantToRemoveFailure expects.
bool RemoveFailureToVariant(const RemoveFailure& failure, Variant& out) {
  std::vector<Variant> cells(2);
  IdToVariant(failure.id, cells[0]);
  cells[1] = Variant::Bstr(failure.text);
  return CellsToVariant(cells, out);
}

bool VariantToRemoveFailure(const Variant& v, RemoveFailure& failure) {
  SafeArray* array = VariantArray(v);
  if (array == nullptr) return false;
  SafeArrayDataLock lock(array);
  if (!lock.ok() || lock.variants().size() < 2) return false;
  // Filled locally and moved out at the end, so a bad id leaves `failure` unchanged. Cells after
  // the second are ignored.
  RemoveFailure read;
  if (!VariantToId(lock.variants()[0], read.id)) return false;
  read.text = CellText(lock.variants()[1]);
  failure = std::move(read);
  return true;
}

// Appends to `types` and keeps what is already there; the caller clears it if a fresh list is
// wanted.
bool VariantToEventTypes(const Variant& v, std::vector<std::int32_t>& types) {
  if (v.vt() != (oa::VT_ARRAY | oa::VT_VARIANT)) return false;
  SafeArray* array = v.array();
  if (array == nullptr || array->dims() != 1) return false;
  // Limits the input before anything is locked or reserved: 65535 elements pass, 65536 do not.
  if (array->element_count() > 0xFFFF) return false;
  SafeArrayDataLock lock(array);
  if (!lock.ok()) return false;
  types.reserve(types.size() + lock.variants().size());
  for (const Variant& cell : lock.variants()) {
    Variant n;
    // Cells that do not convert are skipped, so positions may shift: I4 3, "x" and "7" add just 3
    // and 7, and the result is still true.
    if (platform::hresult::Succeeded(oa::ChangeType(n, cell, 0, oa::VT_I4))) types.push_back(n.i4());
  }
  return true;
}

bool ContainerToVariant(const Quenta::Serialization::IContainer& container, Variant& out) {
  std::vector<std::uint8_t> bytes;
  try {
    bytes = Quenta::Serialization::StlDTree::ToBinary(container);
  } catch (const std::exception&) {
    return false;
  }
  // An empty serialization counts as failure, and `out` is not touched.
  if (bytes.empty()) return false;
  return BytesToVariant(bytes, out);
}

bool EventToVariant(const Events::Event& event, Variant& out) {
  std::vector<std::uint8_t> bytes;
  try {
    bytes = Events::GetEventBinary(event);
  } catch (const std::exception&) {
    return false;
  }
  if (bytes.empty()) return false;
  return BytesToVariant(bytes, out);
}

// Null covers both a Variant that is not a plain byte array and bytes the serializer rejects; the
// caller cannot tell them apart.
std::shared_ptr<const Quenta::Serialization::IContainer> VariantToContainer(const Variant& v) {
  std::vector<std::uint8_t> bytes;
  if (!VariantToBytes(v, bytes)) return nullptr;
  try {
    return Quenta::Serialization::StlDTree::CreateContainer(bytes);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The type comes from the caller, not from the bytes, and has to fit the event that was packed.
Events::EventPtr VariantToEvent(std::int32_t type, const Variant& v) {
  auto container = VariantToContainer(v);
  if (!container) return nullptr;
  try {
    return Events::CreateEvent(type, *container);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The cell order is type, name, description, settings bytes; VariantToTemplate reads by the same
// positions.
bool TemplateToVariant(const Settings::TaskSettingsTemplate& templ, Variant& out) {
  std::vector<Variant> cells(4);
  cells[0] = Variant::I4(templ.type);
  cells[1] = Variant::Bstr(templ.name);
  cells[2] = Variant::Bstr(templ.description);
  BytesToVariant(std::vector<std::uint8_t>(templ.settings.begin(), templ.settings.end()), cells[3]);
  return CellsToVariant(cells, out);
}

bool TemplatesToVariant(const std::vector<std::shared_ptr<Settings::TaskSettingsTemplate>>& templates, Variant& out) {
  std::vector<Variant> cells(templates.size());
  for (std::size_t i = 0; i < templates.size(); ++i) {
    // A null pointer leaves its cell empty, which keeps the indexes aligned. VariantToTemplates
    // drops such a cell, so {a, null, b} is written as three cells and read back as two templates.
    if (templates[i]) TemplateToVariant(*templates[i], cells[i]);
  }
  return CellsToVariant(cells, out);
}

bool VariantToTemplate(const Variant& v, Settings::TaskSettingsTemplate& templ) {
  SafeArray* array = VariantArray(v);
  if (array == nullptr) return false;
  SafeArrayDataLock lock(array);
  if (!lock.ok() || lock.variants().size() < 4) return false;
  const auto cells = lock.variants();
  Settings::TaskSettingsTemplate read;
  Variant type;
  oa::CheckHResult(oa::ChangeType(type, cells[0], 0, oa::VT_I4));
  read.type = type.i4();
  read.name = CellText(cells[1]);
  read.description = CellText(cells[2]);
  std::vector<std::uint8_t> data;
  // Settings must be a byte array held by value; the other cells may be of any type that converts.
  if (!VariantToBytes(cells[3], data)) return false;
  read.settings.assign(data.begin(), data.end());
  templ = std::move(read);
  return true;
}

bool VariantToTemplates(const Variant& v, std::vector<Settings::TaskSettingsTemplate>& templates) {
  SafeArray* array = VariantArray(v);
  if (array == nullptr) return false;
  SafeArrayDataLock lock(array);
  if (!lock.ok()) return true;
  std::vector<Settings::TaskSettingsTemplate> read;
  read.reserve(lock.variants().size());
  for (const Variant& cell : lock.variants()) {
    Settings::TaskSettingsTemplate t;
    // One unreadable cell is dropped and the rest are kept, whereas VariantToBlockedHosts rejects
    // the whole list.
    if (VariantToTemplate(cell, t)) read.push_back(std::move(t));
  }
  templates = std::move(read);
  return true;
}

void WriteBlockedHostInfo(const BlockedHostInfo& host, Quenta::Serialization::IContainer& container) {
  Save(container, host);
}

bool BlockedHostToVariant(const BlockedHostInfo& host, Variant& out) {
  try {
    auto container = Quenta::Serialization::StlDTree::CreateContainer();
    WriteBlockedHostInfo(host, *container);
    return BytesToVariant(Quenta::Serialization::StlDTree::ToBinary(*container), out);
  } catch (const std::exception&) {
    return false;
  }
}

// All or nothing: one host that cannot be packed fails the call before `out` is written.
bool BlockedHostsToVariant(const std::vector<BlockedHostInfo>& hosts, Variant& out) {
  std::vector<Variant> cells(hosts.size());
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    if (!BlockedHostToVariant(hosts[i], cells[i])) return false;
  }
  return CellsToVariant(cells, out);
}

bool VariantToBlockedHost(const Variant& v, BlockedHostInfo& host) {
  auto container = VariantToContainer(v);
  if (!container) return false;
  try {
    // Load fills `host` in place, so its contents are not to be relied on after false.
    Load(*container, host);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool VariantToBlockedHosts(const Variant& v, std::vector<BlockedHostInfo>& hosts) {
  // This exact test comes before VariantArray, which would otherwise let a by-reference array
  // through.
  if (v.vt() != (oa::VT_ARRAY | oa::VT_VARIANT)) return false;
  SafeArray* array = VariantArray(v);
  if (array == nullptr) return false;
  SafeArrayDataLock lock(array);
  if (!lock.ok()) return false;
  // Hosts are read into a local list, so a failure at any cell leaves `hosts` as it was.
  std::vector<BlockedHostInfo> read(lock.variants().size());
  for (std::size_t i = 0; i < read.size(); ++i) {
    if (!VariantToBlockedHost(lock.variants()[i], read[i])) return false;
  }
  hosts = std::move(read);
  return true;
}

// These are ordinary I4 numbers, unlike the raw-bit cells that IdsToVariant writes.
bool LongsToVariant(const std::vector<std::int32_t>& values, Variant& out) {
  std::vector<Variant> cells;
  cells.reserve(values.size());
  for (std::int32_t v : values) cells.push_back(Variant::I4(v));
  return CellsToVariant(cells, out);
}

bool IdsToVariant(const std::vector<std::int64_t>& ids, Variant& out) {
  std::vector<Variant> cells(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) IdToVariant(ids[i], cells[i]);
  return CellsToVariant(cells, out);
}

}  // namespace Tarsk
