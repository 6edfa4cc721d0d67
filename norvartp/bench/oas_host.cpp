// Runs the on-access task over one folder with the bases of another, as the
// worker would, until its standard input closes or it is told to stop. For
// the protection benchmark (scripts/rtp_bench.sh).
//
//   norvartp_oas_host <bases folder> <protected folder>
// prints "ready" once the folder is protected.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

#include "norvartp/oas.h"
#include "platform/engine/service.h"
#include "platform/text.h"
#include "wp/enginescanner.h"

namespace {
class Silent : public EVSEND::IEventSender {
 public:
  std::int32_t AddRef() override { return 2; }
  std::int32_t Release() override { return 1; }
  std::uint32_t SendEvent(const CLEVENTS::CTaskMessage&) override { return 0; }
};
}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <bases folder> <protected folder>\n", argv[0]);
    return 2;
  }
  platform::engine::Service service;
  platform::engine::StartRecord record;
  record.bases_folder = argv[1];
  if (service.Start(record) != 0) {
    std::fprintf(stderr, "cannot load the bases: %s\n", service.last_error().c_str());
    return 1;
  }
  platform::engine::Scanner scanner;
  service.GetScanner(scanner);
  const auto engine_scanner = Tarsk::WP::EngineScanner::Create(scanner);
  Silent events;

  CLOASTASK::COASProtectionTask parameters;
  auto rule = std::make_unique<CLTASK::CObjectToScan>();
  rule->process = 1;
  rule->object_type = CLTASK::NORVA_OT_FOLDER;
  rule->object_name = platform::text::FromUtf8(argv[2]);
  parameters.objects.Push(std::move(rule));
  ADTASK::CTaskMission mission{&parameters, engine_scanner.get(), &events, nullptr, nullptr};

  const auto task = component::framework::ShareRef(new NORVARTP::COasTask);
  const std::int32_t started = task->Start(&mission, 0, 0, 0);
  if (started != 0) {
    std::fprintf(stderr, "the on-access task did not start: %d\n", started);
    return 1;
  }
  std::cout << "ready" << std::endl;
  std::signal(SIGTERM, [](int) {});
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  task->Stop(1);
  return 0;
}
