// The transport chooser and its sections headless: what each section shows of a stored message,
// its validation cases, and the message it hands back.

#include "ui/widgets/outbound_handler_form/transport_sections.h"

#include "kivo/transport/headers/http/http.pb.h"
#include "kivo/transport/headers/noop/noop.pb.h"
#include "kivo/transport/headers/srtp/srtp.pb.h"
#include "kivo/transport/headers/wechat/wechat.pb.h"
#include "kivo/transport/headers/wireguard/wireguard.pb.h"
#include "ui/runtime/fake_loop.h"
#include "ui/widgets/outbound_handler_form/form_test_util.h"

#include <gtest/gtest.h>

namespace corvane::outbound_handler_form {
namespace {

using namespace testing;  // NOLINT: the form drivers
namespace tp = kivo::transport::protocols;
namespace th = kivo::transport::headers;
using kivo::transport::TransportConfig;

class TransportTest : public ::testing::Test {
 protected:
  TransportTest() : ctx_{En(), loop_, &api_, [this] { ++changes_; }, nullptr} {}
  std::unique_ptr<TransportChooser> Chooser(const TransportConfig* stored) {
    return std::make_unique<TransportChooser>(stored, false, ctx_);
  }
  runtime::FakeLoop loop_;
  FakeCertificatePort api_;
  int changes_ = 0;
  FormContext ctx_;
};

TEST_F(TransportTest, NoStoredTransportGivesAnEmptyOne) {
  auto t = Chooser(nullptr);
  Items items = t->Build();
  EXPECT_EQ(FindChoice(items, "form/transport/protocol")->selected, "none");
  EXPECT_EQ(FindChoice(items, "form/transport/security")->selected, "none");
  EXPECT_EQ(t->transportConfig().ByteSizeLong(), 0u);
  std::vector<std::string> labels;
  for (const auto& o : FindChoice(items, "form/transport/protocol")->options) {
    labels.push_back(o.label);
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"TCP", "KCP", "WebSocket", "gRPC", "HTTPUpgrade",
                                              "SplitHTTP", ""}));
}

TEST_F(TransportTest, WebsocketWithTlsComesBackWithBothOnly) {
  TransportConfig stored;
  stored.mutable_websocket()->set_path("/ws");
  stored.mutable_tls()->set_server_name("s.example.com");
  stored.mutable_socket()->set_mark(7);
  auto t = Chooser(&stored);
  Items items = t->Build();
  EXPECT_EQ(FindText(items, "form/transport/ws/path")->state->text, "/ws");
  EXPECT_EQ(FindText(items, "form/transport/tls/server-name")->state->text, "s.example.com");
  TransportConfig r = t->transportConfig();
  EXPECT_TRUE(r.has_websocket());
  EXPECT_TRUE(r.has_tls());
  EXPECT_EQ(r.SerializeAsString(), stored.SerializeAsString());
}

TEST_F(TransportTest, SecuritySwitchKeepsWhatWasTypedInEither) {
  auto t = Chooser(nullptr);
  t->SetSecurity("tls");
  Items items = t->Build();
  TypeText(items, "form/transport/tls/server-name", "a.example.com");
  t->SetSecurity("reality");
  t->SetSecurity("tls");
  items = t->Build();
  EXPECT_EQ(FindText(items, "form/transport/tls/server-name")->state->text, "a.example.com");
  ValidateItems(items);
  EXPECT_EQ(t->transportConfig().tls().server_name(), "a.example.com");
  t->SetSecurity("");
  TransportConfig r = t->transportConfig();
  EXPECT_FALSE(r.has_tls());
  EXPECT_FALSE(r.has_reality());
}

TEST_F(TransportTest, ASectionShownAgainStartsFromTheStoredMessage) {
  TransportConfig stored;
  stored.mutable_websocket()->set_path("/stored");
  auto t = Chooser(&stored);
  TypeText(t->Build(), "form/transport/ws/path", "/typed");
  t->SetProtocol("grpc");
  t->SetProtocol("websocket");
  EXPECT_EQ(FindText(t->Build(), "form/transport/ws/path")->state->text, "/stored");
}

