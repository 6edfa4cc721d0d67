// What the tray asks the main service: the real-time protection level, the
// tasks of a type, the product and the system information. Each query is
// true on success; a failure (no service, a failed call, a refused or
// undecodable answer) is logged and answered false.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "tarsk/datastruct/product_info.h"
#include "tarsk/datastruct/task_info.h"

namespace Tarsk {
class BLProxyForController;
}

namespace Tarsk::TRAYAPP {

class ProductDataSource {
 public:
  virtual ~ProductDataSource() = default;
  virtual bool getRtpState(std::int32_t& level) = 0;
  virtual bool getTaskListByType(std::int32_t type, TaskInfoList& list) = 0;
  virtual bool getDataFromBL(BL::ProductInfo& info) = 0;
  virtual bool getDataFromBL(BL::HostSystemInfo& info) = 0;
};

// The one service client of the process, made and bound on first use and
// made again after a call failed (the service may have restarted).
class BLProxyCtrlFactory {
 public:
  static BLProxyCtrlFactory& Instance();
  // The client; null when it cannot be made now.
  std::shared_ptr<BLProxyForController> Get();
  // Drops `client` after a failed call, so the next use binds anew.
  void Drop(const std::shared_ptr<BLProxyForController>& client);

 private:
  std::mutex mu_;
  std::shared_ptr<BLProxyForController> client_;
};

// The queries over the process's service client.
class GetterOfDataFromController : public ProductDataSource {
 public:
  bool getRtpState(std::int32_t& level) override;
  bool getTaskListByType(std::int32_t type, TaskInfoList& list) override;
  bool getDataFromBL(BL::ProductInfo& info) override;
  bool getDataFromBL(BL::HostSystemInfo& info) override;
};

}  // namespace Tarsk::TRAYAPP
