#include "tarsk/datastruct/task_filter.h"
// After the record headers: the list helpers call their Save and Load.
#include "record_io.h"

namespace Tarsk {
namespace {

namespace qs = Quenta::Serialization;
constexpr const char kSource[] = "common/datastruct/TaskFilterSer";

constexpr qs::Tag kTypeMask{1, L"TypeMask"};
constexpr qs::Tag kType{2, L"Type"};
constexpr qs::Tag kCategory{3, L"Category"};
constexpr qs::Tag kPersistent{4, L"Persistent"};
constexpr qs::Tag kTemporary{5, L"Temporary"};

}  // namespace

void Save(qs::IContainer& c, const TaskFilter& f) {
  detail::WriteHeader(c, 1, 0);
  // The mask travels as a long with the same bits.
  c.Write(kTypeMask, static_cast<std::int32_t>(f.TypeMask));
  c.Write(kType, std::int32_t{f.Type});
  c.Write(kCategory, static_cast<std::int32_t>(f.Category));
  c.Write(kPersistent, f.Persistent);
  c.Write(kTemporary, f.Temporary);
}

void Load(const qs::IContainer& c, TaskFilter& target) {
  detail::ReadHeader(c, 1, kSource, 71, 77);
  TaskFilter f = target;
  detail::ReadInt32(c, kTypeMask, f.TypeMask);
  detail::ReadInt32(c, kType, f.Type);
  detail::ReadInt32(c, kCategory, f.Category);
  c.Read(kPersistent, f.Persistent);
  c.Read(kTemporary, f.Temporary);
  target = f;
}

}  // namespace Tarsk
