// A console in a process of its own, for the tests of norvamgr:
//   norvamgr_test_client UID tasks    as UID: the controller's task list; prints the HRESULT
//   norvamgr_test_client UID abandon  as UID: holds a controller and a listener with a sink,
//                                     prints "ready" and ends without releasing them
//   norvamgr_test_client UID sink     as UID: adds a sink to an event listener; prints the HRESULT
//   norvamgr_test_client UID reports  as UID: counts the task report; prints the HRESULT and the count
//   norvamgr_test_client UID hang     as UID: adds a sink that never answers, subscribed to the
//                                     task states; prints "ready", then the HRESULT of the
//                                     first of its listener's calls that fails
//   norvamgr_test_client UID watch    as UID: adds a sink subscribed to the task states; prints
//                                     "ready", then "RTID STATE" for each state it is handed,
//                                     until a line comes on its input
//   norvamgr_test_client UID logon    as UID: tells the main service of a remote logon itself;
//                                     prints the status (or "error" when the call fails)
//   norvamgr_test_client UID sinks    as UID, in one session: adds sinks to an event listener
//                                     until one is refused (1000 at most); prints how many it
//                                     took and the refusal's HRESULT ("none"), then the HRESULT
//                                     of a sink added to a second listener of the session;
//                                     prints "ready" and holds them until a line comes on its input
//   norvamgr_test_client UID upload   as UID: opens an upload into the backup and pushes a few
//                                     bytes, prints "ready" and ends without releasing it
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "platform/com.h"
#include "platform/text.h"
#include "tarsk/blctrl/blproxy.h"
#include "tarsk/blgate/interfaces.h"
#include "tarsk/blgate/variant_pack.h"
#include "tarsk/datastruct/task_filter.h"
#include "tarsk/datastruct/variant_forms.h"
#include "tarsk/events/task_events.h"

namespace com = platform::com;
namespace gate = Tarsk::BLGate;

