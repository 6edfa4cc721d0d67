/*
 * Opens and closes a connection to the filter's port, takes the filter's messages from it and
 * answers them. DrvPortConnect builds the connection record in a block of the caller's allocator
 * and the other calls work on that record, so it comes first and DrvPortClose last.
 * DrvPortGetMessage receives into a buffer, has DrvPortCheckMessage judge the length and hands out
 * a whole copy; the header in front of that copy is what DrvPortReplyMessage later needs to name
 * the message it answers.
 */
#include "platform/fsfilter/drv_port.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/byte_order.h"

namespace platform::fsfilter {
namespace {

constexpr std::uint32_t kConnectForMessagesFlags = 520;
constexpr std::uint32_t kContinuation = 5;
constexpr std::size_t kPortHeader = 16;                                // reply length, pad, message id
constexpr std::size_t kFirstPart = kDrvPortReceiveSize - kPortHeader;  // 1068 bytes of the filter's message
constexpr std::size_t kOverlapped = 20;


HResult CheckConnection(const DrvPortConnection* connection) {
  if (!connection) return hresult::kInvalidArg;
  if (!connection->port) return hresult::kNoInterface;
  return hresult::kOk;
}

// A message of the filter in `received` (`got` bytes) copied whole into a
// block of the connection's allocator, its rest asked for with request 5.
HResult TakeMessage(DrvPortConnection* connection, const std::uint8_t* received, std::size_t got, void** copy) {
  *copy = nullptr;
  std::uint32_t length = 0;
  const HResult checked = DrvPortCheckMessage({received, got}, &length);
  if (checked < 0) return checked;
  const std::uint32_t id = LoadLe32(received + kPortHeader);
  const std::size_t whole = kPortHeader + length;
  // A length of 2000 makes a block of 2016 bytes: 1084 come from this read and the other 932 must
  // be asked for. A length of 500 makes 516, all of it already here, and anything received past
  // that is not copied.
  const std::size_t first = std::min<std::size_t>(whole, kDrvPortReceiveSize);
  void* block = connection->allocate(connection->allocator_context, whole, drv_port_tag::kMessageCopy);
  if (!block) return hresult::kOutOfMemory;
  auto* bytes = static_cast<std::uint8_t*>(block);
  std::memcpy(bytes, received, first);
  if (length > kFirstPart) {
    // Laid out like the other requests: a 16-byte header with 1 and the code, then two values, the
    // message's identifier and the offset already held. The offset counts from the start of the
    // filter's message, without the port header.
    std::uint8_t request[24] = {1, 0, 0, 0, kContinuation};
    StoreLe32(request + 16, id);
    StoreLe32(request + 20, static_cast<std::uint32_t>(kFirstPart));
    std::vector<std::uint8_t> rest;
    const HResult hr = connection->port->Send(request, &rest);
    // The rest must be exactly what the stated length leaves open; a shorter or longer answer
    // would leave a hole in the block or run past its end.
    if (hr < 0 || rest.size() != whole - kDrvPortReceiveSize) {
      connection->free(connection->allocator_context, &block);
      return hr < 0 ? hr : hresult::kUnexpected;
    }
    std::memcpy(bytes + kDrvPortReceiveSize, rest.data(), rest.size());
  }
  *copy = block;
  return hresult::kOk;
}

}  // namespace

HResult DrvPortConnect(DrvPortConnection** out, std::uint32_t* client_id, std::uint32_t value_a, std::uint32_t flags,
                       std::uint32_t value_c, std::uint32_t value_d, DrvPortAllocate allocate, DrvPortFree free,
                       void* allocator_context) {
  if (!out || !client_id || !allocate || !free) return hresult::kInvalidArg;
  // The flag and the value go together: value_c may be nonzero only with its flag set, and the
  // flag needs a nonzero value_c.
  if (((flags & kDrvPortFlagValueC) != 0) != (value_c != 0)) return hresult::kInvalidArg;
  void* block = allocate(allocator_context, sizeof(DrvPortConnection), drv_port_tag::kConnection);
  if (!block) return hresult::kOutOfMemory;
  // Built in place because the memory belongs to the caller's allocator. It must therefore be
  // ended by an explicit destructor call and then the allocator's free, never by delete; the
  // failure path below and DrvPortClose both do so.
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
  // *client_id is read for the registration and written only here, with the identifier the port
  // holds after connecting. On failure neither it nor *out is touched.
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

HResult DrvPortCheckMessage(std::span<const std::uint8_t> received, std::uint32_t* length) {
  if (!length) return hresult::kInvalidArg;
  *length = 0;
  // At least the port header and the two words after it, 24 bytes, must be there before the length
  // word at offset 20 may be read.
  if (received.size() < kPortHeader + 8 || received.size() > kDrvPortReceiveSize) return hresult::kUnexpected;
  const std::uint32_t said = LoadLe32(received.data() + kPortHeader + 4);
  if (said < 8 || said > kDrvPortMessageLimit) return hresult::kUnexpected;
  // All of it in one read, or one full read and the rest to ask for.
  if (received.size() < std::min<std::size_t>(kPortHeader + said, kDrvPortReceiveSize)) return hresult::kUnexpected;
  *length = said;
  return hresult::kOk;
}

HResult DrvPortConnectForMessages(DrvPortConnection** out, std::uint32_t* client_id, std::uint32_t value_a,
                                  std::uint32_t value_c, std::uint32_t value_d, DrvPortAllocate allocate,
                                  DrvPortFree free, void* allocator_context) {
  const HResult hr = DrvPortConnect(out, client_id, value_a, kConnectForMessagesFlags, value_c, value_d, allocate, free,
                                    allocator_context);
  // A nonzero count moves DrvPortGetMessage to its allocated buffer and lets it take timeouts
  // other than -1.
  if (hr >= 0) (*out)->completion_threads = 1;
  return hr;
}

// On success *message owns the block and *body points 16 bytes into it, so only *message is to be
// released. Both are null after a failed wait or a message that was not taken.
HResult DrvPortGetMessage(DrvPortConnection* connection, void** message, DrvPortConnection** from, void** body,
                          std::int32_t timeout_ms, const std::atomic<bool>* stop) {
  HResult hr = CheckConnection(connection);
  if (hr < 0) return hr;
  if (!message || !body) return hresult::kInvalidArg;
  *message = *body = nullptr;
  if (from) *from = nullptr;
  std::size_t got = 0;
  std::uint8_t synchronous[kDrvPortReceiveSize];
  void* block = nullptr;
  std::uint8_t* buffer = synchronous;
  if (connection->completion_threads == 0) {
    if (timeout_ms != -1) return hresult::kInvalidArg;
    if (connection->port->Receive(buffer, kDrvPortReceiveSize, &got, -1) < 0) return hresult::kFail;
  } else {
    block =
        connection->allocate(connection->allocator_context, kDrvPortReceiveSize + kOverlapped, drv_port_tag::kReceive);
    if (!block) return hresult::kOutOfMemory;
    buffer = static_cast<std::uint8_t*>(block);
    // `stop` is looked at only after a Receive has come back pending, so timeout_ms bounds how
    // late a stop is noticed. Without `stop`, pending results are waited through until something
    // else arrives.
    do {
      hr = connection->port->Receive(buffer, kDrvPortReceiveSize, &got, timeout_ms);
    } while (hr == kDrvPortPending && !(stop && stop->load()));
    if (hr < 0) {
      connection->free(connection->allocator_context, &block);
      // Pending is no error of the wait, so last_wait_error keeps its value; other failures are
      // kept there while the caller sees just kFail.
      if (hr == kDrvPortPending) return hr;
      connection->last_wait_error = hr;
      return hresult::kFail;
    }
  }
  void* copy = nullptr;
  hr = TakeMessage(connection, buffer, got, &copy);
  // The reply takes its identifier from the port header, so fewer than 16 bytes cannot be
  // answered. The reply's own result is dropped, and the caller gets the reason the message was
  // refused.
  if (hr < 0 && got >= kPortHeader) {
    // Not taken: answered at once, so the filter does not wait for it.
    DrvPortReplyMessage(connection, buffer, {});
  }
  if (block) connection->free(connection->allocator_context, &block);
  if (hr < 0) return hr;
  *message = copy;
  *body = static_cast<std::uint8_t*>(copy) + kPortHeader;
  if (from) *from = connection;
  return hresult::kOk;
}

HResult DrvPortReplyMessage(DrvPortConnection* connection, const void* message,
                            const std::array<std::uint8_t, 16>& data) {
  const HResult hr = CheckConnection(connection);
  if (hr < 0) return hr;
  if (!message) return hresult::kInvalidArg;
  std::uint8_t reply[32] = {};  // status 0, its padding, the message identifier, the data
  // `message` must start with the port header as received: bytes 8 to 15 hold the identifier,
  // which goes back unchanged.
  std::memcpy(reply + 8, static_cast<const std::uint8_t*>(message) + 8, 8);
  std::memcpy(reply + 16, data.data(), data.size());
  return connection->port->Reply(reply);
}

std::uint32_t DrvPortClientId(const DrvPortConnection* connection) { return connection ? connection->client_id : 0; }

HResult DrvPortLastWaitError(const DrvPortConnection* connection) {
  return connection ? connection->last_wait_error : hresult::kInvalidArg;
}

HResult DrvPortCreateScratch(DrvPortConnection* connection, std::uint32_t size) {
  if (!connection) return hresult::kInvalidArg;
  // One scratch buffer at a time: a second request is refused with kOutOfMemory, while a failed
  // allocation gives kFail.
  if (connection->scratch) return hresult::kOutOfMemory;
  connection->scratch = connection->allocate(connection->allocator_context, size, drv_port_tag::kScratch);
  if (!connection->scratch) return hresult::kFail;
  connection->scratch_size = size;
  return hresult::kOk;
}

HResult DrvPortGetScratch(DrvPortConnection* connection, std::uint32_t flags, void** buffer, std::uint32_t* size) {
  if (!connection || !buffer) return hresult::kInvalidArg;
  if (flags != 0) return hresult::kNotImpl;
  if (!connection->scratch) return hresult::kPointer;
  *buffer = connection->scratch;
  if (size) *size = connection->scratch_size;
  return hresult::kOk;
}

HResult DrvPortReleaseScratch(DrvPortConnection* connection, std::uint32_t flags) {
  if (!connection) return hresult::kInvalidArg;
  if (flags != 0) return hresult::kNotImpl;
  if (!connection->scratch) return hresult::kPointer;
  connection->free(connection->allocator_context, &connection->scratch);
  connection->scratch_size = 0;
  return hresult::kOk;
}

HResult DrvPortHasFeature(DrvPortConnection* connection) {
  constexpr std::uint32_t kFeatureBit = 0x80000;
  std::uint32_t answer = 0;
  // Whatever made the query fail is reported as kUnexpected, which keeps it apart from kFail, the
  // answer for a clear bit.
  if (DrvPortQueryWord(connection, 10, nullptr, &answer) < 0) return hresult::kUnexpected;
  return (answer & kFeatureBit) ? hresult::kOk : hresult::kFail;
}

HResult DrvPortClose(DrvPortConnection** connection) {
  if (!connection || !*connection) return hresult::kOk;
  DrvPortConnection* record = *connection;
  if (record->scratch) record->free(record->allocator_context, &record->scratch);
  record->completion_threads = 0;
  // Copied out first, since both live in the record that the destructor ends. Blocks still held by
  // the caller must be released before this call, because DrvPortRelease needs the connection.
  const DrvPortFree free = record->free;
  void* const context = record->allocator_context;
  record->~DrvPortConnection();  // closes the port
  void* block = record;
  *connection = nullptr;
  free(context, &block);
  return hresult::kOk;
}

}  // namespace platform::fsfilter
