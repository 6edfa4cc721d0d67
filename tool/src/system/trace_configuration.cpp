#include "tool/system/trace_configuration.h"

#include <string>

#include "platform/logging.h"
#include "platform/registry.h"
#include "tool/system/winreg.h"

namespace Tarsk {

bool ConfigureTraceFromRegistry() {
  try {
    const std::wstring trace = std::wstring(platform::registry::kProductKey) + L"\\Trace";
    if (!winreg::key_exists(winreg::HKEY_LOCAL_MACHINE, trace)) return false;
    const winreg::key key = winreg::open_key(winreg::HKEY_LOCAL_MACHINE, trace, winreg::KEY_READ);
    bool found = false;
    const std::wstring text = key.query_string(L"Configuration", found);
    logging::configurator::default_configurator().configure(text);
    return true;
  } catch (...) {
    // A damaged store leaves the program without a log, never without its work.
    return false;
  }
}

}  // namespace Tarsk
