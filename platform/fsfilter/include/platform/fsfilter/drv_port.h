// The clients' side of the filter's communication port (port.h) as plain
// functions over a connection record: connect and register, the filter's
// requests (one builder per form of message, drv_port_requests.cpp), the
// messages the filter sends a client, close. Nothing throws; every call
// answers an HRESULT. All memory comes from the allocator the caller gives to
// DrvPortConnect.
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

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
inline constexpr std::uint32_t kMessageCopy = 3002;  // a message of the filter, whole
inline constexpr std::uint32_t kReceive = 3003;      // the buffer a message is received into
// 3004 on: the buffers of the requests, one tag per form (3004 + DrvPortForm).
inline constexpr std::uint32_t kFirstRequest = 3004;
inline constexpr std::uint32_t kScratch = 3023;  // DrvPortCreateScratch's buffer
}  // namespace drv_port_tag

// The HRESULTs of the port besides those of platform/types.h.
inline constexpr HResult kDrvPortPending = kPortPending;  // a timed wait ended
inline constexpr HResult kDrvPortInsufficientBuffer =
    static_cast<HResult>(0x8007007Au);                                              // reply longer than the buffer
inline constexpr HResult kDrvPortNoSizeAnswer = static_cast<HResult>(0x80000012u);  // no size for 49 (48 failed)

// Registration flag bit 1: value C is given (non-zero) exactly when it is set.
inline constexpr std::uint32_t kDrvPortFlagValueC = 2;

