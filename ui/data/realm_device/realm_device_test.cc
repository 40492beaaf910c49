/*
 * Checks RealmDeviceService against an in-memory backend, an in-memory preference store and a
 * fixed clock. The tests build a Fixture, drive one service call at a time to completion through
 * Run on the fake loop, and then look at two sides: the requests the backend logged and the
 * preferences the service wrote. The backend starts signed in and without a failure, so a test
 * changes its session, rows or fail member to pick a path. An Error is true when it is set, which
 * is why EXPECT_FALSE around an update means that it succeeded.
 */
#include "ui/data/realm_device/realm_device.h"

#include "ui/pref_helper/preference_store.h"
#include "ui/runtime/fake_loop.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>

namespace corvane::realm_device {
namespace {

using Json = nlohmann::json;

// The backend's table as the service sees it, with every request it got.
class TableBackend final : public RealmDeviceBackend {
 public:
  std::optional<Session> currentSession() const override { return session; }
  runtime::Task<Result<int>> invokeFunction(std::string name, std::string authorization,
                                            std::string body) override {
    // The request is logged before the failure check, so a test that sets fail can still inspect
    // what was sent.
    calls.push_back("invoke " + name);
    authorizations.push_back(authorization);
    bodies.push_back(body);
    if (fail) co_return quarl::Err(fail);
    co_return 200;
  }
  runtime::Task<Error> updateDeviceRow(std::string user_id, std::string device_id,
                                       std::string fields) override {
    calls.push_back("update " + user_id + " " + device_id);
    bodies.push_back(fields);
    if (fail) co_return fail;
    co_return Error();
  }
  runtime::Task<Result<std::vector<DeviceRow>>> selectDeviceRows(std::string user_id,
                                                                 std::string column) override {
    calls.push_back("select " + user_id + " " + column);
    if (fail) co_return quarl::Err(fail);
    std::vector<DeviceRow> out;
    for (const auto& r : rows) {
      // Any column other than realm_url selects the file address. A row passes when its value is
      // present, even if it is empty: nullopt plays the part of an SQL NULL and is dropped here,
      // while "" goes on to the service, which has to decide about it.
      auto it = column == "realm_url" ? r.realm : r.file;
      if (it) out.push_back(DeviceRow{r.device, r.name, it});
    }
    co_return out;
  }

  struct Row {
    std::string device;
    std::optional<std::string> name, realm, file;
  };
  std::optional<Session> session = Session{"user-1", "tok"};
  std::vector<Row> rows;
  // calls grows with every request, authorizations only with function calls, and bodies with
  // function calls and row updates, so the same index can mean different requests in the three
  // lists.
  std::vector<std::string> calls, authorizations, bodies;
  Error fail;
};

struct Fixture {
  runtime::FakeLoop loop;
  std::unique_ptr<pref_helper::PreferenceStore> store = pref_helper::PreferenceStore::InMemory();
  pref_helper::PrefHelperExtension prefs{*store};
  TableBackend backend;
  int encryptions = 0;
  // Declared last so that it is destroyed first, while the backend and prefs that its ports point
  // to still exist. Those pointers, and the this captured by encrypt, also mean that a fixture
  // must stay where it was built.
  std::unique_ptr<RealmDeviceService> service;

  Fixture() {
    store->setString("unique_device_id", "me");
    RealmDevicePorts p;
    p.backend = &backend;
    p.prefs = &prefs;
    // A fixed instant, 500000 hours after the epoch, keeps results independent of the day of the
    // run.
    p.wall_clock = [] { return std::chrono::system_clock::time_point(std::chrono::hours(500000)); };
    p.default_name = []() -> runtime::Task<std::string> { co_return "Debian GNU/Linux 12"; };
    p.encrypt = [this](std::string url, std::string password) -> runtime::Task<Result<std::string>> {
      ++encryptions;
      // The password and the address stay readable in the result, so a test sees exactly what was
      // passed in: "pw" with "u" gives "kvrealm1:pw|u".
      co_return "kvrealm1:" + password + "|" + url;
    };
    service = std::make_unique<RealmDeviceService>(std::move(p));
  }

