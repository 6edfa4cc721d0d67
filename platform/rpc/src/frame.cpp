#include "platform/rpc/frame.h"

namespace platform::rpc {

std::array<std::uint8_t, kFrameHeaderSize> EncodeFrameHeader(FrameType type, std::uint32_t length,
                                                             std::uint32_t call_id) {
  std::array<std::uint8_t, kFrameHeaderSize> h{};
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) h[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put32(0, kFrameMagic);
  h[4] = kProtocolVersion;
  h[5] = static_cast<std::uint8_t>(type);
  put32(8, length);
  put32(12, call_id);
  return h;
}

std::optional<FrameHeader> DecodeFrameHeader(const std::uint8_t* d, std::string* reason) {
  auto get32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(d[at]) | static_cast<std::uint32_t>(d[at + 1]) << 8 |
           static_cast<std::uint32_t>(d[at + 2]) << 16 | static_cast<std::uint32_t>(d[at + 3]) << 24;
  };
  auto fail = [&](const char* why) -> std::optional<FrameHeader> {
    if (reason) *reason = why;
    return std::nullopt;
  };
  if (get32(0) != kFrameMagic) return fail("bad magic");
  if (d[4] != kProtocolVersion) return fail("unknown protocol version");
  if (d[5] < static_cast<std::uint8_t>(FrameType::kBind) || d[5] > static_cast<std::uint8_t>(FrameType::kPipeChunk))
    return fail("unknown frame type");
  if (d[6] != 0 || d[7] != 0) return fail("unknown flags");
  FrameHeader h;
  h.type = static_cast<FrameType>(d[5]);
  h.length = get32(8);
  h.call_id = get32(12);
  if (h.length > kMaxFrameBody) return fail("frame too large");
  return h;
}

bool FrameDecoder::Feed(const std::uint8_t* data, std::size_t n) {
  if (failed_) return false;
  // Drop consumed bytes before growing the buffer.
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > 65536 && pos_ > buf_.size() / 2) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  }
  buf_.insert(buf_.end(), data, data + n);
  Check();
  return !failed_;
}

void FrameDecoder::Check() {
  if (pending() >= kFrameHeaderSize && !DecodeFrameHeader(buf_.data() + pos_, &error_)) failed_ = true;
}

std::optional<Frame> FrameDecoder::Next() {
  if (failed_ || pending() < kFrameHeaderSize) return std::nullopt;
  const auto h = DecodeFrameHeader(buf_.data() + pos_, &error_);
  if (!h) {
    failed_ = true;
    return std::nullopt;
  }
  if (pending() - kFrameHeaderSize < h->length) return std::nullopt;
  Frame f;
  f.header = *h;
  const auto begin = buf_.begin() + static_cast<std::ptrdiff_t>(pos_ + kFrameHeaderSize);
  f.body.assign(begin, begin + h->length);
  pos_ += kFrameHeaderSize + h->length;
  Check();
  return f;
}

BindBody ParseBind(const Bytes& body) {
  Reader r(body);
  BindBody b;
  Decode(r, b);
  r.ExpectEnd();
  return b;
}

RequestHead ParseRequest(const Bytes& body, std::size_t& args) {
  Reader r(body);
  RequestHead h;
  Decode(r, h);
  args = body.size() - r.remaining();
  return h;
}

}  // namespace platform::rpc
