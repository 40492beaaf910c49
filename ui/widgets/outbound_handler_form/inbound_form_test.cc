// The server protocol sections, the user editor and the two inbound forms headless: rules with
// the texts the user sees, what the sections write, the protocol, transport and security choosers,
// the results, and stored inbounds saved untouched.

#include "ui/widgets/outbound_handler_form/inbound_form.h"

#include "kivo/proxy/dokodemo/dokodemo.pb.h"
#include "kivo/proxy/hysteria/hysteria.pb.h"
#include "kivo/proxy/shadowsocks2022/shadowsocks2022.pb.h"
#include "kivo/proxy/socks/socks.pb.h"
#include "kivo/proxy/trojan/trojan.pb.h"
#include "kivo/proxy/vless/vless.pb.h"
#include "kivo/proxy/vmess/vmess.pb.h"
#include "ui/runtime/fake_loop.h"
#include "ui/widgets/outbound_handler_form/form_test_util.h"
#include "ui/widgets/outbound_handler_form/hysteria_sections.h"

#include <gtest/gtest.h>

namespace corvane::outbound_handler_form {
namespace {

using common::ProxyProtocolLabel;
using namespace testing;  // NOLINT: the form drivers
namespace ib = kivo::inbound;
namespace p = kivo::proxy;
using kivo::common::net::Network;

// A server's TLS needs a certificate of its own.
void AddCertificate(kivo::transport::security::tls::TlsConfig* tls) {
  auto* c = tls->add_certificates();
  c->set_certificate("-----BEGIN CERTIFICATE-----\nx\n-----END CERTIFICATE-----\n");
  c->set_key("-----BEGIN PRIVATE KEY-----\nk\n-----END PRIVATE KEY-----\n");
}

google::protobuf::Any Packed(const google::protobuf::Message& m) {
  google::protobuf::Any a;
  a.PackFrom(m);
  return a;
}

ib::ProxyInboundConfig VmessWsTls() {
  ib::ProxyInboundConfig c;
  c.set_tag("vless-ws");
  c.set_address("127.0.0.1");
  c.add_ports(8443);
  c.add_ports(8444);
  p::vless::VlessServerConfig v;
  *c.add_protocols() = Packed(v);
  p::trojan::TrojanServerConfig t;
  t.set_vision(true);
  *c.add_protocols() = Packed(t);
  c.mutable_transport()->mutable_websocket()->set_path("/ws");
  c.mutable_transport()->mutable_tls()->set_server_name("in.test");
  AddCertificate(c.mutable_transport()->mutable_tls());
  c.add_users()->set_id("alice");
  c.mutable_users(0)->set_secret("a-pass");
  c.add_users()->set_id("bob");
  c.GetReflection()->MutableUnknownFields(&c)->AddVarint(77, 1);
  return c;
}

// "path: error" of every field that failed, for the failure messages.
std::string FailedFields(const Items& items) {
  std::string out;
  for (const std::string& path : ControlPaths(items)) {
    if (const TextItem* t = FindText(items, path); t && t->state && t->state->error) {
      out += path + ": " + *t->state->error + "\n";
    }
  }
  return out;
}

// The default server settings with the generated certificate.
void hy_default_check(const p::hysteria::Hysteria2ServerConfig& h) {
  p::hysteria::Hysteria2ServerConfig want = getDefaultHysteriaServerConfig();
  ASSERT_EQ(h.tls_config().certificates_size(), 1);
  *want.mutable_tls_config()->mutable_certificates() = h.tls_config().certificates();
  EXPECT_EQ(h.SerializeAsString(), want.SerializeAsString());
}

class InboundTest : public ::testing::Test {
 protected:
  InboundTest()
      : ctx_{En(), loop_, &api_, [this] { ++changes_; },
             [this](const std::string& s) { snacks_.push_back(s); }} {}
  std::unique_ptr<InboundForm> Normal(const ib::ProxyInboundConfig& c) {
    auto f = InboundForm::Make(c, ctx_);
    EXPECT_TRUE(f) << (f ? "" : f.error().Message());
    return std::move(*f);
  }
  runtime::FakeLoop loop_;
  FakeCertificatePort api_;
  int changes_ = 0;
  std::vector<std::string> snacks_;
  FormContext ctx_;
};

TEST_F(InboundTest, NewNormalInboundStartsWithHysteria2) {
  auto f = Normal(ib::ProxyInboundConfig());
  EXPECT_EQ(f->protocols().size(), 1u);
  EXPECT_EQ(f->protocols().selected(), ProxyProtocolLabel::hysteria2);
  Items items = f->Build();
  EXPECT_FALSE(f->formData());
  EXPECT_EQ(ErrorOf(f->Build(), "form/inbound/name"), "Field Required");
  TypeText(items, "form/inbound/name", "hy");
  TypeText(items, "form/inbound/port", "443");
  EXPECT_FALSE(f->formData()) << "a server's TLS needs a certificate";
  items = f->Build();
  TypeText(items, "form/inbound/hysteria2/tls/certificates/domain", "in.test");
  Press(items, "form/inbound/hysteria2/tls/certificates/generate");
  loop_.RunUntilIdle();
  auto r = f->formData();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->protocols_size(), 1);
  p::hysteria::Hysteria2ServerConfig h;
  ASSERT_TRUE(r->protocols(0).UnpackTo(&h));
  hy_default_check(h);
  EXPECT_EQ(r->users_size(), 0) << "the editor left blank adds no user";
}

TEST_F(InboundTest, PortRulesTable) {
  struct Case {
    std::string text;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {{"443,4431,4432", std::nullopt}, {"0", std::nullopt},
                                   {"", "Field Required"},          {"443,,444", "Invalid Port"},
                                   {"1000-2000", "Invalid Port"},   {"65536", "Invalid Port"}};
  for (const Case& c : cases) {
    auto f = Normal(VmessWsTls());
    Items items = f->Build();
    TypeText(items, "form/inbound/port", c.text);
    ValidateItems(items);
    EXPECT_EQ(ErrorOf(items, "form/inbound/port"), c.error) << c.text;
  }
  auto f = Normal(VmessWsTls());
  TypeText(f->Build(), "form/inbound/port", "443,4431,4432");
  auto r = f->formData();
  ASSERT_TRUE(r);
  EXPECT_EQ(std::vector<uint32_t>(r->ports().begin(), r->ports().end()),
            (std::vector<uint32_t>{443, 4431, 4432}));
}

TEST_F(InboundTest, StoredInboundRoundTripAndUsers) {
  const ib::ProxyInboundConfig stored = VmessWsTls();
  auto f = Normal(stored);
  auto r = f->formData();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->SerializeAsString(), stored.SerializeAsString());

  // Renaming the first user replaces it, it does not appear twice.
  Items items = f->Build();
  TypeText(items, "form/inbound/user/account-name", "carol");
  r = f->formData();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->users_size(), 2);
  EXPECT_EQ(r->users(0).id(), "carol");
  EXPECT_EQ(r->users(0).secret(), "a-pass");
  EXPECT_EQ(r->users(1).id(), "bob");
  EXPECT_EQ(stored.users(0).id(), "alice") << "the caller's message is not touched";

