/*
 * Drives the TLS 1.3 server handshake in memory, with no sockets or record layer. The trace tests
 * fix the server's random, ephemeral key and signature through the configuration's hooks, so its
 * output can be compared byte for byte with recorded flights. The other tests mostly set a client
 * against the server in a `Pair`, whose pump carries the kSend events across until neither side
 * has more to say. Refusals are provoked by changing either configuration before the run or a
 * client message on its way, and are told apart by the server's alert. An Error is true when it
 * holds a failure, so ASSERT_FALSE around a call means that it succeeded.
 */
#include "transport/security/tls13/server_handshake.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include "common/clock/clock.h"
#include "common/crypto/hpke/hpke.h"
#include "transport/security/tls/test_certs.h"
#include "transport/security/tls13/trace_replay.h"

namespace quarl::tls13 {
namespace {

using testing::Hex;
using testing::kOneRtt;
using testing::kRetry;
using testing::T;

// ---------------------------------------------------------------------------------------------
// Fixtures: keys and self-signed certificates made in memory.

std::shared_ptr<EVP_PKEY> NewKey(const char* kind, const char* curve = nullptr) {
  // A curve takes precedence over `kind`: with one given, `kind` is not looked at. Without one,
  // "RSA" gets 2048 bits and other names, such as "ED25519", go to the library's generic key
  // generation.
  EVP_PKEY* k = nullptr;
  if (curve != nullptr) {
    k = EVP_EC_gen(curve);
  } else if (std::string_view(kind) == "RSA") {
    k = EVP_RSA_gen(2048);
  } else {
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, kind);
  }
  return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
}

// Returns the DER of a certificate whose subject and issuer are the same, so it serves as leaf and
// as trust root at once. The name goes into the common name and into a DNS alternative name; the
// latter is what host name checks go by when it is present.
std::string SelfSigned(EVP_PKEY* key, const std::string& name) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from an hour ago, so a small difference between clocks or a rounded second does not make
  // it not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600 * 24);
  X509_set_pubkey(x, key);
  X509_NAME* n = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, n);
  X509V3_CTX ctx;
  // The extension is built from a plain string, without a configuration database behind it.
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  std::string san = "DNS:" + name;
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  // Ed25519 hashes within the signature itself, and X509_sign fails if it is handed a digest for
  // such a key. The other kinds used here need one.
  bool raw = EVP_PKEY_is_a(key, "ED25519") == 1;
  X509_sign(x, key, raw ? nullptr : EVP_sha256());
  unsigned char* der = nullptr;
  int len = i2d_X509(x, &der);
  std::string out(reinterpret_cast<char*>(der), size_t(len));
  OPENSSL_free(der);
  X509_free(x);
  return out;
}

// A server certificate with its key, and a store that trusts exactly this certificate, for the
// client that is to accept it.
struct Identity {
  std::shared_ptr<const CertifiedKey> cert;
  std::shared_ptr<X509_STORE> roots;
};

// Makes the self-signed certificate once and uses the same bytes on both sides: as the chain the
// server sends and, parsed back, as the client's root.
Identity MakeIdentity(std::shared_ptr<EVP_PKEY> key, const std::string& name) {
  auto ck = std::make_shared<CertifiedKey>();
  ck->chain = {SelfSigned(key.get(), name)};
  ck->key = key;
  std::shared_ptr<X509_STORE> roots(X509_STORE_new(), X509_STORE_free);
  // d2i_X509 moves the pointer it is given, hence a separate `p` rather than the chain's own data
  // pointer.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(ck->chain[0].data());
  X509* x = d2i_X509(nullptr, &p, long(ck->chain[0].size()));
  // The store takes its own reference to the certificate, so the one from parsing is released
  // right after.
  X509_STORE_add_cert(roots.get(), x);
  X509_free(x);
  return {ck, roots};
}

// Made on first use and then shared by the tests. Client roots and server chain must come from the
// same call of MakeIdentity, since another call would make another key and an untrusted
// certificate.
const Identity& P256() {
  static Identity id = MakeIdentity(NewKey("EC", "P-256"), "p256.test");
  return id;
}

// ---------------------------------------------------------------------------------------------
// RFC 8448: the server side of the traces, byte for byte.

std::string CertDerOf(const std::string& certificate_msg) {
  // Header (4), context (1), list length (3), entry length (3), then the certificate.
  size_t len = size_t(uint8_t(certificate_msg[8])) << 16 |
               size_t(uint8_t(certificate_msg[9])) << 8 | uint8_t(certificate_msg[10]);
  // The fixed offset 11 is 4 + 1 + 3 + 3. Only the first entry is cut out; its extensions and
  // further entries stay behind.
  return certificate_msg.substr(11, len);
}

// A server that replays a trace's randomness: its random, its ephemeral key, the trace's
// signature (RSA-PSS is randomised), and the trace server's extra encrypted extensions (its
// supported groups and record size limit, before the server_name acknowledgement).
std::shared_ptr<ServerConfig> TraceServer(const std::string& section, int hello_n,
                                          const char* key_step,
                                          std::vector<std::string>* signed_content,
                                          std::vector<uint16_t> ee_groups) {
  auto c = std::make_shared<ServerConfig>();
  std::string cert_msg = T().Get(section, "{server} construct a Certificate", "Certificate");
  auto ck = std::make_shared<CertifiedKey>();
  ck->chain = {CertDerOf(cert_msg)};
  const unsigned char* p = reinterpret_cast<const unsigned char*>(ck->chain[0].data());
  X509* x = d2i_X509(nullptr, &p, long(ck->chain[0].size()));
  // This is the public half only, taken from the certificate. The server can match it against
  // signature schemes but could not sign with it, which is why the `sign` hook below must be set.
  ck->key = std::shared_ptr<EVP_PKEY>(X509_get_pubkey(x), EVP_PKEY_free);
  X509_free(x);
  c->certificates = {ck};
  c->groups = {kX25519};
  std::string sh = T().Get(section, "{server} construct a ServerHello", "ServerHello", hello_n);
  // The random starts after the 4-byte message header and the 2-byte legacy version.
  std::string random = sh.substr(6, 32);
  c->random = [random](std::span<uint8_t> out) {
    // Copies at most the 32 bytes there are. A shorter request gets the front of them, and
    // repeated requests get the same bytes again.
    std::memcpy(out.data(), random.data(), std::min(out.size(), random.size()));
  };
  std::string priv = T().Get(section, key_step, "private key");
  c->key_for = [priv](uint16_t g) { return MakeKeyExchange(g, priv); };
  std::string cv = T().Get(section, "{server} construct a CertificateVerify", "CertificateVerify");
  c->sign = [cv, signed_content](uint16_t scheme, std::string_view content) -> Result<std::string> {
    // 0x0804 is RSA-PSS with SHA-256. The content is kept for ExpectTraceFlight: the answer is a
    // recording, so a wrong transcript would not show in the signature itself.
    EXPECT_EQ(scheme, 0x0804);
    signed_content->emplace_back(content);
    // Returns the bare signature, without the 4-byte header, the 2-byte scheme and the 2-byte
    // signature length, as the server writes those itself.
    return cv.substr(8);
  };
  c->on_encrypted_extensions = [ee_groups](std::vector<Extension>& ee) {
    std::string groups, limit;
    // The list is preceded by its length in bytes, two per group: nine groups give 18.
    Put16(groups, uint16_t(ee_groups.size() * 2));
    for (uint16_t g : ee_groups) Put16(groups, g);
    Put16(limit, 0x4001);
    // Inserted at the front, since the order of extensions is part of the bytes compared with the
    // trace.
    ee.insert(ee.begin(), {{kExtSupportedGroups, groups}, {kExtRecordSizeLimit, limit}});
  };
  return c;
}

