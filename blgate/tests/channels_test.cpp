// The read channel's clean-up: only the folder of a packed copy goes with it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/testing/temp_dir.h"
#include "platform/text.h"
#include "tarsk/blgate/qb_objects.h"

namespace {

namespace fs = std::filesystem;
using namespace Tarsk::BLGate;

TEST(PipeFileReader, ReleaseDeletesOnlyThePackedCopysFolder) {
  platform::testing::TempDir root("channels");
  platform::rpc::PeerIdentity self;
  self.uid = ::geteuid();
  self.gid = ::getegid();
  const struct {
    const char* folder;
    bool deleted;
  } cases[] = {
      {"{6F9619FF-8B86-D011-B42D-00C04FC964FF}", true},
      {"plain", false},
      {"{not-a-uuid-at-all-but-38-characters}", false},
  };
  for (const auto& c : cases) {
    const fs::path folder = root.path() / c.folder;
    fs::create_directories(folder);
    std::ofstream(folder / "object.cab") << "MSCF";
    {
      auto reader = std::make_shared<CPipeFileReader>(BLGateServer::Instance());
      ASSERT_EQ(reader->Open(platform::text::FromUtf8((folder / "object.cab").string()), self), 0);
    }
    EXPECT_EQ(!fs::exists(folder), c.deleted) << c.folder;
    EXPECT_TRUE(fs::exists(root.path()));
  }
  // A path without a folder deletes nothing; a missing file opens nothing.
  auto reader = std::make_shared<CPipeFileReader>(BLGateServer::Instance());
  EXPECT_EQ(reader->Open(L"object.cab", self), static_cast<platform::HResult>(0x80070002u));
  EXPECT_TRUE(reader->Folder().empty());
}

}  // namespace
