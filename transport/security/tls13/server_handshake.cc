/*
 * Runs the server side of a TLS 1.3 handshake as a state machine without I/O: bytes enter through
 * Provide, and messages to send and secrets to install leave as ordered events. Handle admits a
 * message only in its state and at its level. A first hello leads either to Retry, which puts its
 * state in a sealed cookie, or to Answer, which sends the server's flight; the client's flight
 * then completes the handshake. The steps share one transcript hash, so the point at which a
 * message is added decides which signatures, MACs and secrets cover it.
 */
#include "transport/security/tls13/server_handshake.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <algorithm>

#include "common/clock/clock.h"
#include "transport/security/tls13/hybrid.h"

namespace quarl::tls13 {

namespace {

constexpr uint8_t kClientHello = 1;
constexpr uint8_t kServerHello = 2;
constexpr uint8_t kEncryptedExtensions = 8;
constexpr uint8_t kCertificate = 11;
constexpr uint8_t kCertificateRequest = 13;
constexpr uint8_t kCertificateVerify = 15;
constexpr uint8_t kFinished = 20;
constexpr uint8_t kKeyUpdate = 24;
constexpr uint8_t kNewSessionTicket = 4;
// Not a message on the wire: it heads the synthetic message that carries the hash of the first
// hello in the transcript after a retry.
constexpr uint8_t kMessageHash = 254;

// Stands in the random field of a ServerHello to mark it as a retry request. Retry and the rebuilt
// request in HandleHello must write the same bytes, or the transcripts of the two sides part.
constexpr unsigned char kRetryRandom[32] = {
    0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c, 0x02, 0x1e, 0x65, 0xb8, 0x91,
    0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb, 0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};

// A sealed blob is the nonce, the ciphertext and the tag, so it is 28 bytes longer than its
// content. A cookie for a SHA-256 suite holds 4 + 32 = 36 bytes and grows to 64.
constexpr size_t kCookieNonce = 12;
constexpr size_t kCookieTag = 16;
// Authenticated with each cookie but not sent. Tickets use another text, so a blob sealed for one
// purpose does not open for the other, even under an equal key.
constexpr std::string_view kCookieAad = "tls13 server cookie";

std::string Hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// Frames a handshake message as one byte of type, a 24-bit length and the body. These are the four
// bytes that Provide reads and that the handlers skip with substr(4).
std::string Message(uint8_t type, std::string_view body) {
  std::string m;
  Put8(m, type);
  Put24(m, uint32_t(body.size()));
  m += body;
  return m;
}

// The length is cut to 16 bits, so a body must not be longer than 65535 bytes.
void PutExtension(std::string& out, uint16_t type, std::string_view body) {
  Put16(out, type);
  Put16(out, uint16_t(body.size()));
  out += body;
}

bool Contains(const std::vector<uint16_t>& v, uint16_t x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// Reads a list of 16-bit values whose byte length must be even.
bool ReadList16(std::string_view body, std::vector<uint16_t>& out, bool vec8 = false) {
  // With vec8 the list has a one-byte length, as in supported_versions: the bytes 02 03 04 give
  // the single value 0x0304. Bytes after the list are refused as well as an odd length.
  Reader r(body);
  std::string_view list;
  if (!(vec8 ? r.Vec8(list) : r.Vec16(list)) || !r.Empty() || list.size() % 2 != 0) return false;
  Reader l(list);
  uint16_t v = 0;
  while (l.U16(v)) out.push_back(v);
  return true;
}

// The hash and padding of a signature scheme, and whether the key fits it.
struct Scheme {
  // Null for Ed25519, where OpenSSL wants no digest to be named. A null md is therefore no sign of
  // an unusable scheme; only ok tells that.
  const EVP_MD* md = nullptr;
  bool pss = false;
  bool ok = false;
};

// Ties a scheme to the key type and, for ECDSA, to the curve as TLS 1.3 does: a P-256 key fits
// 0x0403 but not 0x0503. The RSA-PSS codes come in two sets because an RSA key and an RSA-PSS key
// use different ones. A code not listed here comes back with ok false.
Scheme SchemeFor(uint16_t scheme, EVP_PKEY* key) {
  auto ec_curve = [key](const char* want) {
    if (EVP_PKEY_is_a(key, "EC") != 1) return false;
    char name[64] = {0};
    size_t n = 0;
    return EVP_PKEY_get_group_name(key, name, sizeof name, &n) == 1 &&
           std::string_view(name) == want;
  };
  bool rsa = EVP_PKEY_is_a(key, "RSA") == 1;
  bool rsa_pss = EVP_PKEY_is_a(key, "RSA-PSS") == 1;
  switch (scheme) {
    case 0x0403:
      return {EVP_sha256(), false, ec_curve("prime256v1")};
    case 0x0503:
      return {EVP_sha384(), false, ec_curve("secp384r1")};
    case 0x0603:
      return {EVP_sha512(), false, ec_curve("secp521r1")};
    case 0x0804:
      return {EVP_sha256(), true, rsa};
    case 0x0805:
      return {EVP_sha384(), true, rsa};
    case 0x0806:
      return {EVP_sha512(), true, rsa};
    case 0x0809:
      return {EVP_sha256(), true, rsa_pss};
    case 0x080a:
      return {EVP_sha384(), true, rsa_pss};
    case 0x080b:
      return {EVP_sha512(), true, rsa_pss};
    case 0x0807:
      return {nullptr, false, EVP_PKEY_is_a(key, "ED25519") == 1};
    default:
      return {};
  }
}

// The order of the offered list decides, and 0 means that nothing fits. With an RSA key, the offer
// 0x0403, 0x0804 gives 0x0804.
uint16_t PickScheme(const std::vector<uint16_t>& offered, EVP_PKEY* key) {
  if (key == nullptr) return 0;
  for (uint16_t s : offered) {
    if (SchemeFor(s, key).ok) return s;
  }
  // Looking up a property the key lacks can leave entries in OpenSSL's error queue of this thread,
  // where a later call could take them for its own.
  ERR_clear_error();
  return 0;
}

const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

// Reads the chain in file order and takes the first certificate as the leaf, which the private key
// must match. The order is kept in ck->chain, which Answer later sends as it stands.
Result<std::shared_ptr<const CertifiedKey>> CertifiedKey::FromPEM(std::string_view chain_pem,
                                                                  std::string_view key_pem) {
  auto ck = std::make_shared<CertifiedKey>();
  BIO* b = BIO_new_mem_buf(chain_pem.data(), int(chain_pem.size()));
  X509* leaf = nullptr;
  // The loop ends at the first read that yields no certificate, which is also how the end of the
  // input shows. That leaves an error in OpenSSL's queue, cleared after the loop.
  while (b != nullptr) {
    X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    if (x == nullptr) break;
    unsigned char* der = nullptr;
    int n = i2d_X509(x, &der);
    if (n > 0) ck->chain.emplace_back(reinterpret_cast<char*>(der), size_t(n));
    OPENSSL_free(der);
    // The leaf stays parsed for the key check further down. For the other certificates the DER
    // copy is enough, so they are freed at once.
    if (leaf == nullptr) {
      leaf = x;
    } else {
      X509_free(x);
    }
  }
  BIO_free(b);
  ERR_clear_error();
  if (leaf == nullptr)
    return Err(errors::New("tls: failed to find any PEM data in certificate input"));
  b = BIO_new_mem_buf(key_pem.data(), int(key_pem.size()));
  EVP_PKEY* key = b ? PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(b);
  bool match = key != nullptr && X509_check_private_key(leaf, key) == 1;
  X509_free(leaf);
  ERR_clear_error();
  if (key == nullptr) return Err(errors::New("tls: failed to find any PEM data in key input"));
  if (!match) {
    EVP_PKEY_free(key);
    return Err(errors::New("tls: private key does not match public key"));
  }
  // From here the shared pointer frees the key. The error returns above have to free it
  // themselves.
  ck->key = std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
  return std::shared_ptr<const CertifiedKey>(std::move(ck));
}

// Parses the leaf again on each call, since the chain is kept as DER. X509_check_host gives 1 for
// a match and 0 or a negative value otherwise, so the result is compared with 1 and not used as a
// truth value.
bool CertifiedKey::Matches(std::string_view host) const {
  if (chain.empty() || host.empty()) return false;
  const unsigned char* p = U(chain[0]);
  X509* x = d2i_X509(nullptr, &p, long(chain[0].size()));
  bool ok = x != nullptr && X509_check_host(x, host.data(), host.size(), 0, nullptr) == 1;
  X509_free(x);
  ERR_clear_error();
  return ok;
}

// Each config draws its own keys, so cookies and tickets sealed under one config do not open under
// another unless the keys are copied over. A ticket that no longer opens costs the client a full
// handshake and not the connection.
ServerConfig::ServerConfig() : cookie_key(32, '\0'), ticket_key(32, '\0') {
  RAND_bytes(reinterpret_cast<unsigned char*>(cookie_key.data()), int(cookie_key.size()));
  RAND_bytes(reinterpret_cast<unsigned char*>(ticket_key.data()), int(ticket_key.size()));
}

// Parses the whole list into locals and assigns the members at the end, so an error halfway leaves
// the earlier keys and retry configs in force.
Error ServerConfig::SetECHKeys(std::span<const uint8_t> key_set_list) {
  auto wrap = [](const Error& e) {
    return errors::Wrap("failed to unmarshal ECHKeySetList: {}", e);
  };
  auto keys = tls::ConvertToECHKeys(key_set_list);
  if (!keys) return wrap(keys.error());
  std::vector<ECHServerKey> parsed;
  std::vector<uint8_t> configs;
  for (const tls::ECHKey& k : *keys) {
    // The parser takes a list with a two-byte total length, so the single config is wrapped as a
    // list of its own: one of 70 bytes gets the prefix 00 46.
    std::vector<uint8_t> one = {uint8_t(k.config.size() >> 8), uint8_t(k.config.size())};
    one.insert(one.end(), k.config.begin(), k.config.end());
    auto list = tls::ParseECHConfigList(one);
    if (!list) return wrap(list.error());
    // Exactly one config may come back, because it is paired with one private key.
    if (list->size() != 1) return wrap(tls::ErrMalformedECHConfigList());
    if (crypto::hpke::PrivateKeySize((*list)[0].kem_id) != k.private_key.size()) {
      return wrap(errors::New("invalid private key length"));
    }
    parsed.push_back({std::move((*list)[0]), k.private_key});
    configs.insert(configs.end(), k.config.begin(), k.config.end());
  }
  ech_keys = std::move(parsed);
  ech_retry_configs.clear();
  if (!configs.empty()) {
    // The retry configs are the same configs joined under one length, in the form in which Answer
    // puts them into EncryptedExtensions for a client whose ECH could not be opened.
    ech_retry_configs = {uint8_t(configs.size() >> 8), uint8_t(configs.size())};
    ech_retry_configs.insert(ech_retry_configs.end(), configs.begin(), configs.end());
  }
  return Error();
}

// The parts of a ClientHello the server acts on; views into the message.
struct ServerHandshake::Hello {
  // Because these are views, a Hello must not outlive the message it was read from; what has to
  // last longer is copied into members by Answer.
  std::string_view random, session_id;
  std::vector<uint16_t> suites;
  std::vector<uint16_t> versions;
  std::vector<uint16_t> groups;
  std::vector<std::pair<uint16_t, std::string_view>> shares;
  // Kept apart from the list because absent and empty differ: a hello with an empty key_share list
  // can be answered by a retry request, one without the extension is refused.
  bool has_key_share = false;
  std::vector<uint16_t> sigalgs;
  bool has_sigalgs = false;
  std::string server_name;
  bool has_server_name = false;
  std::vector<std::string> alpn;
  bool has_alpn = false;
  std::optional<std::string_view> cookie;
  std::optional<std::string_view> quic_tp;
  std::vector<uint8_t> psk_modes;
  // pre_shared_key: the identities with their obfuscated ages, the binders, and the length of
  // the binders list as it ends the hello (its two length bytes included).
  std::vector<std::pair<std::string_view, uint32_t>> psk_identities;
  std::vector<std::string_view> binders;
  size_t binders_len = 0;
  bool early_data = false;
};

struct ServerHandshake::Ticket {
  // The fields up to id are what NewSessionTicket seals and Resumption reads back. Both handle
  // them in one fixed order, so a new field has to be added to both at the same place.
  uint16_t suite = 0;
  int64_t issued_ms = 0;
  uint32_t age_add = 0;
  uint32_t lifetime_s = 0;
  bool early_data = false;
  std::string alpn, server_name, psk, context, id;
};

// Tells whether a ticket id is seen for the first time within its lifetime. When the table is full
// of live ids, a new one is refused too: with a capacity of 2 and two live ids, the third gets
// false. That costs its client the early data, whereas dropping a live id would let its early data
// be replayed.
bool TicketGuard::FirstUse(const std::string& id, int64_t expires_ms, int64_t now_ms) {
  std::lock_guard lock(mu_);
  for (auto it = seen_.begin(); it != seen_.end();) {
    // An id may be forgotten at its expiry, since Resumption refuses the ticket from that same
    // millisecond on.
    it = it->second <= now_ms ? seen_.erase(it) : std::next(it);
  }
  if (seen_.count(id) || seen_.size() >= capacity_) return false;
  seen_[id] = expires_ms;
  return true;
}

ServerHandshake::ServerHandshake(std::shared_ptr<const ServerConfig> config)
    : config_(std::move(config)) {}

ServerHandshake::~ServerHandshake() {
  for (std::string* s :
       {&secrets_.early, &secrets_.handshake, &secrets_.master, &secrets_.client_handshake,
        &secrets_.server_handshake, &secrets_.client_app, &secrets_.server_app}) {
    OPENSSL_cleanse(s->data(), s->size());
  }
}

// Makes a failure final: the alert is kept for the caller, buffered input is dropped, and later
// calls of Provide and UpdateKeys return this same error.
Error ServerHandshake::Fail(uint8_t a, std::string text) {
  state_ = State::kFailed;
  alert_ = a;
  // A client whose handshake failed has proven nothing.
  peer_chain_.clear();
  failed_ = errors::New(std::move(text));
  for (std::string& in : in_) in.clear();
  return failed_;
}

// Adds the message to the transcript as well as to the events. The retry request and KeyUpdate are
// queued directly instead, because the first enters the transcript only when the second hello
// arrives and the other does not belong there.
void ServerHandshake::Send(Level level, std::string msg) {
  transcript_.Add(msg);
  events_.push_back({Event::kSend, level, std::move(msg)});
}

// Writes the label, the client random and the secret, so client_random_ has to be set before the
// first secret is logged. With ECH it is the random of the outer hello, the one visible on the
// wire.
void ServerHandshake::KeyLog(const char* label, const std::string& secret) {
  if (!config_->key_log) return;
  config_->key_log(std::string(label) + " " + Hex(client_random_) + " " + Hex(secret));
}

// The config may supply its own source here. Seal draws its nonce from RAND_bytes directly, since
// a source that repeats itself would repeat a GCM nonce under the same key.
void ServerHandshake::RandomBytes(std::span<uint8_t> out) const {
  if (config_->random) {
    config_->random(out);
  } else {
    RAND_bytes(out.data(), int(out.size()));
  }
}

// Accepts input cut at arbitrary points: one call may bring part of a message or several of them.
// An incomplete rest stays in the buffer of its level until the next call.
Error ServerHandshake::Provide(Level level, std::string_view data) {
  if (state_ == State::kFailed) return failed_;
  // A message must not straddle a key change: bytes left over at an earlier level are a
  // violation once the peer writes at a later one.
  for (size_t l = 0; l < size_t(level); ++l) {
    if (!in_[l].empty() && !data.empty()) {
      in_[l].clear();
      return Fail(alert::kUnexpectedMessage, "tls: handshake: unexpected message");
    }
  }
  std::string& in = in_[size_t(level)];
  in.append(data);
  while (in.size() >= 4) {
    uint32_t len = uint32_t(uint8_t(in[1])) << 16 | uint32_t(uint8_t(in[2])) << 8 | uint8_t(in[3]);
    // Checked as soon as the four header bytes are there, so a peer cannot make the buffer grow
    // towards a huge announced length.
    if (len > config_->max_handshake_message) {
      return Fail(alert::kIllegalParameter, "tls: handshake: excessive message size");
    }
    if (in.size() < 4 + len) break;
    // The message is copied out because the handlers keep views into it, while the buffer is
    // shortened at once and Fail may clear it.
    std::string msg = in.substr(0, 4 + len);
    in.erase(0, 4 + len);
    if (Error err = Handle(level, msg)) return err;
    if (state_ == State::kFailed) return failed_;
  }
  return Error();
}

Error ServerHandshake::Handle(Level level, std::string_view msg) {
  uint8_t type = uint8_t(msg[0]);
  // The level follows from the state: hellos arrive at the initial level, the client's flight at
  // the handshake level, later messages at the application level. A message of the right type at
  // another level is refused like one of the wrong type.
  Level want = Level::kInitial;
  if (state_ == State::kWaitFinished || state_ == State::kWaitCertificate ||
      state_ == State::kWaitCertificateVerify) {
    want = Level::kHandshake;
  }
  if (state_ == State::kDone) want = Level::kApplication;
  if (level != want) return Fail(alert::kUnexpectedMessage, "tls: handshake: unexpected message");
  switch (state_) {
    case State::kWaitHello:
    case State::kWaitSecondHello:
      if (type != kClientHello) break;
      return HandleHello(msg);
    case State::kWaitCertificate:
      if (type != kCertificate) break;
      return HandleCertificate(msg);
    case State::kWaitCertificateVerify:
      if (type != kCertificateVerify) break;
      return HandleCertificateVerify(msg);
    case State::kWaitFinished:
      if (type != kFinished) break;
      return HandleFinished(msg);
    case State::kDone:
      return HandlePostHandshake(msg);
    default:
      break;
  }
  return Fail(alert::kUnexpectedMessage, "tls: handshake: unexpected message");
}

Error ServerHandshake::HandleHello(std::string_view msg) {
  const ServerConfig& c = *config_;
  // The decrypted inner hello goes through this same function, and the data pointer tells the two
  // passes apart. The inner pass must be given inner_hello_ itself, since a copy would be taken
  // for an outer hello.
  if (!c.ech_keys.empty() && msg.data() != inner_hello_.data()) {
    bool bad = false;
    if (state_ == State::kWaitHello) {
      // The random follows 4 bytes of header and 2 of version, so it starts at offset 6 of at
      // least 38 bytes. It is taken from the outer hello now, because Answer fills client_random_
      // only while it is still empty.
      if (msg.size() >= 4 + 2 + 32) client_random_ = std::string(msg.substr(6, 32));
      // There are three outcomes: bad set fails the handshake, a value is the inner hello to go on
      // with, and neither means that the outer hello is handled below as an ordinary one.
      auto inner = OpenECH(msg, bad);
      if (bad) return Fail(alert::kIllegalParameter, "tls: handshake: bad encrypted client hello");
      if (inner) {
        ech_accepted_ = true;
        inner_hello_ = std::move(*inner);
        return HandleHello(inner_hello_);
      }
    } else if (ech_accepted_) {
      // The second hello must continue the encryption the first one opened.
      auto inner = OpenECH(msg, bad);
      if (!inner) return Fail(alert::kDecryptError, "tls: handshake: bad encrypted client hello");
      inner_hello_ = std::move(*inner);
      return HandleHello(inner_hello_);
    }
  }
  Hello h;
  Reader r(msg.substr(4));
  uint16_t legacy = 0;
  std::string_view suites, comp, exts;
  if (!r.U16(legacy) || !r.Bytes(32, h.random) || !r.Vec8(h.session_id) || !r.Vec16(suites) ||
      !r.Vec8(comp) || h.session_id.size() > 32 || suites.size() % 2 != 0 || suites.empty()) {
    return Fail(alert::kDecodeError, "tls: handshake: malformed client hello");
  }
  // A hello without extensions is one of TLS 1.2 or earlier (no supported_versions below).
  if (!r.Empty() && (!r.Vec16(exts) || !r.Empty())) {
    return Fail(alert::kDecodeError, "tls: handshake: malformed client hello");
  }
  {
    Reader s(suites);
    uint16_t v = 0;
    while (s.U16(v)) h.suites.push_back(v);
  }
  std::vector<uint16_t> seen;
  bool psk_seen = false;
  Reader e(exts);
  while (!e.Empty()) {
    uint16_t t = 0;
    std::string_view b;
    if (!e.U16(t) || !e.Vec16(b)) {
      return Fail(alert::kDecodeError, "tls: handshake: malformed client hello");
    }
    if (Contains(seen, t)) {
      return Fail(alert::kIllegalParameter, "tls: handshake: duplicate extension");
    }
    // The pre_shared_key extension must be the last one; it is not used here.
    if (psk_seen) return Fail(alert::kIllegalParameter, "tls: handshake: bad pre_shared_key");
    seen.push_back(t);
    Reader br(b);
    bool ok = true;
    // The cases check the form of an extension and record it. Whether one is missing or clashes
    // with another is judged after the loop, because extensions may come in nearly any order.
    // Unknown types are skipped by the default case.
    switch (t) {
      case kExtSupportedVersions:
        ok = ReadList16(b, h.versions, true);
        break;
      case kExtSupportedGroups:
        ok = ReadList16(b, h.groups);
        break;
      case kExtSignatureAlgorithms:
        ok = ReadList16(b, h.sigalgs) && !h.sigalgs.empty();
        h.has_sigalgs = true;
        break;
      case kExtKeyShare: {
        std::string_view list;
        ok = br.Vec16(list) && br.Empty();
        Reader l(list);
        while (ok && !l.Empty()) {
          uint16_t g = 0;
          std::string_view share;
          ok = l.U16(g) && l.Vec16(share) && !share.empty();
          // A second share for the same group makes the hello malformed, so the later search by
          // group finds at most one.
          for (const auto& s : h.shares) ok = ok && s.first != g;
          if (ok) h.shares.emplace_back(g, share);
        }
        h.has_key_share = true;
        break;
      }
      case kExtServerName: {
        std::string_view list;
        ok = br.Vec16(list) && br.Empty() && !list.empty();
        Reader l(list);
        while (ok && !l.Empty()) {
          uint8_t type = 0;
          std::string_view name;
          ok = l.U8(type) && l.Vec16(name);
          // Entries of a type other than 0 are passed over. When ok is false, continue ends the
          // loop through its condition.
          if (!ok || type != 0) continue;
          if (h.has_server_name || name.empty() || name.find('\0') != std::string_view::npos) {
            ok = false;
            continue;
          }
          h.server_name = std::string(name);
          // A trailing dot is dropped, so that a.test. finds the certificate for a.test and
          // compares equal to the name in a ticket.
          if (h.server_name.back() == '.') h.server_name.pop_back();
          h.has_server_name = true;
        }
        break;
      }
      case kExtAlpn: {
        std::string_view list;
        ok = br.Vec16(list) && br.Empty() && !list.empty();
        Reader l(list);
        while (ok && !l.Empty()) {
          std::string_view p;
          ok = l.Vec8(p) && !p.empty();
          if (ok) h.alpn.emplace_back(p);
        }
        h.has_alpn = true;
        break;
      }
      case kExtCookie: {
        std::string_view cookie;
        ok = br.Vec16(cookie) && br.Empty() && !cookie.empty();
        h.cookie = cookie;
        break;
      }
      case kExtQuicTransportParameters:
        h.quic_tp = b;
        break;
      case kExtPreSharedKey: {
        psk_seen = true;
        std::string_view ids, binders;
        ok = br.Vec16(ids) && br.Vec16(binders) && br.Empty() && !ids.empty() && !binders.empty();
        Reader il(ids);
        while (ok && !il.Empty()) {
          std::string_view id;
          uint32_t age = 0;
          ok = il.Vec16(id) && il.U32(age) && !id.empty();
          if (ok) h.psk_identities.emplace_back(id, age);
        }
        Reader bl(binders);
        while (ok && !bl.Empty()) {
          std::string_view b;
          // 32 bytes is the smallest binder TLS 1.3 allows. The exact length for the suite's hash
          // is checked in Resumption.
          ok = bl.Vec8(b) && b.size() >= 32;
          if (ok) h.binders.push_back(b);
        }
        ok = ok && h.binders.size() == h.psk_identities.size();
        // Counts the list's own two length bytes. One SHA-256 binder takes 1 + 32 = 33 bytes in
        // the list, so binders_len is 35, and the binder covers the hello without its last 35
        // bytes.
        h.binders_len = 2 + binders.size();
        break;
      }
      case kExtPskModes: {
        std::string_view modes;
        ok = br.Vec8(modes) && br.Empty();
        for (char m : modes) h.psk_modes.push_back(uint8_t(m));
        break;
      }
      case kExtEarlyData:
        ok = b.empty();
        h.early_data = true;
        break;
      default:
        break;
    }
    if (!ok) return Fail(alert::kDecodeError, "tls: handshake: malformed client hello");
  }
  // The supported_versions list alone decides; the legacy field serves only for the error text
  // when that list is empty. A TLS 1.2 client without the extension is reported as [303], and an
  // offer of 0x0303 and 0x0302 as [303 302].
  if (!Contains(h.versions, 0x0304)) {
    std::string offered;
    for (uint16_t v : h.versions.empty() ? std::vector<uint16_t>{legacy} : h.versions) {
      offered += fmt::format("{}{:x}", offered.empty() ? "" : " ", v);
    }
    return Fail(alert::kProtocolVersion,
                "tls: client offered only unsupported versions: [" + offered + "]");
  }
  if (comp.size() != 1 || comp[0] != 0) {
    return Fail(alert::kIllegalParameter, "tls: handshake: bad compression methods");
  }
  if (!h.has_sigalgs) {
    return Fail(alert::kMissingExtension, "tls: handshake: missing signature_algorithms");
  }
  if (!h.has_key_share || h.groups.empty()) {
    return Fail(alert::kMissingExtension, "tls: handshake: missing key share");
  }
  for (const auto& s : h.shares) {
    if (!Contains(h.groups, s.first)) {
      return Fail(alert::kIllegalParameter, "tls: handshake: key share for a group not offered");
    }
  }
  if (c.quic) {
    if (!h.quic_tp) {
      return Fail(alert::kMissingExtension,
                  "tls: client did not send a quic_transport_parameters extension");
    }
    // The session id serves TLS 1.3 only for compatibility with middleboxes, which QUIC does
    // without, so it has to be empty there.
    if (!h.session_id.empty()) {
      return Fail(alert::kIllegalParameter, "tls: handshake: session id in a quic hello");
    }
  }

  if (state_ == State::kWaitSecondHello) {
    // The second hello answers our retry request: the cookie brings back the suite, the group
    // and the hash of the first hello, and the share must be for the asked-for group.
    if (!h.cookie)
      return Fail(alert::kIllegalParameter, "tls: handshake: second hello without cookie");
    auto state = OpenCookie(*h.cookie);
    // The length is checked before the first four bytes are read. They hold the suite and the
    // group in big-endian order, so 13 02 at the start gives suite 0x1302. The rest is the hash of
    // the first hello.
    if (!state || state->size() < 4 + 32) {
      return Fail(alert::kIllegalParameter, "tls: handshake: bad cookie");
    }
    uint16_t suite = uint16_t(uint8_t((*state)[0]) << 8 | uint8_t((*state)[1]));
    uint16_t group = uint16_t(uint8_t((*state)[2]) << 8 | uint8_t((*state)[3]));
    suite_ = SuiteById(suite);
    // The hash must have the suite's exact length, the suite must still be offered, and the one
    // share must be for the group this handshake asked for. A cookie from a retry for another
    // group is refused by the comparison with retry_group_.
    if (suite_ == nullptr || state->size() != 4 + suite_->HashLen() || !Contains(h.suites, suite) ||
        group != retry_group_ || h.shares.size() != 1 || h.shares[0].first != group) {
      return Fail(alert::kIllegalParameter,
                  "tls: handshake: second hello does not answer the retry request");
    }
    // The transcript restarts from the first hello's hash, then the retry request as sent.
    std::string hrr = Message(kServerHello, [&] {
      std::string b;
      Put16(b, 0x0303);
      b.append(reinterpret_cast<const char*>(kRetryRandom), 32);
      Put8(b, uint8_t(h.session_id.size()));
      b += h.session_id;
      Put16(b, suite);
      Put8(b, 0);
      std::string x, ks, ck;
      Put16(ks, group);
      PutExtension(x, kExtKeyShare, ks);
      Put16(ck, uint16_t(h.cookie->size()));
      ck += *h.cookie;
      PutExtension(x, kExtCookie, ck);
      std::string sv;
      Put16(sv, 0x0304);
      PutExtension(x, kExtSupportedVersions, sv);
      if (ech_accepted_) PutExtension(x, kExtEncryptedClientHello, hrr_confirmation_);
      Put16(b, uint16_t(x.size()));
      b += x;
      return b;
    }());
    transcript_ = Transcript();
    transcript_.SetHash(suite_->md());
    transcript_.Add(Message(kMessageHash, std::string_view(*state).substr(4)));
    transcript_.Add(hrr);
    group_ = group;
  } else {
    suite_ = nullptr;
    // The first list sets the order, the second only filters it. With the preference off and a
    // client order of 0x1302, 0x1301, the choice is 0x1302 even if the server lists 0x1301 first.
    const auto& first = c.prefer_server_cipher_suites ? c.cipher_suites : h.suites;
    const auto& second = c.prefer_server_cipher_suites ? h.suites : c.cipher_suites;
    for (uint16_t s : first) {
      if (Contains(second, s) && SuiteById(s) != nullptr) {
        suite_ = SuiteById(s);
        break;
      }
    }
    if (suite_ == nullptr) {
      return Fail(alert::kHandshakeFailure,
                  "tls: no cipher suite supported by both client and server");
    }
    // Follows the server's order, but among the groups that came with a share. With X25519 before
    // P-256 on the server and a share for P-256 alone, P-256 is taken at once, which saves the
    // round trip of a retry.
    for (uint16_t g : c.groups) {
      for (const auto& s : h.shares) {
        if (s.first == g && group_ == 0) group_ = g;
      }
    }
    if (group_ == 0) {
      // No share can be used, so the first of the server's groups that the client supports is
      // asked for. A client with X25519 and P-256 that sent a share for X25519 is asked for P-256
      // by a server with P-256 and P-384.
      for (uint16_t g : c.groups) {
        if (Contains(h.groups, g)) return Retry(h, msg, g);
      }
      return Fail(alert::kHandshakeFailure,
                  "tls: no ECDHE curve supported by both client and server");
    }
    transcript_.SetHash(suite_->md());
  }
  std::string_view share;
  for (const auto& s : h.shares) {
    if (s.first == group_) share = s.second;
  }
  return Answer(h, msg, share);
}

// Answers a first hello that has no usable share. The suite, the group and the hash of the hello
// go into the cookie, from which HandleHello takes them up again.
Error ServerHandshake::Retry(const Hello& h, std::string_view msg, uint16_t group) {
  // A client has to wait for the answer to its hello, so further bytes at this level are refused
  // before anything is sent.
  if (!Drained(Level::kInitial)) {
    return Fail(alert::kUnexpectedMessage, "tls: handshake: unexpected message");
  }
  std::string state;
  Put16(state, suite_->id);
  Put16(state, group);
  // With ECH, msg is the inner hello here, so the hash that returns in the cookie is that of the
  // inner one, as the client computes it.
  state += Digest(suite_->md(), msg);
  std::string cookie = SealCookie(state);
  std::string b;
  Put16(b, 0x0303);
  b.append(reinterpret_cast<const char*>(kRetryRandom), 32);
  Put8(b, uint8_t(h.session_id.size()));
  b += h.session_id;
  Put16(b, suite_->id);
  Put8(b, 0);
  std::string x, ks, ck, sv;
  Put16(ks, group);
  PutExtension(x, kExtKeyShare, ks);
  Put16(ck, uint16_t(cookie.size()));
  ck += cookie;
  PutExtension(x, kExtCookie, ck);
  Put16(sv, 0x0304);
  PutExtension(x, kExtSupportedVersions, sv);
  if (ech_accepted_) {
    // The confirmation is computed over the request with its own 8 bytes zeroed.
    inner_random_ = std::string(h.random);
    std::string zeroed = b;
    std::string zx = x;
    PutExtension(zx, kExtEncryptedClientHello, std::string(8, '\0'));
    Put16(zeroed, uint16_t(zx.size()));
    zeroed += zx;
    Transcript t;
    t.SetHash(suite_->md());
    // The confirmation covers the first hello in its hashed form, followed by the zeroed request.
    // The result is kept in hrr_confirmation_, because the rebuilt request must carry the same 8
    // bytes.
    t.Add(Message(kMessageHash, Digest(suite_->md(), msg)));
    hrr_confirmation_ =
        Confirmation("hrr ech accept confirmation", t, Message(kServerHello, zeroed));
    PutExtension(x, kExtEncryptedClientHello, hrr_confirmation_);
  }
  Put16(b, uint16_t(x.size()));
  b += x;
  // In TLS 1.3 a non-empty session id is how a client asks for middlebox compatibility mode.
  compat_ = !h.session_id.empty();
  retried_ = true;
  retry_group_ = group;
  // Nothing of the first hello is kept but what the cookie carries.
  events_.push_back({Event::kSend, Level::kInitial, Message(kServerHello, b)});
  // Cleared so that the second hello cannot go on with a leftover suite; HandleHello looks it up
  // again from the cookie.
  suite_ = nullptr;
  state_ = State::kWaitSecondHello;
  return Error();
}

namespace {

// AES-256-GCM under `key` with `aad`: a random nonce, the sealed state and the tag.
std::string Seal(const std::string& key, std::string_view aad, std::string_view state) {
  std::string out(kCookieNonce + state.size() + kCookieTag, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  RAND_bytes(o, int(kCookieNonce));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  // AES-256 reads 32 bytes of key, so a config with a key of another length must not get as far as
  // the cipher.
  bool ok = ctx != nullptr && key.size() == 32 &&
            EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, U(key), o) == 1 &&
            EVP_EncryptUpdate(ctx, nullptr, &n, U(aad), int(aad.size())) == 1 &&
            EVP_EncryptUpdate(ctx, o + kCookieNonce, &n, U(state), int(state.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, o + kCookieNonce + n, &n) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, int(kCookieTag),
                                o + kCookieNonce + state.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  // What cannot be sealed cannot be opened either: the client's retry or resumption then fails.
  if (!ok) RAND_bytes(o, int(out.size()));
  return out;
}

// Gives nothing for input that is too short, for another key or purpose, and for a blob with a
// changed byte. The decrypted bytes in out are returned only after the final call has accepted the
// tag.
std::optional<std::string> Open(const std::string& key, std::string_view aad,
                                std::string_view cookie) {
  if (cookie.size() < kCookieNonce + kCookieTag || key.size() != 32) return std::nullopt;
  size_t len = cookie.size() - kCookieNonce - kCookieTag;
  std::string out(len, '\0');
  // A copy, because the control call takes a pointer to non-const data.
  std::string tag(cookie.substr(kCookieNonce + len));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  bool ok = ctx != nullptr &&
            EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, U(key), U(cookie)) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &n, U(aad), int(aad.size())) == 1 &&
            EVP_DecryptUpdate(ctx, o, &n, U(cookie) + kCookieNonce, int(len)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, int(kCookieTag), tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx, o + n, &n) == 1;
  EVP_CIPHER_CTX_free(ctx);
  ERR_clear_error();
  if (!ok) return std::nullopt;
  return out;
}

constexpr std::string_view kTicketAad = "tls13 session ticket";
// The difference allowed between the age a client claims for its ticket and the one we see
// (network delay and clock skew) before its early data is refused as possibly replayed.
constexpr int64_t kTicketAgeSkewMs = 10000;

}  // namespace

std::string ServerHandshake::SealCookie(std::string_view state) const {
  // A config that replaces the sealing has to replace the opening as well, since Open reads only
  // the layout that Seal writes.
  if (config_->seal_cookie) return config_->seal_cookie(state);
  return Seal(config_->cookie_key, kCookieAad, state);
}

std::optional<std::string> ServerHandshake::OpenCookie(std::string_view cookie) const {
  if (config_->open_cookie) return config_->open_cookie(cookie);
  return Open(config_->cookie_key, kCookieAad, cookie);
}

// Puts the whole session state into the ticket itself, so the server stores nothing for it. It
// needs resumption_master, which HandleFinished derives first, and a different nonce for each
// ticket of a connection, as the nonce is what gives each its own key.
std::string ServerHandshake::NewSessionTicket(uint8_t nonce) {
  const ServerConfig& c = *config_;
  Ticket t;
  t.suite = suite_->id;
  t.issued_ms = clock::UnixMillis();
  RandomBytes({reinterpret_cast<uint8_t*>(&t.age_add), sizeof(t.age_add)});
  // TLS 1.3 limits a ticket's life to seven days, 604800 seconds; a longer setting is cut to that.
  t.lifetime_s = std::min<uint32_t>(c.ticket_lifetime_s, 7 * 24 * 3600);
  t.early_data = c.quic && c.early_data;
  t.alpn = alpn_;
  t.server_name = server_name_;
  std::string n(1, char(nonce));
  t.psk = ExpandLabel(suite_->md(), secrets_.resumption_master, "resumption", n, suite_->HashLen());
  t.context = early_context_;
  // A random id by which TicketGuard recognises the ticket when it comes back with early data.
  t.id.assign(16, '\0');
  RandomBytes({reinterpret_cast<uint8_t*>(t.id.data()), t.id.size()});
  std::string state;
  Put16(state, t.suite);
  // Big-endian, highest byte first, as Resumption shifts it back in. The fixed part takes 2 + 8 +
  // 4 + 4 + 1 = 19 bytes, and the strings follow, each with a two-byte length.
  for (int i = 7; i >= 0; --i) Put8(state, uint8_t(uint64_t(t.issued_ms) >> (8 * i)));
  Put16(state, uint16_t(t.age_add >> 16));
  Put16(state, uint16_t(t.age_add));
  Put16(state, uint16_t(t.lifetime_s >> 16));
  Put16(state, uint16_t(t.lifetime_s));
  Put8(state, t.early_data ? 1 : 0);
  for (const std::string* f : {&t.alpn, &t.server_name, &t.psk, &t.context, &t.id}) {
    Put16(state, uint16_t(f->size()));
    state += *f;
  }
  // The key of the session is wiped here, and again below as part of the plain state, once the
  // sealed copy exists.
  OPENSSL_cleanse(t.psk.data(), t.psk.size());
  std::string sealed = Seal(c.ticket_key, kTicketAad, state);
  OPENSSL_cleanse(state.data(), state.size());
  std::string body;
  Put16(body, uint16_t(t.lifetime_s >> 16));
  Put16(body, uint16_t(t.lifetime_s));
  Put16(body, uint16_t(t.age_add >> 16));
  Put16(body, uint16_t(t.age_add));
  Put8(body, 1);
  body += n;
  Put16(body, uint16_t(sealed.size()));
  body += sealed;
  std::string exts;
  // RFC 9001 section 4.6.1: QUIC allows early data with exactly this size.
  if (t.early_data) PutExtension(exts, kExtEarlyData, std::string("\xff\xff\xff\xff", 4));
  Put16(body, uint16_t(exts.size()));
  body += exts;
  return Message(kNewSessionTicket, body);
}

// Returns the session of a ticket that may be resumed. Nothing with bad unset means that a full
// handshake follows; bad set means that the client's proof was wrong, and Answer then fails the
// handshake.
std::optional<ServerHandshake::Ticket> ServerHandshake::Resumption(const Hello& h,
                                                                   std::string_view msg,
                                                                   bool& bad) {
  const ServerConfig& c = *config_;
  // Only the first identity is tried; a client certificate is always asked for afresh; only
  // with a key exchange of its own (psk_dhe_ke), so the session keeps forward secrecy.
  if (c.session_tickets <= 0 || h.psk_identities.empty() || retried_ ||
      std::find(h.psk_modes.begin(), h.psk_modes.end(), uint8_t(1)) == h.psk_modes.end() ||
      c.client_roots || c.verify_client) {
    return std::nullopt;
  }
  // A ticket that does not open is no error, as it may have been sealed under an earlier key.
  auto state = Open(c.ticket_key, kTicketAad, h.psk_identities[0].first);
  if (!state) return std::nullopt;
  Ticket t;
  Reader r(*state);
  uint16_t a = 0, b = 0, l1 = 0, l2 = 0;
  uint8_t early = 0;
  uint64_t issued = 0;
  bool ok = r.U16(t.suite);
  for (int i = 0; ok && i < 8; ++i) {
    uint8_t x = 0;
    ok = r.U8(x);
    issued = issued << 8 | x;
  }
  ok = ok && r.U16(a) && r.U16(b) && r.U16(l1) && r.U16(l2) && r.U8(early);
  for (std::string* f : {&t.alpn, &t.server_name, &t.psk, &t.context, &t.id}) {
    std::string_view v;
    ok = ok && r.Vec16(v);
    if (ok) *f = std::string(v);
  }
  if (!ok || !r.Empty()) return std::nullopt;
  t.issued_ms = int64_t(issued);
  t.age_add = uint32_t(a) << 16 | b;
  t.lifetime_s = uint32_t(l1) << 16 | l2;
  t.early_data = early == 1;
  // The hash has to agree, not the suite: a ticket from TLS_AES_128_GCM_SHA256 can be resumed
  // under TLS_CHACHA20_POLY1305_SHA256, but not under a SHA-384 suite.
  const Suite* ts = SuiteById(t.suite);
  int64_t now = clock::UnixMillis();
  // The ticket's hash must be the suite's; it must be alive and for the same name.
  if (ts == nullptr || ts->md() != suite_->md() || now < t.issued_ms ||
      now - t.issued_ms >= int64_t(t.lifetime_s) * 1000 || t.server_name != h.server_name) {
    return std::nullopt;
  }
  // The binder proves the client holds the ticket's key, over the hello up to the binders.
  const EVP_MD* md = suite_->md();
  size_t hl = suite_->HashLen();
  // Checked before the comparison, which reads hl bytes of the binder, and before the subtraction
  // below, which would wrap if the binders were longer than the message.
  if (h.binders[0].size() != hl || h.binders_len > msg.size()) {
    bad = true;
    return std::nullopt;
  }
  std::string early_secret = HkdfExtract(md, {}, t.psk);
  std::string binder_key = DeriveSecret(md, early_secret, "res binder", Digest(md, ""));
  std::string finished_key = ExpandLabel(md, binder_key, "finished", "", hl);
  // The hello is hashed without its binders, as the client did before it could fill them in: of
  // 500 bytes with a binders_len of 35, the first 465 count. This works because pre_shared_key is
  // required to be the last extension.
  std::string want = Hmac(md, finished_key, Digest(md, msg.substr(0, msg.size() - h.binders_len)));
  // Compared in constant time, so the time taken does not show how many bytes of a guess were
  // right.
  if (CRYPTO_memcmp(want.data(), h.binders[0].data(), hl) != 0) {
    bad = true;
    return std::nullopt;
  }
  return t;
}

// Computes the 8 bytes that show the client its inner hello was read. They derive from the inner
// random, which travels encrypted, so inner_random_ must be set first. SumWith takes the zeroed
// message into the hash and leaves t unchanged, so the real message can still be added later.
std::string ServerHandshake::Confirmation(std::string_view label, const Transcript& t,
                                          std::string_view zeroed_msg) const {
  const EVP_MD* md = suite_->md();
  std::string secret = HkdfExtract(md, {}, inner_random_);
  return ExpandLabel(md, secret, label, t.SumWith(zeroed_msg), 8);
}

// Decrypts the inner hello and rebuilds it as a full ClientHello that HandleHello can parse. An
// empty result with bad unset means that the outer hello is to be used; bad set means that the
// handshake must fail.
std::optional<std::string> ServerHandshake::OpenECH(std::string_view outer, bool& bad) {
  const ServerConfig& c = *config_;
  // A context left from the first hello marks this as the second. It is used again and not set up
  // anew, because HPKE numbers the messages of a context and the client has moved on to the next
  // number.
  bool second = ech_ctx_.has_value();
  Reader r(outer.substr(4));
  uint16_t legacy = 0;
  std::string_view random, sid, suites, comp, exts;
  if (!r.U16(legacy) || !r.Bytes(32, random) || !r.Vec8(sid) || !r.Vec16(suites) || !r.Vec8(comp) ||
      !r.Vec16(exts) || !r.Empty()) {
    return std::nullopt;  // the plain parse reports it
  }
  std::vector<std::pair<uint16_t, std::string_view>> outer_exts;
  std::string_view ech;
  bool have = false;
  Reader e(exts);
  while (!e.Empty()) {
    uint16_t t = 0;
    std::string_view b;
    if (!e.U16(t) || !e.Vec16(b)) return std::nullopt;
    outer_exts.emplace_back(t, b);
    if (t == kExtEncryptedClientHello) {
      ech = b;
      have = true;
    }
  }
  if (!have) {
    // Once the first hello was accepted under encryption, the client may not fall back to a plain
    // one.
    if (second) bad = true;
    return std::nullopt;
  }
  Reader er(ech);
  uint8_t type = 0, config_id = 0;
  uint16_t kdf = 0, aead = 0;
  std::string_view enc, payload;
  if (!er.U8(type) || type != 0) {
    // An inner marker in an outer hello.
    bad = true;
    return std::nullopt;
  }
  if (!er.U16(kdf) || !er.U16(aead) || !er.U8(config_id) || !er.Vec16(enc) || !er.Vec16(payload) ||
      !er.Empty() || payload.empty()) {
    bad = true;
    return std::nullopt;
  }
  // Set before a key is looked for, so that Answer can send the retry configs to a client whose
  // config fits none of the keys.
  ech_offered_ = true;
  auto bytes = [](std::string_view v) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(v.data()), v.size());
  };
  if (!second) {
    for (const ECHServerKey& k : c.ech_keys) {
      // The id is a single byte and may be shared by several configs, so an entry whose suites do
      // not fit or whose setup fails is passed over and the search goes on.
      if (k.config.config_id != config_id) continue;
      tls::ECHCipherSuite want{kdf, aead};
      if (std::find(k.config.cipher_suites.begin(), k.config.cipher_suites.end(), want) ==
          k.config.cipher_suites.end()) {
        continue;
      }
      crypto::hpke::Suite suite{k.config.kem_id, kdf, aead};
      // The client binds its encryption to this label, the zero byte and the exact bytes of the
      // config, so raw must be the config as published.
      std::vector<uint8_t> info = {'t', 'l', 's', ' ', 'e', 'c', 'h', 0};
      info.insert(info.end(), k.config.raw.begin(), k.config.raw.end());
      auto ctx = crypto::hpke::SetupBaseR(suite, bytes(enc), k.private_key, info);
      if (!ctx) continue;
      ech_ctx_.emplace(std::move(*ctx));
      ech_suite_ = suite;
      ech_config_id_ = config_id;
      break;
    }
    // No key fits. That is no error, since a client may hold an outdated config or send a
    // meaningless extension on purpose, and the outer hello is used.
    if (!ech_ctx_) return std::nullopt;
  } else if (!enc.empty() || config_id != ech_config_id_ || kdf != ech_suite_.kdf_id ||
             aead != ech_suite_.aead_id) {
    // The second hello continues the first one's context, so it must bring no new encapsulated key
    // and must name the same config and the same algorithms.
    bad = true;
    return std::nullopt;
  }
  // The additional data is the outer hello with the payload zeroed.
  std::string aad(outer.substr(4));
  // The offset of the payload within the outer hello, less the 4 header bytes that aad leaves out:
  // a payload at byte 300 of the message starts at 296 here.
  size_t at = size_t(payload.data() - outer.data()) - 4;
  std::fill(aad.begin() + long(at), aad.begin() + long(at + payload.size()), '\0');
  auto plain = ech_ctx_->Open(bytes(aad), bytes(payload));
  if (!plain) {
    ERR_clear_error();
    // A first payload that does not open is treated like an unknown config, and the context is
    // dropped so that a later hello does not count as the second. In the second hello the same
    // failure is final, because the key is already known to fit.
    if (!second) {
      ech_ctx_.reset();
      return std::nullopt;
    }
    bad = true;
    return std::nullopt;
  }
  std::string_view in(reinterpret_cast<const char*>(plain->data()), plain->size());
  Reader ir(in);
  std::string_view isid, isuites, icomp, iexts;
  uint16_t iver = 0;
  std::string_view irandom;
  if (!ir.U16(iver) || !ir.Bytes(32, irandom) || !ir.Vec8(isid) || !ir.Vec16(isuites) ||
      !ir.Vec8(icomp) || !ir.Vec16(iexts) || !isid.empty()) {
    bad = true;
    return std::nullopt;
  }
  // What follows the inner hello is padding that hides its length, and it must be all zeros.
  for (char p : ir.Rest()) {
    if (p != 0) {
      bad = true;
      return std::nullopt;
    }
  }
  // The extensions, with the ones named by ech_outer_extensions copied from the outer hello in
  // its order.
  std::string expanded;
  bool marker = false;
  // Moves only forward, so the named extensions must stand in the outer hello's order and none can
  // be copied twice. With A, B, C outside, the list B, A fails, because the search for A starts
  // after B.
  size_t next_outer = 0;
  Reader ie(iexts);
  while (!ie.Empty()) {
    uint16_t t = 0;
    std::string_view b;
    if (!ie.U16(t) || !ie.Vec16(b)) {
      bad = true;
      return std::nullopt;
    }
    if (t == kExtEchOuterExtensions) {
      Reader lr(b);
      std::string_view list;
      if (!lr.Vec8(list) || !lr.Empty() || list.empty() || list.size() % 2 != 0) {
        bad = true;
        return std::nullopt;
      }
      Reader l(list);
      uint16_t want = 0;
      while (l.U16(want)) {
        while (next_outer < outer_exts.size() && outer_exts[next_outer].first != want) ++next_outer;
        // The encrypted extension itself may not be copied into the hello that came out of it.
        if (want == kExtEncryptedClientHello || next_outer == outer_exts.size()) {
          bad = true;
          return std::nullopt;
        }
        PutExtension(expanded, want, outer_exts[next_outer].second);
        ++next_outer;
      }
      continue;
    }
    if (t == kExtEncryptedClientHello) {
      // In the inner hello this extension is a marker of one byte, 1. Without it the decrypted
      // text is refused after the loop.
      if (b != std::string_view("\x01", 1)) {
        bad = true;
        return std::nullopt;
      }
      marker = true;
    }
    PutExtension(expanded, t, b);
  }
  if (!marker) {
    bad = true;
    return std::nullopt;
  }
  std::string body;
  Put16(body, iver);
  body += irandom;
  // The inner hello was sent with an empty session id and takes over the outer one, so that the
  // ServerHello echoes what the client sent in the clear.
  Put8(body, uint8_t(sid.size()));
  body += sid;
  Put16(body, uint16_t(isuites.size()));
  body += isuites;
  Put8(body, uint8_t(icomp.size()));
  body += icomp;
  // Copied extensions can make the hello longer than it was on the wire, and the length field
  // below holds only 16 bits.
  if (expanded.size() > 0xffff) {
    bad = true;
    return std::nullopt;
  }
  Put16(body, uint16_t(expanded.size()));
  body += expanded;
  return Message(kClientHello, body);
}