// The trace's signature verifies over what the server asked to be signed: the transcript up to
// the Certificate is the trace's.
bool VerifiesWithTraceKey(const ServerConfig& c, const std::string& content,
                          const std::string& cv) {
  // The key is the public one from the trace's certificate, which is enough to verify. The padding
  // and a salt as long as the digest have to be set before the verification, as PKCS#1 v1.5 is the
  // default for RSA. `pctx` belongs to `m` and is released with it.
  EVP_MD_CTX* m = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok =
      EVP_DigestVerifyInit(m, &pctx, EVP_sha256(), nullptr, c.certificates[0]->key.get()) == 1 &&
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
      EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1 &&
      EVP_DigestVerify(m, reinterpret_cast<const unsigned char*>(cv.data()) + 8, cv.size() - 8,
                       reinterpret_cast<const unsigned char*>(content.data()), content.size()) == 1;
  EVP_MD_CTX_free(m);
  return ok;
}

// Checks the server's events after the client's (last) hello against the trace, then feeds the
// client's Finished.
void ExpectTraceFlight(ServerHandshake& s, const ServerConfig& c, const std::string& section,
                       int hello_n, const std::vector<std::string>& signed_content) {
  // A reference to the server's live queue, not a copy: after the clear below, the same name shows
  // the events that the client's Finished brings about.
  auto& ev = s.Events();
  // One ServerHello, two handshake secrets, four messages of the encrypted flight and the
  // application write secret make eight. The fixed indices below depend on this, so a different
  // count ends the check here.
  ASSERT_EQ(ev.size(), 8u);
  auto get = [&](const char* step, const char* field, int n = 0) {
    return T().Get(section, step, field, n);
  };
  EXPECT_EQ(ev[0].kind, Event::kSend);
  EXPECT_EQ(ev[0].level, Level::kInitial);
  EXPECT_BYTES(ev[0].data, get("{server} construct a ServerHello", "ServerHello", hello_n));
  // The server's write secret comes ahead of its read secret, and both come ahead of the encrypted
  // flight, so that whoever drives the server can protect the flight and read the answer.
  EXPECT_EQ(ev[1].kind, Event::kWriteSecret);
  EXPECT_BYTES(ev[1].data, get("{server} derive secret \"tls13 s hs traffic\"", "expanded"));
  EXPECT_EQ(ev[2].kind, Event::kReadSecret);
  EXPECT_BYTES(ev[2].data, get("{server} derive secret \"tls13 c hs traffic\"", "expanded"));
  const char* steps[][2] = {{"{server} construct an EncryptedExtensions", "EncryptedExtensions"},
                            {"{server} construct a Certificate handshake", "Certificate"},
                            {"{server} construct a CertificateVerify", "CertificateVerify"},
                            {"{server} construct a Finished", "Finished"}};
  // The flight takes the indices 3 to 6: EncryptedExtensions at 3 + 0, Finished at 3 + 3. Index 7
  // is then the application secret.
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(ev[3 + i].kind, Event::kSend);
    EXPECT_EQ(ev[3 + i].level, Level::kHandshake);
    EXPECT_BYTES(ev[3 + i].data, get(steps[i][0], steps[i][1])) << steps[i][1];
  }
  EXPECT_EQ(ev[7].kind, Event::kWriteSecret);
  EXPECT_EQ(ev[7].level, Level::kApplication);
  EXPECT_BYTES(ev[7].data, get("{server} derive secret \"tls13 s ap traffic\"", "expanded"));
  // Exactly one signature must have been asked for. It is checked against the recorded
  // CertificateVerify, which proves that the signed content equals the trace's, though the hook
  // ignored it.
  ASSERT_EQ(signed_content.size(), 1u);
  EXPECT_TRUE(VerifiesWithTraceKey(
      c, signed_content[0], get("{server} construct a CertificateVerify", "CertificateVerify")));
  ev.clear();

  ASSERT_FALSE(s.Provide(Level::kHandshake, get("{client} construct a Finished", "Finished")));
  // The read secret for application data is released only now, after the client's Finished has
  // been checked, and kDone follows it.
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].kind, Event::kReadSecret);
  EXPECT_BYTES(ev[0].data, get("{server} derive secret \"tls13 c ap traffic\"", "expanded"));
  EXPECT_EQ(ev[1].kind, Event::kDone);
  EXPECT_TRUE(s.Done());

  // Compares the whole key schedule at the end, because the resumption secret also covers the
  // client's Finished and does not exist before it.
  const Secrets& k = s.KeySchedule();
  EXPECT_BYTES(k.early, get("{server} extract secret \"early\"", "secret"));
  EXPECT_BYTES(k.handshake, get("{server} extract secret \"handshake\"", "secret"));
  EXPECT_BYTES(k.master, get("{server} extract secret \"master\"", "secret"));
  EXPECT_BYTES(k.client_handshake,
               get("{server} derive secret \"tls13 c hs traffic\"", "expanded"));
  EXPECT_BYTES(k.server_handshake,
               get("{server} derive secret \"tls13 s hs traffic\"", "expanded"));
  EXPECT_BYTES(k.client_app, get("{server} derive secret \"tls13 c ap traffic\"", "expanded"));
  EXPECT_BYTES(k.server_app, get("{server} derive secret \"tls13 s ap traffic\"", "expanded"));
  EXPECT_BYTES(k.exporter, get("{server} derive secret \"tls13 exp master\"", "expanded"));
  EXPECT_BYTES(k.resumption_master, get("{client} derive secret \"tls13 res master\"", "expanded"));
}

