/*
 * Runs HysteriaRealmSettingCubit and MakeServerPreview without a display or a network. Except for
 * the preview table, a test builds a Rig, which holds in-memory stores, a fake loop and ports that
 * answer from plain fields, then opens the cubit on it. Work started on the cubit goes through the
 * fake loop until that is idle, so the test can then read the state, the stores and the recorded
 * calls directly. Expected messages are the English texts. Larger tests walk a table and give each
 * row a new Rig, so nothing stored by one row reaches the next.
 */
#include "ui/app/realm_server/hysteria_realm_setting.h"

#include "ui/pref_helper/preference_store.h"
#include "ui/runtime/completion.h"
#include "ui/runtime/fake_loop.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::realm_server {
namespace {

namespace hy = kivo::proxy::hysteria;
using l10n::TextId;
using runtime::Task;

// The default realm ID is this value without its hyphens: 0f8fad5b-d9cb-... becomes
// 0f8fad5bd9cb... in the expected rows and addresses.
constexpr const char* kDeviceId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The port lambdas capture this object's address, so a Rig must stay where it was built while its
// cubit lives. Fields are read when a port is called, not when it is made, so a test may change an
// answer after Open().
struct Rig {
  runtime::FakeLoop loop;
  // Must be declared before `prefs`, which is initialised from it.
  std::unique_ptr<pref_helper::PreferenceStore> store = pref_helper::PreferenceStore::InMemory();
  pref_helper::PrefHelperExtension prefs{*store};
  ssh_server::MemorySecureStorage secrets;
  const l10n::AppLocalizations& texts = l10n::AppLocalizations::Of(l10n::Language::en);
  std::vector<std::string> page_snacks, root_snacks, copied, qr;
  bool signed_in = false;
  // An error left empty means the call succeeds; the same holds for `upload_error`.
  quarl::Error secret_error;
  int restarts = 0;
  int clients = 1;  // handlers the core offers for the inbound
  std::vector<std::string> urls = {"hysteria2+realm://pw@maker.test/r?sni=x"};
  quarl::Error upload_error;
  // One entry per upload call, in the order password, device name, link.
  std::vector<std::vector<std::string>> uploads;
  std::vector<kivo::inbound::ProxyInboundConfig> converted;
  // Answers of the core and the upload wait for the test when set.
  bool hold = false;
  std::vector<std::function<void()>> held;
  // Declared last so that it is destroyed first, while the stores and fields its ports point at
  // still exist.
  std::unique_ptr<HysteriaRealmSettingCubit> cubit;

  // Stored before any cubit opens, so the realm ID made from it is the same in every test.
  Rig() { store->setString("unique_device_id", kDeviceId); }

