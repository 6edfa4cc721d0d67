// norvamgr: the management service.
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "platform/service.h"
#include "platform/text.h"
#include "tarsk/blgate/module.h"

int main(int argc, char** argv) {
  platform::service::ControlRequests::Block();
  std::wstring command_line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) command_line += L' ';
    command_line += platform::text::FromUtf8(argv[i]);
  }
  char path[PATH_MAX] = {};
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
  const std::wstring module =
      platform::text::FromUtf8(n > 0 ? std::string(path, static_cast<std::size_t>(n)) : argv[0]);
  Tarsk::BLGate::CServiceModule module_host(module);
  return module_host.Main(Tarsk::BLGate::ParseCommandLine(command_line));
}
