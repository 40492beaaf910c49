#pragma once

// For tests only: the server side of a TLS 1.3 handshake on this client core's key schedule,
// without I/O. It reads a ClientHello, selects a group by its own preference (the hybrid groups
// included), and answers with ServerHello and the encrypted flight (EncryptedExtensions with ALPN
// and application settings, Certificate or CompressedCertificate, CertificateVerify, Finished),
// then checks the client's second flight (its EncryptedExtensions with application settings
// when taken, and Finished).

#include <openssl/evp.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/errors/errors.h"
#include "transport/security/tls13/cert_compression.h"
#include "transport/security/tls13/fingerprint.h"
#include "transport/security/tls13/hello.h"
#include "transport/security/tls13/hybrid.h"
#include "transport/security/tls13/keys.h"

namespace quarl::tls13::testing {

struct ServerOptions {
  std::vector<uint16_t> groups = {kX25519MLKEM768, kX25519Kyber768Draft00, kX25519};
  // Compression algorithms the server will use, in its order of preference (when offered).
  std::vector<uint16_t> compression;
  bool alps = false;  // take application settings when offered
  // The protocol chosen when offered; else "h2" when offered first, else the last offered.
  std::string alpn;
  std::string alps_settings = "server-settings";
  std::string leaf_der;
  EVP_PKEY* leaf_key = nullptr;  // P-256
};

class Server {
 public:
  explicit Server(ServerOptions o) : o_(std::move(o)) {}

  // The ServerHello (plain) and the encrypted flight's messages for the ClientHello message.
  Error Answer(std::string_view ch, std::string& server_hello, std::string& flight) {
    Reader r(ch.substr(4));
    uint16_t ver = 0;
    std::string_view random, sid, suites, comp, exts;
    if (!r.U16(ver) || !r.Bytes(32, random) || !r.Vec8(sid) || !r.Vec16(suites) || !r.Vec8(comp) ||
        !r.Vec16(exts) || !r.Empty()) {
      return errors::New("server: malformed hello");
    }
    std::vector<std::pair<uint16_t, std::string>> shares;
    std::vector<std::string> alpn;
    std::vector<uint16_t> comp_offer;
    Reader e(exts);
    while (!e.Empty()) {
      uint16_t t = 0;
      std::string_view b;
      if (!e.U16(t) || !e.Vec16(b)) return errors::New("server: malformed extensions");
      client_ext_types.push_back(t);
      Reader br(b);
      std::string_view list, item;
      if (t == kExtKeyShare && br.Vec16(list)) {
        Reader l(list);
        uint16_t g = 0;
        while (l.U16(g) && l.Vec16(item)) shares.emplace_back(g, std::string(item));
      } else if (t == kExtAlpn && br.Vec16(list)) {
        Reader l(list);
        while (l.Vec8(item)) alpn.emplace_back(item);
      } else if (t == kExtCompressCertificate) {
        comp_offer = ParseCompressionAlgorithms(b);
      } else if (t == kExtAlpsOld || t == kExtAlpsNew) {
        alps_offer_ = t;
      }
    }
    std::string shared, server_share;
    for (uint16_t g : o_.groups) {
      auto it = std::find_if(shares.begin(), shares.end(), [g](auto& s) { return s.first == g; });
      if (it == shares.end()) continue;
      if (IsHybridGroup(g)) {
        auto a = AnswerHybridShare(g, it->second);
        if (!a) return a.error();
        shared = a->shared;
        server_share = a->share;
      } else {
        auto k = MakeKeyExchange(g);
        if (!k) return k.error();
        auto s = (*k)->Shared(it->second);
        if (!s) return s.error();
        shared = *s;
        server_share = (*k)->Public();
      }
      group = g;
      break;
    }
    if (group == 0) return errors::New("server: no common group");
    std::string sh;
    Put16(sh, 0x0303);
    sh += std::string(32, '\x42');
    Put8(sh, uint8_t(sid.size()));
    sh += sid;
    Put16(sh, kAes128GcmSha256);
    Put8(sh, 0);
    std::string x;
    Put16(x, kExtSupportedVersions);
    Put16(x, 2);
    Put16(x, 0x0304);
    Put16(x, kExtKeyShare);
    Put16(x, uint16_t(4 + server_share.size()));
    Put16(x, group);
    Put16(x, uint16_t(server_share.size()));
    x += server_share;
    Put16(sh, uint16_t(x.size()));
    sh += x;
    server_hello = Msg(2, sh);

    md_ = EVP_sha256();
    t_.SetHash(md_);
    t_.Add(ch);
    t_.Add(server_hello);
    std::string early = HkdfExtract(md_, "", "");
    std::string hs = HkdfExtract(md_, DeriveSecret(md_, early, "derived", Digest(md_, "")), shared);
    s_hs_ = DeriveSecret(md_, hs, "s hs traffic", t_.Sum());
    c_hs_ = DeriveSecret(md_, hs, "c hs traffic", t_.Sum());
    master_ = HkdfExtract(md_, DeriveSecret(md_, hs, "derived", Digest(md_, "")), "");

    std::string ee_exts;
    if (!alpn.empty()) {
      alpn_ = alpn.front() == "h2" || alpn.size() == 1 ? alpn.front() : alpn.back();
      if (std::find(alpn.begin(), alpn.end(), o_.alpn) != alpn.end()) alpn_ = o_.alpn;
      std::string l;
      Put8(l, uint8_t(alpn_.size()));
      l += alpn_;
      std::string b;
      Put16(b, uint16_t(l.size()));
      b += l;
      Put16(ee_exts, kExtAlpn);
      Put16(ee_exts, uint16_t(b.size()));
      ee_exts += b;
    }
    if (o_.alps && alps_offer_ != 0 && !alpn_.empty()) {
      alps_taken = alps_offer_;
      Put16(ee_exts, alps_taken);
      Put16(ee_exts, uint16_t(o_.alps_settings.size()));
      ee_exts += o_.alps_settings;
    }
    std::string ee_body;
    Put16(ee_body, uint16_t(ee_exts.size()));
    ee_body += ee_exts;
    flight = Add(Msg(8, ee_body));

    std::string cert_body;
    Put8(cert_body, 0);
    std::string entries;
    Put24(entries, uint32_t(o_.leaf_der.size()));
    entries += o_.leaf_der;
    Put16(entries, 0);
    Put24(cert_body, uint32_t(entries.size()));
    cert_body += entries;
    for (uint16_t a : o_.compression) {
      if (std::find(comp_offer.begin(), comp_offer.end(), a) == comp_offer.end()) continue;
      auto packed = EncodeCompressedCertificate(a, cert_body);
      if (!packed) return packed.error();
      compressed_with = a;
      flight += Add(Msg(kCompressedCertificate, *packed));
      break;
    }
    if (compressed_with == 0) flight += Add(Msg(11, cert_body));

    std::string content =
        std::string(64, ' ') + "TLS 1.3, server CertificateVerify" + '\0' + t_.Sum();
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    size_t n = 0;
    std::string sig;
    bool ok = EVP_DigestSignInit(c, nullptr, md_, nullptr, o_.leaf_key) == 1 &&
              EVP_DigestSign(c, nullptr, &n, reinterpret_cast<const uint8_t*>(content.data()),
                             content.size()) == 1;
    sig.resize(n);
    ok =
        ok && EVP_DigestSign(c, reinterpret_cast<uint8_t*>(sig.data()), &n,
                             reinterpret_cast<const uint8_t*>(content.data()), content.size()) == 1;
    EVP_MD_CTX_free(c);
    if (!ok) return errors::New("server: signing failed");
    sig.resize(n);
    std::string cv;
    Put16(cv, 0x0403);
    Put16(cv, uint16_t(sig.size()));
    cv += sig;
    flight += Add(Msg(15, cv));
    flight += Add(Msg(20, Hmac(md_, ExpandLabel(md_, s_hs_, "finished", "", 32), t_.Sum())));
    server_app = DeriveSecret(md_, master_, "s ap traffic", t_.Sum());
    client_app = DeriveSecret(md_, master_, "c ap traffic", t_.Sum());
    server_handshake = s_hs_;
    client_handshake = c_hs_;
    return Error();
  }

