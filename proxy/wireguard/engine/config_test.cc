/*
 * Checks the text parser, IP prefixes, the routing table and the packet length reader on fixed
 * inputs. The parser and prefix tests walk tables that pair a text with the exact result or error
 * message, while the routing test builds one table in steps, so its last lookup depends on the
 * inserts before it. The tests share nothing but the constant keys below.
 */
#include "proxy/wireguard/engine/config.h"

#include <gtest/gtest.h>

#include "proxy/wireguard/engine/routing.h"

namespace quarl::wireguard::engine {
namespace {

// One hex digit repeated 64 times decodes to 32 equal bytes, here 0xaa, so checking a single byte
// is enough to recognise the key.
const std::string kA(64, 'a');
const std::string kB(64, 'b');
// Bytes count up from 0x01 to 0x20, so a decoder that swapped digits or reversed the key would
// show in the first byte.
const std::string kC = "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20";

TEST(ParseConfig, WholeConfiguration) {
  auto cfg = ParseConfig("private_key=" + kA + "\npublic_key=" + kB + "\npreshared_key=" + kC +
                         "\nendpoint=[fd00::1]:51820\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\n"
                         "persistent_keepalive_interval=25\npublic_key=" +
                         kC + "\nendpoint=wg.example:1\n");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  ASSERT_TRUE(cfg->private_key);
  EXPECT_EQ((*cfg->private_key)[0], 0xaa);
  ASSERT_EQ(cfg->peers.size(), 2u);
  EXPECT_EQ(cfg->peers[0].public_key[31], 0xbb);
  EXPECT_EQ(cfg->peers[0].preshared_key[0], 0x01);
  EXPECT_EQ(cfg->peers[0].endpoint, "[fd00::1]:51820");
  ASSERT_EQ(cfg->peers[0].allowed_ips.size(), 2u);
  EXPECT_EQ(cfg->peers[0].allowed_ips[1].String(), "::/0");
  EXPECT_EQ(cfg->peers[0].persistent_keepalive, 25u);
  // The first peer's preshared key must not carry over: a peer without that line keeps all zeros.
  EXPECT_EQ(cfg->peers[1].preshared_key, Key{});
  EXPECT_EQ(cfg->peers[1].endpoint, "wg.example:1");
}

TEST(ParseConfig, ErrorsNameTheLine) {
  // Several values sit just past a limit: port 65536, prefix length 33, interval -1. The last case
  // drops one digit and appends an x, keeping 64 characters, so it is the digit check that refuses
  // it and not the length.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"private_key=" + kA + "\nlisten_port=51820\n",
       "wireguard configuration line 2 \"listen_port=51820\": unknown key"},
      {"private_key=abc\n",
       "wireguard configuration line 1 \"private_key=***\": a key is 64 "
       "hexadecimal digits"},
      {"private_key=" + kA + "\nendpoint=1.2.3.4:5\n",
       "wireguard configuration line 2 \"endpoint=1.2.3.4:5\": a peer's key before any public_key"},
      {"public_key=" + kB + "\npreshared_key=" + std::string(44, 'A') + "\n",
       "wireguard configuration line 2 \"preshared_key=***\": a key is 64 hexadecimal digits"},
      {"public_key=" + kB + "\n\nendpoint=1.2.3.4\n",
       "wireguard configuration line 3 \"endpoint=1.2.3.4\": endpoint is host:port"},
      {"public_key=" + kB + "\nendpoint=1.2.3.4:65536\n",
       "wireguard configuration line 2 \"endpoint=1.2.3.4:65536\": endpoint is host:port"},
      {"public_key=" + kB + "\nallowed_ip=10.0.0.0/33\n",
       "wireguard configuration line 2 \"allowed_ip=10.0.0.0/33\": not an IP prefix"},
      {"public_key=" + kB + "\nallowed_ip=host/8\n",
       "wireguard configuration line 2 \"allowed_ip=host/8\": not an IP prefix"},
      {"public_key=" + kB + "\npersistent_keepalive_interval=-1\n",
       "wireguard configuration line 2 \"persistent_keepalive_interval=-1\": "
       "persistent_keepalive_interval is 0 to 65535 seconds"},
      {"garbage\n", "wireguard configuration line 1 \"garbage\": not a key=value line"},
      {"public_key=" + kB.substr(1) + "x\n",
       "wireguard configuration line 1 \"public_key=" + kB.substr(1) +
           "x\": a key is 64 hexadecimal digits"},
  };
  for (const auto& c : cases) {
    auto cfg = ParseConfig(c.text);
    ASSERT_FALSE(cfg) << c.text;
    EXPECT_EQ(cfg.error().Message(), c.error);
  }
}

