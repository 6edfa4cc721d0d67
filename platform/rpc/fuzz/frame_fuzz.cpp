// Feeds arbitrary bytes to the frame decoder and to the body parsers the
// server runs on what a client sends.
#include <cstddef>
#include <cstdint>

#include "platform/rpc/frame.h"
#include "../tests/test_interface.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace platform::rpc;
  FrameDecoder decoder;
  // Feed in two slices so reassembly is exercised as well.
  const std::size_t half = size / 2;
  decoder.Feed(data, half);
  decoder.Feed(data + half, size - half);
  while (auto frame = decoder.Next()) {
    try {
      if (frame->header.type == FrameType::kBind) {
        ParseBind(frame->body);
      } else if (frame->header.type == FrameType::kRequest) {
        std::size_t args = 0;
        ParseRequest(frame->body, args);
        Reader r(frame->body.data() + args, frame->body.size() - args);
        std::vector<rpctest::Row> rows;
        std::wstring text;
        Bytes bytes;
        Decode(r, text);
        Decode(r, bytes);
        Decode(r, rows);
      }
    } catch (const DecodeError&) {
    }
  }
  return 0;
}
