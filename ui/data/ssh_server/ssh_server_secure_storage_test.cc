/*
 * Tests the text form of the credential records, the storage keys, the host key fingerprint and
 * the loading of credentials. The record tests call the functions directly and compare texts and
 * members. The loading tests put record texts into a memory store, run the coroutine on a fake
 * loop until it is idle, and then look at the settings or the error it left.
 */
#include "ui/data/ssh_server/ssh_server_secure_storage.h"

#include "ui/common/utils.h"
#include "ui/data/ssh_server/server_credentials.h"
#include "ui/runtime/fake_loop.h"

#include <gtest/gtest.h>

namespace corvane::ssh_server {
namespace {

// Compares the whole text, so a member that is renamed, moved or left out when unset fails here.
// Only `user` is set, so the 22 is the struct's own default.
TEST(SshServerRecordTest, ANewRecordWritesAllNineMembersInOrderWithNulls) {
  SshServerSecureStorage r;
  r.user = "root";
  EXPECT_EQ(r.toText(),
            "{\"port\":22,\"user\":\"root\",\"password\":null,\"sshPassword\":null,\"sshKey\":null,"
            "\"sshKeyPath\":null,\"passphrase\":null,\"pubKey\":null,\"globalSshKeyName\":null}");
}

TEST(SshServerRecordTest, EveryMemberComesBackFromItsText) {
  // Values go by position, in the order the members are declared: "pass" is the passphrase, "AAAA"
  // the pinned key. They all differ, so two swapped members would show. The quote and the line
  // break check that the text is escaped and unescaped.
  SshServerSecureStorage r{2222, "u",    "p\"w", "sp",    "-----BEGIN-----\n",
                           "/k", "pass", "AAAA", "shared"};
  EXPECT_EQ(SshServerSecureStorage::fromText(r.toText()).value(), r);
}

TEST(SshServerRecordTest, DecodingFollowsTheDefaultsAndRefusesOtherTypes) {
  struct Case {
    const char* text;
    bool ok;
    int64_t port;
    const char* user;
  };
  // The failing cases cover a wrong type for the port, the user and the text members, a number too
  // large for int64_t (1e300), a text that is JSON but not an object, and one that is cut off.
  const Case cases[] = {
      {"{\"port\":2222.9}", true, 2222, ""},
      {"{}", true, 22, ""},
      {"{\"port\":null,\"user\":null,\"pubKey\":null}", true, 22, ""},
      {"{\"user\":\"ubuntu\",\"extra\":[1],\"globalSshKeyName\":\"k\"}", true, 22, "ubuntu"},
      {"{\"port\":-1}", true, -1, ""},
      {"{\"port\":\"22\"}", false, 0, ""},
      {"{\"port\":1e300}", false, 0, ""},
      {"{\"port\":true}", false, 0, ""},
      {"{\"user\":5}", false, 0, ""},
      {"{\"pubKey\":1}", false, 0, ""},
      {"{\"sshKeyPath\":{}}", false, 0, ""},
      {"[]", false, 0, ""},
      {"{\"port\":", false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = SshServerSecureStorage::fromText(c.text);
    ASSERT_EQ(r.has_value(), c.ok);
    // A failed result holds no record, so the port and user of such a case are only fillers.
    if (!c.ok) continue;
    EXPECT_EQ(r->port, c.port);
    EXPECT_EQ(r->user, c.user);
    // `globalSshKeyName` is not in this list, as one of the cases sets it.
    EXPECT_FALSE(r->password || r->sshKey || r->sshKeyPath || r->passphrase || r->pubKey);
  }
  // The one record a decoder before "globalSshKeyName" wrote.
  auto old = SshServerSecureStorage::fromText("{\"port\":22,\"user\":\"root\",\"password\":\"x\"}");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->password, "x");
  EXPECT_EQ(old->globalSshKeyName, std::nullopt);
}

TEST(SshServerRecordTest, ASharedKeyWritesThreeMembersAndReadsBackThroughTheServerReader) {
  // The path is set but empty and the passphrase is unset: one is written as "" and the other as
  // null, and reading must keep them apart.
  CommonSshKeySecureStorage k{"KEY", "", std::nullopt};
  EXPECT_EQ(k.toText(), "{\"sshKey\":\"KEY\",\"sshKeyPath\":\"\",\"passphrase\":null}");
  auto read = SshServerSecureStorage::fromText(k.toText());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->sshKey, "KEY");
  EXPECT_EQ(read->sshKeyPath, "");
  EXPECT_EQ(read->passphrase, std::nullopt);
}

TEST(SshServerRecordTest, StorageKeys) {
  EXPECT_EQ(ServerStorageKey("web", 48213), "server_web_48213");
  // Zero is written like any other number, not left out.
  EXPECT_EQ(ServerStorageKey("web", 0), "server_web_0");
  EXPECT_EQ(CommonSshKeyStorageKey("laptop"), "common_ssh_key_laptop");
}

// The fingerprint `ssh-keygen -lf` printed for this key:
//   ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAICdryTarxypL8ewLNtatYohrBsQOV0KI1em5q1hbAPKY
//   256 SHA256:LGLF9cA/Pd6vI3sBn7BDfwkJxT48u3r1pXi4gC434K4 no comment (ED25519)
TEST(HostKeyTest, FingerprintIsWhatSshKeygenPrints) {
  // The key is 51 bytes long, a multiple of three, so its Base64 has no padding and EncodeBase64
  // must give the same 68 characters back.
  auto wire =
      common::decodeBase64("AAAAC3NzaC1lZDI1NTE5AAAAICdryTarxypL8ewLNtatYohrBsQOV0KI1em5q1hbAPKY");
  ASSERT_TRUE(wire);
  EXPECT_EQ(HostKeyFingerprint(*wire), "SHA256:LGLF9cA/Pd6vI3sBn7BDfwkJxT48u3r1pXi4gC434K4");
  EXPECT_EQ(EncodeBase64(*wire),
            "AAAAC3NzaC1lZDI1NTE5AAAAICdryTarxypL8ewLNtatYohrBsQOV0KI1em5q1hbAPKY");
}

template <class R>
runtime::Task<void> KeepCredentials(runtime::Task<R> task, std::optional<R>* out) {
  // Passes the awaited result out through `out`, since the spawned task itself returns nothing.
  // `out` must stay alive until the loop has run this to its end.
  R r = co_await std::move(task);
  out->emplace(std::move(r));
}

class CredentialsTest : public ::testing::Test {
 protected:
  Result<ServerCredentials> Load(database::AuthMethod auth) {
    database::SshServer row;
    row.address = "10.0.0.2";
    // The tests must put their record under this same key.
    row.storageKey = "server_web_1";
    row.authMethod = auth;
    std::optional<Result<ServerCredentials>> out;
    runtime::Spawn(loop_, KeepCredentials(LoadServerCredentials(storage_, row), &out));
    loop_.RunUntilIdle();
    // `out` is still empty if the coroutine is waiting for something when the loop goes idle.
    // Throwing keeps that apart from a load that ended with an error.
    if (!out) throw std::runtime_error("never ended");
    return std::move(*out);
  }
  void Put(const std::string& key, const std::string& text) { storage_.values[key] = text; }

