// What the run-time's tests share: client programs in their own process, and
// raw connections that send exactly the bytes a test writes.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/testing/child_process.h"
#include "platform/testing/temp_dir.h"
#include "platform/rpc/frame.h"

namespace rpctest {

using platform::rpc::Bytes;
using platform::rpc::FrameType;

// The tests' client and server program (test_peer) in a process of its own.
struct Peer : platform::testing::ChildProcess {
  explicit Peer(std::vector<std::string> args) : ChildProcess(NORVA_RPC_TEST_PEER, std::move(args)) {}
};

// A fixture with a run-time folder of its own in NORVA_RPC_DIR.
class RunFolderTest : public ::testing::Test {
 protected:
  void SetUp() override;
  std::string SocketPath(const std::string& endpoint) const { return dir_ + "/" + endpoint; }

  platform::testing::TempDir root_{"rpc"};
  std::string dir_;
};

// A frame as a client writes it; FrameClaiming's header claims a body length
// of `declared`.
Bytes FrameClaiming(FrameType type, const Bytes& body, std::uint32_t declared, std::uint32_t call_id = 1);
Bytes FrameBytes(FrameType type, const Bytes& body, std::uint32_t call_id = 1);
// A bind for a new association, and a request for a procedure of ITest
// carrying `args`.
Bytes BindFrame();
Bytes RequestFrame(std::uint32_t procnum, const Bytes& args = {}, std::uint32_t call_id = 1);
Bytes Concat(Bytes a, const Bytes& b);

// A connection to a Unix socket that waits at most 10 s for any read; -1
// when it cannot connect.
int ConnectRaw(const std::string& path);
// Sends every byte; false when the connection broke or stayed full for 10 s.
bool SendRaw(int fd, const Bytes& bytes);
// Reads the next frame; nullopt at the end of the stream or after 10 s.
std::optional<platform::rpc::Frame> ReadRaw(int fd);

// Resident memory of a process in kB, from /proc/<pid>/status.
long ResidentKb(pid_t pid);

}  // namespace rpctest
