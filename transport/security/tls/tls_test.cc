/*
 * Runs TLS clients and servers against each other inside one process and checks what each side
 * reports, from certificate checks and pinning to record layout and certificates issued on demand.
 * Tests share one lazily built set of certificates, turn it into settings with small builders, and
 * build those into configurations. The fixture joins two connections by a local socket pair: the
 * server coroutine is started on its own strand, the client coroutine is run to its end, and then
 * the server's result is collected. That order matters, because each side needs the other to make
 * progress. Tests of building alone open no connection and look at the error text or the resulting
 * fields.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/connect_pair.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/buf/socket_conn.h"
#include "common/clock/clock.h"
#include "common/testutil/testutil.h"
#include "transport/security/tls/config.h"
#include "transport/security/tls/conn.h"
#include "transport/security/tls/engine.h"
#include "transport/security/tls/shared.h"
#include "transport/security/tls/test_certs.h"
#include "transport/security/tls13/config.h"
#include "transport/security/tls13/conn.h"

namespace quarl::tls {
namespace {

namespace asio = boost::asio;
namespace pb = kivo::transport::security::tls;
namespace fs = std::filesystem;
using testing::CertParams;
using testing::MakeCert;
using testing::TestCert;

// The result borrows the string's memory. Where it is passed to an awaited write, the string must
// live in the coroutine frame or in an object that outlasts the write, because the bytes may be
// taken only after a suspension.
std::span<const std::byte> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

// A CA, an intermediate under it, and leaves for "a.test" (also 127.0.0.1) under either.
struct Pki {
  // Members are initialized in declaration order and later ones take the address of their issuer,
  // so ca must stay ahead of everything it signs, and inter ahead of leaf2.
  TestCert ca = MakeCert({.name = "Test Root", .ca = true});
  TestCert inter = MakeCert({.name = "Test Intermediate", .ca = true}, &ca);
  TestCert leaf = MakeCert({.name = "a.test", .ip = "127.0.0.1"}, &ca);
  // Signed by inter, so a client that trusts only ca can build the chain only if the server sends
  // inter along with this leaf.
  TestCert leaf2 = MakeCert({.name = "a.test"}, &inter);
  // Both offsets are negative, the end later than the start, so the validity period is well formed
  // but already over when a test uses it.
  TestCert expired = MakeCert({.name = "a.test", .not_before = -7200, .not_after = -3600}, &ca);
  TestCert other_ca = MakeCert({.name = "Other Root", .ca = true});
  TestCert client = MakeCert({.name = "client.test"}, &ca);
};
// Built on the first call and never destroyed. Case tables can therefore keep plain pointers and
// references into it, and no teardown order at process exit can invalidate them.
const Pki& P() {
  static Pki* p = new Pki();
  return *p;
}

// The extra PEM text goes behind the leaf, since a TLS server sends its own certificate first and
// then the issuers. With the default the leaf is sent alone.
pb::TlsConfig ServerWith(const TestCert& leaf, const std::string& chain_extra = "") {
  pb::TlsConfig c;
  auto* cert = c.add_certificates();
  cert->set_certificate(leaf.cert_pem + chain_extra);
  cert->set_key(leaf.key_pem);
  return c;
}

// The system roots are switched off so that the given root alone decides trust and the results
// don't depend on the machine. An empty name leaves the server name unset.
pb::TlsConfig ClientTrusting(const TestCert& root, const std::string& name = "a.test") {
  pb::TlsConfig c;
  c.set_disable_system_root(true);
  c.add_root_cas(root.cert_pem);
  c.set_server_name(name);
  return c;
}

// Meant for settings that should build. A failure is recorded without stopping the test, since
// ASSERT macros cannot be used in a function that returns a value, and the caller then gets null.
// Tests that expect an error call GetTLSConfig directly.
std::shared_ptr<Config> Build(const pb::TlsConfig& c, std::vector<Option> opts = {},
                              BuildOptions b = {}) {
  auto r = GetTLSConfig(&c, opts, b);
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : nullptr;
}

// The results of both sides. An Error that converts to false means success. The other fields are
// filled only after a successful handshake on the side they come from, so after a failure they
// keep their defaults.
struct Outcome {
  Error client;
  Error server;
  std::string alpn;
  uint16_t version = 0;
  bool client_reused = false;
  std::string server_cert;
  std::optional<net::Address> server_saw;
};

class TlsTest : public ::testing::Test {
 protected:
  // The two ends are already connected, so no port or socket file is needed. Tests give the first
  // to the client and the second to the server.
  std::pair<std::shared_ptr<buf::Conn>, std::shared_ptr<buf::Conn>> SocketPair() {
    asio::local::stream_protocol::socket a(io_.Context()), b(io_.Context());
    asio::local::connect_pair(a, b);
    return {std::make_shared<buf::UnixConn>(std::move(a)),
            std::make_shared<buf::UnixConn>(std::move(b))};
  }

  // Runs a client and a server handshake against each other, then one echo of "ping".
  Outcome Handshake(std::shared_ptr<const Config> client, std::shared_ptr<const Config> server) {
    auto [a, b] = SocketPair();
    auto sc = Conn::Server(b, server);
    auto cc = Conn::Client(a, client);
    auto serve =
        testutil::Start(io_.NewStrand(), [](std::shared_ptr<Conn> c) -> asio::awaitable<Outcome> {
          Outcome o;
          o.server = co_await c->Handshake();
          if (!o.server) {
            o.server_saw = co_await c->HandshakeAddress();
            std::byte buf[16];
            // The server reads first and returns exactly the bytes it got. Only its handshake
            // error is kept. A failed read or write here appears on the client's side as a failed
            // echo.
            auto n = co_await c->Read(buf);
            if (n) co_await c->Write(std::span<const std::byte>(buf, *n));
          }
          // Closing also after a failure frees the peer, which might otherwise wait for bytes that
          // never come.
          c->Close();
          co_return o;
        }(sc));
    Outcome o = io_.Run([cc = cc]() -> asio::awaitable<Outcome> {
      Outcome o;
      o.client = co_await cc->Handshake();
      if (!o.client) {
        auto alpn = co_await cc->GetConnectionApplicationProtocol();
        o.alpn = alpn ? *alpn : "";
        o.version = cc->Version();
        o.client_reused = cc->SessionReused();
        o.server_cert = cc->PeerCertificate();
        auto w = co_await cc->Write(Bytes("ping"));
        std::byte buf[16];
        auto n = co_await cc->Read(buf);
        if (!w || !n || std::string_view(reinterpret_cast<char*>(buf), *n) != "ping") {
          // A broken echo is stored as the client's error, so a test that expects no client error
          // also proves that application data went both ways.
          o.client = errors::New("echo failed");
        }
      }
      cc->Close();
      co_return o;
    });
    // Collected only after the client has finished and closed, so a server still waiting for input
    // has been released by then. Each coroutine filled an Outcome of its own, and the server's two
    // fields are copied into the client's.
    Outcome s = serve.get();
    o.server = s.server;
    o.server_saw = s.server_saw;
    return o;
  }

  testutil::IoThread io_{2};
};

TEST_F(TlsTest, HandshakeEchoAndNegotiatedState) {
  auto server = Build(ServerWith(P().leaf));
  auto client = Build(ClientTrusting(P().ca));
  // Both sides offer the same protocols in opposite order, so the chosen one reveals whose order
  // counted. The lists are set on the built configurations, before any connection is made from
  // them.
  client->next_protos = {"h2", "http/1.1"};
  server->next_protos = {"http/1.1", "h2"};
  Outcome o = Handshake(client, server);
  ASSERT_FALSE(o.client) << o.client.Message();
  ASSERT_FALSE(o.server) << o.server.Message();
  EXPECT_EQ(o.alpn, "http/1.1");  // the server's preference decides
  EXPECT_EQ(o.version, TLS1_3_VERSION);
  ASSERT_TRUE(o.server_saw);
  // The server learned this name from the client's hello. Nothing in its own configuration sets
  // it.
  EXPECT_EQ(o.server_saw->String(), "a.test");
}

// Failed verification of the server, with the text the client reports.
TEST_F(TlsTest, VerificationFailures) {
  struct Case {
    std::string name;
    const TestCert* server_leaf;
    const TestCert* client_root;
    std::string server_name;
    bool insecure;
    std::string want;  // empty: succeeds
  } cases[] = {
      {"trusted", &P().leaf, &P().ca, "a.test", false, ""},
      {"trusted_by_ip", &P().leaf, &P().ca, "127.0.0.1", false, ""},
      {"wrong_host_name", &P().leaf, &P().ca, "b.test", false,
       "tls: failed to verify certificate: hostname mismatch"},
      {"wrong_ip", &P().leaf, &P().ca, "127.0.0.2", false,
       "tls: failed to verify certificate: IP address mismatch"},
      {"untrusted_root", &P().leaf, &P().other_ca, "a.test", false,
       "tls: failed to verify certificate: unable to get local issuer certificate"},
      {"expired", &P().expired, &P().ca, "a.test", false,
       "tls: failed to verify certificate: certificate has expired"},
      {"insecure_skips_name", &P().leaf, &P().ca, "b.test", true, ""},
      {"insecure_skips_root", &P().leaf, &P().other_ca, "a.test", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cc = ClientTrusting(*c.client_root, c.server_name);
    // Set in every case. When true it lifts both the name check and the chain check, as the last
    // two cases show one at a time.
    cc.set_allow_insecure(c.insecure);
    Outcome o = Handshake(Build(cc), Build(ServerWith(*c.server_leaf)));
    if (c.want.empty()) {
      EXPECT_FALSE(o.client) << o.client.Message();
    } else {
      ASSERT_TRUE(o.client);
      EXPECT_EQ(o.client.Message(), c.want);
      // A client that rejects the certificate never sends its Finished message, so the server's
      // handshake cannot complete either.
      EXPECT_TRUE(o.server);
    }
  }
}

// A server name that cannot be set as the certificate's expected identity fails the handshake in
// both clients, never leaving the chain checked without a name; a bracketed IP address is checked
// as the address itself.
TEST_F(TlsTest, NamesThatCannotBeCheckedFailClosed) {
  // The certificate holds the address ::1, so the cases differ only in how the client writes the
  // name it expects. The bracketed ::2 must reach the address comparison, hence an IP mismatch and
  // not a hostname mismatch.
  TestCert v6 = MakeCert({.name = "a.test", .ip = "::1"}, &P().ca);
  auto server = Build(ServerWith(v6));
  struct Case {
    std::string name;
    std::string want;  // empty: succeeds
  } cases[] = {
      {"::1", ""},
      {"[::1]", ""},
      {"[::2]", "tls: failed to verify certificate: IP address mismatch"},
      {"fe80::1%eth0",
       "tls: failed to verify certificate: cannot check a certificate for \"fe80::1%eth0\""},
      {"b.test", "tls: failed to verify certificate: hostname mismatch"},
  };
  for (bool own_client : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(own_client ? "TLS 1.3 client, " : "libssl client, ") + c.name);
      auto config = Build(ClientTrusting(P().ca, c.name));
      auto [a, b] = SocketPair();
      auto sc = Conn::Server(b, server);
      // Held through the common base, so the libssl client and the TLS 1.3 client go through the
      // same steps below and must give the same texts.
      std::shared_ptr<security::SecureConn> cc;
      if (own_client) {
        // Derived from the very configuration the other client uses, so roots and expected name
        // are equal for both.
        cc = tls13::Conn::Client(a, tls13::FromTLSConfig(*config));
      } else {
        cc = Conn::Client(a, config);
      }
      auto serve = testutil::Start(io_.NewStrand(),
                                   [](std::shared_ptr<Conn> s) -> asio::awaitable<Error> {
                                     Error e = co_await s->Handshake();
                                     s->Close();
                                     co_return e;
                                   }(sc));
      Error got = io_.Run([cc = cc]() -> asio::awaitable<Error> {
        Error e = co_await cc->Handshake();
        cc->Close();
        co_return e;
      });
      // The server's error is dropped, as the client's text is the subject. Waiting is still
      // needed so that the coroutine has ended before the next case begins.
      serve.get();
      if (c.want.empty()) {
        EXPECT_FALSE(got) << got.Message();
      } else {
        ASSERT_TRUE(got);
        EXPECT_EQ(got.Message(), c.want);
      }
    }
  }
}

// With several certificates the server presents the one whose names hold the requested name, a
// wildcard covering one label, and the first for any other name.
TEST_F(TlsTest, ServerPicksTheCertificateByName) {
  auto b = MakeCert({.name = "b.test"}, &P().ca);
  auto wild = MakeCert({.name = "*.w.test"}, &P().ca);
  // The a.test leaf goes in first, which makes it the fallback. A request for c.test therefore
  // receives it and fails on the client with a hostname mismatch, not with a missing certificate.
  auto server = ServerWith(P().leaf);
  for (const TestCert* c : {&b, &wild}) {
    auto* x = server.add_certificates();
    x->set_certificate(c->cert_pem);
    x->set_key(c->key_pem);
  }
  auto sc = Build(server);
  struct Case {
    std::string name;
    std::string want;
  } cases[] = {
      {"a.test", ""},
      {"b.test", ""},
      {"x.w.test", ""},
      {"c.test", "tls: failed to verify certificate: hostname mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = Handshake(Build(ClientTrusting(P().ca, c.name)), sc);
    // A success has an empty message, so this one comparison covers both the accepted names and
    // the refused one.
    EXPECT_EQ(o.client.Message(), c.want);
  }
}

// The client's own settings are at fault here: with neither a name to check nor leave to skip the
// check, it refuses with a text of its own. The server's certificate would be good for its root.
TEST_F(TlsTest, NoNameAndNoInsecureRefusesToHandshake) {
  auto cc = ClientTrusting(P().ca, "");
  Outcome o = Handshake(Build(cc), Build(ServerWith(P().leaf)));
  ASSERT_TRUE(o.client);
  EXPECT_EQ(o.client.Message(),
            "tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config");
}

TEST_F(TlsTest, DisabledSystemRootWithoutRootsTrustsNothing) {
  pb::TlsConfig cc;
  // An empty set of roots must stay empty and not fall back to the system's. The leaf's issuer is
  // then found nowhere, which gives the same text as an untrusted root.
  cc.set_disable_system_root(true);
  cc.set_server_name("a.test");
  Outcome o = Handshake(Build(cc), Build(ServerWith(P().leaf)));
  ASSERT_TRUE(o.client);
  EXPECT_EQ(o.client.Message(),
            "tls: failed to verify certificate: unable to get local issuer certificate");
}

// Returns the 32 raw digest bytes, not hex. The explicit length is needed because a digest may
// contain zero bytes, at which a plain C string would end.
std::string Sha(std::string_view s) {
  unsigned char h[32];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), h);
  return std::string(reinterpret_cast<char*>(h), 32);
}

std::string B64(std::string_view s) {
  // Four characters for every three bytes begun, plus one for the terminating zero that
  // EVP_EncodeBlock writes. A 32-byte digest gives 4 * (34 / 3) + 1 = 45, and the returned length
  // then cuts the string to 44.
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), int(s.size()));
  out.resize(size_t(n));
  return out;
}

// The hash is folded from the leaf upwards: start with the leaf's digest, then for each further
// certificate hash the running value joined with that certificate's digest. A lone certificate is
// thus hashed once, an empty chain gives an empty result, and the order of the certificates
// matters.
TEST(ChainHash, Formula) {
  const auto& p = P();
  EXPECT_EQ(GenerateCertChainHash({}), "");
  EXPECT_EQ(GenerateCertChainHash({p.leaf2.der}), Sha(p.leaf2.der));
  EXPECT_EQ(GenerateCertChainHash({p.leaf2.der, p.inter.der}),
            Sha(Sha(p.leaf2.der) + Sha(p.inter.der)));
  EXPECT_EQ(GenerateCertChainHash({p.leaf2.der, p.inter.der, p.ca.der}),
            Sha(Sha(Sha(p.leaf2.der) + Sha(p.inter.der)) + Sha(p.ca.der)));
}

// Pinning runs beside chain verification, and also when that is skipped.
TEST_F(TlsTest, Pinning) {
  const auto& p = P();
  // The pin for the chain as the server sends it, leaf2 followed by inter. The root is not sent
  // and so has no part in the value.
  const std::string two = Sha(Sha(p.leaf2.der) + Sha(p.inter.der));
  const std::string leaf_only = Sha(p.leaf2.der);
  // The refusal names the hash computed from what the peer presented, not the pin that was wanted.
  // The expected text therefore follows from whether the intermediate is sent.
  const std::string refused = "peer cert is unrecognized: " + B64(leaf_only);
  struct Case {
    std::string name;
    bool send_intermediate;
    // One matching entry is enough. The first case puts a value that cannot match ahead of the
    // right one, so the search must go on past a mismatch.
    std::vector<std::string> pins;
    bool insecure;
    // The last two cases present the right pin under a root that did not issue the chain. With
    // verification skipped the pin lets it through; with verification on, the unknown issuer still
    // fails it.
    const TestCert* root;
    std::string want;
  } cases[] = {
      {"two_certificate_chain_matches", true, {"x", two}, false, &p.ca, ""},
      {"leaf_alone_is_refused", false, {two}, true, &p.ca, refused},
      {"pinning_applies_with_insecure",
       true,
       {leaf_only},
       true,
       &p.ca,
       "peer cert is unrecognized: " + B64(two)},
      {"pin_with_insecure_passes", true, {two}, true, &p.other_ca, ""},
      {"pin_does_not_replace_verification",
       true,
       {two},
       false,
       &p.other_ca,
       "tls: failed to verify certificate: unable to get local issuer certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cc = ClientTrusting(*c.root);
    cc.set_allow_insecure(c.insecure);
    for (const auto& pin : c.pins) cc.add_pinned_peer_certificate_chain_sha256(pin);
    // Without the intermediate, leaf2 cannot be linked to the root, so chain verification would
    // fail too. That case sets insecure, which leaves the pin as the only check able to refuse.
    auto server = ServerWith(p.leaf2, c.send_intermediate ? p.inter.cert_pem : "");
    Outcome o = Handshake(Build(cc), Build(server));
    if (c.want.empty()) {
      EXPECT_FALSE(o.client) << o.client.Message();
    } else {
      ASSERT_TRUE(o.client);
      EXPECT_EQ(o.client.Message(), c.want);
    }
  }
}

TEST_F(TlsTest, ClientCertificates) {
  const auto& p = P();
  auto server = ServerWith(p.leaf);
  // The server now demands a client certificate and checks it against its own root list, set on
  // the next line. The one built configuration serves all three handshakes below.
  server.set_verify_client_certificate(true);
  server.add_root_cas(p.ca.cert_pem);
  auto server_cfg = Build(server);

  auto without = ClientTrusting(p.ca);
  Outcome o = Handshake(Build(without), server_cfg);
  // Only the server is asked. In TLS 1.3 the client finishes its side before the server has judged
  // the client's certificate, so the refusal reaches the client later, at its echo.
  EXPECT_TRUE(o.server);

  auto with = ClientTrusting(p.ca);
  auto* c = with.add_certificates();
  c->set_certificate(p.client.cert_pem);
  c->set_key(p.client.key_pem);
  o = Handshake(Build(with), server_cfg);
  EXPECT_FALSE(o.server) << o.server.Message();
  EXPECT_FALSE(o.client) << o.client.Message();

  // A client certificate from a CA the server does not name is refused.
  auto stranger = MakeCert({.name = "stranger.test"}, &p.other_ca);
  // This client trusts the server's issuer, so it accepts the server and the handshake gets as far
  // as the server's check of the client certificate.
  auto strange = ClientTrusting(p.ca);
  c = strange.add_certificates();
  c->set_certificate(stranger.cert_pem);
  c->set_key(stranger.key_pem);
  o = Handshake(Build(strange), server_cfg);
  ASSERT_TRUE(o.server);
  EXPECT_EQ(o.server.Message(),
            "tls: failed to verify certificate: unable to get local issuer certificate");
}

TEST_F(TlsTest, SessionResumptionOnlyWhenEnabled) {
  for (bool on : {false, true}) {
    SCOPED_TRACE(on);
    auto server = ServerWith(P().leaf);
    server.set_enable_session_resumption(on);
    auto client = ClientTrusting(P().ca);
    client.set_enable_session_resumption(on);
    // Both handshakes of a round use these same two objects. Building anew for the second would
    // give the client a configuration without the first one's session.
    auto sc = Build(server);
    auto cc = Build(client);
    Outcome first = Handshake(cc, sc);
    ASSERT_FALSE(first.client) << first.client.Message();
    EXPECT_FALSE(first.client_reused);
    // In TLS 1.3 the tickets arrive behind the handshake and are taken in while the client reads.
    // The echo in the first run supplies that read, so a session is there to offer by now.
    Outcome second = Handshake(cc, sc);
    ASSERT_FALSE(second.client) << second.client.Message();
    EXPECT_EQ(second.client_reused, on);
  }
}

// Sessions of one configuration are never offered by another: a session made without
// verification must not let a verifying client skip it.
TEST_F(TlsTest, SessionsStayWithTheirConfiguration) {
  auto server = ServerWith(P().leaf);
  server.set_enable_session_resumption(true);
  auto sc = Build(server);
  // Both clients trust a root that did not issue the server's leaf and differ only in skipping
  // verification. The first one succeeds and leaves a session behind, which is the thing the
  // second must not pick up.
  auto insecure = ClientTrusting(P().other_ca);
  insecure.set_allow_insecure(true);
  insecure.set_enable_session_resumption(true);
  ASSERT_FALSE(Handshake(Build(insecure), sc).client);
  auto strict = ClientTrusting(P().other_ca);
  strict.set_enable_session_resumption(true);
  Outcome o = Handshake(Build(strict), sc);
  // A resumed handshake doesn't check the certificate again, so the failure shows that a full
  // handshake with verification took place.
  ASSERT_TRUE(o.client);
  EXPECT_FALSE(o.client_reused);
}

// Gives each test an empty directory of its own for key logs and PEM files, made before the test
// and removed with its contents afterwards.
class KeyLogTest : public TlsTest {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart. Ids come round again, so
    // anything an earlier process left under the same name is removed first.
    dir_ = fs::temp_directory_path() / ("tls-keylog-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // A file that cannot be opened gives an empty string and no error, so a missing log fails the
  // text searches of the caller.
  std::string Read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir_;
};

TEST_F(KeyLogTest, WritesNssLinesWithOwnerOnlyMode) {
  auto path = dir_ / "keys.log";
  auto client = ClientTrusting(P().ca);
  client.set_master_key_log(path.string());
  Outcome o = Handshake(Build(client), Build(ServerWith(P().leaf)));
  ASSERT_FALSE(o.client) << o.client.Message();
  std::string log = Read(path);
  // These are the TLS 1.3 labels, one for the handshake keys and one for the application keys, so
  // finding both shows that logging went on through the whole handshake. The trailing space is the
  // separator after the label.
  EXPECT_NE(log.find("CLIENT_HANDSHAKE_TRAFFIC_SECRET "), std::string::npos) << log;
  EXPECT_NE(log.find("CLIENT_TRAFFIC_SECRET_0 "), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode. What remains must be read and write for the
  // owner and nothing for anyone else, as the log can decrypt the recorded traffic.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(KeyLogTest, NotWrittenWhenNoneSymlinkedOrNotTheUsers) {
  // Created empty before the link, so the link leads to a real file and anything written through
  // it would show in that file's size.
  auto target = dir_ / "target";
  { std::ofstream(target) << ""; }
  auto link = dir_ / "link.log";
  fs::create_symlink(target, link);
  struct Case {
    std::string name;
    std::string path;
    // False stands for settings that did not come from the user's own configuration. A log path in
    // those is ignored, even when it is a perfectly writable one.
    bool user_written;
    fs::path must_stay_empty;
  } cases[] = {
      {"none", "none", true, dir_ / "none"},
      {"symlink_not_followed", link.string(), true, target},
      {"from_a_subscription", (dir_ / "sub.log").string(), false, dir_ / "sub.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = ClientTrusting(P().ca);
    client.set_master_key_log(c.path);
    Outcome o =
        Handshake(Build(client, {}, {.user_written = c.user_written}), Build(ServerWith(P().leaf)));
    // A log that is refused must not break the connection: the handshake succeeds in every case,
    // and only the file shows the difference.
    ASSERT_FALSE(o.client) << o.client.Message();
    // The existence test has to come first, since file_size throws for a missing file. Both absent
    // and empty count as nothing written.
    EXPECT_TRUE(!fs::exists(c.must_stay_empty) || fs::file_size(c.must_stay_empty) == 0);
  }
}

TEST_F(KeyLogTest, CertificateFilesReadOnlyFromTheUsersConfiguration) {
  auto cert = dir_ / "leaf.pem";
  auto key = dir_ / "leaf.key";
  { std::ofstream(cert) << P().leaf.cert_pem; }
  { std::ofstream(key) << P().leaf.key_pem; }
  // The settings name files only, with no inline PEM. The same two readable files are used for the
  // first two builds, so the flag alone makes the difference.
  pb::TlsConfig server;
  auto* c = server.add_certificates();
  c->set_certificate_filepath(cert.string());
  c->set_key_filepath(key.string());
  EXPECT_TRUE(GetTLSConfig(&server, {}, {.user_written = true}));
  auto r = GetTLSConfig(&server, {}, {.user_written = false});
  ASSERT_FALSE(r);
  // The paths are passed over in silence, as if no certificate had been given. The error is
  // therefore about missing PEM data and not about opening a file.
  EXPECT_EQ(r.error().Message(), "tls: failed to find any PEM data in certificate input");
  // The pointer still refers to the entry inside the settings, so this changes the path in place.
  // For the user's own configuration a missing file is reported with its path and the system's
  // reason.
  c->set_certificate_filepath((dir_ / "missing.pem").string());
  r = GetTLSConfig(&server, {}, {.user_written = true});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "open " + (dir_ / "missing.pem").string() + ": No such file or directory");
}

TEST(BuildConfig, Errors) {
  struct Case {
    std::string name;
    // Each edit starts from empty settings and adds one defect, so the message can have only that
    // cause.
    std::function<void(pb::TlsConfig&)> edit;
    std::string want;
  } cases[] = {
      {"root_without_certificate_alone",
       [](pb::TlsConfig& c) {
         // With the system roots off, the bad root would be the only one, and the message differs
         // from the one given when it is added beside the system's.
         c.set_disable_system_root(true);
         c.add_root_cas("junk");
       },
       "failed to append cert"},
      {"root_without_certificate_beside_system", [](pb::TlsConfig& c) { c.add_root_cas("junk"); },
       "failed to append cert to root"},
      {"key_not_matching",
       [](pb::TlsConfig& c) {
         // Certificate and key each parse on their own but belong to different pairs, so only
         // comparing the two reveals the problem.
         auto* x = c.add_certificates();
         x->set_certificate(P().leaf.cert_pem);
         x->set_key(P().client.key_pem);
       },
       "tls: private key does not match public key"},
      {"no_key",
       [](pb::TlsConfig& c) {
         auto* x = c.add_certificates();
         x->set_certificate(P().leaf.cert_pem);
       },
       "tls: failed to find any PEM data in key input"},
      {"ech_keys_malformed", [](pb::TlsConfig& c) { c.set_ech_key(std::string("\0\1k\0\3cf", 7)); },
       "failed to unmarshal ECHKeySetList: invalid ECH key set list length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pb::TlsConfig config;
    c.edit(config);
    // Called directly and not through Build, which would record the expected error as a failure of
    // the test.
    auto r = GetTLSConfig(&config);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // No settings at all are valid input and give a usable configuration.
  EXPECT_TRUE(GetTLSConfig(nullptr));
}

// Options are applied even when the settings are null. A domain destination then supplies the
// server name, without its port.
TEST(BuildConfig, OptionsApplyWithoutSettings) {
  auto r = GetTLSConfig(
      nullptr, {WithDestination(net::TCPDestination(net::ParseAddress("dest.test"), 853))});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->server_name, "dest.test");
}

TEST(BuildConfig, ServerNameAndOptions) {
  auto v4 = net::TCPDestination(net::ParseAddress("10.1.2.3"), 443);
  auto v6 = net::TCPDestination(net::ParseAddress("2001:db8::1"), 443);
  auto domain = net::TCPDestination(net::ParseAddress("dest.test"), 443);
  struct Case {
    std::string name;
    // The experiment prefix is cut off before the options are looked at. When nothing is left
    // behind it the name counts as unset, and a destination may fill it.
    std::string server_name;
    // Applied in order, each destination filling the name only while it is empty. That one rule
    // explains why a configured name wins over a destination and why the first of two destinations
    // wins.
    std::vector<Option> opts;
    std::string want;
  } cases[] = {
      {"experiment_prefix_removed", "experiment:8357real.test", {}, "real.test"},
      {"experiment_prefix_alone_leaves_room",
       "experiment:8357",
       {WithDestination(domain)},
       "dest.test"},
      {"configured_name_wins_over_destination",
       "conf.test",
       {WithDestination(domain)},
       "conf.test"},
      {"ipv4_destination", "", {WithDestination(v4)}, "10.1.2.3"},
      {"ipv6_destination_without_brackets", "", {WithDestination(v6)}, "2001:db8::1"},
      {"first_destination_wins", "", {WithDestination(v4), WithDestination(domain)}, "10.1.2.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pb::TlsConfig config;
    config.set_server_name(c.server_name);
    auto r = GetTLSConfig(&config, c.opts);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)->server_name, c.want);
  }
}

TEST(EngineConfig, DestinationAndAlpnOptions) {
  using security::OptionWithALPN;
  using security::OptionWithDestination;
  auto domain = net::TCPDestination(net::ParseAddress("dest.test"), 443);
  auto v4 = net::TCPDestination(net::ParseAddress("10.0.0.1"), 443);
  using V = std::vector<std::string>;
  struct Case {
    std::string name;
    std::function<void(pb::TlsConfig&)> edit;
    // Three sources in falling rank: protocols in the settings, the first ALPN option, then the
    // default of h2 and http/1.1. The options don't add to each other, and configured protocols
    // shut them out altogether.
    std::vector<security::Option> opts;
    std::string want_name;
    V want_alpn;
  } cases[] = {
      {"defaults", [](pb::TlsConfig&) {}, {}, "", V{"h2", "http/1.1"}},
      {"destination_domain",
       [](pb::TlsConfig&) {},
       {OptionWithDestination{domain}},
       "dest.test",
       V{"h2", "http/1.1"}},
      {"first_destination_wins",
       [](pb::TlsConfig&) {},
       {OptionWithDestination{v4}, OptionWithDestination{domain}},
       "10.0.0.1",
       V{"h2", "http/1.1"}},
      {"transport_alpn", [](pb::TlsConfig&) {}, {OptionWithALPN{V{"h2"}}}, "", V{"h2"}},
      {"first_alpn_wins",
       [](pb::TlsConfig&) {},
       {OptionWithALPN{V{"h2"}}, OptionWithALPN{V{"http/1.1"}}},
       "",
       V{"h2"}},
      {"configured_alpn_ignores_options",
       [](pb::TlsConfig& c) { c.add_next_protocol("custom"); },
       {OptionWithALPN{V{"h2"}}},
       "",
       V{"custom"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pb::TlsConfig config;
    c.edit(config);
    auto e = NewEngine(config, nullptr);
    ASSERT_TRUE(e) << e.error().Message();
    auto r = (*e)->GetTLSConfig(c.opts);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)->server_name, c.want_name);
    EXPECT_EQ((*r)->next_protos, c.want_alpn);
    // Each call works on its own copy.
    auto fresh = (*e)->GetTLSConfig({});
    // Had the call above written its destination into the engine's stored configuration, that name
    // would turn up here, because this call passes no options.
    EXPECT_EQ((*fresh)->server_name, "");
  }
}

// Only construction is checked, without any handshake: imitation, a given ECH configuration and
// enabled ECH must each be accepted, also in combination.
TEST(EngineConfig, EchAndImitationAreBuilt) {
  std::function<void(pb::TlsConfig&)> edits[] = {
      [](pb::TlsConfig& c) { c.set_imitate("firefox"); },
      [](pb::TlsConfig& c) { c.set_ech_config("x"); },
      [](pb::TlsConfig& c) { c.set_enable_ech(true); },
      [](pb::TlsConfig& c) {
        c.set_enable_ech(true);
        c.set_imitate("chrome");
      },
  };
  for (const auto& edit : edits) {
    pb::TlsConfig config;
    edit(config);
    EXPECT_TRUE(NewEngine(config, nullptr));
  }
}

// The engine hands back a client without handshaking: a server that never answers shows only at
// the first read, and the connection given is not closed on its behalf.
TEST_F(TlsTest, SilentServerFailsAtFirstRead) {
  auto [a, b] = SocketPair();
  pb::TlsConfig config = ClientTrusting(P().ca);
  auto e = NewEngine(config, nullptr);
  ASSERT_TRUE(e);
  // Nothing serves the other end at this point. The call can return only because it sends nothing
  // that must be answered; a handshake in it would hang the test.
  auto c = io_.Run((*e)->GetClientConn(
      a, security::OptionWithDestination{net::TCPDestination(net::ParseAddress("a.test"), 443)}));
  ASSERT_TRUE(c) << c.error().Message();
  b->Close();
  auto n = io_.Run([c = *c]() -> asio::awaitable<Result<size_t>> {
    std::byte buf[8];
    co_return co_await c->Read(buf);
  });
  ASSERT_FALSE(n);  // the hello meets a closed peer, or its reply never comes
}

// Bytes that are no TLS, or TLS cut short or malformed, give the server an error, never a crash.
TEST_F(TlsTest, HostileClientBytes) {
  // Turns pairs of hex digits into bytes, so "1603" gives two. An odd digit at the end is dropped,
  // and a character that is no hex digit at the start of a pair makes stoi throw.
  auto hex = [](std::string_view h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) {
      out.push_back(char(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    }
    return out;
  };
  struct Case {
    std::string name;
    std::string bytes;
    // Only the start is compared, because libssl's own reason follows the prefix. Bytes that
    // libssl rejects give that prefix, while a stream that ends when more bytes are still due
    // gives plain EOF.
    std::string want_prefix;  // of the server's handshake error
  } cases[] = {
      {"http_request", "GET / HTTP/1.1\r\nHost: a.test\r\n\r\n", "tls: handshake: "},
      {"handshake_records_of_junk", std::string(3000, '\x16'), "tls: handshake: "},
      {"oversized_record", hex("160303ffff0102"), "tls: handshake: "},
      {"client_hello_cut_short", hex("160301002001000100"), "EOF"},
      {"empty_stream", "", "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = SocketPair();
    auto sc = Conn::Server(b, Build(ServerWith(P().leaf)));
    // The server must already be reading while the bytes go out, so its handshake is started first
    // and its error is collected after the client's side is done.
    auto serve = testutil::Start(io_.NewStrand(), sc->Handshake());
    io_.Run([a = a, bytes = c.bytes]() -> asio::awaitable<void> {
      if (!bytes.empty()) co_await a->Write(Bytes(bytes));
      // Ends the input without closing the connection. The server sees the end of the stream
      // instead of waiting for the missing rest, and can still send its alert back.
      co_await a->CloseWrite();
    });
    Error err = serve.get();
    ASSERT_TRUE(err);
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test.
    EXPECT_EQ(err.Message().rfind(c.want_prefix, 0), 0u) << err.Message();
    // Every later use reports the same failure.
    auto n = io_.Run([sc = sc]() -> asio::awaitable<Result<size_t>> {
      std::byte buf[4];
      co_return co_await sc->Read(buf);
    });
    ASSERT_FALSE(n);
    // The failure sticks to the connection: the read must not start a second handshake or come up
    // with another error.
    EXPECT_EQ(n.error().Message(), err.Message());
  }
}

// What the peer sent and the caller has not read yet shows as buffered input.
TEST_F(TlsTest, BufferedCountsUnreadInput) {
  auto [a, b] = SocketPair();
  auto sc = Conn::Server(b, Build(ServerWith(P().leaf)));
  auto cc = Conn::Client(a, Build(ClientTrusting(P().ca)));
  auto serve =
      testutil::Start(io_.NewStrand(), [](std::shared_ptr<Conn> c) -> asio::awaitable<Error> {
        // Neither side calls Handshake. The server's write and the client's first read run it
        // themselves.
        auto w = co_await c->Write(Bytes("0123456789"));
        co_return w ? Error() : w.error();
      }(sc));
  auto left = io_.Run([cc = cc]() -> asio::awaitable<Result<size_t>> {
    if (cc->Buffered() != 0) co_return Err(errors::New("buffered before the handshake"));
    std::byte one[1];
    // The record carries ten bytes and the caller takes one. A record can only be decrypted whole,
    // so the other 10 - 1 = 9 stay in the connection and are what Buffered counts.
    auto n = co_await cc->Read(one);
    if (!n) co_return Err(n.error());
    co_return cc->Buffered();
  });
  ASSERT_TRUE(left) << left.error().Message();
  EXPECT_EQ(*left, 9u);
  EXPECT_FALSE(serve.get());
  // NetConn gives back the very object the client was built on, not a wrapper around it.
  EXPECT_EQ(cc->NetConn(), a);
}

// A TLS 1.3 client takes its records over from libssl after the handshake, unless it keeps
// sessions for resumption (libssl reads the tickets) or TLS 1.2 was negotiated; servers never do.
// Either way the echo gets through.
TEST_F(TlsTest, WhichClientsSealTheirOwnRecords) {
  struct Case {
    std::string name;
    bool tls12 = false;
    bool resumption = false;
    bool own = false;
  } cases[] = {
      {"TLS 1.3", false, false, true},
      {"TLS 1.2", true, false, false},
      {"TLS 1.3 with resumption", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server_config = Build(ServerWith(P().leaf));
    // The cap has to be set before the connection is made, because a new SSL object copies the
    // version limits from its context.
    if (c.tls12) SSL_CTX_set_max_proto_version(server_config->Ctx(), TLS1_2_VERSION);
    pb::TlsConfig client = ClientTrusting(P().ca);
    client.set_enable_session_resumption(c.resumption);
    auto [a, b] = SocketPair();
    auto sc = Conn::Server(b, server_config);
    auto cc = Conn::Client(a, Build(client));
    auto echo =
        testutil::Start(io_.NewStrand(), [](std::shared_ptr<Conn> c) -> asio::awaitable<Error> {
          // This first read also runs the server's handshake, so the question after it is asked
          // when any takeover of the records would already have happened.
          auto mb = co_await c->ReadMultiBuffer();
          if (!mb) co_return mb.error();
          if (c->SealsOwnRecords()) co_return errors::New("a server sealed its own records");
          co_return co_await c->WriteMultiBuffer(std::move(*mb));
        }(sc));
    auto got = io_.Run([cc = cc]() -> asio::awaitable<Result<std::string>> {
      if (auto w = co_await cc->Write(Bytes("ping")); !w) co_return Err(w.error());
      std::byte buf[16];
      auto n = co_await cc->Read(buf);
      if (!n) co_return Err(n.error());
      co_return std::string(reinterpret_cast<char*>(buf), *n);
    });
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, "ping");
    EXPECT_FALSE(echo.get());
    // Asked only after bytes have gone both ways, so the answer describes the state in which the
    // echo really travelled.
    EXPECT_EQ(cc->SealsOwnRecords(), c.own);
    cc->Close();
    sc->Close();
  }
}

// Writes `records` full records, then `tail` on the connection underneath, without TLS.
asio::awaitable<Error> SendRecordsThenRaw(std::shared_ptr<Conn> c, std::shared_ptr<buf::Conn> under,
                                          size_t records, std::string tail) {
  if (Error e = co_await c->Handshake()) co_return e;
  buf::MultiBuffer mb;
  // Two halves make one record, so five records need ten buffers, filled with 'a' to 'j'. The
  // contents differ, but together they come to whole records with nothing left over.
  for (size_t i = 0; i < records * 2; ++i) {
    mb.PushBack(buf::Buffer::NewForMinWritable(int32_t(tls13::kMaxPlaintext / 2)));
    mb.Back().Write(Bytes(std::string(tls13::kMaxPlaintext / 2, char('a' + i))));
  }
  // All buffers go out in one call, which lets the writer join the halves into full records.
  // Written singly, each half would become a record and the reader's counts would be off.
  if (Error e = co_await c->WriteMultiBuffer(std::move(mb))) co_return e;
  // Sent only after the TLS write has completed, so the plain bytes lie directly behind the last
  // record in the stream.
  auto w = co_await under->Write(Bytes(tail));
  co_return w ? Error() : w.error();
}

// Records that are all there already come in one buffer read; read one record at a time, nothing
// past the record handed out is decrypted, and what the peer sent without TLS behind the records
// is handed over raw, once. Both clients: libssl's handshake with records of our own, and our TLS
// 1.3 client.
TEST_F(TlsTest, BufferReadsGatherRecordsUnlessOneAtATime) {
  constexpr size_t kRecords = 5;
  const std::string raw_tail = "no TLS behind the records";
  for (bool own_client : {false, true}) {
    for (bool one : {false, true}) {
      SCOPED_TRACE(std::string(own_client ? "TLS 1.3 client" : "libssl client") +
                   (one ? ", one record at a time" : ", gathered"));
      asio::local::stream_protocol::socket sa(io_.Context()), sb(io_.Context());
      asio::local::connect_pair(sa, sb);
      auto a = std::make_shared<buf::UnixConn>(std::move(sa));
      auto b = std::make_shared<buf::UnixConn>(std::move(sb));
      auto sc = Conn::Server(b, Build(ServerWith(P().leaf)));
      auto config = Build(ClientTrusting(P().ca));
      std::shared_ptr<security::SecureConn> cc;
      // Whichever client is made, exactly one of these two pointers is set. They borrow from cc,
      // which owns the connection, and reach the calls that are made on the concrete types below.
      tls13::Conn* own = nullptr;
      Conn* libssl = nullptr;
      if (own_client) {
        auto c = tls13::Conn::Client(a, tls13::FromTLSConfig(*config));
        own = c.get();
        cc = c;
      } else {
        auto c = Conn::Client(a, config);
        libssl = c.get();
        cc = c;
      }
      auto* rw = dynamic_cast<buf::DdlReaderWriter*>(cc.get());
      auto serve = testutil::Start(io_.NewStrand(), SendRecordsThenRaw(sc, b, kRecords, raw_tail));
      auto got = io_.Run([&]() -> asio::awaitable<Result<std::vector<size_t>>> {
        if (Error e = co_await cc->Handshake()) co_return Err(e);
        // Waits until the server has sent everything, so the records are already in the socket
        // when the first read begins; otherwise gathering would depend on timing. The wait blocks
        // this thread, so the server needs another to run on, and the socket must hold all five
        // records because nothing is read meanwhile.
        if (Error e = serve.get()) co_return Err(e);
        // Set between the handshake and the first read, so it governs every read of application
        // data below.
        if (libssl) libssl->SetReadOneRecord(one);
        if (own) own->SetReadOneRecord(one);
        std::vector<size_t> reads;
        size_t total = 0;
        // Stops at exactly the number of bytes sent in records. One more read would run into the
        // plain bytes behind them.
        while (total < kRecords * tls13::kMaxPlaintext) {
          auto mb = co_await rw->ReadMultiBuffer();
          if (!mb) co_return Err(mb.error());
          reads.push_back(size_t(mb->Len()));
          total += reads.back();
        }
        co_return reads;
      });
      ASSERT_TRUE(got) << got.error().Message();
      if (one) {
        EXPECT_EQ(*got, std::vector<size_t>(kRecords, tls13::kMaxPlaintext));
      } else {
        // Fewer reads than records means that at least one read returned more than one record. How
        // many reads it takes is left open.
        EXPECT_LT(got->size(), kRecords);
      }
      buf::MultiBuffer input = libssl ? libssl->Input() : own->Input();
      buf::MultiBuffer raw = libssl ? libssl->RawInput() : own->RawInput();
      // All decrypted bytes have been handed out by the reads, so none may be left over in the
      // connection.
      EXPECT_EQ(input.Len(), 0);
      if (one) {
        std::string r(size_t(raw.Len()), '\0');
        raw.Copy({reinterpret_cast<std::byte*>(r.data()), r.size()});
        EXPECT_EQ(r, raw_tail);
        // The first call took the bytes away, so a second one must find nothing; handing them over
        // twice would duplicate data.
        EXPECT_EQ((libssl ? libssl->RawInput() : own->RawInput()).Len(), 0);
      }
      cc->Close();
      sc->Close();
    }
  }
}

TEST_F(TlsTest, LargeTransfersBothWays) {
  auto server = Build(ServerWith(P().leaf));
  auto client = Build(ClientTrusting(P().ca));
  auto [a, b] = SocketPair();
  auto sc = Conn::Server(b, server);
  auto cc = Conn::Client(a, client);
  // Three MiB are meant to exceed what the connection buffers, so reading and writing must
  // overlap. The odd 17 bytes leave a last record that is not full.
  constexpr size_t kTotal = 3 * 1024 * 1024 + 17;
  // The server echoes with buffer streams while the client writes with bytes.
  auto echo =
      testutil::Start(io_.NewStrand(), [](std::shared_ptr<Conn> c) -> asio::awaitable<Error> {
        while (true) {
          auto mb = co_await c->ReadMultiBuffer();
          if (!mb) {
            // The end of the client's data is passed on by closing the server's own direction,
            // which in turn ends the client's read loop. Any other error is returned as a failure.
            if (errors::Is(mb.error(), errors::Eof())) co_return co_await c->CloseWrite();
            co_return mb.error();
          }
          if (Error e = co_await c->WriteMultiBuffer(std::move(*mb))) co_return e;
        }
      }(sc));
  auto got = io_.Run([cc = cc]() -> asio::awaitable<Result<std::string>> {
    std::string data(kTotal, '\0');
    // The first term repeats every 256 bytes. The second shifts the pattern every 5000, so a lost
    // or swapped block does not go unnoticed: index 0 gives 0, while index 5120, also a multiple
    // of 256, gives 1.
    for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7 + i / 5000);
    std::string back;
    // Takes the connection and the data by value, so that the coroutine frame owns both. It runs
    // detached, and nothing else would keep them alive for it.
    auto writer = [](std::shared_ptr<Conn> c, std::string d) -> asio::awaitable<void> {
      co_await c->Write(Bytes(d));
      co_await c->CloseWrite();
    };
    // Writing runs beside the reading below. Were the write awaited first, the echo would fill the
    // buffers in the other direction, the server would stop reading, and both sides would wait
    // forever.
    asio::co_spawn(co_await asio::this_coro::executor, writer(cc, data), asio::detached);
    std::vector<std::byte> buf(20000);
    while (true) {
      auto n = co_await cc->Read(buf);
      // The orderly end and a failure both leave the loop. Comparing the data afterwards tells
      // them apart, since a broken transfer comes back short.
      if (!n) break;
      back.append(reinterpret_cast<char*>(buf.data()), *n);
    }
    if (back != data) co_return Err(errors::New("data differs"));
    co_return back;
  });
  EXPECT_TRUE(got) << got.error().Message();
  EXPECT_FALSE(echo.get());
}

// Passes bytes through to the connection underneath and notes the length of every TLS record
// written through it.
class RecordTap final : public buf::Conn {
 public:
  explicit RecordTap(std::shared_ptr<buf::Conn> inner) : inner_(std::move(inner)) {}

  asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override {
    // Returns the inner operation without being a coroutine itself, so the read begins only when
    // the caller awaits it.
    return inner_->Read(dst);
  }
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> src) override {
    // A small state machine over the byte stream: gather a header, then skip as many bytes as it
    // announced. The state lives in members, so a record split over several writes, or several
    // records in one, are counted right. As this is no coroutine, counting happens at the call,
    // before the inner write runs.
    for (std::byte b : src) {
      if (body_left_ > 0) {
        --body_left_;
        continue;
      }
      header_.push_back(uint8_t(b));
      if (header_.size() == 5) {
        // A TLS record header has five bytes, the last two being the body length, high byte first:
        // 0x01 and 0x2c give 1 * 256 + 44 = 300. The length is noted as soon as the header is
        // complete, before the body has passed.
        body_left_ = size_t(header_[3]) << 8 | header_[4];
        records_.push_back(body_left_);
        header_.clear();
      }
    }
    return inner_->Write(src);
  }
  asio::awaitable<Error> CloseWrite() override { return inner_->CloseWrite(); }
  Error Close() override { return inner_->Close(); }
  Error SetReadDeadline(clock::TimePoint t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(clock::TimePoint t) override { return inner_->SetWriteDeadline(t); }

  // Written on the writer's strand; read once that writer is done.
  std::vector<size_t> records_;

 private:
  std::shared_ptr<buf::Conn> inner_;
  // Holds the part of a header seen so far, at most four bytes between two calls, and is empty
  // while a body is being skipped.
  std::vector<uint8_t> header_;
  size_t body_left_ = 0;
};

// Pooled buffers hold half a record at most: written one by one they would each become a record.
// Whatever their layout, the bytes arrive intact in full records.
TEST_F(TlsTest, BufferWritesMakeFullRecords) {
  constexpr size_t kFull = 16384 + 17 + 256;  // the largest ciphertext one record may carry
  constexpr size_t kW = buf::kWritable;       // a full pooled buffer
  struct Case {
    std::string name;
    std::vector<size_t> sizes;  // of the pooled buffers written together
    // The total divided by 16384, rounded up: 300 buffers of 7 bytes make 2100 and one record,
    // 40000 bytes need three. The uneven case adds 8001 bytes to three buffers of at most half a
    // record, so at most 32577, which fits into two records of 32768 together.
    size_t want_records;
  } cases[] = {
      {"one small buffer", {100}, 1},
      {"two full buffers make one record", {kW, kW}, 1},
      {"eight full buffers", std::vector<size_t>(8, kW), 4},
      {"uneven buffers", {3000, kW, kW, 1, 5000, kW}, 2},
      {"many tiny buffers", std::vector<size_t>(300, 7), 1},
      {"a buffer larger than a record", {40000}, 3},
      {"a large buffer after a small one", {100, 40000}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = SocketPair();
    auto tap = std::make_shared<RecordTap>(a);
    auto sc = Conn::Server(b, Build(ServerWith(P().leaf)));
    // Only the client's connection is wrapped, so the tap sees what the client writes and none of
    // the server's records.
    auto cc = Conn::Client(tap, Build(ClientTrusting(P().ca)));
    size_t total = 0;
    for (size_t n : c.sizes) total += n;
    auto read_all = testutil::Start(
        io_.NewStrand(),
        [](std::shared_ptr<Conn> c, size_t total) -> asio::awaitable<Result<std::string>> {
          std::string got;
          // One read may return only part of what was written together, so the server gathers
          // until the known total is there.
          while (got.size() < total) {
            auto mb = co_await c->ReadMultiBuffer();
            if (!mb) co_return Err(mb.error());
            for (const auto& x : *mb)
              got.append(reinterpret_cast<const char*>(x.Bytes().data()), x.Bytes().size());
          }
          co_return got;
        }(sc, total));
    std::string want;
    size_t before = 0;
    Error err = io_.Run([&]() -> asio::awaitable<Error> {
      if (Error e = co_await cc->Handshake()) co_return e;
      // Taken after the handshake has returned and before the data is written; everything noted
      // from this index on belongs to the data.
      before = tap->records_.size();
      buf::MultiBuffer mb;
      for (size_t n : c.sizes) {
        std::string part(n, '\0');
        // The pattern of 23 letters runs on across buffer borders, since want already holds the
        // earlier parts. Buffers joined in the wrong order would break it.
        for (size_t i = 0; i < n; ++i) part[i] = char('a' + (want.size() + i) % 23);
        want += part;
        mb.PushBack(buf::Buffer::NewForMinWritable(int32_t(n)));
        mb.Back().Write(Bytes(part));
      }
      co_return co_await cc->WriteMultiBuffer(std::move(mb));
    });
    ASSERT_FALSE(err) << err.Message();
    // Reading on the server's side must have finished before its text is compared, and it can only
    // finish once all bytes have arrived.
    auto got = read_all.get();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, want);
    // The handshake's records, the client's Finished included, were all counted in `before`.
    std::vector<size_t> data(tap->records_.begin() + ptrdiff_t(before), tap->records_.end());
    EXPECT_EQ(data.size(), c.want_records);
    // All records but the last must be full. Encryption only adds bytes, so a full one measures at
    // least 16384 here. Writing i + 1 on the left keeps an empty list from wrapping around in the
    // unsigned subtraction.
    for (size_t i = 0; i + 1 < data.size(); ++i) EXPECT_GE(data[i], 16384u) << i;
    for (size_t n : data) EXPECT_LE(n, kFull);
    cc->Close();
    sc->Close();
  }
}

// A write that arrives while a read runs the handshake waits for the whole handshake, also past
// the flushes in its middle.
TEST_F(TlsTest, WriteWaitsForTheHandshakeThatAReadRuns) {
  auto [a, b] = SocketPair();
  // TLS 1.2, whose server cannot write before the client's last flight.
  auto server_config = Build(ServerWith(P().leaf));
  SSL_CTX_set_max_proto_version(server_config->Ctx(), TLS1_2_VERSION);
  auto sc = Conn::Server(b, server_config);
  auto cc = Conn::Client(a, Build(ClientTrusting(P().ca)));
  auto server =
      testutil::Start(io_.NewStrand(), [](std::shared_ptr<Conn> c) -> asio::awaitable<Error> {
        using namespace boost::asio::experimental::awaitable_operators;
        auto read = [](std::shared_ptr<Conn> c) -> asio::awaitable<Error> {
          std::byte buf[8];
          auto r = co_await c->Read(buf);
          co_return r ? Error() : r.error();
        };
        auto write = [](std::shared_ptr<Conn> c) -> asio::awaitable<Error> {
          auto w = co_await c->Write(Bytes("hi"));
          if (!w) c->Close();  // so that the client sees the failure instead of waiting
          co_return w ? Error() : w.error();
        };
        // The read starts first and runs the handshake; the write waits for it.
        auto [r, w] = co_await (read(c) && write(c));
        // The write is what this test is about, so its error is reported ahead of the read's if
        // both have failed.
        co_return w ? w : r;
      }(sc));
  auto got = io_.Run([cc = cc]() -> asio::awaitable<Result<std::string>> {
    std::byte buf[8];
    auto n = co_await cc->Read(buf);
    if (!n) co_return Err(n.error());
    // Sent only after the server's "hi" has arrived. The server's read is therefore still pending
    // while its write goes out, and the write must not wait for that read to end, only for the
    // handshake.
    if (auto w = co_await cc->Write(Bytes("x")); !w) co_return Err(w.error());
    co_return std::string(reinterpret_cast<char*>(buf), *n);
  });
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "hi");
  Error e = server.get();
  EXPECT_FALSE(e) << e.Message();
}

// Issuing on the fly: a certificate per requested name, signed by the configured CA, replaced
// when less than two minutes of it remain.
TEST_F(TlsTest, IssuesCertificatesAndReplacesThemNearExpiry) {
  // Puts the clock in the hands of the test, before anything is built or issued. Time passes only
  // through the Advance calls below.
  clock::ManualTime time;
  const auto& p = P();
  pb::TlsConfig server;
  auto* ca = server.add_issue_cas();
  ca->set_certificate(p.ca.cert_pem);
  ca->set_key(p.ca.key_pem);
  // No ready certificate is configured, only the CA with its key, so whatever the server presents
  // has been issued for the requested name.
  auto sc = Build(server);
  auto client = ClientTrusting(p.ca, "x.test");
  auto cc = Build(client);

  Outcome o = Handshake(cc, sc);
  ASSERT_FALSE(o.client) << o.client.Message();
  EXPECT_EQ(IndexedNames(*sc), std::vector<std::string>{"x.test"});
  EXPECT_EQ(IssuedCount(*sc), 1u);
  // Kept to tell a reused certificate from a new one. Issued ones last an hour: after 30 minutes
  // half of it remains, and after 58 minutes 30 seconds only 90 seconds do, which is below the
  // limit of 120.
  const std::string first = o.server_cert;
  ASSERT_FALSE(first.empty());

  // Still half an hour to go: the same certificate serves.
  clock::Advance(std::chrono::minutes(30));
  o = Handshake(cc, sc);
  ASSERT_FALSE(o.client) << o.client.Message();
  EXPECT_EQ(o.server_cert, first);
  EXPECT_EQ(IssuedCount(*sc), 1u);

  // 90 seconds left: dropped, and a new one issued from the moved clock.
  clock::Advance(std::chrono::minutes(28) + std::chrono::seconds(30));
  o = Handshake(cc, sc);
  ASSERT_FALSE(o.client) << o.client.Message();
  EXPECT_NE(o.server_cert, first);
  // Still one: the old certificate left the store when its replacement came, and the name is
  // indexed once.
  EXPECT_EQ(IssuedCount(*sc), 1u);
  EXPECT_EQ(IndexedNames(*sc), std::vector<std::string>{"x.test"});

  // Another name gets its own.
  auto other = Build(ClientTrusting(p.ca, "y.test"));
  ASSERT_FALSE(Handshake(other, sc).client);
  // The certificate for x.test is still far from its end, so it stays beside the new one for
  // y.test.
  EXPECT_EQ(IssuedCount(*sc), 2u);
}

// Certificates issued on the fly are bounded in number, the oldest going first, and expired ones
// go whenever another is issued, whichever name they were for.
TEST(IssuedCertificates, BoundedAndDroppedWhenExpired) {
  clock::ManualTime time;
  pb::TlsConfig server;
  auto* ca = server.add_issue_cas();
  ca->set_certificate(P().ca.cert_pem);
  ca->set_key(P().ca.key_pem);
  auto config = Build(server);
  // Certificates are requested from the store itself, without handshakes. The reference is good
  // only as long as config lives, which owns the shared state.
  auto& certs = *config->SharedState()->certs;

  ASSERT_TRUE(certs.GetCertificate("old.test"));
  clock::Advance(std::chrono::hours(2));
  ASSERT_TRUE(certs.GetCertificate("new.test"));
  // Two hours are beyond the life of the first certificate. It is removed although the second
  // request was for another name, so names that are never asked for again do not pile up.
  EXPECT_EQ(IssuedCount(*config), 1u);
  EXPECT_EQ(IndexedNames(*config), std::vector<std::string>{"new.test"});

  // With new.test already stored, this issues one more certificate than the limit allows, so
  // exactly one has to go.
  for (size_t i = 0; i < kMaxIssuedCertificates; ++i) {
    ASSERT_TRUE(certs.GetCertificate("n" + std::to_string(i) + ".test"));
  }
  EXPECT_EQ(IssuedCount(*config), kMaxIssuedCertificates);
  auto names = IndexedNames(*config);
  EXPECT_EQ(std::count(names.begin(), names.end(), "new.test"), 0);
  // The second oldest is still there, which shows that no more was dropped than needed.
  EXPECT_EQ(std::count(names.begin(), names.end(), "n0.test"), 1);
}

TEST_F(TlsTest, IssuingFailsWithABadCa) {
  pb::TlsConfig server;
  auto* ca = server.add_issue_cas();
  // The unreadable CA passes the build and is noticed only when a certificate has to be signed.
  // The error therefore comes from the server's handshake and carries the name the client asked
  // for.
  ca->set_certificate("junk");
  ca->set_key("junk");
  Outcome o = Handshake(Build(ClientTrusting(P().ca, "x.test")), Build(server));
  ASSERT_TRUE(o.server);
  EXPECT_EQ(o.server.Message(), "failed to create a new certificate for x.test");
}

}  // namespace
}  // namespace quarl::tls