namespace {

class Sink : public com::Unknown {
 public:
  bool Supports(const platform::Uuid& iid) const override {
    return iid == com::kIidUnknown || iid == gate::IEventSink::kIid;
  }
  platform::HResult Invoke(const platform::Uuid&, std::int32_t, std::vector<com::Param>&) override { return 0; }
};

// Prints the task states it is handed.
class PrintingSink : public com::Unknown {
 public:
  bool Supports(const platform::Uuid& iid) const override {
    return iid == com::kIidUnknown || iid == gate::IEventSink::kIid;
  }
  platform::HResult Invoke(const platform::Uuid&, std::int32_t, std::vector<com::Param>& args) override {
    if (args.size() != 2) return com::hr::kMemberNotFound;
    auto state = std::dynamic_pointer_cast<Tarsk::Events::TaskStateEvent>(
        Tarsk::VariantToEvent(args[0].value.i4(), args[1].value));
    if (state) {
      std::printf("%s %d\n", platform::text::UuidToString(state->runtimeTaskId).c_str(),
                  static_cast<int>(state->state));
      std::fflush(stdout);
    }
    return 0;
  }
};

// Takes its first event and never answers.
class HangingSink : public com::Unknown {
 public:
  bool Supports(const platform::Uuid& iid) const override {
    return iid == com::kIidUnknown || iid == gate::IEventSink::kIid;
  }
  platform::HResult Invoke(const platform::Uuid&, std::int32_t, std::vector<com::Param>&) override {
    for (;;) ::pause();
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const auto uid = static_cast<uid_t>(std::stoul(argv[1]));
  if (uid != ::geteuid() && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) return 3;
  const std::string action = argv[2];
  if (action == "sink") {
    com::Ref listener;
    std::uint32_t sink_id = 0;
    platform::HResult hr = com::CreateInstance(gate::kClsidEventListener, gate::IEventListener::kIid, listener);
    if (platform::hresult::Succeeded(hr)) {
      hr = com::Invoke(*listener, gate::IEventListener::kIid, gate::IEventListener::kAddSink,
                       com::Ref(std::make_shared<Sink>()), &sink_id);
    }
    std::printf("%08x\n", static_cast<unsigned>(hr));
    return 0;
  }
  if (action == "sinks") {
    std::shared_ptr<com::Connection> session;
    com::Ref first, second;
    platform::HResult hr =
        com::CreateInstance(gate::kClsidEventListener, gate::IEventListener::kIid, first, &session);
    if (platform::hresult::Succeeded(hr)) {
      hr = session->CreateInstance(gate::kClsidEventListener, gate::IEventListener::kIid, second);
    }
    if (platform::hresult::Failed(hr)) {
      std::printf("error %08x\n", static_cast<unsigned>(hr));
      return 0;
    }
    auto add = [&](com::Ref& listener) {
      std::uint32_t sink_id = 0;
      return com::Invoke(*listener, gate::IEventListener::kIid, gate::IEventListener::kAddSink,
                         com::Ref(std::make_shared<Sink>()), &sink_id);
    };
    int taken = 0;
    platform::HResult refused = platform::hresult::kOk;
    while (taken < 1000 && platform::hresult::Succeeded(refused = add(first))) ++taken;
    if (platform::hresult::Succeeded(refused)) {
      std::printf("%d none\n", taken);
    } else {
      std::printf("%d %08x\n", taken, static_cast<unsigned>(refused));
    }
    std::printf("%08x\nready\n", static_cast<unsigned>(add(second)));
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line);
    return 0;
  }
  if (action == "logon") {
    try {
      Tarsk::BLProxyForController client;
      client.CheckedCall();
      std::printf("%u\n", static_cast<unsigned>(client.ReportRemoteLogon(L"192.0.2.9", L"forged", true)));
      std::printf("%u\n", static_cast<unsigned>(client.ReportRemoteLogonFailures(L"192.0.2.9", L"forged", 7)));
    } catch (const std::exception&) {
      std::printf("error\n");
    }
    return 0;
  }
  if (action == "hang" || action == "watch") {
    com::Ref listener;
    std::uint32_t sink_id = 0;
    platform::HResult hr = com::CreateInstance(gate::kClsidEventListener, gate::IEventListener::kIid, listener);
    if (platform::hresult::Succeeded(hr)) {
      hr = com::Invoke(
          *listener, gate::IEventListener::kIid, gate::IEventListener::kAddSink,
          action == "hang" ? com::Ref(std::make_shared<HangingSink>()) : com::Ref(std::make_shared<PrintingSink>()),
          &sink_id);
    }
    if (platform::hresult::Succeeded(hr)) {
      hr = com::Invoke(*listener, gate::IEventListener::kIid, gate::IEventListener::kSubscribeEvent,
                       std::int32_t{Tarsk::Events::TaskStateEvent::kType});
    }
    std::printf("%s %08x\n", platform::hresult::Succeeded(hr) ? "ready" : "failed", static_cast<unsigned>(hr));
    std::fflush(stdout);
    if (action == "watch") {
      std::string line;
      std::getline(std::cin, line);
      ::_exit(0);
    }
    while (platform::hresult::Succeeded(hr)) {
      ::usleep(200 * 1000);
      hr = com::Invoke(*listener, gate::IEventListener::kIid, gate::IEventListener::kSubscribeEvent,
                       std::int32_t{Tarsk::Events::TaskStateEvent::kType});
    }
    std::printf("%08x\n", static_cast<unsigned>(hr));
    std::fflush(stdout);
    ::_exit(0);  // the sink's call may still hang
  }
  com::Ref controller;
  platform::HResult hr = com::CreateInstance(gate::kClsidController, gate::IController2::kIid, controller);
  if (action == "tasks") {
    if (platform::hresult::Succeeded(hr)) {
      platform::oleaut::Variant filter, tasks;
      Tarsk::WriteToVariant(Tarsk::TaskFilter{}, filter);
      hr = com::Invoke(*controller, gate::IController::kIid, gate::IController::kGetTasksInfo, filter, &tasks);
    }
    std::printf("%08x\n", static_cast<unsigned>(hr));
    return 0;
  }
  if (action == "abandon") {
    com::Ref listener;
    std::uint32_t sink_id = 0;
    if (platform::hresult::Succeeded(hr)) {
      hr = com::CreateInstance(gate::kClsidEventListener, gate::IEventListener::kIid, listener);
    }
    if (platform::hresult::Succeeded(hr)) {
      hr = com::Invoke(*listener, gate::IEventListener::kIid, gate::IEventListener::kAddSink,
                       com::Ref(std::make_shared<Sink>()), &sink_id);
    }
    std::printf("%s %08x\n", platform::hresult::Succeeded(hr) ? "ready" : "failed", static_cast<unsigned>(hr));
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line);
    ::_exit(0);  // nothing released
  }
  if (action == "reports") {
    com::Ref manager, report;
    std::int32_t count = -1;
    if (platform::hresult::Succeeded(hr))
      hr = com::Invoke(*controller, gate::IController::kIid, gate::IController::kGetReportManager, &manager);
    if (platform::hresult::Succeeded(hr))
      hr =
          com::Invoke(*manager, gate::IReportManager::kIid, gate::IReportManager::kGetTaskReport, com::Bstr(), &report);
    if (platform::hresult::Succeeded(hr)) hr = com::Invoke(*report, gate::IReport::kIid, gate::IReport::kCount, &count);
    std::printf("%08x %d\n", static_cast<unsigned>(hr), count);
    return 0;
  }
  if (action == "upload") {
    com::Ref storage, channel, pipe;
    if (platform::hresult::Succeeded(hr))
      hr = com::Invoke(*controller, gate::IController::kIid, gate::IController::kGetQBStorage, std::int32_t{2},
                       com::Bstr(), &storage);
    if (platform::hresult::Succeeded(hr))
      hr = com::Invoke(*storage, gate::IQBStorage::kIid, gate::IQBStorage::kAddFile, com::Bstr(L"/srv/abandoned"),
                       &channel);
    if (platform::hresult::Succeeded(hr))
      hr = com::Invoke(*channel, gate::IFileTransferChannel::kIid, gate::IFileTransferChannel::kWriteData, &pipe);
    if (platform::hresult::Succeeded(hr)) {
      platform::oleaut::Variant bytes;
      Tarsk::BytesToVariant(std::vector<std::uint8_t>(10, 0), bytes);
      hr = com::Invoke(*pipe, gate::IPipeData::kIid, gate::IPipeData::kPush, bytes, std::uint32_t{10});
    }
    std::printf("%s %08x\n", platform::hresult::Succeeded(hr) ? "ready" : "failed", static_cast<unsigned>(hr));
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line);
    ::_exit(0);  // nothing released
  }
  return 2;
}
