/*
 * Turns blocked host records into tagged containers and back, and decodes a set of binary buffers
 * into a list of such records. Save and Load agree only through the tag constants, so a field must
 * keep the same tag in both. DecodeBlockedHosts makes a container from one buffer after another
 * and passes it to Load.
 */
#include "platform/logging.h"
#include "quenta/serialization/stldtree.h"
#include "tarsk/datastruct/blocked_host_info.h"
// After the record headers: the list helpers call their Save and Load.
#include "record_io.h"

namespace Tarsk {
namespace {

namespace qs = Quenta::Serialization;
constexpr const char kSource[] = "common/datastruct/BlockedHostInfoSer";

constexpr qs::Tag kOriginalHostName{1, L"1"};
constexpr qs::Tag kResolvedHostName{2, L"2"};
constexpr qs::Tag kResolvedHostAddress{3, L"3"};
constexpr qs::Tag kBlockedAt{4, L"4"};
constexpr qs::Tag kBlockedTill{5, L"5"};

}  // namespace

void Save(qs::IContainer& c, const BlockedHostInfo& h) {
  detail::WriteHeader(c, 1, 0);
  c.Write(kOriginalHostName, h.OriginalHostName);
  c.Write(kResolvedHostName, h.ResolvedHostName);
  c.Write(kResolvedHostAddress, h.ResolvedHostAddress);
  c.Write(kBlockedAt, h.BlockedAt);
  c.Write(kBlockedTill, h.BlockedTill);
}

void Load(const qs::IContainer& c, BlockedHostInfo& target) {
  detail::ReadHeader(c, 1, kSource, 71, 77);
  // Fields are read into a copy, so an exception part way leaves the target as it was.
  BlockedHostInfo h = target;
  c.Read(kOriginalHostName, h.OriginalHostName);
  c.Read(kResolvedHostName, h.ResolvedHostName);
  c.Read(kResolvedHostAddress, h.ResolvedHostAddress);
  c.Read(kBlockedAt, h.BlockedAt);
  c.Read(kBlockedTill, h.BlockedTill);
  target = std::move(h);
}

// Replaces hosts with the entries that decode, in buffer order; a null array gives an empty list.
// Of three buffers, the second with null data and the third failing to load, one host remains, and
// only the third is logged.
void DecodeBlockedHosts(const RpcBuffer* buffers, std::uint32_t count, std::vector<BlockedHostInfo>& hosts) {
  std::vector<BlockedHostInfo> decoded;
  for (std::uint32_t i = 0; buffers && i < count; ++i) {
    if (!buffers[i].data) continue;
    try {
      BlockedHostInfo host;
      Load(*qs::StlDTree::CreateContainer(buffers[i].data, buffers[i].size), host);
      decoded.push_back(std::move(host));
    } catch (const std::exception& e) {
      // Skipped so that the other hosts are still shown, but never silently.
      static const logging::logger log = logging::log_manager::default_manager().get_logger("blctrl");
      NORVA_LOG(log, 200, "DecodeBlockedHosts", "blocked host entry " << i << " skipped: " << Quenta::ErrorText(e));
    }
  }
  hosts = std::move(decoded);
}

}  // namespace Tarsk
