#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "platform/testing/temp_dir.h"
#include "platform/security.h"

using namespace platform;
using namespace platform::security;

namespace {

// A fresh test folder, writable by anyone so that files can be created under
// a foreign identity.
class SharedDir : public platform::testing::TempDir {
 public:
  SharedDir() : TempDir("security") { ::chmod(str().c_str(), 0777); }
};

struct Owner {
  std::uint32_t uid, gid;
};

Owner CreateAndStat(const std::string& path) {
  std::ofstream(path) << "x";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {0xFFFFFFFFu, 0xFFFFFFFFu};
  return {st.st_uid, st.st_gid};
}

class CredentialScopeAsRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  }
};

}  // namespace

TEST_F(CredentialScopeAsRoot, FilesBelongToTheTargetAndIdentityIsRestored) {
  SharedDir dir;
  const Credentials own = CurrentThreadIdentity();
  std::promise<void> go;
  std::thread other([&, started = go.get_future()]() mutable {
    started.wait();
    Owner p = CreateAndStat(dir.File("other-thread"));
    EXPECT_EQ(p.uid, own.uid);
    EXPECT_EQ(p.gid, own.gid);
  });
  {
    CredentialScope scope(Credentials{12345, 23456, {34567}});
    Owner o = CreateAndStat(dir.File("inside"));
    EXPECT_EQ(o.uid, 12345u);
    EXPECT_EQ(o.gid, 23456u);
    EXPECT_EQ(CurrentThreadIdentity().groups, std::vector<std::uint32_t>{34567});

    // Only this thread carries the identity (the other thread was started
    // before the scope; a thread started inside it would inherit it).
    go.set_value();
    other.join();
  }
  EXPECT_EQ(GetThreadToken(), nullptr);
  EXPECT_EQ(CurrentThreadIdentity(), own);
  Owner after = CreateAndStat(dir.File("after"));
  EXPECT_EQ(after.uid, own.uid);
  EXPECT_EQ(after.gid, own.gid);
}

TEST_F(CredentialScopeAsRoot, NestedScopesRestoreTheOuterIdentity) {
  SharedDir dir;
  const Credentials own = CurrentThreadIdentity();
  {
    CredentialScope outer(Credentials{2001, 2001, {}});
    {
      CredentialScope inner(Credentials{2002, 2002, {}});
      EXPECT_EQ(CreateAndStat(dir.File("inner")).uid, 2002u);
      inner.Close();
      EXPECT_EQ(CreateAndStat(dir.File("outer")).uid, 2001u);
    }
    EXPECT_EQ(CurrentThreadIdentity().uid, 2001u);
  }
  EXPECT_EQ(CurrentThreadIdentity(), own);
}

TEST_F(CredentialScopeAsRoot, AForeignUserCannotReadARootOnlyFile) {
  SharedDir dir;
  std::string secret = dir.File("secret");
  std::ofstream(secret) << "s";
  ::chmod(secret.c_str(), 0600);
  {
    CredentialScope scope(Credentials{12345, 12345, {}});
    EXPECT_FALSE(std::ifstream(secret).is_open());
  }
  EXPECT_TRUE(std::ifstream(secret).is_open());
}

namespace {
// Identity calls that only record, failing for one chosen user id.
std::uint32_t g_refused_uid = 0xFFFFFFFEu;
int FakeFsuid(std::uint32_t uid) { return uid == g_refused_uid ? EPERM : 0; }
int FakeFsgid(std::uint32_t) { return 0; }
int FakeGroups(const std::vector<std::uint32_t>&) { return 0; }
const IdentityCalls kFake{&FakeFsuid, &FakeFsgid, &FakeGroups};

struct FakeCalls {
  FakeCalls() { SetIdentityCallsForTesting(&kFake); }
  ~FakeCalls() {
    SetIdentityCallsForTesting(nullptr);
    g_refused_uid = 0xFFFFFFFEu;
  }
};
}  // namespace

TEST(CredentialScope, IdentityThatCannotBeTakenIsReported) {
  FakeCalls fake;
  g_refused_uid = 4242;
  try {
    CredentialScope scope(Credentials{4242, 4242, {}});
    ADD_FAILURE() << "scope opened";
  } catch (const CredentialError& e) {
    EXPECT_EQ(e.status(), status::kAccessDenied);
  }
  EXPECT_EQ(GetThreadToken(), nullptr);
}

TEST(CredentialScope, FailureToRestoreFailsTheOperation) {
  const Credentials own = CurrentThreadIdentity();
  {
    FakeCalls fake;
    CredentialScope scope(Credentials{4343, 4343, {}});
    g_refused_uid = own.uid;  // going back is refused
    try {
      scope.Close();
      ADD_FAILURE() << "restore failure ignored";
    } catch (const CredentialError& e) {
      EXPECT_EQ(e.status(), status::kAccessDenied);
    }
    // The thread still records the identity it could not leave.
    ASSERT_NE(GetThreadToken(), nullptr);
    EXPECT_EQ(GetThreadToken()->uid, 4343u);
  }
  ASSERT_EQ(SetThreadToken(nullptr), status::kSuccess);
  EXPECT_EQ(CurrentThreadIdentity(), own);
}

TEST(CredentialScopeDeathTest, DestructorThatCannotRestoreEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        SetIdentityCallsForTesting(&kFake);
        const Credentials own = CurrentThreadIdentity();
        CredentialScope scope(Credentials{4444, 4444, {}});
        g_refused_uid = own.uid;
      },
      "unable to restore");
}
