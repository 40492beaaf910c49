/*
 * Runs the client side of a TLS 1.3 handshake as a state machine that does no network I/O of its
 * own. Start builds and queues the first ClientHello, then Provide cuts incoming bytes into
 * messages and Handle passes them on according to the current state and encryption level. Results
 * leave through the ordered events_ queue: bytes to send, secrets to install and a final done
 * event. The handlers share hello_ (the offer that answers are checked against), transcript_ (the
 * running hash) and secrets_, so the order in which a message is hashed, checked and answered is
 * part of the protocol. Any error that goes through Fail is final, and later calls to Provide
 * return the same error.
 */
#include "transport/security/tls13/handshake.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <optional>

#include "common/clock/clock.h"
#include "common/crypto/hpke/hpke.h"
#include "common/net/address.h"
#include "transport/security/tls/ech.h"
#include "transport/security/tls13/cert_compression.h"
#include "transport/security/tls13/verify_name.h"

namespace quarl::tls13 {

namespace {

// Handshake message types.
constexpr uint8_t kClientHello = 1;
constexpr uint8_t kServerHello = 2;
constexpr uint8_t kNewSessionTicket = 4;
constexpr uint8_t kEncryptedExtensions = 8;
constexpr uint8_t kCertificate = 11;
constexpr uint8_t kCertificateRequest = 13;
constexpr uint8_t kCertificateVerify = 15;
constexpr uint8_t kFinished = 20;
constexpr uint8_t kKeyUpdate = 24;

// The random of a HelloRetryRequest (SHA-256 of "HelloRetryRequest").
constexpr unsigned char kRetryRandom[32] = {
    0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c, 0x02, 0x1e, 0x65, 0xb8, 0x91,
    0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb, 0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};

// A week: the longest a ticket may live.
constexpr uint32_t kMaxTicketLifetime = 7 * 24 * 3600;

// Lower-case hex, two digits per byte, so 0x0f gives "0f". The loop variable is unsigned because a
// negative char would index before the start of the digit table.
std::string Hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() * 2);
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// Adds the 4-byte handshake header: one byte of type and three of body length. A Finished with a
// 32-byte body therefore starts 14 00 00 20. The body must be shorter than 2^24 bytes.
std::string Message(uint8_t type, std::string_view body) {
  std::string m;
  Put8(m, type);
  Put24(m, uint32_t(body.size()));
  m += body;
  return m;
}

// Deleter for unique_ptr, so the signing and verifying paths free their context on each return.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The hash and padding of a signature scheme, and whether the key fits it.
struct Scheme {
  // Stays null for Ed25519 and Ed448, which hash internally. OpenSSL expects a null digest for
  // them, so null alone does not mean failure; ok has to be tested.
  const EVP_MD* md = nullptr;
  bool pss = false;
  bool ok = false;
};

// The hash of an RSA-PSS scheme: in both runs of code points (rsae and pss keys) the last byte
// counts up through SHA-256, SHA-384 and SHA-512.
const EVP_MD* PssHash(uint16_t scheme) {
  switch (scheme) {
    case 0x0804:
    case 0x0809:
      return EVP_sha256();
    case 0x0805:
    case 0x080a:
      return EVP_sha384();
    default:
      return EVP_sha512();
  }
}

// Used both to check the server's signature and to choose a scheme for our own key. In TLS 1.3 an
// ECDSA scheme fixes the curve as well as the hash, so 0x0403 with a P-384 key comes back with ok
// false. The key must not be null.
Scheme SchemeFor(uint16_t scheme, EVP_PKEY* key) {
  Scheme s;
  auto ec_curve = [key](const char* want) {
    if (EVP_PKEY_is_a(key, "EC") != 1) return false;
    char name[64] = {0};
    size_t n = 0;
    return EVP_PKEY_get_group_name(key, name, sizeof name, &n) == 1 &&
           std::string_view(name) == want;
  };
  switch (scheme) {
    case 0x0403:
      s = {EVP_sha256(), false, ec_curve("prime256v1")};
      break;
    case 0x0503:
      s = {EVP_sha384(), false, ec_curve("secp384r1")};
      break;
    case 0x0603:
      s = {EVP_sha512(), false, ec_curve("secp521r1")};
      break;
    case 0x0804:
    case 0x0805:
    case 0x0806:
      s = {PssHash(scheme), true, EVP_PKEY_is_a(key, "RSA") == 1};
      break;
    case 0x0809:
    case 0x080a:
    case 0x080b:
      s = {PssHash(scheme), true, EVP_PKEY_is_a(key, "RSA-PSS") == 1};
      break;
    case 0x0807:
      s = {nullptr, false, EVP_PKEY_is_a(key, "ED25519") == 1};
      break;
    case 0x0808:
      s = {nullptr, false, EVP_PKEY_is_a(key, "ED448") == 1};
      break;
    // Code points not listed keep ok false and are refused by both callers. That includes the
    // PKCS#1 v1.5 schemes such as 0x0401, which TLS 1.3 does not allow in CertificateVerify.
    default:
      break;
  }
  return s;
}

// The body of a server_name extension naming `name`.
std::string ServerNameBody(std::string_view name) {
  // There are two nested lengths, one for the name and one for the list. A 9-byte name makes a
  // 12-byte entry and a 14-byte body.
  std::string entry;
  Put8(entry, 0);  // host_name
  Put16(entry, uint16_t(name.size()));
  entry += name;
  std::string b;
  Put16(b, uint16_t(entry.size()));
  b += entry;
  return b;
}

// Where the 32-byte random of a ServerHello or retry request starts (after the message header
// and the legacy version), and the 8 bytes at its end that confirm an accepted ECH.
constexpr size_t kRandomAt = 4 + 2;
// 4 + 2 + 24 = 30, so the confirmation is bytes 30 to 37 of the message, the last 8 of the random.
constexpr size_t kConfirmationAt = kRandomAt + 24;
constexpr size_t kConfirmationLen = 8;

}  // namespace

uint8_t alert::ForVerify(int code) {
  switch (code) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return alert::kCertificateExpired;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      return alert::kUnknownCa;
    // Also covers a name mismatch, a revoked certificate and the unspecified code that VerifyChain
    // starts with when its setup fails.
    default:
      return alert::kBadCertificate;
  }
}

std::string alert::Name(uint8_t d) {
  switch (d) {
    case 0:
      return "close notify";
    case 10:
      return "unexpected message";
    case 20:
      return "bad record mac";
    case 22:
      return "record overflow";
    case 40:
      return "handshake failure";
    case 42:
      return "bad certificate";
    case 43:
      return "unsupported certificate";
    case 44:
      return "certificate revoked";
    case 45:
      return "certificate expired";
    case 46:
      return "certificate unknown";
    case 47:
      return "illegal parameter";
    case 48:
      return "unknown ca";
    case 49:
      return "access denied";
    case 50:
      return "decode error";
    case 51:
      return "decrypt error";
    case 70:
      return "protocol version";
    case 71:
      return "insufficient security";
    case 80:
      return "internal error";
    case 90:
      return "user canceled";
    case 109:
      return "missing extension";
    case 110:
      return "unsupported extension";
    case 112:
      return "unrecognized name";
    case 116:
      return "certificate required";
    case 120:
      return "no application protocol";
    case 121:
      return "ech required";
    default:
      // Codes without a name keep their number, so 255 reads "alert 255".
      return "alert " + std::to_string(d);
  }
}

// What an encrypting client keeps between its hellos and the server's answer.
struct ClientHandshake::ECH {
  tls::ECHChoice choice;
  // One context seals both the first hello and the one after a retry. HPKE counts its messages, so
  // the context has to live across the retry and cannot be set up again.
  std::optional<crypto::hpke::Context> hpke;
  // The encapsulated key, sent in the first outer hello only.
  std::string enc;
  // Set after the first seal; from then on SealECH sends an empty encapsulated key.
  bool sealed_once = false;
  // The hello with the true server name. It replaces hello_ once the server accepts, so that later
  // answers are checked against what was really offered.
  ClientHello inner;
  // The transcript as if the inner hello alone had been sent; it becomes the transcript when the
  // server takes the inner hello.
  Transcript inner_transcript;
  std::string outer_random;  // the random on the wire, which the key log is keyed by
  // Whether the retry request carried a valid confirmation. The ServerHello that follows has to
  // agree with it.
  bool retry_accepted = false;
  bool accepted = false;
  // Held back until the server's Finished has been verified; HandleFinished then hands them out
  // with the rejection.
  std::vector<uint8_t> retry_configs;
};

ClientHandshake::ClientHandshake(std::shared_ptr<const ClientConfig> config)
    : config_(std::move(config)) {}

// False as well when no encrypted hello was attempted.
bool ClientHandshake::ECHAccepted() const { return ech_ && ech_->accepted; }

// chain_ owns its certificates. A completed handshake has already freed and cleared them, so this
// serves handshakes that failed or were abandoned.
ClientHandshake::~ClientHandshake() {
  for (X509* x : chain_) X509_free(x);
}

