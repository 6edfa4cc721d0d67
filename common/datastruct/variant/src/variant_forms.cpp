/*
 * Converts records to and from VARIANTs by way of a serialization container, using two pairs of
 * templates. One pair goes through a VARIANT container, and the other packs the container's binary
 * form into a byte array. The overloads at the end only choose the pair, so they decide which form
 * a client sees for each record type. Each template works on locals and touches the caller's
 * object in its last step, and exceptions derived from std::exception end as false.
 */
#include "tarsk/datastruct/variant_forms.h"

#include <exception>
#include <utility>
#include <vector>

#include "quenta/serialization/com_variant.h"
#include "quenta/serialization/stldtree.h"

namespace Tarsk {

namespace ole = platform::oleaut;
using ole::Variant;

namespace {

// Saves the record into a new VARIANT container and hands out its VARIANT.
template <class Record>
bool WriteContainerForm(const Record& record, Variant& out) {
  try {
    auto container = Quenta::Serialization::ComVariant::CreateContainer();
    Save(*container, record);
    // GetVariant fills a local, so a failed call cannot leave the caller's VARIANT half written.
    Variant result;
    if (platform::hresult::Failed(container->GetVariant(&result))) return false;
    out = std::move(result);
    return true;
  } catch (const std::exception&) {  // product, container and COM errors alike
    return false;
  }
}

// Wraps the VARIANT in a VARIANT container and loads a fresh record from it.
template <class Record>
bool ReadContainerForm(const Variant& in, Record& record) {
  try {
    auto container = Quenta::Serialization::ComVariant::CreateContainer(in);
    // Record has to be default constructible and movable. If Load throws midway, only this object
    // holds partial data.
    Record read;
    Load(*container, read);
    record = std::move(read);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The record's binary form in a one-dimensional VT_UI1 array, lower bound 0.
template <class Record>
bool WriteByteArrayForm(const Record& record, Variant& out) {
  try {
    auto container = Quenta::Serialization::StlDTree::CreateContainer();
    Save(*container, record);
    std::vector<std::uint8_t> bytes;
    if (!container->GetBinary(bytes, false)) return false;
    // The array length is 32 bits wide. Without this check the cast below would wrap, so
    // 0x100000001 bytes would ask for an array of one element.
    if (bytes.size() > 0xFFFFFFFFu) return false;
    auto array = ole::SafeArray::CreateVector(ole::VT_UI1, static_cast<std::uint32_t>(bytes.size()));
    if (!array) return false;
    {
      // The inner block releases the data lock before the array is moved into the VARIANT.
      ole::SafeArrayDataLock lock(array.get());
      if (!lock.ok()) return false;
      std::copy(bytes.begin(), bytes.end(), lock.bytes().begin());
    }
    out = Variant::FromArray(std::move(array));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Loads a fresh record from the binary form held in a VT_ARRAY|VT_UI1 array.
template <class Record>
bool ReadByteArrayForm(const Variant& in, Record& record) {
  // The type must match exactly, so an array passed by reference, which carries an extra flag bit,
  // is refused too.
  if (in.vt() != (ole::VT_ARRAY | ole::VT_UI1)) return false;
  ole::SafeArray* array = in.array();
  // The VARIANT's type tag and the array's own element type are separate values, so both are
  // checked.
  if (!array || array->dims() != 1 || array->element_type() != ole::VT_UI1) return false;
  std::int32_t lower = 0, upper = 0;
  if (platform::hresult::Failed(array->GetLBound(1, lower)) || platform::hresult::Failed(array->GetUBound(1, upper))) {
    return false;
  }
  try {
    // The lock is held until Load has finished, because the container is built from a pointer into
    // the array's data.
    ole::SafeArrayDataLock lock(array);
    if (!lock.ok()) return false;
    // Every element from the lower to the upper bound, whatever the lower bound.
    const std::size_t count = static_cast<std::size_t>(static_cast<std::int64_t>(upper) - lower + 1);
    // The count is computed in 64 bits, so extreme bounds cannot overflow. Bounds -3 to 6 give 10
    // bytes, and an upper bound one below the lower gives 0. A negative result turns into a huge
    // unsigned number, which this comparison refuses.
    if (count > lock.bytes().size()) return false;
    auto container = Quenta::Serialization::StlDTree::CreateContainer(lock.bytes().data(), count);
    Record read;
    Load(*container, read);
    record = std::move(read);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

bool WriteToVariant(const TaskInfo& info, Variant& out) { return WriteContainerForm(info, out); }
bool ReadFromVariant(const Variant& in, TaskInfo& info) { return ReadContainerForm(in, info); }
bool WriteToVariant(const TaskRuntimeInfo& info, Variant& out) { return WriteContainerForm(info, out); }
bool ReadFromVariant(const Variant& in, TaskRuntimeInfo& info) { return ReadContainerForm(in, info); }
bool WriteToVariant(const TaskHistoricalInfo& info, Variant& out) { return WriteContainerForm(info, out); }
bool ReadFromVariant(const Variant& in, TaskHistoricalInfo& info) { return ReadContainerForm(in, info); }
bool WriteToVariant(const TaskInfoList& list, Variant& out) { return WriteContainerForm(list, out); }
bool ReadFromVariant(const Variant& in, TaskInfoList& list) { return ReadContainerForm(in, list); }
bool WriteToVariant(const TaskRuntimeInfoList& list, Variant& out) { return WriteContainerForm(list, out); }
bool ReadFromVariant(const Variant& in, TaskRuntimeInfoList& list) { return ReadContainerForm(in, list); }

bool WriteToVariant(const TaskFilter& filter, Variant& out) { return WriteContainerForm(filter, out); }
bool ReadFromVariant(const Variant& in, TaskFilter& filter) { return ReadContainerForm(in, filter); }

// Results go both ways in byte array form, while options have only a reading overload.
bool WriteToVariant(const Settings::ImportExportResults& results, Variant& out) {
  return WriteByteArrayForm(results, out);
}
bool ReadFromVariant(const Variant& in, Settings::ImportExportResults& results) {
  return ReadByteArrayForm(in, results);
}
bool ReadFromVariant(const Variant& in, Settings::ImportExportOptions& options) {
  return ReadByteArrayForm(in, options);
}

}  // namespace Tarsk
