/*
 * Checks the worker's client of the service against a small service living in the test process, so
 * one process plays both sides. Typically a test enters its own pid in the service's registry,
 * connects a client, registers an endpoint and looks at the ProcessEnvironment built from the
 * service's environment record. The private key travels wrapped by Protect and is unwrapped on the
 * client's side, which is why tests swap the bytes in service_.environment.key between calls. A
 * process must be in the registry before it registers, or it is refused.
 */
#include <gtest/gtest.h>

#include "platform/crypto.h"
#include "wp/managingprocessproxy.h"
#include "wp_test_support.h"

namespace Tarsk::WP {
namespace {

class ManagingProcessProxyTest : public ::testing::Test {
 protected:
  // The service is already built when this runs, so only its key is filled in here. The variable
  // is set first, so that wrapping and the later unwrapping use the same setting.
  void SetUp() override {
    ::setenv("NORVA_MACHINE_KEY", root_.File("machine.key").c_str(), 1);
    service_.environment.key = platform::crypto::Protect(pair_.private_key);
    ASSERT_TRUE(service_.ok);
  }
  void TearDown() override { ::unsetenv("NORVA_MACHINE_KEY"); }

  // Declared before service_, which is built from its path. Destruction runs the other way, so the
  // directory outlives the service.
  platform::testing::TempDir root_{"wp-client"};
  wptest::SmallService service_{root_.str()};
  // Static, so the costly RSA pairs are made once and shared by the tests.
  static inline const platform::crypto::RsaKeyPair pair_ = platform::crypto::GenerateRsaKeyPair(2048);
  static inline const platform::crypto::RsaKeyPair other_ = platform::crypto::GenerateRsaKeyPair(2048);
};

TEST_F(ManagingProcessProxyTest, RegistrationBringsTheEnvironmentAndAKeyThatDecryptsPasswords) {
  service_.registry.AddStarted(::getpid(), ::getuid());
  ManagingProcessProxy client(Rpc::kServiceEndpoint, ::getpid());
  client.CheckedCall();
  ProcessEnvironment env;
  ASSERT_TRUE(client.RegisterAndQueryEnvironment(Rpc::WorkerEndpoint(::getpid()), env));
  EXPECT_EQ(service_.registry.Endpoints(), (std::vector<std::wstring>{Rpc::WorkerEndpoint(::getpid())}));
  EXPECT_EQ(env.basesFolder, service_.environment.bases);
  EXPECT_EQ(env.tempBasesFolder, service_.environment.temp);
  ASSERT_TRUE(env.settingsKey);

  const std::string password = "proxy-pa55word";
  std::vector<std::uint8_t> value =
      platform::crypto::RsaEncrypt(pair_.public_key, std::vector<std::uint8_t>(password.begin(), password.end()));
  // Decrypt works in place: value goes in as ciphertext and comes out as the password bytes.
  ASSERT_TRUE(env.settingsKey->Decrypt(value));
  EXPECT_EQ(std::string(value.begin(), value.end()), password);
  // Something not encrypted under this key is left as it was.
  std::vector<std::uint8_t> foreign = platform::crypto::RsaEncrypt(other_.public_key, {1, 2});
  const auto before = foreign;
  EXPECT_FALSE(env.settingsKey->Decrypt(foreign));
  EXPECT_EQ(foreign, before);

  // Later queries bring the environment without taking the key again.
  ProcessEnvironment later;
  ASSERT_TRUE(client.QueryProcessEnvironment(later));
  EXPECT_FALSE(later.settingsKey);
  EXPECT_EQ(later.basesFolder, service_.environment.bases);
}

TEST_F(ManagingProcessProxyTest, AWorkerRegisteredBeforeTheServiceHadAKeyTakesItLater) {
  service_.registry.AddStarted(::getpid(), ::getuid());
  service_.environment.key.clear();  // the pair is still being made
  ManagingProcessProxy client(Rpc::kServiceEndpoint, ::getpid());
  client.CheckedCall();
  ProcessEnvironment env;
  ASSERT_TRUE(client.RegisterAndQueryEnvironment(Rpc::WorkerEndpoint(::getpid()), env));
  EXPECT_FALSE(env.settingsKey);
  // A missing key gives an empty result, while bytes that cannot be unwrapped raise CryptoError at
  // the end of this test.
  EXPECT_FALSE(client.QuerySettingsKey());

  service_.environment.key = platform::crypto::Protect(pair_.private_key);
  const auto key = client.QuerySettingsKey();
  ASSERT_TRUE(key);
  const std::string password = "proxy-pa55word";
  std::vector<std::uint8_t> value =
      platform::crypto::RsaEncrypt(pair_.public_key, std::vector<std::uint8_t>(password.begin(), password.end()));
  ASSERT_TRUE(key->Decrypt(value));
  EXPECT_EQ(std::string(value.begin(), value.end()), password);

  service_.environment.key = {1, 2, 3};  // not wrapped on this machine
  EXPECT_THROW(client.QuerySettingsKey(), platform::crypto::CryptoError);
}

TEST_F(ManagingProcessProxyTest, ARefusedRegistrationOrAForeignKeyIsNoEnvironment) {
  ManagingProcessProxy client(Rpc::kServiceEndpoint, ::getpid());
  client.CheckedCall();
  ProcessEnvironment env;
  EXPECT_FALSE(client.RegisterAndQueryEnvironment(L"x", env)) << "not a worker the service started";
  EXPECT_FALSE(client.QueryProcessEnvironment(env));

  service_.registry.AddStarted(::getpid(), ::getuid());
  service_.environment.key = {1, 2, 3};  // not wrapped on this machine
  // The unreadable key makes the whole registration return false, whereas QuerySettingsKey throws
  // for the same bytes.
  EXPECT_FALSE(client.RegisterAndQueryEnvironment(L"x", env));
}

TEST_F(ManagingProcessProxyTest, CallsThatCannotReachTheServiceNameTheirLine) {
  service_.registry.AddStarted(::getpid(), ::getuid());
  ManagingProcessProxy client(Rpc::kServiceEndpoint, ::getpid());
  client.CheckedCall();
  // Stopped only after CheckedCall, so the client was set up against a live service and the later
  // calls are what fails.
  service_.Stop();
  const Events::TaskStateEvent event(platform::Uuid{}, kTaskStateRunning, kTaskStateStarting, 0);
  // Each number is the line the client must put in its error record for that call, so changing it
  // in the client breaks the matching case here.
  const std::pair<std::function<void()>, std::uint32_t> cases[] = {
      {[&] { client.SendEvent(event); }, 105},
      {[&] { client.SaveRestoreContext(platform::Uuid{}, {1}); }, 127},
      {[&] { client.ReportUnhealthy(); }, 169},
  };
  for (const auto& [call, line] : cases) {
    try {
      call();
      ADD_FAILURE() << "reached a service that is gone";
    } catch (const Tarsk::RpcError& e) {
      EXPECT_EQ(e.code(), static_cast<std::uint32_t>(platform::status::kRpcServerUnavailable));
      EXPECT_EQ(e.record()->line(), line);
      EXPECT_STREQ(e.record()->file(), "wp\\blogicproxy");
    }
  }
}

TEST_F(ManagingProcessProxyTest, TheClientTalksOnlyToAServiceOfTheUserItExpects) {
  service_.registry.AddStarted(::getpid(), ::getuid());
  ManagingProcessProxy client(Rpc::kServiceEndpoint, ::getpid());
  client.CheckedCall();
  // The service runs as this user, so uid + 1 cannot match and the call must fail although the
  // process is registered.
  client.RequireServiceUser(::getuid() + 1);
  try {
    client.RegisterEndpoint(L"x");
    ADD_FAILURE() << "talked to a service of another user";
  } catch (const Tarsk::RpcError& e) {
    EXPECT_EQ(e.code(), 5u);
  }
}

TEST(ProcessEnvironment, CrashDumpFolderOnlyWhenEnabledAndFiltersFromTheRecord) {
  Rpc::WPEnvironmentInfo info;
  info.crashDumpFolder = L"/var/dumps";
  info.odsEvents = {3, 1, {9001}};
  info.settingsKey = {1, 2, 3};
  ProcessEnvironment env;
  // These key bytes cannot be unwrapped, so getting through without an exception shows that false
  // leaves them alone. The last call passes true and throws on the same bytes.
  ConvertEnvironment(info, false, env);
  EXPECT_FALSE(env.crashDumpEnabled);
  EXPECT_TRUE(env.crashDumpFolder.empty());
  EXPECT_FALSE(env.settingsKey) << "not taken";
  EXPECT_NE(dynamic_cast<const EventTypeFilter*>(&env.filters.Slot(1)), nullptr);
  info.crashDumpEnabled = 1;
  ConvertEnvironment(info, false, env);
  EXPECT_EQ(env.crashDumpFolder, L"/var/dumps");
  EXPECT_THROW(ConvertEnvironment(info, true, env), platform::crypto::CryptoError);
}

}  // namespace
}  // namespace Tarsk::WP
