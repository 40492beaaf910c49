#include "transport/security/tls13/quic_tls.h"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <functional>
#include <map>
#include <optional>

#include "common/clock/clock.h"
#include "transport/security/tls13/server_handshake.h"

namespace quarl::tls13 {
namespace {

// A P-256 key and a self-signed certificate for "quic.test", made once.
struct QuicIdentity {
  std::shared_ptr<const CertifiedKey> cert;
  std::shared_ptr<X509_STORE> roots;
};

const QuicIdentity& QuicP256() {
  static QuicIdentity id = [] {
    std::shared_ptr<EVP_PKEY> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600 * 24);
    X509_set_pubkey(x, key.get());
    X509_NAME* n = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("quic.test"), -1, -1, 0);
    X509_set_issuer_name(x, n);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:quic.test");
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
    X509_sign(x, key.get(), EVP_sha256());
    unsigned char* der = nullptr;
    int len = i2d_X509(x, &der);
    auto ck = std::make_shared<CertifiedKey>();
    ck->chain = {std::string(reinterpret_cast<char*>(der), size_t(len))};
    ck->key = key;
    OPENSSL_free(der);
    std::shared_ptr<X509_STORE> roots(X509_STORE_new(), X509_STORE_free);
    X509_STORE_add_cert(roots.get(), x);
    X509_free(x);
    return QuicIdentity{ck, roots};
  }();
  return id;
}

const std::string kClientTP("\x0f\x04\x01\x02\x03\x04", 6);
const std::string kServerTP("\x00\x08\xaa\xbb\xcc\xdd\xee\xff\x00\x11", 10);

// What one side saw: the bytes it was handed to send per level, and its secrets per level and
// direction, in the order of its events.
struct Seen {
  std::map<Level, std::string> sent;
  std::map<Level, std::string> read_secret, write_secret;
  std::vector<Event::Kind> kinds;
  bool done = false;
};

// A client and a server in quic mode joined in memory, as a QUIC connection would join them
// through CRYPTO frames.
struct QuicPair {
  std::shared_ptr<ClientConfig> cc = std::make_shared<ClientConfig>();
  std::shared_ptr<ServerConfig> sc = std::make_shared<ServerConfig>();
  std::unique_ptr<QuicTLS> client, server;
  Seen client_seen, server_seen;
  // Applied to what the server sends before the client reads it; may split it.
  std::function<void(Level, std::string&)> tamper_server;
  // How many bytes are handed over per Provide (0: all at once).
  size_t chunk = 0;

  QuicPair() {
    cc->quic = true;
    cc->server_name = "quic.test";
    cc->roots = QuicP256().roots;
    cc->alpn = {"h3"};
    sc->quic = true;
    sc->alpn = {"h3"};
    sc->certificates = {QuicP256().cert};
  }

  Error Run() {
    auto c = NewQuicClientTLS(cc, kClientTP);
    if (!c) return c.error();
    auto s = NewQuicServerTLS(sc, kServerTP);
    if (!s) return s.error();
    client = std::move(*c);
    server = std::move(*s);
    if (Error e = client->Start()) return e;
    return Pump();
  }

  Error Hand(QuicTLS& to, Level level, const std::string& data) {
    if (chunk == 0) return to.Provide(level, data);
    for (size_t at = 0; at < data.size(); at += chunk) {
      if (Error e = to.Provide(level, std::string_view(data).substr(at, chunk))) return e;
    }
    return Error();
  }