  // Wraps the task in a void coroutine that leaves the result in out, spawns it and runs the loop
  // until nothing is pending. The wrapper takes the task and the shared pointer as parameters, not
  // captures, so both live in its coroutine frame for as long as it is suspended.
  template <class T>
  T Run(runtime::Task<T> task) {
    auto out = std::make_shared<std::optional<T>>();
    auto wrap = [](runtime::Task<T> t, std::shared_ptr<std::optional<T>> o) -> runtime::Task<void> {
      T v = co_await std::move(t);
      *o = std::move(v);
    };
    runtime::Spawn(loop, wrap(std::move(task), out));
    loop.RunUntilIdle();
    EXPECT_TRUE(out->has_value());
    return std::move(**out);
  }
};

TEST(RealmDeviceTest, TheStoredRealmAddressLeavesOutTheLinksPasswordAndName) {
  struct Case {
    const char* link;
    const char* stored;
  };
  // The whole query and the fragment go, while the token before the @ stays, since it is part of
  // the address.
  for (const Case& c : {Case{"hysteria2+realm://t@h/x?auth=secret&insecure=1#Desk",
                             "hysteria2+realm://t@h/x"},
                        Case{"hysteria2+realm://t@h/x#Desk", "hysteria2+realm://t@h/x"},
                        Case{"hysteria2+realm://t@h/x", "hysteria2+realm://t@h/x"}}) {
    Fixture f;
    f.backend.session.reset();
    EXPECT_FALSE(f.Run(f.service->updateRealmDeviceInfo("", "Desk", c.link)));
    EXPECT_EQ(f.prefs.realmDeviceRealmUrl(), c.stored) << c.link;
  }
}

TEST(RealmDeviceTest, WithoutASignedInUserNothingIsSentButTheRealmPreferencesAreStored) {
  Fixture f;
  f.backend.session.reset();
  EXPECT_FALSE(f.Run(f.service->updateRealmDeviceInfo("pw", " Laptop ", "realm://t@h/x")));
  // The name keeps its blanks here, whereas the signed-in file transfer call in the next test
  // stores " Desk " as "Desk".
  EXPECT_EQ(f.prefs.realmDeviceName(), " Laptop ");
  EXPECT_EQ(f.prefs.realmDeviceRealmUrl(), "realm://t@h/x");
  EXPECT_FALSE(f.Run(f.service->updateFileTransferUrl("hysteria2+realm://t@h/ft", "", "n")));
  EXPECT_FALSE(f.Run(f.service->deleteFileTransferUrl()));
  // Being signed out is an answer, not a failure: this result holds false, and the peer lists hold
  // empty vectors.
  auto has = f.Run(f.service->hasPublishedFileTransferUrl());
  ASSERT_TRUE(has.has_value());
  EXPECT_FALSE(*has);
  EXPECT_TRUE(f.Run(f.service->fetchFileTransferPeerDevices())->empty());
  EXPECT_TRUE(f.Run(f.service->fetchRealmPeerDevices())->empty());
  EXPECT_TRUE(f.backend.calls.empty());
  EXPECT_EQ(f.encryptions, 0);
  EXPECT_FALSE(f.prefs.deviceIdRefreshTime().has_value());
}

TEST(RealmDeviceTest, TheFirstPublicationRegistersAndLaterOnesUpdateTheRow) {
  Fixture f;
  // The fixture has no refresh time yet, so this call goes through the function that registers the
  // device. The blanks and the newline around the link are trimmed.
  EXPECT_FALSE(f.Run(f.service->updateFileTransferUrl("  hysteria2+realm://t@h/ft \n", "  ", "")));
  ASSERT_EQ(f.backend.calls.size(), 1u);
  EXPECT_EQ(f.backend.calls[0], "invoke insert-deviceIdToken");
  EXPECT_EQ(f.backend.authorizations[0], "Bearer tok");
  // A password of blanks publishes in plain; the label is the default name.
  EXPECT_EQ(f.backend.bodies[0],
            R"({"deviceId":"me","fcmToken":null,"name":"Debian GNU/Linux 12",)"
            R"("fileTransferUrl":"hysteria2+realm://t@h/ft"})");
  EXPECT_EQ(f.encryptions, 0);
  EXPECT_TRUE(f.prefs.deviceIdRefreshTime().has_value());

  // The refresh time set by the first call turns this one into a plain row update.
  EXPECT_FALSE(f.Run(f.service->updateFileTransferUrl("hysteria2+realm://t@h/ft2", "pw", " Desk ")));
  ASSERT_EQ(f.backend.calls.size(), 2u);
  EXPECT_EQ(f.backend.calls[1], "update user-1 me");
  Json fields = Json::parse(f.backend.bodies[1]);
  EXPECT_EQ(fields["name"], "Desk");
  EXPECT_EQ(fields["file_transfer_url"], "kvrealm1:pw|hysteria2+realm://t@h/ft2");
  EXPECT_EQ(fields["updated_at"].get<std::string>().size(), 23u);
  EXPECT_EQ(f.prefs.realmDeviceName(), "Desk");

  // A realm password of blanks encrypts with those blanks; the row is updated with all columns.
  EXPECT_FALSE(f.Run(f.service->updateRealmDeviceInfo("  ", "Desk", "realm://t@h/x")));
  // Index 2, because the registration and the first row update each added a body.
  Json realm = Json::parse(f.backend.bodies[2]);
  EXPECT_EQ(realm["realm_url"], "kvrealm1:  |realm://t@h/x");
  EXPECT_EQ(realm["user_id"], "user-1");
  EXPECT_EQ(realm["device_id"], "me");
}

TEST(RealmDeviceTest, AFailedRegistrationLeavesTheRefreshTimeUnsetAndPropagates) {
  Fixture f;
  f.backend.fail = quarl::errors::New("HTTP 500 at /functions/v1/insert-deviceIdToken");
  Error err = f.Run(f.service->updateRealmDeviceInfo("", "Desk", "realm://t@h/x"));
  EXPECT_EQ(err.Message(), "HTTP 500 at /functions/v1/insert-deviceIdToken");
  // The local preference is written even though the request fails, while the refresh time stays
  // unset, as on a device that never registered.
  EXPECT_EQ(f.prefs.realmDeviceRealmUrl(), "realm://t@h/x");
  EXPECT_FALSE(f.prefs.deviceIdRefreshTime().has_value());
  // The registration body spells the field realmUrl; the row update uses the column name
  // realm_url.
  EXPECT_EQ(Json::parse(f.backend.bodies[0])["realmUrl"], "realm://t@h/x");
}

TEST(RealmDeviceTest, TheListsLeaveOutThisDeviceAndNameRowsByTheirDevice) {
  Fixture f;
  // Each row covers one rule: "me" is this device, d2 has no name and so goes by its id, d3 has an
  // empty file address and no realm address, and d4 is complete. Both lists therefore end up with
  // d2 and d4, though d3 is left out of the file list by the service and out of the realm list by
  // the backend.
  f.backend.rows = {
      {"me", "Mine", "realm://a@h/me", "hysteria2+realm://a@h/me"},
      {"d2", std::nullopt, "", "kvrealm1:xyz"},
      {"d3", "Phone", std::nullopt, ""},
      {"d4", "Tablet", "realm://b@h/t", "hysteria2+realm://b@h/t"},
  };
  auto files = f.Run(f.service->fetchFileTransferPeerDevices());
  ASSERT_TRUE(files.has_value());
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].deviceId, "d2");
  EXPECT_EQ((*files)[0].name, "d2");
  EXPECT_TRUE((*files)[0].isEncrypted());
  EXPECT_EQ((*files)[1].name, "Tablet");
  EXPECT_FALSE((*files)[1].isEncrypted());