TEST(ServerTraceTest, SimpleOneRtt) {
  std::vector<std::string> signed_content;
  // The groups are those the trace's server lists in its EncryptedExtensions; the server under
  // test itself takes X25519 alone.
  auto c = TraceServer(kOneRtt, 0, "{server} create an ephemeral x25519 key pair", &signed_content,
                       {0x001d, 0x0017, 0x0018, 0x0019, 0x0100, 0x0101, 0x0102, 0x0103, 0x0104});
  std::vector<std::string> key_log;
  c->key_log = [&key_log](std::string_view l) { key_log.emplace_back(l); };
  ServerHandshake s(c);
  std::string hello = T().Get(kOneRtt, "{client} construct a ClientHello", "ClientHello");
  ASSERT_EQ(hello.size(), 196u);
  // Handed over in pieces, as records may cut it.
  ASSERT_FALSE(s.Provide(Level::kInitial, hello.substr(0, 3)));
  // Three bytes are less than the 4-byte message header, so not even the length is known yet. The
  // hello is then completed by pieces of 100 and 93 bytes, 196 in all.
  EXPECT_TRUE(s.Events().empty());
  ASSERT_FALSE(s.Provide(Level::kInitial, hello.substr(3, 100)));
  ASSERT_FALSE(s.Provide(Level::kInitial, hello.substr(103)));
  EXPECT_EQ(s.CipherSuite()->id, kAes128GcmSha256);
  EXPECT_EQ(s.KeyShareGroup(), kX25519);
  EXPECT_EQ(s.ServerName(), "server");
  EXPECT_FALSE(s.CompatMode());
  ExpectTraceFlight(s, *c, kOneRtt, 0, signed_content);
  // The server writes one line per secret. A line holds the label, the client's random (bytes 6 to
  // 37 of the hello) and the secret, the last two in hex.
  ASSERT_EQ(key_log.size(), 5u);
  EXPECT_EQ(key_log[0],
            "CLIENT_HANDSHAKE_TRAFFIC_SECRET " + Hex(hello.substr(6, 32)) + " " +
                Hex(T().Get(kOneRtt, "{server} derive secret \"tls13 c hs traffic\"", "expanded")));
}

TEST(ServerTraceTest, HelloRetryRequest) {
  std::vector<std::string> signed_content;
  // The retry request is recorded as a ServerHello too, number 0, so the real one with the random
  // to replay is number 1.
  auto c = TraceServer(kRetry, 1, "{server} create an ephemeral P-256 key pair", &signed_content,
                       {0x0017, 0x0018, 0x001d});
  // Replaces the X25519 that TraceServer sets. With P-256 alone, the share in the first hello does
  // not fit and the server has to ask again.
  c->groups = {kSecp256r1};
  // The trace's cookie stands in for a sealed one; the state it carries is kept aside.
  std::string hrr = T().Get(kRetry, "{server} construct a ServerHello", "ServerHello", 0);
  // Finds the cookie extension by its header: type 0x002c, extension length 0x74 and cookie length
  // 0x72, two less because the inner length field takes two bytes. The cookie itself starts behind
  // these six bytes.
  size_t at = hrr.find(std::string("\x00\x2c\x00\x74\x00\x72", 6));
  ASSERT_NE(at, std::string::npos);
  std::string cookie = hrr.substr(at + 6, 0x72);
  auto kept = std::make_shared<std::string>();
  // `kept` is shared by the two hooks: sealing stores the state and hands out the recorded cookie,
  // opening gives the state back.
  c->seal_cookie = [cookie, kept](std::string_view state) {
    *kept = std::string(state);
    return cookie;
  };
  c->open_cookie = [cookie, kept](std::string_view got) -> std::optional<std::string> {
    // A cookie other than the one handed out does not open, so the test also shows that the second
    // hello's cookie reached the hook unchanged.
    if (got != cookie) return std::nullopt;
    return *kept;
  };
  ServerHandshake s(c);
  ASSERT_FALSE(s.Provide(Level::kInitial,
                         T().Get(kRetry, "{client} construct a ClientHello", "ClientHello", 0)));
  // A retry brings one message and no secrets, as no key exchange has taken place yet. It is
  // cleared so that ExpectTraceFlight finds the ServerHello at index 0.
  ASSERT_EQ(s.Events().size(), 1u);
  EXPECT_BYTES(s.Events()[0].data, hrr);
  EXPECT_TRUE(s.HelloRetried());
  s.Events().clear();
  ASSERT_FALSE(s.Provide(Level::kInitial,
                         T().Get(kRetry, "{client} construct a ClientHello", "ClientHello", 1)));
  EXPECT_EQ(s.KeyShareGroup(), kSecp256r1);
  ExpectTraceFlight(s, *c, kRetry, 1, signed_content);
}

// ---------------------------------------------------------------------------------------------
// Our own client against the server, in memory.

// Where the body of a hello's extension of `type` starts (npos when it has none).
size_t ExtensionAt(std::string_view hello, uint16_t type) {
  // Skips the 4-byte header and walks the fields in wire order: version, random, session id,
  // cipher suites, compression methods and then the extensions.
  Reader r(hello.substr(4));
  uint16_t v = 0;
  std::string_view skip, exts;
  if (!r.U16(v) || !r.Bytes(32, skip) || !r.Vec8(skip) || !r.Vec16(skip) || !r.Vec8(skip) ||
      !r.Vec16(exts)) {
    return std::string_view::npos;
  }
  Reader e(exts);
  uint16_t t = 0;
  std::string_view b;
  while (e.U16(t) && e.Vec16(b)) {
    // `b` is a view into `hello`, so the difference of the pointers is the offset in the whole
    // message, header included. A test can change bytes there directly.
    if (t == type) return size_t(b.data() - hello.data());
  }
  return std::string_view::npos;
}

// A client and a server joined in memory. The configurations are filled with a working P-256 setup
// at construction; a test changes them, or sets `tamper`, and then calls Run.
struct Pair {
  std::shared_ptr<ClientConfig> cc = std::make_shared<ClientConfig>();
  std::shared_ptr<ServerConfig> sc = std::make_shared<ServerConfig>();
  std::unique_ptr<ClientHandshake> client;
  std::unique_ptr<ServerHandshake> server;
  // Applied to each client message before the server reads it.
  std::function<void(Level, std::string&)> tamper;