TEST_F(TransportTest, IntegerFieldsTable) {
  struct Case {
    std::string kind, path, text, error;
  };
  const std::vector<Case> cases = {
      {"kcp", "form/transport/kcp/mtu", "1350", ""},
      {"kcp", "form/transport/kcp/mtu", "0x10", ""},
      {"kcp", "form/transport/kcp/mtu", "", ""},
      {"kcp", "form/transport/kcp/mtu", "abc", "Not an integer"},
      {"kcp", "form/transport/kcp/tti", "9223372036854775808", "Not an integer"},
      {"kcp", "form/transport/kcp/uplink-capacity", "-1", "Out of range (0 to 4294967295)"},
      {"kcp", "form/transport/kcp/downlink-capacity", "4294967296",
       "Out of range (0 to 4294967295)"},
      {"websocket", "form/transport/ws/max-early-data", "2048", ""},
      {"websocket", "form/transport/ws/max-early-data", "x", "Not an integer"},
      {"websocket", "form/transport/ws/max-early-data", "2147483648",
       "Out of range (0 to 2147483647)"},
      {"grpc", "form/transport/grpc/idle-timeout", "x", "Invalid number"},
      {"grpc", "form/transport/grpc/idle-timeout", "-1", ""},
      {"grpc", "form/transport/grpc/initial-window-size", " +0x10 ", ""},
      {"httpupgrade", "form/transport/httpupgrade/max-early-data", "1.5", "Not an integer"},
  };
  for (const Case& c : cases) {
    auto t = Chooser(nullptr);
    t->SetProtocol(c.kind);
    Items items = t->Build();
    TypeText(items, c.path, c.text);
    ValidateItems(items);
    EXPECT_EQ(ErrorOf(items, c.path).value_or(""), c.error) << c.path << " = \"" << c.text << "\"";
  }
}

TEST_F(TransportTest, KcpWithOnlyMtuAndGrpcFields) {
  auto t = Chooser(nullptr);
  t->SetProtocol("kcp");
  Items items = t->Build();
  TypeText(items, "form/transport/kcp/mtu", "1350");
  ValidateItems(items);
  TransportConfig r = t->transportConfig();
  tp::kcp::KcpConfig want;
  want.set_mtu(1350);
  EXPECT_EQ(r.kcp().SerializeAsString(), want.SerializeAsString());

  t->SetProtocol("grpc");
  items = t->Build();
  TypeText(items, "form/transport/grpc/service-name", "svc");
  TypeText(items, "form/transport/grpc/idle-timeout", "0x20");
  Toggle(items, "form/transport/grpc/multi-mode", true);
  ValidateItems(items);
  r = t->transportConfig();
  EXPECT_EQ(r.grpc().service_name(), "svc");
  EXPECT_EQ(r.grpc().idle_timeout(), 32);
  EXPECT_TRUE(r.grpc().multi_mode());
}

TEST_F(TransportTest, WebsocketHeaderRowsAndEntry) {
  auto t = Chooser(nullptr);
  t->SetProtocol("websocket");
  Items items = t->Build();
  // The add button does nothing with both entry fields empty.
  Press(items, "form/transport/ws/header-add");
  items = t->Build();
  EXPECT_EQ(FindText(items, "form/transport/ws/header/0/key"), nullptr);
  TypeText(items, "form/transport/ws/new-header/key", "Host");
  TypeText(items, "form/transport/ws/new-header/value", "h");
  Press(items, "form/transport/ws/header-add");
  items = t->Build();
  EXPECT_EQ(FindText(items, "form/transport/ws/header/0/key")->state->text, "Host");
  EXPECT_EQ(FindText(items, "form/transport/ws/new-header/key")->state->text, "");
  // A key typed but not added comes along, the same on every read.
  TypeText(items, "form/transport/ws/new-header/key", "User-Agent");
  for (int read = 0; read < 2; ++read) {
    TransportConfig r = t->transportConfig();
    ASSERT_EQ(r.websocket().header_size(), 2);
    EXPECT_EQ(r.websocket().header(1).key(), "User-Agent");
    EXPECT_EQ(r.websocket().header(1).value(), "");
  }
  Press(items, "form/transport/ws/header/0/remove");
  EXPECT_EQ(t->transportConfig().websocket().header_size(), 1);
}

