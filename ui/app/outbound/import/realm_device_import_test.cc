// "Realm device" of the add menu over the real device list (its backend a table in memory), real
// sealing of the published addresses, and recording fakes for the decoder, the dialogs and the
// node list.

#include "ui/app/outbound/import/realm_device_import.h"

#include "ui/app/outbound/import/import_testing.h"
#include "ui/pref_helper/preference_store.h"
#include "ui/runtime/completion.h"
#include "ui/runtime/fake_loop.h"
#include "ui/utils/realm_url_crypto.h"

#include <gtest/gtest.h>

#include <memory>

namespace corvane::node_import {
namespace {

template <class T>
using Task = runtime::Task<T>;
using realm_device::DeviceRow;
using realm_device::RealmPeerDevice;
using testing::RecordingTargets;
using testing::RecordingUi;

// The id the rig stores as this device's own. A row with this id must not be offered in the
// picker.
constexpr const char* kThisDevice = "dev-this";
// The two addresses differ in token, host port and path, so a test that compares them notices when
// the wrong device was used.
const std::string kDeskUrl = "hysteria2+realm://tok1@rv.test/desk?sni=desk.test";
const std::string kPhoneUrl = "hysteria2+realm://tok2@rv.test:8443/phone";

// A failed sealing is recorded as a test failure and gives an empty string, so the calling test
// carries on instead of reading a missing value.
std::string Sealed(const std::string& url, const std::string& password) {
  auto sealed = utils::encryptRealmUrl(url, password);
  EXPECT_TRUE(sealed) << sealed.error().Message();
  return sealed.value_or("");
}

// The account's rows of "device_id_tokens" as the device list reads them (realm_url not null).
class Rows final : public realm_device::RealmDeviceBackend {
 public:
  // An empty session stands for a signed-out user.
  std::optional<Session> currentSession() const override { return session; }
  Task<quarl::Result<int>> invokeFunction(std::string, std::string, std::string) override {
    co_return 200;
  }
  Task<quarl::Error> updateDeviceRow(std::string, std::string, std::string) override {
    co_return quarl::Error();
  }
  Task<quarl::Result<std::vector<DeviceRow>>> selectDeviceRows(std::string,
                                                               std::string column) override {
    // Recorded before the failure check, so a read that fails is counted as well.
    columns.push_back(column);
    // A default-constructed error counts as no failure; setting `fail` turns every later read into
    // that error.
    if (fail) co_return quarl::Err(fail);
    co_return rows;
  }
  std::optional<Session> session = Session{"user-1", "access"};
  std::vector<DeviceRow> rows;
  quarl::Error fail;
  std::vector<std::string> columns;
};

// Decodes a realm share link into one Hysteria 2 node named "hy2"; anything else is a failed line.
class RealmDecoder final : public quarl_api::ApiClientPort {
 public:
  // The text is recorded first, so a test can see what was asked for even when the decoder then
  // fails. An empty address matches no prefix and comes back as one failed line with no handlers,
  // which is the importer's "no handlers" case.
  Task<quarl::Result<kivo::api::DecodeResponse>> decode(std::string text) override {
    decoded.push_back(text);
    if (fail) co_return quarl::Err(fail);
    kivo::api::DecodeResponse r;
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    if (text.rfind("hysteria2+realm://", 0) == 0) {
      auto* h = r.add_handlers();
      // A name the importer must overwrite: a node still tagged "hy2" would show that the device's
      // name was not applied.
      h->set_tag("hy2");
      // The whole link is kept as the address, so a test can tell from the stored node which text
      // it was made of.
      h->set_address(text);
    } else {
      r.add_failed_nodes(text);
    }
    co_return r;
  }
  Task<quarl::Result<kivo::api::FetchSubscriptionContentResponse>> fetchSubscriptionContent(
      kivo::api::FetchSubscriptionContentRequest) override {
    // The importer calls only decode; the other methods are here to satisfy the interface, and
    // most answer with an error.
    co_return quarl::Err(quarl::errors::New("unused"));
  }
  Task<quarl::Result<kivo::api::HandlerUsableResponse>> handlerUsable(
      kivo::api::HandlerUsableRequest) override {
    co_return quarl::Err(quarl::errors::New("unused"));
  }
  Task<quarl::Result<int64_t>> rtt(kivo::api::RttTestRequest) override {
    co_return quarl::Err(quarl::errors::New("unused"));
  }
  Task<quarl::Result<kivo::api::DownloadResponse>> download(kivo::api::DownloadRequest) override {
    co_return quarl::Err(quarl::errors::New("unused"));
  }
  Task<quarl::Error> processGeoFiles() override { co_return quarl::Error(); }
  Task<quarl::Result<kivo::api::ParseClashRuleFileResponse>> parseClashRuleFile(
      std::string) override {
    co_return quarl::Err(quarl::errors::New("unused"));
  }
  quarl::Error fail;
  std::vector<std::string> decoded;
};

// One importer wired to the real device list service, with fakes around both. The order of the
// members matters: `prefs` refers to `store`, the service points at `rows` and `prefs`, and the
// importer refers to nearly everything, so it is declared last and destroyed first, while the loop
// goes last.
struct Rig {
  runtime::FakeLoop loop;
  std::unique_ptr<pref_helper::PreferenceStore> store = pref_helper::PreferenceStore::InMemory();
  pref_helper::PrefHelperExtension prefs{*store};
  Rows rows;
  std::unique_ptr<realm_device::RealmDeviceService> devices;
  RealmDecoder api;
  RecordingUi ui;
  RecordingTargets targets;

