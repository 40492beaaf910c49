/*
 * Runs the page's holder against in-memory ports and checks the state, the snack bar texts and the
 * dialog calls that result. PageRig wires a controller and a device service to fake rows, a fake
 * clipboard and scripted dialog answers. A test sets the answers first, calls the cubit, and where
 * the call starts a task runs the loop until idle before it looks at State(). The server parsing
 * and the dialog's starting choice are checked directly, from tables of inputs and without a rig.
 */
#include "ui/app/file_transfer/file_transfer_page.h"

#include "ui/app/file_transfer/file_transfer_testing.h"
#include "ui/testkit/fake_ports.h"

#include <gtest/gtest.h>

namespace corvane::file_transfer {
namespace {

// The account's device rows, as the device list reads them.
class Rows final : public realm_device::RealmDeviceBackend {
 public:
  // The session is fixed. Whether the page counts as signed in comes from PageRig::signed_in
  // through the signedIn port, not from here.
  std::optional<Session> currentSession() const override { return Session{"u", "t"}; }
  runtime::Task<quarl::Result<int>> invokeFunction(std::string, std::string, std::string) override {
    co_return 200;
  }
  runtime::Task<quarl::Error> updateDeviceRow(std::string, std::string, std::string) override {
    co_return quarl::Error();
  }
  runtime::Task<quarl::Result<std::vector<realm_device::DeviceRow>>> selectDeviceRows(
      std::string, std::string) override {
    // Counted before the failure check, so a failed query counts too, and zero means that the rows
    // were not asked for.
    ++selects;
    if (fail) co_return quarl::Err(fail);
    co_return rows;
  }
  std::vector<realm_device::DeviceRow> rows;
  quarl::Error fail;
  int selects = 0;
};

const l10n::AppLocalizations& En() { return l10n::AppLocalizations::Of(l10n::Language::en); }

// Declaration order matters: the cubit points to the controller, the rows' service and the
// clipboard, so it is declared after them and destroyed before them. The port lambdas capture
// this, so a rig must stay where it was built.
struct PageRig : testing::Rig {
  FileTransferController controller{loop, Deps()};
  Rows rows;
  std::unique_ptr<realm_device::RealmDeviceService> devices;
  testkit::FakeClipboard clipboard;
  std::vector<std::string> snacks;
  // None acts as a cancelled dialog, an empty string as a confirmed but empty entry.
  std::optional<std::string> password_answer;
  int asked = 0;
  bool signed_in = true;
  // None until a test sets a server, so by default the regenerate dialog acts as cancelled.
  std::optional<RealmServerEndpoint> chosen;
  std::vector<RegenerateChoice> offered;
  std::unique_ptr<FileTransferPageCubit> cubit;