// Host bits are cleared inside a byte too: with /9, the second byte 255 keeps its top bit alone
// and becomes 128.
TEST(Prefix, Parse) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"10.1.2.3/8", "10.0.0.0/8"},
      {"10.1.2.3", "10.1.2.3/32"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"fd00::1/64", "fd00::/64"},
      {"::1", "::1/128"},
      {"10.0.0.0/", nullptr},
      {"10.0.0.0/x", nullptr},
      {"fd00::/129", nullptr},
      {"", nullptr},
      {"10.255.255.255/9", "10.128.0.0/9"},
  };
  for (const auto& c : cases) {
    auto p = Prefix::Parse(c.text);
    if (!c.want) {
      EXPECT_FALSE(p) << c.text;
    } else {
      ASSERT_TRUE(p) << c.text;
      EXPECT_EQ(p->String(), c.want);
    }
  }
}

TEST(AllowedIps, LongestPrefixForBothFamilies) {
  AllowedIps r;
  r.Insert(*Prefix::Parse("0.0.0.0/0"), 0);
  r.Insert(*Prefix::Parse("10.0.0.0/8"), 1);
  r.Insert(*Prefix::Parse("10.1.0.0/16"), 2);
  r.Insert(*Prefix::Parse("fd00::/8"), 1);
  r.Insert(*Prefix::Parse("fd00:1::/32"), 2);
  struct Case {
    std::vector<uint8_t> ip;
    std::optional<size_t> peer;
  } cases[] = {
      {{8, 8, 8, 8}, 0},
      {{10, 2, 0, 1}, 1},
      {{10, 1, 255, 255}, 2},
      {{0xfd, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 1},
      {{0xfd, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 2},
      {{0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(r.Lookup(c.ip.data(), c.ip.size() == 16), c.peer)
        << int(c.ip[0]) << "." << int(c.ip[1]);
  }
  // A prefix given again moves to the later peer.
  r.Insert(*Prefix::Parse("10.0.0.0/8"), 3);
  uint8_t ip[] = {10, 2, 0, 1};
  EXPECT_EQ(r.Lookup(ip, false), 3u);
}

// 0x45 means IPv4 with a 20-byte header, and byte 3 is the low byte of the total length. In a
// 32-byte buffer 28 fits and leaves 4 bytes of padding, 40 claims more than is there, and 10 is
// shorter than the header itself.
TEST(PacketLength, HeadersDecide) {
  std::vector<uint8_t> v4(32, 0);
  v4[0] = 0x45;
  v4[3] = 28;
  EXPECT_EQ(PacketLength(v4), 28u);
  v4[3] = 40;
  EXPECT_FALSE(PacketLength(v4));
  v4[3] = 10;
  EXPECT_FALSE(PacketLength(v4));
  // IPv6 states its payload without the fixed 40-byte header, so a payload of 8 gives 48.
  std::vector<uint8_t> v6(48, 0);
  v6[0] = 0x60;
  v6[5] = 8;
  EXPECT_EQ(PacketLength(v6), 48u);
  v6[0] = 0x50;
  EXPECT_FALSE(PacketLength(v6));
  EXPECT_FALSE(PacketLength({}));
}

}  // namespace
}  // namespace quarl::wireguard::engine
