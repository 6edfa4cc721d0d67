/*
 * Turns a scan's restore point into bytes and back, decides which positions lie behind it, and
 * ties stored contexts to the bases they were made with. EncodeRestorePoint and DecodeRestorePoint
 * must handle the fields in the same order, since the form has no field names, only a version,
 * counts and a closing checksum. Positions are lists of path components compared one by one. The
 * stamp functions work on a separate outer layer: a fixed header before a context whose bytes they
 * do not interpret.
 */
#include "tarsk/events/scan_restore_point.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace Tarsk::Events::ScanRestore {

namespace {

constexpr char kMagic[4] = {'N', 'D', 'R', 'C'};
// 1: without the stored objects, 2: without the threat names, 3: without the
// stored objects' times and paths
constexpr std::uint16_t kVersion = 4;
// Bounds a reader keeps to: nothing a real point needs comes near them.
constexpr std::uint32_t kMaxComponents = 8192;
// Limits the length of threat names as well as of path components. The bounds are applied on
// reading, not on writing.
constexpr std::uint32_t kMaxComponentSize = 4096;
constexpr std::uint32_t kMaxPathSize = 1u << 20;
constexpr std::uint32_t kMaxCounters = 256;
constexpr std::uint32_t kMaxFinishedAfter = 65536;
constexpr std::uint32_t kMaxStored = 65536;
constexpr std::uint32_t kMaxThreats = 65536;

}  // namespace

// The common reflected CRC-32, as used by zip: the register starts with all bits set and is
// inverted at the end. The table is built on the first call and then shared. No bytes at all give
// 0.
std::uint32_t Checksum(const std::uint8_t* p, std::size_t n) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

