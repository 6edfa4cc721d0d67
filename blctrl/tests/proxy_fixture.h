// Runs the stand-in main service (fake_service.cpp) in its own process on a
// private run-time folder, and a client bound to it.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/testing/child_process.h"
#include "platform/testing/temp_dir.h"
#include "tarsk/blctrl/blproxy.h"

namespace blctrltest {

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Open to other users, for the tests that run a client as one.
    ::chmod(root_.str().c_str(), 0755);
    run_ = root_.File("run");
    std::filesystem::create_directory(run_);
    ::chmod(run_.c_str(), 0755);
    ::setenv("NORVA_RPC_DIR", run_.c_str(), 1);
  }
  void TearDown() override {
    proxy_.reset();
    StopService();
  }

  void StartService() {
    service_ = std::make_unique<platform::testing::ChildProcess>(NORVA_BLCTRL_TEST_SERVICE, std::vector<std::string>{});
    ASSERT_GT(service_->pid(), 0);
    ASSERT_EQ(service_->Line(), "listening");
  }
  void StopService() {
    if (!service_) return;
    service_->Kill();
    service_->Wait();
    service_.reset();
  }
  // "registered=N unregistered=N rundowns=N controllers=N"
  std::string Stats() {
    service_->WriteLine("stats");
    return service_->Line();
  }
  // A client that speaks as the service demands.
  Tarsk::BLProxyForController& Proxy() {
    if (!proxy_) {
      proxy_ = std::make_unique<Tarsk::BLProxyForController>();
      proxy_->CheckedCall();
    }
    return *proxy_;
  }

  platform::testing::TempDir root_{"blctrl"};
  std::string run_;
  std::unique_ptr<platform::testing::ChildProcess> service_;
  std::unique_ptr<Tarsk::BLProxyForController> proxy_;
};

}  // namespace blctrltest
