// Frames of the local RPC protocol.
//
// Every message on a connection is a 16-byte header followed by a body:
//   u32 magic "NRPC", u8 protocol version, u8 frame type, u16 flags (0),
//   u32 body length, u32 call id; all little-endian.
// A connection starts with one Bind frame (answered by BindAck), then carries
// Request frames, each answered by one Response frame with the same call id,
// possibly preceded by PipeChunk frames for the same call. Between calls the
// client may send another Bind for the same association to change the auth
// info the connection carries.
//
// FrameDecoder turns a byte stream into frames and refuses anything that is
// not a well-formed frame; the connection that sent it is then dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/rpc/wire.h"
#include "platform/types.h"

namespace platform::rpc {

inline constexpr std::uint32_t kFrameMagic = 0x4350524Eu;  // "NRPC" little-endian
inline constexpr std::uint8_t kProtocolVersion = 1;
inline constexpr std::size_t kFrameHeaderSize = 16;
// The largest body accepted; bigger frames are malformed.
inline constexpr std::uint32_t kMaxFrameBody = 64u * 1024u * 1024u;

enum class FrameType : std::uint8_t {
  kBind = 1,
  kBindAck = 2,
  kRequest = 3,
  kResponse = 4,
  kPipeChunk = 5,
};

struct FrameHeader {
  FrameType type = FrameType::kRequest;
  std::uint32_t length = 0;
  std::uint32_t call_id = 0;
};

// Header bytes for a frame of `length` body bytes.
std::array<std::uint8_t, kFrameHeaderSize> EncodeFrameHeader(FrameType type, std::uint32_t length,
                                                             std::uint32_t call_id);
// Checks and decodes a header; nullopt (and a reason) when malformed.
std::optional<FrameHeader> DecodeFrameHeader(const std::uint8_t* data, std::string* reason = nullptr);

struct Frame {
  FrameHeader header;
  Bytes body;
};

// Incremental decoder: Feed any slices of the stream, then take complete frames.
class FrameDecoder {
 public:
  // Appends bytes. Returns false once the stream is malformed; it then stays so.
  bool Feed(const std::uint8_t* data, std::size_t n);
  // The next complete frame, if one is buffered.
  std::optional<Frame> Next();
  bool failed() const { return failed_; }
  const std::string& error() const { return error_; }
  // Bytes buffered that do not yet form a frame.
  std::size_t pending() const { return buf_.size() - pos_; }

 private:
  void Check();
  Bytes buf_;
  std::size_t pos_ = 0;
  bool failed_ = false;
  std::string error_;
};

// Body of a Bind frame: the client's association and the authentication it asks for.
struct BindBody {
  std::uint16_t version = kProtocolVersion;
  Uuid association;
  std::uint32_t authn_level = 0;
  std::uint32_t authn_service = 0;
  static constexpr auto kFields = std::make_tuple(&BindBody::version, &BindBody::association,
                                                  &BindBody::authn_level, &BindBody::authn_service);
};

// Body of a Request frame before the argument bytes.
struct RequestHead {
  Uuid interface_id;
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
  std::uint32_t procnum = 0;
  Uuid object;
  static constexpr auto kFields = std::make_tuple(&RequestHead::interface_id, &RequestHead::major,
                                                  &RequestHead::minor, &RequestHead::procnum,
                                                  &RequestHead::object);
};

// Body of a Response or BindAck frame before the result bytes.
struct ResponseHead {
  Status status = 0;
  static constexpr auto kFields = std::make_tuple(&ResponseHead::status);
};

// Parses a whole Bind body; raises DecodeError when it is not exactly one.
BindBody ParseBind(const Bytes& body);
// Parses the head of a Request body; `args` receives the offset of the arguments.
RequestHead ParseRequest(const Bytes& body, std::size_t& args);

}  // namespace platform::rpc
