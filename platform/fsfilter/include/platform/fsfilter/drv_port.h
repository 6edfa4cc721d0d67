// The clients' side of the filter's communication port (port.h) as plain
// functions over a connection record: connect and register, send the reset
// of the verdict cache, close. Nothing throws; every call answers an HRESULT.
// All memory comes from the allocator the caller gives to DrvPortConnect.
//
//   DrvPortConnection* port = nullptr;
//   std::uint32_t id = 0;
//   HResult hr = DrvPortConnect(&port, &id, 50, 8, 0, 3, &Allocate, &Free, nullptr);
//   if (hr >= 0) hr = DrvPortSendReset(port);
//   DrvPortClose(&port);  // also when the connect failed
//
// The port is always the socket "StromComm" of the runtime folder: a name
// that another process could choose is never followed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/fsfilter/port.h"
#include "platform/types.h"

namespace platform::fsfilter {

// Memory of `size` bytes, or null. `tag` names what it is for (below); an
// allocator may ignore it.
using DrvPortAllocate = void* (*)(void* context, std::size_t size, std::uint32_t tag);
// Releases the memory `*block` points to and sets `*block` to null.
using DrvPortFree = void (*)(void* context, void** block);

namespace drv_port_tag {
inline constexpr std::uint32_t kConnection = 3001;
}  // namespace drv_port_tag

// Registration flag bit 1: value C is given (non-zero) exactly when it is set.
inline constexpr std::uint32_t kDrvPortFlagValueC = 2;

// One connection. Made by DrvPortConnect, ended by DrvPortClose.
struct DrvPortConnection {
  std::unique_ptr<PortClient> port;  // null once closed
  std::uint32_t client_id = 0;       // assigned by the filter at registration
  DrvPortAllocate allocate = nullptr;
  DrvPortFree free = nullptr;
  void* allocator_context = nullptr;
};

// Connects to the filter's port and registers with `*client_id` (in: the
// identifier asked for; out: the one the filter assigned) and values A,
// flags, C and D. E_INVALIDARG for a missing out pointer, client identifier,
// allocate or free, or when flag bit 1 and value C disagree (nothing is
// opened then); E_OUTOFMEMORY when the record cannot be allocated; the
// failure of the connection or the registration (0x80070002 when no filter
// serves the port), after which nothing is left open or allocated.
HResult DrvPortConnect(DrvPortConnection** out, std::uint32_t* client_id, std::uint32_t value_a, std::uint32_t flags,
                       std::uint32_t value_c, std::uint32_t value_d, DrvPortAllocate allocate, DrvPortFree free,
                       void* allocator_context);

// Asks the filter to forget every cached verdict (request 80, the header
// alone, no reply data): the filter's HRESULT, E_INVALIDARG for a null
// connection, E_NOINTERFACE for one whose port is closed.
HResult DrvPortSendReset(DrvPortConnection* connection);

// Closes the port and releases the record through its allocator's free,
// which clears `*connection`. A null pointer, or a pointer to null, does
// nothing. Always S_OK.
HResult DrvPortClose(DrvPortConnection** connection);

}  // namespace platform::fsfilter