  Press(items, "form/inbound/user/generate-password");
  const std::string first = FindText(f->Build(), "form/inbound/user/password")->state->text;
  Press(f->Build(), "form/inbound/user/generate-password");
  const std::string second = FindText(f->Build(), "form/inbound/user/password")->state->text;
  EXPECT_EQ(second.size(), 36u);
  EXPECT_NE(first, second);
  EXPECT_EQ(f->formData()->users(0).secret(), second);
}

TEST_F(InboundTest, SingleProtocolJoinsTheList) {
  ib::ProxyInboundConfig c;
  c.set_tag("t");
  c.set_port(443);
  *c.add_protocols() = Packed(p::vmess::VmessServerConfig());
  *c.mutable_protocol() = Packed(p::trojan::TrojanServerConfig());
  auto f = Normal(c);
  Items items = f->Build();
  const ChoiceItem* chips = FindChoice(items, "form/inbound/protocols/selected");
  ASSERT_EQ(chips->options.size(), 2u);
  EXPECT_EQ(chips->options[0].id, "vmess");
  EXPECT_EQ(chips->options[1].id, "trojan");
  EXPECT_EQ(FindText(items, "form/inbound/port")->state->text, "443") << "the single port shows";
  auto r = f->formData();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->protocols_size(), 2);
  EXPECT_FALSE(r->has_protocol());
  EXPECT_EQ(r->port(), 0u);
  EXPECT_EQ(r->ports_size(), 1);
  EXPECT_EQ(r->protocols(1).type_url(), "type.googleapis.com/kivo.proxy.trojan.TrojanServerConfig");
}