  // What the dialogs answer, and what they were shown.
  std::optional<size_t> pick = 0;
  std::vector<std::vector<RealmPeerDevice>> offered;
  // None is a cancelled dialog; an empty string is a dialog confirmed with nothing typed.
  std::optional<std::string> password;
  int asked = 0;
  // Replaces the real decryption when set (a failing pool job, garbage that passed padding).
  std::function<quarl::Result<std::string>(std::string, std::string)> decrypt_override;
  std::vector<std::string> decrypted_with;
  std::unique_ptr<RealmDeviceImport> import;

  explicit Rig(bool with_devices = true) {
    store->setString("unique_device_id", kThisDevice);
    realm_device::RealmDevicePorts p;
    p.backend = &rows;
    p.prefs = &prefs;
    // The clock stands still at the epoch, so no result depends on when the test runs.
    p.wall_clock = [] { return std::chrono::system_clock::time_point{}; };
    devices = std::make_unique<realm_device::RealmDeviceService>(std::move(p));
    // The fields before the dialogs are given in the order of the struct. A null service is how a
    // run without a device list looks to the importer.
    RealmDeviceImportDeps d{loop, with_devices ? devices.get() : nullptr, api, ui, targets,
                            l10n::AppLocalizations::Of(l10n::Language::en)};
    // The lambdas only forward to static coroutines and pass the rig as a parameter. Parameters
    // are copied into the coroutine's frame, whereas the captures of a lambda that is itself a
    // coroutine live in the lambda object and could be gone when it resumes.
    d.pickDevice = [this](std::vector<RealmPeerDevice> list) { return Pick(this, std::move(list)); };
    d.askPassword = [this] { return Ask(this); };
    d.decrypt = [this](std::string text, std::string pw) {
      return Decrypt(this, std::move(text), std::move(pw));
    };
    import = std::make_unique<RealmDeviceImport>(std::move(d));
  }
  static Task<std::optional<size_t>> Pick(Rig* r, std::vector<RealmPeerDevice> list) {
    // The list is kept before answering, so `offered` also counts pickers that were cancelled.
    r->offered.push_back(std::move(list));
    co_return r->pick;
  }
  static Task<std::optional<std::string>> Ask(Rig* r) {
    ++r->asked;
    co_return r->password;
  }
  static Task<quarl::Result<std::string>> Decrypt(Rig* r, std::string text, std::string pw) {
    r->decrypted_with.push_back(pw);
    // With no override set, the real decryption runs right here on the fake loop, so no other
    // thread takes part in the test.
    if (r->decrypt_override) co_return r->decrypt_override(std::move(text), std::move(pw));
    co_return utils::decryptRealmUrl(text, pw);
  }