Error ClientHandshake::Fail(uint8_t a, std::string text) {
  return Fail(a, errors::New(std::move(text)));
}

// The one way into the failed state. The alert is kept beside the error, and the stored error is
// what Provide and UpdateKeys return from then on.
Error ClientHandshake::Fail(uint8_t a, Error err) {
  state_ = State::kFailed;
  alert_ = a;
  failed_ = err;
  return err;
}

// Adds the message to the transcript before moving it into the event. Everything sent this way is
// hashed, so messages that TLS leaves out of the transcript, such as KeyUpdate, must be queued
// directly.
void ClientHandshake::Send(Level level, std::string msg) {
  transcript_.Add(msg);
  events_.push_back({Event::kSend, level, std::move(msg)});
}

// The event gets its own copy, because secrets_ still needs the value for later derivations. Its
// place in the queue matters: sends queued before a write secret belong under the previous keys.
void ClientHandshake::Secret(Event::Kind kind, Level level, const std::string& secret) {
  events_.push_back({kind, level, secret});
}

void ClientHandshake::KeyLog(const char* label, const std::string& secret) {
  if (!config_->key_log) return;
  // After acceptance hello_ is the inner hello, whose random never appeared in clear on the wire.
  // Log readers match on the visible one, so the saved outer random is used.
  const std::string& random = ech_ ? ech_->outer_random : hello_.random;
  config_->key_log(std::string(label) + " " + Hex(random) + " " + Hex(secret));
}

// The order of steps matters: build the hello, split it for ECH, run the hook, seal, add early
// data, and fill the binder last. Sealing and the binder both cover the hello's bytes, so an edit
// made after them would invalidate them.
Error ClientHandshake::Start() {
  if (state_ != State::kStart) return Fail(alert::kInternalError, "tls: handshake started twice");
  const ClientConfig& c = *config_;
  if (!c.insecure_skip_verify && c.server_name.empty()) {
    return Fail(alert::kInternalError,
                "tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config");
  }
  // HandleEncryptedExtensions refuses a QUIC connection on which no protocol was agreed, so an
  // empty offer could never succeed.
  if (c.quic && c.alpn.empty()) {
    return Fail(alert::kInternalError, "tls: quic needs an application protocol to offer");
  }
  HelloParams params;
  params.server_name = c.server_name;
  params.alpn = c.alpn;
  if (c.quic) params.quic_transport_parameters = local_tp_;
  params.random = c.random;
  params.key_for = c.key_for;
  // Resumption is not offered inside an encrypted hello: the ticket's binder would have to be
  // computed over the inner hello and the outer one would need a fake identity of its own.
  if (c.sessions && !c.session_key.empty() && c.ech_config_list.empty()) {
    session_ = c.sessions->Take(c.session_key);
    if (session_) {
      const Suite* ps = SuiteById(session_->suite);
      int64_t age_ms = clock::UnixMillis() - session_->received_ms;
      // A ticket is bound to a hash and not to one suite. One issued under 0x1301 can be offered
      // as long as the hello lists some SHA-256 suite, for instance 0x1303.
      bool offered = false;
      for (uint16_t cs : c.hello.cipher_suites) {
        const Suite* s = SuiteById(cs);
        offered = offered || (s != nullptr && ps != nullptr && s->md() == ps->md());
      }
      // A negative age means the clock was set back. Age is compared in whole seconds: with a
      // lifetime of 7200, a ticket aged 7199999 ms is still offered and one aged 7200000 ms is
      // dropped.
      if (ps == nullptr || !offered || age_ms < 0 || age_ms / 1000 >= session_->lifetime) {
        session_.reset();
      } else {
        // The age is masked with the ticket's age_add, and the sum wraps modulo 2^32 as TLS
        // requires. An age of 5000 ms with age_add 0xfffff000 gives 904. The hash length sizes the
        // placeholder that FillBinder overwrites later.
        params.psk = HelloParams::Psk{
            session_->ticket, uint32_t(uint64_t(age_ms) + session_->age_add), ps->HashLen()};
      }
    }
  }
  std::optional<HelloTemplate> quic_hello;
  if (c.quic) {
    // The padding extension is left to QUIC, which pads the packet instead.
    quic_hello = c.hello;
    // QUIC forbids the compatibility session id; the check after the hook enforces the same rule
    // on the finished hello.
    quic_hello->compat_session_id = false;
    quic_hello->pad_to_512 = false;
  }
  auto built = BuildHello(quic_hello ? *quic_hello : c.hello, params, grease_);
  if (!built) return Fail(alert::kInternalError, built.error());
  hello_ = std::move(*built);
  if (c.quic) {
    // A template may carry this extension, but it must appear only with a usable ticket. It is put
    // back further down when early data is really offered.
    hello_.Remove(kExtEarlyData);
    // A template may place the extension (a browser's order) but not choose its contents.
    if (Extension* tp = hello_.Find(kExtQuicTransportParameters)) {
      tp->body = local_tp_;
    } else {
      InsertInTemplateOrder(hello_, Extension{kExtQuicTransportParameters, local_tp_});
    }
    // Extension edits reach the encoded bytes only through Rebuild, so it has to run before
    // Encoded is read again.
    hello_.Rebuild();
  }
  // The name the certificate must match. HandleServerHello swaps in the public name if the server
  // turns the inner hello down.
  verify_name_ = c.server_name;
  if (!c.ech_config_list.empty()) {
    if (Error e = StartECH()) return Fail(alert::kInternalError, e);
  }
  // With ECH the hook gets the outer hello, and the inner one has already been copied from it. An
  // extension the hook changes no longer equals its inner counterpart, so SealECH then encrypts
  // the inner version in full.
  if (c.on_hello) {
    if (Error e = c.on_hello(hello_)) return Fail(alert::kInternalError, e);
  }
  // Checked after the hook, since the hook can also put a session id there.
  if (c.quic && !hello_.session_id.empty()) {
    return Fail(alert::kInternalError, "tls: a quic hello cannot carry a session id");
  }
  if (ech_) {
    if (Error e = SealECH()) return Fail(alert::kInternalError, e);
  }
  // The hook may have removed the extension. Without it there is nothing to bind, so the handshake
  // goes on as a full one instead of failing in FillBinder.
  if (session_ && hello_.Find(kExtPreSharedKey) == nullptr) session_.reset();
  // Early data only in QUIC, which needs no EndOfEarlyData, and only for the protocol the ticket
  // was issued under (RFC 8446 section 4.2.10).
  if (session_ && c.quic && c.early_data && session_->max_early_data > 0 && !ech_ &&
      std::find(c.alpn.begin(), c.alpn.end(), session_->alpn) != c.alpn.end()) {
    hello_.Remove(kExtEarlyData);
    InsertInTemplateOrder(hello_, Extension{kExtEarlyData, {}});
    // The binder covers the hello, so the pre_shared_key stays last.
    if (Extension* psk = hello_.Find(kExtPreSharedKey)) {
      Extension keep = *psk;
      hello_.Remove(kExtPreSharedKey);
      hello_.extensions.push_back(std::move(keep));
    }
    hello_.Rebuild();
    early_offered_ = true;
  }
  if (session_) {
    // The binder is an HMAC over the hello up to the binders, so no byte before it may change
    // after this call.
    if (Error e = FillBinder()) return Fail(alert::kInternalError, e);
  }
  Send(Level::kInitial, hello_.Encoded());
  if (early_offered_) {
    const EVP_MD* md = SuiteById(session_->suite)->md();
    // FillBinder has just stored the early secret. The hash covers the complete hello, binder
    // included, and uses the ticket's hash because the server has not chosen a suite yet.
    std::string early_traffic =
        DeriveSecret(md, secrets_.early, "c e traffic", Digest(md, hello_.Encoded()));
    KeyLog("CLIENT_EARLY_TRAFFIC_SECRET", early_traffic);
    Secret(Event::kWriteSecret, Level::kEarly, early_traffic);
    OPENSSL_cleanse(early_traffic.data(), early_traffic.size());
  }
  state_ = State::kWaitServerHello;
  return Error();
}