  RealmSettingPorts Ports() {
    RealmSettingPorts p;
    p.prefs = &prefs;
    p.secrets = &secrets;
    p.l10n = &texts;
    // The two hosts differ so that a test can tell from an address which server was chosen. Only
    // the public one has a token here; for the maker's host the account secret "acct" from
    // fetch_realm_secret takes its place.
    p.servers = [] {
      utils::RealmRendezvous s;
      s.publicRealmHost = "public.test";
      s.publicRealmToken = "pubtoken";
      s.makerRealmHost = "maker.test";
      return s;
    };
    p.signed_in = [this] { return signed_in; };
    p.fetch_realm_secret = [this]() -> Task<quarl::Result<std::string>> {
      if (secret_error) co_return quarl::Err(secret_error);
      co_return std::string("acct");
    };
    p.generate_cert = [](std::string) -> Task<quarl::Result<kivo::api::GenerateCertResponse>> {
      kivo::api::GenerateCertResponse r;
      r.set_cert("CERT");
      r.set_key("KEY");
      co_return r;
    };
    p.inbound_to_outbound = [this](std::string name, kivo::inbound::ProxyInboundConfig in)
        -> Task<quarl::Result<std::vector<kivo::outbound::OutboundHandlerConfig>>> {
      // EXPECT rather than ASSERT, because a failing ASSERT leaves with a plain return, which a
      // coroutine may not contain.
      EXPECT_EQ(name, "RealmServer");
      converted.push_back(in);
      // The handlers are blank, since only their number matters; `clients` = 0 gives a conversion
      // that succeeds but yields nothing to share.
      std::vector<kivo::outbound::OutboundHandlerConfig> out(static_cast<size_t>(clients));
      co_return out;
    };
    p.to_url = [this](std::vector<kivo::outbound::OutboundHandlerConfig>)
        -> Task<quarl::Result<kivo::api::ToUrlResponse>> {
      kivo::api::ToUrlResponse r;
      for (const auto& u : urls) r.add_urls(u);
      // Two names, so that the way the error message joins them can be checked as well.
      if (urls.empty()) {
        r.add_failed_nodes("RealmServer");
        r.add_failed_nodes("other");
      }
      co_return r;
    };
    p.update_realm_device_info = [this](std::string password, std::string name,
                                        std::string link) -> Task<quarl::Error> {
      // Recorded before the wait, so a test can count an upload that is still pending.
      uploads.push_back({password, name, link});
      if (hold) {
        runtime::Completion<bool> done(loop);
        // Parks the answer. A test calls held[0]() to give it, and must then run the loop for the
        // waiting coroutine to go on.
        held.push_back([done]() mutable { done.Complete(true); });
        co_await done.Wait();
      }
      // Read after the wait, so the outcome can still be set while the upload is held.
      co_return upload_error;
    };
    p.restart = [this] { ++restarts; };
    p.default_device_name = []() -> Task<std::string> { co_return std::string("Debian laptop"); };
    p.copy = [this](const std::string& t) { copied.push_back(t); };
    p.show_qr = [this](const std::string& t) { qr.push_back(t); };
    p.page_snack = [this](const std::string& t) { page_snacks.push_back(t); };
    p.root_snack = [this](const std::string& t) { root_snacks.push_back(t); };
    return p;
  }
  // Returns once the loop is idle, so both the stored settings and the default device name, which
  // comes from a task of its own, are in the state by then.
  HysteriaRealmSettingCubit& Open() {
    cubit = std::make_unique<HysteriaRealmSettingCubit>(loop, Ports());
    cubit->StartOpen();
    loop.RunUntilIdle();
    return *cubit;
  }
  const RealmSettingState& S() const { return cubit->State(); }
  // For cubit methods that return a task. With `hold` set it still returns, because an upload
  // parked on its completion leaves the loop idle.
  void Run(Task<void> t) {
    runtime::Spawn(loop, std::move(t));
    loop.RunUntilIdle();
  }
  // The presence of the config key is the tests' sign that a save took place.
  bool Saved() const { return store->containsKey("realmServerHysteriaConfigBase64"); }
};

// Renders the preview as "label=value" strings. A row's `text`, when set, is a message to
// translate and goes before the raw `value`.
std::vector<std::string> Rows(const Rig& rig) {
  std::vector<std::string> out;
  for (const auto& r : rig.S().preview.rows) {
    out.push_back(rig.texts.Text(r.label) + "=" + (r.text ? rig.texts.Text(*r.text) : r.value));
  }
  return out;
}

// Opening builds a complete configuration in memory: a secret, a rendezvous on the maker's host
// and a realm ID from the device ID. None of it may reach the stores, not even the default name,
// until something saves.
TEST(HysteriaRealmSettingTest, OpenedWithNothingStoredIsReadyButSavesNothing) {
  Rig rig;
  rig.Open();
  EXPECT_TRUE(rig.S().loaded);
  EXPECT_FALSE(rig.S().enabled);
  EXPECT_TRUE(rig.S().preview.ready);
  auto rows = Rows(rig);
  // ASSERT, because the lines below index into the rows.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], "Auth=Configured");
  EXPECT_EQ(rows[1], "Rendezvous=maker.test");
  EXPECT_EQ(rows[2], "Realm ID=0f8fad5bd9cb469fa16570867728950e");
  // The default name arrives after the page is shown.
  EXPECT_EQ(rig.S().device_name, "Debian laptop");
  EXPECT_FALSE(rig.Saved());
  EXPECT_TRUE(rig.secrets.values.empty());
  EXPECT_FALSE(rig.store->containsKey("realmDeviceName"));
}

TEST(HysteriaRealmSettingTest, ThePreviewRows) {
  struct Case {
    const char* name;
    std::string secret;
    std::function<void(hy::Hysteria2ServerConfig&)> edit;
    bool ready;
    std::vector<std::string> rows;
  };
  const std::vector<Case> cases = {
      {"a port, a local port, SNI and Salamander", "pw",
       [](hy::Hysteria2ServerConfig& c) {
         c.mutable_realm()->set_realm_addr("realm://t@rv.test:8443/home");
         c.mutable_realm()->set_local_port(4433);
         c.mutable_tls_config()->set_server_name("sni.test");
         c.mutable_obfs()->mutable_salamander()->set_password("x");
       },
       true,
       {"Auth=Configured", "Rendezvous=rv.test:8443", "Realm ID=home", "Local port=4433",
        "TLS SNI=sni.test", "Obfuscation=Salamander"}},
      {"an address the parser refuses still counts as ready", "pw",
       [](hy::Hysteria2ServerConfig& c) { c.mutable_realm()->set_realm_addr("not a realm"); },
       true, {"Auth=Configured", "Realm URL=Not configured"}},
      {"a password of spaces is not set", "   ",
       [](hy::Hysteria2ServerConfig& c) { c.mutable_realm()->set_realm_addr("realm://t@h/r"); },
       false, {"Auth=Not set", "Rendezvous=h", "Realm ID=r"}},
      {"no realm", "pw", [](hy::Hysteria2ServerConfig& c) { c.clear_realm(); }, false,
       {"Auth=Configured", "Realm URL=Not configured"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hy::Hysteria2ServerConfig config;
    c.edit(config);
    ServerPreview p = MakeServerPreview(c.secret, config);
    EXPECT_EQ(p.ready, c.ready);
    const auto& texts = l10n::AppLocalizations::Of(l10n::Language::en);
    std::vector<std::string> rows;
    for (const auto& r : p.rows) {
      rows.push_back(texts.Text(r.label) + "=" + (r.text ? texts.Text(*r.text) : r.value));
    }
    EXPECT_EQ(rows, c.rows);
  }
}

// The switch is stored even when the save is refused, so a refused row ends with the switch on,
// one message and no config. Turning on checks the secret before the realm address; turning off
// checks neither and saves even an empty secret.
TEST(HysteriaRealmSettingTest, TheSwitchStoresItselfAndSavesWhenItCan) {
  struct Case {
    const char* name;
    bool on;
    std::string secret;
    bool realm;
    std::optional<std::string> snack;
    bool saved;
  };
  const std::vector<Case> cases = {
      {"on with an empty secret", true, "  ", true, "Configure server settings first", false},
      {"on without a realm address", true, "pw", false, "Configure realm settings below", false},
      {"on and complete", true, "pw", true, std::nullopt, true},
      {"off saves whatever is there", false, "", false, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.Open();
    hy::Hysteria2ServerConfig config = rig.S().config;
    // An opened cubit already has a realm address, so the row without one has to remove it.
    if (!c.realm) config.clear_realm();
    // The dialog's save with the switch off stores; the table's switch runs after it.
    rig.prefs.setRealmServerEnabled(false);
    rig.Run(rig.cubit->ApplyEdit(c.secret, config));
    // Wipes what ApplyEdit stored and said, so that the checks below see the effect of SetEnabled
    // alone.
    rig.store->remove("realmServerHysteriaConfigBase64");
    rig.secrets.values.clear();
    rig.page_snacks.clear();
    rig.Run(rig.cubit->SetEnabled(c.on));
    EXPECT_EQ(rig.prefs.realmServerEnabled(), c.on);
    EXPECT_EQ(rig.S().enabled, c.on);
    if (c.snack) {
      ASSERT_EQ(rig.page_snacks.size(), 1u);
      EXPECT_EQ(rig.page_snacks[0], *c.snack);
    } else {
      EXPECT_TRUE(rig.page_snacks.empty());
    }
    EXPECT_EQ(rig.Saved(), c.saved);
    if (c.saved) {
      // at() throws for a missing key, so the row that turns off also proves that the empty secret
      // was written, not skipped.
      EXPECT_EQ(rig.secrets.values.at("realmServerAuth"), c.on ? "pw" : "");
      // Opening alone does not store the default name; a save does.
      EXPECT_EQ(rig.prefs.realmDeviceName(), "Debian laptop");
    }
    // The switch never restarts the core.
    EXPECT_EQ(rig.restarts, 0);
  }
}

// Covers both sides of an edit. With the switch off the trimmed secret is saved at once, "  pw  "
// becoming "pw"; with it on, a blank secret is refused and the stored one must survive.
TEST(HysteriaRealmSettingTest, TheEditorsResultIsTrimmedTakenAndSaved) {
  Rig rig;
  rig.Open();
  hy::Hysteria2ServerConfig config = rig.S().config;
  config.mutable_realm()->set_realm_addr("realm://t@home.test/r9");
  rig.Run(rig.cubit->ApplyEdit("  pw  ", config));
  EXPECT_EQ(rig.S().secret, "pw");
  EXPECT_EQ(rig.secrets.values.at("realmServerAuth"), "pw");
  EXPECT_EQ(rig.prefs.realmDeviceRealmUrl(), "realm://t@home.test/r9");
  // A password of spaces with the switch on: nothing is saved.
  rig.prefs.setRealmServerEnabled(true);
  rig.Run(rig.cubit->SetEnabled(true));
  // Drops earlier messages so that the count below belongs to the refused edit.
  rig.page_snacks.clear();
  rig.Run(rig.cubit->ApplyEdit("   ", config));
  ASSERT_EQ(rig.page_snacks.size(), 1u);
  EXPECT_EQ(rig.page_snacks[0], "Configure server settings first");
  EXPECT_EQ(rig.secrets.values.at("realmServerAuth"), "pw");
}

// Each row stops Copy one step later: the secret, the realm address, the conversion to a client
// handler, then the link. When several links come back only the first is copied, so {"link-1",
// "link-2"} puts link-1 on the clipboard. When none does, the failed names follow the message, one
// to a line.
TEST(HysteriaRealmSettingTest, TheShareLink) {
  struct Case {
    const char* name;
    std::string secret;
    bool realm;
    int clients;
    std::vector<std::string> urls;
    std::vector<std::string> copied;
    std::string snack;
  };
  const std::vector<Case> cases = {
      {"copied", "pw", true, 1, {"link-1", "link-2"}, {"link-1"}, "Copied to clipboard"},
      {"no secret", " ", true, 1, {"x"}, {}, "Configure server settings first"},
      {"no realm address", "pw", false, 1, {"x"}, {}, "Configure a valid Realm URL first"},
      {"no client handler", "pw", true, 0, {"x"}, {},
       "Failed to convert inbound config to outbound config"},
      {"no link", "pw", true, 1, {}, {}, "Failed to convert to URL. RealmServer\nother"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.Open();
    hy::Hysteria2ServerConfig config = rig.S().config;
    if (!c.realm) config.clear_realm();
    // The switch is off here, so even the blank secret is taken and Copy gets to judge it.
    rig.Run(rig.cubit->ApplyEdit(c.secret, config));
    rig.clients = c.clients;
    rig.urls = c.urls;
    rig.Run(rig.cubit->Copy());
    EXPECT_EQ(rig.copied, c.copied);
    ASSERT_FALSE(rig.root_snacks.empty());
    EXPECT_EQ(rig.root_snacks.back(), c.snack);
    // Must hold after failures too, since a flag left set would keep the buttons disabled.
    EXPECT_FALSE(rig.S().sharing);
    // Empty for the rows refused before the conversion. Otherwise the tag is "realmServer", while
    // the name passed beside the config is "RealmServer".
    if (!rig.converted.empty()) {
      const auto& in = rig.converted[0];
      EXPECT_EQ(in.tag(), "realmServer");
      EXPECT_EQ(in.users(0).secret(), "pw");
    }
  }
}

// The name is trimmed, " Home box " becoming "Home box", and one that is blank stops the upload
// before the port is called. The name is stored whether or not the upload succeeds, so the user
// need not type it again after a failure.
TEST(HysteriaRealmSettingTest, UploadStoresTheNameAndPublishesTheLink) {
  struct Case {
    const char* name;
    std::string device_name;
    quarl::Error failure;
    std::string snack;
    size_t uploads;
  };
  const std::vector<Case> cases = {
      {"published", " Home box ", {}, "Device registered for other clients", 1},
      {"no name", "  ", {}, "Enter a device name", 0},
      {"a failed upload keeps the name", "Home box", quarl::errors::New("Not authenticated"),
       "Upload failed: Not authenticated", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.Open();
    rig.upload_error = c.failure;
    rig.cubit->SetDeviceName(c.device_name);
    rig.Run(rig.cubit->Upload("cloud pw"));
    ASSERT_EQ(rig.uploads.size(), c.uploads);
    EXPECT_EQ(rig.root_snacks.back(), c.snack);
    EXPECT_FALSE(rig.S().uploading);
    if (c.uploads == 1) {
      // The cloud password goes through unchanged, and the link is the first one the core
      // returned.
      EXPECT_EQ(rig.uploads[0], (std::vector<std::string>{"cloud pw", "Home box", rig.urls[0]}));
      EXPECT_EQ(rig.prefs.realmDeviceName(), "Home box");
    }
  }
}

// Holds one upload open and tries the other actions. Copy, ShowQr and a second Upload must return
// without effect; a second upload that got through would show as a second entry in `uploads`.
TEST(HysteriaRealmSettingTest, WhileAnUploadRunsSharingWaitsAndTheReverse) {
  Rig rig;
  rig.Open();
  rig.hold = true;
  rig.cubit->StartUpload("");
  rig.loop.RunUntilIdle();
  ASSERT_TRUE(rig.S().uploading);
  rig.Run(rig.cubit->Copy());
  rig.Run(rig.cubit->ShowQr());
  rig.Run(rig.cubit->Upload(""));
  EXPECT_TRUE(rig.copied.empty());
  EXPECT_TRUE(rig.qr.empty());
  EXPECT_EQ(rig.uploads.size(), 1u);
  // Answers the held upload. The flag clears once the loop has resumed the coroutine, and sharing
  // works again.
  rig.held[0]();
  rig.loop.RunUntilIdle();
  EXPECT_FALSE(rig.S().uploading);
  rig.Run(rig.cubit->ShowQr());
  EXPECT_EQ(rig.qr, rig.urls);
}

TEST(HysteriaRealmSettingTest, AutoConfigure) {
  struct Case {
    const char* name;
    bool signed_in;
    quarl::Error secret_error;
    std::string addr;  // empty: fails
    std::string snack;
  };
  const std::vector<Case> cases = {
      {"signed out: the public server", false, {},
       "realm://pubtoken@public.test/0f8fad5bd9cb469fa16570867728950e", "Realm server configured"},
      {"signed in: the maker's server", true, {},
       "realm://acct@maker.test/0f8fad5bd9cb469fa16570867728950e", "Realm server configured"},
      {"signed in without a realm secret", true, quarl::errors::New("Realm secret not found"), "",
       "Auto-configuration failed: Realm secret not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.Open();
    // Set after opening, which works because the port reads the field when it is called.
    rig.signed_in = c.signed_in;
    rig.secret_error = c.secret_error;
    rig.Run(rig.cubit->AutoConfigure());
    EXPECT_EQ(rig.root_snacks.back(), c.snack);
    EXPECT_FALSE(rig.S().auto_configuring);
    // Auto-configure leaves the switch alone.
    EXPECT_FALSE(rig.prefs.realmServerEnabled());
    if (c.addr.empty()) {
      EXPECT_EQ(rig.restarts, 0);
      EXPECT_FALSE(rig.Saved());
      continue;
    }
    EXPECT_EQ(rig.S().config.realm().realm_addr(), c.addr);
    // One restart even though the switch is off, unlike SetEnabled, which leaves the core alone.
    EXPECT_EQ(rig.restarts, 1);
    EXPECT_TRUE(rig.Saved());
    EXPECT_EQ(rig.secrets.values.at("realmServerAuth"), rig.S().secret);
    // The private keys are kept in the secure storage as a JSON array of strings, here the single
    // key from the fake generate_cert.
    EXPECT_EQ(rig.secrets.values.at("realmServerTlsKeys"), R"(["KEY"])");
  }
}

TEST(HysteriaRealmSettingTest, ADamagedStoreOpensWithItsReasonAndAFreshRecord) {
  Rig rig;
  // Written before Open(), since that is when the store is read. '%' is not in the Base64
  // alphabet, so decoding has to fail.
  rig.prefs.setRealmServerHysteriaConfigBase64("%%%");
  rig.Open();
  EXPECT_TRUE(rig.S().loaded);
  EXPECT_TRUE(rig.S().load_error.has_value());
  EXPECT_TRUE(rig.S().preview.ready);
  // Nothing is replaced until the user saves.
  EXPECT_EQ(rig.prefs.realmServerHysteriaConfigBase64(), "%%%");
}

// The page closes while an upload is pending, and the answer arrives afterwards. Without the check
// for a closed page, the success message would show up in `root_snacks`.
TEST(HysteriaRealmSettingTest, ResultsAfterThePageClosedAreDropped) {
  Rig rig;
  rig.Open();
  rig.hold = true;
  rig.cubit->StartUpload("");
  rig.loop.RunUntilIdle();
  rig.cubit->Close();
  rig.held[0]();
  rig.loop.RunUntilIdle();
  EXPECT_EQ(rig.root_snacks.size(), 0u);
}

}  // namespace
}  // namespace corvane::realm_server
