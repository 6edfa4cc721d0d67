// The object a scan is processing, as its host sees it when the scan asks for
// the object to be quarantined or backed up. A scan puts it into the object
// context of the request as the context's external object.
#pragma once

#include <cstdint>

#include "component/task.h"

class IEngineObject : public virtual ITUNKN::IVUnknown {
 public:
  static constexpr std::int32_t kNoOwnFile = 10;
  static constexpr std::int32_t kBufferTooSmall = 17;

  // The path of the file the object is, with its terminator: 10 when it has
  // no file of its own (a part of another object), 17 when `length`
  // characters are too few (`length` then holds the need).
  virtual std::int32_t GetNativeFileName(wchar_t* buffer, std::uint32_t* length) = 0;
  // The name to show for the object (for a part, its container's path and
  // its own name), same conventions.
  virtual std::int32_t GetFileName(wchar_t* buffer, std::uint32_t* length) = 0;
  virtual std::int64_t GetSize() = 0;
  // Up to `size` bytes of content from `offset`; the count read, or -1.
  virtual std::int64_t Read(std::uint64_t offset, void* buffer, std::uint32_t size) = 0;
  // The descriptor of the very file that was scanned, open for reading, or
  // -1: a host copies the file from it rather than opening the path again,
  // which may by now name something else.
  virtual int GetDescriptor() = 0;
};
