// Objects that a scan reaches through its host rather than through the file
// system: an object system (its host's quarantine), its enumerators and the
// streams of its objects. The scan rule that names one has object type 14
// and carries the IAVOS as its external object.
//
//   component::framework::RefPtr<AVSTRM::IAVObjEnum> e;
//   if (os->CreateEnum(e.put()) == 0) {
//     while (e->Next() == 0) {
//       component::framework::RefPtr<AVSTRM::IAVStream> s;
//       if (e->OpenStream(s.put()) == 0) { ... s->Read(...) ... }
//     }
//   }
//
// Every operation answers 0 on success; no exception leaves one. Sizes and
// offsets are 64-bit.
#pragma once

#include <cstdint>

#include "component/task.h"

namespace qb {
struct object;
}

namespace AVSTRM {

class IAVStream : public virtual ITUNKN::IVUnknown {
 public:
  // 1 marks the object for deletion from its store when the last reference
  // goes; any other value clears the mark.
  virtual std::int32_t SetDeleteOnClose(std::int32_t mode) = 0;
  // The object's content from the current position; `done` (may be null)
  // receives the count.
  virtual std::int32_t Read(void* buffer, std::uint32_t size, std::uint32_t* done) = 0;
  virtual std::int32_t Write(const void* buffer, std::uint32_t size, std::uint32_t* done) = 0;
  // Origin 0 the start, 1 the current position, 2 the end.
  virtual std::int32_t Seek(std::int64_t offset, std::int32_t origin, std::uint64_t* position) = 0;
  virtual std::int32_t SetSize(std::uint64_t size) = 0;
  virtual std::int32_t GetSize(std::uint64_t* size) = 0;
  // The object's name with its terminator. A null buffer, or one shorter
  // than the name, gets the needed length in characters (terminator
  // included): 0 for no buffer, 17 for a short one; 1 without `length`.
  virtual std::int32_t GetName(wchar_t* buffer, std::uint32_t* length) = 0;
  // The store's row of the object (valid while the stream lives).
  virtual std::int32_t GetObjectRow(const qb::object** row) = 0;
};

class IAVObjEnum : public virtual ITUNKN::IVUnknown {
 public:
  // The first call makes the first object current; 1 when there is none
  // (any more).
  virtual std::int32_t Next() = 0;
  virtual std::int32_t OpenStream(IAVStream** stream) = 0;
  virtual std::int32_t GetObjectSize(std::uint64_t* size) = 0;
};

class IAVOS : public virtual ITUNKN::IVUnknown {
 public:
  // 1 when the object system offers no object.
  virtual std::int32_t CreateEnum(IAVObjEnum** enumerator) = 0;
};

}  // namespace AVSTRM
