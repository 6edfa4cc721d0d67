#include <gtest/gtest.h>

#include "platform/rpc/frame.h"

namespace {

using namespace platform::rpc;

Bytes FrameBytes(FrameType type, const Bytes& body, std::uint32_t call_id = 7) {
  const auto h = EncodeFrameHeader(type, static_cast<std::uint32_t>(body.size()), call_id);
  Bytes out(h.begin(), h.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(FrameTest, ReassemblesFramesFedInAnySlices) {
  Bytes stream = FrameBytes(FrameType::kRequest, {1, 2, 3}, 1);
  const Bytes second = FrameBytes(FrameType::kResponse, {}, 2);
  stream.insert(stream.end(), second.begin(), second.end());
  for (std::size_t slice : {std::size_t{1}, std::size_t{5}, std::size_t{16}, stream.size()}) {
    FrameDecoder d;
    std::vector<Frame> frames;
    for (std::size_t i = 0; i < stream.size(); i += slice) {
      ASSERT_TRUE(d.Feed(stream.data() + i, std::min(slice, stream.size() - i)));
      while (auto f = d.Next()) frames.push_back(std::move(*f));
    }
    ASSERT_EQ(frames.size(), 2u) << "slice " << slice;
    EXPECT_EQ(frames[0].header.type, FrameType::kRequest);
    EXPECT_EQ(frames[0].header.call_id, 1u);
    EXPECT_EQ(frames[0].body, (Bytes{1, 2, 3}));
    EXPECT_EQ(frames[1].header.type, FrameType::kResponse);
    EXPECT_TRUE(frames[1].body.empty());
    EXPECT_EQ(d.pending(), 0u);
  }
}

TEST(FrameTest, RefusesMalformedHeaders) {
  struct Case {
    const char* name;
    std::size_t at;
    std::uint8_t value;
  };
  const Case cases[] = {
      {"bad magic", 0, 'X'},
      {"unknown version", 4, 9},
      {"frame type 0", 5, 0},
      {"unknown frame type", 5, 6},
      {"flags set", 6, 1},
      {"oversized body", 11, 0x7F},
  };
  for (const auto& c : cases) {
    Bytes b = FrameBytes(FrameType::kRequest, {1});
    b[c.at] = c.value;
    FrameDecoder d;
    EXPECT_FALSE(d.Feed(b.data(), b.size())) << c.name;
    EXPECT_FALSE(d.Next()) << c.name;
    EXPECT_TRUE(d.failed()) << c.name;
    EXPECT_FALSE(d.error().empty()) << c.name;
    // Once failed, the decoder stays failed.
    const Bytes good = FrameBytes(FrameType::kRequest, {});
    EXPECT_FALSE(d.Feed(good.data(), good.size())) << c.name;
  }
}

TEST(FrameTest, TruncatedFrameStaysPending) {
  const Bytes b = FrameBytes(FrameType::kRequest, Bytes(100, 1));
  FrameDecoder d;
  ASSERT_TRUE(d.Feed(b.data(), b.size() - 1));
  EXPECT_FALSE(d.Next());
  EXPECT_EQ(d.pending(), b.size() - 1);
}

TEST(FrameTest, ParsesBindAndRequestBodies) {
  BindBody bind;
  bind.association = platform::Uuid::Create();
  bind.authn_level = 6;
  bind.authn_service = 10;
  Writer w;
  Encode(w, bind);
  const BindBody back = ParseBind(w.buf());
  EXPECT_EQ(back.association, bind.association);
  EXPECT_EQ(back.authn_level, 6u);
  EXPECT_EQ(back.authn_service, 10u);

  Bytes longer = w.buf();
  longer.push_back(0);
  EXPECT_THROW(ParseBind(longer), DecodeError);
  EXPECT_THROW(ParseBind(Bytes(5, 0)), DecodeError);

  Writer rw;
  Encode(rw, RequestHead{platform::Uuid::Create(), 3, 1, 88, {}});
  rw.PutU8(0xAB);
  std::size_t args = 0;
  const RequestHead head = ParseRequest(rw.buf(), args);
  EXPECT_EQ(head.major, 3);
  EXPECT_EQ(head.minor, 1);
  EXPECT_EQ(head.procnum, 88u);
  EXPECT_EQ(args, rw.buf().size() - 1);
  EXPECT_THROW(ParseRequest(Bytes(10, 0), args), DecodeError);
}

}  // namespace
