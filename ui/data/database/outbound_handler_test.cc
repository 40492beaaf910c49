/*
 * Exercises the node model on hand-built configurations: the derived texts, the copies, the JSON
 * form, and a write through a SQLite database. Outbound builds the protobuf message, and Node and
 * Chain wrap such messages into a node. The table tests loop over their cases and, where a check
 * needs it, print text that identifies the failing one. The order of checks matters around the
 * cached protocol, because calling displayProtocol changes what cachedProtocol and toJson report
 * afterwards.
 */
#include "ui/data/database/outbound_handler.h"

#include "kivo/proxy/hysteria/hysteria.pb.h"
#include "kivo/proxy/wireguard/wireguard.pb.h"
#include "ui/data/database/field_number_json.h"
#include "ui/data/database/testing.h"

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

namespace corvane::database {
namespace {

using kivo::outbound::HandlerConfig;
using kivo::outbound::OutboundHandlerConfig;
using Json = nlohmann::ordered_json;

// Selects which security block Outbound fills. The two blocks get different server names, so a
// test can tell which one was read; kNone leaves the transport untouched.
enum Security { kNone, kTls, kReality };

// Builds an outbound whose protocol has a type URL but no bytes. That is enough where only the
// label is read, and an empty payload still unpacks as a message with default values, so a
// WireGuard outbound made here has no peers.
OutboundHandlerConfig Outbound(const std::string& message, const std::string& address = "h",
                               Security security = kNone) {
  OutboundHandlerConfig o;
  o.set_tag("Home");
  o.set_address(address);
  o.mutable_protocol()->set_type_url("type.googleapis.com/" + message);
  if (security == kTls) o.mutable_transport()->mutable_tls()->set_server_name("tls.example");
  if (security == kReality) {
    o.mutable_transport()->mutable_reality()->set_server_name("reality.example");
  }
  return o;
}

// Wraps one outbound; the id, the test results and the other fields keep their defaults.
OutboundHandler Node(OutboundHandlerConfig o) {
  OutboundHandler h;
  *h.config.mutable_outbound() = std::move(o);
  return h;
}

// Setting the tag creates the chain even when elements is empty, so has_chain is true for the case
// of a chain without hops.
OutboundHandler Chain(std::vector<OutboundHandlerConfig> elements, const std::string& tag) {
  OutboundHandler h;
  h.config.mutable_chain()->set_tag(tag);
  for (auto& e : elements) *h.config.mutable_chain()->add_handlers() = std::move(e);
  return h;
}

// Bare message names; Outbound puts the type URL prefix in front of them.
constexpr const char* kVmess = "kivo.proxy.vmess.VmessClientConfig";
constexpr const char* kVless = "kivo.proxy.vless.VlessClientConfig";
constexpr const char* kWireGuard = "kivo.proxy.wireguard.DeviceConfig";

TEST(NodeModelTest, DisplayProtocolFollowsProtocolTransportAndSecurity) {
  struct Case {
    const char* name;
    OutboundHandler node;
    const char* want;
  };
  // Takes the outbound by value and returns the altered copy, so a case fits into one expression.
  // A bare mutable_websocket() is enough to make has_websocket true, though no field inside is
  // set.
  auto with = [](OutboundHandlerConfig o, auto set) {
    set(o.mutable_transport());
    return o;
  };
  using kivo::transport::TransportConfig;
  // The "tcp with reality" case sets a TCP transport explicitly and still expects no transport
  // label, the same as leaving the transport out.
  const std::vector<Case> cases = {
      {"raw tcp", Node(Outbound(kVmess)), "VMess"},
      {"websocket with tls",
       Node(with(Outbound(kVmess, "h", kTls), [](TransportConfig* t) { t->mutable_websocket(); })),
       "VMess/WS/TLS"},
      {"grpc",
       Node(with(Outbound("kivo.proxy.trojan.TrojanClientConfig"),
                 [](TransportConfig* t) { t->mutable_grpc(); })),
       "Trojan/GRPC"},
      {"tcp with reality",
       Node(with(Outbound(kVless, "h", kReality), [](TransportConfig* t) { t->mutable_tcp(); })),
       "VLESS/Reality"},
      {"xhttp with tls",
       Node(with(Outbound(kVless, "h", kTls), [](TransportConfig* t) { t->mutable_splithttp(); })),
       "VLESS/XHTTP/TLS"},
      {"httpupgrade",
       Node(with(Outbound("quarl.proxy.Shadowsocks2022ClientConfig"),
                 [](TransportConfig* t) { t->mutable_httpupgrade(); })),
       "Shadowsocks 2022/HTTPUPGRADE"},
      // The node page compares a WireGuard node's text with exactly this.
      {"wireguard", Node(Outbound(kWireGuard)), "WireGuard"},
      {"chain", Chain({Outbound(kVmess, "a", kTls), Outbound(kWireGuard, "b")}, "c"),
       "VMess/TLS→WireGuard"},
  };
  for (const Case& c : cases) {
    auto p = c.node.displayProtocol();
    // Stops the test before a failed result is dereferenced below.
    ASSERT_TRUE(p.has_value()) << c.name << ": " << p.error().Message();
    EXPECT_EQ(*p, c.want) << c.name;
  }
  // The URL has the usual prefix but names no known message, and the error has to quote it in
  // full.
  auto unknown = Node(Outbound("x.Y")).displayProtocol();
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Message(), "unknown protocol: type.googleapis.com/x.Y");
}

TEST(NodeModelTest, NamesAndAddresses) {
  OutboundHandlerConfig ranges = Outbound(kVmess);
  auto* r1 = ranges.add_ports();
  r1->set_from(443);
  r1->set_to(443);
  auto* r2 = ranges.add_ports();
  r2->set_from(1000);
  r2->set_to(1100);
  // Ranges and a single port are now both set. The expected "h:443,1000-1100" shows that the
  // ranges win over port 9, and that a range with equal ends prints as one number.
  ranges.set_port(9);
  OutboundHandlerConfig port = Outbound(kVmess);
  port.set_port(8443);
  // WireGuard keeps its endpoints in the peers; the node's own address and port stay empty.
  auto wireguard = [](std::vector<std::string> endpoints) {
    kivo::proxy::wireguard::DeviceConfig wg;
    for (auto& e : endpoints) wg.add_peers()->set_endpoint(e);
    OutboundHandlerConfig o = Outbound(kWireGuard, "");
    // PackFrom writes both the type URL and the bytes, so here the peers survive unpacking, unlike
    // in a bare Outbound.
    o.mutable_protocol()->PackFrom(wg);
    return o;
  };
  struct Case {
    OutboundHandler node;
    const char* name;
    const char* address;
    const char* display;
  };
  const std::vector<Case> cases = {
      {Node(ranges), "Home", "h", "h:443,1000-1100"},
      {Node(port), "Home", "h", "h:8443"},
      {Node(Outbound(kVmess)), "Home", "h", "h:"},
      // A chain's name is its own tag; its address is its first element's; every hop is shown.
      {Chain({Outbound(kVmess, "a"), Outbound(kVmess, "b"), Outbound(kVmess, "a")}, "Via"), "Via",
       "a", "a→b→a"},
      {Chain({}, "Empty"), "Empty", "", ""},
      {Node(wireguard({"198.51.100.4:51820", "203.0.113.9:51821"})), "Home", "198.51.100.4",
       "198.51.100.4:51820"},
      {Node(wireguard({"wg.example:443"})), "Home", "wg.example", "wg.example:443"},
      {Node(wireguard({"[2001:db8::1]:51820"})), "Home", "2001:db8::1", "[2001:db8::1]:51820"},
      {Node(wireguard({})), "Home", "", ":"},
      {Chain({Outbound(kVmess, "a"), wireguard({"198.51.100.4:51820"})}, "Via"), "Via", "a",
       "a→198.51.100.4"},
      {Chain({wireguard({"198.51.100.4:51820"}), Outbound(kVmess, "b")}, "Via"), "Via",
       "198.51.100.4", "198.51.100.4→b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.node.name(), c.name) << c.display;
    EXPECT_EQ(c.node.address(), c.address) << c.display;
    EXPECT_EQ(c.node.displayAddress(), c.display);
  }
}

TEST(NodeModelTest, ServerName) {
  kivo::proxy::hysteria::Hysteria2ClientConfig hy;
  // PackFrom below replaces the type URL built from "x". The transport keeps "tls.example", so
  // reading the transport's settings instead of the protocol's own would show up as a wrong name.
  OutboundHandlerConfig hysteria = Outbound("x", "h", kTls);
  hysteria.mutable_protocol()->PackFrom(hy);
  OutboundHandlerConfig old_name = hysteria;
  // The same bytes under another message name: UnpackTo compares the name with the expected
  // message, so the server name must fail rather than come back empty.
  old_name.mutable_protocol()->set_type_url(
      "type.googleapis.com/quarl.proxy.Hysteria2ClientConfig");
  struct Case {
    OutboundHandler node;
    const char* want;  // nullptr: fails
  };
  const std::vector<Case> cases = {
      // Hysteria 2 reads its own TLS settings, even empty, never the transport's.
      {Node(hysteria), ""},
      {Node(old_name), nullptr},
      {Node(Outbound(kVmess, "h", kTls)), "tls.example"},
      {Node(Outbound(kVless, "h", kReality)), "reality.example"},
      {Node(Outbound(kVmess)), ""},
      {Chain({Outbound(kVmess, "a", kTls), Outbound(kVless, "b", kReality)}, "c"), "tls.example"},
  };
  for (const Case& c : cases) {
    auto sni = c.node.sni();
    if (!c.want) {
      EXPECT_FALSE(sni.has_value());
      continue;
    }
    ASSERT_TRUE(sni.has_value()) << sni.error().Message();
    EXPECT_EQ(*sni, c.want);
  }
}

TEST(NodeModelTest, ConfigCopiesAndTheKeptProtocol) {
  OutboundHandler node = Node(Outbound(kVmess));
  // The numbers differ from each other, so a copy that mixed up two fields would be noticed below.
  node.id = 42;
  node.serverIp = "1.2.3.4";
  node.speedTestTime = 10;
  node.pingTestTime = 11;
  node.support6 = 1;
  node.support6TestTime = 12;
  node.subId = 3;
  node.updatedAt = DateTime{std::chrono::system_clock::time_point(std::chrono::seconds(5)), true};

  HandlerConfig config = node.toConfig();
  // The id replaces the tag only in the returned copy; name() still needs "Home" in the original.
  EXPECT_EQ(config.outbound().tag(), "42");
  EXPECT_EQ(node.config.outbound().tag(), "Home");

  // Computed once: a later change of the configuration does not change the kept text.
  EXPECT_EQ(node.displayProtocol().value(), "VMess");
  node.config.mutable_outbound()->mutable_protocol()->set_type_url(
      std::string("type.googleapis.com/") + kWireGuard);
  EXPECT_EQ(node.displayProtocol().value(), "VMess");

  // A copy keeps every field it is not given and computes its protocol again.
  OutboundHandler copy = node.copyWith({.ping = 80, .subId = std::nullopt});
  // Has to be checked before displayProtocol is called on the copy, since that call fills the
  // cache.
  EXPECT_FALSE(copy.cachedProtocol().has_value());
  EXPECT_EQ(copy.displayProtocol().value(), "WireGuard");
  EXPECT_EQ(copy.ping, 80);
  // The explicit nullopt counts as not given, so the 3 stays.
  EXPECT_EQ(copy.subId, 3);
  EXPECT_EQ(copy.serverIp, "1.2.3.4");
  EXPECT_EQ(copy.speedTestTime, 10);
  EXPECT_EQ(copy.pingTestTime, 11);
  EXPECT_EQ(copy.support6, 1);
  EXPECT_EQ(copy.support6TestTime, 12);
  EXPECT_EQ(copy.updatedAt, node.updatedAt);
  // The names differ: selectInMultipleSelect in the changes sets selectedInMultipleSelect in the
  // node.
  EXPECT_EQ(node.copyWith({.selectInMultipleSelect = true}).selectedInMultipleSelect, true);

  // Without a country the result is empty, not a path with an empty file name.
  EXPECT_EQ(node.countryIconAsset(), "");
  node.countryCode = "DE";
  EXPECT_EQ(node.countryIconAsset(), "assets/icons/flags/de.svg.vec");
}

TEST(NodeModelTest, JsonFormCarriesLargeIdsExactly) {
  testing::ZoneScope zone("UTC0");
  OutboundHandler node = Node(Outbound(kVmess));
  // Near 2^62 neighbouring doubles are 1024 apart, so a pass through a double would turn
  // 4611686018427387907 into 4611686018427387904.
  node.id = (int64_t{1} << 62) + 3;  // far above 2^53
  // The smallest positive integer a double cannot hold: 9007199254740993 would come back as
  // 9007199254740992.
  node.subId = (int64_t{1} << 53) + 1;
  node.serverIp = "1.2.3.4";
  node.ping = 70;  // test results stay on this device
  const std::string config_text = WriteFieldNumberJson(node.config);
  const Json j = node.toJson();
  // Comparing the whole text also checks the key order and that ping is left out.
  // Json(config_text).dump() quotes and escapes the configuration, because it is a string inside
  // the JSON.
  EXPECT_EQ(j.dump(),
            R"({"id":4611686018427387907,"countryCode":"","serverIp":"1.2.3.4","config":)" +
                Json(config_text).dump() +
                R"(,"protocol":null,"support6":0,"support6TestTime":0,)"
                R"("subId":9007199254740993,"updatedAt":null})");
  // Goes through text instead of passing j on, so the parsing of the large numbers is covered as
  // well.
  auto back = OutboundHandler::fromJson(Json::parse(j.dump()));
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->id, node.id);
  EXPECT_EQ(back->subId, node.subId);
  // The 70 was never written, so the reader leaves the default.
  EXPECT_EQ(back->ping, 0);
  EXPECT_FALSE(back->updatedAt.has_value());
  // Equal text after a second pass means that no written value was lost in reading.
  EXPECT_EQ(back->toJson().dump(), j.dump());

  // After the protocol was computed it travels too.
  ASSERT_TRUE(node.displayProtocol().has_value());
  EXPECT_EQ(node.toJson()["protocol"], "VMess");

  struct Case {
    std::string json;
    const char* error;  // nullptr: reads
  };
  // Starts with a comma so that it can follow the first key of a case. The configuration is
  // checked before the other keys, so without it those cases would fail on "config" and never
  // reach the key they test.
  const std::string cfg = ",\"config\":" + Json(config_text).dump();
  // 18446744073709551615 is 2^64 - 1, which fits uint64_t but not int64_t. The last case reads:
  // 2.9 and -1.5 lose their fractions, the integer 3 is taken as a double, and the null subId
  // stays unset.
  const std::vector<Case> cases = {
      {R"({"id":1})", "\"config\" is missing"},
      {R"({"config":{}})", "\"config\": expected a string"},
      {R"({"config":"{\"x\":1}"})", "\"config\""},
      {R"({"id":"1")" + cfg + "}", "\"id\": expected a number"},
      {R"({"selected":1)" + cfg + "}", "\"selected\": expected a boolean"},
      {R"({"updatedAt":5)" + cfg + "}", "\"updatedAt\""},
      {R"({"id":18446744073709551615)" + cfg + "}", "64-bit integer"},
      {R"({"id":2.9,"speed":3,"ok":-1.5,"subId":null,"updatedAt":"2026-01-02T03:04:05.000Z")" +
           cfg + "}",
       nullptr},
  };
  for (const Case& c : cases) {
    auto r = OutboundHandler::fromJson(Json::parse(c.json));
    // A single case reads successfully, so its expected values stand here and not in the table.
    if (!c.error) {
      ASSERT_TRUE(r.has_value()) << c.json << ": " << r.error().Message();
      EXPECT_EQ(r->id, 2);
      EXPECT_EQ(r->speed, 3.0);
      EXPECT_EQ(r->ok, -1);
      EXPECT_FALSE(r->subId.has_value());
      ASSERT_TRUE(r->updatedAt.has_value());
      EXPECT_TRUE(r->updatedAt->utc);
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.json;
    // Looks for a part of the message, so the text around it may change without breaking the case.
    EXPECT_NE(r.error().Message().find(c.error), std::string::npos)
        << c.json << ": " << r.error().Message();
  }
}

// A node read, copied and written back keeps what the copy was not given, and writes its server
// name from its configuration.
TEST(NodeModelTest, WrittenBackThroughItsCompanion) {
  // In POSIX notation "CST-8" is eight hours ahead of UTC, so the row is written and read in a
  // zone other than UTC.
  testing::ZoneScope zone("CST-8");
  runtime::FakeLoop loop;
  testing::TempDir dir;
  // Declared after the loop and the directory, so it is destroyed before both of them.
  AppDatabase db(loop, dir.File("quarl_database.sqlite"));
  // Inserts row 7 and reads it back on the same connection. The lambda declares no return type, so
  // its error return spells out Result<OutboundHandler> to match what map returns.
  auto setup = [](SQLite::Database& c) {
    OutboundHandlersCompanion first;
    first.id = 7;
    first.config = [] {
      HandlerConfig h;
      *h.mutable_outbound() = Outbound(kVmess, "h", kTls);
      return h;
    }();
    first.serverIp = std::string("9.9.9.9");
    first.speedTestTime = 100;
    first.support6 = 1;
    auto id = InsertCompanion(c, first);
    if (!id) return quarl::Result<OutboundHandler>(quarl::Err(id.error()));
    SQLite::Statement q(c, "SELECT * FROM outbound_handlers WHERE id = 7");
    // map reads the statement's current row, so the query must be stepped once before it.
    q.executeStep();
    return OutboundHandler::map(q);
  };
  auto node = testing::Await(loop, db.Run(setup));
  ASSERT_TRUE(node.has_value()) << node.error().Message();
  EXPECT_EQ(node->serverIp, "9.9.9.9");
  // The companion never set updatedAt, so this value was filled in on the way into the table.
  EXPECT_TRUE(node->updatedAt.has_value());

  OutboundHandler changed = node->copyWith({.countryCode = std::string("DE"), .ok = 1});
  auto companion = changed.toCompanion();
  ASSERT_TRUE(companion.has_value()) << companion.error().Message();
  // An absent value is left out of the update, so the 100 and the 1 stored by the setup must
  // survive it.
  EXPECT_FALSE(companion->speedTestTime.present());
  EXPECT_FALSE(companion->support6.present());
  // Present although the node has no subId: the update writes it as NULL instead of skipping the
  // column.
  EXPECT_TRUE(companion->subId.present());
  // Captures the companion by value, so the work handed to the database does not depend on the
  // local result.
  auto write = [c = *companion](SQLite::Database& conn) -> quarl::Result<std::string> {
    auto values = c.toColumns();
    if (!values) return quarl::Err(values.error());
    auto n = Update(conn, OutboundHandler::table(), *values, {{"id", int64_t{7}}});
    if (!n) return quarl::Err(n.error());
    // In SQLite, joining text with NULL gives NULL, so one blanked column would spoil the whole
    // line and fail the comparison.
    return conn
        .execAndGet(
            "SELECT country_code || '|' || ok || '|' || server_ip || '|' || sni || '|' "
            "|| speed_test_time || '|' || support6 FROM outbound_handlers")
        .getString();
  };
  auto stored = testing::Await(loop, db.Run(write));
  ASSERT_TRUE(stored.has_value()) << stored.error().Message();
  // "DE" and the first 1 come from the copy, the server IP was carried along, the server name was
  // derived by toCompanion, and the last two values were not part of the update.
  EXPECT_EQ(*stored, "DE|1|9.9.9.9|tls.example|100|1");
}

}  // namespace
}  // namespace corvane::database
