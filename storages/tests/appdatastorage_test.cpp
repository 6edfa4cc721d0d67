/*
 * Tests AppDataStorage, which keeps access rights and a key pair in one database file. The tests
 * call the storage and then look past it, reading file modes, raw bytes and tables directly. Many
 * also change the file with plain SQL to bring about states the storage must cope with, such as
 * missing rows, damaged keys or a refused insert. Temporary AppDataStorage objects are used where
 * a result has to come from disk and not from an object's memory.
 */
#include "storages/appdatastorage.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "storages/store_common.h"
#include "store_test_util.h"

namespace {

using Tarsk::Storages::AppDataStorage;
using storages_test::Exec;
using storages_test::QueryInt;
using storages_test::Tables;

using Bytes = std::vector<std::uint8_t>;

class AppDataStorageTest : public storages_test::DataFolderTest {
 protected:
  // The Data folder does not exist at first. Tests that write the file by hand create the folder
  // themselves; the others leave it to the storage.
  std::wstring File() const { return Path("Data/product.dat"); }
  std::string Description(const Quenta::Error& e) { return e.record() ? e.record()->description() : ""; }
};

TEST_F(AppDataStorageTest, FirstStartOpenThenCreate) {
  AppDataStorage s(File());
  // Open reports false for a store without tables, yet leaves an empty file behind with owner-only
  // access.
  EXPECT_FALSE(s.Open());
  EXPECT_TRUE(storages_test::Exists(File()));
  EXPECT_EQ(storages_test::Mode(File()), 0600);
  EXPECT_TRUE(Tables(File()).empty());
  s.Create(true);
  EXPECT_EQ(Tables(File()), (std::vector<std::string>{"crypt_keys", "rights"}));
  EXPECT_EQ(QueryInt(File(), "select count(*) from rights where role=1 and data is null;"), 1);
  EXPECT_TRUE(s.Open());
  // Starts non-empty to show that null data clears the output and does not just leave it alone.
  Bytes rights{9};
  s.LoadUsersAccessRights(rights);
  EXPECT_TRUE(rights.empty());
}

TEST_F(AppDataStorageTest, CreateHidesAGroupReadableFile) {
  std::filesystem::create_directories(NarrowPath("Data"));
  storages_test::WriteFile(File(), "");
  ::chmod(NarrowPath("Data/product.dat").c_str(), 0644);
  AppDataStorage(File()).Create(false);
  EXPECT_EQ(storages_test::Mode(File()), 0644);
  // Create throws if the rights row is already there, so the row has to go before the second call.
  Exec(File(), "delete from rights;");
  AppDataStorage(File()).Create(true);
  EXPECT_EQ(storages_test::Mode(File()), 0600);
}

TEST_F(AppDataStorageTest, CreateFailures) {
  AppDataStorage s(File());
  s.Create(true);
  EXPECT_THROW(s.Create(true), Tarsk::StorageError);  // rights row exists
  const std::wstring half = Path("Data/half.dat");
  // Only one of the two tables exists, which is not enough for Open to succeed.
  Exec(half, "create table crypt_keys (key_type int primary key,key_data blob);");
  AppDataStorage h(half);
  EXPECT_FALSE(h.Open());
  h.Create(true);  // the missing table is added
  EXPECT_TRUE(h.Open());
}

TEST_F(AppDataStorageTest, RightsRoundTripAndMissingRow) {
  AppDataStorage s(File());
  s.Create(true);
  const std::string sddl = "O:BAG:SYD:(A;;0x1;;;S-1-22-2-1000)";
  ASSERT_TRUE(s.SaveUsersAccessRights(Bytes(sddl.begin(), sddl.end())));
  Bytes read;
  AppDataStorage(File()).LoadUsersAccessRights(read);
  EXPECT_EQ(std::string(read.begin(), read.end()), sddl);

  Exec(File(), "delete from rights;");
  // Saving rights only updates an existing row. Without one it returns false, and the count below
  // proves that none was inserted.
  EXPECT_FALSE(s.SaveUsersAccessRights(Bytes{1}));
  EXPECT_EQ(QueryInt(File(), "select count(*) from rights;"), 0);
  try {
    s.LoadUsersAccessRights(read);
    FAIL() << "no error";
  } catch (const Tarsk::ProductError& e) {
    // Loading without a row is an error, unlike loading a row with null data, which gives empty
    // rights.
    EXPECT_EQ(static_cast<std::int32_t>(e.code()), -1);
    EXPECT_NE(std::string(e.what()).find("eof query<R,DBTypes>::top"), std::string::npos) << e.what();
  }
}

TEST_F(AppDataStorageTest, KeyPairIsStoredWrappedAndReadBack) {
  AppDataStorage s(File());
  const std::string secret = "PRIVATE-KEY-MATERIAL-0123456789";
  const Bytes priv(secret.begin(), secret.end());
  const Bytes pub{1, 2, 3, 4};
  s.SaveCryptKeysPairForSettings(priv, pub);  // creates the tables
  EXPECT_EQ(Tables(File()), (std::vector<std::string>{"crypt_keys", "rights"}));
  const std::string file = storages_test::ReadFile(File());
  // Searches the raw file for the plain text; 31 characters are too many to turn up by chance.
  EXPECT_EQ(file.find(secret), std::string::npos) << "private key stored in the clear";
  EXPECT_EQ(storages_test::Mode(Path("conf/machine.key")), 0600);
  Bytes p, q;
  // A new object must be able to unwrap the key, so nothing needed for that may live only in the
  // first one.
  AppDataStorage(File()).LoadCryptKeysPairForSettings(p, q);
  EXPECT_EQ(p, priv);
  EXPECT_EQ(q, pub);
  // One row per key: key_type 1 is the private key and 2 the public one.
  EXPECT_EQ(QueryInt(File(), "select count(*) from crypt_keys;"), 2);
}

TEST_F(AppDataStorageTest, KeyPairLoadFailuresLeaveOutputs) {
  AppDataStorage s(File());
  s.Create(true);
  EXPECT_FALSE(s.HasCryptKeysPairForSettings());  // a new store holds no pair
  // Marker values: as long as p is {7} and q is {8}, a failed load has written to neither.
  Bytes p{7}, q{8};
  EXPECT_THROW(s.LoadCryptKeysPairForSettings(p, q), Tarsk::ProductError);
  EXPECT_EQ(p, Bytes{7});
  EXPECT_EQ(q, Bytes{8});
  s.SaveCryptKeysPairForSettings(Bytes{1}, Bytes{2});
  struct Case {
    const char* what;
    std::string sql;
  } cases[] = {
      {"damaged private key", "update crypt_keys set key_data=x'00' || substr(key_data, 2) where key_type=1;"},
      {"clear private key", "update crypt_keys set key_data=x'01' where key_type=1;"},
      {"missing public key", "delete from crypt_keys where key_type=2;"},
  };
  for (const auto& c : cases) {
    // Saving again repairs what the previous case broke, so each case starts from a good pair.
    s.SaveCryptKeysPairForSettings(Bytes{1}, Bytes{2});
    Exec(File(), c.sql);
    EXPECT_THROW(s.LoadCryptKeysPairForSettings(p, q), Tarsk::ProductError) << c.what;
    EXPECT_EQ(p, Bytes{7}) << c.what;
    EXPECT_EQ(q, Bytes{8}) << c.what;
    EXPECT_TRUE(s.HasCryptKeysPairForSettings()) << c.what;  // a pair, if a bad one
  }
  Exec(File(), "delete from crypt_keys;");
  EXPECT_FALSE(s.HasCryptKeysPairForSettings());
}

TEST_F(AppDataStorageTest, FailureInTheMiddleOfSavingKeepsOldPair) {
  AppDataStorage s(File());
  s.Create(true);
  s.SaveCryptKeysPairForSettings(Bytes{1, 1}, Bytes{2, 2});
  // The trigger refuses the public key only, so the private key's write is not blocked. A save
  // that was not all-or-nothing could end up with {3, 3} next to {2, 2}. It fires on inserts, so
  // the test also depends on saving by insert and not by update.
  Exec(File(), "create trigger refuse before insert on crypt_keys when new.key_type=2 "
               "begin select raise(abort, 'refused'); end;");
  EXPECT_THROW(s.SaveCryptKeysPairForSettings(Bytes{3, 3}, Bytes{4, 4}), Tarsk::ProductError);
  Exec(File(), "drop trigger refuse;");
  Bytes p, q;
  s.LoadCryptKeysPairForSettings(p, q);
  EXPECT_EQ(p, (Bytes{1, 1}));
  EXPECT_EQ(q, (Bytes{2, 2}));
}

TEST_F(AppDataStorageTest, SaveOnFileWithOnlyRightsTableIsRepaired) {
  std::filesystem::create_directories(NarrowPath("Data"));
  Exec(File(), "create table rights (role int primary key,data blob);");
  AppDataStorage s(File());
  // Saving adds the missing crypt_keys table itself, with no call to Create.
  s.SaveCryptKeysPairForSettings(Bytes{1}, Bytes{2});
  Bytes p, q;
  s.LoadCryptKeysPairForSettings(p, q);
  EXPECT_EQ(q, Bytes{2});
}

TEST_F(AppDataStorageTest, FileThatIsNoDatabase) {
  std::filesystem::create_directories(NarrowPath("Data"));
  // 4096 equal bytes have no valid database header, so the file cannot be taken for an empty
  // store.
  const std::string junk(4096, 'z');
  storages_test::WriteFile(File(), junk);
  AppDataStorage s(File());
  EXPECT_FALSE(s.Open());
  EXPECT_THROW(s.Create(true), Tarsk::StorageError);
  Bytes r;
  EXPECT_THROW(s.LoadUsersAccessRights(r), Tarsk::StorageError);
  EXPECT_TRUE(s.HasCryptKeysPairForSettings());  // not known: not taken for none
  // None of the failed calls may have overwritten or replaced the foreign file.
  EXPECT_EQ(storages_test::ReadFile(File()), junk);
}

}  // namespace
