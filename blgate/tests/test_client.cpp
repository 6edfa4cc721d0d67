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
//   norvamgr_test_client UID names    as UID: adds a sink subscribed to the task states and the
//                                     detections; prints "ready", then "TYPE RTID STATE [USER]"
//                                     for each event it is handed (STATE 0 for a detection),
//                                     until a line comes on its input
//   norvamgr_test_client UID logon    as UID: tells the main service of a remote logon itself;
//                                     prints the status (or "error" when the call fails)
//   norvamgr_test_client UID sinks    as UID, in one session: adds sinks to an event listener
//                                     until one is refused (1000 at most); prints how many it
//                                     took and the refusal's HRESULT ("none"), then the HRESULT
//                                     of a sink added to a second listener of the session;
//                                     prints "ready" and holds them until a line comes on its input
//   norvamgr_test_client UID stalled  as UID, in one session: adds sinks that never answer,
//                                     subscribed to the task states, to an event listener until
//                                     one is refused (1000 at most); prints how many it took and
//                                     the refusal's HRESULT ("none"), then "ready", and holds them
//                                     until a line comes on its input
//   norvamgr_test_client UID upload   as UID: opens an upload into the backup and pushes a few
//                                     bytes, prints "ready" and ends without releasing it
//   norvamgr_test_client UID probe PID ROUNDS SOFT HARD
//                                     as UID: runs its own console (the task list) again and
//                                     again while it sends signal 0 and SIGSTOP (SIGCONT after
//                                     it, when it went through) to every thread of process PID
//                                     and sets that process's open-file limit to SOFT HARD
//                                     (what it has) through each, ROUNDS times over the threads
//                                     after its first console; prints the consoles' HRESULTs
//                                     (each once, comma-separated), then how many consoles ran,
//                                     how many threads it probed, how many of them acted as UID
//                                     (effective uid), and how many signals 0, stops and limits
//                                     went through
#include <dirent.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// What every console's sink answers to.
class EventSinkBase : public com::Unknown {
 public:
  bool Supports(const platform::Uuid& iid) const override {
    return iid == com::kIidUnknown || iid == gate::IEventSink::kIid;
  }
};

class Sink : public EventSinkBase {
 public:
  platform::HResult Invoke(const platform::Uuid&, std::int32_t, std::vector<com::Param>&) override { return 0; }
};

// Prints the task states it is handed.
class PrintingSink : public EventSinkBase {
 public:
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

// Prints every event it is handed: its type, its task, its state and the
// user it names.
class NamingSink : public EventSinkBase {
 public:
  platform::HResult Invoke(const platform::Uuid&, std::int32_t, std::vector<com::Param>& args) override {
    if (args.size() != 2) return com::hr::kMemberNotFound;
    const auto event = Tarsk::VariantToEvent(args[0].value.i4(), args[1].value);
    const auto task = std::dynamic_pointer_cast<Tarsk::Events::TaskEvent>(event);
    if (!task) return 0;
    const auto state = std::dynamic_pointer_cast<Tarsk::Events::TaskStateEvent>(event);
    std::printf("%d %s %d %s\n", static_cast<int>(event->GetType()),
                platform::text::UuidToString(task->runtimeTaskId).c_str(), state ? static_cast<int>(state->state) : 0,
                platform::text::ToUtf8(event->GetUserName()).c_str());
    std::fflush(stdout);
    return 0;
  }
};

// Takes its first event and never answers.
class HangingSink : public EventSinkBase {
 public:
  platform::HResult Invoke(const platform::Uuid&, std::int32_t, std::vector<com::Param>&) override {
    for (;;) ::pause();
  }
};

// An event listener with `sink` added to it: the HRESULT of the first step
// that failed, else 0.
platform::HResult ListenWith(com::Ref& listener, com::Ref sink) {
  std::uint32_t sink_id = 0;
  platform::HResult hr = com::CreateInstance(gate::kClsidEventListener, gate::IEventListener::kIid, listener);
  if (platform::hresult::Succeeded(hr)) {
    hr = com::Invoke(*listener, gate::IEventListener::kIid, gate::IEventListener::kAddSink, std::move(sink), &sink_id);
  }
  return hr;
}

// The controller's task list, as the console's "tasks" shows it.
platform::HResult TaskList() {
  com::Ref controller;
  platform::HResult hr = com::CreateInstance(gate::kClsidController, gate::IController2::kIid, controller);
  if (platform::hresult::Succeeded(hr)) {
    platform::oleaut::Variant filter, tasks;
    Tarsk::WriteToVariant(Tarsk::TaskFilter{}, filter);
    hr = com::Invoke(*controller, gate::IController::kIid, gate::IController::kGetTasksInfo, filter, &tasks);
  }
  return hr;
}

// The threads of process `pid` now.
std::vector<pid_t> Threads(pid_t pid) {
  std::vector<pid_t> threads;
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (!dir) return threads;
  while (const dirent* entry = ::readdir(dir)) {
    const pid_t tid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (tid > 0) threads.push_back(tid);
  }
  ::closedir(dir);
  return threads;
}

// The effective uid of thread `tid` of process `pid`; -1 when it cannot be
// read.
long EffectiveUid(pid_t pid, pid_t tid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream fields(line.substr(4));
    long real = -1, effective = -1;
    fields >> real >> effective;
    return effective;
  }
  return -1;
}

