// The handler form headless: the frame's rules and result, one table of validation cases per
// section with the texts the user sees, and what the sections write.

#include "ui/widgets/outbound_handler_form/outbound_handler_form.h"

#include "kivo/proxy/anytls/anytls.pb.h"
#include "kivo/proxy/http/http.pb.h"
#include "kivo/proxy/shadowsocks2022/shadowsocks2022.pb.h"
#include "kivo/proxy/trojan/trojan.pb.h"
#include "kivo/proxy/vless/vless.pb.h"
#include "kivo/proxy/vmess/vmess.pb.h"
#include "kivo/transport/headers/http/http.pb.h"
#include "kivo/transport/headers/noop/noop.pb.h"
#include "kivo/transport/headers/srtp/srtp.pb.h"
#include "kivo/transport/headers/wireguard/wireguard.pb.h"
#include "ui/runtime/fake_loop.h"
#include "ui/widgets/outbound_handler_form/form_test_util.h"

#include <gtest/gtest.h>

namespace corvane::outbound_handler_form {
namespace {

using common::ProxyProtocolLabel;
using namespace testing;  // NOLINT: the form drivers
namespace ob = kivo::outbound;

class FormTest : public ::testing::Test {
 protected:
  std::unique_ptr<OutboundHandlerForm> NewForm(const ob::OutboundHandlerConfig* c = nullptr) {
    auto f = OutboundHandlerForm::Make(c, En(), loop_, &api_);
    EXPECT_TRUE(f) << (f ? "" : f.error().Message());
    (*f)->SetSnack([this](const std::string& s) { snacks_.push_back(s); });
    return std::move(*f);
  }
  // A stored VMess node at `address`:443.
  static ob::OutboundHandlerConfig Vmess(const std::string& id = "uuid-1") {
    ob::OutboundHandlerConfig c;
    c.set_tag("n1");
    c.set_address("h.example.com");
    c.set_port(443);
    kivo::proxy::vmess::VmessClientConfig v;
    v.set_id(id);
    v.set_security(kivo::proxy::vmess::SecurityType_AES128_GCM);
    c.mutable_protocol()->PackFrom(v);
    return c;
  }
  // Validates; the first error at `path` or none.
  std::optional<std::string> ErrorAfterValidate(OutboundHandlerForm& f, const std::string& path) {
    Items items = f.Build();
    ValidateItems(items);
    return ErrorOf(items, path);
  }