  // Moves events across until neither side has anything to send; the first error of either.
  Error Pump() {
    for (int round = 0; round < 16; ++round) {
      bool moved = false;
      for (QuicTLS* from : {client.get(), server.get()}) {
        QuicTLS& to = from == client.get() ? *server : *client;
        Seen& seen = from == client.get() ? client_seen : server_seen;
        auto& ev = from->Events();
        while (!ev.empty()) {
          Event e = std::move(ev.front());
          ev.pop_front();
          seen.kinds.push_back(e.kind);
          switch (e.kind) {
            case Event::kSend:
              seen.sent[e.level] += e.data;
              if (from == server.get() && tamper_server) tamper_server(e.level, e.data);
              moved = true;
              if (Error err = Hand(to, e.level, e.data)) return err;
              break;
            case Event::kReadSecret:
              seen.read_secret[e.level] = e.data;
              break;
            case Event::kWriteSecret:
              seen.write_secret[e.level] = e.data;
              break;
            case Event::kDone:
              seen.done = true;
              break;
          }
        }
      }
      if (!moved) return Error();
    }
    return errors::New("no progress");
  }
};

// The extensions of the client's hello, as sent.
std::vector<Extension> HelloExtensions(const std::string& hello) {
  Reader r(std::string_view(hello).substr(4));
  uint16_t version = 0;
  std::string_view random, sid, suites, comp, exts;
  EXPECT_TRUE(r.U16(version) && r.Bytes(32, random) && r.Vec8(sid) && r.Vec16(suites) &&
              r.Vec8(comp) && r.Vec16(exts));
  EXPECT_TRUE(sid.empty()) << "legacy session id sent";
  std::vector<Extension> out;
  Reader e(exts);
  while (!e.Empty()) {
    uint16_t t = 0;
    std::string_view b;
    if (!e.U16(t) || !e.Vec16(b)) break;
    out.push_back({t, std::string(b)});
  }
  return out;
}

const Extension* FindExt(const std::vector<Extension>& v, uint16_t type) {
  for (const auto& e : v) {
    if (e.type == type) return &e;
  }
  return nullptr;
}

// Both sides agree on every secret, the transport parameters cross, and nothing but the hello's
// level and the handshake level carries CRYPTO data.
void ExpectAgreed(const QuicPair& p) {
  ASSERT_TRUE(p.client->Done());
  ASSERT_TRUE(p.server->Done());
  EXPECT_TRUE(p.client_seen.done);
  EXPECT_TRUE(p.server_seen.done);
  for (Level l : {Level::kHandshake, Level::kApplication}) {
    SCOPED_TRACE(int(l));
    ASSERT_TRUE(p.client_seen.write_secret.count(l));
    ASSERT_TRUE(p.server_seen.write_secret.count(l));
    EXPECT_EQ(p.client_seen.write_secret.at(l), p.server_seen.read_secret.at(l));
    EXPECT_EQ(p.server_seen.write_secret.at(l), p.client_seen.read_secret.at(l));
    EXPECT_NE(p.client_seen.write_secret.at(l), p.client_seen.read_secret.at(l));
  }
  EXPECT_FALSE(p.client_seen.write_secret.count(Level::kEarly));
  for (const Seen* s : {&p.client_seen, &p.server_seen}) {
    for (const auto& [level, bytes] : s->sent) {
      EXPECT_TRUE(level == Level::kInitial || level == Level::kHandshake) << int(level);
    }
  }
  EXPECT_EQ(p.client->PeerTransportParameters(), kServerTP);
  EXPECT_EQ(p.server->PeerTransportParameters(), kClientTP);
  EXPECT_EQ(p.client->Alpn(), "h3");
  EXPECT_EQ(p.server->Alpn(), "h3");
  EXPECT_EQ(p.server->ServerName(), "quic.test");
  EXPECT_EQ(p.client->PeerChain().size(), 1u);
  EXPECT_EQ(p.client->CipherSuite(), p.server->CipherSuite());
}

struct SuiteCase {
  uint16_t suite;
  uint16_t group;
};

class QuicTLSPairTest : public ::testing::TestWithParam<SuiteCase> {};

