/*
 * Asks the service for the tray's data through one client shared by the whole process. The factory
 * builds the client when it is first needed, and WithClient runs each query on it. A query that
 * throws drops the client, so the next one builds a new one, while a non-zero status normally just
 * gives false and keeps it. The getters turn both kinds of failure into false, so callers need no
 * exception handling for them.
 */
#include "trayapp/product_data.h"

#include <exception>
#include <vector>

#include "tool/error.h"
#include "tarsk/blctrl/blproxy.h"
#include "trayapp/logger.h"

NORVA_DEFINE_COMPONENT_LOGGER(trayapp)

namespace Tarsk::TRAYAPP {

namespace {

// A record from the service's answer; false when it does not decode.
template <typename Record>
bool Decode(std::vector<std::uint8_t>& bytes, Record& record) {
  return DecodeRpcBlob(static_cast<std::uint32_t>(bytes.size()), bytes.empty() ? nullptr : bytes.data(), record) == 0;
}

// Runs `call` on the client; a failed call drops the client. False when there
// is no client or the call failed.
template <typename Call>
bool WithClient(const char* where, Call&& call) {
  BLProxyCtrlFactory& factory = BLProxyCtrlFactory::Instance();
  // This reference keeps the client alive through the call, even if another thread drops it from
  // the factory meanwhile.
  const std::shared_ptr<BLProxyForController> client = factory.Get();
  if (!client) {
    NORVA_LOG(GetLogger_trayapp(), 200, where, "bl is unavailable");
    return false;
  }
  try {
    // A false from the call returns here and keeps the client; only an exception leads to the Drop
    // below.
    return call(*client);
  } catch (const RpcError& e) {
    NORVA_LOG(GetLogger_trayapp(), 200, where, "Rpc error occured: " << e.what());
  } catch (const std::exception& e) {
    NORVA_LOG(GetLogger_trayapp(), 200, where, "Common error occured " << e.what());
  }
  factory.Drop(client);
  return false;
}

}  // namespace

BLProxyCtrlFactory& BLProxyCtrlFactory::Instance() {
  static BLProxyCtrlFactory factory;
  return factory;
}

std::shared_ptr<BLProxyForController> BLProxyCtrlFactory::Get() {
  // Held while the client is built and checked, so threads that arrive meanwhile wait for that
  // attempt instead of building a second client. The price is that Drop waits too.
  std::lock_guard lock(mu_);
  if (client_) return client_;
  try {
    NORVA_LOG(GetLogger_trayapp(), 500, "BLProxyCtrlFactory::init", "Try to create BLProxyForController single object");
    auto client = std::make_shared<BLProxyForController>();
    NORVA_LOG(GetLogger_trayapp(), 500, "BLProxyCtrlFactory::init",
              "Try to initialize BLProxyForController single object");
    client->CheckedCall();
    // Stored only after CheckedCall has returned. If it throws, client_ stays null, the caller
    // gets null, and the next Get tries again.
    client_ = std::move(client);
    NORVA_LOG(GetLogger_trayapp(), 500, "BLProxyCtrlFactory::init", "Get out from");
  } catch (const std::exception& e) {
    NORVA_LOG(GetLogger_trayapp(), 200, "BLProxyCtrlFactory::init", "Common error occured " << e.what());
  }
  return client_;
}

void BLProxyCtrlFactory::Drop(const std::shared_ptr<BLProxyForController>& client) {
  std::lock_guard lock(mu_);
  // The comparison protects a newer client. If two threads fail on the same one, the first drops
  // it and a third thread may build another; the second thread's Drop then changes nothing.
  if (client_ == client) client_.reset();
}

// Writes the level only on success; after a false the caller's value is unchanged.
bool GetterOfDataFromController::getRtpState(std::int32_t& level) {
  static constexpr char kWhere[] = "GetterOfDataFromController::getRtpState";
  NORVA_LOG(GetLogger_trayapp(), 500, kWhere, "Try to get rtp state");
  return WithClient(kWhere, [&](BLProxyForController& client) {
    std::int32_t value = 0;
    const std::uint16_t status = client.GetRtpState(value);
    if (status != 0) {
      NORVA_LOG(GetLogger_trayapp(), 200, kWhere, "Cant get Rtp state from bl. Error code: " << status);
      // 8 is a failed call: the next query binds anew.
      if (status == 8) BLProxyCtrlFactory::Instance().Drop(BLProxyCtrlFactory::Instance().Get());
      return false;
    }
    level = value;
    return true;
  });
}

bool GetterOfDataFromController::getTaskListByType(std::int32_t type, TaskInfoList& list) {
  static constexpr char kWhere[] = "GetterOfDataFromController::getTaskListByType";
  NORVA_LOG(GetLogger_trayapp(), 500, kWhere, "Try to get list of the tasks by type " << type);
  return WithClient(kWhere, [&](BLProxyForController& client) {
    // Filled locally and moved out on success, so a failed query leaves the caller's list as it
    // was.
    TaskInfoList infos;
    const std::uint16_t status = client.GetTasksInfo(TaskFilter(0, type, kTaskCategoryUnknown, true, true), infos);
    if (status != 0) {
      NORVA_LOG(GetLogger_trayapp(), 200, kWhere, "Cant get tasks from bl. Error code: " << status);
      return false;
    }
    list = std::move(infos);
    return true;
  });
}

bool GetterOfDataFromController::getDataFromBL(BL::ProductInfo& info) {
  static constexpr char kWhere[] = "GetterOfDataFromController::getDataFromBL";
  NORVA_LOG(GetLogger_trayapp(), 500, kWhere, "Try to get data");
  return WithClient(kWhere, [&](BLProxyForController& client) {
    std::vector<std::uint8_t> bytes;
    // A refused request and an answer that does not decode give the same false, and neither drops
    // the client.
    if (client.GetProductInfo(bytes) != 0 || !Decode(bytes, info)) {
      NORVA_LOG(GetLogger_trayapp(), 200, kWhere, "Can't get binary data");
      return false;
    }
    return true;
  });
}

bool GetterOfDataFromController::getDataFromBL(BL::HostSystemInfo& info) {
  static constexpr char kWhere[] = "GetterOfDataFromController::getDataFromBL";
  NORVA_LOG(GetLogger_trayapp(), 500, kWhere, "Try to get data");
  return WithClient(kWhere, [&](BLProxyForController& client) {
    std::vector<std::uint8_t> bytes;
    if (client.GetSystemInfo(bytes) != 0 || !Decode(bytes, info)) {
      NORVA_LOG(GetLogger_trayapp(), 200, kWhere, "Can't get binary data");
      return false;
    }
    return true;
  });
}

}  // namespace Tarsk::TRAYAPP