// Settles the protocol, the ticket, the certificate and the key share first, then sends
// ServerHello through Finished in one go. From the first Send on, the order of transcript, secrets
// and events is part of the protocol: each derivation takes the hash as it stands at that point.
Error ServerHandshake::Answer(const Hello& h, std::string_view msg, std::string_view share) {
  const ServerConfig& c = *config_;
  if (!Drained(Level::kInitial)) {
    return Fail(alert::kUnexpectedMessage, "tls: handshake: unexpected message");
  }
  if (client_random_.empty()) client_random_ = std::string(h.random);
  // Confirmation reads this below. msg and h are already those of the inner hello when ECH was
  // accepted.
  if (ech_accepted_) inner_random_ = std::string(h.random);
  compat_ = !h.session_id.empty();
  server_name_ = h.server_name;
  if (h.quic_tp) peer_tp_ = std::string(*h.quic_tp);

  // ALPN: a client that offers none gets none; one that offers only names we do not speak is
  // refused rather than served a protocol it did not ask for.
  if (h.has_alpn && !c.alpn.empty()) {
    for (const std::string& p : c.alpn) {
      // The server's order decides, and the first match stays: with h2 before http/1.1 in the
      // config, a client that offers both gets h2.
      if (alpn_.empty() && std::find(h.alpn.begin(), h.alpn.end(), p) != h.alpn.end()) alpn_ = p;
    }
    if (alpn_.empty()) {
      std::string offered;
      for (const auto& p : h.alpn) offered += (offered.empty() ? "" : " ") + p;
      return Fail(alert::kNoApplicationProtocol,
                  "tls: client requested unsupported application protocols ([" + offered + "])");
    }
  }
  if (c.quic && alpn_.empty()) {
    return Fail(alert::kNoApplicationProtocol, "tls: no application protocol negotiated for quic");
  }

  bool bad_binder = false;
  std::optional<Ticket> ticket = Resumption(h, msg, bad_binder);
  if (bad_binder) return Fail(alert::kDecryptError, "tls: handshake: bad psk binder");
  resumed_ = ticket.has_value();

  // The certificate, before anything is sent, so a client we cannot serve gets one alert.
  ClientHelloInfo info{h.server_name, h.sigalgs, h.alpn};
  std::shared_ptr<const CertifiedKey> cert;
  if (resumed_) {
    // A resumed session proves itself by the ticket's key.
  } else if (c.get_certificate) {
    // An error from the callback ends the handshake, while an empty certificate lets the
    // configured list below decide.
    auto got = c.get_certificate(info);
    if (!got) return Fail(alert::kInternalError, got.error().Message());
    cert = *got;
  }
  if (!cert && !resumed_) {
    std::shared_ptr<const CertifiedKey> usable;
    for (const auto& ck : c.certificates) {
      if (!ck || !ck->key || ck->chain.empty() || PickScheme(h.sigalgs, ck->key.get()) == 0) {
        continue;
      }
      // The first certificate the client can verify a signature of is kept as a fallback, so a
      // client with an unknown name or none is still served.
      if (!usable) usable = ck;
      if (!h.server_name.empty() && ck->Matches(h.server_name)) {
        cert = ck;
        break;
      }
    }
    if (!cert) cert = usable;
  }
  if (!resumed_ && (!cert || !cert->key || cert->chain.empty())) {
    return Fail(alert::kHandshakeFailure, "tls: no certificates configured");
  }
  if (!resumed_) {
    scheme_ = PickScheme(h.sigalgs, cert->key.get());
    // Can matter only for a certificate from the callback, since one from the list was already
    // chosen for fitting the client's schemes.
    if (scheme_ == 0) scheme_ = PickScheme(c.fallback_schemes, cert->key.get());
  }
  if (!resumed_ && scheme_ == 0) {
    return Fail(alert::kHandshakeFailure,
                "tls: peer doesn't support any of the certificate's signature algorithms");
  }

  // The key exchange.
  std::string shared, server_share;
  if (IsHybridGroup(group_)) {
    // The server's share of a hybrid group depends on the client's, so both results come from one
    // call. In the other branch the key pair exists before the client's share is looked at.
    auto a = AnswerHybridShare(group_, share);
    if (!a) return Fail(alert::kIllegalParameter, "tls: handshake: bad key share");
    shared = std::move(a->shared);
    server_share = std::move(a->share);
  } else {
    std::shared_ptr<KeyExchange> k;
    if (c.key_for) {
      auto made = c.key_for(group_);
      if (!made) return Fail(alert::kInternalError, made.error().Message());
      k = *made;
    }
    // An empty key from the callback leads to a key made here, as if there were no callback.
    if (!k) {
      auto made = MakeKeyExchange(group_);
      if (!made) return Fail(alert::kHandshakeFailure, made.error().Message());
      k = *made;
    }
    auto s = k->Shared(share);
    if (!s) return Fail(alert::kIllegalParameter, "tls: handshake: bad key share");
    shared = std::move(*s);
    server_share = k->Public();
  }

  std::string b;
  Put16(b, 0x0303);
  std::string random(32, '\0');
  RandomBytes({reinterpret_cast<uint8_t*>(random.data()), random.size()});
  b += random;
  Put8(b, uint8_t(h.session_id.size()));
  b += h.session_id;
  Put16(b, suite_->id);
  Put8(b, 0);
  std::string x, ks, sv;
  Put16(ks, group_);
  Put16(ks, uint16_t(server_share.size()));
  ks += server_share;
  PutExtension(x, kExtKeyShare, ks);
  Put16(sv, 0x0304);
  PutExtension(x, kExtSupportedVersions, sv);
  // The index of the chosen identity. It is 0 because Resumption looks at the first one only.
  if (resumed_) PutExtension(x, kExtPreSharedKey, std::string("\0\0", 2));
  Put16(b, uint16_t(x.size()));
  b += x;

  const EVP_MD* md = suite_->md();
  size_t hl = suite_->HashLen();
  transcript_.Add(msg);
  if (ech_accepted_) {
    // The last 8 bytes of the random tell the client that its inner hello was taken.
    std::fill(b.begin() + 2 + 24, b.begin() + 2 + 32, '\0');
    std::string conf =
        Confirmation("ech accept confirmation", transcript_, Message(kServerHello, b));
    // Offset 26 is the 2 version bytes plus the first 24 of the random, so bytes 26 to 33 are
    // replaced. This has to happen before Send, which puts the final message into the transcript.
    b.replace(2 + 24, 8, conf);
  }
  // Early data: QUIC only, on the ticket's terms, and once per ticket.
  if (resumed_ && h.early_data && c.quic && c.early_data && ticket->early_data &&
      ticket->alpn == alpn_ && ticket->context == early_context_ && c.ticket_guard) {
    int64_t now = clock::UnixMillis();
    // The subtraction is done in 32 bits and may wrap: with an age_add of 0xfffffff0 and a sent
    // value of 0x10, the claimed age is 32 ms.
    int64_t claimed = int64_t(uint32_t(h.psk_identities[0].second - ticket->age_add));
    int64_t age = now - ticket->issued_ms;
    // FirstUse stands last because it uses the ticket up; a ticket whose age does not fit stays
    // unmarked.
    if (std::abs(claimed - age) <= kTicketAgeSkewMs &&
        c.ticket_guard->FirstUse(ticket->id, ticket->issued_ms + int64_t(ticket->lifetime_s) * 1000,
                                 now)) {
      early_accepted_ = true;
    }
  }
  // Derived before the ServerHello is sent, because Send would add that message to the hash this
  // secret depends on.
  std::string client_early;
  if (early_accepted_) {
    std::string early = HkdfExtract(md, {}, ticket->psk);
    // The transcript so far is the hello alone (no retry came before it).
    client_early = DeriveSecret(md, early, "c e traffic", transcript_.Sum());
  }
  Send(Level::kInitial, Message(kServerHello, b));
  secrets_.early = HkdfExtract(md, {}, resumed_ ? ticket->psk : std::string());
  if (ticket) OPENSSL_cleanse(ticket->psk.data(), ticket->psk.size());
  if (early_accepted_) {
    KeyLog("CLIENT_EARLY_TRAFFIC_SECRET", client_early);
    events_.push_back({Event::kReadSecret, Level::kEarly, client_early});
    OPENSSL_cleanse(client_early.data(), client_early.size());
  }
  // Each stage of the key schedule feeds the next: the early secret and the exchanged key give the
  // handshake secret, and that gives the master secret. So the exchanged key protects a resumed
  // session as well.
  secrets_.handshake =
      HkdfExtract(md, DeriveSecret(md, secrets_.early, "derived", Digest(md, "")), shared);
  OPENSSL_cleanse(shared.data(), shared.size());
  // The hash through ServerHello. Both handshake traffic secrets use it, so it is taken once,
  // before the next message is sent.
  std::string th = transcript_.Sum();
  secrets_.client_handshake = DeriveSecret(md, secrets_.handshake, "c hs traffic", th);
  secrets_.server_handshake = DeriveSecret(md, secrets_.handshake, "s hs traffic", th);
  secrets_.master = HkdfExtract(md, DeriveSecret(md, secrets_.handshake, "derived", Digest(md, "")),
                                std::string(hl, '\0'));
  KeyLog("CLIENT_HANDSHAKE_TRAFFIC_SECRET", secrets_.client_handshake);
  KeyLog("SERVER_HANDSHAKE_TRAFFIC_SECRET", secrets_.server_handshake);
  // Queued after the ServerHello and before EncryptedExtensions, so the first goes out under the
  // initial keys and the second already encrypted.
  events_.push_back({Event::kWriteSecret, Level::kHandshake, secrets_.server_handshake});
  events_.push_back({Event::kReadSecret, Level::kHandshake, secrets_.client_handshake});

  // EncryptedExtensions.
  std::vector<Extension> ee;
  if (!alpn_.empty()) {
    std::string l, body;
    Put8(l, uint8_t(alpn_.size()));
    l += alpn_;
    Put16(body, uint16_t(l.size()));
    body += l;
    ee.push_back({kExtAlpn, body});
  }
  // The empty server_name tells the client its name was used to choose the certificate.
  if (h.has_server_name) ee.push_back({kExtServerName, ""});
  if (c.quic) {
    // Transport parameters set on this handshake take the place of those in the shared config.
    ee.push_back(
        {kExtQuicTransportParameters, local_tp_ ? *local_tp_ : c.quic_transport_parameters});
  }
  if (early_accepted_) ee.push_back({kExtEarlyData, ""});
  // The client's encryption was offered but not accepted, so it gets the current configs and can
  // try again on a new connection.
  if (ech_offered_ && !ech_accepted_ && !c.ech_retry_configs.empty()) {
    ee.push_back({kExtEncryptedClientHello,
                  std::string(c.ech_retry_configs.begin(), c.ech_retry_configs.end())});
  }
  if (c.on_encrypted_extensions) c.on_encrypted_extensions(ee);
  std::string exts;
  for (const Extension& e : ee) PutExtension(exts, e.type, e.body);
  std::string ee_body;
  Put16(ee_body, uint16_t(exts.size()));
  ee_body += exts;
  Send(Level::kHandshake, Message(kEncryptedExtensions, ee_body));

  // CertificateRequest, with an empty context (the handshake's own request).
  bool ask_client = c.client_roots != nullptr || c.verify_client != nullptr;
  if (resumed_) {
    // No certificate: the ticket's key stands for it.
  } else if (ask_client) {
    std::string list;
    for (uint16_t v : c.client_schemes) Put16(list, v);
    std::string sa;
    Put16(sa, uint16_t(list.size()));
    sa += list;
    std::string exts;
    PutExtension(exts, kExtSignatureAlgorithms, sa);
    std::string body;
    Put8(body, 0);
    Put16(body, uint16_t(exts.size()));
    body += exts;
    Send(Level::kHandshake, Message(kCertificateRequest, body));
  }

  if (!resumed_) {
    // Certificate.
    std::string entries;
    for (const std::string& der : cert->chain) {
      Put24(entries, uint32_t(der.size()));
      entries += der;
      // Each certificate is followed by its own extensions block, empty here.
      Put16(entries, 0);
    }
    std::string cert_body;
    Put8(cert_body, 0);
    Put24(cert_body, uint32_t(entries.size()));
    cert_body += entries;
    Send(Level::kHandshake, Message(kCertificate, cert_body));

    // CertificateVerify.
    std::string content(64, ' ');
    content += "TLS 1.3, server CertificateVerify";
    content.push_back('\0');
    content += transcript_.Sum();
    std::string sig;
    if (c.sign) {
      // The callback receives the whole text and not a digest, so it has to do the hashing that
      // the scheme calls for.
      auto s = c.sign(scheme_, content);
      if (!s) return Fail(alert::kInternalError, s.error().Message());
      sig = std::move(*s);
    } else {
      Scheme s = SchemeFor(scheme_, cert->key.get());
      EVP_MD_CTX* m = EVP_MD_CTX_new();
      EVP_PKEY_CTX* pctx = nullptr;
      size_t n = 0;
      bool ok = m != nullptr && EVP_DigestSignInit(m, &pctx, s.md, nullptr, cert->key.get()) == 1;
      if (ok && s.pss) {
        // TLS 1.3 requires PSS with a salt as long as the digest, so the length is set explicitly.
        ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
             EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
      }
      ok = ok && EVP_DigestSign(m, nullptr, &n, U(content), content.size()) == 1;
      if (ok) {
        // The first call gives an upper bound for the length. An ECDSA signature can turn out
        // shorter, hence the second resize.
        sig.resize(n);
        ok = EVP_DigestSign(m, reinterpret_cast<unsigned char*>(sig.data()), &n, U(content),
                            content.size()) == 1;
        sig.resize(n);
      }
      EVP_MD_CTX_free(m);
      ERR_clear_error();
      if (!ok) return Fail(alert::kInternalError, "tls: handshake: signing failed");
    }
    std::string cv;
    Put16(cv, scheme_);
    Put16(cv, uint16_t(sig.size()));
    cv += sig;
    Send(Level::kHandshake, Message(kCertificateVerify, cv));
  }

  // Finished, then the application secrets over the transcript through it.
  std::string fkey = ExpandLabel(md, secrets_.server_handshake, "finished", "", hl);
  // The argument is computed before Send runs, so the MAC covers the transcript up to but without
  // this Finished. The hash taken next includes it.
  Send(Level::kHandshake, Message(kFinished, Hmac(md, fkey, transcript_.Sum())));
  th = transcript_.Sum();
  secrets_.client_app = DeriveSecret(md, secrets_.master, "c ap traffic", th);
  secrets_.server_app = DeriveSecret(md, secrets_.master, "s ap traffic", th);
  secrets_.exporter = DeriveSecret(md, secrets_.master, "exp master", th);
  KeyLog("CLIENT_TRAFFIC_SECRET_0", secrets_.client_app);
  KeyLog("SERVER_TRAFFIC_SECRET_0", secrets_.server_app);
  KeyLog("EXPORTER_SECRET", secrets_.exporter);
  // The server may write application data from here on. The matching read secret follows only in
  // HandleFinished, once the client has proven itself.
  events_.push_back({Event::kWriteSecret, Level::kApplication, secrets_.server_app});
  // A resumed session goes to kWaitFinished, because Resumption gives no ticket back when client
  // certificates are configured. The state therefore agrees with whether a request was sent.
  state_ = ask_client ? State::kWaitCertificate : State::kWaitFinished;
  return Error();
}