  void Run() {
    import->Start();
    // The fakes answer without waiting for anything outside, so once the loop is idle the import
    // has run to its end and the records can be checked.
    loop.RunUntilIdle();
  }
};

// One use of the menu entry: the rows of the backend, the answers of the dialogs and the outcome.
// An empty `decrypt` leaves the real decryption in place, and an empty `decodeFails` lets the
// decoder work.
struct ImportCase {
  const char* name;
  std::vector<DeviceRow> rows;
  size_t pick;
  std::optional<std::string> password;
  std::function<quarl::Result<std::string>(std::string, std::string)> decrypt;
  quarl::Error decodeFails;
  // Expected: the password dialog shown, the text decoded, the node added (its address), the
  // message.
  bool asks;
  // None means the decoder must not be called at all; an empty string means it is called with an
  // empty text, as for the device without an address.
  std::optional<std::string> decodes;
  std::optional<std::string> added;
  std::string message;
};

// Runs each case through the whole import and checks every stage: what was read, offered, asked,
// decoded, stored and told.
TEST(RealmDeviceImportTest, ChoosingADeviceAddsItsNodeOrTellsWhyNot) {
  const std::string sealedPhone = Sealed(kPhoneUrl, "s3cret");
  // Under a password, an address that is not a realm address: what a wrong password that slipped
  // past the padding check looks like to the importer.
  const std::string sealedGarbage = Sealed("vless://u@h:1#x", "s3cret");
  // Position 0 is the device with a plain address and position 1 the one with a sealed address;
  // `pick` in the cases below refers to this order.
  const std::vector<DeviceRow> both = {{"dev-desk", "Desk", kDeskUrl},
                                       {"dev-phone", "Phone", sealedPhone}};
  const std::vector<ImportCase> cases = {
      {"plain address", both, 0, std::nullopt, {}, {},
       false, kDeskUrl, kDeskUrl, "Added Desk"},
      {"sealed, right password", both, 1, "s3cret", {}, {},
       true, kPhoneUrl, kPhoneUrl, "Added Phone"},
      {"sealed, wrong password", both, 1, "guess", {}, {},
       true, std::nullopt, std::nullopt, "Wrong password"},
      {"sealed, opens to something not a realm address", {{"dev-x", "X", sealedGarbage}}, 0,
       "s3cret", {}, {}, true, std::nullopt, std::nullopt, "Wrong password"},
      {"sealed, the fake opens garbage past the padding check", both, 1, "s3cret",
       [](std::string, std::string) -> quarl::Result<std::string> { return "\x01\x7f garbage"; },
       {}, true, std::nullopt, std::nullopt, "Wrong password"},
      {"sealed, decryption fails", both, 1, "s3cret",
       [](std::string, std::string) -> quarl::Result<std::string> {
         return quarl::Err(quarl::errors::New("Invalid encrypted data: too small"));
       },
       {}, true, std::nullopt, std::nullopt, "Wrong password"},
      {"sealed, a damaged container", {{"dev-y", "Y", "kvrealm1:!!not base64!!"}}, 0, "s3cret", {},
       {}, true, std::nullopt, std::nullopt, "Wrong password"},
      {"sealed, password dialog cancelled", both, 1, std::nullopt, {}, {},
       true, std::nullopt, std::nullopt, ""},
      {"sealed, password left empty", both, 1, "", {}, {},
       true, std::nullopt, std::nullopt, ""},
      {"a device without a realm address", {{"dev-e", "Empty", ""}}, 0, std::nullopt, {}, {},
       false, "", std::nullopt, "Invalid realm URL for selected device"},
      {"the decoder fails", both, 0, std::nullopt, {},
       quarl::errors::New("UNAVAILABLE: no API server"), false, kDeskUrl, std::nullopt,
       "Invalid realm URL for selected device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each case, so the records start empty and the counts below belong to this case
    // alone.
    Rig r;
    r.rows.rows = c.rows;
    r.pick = c.pick;
    r.password = c.password;
    r.decrypt_override = c.decrypt;
    r.api.fail = c.decodeFails;
    r.Run();
    // One read, and of this column: the comparison would also fail on a second read.
    EXPECT_EQ(r.rows.columns, std::vector<std::string>{"realm_url"});
    // An assertion and not an expectation, since offered[0] is read further down.
    ASSERT_EQ(r.offered.size(), 1u);
    EXPECT_EQ(r.asked, c.asks ? 1 : 0);
    if (c.decodes) {
      // Comparing with a list of one also proves that the decoder was called exactly once.
      EXPECT_EQ(r.api.decoded, std::vector<std::string>{*c.decodes});
    } else {
      EXPECT_TRUE(r.api.decoded.empty());
    }
    if (c.added) {
      ASSERT_EQ(r.targets.handlers.size(), 1u);
      const auto& [configs, group] = r.targets.handlers[0];
      ASSERT_EQ(configs.size(), 1u);
      EXPECT_EQ(configs[0].outbound().address(), *c.added);
      // Named after the device, not as the decoder named it.
      EXPECT_EQ(configs[0].outbound().tag(), r.offered[0][c.pick].name);
      EXPECT_EQ(group, "default");
    } else {
      EXPECT_TRUE(r.targets.handlers.empty());
    }
    if (c.message.empty()) {
      EXPECT_TRUE(r.ui.snacks.empty());
    } else {
      ASSERT_EQ(r.ui.Messages(), std::vector<std::string>{c.message});
      // Reading the first snack is fine here because the assertion above has established that
      // there is exactly one.
      EXPECT_EQ(r.ui.snacks[0].duration, std::chrono::seconds(4));
    }
    // A device always becomes a single node, never a subscription.
    EXPECT_TRUE(r.targets.subscriptions.empty());
  }
}

TEST(RealmDeviceImportTest, ThePickerListsTheOtherDevicesWithTheSealedOnesMarked) {
  Rig r;
  // Three rows in, two devices out: this device's own row is dropped, so the unnamed one, third in
  // the table, is at position 1 in the picker.
  r.rows.rows = {{"dev-desk", "Desk", kDeskUrl},
                 {kThisDevice, "Me", kDeskUrl},
                 {"dev-unnamed", std::nullopt, Sealed(kPhoneUrl, "pw")}};
  r.pick = std::nullopt;
  r.Run();
  ASSERT_EQ(r.offered.size(), 1u);
  const auto& list = r.offered[0];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "Desk");
  EXPECT_FALSE(list[0].isEncrypted());
  // A row without a label is listed under its device id.
  EXPECT_EQ(list[1].name, "dev-unnamed");
  EXPECT_TRUE(list[1].isEncrypted());
  // "Cancel" in the picker: nothing else happens.
  EXPECT_EQ(r.asked, 0);
  // The rig's picker answers none, so these checks cover the early return that follows the picker.
  EXPECT_TRUE(r.api.decoded.empty());
  EXPECT_TRUE(r.targets.handlers.empty());
  EXPECT_TRUE(r.ui.snacks.empty());
}

// Covers the ways to end before the picker. Rows are present for the signed-out user and for the
// run without a service, so the empty list there comes from the missing session or service and not
// from an empty table.
TEST(RealmDeviceImportTest, WithoutDevicesToPickItSaysSoAndShowsNoPicker) {
  struct Case {
    const char* name;
    bool signedIn;
    bool withService;
    std::vector<DeviceRow> rows;
    quarl::Error fail;
    std::string message;
  };
  // The first three cases share one message; only a failed load has its own, with the backend's
  // text appended to it.
  const std::vector<Case> cases = {
      {"signed out", false, true, {{"dev-desk", "Desk", kDeskUrl}}, {},
       "No other devices with Realm configured were found"},
      {"only this device", true, true, {{kThisDevice, "Me", kDeskUrl}}, {},
       "No other devices with Realm configured were found"},
      {"no device list in this run", true, false, {{"dev-desk", "Desk", kDeskUrl}}, {},
       "No other devices with Realm configured were found"},
      {"the backend fails", true, true, {},
       quarl::errors::New("status 500: Internal Server Error (/rest/v1/device_id_tokens)"),
       "Failed to load realm devices: status 500: Internal Server Error "
       "(/rest/v1/device_id_tokens)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(c.withService);
    if (!c.signedIn) r.rows.session.reset();
    r.rows.rows = c.rows;
    r.rows.fail = c.fail;
    r.Run();
    EXPECT_TRUE(r.offered.empty());
    // Compares the whole list, so a second message would fail the test too.
    EXPECT_EQ(r.ui.Messages(), std::vector<std::string>{c.message});
    EXPECT_TRUE(r.targets.handlers.empty());
  }
}

// Each use of the entry reads the list again: a device that published since is offered.
TEST(RealmDeviceImportTest, EachUseReadsTheListAgain) {
  // Both runs use the same importer, so a list kept from the first, empty run would show up as a
  // missing picker in the second.
  Rig r;
  r.pick = std::nullopt;
  r.Run();
  EXPECT_EQ(r.ui.Messages(), std::vector<std::string>{"No other devices with Realm configured were found"});
  r.rows.rows = {{"dev-desk", "Desk", kDeskUrl}};
  r.pick = 0;
  r.Run();
  // One picker after two runs: the first ended before it had anything to offer.
  ASSERT_EQ(r.offered.size(), 1u);
  ASSERT_EQ(r.targets.handlers.size(), 1u);
  // The message of the first run is still in the list, so only the last one is looked at.
  EXPECT_EQ(r.ui.Messages().back(), "Added Desk");
}

// The completion is taken by value, so the waiting coroutine holds its own handle while the test
// answers through another copy of it.
Task<std::optional<size_t>> Later(runtime::Completion<std::optional<size_t>> answer) {
  co_return co_await answer.Wait();
}

// The import ends with its owner: a dialog answered after the menu went away adds nothing.
TEST(RealmDeviceImportTest, AnImportWhoseOwnerWentAwayAddsNothing) {
  // Built by hand because the rig's picker answers at once, while this test needs a dialog that is
  // still open when the importer goes away.
  runtime::FakeLoop loop;
  auto store = pref_helper::PreferenceStore::InMemory();
  pref_helper::PrefHelperExtension prefs{*store};
  Rows rows;
  rows.rows = {{"dev-desk", "Desk", kDeskUrl}};
  realm_device::RealmDevicePorts p;
  p.backend = &rows;
  p.prefs = &prefs;
  realm_device::RealmDeviceService devices(std::move(p));
  RealmDecoder api;
  RecordingUi ui;
  RecordingTargets targets;
  runtime::Completion<std::optional<size_t>> answer(loop);
  // The fields are filled in the order of the struct. The password and decryption callbacks stay
  // empty, which a device with a plain address never notices.
  auto import = std::make_unique<RealmDeviceImport>(RealmDeviceImportDeps{
      loop, &devices, api, ui, targets, l10n::AppLocalizations::Of(l10n::Language::en),
      [answer](std::vector<RealmPeerDevice>) { return Later(answer); }});
  import->Start();
  // Brings the import as far as the open picker, where it waits for `answer`.
  loop.RunUntilIdle();
  import.reset();
  answer.Complete(0);
  // The order is the point of the test: the importer is destroyed first, then the answer arrives,
  // and the loop gets the chance to resume whatever is left.
  loop.RunUntilIdle();
  EXPECT_TRUE(api.decoded.empty());
  EXPECT_TRUE(targets.handlers.empty());
  EXPECT_TRUE(ui.snacks.empty());
}

}  // namespace
}  // namespace corvane::node_import
