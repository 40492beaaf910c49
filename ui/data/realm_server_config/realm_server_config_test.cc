/*
 * Tests the realm server record through in-memory stores, plus one test against a real keyring. A
 * Rig holds the preferences, the secure storage and a certificate counter; its helpers run
 * coroutines on a fake loop and write or read the stored configuration directly, so a test can set
 * up an old layout or see what a save really left behind. The tests cover loading with defaults,
 * saving, moving old secrets, failures that must leave the preferences alone, and the ready-made
 * builders. The last test repeats the move on disk and then searches the file for secrets.
 */
#include "ui/data/realm_server_config/realm_server_config.h"

#include "ui/common/utils.h"
#include "ui/data/ssh_server/server_credentials.h"
#include "ui/pref_helper/preference_store.h"
#include "ui/runtime/fake_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <memory>
#include <optional>
#include <regex>

namespace corvane::realm_server_config {
namespace {

namespace hy = kivo::proxy::hysteria;
using runtime::Task;

// The capital F is deliberate input: it shows that the realm id keeps the case of the device id.
// Dropping the four hyphens turns the 36 characters into the 32 of kSlug.
constexpr const char* kDeviceId = "0F8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kSlug = "0F8fad5bd9cb469fa16570867728950e";

// Accepts lower-case hexadecimal only, so kDeviceId itself, with its capital F, would not pass.
bool IsUuid(const std::string& s) {
  static const std::regex re("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
  return std::regex_match(s, re);
}

// The two hosts differ, so an address in a result tells which server was chosen.
utils::RealmRendezvous Servers() {
  utils::RealmRendezvous s;
  s.publicRealmHost = "public.test";
  s.publicRealmToken = "pubtoken";
  s.makerRealmHost = "maker.test";
  return s;
}

struct Rig {
  runtime::FakeLoop loop;
  std::unique_ptr<pref_helper::PreferenceStore> store = pref_helper::PreferenceStore::InMemory();
  pref_helper::PrefHelperExtension prefs{*store};
  ssh_server::MemorySecureStorage secrets;
  int certs = 0;

  // Hands out references to the members, so the rig must outlive each task that uses the result.
  RealmServerStore Store() { return RealmServerStore{prefs, secrets}; }

  // Spawns a wrapper that stores the task's result, then runs the loop until it is idle. The
  // result sits behind a shared pointer that the wrapper's frame also holds, so it stays valid for
  // as long as either side needs it.
  template <class T>
  T Run(Task<T> task) {
    auto out = std::make_shared<std::optional<T>>();
    auto wrap = [](Task<T> t, std::shared_ptr<std::optional<T>> o) -> Task<void> {
      *o = co_await std::move(t);
    };
    runtime::Spawn(loop, wrap(std::move(task), out));
    loop.RunUntilIdle();
    EXPECT_TRUE(out->has_value());
    return std::move(**out);
  }
  LocalRealmServerConfig Load() {
    auto r = Run(loadLocalRealmServerConfig(Store(), kDeviceId, Servers()));
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    // After a failed load the test goes on with an empty record, and the expectation above reports
    // the error.
    return r ? *r : LocalRealmServerConfig{};
  }
  // The certificate text carries the requested domain and the key text carries the running count.
  // A test can thus compare the certificate with the server name, and "KEY 1" shows that it came
  // from the first request.
  CertMaker Certs() {
    return [this](std::string domain) -> Task<quarl::Result<kivo::api::GenerateCertResponse>> {
      ++certs;
      kivo::api::GenerateCertResponse r;
      r.set_cert("CERT " + domain);
      r.set_key("KEY " + std::to_string(certs));
      co_return r;
    };
  }
  // Writes the configuration with its keys still inside, which is the layout the migration has to
  // clean up; saving through the real function would strip them.
  void StoreConfig(const hy::Hysteria2ServerConfig& c) {
    prefs.setRealmServerHysteriaConfigBase64(ssh_server::EncodeBase64(c.SerializeAsString()));
  }
  // Decodes the preference directly and does not go through loading, which would put the keys back
  // and hide whether they had been stored.
  hy::Hysteria2ServerConfig StoredConfig() {
    hy::Hysteria2ServerConfig c;
    auto bytes = common::decodeBase64(prefs.realmServerHysteriaConfigBase64().value_or(""));
    EXPECT_TRUE(bytes.has_value());
    if (bytes) EXPECT_TRUE(c.ParseFromString(*bytes));
    return c;
  }
};

hy::Hysteria2ServerConfig WithCert(std::string addr) {
  hy::Hysteria2ServerConfig c;
  c.mutable_tls_config()->set_server_name("home.example");
  auto* cert = c.mutable_tls_config()->add_certificates();
  cert->set_certificate("PEM CERT");
  cert->set_key("PEM KEY");
  c.mutable_realm()->set_realm_addr(std::move(addr));
  // The timeout of 7 and the enabled port mapping both differ from what a freshly made realm has
  // (0 and off), so a test can tell a kept realm from a replaced one.
  c.mutable_realm()->set_stun_timeout(7);
  c.mutable_realm()->mutable_port_mapping()->set_enabled(true);
  return c;
}

TEST(RealmServerConfigTest, NothingStoredGivesAFreshRecordOnTheMakerServerAndWritesNothing) {
  Rig rig;
  LocalRealmServerConfig a = rig.Load();
  EXPECT_TRUE(IsUuid(a.secret)) << a.secret;
  auto parsed = utils::parseRealmAddr(a.hysteria.realm().realm_addr());
  ASSERT_TRUE(parsed.has_value()) << a.hysteria.realm().realm_addr();
  EXPECT_EQ(parsed->host, "maker.test");
  EXPECT_FALSE(parsed->plainHttp);
  EXPECT_FALSE(parsed->port.has_value());
  // The realm id is the device id without hyphens, in the same order and case.
  EXPECT_EQ(parsed->realmId, kSlug);
  EXPECT_TRUE(IsUuid(parsed->token)) << parsed->token;
  // Presence is checked apart from the value, because reading enabled() from an absent message
  // would give false as well.
  EXPECT_TRUE(a.hysteria.realm().has_port_mapping());
  EXPECT_FALSE(a.hysteria.realm().port_mapping().enabled());
  // A non-empty QUIC part shows that the default configuration was taken and not a blank message.
  EXPECT_GT(a.hysteria.quic().ByteSizeLong(), 0u);
  EXPECT_EQ(a.hysteria.tls_config().certificates_size(), 0);

  // Since the first load wrote nothing, the second one generates its own secret and token. Equal
  // values would mean that something had been stored.
  LocalRealmServerConfig b = rig.Load();
  EXPECT_NE(a.secret, b.secret);
  EXPECT_NE(parsed->token, utils::parseRealmAddr(b.hysteria.realm().realm_addr())->token);
  EXPECT_TRUE(rig.store->Snapshot().empty());
  EXPECT_TRUE(rig.secrets.values.empty());
}

TEST(RealmServerConfigTest, TheRealmSettingOnLoading) {
  struct Case {
    const char* name;
    std::optional<std::string> stored_addr;  // none: no configuration stored
    std::optional<std::string> last_url;
    std::string want_addr;  // empty: a fresh one on the maker server
    bool kept_whole;
  };
  const std::vector<Case> cases = {
      {"a stored address keeps the whole realm setting", "realm://t@home.test/r1", "realm://o@x/y",
       "realm://t@home.test/r1", true},
      {"an empty address takes the last saved one", "", "realm://o@x.test/y", "realm://o@x.test/y",
       false},
      {"an empty last address is taken as it is", "", "", "", false},
      {"without a last address a fresh one is made", "", std::nullopt, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // The helper also stores the timeout of 7 and the enabled mapping, so the checks below see
    // what became of the rest of the realm and not only of its address.
    if (c.stored_addr) rig.StoreConfig(WithCert(*c.stored_addr));
    if (c.last_url) rig.prefs.setRealmDeviceRealmUrl(*c.last_url);
    LocalRealmServerConfig got = rig.Load();
    const auto& realm = got.hysteria.realm();
    if (c.kept_whole) {
      EXPECT_EQ(realm.stun_timeout(), 7u);
      EXPECT_TRUE(realm.port_mapping().enabled());
    } else {
      // A timeout of 0 shows that the realm was replaced as a whole; filling in only the address
      // would have left 7.
      EXPECT_EQ(realm.stun_timeout(), 0u);
      EXPECT_TRUE(realm.has_port_mapping());
      EXPECT_FALSE(realm.port_mapping().enabled());
    }
    // An empty want_addr is ambiguous, so last_url decides. In the third case the last address is
    // "" and the result must be exactly "". In the fourth there is none, so the address is random
    // and only its host can be compared.
    if (!c.want_addr.empty() || (c.last_url && c.last_url->empty())) {
      EXPECT_EQ(realm.realm_addr(), c.want_addr);
    } else {
      auto parsed = utils::parseRealmAddr(realm.realm_addr());
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(parsed->host, "maker.test");
    }
  }
}

TEST(RealmServerConfigTest, SavingKeepsTheSecretsOutOfThePreferencesAndLoadingBringsThemBack) {
  Rig rig;
  LocalRealmServerConfig c{"s3cret-pass", WithCert("realm://tok@home.test/r1")};
  ASSERT_FALSE(rig.Run(saveLocalRealmServerConfig(rig.Store(), c)));

  EXPECT_EQ(rig.secrets.values.at(std::string(kRealmServerAuthKey)), "s3cret-pass");
  // The storage holds one JSON array even for a single key.
  EXPECT_EQ(rig.secrets.values.at(std::string(kRealmServerTlsKeysKey)), R"(["PEM KEY"])");
  EXPECT_FALSE(rig.store->containsKey("realmServerAuth"));
  // Looks through every preference, so a secret kept under an unexpected name is found too.
  for (const auto& [key, value] : rig.store->Snapshot()) {
    auto text = rig.store->getString(key).value_or("");
    EXPECT_EQ(text.find("s3cret-pass"), std::string::npos) << key;
    EXPECT_EQ(text.find("PEM KEY"), std::string::npos) << key;
  }
  // The configuration is Base64, in which a search for the plain key text finds nothing. It is
  // therefore decoded, and the key field is checked on the message itself.
  hy::Hysteria2ServerConfig kept = rig.StoredConfig();
  ASSERT_EQ(kept.tls_config().certificates_size(), 1);
  EXPECT_EQ(kept.tls_config().certificates(0).certificate(), "PEM CERT");
  EXPECT_TRUE(kept.tls_config().certificates(0).key().empty());
  EXPECT_EQ(rig.prefs.realmDeviceRealmUrl(), "realm://tok@home.test/r1");

  LocalRealmServerConfig back = rig.Load();
  EXPECT_EQ(back.secret, "s3cret-pass");
  // Comparing the serialized forms covers the whole configuration, including the key that loading
  // put back at its position.
  EXPECT_EQ(back.hysteria.SerializeAsString(), c.hysteria.SerializeAsString());
}

TEST(RealmServerConfigTest, SavingWithoutARealmAddressLeavesTheLastAddress) {
  Rig rig;
  rig.prefs.setRealmDeviceRealmUrl("realm://o@x.test/y");
  // Both the secret and the address are empty here, two values that are easily mistaken for
  // missing ones.
  LocalRealmServerConfig c{"", WithCert("")};
  ASSERT_FALSE(rig.Run(saveLocalRealmServerConfig(rig.Store(), c)));
  EXPECT_EQ(rig.prefs.realmDeviceRealmUrl(), "realm://o@x.test/y");
  // An empty secret is stored as such and read back, not replaced by a fresh one.
  EXPECT_EQ(rig.Load().secret, "");
}

TEST(RealmServerConfigTest, AFailedSecretWriteStoresNothing) {
  Rig rig;
  // The password write is the first step of a save, so the error has to arrive before any
  // preference changes.
  rig.secrets.fail = quarl::errors::New("keyring locked");
  LocalRealmServerConfig c{"pw", WithCert("realm://tok@home.test/r1")};
  quarl::Error err = rig.Run(saveLocalRealmServerConfig(rig.Store(), c));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "keyring locked");
  EXPECT_TRUE(rig.store->Snapshot().empty());
}

TEST(RealmServerConfigTest, SecretsAnEarlierRunLeftInThePreferencesMoveToTheSecureStorage) {
  struct Case {
    const char* name;
    std::optional<std::string> already_stored;  // the secure storage's secret before
    std::string want_secret;
  };
  // In the first case the storage is empty and the old password is written to it. In the second it
  // already holds "new-pass", so "old-pass" is dropped without a write. The private key moves in
  // both cases, as no key list is stored beforehand.
  const std::vector<Case> cases = {
      {"moved", std::nullopt, "old-pass"},
      {"the secure storage's value wins", "new-pass", "new-pass"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.prefs.setRealmServerAuth("old-pass");
    rig.StoreConfig(WithCert("realm://tok@home.test/r1"));
    if (c.already_stored) rig.secrets.values[std::string(kRealmServerAuthKey)] = *c.already_stored;
    // Checked before and after the move, so that the quick look at the preferences and the
    // migration agree on what there is to move.
    EXPECT_TRUE(realmServerSecretsInPreferences(rig.prefs));
    ASSERT_FALSE(rig.Run(migrateRealmServerSecrets(rig.Store())));
    EXPECT_FALSE(realmServerSecretsInPreferences(rig.prefs));
    EXPECT_FALSE(rig.store->containsKey("realmServerAuth"));
    EXPECT_EQ(rig.secrets.values.at(std::string(kRealmServerAuthKey)), c.want_secret);
    EXPECT_TRUE(rig.StoredConfig().tls_config().certificates(0).key().empty());
    EXPECT_EQ(rig.StoredConfig().tls_config().certificates(0).certificate(), "PEM CERT");
    LocalRealmServerConfig got = rig.Load();
    EXPECT_EQ(got.secret, c.want_secret);
    // The key is gone from the preferences at this point, so it can only have come from the secure
    // storage.
    EXPECT_EQ(got.hysteria.tls_config().certificates(0).key(), "PEM KEY");
  }
}

TEST(RealmServerConfigTest, AMigrationThatCannotWriteKeepsThePreferences) {
  Rig rig;
  rig.prefs.setRealmServerAuth("old-pass");
  rig.StoreConfig(WithCert("realm://tok@home.test/r1"));
  rig.secrets.fail = quarl::errors::New("keyring locked");
  // Whether the storage refuses the read or the write, the migration returns before it removes the
  // password or rewrites the configuration. The two checks below make sure that the only copies
  // are still there.
  EXPECT_TRUE(rig.Run(migrateRealmServerSecrets(rig.Store())));
  EXPECT_EQ(rig.prefs.realmServerAuth(), "old-pass");
  EXPECT_EQ(rig.StoredConfig().tls_config().certificates(0).key(), "PEM KEY");
}

TEST(RealmServerConfigTest, AStoredConfigurationThatDoesNotDecodeFailsLoading) {
  // The first text has characters outside the Base64 alphabet. The second stays within the
  // alphabet, so it is up to the message parsing to turn it down.
  for (const char* text : {"%%% not base64", "AAAA////"}) {
    SCOPED_TRACE(text);
    Rig rig;
    rig.prefs.setRealmServerHysteriaConfigBase64(text);
    // The migration inside the load passes over a text that does not decode, so the error comes
    // from the load's own decoding.
    auto got = rig.Run(loadLocalRealmServerConfig(rig.Store(), kDeviceId, Servers()));
    EXPECT_FALSE(got.has_value());
    // Nothing is lost: the text stays for the user to replace.
    EXPECT_EQ(rig.prefs.realmServerHysteriaConfigBase64(), text);
  }
}

TEST(RealmServerConfigTest, TheInboundCarriesOneUserAndTheConfiguration) {
  LocalRealmServerConfig c{"s", WithCert("realm://tok@home.test/r1")};
  kivo::inbound::ProxyInboundConfig in = buildRealmServerInbound(c);
  EXPECT_EQ(in.tag(), "realmServer");
  ASSERT_EQ(in.users_size(), 1);
  EXPECT_EQ(in.users(0).id(), "kivo");
  EXPECT_EQ(in.users(0).secret(), "s");
  EXPECT_TRUE(in.address().empty());
  EXPECT_EQ(in.port(), 0u);
  hy::Hysteria2ServerConfig packed;
  // Unpacking succeeds only when the packed type matches, so this checks the kind of protocol as
  // well as its content.
  ASSERT_TRUE(in.protocol().UnpackTo(&packed));
  EXPECT_EQ(packed.SerializeAsString(), c.hysteria.SerializeAsString());
}

TEST(RealmServerConfigTest, TheReadyMadeConfigurations) {
  struct Case {
    const char* name;
    bool maker;
    quarl::Error secret_error;
    std::string want_error;
    std::string want_prefix;
  };
  // A case with an empty want_error must succeed and give exactly the address in want_prefix. An
  // error in secret_error makes the fetch fail, and the builder has to return its message
  // unchanged.
  const std::vector<Case> cases = {
      {"public", false, {}, "", std::string("realm://pubtoken@public.test/") + kSlug},
      {"maker", true, {}, "", std::string("realm://acct@maker.test/") + kSlug},
      {"maker signed out", true, quarl::errors::New("Not authenticated"), "Not authenticated", ""},
      {"maker without a secret", true, quarl::errors::New("Realm secret not found"),
       "Realm secret not found", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // Captures the case by reference, which holds because the task is run to its end within the
    // same pass of the loop.
    RealmSecretFetch fetch = [&c]() -> Task<quarl::Result<std::string>> {
      if (c.secret_error) co_return quarl::Err(c.secret_error);
      co_return std::string("acct");
    };
    auto got = c.maker ? rig.Run(buildMakerRealmServerConfig(kDeviceId, Servers(), fetch, rig.Certs()))
                       : rig.Run(buildPublicRealmServerConfig(kDeviceId, Servers(), rig.Certs()));
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.want_error);
      // The secret is asked before anything else is done.
      EXPECT_EQ(rig.certs, 0);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_TRUE(IsUuid(got->secret));
    EXPECT_EQ(got->hysteria.realm().realm_addr(), c.want_prefix);
    EXPECT_FALSE(got->hysteria.realm().port_mapping().enabled());
    const auto& tls = got->hysteria.tls_config();
    ASSERT_EQ(tls.certificates_size(), 1);
    EXPECT_FALSE(tls.server_name().empty());
    EXPECT_EQ(tls.certificates(0).certificate(), "CERT " + tls.server_name());
    // The count of 1 also shows that the certificate belongs to the builder's first and only
    // expected request.
    EXPECT_EQ(tls.certificates(0).key(), "KEY 1");
    // A builder only returns the record; keeping it takes a separate save.
    EXPECT_TRUE(rig.store->Snapshot().empty());
  }
}

TEST(RealmServerConfigTest, ACertificateFailureFailsTheBuilder) {
  Rig rig;
  // The fetch is not involved on the public server, so the certificate is the one step that can
  // fail here.
  CertMaker failing = [](std::string) -> Task<quarl::Result<kivo::api::GenerateCertResponse>> {
    co_return quarl::Err(quarl::errors::New("no core"));
  };
  auto got = rig.Run(buildPublicRealmServerConfig(kDeviceId, Servers(), failing));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "no core");
}

}  // namespace
}  // namespace corvane::realm_server_config

namespace corvane::realm_server_config {
namespace {

// Waits on the real clock (bounded) for a task whose work runs on another thread.
template <class T>
T AwaitOn(runtime::FakeLoop& loop, Task<T> task) {
  auto out = std::make_shared<std::optional<T>>();
  auto wrap = [](Task<T> t, std::shared_ptr<std::optional<T>> o) -> Task<void> {
    *o = co_await std::move(t);
  };
  runtime::Spawn(loop, wrap(std::move(task), out));
  // An idle loop does not mean that the task is done when another thread does the work, so this
  // waits for the result itself, for up to 30 seconds.
  EXPECT_TRUE(loop.RunUntil([&] { return out->has_value(); }, std::chrono::seconds(30)));
  return std::move(**out);
}

// Run by secret_service_test.sh inside a private session bus with an unlocked gnome-keyring,
// which then reads the values back with secret-tool; skipped alone.
TEST(RealmSecretServiceTest, TheSecretsReachTheKeyringAndNeverThePreferencesFile) {
  const char* mode = std::getenv("KIVO_SECRET_SERVICE_TEST");
  if (mode == nullptr || std::string(mode) != "login") GTEST_SKIP() << "needs secret_service_test.sh";
  // mkdtemp replaces the six X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/realm-secrets-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string prefs_path = dir + "/shared_preferences.json";
  runtime::FakeLoop loop;
  {
    // The store, the preferences and the secure storage live in this block, so they are closed
    // before the file is read back.
    auto store = pref_helper::PreferenceStore::Open(prefs_path);
    pref_helper::PrefHelperExtension prefs(*store);
    ssh_server::PlatformSecureStorage secrets(dir);
    // What an earlier run left in the preferences.
    prefs.setRealmServerAuth("old-pass-7");
    prefs.setRealmServerHysteriaConfigBase64(
        ssh_server::EncodeBase64(WithCert("realm://tok@home.test/r1").SerializeAsString()));
    RealmServerStore s{prefs, secrets};
    EXPECT_FALSE(AwaitOn(loop, migrateRealmServerSecrets(s)));
    auto loaded = AwaitOn(loop, loadLocalRealmServerConfig(s, kDeviceId, Servers()));
    ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
    EXPECT_EQ(loaded->secret, "old-pass-7");
    EXPECT_EQ(loaded->hysteria.tls_config().certificates(0).key(), "PEM KEY");
    // Changes both the password and the key, so the search below covers values that were migrated
    // as well as values that were saved.
    LocalRealmServerConfig next = *loaded;
    next.secret = "new-pass-7";
    next.hysteria.mutable_tls_config()->mutable_certificates(0)->set_key("PEM KEY 7");
    EXPECT_FALSE(AwaitOn(loop, saveLocalRealmServerConfig(s, next)));
    // Brings pending changes to disk; without it the file could lack the latest save.
    ASSERT_FALSE(store->Flush());
  }
  std::ifstream in(prefs_path);
  std::stringstream text;
  text << in.rdbuf();
  const std::string file = text.str();
  // Makes sure that the file really has the configuration, as an empty or missing file would pass
  // all the searches below.
  EXPECT_NE(file.find("realmServerHysteriaConfigBase64"), std::string::npos) << file;
  // "PEM KEY" is also the start of "PEM KEY 7", so one entry covers the old key and the new one.
  for (const char* secret : {"old-pass-7", "new-pass-7", "PEM KEY", "realmServerAuth"}) {
    EXPECT_EQ(file.find(secret), std::string::npos) << secret;
  }
  // Nothing fell back to the file of the secure storage either.
  EXPECT_FALSE(std::filesystem::exists(dir + "/" + ssh_server::kSecureFileName));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvane::realm_server_config
