/*
 * Drives AddServerCubit on a fake loop and checks what a Save leaves behind in secure storage, in
 * the ssh_servers table, among the sync operations and in the snack bars. The usual path is
 * Dialog, which waits for the first loads, then SaveAndSettle, then a read back with OnlyRow and
 * Stored. Work started by the cubit completes only while the loop runs, so a test has to run it
 * before it looks at results.
 */
#include "ui/app/server/server_page/add_server_cubit.h"

#include "ui/app/server/server_page/server_page_testing.h"
#include "ui/data/database/synced.h"
#include "ui/data/ssh_server/server_credentials.h"

#include <gtest/gtest.h>

namespace corvane::server_page {
namespace {

using database::AuthMethod;
using l10n::TextId;
using testing::ServerGraph;

// A form that passes the checks for password login. pubKey stays empty, so a Save with it has to
// ask the server for its host key first; tests change single fields from here to reach other
// paths.
ServerFormTexts Typed() {
  ServerFormTexts t;
  t.name = "web";
  t.address = "203.0.113.7";
  t.port = "2222";
  t.user = "root";
  t.password = "s3cret";
  return t;
}

class AddServerTest : public ::testing::Test {
 protected:
  // Without a row the cubit adds a server, with one it edits that row. sharedKeysRead covers only
  // the list of shared keys; the run until idle lets the rest of the queued work finish before a
  // test looks at the state.
  std::unique_ptr<AddServerCubit> Dialog(std::optional<database::SshServer> row = std::nullopt) {
    auto c = std::make_unique<AddServerCubit>(g_.loop, g_.Deps(), std::move(row));
    g_.loop.RunUntil([&] { return c->State().sharedKeysRead; });
    g_.loop.RunUntilIdle();
    return c;
  }
  // Waits for the outcome, be it success or failure, since saving is false again after both. The
  // second wait is for the country lookup, which goes on after the dialog is done and writes into
  // the row.
  void SaveAndSettle(AddServerCubit& c, ServerFormTexts t) {
    c.Save(std::move(t));
    g_.loop.RunUntil([&] { return !c.State().saving; });
    g_.loop.RunUntilIdle();
  }
  // Throws unless the table holds exactly one row, so an edit that inserts a second row fails
  // here.
  database::SshServer OnlyRow() {
    auto rows =
        database::testing::Await(g_.loop, g_.provider.database()->Run([](SQLite::Database& c) {
          return database::synced::selectRows<database::SshServer>(c, "SELECT * FROM ssh_servers");
        }));
    if (!rows || rows->size() != 1) throw std::runtime_error("not one row");
    return (*rows)[0];
  }
  ssh_server::SshServerSecureStorage Stored(const std::string& key) {
    return ssh_server::SshServerSecureStorage::fromText(g_.storage.values.at(key)).value();
  }

