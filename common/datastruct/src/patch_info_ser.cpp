/*
 * Stores patch records and lists of them in tagged containers, and gives the comparison and copy
 * that such lists need because they hold shared pointers. The product information uses these list
 * functions for its installed and applicable patches.
 */
#include "tarsk/datastruct/patch_info.h"
// After the record headers: the list helpers call their Save and Load.
#include "record_io.h"

namespace Tarsk {
namespace {

namespace qs = Quenta::Serialization;
constexpr const char kSource[] = "common/datastruct/PatchInfo_ser";

constexpr qs::Tag kUid{1, L"1"};
constexpr qs::Tag kType{2, L"2"};
constexpr qs::Tag kFileName{3, L"3"};
constexpr qs::Tag kDisplayName{4, L"4"};
constexpr qs::Tag kMoreInfoUrl{5, L"5"};
constexpr qs::Tag kInstallDate{6, L"6"};

}  // namespace

void Save(qs::IContainer& c, const PatchInfo& p) {
  detail::WriteHeader(c, 1, 0);
  c.Write(kUid, p.uid);
  c.Write(kType, p.type);
  c.Write(kFileName, p.file_name);
  c.Write(kDisplayName, p.display_name);
  c.Write(kMoreInfoUrl, p.more_info_url);
  c.Write(kInstallDate, p.install_date);
}

void Load(const qs::IContainer& c, PatchInfo& target) {
  detail::ReadHeader(c, 1, kSource, 75, 81);
  PatchInfo p = target;
  c.Read(kUid, p.uid);
  c.Read(kType, p.type);
  c.Read(kFileName, p.file_name);
  c.Read(kDisplayName, p.display_name);
  c.Read(kMoreInfoUrl, p.more_info_url);
  c.Read(kInstallDate, p.install_date);
  target = std::move(p);
}

void Save(qs::IContainer& c, const qs::Tag& tag, const PatchInfoList& list) { detail::SaveList(c, tag, list); }

void Load(const qs::IContainer& c, const qs::Tag& tag, PatchInfoList& list) {
  // The new list is complete before it is assigned, so a failed read keeps the old one.
  list = detail::LoadList<PatchInfo>(c, tag);
}

bool Equal(const PatchInfoList& a, const PatchInfoList& b) { return detail::ListsEqual(a, b); }

// Gives the result entries of its own, so that changing one does not show in the source list. A
// null entry stays null, which keeps length and positions: a patch followed by a null gives a new
// patch followed by a null.
PatchInfoList DeepCopy(const PatchInfoList& list) {
  PatchInfoList out;
  out.reserve(list.size());
  for (const auto& entry : list) out.push_back(entry ? std::make_shared<PatchInfo>(*entry) : nullptr);
  return out;
}

}  // namespace Tarsk
