// The chain editor's state, the edit rule of both node editors, and the extra link query check.

#include "ui/widgets/outbound_handler_form/chain_handler_form.h"

#include "kivo/proxy/trojan/trojan.pb.h"
#include "kivo/proxy/wireguard/wireguard.pb.h"
#include "ui/app/outbound/add_node_dialog.h"
#include "ui/app/outbound/edit_outbound_dialog.h"
#include "ui/app/subscription/share_link_query_extra.h"
#include "ui/runtime/fake_loop.h"
#include "ui/widgets/outbound_handler_form/form_test_util.h"

#include <gtest/gtest.h>

namespace corvane::outbound {

using outbound_handler_form::ChainGroup;
using outbound_handler_form::ChainHandlerForm;
using outbound_handler_form::ExpansionHandler;
namespace {

namespace ob = kivo::outbound;
namespace ohf = outbound_handler_form;

ob::OutboundHandlerConfig TrojanNode(const std::string& tag, const std::string& address) {
  ob::OutboundHandlerConfig c;
  c.set_tag(tag);
  c.set_address(address);
  c.set_port(443);
  kivo::proxy::trojan::TrojanClientConfig t;
  t.set_password("pw");
  c.mutable_protocol()->PackFrom(t);
  return c;
}

class ChainFormTest : public ::testing::Test {
 protected:
  std::unique_ptr<ChainHandlerForm> Form(const ob::ChainHandlerConfig* c = nullptr) {
    return std::make_unique<ChainHandlerForm>(
        c, std::vector<std::string>{"Group A", "Sub B"}, [this](size_t i) { return Load(this, i); },
        ohf::testing::En(), loop_);
  }
  static runtime::Task<quarl::Result<std::vector<ob::OutboundHandlerConfig>>> Load(
      ChainFormTest* self, size_t index) {
    self->loads_.push_back(index);
    // The first group answers last.
    std::chrono::milliseconds delay(10);
    if (index == 0) delay = std::chrono::milliseconds(20);
    co_await self->loop_.Sleep(delay);
    co_return std::vector<ob::OutboundHandlerConfig>{
        TrojanNode("n" + std::to_string(index), "h" + std::to_string(index))};
  }
  static std::vector<std::string> Tags(const ob::ChainHandlerConfig& c) {
    std::vector<std::string> out;
    for (const auto& h : c.handlers()) out.push_back(h.tag());
    return out;
  }
  runtime::FakeLoop loop_;
  std::vector<size_t> loads_;
};

TEST_F(ChainFormTest, GroupsLoadAtOnceAndRedrawWhenAllAreIn) {
  auto f = Form();
  int redraws = 0;
  f->SetOnChanged([&] { ++redraws; });
  f->Start();
  EXPECT_EQ(loads_, (std::vector<size_t>{0, 1}));
  loop_.Advance(std::chrono::milliseconds(10));
  EXPECT_EQ(redraws, 0);
  loop_.Advance(std::chrono::milliseconds(10));
  EXPECT_EQ(redraws, 1);
  EXPECT_EQ(f->groups()[1].nodes[0].tag(), "n1");
}

TEST_F(ChainFormTest, SaveRefusals) {
  ob::ChainHandlerConfig one;
  *one.add_handlers() = TrojanNode("a", "h");
  auto f = Form(&one);
  auto r = f->Save();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "At least two nodes are required");
  // A member added with "Add New Node" and never filled in.
  f->Insert(1, std::nullopt);
  r = f->Save();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("config is null"), std::string::npos);
}

TEST_F(ChainFormTest, EditsSurviveCollapsingAndRemovingKeepsTheOrder) {
  ob::ChainHandlerConfig c;
  for (const char* t : {"a", "b", "c"}) *c.add_handlers() = TrojanNode(t, "h");
  auto f = Form(&c);
  const int64_t first = f->members()[0]->key();
  const int64_t second = f->members()[1]->key();
  ASSERT_FALSE(f->Expand(second));
  ohf::Items items = f->members()[1]->form()->Build();
  ohf::testing::TypeText(items, "form/name", "b edited");
  ohf::testing::TypeText(items, "form/trojan/password", "new password");
  EXPECT_EQ(f->members()[1]->name(), "b edited");
  f->Collapse(second);
  EXPECT_FALSE(f->members()[1]->expanded());
  f->Remove(first);
  auto r = f->Save();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Tags(*r), (std::vector<std::string>{"b edited", "c"}));
  kivo::proxy::trojan::TrojanClientConfig t;
  ASSERT_TRUE(r->handlers(0).protocol().UnpackTo(&t));
  EXPECT_EQ(t.password(), "new password");
  EXPECT_EQ(f->members()[0]->subtitle(), "Trojan");
}

TEST_F(ChainFormTest, MovesFollowTheDropRule) {
  struct Case {
    size_t from, to;
    std::vector<std::string> order;
  } cases[] = {{2, 0, {"c", "a", "b"}},
               {0, 3, {"b", "c", "a"}},
               {0, 2, {"b", "a", "c"}},
               {1, 1, {"a", "b", "c"}}};
  for (const Case& k : cases) {
    ob::ChainHandlerConfig c;
    for (const char* t : {"a", "b", "c"}) *c.add_handlers() = TrojanNode(t, "h");
    auto f = Form(&c);
    f->Move(k.from, k.to);
    auto r = f->config();
    ASSERT_TRUE(r);
    EXPECT_EQ(Tags(*r), k.order) << k.from << " -> " << k.to;
  }
}

