// The other side of the dump tests, in processes of its own:
//   wait                      holds a heap marker and an excluded secret, says "ready",
//                             and waits in WaitHere for a line on stdin, then says "alive"
//   crash <folder> <kind>     installs the hook with this program as helper and crashes
//                             in CrashHere (kind: segv, abort)
//   crash-acting <folder> <helper> <bound ms>
//                             installs the hook with this program as helper <helper>
//                             and crashes in CrashHere on a thread that acts for
//                             nobody (65534, groups 65534)
//   helper <folder> <facts>   the helper: says "helper <pid> <ids>" (its /proc status
//                             lines Uid, Gid and Groups, joined by ';'), writes
//                             <folder>/facts and <folder>/core
//   helper-hang <folder> <facts>
//                             says the same and then never ends
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "platform/dump.h"
#include "platform/security.h"
#include "platform/testing/files.h"
#include "platform/testing/ids.h"

namespace dump = platform::dump;

namespace {

// The texts the tests look for, stored backwards: the forward texts exist
// only where this program builds them at run time.
constexpr char kHeapMarkerBackwards[] = "a3f7-REKRAM-PAEH";
constexpr char kSecretBackwards[] = "2c19-TERCES-DEDULCXE";

void PutForwards(const char* backwards, char* out) {
  const std::size_t n = std::strlen(backwards);
  for (std::size_t i = 0; i < n; ++i) out[i] = backwards[n - 1 - i];
}

__attribute__((noinline)) void WaitHere() {
  std::string line;
  std::getline(std::cin, line);
}

__attribute__((noinline)) void CrashHere(const char* kind) {
  if (std::strcmp(kind, "abort") == 0) std::abort();
  // An address nothing maps; volatile so that the store is made as written.
  volatile std::uintptr_t address = 0x10;
  *reinterpret_cast<volatile int*>(address) = 1;
}

// "helper <pid> <ids>", on standard output (the crashed process's).
void SayWhoIAm() {
  std::string ids = platform::testing::IdLines(platform::testing::ReadWholeFile("/proc/self/status"));
  while (!ids.empty() && ids.back() == '\n') ids.pop_back();
  for (char& c : ids) c = c == '\n' ? ';' : c;
  std::cout << "helper " << ::getpid() << ' ' << ids << std::endl;
}

int RunHelper(int argc, char** argv) {
  const std::string folder = argv[2];
  dump::CrashFacts facts;
  if (!dump::ParseCrashFacts(argc, argv, facts)) return 2;
  SayWhoIAm();
  if (std::strcmp(argv[1], "helper-hang") == 0) {
    for (;;) ::pause();
  }
  std::ofstream(folder + "/facts") << facts.pid << ' ' << facts.tid << ' ' << facts.signal << ' ' << facts.code << ' '
                                   << facts.fault_address << ' ' << facts.instruction_address << '\n';
  std::string error;
  const platform::Status s = dump::WriteCoreFile(facts.pid, folder, "core", &facts, &error);
  std::ofstream(folder + "/result") << s << ' ' << error << '\n';
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  if ((mode == "helper" || mode == "helper-hang") && argc >= 3) return RunHelper(argc, argv);

  // Both other modes hold the two texts and run a second thread.
  dump::ExcludedBuffer secret(4096);
  if (!secret.data()) return 4;
  PutForwards(kSecretBackwards, reinterpret_cast<char*>(secret.data()));
  auto* heap = new std::string(sizeof kHeapMarkerBackwards - 1, ' ');
  PutForwards(kHeapMarkerBackwards, heap->data());
  std::atomic<bool> stop{false};
  std::thread second([&] {
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });

  int rc = 0;
  if (mode == "wait") {
    std::cout << "ready" << std::endl;
    WaitHere();
    std::cout << "alive " << heap->size() << std::endl;
  } else if (mode == "crash" && argc >= 4) {
    dump::InstallCrashHook();
    dump::SetCrashHelper({"/proc/self/exe", "helper", argv[2]});
    CrashHere(argv[3]);
    rc = 5;
  } else if (mode == "crash-acting" && argc >= 5) {
    dump::InstallCrashHook();
    if (dump::SetCrashHelper({"/proc/self/exe", argv[3], argv[2]}, std::chrono::milliseconds(std::atoi(argv[4]))) !=
        0) {
      return 6;
    }
    std::thread acting([] {
      dump::PrepareThread();
      if (platform::security::ActAsOnThisThread({65534, 65534, {65534}}) != 0) ::_exit(7);
      CrashHere("segv");
    });
    acting.join();
    rc = 5;
  } else {
    rc = 2;
  }
  stop = true;
  second.join();
  delete heap;
  return rc;
}
