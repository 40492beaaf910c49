// The Hysteria 2 sections and the realm settings headless: units and ranges of the shared
// section, the client's realm switch, the realm section's writes and address generation, and
// round trips of stored clients.

#include "ui/widgets/outbound_handler_form/hysteria_sections.h"

#include "ui/runtime/fake_loop.h"
#include "ui/utils/realm.h"
#include "ui/widgets/outbound_handler_form/form_test_util.h"
#include "ui/widgets/outbound_handler_form/outbound_handler_form.h"
#include "ui/widgets/outbound_handler_form/realm_config.h"

#include <gtest/gtest.h>

#include <regex>

namespace corvane::outbound_handler_form {
namespace {

using common::ProxyProtocolLabel;
using namespace testing;  // NOLINT: the form drivers
namespace hy = kivo::proxy::hysteria;
namespace ob = kivo::outbound;

class FakeRealmPort final : public RealmPort {
 public:
  std::string deviceId() override { return "123e4567-e89b-12d3-a456-426614174000"; }
  utils::RealmRendezvous servers() override {
    return {"public.rv.test", "abcdef", "maker.rv.test"};
  }
  runtime::Task<quarl::Result<std::string>> fetchRealmSecret() override {
    ++fetches;
    co_await loop->Sleep(std::chrono::seconds(1));
    if (secret.empty()) co_return quarl::Err(quarl::errors::New("Realm secret not found"));
    co_return secret;
  }
  runtime::Loop* loop = nullptr;
  std::string secret = "s3cret";
  int fetches = 0;
};

class HysteriaTest : public ::testing::Test {
 protected:
  HysteriaTest()
      : ctx_{En(),
             loop_,
             &api_,
             [this] { ++changes_; },
             [this](const std::string& s) { snacks_.push_back(s); },
             &realm_} {
    realm_.loop = &loop_;
  }
  runtime::FakeLoop loop_;
  FakeCertificatePort api_;
  FakeRealmPort realm_;
  int changes_ = 0;
  std::vector<std::string> snacks_;
  FormContext ctx_;
};

TEST_F(HysteriaTest, SharedFieldRulesTable) {
  struct Case {
    std::string path, text;
    std::optional<std::string> error;
  };
  const std::string p = "form/hysteria2";
  const std::vector<Case> cases = {
      {p + "/max-idle-timeout", "3", "需在[4, 120]之间"},
      {p + "/max-idle-timeout", "4", std::nullopt},
      {p + "/max-idle-timeout", "120", std::nullopt},
      {p + "/max-idle-timeout", "121", "需在[4, 120]之间"},
      {p + "/max-idle-timeout", "", std::nullopt},
      {p + "/keep-alive-period", "1", "Need to be between 2 and 60"},
      {p + "/keep-alive-period", "2", std::nullopt},
      {p + "/keep-alive-period", "60", std::nullopt},
      {p + "/keep-alive-period", "61", "Need to be between 2 and 60"},
      {p + "/tx", "fast", "Invalid number"},
      {p + "/tx", "4294967296", "Invalid number"},
      {p + "/rx", "100", std::nullopt},
      {p + "/initial-stream-receive-window", "x", "Invalid number"},
  };
  for (const Case& c : cases) {
    hy::Hysteria2ClientConfig m = getDefaultHysteriaConfig();
    HysteriaClient s(m, ctx_);
    Items items = s.Build();
    TypeText(items, c.path, c.text);
    ValidateItems(items);
    EXPECT_EQ(ErrorOf(items, c.path), c.error) << c.path << " = \"" << c.text << '"';
  }
  // Localized like the rest of the form's texts.
  hy::Hysteria2ClientConfig m = getDefaultHysteriaConfig();
  FormContext ru{l10n::AppLocalizations::Of(l10n::Language::ru), loop_, &api_, nullptr, nullptr};
  HysteriaClient s(m, ru);
  Items items = s.Build();
  TypeText(items, p + "/keep-alive-period", "61");
  ValidateItems(items);
  EXPECT_EQ(ErrorOf(items, p + "/keep-alive-period"), "Должно быть от 2 до 60");
}

TEST_F(HysteriaTest, OlderUnitsShowAndAreReplacedOnlyWhenEdited) {
  hy::Hysteria2ClientConfig m;
  m.mutable_quic()->set_initial_stream_receive_window(8);
  m.mutable_quic()->set_max_stream_receive_window_bytes(1000);
  m.mutable_bandwidth()->set_max_tx(10);
  m.mutable_bandwidth()->set_max_rx(5);
  m.mutable_bandwidth()->set_max_rx_mbps(7);
  HysteriaClient s(m, ctx_);
  Items items = s.Build();
  const std::string p = "form/hysteria2";
  EXPECT_EQ(FindText(items, p + "/initial-stream-receive-window")->state->text, "8388608");
  EXPECT_EQ(FindText(items, p + "/max-stream-receive-window")->state->text, "1000");
  EXPECT_EQ(FindText(items, p + "/tx")->state->text, "80");
  EXPECT_EQ(FindText(items, p + "/rx")->state->text, "7");

  const std::string before = m.SerializeAsString();
  ASSERT_TRUE(ValidateItems(items));
  EXPECT_EQ(m.SerializeAsString(), before) << "untouched: stored as it was";

  TypeText(items, p + "/initial-stream-receive-window", "4194304");
  TypeText(items, p + "/tx", "90");
  ASSERT_TRUE(ValidateItems(items));
  EXPECT_EQ(m.quic().initial_stream_receive_window(), 0u);
  EXPECT_EQ(m.quic().initial_stream_receive_window_bytes(), 4194304u);
  EXPECT_EQ(m.bandwidth().max_tx_mbps(), 90u);
  EXPECT_EQ(m.bandwidth().max_tx(), 0u);
  EXPECT_EQ(m.bandwidth().max_rx(), 5u) << "Rx was not edited";

  items = s.Build();
  TypeText(items, p + "/tx", "");
  ASSERT_TRUE(ValidateItems(items));
  EXPECT_EQ(m.bandwidth().max_tx_mbps(), 0u);
  EXPECT_EQ(m.bandwidth().max_tx(), 0u);
}

TEST_F(HysteriaTest, SalamanderSwitchesAndTimers) {
  hy::Hysteria2ClientConfig m;
  m.mutable_obfs()->mutable_salamander()->set_password("obfs");
  HysteriaClient s(m, ctx_);
  Items items = s.Build();
  const std::string p = "form/hysteria2";
  EXPECT_EQ(FindText(items, p + "/salamander-password")->state->text, "obfs");
  TypeText(items, p + "/salamander-password", "");
  TypeText(items, p + "/keep-alive-period", "20");
  TypeText(items, p + "/max-idle-timeout", "60");
  Toggle(items, p + "/disable-path-mtu-discovery", true);
  Toggle(items, p + "/disable-chrome-parrot", true);
  Toggle(items, p + "/fast-open", true);
  TypeText(items, p + "/password", "pw");
  ASSERT_TRUE(ValidateItems(items));
  EXPECT_FALSE(m.obfs().has_salamander());
  EXPECT_EQ(m.quic().keep_alive_period(), 20u);
  EXPECT_EQ(m.quic().max_idle_timeout(), 60u);
  EXPECT_TRUE(m.quic().disable_path_mtu_discovery());
  EXPECT_TRUE(m.quic().disable_chrome_parrot());
  EXPECT_TRUE(m.fast_open());
  EXPECT_EQ(m.auth(), "pw");
  EXPECT_FALSE(m.has_realm()) << "realm stays off";
}

TEST_F(HysteriaTest, NewClientStartsFromTheDefaults) {
  auto form = OutboundHandlerForm::Make(nullptr, En(), loop_, &api_);
  ASSERT_TRUE(form);
  (*form)->SetProtocol(ProxyProtocolLabel::hysteria2);
  Items items = (*form)->Build();
  EXPECT_EQ(FindText(items, "form/hysteria2/max-idle-timeout")->state->text, "30");
  EXPECT_EQ(FindText(items, "form/hysteria2/keep-alive-period")->state->text, "10");
  EXPECT_EQ(FindText(items, "form/hysteria2/initial-connection-receive-window")->state->text,
            "20971520");
  EXPECT_TRUE(FindToggle(items, "form/hysteria2/fast-open")->value);
  EXPECT_FALSE(FindToggle(items, "form/hysteria2/realm-enabled")->value);
  TypeText(items, "form/address", "127.0.0.1");
  TypeText(items, "form/port", "8443");
  ASSERT_TRUE(ValidateItems(items));
  hy::Hysteria2ClientConfig saved;
  ASSERT_TRUE((*form)->outboundHandler()->protocol().UnpackTo(&saved));
  EXPECT_EQ(saved.SerializeAsString(), getDefaultHysteriaConfig().SerializeAsString());
}

TEST_F(HysteriaTest, RealmSwitchOffClearsAndOnShowsAnEmptySection) {
  hy::Hysteria2ClientConfig m;
  m.mutable_realm()->set_realm_addr("realm://t@h/abc");
  m.mutable_realm()->add_stun_servers("stun.test:3478");
  HysteriaClient s(m, ctx_);
  Items items = s.Build();
  ASSERT_TRUE(FindToggle(items, "form/hysteria2/realm-enabled")->value);
  EXPECT_EQ(FindText(items, "form/hysteria2/realm/realm-url")->state->text, "realm://t@h/abc");
  EXPECT_EQ(FindAction(items, "form/hysteria2/realm/generate"), nullptr)
      << "the client offers no generation";
  Toggle(items, "form/hysteria2/realm-enabled", false);
  items = s.Build();
  EXPECT_EQ(FindText(items, "form/hysteria2/realm/realm-url"), nullptr);
  Toggle(items, "form/hysteria2/realm-enabled", true);
  items = s.Build();
  EXPECT_EQ(FindText(items, "form/hysteria2/realm/realm-url")->state->text, "");
  EXPECT_EQ(FindText(items, "form/hysteria2/realm/stun-servers")->state->text, "");
  ASSERT_TRUE(ValidateItems(items));
  EXPECT_FALSE(hysteriaRealmEnabled(m.realm()));
  EXPECT_EQ(m.realm().stun_servers_size(), 0);
}

TEST_F(HysteriaTest, RealmSectionWritesEveryFieldOnEachChange) {
  hy::RealmConfig r;
  r.set_realm_addr("realm+http://t@h:8080/abc");
  HysteriaRealmConfig s("realm", r, false, ctx_);
  Items items = s.Build();
  EXPECT_TRUE(FindToggle(items, "realm/insecure")->value) << "plain-HTTP scheme";
  EXPECT_FALSE(r.insecure()) << "nothing written on opening";
  EXPECT_EQ(FindText(items, "realm/local-port")->state->text, "");
  TypeText(items, "realm/stun-servers", " a.test:3478 ,\n b.test:3478 ,");
  EXPECT_TRUE(r.insecure());
  EXPECT_EQ(r.ip_mode(), "dual");
  EXPECT_EQ(std::vector<std::string>(r.stun_servers().begin(), r.stun_servers().end()),
            (std::vector<std::string>{"a.test:3478", "b.test:3478"}));
  TypeText(items, "realm/realm-url", "  realm://t@h/x  ");
  EXPECT_EQ(r.realm_addr(), "realm://t@h/x");
  TypeText(items, "realm/local-port", "40000");
  EXPECT_EQ(r.local_port(), 40000u);
  Pick(items, "realm/ip-mode", "v6");
  EXPECT_EQ(r.ip_mode(), "v6");
  Toggle(items, "realm/port-mapping", true);
  ASSERT_TRUE(r.has_port_mapping());
  EXPECT_TRUE(r.port_mapping().enabled());
  EXPECT_EQ(r.port_mapping().timeout(), 0u);
  items = s.Build();
  TypeText(items, "realm/mapping-lifetime", "3600");
  EXPECT_EQ(r.port_mapping().lifetime(), 3600u);
  Toggle(items, "realm/port-mapping", false);
  EXPECT_FALSE(r.has_port_mapping());
  TypeText(items, "realm/heartbeat", "1x");
  EXPECT_FALSE(ValidateItems(items));
  EXPECT_EQ(ErrorOf(items, "realm/heartbeat"), "Invalid number");
}

TEST_F(HysteriaTest, GenerateRealmUrl) {
  hy::RealmConfig r;
  r.set_realm_addr("realm://old@old.test:9443/keepme");
  HysteriaRealmConfig s("realm", r, true, ctx_);
  Items items = s.Build();
  Press(items, "realm/generate");
  items = s.Build();
  Press(items, "realm/generate/public");
  loop_.RunUntilIdle();
  EXPECT_EQ(r.realm_addr(), "realm://abcdef@public.rv.test:9443/keepme");
  items = s.Build();
  EXPECT_EQ(FindText(items, "realm/realm-url")->state->text, r.realm_addr());

  // The maker's server: the secret comes first; the busy button shows meanwhile.
  Press(items, "realm/generate");
  items = s.Build();
  Press(items, "realm/generate/maker");
  EXPECT_TRUE(s.busy());
  loop_.Advance(std::chrono::seconds(1));
  EXPECT_FALSE(s.busy());
  EXPECT_EQ(r.realm_addr(), "realm://s3cret@maker.rv.test:9443/keepme");

  realm_.secret.clear();
  s.Generate("maker.rv.test");
  loop_.Advance(std::chrono::seconds(1));
  EXPECT_EQ(snacks_, std::vector<std::string>{"Realm secret not found"});
  EXPECT_EQ(r.realm_addr(), "realm://s3cret@maker.rv.test:9443/keepme") << "kept on failure";

  // Without a current address: the device's slug; insecure gives the plain-HTTP scheme.
  hy::RealmConfig fresh;
  HysteriaRealmConfig f("fresh", fresh, true, ctx_);
  items = f.Build();
  Toggle(items, "fresh/insecure", true);
  f.Generate("public.rv.test");
  loop_.RunUntilIdle();
  EXPECT_EQ(fresh.realm_addr(),
            "realm+http://abcdef@public.rv.test/123e4567e89b12d3a456426614174000");
  EXPECT_TRUE(utils::parseRealmAddr(fresh.realm_addr()));
}

TEST_F(HysteriaTest, RealmAnswerAfterTheSectionIsGoneChangesNothing) {
  hy::RealmConfig r;
  auto s = std::make_unique<HysteriaRealmConfig>("realm", r, true, ctx_);
  s->Generate("maker.rv.test");
  s.reset();
  loop_.Advance(std::chrono::seconds(1));
  EXPECT_EQ(r.realm_addr(), "");
}

TEST_F(HysteriaTest, RealmHelpers) {
  hy::RealmConfig r;
  r.add_stun_servers("s:1");
  EXPECT_FALSE(hysteriaRealmEnabled(r));
  r.set_realm_addr("realm://t@h/a");
  r.set_local_port(5);
  r.set_ip_mode("v4");
  r.mutable_port_mapping()->set_enabled(true);
  EXPECT_TRUE(hysteriaRealmEnabled(r));
  clearRealmConfig(r);
  EXPECT_EQ(r.ByteSizeLong(), 0u);
}

// Stored clients with realm settings and fields of newer releases, saved untouched, come back
// byte for byte; one edit changes one field.
TEST_F(HysteriaTest, ClientRoundTrip) {
  hy::Hysteria2ClientConfig c;
  c.set_auth("pw");
  c.mutable_quic()->set_max_idle_timeout(40);
  c.mutable_quic()->set_initial_connection_receive_window(16);
  c.mutable_bandwidth()->set_max_tx(3);
  c.mutable_obfs()->mutable_salamander()->set_password("o");
  c.mutable_tls_config()->set_server_name("hy.test");
  hy::RealmConfig* realm = c.mutable_realm();
  realm->set_realm_addr("realm+http://tok@127.0.0.1:8080/lab");
  realm->add_stun_servers("127.0.0.1:3478");
  realm->set_punch_timeout(9);
  realm->mutable_port_mapping()->set_enabled(true);
  realm->mutable_port_mapping()->set_lifetime(60);
  c.GetReflection()->MutableUnknownFields(&c)->AddVarint(99, 5);
  for (bool bare : {false, true}) {
    ob::OutboundHandlerConfig stored;
    stored.set_tag("hy");
    stored.set_address("127.0.0.1");
    stored.add_ports()->set_from(8443);
    stored.mutable_ports(0)->set_to(8443);
    hy::Hysteria2ClientConfig h = bare ? hy::Hysteria2ClientConfig() : c;
    if (bare) h.set_auth("only");
    stored.mutable_protocol()->PackFrom(h);
    auto form = OutboundHandlerForm::Make(&stored, En(), loop_, &api_);
    ASSERT_TRUE(form);
    Items items = (*form)->Build();
    ASSERT_TRUE(ValidateItems(items));
    EXPECT_EQ((*form)->outboundHandler()->SerializeAsString(), stored.SerializeAsString())
        << (bare ? "bare" : "full");
    TypeText(items, "form/hysteria2/password", "new");
    ASSERT_TRUE(ValidateItems(items));
    hy::Hysteria2ClientConfig want = h;
    want.set_auth("new");
    hy::Hysteria2ClientConfig got;
    ASSERT_TRUE((*form)->outboundHandler()->protocol().UnpackTo(&got));
    EXPECT_EQ(got.SerializeAsString(), want.SerializeAsString()) << (bare ? "bare" : "full");
  }
}

}  // namespace
}  // namespace corvane::outbound_handler_form
