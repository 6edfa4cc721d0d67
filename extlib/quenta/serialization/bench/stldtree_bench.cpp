// The binary container form beside msgpack-c on the same record, in the same
// run. Each entry is a task-sized record: a version header, a name, a type, a
// time, a 64-byte block and a UUID (11 numbers).
//
//   Save/N  a tree of N entries to bytes     peer: msgpack_pack_object of the same object tree
//   Load/N  bytes to a tree, and its release peer: msgpack_unpack_next, and msgpack_unpacked_destroy
//   WriteAndSave/N, LoadAndRead/N: the whole way from the record's values to
//   bytes and back (tree writes and reads included) beside msgpack packing the
//   values and reading them out of the unpacked objects.
#include <benchmark/benchmark.h>
#include <msgpack.h>

#include <cstring>
#include <string>

#include "quenta/serialization/stldtree.h"
#include "ratio_reporter.h"

namespace {

namespace qs = Quenta::Serialization;
namespace tree = Quenta::Serialization::StlDTree;

// Ids need to be unique only within one container: kItems sits in the root and the other five in
// each entry, so kItems and kName can both be 1. The msgpack side uses the same ids as map keys.
constexpr qs::Tag kItems{1, L"Items"};
constexpr qs::Tag kName{1, L"Name"};
constexpr qs::Tag kType{2, L"Type"};
constexpr qs::Tag kTime{3, L"Time"};
constexpr qs::Tag kData{4, L"Data"};
constexpr qs::Tag kId{5, L"Id"};
// Both names hold the same 36 ASCII characters, so the wide and the narrow text add the same
// length to the two checksums.
const std::wstring kWideName = L"On-demand scan of the shared folders";
const std::string kNarrowName = "On-demand scan of the shared folders";
const qs::Bytes kBlock(64, 0xAB);

// Gives each entry its own UUID, computed from the index alone so that both sides store identical
// values. The Data4 bytes wrap at 256: for i = 255 they are 255, 0, 1, 2, 3, 4, 5, 6.
platform::Uuid IdOf(std::uint32_t i) {
  platform::Uuid id{};
  id.Data1 = 0x12345678u + i;
  id.Data2 = 0x9abc;
  id.Data3 = 0x4def;
  for (std::uint32_t k = 0; k < 8; ++k) id.Data4[k] = static_cast<std::uint8_t>(i + k);
  return id;
}

// Builds the tree that the save and load benchmarks work on. The array gets its full number of
// slots up front and the loop fills every one, because a slot never set would leave the tree
// without a binary form.
std::shared_ptr<tree::BinaryContainer> WriteRecord(std::uint32_t entries) {
  auto c = tree::CreateContainer();
  qs::WriteVersion(*c, qs::kVersionTag, 1, 0);
  auto items = c->CreateArray(kItems, entries);
  for (std::uint32_t i = 0; i < entries; ++i) {
    auto e = items->CreateContainer(i);
    qs::WriteVersion(*e, qs::kVersionTag, 1, 0);
    e->Write(kName, kWideName);
    // The braced types pick the Write overload and with it the stored type code. They must match
    // the variables in ReadRecord, since reading a value as another type raises an error.
    e->Write(kType, std::int32_t{8193});
    e->Write(kTime, std::int64_t{1700000000} + i);
    e->Write(kData, kBlock);
    qs::WriteGuid(*e, kId, IdOf(i));
  }
  return c;
}

// Reads every field of every entry; gives a checksum so nothing is skipped.
std::uint64_t ReadRecord(const qs::IContainer& c) {
  // CheckVersion raises unless the major is 1 and returns the minor, so each header adds 0 to the
  // sum.
  std::uint64_t sum = qs::CheckVersion(c, 1, __FILE__, __LINE__);
  auto items = c.GetArray(kItems);
  // Kept outside the loop so that their storage can be reused from one entry to the next.
  std::wstring name;
  qs::Bytes data;
  for (std::uint32_t i = 0; i < items->Size(); ++i) {
    auto e = items->GetContainer(i);
    sum += qs::CheckVersion(*e, 1, __FILE__, __LINE__);
    std::int32_t type = 0;
    std::int64_t time = 0;
    platform::Uuid id{};
    e->Read(kName, name);
    e->Read(kType, type);
    e->Read(kTime, time);
    e->Read(kData, data);
    qs::ReadGuid(*e, kId, id);
    // Entry 0 adds 36 + (8193 + 1700000000) + 64 + 305419896 = 2005428189, and each later entry
    // adds 2 more than the one before, as both its time and Data1 grow by one. ReadPacked arrives
    // at the same sum.
    sum += name.size() + static_cast<std::uint64_t>(type + time) + data.size() + id.Data1;
  }
  return sum;
}

// ---- msgpack-c: the same record, keyed by the same ids ------------------------------

void PackVersion(msgpack_packer& pk) {
  // Writes a key and its value, so it fills one pair of a map that the caller has already opened
  // and must have counted.
  msgpack_pack_uint32(&pk, qs::kVersionTag.id);
  msgpack_pack_array(&pk, 2);
  msgpack_pack_uint16(&pk, 1);
  msgpack_pack_uint16(&pk, 0);
}

// Appends the record to `sb`, which the caller must have initialised and must destroy. Msgpack
// puts the element count before the elements, so every map and array size here has to equal what
// is packed after it; a wrong count would make the reader take later values for the wrong keys.
void PackRecord(msgpack_sbuffer& sb, std::uint32_t entries) {
  msgpack_packer pk;
  msgpack_packer_init(&pk, &sb, msgpack_sbuffer_write);
  msgpack_pack_map(&pk, 2);
  PackVersion(pk);
  msgpack_pack_uint32(&pk, kItems.id);
  msgpack_pack_array(&pk, entries);
  for (std::uint32_t i = 0; i < entries; ++i) {
    // Six pairs: the version, name, type, time, data and id.
    msgpack_pack_map(&pk, 6);
    PackVersion(pk);
    msgpack_pack_uint32(&pk, kName.id);
    msgpack_pack_str(&pk, kNarrowName.size());
    msgpack_pack_str_body(&pk, kNarrowName.data(), kNarrowName.size());
    msgpack_pack_uint32(&pk, kType.id);
    msgpack_pack_int32(&pk, 8193);
    msgpack_pack_uint32(&pk, kTime.id);
    msgpack_pack_int64(&pk, std::int64_t{1700000000} + i);
    msgpack_pack_uint32(&pk, kData.id);
    msgpack_pack_bin(&pk, kBlock.size());
    msgpack_pack_bin_body(&pk, kBlock.data(), kBlock.size());
    msgpack_pack_uint32(&pk, kId.id);
    const platform::Uuid id = IdOf(i);
    // Three leading fields plus the eight bytes of Data4, the same 11 slots that WriteGuid uses.
    msgpack_pack_array(&pk, 11);
    msgpack_pack_uint32(&pk, id.Data1);
    msgpack_pack_uint16(&pk, id.Data2);
    msgpack_pack_uint16(&pk, id.Data3);
    for (std::uint8_t b : id.Data4) msgpack_pack_uint8(&pk, b);
  }
}

// The value of key `id` in a msgpack map, or null.
const msgpack_object* Member(const msgpack_object& map, std::uint32_t id) {
  // Scans the pairs in packed order and stops at the first match, so finding the id of an entry
  // compares six keys. Msgpack unpacks any non-negative integer as a positive one, whatever width
  // it was packed with, so this single type test covers all the keys.
  if (map.type != MSGPACK_OBJECT_MAP) return nullptr;
  for (std::uint32_t i = 0; i < map.via.map.size; ++i) {
    const msgpack_object_kv& kv = map.via.map.ptr[i];
    if (kv.key.type == MSGPACK_OBJECT_POSITIVE_INTEGER && kv.key.via.u64 == id) return &kv.val;
  }
  return nullptr;
}

// The counterpart of ReadRecord. It expects the layout PackRecord writes and follows each Member
// result directly, so a field added or renumbered there must be changed here too.
std::uint64_t ReadPacked(const msgpack_object& root) {
  std::uint64_t sum = Member(root, qs::kVersionTag.id)->via.array.ptr[1].via.u64;
  const msgpack_object* items = Member(root, kItems.id);
  for (std::uint32_t i = 0; i < items->via.array.size; ++i) {
    const msgpack_object& e = items->via.array.ptr[i];
    sum += Member(e, qs::kVersionTag.id)->via.array.ptr[1].via.u64;
    const msgpack_object* name = Member(e, kName.id);
    // Copies the text, and below it the block, out of the unpacked object, as ReadRecord also ends
    // up with its own string and byte vector.
    const std::string text(name->via.str.ptr, name->via.str.size);
    const msgpack_object* data = Member(e, kData.id);
    const qs::Bytes block(data->via.bin.ptr, data->via.bin.ptr + data->via.bin.size);
    // The type and time were packed as signed numbers, but both are non-negative, so msgpack
    // stores them as positive integers and via.u64 holds them.
    sum += text.size() + Member(e, kType.id)->via.u64 + Member(e, kTime.id)->via.u64 + block.size() +
           Member(e, kId.id)->via.array.ptr[0].via.u64;
  }
  return sum;
}

// The packed record and its unpacked object tree, prepared before the timed loops. Text and byte
// blocks in the tree point into `bytes`, so the buffer must stay in place for as long as the tree
// is used.
struct Packed {
  explicit Packed(std::uint32_t entries) {
    msgpack_sbuffer_init(&bytes);
    PackRecord(bytes, entries);
    msgpack_unpacked_init(&tree);
    std::size_t offset = 0;
    // Stops the run when the bytes do not give one complete object, as there would be no tree to
    // measure.
    if (msgpack_unpack_next(&tree, bytes.data, bytes.size, &offset) != MSGPACK_UNPACK_SUCCESS) std::abort();
  }
  ~Packed() {
    msgpack_unpacked_destroy(&tree);
    msgpack_sbuffer_destroy(&bytes);
  }
  msgpack_sbuffer bytes;
  msgpack_unpacked tree;
};

// ---- the form alone ----------------------------------------------------------------------

void BM_Save(benchmark::State& state) {
  // The tree is built once, before the loop, so only GetBinary is timed. With append set to true
  // the output would grow by one whole form per pass.
  auto c = WriteRecord(static_cast<std::uint32_t>(state.range(0)));
  std::vector<std::uint8_t> bytes;
  for (auto _ : state) {
    c->GetBinary(bytes, false);
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_MsgpackSave(benchmark::State& state) {
  Packed packed(static_cast<std::uint32_t>(state.range(0)));
  for (auto _ : state) {
    // msgpack_sbuffer_write appends, so each pass starts with an empty buffer and releases it at
    // the end.
    msgpack_sbuffer sb;
    msgpack_sbuffer_init(&sb);
    msgpack_packer pk;
    msgpack_packer_init(&pk, &sb, msgpack_sbuffer_write);
    msgpack_pack_object(&pk, packed.tree.data);
    benchmark::DoNotOptimize(sb.data);
    msgpack_sbuffer_destroy(&sb);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Load(benchmark::State& state) {
  const auto bytes = tree::ToBinary(*WriteRecord(static_cast<std::uint32_t>(state.range(0))));
  for (auto _ : state) {
    // The handle goes out of scope at the end of each pass, which puts the release of the tree
    // inside the timing.
    auto loaded = tree::CreateContainer(bytes);
    benchmark::DoNotOptimize(loaded.get());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_MsgpackLoad(benchmark::State& state) {
  Packed packed(static_cast<std::uint32_t>(state.range(0)));
  for (auto _ : state) {
    msgpack_unpacked u;
    msgpack_unpacked_init(&u);
    // The call reads from this offset and moves it past the object, so it must return to 0 on each
    // pass or the next one would find no bytes left.
    std::size_t offset = 0;
    benchmark::DoNotOptimize(msgpack_unpack_next(&u, packed.bytes.data, packed.bytes.size, &offset));
    msgpack_unpacked_destroy(&u);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// ---- the whole way from values to bytes and back --------------------------------------------

void BM_WriteAndSave(benchmark::State& state) {
  for (auto _ : state) {
    // The temporary tree lives until the end of this statement, so building, saving and releasing
    // it are all timed.
    auto bytes = tree::ToBinary(*WriteRecord(static_cast<std::uint32_t>(state.range(0))));
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_MsgpackPackValues(benchmark::State& state) {
  for (auto _ : state) {
    msgpack_sbuffer sb;
    msgpack_sbuffer_init(&sb);
    PackRecord(sb, static_cast<std::uint32_t>(state.range(0)));
    benchmark::DoNotOptimize(sb.data);
    msgpack_sbuffer_destroy(&sb);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_LoadAndRead(benchmark::State& state) {
  const auto bytes = tree::ToBinary(*WriteRecord(static_cast<std::uint32_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(ReadRecord(*tree::CreateContainer(bytes)));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_MsgpackUnpackAndRead(benchmark::State& state) {
  Packed packed(static_cast<std::uint32_t>(state.range(0)));
  for (auto _ : state) {
    msgpack_unpacked u;
    msgpack_unpacked_init(&u);
    std::size_t offset = 0;
    msgpack_unpack_next(&u, packed.bytes.data, packed.bytes.size, &offset);
    // Must come before the destroy call, which frees the objects that ReadPacked walks.
    benchmark::DoNotOptimize(ReadPacked(u.data));
    msgpack_unpacked_destroy(&u);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The argument is the number of entries and becomes part of the benchmark's name, as in
// BM_Save/100.
BENCHMARK(BM_Save)->Arg(1)->Arg(100)->Arg(10000);
BENCHMARK(BM_MsgpackSave)->Arg(1)->Arg(100)->Arg(10000);
BENCHMARK(BM_Load)->Arg(1)->Arg(100)->Arg(10000);
BENCHMARK(BM_MsgpackLoad)->Arg(1)->Arg(100)->Arg(10000);
BENCHMARK(BM_WriteAndSave)->Arg(10000);
BENCHMARK(BM_MsgpackPackValues)->Arg(10000);
BENCHMARK(BM_LoadAndRead)->Arg(10000);
BENCHMARK(BM_MsgpackUnpackAndRead)->Arg(10000);

}  // namespace

int main(int argc, char** argv) {
  // Each pair names a benchmark and its msgpack peer. The strings must match the registered
  // function and argument exactly, so renaming a benchmark or changing its sizes means editing
  // this table as well.
  return quenta_bench::RunWithRatios(argc, argv,
                                     {
                                         {"BM_Save/100", "BM_MsgpackSave/100", 3},
                                         {"BM_Save/10000", "BM_MsgpackSave/10000", 3},
                                         {"BM_Load/100", "BM_MsgpackLoad/100", 3},
                                         {"BM_Load/10000", "BM_MsgpackLoad/10000", 3},
                                         {"BM_WriteAndSave/10000", "BM_MsgpackPackValues/10000", 0},
                                         {"BM_LoadAndRead/10000", "BM_MsgpackUnpackAndRead/10000", 0},
                                     });
}