  ServerGraph g_;
};

TEST(SshPortTest, OneTo65535) {
  struct Case {
    const char* text;
    std::optional<TextId> error;
  };
  // Both limits are tested from each side: 65535 passes and 65536 doesn't, 22 passes and 0
  // doesn't. An empty text has its own message, and "2a" must be refused as a whole instead of
  // being read as 2.
  const Case cases[] = {{"", TextId::kHfFieldRequired},
                        {"0", TextId::kHfInvalidPort},
                        {"22", std::nullopt},
                        {"65535", std::nullopt},
                        {"65536", TextId::kHfInvalidPort},
                        {"-22", TextId::kHfInvalidPort},
                        {"2a", TextId::kHfInvalidPort}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CheckSshPort(c.text), c.error);
  }
}

// The key is learnt by the key exchange alone and shown before any password leaves; only then is
// anything stored, with the key pinned.
TEST_F(AddServerTest, AddingAsksForTheHostKeyFirstThenStoresRecordRowAndSync) {
  g_.api.country = "US";
  auto c = Dialog();
  SaveAndSettle(*c, Typed());
  ASSERT_TRUE(c->State().done) << ::testing::PrintToString(g_.Snacks());

  ASSERT_EQ(g_.api.key_requests.size(), 1u);
  const auto& probe = g_.api.key_requests[0];
  EXPECT_EQ(probe.address(), "203.0.113.7");
  EXPECT_EQ(probe.port(), 2222u);
  EXPECT_EQ(probe.username(), "");
  EXPECT_EQ(probe.sudo_password(), "");
  EXPECT_EQ(probe.ssh_key(), "");
  ASSERT_EQ(g_.prompt.asked.size(), 1u);
  EXPECT_EQ(g_.prompt.asked[0].first, "203.0.113.7");
  EXPECT_EQ(g_.prompt.asked[0].second, ssh_server::HostKeyFingerprint(g_.api.host_key));

  // 48213 is what the default random function of ServerGraph::Deps returns, so the name "web"
  // gives this key.
  auto record = Stored("server_web_48213");
  EXPECT_EQ(record.port, 2222);
  EXPECT_EQ(record.user, "root");
  EXPECT_EQ(record.password, "s3cret");
  EXPECT_EQ(record.pubKey, ssh_server::EncodeBase64(g_.api.host_key));
  auto row = OnlyRow();
  EXPECT_EQ(row.name, "web");
  EXPECT_EQ(row.storageKey, "server_web_48213");
  EXPECT_EQ(row.authMethod, AuthMethod::kPassword);
  EXPECT_EQ(row.country, "US");
  ASSERT_EQ(g_.sync.added.size(), 1u);
  EXPECT_EQ(g_.sync.added[0].key, "server_web_48213");
  EXPECT_EQ(g_.sync.added[0].record, record);
  // No secret in the database file.
  EXPECT_EQ(g_.Query("SELECT * FROM ssh_servers").find("s3cret"), std::string::npos);
}

// Both cases stop between the key request and the first write: one key was requested, yet there is
// no record, no row, no sync operation and no other server call. The user gets exactly one
// message.
TEST_F(AddServerTest, RefusingTheHostKeyOrNotReachingTheServerStoresNothing) {
  struct Case {
    const char* name;
    bool accept;
    quarl::Error fetch;
    const char* snack;
  };
  const Case cases[] = {
      {"refused", false, {}, "Host key not accepted"},
      {"unreachable", true, quarl::errors::New("failed to ssh.Dial: connection refused"),
       "failed to ssh.Dial: connection refused"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A graph per case keeps the snack bars and requests of one case out of the counts of the
    // next. It is declared before the cubit that refers to it, so it is destroyed later.
    ServerGraph g;
    g.prompt.accept = k.accept;
    g.api.key_error = k.fetch;
    AddServerCubit c(g.loop, g.Deps(), std::nullopt);
    g.loop.RunUntil([&] { return c.State().sharedKeysRead; });
    c.Save(Typed());
    g.loop.RunUntil([&] { return !c.State().saving; });
    EXPECT_FALSE(c.State().done);
    EXPECT_TRUE(g.storage.values.empty());
    EXPECT_EQ(g.Query("SELECT COUNT(*) FROM ssh_servers"), "0\n");
    EXPECT_EQ(g.api.key_requests.size(), 1u);
    EXPECT_TRUE(g.api.monitor_requests.empty() && g.api.deploys.empty());
    ASSERT_EQ(g.Snacks().size(), 1u);
    EXPECT_EQ(g.Snacks()[0], k.snack);
    EXPECT_TRUE(g.sync.added.empty());
  }
}

TEST_F(AddServerTest, AGivenPublicKeyIsKeptAndNotAskedFor) {
  auto c = Dialog();
  ServerFormTexts t = Typed();
  t.pubKey = "AAAAC3NzaC1lZDI1NTE5AAAAICdryTarxypL8ewLNtatYohrBsQOV0KI1em5q1hbAPKY";
  SaveAndSettle(*c, t);
  ASSERT_TRUE(c->State().done);
  EXPECT_TRUE(g_.api.key_requests.empty());
  EXPECT_TRUE(g_.prompt.asked.empty());
  EXPECT_EQ(Stored("server_web_48213").pubKey, t.pubKey);
}

TEST_F(AddServerTest, FieldChecksStopSaveAndSayWhatIsWrong) {
  struct Case {
    const char* name;
    std::function<void(ServerFormTexts&)> edit;
    bool use_key;
    ServerFormErrors want;
  };
  ServerFormErrors port_required;
  port_required.port = TextId::kHfFieldRequired;
  ServerFormErrors port_zero;
  port_zero.port = TextId::kHfInvalidPort;
  ServerFormErrors address_required;
  address_required.address = TextId::kHfFieldRequired;
  ServerFormErrors address_bad;
  address_bad.address = TextId::kServerInvalidAddress;
  ServerFormErrors user_and_password;
  user_and_password.user = TextId::kHfFieldRequired;
  user_and_password.password = TextId::kServerPasswordRequired;
  ServerFormErrors key_required;
  // Key login needs no password: the case that clears the password and gives no key text expects
  // this error alone. The whole struct is compared, so an extra error on another field would fail
  // the case.
  key_required.sshKey = TextId::kHfFieldRequired;
  const Case cases[] = {
      {"port left empty", [](ServerFormTexts& t) { t.port.clear(); }, false, port_required},
      {"port 0", [](ServerFormTexts& t) { t.port = "0"; }, false, port_zero},
      {"port 65536", [](ServerFormTexts& t) { t.port = "65536"; }, false, port_zero},
      {"no address", [](ServerFormTexts& t) { t.address.clear(); }, false, address_required},
      {"address with a space", [](ServerFormTexts& t) { t.address = "a b.com"; }, false,
       address_bad},
      {"no user, no password",
       [](ServerFormTexts& t) {
         t.user.clear();
         t.password.clear();
       },
       false, user_and_password},
      {"key login without key text", [](ServerFormTexts& t) { t.password.clear(); }, true,
       key_required},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ServerGraph g;
    AddServerCubit c(g.loop, g.Deps(), std::nullopt);
    g.loop.RunUntil([&] { return c.State().sharedKeysRead; });
    if (k.use_key) c.SetUseSshKey(true);
    ServerFormTexts t = Typed();
    k.edit(t);
    c.Save(t);
    g.loop.RunUntilIdle();
    EXPECT_EQ(c.State().errors, k.want);
    EXPECT_FALSE(c.State().saving || c.State().done);
    EXPECT_TRUE(g.api.key_requests.empty());
  }
}

// With the shared-key way and nothing chosen, Save stops silently: no field error, no request.
// Choosing the key lets the same form through. The record then holds only the name of the shared
// key, and sshKey stays unset.
TEST_F(AddServerTest, ASharedKeyMustBeChosenAndSavesWithoutAMessage) {
  g_.Exec("INSERT INTO common_ssh_keys (id, name, remark) VALUES (1, 'laptop', '')");
  auto c = Dialog();
  EXPECT_EQ(c->State().sharedKeys, std::vector<std::string>{"laptop"});
  c->SetUseSshKey(true);
  c->SetWay(HowToGetSshKey::global);
  ServerFormTexts t = Typed();
  t.password.clear();
  c->Save(t);
  g_.loop.RunUntilIdle();
  EXPECT_TRUE(c->State().errors.Ok());
  EXPECT_FALSE(c->State().done || c->State().saving);
  EXPECT_TRUE(g_.api.key_requests.empty());

  c->SelectSharedKey("laptop");
  SaveAndSettle(*c, t);
  ASSERT_TRUE(c->State().done);
  auto record = Stored("server_web_48213");
  EXPECT_EQ(record.globalSshKeyName, "laptop");
  EXPECT_EQ(record.sshKey, std::nullopt);
  EXPECT_EQ(OnlyRow().authMethod, AuthMethod::kSshKey);
}

// The stored record has a password and several kinds of key at once, and auth_method 1 opens it as
// key login. With the switch off, sshKey, sshKeyPath, passphrase and globalSshKeyName must go.
// pubKey stays because it identifies the host and isn't a login key.
TEST_F(AddServerTest, TurningTheKeySwitchOffDropsEveryKeyButKeepsThePassword) {
  const std::string key = "server_web_1";
  g_.storage.values[key] =
      R"({"port":22,"user":"root","password":"pw","sshKey":"K","sshKeyPath":"/p","passphrase":"pp","pubKey":"AAEC","globalSshKeyName":"g"})";
  g_.Exec(
      "INSERT INTO ssh_servers (id, name, address, storage_key, auth_method) VALUES "
      "(5, 'web', '203.0.113.7', 'server_web_1', 1)");
  auto c = Dialog(OnlyRow());
  EXPECT_EQ(c->State().texts.password, "pw");
  EXPECT_EQ(c->State().texts.sshKey, "K");
  c->SetUseSshKey(false);
  ServerFormTexts t = c->State().texts;
  SaveAndSettle(*c, t);
  ASSERT_TRUE(c->State().done);
  auto record = Stored(key);
  EXPECT_EQ(record.password, "pw");
  EXPECT_EQ(record.sshKey, std::nullopt);
  EXPECT_EQ(record.sshKeyPath, std::nullopt);
  EXPECT_EQ(record.passphrase, std::nullopt);
  EXPECT_EQ(record.globalSshKeyName, std::nullopt);
  EXPECT_EQ(record.pubKey, "AAEC");
  EXPECT_EQ(OnlyRow().authMethod, AuthMethod::kPassword);
}

// Two rules show up here: a record without a port opens with "22", and a key path isn't turned
// into key text. As key login by content needs that text, Save stops with a required error.
TEST_F(AddServerTest, ARecordWithOnlyAKeyPathOpensTheContentWayAndAsksForTheKey) {
  g_.storage.values["server_web_1"] = R"({"user":"root","sshKeyPath":"/home/u/.ssh/id"})";
  g_.Exec(
      "INSERT INTO ssh_servers (id, name, address, storage_key, auth_method) VALUES "
      "(5, 'web', '203.0.113.7', 'server_web_1', 1)");
  auto c = Dialog(OnlyRow());
  EXPECT_EQ(c->State().way, HowToGetSshKey::content);
  EXPECT_EQ(c->State().texts.sshKey, "");
  EXPECT_EQ(c->State().texts.port, "22");
  c->Save(c->State().texts);
  g_.loop.RunUntilIdle();
  EXPECT_EQ(c->State().errors.sshKey, TextId::kHfFieldRequired);
}

// Editing the name keeps the pin; a new address drops it, and the new host's key is shown and
// pinned before the record is written.
TEST_F(AddServerTest, EditingTheAddressClearsThePinAndLearnsTheNewKey) {
  const std::string old_pin = ssh_server::EncodeBase64("old host key");
  g_.storage.values["server_web_1"] =
      R"({"port":22,"user":"root","password":"pw","pubKey":")" + old_pin + R"("})";
  g_.Exec(
      "INSERT INTO ssh_servers (id, name, address, storage_key, auth_method) VALUES "
      "(5, 'web', '203.0.113.7', 'server_web_1', 0)");
  {
    // Each dialog lives in its own block, so the first cubit is gone before the second one reads
    // the row and record that it left.
    auto c = Dialog(OnlyRow());
    ServerFormTexts t = c->State().texts;
    t.name = "web2";
    SaveAndSettle(*c, t);
    ASSERT_TRUE(c->State().done);
    EXPECT_EQ(Stored("server_web_1").pubKey, old_pin);
    EXPECT_TRUE(g_.api.key_requests.empty());
    EXPECT_EQ(OnlyRow().name, "web2");
    EXPECT_EQ(OnlyRow().storageKey, "server_web_1");  // renaming keeps the key
  }
  {
    auto c = Dialog(OnlyRow());
    ServerFormTexts t = c->State().texts;
    t.address = "198.51.100.9";
    SaveAndSettle(*c, t);
    ASSERT_TRUE(c->State().done);
    ASSERT_EQ(g_.api.key_requests.size(), 1u);
    EXPECT_EQ(g_.api.key_requests[0].address(), "198.51.100.9");
    EXPECT_EQ(Stored("server_web_1").pubKey, ssh_server::EncodeBase64(g_.api.host_key));
    EXPECT_EQ(OnlyRow().address, "198.51.100.9");
    ASSERT_EQ(g_.sync.updated.size(), 2u);
  }
}

// A missing record leaves port and user empty, unlike a record that merely lacks a port, which
// opens with 22. Save then writes the record under the storage key the row already has instead of
// drawing a new one.
TEST_F(AddServerTest, EditingAServerWithoutARecordStartsEmptyAndWritesANewOne) {
  g_.Exec(
      "INSERT INTO ssh_servers (id, name, address, storage_key, auth_method) VALUES "
      "(5, 'web', '203.0.113.7', 'server_web_1', 0)");
  auto c = Dialog(OnlyRow());
  EXPECT_EQ(c->State().texts.port, "");
  EXPECT_EQ(c->State().texts.user, "");
  ServerFormTexts t = c->State().texts;
  t.port = "22";
  t.user = "admin";
  t.password = "x";
  SaveAndSettle(*c, t);
  ASSERT_TRUE(c->State().done);
  EXPECT_EQ(Stored("server_web_1").user, "admin");
}

// A drawn key counts as taken if secure storage has it or if a row names it, even a row without a
// record. Draw 1 gives server_web_1, found in storage; draw 2 gives server_web_2, found in the
// table; draw 3 is free, hence three draws.
TEST_F(AddServerTest, ANewStorageKeyNeverReusesOneInUse) {
  g_.storage.values["server_web_1"] = "{}";
  g_.Exec(
      "INSERT INTO ssh_servers (id, name, address, storage_key, auth_method) VALUES "
      "(5, 'web', '203.0.113.7', 'server_web_2', 0)");
  int draws = 0;
  AddServerCubit c(g_.loop, g_.Deps([&] { return ++draws; }), std::nullopt);
  g_.loop.RunUntil([&] { return c.State().sharedKeysRead; });
  SaveAndSettle(c, Typed());
  ASSERT_TRUE(c.State().done);
  EXPECT_EQ(draws, 3);
  EXPECT_TRUE(g_.storage.values.count("server_web_3"));
  EXPECT_EQ(g_.storage.values.at("server_web_1"), "{}");
}

TEST_F(AddServerTest, AStorageFailureShowsItsTextAndKeepsTheDialogOpen) {
  auto c = Dialog();
  // Switched on after Dialog, so that only Save meets the failure. No row may exist afterwards,
  // because the record is written first.
  g_.storage.fail = quarl::errors::New("The keyring is locked");
  SaveAndSettle(*c, Typed());
  EXPECT_FALSE(c->State().done);
  EXPECT_FALSE(c->State().saving);
  EXPECT_EQ(g_.Snacks(), std::vector<std::string>{"The keyring is locked"});
  EXPECT_EQ(g_.Query("SELECT COUNT(*) FROM ssh_servers"), "0\n");
  // The input is still there for another try.
  EXPECT_EQ(c->State().texts.password, "s3cret");
}

}  // namespace
}  // namespace corvane::server_page
