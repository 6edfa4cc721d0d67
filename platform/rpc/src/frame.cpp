/*
 * Turns a byte stream into frames: a fixed header with little-endian numbers, then a body whose
 * length the header gives. The assembler reads the caller's bytes in place and copies into its own
 * buffer only what must outlast a feed. Advance goes one step at a time: header, then a verdict
 * through Decide, then the body, taken or skipped. A bad or refused header ends the stream,
 * because the next frame's start can no longer be trusted. The decoder on top takes every frame
 * and queues copies.
 */
#include "platform/rpc/frame.h"

#include <algorithm>

namespace platform::rpc {

// Bytes 6 and 7 stay zero from the initialiser, and DecodeFrameHeader refuses anything else there.
// A length of 300 (0x12C) is written as 2C 01 00 00 at bytes 8 to 11.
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

// The caller must supply kFrameHeaderSize readable bytes, as no size is checked here; `reason` may
// be null.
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
  if (d[5] < static_cast<std::uint8_t>(FrameType::kBind) ||
      d[5] > static_cast<std::uint8_t>(FrameType::kRequestWithDescriptor))
    return fail("unknown frame type");
  if (d[6] != 0 || d[7] != 0) return fail("unknown flags");
  FrameHeader h;
  h.type = static_cast<FrameType>(d[5]);
  h.length = get32(8);
  h.call_id = get32(12);
  // Checked before the length is used, since Keep reserves that much memory.
  if (h.length > kMaxFrameBody) return fail("frame too large");
  return h;
}

namespace {
// Capacity an assembler keeps between frames; anything larger is given back
// once the frame that needed it has been used.
constexpr std::size_t kKeptCapacity = 4096;
}  // namespace

// The bytes are borrowed, so they must stay valid until they are used or kept. Keep runs first
// because the leftovers of the previous feed would be lost once `in_` moves on.
void FrameAssembler::Feed(const std::uint8_t* data, std::size_t n) {
  if (broken_ || n == 0) return;
  Keep();
  in_ = data;
  in_size_ = n;
  in_pos_ = 0;
  // Behind stored bytes, new ones are stored too, so the stream stays in order.
  if (own_left() > 0) Keep();
}

void FrameAssembler::Keep() {
  if (in_left() == 0) return;
  Tidy();
  const std::size_t incoming = in_left();
  const std::size_t needed = own_.size() + incoming;
  if (needed > own_.capacity()) {
    // The body of a frame that was taken gets its whole size at once (the
    // receiver granted it): growing by steps would hold the old block beside
    // the new one at each, up to half as much again. Anything else grows
    // by doubling.
    std::size_t target = std::max(needed, own_.capacity() * 2);
    // With 1000 bytes arrived of a 10000-byte body and an empty buffer, this reserves 10000.
    // `needed` can exceed the length when bytes of later frames follow the body.
    if (have_header_ && !skipping_) target = std::max(needed, std::size_t{header_.length});
    own_.reserve(target);
  }
  own_.insert(own_.end(), in_ + in_pos_, in_ + in_size_);
  in_pos_ = in_size_;
}

// Drops the used front of the buffer. This frees or moves the stored bytes, so a view into them is
// invalid afterwards.
void FrameAssembler::Tidy() {
  if (own_pos_ == 0) return;
  if (own_pos_ == own_.size()) {
    own_.clear();
    own_pos_ = 0;
    if (own_.capacity() > kKeptCapacity) Bytes().swap(own_);
  } else {
    own_.erase(own_.begin(), own_.begin() + static_cast<std::ptrdiff_t>(own_pos_));
    own_pos_ = 0;
  }
}

// Counts a header already read whose body is unfinished, but not the bytes a skip has dropped.
std::size_t FrameAssembler::pending() const {
  return (have_header_ ? kFrameHeaderSize : 0) + own_left() + in_left();
}