  runtime::FakeLoop loop_;
  FakeCertificatePort api_;
  std::vector<std::string> snacks_;
};

TEST_F(FormTest, NewFormStartsAsVmessWithSpeedAndNoMux) {
  auto f = NewForm();
  Items items = f->Build();
  EXPECT_EQ(FindChoice(items, "form/protocol")->selected, "vmess");
  EXPECT_EQ(FindChoice(items, "form/domain-strategy")->selected, "Speed");
  EXPECT_EQ(FindChoice(items, "form/port-select-strategy"), nullptr);
  EXPECT_FALSE(FindToggle(items, "form/mux")->value);
  EXPECT_EQ(FindText(items, "form/max-concurrency"), nullptr);
  Toggle(items, "form/mux", true);
  items = f->Build();
  EXPECT_EQ(FindText(items, "form/max-concurrency")->state->text, "2");
  EXPECT_EQ(FindText(items, "form/max-connection")->state->text, "16");
  EXPECT_EQ(FindText(items, "form/vmess/alter-id")->state->text, "0");
  EXPECT_EQ(FindChoice(items, "form/vmess/security")->selected, "SecurityType_AUTO");
}

TEST_F(FormTest, MenuOffersEveryProtocolButDokodemo) {
  auto f = NewForm();
  std::vector<std::string> labels;
  Items items = f->Build();
  for (const auto& o : FindChoice(items, "form/protocol")->options) labels.push_back(o.label);
  EXPECT_EQ(labels,
            (std::vector<std::string>{"VMess", "Trojan", "VLESS", "Shadowsocks", "Shadowsocks 2022",
                                      "Socks", "Hysteria2", "AnyTLS", "HTTP", "WireGuard"}));
}

// The frame's fields: ports checked for 1-65535 and from <= to before saving.
TEST_F(FormTest, FrameValidationTable) {
  struct Case {
    std::string path, text, error;  // error "" = accepted
  };
  const std::vector<Case> cases = {
      {"form/address", "", "Server address cannot be empty"},
      {"form/address", "1.2.3.4", ""},
      {"form/port", "", "Port cannot be empty"},
      {"form/port", "443", ""},
      {"form/port", "1", ""},
      {"form/port", "65535", ""},
      {"form/port", "0", "Invalid Port"},
      {"form/port", "65536", "Invalid Port"},
      {"form/port", "2000-1000", "Invalid Port"},
      {"form/port", "1000-2000", ""},
      {"form/port", "443,444,1080-1090", ""},
      {"form/port", "443,65536", "Invalid Port"},
      {"form/port", "443,", "Invalid Port"},
      {"form/port", "1-2-3", "Invalid Port"},
      {"form/port", "abc", "Invalid Port"},
      {"form/port", "0x10", "Invalid Port"},
      {"form/port", "99999999999", "Invalid Port"},
      {"form/name", "direct", "Name cannot be \"direct\" or \"dns\""},
      {"form/name", "dns", "Name cannot be \"direct\" or \"dns\""},
      {"form/name", "Direct", ""},
      {"form/name", " direct", ""},
      {"form/name", "", ""},
  };
  for (const Case& c : cases) {
    auto f = NewForm();
    TypeText(f->Build(), c.path, c.text);
    auto e = ErrorAfterValidate(*f, c.path);
    EXPECT_EQ(e.value_or(""), c.error) << c.path << " = \"" << c.text << "\"";
  }
}

TEST_F(FormTest, MultiplePortsTable) {
  struct Case {
    std::string text;
    bool multiple;
  } cases[] = {{"443", false},      {"443,444", true}, {"443,", false},
               {"1080-1090", true}, {"100-90", false}, {"443,443", true},
               {" 443,444 ", true}, {"", false},       {"abc", false}};
  for (const auto& c : cases) EXPECT_EQ(HasMultiplePorts(c.text), c.multiple) << c.text;
}

TEST_F(FormTest, StrategyMenuFollowsThePortsText) {
  auto f = NewForm();
  int redraws = 0;
  f->SetOnChanged([&] { ++redraws; });
  TypeText(f->Build(), "form/port", "443,444");
  EXPECT_NE(FindChoice(f->Build(), "form/port-select-strategy"), nullptr);
  TypeText(f->Build(), "form/port", "443,");
  EXPECT_EQ(FindChoice(f->Build(), "form/port-select-strategy"), nullptr);
  EXPECT_EQ(redraws, 2);
}

TEST_F(FormTest, IntervalRulesTable) {
  struct Case {
    std::string interval, min, max;
    std::string interval_error, min_error, max_error;
  };
  const std::vector<Case> cases = {
      {"", "", "", "Set interval, or min/max interval", "Required when interval is empty",
       "Required when interval is empty"},
      {"", "60", "30", "", "Must be <= max interval", "Must be >= min interval"},
      {"30", "60", "30", "", "", ""},
      {"", "10", "60", "", "", ""},
      {"", "10", "", "Set interval, or min/max interval", "", "Required when interval is empty"},
      {"abc", "", "", "Invalid number", "", ""},
      {"", "-1", "5", "", "Invalid number", ""},
  };
  for (const Case& c : cases) {
    auto f = NewForm();
    TypeText(f->Build(), "form/port", "1000-1010");
    Pick(f->Build(), "form/port-select-strategy", "one");
    Items items = f->Build();
    TypeText(items, "form/interval", c.interval);
    TypeText(items, "form/min-interval", c.min);
    TypeText(items, "form/max-interval", c.max);
    ValidateItems(items);
    EXPECT_EQ(ErrorOf(items, "form/interval").value_or(""), c.interval_error) << c.interval;
    EXPECT_EQ(ErrorOf(items, "form/min-interval").value_or(""), c.min_error) << c.min;
    EXPECT_EQ(ErrorOf(items, "form/max-interval").value_or(""), c.max_error) << c.max;
  }
}

TEST_F(FormTest, ResultOfANewNode) {
  auto f = NewForm();
  Items items = f->Build();
  TypeText(items, "form/name", "tokyo ");
  TypeText(items, "form/address", "h.example.com");
  TypeText(items, "form/port", "443");
  TypeText(items, "form/vmess/id", "b831381d");
  ASSERT_TRUE(f->Validate());
  auto r = f->outboundHandler();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->tag(), "tokyo ");
  ASSERT_EQ(r->ports_size(), 1);
  EXPECT_EQ(r->ports(0).from(), 443u);
  EXPECT_EQ(r->ports(0).to(), 443u);
  EXPECT_EQ(r->port(), 0u);
  EXPECT_EQ(r->port_select_strategy_case(),
            ob::OutboundHandlerConfig::PORT_SELECT_STRATEGY_NOT_SET);
  EXPECT_EQ(r->domain_strategy(), ob::Speed);
  EXPECT_FALSE(r->has_mux_config());
  kivo::proxy::vmess::VmessClientConfig v;
  ASSERT_TRUE(r->protocol().UnpackTo(&v));
  EXPECT_EQ(r->protocol().type_url(), "type.googleapis.com/kivo.proxy.vmess.VmessClientConfig");
  EXPECT_EQ(v.id(), "b831381d");
  EXPECT_EQ(v.security(), kivo::proxy::vmess::SecurityType_AUTO);
  EXPECT_TRUE(r->has_transport());
  EXPECT_EQ(r->transport().ByteSizeLong(), 0u);
}

TEST_F(FormTest, SeveralPortsWithRandomAndOneStrategy) {
  auto f = NewForm();
  Items items = f->Build();
  TypeText(items, "form/address", "a");
  TypeText(items, "form/port", "443,1080-1090");
  TypeText(items, "form/vmess/id", "x");
  ASSERT_TRUE(f->Validate());
  auto r = f->outboundHandler();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ports_size(), 2);
  EXPECT_TRUE(r->has_random());
  Pick(f->Build(), "form/port-select-strategy", "one");
  TypeText(f->Build(), "form/interval", "30");
  ASSERT_TRUE(f->Validate());
  r = f->outboundHandler();
  ASSERT_TRUE(r->has_one());
  EXPECT_EQ(r->one().interval(), 30u);
}

