/*
 * Tests how a byte stream is cut into frames and how bind and request bodies are parsed.
 * FrameDecoder is fed whole, sliced and damaged streams; FrameAssembler is driven through
 * Receiver, which decides from each header whether to take, skip or refuse the body and records
 * what it saw. The memory checks matter as much as the frames: a body that is not wanted must not
 * be stored, and whole frames must not be copied into the assembler.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/rpc/frame.h"
#include "test_support.h"

namespace {

using namespace platform::rpc;
using rpctest::FrameBytes;
using rpctest::FrameClaiming;

TEST(FrameTest, ReassemblesFramesFedInAnySlices) {
  Bytes stream = FrameBytes(FrameType::kRequest, {1, 2, 3}, 1);
  const Bytes second = FrameBytes(FrameType::kResponse, {}, 2);
  stream.insert(stream.end(), second.begin(), second.end());
  // Single bytes cut the header at each place it can be cut; the last size hands over both frames
  // in one call.
  for (std::size_t slice : {std::size_t{1}, std::size_t{5}, std::size_t{16}, stream.size()}) {
    FrameDecoder d;
    std::vector<Frame> frames;
    for (std::size_t i = 0; i < stream.size(); i += slice) {
      // The last slice may be shorter, so its length is held to what is left.
      ASSERT_TRUE(d.Feed(stream.data() + i, std::min(slice, stream.size() - i)));
      while (auto f = d.Next()) frames.push_back(std::move(*f));
    }
    ASSERT_EQ(frames.size(), 2u) << "slice " << slice;
    EXPECT_EQ(frames[0].header.type, FrameType::kRequest);
    EXPECT_EQ(frames[0].header.call_id, 1u);
    EXPECT_EQ(frames[0].body, (Bytes{1, 2, 3}));
    EXPECT_EQ(frames[1].header.type, FrameType::kResponse);
    // A frame without a body is still delivered once its header is whole.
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
  // Each row overwrites one byte of a good frame, at offset `at`, so that byte alone is the cause
  // of the refusal.
  const Case cases[] = {
      {"bad magic", 0, 'X'},        {"unknown version", 4, 9}, {"frame type 0", 5, 0},
      {"unknown frame type", 5, 7}, {"flags set", 6, 1},       {"oversized body", 11, 0x7F},
  };
  for (const auto& c : cases) {
    Bytes b = FrameBytes(FrameType::kRequest, {1});
    b[c.at] = c.value;
    FrameDecoder d;
    // The fault shows as soon as the bytes are fed, without a call to Next.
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
  // All but the last byte is no error: the decoder keeps what it has and waits for the rest.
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
  // A bind body has a fixed extent, so one byte too many is refused just as a short one is.
  EXPECT_THROW(ParseBind(longer), DecodeError);
  EXPECT_THROW(ParseBind(Bytes(5, 0)), DecodeError);

  Writer rw;
  Encode(rw, RequestHead{platform::Uuid::Create(), 3, 1, 88, {}});
  // Stands for the arguments, which follow the head directly.
  rw.PutU8(0xAB);
  std::size_t args = 0;
  const RequestHead head = ParseRequest(rw.buf(), args);
  EXPECT_EQ(head.major, 3);
  EXPECT_EQ(head.minor, 1);
  EXPECT_EQ(head.procnum, 88u);
  // `args` is the offset where the arguments begin: with one byte of them, the size less one.
  EXPECT_EQ(args, rw.buf().size() - 1);
  EXPECT_THROW(ParseRequest(Bytes(10, 0), args), DecodeError);
}

// What a receiver with limits sees: every header before any of its body.
struct Receiver {
  FrameAssembler in;
  // Filled inside the admission callback, so it shows how often and in what order the assembler
  // asked.
  std::vector<FrameHeader> asked;
  std::vector<Frame> taken;
  std::vector<FrameHeader> skipped;
  std::size_t most_held = 0;  // the largest capacity seen between slices

  // Takes bodies up to `take_up_to`, lets larger ones pass up to `skip_up_to`.
  FrameAssembler::Step Feed(const Bytes& bytes, std::size_t slice, std::uint32_t take_up_to,
                            std::uint32_t skip_up_to) {
    FrameAssembler::Step last = FrameAssembler::Step::kNeedMore;
    for (std::size_t at = 0; at < bytes.size(); at += slice) {
      in.Feed(bytes.data() + at, std::min(slice, bytes.size() - at));
      FrameView view;
      // One slice can complete several frames, so Next is called until it needs more bytes or the
      // stream is broken.
      for (;;) {
        last = in.Next(
            [&](const FrameHeader& h) {
              asked.push_back(h);
              if (h.length <= take_up_to) return Admission::kTake;
              // With limits 64 and 1 MiB, a body of 20 bytes is taken and one of 1 MiB skipped;
              // with 64 and 64 the large one is refused.
              return h.length <= skip_up_to ? Admission::kSkip : Admission::kRefuse;
            },
            view);
        if (last == FrameAssembler::Step::kFrame) {
          // The view is reused by the next call and only refers to the body, so the body is copied
          // out now.
          taken.push_back(Frame{view.header, view.CopyBody()});
        } else if (last == FrameAssembler::Step::kSkipped) {
          skipped.push_back(view.header);
        } else {
          break;
        }
      }
      // Measured after the slice is used up, so it counts what the assembler keeps while it waits
      // for more.
      most_held = std::max(most_held, in.capacity());
      if (last == FrameAssembler::Step::kBroken) break;
    }
    return last;
  }
};

TEST(FrameTest, AssemblerAsksBeforeItStoresABody) {
  const Bytes small = FrameBytes(FrameType::kBind, Bytes(20, 1), 3);
  const Bytes big = FrameBytes(FrameType::kRequest, Bytes(1 << 20, 2), 4);
  // The large frame lies between two small ones, so the third shows whether the stream is still in
  // step after it.
  const Bytes stream = rpctest::Concat(rpctest::Concat(small, big), small);
  struct Case {
    const char* name;
    std::uint32_t take_up_to;
    std::uint32_t skip_up_to;
    std::size_t taken;
    std::size_t skipped;
    bool broken;
    std::size_t most_held;  // memory held between slices, at most
  };
  // The bounds leave two slices of 4096 bytes as slack. Only the row that takes the large body may
  // hold its 1 MiB; a skipped one has to pass through without being collected.
  const Case cases[] = {
      {"all taken", 1 << 20, 1 << 20, 3, 0, false, (1 << 20) + 8192},
      {"large one skipped", 64, 1 << 20, 2, 1, false, 8192},
      {"large one refused", 64, 64, 1, 0, true, 8192},
  };
  for (const auto& c : cases) {
    Receiver r;
    const auto last = r.Feed(stream, 4096, c.take_up_to, c.skip_up_to);
    EXPECT_EQ(last == FrameAssembler::Step::kBroken, c.broken) << c.name;
    EXPECT_EQ(r.taken.size(), c.taken) << c.name;
    EXPECT_EQ(r.skipped.size(), c.skipped) << c.name;
    EXPECT_LE(r.most_held, c.most_held) << c.name;
    // Each frame is asked about once, in order, and never after a refusal.
    ASSERT_EQ(r.asked.size(), c.broken ? 2u : 3u) << c.name;
    EXPECT_EQ(r.asked[1].call_id, 4u) << c.name;
    EXPECT_EQ(r.asked[1].length, 1u << 20) << c.name;
    // Only a row with a skipped frame has an entry to look at below.
    if (!c.skipped) continue;
    EXPECT_EQ(r.skipped[0].call_id, 4u) << c.name;
    EXPECT_EQ(r.taken.back().body, Bytes(20, 1)) << c.name << ": the frame after a skipped one";
  }
}

TEST(FrameTest, AssemblerRefusesAHugeHeaderWithoutWaitingForItsBody) {
  // A header that claims the largest body, refused by a receiver that takes
  // tens of bytes, breaks the stream as soon as the header is whole.
  const Bytes head = FrameClaiming(FrameType::kBind, {}, kMaxFrameBody);
  Receiver r;
  EXPECT_EQ(r.Feed(head, 5, 256, 256), FrameAssembler::Step::kBroken);
  // The header arrives in pieces of 5 bytes, yet the question is put once, when it is complete.
  EXPECT_EQ(r.asked.size(), 1u);
  EXPECT_TRUE(r.in.broken());
  // The bytes of the refused header are given up as well.
  EXPECT_EQ(r.in.pending(), 0u);
}

TEST(FrameTest, AssemblerHoldsNothingBetweenWholeFrames) {
  // Frames that arrive whole are read where they lie; only a frame cut by
  // the end of a read is copied, and given back once used.
  Bytes stream;
  for (int i = 0; i < 50; ++i) stream = rpctest::Concat(stream, FrameBytes(FrameType::kRequest, Bytes(100, 7)));
  Receiver whole;
  // The whole stream is one slice, so no frame is cut and the assembler needs no memory of its
  // own.
  whole.Feed(stream, stream.size(), 1 << 20, 1 << 20);
  EXPECT_EQ(whole.taken.size(), 50u);
  EXPECT_EQ(whole.most_held, 0u);
  Receiver cut;
  // Slices of 1000 bytes end inside frames, so the cut ones have to be joined from two slices.
  cut.Feed(stream, 1000, 1 << 20, 1 << 20);
  EXPECT_EQ(cut.taken.size(), 50u);
  EXPECT_EQ(cut.in.pending(), 0u);
  // The last body is checked because a slip in an earlier join would shift all that follows it.
  EXPECT_EQ(cut.taken[49].body, Bytes(100, 7));
}

}  // namespace