// Turns the hello in hello_ into an inner and an outer one and sets up the HPKE context. Nothing
// is encrypted here; SealECH does that once the hook has seen the outer hello. On failure ech_
// stays unset.
Error ClientHandshake::StartECH() {
  const auto& list = config_->ech_config_list;
  auto choice = tls::SelectECHConfig(list);
  if (!choice) return choice.error();
  auto e = std::make_unique<ECH>();
  e->choice = std::move(*choice);
  const tls::ECHConfig& cfg = e->choice.config;
  // The HPKE info is "tls ech", a zero byte and the configuration exactly as received. The server
  // derives its key from the same bytes, so re-encoding the parsed configuration could break
  // decryption.
  std::vector<uint8_t> info = {'t', 'l', 's', ' ', 'e', 'c', 'h', 0};
  info.insert(info.end(), cfg.raw.begin(), cfg.raw.end());
  auto setup = crypto::hpke::SetupBaseS(e->choice.suite, cfg.public_key, info);
  if (!setup) return setup.error();
  e->enc.assign(setup->enc.begin(), setup->enc.end());
  e->hpke.emplace(std::move(setup->context));

  // The inner hello: the one built, with the inner marker where an ECH extension stands (or
  // last), and no padding of its own (the encrypted payload is padded instead).
  ClientHello inner = hello_;
  inner.Remove(kExtPadding);
  Extension* marker = inner.Find(kExtEncryptedClientHello);
  if (marker != nullptr) {
    // The single byte 1 marks an inner hello; the outer form starts with 0.
    marker->body = std::string(1, '\x01');
  } else {
    InsertInTemplateOrder(inner, Extension{kExtEncryptedClientHello, std::string(1, '\x01')});
  }
  inner.Rebuild();

  // The outer hello: the same offer under a random of its own and the public name; its
  // encrypted_client_hello is filled in when the inner hello is sealed.
  ClientHello outer = inner;
  // Copying the inner hello keeps the session id and key shares equal in both, so whichever one
  // the server answers, the same private keys apply. The random must differ, because the inner one
  // keys the acceptance signal.
  outer.random.assign(32, '\0');
  std::span<uint8_t> r(reinterpret_cast<uint8_t*>(outer.random.data()), outer.random.size());
  if (config_->random) {
    config_->random(r);
  } else if (RAND_bytes(r.data(), int(r.size())) != 1) {
    return errors::New("tls: no random bytes for the outer hello");
  }
  std::string sni = ServerNameBody(cfg.public_name);
  if (Extension* name = outer.Find(kExtServerName)) {
    name->body = std::move(sni);
  } else {
    InsertInTemplateOrder(outer, Extension{kExtServerName, std::move(sni)});
  }
  // The extension certainly exists here, because the inner hello was given one above and the outer
  // is its copy.
  outer.Find(kExtEncryptedClientHello)->body.clear();
  outer.Rebuild();
  // Saved now because hello_ is replaced by the inner hello on acceptance.
  e->outer_random = outer.random;
  e->inner = std::move(inner);
  hello_ = std::move(outer);
  ech_ = std::move(e);
  return Error();
}

// Encrypts the inner hello into the outer one, first for Start and again after a retry request. It
// reorders the inner hello, encodes it in compressed form, pads it, reserves room for the
// ciphertext, and seals with the rest of the outer hello as associated data.
Error ClientHandshake::SealECH() {
  ECH& e = *ech_;
  ClientHello& inner = e.inner;
  const tls::ECHConfig& cfg = e.choice.config;
  // Old padding would be out of date after the edits; Repad works it out again once the
  // ciphertext's size is known.
  hello_.Remove(kExtPadding);

  // Extensions the outer hello carries unchanged are named, not repeated: they form one run of
  // the inner hello, in the outer hello's order, where the first of them stood.
  auto private_to_inner = [](uint16_t t) {
    return t == kExtServerName || t == kExtEncryptedClientHello || t == kExtPreSharedKey ||
           t == kExtPadding;
  };
  // Only extensions whose bodies are identical in both hellos qualify. The four private types are
  // always left out, even if equal.
  std::vector<uint16_t> same;
  for (const Extension& o : hello_.extensions) {
    const Extension* i = inner.Find(o.type);
    if (!private_to_inner(o.type) && i != nullptr && i->body == o.body) same.push_back(o.type);
  }
  auto is_same = [&same](uint16_t t) {
    return std::find(same.begin(), same.end(), t) != same.end();
  };
  // Two lists are built side by side: the real inner hello, and its encoding with one reference in
  // place of the shared run. If the inner is A, name, B, C and the outer shares A, B, C, the real
  // one becomes A, B, C, name and the encoding is a reference followed by name. The server expands
  // the reference in place, so the real order must match or the two transcripts differ.
  std::vector<Extension> ordered;
  std::vector<Extension> encoded_exts;
  bool placed = false;
  for (const Extension& x : inner.extensions) {
    if (!is_same(x.type)) {
      ordered.push_back(x);
      encoded_exts.push_back(x);
      continue;
    }
    if (placed) continue;
    placed = true;
    std::string types;
    // The length counts bytes and not types, so three shared types give 6.
    Put8(types, uint8_t(same.size() * 2));
    for (uint16_t t : same) {
      ordered.push_back(*inner.Find(t));
      Put16(types, t);
    }
    encoded_exts.push_back({kExtEchOuterExtensions, std::move(types)});
  }
  // The reordered hello is the one that counts from here on; it enters the inner transcript below.
  inner.extensions = std::move(ordered);
  inner.Rebuild();

  ClientHello encoded = inner;
  // Left empty in the encoding, as the server restores it from the outer hello. The inner hello
  // itself keeps it for the transcript.
  encoded.session_id.clear();
  encoded.extensions = std::move(encoded_exts);
  encoded.Rebuild();
  // Drops the 4-byte message header, which is not part of the encrypted form.
  std::string plain = encoded.Encoded().substr(4);
  // Padding hides the length of the true name up to the configuration's maximum, and the rest of
  // the hello's length to a multiple of 32.
  size_t pad = 0;
  // Example: an 11-byte name with a maximum of 64 adds 53. With 200 bytes of plain text the total
  // is 253, the second step adds 3 more, and 256 bytes are encrypted. A name longer than the
  // maximum adds nothing in the first step, which keeps the unsigned subtraction from wrapping.
  if (inner.Find(kExtServerName) != nullptr) {
    size_t n = config_->server_name.size();
    pad = cfg.maximum_name_length > n ? cfg.maximum_name_length - n : 0;
  } else {
    // Without a name the whole extension is made up for: 4 bytes of extension header, 2 of list
    // length, 1 of name type and 2 of name length make the 9.
    pad = size_t(cfg.maximum_name_length) + 9;
  }
  size_t total = plain.size() + pad;
  pad += 31 - ((total - 1) % 32);
  plain.append(pad, '\0');

  // The ciphertext is longer than the plain text by the AEAD tag. The full size is needed now,
  // because the length fields are part of the associated data.
  size_t payload_len = plain.size() + crypto::hpke::AeadOverhead(e.choice.suite.aead_id);
  std::string& body = hello_.Find(kExtEncryptedClientHello)->body;
  body.clear();
  Put8(body, 0);  // outer
  Put16(body, e.choice.suite.kdf_id);
  Put16(body, e.choice.suite.aead_id);
  Put8(body, cfg.config_id);
  // The encapsulated key goes only into the first hello; a retry's hello continues the context.
  std::string_view enc = e.sealed_once ? std::string_view() : std::string_view(e.enc);
  Put16(body, uint16_t(enc.size()));
  body += enc;
  Put16(body, uint16_t(payload_len));
  // The associated data is the outer hello with zeros where the ciphertext goes. The real bytes
  // replace them later without changing any length.
  body.append(payload_len, '\0');
  // Padding is authenticated too, so it has to be settled before the associated data is taken.
  Repad();
  std::string aad = hello_.Encoded().substr(4);
  auto as_bytes = [](std::string_view v) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(v.data()), v.size());
  };
  auto sealed = e.hpke->Seal(as_bytes(aad), as_bytes(plain));
  if (!sealed) return sealed.error();
  // Looked up again because Repad can insert into the extension vector, which would leave the
  // earlier reference dangling.
  std::string& sealed_body = hello_.Find(kExtEncryptedClientHello)->body;
  sealed_body.replace(sealed_body.size() - payload_len, payload_len,
                      reinterpret_cast<const char*>(sealed->data()), sealed->size());
  hello_.Rebuild();
  e.sealed_once = true;
  // The expanded inner hello is hashed, not its compressed encoding, since that is what the server
  // reconstructs.
  e.inner_transcript.Add(inner.Encoded());
  return Error();
}

// Recomputes the 8-byte acceptance signal and compares it with the bytes at `at`. It is derived
// from the inner random and the inner transcript, with the message added and its own 8 bytes
// zeroed, so only a server that decrypted the inner hello can produce it. suite_ must be set, and
// msg must not yet be in the inner transcript.
bool ClientHandshake::ECHConfirmed(std::string_view msg, size_t at, std::string_view label) {
  const EVP_MD* md = suite_->md();
  ECH& e = *ech_;
  // After a retry the hash is already set; without one this is the first point at which it is
  // known.
  if (e.inner_transcript.Md() == nullptr) e.inner_transcript.SetHash(md);
  // Keeps the replace and the comparison inside a message that is too short.
  if (at + kConfirmationLen > msg.size()) return false;
  std::string zeroed(msg);
  zeroed.replace(at, kConfirmationLen, kConfirmationLen, '\0');
  std::string secret = HkdfExtract(md, {}, e.inner.random);
  std::string want =
      ExpandLabel(md, secret, label, e.inner_transcript.SumWith(zeroed), kConfirmationLen);
  return CRYPTO_memcmp(want.data(), msg.data() + at, kConfirmationLen) == 0;
}