TEST_F(FormTest, StoredOneStrategyShowsItsIntervals) {
  ob::OutboundHandlerConfig c = Vmess();
  c.clear_port();
  auto* p = c.add_ports();
  p->set_from(1000);
  p->set_to(1010);
  c.mutable_one()->set_min_interval(10);
  c.mutable_one()->set_max_interval(60);
  auto f = NewForm(&c);
  Items items = f->Build();
  EXPECT_EQ(FindChoice(items, "form/port-select-strategy")->selected, "one");
  EXPECT_EQ(FindText(items, "form/interval")->state->text, "");
  EXPECT_EQ(FindText(items, "form/min-interval")->state->text, "10");
  EXPECT_EQ(FindText(items, "form/max-interval")->state->text, "60");
  // A stored node without mux settings shows 1 and 16.
  Toggle(items, "form/mux", true);
  EXPECT_EQ(FindText(f->Build(), "form/max-concurrency")->state->text, "1");
}

TEST_F(FormTest, SwitchingProtocolsKeepsEachMessageAndDropsUnvalidatedText) {
  ob::OutboundHandlerConfig c = Vmess("stored-id");
  auto f = NewForm(&c);
  TypeText(f->Build(), "form/vmess/id", "typed-id");
  f->SetProtocol(ProxyProtocolLabel::trojan);
  EXPECT_EQ(FindText(f->Build(), "form/vmess/id"), nullptr);
  f->SetProtocol(ProxyProtocolLabel::vmess);
  EXPECT_EQ(FindText(f->Build(), "form/vmess/id")->state->text, "stored-id");
}

TEST_F(FormTest, UotStaysOnUnderTrojanAndHysteriaHasNoTransport) {
  auto f = NewForm();
  Toggle(f->Build(), "form/uot", true);
  f->SetProtocol(ProxyProtocolLabel::trojan);
  Items items = f->Build();
  EXPECT_EQ(FindToggle(items, "form/uot"), nullptr);
  TypeText(items, "form/address", "a");
  TypeText(items, "form/port", "1");
  TypeText(items, "form/trojan/password", "p");
  ASSERT_TRUE(f->Validate());
  EXPECT_TRUE(f->outboundHandler()->uot());
  f->SetProtocol(ProxyProtocolLabel::hysteria2);
  items = f->Build();
  EXPECT_EQ(FindToggle(items, "form/mux"), nullptr);
  EXPECT_EQ(FindChoice(items, "form/transport/protocol"), nullptr);
  ASSERT_TRUE(f->Validate());
  EXPECT_FALSE(f->outboundHandler()->has_transport());
}

