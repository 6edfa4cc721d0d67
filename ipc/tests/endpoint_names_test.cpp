// The sockets the product makes in the run-time folder, against the longest
// name that folder is given room for (platform/rpc/endpoint_name.h), which
// ./run.sh and the README turn into the longest path a checkout may have.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "ipc/script_check.h"
#include "ipc/wp_interfaces.h"
#include "platform/com.h"
#include "platform/fsfilter/port.h"
#include "platform/io/socket.h"
#include "platform/rpc/endpoint_name.h"
#include "platform/rpc/runtime.h"
#include "platform/testing/temp_dir.h"
#include "platform/text.h"

namespace {

namespace rpc = platform::rpc;
namespace fs = std::filesystem;

// A folder below `base` whose path has exactly `length` bytes.
fs::path FolderOfLength(const fs::path& base, std::size_t length) {
  fs::path folder = base;
  while (length - folder.string().size() > 101) folder /= std::string(100, 'd');
  folder /= std::string(length - folder.string().size() - 1, 'e');
  fs::create_directories(folder);
  EXPECT_EQ(folder.string().size(), length);
  return folder;
}

// Every endpoint served from a socket file of the run-time folder, named as
// it is at the largest pid and the largest serial: the main service, a
// worker, the dispatcher, a script checker, the two local servers of the
// object layer and the on-access filter's port. Each fits the stated longest
// name, which is no longer than the longest of them; each is served in a
// run-time folder of the longest path the limit leaves, with its lock file
// beside it (whose path is longer, and no socket's), and is reached there.
// A folder one byte longer holds the longest name no more.
TEST(RunTimeFolderNames, EverySocketFitsTheStatedLongestName) {
  const std::string port = fs::path(platform::fsfilter::PortPath()).filename().string();
  const std::vector<std::wstring> names = {
      Tarsk::Rpc::kServiceEndpoint,
      Tarsk::Rpc::WorkerEndpoint(rpc::kLargestPid),
      Tarsk::Rpc::kScriptDispatcherEndpoint,
      Tarsk::Rpc::ScriptCheckerEndpoint(rpc::kLargestPid, Tarsk::Rpc::kMaxScriptCheckerSerial),
      platform::com::ServerEndpoint(L"/usr/lib/norva/norvascd"),
      platform::com::ServerEndpoint(L"/usr/lib/norva/norvamgr"),
      platform::text::FromUtf8(port),
  };
  std::size_t longest = 0;
  std::wstring longest_name;
  for (const std::wstring& name : names) {
    EXPECT_LE(name.size(), rpc::kLongestFolderEndpointName) << platform::text::ToUtf8(name);
    if (name.size() > longest) longest_name = name;
    longest = std::max(longest, name.size());
  }
  EXPECT_EQ(longest, rpc::kLongestFolderEndpointName) << "the stated limit is longer than any name";

  platform::testing::TempDir dir("names");
  const fs::path folder = FolderOfLength(dir.path(), rpc::kSocketPathMax - 1 - rpc::kLongestFolderEndpointName);
  ::setenv("NORVA_RPC_DIR", folder.c_str(), 1);
  for (const std::wstring& name : names) {
    SCOPED_TRACE(platform::text::ToUtf8(name));
    rpc::Server server;
    ASSERT_EQ(server.UseEndpoint(name), 0);
    ASSERT_EQ(server.Listen(1), 0);
    std::string path;
    ASSERT_EQ(rpc::EndpointPath(name, path), 0);
    EXPECT_EQ(platform::io::ProbeSocketPath(path, SOCK_STREAM), platform::io::SocketPathState::kLive);
    EXPECT_TRUE(fs::is_regular_file(path + ".lock"));
  }

  const fs::path longer = FolderOfLength(dir.path(), rpc::kSocketPathMax - rpc::kLongestFolderEndpointName);
  ::setenv("NORVA_RPC_DIR", longer.c_str(), 1);
  rpc::Server server;
  EXPECT_EQ(server.UseEndpoint(longest_name), platform::status::kRpcInvalidEndpointFormat);
  EXPECT_EQ(server.UseEndpoint(longest_name.substr(1)), 0);
  ::unsetenv("NORVA_RPC_DIR");
}

}  // namespace
