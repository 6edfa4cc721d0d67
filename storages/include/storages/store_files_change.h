// A change of several store files that must land whole or not at all (a
// settings import writes the application settings, the tasks and the
// templates, each in its own file, one operation after the other).
//
// Before the change, a copy of each file as it stands is kept in the change's
// folder, and then a record naming them. A process killed in the middle of
// the change leaves the record; the next start (RollBackUnfinishedChange,
// before any of the files is opened) puts every copy back, so the files are
// wholly as they were. A change that ends removes the record first: from
// then on its files stand as written. The files keep their own format.
#pragma once

#include <string>
#include <vector>

namespace Tarsk::Storages {

class StoreFilesChange {
 public:
  // Keeps a copy of each of `files` (SQLite stores; one that does not exist
  // is removed again by a roll-back) in `folder`, made 0700 when missing,
  // and writes the record. Raises StorageError when a copy or the record
  // cannot be written, or when the folder still holds the record of a change
  // that was not rolled back; nothing was changed then.
  StoreFilesChange(std::wstring folder, const std::vector<std::wstring>& files);
  // Ends the change as Finish does (failures are logged).
  ~StoreFilesChange();
  StoreFilesChange(const StoreFilesChange&) = delete;
  StoreFilesChange& operator=(const StoreFilesChange&) = delete;

  // The change stands: the record goes, then the copies.
  void Finish();

 private:
  std::wstring folder_;
  bool open_ = true;
};

// Puts back the copies of a change whose record a killed process left in
// `folder` and removes what a change left there; true when files were put
// back. The stores' files must not be open. A roll-back cut short by another
// kill is done again by the next call. Raises StorageError when a file
// cannot be put back (the record stays).
bool RollBackUnfinishedChange(const std::wstring& folder);

}  // namespace Tarsk::Storages
