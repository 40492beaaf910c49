// Two devices of one account publish their file-transfer and realm addresses at the test backend
// (tests/peers/fake_backend.py over HTTPS) and see each other's, never their own.
#include "ui/backend/backend_client.h"
#include "ui/backend/testing.h"
#include "ui/data/realm_device/realm_device.h"
#include "ui/pref_helper/preference_store.h"
#include "ui/runtime/fake_loop.h"

#include <gtest/gtest.h>

namespace corvane::backend {
namespace {

using testing::FakeBackendProcess;

// One device with its own preferences, client and service. The clients are separate, so each
// device must sign in for itself, even to the same account.
struct PublishingDevice {
  PublishingDevice(runtime::IoThread& io, const std::string& url, const std::string& id)
      : prefs_store(pref_helper::PreferenceStore::InMemory()),
        prefs(*prefs_store),
        client(io, BackendConfig{url, {}}) {
    // The other device sees this value as `deviceId`; the two devices need different ones to be
    // told apart.
    prefs_store->setString("unique_device_id", id);
    realm_device::RealmDevicePorts p;
    p.backend = &client;
    p.prefs = &prefs;
    p.wall_clock = [] { return std::chrono::system_clock::now(); };
    p.default_name = []() -> runtime::Task<std::string> { co_return "Test machine"; };
    p.encrypt = [](std::string url, std::string password) -> runtime::Task<Result<std::string>> {
      co_return "kvrealm1:" + password + url;
    };
    service = std::make_unique<realm_device::RealmDeviceService>(std::move(p));
  }
  // The store comes first because `prefs` refers to it. The service points to `prefs` and
  // `client`, so it is declared last and destroyed first.
  std::unique_ptr<pref_helper::PreferenceStore> prefs_store;
  pref_helper::PrefHelperExtension prefs;
  BackendClient client;
  std::unique_ptr<realm_device::RealmDeviceService> service;
};

class RealmDevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = backend_.Start();
    ASSERT_TRUE(why.empty()) << why;
    trust_.emplace(backend_.CaFile());
  }
  template <class T>
  T Await(runtime::Task<T> task) {
    std::optional<T> out;
    // Stores the result in `out`, which ends the loop's run below. Task and target are parameters,
    // not captures, so that they live in the coroutine's frame.
    auto run = [](runtime::Task<T> t, std::optional<T>* o) -> runtime::Task<void> {
      o->emplace(co_await std::move(t));
    };
    runtime::Spawn(loop_, run(std::move(task), &out));
    EXPECT_TRUE(loop_.RunUntil([&] { return out.has_value(); }));
    return std::move(*out);
  }
  void SignIn(PublishingDevice& d) {
    auto user = Await(d.client.signInWithPassword("a@example.com", "correct horse"));
    ASSERT_TRUE(user.has_value()) << user.error().Message();
  }

  FakeBackendProcess backend_;
  std::optional<http::testing::TrustOnly> trust_;
  runtime::FakeLoop loop_;
  runtime::IoThread io_{"realm-devices-io"};
};

// Each device has two addresses, file transfer and realm, which are published, listed and deleted
// independently of each other.
TEST_F(RealmDevicesTest, EachDeviceSeesTheOthersAddressesAndNotItsOwn) {
  PublishingDevice a(io_, backend_.Url(), "device-a");
  PublishingDevice b(io_, backend_.Url(), "device-b");
  SignIn(a);
  SignIn(b);

  // A registers with its file-transfer address, then publishes its realm URL under a password.
  ASSERT_FALSE(Await(a.service->updateFileTransferUrl("hysteria2+realm://t@h/fta", "", "Desk")));
  // Registering also notes a refresh time in the device's own preferences.
  EXPECT_TRUE(a.prefs.deviceIdRefreshTime().has_value());
  ASSERT_FALSE(Await(a.service->updateRealmDeviceInfo("pw", "Desk", "realm://s@h/ra")));
  // B registers through its realm URL only.
  ASSERT_FALSE(Await(b.service->updateRealmDeviceInfo("", "Phone", "realm://s@h/rb")));

  auto files = Await(b.service->fetchFileTransferPeerDevices());
  ASSERT_TRUE(files.has_value()) << files.error().Message();
  // Exactly one entry, A's: B has registered by now too, but without a file-transfer address.
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].deviceId, "device-a");
  EXPECT_EQ((*files)[0].name, "Desk");
  EXPECT_EQ((*files)[0].fileTransferUrl, "hysteria2+realm://t@h/fta");

  auto realms = Await(b.service->fetchRealmPeerDevices());
  ASSERT_TRUE(realms.has_value()) << realms.error().Message();
  ASSERT_EQ(realms->size(), 1u);
  EXPECT_EQ((*realms)[0].name, "Desk");
  // A gave the password "pw", so its URL arrives encrypted while its name stays readable.
  EXPECT_TRUE((*realms)[0].isEncrypted());

  auto a_realms = Await(a.service->fetchRealmPeerDevices());
  ASSERT_TRUE(a_realms.has_value());
  ASSERT_EQ(a_realms->size(), 1u);
  EXPECT_EQ((*a_realms)[0].name, "Phone");
  // B gave an empty password, so its URL comes back just as it was passed in.
  EXPECT_EQ((*a_realms)[0].realmUrl, "realm://s@h/rb");
  EXPECT_TRUE(Await(b.service->fetchFileTransferPeerDevices()).has_value());

  // Deleting A's address takes it out of B's list and A no longer has one published.
  auto published = Await(a.service->hasPublishedFileTransferUrl());
  ASSERT_TRUE(published.has_value()) << published.error().Message();
  EXPECT_TRUE(*published);
  ASSERT_FALSE(Await(a.service->deleteFileTransferUrl()));
  EXPECT_FALSE(*Await(a.service->hasPublishedFileTransferUrl()));
  EXPECT_TRUE(Await(b.service->fetchFileTransferPeerDevices())->empty());
  // The realm URL stays.
  EXPECT_EQ(Await(b.service->fetchRealmPeerDevices())->size(), 1u);
}

TEST_F(RealmDevicesTest, AnExpiredSessionFailsWithTheStatusAndNoToken) {
  PublishingDevice a(io_, backend_.Url(), "device-a");
  SignIn(a);
  ASSERT_FALSE(Await(a.client.logOut()));
  // The client forgot its session: signed out, the list is empty and nothing is sent.
  auto files = Await(a.service->fetchFileTransferPeerDevices());
  // Being signed out counts as success with no devices, so a caller cannot tell it by this result
  // from an account without peers.
  ASSERT_TRUE(files.has_value());
  EXPECT_TRUE(files->empty());
  // Puts a session back with a token the backend does not accept, so this time a request goes out
  // and is refused.
  a.client.SetSession(sync_service::BackendSession{"user-x", "stale-token"});
  auto failed = Await(a.service->fetchRealmPeerDevices());
  ASSERT_FALSE(failed.has_value());
  // The message must carry the HTTP status 401 but not the token, since error text can end up in a
  // log or on the screen.
  EXPECT_NE(failed.error().Message().find("401"), std::string::npos) << failed.error().Message();
  EXPECT_EQ(failed.error().Message().find("stale-token"), std::string::npos);
}

}  // namespace
}  // namespace corvane::backend