int Probe(pid_t pid, int rounds, const rlimit& files) {
  std::mutex mu;
  std::set<unsigned> answers;
  std::atomic<int> consoles{0};
  std::atomic<bool> stop{false};
  std::thread console([&] {
    while (!stop.load()) {
      const platform::HResult hr = TaskList();
      {
        std::lock_guard<std::mutex> lock(mu);
        answers.insert(static_cast<unsigned>(hr));
      }
      ++consoles;
    }
  });
  // The first console makes norvamgr's thread that speaks for this account.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (consoles.load() == 0 && std::chrono::steady_clock::now() < limit) ::usleep(10 * 1000);
  const long self = static_cast<long>(::geteuid());
  long probed = 0, acting = 0, signalled = 0, stopped = 0, limited = 0;
  for (int round = 0; round < rounds; ++round) {
    for (const pid_t tid : Threads(pid)) {
      ++probed;
      if (EffectiveUid(pid, tid) == self) ++acting;
      if (::syscall(SYS_tgkill, pid, tid, 0) == 0) ++signalled;
      if (::syscall(SYS_tgkill, pid, tid, SIGSTOP) == 0) {
        ++stopped;
        ::syscall(SYS_tgkill, pid, tid, SIGCONT);
      }
      rlimit was{};
      if (::prlimit(tid, RLIMIT_NOFILE, &files, &was) == 0) ++limited;
    }
  }
  // Consoles ran all along; a last one after the probes.
  const int before = consoles.load();
  while (consoles.load() <= before && std::chrono::steady_clock::now() < limit + std::chrono::seconds(60)) {
    ::usleep(10 * 1000);
  }
  stop = true;
  console.join();
  std::string said;
  for (const unsigned hr : answers) {
    char text[16];
    std::snprintf(text, sizeof text, "%s%08x", said.empty() ? "" : ",", hr);
    said += text;
  }
  std::printf("%s %d %ld %ld %ld %ld %ld\n", said.c_str(), consoles.load(), probed, acting, signalled, stopped,
              limited);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const auto uid = static_cast<uid_t>(std::stoul(argv[1]));
  if (uid != ::geteuid() && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) return 3;
  const std::string action = argv[2];
  if (action == "probe") {
    if (argc != 7) return 2;
    const rlimit files{std::stoul(argv[5]), std::stoul(argv[6])};
    return Probe(static_cast<pid_t>(std::stol(argv[3])), std::stoi(argv[4]), files);
  }
  if (argc != 3) return 2;
  if (action == "sink") {
    com::Ref listener;
    const platform::HResult hr = ListenWith(listener, com::Ref(std::make_shared<Sink>()));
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
  if (action == "stalled") {
    com::Ref listener;
    platform::HResult hr = com::CreateInstance(gate::kClsidEventListener, gate::IEventListener::kIid, listener);
    if (platform::hresult::Succeeded(hr)) {
      hr = com::Invoke(*listener, gate::IEventListener::kIid, gate::IEventListener::kSubscribeEvent,
                       std::int32_t{Tarsk::Events::TaskStateEvent::kType});
    }
    if (platform::hresult::Failed(hr)) {
      std::printf("error %08x\n", static_cast<unsigned>(hr));
      return 0;
    }
    int taken = 0;
    platform::HResult refused = platform::hresult::kOk;
    while (taken < 1000) {
      std::uint32_t sink_id = 0;
      refused = com::Invoke(*listener, gate::IEventListener::kIid, gate::IEventListener::kAddSink,
                            com::Ref(std::make_shared<HangingSink>()), &sink_id);
      if (platform::hresult::Failed(refused)) break;
      ++taken;
    }
    if (platform::hresult::Succeeded(refused)) {
      std::printf("%d none\nready\n", taken);
    } else {
      std::printf("%d %08x\nready\n", taken, static_cast<unsigned>(refused));
    }
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line);
    ::_exit(0);  // the sinks' calls hang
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
    platform::HResult hr = ListenWith(
        listener,
        action == "hang" ? com::Ref(std::make_shared<HangingSink>()) : com::Ref(std::make_shared<PrintingSink>()));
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
  if (action == "names") {
    com::Ref listener;
    platform::HResult hr = ListenWith(listener, com::Ref(std::make_shared<NamingSink>()));
    for (const std::int32_t type : {8193, 8194}) {
      if (platform::hresult::Succeeded(hr)) {
        hr = com::Invoke(*listener, gate::IEventListener::kIid, gate::IEventListener::kSubscribeEvent, type);
      }
    }
    std::printf("%s %08x\n", platform::hresult::Succeeded(hr) ? "ready" : "failed", static_cast<unsigned>(hr));
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line);
    ::_exit(0);
  }
  if (action == "tasks") {
    std::printf("%08x\n", static_cast<unsigned>(TaskList()));
    return 0;
  }
  com::Ref controller;
  platform::HResult hr = com::CreateInstance(gate::kClsidController, gate::IController2::kIid, controller);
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
