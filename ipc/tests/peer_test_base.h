// A test fixture that runs the interface peer in its own process on a
// private runtime folder and binds to it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/testing/child_process.h"
#include "platform/testing/temp_dir.h"
#include "platform/rpc/interface.h"
#include "platform/text.h"

namespace ipctest {

class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("NORVA_RPC_DIR", root_.str().c_str(), 1);
    endpoint_ = L"norva_ipc_test_" + std::to_wstring(::getpid());
  }
  void TearDown() override {
    if (binding_) platform::rpc::BindingFree(binding_);
    peer_.reset();
  }

  // Starts "peer serve" and binds to it.
  void StartPeer() {
    peer_ = std::make_unique<platform::testing::ChildProcess>(
        NORVA_IPC_TEST_PEER, std::vector<std::string>{"serve", platform::text::ToUtf8(endpoint_)});
    ASSERT_GT(peer_->pid(), 0);
    ASSERT_EQ(peer_->Line(), "listening");
    const std::wstring text = L"ncalrpc:[" + endpoint_ + L"]";
    ASSERT_EQ(platform::rpc::BindingFromStringBinding(text.c_str(), binding_), 0);
  }

  // The status a call fails with, or 0.
  template <typename Proc, typename... Args>
  platform::Status FailureOf(Args&&... args) {
    try {
      platform::rpc::Call<Proc>(binding_, std::forward<Args>(args)...);
      return 0;
    } catch (const platform::rpc::Exception& e) {
      return e.status();
    }
  }

  platform::testing::TempDir root_{"ipc"};
  std::wstring endpoint_;
  std::unique_ptr<platform::testing::ChildProcess> peer_;
  platform::rpc::BindingHandle binding_ = nullptr;
};

}  // namespace ipctest
