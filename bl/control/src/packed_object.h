// The packed copy of a stored object that a client can take away: a cabinet
// (MSZIP) in a new private folder of the system's temporary folder, holding
// "SysInfo.txt" (the system and the product), "<uuid>.txt" (the object) and
// "<uuid>.vrq" (its object file as stored, content still scrambled).
#pragma once

#include <cstdint>
#include <string>

#include "tarsk/qb/qbstorage.h"

namespace Tarsk::BL::control_detail {

// What the system-information file tells of the product.
struct PackedObjectSource {
  std::wstring productName;
  std::wstring productVersion;
  std::int64_t basesDate = 0;  // seconds since 1970 UTC; 0 unknown
};

// The object's path where it was taken from, with its name.
std::wstring FullHomePath(const qb::object& row);

// The name of an object status in the packed file: 100 "ByUser",
// 103 "FalseAlarm", 104 "Infected", 105 "Warning", 106 "Suspicious",
// 110 "Cured", any other "Unknown".
const char* ObjectStatusName(std::int32_t status);

// The operating system as the system-information file names it.
std::string OsDescription();

// Packs object `id` of `store`; on success `path` receives the cabinet's
// path and the folder and its four files are handed to the caller's
// account (owner `caller`), who removes them. Answers 0, 317 no such object,
// 322 the object could not be written into the folder, 326 the folder or
// the cabinet could not be made, a store error's code, or -1; after a
// failure no folder is left behind.
std::int16_t PackStoredObject(QBStorage& store, const QB::Caller& caller, std::int64_t id,
                              const PackedObjectSource& source, std::wstring& path);

}  // namespace Tarsk::BL::control_detail
