#include "platform/fsfilter/drv_port.h"

#include <new>

namespace platform::fsfilter {

HResult DrvPortConnect(DrvPortConnection** out, std::uint32_t* client_id, std::uint32_t value_a, std::uint32_t flags,
                       std::uint32_t value_c, std::uint32_t value_d, DrvPortAllocate allocate, DrvPortFree free,
                       void* allocator_context) {
  if (!out || !client_id || !allocate || !free) return hresult::kInvalidArg;
  if (((flags & kDrvPortFlagValueC) != 0) != (value_c != 0)) return hresult::kInvalidArg;
  void* block = allocate(allocator_context, sizeof(DrvPortConnection), drv_port_tag::kConnection);
  if (!block) return hresult::kOutOfMemory;
  auto* connection = new (block) DrvPortConnection;
  connection->allocate = allocate;
  connection->free = free;
  connection->allocator_context = allocator_context;
  const PortRegistration registration{*client_id, value_a, flags, value_c, value_d};
  const HResult hr = PortClient::Connect(PortPath(), connection->port, registration);
  if (hr < 0) {
    connection->~DrvPortConnection();
    free(allocator_context, &block);
    return hr;
  }
  connection->client_id = connection->port->client_id();
  *client_id = connection->client_id;
  *out = connection;
  return hresult::kOk;
}

HResult DrvPortSendReset(DrvPortConnection* connection) {
  if (!connection) return hresult::kInvalidArg;
  if (!connection->port) return hresult::kNoInterface;
  return connection->port->Send(PortMessage(port_request::kReset));
}

HResult DrvPortClose(DrvPortConnection** connection) {
  if (!connection || !*connection) return hresult::kOk;
  DrvPortConnection* record = *connection;
  const DrvPortFree free = record->free;
  void* const context = record->allocator_context;
  record->~DrvPortConnection();  // closes the port
  void* block = record;
  *connection = nullptr;
  free(context, &block);
  return hresult::kOk;
}

}  // namespace platform::fsfilter
