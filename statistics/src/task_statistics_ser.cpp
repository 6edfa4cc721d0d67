// The serialized forms of the task statistics records (the table is in
// task_statistics.h). Each record kind is one list of its keys in order;
// writing and reading walk the same list.
#include "quenta/serialization/container.h"
#include "statistics_fields.h"
#include "tarsk/statistics/task_statistics.h"

namespace Tarsk::Statistics {

namespace QS = Quenta::Serialization;

namespace {

// Handed to CheckVersion as the source that a version error names.
constexpr char kSource[] = "statistics/task_statistics_ser";

// Keys 1 to 21, each named by its number.
constexpr QS::Tag kKeys[] = {
    {0, L"0"},   {1, L"1"},   {2, L"2"},   {3, L"3"},   {4, L"4"},   {5, L"5"},   {6, L"6"},   {7, L"7"},
    {8, L"8"},   {9, L"9"},   {10, L"10"}, {11, L"11"}, {12, L"12"}, {13, L"13"}, {14, L"14"}, {15, L"15"},
    {16, L"16"}, {17, L"17"}, {18, L"18"}, {19, L"19"}, {20, L"20"}, {21, L"21"},
};

// The unused entry 0 makes the index equal to the key number. The index is not checked, so n must
// stay within 0 to 21, and a key 22 needs a new table entry first.
const QS::Tag& Key(std::uint32_t n) { return kKeys[n]; }

// Writes the counters at keys first, first + 1, ...
template <class R, std::size_t N>
void WriteCounters(const R& record, const detail::Counters<R, N>& fields, QS::IContainer& c, std::uint32_t first) {
  // The position in the list decides the key, so reordering a list or inserting into it changes
  // the stored format. The module counters with first = 2 land on keys 2 to 5.
  for (std::uint32_t i = 0; i < N; ++i) c.Write(Key(first + i), record.*fields[i]);
}

template <class R, std::size_t N>
void ReadCounters(R& record, const detail::Counters<R, N>& fields, const QS::IContainer& c, std::uint32_t first) {
  // Reads straight into the record, so an exception midway leaves it partly filled. The public
  // readers therefore pass a local record.
  for (std::uint32_t i = 0; i < N; ++i) c.Read(Key(first + i), record.*fields[i]);
}

// The version header's minor, after the major was checked.
std::uint16_t CheckMajor(const QS::IContainer& c, std::uint32_t line) { return QS::CheckVersion(c, 1, kSource, line); }

// Takes the first key as a parameter because the place differs: 19 in the protection record, 18 in
// the scan record.
void WriteScanFigures(const ScanFigures& figures, QS::IContainer& c, std::uint32_t first) {
  c.Write(Key(first), figures.First);
  c.Write(Key(first + 1), figures.Second);
}

void ReadScanFigures(ScanFigures& figures, const QS::IContainer& c, std::uint32_t first) {
  c.Read(Key(first), figures.First);
  c.Read(Key(first + 1), figures.Second);
}

void WriteTrafficBlock(const TrafficScanCounters& block, QS::IContainer& parent) {
  // The block's keys 1 to 12 live in a container of their own, so they do not collide with the
  // parent's counters from key 2 on.
  auto c = parent.CreateContainer(Key(1));
  QS::WriteVersion(*c, QS::kVersionTag, 1, 0);
  WriteCounters(block, detail::kTrafficScanFields, *c, 1);
}

void ReadTrafficBlock(TrafficScanCounters& block, const QS::IContainer& parent) {
  auto c = parent.GetContainer(Key(1));
  // The block carries its own version header and is checked apart from its parent. The minor is
  // dropped because no key of the block depends on it.
  CheckMajor(*c, __LINE__);
  ReadCounters(block, detail::kTrafficScanFields, *c, 1);
}

}  // namespace

// ---- Protection, 1.2 ---------------------------------------------------------------

void WriteStatistics(const OasTaskStatistics& r, QS::IContainer& c) {
  // The minor tells readers which optional keys to expect: 19 and 20 from minor 1, 21 from minor
  // 2. Adding a key means raising it here and testing for it in the reader.
  QS::WriteVersion(c, QS::kVersionTag, 1, 2);
  WriteCounters(r.Objects, detail::kObjectFields, c, 1);
  auto performance = c.CreateContainer(Key(18));
  QS::WriteVersion(*performance, QS::kVersionTag, 1, 0);
  // The nested keys start at 1, so index i is stored at key i + 1: counter 22, at index 4, is key
  // 5 inside container 18.
  for (std::uint32_t i = 0; i < r.ComponentFigures.size(); ++i) {
    performance->Write(Key(i + 1), r.ComponentFigures[i]);
  }
  // From here key and counter numbers part, since the eight figures share key 18: counters 26 and
  // 27 go to keys 19 and 20, counter 28 to key 21.
  WriteScanFigures(r.Scan, c, 19);
  c.Write(Key(21), r.AccessesDenied);
}

void ReadStatistics(OasTaskStatistics& out, const QS::IContainer& c) {
  // Everything is read into a zeroed local and copied out on the last line, so an exception on the
  // way leaves the caller's record untouched.
  OasTaskStatistics r;
  const std::uint16_t minor = CheckMajor(c, __LINE__);
  ReadCounters(r.Objects, detail::kObjectFields, c, 1);
  auto performance = c.GetContainer(Key(18));
  // Only the major of the nested header matters; the optional keys below depend on the outer
  // container's minor.
  CheckMajor(*performance, __LINE__);
  for (std::uint32_t i = 0; i < r.ComponentFigures.size(); ++i) {
    performance->Read(Key(i + 1), r.ComponentFigures[i]);
  }
  // The tests are cumulative: a 1.0 container leaves all three counters at 0, a 1.1 container
  // fills the scan figures only, and a 1.2 container fills all three.
  if (minor >= 1) ReadScanFigures(r.Scan, c, 19);
  if (minor >= 2) c.Read(Key(21), r.AccessesDenied);
  out = r;
}

// ---- Script 1.0 and integrity 1.0: counters alone -----------------------------------------

namespace {

// Suits only records whose counters are all direct members and take keys from 1 without a gap.
template <class R, std::size_t N>
void WriteFlat(const R& r, const detail::Counters<R, N>& fields, QS::IContainer& c) {
  QS::WriteVersion(c, QS::kVersionTag, 1, 0);
  WriteCounters(r, fields, c, 1);
}

template <class R, std::size_t N>
void ReadFlat(R& out, const detail::Counters<R, N>& fields, const QS::IContainer& c) {
  // A local again, so that out changes only after the last counter was read.
  R r;
  CheckMajor(c, __LINE__);
  ReadCounters(r, fields, c, 1);
  out = r;
}

}  // namespace

void WriteStatistics(const SCTaskStatistics& r, QS::IContainer& c) { WriteFlat(r, detail::kScriptFields, c); }
void ReadStatistics(SCTaskStatistics& out, const QS::IContainer& c) { ReadFlat(out, detail::kScriptFields, c); }
void WriteStatistics(const IntegrityCheckStatistics& r, QS::IContainer& c) {
  WriteFlat(r, detail::kIntegrityFields, c);
}
void ReadStatistics(IntegrityCheckStatistics& out, const QS::IContainer& c) {
  ReadFlat(out, detail::kIntegrityFields, c);
}

// ---- Traffic, 1.0 ------------------------------------------------------------------------

namespace {

// Both monitors: the scan block "1", then their own counters from "2".
template <class R, std::size_t N>
void WriteTraffic(const R& r, const detail::Counters<R, N>& fields, QS::IContainer& c) {
  QS::WriteVersion(c, QS::kVersionTag, 1, 0);
  // The block takes key 1, so the record's own counters start at 2: up to 6 for web and up to 8
  // for mail.
  WriteTrafficBlock(r.Scan, c);
  WriteCounters(r, fields, c, 2);
}

template <class R, std::size_t N>
void ReadTraffic(R& out, const detail::Counters<R, N>& fields, const QS::IContainer& c) {
  R r;
  CheckMajor(c, __LINE__);
  // R needs a TrafficScanCounters member named Scan; both traffic records have one.
  ReadTrafficBlock(r.Scan, c);
  ReadCounters(r, fields, c, 2);
  out = r;
}

}  // namespace

void WriteStatistics(const WebTrafficStatistics& r, QS::IContainer& c) { WriteTraffic(r, detail::kWebFields, c); }
void ReadStatistics(WebTrafficStatistics& out, const QS::IContainer& c) { ReadTraffic(out, detail::kWebFields, c); }
void WriteStatistics(const MailTrafficStatistics& r, QS::IContainer& c) { WriteTraffic(r, detail::kMailFields, c); }
void ReadStatistics(MailTrafficStatistics& out, const QS::IContainer& c) { ReadTraffic(out, detail::kMailFields, c); }

// ---- Scan, 1.1 -----------------------------------------------------------------------------

void WriteStatistics(const ScanTaskStatistics& r, QS::IContainer& c) {
  QS::WriteVersion(c, QS::kVersionTag, 1, 1);
  WriteCounters(r.Objects, detail::kObjectFields, c, 1);
  // Key 18 is a plain counter here but a nested container in the protection record, so the two
  // forms are not interchangeable although keys 1 to 17 agree.
  WriteScanFigures(r.Scan, c, 18);
}

void ReadStatistics(ScanTaskStatistics& out, const QS::IContainer& c) {
  ScanTaskStatistics r;
  const std::uint16_t minor = CheckMajor(c, __LINE__);
  ReadCounters(r.Objects, detail::kObjectFields, c, 1);
  // In a 1.0 container the figures are not looked for and keep the 0 of the fresh record.
  if (minor >= 1) ReadScanFigures(r.Scan, c, 18);
  out = r;
}

// ---- Transfer 1.0, module 1.1 --------------------------------------------------------------------

void WriteStatistics(const TransferStatistics& r, QS::IContainer& c) {
  QS::WriteVersion(c, QS::kVersionTag, 1, 0);
  c.Write(Key(1), r.BytesDownloaded);
}

void ReadStatistics(TransferStatistics& out, const QS::IContainer& c) {
  TransferStatistics r;
  CheckMajor(c, __LINE__);
  c.Read(Key(1), r.BytesDownloaded);
  out = r;
}

void WriteStatistics(const ModuleUpdateStatistics& r, QS::IContainer& c) {
  QS::WriteVersion(c, QS::kVersionTag, 1, 1);
  // Reuses the transfer record's writer, so the nested container gets a version header of its own,
  // 1.0, independent of the 1.1 outside.
  WriteStatistics(r.Transfer, *c.CreateContainer(Key(1)));
  WriteCounters(r, detail::kModuleCounterFields, c, 2);
  // The flags sit between the counters at keys 6 and 7 and are written as bools, which is why the
  // counter list ends at key 5.
  c.Write(Key(6), r.DownloadRequested);
  c.Write(Key(7), r.UnusedFlag);
  c.Write(Key(8), r.RecallCandidates);
}

void ReadStatistics(ModuleUpdateStatistics& out, const QS::IContainer& c) {
  ModuleUpdateStatistics r;
  const std::uint16_t minor = CheckMajor(c, __LINE__);
  // Fills the local record's transfer part, so a failure in the nested container also leaves out
  // unchanged.
  ReadStatistics(r.Transfer, *c.GetContainer(Key(1)));
  ReadCounters(r, detail::kModuleCounterFields, c, 2);
  c.Read(Key(6), r.DownloadRequested);
  c.Read(Key(7), r.UnusedFlag);
  // Key 8 came with minor 1; from a 1.0 container the count stays 0.
  if (minor >= 1) c.Read(Key(8), r.RecallCandidates);
  out = r;
}

// ---- Rollback, 1.0 -------------------------------------------------------------------------------

void WriteStatistics(const RollbackStatistics&, QS::IContainer& c) { QS::WriteVersion(c, QS::kVersionTag, 1, 0); }

// There is no data to read, but a container of another major version is still refused.
void ReadStatistics(RollbackStatistics&, const QS::IContainer& c) { CheckMajor(c, __LINE__); }

}  // namespace Tarsk::Statistics