  runtime::FakeLoop loop_;
  MemorySecureStorage storage_;
};

TEST_F(CredentialsTest, WhichKeyAndPasswordReachTheCall) {
  struct Case {
    const char* name;
    database::AuthMethod auth;
    const char* record;
    const char* common;  // under common_ssh_key_shared, or none
    const char* error;   // empty: succeeds
    const char* key;
    const char* passphrase;
  };
  using database::AuthMethod;
  const Case cases[] = {
      {"password login sends no key", AuthMethod::kPassword,
       R"({"port":2200,"user":"u","password":"pw","sshKey":"K","globalSshKeyName":"shared"})",
       nullptr, "", "", ""},
      {"own key beats the shared one", AuthMethod::kSshKey,
       R"({"user":"u","sshKey":"OWN","passphrase":"pp","globalSshKeyName":"shared"})",
       R"({"sshKey":"SHARED","passphrase":"sp"})", "", "OWN", "pp"},
      {"shared key with its own passphrase", AuthMethod::kSshKey,
       R"({"user":"u","passphrase":"pp","globalSshKeyName":"shared"})",
       R"({"sshKey":"SHARED","sshKeyPath":null,"passphrase":"sp"})", "", "SHARED", "sp"},
      {"deleted shared key", AuthMethod::kSshKey, R"({"user":"u","globalSshKeyName":"shared"})",
       nullptr, "Common ssh key not found", "", ""},
      {"shared key with only a path", AuthMethod::kSshKey,
       R"({"user":"u","globalSshKeyName":"shared"})", R"({"sshKey":null,"sshKeyPath":"/etc/k"})",
       "invalid common ssh key", "", ""},
      // A path can only have come from another device: it is not opened, and nothing else names
      // a key, so the call fails before anything is sent.
      {"own path is never read", AuthMethod::kSshKey, R"({"user":"u","sshKeyPath":"/tmp/planted"})",
       nullptr, "Common ssh key not found", "", ""},
      {"pinned key that is not Base64", AuthMethod::kPassword,
       R"({"user":"u","password":"p","pubKey":"%%%"})", nullptr, "invalid pinned host key", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one store. Without this the shared key put by the third case would still be
    // there for "deleted shared key", which would then succeed.
    storage_.values.clear();
    Put("server_web_1", c.record);
    if (c.common) Put("common_ssh_key_shared", c.common);
    auto got = Load(c.auth);
    if (*c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->ssh.ssh_key(), c.key);
    EXPECT_EQ(got->ssh.ssh_key_passphrase(), c.passphrase);
    // The settings have a field for a path too; it stays empty whichever key was chosen.
    EXPECT_EQ(got->ssh.ssh_key_path(), "");
    EXPECT_EQ(got->ssh.address(), "10.0.0.2");
    EXPECT_EQ(got->ssh.username(), "u");
  }
}

TEST_F(CredentialsTest, PortPasswordAndPinnedKeyGoIntoTheCall) {
  Put("server_web_1", R"({"port":2200,"user":"u","password":"pw","pubKey":"AAEC"})");
  auto got = Load(database::AuthMethod::kPassword);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ssh.port(), 2200u);
  EXPECT_EQ(got->ssh.sudo_password(), "pw");
  // "AAEC" is the Base64 of the bytes 0, 1 and 2. The length is given because the literal begins
  // with a NUL, and without it the expected string would be empty.
  EXPECT_EQ(got->ssh.server_pub_key(), std::string("\x00\x01\x02", 3));
  // The returned record keeps the Base64 text; only the settings hold the decoded bytes.
  EXPECT_EQ(got->record.pubKey, "AAEC");
}

TEST_F(CredentialsTest, NoRecordAndAStorageFailure) {
  auto none = Load(database::AuthMethod::kPassword);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "Auth secret not found");
  // A failure of the storage itself must come through with its own text and not be reported as a
  // missing record.
  storage_.fail = quarl::errors::New("locked");
  auto locked = Load(database::AuthMethod::kPassword);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().Message(), "locked");
}

}  // namespace
}  // namespace corvane::ssh_server