// Checks the client's chain and keeps its key. The certificate alone proves nothing about who sent
// it; that follows in HandleCertificateVerify.
Error ServerHandshake::HandleCertificate(std::string_view msg) {
  const ServerConfig& c = *config_;
  Reader r(msg.substr(4));
  std::string_view ctx, list;
  if (!r.Vec8(ctx) || !r.Vec24(list) || !r.Empty()) {
    return Fail(alert::kDecodeError, "tls: handshake: malformed certificate");
  }
  // The context repeats that of the request, which Answer sent empty.
  if (!ctx.empty()) return Fail(alert::kIllegalParameter, "tls: handshake: bad certificate");
  std::vector<std::unique_ptr<X509, decltype(&X509_free)>> chain;
  std::vector<std::string> der_chain;
  Reader l(list);
  while (!l.Empty()) {
    std::string_view der, exts;
    if (!l.Vec24(der) || !l.Vec16(exts) || der.empty()) {
      return Fail(alert::kDecodeError, "tls: handshake: malformed certificate");
    }
    const unsigned char* p = U(der);
    X509* x = d2i_X509(nullptr, &p, long(der.size()));
    chain.emplace_back(x, &X509_free);
    // The parser must use up the entry exactly, so bytes behind the certificate are refused too.
    // The null pointer already stored in chain does no harm, since X509_free accepts it.
    if (x == nullptr || p != U(der) + der.size()) {
      ERR_clear_error();
      return Fail(alert::kBadCertificate, "tls: handshake: bad certificate");
    }
    der_chain.emplace_back(der);
  }
  // An empty list is how a client says that it has no certificate to offer.
  if (chain.empty()) {
    return Fail(alert::kCertificateRequired, "tls: client didn't provide a certificate");
  }
  if (c.client_roots) {
    X509_STORE_CTX* ctx_v = X509_STORE_CTX_new();
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    // Starts at 1 because the leaf is passed on its own. The stack only borrows the pointers, so
    // it is released with sk_X509_free while chain goes on owning the certificates.
    for (size_t i = 1; i < chain.size(); ++i) sk_X509_push(untrusted, chain[i].get());
    int ok = 0;
    // Stays the reported reason if the verification cannot even be set up.
    int code = X509_V_ERR_UNSPECIFIED;
    if (ctx_v != nullptr && untrusted != nullptr &&
        X509_STORE_CTX_init(ctx_v, c.client_roots.get(), chain[0].get(), untrusted) == 1) {
      // What libssl sets for a server verifying a client.
      X509_STORE_CTX_set_default(ctx_v, "ssl_client");
      ok = X509_verify_cert(ctx_v);
      code = X509_STORE_CTX_get_error(ctx_v);
    }
    X509_STORE_CTX_free(ctx_v);
    sk_X509_free(untrusted);
    ERR_clear_error();
    if (ok != 1) {
      return Fail(alert::ForVerify(code), fmt::format("tls: failed to verify certificate: {}",
                                                      X509_verify_cert_error_string(code)));
    }
  }
  // Runs after the chain check and only if that passed. Without client_roots this callback is the
  // one check of the chain, so it has to judge the issuer as well.
  if (c.verify_client) {
    std::vector<std::string_view> der(der_chain.begin(), der_chain.end());
    if (Error e = c.verify_client(der)) return Fail(alert::kBadCertificate, e.Message());
  }
  EVP_PKEY* key = X509_get_pubkey(chain[0].get());
  if (key == nullptr) {
    ERR_clear_error();
    return Fail(alert::kBadCertificate, "tls: handshake: bad certificate");
  }
  peer_key_.reset(key, EVP_PKEY_free);
  peer_chain_ = std::move(der_chain);
  // Added before the next message arrives, since the client's signature covers the transcript
  // through its certificate.
  transcript_.Add(msg);
  state_ = State::kWaitCertificateVerify;
  return Error();
}