  // Checks the client's handshake-level messages after the server's Finished.
  Error Finish(std::string_view client_flight) {
    std::string_view rest = client_flight;
    if (alps_taken != 0) {
      if (rest.size() < 4 || uint8_t(rest[0]) != 8) {
        return errors::New("server: no client EncryptedExtensions");
      }
      size_t len =
          size_t(uint8_t(rest[1])) << 16 | size_t(uint8_t(rest[2])) << 8 | uint8_t(rest[3]);
      std::string_view ee = rest.substr(0, 4 + len);
      Reader r(ee.substr(4));
      std::string_view exts, b;
      uint16_t t = 0;
      if (!r.Vec16(exts) || !r.Empty()) return errors::New("server: malformed client EE");
      Reader e(exts);
      if (!e.U16(t) || !e.Vec16(b) || !e.Empty() || t != alps_taken) {
        return errors::New("server: client EE without the application settings");
      }
      client_alps = std::string(b);
      t_.Add(ee);
      rest.remove_prefix(ee.size());
    }
    std::string want = Msg(20, Hmac(md_, ExpandLabel(md_, c_hs_, "finished", "", 32), t_.Sum()));
    if (rest != want) return errors::New("server: client Finished does not verify");
    return Error();
  }

  // The suite is TLS_AES_128_GCM_SHA256; the traffic secrets once Answer succeeded.
  std::string server_handshake, client_handshake, server_app, client_app;
  uint16_t group = 0;
  uint16_t compressed_with = 0;
  uint16_t alps_taken = 0;
  std::string client_alps;
  std::vector<uint16_t> client_ext_types;

 private:
  static std::string Msg(uint8_t type, std::string_view body) {
    std::string m;
    Put8(m, type);
    Put24(m, uint32_t(body.size()));
    m += body;
    return m;
  }
  std::string Add(std::string m) {
    t_.Add(m);
    return m;
  }

  ServerOptions o_;
  const EVP_MD* md_ = nullptr;
  Transcript t_;
  std::string s_hs_, c_hs_, master_, alpn_;
  uint16_t alps_offer_ = 0;
};

}  // namespace quarl::tls13::testing