  Pair() {
    cc->server_name = "p256.test";
    cc->roots = P256().roots;
    sc->certificates = {P256().cert};
  }
  // Runs the handshake; the first error of either side.
  Error Run() {
    // The handshakes are created here and not in the constructor, so that they see what the test
    // has changed in the configurations.
    client = std::make_unique<ClientHandshake>(cc);
    server = std::make_unique<ServerHandshake>(sc);
    if (Error e = client->Start()) return e;
    return Pump();
  }
  // Carries messages both ways, each at the level it was sent for, until a whole round moves
  // nothing. It also works after the handshake, for key updates.
  Error Pump() {
    // A bound against two sides that answer each other without end; going past it counts as an
    // error.
    for (int round = 0; round < 16; ++round) {
      bool moved = false;
      auto& ce = client->Events();
      while (!ce.empty()) {
        Event e = std::move(ce.front());
        ce.pop_front();
        // Secrets and other events are dropped: nothing is encrypted between the two, so only the
        // messages matter here.
        if (e.kind != Event::kSend) continue;
        if (tamper) tamper(e.level, e.data);
        // Counted as progress even if `tamper` has emptied the message.
        moved = true;
        if (Error err = server->Provide(e.level, e.data)) return err;
      }
      auto& se = server->Events();
      while (!se.empty()) {
        Event e = std::move(se.front());
        se.pop_front();
        if (e.kind != Event::kSend) continue;
        moved = true;
        if (Error err = client->Provide(e.level, e.data)) return err;
      }
      // Silence on both sides is no proof of success: one of them may still be waiting. That is
      // why the tests ask Done() as well.
      if (!moved) return Error();
    }
    return errors::New("no progress");
  }
};

struct Case {
  uint16_t group;
  uint16_t suite;
};

class ServerPairTest : public ::testing::TestWithParam<Case> {};

// The client offers a single group and a single suite, so the handshake can complete only with the
// pair under test.
TEST_P(ServerPairTest, Completes) {
  Pair p;
  p.cc->hello.cipher_suites = {GetParam().suite};
  p.cc->hello.supported_groups = {GetParam().group};
  p.cc->hello.key_share_groups = {GetParam().group};
  // The two lists hold the same protocols in opposite order. The result "h2" shows that the
  // server's preference decides, not the client's.
  p.cc->alpn = {"http/1.1", "h2"};
  p.sc->alpn = {"h2", "http/1.1"};
  ASSERT_FALSE(p.Run());
  ASSERT_TRUE(p.client->Done());
  ASSERT_TRUE(p.server->Done());
  EXPECT_EQ(p.server->KeyShareGroup(), GetParam().group);
  EXPECT_EQ(p.server->CipherSuite()->id, GetParam().suite);
  EXPECT_EQ(p.client->Alpn(), "h2");
  EXPECT_EQ(p.server->Alpn(), "h2");
  // 0x0403 is ECDSA with P-256 and SHA-256, the scheme that fits the default certificate's key.
  EXPECT_EQ(p.server->SignatureScheme(), 0x0403);
  // Equal secrets on both sides also mean equal transcripts, since each secret is derived from the
  // hash of the messages so far.
  EXPECT_EQ(p.client->KeySchedule().client_app, p.server->KeySchedule().client_app);
  EXPECT_EQ(p.client->KeySchedule().server_app, p.server->KeySchedule().server_app);
  EXPECT_EQ(p.client->KeySchedule().exporter, p.server->KeySchedule().exporter);
  EXPECT_EQ(p.client->KeySchedule().resumption_master, p.server->KeySchedule().resumption_master);

  // Key updates both ways: the server asks, the client answers with its own.
  ASSERT_FALSE(p.server->UpdateKeys(true));
  ASSERT_FALSE(p.Pump());
  EXPECT_EQ(p.client->KeySchedule().server_app, p.server->KeySchedule().server_app);
  EXPECT_EQ(p.client->KeySchedule().client_app, p.server->KeySchedule().client_app);
  EXPECT_NE(p.client->KeySchedule().client_app, p.client->KeySchedule().server_app);
}

// Four groups with three suites each, twelve cases.
std::vector<Case> AllCases() {
  std::vector<Case> v;
  for (uint16_t g : {kX25519, kSecp256r1, kSecp384r1, kX25519MLKEM768}) {
    for (uint16_t s : {kAes128GcmSha256, kAes256GcmSha384, kChacha20Poly1305Sha256}) {
      v.push_back({g, s});
    }
  }
  return v;
}

INSTANTIATE_TEST_SUITE_P(GroupsAndSuites, ServerPairTest, ::testing::ValuesIn(AllCases()),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, hence the
                           // plain hex: X25519 with AES-128-GCM becomes g001d_s1301.
                           return fmt::format("g{:04x}_s{:04x}", info.param.group,
                                              info.param.suite);
                         });

TEST(ServerHandshakeTest, RetryWhenNoShareFits) {
  Pair p;
  // The client sends a share for X25519 only but supports P-384 as well, so the server can ask for
  // that group instead of refusing.
  p.cc->hello.key_share_groups = {kX25519};
  p.sc->groups = {kSecp384r1};
  ASSERT_FALSE(p.Run());
  EXPECT_TRUE(p.server->Done());
  EXPECT_TRUE(p.server->HelloRetried());
  EXPECT_TRUE(p.client->HelloRetried());
  EXPECT_EQ(p.server->KeyShareGroup(), kSecp384r1);
  // The client sends a legacy session id unless told otherwise, and this is what marks middlebox
  // compatibility.
  EXPECT_TRUE(p.server->CompatMode());
  EXPECT_EQ(p.client->KeySchedule().client_app, p.server->KeySchedule().client_app);
}

TEST(ServerHandshakeTest, RetryCookieIsChecked) {
  // A second hello whose cookie was changed is refused: the server keeps nothing but the cookie.
  Pair p;
  // Share and group do not fit, which forces the retry that this test needs.
  p.cc->hello.key_share_groups = {kX25519};
  p.sc->groups = {kSecp256r1};
  int hellos = 0;
  p.tamper = [&hellos](Level, std::string& m) {
    // Type 1 is a ClientHello; other messages are not counted, because the increment runs only
    // after that test. The extension's body starts with the 2-byte cookie length, so offset 6 is
    // the cookie's fifth byte, and one flipped bit there must break the seal.
    if (m[0] == 1 && ++hellos == 2) m[ExtensionAt(m, kExtCookie) + 6] ^= 1;
  };
  Error e = p.Run();
  ASSERT_TRUE(e);
  EXPECT_EQ(p.server->Alert(), alert::kIllegalParameter);
}