Error ServerHandshake::HandleCertificateVerify(std::string_view msg) {
  Reader r(msg.substr(4));
  uint16_t scheme = 0;
  std::string_view sig;
  if (!r.U16(scheme) || !r.Vec16(sig) || !r.Empty()) {
    return Fail(alert::kDecodeError, "tls: handshake: malformed certificate verify");
  }
  Scheme s = SchemeFor(scheme, peer_key_.get());
  // The scheme must be one that the request listed and must also fit the key: a P-256 key with
  // 0x0804 is refused even when 0x0804 was offered.
  if (!Contains(config_->client_schemes, scheme) || !s.ok) {
    ERR_clear_error();
    return Fail(alert::kIllegalParameter, "tls: handshake: wrong signature type");
  }
  std::string content(64, ' ');
  content += "TLS 1.3, client CertificateVerify";
  content.push_back('\0');
  // The hash ends with the client's Certificate. This message is added only after the check,
  // because it cannot cover itself.
  content += transcript_.Sum();
  EVP_MD_CTX* m = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = m != nullptr && EVP_DigestVerifyInit(m, &pctx, s.md, nullptr, peer_key_.get()) == 1;
  if (ok && s.pss) {
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
  }
  // Only 1 means a valid signature; 0 and negative values both count as failure.
  ok = ok && EVP_DigestVerify(m, U(sig), sig.size(), U(content), content.size()) == 1;
  EVP_MD_CTX_free(m);
  ERR_clear_error();
  if (!ok) return Fail(alert::kDecryptError, "tls: handshake: bad signature");
  transcript_.Add(msg);
  state_ = State::kWaitFinished;
  return Error();
}

