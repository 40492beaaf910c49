/*
 * Runs builds of the file receiver on a Rig that bundles the core API, preferences, secure storage
 * and realm services, then inspects both the returned inbound and what was left in storage.
 * Starting states are written straight into the preferences before the build. What Run returns is
 * checked in two layers: first that it holds a value at all, then that the task's own Result is
 * not an error, which is why results are dereferenced twice.
 */
#include "ui/app/file_transfer/file_transfer_config.h"

#include "ui/app/file_transfer/file_transfer_testing.h"
#include "ui/common/utils.h"
#include "ui/data/ssh_server/server_credentials.h"

#include <gtest/gtest.h>

#include <regex>

namespace corvane::file_transfer {
namespace {

using testing::kDeviceId;
using testing::kDeviceRealmId;
using testing::Rig;
using testing::ServerConfigOf;
namespace hy = kivo::proxy::hysteria;

// Version 4 shows in the 4 that opens the third group, and the variant in the 8, 9, a or b that
// opens the fourth. Upper-case digits do not match.
bool IsUuidV4(const std::string& s) {
  static const std::regex re("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  return std::regex_match(s, re);
}

// The configuration the preferences hold now.
hy::Hysteria2ServerConfig StoredConfig(Rig& rig) {
  // On undecodable text the failure is recorded and the message comes back without the stored
  // content, so the caller's later checks may fail as well.
  hy::Hysteria2ServerConfig c;
  auto bytes = common::decodeBase64(rig.prefs.fileTransferHysteriaConfigBase64().value_or(""));
  EXPECT_TRUE(bytes.has_value());
  if (bytes) {
    EXPECT_TRUE(c.ParseFromString(*bytes));
  }
  return c;
}

// Uses the same encoding as a build but strips nothing, so a test can store a certificate together
// with its key, as an earlier run did.
void StoreConfig(Rig& rig, const hy::Hysteria2ServerConfig& c) {
  rig.prefs.setFileTransferHysteriaConfigBase64(ssh_server::EncodeBase64(c.SerializeAsString()));
}

TEST(FileTransferConfigTest, TheSignedOutFirstBuildUsesThePublicServerAndTheDeviceRealmId) {
  Rig rig;
  FileTransferDeps deps = rig.Deps();
  auto inbound = rig.Run(buildFileTransferInbound(deps, false));
  ASSERT_TRUE(inbound.has_value());
  ASSERT_TRUE(inbound->has_value()) << inbound->error().Message();
  const auto& in = **inbound;
  EXPECT_EQ(in.tag(), "fileReceive");
  ASSERT_EQ(in.users_size(), 1);
  EXPECT_EQ(in.users(0).id(), "kivo");
  const std::string auth = in.users(0).secret();
  EXPECT_TRUE(IsUuidV4(auth)) << auth;

  hy::Hysteria2ServerConfig c = ServerConfigOf(in);
  EXPECT_TRUE(c.ignore_client_bandwidth());
  EXPECT_EQ(c.realm().realm_addr(), std::string("realm://pubtoken@public.test/") + kDeviceRealmId);
  // Presence is checked separately because an absent mapping would also read as not enabled.
  EXPECT_TRUE(c.realm().has_port_mapping());
  EXPECT_FALSE(c.realm().port_mapping().enabled());
  ASSERT_EQ(c.tls_config().certificates_size(), 1);
  EXPECT_EQ(c.tls_config().certificates(0).key(), "KEY 1");
  EXPECT_FALSE(c.tls_config().server_name().empty());
  // The public server comes with its own token, so the account's secret is not needed.
  EXPECT_EQ(rig.realm.secret_fetches, 0);

  // The secrets are in the secure storage; the preferences hold neither.
  EXPECT_EQ(rig.secrets.values[std::string(kFileTransferAuthKey)], auth);
  EXPECT_EQ(rig.secrets.values[std::string(kFileTransferTlsKeyKey)], "KEY 1");
  EXPECT_FALSE(rig.store->containsKey("fileTransferAuth"));
  hy::Hysteria2ServerConfig kept = StoredConfig(rig);
  ASSERT_EQ(kept.tls_config().certificates_size(), 1);
  EXPECT_TRUE(kept.tls_config().certificates(0).key().empty());
  EXPECT_EQ(kept.tls_config().certificates(0).certificate(),
            c.tls_config().certificates(0).certificate());
  EXPECT_EQ(kept.realm().realm_addr(), c.realm().realm_addr());

  // A later build reuses the password, the certificate with its key, and the address.
  auto again = rig.Run(buildFileTransferInbound(deps, false));
  ASSERT_TRUE(again && again->has_value());
  EXPECT_EQ(rig.api.certs, 1);
  EXPECT_EQ((*again)->users(0).secret(), auth);
  hy::Hysteria2ServerConfig c2 = ServerConfigOf(**again);
  // The copy in the preferences has no key, so this one was put back from the secure storage.
  EXPECT_EQ(c2.tls_config().certificates(0).key(), "KEY 1");
  EXPECT_EQ(c2.realm().realm_addr(), c.realm().realm_addr());
}

TEST(FileTransferConfigTest, TheRendezvousEndpointTokenAndRealmIdFollowTheStoredAddress) {
  struct Case {
    const char* name;
    std::string stored;  // realm address in the stored configuration, "" for none
    bool signedIn;
    BuildOptions options;
    // Expected: a regex of the whole realm address.
    std::string want;
  };
  const std::string dev = kDeviceRealmId;
  // The stored column is a plain address and the expected one a regex, hence the escaped dots;
  // random tokens and ids are matched as 32 hex digits. In the last row the host changes to
  // other.example, so "tok" is replaced, while ftxyz stays because no new realm id was asked for.
  const Case cases[] = {
      {"signed in, nothing stored", "", true, {}, "realm://accountsecret@maker\\.test/" + dev},
      {"maker's server while signed out", "realm://accountsecret@maker.test/ftabc", false, {},
       "realm://pubtoken@public\\.test/ftabc"},
      {"a custom server keeps host, port, token and id", "realm://tok@relay.example:8443/ftxyz",
       false, {}, "realm://tok@relay\\.example:8443/ftxyz"},
      {"a new realm id on a custom server takes a new token",
       "realm://tok@relay.example:8443/ftxyz", false, {.newRealmId = true},
       "realm://[0-9a-f]{32}@relay\\.example:8443/ft[0-9a-f]{32}"},
      {"a chosen server wins", "realm://tok@relay.example:8443/ftxyz", false,
       {.newRealmId = true, .realmHost = "other.example", .realmPort = 9000},
       "realm://[0-9a-f]{32}@other\\.example:9000/ft[0-9a-f]{32}"},
      {"the chosen public server takes the public token", "realm://tok@relay.example/ftxyz", true,
       {.newRealmId = true, .realmHost = "public.test"},
       "realm://pubtoken@public\\.test/ft[0-9a-f]{32}"},
      {"a stored token is not taken to another host", "realm://tok@relay.example/ftxyz", false,
       {.realmHost = "other.example"}, "realm://[0-9a-f]{32}@other\\.example/ftxyz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Rig per row keeps the address stored by one build from becoming the starting state of
    // the next.
    Rig rig;
    if (!c.stored.empty()) {
      hy::Hysteria2ServerConfig s;
      s.mutable_realm()->set_realm_addr(c.stored);
      s.mutable_realm()->set_stun_timeout(7);  // dropped: only the address is kept
      StoreConfig(rig, s);
    }
    FileTransferDeps deps = rig.Deps();
    auto inbound = rig.Run(buildFileTransferInbound(deps, c.signedIn, c.options));
    ASSERT_TRUE(inbound && inbound->has_value()) << inbound->error().Message();
    hy::Hysteria2ServerConfig got = ServerConfigOf(**inbound);
    EXPECT_TRUE(std::regex_match(got.realm().realm_addr(), std::regex(c.want)))
        << got.realm().realm_addr();
    // The 7 stored above is gone; zero is the protobuf default of a field that was not set.
    EXPECT_EQ(got.realm().stun_timeout(), 0u);
    if (c.options.newRealmId) {
      EXPECT_NE(utils::parseRealmAddr(got.realm().realm_addr())->realmId, "ftxyz");
    }
  }
}

TEST(FileTransferConfigTest, AFailingRealmSecretOrCertificateFailsTheBuildAndStoresNothing) {
  {
    Rig rig;
    rig.realm.secret_error = quarl::errors::New("Not authenticated");
    FileTransferDeps deps = rig.Deps();
    // Signed in with nothing stored leads to the maker's server, the one that needs the secret.
    // The certificate has already been made by then, so this shows that the configuration is
    // stored only at the end.
    auto inbound = rig.Run(buildFileTransferInbound(deps, true));
    ASSERT_TRUE(inbound && !inbound->has_value());
    EXPECT_EQ(inbound->error().Message(), "Not authenticated");
    EXPECT_FALSE(rig.prefs.fileTransferHysteriaConfigBase64().has_value());
  }
  {
    Rig rig;
    rig.api.cert_error = quarl::errors::New("UNAVAILABLE: no core");
    FileTransferDeps deps = rig.Deps();
    // Signed out, so no account secret is involved and the certificate is the only step that
    // fails.
    auto inbound = rig.Run(buildFileTransferInbound(deps, false));
    ASSERT_TRUE(inbound && !inbound->has_value());
    EXPECT_EQ(inbound->error().Message(), "UNAVAILABLE: no core");
    EXPECT_FALSE(rig.prefs.fileTransferHysteriaConfigBase64().has_value());
  }
}

TEST(FileTransferConfigTest, SecretsOfAnEarlierRunAreMovedOutOfThePreferences) {
  Rig rig;
  // The two secrets start in different places: the password in its own preference, the key inside
  // the stored configuration.
  rig.prefs.setFileTransferAuth("old-secret");
  hy::Hysteria2ServerConfig s;
  auto* cert = s.mutable_tls_config()->add_certificates();
  cert->set_certificate("OLD CERT");
  cert->set_key("OLD KEY");
  s.mutable_tls_config()->set_server_name("old.example");
  StoreConfig(rig, s);

  FileTransferDeps deps = rig.Deps();
  auto inbound = rig.Run(buildFileTransferInbound(deps, false));
  ASSERT_TRUE(inbound && inbound->has_value()) << inbound->error().Message();
  EXPECT_EQ((*inbound)->users(0).secret(), "old-secret");
  // The old certificate is kept, so senders that know it see no change.
  EXPECT_EQ(rig.api.certs, 0);
  EXPECT_EQ(ServerConfigOf(**inbound).tls_config().certificates(0).key(), "OLD KEY");
  EXPECT_EQ(rig.secrets.values[std::string(kFileTransferAuthKey)], "old-secret");
  EXPECT_EQ(rig.secrets.values[std::string(kFileTransferTlsKeyKey)], "OLD KEY");
  EXPECT_FALSE(rig.store->containsKey("fileTransferAuth"));
  EXPECT_TRUE(StoredConfig(rig).tls_config().certificates(0).key().empty());
  // Every text value is searched, so the password would be found under any preference name. The
  // certificate's key could hide from such a search behind Base64, which is why the stored
  // configuration was decoded and checked just before.
  const auto snapshot = rig.store->Snapshot();
  for (const auto& [key, value] : snapshot) {
    if (const auto* text = std::get_if<std::string>(&value)) {
      EXPECT_EQ(text->find("old-secret"), std::string::npos) << key;
    }
  }
}

TEST(FileTransferConfigTest, AFailedMoveKeepsTheSecretInThePreferences) {
  Rig rig;
  rig.prefs.setFileTransferAuth("old-secret");
  // The move has to write the password to the secure storage, and that write fails before the
  // preference is removed.
  rig.secrets.write_error = quarl::errors::New("secret service locked");
  FileTransferDeps deps = rig.Deps();
  auto inbound = rig.Run(buildFileTransferInbound(deps, false));
  ASSERT_TRUE(inbound && !inbound->has_value());
  EXPECT_EQ(inbound->error().Message(), "secret service locked");
  // The value is still there, so a later run can try the move again.
  EXPECT_EQ(rig.prefs.fileTransferAuth(), "old-secret");
}

TEST(FileTransferConfigTest, AStoredCertificateWithoutItsKeyIsMadeAnew) {
  Rig rig;
  hy::Hysteria2ServerConfig s;
  // The key is neither in the configuration nor in the secure storage, so the certificate is
  // dropped and the core is asked for another.
  s.mutable_tls_config()->add_certificates()->set_certificate("ORPHAN");
  StoreConfig(rig, s);
  FileTransferDeps deps = rig.Deps();
  auto inbound = rig.Run(buildFileTransferInbound(deps, false));
  ASSERT_TRUE(inbound && inbound->has_value());
  EXPECT_EQ(rig.api.certs, 1);
  auto tls = ServerConfigOf(**inbound).tls_config();
  ASSERT_EQ(tls.certificates_size(), 1);
  EXPECT_EQ(tls.certificates(0).key(), "KEY 1");
}

TEST(FileTransferConfigTest, ADamagedStoredConfigurationIsReplaced) {
  Rig rig;
  // This text already fails at the Base64 step, so the build starts from the default
  // configuration.
  rig.prefs.setFileTransferHysteriaConfigBase64("%%% not base64");
  FileTransferDeps deps = rig.Deps();
  auto inbound = rig.Run(buildFileTransferInbound(deps, false));
  ASSERT_TRUE(inbound && inbound->has_value());
  // The address is the same as on a first build, because the fallback realm id comes from the
  // device id and not from the lost configuration.
  EXPECT_EQ(ServerConfigOf(**inbound).realm().realm_addr(),
            std::string("realm://pubtoken@public.test/") + kDeviceRealmId);
}

TEST(FileTransferConfigTest, TheShareAddressIsTheCoresLinkOfTheReceiver) {
  Rig rig;
  FileTransferDeps deps = rig.Deps();
  auto url = rig.Run(resolveFileTransferShareUrl(deps, false));
  ASSERT_TRUE(url && url->has_value()) << url->error().Message();
  // Two dereferences reach the optional link, which compares directly with a string and would be
  // unequal if it were empty.
  EXPECT_EQ(**url, std::string("hysteria2+realm://pubtoken@public.test/") + kDeviceRealmId);
  ASSERT_EQ(rig.api.names.size(), 1u);
  EXPECT_EQ(rig.api.names[0], "FileTransfer");

  // With no client from the core the call still succeeds; only the innermost optional, the link
  // itself, is empty.
  rig.api.conversion_empty = true;
  auto none = rig.Run(resolveFileTransferShareUrl(deps, false));
  ASSERT_TRUE(none && none->has_value());
  EXPECT_FALSE(**none);
}

TEST(FileTransferConfigTest, TheSaveFolderIsTheChosenOneElseTheDefault) {
  Rig rig;
  FileTransferDeps deps = rig.Deps();
  EXPECT_EQ(resolvedFileTransferSaveDir(deps), "/home/u/Downloads");
  // The function returns the preference as it reads it, so the trimming seen here, and blank text
  // counting as no choice, come from the preference.
  rig.prefs.setFileTransferSaveDir("  /data/in  ");
  EXPECT_EQ(resolvedFileTransferSaveDir(deps), "/data/in");
  rig.prefs.setFileTransferSaveDir("   ");
  EXPECT_EQ(resolvedFileTransferSaveDir(deps), "/home/u/Downloads");
  // The result depends on the machine: its downloads folder if one is set, else the path given.
  // Only its not being empty can be checked.
  EXPECT_FALSE(defaultFileTransferSaveDir("/home/u/Documents").empty());
  EXPECT_EQ(fileTransferRealmId(kDeviceId), kDeviceRealmId);
}

}  // namespace
}  // namespace corvane::file_transfer
