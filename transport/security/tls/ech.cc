/*
 * Decodes ECH configuration lists and server key set lists, and picks the configuration a client
 * encrypts to. ParseECHConfigList cuts the list into configurations and hands the contents of
 * those of the known version to ParseContents; SelectECHConfig starts from that result and filters
 * it with ECHConfigUsable and the suite checks. Parsing judges the wire form alone, so an unknown
 * KEM or a bad public name gets through it and is turned down at selection. Reader's spans point
 * into the caller's bytes, while the returned structures hold copies.
 */
#include "transport/security/tls/ech.h"

#include <optional>
#include <string_view>

namespace quarl::tls {
namespace {

namespace hpke = crypto::hpke;

// Reads big-endian fields off the front of a byte span; every read fails once the bytes run out.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> b) : b_(b) {}
  bool Empty() const { return b_.empty(); }
  size_t Left() const { return b_.size(); }
  std::span<const uint8_t> Rest() const { return b_; }

  bool U8(uint8_t& v) {
    if (b_.empty()) return false;
    v = b_[0];
    b_ = b_.subspan(1);
    return true;
  }
  bool U16(uint16_t& v) {
    if (b_.size() < 2) return false;
    v = uint16_t(b_[0] << 8 | b_[1]);
    b_ = b_.subspan(2);
    return true;
  }
  bool Bytes(size_t n, std::span<const uint8_t>& out) {
    if (b_.size() < n) return false;
    out = b_.first(n);
    b_ = b_.subspan(n);
    return true;
  }
  // A field with a 2-byte length.
  bool Vec16(std::span<const uint8_t>& out) {
    // If the length reads but the bytes fall short, the length stays consumed, so a Reader is of
    // no further use after a failure; callers give up at the first one.
    uint16_t n = 0;
    return U16(n) && Bytes(n, out);
  }
  bool Vec8(std::span<const uint8_t>& out) {
    uint8_t n = 0;
    return U8(n) && Bytes(n, out);
  }

 private:
  std::span<const uint8_t> b_;
};

std::optional<ECHConfig> ParseContents(std::span<const uint8_t> contents) {
  Reader r(contents);
  ECHConfig c;
  std::span<const uint8_t> public_key, suites, name, extensions;
  // The chain reads the fields in wire order and stops at the first failure; the closing Empty()
  // refuses bytes left after the extensions.
  if (!r.U8(c.config_id) || !r.U16(c.kem_id) || !r.Vec16(public_key) || !r.Vec16(suites) ||
      !r.U8(c.maximum_name_length) || !r.Vec8(name) || !r.Vec16(extensions) || !r.Empty()) {
    return std::nullopt;
  }
  // The multiple-of-4 check is what lets the suite loop below ignore the results of its two U16
  // reads: while bytes remain, at least four do.
  if (public_key.empty() || suites.empty() || suites.size() % 4 != 0 || name.empty()) {
    return std::nullopt;
  }
  c.public_key.assign(public_key.begin(), public_key.end());
  Reader s(suites);
  while (!s.Empty()) {
    ECHCipherSuite suite;
    s.U16(suite.kdf_id);
    s.U16(suite.aead_id);
    c.cipher_suites.push_back(suite);
  }
  c.public_name.assign(name.begin(), name.end());
  Reader e(extensions);
  while (!e.Empty()) {
    ECHExtension ext;
    std::span<const uint8_t> data;
    if (!e.U16(ext.type) || !e.Vec16(data)) return std::nullopt;
    ext.data.assign(data.begin(), data.end());
    c.extensions.push_back(std::move(ext));
  }
  return c;
}

bool LdhLabel(std::string_view l) {
  if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-') return false;
  for (char ch : l) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                    (ch >= '0' && ch <= '9') || ch == '-';
    if (!ok) return false;
  }
  return true;
}

bool Ipv4(std::string_view s) {
  int parts = 0;
  size_t at = 0;
  while (at <= s.size()) {
    size_t dot = s.find('.', at);
    if (dot == std::string_view::npos) dot = s.size();
    std::string_view p = s.substr(at, dot - at);
    // Three digits at most keep v at 999 or less, so it cannot overflow; a leading zero as in "01"
    // is refused.
    if (p.empty() || p.size() > 3 || (p.size() > 1 && p[0] == '0')) return false;
    int v = 0;
    for (char ch : p) {
      if (ch < '0' || ch > '9') return false;
      v = v * 10 + (ch - '0');
    }
    if (v > 255) return false;
    ++parts;
    at = dot + 1;
  }
  return parts == 4;
}

