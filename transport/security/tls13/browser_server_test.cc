// The browser hellos against a TLS 1.3 server built on this client's key schedule that can select
// the hybrid groups, compress its certificate and take application settings.

#include <gtest/gtest.h>

#include "transport/security/tls/test_certs.h"
#include "transport/security/tls13/fingerprint.h"
#include "transport/security/tls13/handshake.h"
#include "transport/security/tls13/test_server.h"

namespace quarl::tls13 {
namespace {

HelloShape Shape(const char* client, const char* version) {
  HelloID id;
  id.client = client;
  id.version = version;
  return *ShapeOf(id);
}

TEST(BrowserServerTest, HandshakesWithGroupsCompressionAndApplicationSettings) {
  auto ca = tls::testing::MakeCert({.name = "Browser Root", .ca = true});
  auto leaf = tls::testing::MakeCert({.name = "a.test"}, &ca);
  struct Case {
    const char* what;
    const char* client;
    const char* version;
    std::vector<uint16_t> server_groups;
    std::vector<uint16_t> server_compression;
    bool server_alps;
    uint16_t want_group;
    uint16_t want_compression;
    uint16_t want_alps;
  };
  const std::vector<uint16_t> pq = {kX25519MLKEM768, kX25519Kyber768Draft00, kX25519};
  const Case cases[] = {
      {"chrome 133 on X25519MLKEM768", "Chrome", "133", pq, {}, false, kX25519MLKEM768, 0, 0},
      {"chrome 120 pq on Kyber draft",
       "Chrome",
       "120_PQ",
       pq,
       {},
       false,
       kX25519Kyber768Draft00,
       0,
       0},
      {"chrome 133, server without hybrid groups",
       "Chrome",
       "133",
       {kX25519},
       {},
       false,
       kX25519,
       0,
       0},
      {"brotli certificate",
       "Chrome",
       "133",
       pq,
       {kCertCompressionBrotli},
       false,
       kX25519MLKEM768,
       kCertCompressionBrotli,
       0},
      {"zlib certificate",
       "Firefox",
       "120",
       pq,
       {kCertCompressionZlib},
       false,
       kX25519,
       kCertCompressionZlib,
       0},
      {"zstd certificate",
       "Firefox",
       "120",
       pq,
       {kCertCompressionZstd},
       false,
       kX25519,
       kCertCompressionZstd,
       0},
      {"server's algorithm not offered: plain certificate",
       "Safari",
       "16.0",
       pq,
       {kCertCompressionZstd},
       false,
       kX25519,
       0,
       0},
      {"application settings, new code point",
       "Chrome",
       "133",
       pq,
       {kCertCompressionBrotli},
       true,
       kX25519MLKEM768,
       kCertCompressionBrotli,
       kExtAlpsNew},
      {"application settings, old code point",
       "Chrome",
       "131",
       pq,
       {},
       true,
       kX25519MLKEM768,
       0,
       kExtAlpsOld},
      {"no application settings offered", "Firefox", "120", pq, {}, true, kX25519, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HelloShape shape = Shape(c.client, c.version);
    auto config = std::make_shared<ClientConfig>();
    config->server_name = "a.test";
    config->roots.reset(X509_STORE_new(), X509StoreFree());
    X509_STORE_add_cert(config->roots.get(), ca.x509);
    config->hello = shape.tmpl;
    config->alpn = shape.alpn;
    config->alps_settings = {{"h2", ChromeH2Settings()}};
    ClientHandshake client(config);
    ASSERT_FALSE(client.Start());
    std::string ch = client.Events().front().data;
    client.Events().clear();

    testing::Server server({.groups = c.server_groups,
                            .compression = c.server_compression,
                            .alps = c.server_alps,
                            .leaf_der = leaf.der,
                            .leaf_key = leaf.key});
    std::string sh, flight;
    ASSERT_FALSE(server.Answer(ch, sh, flight));
    ASSERT_FALSE(client.Provide(Level::kInitial, sh));
    Error err = client.Provide(Level::kHandshake, flight);
    ASSERT_FALSE(err) << err.Message();
    ASSERT_TRUE(client.Done());
    std::string second;
    for (const auto& e : client.Events()) {
      if (e.kind == Event::kSend && e.level == Level::kHandshake) second += e.data;
    }
    Error fin = server.Finish(second);
    EXPECT_FALSE(fin) << fin.Message();
    EXPECT_EQ(server.group, c.want_group);
    EXPECT_EQ(client.KeyShareGroup(), c.want_group);
    EXPECT_EQ(server.compressed_with, c.want_compression);
    EXPECT_EQ(client.AlpsCodePoint(), c.want_alps);
    EXPECT_EQ(client.Alpn(), "h2");
    if (c.want_alps != 0) {
      EXPECT_EQ(client.PeerAlps(), "server-settings");
      EXPECT_EQ(server.client_alps, ChromeH2Settings());
    }
  }
}

// A certificate compressed with an algorithm the hello did not offer, or one that does not
// decompress to its stated length, ends the handshake with bad_certificate.
TEST(BrowserServerTest, BadCompressedCertificateFails) {
  auto ca = tls::testing::MakeCert({.name = "Browser Root", .ca = true});
  auto leaf = tls::testing::MakeCert({.name = "a.test"}, &ca);
  for (int damage = 0; damage < 2; ++damage) {
    HelloShape shape = Shape("Chrome", "133");  // offers brotli only
    auto config = std::make_shared<ClientConfig>();
    config->server_name = "a.test";
    config->insecure_skip_verify = true;
    config->hello = shape.tmpl;
    config->alpn = shape.alpn;
    ClientHandshake client(config);
    ASSERT_FALSE(client.Start());
    std::string ch = client.Events().front().data;
    testing::Server server(
        {.compression = {kCertCompressionBrotli}, .leaf_der = leaf.der, .leaf_key = leaf.key});
    std::string sh, flight;
    ASSERT_FALSE(server.Answer(ch, sh, flight));
    ASSERT_EQ(server.compressed_with, kCertCompressionBrotli);
    // The CompressedCertificate follows the EncryptedExtensions.
    size_t ee_len = 4 + (size_t(uint8_t(flight[2])) << 8 | uint8_t(flight[3]));
    ASSERT_EQ(uint8_t(flight[ee_len]), kCompressedCertificate);
    if (damage == 0) {
      flight[ee_len + 5] = 1;  // algorithm: zlib, never offered
    } else {
      flight[ee_len + 8] ^= 0x01;  // stated length one off
    }
    ASSERT_FALSE(client.Provide(Level::kInitial, sh));
    Error err = client.Provide(Level::kHandshake, flight);
    ASSERT_TRUE(err);
    EXPECT_EQ(client.Alert(), alert::kBadCertificate) << err.Message();
  }
}

}  // namespace
}  // namespace quarl::tls13
