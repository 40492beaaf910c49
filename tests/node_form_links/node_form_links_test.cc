// Nodes typed into the node form, one per protocol the form offers, go through the real API
// server as the share menu sends them: `ToUrl` writes each as a link, the link decoder reads the
// link back, and the node that comes back is the one the form made. A protocol without a link form
// is reported as a failed node, never dropped or written as something else. The "Generate"
// buttons of the TLS and REALITY sections are pressed against the same server, and what they fill
// in is read back by the core's own key, certificate and ECH code.

#include "kivo/api/api.pb.h"
#include "kivo/proxy/anytls/anytls.pb.h"
#include "kivo/proxy/hysteria/hysteria.pb.h"
#include "kivo/proxy/vless/vless.pb.h"
#include "kivo/proxy/vmess/vmess.pb.h"
#include "ui/common/notices.h"
#include "ui/quarl_api/quarl_api_client.h"
#include "ui/runtime/fake_loop.h"
#include "ui/widgets/outbound_handler_form/form_test_util.h"
#include "ui/widgets/outbound_handler_form/outbound_handler_form.h"
#include "ui/widgets/outbound_handler_form/quarl_api_certificate_port.h"
#include "ui/widgets/outbound_handler_form/security_sections.h"

#include "app/util/keys.h"
#include "transport/security/tls/ech.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvane::outbound_handler_form {
namespace {

namespace fs = std::filesystem;
namespace ob = kivo::outbound;
using common::ProxyProtocolLabel;
using namespace testing;  // NOLINT: the form drivers

template <class T>
runtime::Task<void> Store(runtime::Task<T> task, std::optional<T>* out) {
  T value = co_await std::move(task);
  out->emplace(std::move(value));
}

struct Step {
  enum Kind { kType, kPick, kToggle } kind;
  std::string path, value;
};
Step Type(std::string path, std::string text) {
  return {Step::kType, std::move(path), std::move(text)};
}
Step Choose(std::string path, std::string id) {
  return {Step::kPick, std::move(path), std::move(id)};
}
Step On(std::string path) { return {Step::kToggle, std::move(path), ""}; }

// What the link form of a protocol has no place for, as the engine's link writer documents it:
// taken out of the typed node before it is compared with the decoded one. Nothing else may differ.
using Drop = std::function<void(ob::OutboundHandlerConfig&)>;

struct Case {
  const char* name;
  ProxyProtocolLabel protocol;
  std::vector<Step> steps;  // after the name, address and port
  bool has_link;            // false: the API names it among the failed nodes
  Drop drops = nullptr;
};

template <class Msg>
Drop InSettings(std::function<void(Msg&)> change) {
  return [change](ob::OutboundHandlerConfig& c) {
    Msg m;
    ASSERT_TRUE(c.protocol().UnpackTo(&m));
    change(m);
    c.mutable_protocol()->PackFrom(m);
  };
}

// Forms the decoder writes for what the form leaves at its default, the same to the core: an
// empty transport and raw TCP, an empty VLESS encryption and "none", the REALITY short id as text
// only and as text and bytes, no WebSocket early-data header name and the decoder's default one
// (used only with early data, which neither node has). The domain strategy is in no link.
void Normalize(ob::OutboundHandlerConfig& c) {
  c.clear_domain_strategy();
  auto* t = c.mutable_transport();
  if (t->has_tcp() && t->tcp().ByteSizeLong() == 0) t->clear_tcp();
  if (t->has_reality()) t->mutable_reality()->clear_short_id();
  if (t->has_websocket() && t->websocket().max_early_data() == 0) {
    t->mutable_websocket()->clear_early_data_header_name();
  }
  if (t->ByteSizeLong() == 0) c.clear_transport();
  kivo::proxy::vless::VlessClientConfig v;
  if (c.protocol().UnpackTo(&v) && v.encryption() == "none") {
    v.clear_encryption();
    c.mutable_protocol()->PackFrom(v);
  }
}

// A 32-byte X25519 public key in base64URL without padding.
constexpr const char* kRealityKey = "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0";

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"vmess over tcp",
       ProxyProtocolLabel::vmess,
       {Type("form/vmess/id", "b831381d-6324-4d53-ad4f-8cda48b30811")},
       true},
      {"vmess over websocket and tls",
       ProxyProtocolLabel::vmess,
       {Type("form/vmess/id", "b831381d-6324-4d53-ad4f-8cda48b30811"),
        Choose("form/vmess/security", "SecurityType_AES128_GCM"),
        Choose("form/transport/protocol", "websocket"), Type("form/transport/ws/path", "/ws"),
        Type("form/transport/ws/host", "cdn.example.com"), Choose("form/transport/security", "tls"),
        Type("form/transport/tls/server-name", "node.example.com")},
       true,
       // A VMess record always says "auto" and never carries the WebSocket host.
       [](ob::OutboundHandlerConfig& c) {
         InSettings<kivo::proxy::vmess::VmessClientConfig>(
             [](auto& v) { v.set_security(kivo::proxy::vmess::SecurityType_AUTO); })(c);
         c.mutable_transport()->mutable_websocket()->clear_host();
       }},
      {"vless with vision over reality",
       ProxyProtocolLabel::vless,
       {Type("form/vless/id", "5783a3e7-e373-51cd-8642-c83782b807c5"),
        Choose("form/vless/flow", "xtls-rprx-vision"), Choose("form/transport/protocol", "tcp"),
        Choose("form/transport/security", "reality"),
        Type("form/transport/reality/public-key", kRealityKey),
        Type("form/transport/reality/short-id", "6ba85179e30d4fc2"),
        Type("form/transport/reality/server-name", "www.example.com")},
       true,
       // A VLESS name is written as a query value, its blanks as "+", and read back as it stands.
       [](ob::OutboundHandlerConfig& c) { c.set_tag("typed+vless+with+vision+over+reality"); }},
      {"vless over grpc and tls",
       ProxyProtocolLabel::vless,
       {Type("form/vless/id", "5783a3e7-e373-51cd-8642-c83782b807c5"),
        Choose("form/transport/protocol", "grpc"),
        Type("form/transport/grpc/service-name", "tunnel"),
        Choose("form/transport/security", "tls"),
        Type("form/transport/tls/server-name", "grpc.example.com")},
       true,
       [](ob::OutboundHandlerConfig& c) { c.set_tag("typed+vless+over+grpc+and+tls"); }},
      {"trojan over tls",
       ProxyProtocolLabel::trojan,
       {Type("form/trojan/password", "correct horse"), Choose("form/transport/security", "tls"),
        Type("form/transport/tls/server-name", "trojan.example.com")},
       true},
      {"trojan over httpupgrade and tls",
       ProxyProtocolLabel::trojan,
       {Type("form/trojan/password", "p@ss/word"), Choose("form/transport/protocol", "httpupgrade"),
        Type("form/transport/httpupgrade/path", "/up"), Choose("form/transport/security", "tls"),
        Type("form/transport/tls/server-name", "up.example.com")},
       true,
       // Trojan links carry WebSocket and gRPC only.
       [](ob::OutboundHandlerConfig& c) { c.mutable_transport()->clear_httpupgrade(); }},
      {"shadowsocks",
       ProxyProtocolLabel::shadowsocks,
       {Choose("form/shadowsocks/cipher", "CHACHA20_POLY1305"),
        Type("form/shadowsocks/password", "ss-secret")},
       true},
      {"hysteria2",
       ProxyProtocolLabel::hysteria2,
       {Type("form/hysteria2/password", "hy-secret"),
        Type("form/hysteria2/tls/server-name", "hy.example.com")},
       true,
       // The QUIC settings, Fast Open and an obfuscation without password are in no link.
       InSettings<kivo::proxy::hysteria::Hysteria2ClientConfig>([](auto& h) {
         h.clear_quic();
         h.clear_fast_open();
         if (h.obfs().ByteSizeLong() == 0) h.clear_obfs();
       })},
      {"anytls over tls",
       ProxyProtocolLabel::anytls,
       {Type("form/anytls/password", "any-secret"), Choose("form/transport/security", "tls"),
        Type("form/transport/tls/server-name", "any.example.com")},
       true,
       // Nor are the idle-session settings of AnyTLS.
       InSettings<kivo::proxy::anytls::AnytlsClientConfig>([](auto& a) {
         a.clear_idle_session_check_interval();
         a.clear_idle_session_timeout();
         a.clear_min_idle_session();
       })},
      {"shadowsocks 2022",
       ProxyProtocolLabel::shadowsocks2022,
       {Type("form/shadowsocks2022/key", "a2V5a2V5a2V5a2V5a2V5aw==")},
       false},
      {"socks",
       ProxyProtocolLabel::socks,
       {Type("form/socks/name", "u"), Type("form/socks/password", "p")},
       false},
      {"http",
       ProxyProtocolLabel::http,
       {Type("form/http/username", "u"), Type("form/http/password", "p")},
       false},
      {"wireguard",
       ProxyProtocolLabel::wireguard,
       {Type("form/wireguard/private-key", "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk="),
        Type("form/wireguard/interface-addresses", "10.0.0.2/32"),
        Type("form/wireguard/peer/0/public-key", "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg="),
        Type("form/wireguard/peer/0/endpoint", "198.51.100.4:51820"),
        Type("form/wireguard/peer/0/allowed-ips", "0.0.0.0/0")},
       false},
  };
  return cases;
}

class NodeFormLinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kivo-form-links-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ + "/support");
    fs::create_directories(dir_ + "/debug");
    quarl_api::QuarlApiOptions o;
    o.so_path = KIVO_QUARL_SO;
    o.socket_path = dir_ + "/quarlapi.sock";
    o.support_dir = dir_ + "/support";
    o.debug_log_dir = dir_ + "/debug";
    o.notices = &notices_;
    api_ = std::make_unique<quarl_api::QuarlApiClient>(loop_, std::move(o));
    auto err = Await(api_->init());
    ASSERT_TRUE(err.has_value());
    ASSERT_FALSE(*err) << err->Message();
  }
  void TearDown() override {
    api_.reset();
    loop_.RunUntilIdle();
    fs::remove_all(dir_);
  }
  template <class T>
  std::optional<T> Await(runtime::Task<T> task) {
    std::optional<T> out;
    runtime::Spawn(loop_, Store(std::move(task), &out), "test");
    loop_.RunUntil([&] { return out.has_value(); });
    return out;
  }

  // The node as the form makes it from the case's typing; none (with a failure) when it refuses.
  std::optional<ob::OutboundHandlerConfig> Typed(const Case& c) {
    auto form = OutboundHandlerForm::Make(nullptr, En(), loop_, &certificates_);
    EXPECT_TRUE(form) << form.error().Message();
    if (!form) return std::nullopt;
    OutboundHandlerForm& f = **form;
    f.SetProtocol(c.protocol);
    TypeText(f.Build(), "form/name", std::string("typed ") + c.name);
    // A WireGuard node has no address of its own: its peers carry the endpoints.
    if (c.protocol != ProxyProtocolLabel::wireguard) {
      TypeText(f.Build(), "form/address", "node.example.net");
      TypeText(f.Build(), "form/port", "8443");
    }
    for (const Step& s : c.steps) {
      Items items = f.Build();
      const std::vector<std::string> paths = ControlPaths(items);
      const bool found = std::find(paths.begin(), paths.end(), s.path) != paths.end();
      EXPECT_TRUE(found) << c.name << ": no control " << s.path;
      if (!found) return std::nullopt;
      switch (s.kind) {
        case Step::kType:
          TypeText(items, s.path, s.value);
          break;
        case Step::kPick:
          Pick(items, s.path, s.value);
          break;
        case Step::kToggle:
          Toggle(items, s.path, true);
          break;
      }
    }
    if (!f.Validate()) {
      std::string errors;
      Items items = f.Build();
      for (const std::string& path : ControlPaths(items)) {
        if (auto e = ErrorOf(items, path)) errors += path + ": " + *e + "\n";
      }
      ADD_FAILURE() << c.name << ": the form refuses the node\n" << errors;
      return std::nullopt;
    }
    auto node = f.outboundHandler();
    EXPECT_TRUE(node) << c.name << ": " << node.error().Message();
    if (!node) return std::nullopt;
    return *node;
  }

  runtime::FakeLoop loop_;
  std::string dir_;
  common::RootNotices notices_;
  FakeCertificatePort certificates_;
  std::unique_ptr<quarl_api::QuarlApiClient> api_;
};