TEST_F(InboundTest, LoadFailures) {
  struct Case {
    std::string type_url, message;
  };
  const std::vector<Case> cases = {
      {"type.googleapis.com/kivo.proxy.http.HttpServerConfig",
       "unsupported protocol: type.googleapis.com/kivo.proxy.http.HttpServerConfig"},
      {"type.googleapis.com/kivo.proxy.Nothing",
       "unknown protocol: type.googleapis.com/kivo.proxy.Nothing"},
  };
  for (const Case& c : cases) {
    ib::ProxyInboundConfig in;
    in.add_protocols()->set_type_url(c.type_url);
    auto f = InboundForm::Make(in, ctx_);
    ASSERT_FALSE(f) << c.type_url;
    EXPECT_EQ(f.error().Message(), c.message);
  }
}

TEST_F(InboundTest, ChooserAddRemoveAndSelect) {
  auto f = Normal(VmessWsTls());
  ProxyProtocols& pp = f->protocols();
  Items items = f->Build();
  EXPECT_NE(FindAction(items, "form/inbound/protocols/remove"), nullptr);
  pp.Add(ProxyProtocolLabel::dokodemo);
  pp.Add(ProxyProtocolLabel::dokodemo);
  EXPECT_EQ(pp.size(), 3u);
  ASSERT_TRUE(pp.Select(ProxyProtocolLabel::dokodemo));
  items = f->Build();
  TypeText(items, "form/inbound/dokodemo/port", "44a");
  EXPECT_FALSE(pp.Select(ProxyProtocolLabel::vless)) << "an invalid port keeps the entry";
  EXPECT_EQ(pp.selected(), ProxyProtocolLabel::dokodemo);
  EXPECT_FALSE(f->formData());
  TypeText(items, "form/inbound/dokodemo/port", "65535");
  ASSERT_TRUE(pp.Select(ProxyProtocolLabel::trojan));
  pp.Remove(ProxyProtocolLabel::vless);
  EXPECT_EQ(pp.selected(), ProxyProtocolLabel::trojan) << "another entry's removal keeps it";
  pp.Remove(ProxyProtocolLabel::trojan);
  EXPECT_EQ(pp.selected(), ProxyProtocolLabel::dokodemo) << "the first remaining one";
  EXPECT_EQ(FindAction(f->Build(), "form/inbound/protocols/remove"), nullptr);
  pp.Remove(ProxyProtocolLabel::dokodemo);
  EXPECT_EQ(pp.size(), 1u) << "the last entry stays";
  for (ProxyProtocolLabel l : ServerProtocols()) pp.Add(l);
  EXPECT_EQ(FindChoice(f->Build(), "form/inbound/protocols/add"), nullptr) << "all present";
  auto r = f->formData();
  ASSERT_TRUE(r);
  p::dokodemo::DokodemoConfig d;
  ASSERT_TRUE(r->protocols(0).UnpackTo(&d));
  EXPECT_EQ(d.port(), 65535u);
}

