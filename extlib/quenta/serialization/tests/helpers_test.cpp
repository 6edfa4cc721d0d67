/*
 * Writes version headers and GUIDs into in-memory containers and reads them back, directly or
 * after a pass through the binary form. Both are stored as arrays of typed slots, so a wrong slot
 * type or a wrong slot count is enough to spoil one. The failure cases check the exception type,
 * in places its reason, and that the caller's variables keep their old values.
 */
#include <gtest/gtest.h>

#include "quenta/serialization/container.h"
#include "quenta/serialization/stldtree.h"

namespace qs = Quenta::Serialization;
namespace tree = Quenta::Serialization::StlDTree;

namespace {

TEST(VersionHeader, AcceptsOnlyTheKnownMajorAndAnyMinor) {
  struct Case {
    std::uint16_t major;
    std::uint16_t minor;
    bool accepted;
  };
  // CheckVersion is asked for major 1, so 1.65535 passes and returns its minor, while 0.1 fails on
  // its major.
  const Case cases[] = {{1, 0, true}, {1, 1, true}, {1, 65535, true}, {2, 0, false}, {0, 0, false},
                        {0, 1, false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::Message() << tc.major << "." << tc.minor);
    auto c = tree::CreateContainer();
    qs::WriteVersion(*c, qs::kVersionTag, tc.major, tc.minor);
    auto loaded = tree::CreateContainer(tree::ToBinary(*c));
    if (tc.accepted) {
      EXPECT_EQ(qs::CheckVersion(*loaded, 1, "reader.cpp", 17), tc.minor);
    } else {
      try {
        qs::CheckVersion(*loaded, 1, "reader.cpp", 17);
        FAIL() << "accepted";
      } catch (const qs::IncompatibleVersionError& e) {
        // The record carries the file and line handed to CheckVersion, so a report points at the
        // caller.
        EXPECT_STREQ(e.record()->file(), "reader.cpp");
        EXPECT_EQ(e.record()->line(), 17u);
      }
    }
  }
}

TEST(VersionHeader, MissingOrMalformedHeader) {
  auto c = tree::CreateContainer();
  std::uint16_t major = 7;
  std::uint16_t minor = 7;
  try {
    qs::ReadVersion(*c, qs::kVersionTag, major, minor);
    FAIL() << "no error";
  } catch (const qs::ContainerElementAccessError& e) {
    EXPECT_EQ(e.reason(), 1);
    EXPECT_EQ(e.tag_id(), 65280u);
  }
  // A header of the wrong element type is an element error, not a crash.
  c->CreateArray(qs::kVersionTag, 2)->Set(0, std::uint32_t{1});
  EXPECT_THROW(qs::ReadVersion(*c, qs::kVersionTag, major, minor), qs::ArrayElementAccessError);
  // Slot 0 is now valid and slot 1 does not exist. A helper that stored the major before reading
  // the minor would leave 1 in it; both must still be 7.
  c->CreateArray(qs::kVersionTag, 1)->Set(0, std::uint16_t{1});
  EXPECT_THROW(qs::ReadVersion(*c, qs::kVersionTag, major, minor), qs::ArrayElementAccessError);
  EXPECT_EQ(major, 7);
  EXPECT_EQ(minor, 7);

  qs::Version v;
  c->WriteVersion(qs::kVersionTag, qs::Version{3, 4});
  c->ReadVersion(qs::kVersionTag, v);
  EXPECT_EQ(v.major, 3);
  EXPECT_EQ(v.minor, 4);
}

TEST(GuidHelpers, ElevenSlotsRoundTrip) {
  platform::Uuid id;
  id.Data1 = 0x65e81704;
  id.Data2 = 0x0526;
  id.Data3 = 0x4e1a;
  id.Data4 = {0x83, 0x17, 0x69, 0xee, 0x1d, 0x1b, 0xa1, 0x08};
  auto c = tree::CreateContainer();
  qs::WriteGuid(*c, qs::Tag{4, L"4"}, id);
  auto array = c->GetArray(qs::Tag{4, L"4"});
  ASSERT_EQ(array->Size(), 11u);
  // Slot 0 holds Data1 in 32 bits, slots 1 and 2 hold Data2 and Data3 in 16 bits, and slots 3 to
  // 10 the eight bytes of Data4: 1 + 2 + 8 = 11.
  std::uint32_t d1 = 0;
  std::uint16_t d2 = 0;
  std::uint8_t last = 0;
  array->Get(0, d1);
  array->Get(2, d2);
  array->Get(10, last);
  EXPECT_EQ(d1, 0x65e81704u);
  EXPECT_EQ(d2, 0x4e1a);
  EXPECT_EQ(last, 0x08);

  auto loaded = tree::CreateContainer(tree::ToBinary(*c));
  platform::Uuid back;
  qs::ReadGuid(*loaded, qs::Tag{4, L"4"}, back);
  EXPECT_EQ(back, id);

  auto slots = c->CreateArray(qs::Tag{5, L"5"}, 2);
  qs::WriteGuid(*slots, 1, id);
  platform::Uuid inSlot;
  qs::ReadGuid(*slots, 1, inSlot);
  EXPECT_EQ(inSlot, id);
}

TEST(GuidHelpers, WrongShapeIsRefusedAndLeavesTheTargetAlone) {
  auto c = tree::CreateContainer();
  c->CreateArray(qs::Tag{1, L"1"}, 12);
  auto ten = c->CreateArray(qs::Tag{2, L"2"}, 11);
  ten->Set(0, std::int32_t{1});  // Data1 must be unsigned long
  platform::Uuid target = platform::Uuid::Create();
  const platform::Uuid before = target;
  try {
    qs::ReadGuid(*c, qs::Tag{1, L"1"}, target);
    FAIL();
  } catch (const qs::ContainerElementAccessError& e) {
    EXPECT_EQ(e.reason(), 3);
  }
  EXPECT_THROW(qs::ReadGuid(*c, qs::Tag{2, L"2"}, target), qs::ArrayElementAccessError);
  // The ten slots are unset as well, yet the error names index 10, the first one missing: the
  // short array is reported before the unset slot 0.
  c->CreateArray(qs::Tag{3, L"3"}, 10);
  try {
    qs::ReadGuid(*c, qs::Tag{3, L"3"}, target);
    FAIL();
  } catch (const qs::ArrayElementAccessError& e) {
    EXPECT_EQ(e.reason(), 1);
    EXPECT_EQ(e.index(), 10u);
  }
  EXPECT_EQ(target, before);
}

}  // namespace