// The name the outer hello shows: dot-separated letter-digit-hyphen labels, no leading or trailing
// dot; a name whose last label is numeric must be an IPv4 address in dotted decimal.
bool PublicNameValid(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  const size_t last_dot = name.rfind('.');
  std::string_view last = last_dot == std::string_view::npos ? name : name.substr(last_dot + 1);
  bool numeric = !last.empty();
  for (char ch : last) numeric = numeric && ch >= '0' && ch <= '9';
  // A last label such as "0x7f" is also sent to Ipv4, which takes decimal parts only and so
  // refuses the name.
  if (numeric || (last.size() > 2 && (last[0] == '0') && (last[1] == 'x' || last[1] == 'X'))) {
    return Ipv4(name);
  }
  size_t at = 0;
  while (true) {
    size_t dot = name.find('.', at);
    if (!LdhLabel(name.substr(at, dot == std::string_view::npos ? name.npos : dot - at))) {
      return false;
    }
    if (dot == std::string_view::npos) return true;
    // After a trailing dot this equals the size, and the empty label that follows fails LdhLabel.
    at = dot + 1;
  }
}

bool SealingAead(uint16_t aead_id) {
  // The export-only AEAD id cannot encrypt a hello, so it is ruled out whatever AeadSupported says
  // of it.
  return aead_id != hpke::kAeadExportOnly && hpke::AeadSupported(aead_id);
}

}  // namespace

const Error& ErrMalformedECHConfigList() {
  static const Error e = errors::New("invalid ECH config list");
  return e;
}

const Error& ErrNoSupportedECHConfig() {
  static const Error e = errors::New("no supported ECH config");
  return e;
}

const Error& ErrECHKeySetLength() {
  static const Error e = errors::New("invalid ECH key set list length");
  return e;
}

Result<std::vector<ECHConfig>> ParseECHConfigList(std::span<const uint8_t> list) {
  Reader outer(list);
  std::span<const uint8_t> body;
  if (!outer.Vec16(body) || !outer.Empty() || body.empty()) {
    return Err(ErrMalformedECHConfigList());
  }
  std::vector<ECHConfig> out;
  Reader r(body);
  while (!r.Empty()) {
    // Kept from before the version is read, because raw must include the 4 bytes of version and
    // length that r moves past.
    const std::span<const uint8_t> start = r.Rest();
    uint16_t version = 0;
    std::span<const uint8_t> contents;
    if (!r.U16(version) || !r.Vec16(contents)) return Err(ErrMalformedECHConfigList());
    // The contents are already consumed here, so the loop resumes at the next configuration. A
    // list of other versions alone gives an empty vector, not an error.
    if (version != kECHConfigVersion) continue;
    auto c = ParseContents(contents);
    if (!c) return Err(ErrMalformedECHConfigList());
    const auto raw = start.first(4 + contents.size());
    c->raw.assign(raw.begin(), raw.end());
    out.push_back(std::move(*c));
  }
  return out;
}

bool ECHConfigUsable(const ECHConfig& c) {
  // The KEM is checked first, so PublicKeySize is asked only about a supported one.
  if (!hpke::KemSupported(c.kem_id) || c.public_key.size() != hpke::PublicKeySize(c.kem_id)) {
    return false;
  }
  if (!PublicNameValid(c.public_name)) return false;
  for (const auto& ext : c.extensions) {
    if (ext.Mandatory()) return false;
  }
  return true;
}

Result<ECHChoice> SelectECHConfig(std::span<const uint8_t> list) {
  QUARL_ASSIGN_OR_RETURN(auto configs, ParseECHConfigList(list));
  for (auto& c : configs) {
    if (!ECHConfigUsable(c)) continue;
    for (const auto& s : c.cipher_suites) {
      if (hpke::KdfSupported(s.kdf_id) && SealingAead(s.aead_id)) {
        // The suite copies its ids before c is moved from on the next line; s refers into c, so it
        // must not be read after that move.
        const hpke::Suite suite{c.kem_id, s.kdf_id, s.aead_id};
        return ECHChoice{std::move(c), suite};
      }
    }
  }
  return Err(ErrNoSupportedECHConfig());
}

Result<std::vector<ECHKey>> ConvertToECHKeys(std::span<const uint8_t> list) {
  std::vector<ECHKey> keys;
  Reader r(list);
  while (!r.Empty()) {
    std::span<const uint8_t> key, config;
    if (!r.Vec16(key) || !r.Vec16(config)) return Err(ErrECHKeySetLength());
    // The wire has the private key first, while ECHKey declares config first, hence the swapped
    // order. The configuration is copied without being parsed.
    keys.push_back(ECHKey{{config.begin(), config.end()}, {key.begin(), key.end()}});
  }
  return keys;
}

}  // namespace quarl::tls