TEST(ServerHandshakeTest, SigningFollowsKeyAndOffer) {
  // Each row offers 0x0403 too, so the P-256 chain in the list would be usable; only the name
  // "signer.test" leads to the row's own key. The two RSA rows offer the PSS schemes in opposite
  // order, and the client's first one that fits wins: 0x0804 in one, 0x0805 in the other.
  struct Row {
    const char* name;
    std::shared_ptr<EVP_PKEY> key;
    std::vector<uint16_t> offered;
    uint16_t want;
  } rows[] = {
      {"ed25519", NewKey("ED25519"), {0x0403, 0x0807}, 0x0807},
      {"p384", NewKey("EC", "P-384"), {0x0403, 0x0503}, 0x0503},
      {"rsa-pss-256", NewKey("RSA"), {0x0403, 0x0804, 0x0805}, 0x0804},
      {"rsa-pss-384", NewKey("RSA"), {0x0403, 0x0805, 0x0804}, 0x0805},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    Identity id = MakeIdentity(row.key, "signer.test");
    Pair p;
    p.cc->server_name = "signer.test";
    p.cc->roots = id.roots;
    p.cc->hello.signature_algorithms = row.offered;
    p.sc->certificates = {P256().cert, id.cert};
    // Here the wanted chain stands first, in the other rows second, so both positions are covered.
    if (row.want == 0x0503) p.sc->certificates = {id.cert, P256().cert};
    ASSERT_FALSE(p.Run());
    EXPECT_EQ(p.server->SignatureScheme(), row.want);
    EXPECT_TRUE(p.client->Done());
  }
}

TEST(ServerHandshakeTest, CertificateBySni) {
  Identity other = MakeIdentity(NewKey("EC", "P-256"), "other.test");
  for (const char* name : {"p256.test", "other.test"}) {
    Pair p;
    p.cc->server_name = name;
    // The client trusts only the certificate of the name it asks for. Had the server chosen the
    // other chain, the client would refuse it, so a completed run proves the choice.
    p.cc->roots = std::string_view(name) == "p256.test" ? P256().roots : other.roots;
    p.sc->certificates = {P256().cert, other.cert};
    ASSERT_FALSE(p.Run()) << name;
    EXPECT_EQ(p.server->ServerName(), name);
  }
}

TEST(ServerHandshakeTest, NoAlpnOfferedGetsNone) {
  // Outside QUIC a client may leave out ALPN even if the server has a list; the same omission in
  // quic mode is refused, as the refusal table shows.
  Pair p;
  p.sc->alpn = {"h2"};
  ASSERT_FALSE(p.Run());
  EXPECT_EQ(p.server->Alpn(), "");
  EXPECT_EQ(p.client->Alpn(), "");
}

TEST(ServerHandshakeTest, PskOfferIsIgnored) {
  // A ticket from elsewhere: the server answers with a full handshake and the client follows.
  Pair p;
  auto cache = std::make_shared<SessionCache>();
  auto s = std::make_shared<Session>();
  // A made-up session that looks usable: received just now, valid for an hour, and stored under
  // the key the client is told to use. The server has tickets off by default and so ignores the
  // offer.
  s->suite = kAes128GcmSha256;
  s->ticket = "ticket";
  s->psk = std::string(32, 'k');
  s->lifetime = 3600;
  s->received_ms = clock::UnixMillis();
  cache->Put("k", s);
  p.cc->sessions = cache;
  p.cc->session_key = "k";
  ASSERT_FALSE(p.Run());
  EXPECT_FALSE(p.client->Resumed());
  EXPECT_TRUE(p.server->Done());
}

TEST(ServerHandshakeTest, QuicMode) {
  Pair p;
  p.sc->quic = true;
  p.sc->alpn = {"h3"};
  // The length is given explicitly, since these are raw bytes and not text.
  p.sc->quic_transport_parameters = std::string("\x01\x02\x03", 3);
  p.cc->alpn = {"h3"};
  // In quic mode the server refuses a hello with a legacy session id, which the client would
  // otherwise send.
  p.cc->hello.compat_session_id = false;
  p.cc->hello.extensions.push_back({kExtQuicTransportParameters, std::string("\x0a\x0b", 2)});
  ASSERT_FALSE(p.Run());
  EXPECT_EQ(p.server->PeerTransportParameters(), std::string("\x0a\x0b", 2));
  bool found = false;
  // The server's parameters travel in its encrypted extensions, so they are looked up in what the
  // client received.
  for (const auto& e : p.client->ServerExtensions()) {
    found = found || (e.type == kExtQuicTransportParameters && e.body == "\x01\x02\x03");
  }
  EXPECT_TRUE(found);
}

// ---------------------------------------------------------------------------------------------
// Refusals.

TEST(ServerRefusalTest, Table) {
  // A row's `setup` spoils one thing in an otherwise working pair, and `alert` is what the server
  // must then report.
  struct Row {
    const char* name;
    std::function<void(Pair&)> setup;
    uint8_t alert;
  } rows[] = {
      {"tls12 only", [](Pair& p) { p.cc->hello.supported_versions = {0x0303}; },
       alert::kProtocolVersion},
      {"alpn mismatch",
       [](Pair& p) {
         p.cc->alpn = {"spdy/3"};
         p.sc->alpn = {"h2"};
       },
       alert::kNoApplicationProtocol},
      {"tampered client finished",
       [](Pair& p) {
         p.tamper = [](Level l, std::string& m) {
           // Type 20 is Finished, and its last byte belongs to the verify data. The message still
           // parses, so the refusal comes from the comparison.
           if (l == Level::kHandshake && m[0] == 20) m.back() ^= 1;
         };
       },
       alert::kDecryptError},
      {"no common group",
       [](Pair& p) {
         // The client's supported groups are narrowed along with its shares. With the shares alone
         // changed, the server could still ask for a retry.
         p.cc->hello.supported_groups = {kSecp384r1};
         p.cc->hello.key_share_groups = {kSecp384r1};
         p.sc->groups = {kX25519};
       },
       alert::kHandshakeFailure},
      {"no common suite",
       [](Pair& p) {
         p.cc->hello.cipher_suites = {kChacha20Poly1305Sha256};
         p.sc->cipher_suites = {kAes128GcmSha256};
       },
       alert::kHandshakeFailure},
      {"no usable signature scheme", [](Pair& p) { p.cc->hello.signature_algorithms = {0x0807}; },
       alert::kHandshakeFailure},
      {"quic without transport parameters",
       [](Pair& p) {
         // Meets the other demands of quic mode (ALPN, empty session id), so the missing transport
         // parameters are the only fault left.
         p.sc->quic = true;
         p.sc->alpn = {"h3"};
         p.cc->alpn = {"h3"};
         p.cc->hello.compat_session_id = false;
       },
       alert::kMissingExtension},
      {"quic without alpn",
       [](Pair& p) {
         p.sc->quic = true;
         // Sends transport parameters, though empty, so that the refusal is about ALPN and not
         // about a missing extension.
         p.cc->hello.compat_session_id = false;
         p.cc->hello.extensions.push_back({kExtQuicTransportParameters, ""});
       },
       alert::kNoApplicationProtocol},
      {"quic with a session id",
       [](Pair& p) {
         // Leaves the client's session id on, and has ALPN and transport parameters in place.
         p.sc->quic = true;
         p.sc->alpn = {"h3"};
         p.cc->alpn = {"h3"};
         p.cc->hello.extensions.push_back({kExtQuicTransportParameters, ""});
       },
       alert::kIllegalParameter},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    Pair p;
    row.setup(p);
    Error e = p.Run();
    ASSERT_TRUE(e);
    // Run returns the first error of either side, so this makes sure that it was the server that
    // refused and not the client.
    ASSERT_TRUE(p.server->Failed()) << e.Message();
    EXPECT_EQ(p.server->Alert(), row.alert) << e.Message();
    EXPECT_FALSE(p.server->Done());
    // A failed handshake stays failed.
    EXPECT_TRUE(p.server->Provide(Level::kInitial, ""));
  }
}