  PageRig() {
    realm_device::RealmDevicePorts d;
    d.backend = &rows;
    d.prefs = &prefs;
    d.wall_clock = [] { return std::chrono::system_clock::now(); };
    devices = std::make_unique<realm_device::RealmDeviceService>(std::move(d));
    FileTransferPagePorts p;
    p.controller = &controller;
    p.prefs = &prefs;
    p.devices = devices.get();
    p.signedIn = [this] { return signed_in; };
    p.snack = [this](std::string s) { snacks.push_back(std::move(s)); };
    p.clipboard = &clipboard;
    p.l10n = &En();
    p.askPassword = [this]() -> runtime::Task<std::optional<std::string>> {
      ++asked;
      co_return password_answer;
    };
    p.decrypt = [](std::string text,
                   std::string password) -> runtime::Task<quarl::Result<std::string>> {
      // This text is not what the user sees: the password test expects the page's own message
      // instead.
      if (password != "right") co_return quarl::Err(quarl::errors::New("bad padding"));
      co_return text.substr(std::string("kvrealm1:").size());
    };
    p.askEndpoint = [this](RegenerateChoice initial) { return Choose(this, std::move(initial)); };
    p.servers = realm.servers();
    cubit = std::make_unique<FileTransferPageCubit>(loop, std::move(p));
  }
  // The rig and the choice are parameters, so the coroutine frame holds them itself and does not
  // rely on the captures of the lambda that called it.
  static runtime::Task<std::optional<RealmServerEndpoint>> Choose(PageRig* self,
                                                                  RegenerateChoice initial) {
    self->offered.push_back(std::move(initial));
    co_return self->chosen;
  }
};

TEST(FileTransferPageTest, OpeningLoadsTheDevicesAndAFailedReloadKeepsTheList) {
  PageRig r;
  r.rows.rows = {{"other", std::string("Phone"), std::string("hysteria2+realm://a@h/ft1")},
                 {testing::kDeviceId, std::string("Mine"), std::string("hysteria2+realm://a@h/ft2")}};
  r.cubit->Opened();
  r.loop.RunUntilIdle();
  const auto& s = r.cubit->State();
  // Two rows are stored, but the one with this device's own id is left out, so only "Phone"
  // remains as a target.
  ASSERT_EQ(s.devices.size(), 1u);
  EXPECT_EQ(s.devices[0].name, "Phone");
  EXPECT_FALSE(s.devicesLoading);
  EXPECT_TRUE(r.controller.pageOpen());
  EXPECT_EQ(s.saveDir, "/home/u/Downloads");

  r.rows.fail = quarl::errors::New("status 500: Internal Server Error (/rest/v1/device_id_tokens)");
  r.cubit->LoadDevices();
  r.loop.RunUntilIdle();
  // The backend's text reaches the state unchanged, and the device from the first load stays
  // listed beside it.
  EXPECT_EQ(r.cubit->State().devicesError,
            "status 500: Internal Server Error (/rest/v1/device_id_tokens)");
  EXPECT_EQ(r.cubit->State().devices.size(), 1u);

  r.cubit->Closed();
  // Checked without running the loop: closing must reach the controller at once.
  EXPECT_FALSE(r.controller.pageOpen());
}

TEST(FileTransferPageTest, SignedOutTheListIsEmptyWithoutAsking) {
  PageRig r;
  r.signed_in = false;
  // A row exists, so an empty list shows that it was not read, not that there was nothing to read.
  r.rows.rows = {{"other", std::string("Phone"), std::string("x")}};
  r.cubit->Opened();
  r.loop.RunUntilIdle();
  EXPECT_TRUE(r.cubit->State().devices.empty());
  EXPECT_EQ(r.rows.selects, 0);
}

TEST(FileTransferPageTest, SelectingAnEncryptedDeviceAsksForItsPassword) {
  PageRig r;
  r.rows.rows = {{"plain", std::string("Desk"), std::string("hysteria2+realm://p@h/ftp")},
                 {"locked", std::string("Phone"), std::string("kvrealm1:hysteria2+realm://s@h/fts")}};
  r.cubit->Opened();
  r.loop.RunUntilIdle();
  // A typed address is put in first, so that each refused attempt below can show it was not
  // overwritten.
  r.cubit->SetAddress("typed");

  // Cancelled, or an empty entry: nothing changes.
  for (const auto& answer : {std::optional<std::string>(), std::optional<std::string>("")}) {
    r.password_answer = answer;
    r.cubit->SelectDevice("locked");
    r.loop.RunUntilIdle();
    EXPECT_EQ(r.cubit->State().address, "typed");
    EXPECT_FALSE(r.cubit->State().selectedDevice.has_value());
  }
  // A wrong password keeps the typed address as well, but it must also be reported in a snack bar.
  r.password_answer = "wrong";
  r.cubit->SelectDevice("locked");
  r.loop.RunUntilIdle();
  EXPECT_EQ(r.cubit->State().address, "typed");
  ASSERT_FALSE(r.snacks.empty());
  EXPECT_EQ(r.snacks.back(), "Wrong password or invalid encrypted Realm URL");

  r.password_answer = "right";
  r.cubit->SelectDevice("locked");
  r.loop.RunUntilIdle();
  EXPECT_EQ(r.cubit->State().address, "hysteria2+realm://s@h/fts");
  EXPECT_EQ(r.cubit->State().selectedDevice, "locked");
  // One prompt per attempt: cancelled, empty, wrong and right make 4.
  EXPECT_EQ(r.asked, 4);

  // A plain address needs no password.
  r.cubit->SelectDevice("plain");
  r.loop.RunUntilIdle();
  EXPECT_EQ(r.cubit->State().address, "hysteria2+realm://p@h/ftp");
  EXPECT_EQ(r.asked, 4);
}

TEST(FileTransferPageTest, ABlankClipboardLeavesTheAddress) {
  PageRig r;
  r.cubit->SetAddress("typed");
  r.clipboard.text = "  \n";
  r.cubit->PasteAddress();
  EXPECT_EQ(r.cubit->State().address, "typed");
  // No text at all is a separate case from blank text, since the optional itself is empty here.
  r.clipboard.text.reset();
  r.cubit->PasteAddress();
  EXPECT_EQ(r.cubit->State().address, "typed");
}

TEST(FileTransferPageTest, CustomRealmServerInput) {
  using E = RealmServerEndpoint;
  const std::pair<const char*, std::optional<E>> cases[] = {
      {"relay.example", E{"relay.example", std::nullopt}},
      {"  relay.example  ", E{"relay.example", std::nullopt}},
      {"relay.example:443", E{"relay.example", 443}},
      {"relay.example:0", std::nullopt},
      {"relay.example:70000", std::nullopt},
      {"relay.example:", std::nullopt},
      {"relay.example:https", std::nullopt},
      {":443", std::nullopt},
      {"[2001:db8::1]:8443", E{"[2001:db8::1]", 8443}},
      {"[2001:db8::1]", E{"[2001:db8::1]", std::nullopt}},
      {"[2001:db8::1]:0", std::nullopt},
      {"[2001:db8::1]x", std::nullopt},
      {"2001:db8::1", std::nullopt},
      {"relay example", std::nullopt},
      {"relay.example/path", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"realm://tok@relay.example:8443/ftabc", E{"relay.example", 8443}},
      {"hysteria2+realm://tok@relay.example/ftabc?auth=x", E{"relay.example", std::nullopt}},
      {"https://relay.example:9443/x", E{"relay.example", 9443}},
      {"https://relay.example", E{"relay.example", std::nullopt}},
      {"https://relay.example:0", std::nullopt},
      {"file:///tmp/x", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    // The quotes in the message make a failing blank or empty input visible.
    EXPECT_EQ(parseRealmServerInput(text), want) << "\"" << text << "\"";
  }
}

TEST(FileTransferPageTest, TheRegenerateDialogStartsOnTheCurrentServer) {
  utils::RealmRendezvous servers;
  servers.publicRealmHost = "public.test";
  servers.makerRealmHost = "maker.test";
  using C = RealmServerChoice;
  // Text that is not an address starts on the public server. A host that matches neither known
  // server becomes the custom text, with its port when it has one.
  const std::pair<const char*, RegenerateChoice> cases[] = {
      {"", {C::kPublic, ""}},
      {"not an address", {C::kPublic, ""}},
      {"hysteria2+realm://t@public.test/ftx", {C::kPublic, ""}},
      {"hysteria2+realm://t@maker.test/ftx", {C::kMaker, ""}},
      {"hysteria2+realm://t@relay.example:8443/ftx?auth=a", {C::kCustom, "relay.example:8443"}},
      {"hysteria2+realm://t@relay.example/ftx", {C::kCustom, "relay.example"}},
      {"hysteria2+realm://t@[2001:db8::1]:8443/ftx", {C::kCustom, "[2001:db8::1]:8443"}},
  };
  for (const auto& [url, want] : cases) {
    EXPECT_EQ(initialRegenerateChoice(url, servers), want) << url;
  }
  // The custom text counts only for kCustom, so "ignored" has no effect on the public choice.
  EXPECT_EQ(endpointOfChoice({C::kPublic, "ignored"}, servers),
            (RealmServerEndpoint{"public.test", std::nullopt}));
  EXPECT_EQ(endpointOfChoice({C::kMaker, ""}, servers),
            (RealmServerEndpoint{"maker.test", std::nullopt}));
  EXPECT_EQ(endpointOfChoice({C::kCustom, "relay.example:8443"}, servers),
            (RealmServerEndpoint{"relay.example", 8443}));
  // A custom text that does not parse gives none rather than falling back to one of the known
  // servers.
  EXPECT_EQ(endpointOfChoice({C::kCustom, "bad host"}, servers), std::nullopt);
}

TEST(FileTransferPageTest, RegenerateShowsItsFailureAndACancelChangesNothing) {
  PageRig r;
  r.cubit->Opened();
  r.loop.RunUntilIdle();
  // A copy, so the old address is still there to compare with after the state has changed.
  const std::string before = r.cubit->State().shareUrl;
  ASSERT_FALSE(before.empty());
  r.cubit->Regenerate();  // cancelled
  r.loop.RunUntilIdle();
  ASSERT_EQ(r.offered.size(), 1u);
  // Signed in, the first address is on the maker's server, where the dialog starts.
  EXPECT_EQ(r.offered[0].choice, RealmServerChoice::kMaker);
  EXPECT_EQ(r.cubit->State().shareUrl, before);

  // Set only after the page has opened, so the first address could still be made and only the new
  // one fails.
  r.realm.secret_error = quarl::errors::New("Not authenticated");
  r.chosen = RealmServerEndpoint{"maker.test", std::nullopt};
  r.cubit->Regenerate();
  r.loop.RunUntilIdle();
  ASSERT_FALSE(r.snacks.empty());
  EXPECT_EQ(r.snacks.back(), "Not authenticated");
  // The flag must be cleared after a failure too, because the view disables the button while it is
  // set.
  EXPECT_FALSE(r.cubit->State().regenerating);
  EXPECT_EQ(r.cubit->State().shareUrl, before);
}

}  // namespace
}  // namespace corvane::file_transfer
