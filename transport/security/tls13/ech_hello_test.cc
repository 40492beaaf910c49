// The encrypted hello as a server sees it: the outer hello names the public name and carries the
// sealed inner hello, which opens with the configuration's private key under the outer hello as
// associated data; the encoded inner hello names the extensions it shares with the outer one, is
// padded by the configuration's rule, and expands back to an inner hello with the true name. A
// list the client cannot use fails before anything is sent.

#include <gtest/gtest.h>

#include <map>

#include "common/crypto/hpke/hpke.h"
#include "transport/security/tls13/handshake.h"

namespace quarl::tls13 {
namespace {

namespace hpke = crypto::hpke;

struct Keys {
  std::vector<uint8_t> list;
  std::vector<uint8_t> config;  // the one configuration, as in the list
  std::vector<uint8_t> private_key;
};

Keys MakeKeys(uint8_t max_name_length, uint16_t kdf = 1, uint16_t aead = 1) {
  auto pair = hpke::DeriveKeyPair(hpke::kKemX25519HkdfSha256, std::vector<uint8_t>(32, 0x42));
  EXPECT_TRUE(pair);
  const std::string name = "public.test";
  std::vector<uint8_t> c = {0x07, 0x00, 0x20, 0x00, 0x20};
  c.insert(c.end(), pair->public_key.begin(), pair->public_key.end());
  c.insert(c.end(), {0x00, 0x04, uint8_t(kdf >> 8), uint8_t(kdf), uint8_t(aead >> 8), uint8_t(aead),
                     max_name_length, uint8_t(name.size())});
  c.insert(c.end(), name.begin(), name.end());
  c.insert(c.end(), {0x00, 0x00});
  Keys k;
  k.config = {0xfe, 0x0d, uint8_t(c.size() >> 8), uint8_t(c.size())};
  k.config.insert(k.config.end(), c.begin(), c.end());
  k.list = {uint8_t(k.config.size() >> 8), uint8_t(k.config.size())};
  k.list.insert(k.list.end(), k.config.begin(), k.config.end());
  k.private_key = pair->private_key;
  return k;
}

std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

struct Ext {
  uint16_t type;
  std::string body;
};

// The extensions of a ClientHello body (no message header); false when it does not parse.
bool ParseHello(std::string_view body, std::string* session_id, std::vector<Ext>& exts,
                std::string_view* rest = nullptr) {
  Reader r(body);
  uint16_t v = 0;
  std::string_view random, sid, suites, comp, list;
  if (!r.U16(v) || !r.Bytes(32, random) || !r.Vec8(sid) || !r.Vec16(suites) || !r.Vec8(comp) ||
      !r.Vec16(list)) {
    return false;
  }
  if (session_id) *session_id = std::string(sid);
  Reader e(list);
  while (!e.Empty()) {
    uint16_t t = 0;
    std::string_view b;
    if (!e.U16(t) || !e.Vec16(b)) return false;
    exts.push_back({t, std::string(b)});
  }
  if (rest) *rest = r.Rest();
  return rest != nullptr || r.Empty();
}

const Ext* Find(const std::vector<Ext>& exts, uint16_t type) {
  for (const auto& e : exts) {
    if (e.type == type) return &e;
  }
  return nullptr;
}

std::string NameOf(const std::vector<Ext>& exts) {
  const Ext* sni = Find(exts, kExtServerName);
  return sni && sni->body.size() > 5 ? sni->body.substr(5) : "";
}

TEST(ECHHello, ServerOpensTheInnerHello) {
  struct Case {
    const char* name;
    std::string server_name;
    uint8_t max_name_length;
    size_t min_padding;  // zero bytes at least after the encoded inner hello
    uint16_t aead;
  } cases[] = {
      {"no name length to hide", "secret.test", 0, 0, hpke::kAeadAes128Gcm},
      {"name padded to the maximum", "secret.test", 64, 64 - 11, hpke::kAeadAes128Gcm},
      {"name longer than the maximum", "a-rather-long-secret-name.test", 8, 0,
       hpke::kAeadChacha20Poly1305},
      {"an address sends no name", "127.0.0.1", 64, 64 + 9, hpke::kAeadAes256Gcm},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Keys keys = MakeKeys(tc.max_name_length, hpke::kKdfHkdfSha256, tc.aead);
    auto config = std::make_shared<ClientConfig>();
    config->server_name = tc.server_name;
    config->insecure_skip_verify = true;
    config->alpn = {"h2"};
    config->ech_config_list = keys.list;
    ClientHandshake hs(config);
    ASSERT_FALSE(hs.Start());
    ASSERT_EQ(hs.Events().size(), 1u);
    std::string outer_msg = hs.Events().front().data;
    std::string outer = outer_msg.substr(4);
    std::string outer_sid;
    std::vector<Ext> outer_exts;
    ASSERT_TRUE(ParseHello(outer, &outer_sid, outer_exts));
    EXPECT_EQ(NameOf(outer_exts), "public.test");
    EXPECT_EQ(outer_msg.find(tc.server_name), std::string::npos);

    // The outer extension: outer type, the suite, the configuration id, enc and payload.
    const Ext* ech = Find(outer_exts, kExtEncryptedClientHello);
    ASSERT_NE(ech, nullptr);
    Reader er(ech->body);
    uint8_t kind = 0, id = 0;
    uint16_t kdf = 0, aead = 0;
    std::string_view enc, payload;
    ASSERT_TRUE(er.U8(kind) && er.U16(kdf) && er.U16(aead) && er.U8(id) && er.Vec16(enc) &&
                er.Vec16(payload) && er.Empty());
    EXPECT_EQ(kind, 0);
    EXPECT_EQ(kdf, hpke::kKdfHkdfSha256);
    EXPECT_EQ(aead, tc.aead);
    EXPECT_EQ(id, 0x07);
    ASSERT_EQ(enc.size(), 32u);

    // The payload opens under the outer hello with the payload zeroed.
    std::string aad = outer;
    size_t at = size_t(payload.data() - ech->body.data()) +
                (outer.find(ech->body) != std::string::npos ? outer.find(ech->body) : 0);
    aad.replace(at, payload.size(), payload.size(), '\0');
    std::vector<uint8_t> info = {'t', 'l', 's', ' ', 'e', 'c', 'h', 0};
    info.insert(info.end(), keys.config.begin(), keys.config.end());
    hpke::Suite suite{hpke::kKemX25519HkdfSha256, kdf, aead};
    auto ctx = hpke::SetupBaseR(suite, AsBytes(enc), keys.private_key, info);
    ASSERT_TRUE(ctx);
    auto plain = ctx->Open(AsBytes(aad), AsBytes(payload));
    ASSERT_TRUE(plain) << plain.error().Message();
    std::string encoded(plain->begin(), plain->end());

    // Padding: zeros to a multiple of 32, at least what hides the name's length.
    std::string inner_sid;
    std::vector<Ext> encoded_exts;
    std::string_view padding;
    ASSERT_TRUE(ParseHello(encoded, &inner_sid, encoded_exts, &padding));
    EXPECT_EQ(encoded.size() % 32, 0u);
    EXPECT_GE(padding.size(), tc.min_padding);
    EXPECT_EQ(padding.find_first_not_of('\0'), std::string_view::npos);
    EXPECT_TRUE(inner_sid.empty());

    // ech_outer_extensions names outer extensions, which are taken over as they are.
    const Ext* refs = Find(encoded_exts, kExtEchOuterExtensions);
    ASSERT_NE(refs, nullptr);
    std::vector<Ext> expanded;
    for (const auto& e : encoded_exts) {
      if (e.type != kExtEchOuterExtensions) {
        expanded.push_back(e);
        continue;
      }
      Reader rr(e.body);
      std::string_view types;
      ASSERT_TRUE(rr.Vec8(types) && rr.Empty() && !types.empty());
      Reader tr(types);
      uint16_t t = 0;
      while (tr.U16(t)) {
        ASSERT_NE(t, kExtEncryptedClientHello);
        const Ext* o = Find(outer_exts, t);
        ASSERT_NE(o, nullptr) << t;
        expanded.push_back(*o);
      }
    }
    EXPECT_NE(Find(expanded, kExtKeyShare), nullptr);
    EXPECT_NE(Find(expanded, kExtSupportedVersions), nullptr);
    const Ext* marker = Find(expanded, kExtEncryptedClientHello);
    ASSERT_NE(marker, nullptr);
    EXPECT_EQ(marker->body, std::string(1, '\x01'));
    EXPECT_EQ(Find(expanded, kExtPadding), nullptr);
    bool is_name = tc.server_name != "127.0.0.1";
    EXPECT_EQ(NameOf(expanded), is_name ? tc.server_name : "");
  }
}

TEST(ECHHello, UnusableListsFailBeforeSending) {
  Keys good = MakeKeys(0);
  std::vector<uint8_t> truncated(good.list.begin(), good.list.end() - 1);
  Keys unknown_suite = MakeKeys(0, 0x0009, 0x0009);
  struct Case {
    const char* name;
    std::vector<uint8_t> list;
    std::string want;
  } cases[] = {
      {"cut short", truncated, "invalid ECH config list"},
      {"no suite of ours", unknown_suite.list, "no supported ECH config"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto config = std::make_shared<ClientConfig>();
    config->server_name = "secret.test";
    config->ech_config_list = tc.list;
    ClientHandshake hs(config);
    Error e = hs.Start();
    ASSERT_TRUE(e);
    EXPECT_NE(e.Message().find(tc.want), std::string::npos) << e.Message();
    EXPECT_TRUE(hs.Events().empty());
  }
}

}  // namespace
}  // namespace quarl::tls13