Error ServerHandshake::HandleFinished(std::string_view msg) {
  const EVP_MD* md = suite_->md();
  size_t hl = suite_->HashLen();
  std::string key = ExpandLabel(md, secrets_.client_handshake, "finished", "", hl);
  std::string want = Hmac(md, key, transcript_.Sum());
  std::string_view got = msg.substr(4);
  // The lengths are compared first, because the comparison reads want.size() bytes from both
  // sides.
  if (got.size() != want.size() || CRYPTO_memcmp(got.data(), want.data(), want.size()) != 0) {
    return Fail(alert::kDecryptError, "tls: invalid client finished hash");
  }
  // The client's keys change after this message, so bytes behind it at the old level are refused.
  if (!Drained(Level::kHandshake)) {
    return Fail(alert::kUnexpectedMessage, "tls: handshake: unexpected message");
  }
  transcript_.Add(msg);
  // Taken after the client's Finished was added, so the keys of later tickets are bound to the
  // complete handshake.
  secrets_.resumption_master = DeriveSecret(md, secrets_.master, "res master", transcript_.Sum());
  events_.push_back({Event::kReadSecret, Level::kApplication, secrets_.client_app});
  events_.push_back({Event::kDone, Level::kApplication, {}});
  state_ = State::kDone;
  // At most 8 tickets, with the index as the nonce that tells their keys apart. Send adds them to
  // the transcript too, which no longer affects resumption_master.
  for (int i = 0; i < std::min(config_->session_tickets, 8); ++i) {
    Send(Level::kApplication, NewSessionTicket(uint8_t(i)));
  }
  return Error();
}