// No value means a header was just read, and Decide must act on it before the next call. The body
// in `out` points into the buffer or the caller's bytes, so use it before the next Advance or
// Feed.
std::optional<FrameAssembler::Step> FrameAssembler::Advance(FrameView& out) {
  if (broken_) return Step::kBroken;
  if (own_left() == 0) Tidy();  // a frame handed out earlier is done with
  // Unused bytes are either stored or still where they were fed, never both.
  const bool own = own_left() > 0;
  const std::uint8_t* p = own ? own_.data() + own_pos_ : in_ + in_pos_;
  const std::size_t avail = own ? own_left() : in_left();
  auto consume = [&](std::size_t n) { (own ? own_pos_ : in_pos_) += n; };
  if (!have_header_) {
    if (avail < kFrameHeaderSize) {
      Keep();
      return Step::kNeedMore;
    }
    std::string why;
    const auto h = DecodeFrameHeader(p, &why);
    if (!h) return Fail(why);
    header_ = *h;
    have_header_ = true;
    consume(kFrameHeaderSize);
    return std::nullopt;
  }
  if (skipping_) {
    // Skipped bytes are never stored, so a refused body costs no memory. With 70000 to skip and
    // 30000 fed at a time, 40000, 10000 and then 0 are left, and the last 20000 bytes belong to
    // what follows.
    const std::size_t n = std::min<std::size_t>(skip_left_, avail);
    consume(n);
    skip_left_ -= static_cast<std::uint32_t>(n);
    if (skip_left_ > 0) return Step::kNeedMore;
    skipping_ = false;
    have_header_ = false;
    out = FrameView{header_, nullptr};
    return Step::kSkipped;
  }
  // An empty body is complete at once, even with no bytes at hand.
  if (avail >= header_.length) {
    out = FrameView{header_, p};
    consume(header_.length);
    have_header_ = false;
    return Step::kFrame;
  }
  Keep();
  return Step::kNeedMore;
}

// A taken frame needs no change of state: Advance goes on to its body.
void FrameAssembler::Decide(Admission a) {
  if (a == Admission::kRefuse) {
    Fail("frame not allowed here");
  } else if (a == Admission::kSkip) {
    skipping_ = true;
    skip_left_ = header_.length;
  }
}

FrameAssembler::Step FrameAssembler::Fail(const std::string& why) {
  broken_ = true;
  error_ = why;
  have_header_ = skipping_ = false;
  in_ = nullptr;
  in_size_ = in_pos_ = 0;
  // Swapping with an empty buffer frees the memory, which clear() would not.
  Bytes().swap(own_);
  own_pos_ = 0;
  return Step::kBroken;
}

bool FrameDecoder::Feed(const std::uint8_t* data, std::size_t n) {
  assembler_.Feed(data, n);
  FrameView view;
  while (assembler_.Next([](const FrameHeader&) { return Admission::kTake; }, view) ==
         FrameAssembler::Step::kFrame) {
    // The view only borrows its body, so it is copied before the next step.
    frames_.push_back(Frame{view.header, view.CopyBody()});
  }
  return !assembler_.broken();
}

std::optional<Frame> FrameDecoder::Next() {
  if (failed() || frames_.empty()) return std::nullopt;
  Frame f = std::move(frames_.front());
  frames_.pop_front();
  return f;
}

BindBody ParseBind(const Bytes& body) { return ParseBind(body.data(), body.size()); }

BindBody ParseBind(const std::uint8_t* body, std::size_t size) {
  Reader r(body, size);
  BindBody b;
  Decode(r, b);
  // A bind must fill its body exactly; ParseRequest has no such check, as the arguments follow its
  // head.
  r.ExpectEnd();
  return b;
}

RequestHead ParseRequest(const Bytes& body, std::size_t& args) { return ParseRequest(body.data(), body.size(), args); }

RequestHead ParseRequest(const std::uint8_t* body, std::size_t size, std::size_t& args) {
  Reader r(body, size);
  RequestHead h;
  Decode(r, h);
  // The offset where the arguments start: 100 bytes with 60 unread gives 40.
  args = size - r.remaining();
  return h;
}

}  // namespace platform::rpc
