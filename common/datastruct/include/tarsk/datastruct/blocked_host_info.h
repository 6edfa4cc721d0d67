// One network host blocked by the host-blocking function.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quenta/serialization/container.h"
#include "tarsk/datastruct/task_types.h"

namespace Tarsk {

struct BlockedHostInfo {
  std::wstring OriginalHostName;
  std::wstring ResolvedHostName;
  std::wstring ResolvedHostAddress;
  std::int64_t BlockedAt = kTimeNotSet;
  std::int64_t BlockedTill = kTimeNotSet;

  BlockedHostInfo() = default;
  explicit BlockedHostInfo(std::wstring original) : OriginalHostName(std::move(original)) {}
  BlockedHostInfo(std::wstring original, std::int64_t blockedAt, std::int64_t blockedTill)
      : OriginalHostName(std::move(original)), BlockedAt(blockedAt), BlockedTill(blockedTill) {}
  BlockedHostInfo(std::wstring original, std::wstring resolvedName, std::wstring resolvedAddress,
                  std::int64_t blockedAt, std::int64_t blockedTill)
      : OriginalHostName(std::move(original)),
        ResolvedHostName(std::move(resolvedName)),
        ResolvedHostAddress(std::move(resolvedAddress)),
        BlockedAt(blockedAt),
        BlockedTill(blockedTill) {}

  friend bool operator==(const BlockedHostInfo&, const BlockedHostInfo&) = default;
};

void Save(Quenta::Serialization::IContainer& container, const BlockedHostInfo& host);
// Reads into a copy and assigns only when the whole record was read.
void Load(const Quenta::Serialization::IContainer& container, BlockedHostInfo& host);

// One (size, bytes) buffer of the blocked-hosts query.
struct RpcBuffer {
  std::uint32_t size = 0;
  const std::uint8_t* data = nullptr;
};

// Decodes the blocked-hosts list: one serialized BlockedHostInfo per
// buffer. Null buffers are skipped; a buffer that does not decode is skipped
// and logged (logger "blctrl", level 200). `hosts` is replaced at the end.
// Freeing the buffers is the caller's (it knows their allocator).
void DecodeBlockedHosts(const RpcBuffer* buffers, std::uint32_t count, std::vector<BlockedHostInfo>& hosts);

}  // namespace Tarsk
