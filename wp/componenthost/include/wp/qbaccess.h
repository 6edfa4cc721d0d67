// What the worker does to the quarantine and backup stores for its scan
// components: store a scanned object, update a stored object's row, copy a
// quarantined object into the backup, and open the quarantine as an object
// system the on-demand plug-in can read, repair and delete objects from.
//
// Object files are written into the store's folder directly: each is created
// exclusively and holds an exclusive flock until its rows are committed, so
// the store never takes a half-written file for a dead one. Content stays
// scrambled on disk; a stream of the object system unscrambles what it reads
// and scrambles what it writes on the way.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "component/ref_ptr.h"
#include "norvademand/avstream.h"
#include "norvademand/engine_object.h"
#include "quenta/opl/qb_schema.h"
#include "tarsk/qb/storage.h"

namespace Tarsk::QB {

// A request to store the object a component is processing.
struct StoreRequest {
  IEngineObject* object = nullptr;
  std::wstring virusName;
  std::int32_t virusType = 301;
  std::int32_t level = 404;
  std::int32_t status = 100;
  std::wstring user;
  // The task run storing it: a run stores one file (the same path, device,
  // inode and change time) once, so a worker taking over a run reuses the
  // copy its predecessor made. Nil: every request stores a new copy.
  platform::Uuid run;
};

// Stores the object as a new object of `store` and returns its row
// identifier. Raises Tarsk::QB::Error: 323 when the object's name cannot be
// had, 318 access denied, 319 the file cannot be made or the disk is full,
// 325 the object is gone, the database's codes, else 300. Nothing is left
// behind by a failure.
// `reused`, when given, tells whether the run's copy made earlier was
// handed back (its events went out with it) rather than a new one made.
std::int64_t BackupOrQuarantine(Storage& store, const StoreRequest& request, bool* reused = nullptr);

// Writes `row` over the stored row of the same object (by its uuid). Raises
// Tarsk::QB::Error.
bool ModifyObject(Storage& store, const qb::object& row);

// Copies object `id` of `source` into `target` under a new uuid; `row` gets
// the new row. False when the stores are the same or `source` has no such
// object. Raises Tarsk::QB::Error.
bool CopyToOtherStorage(Storage& source, Storage& target, std::int64_t id, qb::object& row);

// Writes an object file holding the engine object's content onto `fd`.
// Raises Tarsk::Win32Error.
void StoreFromEngineObject(IEngineObject& object, int fd);

// Told when a stream marked for deletion has been closed.
class AvOsObserver {
 public:
  virtual ~AvOsObserver() = default;
  virtual void AVStreamDeleted(std::int32_t storeKind, const qb::object& row) = 0;
  virtual void AVStreamDeleteError(std::int32_t storeKind, const qb::object& row, std::uint32_t code) = 0;
};

// The object system over the listed objects, or over every object of the
// store.
component::framework::RefPtr<AVSTRM::IAVOS> CreateObjectSystem(Storage& store, std::vector<std::int64_t> ids,
                                                              AvOsObserver* observer);
component::framework::RefPtr<AVSTRM::IAVOS> CreateObjectSystemOfAll(Storage& store, AvOsObserver* observer);

}  // namespace Tarsk::QB