TEST_F(NodeFormLinksTest, EveryLinkOfATypedNodeDecodesToTheSameNode) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    std::optional<ob::OutboundHandlerConfig> node = Typed(c);
    if (!node) continue;
    auto urls = Await(api_->toUrl({*node}));
    ASSERT_TRUE(urls && *urls) << (urls ? urls->error().Message() : "no end");
    if (!c.has_link) {
      EXPECT_EQ((*urls)->urls_size(), 0);
      ASSERT_EQ((*urls)->failed_nodes_size(), 1);
      EXPECT_EQ((*urls)->failed_nodes(0), node->tag());
      continue;
    }
    ASSERT_EQ((*urls)->urls_size(), 1) << node->ShortDebugString();
    const std::string link = (*urls)->urls(0);
    auto decoded = Await(api_->decode(link));
    ASSERT_TRUE(decoded && *decoded)
        << link << ": " << (decoded ? decoded->error().Message() : "no end");
    ASSERT_EQ((*decoded)->handlers_size(), 1) << link;
    ob::OutboundHandlerConfig want = *node;
    if (c.drops) c.drops(want);
    Normalize(want);
    ob::OutboundHandlerConfig back = (*decoded)->handlers(0);
    Normalize(back);
    std::string diff;
    google::protobuf::util::MessageDifferencer d;
    d.ReportDifferencesToString(&diff);
    EXPECT_TRUE(d.Compare(want, back)) << link << "\n"
                                       << diff << "typed:   " << node->ShortDebugString()
                                       << "\ndecoded: " << back.ShortDebugString();
  }
}

