// Feeds arbitrary bytes, cut into arbitrary reads, to a server connection's
// state machine: frame assembly with the admission rules the server applies
// (bind first, requests up to a limit and a share of memory, partial frames),
// the bind and request parsers, and the argument decoders. Checks on the way
// that nothing is taken that the connection's state does not allow and that
// the memory held never exceeds the frame under way and one read.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "../src/inbound.h"
#include "../tests/test_interface.h"
#include "platform/rpc/frame.h"

namespace {

using namespace platform::rpc;

void Check(bool ok) {
  if (!ok) std::abort();
}

void DecodeArguments(const FrameView& frame) {
  std::size_t args = 0;
  ParseRequest(frame.body, frame.header.length, args);
  Reader r(frame.body + args, frame.header.length - args);
  std::vector<rpctest::Row> rows;
  std::wstring text;
  Bytes bytes;
  Decode(r, text);
  Decode(r, bytes);
  Decode(r, rows);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  // The first bytes choose the limits and how the stream is cut into reads.
  const std::uint32_t max_request = 64u + data[0] * 1024u;
  const std::uint64_t share = std::uint64_t{data[1]} * 4096u;
  const std::uint8_t cut = data[2] | 1;
  data += 3;
  size -= 3;

  FrameAssembler in;
  bool bound = false;
  std::uint64_t receiving = 0;  // share held by the request under way
  std::uint32_t held = 0;
  platform::Status skip_status = 0;
  auto admit = [&](const FrameHeader& h) {
    return AdmitInbound(
        h, bound, max_request,
        [&](std::uint32_t bytes) {
          if (receiving + bytes > share) return platform::status::kOutOfMemory;
          receiving += bytes;
          held = bytes;
          return platform::status::kSuccess;
        },
        skip_status);
  };

  std::size_t at = 0;
  std::size_t read = 0;
  bool open = true;
  while (open && at < size) {
    const std::size_t slice = std::min<std::size_t>(size - at, 1 + (cut * (read + 7) * 131) % 4096);
    ++read;
    in.Feed(data + at, slice);
    at += slice;
    FrameView frame;
    for (bool more = true; more && open;) {
      switch (in.Next(admit, frame)) {
        case FrameAssembler::Step::kFrame:
          receiving -= held;
          held = 0;
          if (frame.header.type == FrameType::kBind) {
            Check(frame.header.length <= kMaxBindBody);
            try {
              const BindBody bind = ParseBind(frame.body, frame.header.length);
              bound = bind.version == kProtocolVersion && !bind.association.IsNil();
              open = bound;  // a failed bind ends the connection
            } catch (const DecodeError&) {
              open = false;
            }
          } else {
            Check(bound && IsRequest(frame.header.type) && frame.header.length <= max_request);
            try {
              DecodeArguments(frame);
            } catch (const DecodeError&) {
              // The call fails with bad stub data; the connection stays.
            }
          }
          break;
        case FrameAssembler::Step::kSkipped:
          Check(bound && IsRequest(frame.header.type));
          Check(frame.header.length > max_request ? skip_status == platform::status::kRpcOutOfResources
                                                  : skip_status == platform::status::kOutOfMemory);
          break;
        case FrameAssembler::Step::kNeedMore:
          // Stored: at most the frame under way and what one read brought.
          Check(in.capacity() <= std::max<std::size_t>(max_request, kMaxBindBody) + slice + 4096);
          more = false;
          break;
        case FrameAssembler::Step::kBroken:
          Check(in.pending() == 0);
          open = false;
          break;
      }
    }
  }
  return 0;
}
