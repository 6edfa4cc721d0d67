#include "tarsk/bl/system_helpers.h"

#include <sys/utsname.h>
#include <unistd.h>

#include "platform/text.h"
#include "quenta/util/errors.h"
#include "quenta/util/path.h"
#include "tool/system/component_logger.h"

NORVA_DEFINE_COMPONENT_LOGGER(bl)

namespace Tarsk {

namespace {

std::uint32_t ProcessorCount() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<std::uint32_t>(n) : 1;
}

}  // namespace

bool GetModuleFolder(void* module, std::wstring& folder) {
  try {
    folder = winapi::get_module_folder(module);
    return true;
  } catch (const error::win32exception&) {
    return false;
  }
}

SystemInfo::SystemInfo() {
  processors = ProcessorCount();
  const long page = ::sysconf(_SC_PAGESIZE);
  pageSize = page > 0 ? static_cast<std::uint32_t>(page) : 0;
  utsname names{};
  if (::uname(&names) != 0) return;
  systemName = platform::text::FromUtf8(names.sysname);
  release = platform::text::FromUtf8(names.release);
  version = platform::text::FromUtf8(names.version);
  machine = platform::text::FromUtf8(names.machine);
  hostName = platform::text::FromUtf8(names.nodename);
  valid = true;
}

namespace BL {

logging::logger& GetServiceLogger() { return GetLogger_bl(); }

std::uint32_t GetAutoScalabilityProcessCount() { return ProcessorCount() >= 4 ? 4 : 2; }

std::uint32_t GetAutoScalabilityRtpProcessCount() { return ProcessorCount() >= 2 ? 2 : 1; }

}  // namespace BL

}  // namespace Tarsk
