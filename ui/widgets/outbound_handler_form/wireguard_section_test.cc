// The WireGuard section headless: its rules with the texts the user sees, what it writes into the
// device, the peer cards, and a stored device with three peers saved untouched and edited.

#include "ui/widgets/outbound_handler_form/wireguard_section.h"

#include "kivo/proxy/wireguard/wireguard.pb.h"
#include "ui/runtime/fake_loop.h"
#include "ui/widgets/outbound_handler_form/form_test_util.h"
#include "ui/widgets/outbound_handler_form/outbound_handler_form.h"

#include <gtest/gtest.h>

namespace corvane::outbound_handler_form {
namespace {

using namespace testing;  // NOLINT: the form drivers
namespace wg = kivo::proxy::wireguard;
namespace ob = kivo::outbound;

// The peers differ in their optional parts, and tests lean on that: only peer 1 has a pre-shared
// key, only peer 2 lacks a keepalive, and only peer 0 has two allowed addresses. The index added
// to each public key keeps them apart.
wg::DeviceConfig ThreePeers() {
  wg::DeviceConfig d;
  d.set_secret_key("yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=");
  d.add_endpoint("10.0.0.2/32");
  d.add_endpoint("fd00::2/128");
  d.set_mtu(1380);
  d.set_num_workers(2);
  // The explicit length gives three bytes whatever their values; without it a zero byte would end
  // the string.
  d.set_reserved(std::string("\x01\x02\x03", 3));
  d.set_no_kernel_tun(true);
  for (int i = 0; i < 3; ++i) {
    wg::PeerConfig* p = d.add_peers();
    p->set_public_key("xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=" + std::to_string(i));
    if (i == 1) p->set_pre_shared_key("FpCyhws9cxwWoV4xELtfJvjJN+zQVRPISllRWgeopVE=");
    p->set_endpoint("127.0.0." + std::to_string(i + 1) + ":51820");
    if (i != 2) p->set_keep_alive(25);
    p->add_allowed_ips("0.0.0.0/0");
    if (i == 0) p->add_allowed_ips("::/0");
  }
  return d;
}

class WireguardTest : public ::testing::Test {
 protected:
  // The context takes the loop, the fake port and a callback that counts in `changes_`. It's
  // declared after all three, since members are initialized in declaration order.
  WireguardTest() : ctx_{En(), loop_, &api_, [this] { ++changes_; }, nullptr} {}
  runtime::FakeLoop loop_;
  FakeCertificatePort api_;
  int changes_ = 0;
  FormContext ctx_;
};

// Each case gets its own device and section, so an error or a write from one can't affect the
// next. The device starts out valid, and only the tested text departs from it.
TEST_F(WireguardTest, FieldRulesTable) {
  struct Case {
    std::string path, text;
    std::optional<std::string> error;
  };
  // The MTU is tried on both sides of its limits: 575 and 65536 fail, 576 and 65535 pass. Among
  // the reserved bytes, "1,,3" and "-1,2,3" have three parts and so fail on range, while "1,2"
  // fails on count.
  const std::vector<Case> cases = {
      {"form/wireguard/private-key", "  ", "Field Required"},
      {"form/wireguard/private-key", "k", std::nullopt},
      {"form/wireguard/interface-addresses", "\r\n \n", "Field Required"},
      {"form/wireguard/mtu", "575", "Invalid MTU"},
      {"form/wireguard/mtu", "576", std::nullopt},
      {"form/wireguard/mtu", "65535", std::nullopt},
      {"form/wireguard/mtu", "65536", "Invalid MTU"},
      {"form/wireguard/mtu", "abc", "Invalid MTU"},
      {"form/wireguard/mtu", "", std::nullopt},
      {"form/wireguard/workers", "0", "Invalid"},
      {"form/wireguard/workers", "x", "Invalid"},
      {"form/wireguard/workers", "99999999999", "Invalid"},
      {"form/wireguard/workers", "4", std::nullopt},
      {"form/wireguard/reserved", "1,2", "Need exactly three comma-separated bytes"},
      {"form/wireguard/reserved", "1,2,3,4", "Need exactly three comma-separated bytes"},
      {"form/wireguard/reserved", "1,2,256", "Each value must be 0–255"},
      {"form/wireguard/reserved", "1,,3", "Each value must be 0–255"},
      {"form/wireguard/reserved", "-1,2,3", "Each value must be 0–255"},
      {"form/wireguard/reserved", "0,0,0", std::nullopt},
      {"form/wireguard/reserved", "   ", std::nullopt},
      {"form/wireguard/peer/0/public-key", " ", "Field Required"},
      {"form/wireguard/peer/0/endpoint", "", "Field Required"},
      {"form/wireguard/peer/0/allowed-ips", ",\n", "Field Required"},
  };
  for (const Case& c : cases) {
    wg::DeviceConfig d = ThreePeers();
    WireguardSection s(d, ctx_);
    Items items = s.Build();
    TypeText(items, c.path, c.text);
    // The overall result is ignored, as many cases are meant to fail; the comparison below reads
    // the one field's error.
    ValidateItems(items);
    EXPECT_EQ(ErrorOf(items, c.path), c.error) << c.path << " = \"" << c.text << '"';
  }
}

TEST_F(WireguardTest, WhatTheFieldsWrite) {
  wg::DeviceConfig d;
  WireguardSection s(d, ctx_);
  ASSERT_EQ(d.peers_size(), 1) << "a new device starts with one peer";
  Items items = s.Build();
  TypeText(items, "form/wireguard/private-key", "  key  ");
  // The CRLF line ends, the blank line and the spaces all have to vanish, leaving two addresses.
  TypeText(items, "form/wireguard/interface-addresses", "10.0.0.2/32\r\n\r\n  fd00::2/128 \n");
  TypeText(items, "form/wireguard/mtu", "1280");
  TypeText(items, "form/wireguard/reserved", "1, 2, 3");
  Toggle(items, "form/wireguard/no-kernel-tun", true);
  TypeText(items, "form/wireguard/peer/0/public-key", " pub ");
  TypeText(items, "form/wireguard/peer/0/pre-shared-key", "");
  TypeText(items, "form/wireguard/peer/0/endpoint", " 127.0.0.1:51820 ");
  // Zero lies below the accepted 1, so the keepalive is cleared; the field has no check and
  // reports no error.
  TypeText(items, "form/wireguard/peer/0/keepalive", "0");
  TypeText(items, "form/wireguard/peer/0/allowed-ips", "0.0.0.0/0, ::/0,\n");
  ASSERT_TRUE(ValidateItems(items));
  EXPECT_EQ(d.secret_key(), "key");
  EXPECT_EQ(std::vector<std::string>(d.endpoint().begin(), d.endpoint().end()),
            (std::vector<std::string>{"10.0.0.2/32", "fd00::2/128"}));
  EXPECT_EQ(d.mtu(), 1280);
  EXPECT_EQ(d.num_workers(), 0);
  EXPECT_EQ(d.reserved(), std::string("\x01\x02\x03", 3));
  EXPECT_TRUE(d.no_kernel_tun());
  const wg::PeerConfig& p = d.peers(0);
  EXPECT_EQ(p.public_key(), "pub");
  EXPECT_EQ(p.pre_shared_key(), "");
  EXPECT_EQ(p.endpoint(), "127.0.0.1:51820");
  EXPECT_EQ(p.keep_alive(), 0u);
  EXPECT_EQ(std::vector<std::string>(p.allowed_ips().begin(), p.allowed_ips().end()),
            (std::vector<std::string>{"0.0.0.0/0", "::/0"}));

  // Emptied fields clear what they wrote.
  items = s.Build();
  TypeText(items, "form/wireguard/mtu", "");
  TypeText(items, "form/wireguard/reserved", "");
  // This exceeds the largest uint32, 4294967295, so the card clears the value and validation still
  // passes.
  TypeText(items, "form/wireguard/peer/0/keepalive", "99999999999");
  ASSERT_TRUE(ValidateItems(items));
  EXPECT_EQ(d.mtu(), 0);
  EXPECT_EQ(d.reserved(), "");
  EXPECT_EQ(d.peers(0).keep_alive(), 0u) << "too large for the field: cleared";
}

TEST_F(WireguardTest, AFailedAddressListLeavesTheDeviceWithoutAddresses) {
  wg::DeviceConfig d = ThreePeers();
  WireguardSection s(d, ctx_);
  Items items = s.Build();
  // No entries are left after trimming, so the check clears the stored list and then reports the
  // error.
  TypeText(items, "form/wireguard/interface-addresses", " \n");
  EXPECT_FALSE(ValidateItems(items));
  EXPECT_EQ(d.endpoint_size(), 0);
  // Typed back as it was, the list is written again.
  TypeText(items, "form/wireguard/interface-addresses", "10.0.0.2/32\nfd00::2/128");
  // The text equals what the section started with, so it's the emptied list that makes the check
  // write.
  EXPECT_TRUE(ValidateItems(items));
  EXPECT_EQ(d.endpoint_size(), 2);
}

// Follows cards and peers through adding and removing. Items are built again after a press, since
// the paths and the remove buttons depend on the number of peers.
TEST_F(WireguardTest, PeerCards) {
  wg::DeviceConfig d;
  WireguardSection s(d, ctx_);
  Items items = s.Build();
  EXPECT_EQ(FindAction(items, "form/wireguard/peer/0/remove"), nullptr);
  Press(items, "form/wireguard/add-peer");
  EXPECT_EQ(changes_, 1);
  items = s.Build();
  ASSERT_EQ(d.peers_size(), 2);
  EXPECT_NE(FindAction(items, "form/wireguard/peer/0/remove"), nullptr);
  EXPECT_NE(FindAction(items, "form/wireguard/peer/1/remove"), nullptr);
  Press(items, "form/wireguard/add-peer");
  items = s.Build();
  TypeText(items, "form/wireguard/peer/1/public-key", "second");
  TypeText(items, "form/wireguard/peer/2/public-key", "third");
  // Fails overall because the blank peer 0 lacks its required texts, but the keys of the other two
  // are still copied: each card writes from its own checks.
  ValidateItems(items);
  // Removing the first shifts the rest: "second" moves from position 1 to 0 and "third" from 2 to
  // 1, in the message and the cards alike.
  Press(items, "form/wireguard/peer/0/remove");
  items = s.Build();
  ASSERT_EQ(d.peers_size(), 2);
  EXPECT_EQ(d.peers(0).public_key(), "second");
  EXPECT_EQ(FindText(items, "form/wireguard/peer/0/public-key")->state->text, "second");
  EXPECT_EQ(FindText(items, "form/wireguard/peer/1/public-key")->state->text, "third");
  Press(items, "form/wireguard/peer/1/remove");
  items = s.Build();
  EXPECT_EQ(d.peers_size(), 1);
  EXPECT_EQ(FindAction(items, "form/wireguard/peer/0/remove"), nullptr);
  // Called directly, since there's no button left to press; the guard in `RemovePeer` has to
  // refuse by itself.
  s.RemovePeer(0);
  EXPECT_EQ(d.peers_size(), 1) << "the last peer stays";
}

TEST_F(WireguardTest, StoredDeviceShowsZerosAsEmpty) {
  wg::DeviceConfig d = ThreePeers();
  d.set_mtu(0);
  d.set_num_workers(0);
  WireguardSection s(d, ctx_);
  Items items = s.Build();
  EXPECT_EQ(FindText(items, "form/wireguard/mtu")->state->text, "");
  EXPECT_EQ(FindText(items, "form/wireguard/workers")->state->text, "");
  EXPECT_EQ(FindText(items, "form/wireguard/reserved")->state->text, "1,2,3");
  EXPECT_EQ(FindText(items, "form/wireguard/interface-addresses")->state->text,
            "10.0.0.2/32\nfd00::2/128");
  EXPECT_EQ(FindText(items, "form/wireguard/peer/0/allowed-ips")->state->text, "0.0.0.0/0\n::/0");
  // No keepalive was stored for this peer, and the zero it reads as shows as blank.
  EXPECT_EQ(FindText(items, "form/wireguard/peer/2/keepalive")->state->text, "");
}

// The whole node: a stored device with three peers and fields of a newer release saved untouched
// comes back byte for byte; an edit of one peer changes that peer only.
TEST_F(WireguardTest, ThreePeerNodeRoundTrip) {
  ob::OutboundHandlerConfig stored;
  stored.set_tag("wg");
  wg::DeviceConfig d = ThreePeers();
  // Held as an unknown field, which protobuf keeps through parsing and writes out again; a peer
  // rebuilt from its five known texts would lose it.
  d.mutable_peers(1)->GetReflection()->MutableUnknownFields(d.mutable_peers(1))->AddVarint(77, 1);
  stored.mutable_protocol()->PackFrom(d);
  auto form = OutboundHandlerForm::Make(&stored, En(), loop_, &api_);
  ASSERT_TRUE(form);
  Items items = (*form)->Build();
  ASSERT_TRUE(ValidateItems(items));
  // Validation ran on unchanged texts, so nothing may have been written; comparing bytes also
  // catches a lost unknown field.
  EXPECT_EQ((*form)->outboundHandler()->SerializeAsString(), stored.SerializeAsString());

  TypeText(items, "form/wireguard/peer/2/keepalive", "15");
  ASSERT_TRUE(ValidateItems(items));
  // The expected node comes from the original device with one value changed, so a write to another
  // peer would show as a difference. The copy carries the unknown field along.
  wg::DeviceConfig want = d;
  want.mutable_peers(2)->set_keep_alive(15);
  ob::OutboundHandlerConfig want_node = stored;
  want_node.mutable_protocol()->PackFrom(want);
  EXPECT_EQ((*form)->outboundHandler()->SerializeAsString(), want_node.SerializeAsString());
}

}  // namespace
}  // namespace corvane::outbound_handler_form
