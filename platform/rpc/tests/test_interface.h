// A small interface used by the run-time's tests, the peer program and the benchmark.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "platform/rpc/interface.h"

namespace rpctest {

namespace rpc = platform::rpc;

struct Row {
  std::int32_t first = -1;
  std::int32_t second = -1;
  std::wstring text;
  std::int64_t size = 0;
  std::string narrow;
  static constexpr auto kFields =
      std::make_tuple(&Row::first, &Row::second, &Row::text, &Row::size, &Row::narrow);
  friend bool operator==(const Row&, const Row&) = default;
};

struct ITest {
  static constexpr platform::Uuid kId{0x6a1c5b7e, 0x2f0d, 0x4c3b, {0x9e, 0x41, 0x10, 0x22, 0x33, 0x44, 0x55, 0x66}};
  static constexpr std::uint16_t kMajor = 2;
  static constexpr std::uint16_t kMinor = 1;
  static constexpr std::uint32_t kProcedureCount = 13;

  using Nop = rpc::Procedure<ITest, 0, void>;
  using Add = rpc::Procedure<ITest, 1, std::int32_t, rpc::In<std::int32_t, std::int32_t>, rpc::Out<std::int64_t>>;
  using Echo = rpc::Procedure<ITest, 2, std::int16_t, rpc::In<std::wstring, rpc::Bytes, std::vector<Row>>,
                              rpc::Out<std::wstring, rpc::Bytes, std::vector<Row>>>;
  using Open = rpc::Procedure<ITest, 3, std::int16_t, rpc::In<std::int32_t>, rpc::Out<rpc::ContextHandle>>;
  using Read = rpc::Procedure<ITest, 4, std::int32_t, rpc::In<rpc::ContextHandle>>;
  using Close = rpc::Procedure<ITest, 5, std::int16_t, rpc::In<rpc::ContextHandle>, rpc::Out<rpc::ContextHandle>>;
  // Reports the caller as the procedure sees it while impersonating.
  using WhoAmI = rpc::Procedure<ITest, 6, std::int32_t, rpc::In<>, rpc::Out<std::uint32_t, std::uint32_t, std::uint32_t>>;
  // Waits for the given number of milliseconds.
  using Sleep = rpc::Procedure<ITest, 7, void, rpc::In<std::uint32_t>>;
  // Procedure 8 is declared but not served.
  using Missing = rpc::Procedure<ITest, 8, void>;
  // Streams the ids 1..count in chunks of at most `chunk`, then closes the pipe.
  using Ids = rpc::Procedure<ITest, 9, std::int16_t, rpc::In<std::uint32_t, std::uint32_t>,
                             rpc::Out<rpc::Pipe<std::uint64_t>>>;
  // Hands back the context with a new value (mode 0), the same context after
  // releasing it (mode 1), or the context unchanged (mode 2).
  using Replace = rpc::Procedure<ITest, 10, std::int16_t, rpc::In<rpc::ContextHandle, std::int32_t, std::int32_t>,
                                 rpc::Out<rpc::ContextHandle>>;
  // The first bytes readable from the descriptor the call carried, and 0;
  // -1 when it carried none. With `keep` the procedure does not take it.
  using Describe = rpc::Procedure<ITest, 11, std::int32_t, rpc::In<std::int32_t>, rpc::Out<rpc::Bytes>>;
  // Answers at once, its reply held back for the given milliseconds (DelayReply).
  using Delayed = rpc::Procedure<ITest, 12, void, rpc::In<std::uint32_t>>;
};

// Same UUID, another major version.
struct ITestV3 {
  static constexpr platform::Uuid kId = ITest::kId;
  static constexpr std::uint16_t kMajor = 3;
  static constexpr std::uint16_t kMinor = 0;
  static constexpr std::uint32_t kProcedureCount = 1;
  using Nop = rpc::Procedure<ITestV3, 0, void>;
};

// Same version, a newer minor than the server knows.
struct ITestNewer {
  static constexpr platform::Uuid kId = ITest::kId;
  static constexpr std::uint16_t kMajor = 2;
  static constexpr std::uint16_t kMinor = 2;
  static constexpr std::uint32_t kProcedureCount = 20;
  using Nop = rpc::Procedure<ITestNewer, 0, void>;
  using Beyond = rpc::Procedure<ITestNewer, 19, void>;
};

// The server side of ITest::Ids.
inline std::int16_t PushIds(std::uint32_t count, std::uint32_t chunk, const rpc::PipeWriter<std::uint64_t>& pipe) {
  std::vector<std::uint64_t> ids;
  for (std::uint32_t i = 1; i <= count; ++i) {
    ids.push_back(i);
    if (ids.size() == chunk) {
      pipe.Push(ids);
      ids.clear();
    }
  }
  if (!ids.empty()) pipe.Push(ids);
  pipe.Push(nullptr, 0);
  return std::int16_t{0};
}

}  // namespace rpctest
