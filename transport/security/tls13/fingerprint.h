#pragma once

// Browser hellos as data. A fingerprint name (what a user writes in `imitate`) selects a hello
// identity: a browser family and version, or a randomised hello with an optional seed and
// weights. An identity selects a hello shape (`HelloTemplate` plus the ALPN list the browser
// offers), and every browser version this client names maps to the nearest shape it makes, in
// one table (`ShapeOf`).
//
// The three name tables and the process's own choices ("random", the seeds of "randomized" and
// "randomizednoalpn") are made once, on first use, and only read afterwards.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/errors.h"
#include "transport/security/tls13/hello.h"

namespace quarl::tls13 {

// More extension types the browsers send.
inline constexpr uint16_t kExtStatusRequest = 5;
inline constexpr uint16_t kExtSct = 18;
inline constexpr uint16_t kExtCompressCertificate = 27;
inline constexpr uint16_t kExtDelegatedCredentials = 34;
inline constexpr uint16_t kExtAlpsOld = 0x4469;
inline constexpr uint16_t kExtAlpsNew = 0x44cd;
inline constexpr uint16_t kExtEchOuter = 0xfe0d;

// How likely each randomised choice is, from 0 to 1.
struct Weights {
  // The hello offers TLS 1.3 as its highest version. This client completes only TLS 1.3
  // handshakes, so a hello without it could not be finished: the default is 1.
  double tls13_highest = 1.0;
  // A P-256 key share is put first (before X25519).
  double p256_share_first = 0.25;
  double grease = 0.5;
  double hybrid_share = 0.5;
  double session_ticket = 0.5;
  double status_request = 0.5;
  double sct = 0.5;
  double cert_compression = 0.5;
  double alps = 0.3;
  double padding = 0.4;
  double ech_grease = 0.3;
  double shuffle_ciphers = 0.5;
  double shuffle_extensions = 0.6;
};

// The weights randomised hellos use unless given others.
Weights DefaultWeights();
// The weights of the start-up randomised names: always TLS 1.3, never a P-256 share first.
Weights StartupWeights();

struct HelloID {
  enum class Randomized : uint8_t { kNo, kWithAlpn, kWithoutAlpn, kAlpnAtRandom };
  std::string client;   // "Chrome", "Firefox", ... ; "Randomized" for a randomised hello
  std::string version;  // "133", "16.0", ...
  Randomized randomized = Randomized::kNo;
  // A randomised hello without a seed gets a new one for each connection.
  std::optional<std::array<uint8_t, 32>> seed;
  std::optional<Weights> weights;

  bool operator==(const HelloID& o) const {
    return client == o.client && version == o.version && randomized == o.randomized &&
           seed == o.seed;
  }
};

// The hello identity of a fingerprint name: "" and "unknown" give Chrome 133; otherwise the
// alias, versioned and other tables in that order. Nothing for a name found nowhere or found
// with nothing ("unsafe").
std::optional<HelloID> LookupFingerprint(std::string_view name);

// The names of the three tables, in the order they are enumerated (for tests and tools).
std::vector<std::string> AliasFingerprintNames();
std::vector<std::string> VersionedFingerprintNames();
std::vector<std::string> OtherFingerprintNames();
// The name in the other table that selects this client's own default hello.
inline constexpr std::string_view kDefaultHelloName = "hellodefault";

// What one connection sends: the template and the ALPN list the browser itself offers (empty:
// no ALPN extension).
struct HelloShape {
  std::string name;  // the shape this client makes ("chrome_133", ...)
  HelloTemplate tmpl;
  std::vector<std::string> alpn;
};

// The shape of an identity. A randomised identity without a seed draws one now. Fails for a
// family or version with no shape.
Result<HelloShape> ShapeOf(const HelloID& id);

// The hello the Chrome browser sends over QUIC: TLS 1.3 suites only, a post-quantum share beside
// X25519, "h3" with application settings, certificate compression, an ECH GREASE extension, the
// extensions in a new order for each hello, no GREASE values and nothing for resumption.
HelloShape ChromeQuicShape();

// The shape name the nearest-shape table gives a family and version ("" when none).
std::string NearestShape(std::string_view client, std::string_view version);

// Client settings sent in the client's EncryptedExtensions when a server takes application
// settings for HTTP/2 (an HTTP/2 SETTINGS payload, as Chrome sends it).
std::string ChromeH2Settings();

}  // namespace quarl::tls13
