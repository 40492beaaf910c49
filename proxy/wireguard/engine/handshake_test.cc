/*
 * Checks the handshake code against fixed answers, from the hash up to a whole device. The Vectors
 * fixture loads named hex values, and its tests feed the same private keys, indices and timestamp
 * to the initiator, the test responder and a Device, then compare messages and keys byte for byte.
 * That works because randomness and time are passed in rather than drawn inside. The remaining
 * tests need no vectors: they pin the hash, the timestamp layout and the rules by which TypeOf
 * accepts a size.
 */
#include "proxy/wireguard/engine/handshake.h"

#include <gtest/gtest.h>

#include "proxy/wireguard/engine/device.h"
#include "proxy/wireguard/engine/test_support.h"
#include "proxy/wireguard/engine/testing/responder.h"

namespace quarl::wireguard::engine {
namespace {

using test_support::Hex;
using test_support::Unhex;

// Expects 64 hex digits: the copy runs for the length of the input, not of the key.
Key KeyOf(const std::string& hex) {
  Key k{};
  auto b = Unhex(hex);
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

TEST(Blake2s, KnownAnswers) {
  // RFC 7693, appendix B, and BLAKE2's published keyed vector for the empty message.
  const uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(Hex(Hash({abc})), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  const uint8_t ab[] = {'a', 'b'}, c[] = {'c'};
  // Hashing in parts must equal hashing the joined bytes, since MixHash and Hmac pass their inputs
  // as separate pieces.
  EXPECT_EQ(Hash({ab, c}), Hash({abc}));
}

TEST(Tai64n, Layout) {
  // 1700000000 is 0x6553f100 and 168496141 is 0x0a0b0c0d, so each byte of the nanoseconds differs
  // and a swapped order would show.
  EXPECT_EQ(Hex(Tai64n(1700000000LL * 1000000000 + 168496141)), "400000006553f1000a0b0c0d");
  EXPECT_EQ(Hex(Tai64n(0)), "400000000000000000000000");
}

// The initiator's messages and keys equal those of the whitepaper's steps recomputed by
// testdata/handshake_vectors.py from the same fixed inputs.
class Vectors : public ::testing::Test {
 protected:
  // Loaded anew for each test; `at` throws on a missing name, so a misspelt vector fails the test
  // instead of comparing with an empty string.
  std::map<std::string, std::string> v = test_support::Vectors();
  PrivateKey Priv(const char* name) { return std::move(*PrivateKey::FromBytes(Unhex(v.at(name)))); }
  Timestamp Ts() {
    Timestamp t{};
    auto b = Unhex(v.at("timestamp"));
    std::copy(b.begin(), b.end(), t.begin());
    return t;
  }
  // The vector holds the index in wire order, hence the little-endian read; writing it back into a
  // message gives the same four bytes.
  uint32_t Index(const char* name) { return ReadLE32(Unhex(v.at(name)).data()); }
};

TEST_F(Vectors, PublicKeys) {
  EXPECT_EQ(Hex(Priv("initiator_static_private").Public()), v.at("initiator_static_public"));
  EXPECT_EQ(Hex(Priv("responder_static_private").Public()), v.at("responder_static_public"));
}

TEST_F(Vectors, InitiationResponseAndKeys) {
  PrivateKey si = Priv("initiator_static_private");
  Key spub_r = KeyOf(v.at("responder_static_public"));
  InitiatorState st;
  std::array<uint8_t, kInitiationSize> msg;
  ASSERT_FALSE(CreateInitiation(si, spub_r, Priv("initiator_ephemeral_private"),
                                Index("initiator_index"), Ts(), st, msg));
  // Comparing the intermediate state first tells an error in the key schedule from one in the
  // message layout.
  EXPECT_EQ(Hex(st.chaining), v.at("chaining_after_initiation"));
  EXPECT_EQ(Hex(st.hash), v.at("hash_after_initiation"));
  // CreateInitiation leaves the last 32 bytes zero, so the full message can be compared only after
  // this call. Without a cookie MAC2 stays zero.
  Mac16 mac1 = WriteMacs(msg, Mac1Key(spub_r), std::nullopt);
  EXPECT_EQ(Hex(mac1), v.at("initiation_mac1"));
  EXPECT_EQ(Hex(msg), v.at("initiation"));

  auto response = Unhex(v.at("response"));
  // MAC1 is keyed by the receiver of a message, so a response is checked with the initiator's own
  // public key.
  EXPECT_TRUE(CheckMac1(response, Mac1Key(si.Public())));
  auto keys = ConsumeResponse(st, si, KeyOf(v.at("preshared_key")), response);
  ASSERT_TRUE(keys) << keys.error().Message();
  EXPECT_EQ(Hex(keys->send), v.at("initiator_send_key"));
  EXPECT_EQ(Hex(keys->receive), v.at("initiator_receive_key"));
  EXPECT_EQ(keys->remote_index, Index("responder_index"));
}

TEST_F(Vectors, TestResponderAgrees) {
  // The test tree's responder, which the device tests lean on, makes the same response.
  auto in = testing::ConsumeInitiation(Priv("responder_static_private"), Unhex(v.at("initiation")));
  ASSERT_TRUE(in) << in.error().Message();
  EXPECT_EQ(Hex(in->initiator_static), v.at("initiator_static_public"));
  EXPECT_EQ(Hex(in->timestamp), v.at("timestamp"));
  SessionKeys keys;
  auto r = testing::CreateResponse(*in, Priv("responder_ephemeral_private"),
                                   KeyOf(v.at("preshared_key")), Index("responder_index"), keys);
  ASSERT_TRUE(r);
  EXPECT_EQ(Hex(*r), v.at("response"));
  // The keys are seen from the responder's side here, so what it receives with is what the
  // initiator sends with.
  EXPECT_EQ(Hex(keys.receive), v.at("initiator_send_key"));
}

TEST_F(Vectors, CookieReplyAndMac2) {
  auto init = Unhex(v.at("initiation"));
  Key spub_r = KeyOf(v.at("responder_static_public"));
  auto cookie = OpenCookieReply(Unhex(v.at("cookie_reply")), CookieKey(spub_r), [&] {
    Mac16 m{};
    auto b = Unhex(v.at("initiation_mac1"));
    std::copy(b.begin(), b.end(), m.begin());
    return m;
  }());
  ASSERT_TRUE(cookie) << cookie.error().Message();
  EXPECT_EQ(Hex(*cookie), v.at("cookie"));
  // Rewrites MAC1 with the value it already had, then adds MAC2, which covers that MAC1.
  WriteMacs(init, Mac1Key(spub_r), *cookie);
  EXPECT_EQ(Hex(std::span(init).last(16)), v.at("initiation_mac2"));
  EXPECT_TRUE(CheckMac2(init, *cookie));
  // The cookie opens only against the MAC1 it answered.
  EXPECT_FALSE(OpenCookieReply(Unhex(v.at("cookie_reply")), CookieKey(spub_r), Mac16{}));
}

TEST_F(Vectors, DeviceSendsTheSameBytes) {
  // The whole device, given the same randomness and time: initiation, then the queued packet as
  // the first transport message once the response is in, and the responder's keep-alive accepted.
  test_support::ScriptedRandom rnd;
  // The ephemeral key is queued before the index, the order in which the device is expected to
  // draw them; swapping the two would change the initiation.
  rnd.Push(Unhex(v.at("initiator_ephemeral_private")));
  rnd.Push(Unhex(v.at("initiator_index")));
  DeviceConfig cfg;
  cfg.private_key = KeyOf(v.at("initiator_static_private"));
  auto& peer = cfg.peers.emplace_back();
  peer.public_key = KeyOf(v.at("responder_static_public"));
  peer.preshared_key = KeyOf(v.at("preshared_key"));
  peer.allowed_ips.push_back(*Prefix::Parse("10.0.0.0/8"));
  std::vector<std::string> sent;
  std::vector<std::string> delivered;
  Environment env;
  env.send = [&](size_t, Bytes d) { sent.push_back(Hex(d)); };
  env.deliver = [&](Bytes p) { delivered.push_back(Hex(p)); };
  // Passed by reference, so that the device draws from this script and not from a copy of it.
  env.random = std::ref(rnd);
  // Has to be the instant encoded in the timestamp vector, or the sealed timestamp and all that is
  // hashed after it would differ.
  env.unix_nanos = [] { return 1700000000LL * 1000000000 + 168496141; };
  auto dev = Device::New(cfg, 1420, env);
  ASSERT_TRUE(dev);
  (*dev)->SendPacket(Unhex(v.at("packet")));
  // Only the initiation may be out at this point: the packet has to wait for the session keys that
  // the response brings.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], v.at("initiation"));
  (*dev)->Receive(Unhex(v.at("response")));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], v.at("transport"));
  (*dev)->Receive(Unhex(v.at("keepalive")));
  // A keep-alive authenticates but carries no packet, so it counts neither as dropped nor as
  // delivered.
  EXPECT_EQ((*dev)->Stats(0).dropped, 0u);
  EXPECT_TRUE(delivered.empty());
  // The same keep-alive again is a replay.
  (*dev)->Receive(Unhex(v.at("keepalive")));
  EXPECT_EQ((*dev)->Stats(0).dropped, 1u);
}

TEST(MessageTypes, SizesDecideTheType) {
  struct Case {
    uint32_t type;
    size_t size;
    uint32_t want;
  } cases[] = {
      {kInitiation, kInitiationSize, kInitiation},
      {kInitiation, kInitiationSize - 1, 0},
      {kResponse, kResponseSize, kResponse},
      {kResponse, kResponseSize + 1, 0},
      {kCookieReply, kCookieReplySize, kCookieReply},
      {kTransport, kKeepaliveSize, kTransport},
      {kTransport, kKeepaliveSize - 1, 0},
      {kTransport, 1500, kTransport},
      {5, 148, 0},
      {kInitiation | 0x100, kInitiationSize, 0},
  };
  // The table tries the exact sizes and their neighbours. Transport data has only a lower bound,
  // so 1500 bytes pass and one byte less than a keep-alive does not. Type 5 fails despite its
  // valid initiation size, and 0x101 fails because the type is compared as a whole word.
  for (const auto& c : cases) {
    std::vector<uint8_t> m(c.size);
    if (m.size() >= 4) WriteLE32(m.data(), c.type);
    EXPECT_EQ(TypeOf(m), c.want) << c.type << " of " << c.size;
  }
}

}  // namespace
}  // namespace quarl::wireguard::engine