TEST_F(InboundTest, ServerSectionRulesTable) {
  struct Case {
    ProxyProtocolLabel protocol;
    std::string path, text;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {ProxyProtocolLabel::dokodemo, "form/inbound/dokodemo/port", "0", "Invalid Port"},
      {ProxyProtocolLabel::dokodemo, "form/inbound/dokodemo/port", "65536", "Invalid Port"},
      {ProxyProtocolLabel::dokodemo, "form/inbound/dokodemo/port", "44a", "Invalid Port"},
      {ProxyProtocolLabel::dokodemo, "form/inbound/dokodemo/port", "", "Field Required"},
      {ProxyProtocolLabel::dokodemo, "form/inbound/dokodemo/port", "65535", std::nullopt},
      {ProxyProtocolLabel::dokodemo, "form/inbound/dokodemo/address", "a b", "Invalid IP"},
      {ProxyProtocolLabel::dokodemo, "form/inbound/dokodemo/address", "dest.test", std::nullopt},
      {ProxyProtocolLabel::socks, "form/inbound/socks/address", "dest.test", "Invalid IP"},
      {ProxyProtocolLabel::socks, "form/inbound/socks/address", "", std::nullopt},
      {ProxyProtocolLabel::socks, "form/inbound/socks/address", "::1", std::nullopt},
      {ProxyProtocolLabel::hysteria2, "form/inbound/hysteria2/keep-alive-period", "1",
       "Need to be between 2 and 60"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<google::protobuf::Message> m = DefaultServerMessage(c.protocol);
    std::unique_ptr<Section> s = MakeServerSection(c.protocol, *m, ctx_);
    Items items = s->Build();
    TypeText(items, c.path, c.text);
    ValidateItems(items);
    EXPECT_EQ(ErrorOf(items, c.path), c.error) << c.path << " = \"" << c.text << '"';
  }
}

TEST_F(InboundTest, ServerSectionsWrite) {
  p::shadowsocks2022::Shadowsocks2022ServerConfig ss;
  auto s = MakeServerSection(ProxyProtocolLabel::shadowsocks2022, ss, ctx_);
  EXPECT_EQ(ss.method(), "2022-blake3-aes-128-gcm") << "before any interaction";
  EXPECT_EQ(ss.networks_size(), 0);
  Toggle(s->Build(), "form/inbound/shadowsocks2022/udp", true);
  Toggle(s->Build(), "form/inbound/shadowsocks2022/tcp", true);
  EXPECT_EQ(std::vector<int>(ss.networks().begin(), ss.networks().end()),
            (std::vector<int>{Network::TCP, Network::UDP}));

  p::dokodemo::DokodemoConfig d;
  d.set_address("x.test");
  auto ds = MakeServerSection(ProxyProtocolLabel::dokodemo, d, ctx_);
  Items items = ds->Build();
  EXPECT_EQ(FindText(items, "form/inbound/dokodemo/port")->state->text, "");
  Toggle(items, "form/inbound/dokodemo/udp", true);
  Toggle(ds->Build(), "form/inbound/dokodemo/tcp", true);
  EXPECT_EQ(std::vector<int>(d.networks().begin(), d.networks().end()),
            (std::vector<int>{Network::UDP, Network::TCP}));
  items = ds->Build();
  TypeText(items, "form/inbound/dokodemo/address", "");
  TypeText(items, "form/inbound/dokodemo/port", "53");
  ASSERT_TRUE(ValidateItems(items));
  EXPECT_EQ(d.address(), "");
  EXPECT_EQ(d.port(), 53u);

  p::socks::SocksServerConfig so;
  auto sos = MakeServerSection(ProxyProtocolLabel::socks, so, ctx_);
  items = sos->Build();
  TypeText(items, "form/inbound/socks/address", "dest.test");
  EXPECT_EQ(so.address(), "dest.test") << "written as typed, refused on validation";
  Pick(items, "form/inbound/socks/auth-type", "PASSWORD");
  Toggle(items, "form/inbound/socks/udp-enabled", true);
  EXPECT_EQ(so.auth_type(), p::socks::PASSWORD);
  EXPECT_TRUE(so.udp_enabled());

  p::hysteria::Hysteria2ServerConfig h;
  h.mutable_realm()->set_realm_addr("realm://t@h/a");
  AddCertificate(h.mutable_tls_config());
  auto hs = MakeServerSection(ProxyProtocolLabel::hysteria2, h, ctx_);
  items = hs->Build();
  EXPECT_NE(FindText(items, "form/inbound/hysteria2/realm/realm-url"), nullptr);
  Toggle(items, "form/inbound/hysteria2/realm-enabled", false);
  Toggle(hs->Build(), "form/inbound/hysteria2/realm-enabled", true);
  items = hs->Build();
  EXPECT_EQ(FindText(items, "form/inbound/hysteria2/realm/realm-url")->state->text, "");
  Toggle(items, "form/inbound/hysteria2/ignore-client-bandwidth", true);
  ASSERT_TRUE(ValidateItems(items));
  EXPECT_TRUE(h.ignore_client_bandwidth());
  EXPECT_FALSE(hysteriaRealmEnabled(h.realm()));
}

// A stored Hysteria 2 server with every realm setting, its own QUIC, bandwidth and obfuscation
// settings, users and a field of a newer release comes back byte for byte when saved untouched;
// an edit of the realm address changes that field only.
TEST_F(InboundTest, StoredHysteriaServerWithRealmRoundTrip) {
  p::hysteria::Hysteria2ServerConfig h;
  h.mutable_obfs()->mutable_salamander()->set_password("obfs-pass");
  h.mutable_bandwidth()->set_max_rx_mbps(100);
  h.mutable_quic()->set_max_idle_timeout(30);
  h.mutable_quic()->set_keep_alive_period(10);
  h.set_ignore_client_bandwidth(true);
  AddCertificate(h.mutable_tls_config());
  p::hysteria::RealmConfig* realm = h.mutable_realm();
  realm->set_realm_addr("realm+http://tok@127.0.0.1:8080/lab");
  realm->add_stun_servers("127.0.0.1:3478");
  realm->add_stun_servers("[::1]:3478");
  realm->set_stun_timeout(4);
  realm->set_punch_timeout(9);
  realm->set_heartbeat_interval(20);
  realm->set_insecure(true);
  realm->set_ip_mode("v4");
  realm->set_local_port(40000);
  realm->mutable_port_mapping()->set_enabled(true);
  realm->mutable_port_mapping()->set_timeout(5);
  realm->mutable_port_mapping()->set_lifetime(60);
  h.GetReflection()->MutableUnknownFields(&h)->AddVarint(99, 5);
  ib::ProxyInboundConfig stored;
  stored.set_tag("hy-realm");
  stored.set_address("0.0.0.0");
  stored.add_ports(443);
  *stored.add_protocols() = Packed(h);
  stored.add_users()->set_id("alice");
  stored.mutable_users(0)->set_secret("a-pass");

  auto f = Normal(stored);
  Items items = f->Build();
  ASSERT_NE(FindText(items, "form/inbound/hysteria2/realm/realm-url"), nullptr);
  auto r = f->formData();
  ASSERT_TRUE(r) << FailedFields(f->Build());
  EXPECT_EQ(r->SerializeAsString(), stored.SerializeAsString());

  TypeText(f->Build(), "form/inbound/hysteria2/realm/realm-url", "realm://t@rv.test/other");
  r = f->formData();
  ASSERT_TRUE(r) << FailedFields(f->Build());
  p::hysteria::Hysteria2ServerConfig edited = h;
  edited.mutable_realm()->set_realm_addr("realm://t@rv.test/other");
  ib::ProxyInboundConfig want = stored;
  *want.mutable_protocols(0) = Packed(edited);
  EXPECT_EQ(r->SerializeAsString(), want.SerializeAsString());
}

// --- multi inbound -------------------------------------------------------------------------------

ib::MultiProxyInboundConfig Multi() {
  ib::MultiProxyInboundConfig c;
  c.set_tag("multi");
  c.add_ports(443);
  *c.add_protocols() = Packed(p::vless::VlessServerConfig());
  *c.add_protocols() = Packed(p::hysteria::Hysteria2ServerConfig());
  auto* ws = c.add_transport_protocols();
  ws->set_path("/ws");
  ws->mutable_websocket()->set_path("/ws");
  auto* up = c.add_transport_protocols();
  up->set_always(true);
  up->mutable_httpupgrade()->mutable_config()->set_path("/up");
  c.add_transport_protocols()->mutable_http();
  auto* tls = c.add_security_configs();
  tls->add_domains("a.test");
  tls->add_domains("b.test");
  tls->mutable_tls()->set_server_name("a.test");
  AddCertificate(tls->mutable_tls());
  c.add_security_configs()->set_always(true);
  auto* reality = c.mutable_security_configs(1)->mutable_reality();
  reality->set_dest("127.0.0.1:8443");
  reality->set_private_key(std::string(32, '\x07'));
  reality->add_short_ids(std::string("\x01\x02", 2));
  reality->add_server_names("r.test");
  c.mutable_socket()->set_mark(5);
  c.add_users()->set_id("u");
  return c;
}

TEST_F(InboundTest, MultiRoundTripAndChoosers) {
  const ib::MultiProxyInboundConfig stored = Multi();
  auto made = MultiInboundForm::Make(stored, ctx_);
  ASSERT_TRUE(made);
  MultiInboundForm& f = **made;
  auto r = f.formData();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->SerializeAsString(), stored.SerializeAsString());

  // Transports: an edit is committed on a switch; http switches without committing anything.
  Items items = f.Build();
  TypeText(items, "form/transport/ws/path", "/edited");
  f.transports().Select(2);
  f.transports().Select(1);
  f.transports().Select(0);
  items = f.Build();
  EXPECT_EQ(FindText(items, "form/transport/ws/path")->state->text, "/edited");
  TypeText(items, "form/multi/transports/path", "api");
  EXPECT_FALSE(ValidateItems(items));
  EXPECT_EQ(ErrorOf(items, "form/multi/transports/path"), "Invalid path");
  TypeText(items, "form/multi/transports/path", "/api");
  TypeText(items, "form/multi/transports/sni", "not a domain");
  ValidateItems(items);
  EXPECT_EQ(ErrorOf(items, "form/multi/transports/sni"), "Invalid SNI");
  TypeText(items, "form/multi/transports/sni", "");

  // Securities: switching validates; domains are rewritten by their rule.
  TypeText(items, "form/multi/securities/domains", "a.test, b.test");
  f.securities().Select(1);
  EXPECT_EQ(f.securities().error(), "Form contains invalid fields, please correct them first");
  EXPECT_EQ(f.securities().selected(), 0);
  EXPECT_EQ(ErrorOf(f.Build(), "form/multi/securities/domains"), "Invalid");
  TypeText(f.Build(), "form/multi/securities/domains", "a.test,c.test");
  f.securities().Select(1);
  EXPECT_FALSE(f.securities().error());
  EXPECT_EQ(f.securities().selected(), 1);
  items = f.Build();
  EXPECT_EQ(FindText(items, "form/multi/securities/domains"), nullptr) << "Match All hides it";

  r = f.formData();
  ASSERT_TRUE(r) << FailedFields(f.Build());
  EXPECT_EQ(r->transport_protocols(0).websocket().path(), "/edited");
  EXPECT_EQ(r->transport_protocols(0).path(), "/api");
  EXPECT_EQ(std::vector<std::string>(r->security_configs(0).domains().begin(),
                                     r->security_configs(0).domains().end()),
            (std::vector<std::string>{"a.test", "c.test"}));
  EXPECT_EQ(r->socket().mark(), 5) << "kept";
}