// Fills in the placeholder binder to prove possession of the ticket's secret. It relies on
// pre_shared_key being the last extension with exactly one binder, so the tail of the encoded
// hello can be cut off by length. The placeholder already has the right size and no length field
// changes.
Error ClientHandshake::FillBinder() {
  const Suite* ps = SuiteById(session_->suite);
  const EVP_MD* md = ps->md();
  size_t hl = ps->HashLen();
  Extension* e = hello_.Find(kExtPreSharedKey);
  if (e == nullptr || e->body.size() < hl + 3) return errors::New("tls: bad pre_shared_key");
  std::string early = HkdfExtract(md, {}, session_->psk);
  std::string binder_key = DeriveSecret(md, early, "res binder", Digest(md, ""));
  std::string finished_key = ExpandLabel(md, binder_key, "finished", "", hl);
  // The hello without its binders list (2 bytes of length, then 1 + hl per binder).
  const std::string& enc = hello_.Encoded();
  // For SHA-256 this cuts 32 + 3 = 35 bytes.
  std::string_view truncated(enc.data(), enc.size() - (hl + 3));
  // After a retry the binder also covers the first hello's hash and the retry request held in the
  // transcript. Before that no hash is set, and the ticket's own is used.
  std::string th =
      transcript_.Md() != nullptr ? transcript_.SumWith(truncated) : Digest(md, truncated);
  std::string binder = Hmac(md, finished_key, th);
  e->body.replace(e->body.size() - hl, hl, binder);
  hello_.Rebuild();
  // Start derives the early traffic secret from this, and HandleServerHello builds on it if the
  // server takes the ticket.
  secrets_.early = early;
  return Error();
}

// Accepts bytes in any fragmentation and buffers them by level. One call may complete several
// messages or none; an incomplete one simply waits for more. After an error the rest of the buffer
// is dropped.
Error ClientHandshake::Provide(Level level, std::string_view data) {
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
    // The length is tested as soon as the header is complete, so an oversized message is refused
    // without waiting for its body.
    uint32_t len = uint32_t(uint8_t(in[1])) << 16 | uint32_t(uint8_t(in[2])) << 8 | uint8_t(in[3]);
    if (len > config_->max_handshake_message) {
      in.clear();
      return Fail(alert::kIllegalParameter, "tls: handshake: excessive message size");
    }
    if (in.size() < 4 + len) break;
    std::string msg = in.substr(0, 4 + len);
    // The message leaves the buffer before it is handled, so what remains there is only what
    // follows it. The handlers that change keys depend on this when they check for leftovers.
    in.erase(0, 4 + len);
    if (Error err = Handle(level, msg)) {
      in.clear();
      return err;
    }
  }
  return Error();
}