Error ServerHandshake::HandlePostHandshake(std::string_view msg) {
  // QUIC carries no KeyUpdate: its packets change keys themselves (RFC 9001 section 6).
  if (uint8_t(msg[0]) != kKeyUpdate || config_->quic) {
    return Fail(alert::kUnexpectedMessage, "tls: unexpected message");
  }
  Reader r(msg.substr(4));
  uint8_t request = 0;
  if (!r.U8(request) || !r.Empty() || request > 1) {
    return Fail(alert::kDecodeError, "tls: malformed key update");
  }
  // The read key changes here, so nothing may already be buffered behind the message.
  if (!Drained(Level::kApplication)) {
    return Fail(alert::kUnexpectedMessage, "tls: unexpected message");
  }
  // The next secret is derived from the current one and replaces it, so the earlier keys cannot be
  // worked out from what is kept.
  secrets_.client_app =
      ExpandLabel(suite_->md(), secrets_.client_app, "traffic upd", "", suite_->HashLen());
  events_.push_back({Event::kReadSecret, Level::kApplication, secrets_.client_app});
  // The answer does not ask in turn, otherwise the two sides would go on requesting updates from
  // each other.
  if (request == 1) return UpdateKeys(false);
  return Error();
}

Error ServerHandshake::UpdateKeys(bool request_peer) {
  if (state_ == State::kFailed) return failed_;
  // Calling too early or under QUIC is the caller's mistake and not the peer's, so the error is
  // returned without Fail and the handshake stays usable.
  if (state_ != State::kDone) return errors::New("tls: key update before the handshake is done");
  if (config_->quic) return errors::New("tls: no key update message in quic");
  std::string body;
  Put8(body, request_peer ? 1 : 0);
  // Queued before the new write secret, because the peer needs to read this message under the old
  // key to learn of the change.
  events_.push_back({Event::kSend, Level::kApplication, Message(kKeyUpdate, body)});
  secrets_.server_app =
      ExpandLabel(suite_->md(), secrets_.server_app, "traffic upd", "", suite_->HashLen());
  events_.push_back({Event::kWriteSecret, Level::kApplication, secrets_.server_app});
  return Error();
}

}  // namespace quarl::tls13