TEST_F(InboundTest, MultiAddAndRemoveEntries) {
  auto made = MultiInboundForm::Make(ib::MultiProxyInboundConfig(), ctx_);
  ASSERT_TRUE(made);
  MultiInboundForm& f = **made;
  EXPECT_FALSE(f.transports().selected());
  f.transports().Add("websocket");
  EXPECT_EQ(f.transports().selected(), 0) << "the first entry is selected at once";
  Items items = f.Build();
  EXPECT_EQ(FindChoice(items, "form/multi/transports/selected")->options[0].label, "WS");
  EXPECT_NE(FindText(items, "form/multi/transports/sni"), nullptr) << "Match All off";
  TypeText(items, "form/transport/ws/path", "/only");
  f.transports().Add("grpc");
  f.transports().Add("grpc");
  f.transports().Select(2);
  f.transports().Remove(0);
  EXPECT_EQ(f.transports().selected(), 1) << "follows its entry";
  f.transports().Remove(1);
  EXPECT_EQ(f.transports().selected(), 0);
  f.transports().Remove(0);
  EXPECT_FALSE(f.transports().selected());

  f.securities().Add("tls");
  f.securities().Add("tls");
  EXPECT_EQ(f.securities().selected(), 0);
  EXPECT_EQ(FindText(f.Build(), "form/multi/securities/domains"), nullptr)
      << "a new security entry matches all";
  f.securities().Remove(0);
  EXPECT_EQ(f.securities().selected(), 0);
  items = f.Build();
  TypeText(items, "form/multi/securities/tls/certificates/domain", "m.test");
  Press(items, "form/multi/securities/tls/certificates/generate");
  TypeText(items, "form/inbound/hysteria2/tls/certificates/domain", "m.test");
  Press(items, "form/inbound/hysteria2/tls/certificates/generate");
  loop_.RunUntilIdle();
  TypeText(f.Build(), "form/inbound/name", "m");
  TypeText(f.Build(), "form/inbound/port", "443");
  auto r = f.formData();
  ASSERT_TRUE(r) << FailedFields(f.Build());
  EXPECT_EQ(r->security_configs_size(), 1);
  EXPECT_TRUE(r->security_configs(0).always());
  EXPECT_EQ(r->transport_protocols_size(), 0);
}

