// "patchinfo.dat": the patch installation runs of the module updates
// ("patches") and the update modules the last module update found
// ("available"). Holds only the file's path; every call opens its own
// connections.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/types.h"
#include "tarsk/datastruct/patch_info.h"

namespace Tarsk {

// One patch installation run, keyed by the run's runtime task identifier.
struct PatchingInfo {
  platform::Uuid rtid;
  std::int64_t stime = 0;
  std::int64_t ftime = 0;
  std::uint32_t stage = 0;
  bool reboot = false;
  std::uint32_t err_code = 0;
  std::uint32_t ierr_code = 0;
  std::wstring patch;
  std::wstring antipatch;

  friend bool operator==(const PatchingInfo&, const PatchingInfo&) = default;
};

}  // namespace Tarsk

namespace Tarsk::Storages {

class PatchInfoStorage {
 public:
  explicit PatchInfoStorage(std::wstring path);

  // True when the file holds both tables; never raises (a failure is logged
  // at level 300). Leaves an empty private file when there was none.
  bool Open(bool hide);
  // Creates the missing tables; with `hide`, makes the file owner only.
  void Create(bool hide);

  // Every run; null when the tables cannot be read. A row whose rtid is not
  // a UUID text is logged and skipped.
  std::unique_ptr<std::vector<PatchingInfo>> GetPatchingInfoList();
  // Rewrites the run's row; a run without a row changes nothing (logged).
  void UpdatePatchingInfo(const PatchingInfo& info);
  // Deletes the run's row; ProductError -1 ("eof query<R,DBTypes>::top")
  // when there is none.
  void RemovePatchingInfo(const PatchingInfo& info);

  void ClearAvailablePatches();
  void AddAvailablePatch(const PatchInfo& info);
  // Replaces the whole list in one transaction: on failure the previous
  // list stays.
  void SetAvailablePatches(const PatchInfoList& list);
  // Every available module; null when the table cannot be read.
  std::unique_ptr<std::vector<PatchInfo>> GetAvailablePatches();

  const std::wstring& Path() const { return path_; }

 private:
  std::wstring path_;
};

}  // namespace Tarsk::Storages