// One connection. Made by DrvPortConnect, ended by DrvPortClose.
struct DrvPortConnection {
  std::unique_ptr<PortClient> port;  // null once closed
  std::uint32_t client_id = 0;       // assigned by the filter at registration
  // Timed waits for the filter's messages (DrvPortConnectForMessages): the
  // number of threads that wait, 0 when waits are synchronous and unlimited.
  std::uint32_t completion_threads = 0;
  DrvPortAllocate allocate = nullptr;
  DrvPortFree free = nullptr;
  void* allocator_context = nullptr;
  HResult last_wait_error = 0;  // of the last failed wait for a message
  void* scratch = nullptr;      // DrvPortCreateScratch's buffer
  std::uint32_t scratch_size = 0;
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

// DrvPortConnect with the flags 520, whose connection then waits for the
// filter's messages with a time limit (one waiting thread).
HResult DrvPortConnectForMessages(DrvPortConnection** out, std::uint32_t* client_id, std::uint32_t value_a,
                                  std::uint32_t value_c, std::uint32_t value_d, DrvPortAllocate allocate,
                                  DrvPortFree free, void* allocator_context);

// Closes the port and releases the record through its allocator's free,
// which clears `*connection`. A null pointer, or a pointer to null, does
// nothing. Always S_OK.
HResult DrvPortClose(DrvPortConnection** connection);

// ---------------------------------------------------------------------------
// The requests. Each code has one form of message (DrvPortFormOf); each
// function below sends the codes of its forms and refuses any other code
// with E_INVALIDARG. Every function checks the connection first (null:
// E_INVALIDARG; port closed: E_NOINTERFACE), then its arguments
// (E_INVALIDARG), builds {1, code, 0, 0} and the fields (little-endian),
// sends it and checks the size of the reply: a reply of fixed size that has
// another size gives E_UNEXPECTED. A reply longer than the caller's buffer
// gives 0x8007007A. Wide strings travel as UTF-16 with their terminator.

enum class DrvPortForm : std::uint8_t {
  kNone,            // no such request
  kHeader,          // the header alone, no reply
  kValue,           // one value, no reply
  kTwoValues,       // two values, no reply
  kQueryWord,       // the header, or one value, and a 4-byte reply
  kQueryBuffer,     // values and a reply into the caller's buffer (fixed size for some)
  kSizeFirst,       // a 4-byte size first, then the data
  kString,          // a string after the header (after a value for some)
  kCountedStrings,  // values and length-prefixed wide strings
  kData,            // values and a data block
  kObject,          // 6: an object's identifier and a sub-request
  kParameterised,   // 3
  kPath,            // 200, 201, 203, 205: 20 zero bytes and a path
  kTransaction,     // 202, 204, 206, 401, 402
  kContinuation,    // 5: the rest of a long message of the filter
};
DrvPortForm DrvPortFormOf(std::uint32_t code);

// Header only: 4, 7, 8, 12, 17, 20, 25, 26, 27, 29, 30, 44, 45, 62, 65, 66,
// 69, 104, 105, 121, 702.
HResult DrvPortSend(DrvPortConnection* connection, std::uint32_t code);
// The request of a pair that `on` chooses: `off_code` 18 (19 when on), 52
// (53), 112 (111), 122 (123).
HResult DrvPortSendSwitch(DrvPortConnection* connection, std::uint32_t off_code, bool on);
// One value: 9, 11, 21, 22, 23, 63, 67, 68, 100, 101, 120 (9, 63, 67 and 68
// refuse 0); two values: 76, 77, 78, 106, 107.
HResult DrvPortSendValue(DrvPortConnection* connection, std::uint32_t code, std::uint32_t value);
HResult DrvPortSendValues(DrvPortConnection* connection, std::uint32_t code, std::uint32_t first, std::uint32_t second);
// A 4-byte answer: the header for 1, 10, 31, 51, 54, 60 (`value` null), one
// value for 4, 32, 50, 71 (71 refuses 0 and 0xFFFFFFFF).
HResult DrvPortQueryWord(DrvPortConnection* connection, std::uint32_t code, const std::uint32_t* value,
                         std::uint32_t* answer);
// A reply into `buffer` of `size` bytes, its length in *returned: 15 (three
// values), 28 (one value; the reply must fill the buffer), 33, 61, 75 (one
// value), 81 and 90 (two values), 124 (none or one); 58 (one value, exactly
// 48 bytes), 70 (none, exactly 16), 701 (none, a 24-byte buffer, an empty
// reply is E_UNEXPECTED).
HResult DrvPortQuery(DrvPortConnection* connection, std::uint32_t code, std::span<const std::uint32_t> values,
                     void* buffer, std::uint32_t size, std::uint32_t* returned);
// Size first: 13, 14, 24 (4096 bytes more than the size), 35 (sent again up
// to 4 times while the buffer is too small), 49 (size from 48), 55 (size from
// 54; the value goes with 55 only). *data is allocated from the connection's
// allocator (release it with DrvPortRelease); E_FAIL for a size of 0 or an
// empty second reply, 0x80000012 when 48 failed.
HResult DrvPortQuerySized(DrvPortConnection* connection, std::uint32_t code, std::uint32_t value, void** data,
                          std::uint32_t* size);
void DrvPortRelease(DrvPortConnection* connection, void** data);

// A string after the header: 36 (reply 40 bytes), 37 (20), 39 (240), 41 and
// 46 (a reply of the caller's size), 92 (8), 110 (none), 72 (the string's
// byte length first, none), 38 (`value` as 8 bytes first, none), 93 (an
// ANSI string, reply 8). Strings longer than 65535 characters are refused.
HResult DrvPortSendString(DrvPortConnection* connection, std::uint32_t code, std::u16string_view text,
                          std::uint64_t value, void* reply, std::uint32_t size, std::uint32_t* returned);
HResult DrvPortSendAnsi(DrvPortConnection* connection, std::uint32_t code, std::string_view text, void* reply,
                        std::uint32_t size, std::uint32_t* returned);

// Path requests 200 and 201 (`second` empty), 205 (with `second`), 203 (with
// `second` and `data`); no reply.
HResult DrvPortSendPath(DrvPortConnection* connection, std::uint32_t code, std::u16string_view path,
                        std::u16string_view second = {}, std::span<const std::uint8_t> data = {});
// Walks `path` ("\a\b\c"): request 200 for the path cut before its third
// backslash and every later one, until one fails; then, for a path with at
// least two backslashes, 200 with the whole path, whose result it returns
// (S_OK otherwise).
HResult DrvPortWalkPath(DrvPortConnection* connection, std::u16string_view path);

// Request 6 on object `object`: `sub` 4 (reply of at most 128 bytes), 5 (at
// most 2048), 6 (exactly 16), 7 (none), 10 (the caller's size), 11 (`data`
// with its length, none), 13 (exactly 4). Sub-request 8 is DrvPortObjectSized.
HResult DrvPortObjectRequest(DrvPortConnection* connection, std::uint32_t object, std::uint32_t sub,
                             std::span<const std::uint8_t> data, void* reply, std::uint32_t size,
                             std::uint32_t* returned);
HResult DrvPortObjectSized(DrvPortConnection* connection, std::uint32_t object, void** data, std::uint32_t* size);

// Values and length-prefixed (byte count, then UTF-16 with its terminator)
// strings: 43 (four values, two strings, reply 8), 59 (one value, two
// strings, reply 4), 64 (two values, three strings, reply 8); 42 (`quad` as
// 8 bytes, `data` with its length, one string, reply 4).
HResult DrvPortSendStrings(DrvPortConnection* connection, std::uint32_t code, std::span<const std::uint32_t> values,
                           std::span<const std::u16string_view> strings, std::uint64_t quad,
                           std::span<const std::uint8_t> data, void* reply, std::uint32_t size,
                           std::uint32_t* returned);
// Values and a data block: 34 (one value, no reply), 47 (a reply of the
// caller's size only when the data's first word is 1), 56 (a record of at
// least 64 bytes, sent with its word at offset 52 as 3; reply 4), 57
// (`values[0]`, then the data as one parameter entry {length, id
// `values[1]`, flags 0}; no reply), 73 (two values and the data with its length; a reply of the
// caller's size, whose size goes first), 74 (no values, no reply), 91 (two
// values, no reply), 103 (six values, no data, reply 8). Messages of up to
// 4095 bytes are built without the allocator.
HResult DrvPortSendData(DrvPortConnection* connection, std::uint32_t code, std::span<const std::uint32_t> values,
                        std::span<const std::uint8_t> data, void* reply, std::uint32_t size, std::uint32_t* returned);
// 202 and 206: a 20-byte block with `value` at its offset 16, then `path`; a
// reply of the caller's size. 204: `path` and `second`; its reply starts with
// a 20-byte header whose word at offset 12 counts the bytes after it (E_FAIL
// when the reply's size differs). 401 (reply 8) and 402 (reply 4): as 202.
HResult DrvPortTransact(DrvPortConnection* connection, std::uint32_t code, std::uint32_t value,
                        std::u16string_view path, std::u16string_view second, void* reply, std::uint32_t size,
                        std::uint32_t* returned);

// One entry of request 3.
struct DrvPortEntry {
  std::uint32_t id = 0;
  std::uint32_t flags = 0;
  std::span<const std::uint8_t> data;
};
// Request 3: kind 5 without `argument`, 6 for an argument of 0, 7 otherwise
// (the argument at offset 24); the client identifier at 20; `values` at 28
// to 56; `name` (at most 31 bytes and its terminator) at 60; the entry count
// at 92; then the entries, 16 bytes each ({length, id, flags, 0}) and their
// data. The 4-byte answer goes to *answer.
HResult DrvPortSendParameterised(DrvPortConnection* connection, const std::uint32_t* argument,
                                 const std::array<std::uint32_t, 8>& values, std::string_view name,
                                 std::span<const DrvPortEntry> entries, std::uint32_t* answer);

// ---------------------------------------------------------------------------
// Messages of the filter. A received message is the 16-byte port header
// (the reply length, then at offset 8 the 64-bit message identifier) and the
// filter's message: its identifier, its length (counted from its start) and
// its body.
inline constexpr std::uint32_t kDrvPortReceiveSize = 1084;        // what one read takes
inline constexpr std::uint32_t kDrvPortMessageLimit = 64 * 1024;  // the longest message taken

// Waits for the next message. Without timed waits only -1 (no limit) is
// taken. With them, the wait lasts `timeout_ms` and is repeated while it ends
// without a message and `*stop` is not set (then E_PENDING); a failed wait is
// kept as the last wait error and gives E_FAIL. The rest of a message longer
// than one read is asked for with request 5. *message is the whole message
// (from the connection's allocator, release it with DrvPortRelease), *body
// points behind its port header. A message that cannot be taken (too long,
// malformed, no memory) is answered at once with 16 zero bytes.
HResult DrvPortGetMessage(DrvPortConnection* connection, void** message, DrvPortConnection** from, void** body,
                          std::int32_t timeout_ms, const std::atomic<bool>* stop);
// The length of the filter's message in the `received` bytes of one read
// (at most kDrvPortReceiveSize): E_UNEXPECTED unless it holds the port
// header, the message's identifier and length, a length from 8 to
// kDrvPortMessageLimit, and all of the message or a full read of it.
HResult DrvPortCheckMessage(std::span<const std::uint8_t> received, std::uint32_t* length);
// Answers `message` with 16 bytes of `data`: {0, 0, message id (8 bytes)}
// and the data.
HResult DrvPortReplyMessage(DrvPortConnection* connection, const void* message,
                            const std::array<std::uint8_t, 16>& data);

// The entry `id` of the parameter list of a message of `size` bytes (its
// count at offset 56, entries from 60: length, id, flags; flag bit 0: a
// 16-byte entry, else 12 bytes and the length). S_OK with the entry's data;
// E_FAIL when no entry has the id; E_UNEXPECTED when the list runs past the
// message.
HResult DrvPortFindParameter(std::span<const std::uint8_t> message, std::uint32_t id,
                             std::span<const std::uint8_t>* data);
// Tagged records (type, length, data) from *offset: the record of type
// `leading` there and the records of `types` after it, up to the next record
// of type `leading`; *offset moves past them. S_FALSE at the end; E_UNEXPECTED
// for a record that runs past the buffer or does not start with `leading`.
struct DrvPortRecord {
  std::uint32_t type = 0;
  std::span<const std::uint8_t> data;
};
HResult DrvPortNextRecords(std::span<const std::uint8_t> buffer, std::size_t* offset, std::uint32_t leading,
                           std::span<const std::uint32_t> types, std::vector<DrvPortRecord>* records);

// ---------------------------------------------------------------------------
// Accessors.
std::uint32_t DrvPortClientId(const DrvPortConnection* connection);
HResult DrvPortLastWaitError(const DrvPortConnection* connection);
// The connection's one scratch buffer: E_OUTOFMEMORY while one exists,
// E_FAIL when it cannot be allocated. Get and release refuse a non-zero
// `flags` (E_NOTIMPL) and answer E_POINTER when there is none.
HResult DrvPortCreateScratch(DrvPortConnection* connection, std::uint32_t size);
HResult DrvPortGetScratch(DrvPortConnection* connection, std::uint32_t flags, void** buffer, std::uint32_t* size);
HResult DrvPortReleaseScratch(DrvPortConnection* connection, std::uint32_t flags);
// S_OK when the filter's answer to request 10 has bit 0x80000 set, E_FAIL
// when not, E_UNEXPECTED when the request failed.
HResult DrvPortHasFeature(DrvPortConnection* connection);
// The longest path or string a request carries, in characters.
inline constexpr std::size_t kDrvPortPathLimit = 65535;

}  // namespace platform::fsfilter
