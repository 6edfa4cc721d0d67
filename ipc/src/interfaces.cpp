#include <algorithm>

#include "ipc/control_interface.h"
#include "ipc/script_check.h"
#include "ipc/wp_interfaces.h"
#include "platform/text.h"

namespace Tarsk::Rpc {

std::wstring WorkerEndpoint(std::int32_t pid) { return kWorkerEndpointPrefix + std::to_wstring(pid); }

std::wstring ScriptCheckerEndpoint(std::int32_t pid, std::uint32_t serial) {
  return kScriptCheckerEndpointPrefix + std::to_wstring(pid) + L":" + std::to_wstring(serial);
}

std::optional<platform::io::SealedMemoryView> OpenScriptDescriptor(int descriptor, std::uint32_t size,
                                                                   std::string& why) {
  if (descriptor < 0) {
    why = "no descriptor";
    return std::nullopt;
  }
  if (size % sizeof(std::uint16_t) != 0) {
    why = "not whole UTF-16 units";
    return std::nullopt;
  }
  return platform::io::SealedMemoryView::Open(descriptor, size, kMaxScriptDescriptorBytes, &why);
}

void SetQueryCondition(QBObjectQuery& query, const std::wstring& text) {
  query.condition.fill(0);
  const std::u16string units = platform::text::ToUtf16(text);
  const std::size_t n = std::min(units.size(), query.condition.size());
  for (std::size_t i = 0; i < n; ++i) query.condition[i] = static_cast<std::uint16_t>(units[i]);
}

std::wstring QueryCondition(const QBObjectQuery& query) {
  std::u16string units;
  for (std::uint16_t u : query.condition) {
    if (u == 0) break;
    units.push_back(static_cast<char16_t>(u));
  }
  return platform::text::FromUtf16(units);
}

}  // namespace Tarsk::Rpc
