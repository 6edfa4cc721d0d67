/*
 * Reads the data folder from the environment on each call, with a fixed path for an unset or empty
 * variable.
 */
#include "tool/system/data_folder.h"

#include <cstdlib>

#include "platform/text.h"

namespace Tarsk {

std::wstring GetDataFolder() {
  const char* env = std::getenv("NORVAHALDEAPPDATA");
  std::string folder = (env && *env) ? env : "/var/lib/norva";
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return platform::text::FromUtf8(folder);
}

}  // namespace Tarsk
