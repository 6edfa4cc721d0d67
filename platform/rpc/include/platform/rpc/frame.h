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
// A RequestWithDescriptor frame is a Request that carries one open file
// descriptor besides its body: the descriptor travels as SCM_RIGHTS with the
// first bytes of the frame's header, and the server hands it to the call.
// Its body is a Request's body.
//
// FrameAssembler turns a byte stream into frames and refuses anything that is
// not a well-formed frame; the connection that sent it is then dropped. It
// shows each header to its receiver as soon as the header is whole, so a
// frame that the connection's state does not allow (a bind of megabytes, a
// request before the bind) is refused before any of its body is stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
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
// The largest Bind body a server takes (a bind is tens of bytes).
inline constexpr std::uint32_t kMaxBindBody = 256;

enum class FrameType : std::uint8_t {
  kBind = 1,
  kBindAck = 2,
  kRequest = 3,
  kResponse = 4,
  kPipeChunk = 5,
  kRequestWithDescriptor = 6,
};

// True for the frames that ask for a call.
constexpr bool IsRequest(FrameType type) {
  return type == FrameType::kRequest || type == FrameType::kRequestWithDescriptor;
}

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

// A whole frame whose body still lies where it was received; valid until the
// assembler that returned it is used again.
struct FrameView {
  FrameHeader header;
  const std::uint8_t* body = nullptr;
  Bytes CopyBody() const { return Bytes(body, body + header.length); }
};

// What a receiver does with a frame whose header has just arrived: take it,
// let its body pass without storing it (the receiver then answers the frame
// with a fault), or refuse the stream.
enum class Admission { kTake, kSkip, kRefuse };

// Incremental frame assembly. Received bytes are read where they lie and
// copied only when they end inside a frame, so a connection that receives
// whole frames holds no buffer between reads.
class FrameAssembler {
 public:
  enum class Step {
    kFrame,     // `out` holds a frame that was taken
    kSkipped,   // a skipped frame has passed; `out.header` names it
    kNeedMore,  // everything fed is used up or stored
    kBroken,    // malformed or refused; the stream stays broken
  };

  // Hands over bytes just received. They must stay valid until Next returns
  // kNeedMore or Keep is called.
  void Feed(const std::uint8_t* data, std::size_t n);
  // Stores what is left of the fed bytes, for a receiver that stops taking
  // frames before Next has used them up.
  void Keep();

  // The next frame. `admit(header)` is asked once per frame, as soon as its
  // header is whole and before any of its body is stored; it returns an
  // Admission.
  template <typename Admit>
  Step Next(Admit&& admit, FrameView& out) {
    for (;;) {
      if (const auto step = Advance(out)) return *step;
      Decide(admit(static_cast<const FrameHeader&>(header_)));
    }
  }

  bool broken() const { return broken_; }
  const std::string& error() const { return error_; }
  // Bytes received that do not yet form a frame (a header read counts).
  std::size_t pending() const;
  // True while a frame has begun and not ended.
  bool mid_frame() const { return pending() > 0; }
  // Bytes of memory held between reads.
  std::size_t capacity() const { return own_.capacity(); }
  // The header of the frame under way once it is whole, else null.
  const FrameHeader* current() const { return have_header_ ? &header_ : nullptr; }

 private:
  // The next step, or nullopt when the header just read awaits admission.
  std::optional<Step> Advance(FrameView& out);
  void Decide(Admission a);
  Step Fail(const std::string& why);
  // Drops the stored bytes already used.
  void Tidy();
  std::size_t own_left() const { return own_.size() - own_pos_; }
  std::size_t in_left() const { return in_size_ - in_pos_; }

  Bytes own_;  // bytes of an unfinished frame
  std::size_t own_pos_ = 0;
  const std::uint8_t* in_ = nullptr;  // bytes fed and not yet used
  std::size_t in_size_ = 0;
  std::size_t in_pos_ = 0;
  bool have_header_ = false;  // header_ is whole; its body follows
  FrameHeader header_;
  bool skipping_ = false;
  std::uint32_t skip_left_ = 0;  // body bytes of a skipped frame still to pass
  bool broken_ = false;
  std::string error_;
};

// Decoder that takes every well-formed frame: Feed any slices of the stream,
// then take complete frames.
class FrameDecoder {
 public:
  // Appends bytes. Returns false once the stream is malformed; it then stays so.
  bool Feed(const std::uint8_t* data, std::size_t n);
  // The next complete frame, if one is buffered.
  std::optional<Frame> Next();
  bool failed() const { return assembler_.broken(); }
  const std::string& error() const { return assembler_.error(); }
  // Bytes buffered that do not yet form a frame.
  std::size_t pending() const { return assembler_.pending(); }

 private:
  FrameAssembler assembler_;
  std::deque<Frame> frames_;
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
BindBody ParseBind(const std::uint8_t* body, std::size_t size);
// Parses the head of a Request body; `args` receives the offset of the arguments.
RequestHead ParseRequest(const Bytes& body, std::size_t& args);
RequestHead ParseRequest(const std::uint8_t* body, std::size_t size, std::size_t& args);

}  // namespace platform::rpc