TEST_F(FormTest, WireguardLeavesOutAddressPortsMuxAndTransport) {
  auto f = NewForm();
  Items items = f->Build();
  TypeText(items, "form/address", "a");
  TypeText(items, "form/port", "1");
  Toggle(items, "form/mux", true);
  f->SetProtocol(ProxyProtocolLabel::wireguard);
  items = f->Build();
  EXPECT_EQ(FindText(items, "form/address"), nullptr);
  EXPECT_EQ(FindToggle(items, "form/mux"), nullptr);
  auto r = f->outboundHandler();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->address(), "");
  EXPECT_EQ(r->ports_size(), 0);
  EXPECT_FALSE(r->enable_mux());
  EXPECT_FALSE(r->has_transport());
}

TEST_F(FormTest, StoredNodesTheFormCannotEdit) {
  ob::OutboundHandlerConfig c = Vmess();
  c.mutable_protocol()->set_type_url("type.googleapis.com/kivo.proxy.Nothing");
  auto f = OutboundHandlerForm::Make(&c, En(), loop_);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Message(), "unknown protocol: type.googleapis.com/kivo.proxy.Nothing");
  c.mutable_protocol()->set_type_url("type.googleapis.com/kivo.proxy.dokodemo.DokodemoConfig");
  f = OutboundHandlerForm::Make(&c, En(), loop_);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Message(), "Unexpected protocol: ProxyProtocolLabel.dokodemo");
  // The older short name is recognised but cannot be merged into the client message.
  c.mutable_protocol()->set_type_url("type.googleapis.com/quarl.proxy.VmessClientConfig");
  f = OutboundHandlerForm::Make(&c, En(), loop_);
  ASSERT_FALSE(f);
}

// --- protocol sections ---------------------------------------------------------------------------

struct SectionCase {
  ProxyProtocolLabel protocol;
  std::string path, text, error;
};

TEST_F(FormTest, ProtocolSectionValidationTable) {
  using P = ProxyProtocolLabel;
  const std::vector<SectionCase> cases = {
      {P::vmess, "form/vmess/id", "", "Empty"},
      {P::vmess, "form/vmess/alter-id", "", "AlterId cannot be empty"},
      {P::vmess, "form/vmess/alter-id", "-1", "AlterId must be a non-negative integer"},
      {P::vmess, "form/vmess/alter-id", "abc", "AlterId must be a non-negative integer"},
      {P::vmess, "form/vmess/alter-id", "9223372036854775808",
       "AlterId must be a non-negative integer"},
      {P::vmess, "form/vmess/alter-id", "4294967296", "AlterId must be a non-negative integer"},
      {P::vmess, "form/vmess/alter-id", "0x10", ""},
      {P::vmess, "form/vmess/alter-id", " 64 ", ""},
      {P::trojan, "form/trojan/password", "", "Password cannot be empty"},
      {P::vless, "form/vless/id", "", "Empty"},
      {P::shadowsocks, "form/shadowsocks/password", "", ""},
      {P::shadowsocks2022, "form/shadowsocks2022/key", "", "Field Required"},
      {P::socks, "form/socks/name", "", ""},
      {P::socks, "form/socks/password", "", ""},
      {P::http, "form/http/username", "", "Field Required"},
      {P::http, "form/http/password", "", "Field Required"},
      {P::anytls, "form/anytls/password", "", "Field Required"},
      {P::anytls, "form/anytls/min-idle-session", "", ""},
      {P::anytls, "form/anytls/min-idle-session", "x", "Invalid number"},
      {P::anytls, "form/anytls/idle-session-timeout", "-5", "Invalid number"},
  };
  for (const auto& c : cases) {
    auto f = NewForm();
    f->SetProtocol(c.protocol);
    TypeText(f->Build(), c.path, c.text);
    EXPECT_EQ(ErrorAfterValidate(*f, c.path).value_or(""), c.error)
        << c.path << " = \"" << c.text << "\"";
  }
}

template <class M>
M ProtocolOf(const ob::OutboundHandlerConfig& c) {
  M m;
  EXPECT_TRUE(c.protocol().UnpackTo(&m));
  return m;
}

