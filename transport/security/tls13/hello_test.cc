// The declarative hello: GREASE placeholders, the template's extension order, padding, the hook
// that changes a built hello, and what the hello exposes (random, session id, key-share private
// keys).

#include <gtest/gtest.h>

#include <set>

#include "transport/security/tls13/handshake.h"

namespace quarl::tls13 {
namespace {

// The extension types of an encoded hello, in order.
std::vector<uint16_t> TypesOf(const std::string& encoded) {
  Reader r(std::string_view(encoded).substr(4));
  uint16_t v = 0;
  std::string_view skip, exts;
  r.U16(v);
  r.Bytes(32, skip);
  r.Vec8(skip);
  r.Vec16(skip);
  r.Vec8(skip);
  r.Vec16(exts);
  std::vector<uint16_t> out;
  Reader e(exts);
  uint16_t t = 0;
  while (e.U16(t) && e.Vec16(skip)) out.push_back(t);
  return out;
}

HelloParams Params() {
  HelloParams p;
  p.server_name = "a.test";
  p.alpn = {"h2", "http/1.1"};
  return p;
}

TEST(HelloTest, GreasePlaceholders) {
  HelloTemplate tmpl = DefaultHelloTemplate();
  tmpl.cipher_suites.insert(tmpl.cipher_suites.begin(), 0x0a0a);
  tmpl.supported_groups.insert(tmpl.supported_groups.begin(), 0x0a0a);
  tmpl.key_share_groups.insert(tmpl.key_share_groups.begin(), 0x0a0a);
  tmpl.supported_versions.insert(tmpl.supported_versions.begin(), 0x1a1a);
  tmpl.extensions.insert(tmpl.extensions.begin(), ExtensionTemplate{0x0a0a});
  tmpl.extensions.insert(tmpl.extensions.end() - 1,
                         ExtensionTemplate{0x1a1a, std::string(1, '\0')});
  std::vector<std::pair<uint16_t, uint16_t>> grease;
  auto h = BuildHello(tmpl, Params(), grease);
  ASSERT_TRUE(h) << h.error().Message();
  ASSERT_EQ(grease.size(), 2u);
  uint16_t a = grease[0].second, b = grease[1].second;
  EXPECT_TRUE(IsGrease(a) && IsGrease(b));
  EXPECT_EQ(a >> 8, a & 0xff);
  EXPECT_NE(a, b);
  // The same placeholder gives the same value everywhere in the hello.
  EXPECT_EQ(h->cipher_suites.front(), a);
  auto types = TypesOf(h->Encoded());
  EXPECT_EQ(types.front(), a);
  EXPECT_EQ(types.back(), b);  // after padding, as the template places it
  // A GREASE key share carries one zero byte; real shares follow for X25519 and P-256.
  ASSERT_EQ(h->key_shares.size(), 2u);
  EXPECT_EQ(h->key_shares[0]->Group(), kX25519);
  EXPECT_EQ(h->key_shares[1]->Group(), kSecp256r1);
  EXPECT_EQ(h->key_shares[1]->Public().size(), 65u);
  // Built again with the same map, the values stay.
  auto again = BuildHello(tmpl, Params(), grease);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->cipher_suites.front(), a);
}

TEST(HelloTest, TemplateOrderAndLeftOutExtensions) {
  HelloTemplate tmpl = DefaultHelloTemplate();
  std::vector<std::pair<uint16_t, uint16_t>> grease;
  HelloParams p = Params();
  p.server_name = "127.0.0.1";  // an address is verified but never sent
  p.alpn.clear();
  auto h = BuildHello(tmpl, p, grease);
  ASSERT_TRUE(h);
  EXPECT_EQ(TypesOf(h->Encoded()),
            (std::vector<uint16_t>{kExtSupportedGroups, kExtSignatureAlgorithms, kExtKeyShare,
                                   kExtSupportedVersions, kExtPskModes, kExtRecordSizeLimit}));
  EXPECT_EQ(h->session_id.size(), 32u);
  // A template extension without a body that the builder cannot make is refused, not guessed.
  tmpl.extensions.push_back({0x1234});
  EXPECT_FALSE(BuildHello(tmpl, Params(), grease));
}

TEST(HelloTest, PadsToFiveHundredTwelve) {
  HelloTemplate tmpl = DefaultHelloTemplate();
  std::vector<std::pair<uint16_t, uint16_t>> grease;
  HelloParams p = Params();
  for (size_t name : {10u, 120u, 200u, 300u, 480u}) {
    SCOPED_TRACE(name);
    p.server_name = std::string(name, 'a') + ".test";
    auto h = BuildHello(tmpl, p, grease);
    ASSERT_TRUE(h);
    size_t len = h->Encoded().size();
    bool padded = h->Find(kExtPadding) != nullptr;
    EXPECT_TRUE(len < 256 || len >= 512) << len;
    EXPECT_EQ(padded, len == 512) << len;
  }
}

// The hook sees the built hello and its keys, and what it changes is what goes out.
TEST(HelloTest, HookChangesWhatIsSent) {
  auto c = std::make_shared<ClientConfig>();
  c->server_name = "a.test";
  c->alpn = {"h2"};
  std::string seen_private;
  std::string seen_encoded;
  c->on_hello = [&](ClientHello& h) -> Error {
    seen_private = h.X25519PrivateKey();
    EXPECT_TRUE(h.Remove(kExtServerName));
    Extension* alpn = h.Find(kExtAlpn);
    EXPECT_NE(alpn, nullptr);
    alpn->body = std::string("\x00\x09\x08http/1.1", 11);
    h.session_id.assign(32, '\x42');
    h.Rebuild();
    seen_encoded = h.Encoded();
    return Error();
  };
  ClientHandshake hs(c);
  ASSERT_FALSE(hs.Start());
  ASSERT_EQ(hs.Events().size(), 1u);
  const std::string& sent = hs.Events().front().data;
  EXPECT_EQ(sent, seen_encoded);
  EXPECT_EQ(sent.find("a.test"), std::string::npos);
  EXPECT_NE(sent.find("http/1.1"), std::string::npos);
  EXPECT_EQ(sent.substr(39, 32), std::string(32, '\x42'));
  // The private key belongs to the X25519 share in the hello.
  auto k = MakeKeyExchange(kX25519, seen_private);
  ASSERT_TRUE(k);
  EXPECT_NE(sent.find((*k)->Public()), std::string::npos);
  EXPECT_EQ(hs.Hello().random, sent.substr(6, 32));
}

TEST(HelloTest, HookErrorEndsTheHandshake) {
  auto c = std::make_shared<ClientConfig>();
  c->server_name = "a.test";
  c->on_hello = [](ClientHello&) { return errors::New("no hello today"); };
  ClientHandshake hs(c);
  EXPECT_EQ(hs.Start().Message(), "no hello today");
  EXPECT_TRUE(hs.Events().empty());
  EXPECT_EQ(hs.Provide(Level::kInitial, "x").Message(), "no hello today");
}

TEST(HelloTest, KeyExchangesAgree) {
  for (uint16_t g : {kX25519, kSecp256r1, kSecp384r1}) {
    SCOPED_TRACE(g);
    auto a = MakeKeyExchange(g);
    auto b = MakeKeyExchange(g);
    ASSERT_TRUE(a && b);
    auto s1 = (*a)->Shared((*b)->Public());
    auto s2 = (*b)->Shared((*a)->Public());
    ASSERT_TRUE(s1 && s2);
    EXPECT_EQ(*s1, *s2);
    // The raw private key makes the same key again.
    auto c = MakeKeyExchange(g, (*a)->PrivateRaw());
    ASSERT_TRUE(c);
    EXPECT_EQ((*c)->Public(), (*a)->Public());
    // Shares of the wrong size, and X25519's zero point, are refused.
    EXPECT_FALSE((*a)->Shared(std::string(5, '\x04')));
  }
  auto x = MakeKeyExchange(kX25519);
  EXPECT_FALSE((*x)->Shared(std::string(32, '\0')));
  // A group without a key exchange here.
  EXPECT_FALSE(MakeKeyExchange(kX448));
  EXPECT_TRUE(MakeKeyExchange(kX25519MLKEM768));
}

}  // namespace
}  // namespace quarl::tls13