TEST_F(InboundTest, DuplicateTags) {
  EXPECT_TRUE(IsDuplicateInboundTag({"a", "multi"}, "multi"));
  EXPECT_FALSE(IsDuplicateInboundTag({"a"}, "A"));
}

// The user editor stores what it shows: a blank editor is no user at all (a stored user with an
// empty password would let anyone in), one of the two fields makes a user, and blanking a stored
// user removes it, in both forms.
TEST_F(InboundTest, BlankUserEditorStoresNoUser) {
  ib::MultiProxyInboundConfig multi_stored = Multi();
  *multi_stored.mutable_users() = VmessWsTls().users();
  struct Case {
    bool stored;  // the inbound holds alice (a-pass) and bob
    std::string name, password;
    std::vector<std::pair<std::string, std::string>> users;
  };
  const std::vector<Case> cases = {
      {false, "", "", {}},
      {false, "", "pw", {{"", "pw"}}},
      {false, "carol", "", {{"carol", ""}}},
      {true, "alice", "a-pass", {{"alice", "a-pass"}, {"bob", ""}}},
      {true, "", "", {{"bob", ""}}},
      {true, "", "a-pass", {{"", "a-pass"}, {"bob", ""}}},
  };
  auto users_of = [](const auto& list) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& u : list) out.emplace_back(u.id(), u.secret());
    return out;
  };
  for (const Case& c : cases) {
    const std::string label = (c.stored ? "stored, " : "new, ") + c.name + "/" + c.password;
    ib::ProxyInboundConfig normal_in = VmessWsTls();
    if (!c.stored) normal_in.clear_users();
    auto normal = Normal(normal_in);
    ib::MultiProxyInboundConfig multi_in = multi_stored;
    if (!c.stored) multi_in.clear_users();
    auto multi = MultiInboundForm::Make(multi_in, ctx_);
    ASSERT_TRUE(multi) << multi.error().Message();
    for (Items items : {normal->Build(), (*multi)->Build()}) {
      TypeText(items, "form/inbound/user/account-name", c.name);
      TypeText(items, "form/inbound/user/password", c.password);
    }
    auto r = normal->formData();
    ASSERT_TRUE(r) << label << "\n" << FailedFields(normal->Build());
    EXPECT_EQ(users_of(r->users()), c.users) << "normal, " << label;
    auto m = (*multi)->formData();
    ASSERT_TRUE(m) << label << "\n" << FailedFields((*multi)->Build());
    EXPECT_EQ(users_of(m->users()), c.users) << "multi, " << label;
  }
}

}  // namespace
}  // namespace corvane::outbound_handler_form