TEST(ServerRefusalTest, TlsTwelveOnlyText) {
  Pair p;
  p.cc->hello.supported_versions = {0x0303, 0x0302};
  Error e = p.Run();
  // The versions appear in the client's order, in hex without a prefix: 0x0303 is printed as 303.
  EXPECT_EQ(e.Message(), "tls: client offered only unsupported versions: [303 302]");
}

// Every cut of a hello, as a complete message whose body ends early, is refused with
// decode_error; a hello still arriving is waited for.
TEST(ServerRefusalTest, TruncatedHello) {
  Pair p;
  p.cc->alpn = {"h2"};
  ClientHandshake client(p.cc);
  ASSERT_FALSE(client.Start());
  std::string hello = client.Events().front().data;
  // Starts at 4, where the header is whole and the body empty, and stops one byte short of the
  // full hello.
  for (size_t n = 4; n < hello.size(); ++n) {
    std::string cut = hello.substr(0, n);
    // Writes the shortened length into the header's three length bytes, so that the message counts
    // as complete; otherwise the server would just wait for the rest. With n = 260 the body has
    // 256 bytes and the length becomes 00 01 00.
    cut[1] = char((n - 4) >> 16);
    cut[2] = char((n - 4) >> 8);
    cut[3] = char(n - 4);
    ServerHandshake s(p.sc);
    Error e = s.Provide(Level::kInitial, cut);
    ASSERT_TRUE(e) << n;
    // Two more alerts are accepted besides decode_error: a body that ends right after the
    // compression methods is well formed but has no extensions, and so does not offer TLS 1.3.
    EXPECT_TRUE(s.Alert() == alert::kDecodeError || s.Alert() == alert::kProtocolVersion ||
                s.Alert() == alert::kMissingExtension)
        << n << " " << int(s.Alert()) << " " << e.Message();
    EXPECT_TRUE(s.Events().empty());
  }
  // Here the header keeps the true length and one byte is missing: the server must neither fail
  // nor answer.
  ServerHandshake waiting(p.sc);
  ASSERT_FALSE(waiting.Provide(Level::kInitial, hello.substr(0, hello.size() - 1)));
  EXPECT_TRUE(waiting.Events().empty());
  EXPECT_FALSE(waiting.Failed());
}

// Every byte of a hello changed in turn, then every byte of the client's Finished: the server
// either refuses or (for bytes it does not read, such as the random) completes, and never reads
// past what it was given.
TEST(ServerRefusalTest, EveryByteChanged) {
  Pair base;
  base.cc->alpn = {"h2"};
  base.sc->alpn = {"h2"};
  // This client only supplies a hello to work on; no handshake is carried through with it.
  ClientHandshake client(base.cc);
  ASSERT_FALSE(client.Start());
  const std::string hello = client.Events().front().data;
  size_t refused = 0;
  for (size_t i = 0; i < hello.size(); ++i) {
    std::string m = hello;
    m[i] ^= 0xff;
    // A new server for each byte, since a failure is final for the one that met it.
    ServerHandshake s(base.sc);
    if (s.Provide(Level::kInitial, m)) ++refused;
  }
  // The random, the key share and the padding may change freely; lengths and lists may not.
  EXPECT_GT(refused, 32u);
  // Bytes 4 to 35 are the 32 bytes behind the message header, the full verify data of a SHA-256
  // suite. Each byte needs a handshake of its own, as the Finished depends on that run's keys.
  for (size_t i = 4; i < 36; ++i) {
    Pair p;
    p.tamper = [i](Level l, std::string& m) {
      if (l == Level::kHandshake && m[0] == 20) m[i] ^= 0xff;
    };
    Error e = p.Run();
    ASSERT_TRUE(e) << i;
    EXPECT_EQ(p.server->Alert(), alert::kDecryptError);
  }
}

TEST(ServerRefusalTest, WrongLevelAndMessage) {
  Pair p;
  ClientHandshake client(p.cc);
  ASSERT_FALSE(client.Start());
  std::string hello = client.Events().front().data;
  {
    ServerHandshake s(p.sc);
    // The hello itself is valid; it is refused for the level it arrives at.
    EXPECT_TRUE(s.Provide(Level::kHandshake, hello));
    EXPECT_EQ(s.Alert(), alert::kUnexpectedMessage);
  }
  {
    // Bytes behind the hello at the same level would straddle a key change.
    ServerHandshake s(p.sc);
    EXPECT_TRUE(s.Provide(Level::kInitial, hello + std::string("\x14\x00\x00", 3)));
    EXPECT_EQ(s.Alert(), alert::kUnexpectedMessage);
  }
  {
    ServerHandshake s(p.sc);
    // A complete Finished with an empty body as the first message: the type alone is enough to
    // refuse it.
    EXPECT_TRUE(s.Provide(Level::kInitial, std::string("\x14\x00\x00\x00", 4)));
    EXPECT_EQ(s.Alert(), alert::kUnexpectedMessage);
  }
  {
    ServerHandshake s(p.sc);
    // Announces a body of 0xffffff bytes, 16777215, far over the default limit of 65536. The
    // refusal has to come from the header alone, before the server gathers any of the body.
    std::string huge("\x01\xff\xff\xff", 4);
    EXPECT_TRUE(s.Provide(Level::kInitial, huge));
    EXPECT_EQ(s.Alert(), alert::kIllegalParameter);
  }
}

// ---------------------------------------------------------------------------------------------
// Client certificates.

std::shared_ptr<X509_STORE> StoreOf(X509* root) {
  // The store takes its own reference, so `root` stays with the caller.
  std::shared_ptr<X509_STORE> s(X509_STORE_new(), X509_STORE_free);
  X509_STORE_add_cert(s.get(), root);
  return s;
}