TEST_F(TransportTest, TcpHeaderTypes) {
  struct Case {
    std::string type;
    std::string note;
    std::string type_url;  // of the result's header, "" for none
  };
  const std::vector<Case> cases = {
      {"none", "", ""},
      {"wireguard", "WireGuard header - no configuration needed",
       "type.googleapis.com/kivo.transport.headers.wireguard.WireguardConfig"},
      {"wechat", "Video-call header - no configuration needed",
       "type.googleapis.com/kivo.transport.headers.wechat.VideoConfig"},
      {"tls", "TLS packet header - no configuration needed",
       "type.googleapis.com/kivo.transport.headers.tls.PacketConfig"},
      {"http", "", "type.googleapis.com/kivo.transport.headers.http.Config"},
      {"srtp", "", "type.googleapis.com/kivo.transport.headers.srtp.Config"},
      {"utp", "", "type.googleapis.com/kivo.transport.headers.utp.Config"},
  };
  for (const Case& c : cases) {
    auto t = Chooser(nullptr);
    t->SetProtocol("tcp");
    Pick(t->Build(), "form/transport/tcp/header-type", c.type);
    Items items = t->Build();
    bool found_note = c.note.empty();
    std::function<void(const Items&)> walk = [&](const Items& is) {
      for (const Item& i : is) {
        if (auto* n = std::get_if<NoteItem>(&i.v); n && n->text == c.note) found_note = true;
        if (auto* g = std::get_if<GroupItem>(&i.v)) walk(g->items);
      }
    };
    walk(items);
    EXPECT_TRUE(found_note) << c.type;
    ValidateItems(items);
    TransportConfig r = t->transportConfig();
    EXPECT_EQ(r.tcp().header_settings().type_url(), c.type_url) << c.type;
  }
}

TEST_F(TransportTest, StoredNoopHeaderShowsNoEntryAndStays) {
  TransportConfig stored;
  stored.mutable_tcp()->mutable_header_settings()->PackFrom(th::noop::Config());
  auto t = Chooser(&stored);
  Items items = t->Build();
  const ChoiceItem* type = FindChoice(items, "form/transport/tcp/header-type");
  for (const auto& o : type->options) EXPECT_NE(o.id, type->selected);
  EXPECT_EQ(t->transportConfig().SerializeAsString(), stored.SerializeAsString());
}

TEST_F(TransportTest, HttpDisguise) {
  auto t = Chooser(nullptr);
  t->SetProtocol("tcp");
  Pick(t->Build(), "form/transport/tcp/header-type", "http");
  Items items = t->Build();
  // One empty row, and no delete button while there is only one.
  EXPECT_NE(FindText(items, "form/transport/tcp/http/header/0/name"), nullptr);
  EXPECT_EQ(FindAction(items, "form/transport/tcp/http/header/0/remove"), nullptr);
  ValidateItems(items);
  th::http::Config h;
  ASSERT_TRUE(t->transportConfig().tcp().header_settings().UnpackTo(&h));
  EXPECT_TRUE(h.has_request());
  EXPECT_FALSE(h.request().has_version());
  EXPECT_EQ(h.request().uri_size(), 0);
  EXPECT_EQ(h.request().header_size(), 0);
  EXPECT_FALSE(h.has_response());

  Press(items, "form/transport/tcp/http/header-add");
  items = t->Build();
  TypeText(items, "form/transport/tcp/http/header/0/name", "Host");
  TypeText(items, "form/transport/tcp/http/header/1/value", "dropped: no name");
  TypeText(items, "form/transport/tcp/http/path", "/login.php");
  ValidateItems(items);
  ASSERT_TRUE(t->transportConfig().tcp().header_settings().UnpackTo(&h));
  ASSERT_EQ(h.request().header_size(), 1);
  EXPECT_EQ(h.request().header(0).name(), "Host");
  EXPECT_EQ(h.request().header(0).value_size(), 0);
  ASSERT_EQ(h.request().uri_size(), 1);
  EXPECT_EQ(h.request().uri(0), "/login.php");
}

