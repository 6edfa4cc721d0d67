// Stand-ins for the main service's answers and for the desktop.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "trayapp/product_data.h"
#include "trayapp/tray_icon.h"
#include "trayapp/tray_manager.h"

namespace traytest {

// Answers as configured; a std::nullopt answer is a failed query.
class FakeSource : public Tarsk::TRAYAPP::ProductDataSource {
 public:
  bool getRtpState(std::int32_t& level) override {
    std::lock_guard lock(mu);
    ++rtpQueries;
    if (!rtpLevel) return false;
    level = *rtpLevel;
    return true;
  }
  bool getTaskListByType(std::int32_t type, Tarsk::TaskInfoList& list) override {
    std::lock_guard lock(mu);
    taskQueries.push_back(type);
    auto it = tasks.find(type);
    if (it == tasks.end()) return false;
    list = it->second;
    return true;
  }
  bool getDataFromBL(Tarsk::BL::ProductInfo& info) override {
    std::lock_guard lock(mu);
    if (!product) return false;
    info = *product;
    return true;
  }
  bool getDataFromBL(Tarsk::BL::HostSystemInfo& info) override {
    std::lock_guard lock(mu);
    if (!system) return false;
    info = *system;
    return true;
  }

  // A list of one task of `type` in `state`, with a runtime id unless `nilId`.
  void SetTask(std::int32_t type, Tarsk::TaskState state, bool nilId = false) {
    auto info = std::make_shared<Tarsk::TaskInfo>();
    info->RuntimeInfo.CurrentState = state;
    if (!nilId) info->RuntimeInfo.RuntimeTaskId = platform::Uuid{1, 2, 3, {}};
    std::lock_guard lock(mu);
    tasks[type] = Tarsk::TaskInfoList{info};
  }

  std::mutex mu;
  std::optional<std::int32_t> rtpLevel;
  int rtpQueries = 0;
  std::map<std::int32_t, Tarsk::TaskInfoList> tasks;
  std::vector<std::int32_t> taskQueries;
  std::optional<Tarsk::BL::ProductInfo> product;
  std::optional<Tarsk::BL::HostSystemInfo> system;
};

// Records what the icon hands the desktop: "show <image> <tooltip>" or "remove".
class RecordingView : public Tarsk::TRAYAPP::TrayIconView {
 public:
  void Show(const Tarsk::TRAYAPP::IconAppearance& a) override {
    std::lock_guard lock(mu);
    shown = a;
    calls.push_back(L"show " + std::to_wstring(a.image) + L" " + a.tooltip);
  }
  void Remove() override {
    std::lock_guard lock(mu);
    shown.reset();
    calls.push_back(L"remove");
  }
  std::optional<Tarsk::TRAYAPP::IconAppearance> Shown() {
    std::lock_guard lock(mu);
    return shown;
  }
  std::mutex mu;
  std::optional<Tarsk::TRAYAPP::IconAppearance> shown;
  std::vector<std::wstring> calls;
};

class FakeUi : public Tarsk::TRAYAPP::TrayUi {
 public:
  void Quit() override { ++quits; }
  std::atomic<int> quits{0};
};

}  // namespace traytest
