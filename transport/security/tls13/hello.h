#pragma once

// The ClientHello as data. A `HelloTemplate` says what a client offers and in which order: cipher
// suites, extensions, groups, key-share groups, signature algorithms, versions, with GREASE values
// anywhere a list allows them. `BuildHello` turns a template and the connection's parameters
// (server name, ALPN list, a retry's cookie, a resumption ticket) into a `ClientHello`, whose parts
// can be read and changed and which is then encoded again before it is sent.
//
// GREASE: any value v with (v & 0x0f0f) == 0x0a0a in a template list, or as an extension type, is a
// placeholder. Each distinct placeholder becomes one random GREASE value for the whole hello, and
// distinct placeholders become distinct values, so a template can ask for "the same GREASE value as
// there" (repeat the placeholder) or for two different ones (0x0a0a and 0x1a1a).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/errors.h"
#include "transport/security/tls13/keys.h"

namespace quarl::tls13 {

// Extension types.
inline constexpr uint16_t kExtServerName = 0;
inline constexpr uint16_t kExtSupportedGroups = 10;
inline constexpr uint16_t kExtEcPointFormats = 11;
inline constexpr uint16_t kExtSignatureAlgorithms = 13;
inline constexpr uint16_t kExtAlpn = 16;
inline constexpr uint16_t kExtPadding = 21;
inline constexpr uint16_t kExtExtendedMasterSecret = 23;
inline constexpr uint16_t kExtRecordSizeLimit = 28;
inline constexpr uint16_t kExtSessionTicket = 35;
inline constexpr uint16_t kExtPreSharedKey = 41;
inline constexpr uint16_t kExtEarlyData = 42;
inline constexpr uint16_t kExtSupportedVersions = 43;
inline constexpr uint16_t kExtCookie = 44;
inline constexpr uint16_t kExtPskModes = 45;
inline constexpr uint16_t kExtCertificateAuthorities = 47;
inline constexpr uint16_t kExtSignatureAlgorithmsCert = 50;
inline constexpr uint16_t kExtKeyShare = 51;
inline constexpr uint16_t kExtQuicTransportParameters = 57;
inline constexpr uint16_t kExtRenegotiationInfo = 0xff01;
// An outer encrypted_client_hello with random contents, which servers without ECH ignore.
inline constexpr uint16_t kExtEchGrease = 0xfe0d;
// The same code point carrying a real encrypted hello (outer) or the inner hello's marker.
inline constexpr uint16_t kExtEncryptedClientHello = 0xfe0d;
// In an encoded inner hello: the extensions to be copied from the outer hello, in its order.
inline constexpr uint16_t kExtEchOuterExtensions = 0xfd00;

inline constexpr bool IsGrease(uint16_t v) { return (v & 0x0f0f) == 0x0a0a; }

// One extension of a tmpl. Without a body, the body is made from the template and the connection
// (server_name, supported_groups, signature_algorithms, ALPN, padding, record_size_limit,
// supported_versions, cookie, psk_key_exchange_modes, key_share, pre_shared_key,
// quic_transport_parameters, an ECH GREASE extension; a GREASE
// extension gets an empty body); an extension of this kind that has nothing to say in this hello
// (no server name, no ALPN list, no cookie, no ticket, no padding needed) is left out. With a
// body, the bytes are sent as they are.
struct ExtensionTemplate {
  uint16_t type = 0;
  std::optional<std::string> body;
};

struct HelloTemplate {
  uint16_t legacy_version = 0x0303;
  std::vector<uint16_t> cipher_suites;
  std::vector<uint8_t> compression_methods = {0};
  // A 32-byte legacy session id (middlebox compatibility mode); empty when false.
  bool compat_session_id = true;
  std::vector<ExtensionTemplate> extensions;
  std::vector<uint16_t> supported_groups;
  // The groups a key share is sent for, in this order (each must be in supported_groups).
  std::vector<uint16_t> key_share_groups;
  std::vector<uint16_t> signature_algorithms;
  std::vector<uint16_t> supported_versions = {0x0304};
  std::vector<uint8_t> psk_modes = {1};  // psk_dhe_ke
  // The record size limit offered (RFC 8449); 0 offers none.
  uint16_t record_size_limit = 0;
  // Pads a hello of 256 to 511 bytes up to 512 (RFC 7685), where the padding extension is placed.
  bool pad_to_512 = true;
  // Permutes the extensions for each hello, as Chrome does: GREASE extensions keep their places,
  // and padding and the pre-shared key stay at the end.
  bool shuffle_extensions = false;
};

// The hello of this client when no fingerprint asks otherwise: the three suites, X25519 and P-256
// shares with P-384 offered, the signature algorithms this client verifies, compatibility mode.
HelloTemplate DefaultHelloTemplate();

struct Extension {
  uint16_t type = 0;
  std::string body;
};

// A built hello. Encoded() is the handshake message (4-byte header included) as last built;
// after changing any part call Rebuild().
class ClientHello {
 public:
  uint16_t legacy_version = 0x0303;
  std::string random;      // 32 bytes
  std::string session_id;  // 0 or 32 bytes
  std::vector<uint16_t> cipher_suites;
  std::vector<uint8_t> compression_methods;
  std::vector<Extension> extensions;
  // The ephemeral keys whose shares the key_share extension carries.
  std::vector<std::shared_ptr<KeyExchange>> key_shares;