// The server halves of TLS and REALITY, as an inbound's editor shows them, filled by their
// "Generate" buttons from the real API server.
TEST_F(NodeFormLinksTest, GenerateFillsKeysCertificatesAndEchFromTheApiServer) {
  QuarlApiCertificatePort port(*api_);
  std::vector<std::string> snacks;
  FormContext ctx{En(), loop_, &port, nullptr,
                  [&](const std::string& s) { snacks.push_back(s); }};
  auto wait_for = [&](auto done) {
    loop_.RunUntil([&] { return done() || !snacks.empty(); });
    ASSERT_TRUE(snacks.empty()) << snacks.front();
  };

  // REALITY: the public key is the one the core derives from the private key.
  kivo::transport::security::reality::RealityConfig reality;
  RealitySection r("r", reality, true, ctx);
  Press(r.Build(), "r/generate");
  wait_for([&] { return !FindText(r.Build(), "r/private-key")->state->text.empty(); });
  Items items = r.Build();
  const std::string pub = FindText(items, "r/public-key")->state->text;
  const std::string pri = FindText(items, "r/private-key")->state->text;
  auto derived = quarl::util::Curve25519Genkey(false, pri);
  ASSERT_TRUE(derived) << derived.error().Message();
  EXPECT_EQ(derived->public_key, pub);
  TypeText(items, "r/dest", "www.example.com:443");
  TypeText(items, "r/short-ids/0", "6ba85179");
  TypeText(items, "r/server-names/0", "www.example.com");
  ASSERT_TRUE(ValidateItems(items));
  EXPECT_EQ(reality.private_key().size(), 32u);
  EXPECT_EQ(reality.public_key().size(), 32u);

  // TLS: a self-signed certificate for the typed domain, and an ECH key set whose configuration
  // names the outer server name.
  kivo::transport::security::tls::TlsConfig tls;
  TlsSection t("t", tls, true, true, ctx);
  items = t.Build();
  TypeText(items, "t/certificates/domain", "node.example.com");
  Press(items, "t/certificates/generate");
  wait_for([&] { return tls.certificates_size() == 1; });
  ASSERT_EQ(tls.certificates_size(), 1);
  std::optional<std::optional<std::string>> domain;
  runtime::Spawn(loop_, Store(port.extractCertDomain(tls.certificates(0).certificate()), &domain),
                 "domain");
  loop_.RunUntil([&] { return domain.has_value(); });
  EXPECT_EQ(*domain, std::optional<std::string>("node.example.com"));
  EXPECT_NE(tls.certificates(0).key().find("PRIVATE KEY"), std::string::npos);

  items = t.Build();
  TypeText(items, "t/ech-domain", "outer.example.com");
  Press(items, "t/generate-ech");
  wait_for([&] { return !FindText(t.Build(), "t/ech-key")->state->text.empty(); });
  items = t.Build();
  ASSERT_TRUE(ValidateItems(items));
  const std::string& config = tls.ech_config();
  auto configs = quarl::tls::ParseECHConfigList(std::span(
      reinterpret_cast<const uint8_t*>(config.data()), config.size()));
  ASSERT_TRUE(configs) << configs.error().Message();
  ASSERT_EQ(configs->size(), 1u);
  EXPECT_EQ((*configs)[0].public_name, "outer.example.com");
  const std::string& key = tls.ech_key();
  auto keys = quarl::tls::ConvertToECHKeys(
      std::span(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
  ASSERT_TRUE(keys) << keys.error().Message();
  EXPECT_EQ(keys->size(), 1u);
}

}  // namespace
}  // namespace corvane::outbound_handler_form