  auto realms = f.Run(f.service->fetchRealmPeerDevices());
  ASSERT_TRUE(realms.has_value());
  ASSERT_EQ(realms->size(), 2u);
  EXPECT_EQ((*realms)[0].name, "d2");  // an empty realm URL is listed
  EXPECT_EQ((*realms)[0].realmUrl, "");
  EXPECT_EQ((*realms)[1].name, "Tablet");

  auto has = f.Run(f.service->hasPublishedFileTransferUrl());
  ASSERT_TRUE(has.has_value());
  EXPECT_TRUE(*has);
  // An empty address of this device counts as not published, just like an empty one in the peer
  // list.
  f.backend.rows[0].file = "";
  EXPECT_FALSE(*f.Run(f.service->hasPublishedFileTransferUrl()));

  f.backend.fail = quarl::errors::New("HTTP 401 at /rest/v1/device_id_tokens");
  auto failed = f.Run(f.service->fetchFileTransferPeerDevices());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "HTTP 401 at /rest/v1/device_id_tokens");
}

TEST(RealmDeviceTest, DeleteClearsOnlyTheFileTransferAddress) {
  Fixture f;
  // Deleting goes straight to a row update, even though this fixture never registered.
  EXPECT_FALSE(f.Run(f.service->deleteFileTransferUrl()));
  ASSERT_EQ(f.backend.calls.size(), 1u);
  EXPECT_EQ(f.backend.calls[0], "update user-1 me");
  Json fields = Json::parse(f.backend.bodies[0]);
  EXPECT_TRUE(fields["file_transfer_url"].is_null());
  // The column must be absent, not null: a null would clear the realm address along with the file
  // transfer one.
  EXPECT_FALSE(fields.contains("realm_url"));
}

}  // namespace
}  // namespace corvane::realm_device