TEST_F(ChainFormTest, NameIsSavedAsTyped) {
  auto f = Form();
  f->nameText() = "  my chain ";
  f->Insert(0, TrojanNode("a", "h"));
  f->Insert(1, TrojanNode("b", "h"));
  auto r = f->Save();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->tag(), "  my chain ");
}

TEST_F(ChainFormTest, AnInvalidOpenMemberIsNull) {
  auto f = Form();
  f->Insert(0, TrojanNode("a", "h"));
  f->Insert(1, std::nullopt);
  ASSERT_FALSE(f->Expand(f->members()[1]->key()));
  auto r = f->Save();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("config is null"), std::string::npos);
}

// Both node editors keep latency and speed only while the address stays.
TEST(EditRule, KeepsLatencyAndSpeedOnlyForTheSameAddress) {
  database::OutboundHandler old;
  old.id = 42;
  old.selected = true;
  old.subId = 7;
  old.ping = 120;
  old.speed = 33.5;
  old.ok = 1;
  old.countryCode = "JP";
  old.serverIp = "203.0.113.1";
  old.pingTestTime = 99;
  *old.config.mutable_outbound() = TrojanNode("a", "h.example.com");
  for (const char* address : {"h.example.com", "other.example.com"}) {
    database::OutboundHandler row = EditedNodeRow(old, TrojanNode("renamed", address));
    const bool same = std::string(address) == "h.example.com";
    EXPECT_EQ(row.id, 42);
    EXPECT_TRUE(row.selected);
    EXPECT_EQ(row.subId, 7);
    EXPECT_EQ(row.ping, same ? 120 : 0) << address;
    EXPECT_EQ(row.speed, same ? 33.5 : 0) << address;
    EXPECT_EQ(row.ok, 0);
    EXPECT_EQ(row.countryCode, "");
    EXPECT_EQ(row.serverIp, "");
    EXPECT_EQ(row.pingTestTime, 0);
    EXPECT_FALSE(row.usableTesting);
    EXPECT_EQ(row.config.outbound().tag(), "renamed");
  }
}

// A WireGuard node has no address of its own; its first peer's endpoint decides, so moving the
// peer to another host drops the old results and another port or peer does not.
TEST(EditRule, WireguardFollowsTheFirstPeersEndpointHost) {
  auto node = [](std::vector<std::string> endpoints) {
    kivo::proxy::wireguard::DeviceConfig wg;
    for (auto& e : endpoints) wg.add_peers()->set_endpoint(e);
    ob::OutboundHandlerConfig o;
    o.set_tag("wg");
    o.mutable_protocol()->PackFrom(wg);
    return o;
  };
  database::OutboundHandler old;
  old.id = 3;
  old.ping = 80;
  old.speed = 12.5;
  *old.config.mutable_outbound() = node({"198.51.100.4:51820"});
  struct Case {
    std::vector<std::string> endpoints;
    bool kept;
  };
  const std::vector<Case> cases = {{{"198.51.100.4:51820"}, true},
                                   {{"198.51.100.4:51999", "192.0.2.9:1"}, true},
                                   {{"192.0.2.9:51820"}, false},
                                   {{"[2001:db8::1]:51820"}, false},
                                   {{}, false}};
  for (const Case& c : cases) {
    database::OutboundHandler row = EditedNodeRow(old, node(c.endpoints));
    EXPECT_EQ(row.ping, c.kept ? 80 : 0) << c.endpoints.size();
    EXPECT_EQ(row.speed, c.kept ? 12.5 : 0) << c.endpoints.size();
  }
}

TEST(EditedChainRowTest, KeepsIdAndSelectionAndClearsEveryResult) {
  database::OutboundHandler old;
  old.id = 42;
  old.selected = true;
  old.subId = 7;
  old.ping = 120;
  old.speed = 33.5;
  old.ok = 1;
  old.countryCode = "DE";
  old.serverIp = "192.0.2.1";
  old.pingTestTime = 77;
  old.speedTestTime = 78;
  old.support6 = 1;
  kivo::outbound::ChainHandlerConfig chain;
  chain.set_tag("via two");
  *chain.add_handlers() = kivo::outbound::OutboundHandlerConfig();
  *chain.add_handlers() = kivo::outbound::OutboundHandlerConfig();
  *old.config.mutable_chain() = chain;
  chain.set_tag("renamed ");
  database::OutboundHandler row = EditedChainRow(old, chain);
  EXPECT_EQ(row.id, 42);
  EXPECT_TRUE(row.selected);
  EXPECT_FALSE(row.subId.has_value());
  EXPECT_EQ(row.ping, 0);
  EXPECT_EQ(row.speed, 0);
  EXPECT_EQ(row.ok, 0);
  EXPECT_EQ(row.countryCode, "");
  EXPECT_EQ(row.serverIp, "");
  EXPECT_EQ(row.pingTestTime + row.speedTestTime + row.support6, 0);
  ASSERT_TRUE(row.config.has_chain());
  EXPECT_EQ(row.config.chain().tag(), "renamed ");
  EXPECT_EQ(row.config.chain().handlers_size(), 2);
}

TEST(ExtraLinkQuery, Table) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {{"", true},
               {"?tx=10&foo=1", true},
               {"tx=10&foo=1&sig=a1b2", true},
               {"a=%zz", false},
               {"a=%2F", true},
               {"a=%2", false},
               {"{\"a\":1}", true},
               {"{\"a\":", false},
               {"[1]", true},
               // A raw blank in a query string reads as itself.
               {"a b", true}};
  // The add dialog's Subscription tab is the one subscription form, with its one rule.
  for (const auto& c : cases) {
    EXPECT_EQ(subscription::isValidShareLinkQueryExtra(c.text), c.valid) << c.text;
  }
}

}  // namespace
}  // namespace corvane::outbound