TEST_F(TransportTest, SrtpFieldsAndChecks) {
  auto t = Chooser(nullptr);
  t->SetProtocol("tcp");
  Pick(t->Build(), "form/transport/tcp/header-type", "srtp");
  Items items = t->Build();
  TypeText(items, "form/transport/tcp/srtp/version", "abc");
  EXPECT_FALSE(ValidateItems(items));
  EXPECT_EQ(ErrorOf(items, "form/transport/tcp/srtp/version"), "Invalid number");
  TypeText(items, "form/transport/tcp/srtp/version", "-2");
  ValidateItems(items);
  EXPECT_EQ(ErrorOf(items, "form/transport/tcp/srtp/version"), "Out of range (0 to 4294967295)");
  TypeText(items, "form/transport/tcp/srtp/version", "");
  Toggle(items, "form/transport/tcp/srtp/marker", true);
  EXPECT_TRUE(ValidateItems(items));
  th::srtp::Config s;
  ASSERT_TRUE(t->transportConfig().tcp().header_settings().UnpackTo(&s));
  EXPECT_EQ(s.version(), 0u);
  EXPECT_TRUE(s.marker());
  EXPECT_FALSE(s.padding());
}

TEST_F(TransportTest, HeadersFormRenamesAndStoresOnValidate) {
  google::protobuf::Map<std::string, std::string> map;
  map["Host"] = "h";
  HeadersForm form("form/headers", map, ctx_);
  Items items = form.Build();
  TypeText(items, "form/headers/0/name", "Hosts");
  EXPECT_EQ(map.count("Host"), 0u);
  EXPECT_EQ(map.at("Hosts"), "h");
  // A value without key is not stored; a key is stored on validation, twice the same entry.
  TypeText(items, "form/headers/new/value", "v");
  ValidateItems(items);
  EXPECT_EQ(map.size(), 1u);
  TypeText(items, "form/headers/new/key", "X");
  ValidateItems(items);
  ValidateItems(items);
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at("X"), "v");
}

TEST_F(TransportTest, RangeEditorTable) {
  struct Case {
    std::string from, to, from_error, to_error;
    int32_t want_from, want_to;  // when both pass
  };
  const std::vector<Case> cases = {
      {"10", "5", "Must be less than 5", "Must be greater than 10", 0, 0},
      {"-1", "5", "Must be greater than 0", "", 0, 5},
      {"0", "0", "", "", 0, 0},
      {"5", "", "", "", 5, 0},
      {"x", "3", "Not an integer", "", 0, 3},
      {"0x10", "0x20", "", "", 16, 32},
      {"9223372036854775808", "1", "Not an integer", "", 0, 1},
  };
  for (const Case& c : cases) {
    tp::splithttp::RangeConfig range;
    RangeConfigCollect form("form/range", "Range", range, ctx_);
    Items items = form.Build();
    TypeText(items, "form/range/from", c.from);
    TypeText(items, "form/range/to", c.to);
    ValidateItems(items);
    EXPECT_EQ(ErrorOf(items, "form/range/from").value_or(""), c.from_error) << c.from;
    EXPECT_EQ(ErrorOf(items, "form/range/to").value_or(""), c.to_error) << c.to;
    EXPECT_EQ(range.from(), c.want_from) << c.from;
    EXPECT_EQ(range.to(), c.want_to) << c.to;
  }
}

}  // namespace
}  // namespace corvane::outbound_handler_form