TEST_P(QuicTLSPairTest, CompletesWithAgreedSecrets) {
  QuicPair p;
  p.cc->hello.cipher_suites = {GetParam().suite};
  p.cc->hello.supported_groups = {GetParam().group};
  p.cc->hello.key_share_groups = {GetParam().group};
  ASSERT_FALSE(p.Run());
  ExpectAgreed(p);
  EXPECT_EQ(p.client->CipherSuite()->id, GetParam().suite);

  // The hello: transport parameters, no session id (checked by HelloExtensions), no padding
  // extension, no early data.
  auto exts = HelloExtensions(p.client_seen.sent.at(Level::kInitial));
  const Extension* tp = FindExt(exts, kExtQuicTransportParameters);
  ASSERT_NE(tp, nullptr);
  EXPECT_EQ(tp->body, kClientTP);
  EXPECT_EQ(FindExt(exts, kExtPadding), nullptr);
  EXPECT_EQ(FindExt(exts, kExtEarlyData), nullptr);
  EXPECT_NE(FindExt(exts, kExtAlpn), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Suites, QuicTLSPairTest,
                         ::testing::Values(SuiteCase{kAes128GcmSha256, kX25519},
                                           SuiteCase{kAes256GcmSha384, kSecp256r1},
                                           SuiteCase{kChacha20Poly1305Sha256, kX25519},
                                           SuiteCase{kAes128GcmSha256, kX25519MLKEM768}));

TEST(QuicTLSTest, SecretsComeBeforeTheBytesTheyProtect) {
  // A server's handshake write secret must be known before its encrypted flight is sent, and
  // the client's handshake read secret before it reads that flight.
  QuicPair p;
  ASSERT_FALSE(p.Run());
  auto& k = p.server_seen.kinds;
  ASSERT_GE(k.size(), 4u);
  EXPECT_EQ(k[0], Event::kSend);  // ServerHello
  size_t first_write = std::find(k.begin(), k.end(), Event::kWriteSecret) - k.begin();
  size_t second_send = std::find(k.begin() + 1, k.end(), Event::kSend) - k.begin();
  EXPECT_LT(first_write, second_send);
  EXPECT_EQ(p.client_seen.kinds.back(), Event::kDone);
}

TEST(QuicTLSTest, BytesArriveInPieces) {
  // CRYPTO frames may cut messages anywhere; the handshake waits for whole messages.
  for (size_t chunk : {1, 3, 1000}) {
    SCOPED_TRACE(chunk);
    QuicPair p;
    p.chunk = chunk;
    ASSERT_FALSE(p.Run());
    ExpectAgreed(p);
  }
}

TEST(QuicTLSTest, HalfReadMessageShowsUndrained) {
  QuicPair p;
  auto c = NewQuicClientTLS(p.cc, kClientTP);
  auto s = NewQuicServerTLS(p.sc, kServerTP);
  ASSERT_TRUE(c && s);
  ASSERT_FALSE((*c)->Start());
  std::string hello = (*c)->Events().front().data;
  ASSERT_FALSE((*s)->Provide(Level::kInitial, std::string_view(hello).substr(0, 10)));
  EXPECT_FALSE((*s)->Drained(Level::kInitial));
  EXPECT_TRUE((*s)->Events().empty());
  ASSERT_FALSE((*s)->Provide(Level::kInitial, std::string_view(hello).substr(10)));
  EXPECT_TRUE((*s)->Drained(Level::kInitial));
  EXPECT_FALSE((*s)->Events().empty());
}

TEST(QuicTLSTest, RetryRequestKeepsQuicHello) {
  // The client shares X25519 only; the server takes P-256 only, so it asks again.
  QuicPair p;
  p.cc->hello.supported_groups = {kX25519, kSecp256r1};
  p.cc->hello.key_share_groups = {kX25519};
  p.sc->groups = {kSecp256r1};
  ASSERT_FALSE(p.Run());
  ExpectAgreed(p);
  // Both hellos sit back to back at the initial level; the second also has no session id and
  // the same transport parameters.
  const std::string& initial = p.client_seen.sent.at(Level::kInitial);
  size_t first_len = 4 + (size_t(uint8_t(initial[1])) << 16 | size_t(uint8_t(initial[2])) << 8 |
                          uint8_t(initial[3]));
  ASSERT_LT(first_len, initial.size());
  auto second = HelloExtensions(initial.substr(first_len));
  const Extension* tp = FindExt(second, kExtQuicTransportParameters);
  ASSERT_NE(tp, nullptr);
  EXPECT_EQ(tp->body, kClientTP);
}

TEST(QuicTLSTest, TemplatePlacesTransportParameters) {
  // A browser's template decides where the extension goes; its contents are always this
  // connection's, whatever body the template carries.
  for (bool with_body : {false, true}) {
    SCOPED_TRACE(with_body);
    QuicPair p;
    HelloTemplate& t = p.cc->hello;
    ExtensionTemplate e{kExtQuicTransportParameters, std::nullopt};
    if (with_body) e.body = "stale";
    t.extensions.insert(t.extensions.begin() + 1, e);
    ASSERT_FALSE(p.Run());
    ExpectAgreed(p);
    auto exts = HelloExtensions(p.client_seen.sent.at(Level::kInitial));
    ASSERT_GE(exts.size(), 2u);
    EXPECT_EQ(exts[1].type, kExtQuicTransportParameters);
    EXPECT_EQ(exts[1].body, kClientTP);
    int count = 0;
    for (const auto& x : exts) count += x.type == kExtQuicTransportParameters;
    EXPECT_EQ(count, 1);
  }
}

TEST(QuicTLSTest, ConfigurationsRefused) {
  struct Row {
    const char* name;
    std::function<void(QuicPair&)> setup;
    bool client_side;
  } rows[] = {
      {"client not in quic mode", [](QuicPair& p) { p.cc->quic = false; }, true},
      {"client without alpn", [](QuicPair& p) { p.cc->alpn.clear(); }, true},
      {"server not in quic mode", [](QuicPair& p) { p.sc->quic = false; }, false},
      {"server without alpn", [](QuicPair& p) { p.sc->alpn.clear(); }, false},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    QuicPair p;
    row.setup(p);
    if (row.client_side) {
      EXPECT_FALSE(NewQuicClientTLS(p.cc, kClientTP));
    } else {
      EXPECT_FALSE(NewQuicServerTLS(p.sc, kServerTP));
    }
  }
}

// Drops an extension from the server's EncryptedExtensions.
std::function<void(std::vector<Extension>&)> DropExtension(uint16_t type) {
  return [type](std::vector<Extension>& ee) {
    std::erase_if(ee, [type](const Extension& e) { return e.type == type; });
  };
}

TEST(QuicTLSTest, HandshakeRefusals) {
  struct Row {
    const char* name;
    std::function<void(QuicPair&)> setup;
    bool client_fails;  // else the server
    uint8_t alert;
  } rows[] = {
      {"server sends no transport parameters",
       [](QuicPair& p) {
         p.sc->on_encrypted_extensions = DropExtension(kExtQuicTransportParameters);
       },
       true, alert::kMissingExtension},
      {"server agrees no protocol",
       [](QuicPair& p) { p.sc->on_encrypted_extensions = DropExtension(kExtAlpn); }, true,
       alert::kNoApplicationProtocol},
      {"no common protocol", [](QuicPair& p) { p.sc->alpn = {"doq"}; }, false,
       alert::kNoApplicationProtocol},
      {"hello cut short after the key change",
       [](QuicPair& p) {
         // The ServerHello followed by a stray byte at the initial level.
         p.tamper_server = [](Level l, std::string& m) {
           if (l == Level::kInitial) m.push_back('\x08');
         };
       },
       true, alert::kUnexpectedMessage},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    QuicPair p;
    row.setup(p);
    Error e = p.Run();
    ASSERT_TRUE(e);
    QuicTLS& failed = row.client_fails ? *p.client : *p.server;
    EXPECT_EQ(failed.Alert(), row.alert) << e.Message();
    EXPECT_FALSE(p.client->Done());
    EXPECT_EQ(QuicCryptoError(failed.Alert()), 0x100u + row.alert);
  }
}

// A ticket the client may resume with, as a QUIC server would have issued it.
std::shared_ptr<Session> QuicTicket(uint32_t max_early_data, std::string alpn = "h3") {
  auto s = std::make_shared<Session>();
  s->suite = kAes128GcmSha256;
  s->ticket = "ticket-bytes";
  s->psk = std::string(32, '\x42');
  s->lifetime = 3600;
  s->received_ms = clock::UnixMillis();
  s->alpn = std::move(alpn);
  s->max_early_data = max_early_data;
  s->quic_transport_parameters = kServerTP;
  return s;
}

TEST(QuicTLSTest, EarlyDataOfferedOnlyWhenTheTicketAllowsIt) {
  struct Row {
    const char* name;
    bool early_data;
    uint32_t max_early_data;
    const char* alpn;
    bool offered;
  } rows[] = {
      {"ticket allows it", true, 0xffffffff, "h3", true},
      {"configuration does not ask", false, 0xffffffff, "h3", false},
      {"ticket allows none", true, 0, "h3", false},
      {"ticket of another protocol", true, 0xffffffff, "doq", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QuicPair p;
    p.cc->early_data = row.early_data;
    p.cc->sessions = std::make_shared<SessionCache>();
    p.cc->session_key = "quic.test";
    p.cc->sessions->Put("quic.test", QuicTicket(row.max_early_data, row.alpn));
    std::vector<std::string> keylog;
    p.cc->key_log = [&keylog](std::string_view l) { keylog.emplace_back(l); };
    // Our server ignores the ticket: a full handshake, the early data refused.
    ASSERT_FALSE(p.Run());
    ASSERT_TRUE(p.client->Done());
    EXPECT_FALSE(p.client->EarlyDataAccepted());
    auto exts = HelloExtensions(p.client_seen.sent.at(Level::kInitial));
    ASSERT_FALSE(exts.empty());
    EXPECT_EQ(exts.back().type, kExtPreSharedKey);
    const Extension* early = FindExt(exts, kExtEarlyData);
    EXPECT_EQ(early != nullptr, row.offered);
    EXPECT_EQ(p.client->EarlySession() != nullptr, row.offered);
    EXPECT_EQ(p.client_seen.write_secret.count(Level::kEarly) != 0, row.offered);
    bool logged = false;
    for (const auto& l : keylog) logged = logged || l.rfind("CLIENT_EARLY_TRAFFIC_SECRET ", 0) == 0;
    EXPECT_EQ(logged, row.offered);
    if (!row.offered) continue;
    EXPECT_TRUE(early->body.empty());
    // The early secret comes right after the hello it belongs to, before anything else.
    ASSERT_GE(p.client_seen.kinds.size(), 2u);
    EXPECT_EQ(p.client_seen.kinds[0], Event::kSend);
    EXPECT_EQ(p.client_seen.kinds[1], Event::kWriteSecret);
    EXPECT_EQ(p.client_seen.write_secret.at(Level::kEarly).size(), 32u);
  }
}

TEST(QuicTLSTest, EarlyDataAcceptanceWithoutItsOfferIsRefused) {
  // The server's EncryptedExtensions say early data was taken: for a hello that did not offer
  // it, and for one that offered it on a ticket the server did not resume.
  for (bool offer : {false, true}) {
    SCOPED_TRACE(offer);
    QuicPair p;
    if (offer) {
      p.cc->early_data = true;
      p.cc->sessions = std::make_shared<SessionCache>();
      p.cc->session_key = "quic.test";
      p.cc->sessions->Put("quic.test", QuicTicket(0xffffffff));
    }
    p.sc->on_encrypted_extensions = [](std::vector<Extension>& ee) {
      ee.push_back({kExtEarlyData, ""});
    };
    ASSERT_TRUE(p.Run());
    EXPECT_FALSE(p.client->Done());
    EXPECT_EQ(p.client->Alert(), offer ? alert::kIllegalParameter : alert::kUnsupportedExtension);
  }
}

// A NewSessionTicket message; `early` adds the early_data extension with that size.
std::string NewSessionTicket(std::optional<uint32_t> early) {
  std::string exts;
  if (early) {
    exts += std::string("\x00\x2a\x00\x04", 4);
    for (int i = 3; i >= 0; --i) exts.push_back(char(*early >> (8 * i)));
  }
  std::string body;
  body += std::string("\x00\x00\x0e\x10", 4);  // lifetime 3600 s
  body += std::string("\x01\x02\x03\x04", 4);  // age add
  body += std::string("\x01\x07", 2);          // nonce
  body += std::string("\x00\x03tkt", 5);
  body.push_back(char(exts.size() >> 8));
  body.push_back(char(exts.size()));
  body += exts;
  std::string msg("\x04", 1);
  msg.push_back(char(body.size() >> 16));
  msg.push_back(char(body.size() >> 8));
  msg.push_back(char(body.size()));
  return msg + body;
}

TEST(QuicTLSTest, TicketsKeepEarlyDataSizeAndTransportParameters) {
  struct Row {
    const char* name;
    std::optional<uint32_t> early;
    bool stored;
    uint32_t max_early_data;
  } rows[] = {
      {"no early data", std::nullopt, true, 0},
      {"early data as QUIC requires", 0xffffffff, true, 0xffffffff},
      // RFC 9001 section 4.6.1: any other size is a protocol violation.
      {"another early data size", 16384, false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QuicPair p;
    p.cc->sessions = std::make_shared<SessionCache>();
    p.cc->session_key = "quic.test";
    ASSERT_FALSE(p.Run());
    Error e = p.client->Provide(Level::kApplication, NewSessionTicket(row.early));
    EXPECT_EQ(!e, row.stored) << (e ? e.Message() : "");
    auto s = p.cc->sessions->Take("quic.test");
    ASSERT_EQ(s != nullptr, row.stored);
    if (!s) {
      EXPECT_EQ(p.client->Alert(), alert::kIllegalParameter);
      continue;
    }
    EXPECT_EQ(s->max_early_data, row.max_early_data);
    EXPECT_EQ(s->quic_transport_parameters, kServerTP);
    EXPECT_EQ(s->alpn, "h3");
    EXPECT_EQ(s->ticket, "tkt");
  }
}

// Our server with tickets and early data on, our client keeping what it is sent: the first
// handshake is a full one and leaves a ticket, the second resumes it with early data taken.
struct ResumingPair {
  std::shared_ptr<SessionCache> sessions = std::make_shared<SessionCache>();
  std::shared_ptr<ServerConfig> sc;

  ResumingPair() {
    QuicPair p;
    sc = p.sc;
    sc->session_tickets = 1;
    sc->early_data = true;
  }
  // A pair over the shared server configuration and session cache.
  QuicPair Next() {
    QuicPair p;
    p.sc = sc;
    p.cc->sessions = sessions;
    p.cc->session_key = "quic.test";
    p.cc->early_data = true;
    return p;
  }
};

TEST(QuicTLSTest, OurServerResumesAndTakesEarlyDataOnce) {
  ResumingPair r;
  QuicPair first = r.Next();
  ASSERT_FALSE(first.Run());
  ASSERT_TRUE(first.client->Done());
  EXPECT_FALSE(first.client_seen.write_secret.count(Level::kEarly));
  // The ticket came at the application level, after the handshake.
  ASSERT_TRUE(first.server_seen.sent.count(Level::kApplication));
  auto ticket = r.sessions->Take("quic.test");
  ASSERT_NE(ticket, nullptr);
  EXPECT_EQ(ticket->max_early_data, 0xffffffffu);
  EXPECT_EQ(ticket->quic_transport_parameters, kServerTP);
  // The same ticket twice: once used, then replayed.
  r.sessions->Put("quic.test", ticket);
  QuicPair second = r.Next();
  ASSERT_FALSE(second.Run());
  ASSERT_TRUE(second.client->Done());
  EXPECT_TRUE(second.client->EarlyDataAccepted());
  EXPECT_TRUE(second.client->PeerChain().empty()) << "a resumed server sends no certificate";
  ASSERT_TRUE(second.client_seen.write_secret.count(Level::kEarly));
  ASSERT_TRUE(second.server_seen.read_secret.count(Level::kEarly));
  EXPECT_EQ(second.client_seen.write_secret.at(Level::kEarly),
            second.server_seen.read_secret.at(Level::kEarly));
  EXPECT_EQ(second.client_seen.write_secret.at(Level::kApplication),
            second.server_seen.read_secret.at(Level::kApplication));

  r.sessions->Put("quic.test", ticket);
  QuicPair replay = r.Next();
  ASSERT_FALSE(replay.Run());
  ASSERT_TRUE(replay.client->Done());
  EXPECT_FALSE(replay.client->EarlyDataAccepted()) << "a ticket's early data is taken once";
  EXPECT_FALSE(replay.server_seen.read_secret.count(Level::kEarly));
}

TEST(QuicTLSTest, OurServerRefusesEarlyDataOffItsTerms) {
  struct Row {
    const char* name;
    std::function<void(ResumingPair&, Session&)> change;
    bool resumed;
  } rows[] = {
      {"early data off at the server", [](ResumingPair& r, Session&) { r.sc->early_data = false; },
       true},
      {"tickets off at the server", [](ResumingPair& r, Session&) { r.sc->session_tickets = 0; },
       false},
      {"age far from the claimed one", [](ResumingPair&, Session& s) { s.received_ms -= 60000; },
       true},
      {"another server's ticket key",
       [](ResumingPair& r, Session&) { r.sc->ticket_key = std::string(32, '\x01'); }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ResumingPair r;
    QuicPair first = r.Next();
    ASSERT_FALSE(first.Run());
    auto ticket = r.sessions->Take("quic.test");
    ASSERT_NE(ticket, nullptr);
    auto changed = std::make_shared<Session>(*ticket);
    auto sc = std::make_shared<ServerConfig>(*r.sc);
    r.sc = sc;
    row.change(r, *changed);
    r.sessions->Put("quic.test", changed);
    QuicPair second = r.Next();
    ASSERT_FALSE(second.Run());
    ASSERT_TRUE(second.client->Done());
    EXPECT_FALSE(second.client->EarlyDataAccepted());
    EXPECT_FALSE(second.server_seen.read_secret.count(Level::kEarly));
    EXPECT_EQ(second.client->PeerChain().empty(), row.resumed);
  }
}

TEST(QuicTLSTest, OurServerRefusesABadBinder) {
  ResumingPair r;
  QuicPair first = r.Next();
  ASSERT_FALSE(first.Run());
  auto ticket = r.sessions->Take("quic.test");
  ASSERT_NE(ticket, nullptr);
  auto forged = std::make_shared<Session>(*ticket);
  forged->psk[0] ^= 1;
  r.sessions->Put("quic.test", forged);
  QuicPair second = r.Next();
  ASSERT_TRUE(second.Run());
  EXPECT_EQ(second.server->Alert(), alert::kDecryptError);
}

TEST(QuicTLSTest, KeyUpdateMessageIsRefusedBothWays) {
  // QUIC updates keys in its packet headers; a TLS KeyUpdate is a violation (RFC 9001 section 6).
  const std::string key_update("\x18\x00\x00\x01\x00", 5);
  for (bool at_client : {true, false}) {
    SCOPED_TRACE(at_client);
    QuicPair p;
    ASSERT_FALSE(p.Run());
    QuicTLS& side = at_client ? *p.client : *p.server;
    EXPECT_TRUE(side.Provide(Level::kApplication, key_update));
    EXPECT_EQ(side.Alert(), alert::kUnexpectedMessage);
  }
  ClientHandshake ch(QuicPair().cc);
  EXPECT_TRUE(ch.UpdateKeys(false));
}

}  // namespace
}  // namespace quarl::tls13
