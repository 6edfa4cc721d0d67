// Whose identity the store takes a request for: the caller it names, else
// the token its thread impersonates, else the account the thread acts for.
// Only root's is privileged: a privileged request skips the check of a
// prepared file and restores the stored owner.
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../src/store_internal.h"

namespace qb_identity_test {

namespace security = platform::security;
using Tarsk::QB::detail::Identity;

// A thread of root's process acting for an account, as the service's
// threads acting for a caller do: its effective ids and groups are the
// account's, its real and saved ids stay root's.
TEST(StoreIdentity, ARequestIsPrivilegedOnlyForRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  const security::Credentials account{65534, 65534, {65534}};
  const security::Credentials caller{65533, 65533, {65533, 100}};
  const security::Credentials own = security::CurrentThreadIdentity();
  ASSERT_EQ(own.uid, 0u);
  enum class Thread { kServices, kImpersonating, kActing };
  struct Case {
    const char* what;
    Thread thread;
    std::optional<security::Credentials> named;
    security::Credentials who;
  } cases[] = {
      {"the service's own thread", Thread::kServices, std::nullopt, own},
      {"the service's own thread naming a caller", Thread::kServices, caller, caller},
      {"a thread impersonating the account", Thread::kImpersonating, std::nullopt, account},
      {"a thread acting for the account", Thread::kActing, std::nullopt, account},
      {"a thread acting for the account naming a caller", Thread::kActing, caller, caller},
  };
  for (const auto& c : cases) {
    // Asked on the thread, as the store asks.
    bool ready = false;
    std::uint32_t uid = 0;
    bool privileged = false;
    security::Credentials who;
    std::thread([&] {
      std::optional<Quenta::security::ThreadImpersonation> as;
      if (c.thread == Thread::kImpersonating) {
        as.emplace(std::make_shared<const security::Credentials>(account));
      } else if (c.thread == Thread::kActing) {
        if (security::ActAsOnThisThread(account) != platform::status::kSuccess || ::getuid() != 0) return;
      }
      ready = true;
      const Identity id(c.named);
      uid = id.Uid();
      privileged = id.Privileged();
      who = id.Who();
    }).join();
    ASSERT_TRUE(ready) << c.what;
    EXPECT_EQ(uid, c.who.uid) << c.what;
    EXPECT_EQ(privileged, c.who.uid == 0) << c.what;
    EXPECT_EQ(who.uid, c.who.uid) << c.what;
    EXPECT_EQ(who.gid, c.who.gid) << c.what;
    EXPECT_EQ(who.groups, c.who.groups) << c.what;
  }
}

}  // namespace qb_identity_test