namespace {

// Appends the low bytes of v, least significant first, whatever the host's byte order: Put(out,
// 0x0102, 2) appends 02 and then 01. Higher bytes are dropped.
void Put(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A cursor over bytes it does not own, so they must outlive it. Each read first checks that enough
// bytes are left, and a read that fails does not move the cursor.
class Reader {
 public:
  Reader(const std::uint8_t* p, std::size_t n) : p_(p), n_(n) {}
  bool Get(std::uint64_t& v, int bytes) {
    // Since at_ does not pass n_, the subtraction cannot wrap, whereas at_ plus a huge count
    // could.
    if (n_ - at_ < static_cast<std::size_t>(bytes)) return false;
    v = 0;
    for (int i = 0; i < bytes; ++i) v |= std::uint64_t{p_[at_ + i]} << (8 * i);
    at_ += static_cast<std::size_t>(bytes);
    return true;
  }
  bool Get32(std::uint32_t& v) {
    std::uint64_t w = 0;
    if (!Get(w, 4)) return false;
    v = static_cast<std::uint32_t>(w);
    return true;
  }
  bool Bytes(std::string& s, std::size_t count) {
    if (n_ - at_ < count) return false;
    s.assign(reinterpret_cast<const char*>(p_ + at_), count);
    at_ += count;
    return true;
  }
  std::size_t at() const { return at_; }

 private:
  const std::uint8_t* p_;
  std::size_t n_;
  std::size_t at_ = 0;
};

}  // namespace

std::vector<std::uint8_t> EncodeRestorePoint(const RestorePoint& point) {
  std::vector<std::uint8_t> out(kMagic, kMagic + 4);
  Put(out, kVersion, 2);
  // Reserved field; the decoder reads past it without looking at its value.
  Put(out, 0, 2);
  Put(out, point.fingerprint, 4);
  Put(out, point.area, 4);
  // Each component is preceded by its length, so it may hold any byte, a zero or a slash included,
  // and an empty one is kept.
  auto putPosition = [&](const std::vector<std::string>& position) {
    Put(out, position.size(), 4);
    for (const std::string& c : position) {
      Put(out, c.size(), 4);
      out.insert(out.end(), c.begin(), c.end());
    }
  };
  putPosition(point.position);
  Put(out, point.finishedAfter.size(), 4);
  for (const auto& [area, position] : point.finishedAfter) {
    Put(out, area, 4);
    putPosition(position);
  }
  Put(out, point.counters.size(), 4);
  for (std::uint32_t c : point.counters) Put(out, c, 4);
  Put(out, point.bytes, 8);
  Put(out, point.stored.size(), 4);
  for (const StoredObject& o : point.stored) {
    Put(out, o.area, 4);
    putPosition(o.position);
    Put(out, o.device, 8);
    Put(out, o.inode, 8);
    Put(out, o.action, 4);
    Put(out, o.threat.size(), 4);
    out.insert(out.end(), o.threat.begin(), o.threat.end());
    Put(out, static_cast<std::uint64_t>(o.time), 8);
    Put(out, o.path.size(), 4);
    out.insert(out.end(), o.path.begin(), o.path.end());
  }
  Put(out, point.threats.size(), 4);
  for (const std::string& t : point.threats) {
    Put(out, t.size(), 4);
    out.insert(out.end(), t.begin(), t.end());
  }
  // The checksum is computed before Put appends anything, so it covers everything from the magic
  // to the last threat name but not itself.
  Put(out, Checksum(out.data(), out.size()), 4);
  return out;
}

// Returns true only for a complete, consistent form. Everything is read into a local point, so the
// caller's point is unchanged after any failure.
bool DecodeRestorePoint(const void* data, std::size_t size, RestorePoint& point) {
  // Twelve bytes are the magic, the version with its reserved field, and the checksum. The minimum
  // also keeps size - 4 and size - 8 below from wrapping.
  if (!data || size < 8 + 4 || std::memcmp(data, kMagic, 4) != 0) return false;
  const auto* p = static_cast<const std::uint8_t*>(data);
  Reader crcReader(p + size - 4, 4);
  std::uint32_t crc = 0;
  if (!crcReader.Get32(crc) || crc != Checksum(p, size - 4)) return false;
  // Starts after the magic and stops before the checksum, hence 8 bytes fewer than size. Offsets
  // from at() count from there as well.
  Reader r(p + 4, size - 8);
  std::uint64_t version = 0, reserved = 0;
  RestorePoint read;
  auto getPosition = [&](std::vector<std::string>& position) {
    std::uint32_t components = 0;
    if (!r.Get32(components) || components > kMaxComponents) return false;
    for (std::uint32_t i = 0; i < components; ++i) {
      std::uint32_t length = 0;
      std::string c;
      if (!r.Get32(length) || length > kMaxComponentSize || !r.Bytes(c, length)) return false;
      position.push_back(std::move(c));
    }
    return true;
  };
  std::uint32_t finished = 0, counters = 0;
  // The chain of conditions reads the fields in the order they were written, so its parts cannot
  // be rearranged.
  if (!r.Get(version, 2) || version < 1 || version > kVersion || !r.Get(reserved, 2) || !r.Get32(read.fingerprint) ||
      !r.Get32(read.area) || !getPosition(read.position) || !r.Get32(finished) || finished > kMaxFinishedAfter)
    return false;
  for (std::uint32_t i = 0; i < finished; ++i) {
    std::pair<std::uint32_t, std::vector<std::string>> entry;
    if (!r.Get32(entry.first) || !getPosition(entry.second)) return false;
    read.finishedAfter.push_back(std::move(entry));
  }
  if (!r.Get32(counters) || counters > kMaxCounters) return false;
  for (std::uint32_t i = 0; i < counters; ++i) {
    std::uint32_t c = 0;
    if (!r.Get32(c)) return false;
    read.counters.push_back(c);
  }
  if (!r.Get(read.bytes, 8)) return false;
  std::uint32_t stored = 0;
  // Version 1 has no such section: nothing is read, stored stays 0 and the loop is skipped.
  if (version >= 2 && (!r.Get32(stored) || stored > kMaxStored)) return false;
  for (std::uint32_t i = 0; i < stored; ++i) {
    StoredObject o;
    if (!r.Get32(o.area) || !getPosition(o.position) || !r.Get(o.device, 8) || !r.Get(o.inode, 8) || !r.Get32(o.action))
      return false;
    std::uint32_t length = 0;
    // Each version adds fields after those of the one before. An object from version 2 gets an
    // empty threat, and one from version 2 or 3 also gets time 0 and an empty path.
    if (version >= 3 && (!r.Get32(length) || length > kMaxComponentSize || !r.Bytes(o.threat, length))) return false;
    std::uint64_t time = 0;
    if (version >= 4 && (!r.Get(time, 8) || !r.Get32(length) || length > kMaxPathSize || !r.Bytes(o.path, length)))
      return false;
    o.time = static_cast<std::int64_t>(time);
    read.stored.push_back(std::move(o));
  }
  std::uint32_t threats = 0;
  if (version >= 3 && (!r.Get32(threats) || threats > kMaxThreats)) return false;
  for (std::uint32_t i = 0; i < threats; ++i) {
    std::uint32_t length = 0;
    std::string t;
    if (!r.Get32(length) || length > kMaxComponentSize || !r.Bytes(t, length)) return false;
    read.threats.push_back(std::move(t));
  }
  // Bytes left over after the last section mean that the counts and the content disagree, so the
  // form is refused even though its checksum matched.
  if (r.at() != size - 8) return false;
  point = std::move(read);
  return true;
}

// True when position is not greater than point, compared component by component, with a prefix
// before anything longer. With the point {a, c}, both {a} and {a, b} are at or before it and {b}
// is not. This tells what was already scanned only if the walk visits names in the same order.
bool AtOrBefore(const std::vector<std::string>& position, const std::vector<std::string>& point) {
  return !std::lexicographical_compare(point.begin(), point.end(), position.begin(), position.end());
}

bool FolderDone(const std::vector<std::string>& position, const std::vector<std::string>& point) {
  // A folder that leads to the point still holds unfinished items after it.
  const bool leadsToPoint = position.size() <= point.size() && std::equal(position.begin(), position.end(), point.begin());
  // With the point {a, c}, folder {a, b} is done, while {a} and {a, c} itself are not, because
  // both lead to the point. {b} is not done either, as it comes later.
  return !leadsToPoint && AtOrBefore(position, point);
}

// 32-bit FNV-1a. Seed 0 selects the usual starting value; passing an earlier result as the seed
// continues it over further data. With size 0 the starting value comes back and data is not read.
std::uint32_t Fingerprint(std::uint32_t seed, const void* data, std::size_t size) {
  std::uint32_t h = seed ? seed : 2166136261u;
  const auto* p = static_cast<const std::uint8_t*>(data);
  for (std::size_t i = 0; i < size; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

namespace {

constexpr char kStampMagic[4] = {'N', 'D', 'B', 'S'};
// Magic, version, reserved field, signature count and time: 20 bytes in all.
constexpr std::size_t kStampSize = 4 + 2 + 2 + 4 + 8;

// The bases of a stamped context; false for one without a stamp.
bool ReadStamp(const std::vector<std::uint8_t>& stamped, BasesStamp& bases) {
  if (stamped.size() < kStampSize || !std::equal(std::begin(kStampMagic), std::end(kStampMagic), stamped.begin()))
    return false;
  Reader in(stamped.data() + 4, kStampSize - 4);
  std::uint64_t version = 0, reserved = 0, signatures = 0, time = 0;
  if (!in.Get(version, 2) || !in.Get(reserved, 2) || !in.Get(signatures, 4) || !in.Get(time, 8) || version != 1)
    return false;
  bases = BasesStamp{static_cast<std::uint32_t>(signatures), static_cast<std::int64_t>(time)};
  return true;
}

}  // namespace

// The context follows the header unchanged, so an empty context still gives 20 bytes.
std::vector<std::uint8_t> StampRestoreContext(const BasesStamp& bases, const std::vector<std::uint8_t>& context) {
  std::vector<std::uint8_t> out(std::begin(kStampMagic), std::end(kStampMagic));
  out.reserve(kStampSize + context.size());
  Put(out, 1, 2);
  Put(out, 0, 2);
  Put(out, bases.signatures, 4);
  Put(out, static_cast<std::uint64_t>(bases.time), 8);
  out.insert(out.end(), context.begin(), context.end());
  return out;
}

// Removes the stamp whatever bases it names. An empty result stands both for a missing stamp and
// for an empty context.
std::vector<std::uint8_t> UnstampedRestoreContext(const std::vector<std::uint8_t>& stamped) {
  BasesStamp written;
  if (!ReadStamp(stamped, written)) return {};
  return std::vector<std::uint8_t>(stamped.begin() + kStampSize, stamped.end());
}

std::vector<std::uint8_t> RestoreContextFor(const BasesStamp& bases, const std::vector<std::uint8_t>& stamped) {
  BasesStamp written;
  // A context is given back only if its stamp equals the present bases; with another stamp or none
  // the result is empty.
  if (!ReadStamp(stamped, written) || !(written == bases)) return {};
  return std::vector<std::uint8_t>(stamped.begin() + kStampSize, stamped.end());
}

}  // namespace Tarsk::Events::ScanRestore