// Checks the level first and then the type for the current state. Provide guarantees at least the
// 4-byte header, so msg[0] exists. A retry request leaves the state at kWaitServerHello, so the
// second ServerHello comes through the same case.
Error ClientHandshake::Handle(Level level, std::string_view msg) {
  uint8_t type = uint8_t(msg[0]);
  Level want = Level::kHandshake;
  if (state_ == State::kWaitServerHello) want = Level::kInitial;
  if (state_ == State::kDone) want = Level::kApplication;
  if (level != want) return Fail(alert::kUnexpectedMessage, "tls: handshake: unexpected message");
  switch (state_) {
    case State::kWaitServerHello:
      if (type != kServerHello) break;
      return HandleServerHello(msg);
    case State::kWaitEncryptedExtensions:
      if (type != kEncryptedExtensions) break;
      return HandleEncryptedExtensions(msg);
    case State::kWaitCertificateOrRequest:
      if (type == kCertificateRequest) return HandleCertificateRequest(msg);
      // CertificateRequest is optional, so a certificate is accepted here too. After a request the
      // state is kWaitCertificate, which rules out a second one.
      [[fallthrough]];
    case State::kWaitCertificate:
      if (type == kCompressedCertificate) return HandleCompressedCertificate(msg);
      if (type != kCertificate) break;
      return HandleCertificate(msg, msg);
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

// Extensions are walked twice. The first pass checks their framing and finds the version, so a
// server that chose an older protocol gets a clear error before any stricter check. The second
// pass, here or in HandleRetry, interprets them.
Error ClientHandshake::HandleServerHello(std::string_view msg) {
  Reader r(msg.substr(4));
  uint16_t version = 0, suite = 0;
  uint8_t compression = 0;
  std::string_view random, sid, exts;
  if (!r.U16(version) || !r.Bytes(32, random) || !r.Vec8(sid) || !r.U16(suite) ||
      !r.U8(compression)) {
    return Fail(alert::kDecodeError, "tls: handshake: malformed server hello");
  }
  // A server hello without extensions is one of TLS 1.2 or earlier.
  if (!r.Empty() && (!r.Vec16(exts) || !r.Empty())) {
    return Fail(alert::kDecodeError, "tls: handshake: malformed server hello");
  }
  uint16_t selected_version = 0;
  {
    Reader e(exts);
    while (!e.Empty()) {
      uint16_t t = 0;
      std::string_view b;
      if (!e.U16(t) || !e.Vec16(b)) {
        return Fail(alert::kDecodeError, "tls: handshake: malformed server hello");
      }
      if (t == kExtSupportedVersions) {
        Reader v(b);
        if (!v.U16(selected_version) || !v.Empty()) {
          return Fail(alert::kDecodeError, "tls: handshake: malformed server hello");
        }
      }
    }
  }
  // Without supported_versions the legacy field is the answer: a TLS 1.2 server sends 0x0303 there
  // and is reported by name.
  if (selected_version == 0) selected_version = version;
  if (selected_version != 0x0304) {
    const char* name = selected_version == 0x0303   ? "TLS 1.2"
                       : selected_version == 0x0302 ? "TLS 1.1"
                       : selected_version == 0x0301 ? "TLS 1.0"
                                                    : nullptr;
    std::string v = name ? name : fmt::format("version 0x{:04x}", selected_version);
    return Fail(alert::kProtocolVersion, "tls: handshake: unsupported protocol: server selected " +
                                             v + ", this client speaks TLS 1.3 only");
  }
  // TLS 1.3 freezes this field at 0x0303. A server that writes 0x0304 here without
  // supported_versions passes the check above and is stopped by this one.
  if (version != 0x0303) {
    return Fail(alert::kIllegalParameter, "tls: handshake: bad legacy version");
  }
  if (sid != hello_.session_id || compression != 0) {
    return Fail(alert::kIllegalParameter, "tls: handshake: bad session id echo");
  }
  // It must have been offered and also be one that SuiteById knows, as a template can list suites
  // that are not.
  if (std::find(hello_.cipher_suites.begin(), hello_.cipher_suites.end(), suite) ==
          hello_.cipher_suites.end() ||
      SuiteById(suite) == nullptr) {
    return Fail(alert::kIllegalParameter, "tls: handshake: wrong cipher returned");
  }
  // A retry request shares the ServerHello's type and layout; only its fixed random tells them
  // apart.
  if (random == std::string_view(reinterpret_cast<const char*>(kRetryRandom), 32)) {
    return HandleRetry(msg, suite, exts);
  }
  // The transcript was restarted with the retry's suite, so a change now would leave it under the
  // wrong hash.
  if (retried_ && suite != suite_->id) {
    return Fail(alert::kIllegalParameter, "tls: handshake: wrong cipher returned");
  }
  suite_ = SuiteById(suite);
  if (ech_) {
    bool confirmed = ECHConfirmed(msg, kConfirmationAt, "ech accept confirmation");
    // A server that took the inner hello at its retry request cannot refuse it now.
    if (retried_ && ech_->retry_accepted && !confirmed) {
      return Fail(alert::kIllegalParameter, "tls: handshake: server did not confirm ECH");
    }
    // After a retry both confirmations are needed. If the retry request did not confirm, a match
    // in the ServerHello does not count.
    ech_->accepted = confirmed && (!retried_ || ech_->retry_accepted);
    if (ech_->accepted) {
      // From here the handshake continues as if only the inner hello had been sent. The move must
      // come before the ServerHello is added to the transcript.
      hello_ = std::move(ech_->inner);
      transcript_ = std::move(ech_->inner_transcript);
    } else {
      // The server answered the outer hello, so it has to prove the public name. HandleFinished
      // later ends such a handshake with a rejection.
      verify_name_ = ech_->choice.config.public_name;
    }
  }
  const EVP_MD* md = suite_->md();
  size_t hl = suite_->HashLen();
  std::string shared;
  bool have_share = false;
  bool psk = false;
  // Read results can be ignored in this loop, because the first pass has already checked the
  // framing of the whole block.
  Reader e(exts);
  while (!e.Empty()) {
    uint16_t t = 0;
    std::string_view b;
    e.U16(t);
    e.Vec16(b);
    Reader br(b);
    if (t == kExtKeyShare) {
      uint16_t group = 0;
      std::string_view share;
      if (!br.U16(group) || !br.Vec16(share) || !br.Empty()) {
        return Fail(alert::kDecodeError, "tls: handshake: malformed key share");
      }
      // Null when the hello sent no share for that group. After a retry for a new group, only the
      // requested one is left.
      const KeyExchange* k = hello_.Share(group);
      if (k == nullptr) return Fail(alert::kIllegalParameter, "tls: handshake: bad key share");
      auto s = k->Shared(share);
      if (!s) return Fail(alert::kIllegalParameter, s.error());
      shared = std::move(*s);
      have_share = true;
      key_share_group_ = group;
    } else if (t == kExtPreSharedKey) {
      uint16_t idx = 0;
      if (!br.U16(idx) || !br.Empty()) {
        return Fail(alert::kDecodeError, "tls: handshake: malformed pre_shared_key");
      }
      // One identity at most is offered, so only index 0 is valid. The chosen suite must use the
      // ticket's hash, or the key schedule could not continue from its early secret.
      const Suite* ps = session_ ? SuiteById(session_->suite) : nullptr;
      if (idx != 0 || ps == nullptr || ps->md() != md) {
        return Fail(alert::kIllegalParameter, "tls: handshake: bad psk identity");
      }
      psk = true;
    } else if (t != kExtSupportedVersions) {
      return Fail(alert::kUnsupportedExtension, "tls: handshake: unsupported extension");
    }
  }
  // Required even when a ticket is taken, so resumption here always includes a fresh key exchange.
  if (!have_share) {
    return Fail(alert::kMissingExtension, "tls: handshake: missing key share");
  }
  resumed_ = psk;
  // Already set after a retry; otherwise the first hello has been waiting for the server's choice
  // of hash.
  if (transcript_.Md() == nullptr) transcript_.SetHash(md);
  transcript_.Add(msg);
  // Overwrites the early secret that FillBinder left for a ticket the server did not take.
  if (!psk) secrets_.early = HkdfExtract(md, {}, {});
  std::string derived = DeriveSecret(md, secrets_.early, "derived", Digest(md, ""));
  secrets_.handshake = HkdfExtract(md, derived, shared);
  OPENSSL_cleanse(shared.data(), shared.size());
  // Covers the messages through this ServerHello. Both handshake traffic secrets depend on exactly
  // this point in the transcript.
  std::string th = transcript_.Sum();
  secrets_.client_handshake = DeriveSecret(md, secrets_.handshake, "c hs traffic", th);
  secrets_.server_handshake = DeriveSecret(md, secrets_.handshake, "s hs traffic", th);
  std::string derived2 = DeriveSecret(md, secrets_.handshake, "derived", Digest(md, ""));
  secrets_.master = HkdfExtract(md, derived2, std::string(hl, '\0'));
  KeyLog("CLIENT_HANDSHAKE_TRAFFIC_SECRET", secrets_.client_handshake);
  KeyLog("SERVER_HANDSHAKE_TRAFFIC_SECRET", secrets_.server_handshake);
  // Reading switches to handshake keys now, so nothing may be left over in the unencrypted level.
  if (!Drained(Level::kInitial)) {
    return Fail(alert::kUnexpectedMessage, "tls: handshake: unexpected message");
  }
  Secret(Event::kReadSecret, Level::kHandshake, secrets_.server_handshake);
  Secret(Event::kWriteSecret, Level::kHandshake, secrets_.client_handshake);
  state_ = State::kWaitEncryptedExtensions;
  return Error();
}

// Puts an extension before the first one that the template lists after it. With a template of A,
// B, C and a hello of A, C, adding B gives A, B, C. A type the template does not know goes last,
// but still ahead of a final pre_shared_key, which TLS requires at the end. Inserting moves the
// vector's elements, so callers must look up pointers again.
void ClientHandshake::InsertInTemplateOrder(ClientHello& hello, Extension ext) {
  const auto& tmpl = config_->hello.extensions;
  auto pos = [&tmpl](uint16_t type) {
    for (size_t i = 0; i < tmpl.size(); ++i) {
      if (tmpl[i].type == type) return int(i);
    }
    return -1;
  };
  int want = pos(ext.type);
  size_t at = hello.extensions.size();
  if (want >= 0) {
    for (size_t i = 0; i < hello.extensions.size(); ++i) {
      int p = pos(hello.extensions[i].type);
      if (p > want) {
        at = i;
        break;
      }
    }
  } else if (!hello.extensions.empty() && hello.extensions.back().type == kExtPreSharedKey) {
    at = hello.extensions.size() - 1;
  }
  hello.extensions.insert(hello.extensions.begin() + long(at), std::move(ext));
}

// Removes the padding and works it out anew for the hello's present size. A hello of 256 to 511
// bytes is raised to 512; others get none.
void ClientHandshake::Repad() {
  bool had = hello_.Remove(kExtPadding);
  bool in_template = false;
  for (const auto& e : config_->hello.extensions)
    in_template = in_template || e.type == kExtPadding;
  hello_.Rebuild();
  // The template is consulted too, because SealECH has already removed the padding by the time it
  // calls this.
  if (!(had || (in_template && config_->hello.pad_to_512))) return;
  size_t len = hello_.Encoded().size();
  if (len > 0xff && len < 0x200) {
    size_t pad = 0x200 - len;
    // The extension's header takes 4 bytes. A 300-byte hello lacks 212, so the body is 208 and the
    // result is exactly 512. At 510 only 2 are lacking, so a 1-byte body is used and the hello
    // grows to 515.
    pad = pad >= 5 ? pad - 4 : 1;
    InsertInTemplateOrder(hello_, Extension{kExtPadding, std::string(pad, '\0')});
    hello_.Rebuild();
  }
}

// Restarts the transcript, applies the server's request to the hello (and to the inner one), and
// sends it again. The state stays at kWaitServerHello, and retried_ makes a second request an
// error. exts must be a view into msg, since an offset is computed from it.
Error ClientHandshake::HandleRetry(std::string_view msg, uint16_t suite, std::string_view exts) {
  if (retried_) return Fail(alert::kUnexpectedMessage, "tls: handshake: unexpected message");
  retried_ = true;
  suite_ = SuiteById(suite);
  uint16_t group = 0;
  std::string cookie;
  size_t confirmation_at = 0;
  Reader e(exts);
  while (!e.Empty()) {
    uint16_t t = 0;
    std::string_view b;
    e.U16(t);
    e.Vec16(b);
    Reader br(b);
    if (t == kExtKeyShare) {
      if (!br.U16(group) || !br.Empty()) {
        return Fail(alert::kDecodeError, "tls: handshake: malformed hello retry request");
      }
    } else if (t == kExtCookie) {
      std::string_view c;
      if (!br.Vec16(c) || !br.Empty() || c.empty()) {
        return Fail(alert::kDecodeError, "tls: handshake: malformed hello retry request");
      }
      cookie = std::string(c);
    } else if (t == kExtEncryptedClientHello && hello_.Find(t) != nullptr) {
      if (b.size() != kConfirmationLen) {
        return Fail(alert::kDecodeError, "tls: handshake: malformed hello retry request");
      }
      confirmation_at = size_t(b.data() - msg.data());
    } else if (t != kExtSupportedVersions) {
      return Fail(alert::kUnsupportedExtension, "tls: handshake: unsupported extension");
    }
  }
  // A request that asks for neither a group nor a cookie would leave the hello unchanged, which
  // TLS does not permit.
  if (group == 0 && cookie.empty()) {
    return Fail(alert::kIllegalParameter, "tls: handshake: bad hello retry request");
  }
  transcript_.SetHash(suite_->md());
  // TLS replaces the first hello by a message holding its hash. This needs the hash to be set and
  // has to happen before the retry request is added.
  transcript_.RestartWithMessageHash();
  transcript_.Add(msg);
  if (ech_) {
    Transcript& t = ech_->inner_transcript;
    t.SetHash(suite_->md());
    t.RestartWithMessageHash();
    // Must run before the message is added below, because ECHConfirmed hashes it itself with the
    // confirmation zeroed.
    ech_->retry_accepted =
        confirmation_at != 0 && ECHConfirmed(msg, confirmation_at, "hrr ech accept confirmation");
    t.Add(msg);
  }
  std::shared_ptr<KeyExchange> k;
  if (group != 0) {
    bool offered = false;
    for (uint16_t g : config_->hello.supported_groups) offered = offered || g == group;
    // The group has to be one we support but sent no share for. Asking for a share the server
    // already has is a violation.
    if (!offered || hello_.Share(group) != nullptr || hello_.Find(kExtKeyShare) == nullptr) {
      return Fail(alert::kIllegalParameter, "tls: handshake: bad hello retry request");
    }
    if (config_->key_for) {
      auto made = config_->key_for(group);
      if (!made) return Fail(alert::kInternalError, made.error());
      k = *made;
    }
    // Reached without key_for, and also when key_for returns no key for this group.
    if (!k) {
      auto made = MakeKeyExchange(group);
      if (!made) return Fail(alert::kHandshakeFailure, made.error());
      k = *made;
    }
  }
  // The second hello (and its inner one) answers the request: the asked-for share, the cookie.
  auto answer = [&](ClientHello& h) {
    // Both hellos get the same key object, so their key_share bodies are equal and SealECH can
    // name the extension instead of encrypting it twice. A 32-byte public key gives a 36-byte list
    // and a 38-byte body.
    if (k) {
      std::string list;
      Put16(list, group);
      Put16(list, uint16_t(k->Public().size()));
      list += k->Public();
      Extension* ks = h.Find(kExtKeyShare);
      ks->body.clear();
      Put16(ks->body, uint16_t(list.size()));
      ks->body += list;
      h.key_shares = {k};
    }
    h.Remove(kExtCookie);
    // A second hello may not offer early data. With the extension gone, HandleEncryptedExtensions
    // also refuses a server that claims to have accepted it.
    h.Remove(kExtEarlyData);
    if (!cookie.empty()) {
      Extension c{kExtCookie, {}};
      Put16(c.body, uint16_t(cookie.size()));
      c.body += cookie;
      InsertInTemplateOrder(h, std::move(c));
    }
  };
  answer(hello_);
  if (ech_) {
    if (ech_->inner.Find(kExtKeyShare) == nullptr) {
      return Fail(alert::kIllegalParameter, "tls: handshake: bad hello retry request");
    }
    answer(ech_->inner);
  }
  // A ticket of another hash cannot be used with the suite the server picked.
  if (session_ && SuiteById(session_->suite)->md() != suite_->md()) {
    session_.reset();
    hello_.Remove(kExtPreSharedKey);
  }
  if (ech_) {
    // SealECH pads the outer hello itself, so Repad is called only in the other branch.
    if (Error err = SealECH()) return Fail(alert::kInternalError, err);
  } else {
    Repad();
  }
  if (session_) {
    // Again last: the new binder covers the edited hello and the restarted transcript.
    if (Error err = FillBinder()) return Fail(alert::kInternalError, err);
  }
  Send(Level::kInitial, hello_.Encoded());
  return Error();
}

// Each extension must answer one from the hello, which by now is the inner hello if ECH was
// accepted. Conditions that involve two extensions are tested after the loop, because the server
// may send them in either order.
Error ClientHandshake::HandleEncryptedExtensions(std::string_view msg) {
  Reader r(msg.substr(4));
  std::string_view exts;
  if (!r.Vec16(exts) || !r.Empty()) {
    return Fail(alert::kDecodeError, "tls: handshake: malformed encrypted extensions");
  }
  Reader e(exts);
  while (!e.Empty()) {
    uint16_t t = 0;
    std::string_view b;
    if (!e.U16(t) || !e.Vec16(b)) {
      return Fail(alert::kDecodeError, "tls: handshake: malformed encrypted extensions");
    }
    // The hello does contain GREASE types, but a server must not echo them, so being present in
    // the offer is not enough.
    if (hello_.Find(t) == nullptr || IsGrease(t)) {
      return Fail(alert::kUnsupportedExtension, "tls: handshake: unsupported extension");
    }
    server_extensions_.push_back({t, std::string(b)});
    Reader br(b);
    if (t == kExtEncryptedClientHello && ech_) {
      // Retry configurations come only with a refusal.
      if (ech_->accepted) {
        return Fail(alert::kUnsupportedExtension, "tls: handshake: unsupported extension");
      }
      std::vector<uint8_t> list(b.begin(), b.end());
      if (!tls::ParseECHConfigList(list)) {
        return Fail(alert::kDecodeError, "tls: handshake: malformed ECH retry configs");
      }
      ech_->retry_configs = std::move(list);
    }
    if (t == kExtAlpn) {
      std::string_view list, proto;
      if (!br.Vec16(list) || !br.Empty()) {
        return Fail(alert::kDecodeError, "tls: handshake: malformed alpn");
      }
      Reader lr(list);
      if (!lr.Vec8(proto) || !lr.Empty() || proto.empty()) {
        return Fail(alert::kDecodeError, "tls: handshake: malformed alpn");
      }
      // The protocol must be one the hello offered (it may have been changed by the hook).
      std::string_view offered = hello_.Find(kExtAlpn)->body;
      Reader orr(offered);
      std::string_view ol, op;
      bool found = false;
      if (orr.Vec16(ol)) {
        Reader o(ol);
        while (!found && o.Vec8(op)) found = op == proto;
      }
      if (!found) return Fail(alert::kIllegalParameter, "tls: handshake: bad alpn protocol");
      alpn_ = std::string(proto);
    } else if (t == kExtRecordSizeLimit) {
      uint16_t limit = 0;
      // 64 is the smallest value the record_size_limit extension permits.
      if (!br.U16(limit) || !br.Empty() || limit < 64) {
        return Fail(alert::kIllegalParameter, "tls: handshake: bad record size limit");
      }
      peer_record_limit_ = limit;
    } else if (t == kExtEarlyData) {
      // Taken only for the offer this hello made, and on the ticket it was made with.
      if (!early_offered_ || !resumed_ || !b.empty()) {
        return Fail(alert::kIllegalParameter, "tls: handshake: unexpected early data acceptance");
      }
      early_accepted_ = true;
    } else if (t == kExtQuicTransportParameters) {
      peer_tp_ = std::string(b);
    } else if (t == kExtAlpsOld || t == kExtAlpsNew) {
      // Two code points are in use for application settings. The one the server chose is
      // remembered so that our reply uses the same.
      alps_type_ = t;
      peer_alps_ = std::string(b);
    }
  }
  // Early data ran under the ticket's protocol; the server must not agree on another one.
  if (early_accepted_ && alpn_ != session_->alpn) {
    return Fail(alert::kIllegalParameter, "tls: handshake: alpn changed with early data");
  }
  if (config_->quic) {
    bool has_tp = false;
    for (const Extension& x : server_extensions_) {
      has_tp = has_tp || x.type == kExtQuicTransportParameters;
    }
    if (!has_tp) {
      return Fail(alert::kMissingExtension,
                  "tls: server did not send a quic_transport_parameters extension");
    }
    // RFC 9001 section 8.1: a QUIC connection without an agreed protocol is refused.
    if (alpn_.empty()) {
      return Fail(alert::kNoApplicationProtocol,
                  "tls: no application protocol negotiated for quic");
    }
  }
  // Application settings are only for the protocol that ALPN agreed on.
  if (alps_type_ != 0 && alpn_.empty()) {
    return Fail(alert::kMissingExtension, "tls: handshake: application settings without alpn");
  }
  transcript_.Add(msg);
  // A resumed session is authenticated by its secret, so the server sends no certificate and
  // Finished comes next.
  state_ = resumed_ ? State::kWaitFinished : State::kWaitCertificateOrRequest;
  return Error();
}

// Only records what the server asks for. The answer is built in HandleFinished, after the server
// has proved itself.
Error ClientHandshake::HandleCertificateRequest(std::string_view msg) {
  Reader r(msg.substr(4));
  std::string_view ctx, exts;
  if (!r.Vec8(ctx) || !r.Vec16(exts) || !r.Empty()) {
    return Fail(alert::kDecodeError, "tls: handshake: malformed certificate request");
  }
  // The signature schemes the server takes for our CertificateVerify (required, RFC 8446 4.3.2).
  Reader e(exts);
  bool has_schemes = false;
  while (!e.Empty()) {
    uint16_t type = 0;
    std::string_view body;
    if (!e.U16(type) || !e.Vec16(body)) {
      return Fail(alert::kDecodeError, "tls: handshake: malformed certificate request");
    }
    if (type != kExtSignatureAlgorithms) continue;
    Reader b(body);
    std::string_view list;
    // has_schemes makes a second signature_algorithms extension an error; an odd list length
    // cannot hold 2-byte schemes.
    if (has_schemes || !b.Vec16(list) || !b.Empty() || list.size() % 2 != 0) {
      return Fail(alert::kDecodeError, "tls: handshake: malformed certificate request");
    }
    Reader l(list);
    uint16_t v = 0;
    while (l.U16(v)) cert_request_schemes_.push_back(v);
    has_schemes = true;
  }
  if (!has_schemes) {
    return Fail(alert::kMissingExtension, "tls: handshake: certificate request without schemes");
  }
  cert_requested_ = true;
  // Has to be echoed unchanged in our Certificate message.
  cert_request_context_ = std::string(ctx);
  transcript_.Add(msg);
  state_ = State::kWaitCertificate;
  return Error();
}

// Unpacks the body, gives it a plain Certificate header and reuses the ordinary handler. The
// decoder is given the same size limit that Provide applies to whole messages.
Error ClientHandshake::HandleCompressedCertificate(std::string_view msg) {
  const Extension* offer = hello_.Find(kExtCompressCertificate);
  if (offer == nullptr) {
    return Fail(alert::kUnexpectedMessage, "tls: handshake: unexpected message");
  }
  std::vector<uint16_t> algs = ParseCompressionAlgorithms(offer->body);
  auto body = DecodeCompressedCertificate(msg.substr(4), algs, config_->max_handshake_message);
  if (!body) return Fail(alert::kBadCertificate, body.error());
  // The transcript holds the message as sent, not the certificate inside it.
  return HandleCertificate(Message(kCertificate, *body), msg);
}

// msg is what gets parsed and as_sent is what gets hashed; they differ only for a compressed
// certificate. The chain is verified before the state advances.
Error ClientHandshake::HandleCertificate(std::string_view msg, std::string_view as_sent) {
  Reader r(msg.substr(4));
  std::string_view ctx, list;
  if (!r.Vec8(ctx) || !r.Vec24(list) || !r.Empty()) {
    return Fail(alert::kDecodeError, "tls: handshake: malformed certificate");
  }
  // A request context belongs only in an answer to a CertificateRequest, so a server's must be
  // empty.
  if (!ctx.empty()) return Fail(alert::kIllegalParameter, "tls: handshake: bad certificate");
  Reader l(list);
  while (!l.Empty()) {
    std::string_view der, exts;
    if (!l.Vec24(der) || !l.Vec16(exts) || der.empty()) {
      return Fail(alert::kDecodeError, "tls: handshake: malformed certificate");
    }
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* x = d2i_X509(nullptr, &p, long(der.size()));
    // d2i_X509 moves p past what it consumed. If p does not stop exactly at the end, the entry has
    // trailing bytes and is refused.
    if (x == nullptr || p != reinterpret_cast<const unsigned char*>(der.data() + der.size())) {
      X509_free(x);
      ERR_clear_error();
      return Fail(alert::kBadCertificate, "tls: handshake: bad certificate");
    }
    // chain_ takes ownership at once, so the certificate is freed with the object even if a later
    // entry fails.
    chain_.push_back(x);
    chain_der_.emplace_back(der);
  }
  if (chain_.empty()) {
    return Fail(alert::kDecodeError, "tls: handshake: peer did not return a certificate");
  }
  if (Error e = VerifyChain()) return e;
  transcript_.Add(as_sent);
  state_ = State::kWaitCertificateVerify;
  return Error();
}

// Checks the chain against the roots and the expected name, then calls the configured callback.
// The leaf is chain_[0], and HandleCertificate has made sure it exists.
Error ClientHandshake::VerifyChain() {
  const ClientConfig& c = *config_;
  if (!c.insecure_skip_verify) {
    if (!c.roots) return Fail(alert::kUnknownCa, "tls: failed to verify certificate: no roots");
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    // The stack only borrows these certificates; chain_ remains their owner.
    for (size_t i = 1; i < chain_.size(); ++i) sk_X509_push(untrusted, chain_[i]);
    int ok = 0;
    // Stays in place if allocation or setup fails, so ok remains 0 and the failure is reported as
    // a bad certificate.
    int code = X509_V_ERR_UNSPECIFIED;
    Error name_err;
    if (ctx != nullptr && untrusted != nullptr &&
        X509_STORE_CTX_init(ctx, c.roots.get(), chain_[0], untrusted) == 1) {
      // What libssl sets for a client verifying a server.
      X509_STORE_CTX_set_default(ctx, "ssl_server");
      X509_VERIFY_PARAM* p = X509_STORE_CTX_get0_param(ctx);
      X509_VERIFY_PARAM_set_auth_level(p, c.security_level);
      name_err = SetVerifyName(p, verify_name_);
      if (!name_err) {
        ok = X509_verify_cert(ctx);
        code = X509_STORE_CTX_get_error(ctx);
      }
    }
    X509_STORE_CTX_free(ctx);
    // Frees the stack alone, not the certificates in it. The context that refers to the stack is
    // released first.
    sk_X509_free(untrusted);
    ERR_clear_error();
    if (name_err) return Fail(alert::kBadCertificate, name_err);
    if (ok != 1) {
      return Fail(alert::ForVerify(code), fmt::format("tls: failed to verify certificate: {}",
                                                      X509_verify_cert_error_string(code)));
    }
  }
  // Runs in addition to the check above, and also when insecure_skip_verify is set. It gets the
  // DER encodings in the server's order, leaf first.
  if (c.verify_peer) {
    std::vector<std::string_view> der(chain_der_.begin(), chain_der_.end());
    if (Error e = c.verify_peer(der)) return Fail(alert::kBadCertificate, e);
  }
  return Error();
}

// Proves that the server holds the key of the certificate just received. The scheme must have been
// offered, or be one of the extra ones, and must also fit the key's type and curve.
Error ClientHandshake::HandleCertificateVerify(std::string_view msg) {
  Reader r(msg.substr(4));
  uint16_t scheme = 0;
  std::string_view sig;
  if (!r.U16(scheme) || !r.Vec16(sig) || !r.Empty()) {
    return Fail(alert::kDecodeError, "tls: handshake: malformed certificate verify");
  }
  const auto& offered = config_->hello.signature_algorithms;
  const auto& extra = config_->extra_verify_schemes;
  EVP_PKEY* key = X509_get0_pubkey(chain_[0]);
  Scheme s = key ? SchemeFor(scheme, key) : Scheme{};
  bool taken = std::find(offered.begin(), offered.end(), scheme) != offered.end() ||
               std::find(extra.begin(), extra.end(), scheme) != extra.end();
  if (!taken || !s.ok) {
    ERR_clear_error();
    return Fail(alert::kIllegalParameter, "tls: handshake: wrong signature type");
  }
  // The signed content is 64 spaces, a context string, a zero byte and the transcript hash: 64 +
  // 33 + 1 + 32 = 130 bytes with SHA-256. The server string keeps a client's signature from being
  // passed off as a server's.
  std::string content(64, ' ');
  content += "TLS 1.3, server CertificateVerify";
  content.push_back('\0');
  // Must be taken before this message is added, as the signature covers only the messages through
  // Certificate.
  content += transcript_.Sum();
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> m(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = m && EVP_DigestVerifyInit(m.get(), &pctx, s.md, nullptr, key) == 1;
  // TLS 1.3 requires a salt as long as the digest. pctx belongs to the digest context and is not
  // freed separately.
  if (ok && s.pss) {
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
  }
  ok = ok && EVP_DigestVerify(m.get(), reinterpret_cast<const unsigned char*>(sig.data()),
                              sig.size(), reinterpret_cast<const unsigned char*>(content.data()),
                              content.size()) == 1;
  ERR_clear_error();
  if (!ok) return Fail(alert::kDecryptError, "tls: handshake: bad signature");
  transcript_.Add(msg);
  state_ = State::kWaitFinished;
  return Error();
}

// Checks the server's Finished, then sends the whole client flight. The steps interleave with the
// transcript: application secrets cover it through the server's Finished, our Finished covers our
// own certificate messages, and the resumption secret covers our Finished as well.
Error ClientHandshake::HandleFinished(std::string_view msg) {
  const EVP_MD* md = suite_->md();
  size_t hl = suite_->HashLen();
  std::string_view verify = msg.substr(4);
  std::string key = ExpandLabel(md, secrets_.server_handshake, "finished", "", hl);
  std::string want = Hmac(md, key, transcript_.Sum());
  // Comparing sizes first keeps the constant-time comparison within both buffers.
  if (verify.size() != want.size() || CRYPTO_memcmp(verify.data(), want.data(), want.size()) != 0) {
    return Fail(alert::kDecryptError, "tls: handshake: digest check failed");
  }
  // The peer's next bytes come under application keys, so nothing may follow Finished at this
  // level.
  if (!Drained(Level::kHandshake)) {
    return Fail(alert::kUnexpectedMessage, "tls: handshake: unexpected message");
  }
  if (ech_ && !ech_->accepted) {
    // The outer handshake proved the public name's server, so its retry configurations can be
    // trusted; the connection itself never carries data under the public name.
    if (!ech_->retry_configs.empty() && config_->on_ech_retry) {
      config_->on_ech_retry(ech_->retry_configs);
    }
    // The typed error carries the retry configurations to the caller. The return comes before any
    // application secret is derived.
    return Fail(alert::kEchRequired, errors::NewTyped(ECHRejection{ech_->retry_configs},
                                                      "tls: server rejected ECH", Error()));
  }
  transcript_.Add(msg);
  std::string th = transcript_.Sum();
  secrets_.client_app = DeriveSecret(md, secrets_.master, "c ap traffic", th);
  secrets_.server_app = DeriveSecret(md, secrets_.master, "s ap traffic", th);
  secrets_.exporter = DeriveSecret(md, secrets_.master, "exp master", th);
  KeyLog("CLIENT_TRAFFIC_SECRET_0", secrets_.client_app);
  KeyLog("SERVER_TRAFFIC_SECRET_0", secrets_.server_app);
  KeyLog("EXPORTER_SECRET", secrets_.exporter);
  // Only reading switches now. The client flight still goes out under handshake keys, so the
  // matching write secret is queued after our Finished.
  Secret(Event::kReadSecret, Level::kApplication, secrets_.server_app);
  if (alps_type_ != 0) {
    // The server took application settings: ours go in an EncryptedExtensions of our own.
    std::string settings;
    // If no entry matches the agreed protocol, the value stays empty and the message is still
    // sent.
    for (const auto& [proto, value] : config_->alps_settings) {
      if (proto == alpn_) settings = value;
    }
    std::string ext;
    Put16(ext, alps_type_);
    Put16(ext, uint16_t(settings.size()));
    ext += settings;
    std::string body;
    Put16(body, uint16_t(ext.size()));
    body += ext;
    Send(Level::kHandshake, Message(kEncryptedExtensions, body));
  }
  if (cert_requested_) {
    // Our certificate when one fits a scheme the server takes, else an empty list.
    const ClientConfig& c = *config_;
    uint16_t scheme = 0;
    if (!c.certificate_chain.empty() && c.certificate_key) {
      // Takes the first scheme in the server's order that fits our key.
      for (uint16_t s : cert_request_schemes_) {
        if (SchemeFor(s, c.certificate_key.get()).ok) {
          scheme = s;
          break;
        }
      }
      ERR_clear_error();
    }
    // With no suitable scheme the Certificate message is still sent with an empty list, since the
    // server expects an answer, and CertificateVerify is left out.
    std::string entries;
    if (scheme != 0) {
      for (const std::string& der : c.certificate_chain) {
        Put24(entries, uint32_t(der.size()));
        entries += der;
        Put16(entries, 0);
      }
    }
    std::string body;
    Put8(body, uint8_t(cert_request_context_.size()));
    body += cert_request_context_;
    Put24(body, uint32_t(entries.size()));
    body += entries;
    // Has to be sent before the signature is made, because Send adds it to the transcript that
    // gets signed.
    Send(Level::kHandshake, Message(kCertificate, body));
    if (scheme != 0) {
      std::string content(64, ' ');
      content += "TLS 1.3, client CertificateVerify";
      content.push_back('\0');
      content += transcript_.Sum();
      Scheme s = SchemeFor(scheme, c.certificate_key.get());
      std::unique_ptr<EVP_MD_CTX, MdCtxFree> m(EVP_MD_CTX_new());
      EVP_PKEY_CTX* pctx = nullptr;
      size_t n = 0;
      std::string sig;
      bool ok =
          m && EVP_DigestSignInit(m.get(), &pctx, s.md, nullptr, c.certificate_key.get()) == 1;
      if (ok && s.pss) {
        ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
             EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
      }
      const auto* in = reinterpret_cast<const unsigned char*>(content.data());
      // The first call only asks for the largest signature size. The second may write fewer bytes,
      // as DER-encoded ECDSA signatures vary in length, hence the second resize.
      ok = ok && EVP_DigestSign(m.get(), nullptr, &n, in, content.size()) == 1;
      if (ok) {
        sig.resize(n);
        ok = EVP_DigestSign(m.get(), reinterpret_cast<unsigned char*>(sig.data()), &n, in,
                            content.size()) == 1;
        sig.resize(n);
      }
      ERR_clear_error();
      if (!ok) return Fail(alert::kInternalError, "tls: handshake: signing failed");
      std::string cv;
      Put16(cv, scheme);
      Put16(cv, uint16_t(sig.size()));
      cv += sig;
      Send(Level::kHandshake, Message(kCertificateVerify, cv));
    }
  }
  std::string ckey = ExpandLabel(md, secrets_.client_handshake, "finished", "", hl);
  // The sum is taken while the argument is built, before Send adds this Finished to the
  // transcript.
  Send(Level::kHandshake, Message(kFinished, Hmac(md, ckey, transcript_.Sum())));
  secrets_.resumption_master = DeriveSecret(md, secrets_.master, "res master", transcript_.Sum());
  Secret(Event::kWriteSecret, Level::kApplication, secrets_.client_app);
  events_.push_back({Event::kDone, Level::kApplication, {}});
  state_ = State::kDone;
  // The parsed certificates are no longer needed; the DER copies in chain_der_ are kept.
  for (X509* x : chain_) X509_free(x);
  chain_.clear();
  return Error();
}

// Handles messages that arrive after the handshake. They are not added to the transcript.
Error ClientHandshake::HandlePostHandshake(std::string_view msg) {
  const EVP_MD* md = suite_->md();
  size_t hl = suite_->HashLen();
  Reader r(msg.substr(4));
  switch (uint8_t(msg[0])) {
    case kNewSessionTicket: {
      uint32_t lifetime = 0, age_add = 0;
      std::string_view nonce, ticket, exts;
      if (!r.U32(lifetime) || !r.U32(age_add) || !r.Vec8(nonce) || !r.Vec16(ticket) ||
          !r.Vec16(exts) || !r.Empty() || ticket.empty()) {
        return Fail(alert::kDecodeError, "tls: malformed new session ticket");
      }
      // The message must be well formed even when it is not kept. A lifetime of 0 tells the client
      // to discard the ticket at once.
      if (!config_->sessions || config_->session_key.empty() || lifetime == 0) return Error();
      auto s = std::make_shared<Session>();
      s->suite = suite_->id;
      s->ticket = std::string(ticket);
      // The nonce gives each ticket of a connection its own secret, all derived from the one
      // resumption secret.
      s->psk = ExpandLabel(md, secrets_.resumption_master, "resumption", nonce, hl);
      s->age_add = age_add;
      // A server that claims 30 days, 2592000 seconds, is cut to 604800.
      s->lifetime = std::min(lifetime, kMaxTicketLifetime);
      // Start measures the ticket's age from this moment.
      s->received_ms = clock::UnixMillis();
      // Start offers early data only if this protocol is offered again, and the server then has to
      // choose it again.
      s->alpn = alpn_;
      Reader er(exts);
      while (!er.Empty()) {
        uint16_t t = 0;
        std::string_view b;
        if (!er.U16(t) || !er.Vec16(b)) {
          return Fail(alert::kDecodeError, "tls: malformed new session ticket");
        }
        Reader br(b);
        if (t == kExtEarlyData && (!br.U32(s->max_early_data) || !br.Empty())) {
          return Fail(alert::kDecodeError, "tls: malformed new session ticket");
        }
      }
      // RFC 9001 section 4.6.1: a QUIC ticket allows early data with exactly this size.
      if (config_->quic && s->max_early_data != 0 && s->max_early_data != 0xffffffff) {
        return Fail(alert::kIllegalParameter, "tls: bad max_early_data_size for quic");
      }
      if (config_->quic) s->quic_transport_parameters = peer_tp_;
      config_->sessions->Put(config_->session_key, std::move(s));
      return Error();
    }
    case kKeyUpdate: {
      // QUIC changes keys in its packets; a KeyUpdate message is a protocol violation there.
      if (config_->quic) return Fail(alert::kUnexpectedMessage, "tls: unexpected message");
      uint8_t request = 0;
      if (!r.U8(request) || !r.Empty() || request > 1) {
        return Fail(alert::kDecodeError, "tls: malformed key update");
      }
      // Whatever follows a KeyUpdate is encrypted with the next key, so bytes left over from the
      // old one are a violation.
      if (!Drained(Level::kApplication)) {
        return Fail(alert::kUnexpectedMessage, "tls: unexpected message");
      }
      // Each key is derived one way from the last and replaces it, so earlier traffic cannot be
      // read with the new secret.
      secrets_.server_app = ExpandLabel(md, secrets_.server_app, "traffic upd", "", hl);
      Secret(Event::kReadSecret, Level::kApplication, secrets_.server_app);
      // The answer does not request an update in return, otherwise the two sides would go on
      // updating without end.
      if (request == 1) return UpdateKeys(false);
      return Error();
    }
    default:
      return Fail(alert::kUnexpectedMessage, "tls: unexpected message");
  }
}

// Called by the owner to change our sending key and by HandlePostHandshake to answer the peer.
// Errors for a wrong time or for QUIC are returned without Fail, so the handshake's state is
// untouched.
Error ClientHandshake::UpdateKeys(bool request_peer) {
  if (state_ == State::kFailed) return failed_;
  if (state_ != State::kDone) return errors::New("tls: key update before the handshake is done");
  if (config_->quic) return errors::New("tls: no key update message in quic");
  std::string body;
  Put8(body, request_peer ? 1 : 0);
  // Not part of the transcript: sent straight out.
  events_.push_back({Event::kSend, Level::kApplication, Message(kKeyUpdate, body)});
  // Derived and queued after the message, because the KeyUpdate itself must still go out under the
  // old key.
  secrets_.client_app =
      ExpandLabel(suite_->md(), secrets_.client_app, "traffic upd", "", suite_->HashLen());
  Secret(Event::kWriteSecret, Level::kApplication, secrets_.client_app);
  return Error();
}

}  // namespace quarl::tls13