  const std::string& Encoded() const { return encoded_; }
  void Rebuild();
  Extension* Find(uint16_t type);
  const Extension* Find(uint16_t type) const;
  // Removes every extension of the type; whether there was one.
  bool Remove(uint16_t type);
  // The private key of the X25519 share; empty when the hello has none.
  std::string X25519PrivateKey() const;
  const KeyExchange* Share(uint16_t group) const;

 private:
  std::string encoded_;
};

// What one connection puts into its hello.
struct HelloParams {
  std::string server_name;  // sent when it is a name, not an IP address
  std::vector<std::string> alpn;
  std::string cookie;  // from a retry request
  // QUIC: the body of quic_transport_parameters (left out of the hello when unset).
  std::optional<std::string> quic_transport_parameters;
  // A resumption offer: identity and obfuscated age; the binder is filled in afterwards.
  struct Psk {
    std::string identity;
    uint32_t obfuscated_age = 0;
    size_t binder_len = 32;
  };
  std::optional<Psk> psk;
  // Fills bytes from the random source (random, session id, GREASE).
  std::function<void(std::span<uint8_t>)> random;
  // The ephemeral key for a group (null: a fresh one).
  std::function<Result<std::shared_ptr<KeyExchange>>(uint16_t group)> key_for;
};

// Builds the hello of `tmpl`. `grease` maps placeholders to values: empty on the first build, it
// is filled, and a retry's hello passes it again so the values stay the same.
Result<ClientHello> BuildHello(const HelloTemplate& tmpl, const HelloParams& params,
                               std::vector<std::pair<uint16_t, uint16_t>>& grease);

// The body of each computed extension (for a retry's hello, which keeps the first hello's order
// and changes only these).
std::string EncodeList16(const std::vector<uint16_t>& v);

// Byte helpers shared by the handshake.
inline void Put8(std::string& s, uint8_t v) { s.push_back(char(v)); }
inline void Put16(std::string& s, uint16_t v) {
  s.push_back(char(v >> 8));
  s.push_back(char(v));
}
inline void Put24(std::string& s, uint32_t v) {
  s.push_back(char(v >> 16));
  s.push_back(char(v >> 8));
  s.push_back(char(v));
}
inline void Put32(std::string& s, uint32_t v) {
  Put16(s, uint16_t(v >> 16));
  Put16(s, uint16_t(v));
}

// A reader of TLS vectors; every read fails (and stays failed) past the end.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  bool U8(uint8_t& v);
  bool U16(uint16_t& v);
  bool U24(uint32_t& v);
  bool U32(uint32_t& v);
  bool Bytes(size_t n, std::string_view& out);
  bool Vec8(std::string_view& out);
  bool Vec16(std::string_view& out);
  bool Vec24(std::string_view& out);
  bool Empty() const { return s_.empty(); }
  std::string_view Rest() const { return s_; }

 private:
  bool Fail();
  std::string_view s_;
};

}  // namespace quarl::tls13