TEST_F(FormTest, ProtocolSectionsWriteWhatTheyShow) {
  auto f = NewForm();
  TypeText(f->Build(), "form/vmess/alter-id", "0x10");
  TypeText(f->Build(), "form/vmess/id", "u");
  Pick(f->Build(), "form/vmess/security", "SecurityType_ZERO");
  f->Validate();
  auto vm = ProtocolOf<kivo::proxy::vmess::VmessClientConfig>(*f->outboundHandler());
  EXPECT_EQ(vm.alter_id(), 16u);
  EXPECT_EQ(vm.security(), kivo::proxy::vmess::SecurityType_ZERO);

  f->SetProtocol(ProxyProtocolLabel::anytls);
  Items items = f->Build();
  EXPECT_EQ(FindText(items, "form/anytls/idle-session-check-interval")->state->text, "30");
  EXPECT_EQ(FindText(items, "form/anytls/min-idle-session")->state->text, "5");
  auto any = ProtocolOf<kivo::proxy::anytls::AnytlsClientConfig>(*f->outboundHandler());
  EXPECT_EQ(any.idle_session_check_interval(), 30u);
  EXPECT_EQ(any.idle_session_timeout(), 30u);
  EXPECT_EQ(any.min_idle_session(), 5u);

  f->SetProtocol(ProxyProtocolLabel::shadowsocks2022);
  TypeText(f->Build(), "form/shadowsocks2022/key", "k");
  f->Validate();
  auto ss =
      ProtocolOf<kivo::proxy::shadowsocks2022::Shadowsocks2022ClientConfig>(*f->outboundHandler());
  EXPECT_EQ(ss.method(), "2022-blake3-aes-128-gcm");
  EXPECT_EQ(ss.key(), "k");

  f->SetProtocol(ProxyProtocolLabel::vless);
  Pick(f->Build(), "form/vless/flow", "xtls-rprx-vision");
  Pick(f->Build(), "form/vless/flow", "none");
  EXPECT_EQ(ProtocolOf<kivo::proxy::vless::VlessClientConfig>(*f->outboundHandler()).flow(), "");

  f->SetProtocol(ProxyProtocolLabel::trojan);
  Toggle(f->Build(), "form/trojan/vision", true);
  EXPECT_TRUE(ProtocolOf<kivo::proxy::trojan::TrojanClientConfig>(*f->outboundHandler()).vision());
  // The product name in the subtitle's closing parenthesis is not shown.
  EXPECT_EQ(FindToggle(f->Build(), "form/trojan/vision")->subtitle.find("RPRX"), std::string::npos);
}

TEST_F(FormTest, VlessFlowText) {
  for (const char* s : {"", "xtls-rprx-vision", "xtls-rprx-vision-udp443"}) {
    auto flow = VlessFlowFromString(s);
    ASSERT_TRUE(flow);
    EXPECT_EQ(VlessFlowToString(*flow), s);
  }
  auto bad = VlessFlowFromString("xtls-rprx-direct");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "Invalid VlessFlow: xtls-rprx-direct");
  // A stored unknown flow shows no entry and stays until the user picks one.
  ob::OutboundHandlerConfig c = Vmess();
  kivo::proxy::vless::VlessClientConfig v;
  v.set_id("u");
  v.set_flow("xtls-rprx-direct");
  c.mutable_protocol()->PackFrom(v);
  auto f = NewForm(&c);
  Items items = f->Build();
  const ChoiceItem* flow = FindChoice(items, "form/vless/flow");
  for (const auto& o : flow->options) EXPECT_NE(o.id, flow->selected);
  f->Validate();
  EXPECT_EQ(ProtocolOf<kivo::proxy::vless::VlessClientConfig>(*f->outboundHandler()).flow(),
            "xtls-rprx-direct");
}

TEST_F(FormTest, AnInvalidTextLeavesTheMessageAndACorrectedOneWrites) {
  ob::OutboundHandlerConfig c = Vmess();
  auto f = NewForm(&c);
  TypeText(f->Build(), "form/vmess/alter-id", "-1");
  EXPECT_FALSE(f->Validate());
  EXPECT_EQ(ProtocolOf<kivo::proxy::vmess::VmessClientConfig>(*f->outboundHandler()).alter_id(),
            0u);
  TypeText(f->Build(), "form/vmess/alter-id", "4");
  EXPECT_TRUE(f->Validate());
  EXPECT_EQ(ProtocolOf<kivo::proxy::vmess::VmessClientConfig>(*f->outboundHandler()).alter_id(),
            4u);
}

}  // namespace
}  // namespace corvane::outbound_handler_form