std::shared_ptr<EVP_PKEY> KeyOf(EVP_PKEY* key) {
  // Takes a second reference for the returned pointer to release. Without it, the key would be
  // freed while the certificate fixture still holds it.
  EVP_PKEY_up_ref(key);
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

// The order of the members matters: they are initialised from top to bottom, and `leaf`, `other`
// and `expired` need their issuer made before them. `other` has the same name as `leaf`, so the
// two differ in their issuer and key, not in what they claim.
struct ClientCAs {
  tls::testing::TestCert ca = tls::testing::MakeCert({.name = "Client Root", .ca = true});
  tls::testing::TestCert leaf = tls::testing::MakeCert({.name = "client.test"}, &ca);
  tls::testing::TestCert other_ca = tls::testing::MakeCert({.name = "Other Root", .ca = true});
  tls::testing::TestCert other = tls::testing::MakeCert({.name = "client.test"}, &other_ca);
  tls::testing::TestCert expired =
      tls::testing::MakeCert({.name = "client.test", .not_after = -60}, &ca);
};

const ClientCAs& CAs() {
  // Made once and kept until the program ends, so tests can hold references to its certificates.
  static ClientCAs c;
  return c;
}

TEST(ServerClientCertTest, Table) {
  const ClientCAs& k = CAs();
  // Gives the client one certificate and its key. On its own it has no effect on what the server
  // asks for; `roots` or a callback does that.
  auto present = [](Pair& p, const tls::testing::TestCert& c) {
    p.cc->certificate_chain = {c.der};
    p.cc->certificate_key = KeyOf(c.key);
  };
  auto roots = [&k](Pair& p) { p.sc->client_roots = StoreOf(k.ca.x509); };
  struct Row {
    const char* name;
    std::function<void(Pair&)> setup;
    uint8_t alert;  // 0: the handshake completes with the client's chain
  } rows[] = {
      {"from the client ca",
       [&](Pair& p) {
         roots(p);
         present(p, k.leaf);
       },
       0},
      {"ed25519 key, checked by the callback alone",
       [&](Pair& p) {
         auto key = NewKey("ED25519");
         p.cc->certificate_chain = {SelfSigned(key.get(), "client.test")};
         p.cc->certificate_key = key;
         std::string want = p.cc->certificate_chain[0];
         // Without `client_roots` no chain is built, and a self-signed certificate can pass. The
         // callback compares the DER with the expected one, of which it keeps its own copy.
         p.sc->verify_client = [want](const std::vector<std::string_view>& chain) {
           if (chain.size() == 1 && chain[0] == want) return Error();
           return errors::New("not the pinned client");
         };
       },
       0},
      {"rsa key signs with pss",
       [&](Pair& p) {
         auto key = NewKey("RSA");
         p.cc->certificate_chain = {SelfSigned(key.get(), "client.test")};
         p.cc->certificate_key = key;
         // Accepts whatever chain arrives, so that this row depends only on the signature: TLS 1.3
         // takes RSA keys in CertificateVerify with PSS padding only.
         p.sc->verify_client = [](const std::vector<std::string_view>&) { return Error(); };
       },
       0},
      {"from another ca",
       [&](Pair& p) {
         roots(p);
         present(p, k.other);
       },
       alert::kUnknownCa},
      {"expired",
       [&](Pair& p) {
         roots(p);
         present(p, k.expired);
       },
       alert::kCertificateExpired},
      {"none sent", roots, alert::kCertificateRequired},
      {"callback refuses after the chain verified",
       [&](Pair& p) {
         roots(p);
         present(p, k.leaf);
         // The chain itself is good here, so the alert can only come from the callback, and it
         // differs from the one for an unknown issuer.
         p.sc->verify_client = [](const std::vector<std::string_view>&) {
           return errors::New("not the pinned client");
         };
       },
       alert::kBadCertificate},
      {"no scheme of ours fits the client's key",
       [&](Pair& p) {
         roots(p);
         present(p, k.leaf);
         // The server asks for Ed25519 only, which the client's key cannot do. The client then has
         // no certificate to offer, and the alert is the same as in "none sent".
         p.sc->client_schemes = {0x0807};
       },
       alert::kCertificateRequired},
      {"tampered certificate verify",
       [&](Pair& p) {
         roots(p);
         present(p, k.leaf);
         p.tamper = [](Level l, std::string& m) {
           // Type 15 is CertificateVerify; its last byte lies in the signature, so the message
           // still parses and fails in verification.
           if (l == Level::kHandshake && m[0] == 15) m.back() ^= 1;
         };
       },
       alert::kDecryptError},
      {"certificate verify left out",
       [&](Pair& p) {
         roots(p);
         present(p, k.leaf);
         p.tamper = [](Level l, std::string& m) {
           // The emptied message is still handed over but brings no bytes. The server goes on
           // waiting for the CertificateVerify and meets the Finished instead.
           if (l == Level::kHandshake && m[0] == 15) m.clear();
         };
       },
       alert::kUnexpectedMessage},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    Pair p;
    row.setup(p);
    Error e = p.Run();
    if (row.alert == 0) {
      ASSERT_FALSE(e) << e.Message();
      ASSERT_TRUE(p.server->Done());
      EXPECT_EQ(p.server->PeerCertificates(), p.cc->certificate_chain);
      // The resumption secret covers the client's certificate messages, so equal values show that
      // both sides hashed them alike.
      EXPECT_EQ(p.client->KeySchedule().resumption_master,
                p.server->KeySchedule().resumption_master);
      continue;
    }
    ASSERT_TRUE(e);
    ASSERT_TRUE(p.server->Failed()) << e.Message();
    EXPECT_EQ(p.server->Alert(), row.alert) << e.Message();
    // The chain becomes visible only after it has been verified, so a refused client leaves
    // nothing that a caller could take for an identity.
    EXPECT_TRUE(p.server->PeerCertificates().empty());
  }
}

TEST(ServerClientCertTest, NoRequestWithoutRootsOrCallback) {
  Pair p;
  p.cc->certificate_chain = {CAs().leaf.der};
  p.cc->certificate_key = KeyOf(CAs().leaf.key);
  ASSERT_FALSE(p.Run());
  // A client certificate goes only where one is asked for.
  EXPECT_TRUE(p.server->PeerCertificates().empty());
}

// ---------------------------------------------------------------------------------------------
// Encrypted Client Hello.

struct ECHSet {
  std::vector<uint8_t> key_set;      // for the server
  std::vector<uint8_t> config_list;  // for the client
};

// Writes an ECHConfig by hand with a fresh X25519 key pair and packs it twice: with the private
// key for the server, without it for the client. A second call with the same arguments gives
// another key, which the stale configuration test relies on.
ECHSet MakeECH(uint8_t config_id, const std::string& public_name) {
  auto kp = crypto::hpke::GenerateKeyPair(crypto::hpke::kKemX25519HkdfSha256);
  EXPECT_TRUE(kp);
  std::string contents;
  Put8(contents, config_id);
  Put16(contents, crypto::hpke::kKemX25519HkdfSha256);
  Put16(contents, uint16_t(kp->public_key.size()));
  contents.append(kp->public_key.begin(), kp->public_key.end());
  // The length in bytes of the cipher suite list: a single suite, made of a 2-byte KDF and a
  // 2-byte AEAD identifier.
  Put16(contents, 4);
  Put16(contents, crypto::hpke::kKdfHkdfSha256);
  Put16(contents, crypto::hpke::kAeadAes128Gcm);
  // The maximum name length, which guides the padding of the inner hello.
  Put8(contents, 32);
  Put8(contents, uint8_t(public_name.size()));
  contents += public_name;
  // An empty list of extensions, which still needs its length field.
  Put16(contents, 0);
  std::string config;
  Put16(config, tls::kECHConfigVersion);
  Put16(config, uint16_t(contents.size()));
  config += contents;
  std::string set;
  // An entry of the key set is the private key and then the whole configuration, each behind a
  // 2-byte length.
  Put16(set, uint16_t(kp->private_key.size()));
  set.append(kp->private_key.begin(), kp->private_key.end());
  Put16(set, uint16_t(config.size()));
  set += config;
  std::string list;
  // The list's length covers the configuration with its version and its own length field, so the
  // two lengths differ by four.
  Put16(list, uint16_t(config.size()));
  list += config;
  return {{set.begin(), set.end()}, {list.begin(), list.end()}};
}

class ServerECHTest : public ::testing::Test {
 protected:
  // Roots that hold both names' certificates.
  std::shared_ptr<X509_STORE> BothRoots() {
    // The client needs both: it sees the certificate of the secret name when its inner hello is
    // accepted, and that of the public name when it is not.
    std::shared_ptr<X509_STORE> roots(X509_STORE_new(), X509_STORE_free);
    for (const Identity* id : {&secret_, &public_}) {
      const auto& der = id->cert->chain[0];
      const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
      X509* x = d2i_X509(nullptr, &p, long(der.size()));
      X509_STORE_add_cert(roots.get(), x);
      X509_free(x);
    }
    return roots;
  }
  // The server gets the fixture's key set in each case, while the client's configuration is up to
  // the caller. Passing another set makes a client whose configuration is out of date.
  void Setup(Pair& p, const ECHSet& client_set) {
    ASSERT_FALSE(p.sc->SetECHKeys(server_.key_set));
    // The public certificate stands first, so that serving the secret name requires a match on the
    // inner hello's name and not just the first usable chain.
    p.sc->certificates = {public_.cert, secret_.cert};
    p.cc->server_name = "secret.test";
    p.cc->roots = BothRoots();
    p.cc->ech_config_list = client_set.config_list;
  }
  Identity secret_ = MakeIdentity(NewKey("EC", "P-256"), "secret.test");
  Identity public_ = MakeIdentity(NewKey("EC", "P-256"), "public.test");
  ECHSet server_ = MakeECH(7, "public.test");
};

TEST_F(ServerECHTest, InnerHelloIsServed) {
  Pair p;
  Setup(p, server_);
  std::vector<std::string> key_log;
  p.sc->key_log = [&key_log](std::string_view l) { key_log.emplace_back(l); };
  ASSERT_FALSE(p.Run());
  EXPECT_TRUE(p.client->ECHAccepted());
  EXPECT_TRUE(p.server->ECHAccepted());
  EXPECT_EQ(p.server->ServerName(), "secret.test");
  EXPECT_EQ(p.client->KeySchedule().client_app, p.server->KeySchedule().client_app);
  // The key log is keyed by the random on the wire, the outer hello's.
  ASSERT_FALSE(key_log.empty());
  EXPECT_EQ(key_log[0].find(Hex(p.client->Hello().random)), std::string::npos);
}

TEST_F(ServerECHTest, InnerHelloAfterRetryRequest) {
  Pair p;
  Setup(p, server_);
  // The only share offered does not fit the server's group, so a second hello is needed, and its
  // inner hello has to open as well.
  p.cc->hello.key_share_groups = {kX25519};
  p.sc->groups = {kSecp256r1};
  ASSERT_FALSE(p.Run());
  EXPECT_TRUE(p.server->HelloRetried());
  EXPECT_TRUE(p.client->ECHAccepted());
  EXPECT_TRUE(p.server->ECHAccepted());
  EXPECT_EQ(p.server->ServerName(), "secret.test");
}

TEST_F(ServerECHTest, StaleConfigGetsRetryConfigsThatWork) {
  Pair p;
  Setup(p, MakeECH(7, "public.test"));  // same id, another key
  Error e = p.Run();
  ASSERT_TRUE(e);
  // The server carries on with the outer hello and does not fail over the encrypted part. It is
  // the client that gives up, with ech_required.
  EXPECT_EQ(p.client->Alert(), alert::kEchRequired);
  EXPECT_EQ(p.server->ServerName(), "public.test");
  EXPECT_FALSE(p.server->ECHAccepted());
  const ECHRejection* rej = errors::As<ECHRejection>(e);
  ASSERT_NE(rej, nullptr);
  // The server's retry configurations come from its key set, and must equal, byte for byte, the
  // list made for clients from the same key.
  EXPECT_EQ(rej->retry_configs, server_.config_list);

  Pair again;
  Setup(again, server_);
  // Replaces the list that Setup has just put in with the one learnt from the rejection, to prove
  // that it can be used as received.
  again.cc->ech_config_list = rej->retry_configs;
  ASSERT_FALSE(again.Run());
  EXPECT_TRUE(again.client->ECHAccepted());
}

TEST_F(ServerECHTest, GreaseIsServedAsOuter) {
  Pair p;
  ASSERT_FALSE(p.sc->SetECHKeys(server_.key_set));
  // Adds an ECH extension that no key opens. The pair keeps its default certificate and name, so
  // the handshake must complete as if the extension were not there.
  p.cc->hello.extensions.push_back({kExtEchGrease});
  ASSERT_FALSE(p.Run());
  EXPECT_FALSE(p.server->ECHAccepted());
  EXPECT_TRUE(p.client->Done());
}

TEST_F(ServerECHTest, KeySetErrors) {
  ServerConfig c;
  std::vector<uint8_t> cut = server_.key_set;
  // One byte less than the last length field promises, so the set cannot be read to its end.
  cut.pop_back();
  Error e = c.SetECHKeys(cut);
  ASSERT_TRUE(e);
  // Searching backwards from position 0 can match only at the start, so this checks the prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(e.Message().rfind("failed to unmarshal ECHKeySetList: ", 0), 0u) << e.Message();
  // An empty set is no error: it stands for a server without ECH keys.
  EXPECT_FALSE(c.SetECHKeys({}));
  EXPECT_TRUE(c.ech_keys.empty());
}

}  // namespace
}  // namespace quarl::tls13
