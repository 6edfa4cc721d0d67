// One registered controller, as registration and delivery share it: who
// registered it and its place under the caps (registration's), its
// subscriptions (under the manager's lock), and its delivery lane and the
// cache of its account's rights (delivery's).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "controller_seats.h"
#include "platform/security.h"
#include "tarsk/bl/controller_manager.h"
#include "tarsk/bl/system_helpers.h"

#define CM_LOG(level, where, ...) NORVA_LOG(::Tarsk::BL::GetServiceLogger(), level, where, __VA_ARGS__)

namespace Tarsk::BL::controllers_detail {

// The source named by the errors of calls to a controller.
inline constexpr char kProxySource[] = "bl/controllerproxy";

struct Controller {
  Controller(std::unique_ptr<Seats::Seat> seat, std::uint32_t id, std::wstring endpoint,
             platform::security::Credentials account)
      : seat(std::move(seat)), id(id), endpoint(std::move(endpoint)), account(std::move(account)) {}
  // Disconnects (a controller that is gone is only logged); its seat goes
  // back after that.
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  const std::unique_ptr<Seats::Seat> seat;  // first: given back last
  const std::uint32_t id;
  const std::wstring endpoint;
  const platform::security::Credentials account;  // the registering caller's
  std::set<std::int32_t> eventTypes;              // under the manager's lock
  // The last answer of the reports check for the account, and when it was
  // asked (read without a lock when events are queued).
  std::atomic<bool> readsReports{false};
  std::atomic<std::int64_t> rightsAskedAtMs{-1};
  // Used by one delivery at a time (and before the controller is listed).
  std::unique_ptr<ControllerProxy> proxy;

  std::mutex laneLock;  // the delivery lane
  std::deque<Tarsk::Events::EventPtr> queue;
  bool draining = false;
  bool dropped = false;
  bool overflowing = false;
  std::uint32_t failures = 0;
};

}  // namespace Tarsk::BL::controllers_detail
