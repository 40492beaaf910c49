#include "transport/security/tls13/fingerprint.h"

#include <openssl/rand.h>

#include <algorithm>
#include <functional>
#include <map>
#include <utility>

#include "common/crypto/primitives/shake128.h"
#include "transport/security/tls13/cert_compression.h"

namespace quarl::tls13 {

namespace {

using Table = std::vector<std::pair<std::string, std::optional<HelloID>>>;

// GREASE placeholders; distinct placeholders get distinct values in one hello.
constexpr uint16_t kG1 = 0x0a0a, kG2 = 0x1a1a, kG3 = 0x2a2a, kG4 = 0x3a3a, kG5 = 0x4a4a;

std::string Body16List(const std::vector<uint16_t>& v) { return EncodeList16(v); }

std::string AlpsBody(const std::vector<std::string>& protos) {
  std::string list;
  for (const auto& p : protos) {
    Put8(list, uint8_t(p.size()));
    list += p;
  }
  std::string b;
  Put16(b, uint16_t(list.size()));
  return b + list;
}

std::string CompressBody(const std::vector<uint16_t>& algs) {
  std::string b;
  Put8(b, uint8_t(algs.size() * 2));
  for (uint16_t a : algs) Put16(b, a);
  return b;
}

ExtensionTemplate Fixed(uint16_t type, std::string body) { return {type, std::move(body)}; }
ExtensionTemplate Computed(uint16_t type) { return {type, std::nullopt}; }

const std::vector<uint16_t> kChromeCiphers = {kG1,    0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f,
                                              0xc02c, 0xc030, 0xcca9, 0xcca8, 0xc013, 0xc014,
                                              0x009c, 0x009d, 0x002f, 0x0035};
const std::vector<uint16_t> kChromeSigs = {0x0403, 0x0804, 0x0401, 0x0503,
                                           0x0805, 0x0501, 0x0806, 0x0601};
const std::vector<uint16_t> kFirefoxCiphers = {0x1301, 0x1303, 0x1302, 0xc02b, 0xc02f, 0xcca9,
                                               0xcca8, 0xc02c, 0xc030, 0xc00a, 0xc009, 0xc013,
                                               0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
const std::vector<uint16_t> kFirefoxSigs = {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806,
                                            0x0401, 0x0501, 0x0601, 0x0203, 0x0201};
const std::vector<uint16_t> kAppleSigs = {0x0403, 0x0804, 0x0401, 0x0503, 0x0203, 0x0805,
                                          0x0805, 0x0501, 0x0806, 0x0601, 0x0201};
const std::vector<std::string> kH2H1 = {"h2", "http/1.1"};

std::string StatusRequest() { return std::string("\x01\x00\x00\x00\x00", 5); }

struct ChromeOptions {
  bool tls10 = false;  // TLS 1.0 and 1.1 still offered
  uint16_t alps = 0;
  uint16_t hybrid = 0;
  bool ech_grease = false;
  bool shuffle = false;
  bool psk = false;
};

HelloShape Chrome(std::string name, ChromeOptions o) {
  HelloShape s;
  s.name = std::move(name);
  s.alpn = kH2H1;
  HelloTemplate& t = s.tmpl;
  t.cipher_suites = kChromeCiphers;
  t.supported_groups = {kG3};
  t.key_share_groups = {kG3};
  if (o.hybrid != 0) {
    t.supported_groups.push_back(o.hybrid);
    t.key_share_groups.push_back(o.hybrid);
  }
  t.supported_groups.insert(t.supported_groups.end(), {kX25519, kSecp256r1, kSecp384r1});
  t.key_share_groups.push_back(kX25519);
  t.signature_algorithms = kChromeSigs;
  t.supported_versions = {kG4, 0x0304, 0x0303};
  if (o.tls10) t.supported_versions.insert(t.supported_versions.end(), {0x0302, 0x0301});
  t.psk_modes = {1};
  t.shuffle_extensions = o.shuffle;
  t.extensions = {Fixed(kG1, ""),
                  Computed(kExtServerName),
                  Fixed(kExtExtendedMasterSecret, ""),
                  Fixed(kExtRenegotiationInfo, std::string(1, '\0')),
                  Computed(kExtSupportedGroups),
                  Fixed(kExtEcPointFormats, std::string("\x01\x00", 2)),
                  Fixed(kExtSessionTicket, ""),
                  Computed(kExtAlpn),
                  Fixed(kExtStatusRequest, StatusRequest()),
                  Computed(kExtSignatureAlgorithms),
                  Fixed(kExtSct, ""),
                  Computed(kExtKeyShare),
                  Computed(kExtPskModes),
                  Computed(kExtSupportedVersions),
                  Fixed(kExtCompressCertificate, CompressBody({kCertCompressionBrotli}))};
  if (o.alps != 0) t.extensions.push_back(Fixed(o.alps, AlpsBody({"h2"})));
  if (o.ech_grease) t.extensions.push_back(Computed(kExtEchOuter));
  t.extensions.push_back(Fixed(kG5, std::string(1, '\0')));
  t.extensions.push_back(Computed(kExtPadding));
  t.extensions.push_back(Computed(kExtCookie));
  if (o.psk) t.extensions.push_back(Computed(kExtPreSharedKey));
  return s;
}

}  // namespace

HelloShape ChromeQuicShape() {
  HelloShape s;
  s.name = "chrome_quic";
  s.alpn = {"h3"};
  HelloTemplate& t = s.tmpl;
  // Over QUIC the browser offers TLS 1.3 alone, and no GREASE anywhere in the hello.
  t.cipher_suites = {0x1301, 0x1302, 0x1303};
  t.supported_groups = {kX25519MLKEM768, kX25519, kSecp256r1, kSecp384r1};
  t.key_share_groups = {kX25519MLKEM768, kX25519};
  t.signature_algorithms = kChromeSigs;
  t.signature_algorithms.push_back(0x0201);
  t.supported_versions = {0x0304};
  t.psk_modes = {1};
  t.compat_session_id = false;
  t.pad_to_512 = false;
  t.shuffle_extensions = true;
  // No session ticket and no pre-shared key: these hellos never resume.
  t.extensions = {Computed(kExtServerName),
                  Computed(kExtSupportedGroups),
                  Computed(kExtAlpn),
                  Computed(kExtSignatureAlgorithms),
                  Computed(kExtKeyShare),
                  Computed(kExtPskModes),
                  Computed(kExtSupportedVersions),
                  Fixed(kExtCompressCertificate, CompressBody({kCertCompressionBrotli})),
                  Fixed(kExtAlpsNew, AlpsBody({"h3"})),
                  Computed(kExtQuicTransportParameters),
                  Computed(kExtEchOuter)};
  return s;
}

namespace {

HelloShape Firefox(std::string name, bool v120) {
  HelloShape s;
  s.name = std::move(name);
  s.alpn = kH2H1;
  HelloTemplate& t = s.tmpl;
  t.cipher_suites = kFirefoxCiphers;
  t.supported_groups = {kX25519, kSecp256r1, kSecp384r1, kSecp521r1, 0x0100, 0x0101};
  t.key_share_groups = {kX25519, kSecp256r1};
  t.signature_algorithms = kFirefoxSigs;
  t.supported_versions = {0x0304, 0x0303};
  t.record_size_limit = 0x4001;
  t.extensions = {Computed(kExtServerName),
                  Fixed(kExtExtendedMasterSecret, ""),
                  Fixed(kExtRenegotiationInfo, std::string(1, '\0')),
                  Computed(kExtSupportedGroups),
                  Fixed(kExtEcPointFormats, std::string("\x01\x00", 2)),
                  Fixed(kExtSessionTicket, ""),
                  Computed(kExtAlpn),
                  Fixed(kExtStatusRequest, StatusRequest()),
                  Fixed(kExtDelegatedCredentials, Body16List({0x0403, 0x0503, 0x0603, 0x0203})),
                  Computed(kExtKeyShare),
                  Computed(kExtSupportedVersions),
                  Computed(kExtSignatureAlgorithms),
                  Computed(kExtPskModes),
                  Computed(kExtRecordSizeLimit)};
  if (v120) {
    t.extensions.push_back(
        Fixed(kExtCompressCertificate,
              CompressBody({kCertCompressionZlib, kCertCompressionBrotli, kCertCompressionZstd})));
    t.extensions.push_back(Computed(kExtEchOuter));
  }
  t.extensions.push_back(Computed(kExtCookie));
  t.extensions.push_back(Computed(kExtPadding));
  t.extensions.push_back(Computed(kExtPreSharedKey));
  return s;
}

HelloShape Apple(std::string name, bool ios) {
  HelloShape s;
  s.name = std::move(name);
  s.alpn = kH2H1;
  HelloTemplate& t = s.tmpl;
  if (ios) {
    t.cipher_suites = {kG1,    0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f,
                       0xcca8, 0xc024, 0xc023, 0xc00a, 0xc009, 0xc028, 0xc027, 0xc014, 0xc013,
                       0x009d, 0x009c, 0x003d, 0x003c, 0x0035, 0x002f, 0xc008, 0xc012, 0x000a};
  } else {
    t.cipher_suites = {kG1,    0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9,
                       0xc030, 0xc02f, 0xcca8, 0xc00a, 0xc009, 0xc014, 0xc013,
                       0x009d, 0x009c, 0x0035, 0x002f, 0xc008, 0xc012, 0x000a};
  }
  t.supported_groups = {kG3, kX25519, kSecp256r1, kSecp384r1, kSecp521r1};
  t.key_share_groups = {kG3, kX25519};
  t.signature_algorithms = kAppleSigs;
  t.supported_versions = {kG4, 0x0304, 0x0303, 0x0302, 0x0301};
  t.extensions = {Fixed(kG1, ""),
                  Computed(kExtServerName),
                  Fixed(kExtExtendedMasterSecret, ""),
                  Fixed(kExtRenegotiationInfo, std::string(1, '\0')),
                  Computed(kExtSupportedGroups),
                  Fixed(kExtEcPointFormats, std::string("\x01\x00", 2)),
                  Computed(kExtAlpn),
                  Fixed(kExtStatusRequest, StatusRequest()),
                  Computed(kExtSignatureAlgorithms),
                  Fixed(kExtSct, ""),
                  Computed(kExtKeyShare),
                  Computed(kExtPskModes),
                  Computed(kExtSupportedVersions)};
  if (!ios) {
    t.extensions.push_back(Fixed(kExtCompressCertificate, CompressBody({kCertCompressionZlib})));
  }
  t.extensions.push_back(Fixed(kG5, std::string(1, '\0')));
  t.extensions.push_back(Computed(kExtPadding));
  t.extensions.push_back(Computed(kExtCookie));
  return s;
}

HelloShape AndroidOkHttp() {
  HelloShape s;
  s.name = "android_11_okhttp";
  s.alpn = kH2H1;
  HelloTemplate& t = s.tmpl;
  t.cipher_suites = {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02c, 0xcca9, 0xc02f, 0xc030,
                     0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  t.supported_groups = {kX25519, kSecp256r1, kSecp384r1};
  t.key_share_groups = {kX25519};
  t.signature_algorithms = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201};
  t.supported_versions = {0x0304, 0x0303, 0x0302, 0x0301};
  t.extensions = {Computed(kExtServerName),
                  Fixed(kExtExtendedMasterSecret, ""),
                  Fixed(kExtRenegotiationInfo, std::string(1, '\0')),
                  Computed(kExtSupportedGroups),
                  Fixed(kExtEcPointFormats, std::string("\x01\x00", 2)),
                  Fixed(kExtSessionTicket, ""),
                  Computed(kExtAlpn),
                  Computed(kExtSignatureAlgorithms),
                  Computed(kExtKeyShare),
                  Computed(kExtPskModes),
                  Computed(kExtSupportedVersions),
                  Computed(kExtCookie),
                  Computed(kExtPadding)};
  return s;
}

// A deterministic stream of choices from a seed.
class Rng {
 public:
  explicit Rng(const std::array<uint8_t, 32>& seed)
      : r_(crypto::Shake128Reader::Of(std::span<const uint8_t>(seed))) {}
  uint32_t U32() {
    uint8_t b[4];
    r_.Read(b);
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
  }
  bool Coin(double w) {
    uint32_t x = U32();  // drawn always, so one weight's value never shifts the later choices
    if (w >= 1) return true;
    if (w <= 0) return false;
    return double(x) / 4294967296.0 < w;
  }
  size_t Below(size_t n) { return n == 0 ? 0 : U32() % n; }
  template <typename T>
  void Shuffle(std::vector<T>& v) {
    for (size_t i = v.size(); i > 1; --i) std::swap(v[i - 1], v[Below(i)]);
  }

 private:
  crypto::Shake128Reader r_;
};

HelloShape Randomized(const std::array<uint8_t, 32>& seed, const Weights& w, bool alpn) {
  Rng rng(seed);
  HelloShape s;
  s.name = "randomized";
  HelloTemplate& t = s.tmpl;
  bool grease = rng.Coin(w.grease);
  std::vector<uint16_t> tls13 = {0x1301, 0x1302, 0x1303};
  std::vector<uint16_t> tls12 = {0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8,
                                 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  std::vector<uint16_t> ciphers;
  bool offers13 = rng.Coin(w.tls13_highest);
  if (offers13) ciphers = tls13;
  for (uint16_t c : tls12) {
    if (rng.Coin(0.7)) ciphers.push_back(c);
  }
  if (rng.Coin(w.shuffle_ciphers)) rng.Shuffle(ciphers);
  if (grease) ciphers.insert(ciphers.begin(), kG1);
  t.cipher_suites = ciphers;
  t.supported_versions =
      offers13 ? std::vector<uint16_t>{0x0304, 0x0303} : std::vector<uint16_t>{0x0303};
  if (grease) t.supported_versions.insert(t.supported_versions.begin(), kG4);
  bool hybrid = rng.Coin(w.hybrid_share);
  bool p256_first = rng.Coin(w.p256_share_first);
  t.supported_groups = {kX25519, kSecp256r1, kSecp384r1};
  t.key_share_groups =
      p256_first ? std::vector<uint16_t>{kSecp256r1, kX25519} : std::vector<uint16_t>{kX25519};
  if (hybrid) {
    t.supported_groups.insert(t.supported_groups.begin(), kX25519MLKEM768);
    t.key_share_groups.insert(t.key_share_groups.begin(), kX25519MLKEM768);
  }
  if (grease) {
    t.supported_groups.insert(t.supported_groups.begin(), kG3);
    t.key_share_groups.insert(t.key_share_groups.begin(), kG3);
  }
  t.signature_algorithms = kChromeSigs;
  std::vector<ExtensionTemplate> exts = {Computed(kExtServerName),
                                         Fixed(kExtExtendedMasterSecret, ""),
                                         Fixed(kExtRenegotiationInfo, std::string(1, '\0')),
                                         Computed(kExtSupportedGroups),
                                         Fixed(kExtEcPointFormats, std::string("\x01\x00", 2)),
                                         Computed(kExtSignatureAlgorithms),
                                         Computed(kExtKeyShare),
                                         Computed(kExtPskModes),
                                         Computed(kExtSupportedVersions)};
  if (alpn) exts.push_back(Computed(kExtAlpn));
  if (rng.Coin(w.session_ticket)) exts.push_back(Fixed(kExtSessionTicket, ""));
  if (rng.Coin(w.status_request)) exts.push_back(Fixed(kExtStatusRequest, StatusRequest()));
  if (rng.Coin(w.sct)) exts.push_back(Fixed(kExtSct, ""));
  if (rng.Coin(w.cert_compression)) {
    std::vector<uint16_t> algs = {kCertCompressionBrotli, kCertCompressionZlib,
                                  kCertCompressionZstd};
    rng.Shuffle(algs);
    algs.resize(1 + rng.Below(3));
    exts.push_back(Fixed(kExtCompressCertificate, CompressBody(algs)));
  }
  bool alps = rng.Coin(w.alps);
  bool alps_new = rng.Coin(0.5);
  if (alps && alpn) exts.push_back(Fixed(alps_new ? kExtAlpsNew : kExtAlpsOld, AlpsBody({"h2"})));
  if (rng.Coin(w.ech_grease)) exts.push_back(Computed(kExtEchOuter));
  if (rng.Coin(w.shuffle_extensions)) rng.Shuffle(exts);
  if (grease) {
    exts.insert(exts.begin(), Fixed(kG1, ""));
    exts.push_back(Fixed(kG5, std::string(1, '\0')));
  }
  if (rng.Coin(w.padding)) exts.push_back(Computed(kExtPadding));
  exts.push_back(Computed(kExtCookie));
  t.extensions = std::move(exts);
  if (alpn) s.alpn = kH2H1;
  return s;
}

// Every shape this client makes, by name.
const std::map<std::string, std::function<HelloShape()>>& Shapes() {
  static const auto* shapes = new std::map<std::string, std::function<HelloShape()>>{
      {"default",
       [] {
         HelloShape s;
         s.name = "default";
         s.tmpl = DefaultHelloTemplate();
         s.alpn = kH2H1;
         return s;
       }},
      {"chrome_83", [] { return Chrome("chrome_83", {.tls10 = true}); }},
      {"chrome_96", [] { return Chrome("chrome_96", {.alps = kExtAlpsOld}); }},
      {"chrome_100_psk",
       [] { return Chrome("chrome_100_psk", {.alps = kExtAlpsOld, .psk = true}); }},
      {"chrome_106_shuffle",
       [] { return Chrome("chrome_106_shuffle", {.alps = kExtAlpsOld, .shuffle = true}); }},
      {"chrome_112_psk_shuf",
       [] {
         return Chrome("chrome_112_psk_shuf", {.alps = kExtAlpsOld, .shuffle = true, .psk = true});
       }},
      {"chrome_114_padding_psk_shuf",
       [] {
         return Chrome("chrome_114_padding_psk_shuf",
                       {.alps = kExtAlpsOld, .shuffle = true, .psk = true});
       }},
      {"chrome_115_pq",
       [] {
         return Chrome("chrome_115_pq",
                       {.alps = kExtAlpsOld, .hybrid = kX25519Kyber768Draft00, .shuffle = true});
       }},
      {"chrome_115_pq_psk",
       [] {
         return Chrome(
             "chrome_115_pq_psk",
             {.alps = kExtAlpsOld, .hybrid = kX25519Kyber768Draft00, .shuffle = true, .psk = true});
       }},
      {"chrome_120",
       [] {
         return Chrome("chrome_120", {.alps = kExtAlpsOld, .ech_grease = true, .shuffle = true});
       }},
      {"chrome_120_pq",
       [] {
         return Chrome("chrome_120_pq", {.alps = kExtAlpsOld,
                                         .hybrid = kX25519Kyber768Draft00,
                                         .ech_grease = true,
                                         .shuffle = true});
       }},
      {"chrome_131",
       [] {
         return Chrome(
             "chrome_131",
             {.alps = kExtAlpsOld, .hybrid = kX25519MLKEM768, .ech_grease = true, .shuffle = true});
       }},
      {"chrome_133",
       [] {
         return Chrome(
             "chrome_133",
             {.alps = kExtAlpsNew, .hybrid = kX25519MLKEM768, .ech_grease = true, .shuffle = true});
       }},
      {"firefox_99", [] { return Firefox("firefox_99", false); }},
      {"firefox_120", [] { return Firefox("firefox_120", true); }},
      {"safari_16", [] { return Apple("safari_16", false); }},
      {"ios_14", [] { return Apple("ios_14", true); }},
      {"android_11_okhttp", [] { return AndroidOkHttp(); }},
  };
  return *shapes;
}

// Each browser version the names select, and the shape this client makes for it: the shape of
// that version where one exists, else the nearest one of the same engine.
struct NearestEntry {
  const char* client;
  const char* version;
  const char* shape;
};
constexpr NearestEntry kNearest[] = {
    {"Default", "", "default"},
    {"Chrome", "58", "chrome_83"},
    {"Chrome", "62", "chrome_83"},
    {"Chrome", "70", "chrome_83"},
    {"Chrome", "72", "chrome_83"},
    {"Chrome", "83", "chrome_83"},
    {"Chrome", "87", "chrome_83"},
    {"Chrome", "96", "chrome_96"},
    {"Chrome", "100", "chrome_96"},
    {"Chrome", "102", "chrome_96"},
    {"Chrome", "100_PSK", "chrome_100_psk"},
    {"Chrome", "106_shuffle", "chrome_106_shuffle"},
    {"Chrome", "112_PSK_Shuf", "chrome_112_psk_shuf"},
    {"Chrome", "114_Padding_PSK_Shuf", "chrome_114_padding_psk_shuf"},
    {"Chrome", "115_PQ", "chrome_115_pq"},
    {"Chrome", "115_PQ_PSK", "chrome_115_pq_psk"},
    {"Chrome", "120", "chrome_120"},
    {"Chrome", "120_PQ", "chrome_120_pq"},
    {"Chrome", "131", "chrome_131"},
    {"Chrome", "133", "chrome_133"},
    {"Edge", "85", "chrome_83"},
    {"Edge", "106", "chrome_96"},
    {"360Browser", "7.5", "chrome_83"},
    {"360Browser", "11.0", "chrome_96"},
    {"QQBrowser", "11.1", "chrome_96"},
    {"Firefox", "55", "firefox_99"},
    {"Firefox", "56", "firefox_99"},
    {"Firefox", "63", "firefox_99"},
    {"Firefox", "65", "firefox_99"},
    {"Firefox", "99", "firefox_99"},
    {"Firefox", "102", "firefox_99"},
    {"Firefox", "105", "firefox_99"},
    {"Firefox", "120", "firefox_120"},
    {"iOS", "11.1", "ios_14"},
    {"iOS", "12.1", "ios_14"},
    {"iOS", "13", "ios_14"},
    {"iOS", "14", "ios_14"},
    {"Safari", "16.0", "safari_16"},
    {"Android", "11", "android_11_okhttp"},
};

HelloID Id(std::string client, std::string version) {
  HelloID id;
  id.client = std::move(client);
  id.version = std::move(version);
  return id;
}

HelloID RandomId(HelloID::Randomized kind, std::optional<std::array<uint8_t, 32>> seed,
                 std::optional<Weights> w) {
  HelloID id;
  id.client = "Randomized";
  id.randomized = kind;
  id.seed = seed;
  id.weights = w;
  return id;
}

std::array<uint8_t, 32> NewSeed() {
  std::array<uint8_t, 32> s{};
  RAND_bytes(s.data(), int(s.size()));
  return s;
}

struct Tables {
  Table alias, versioned, other;
};

const Tables& TheTables() {
  static const Tables* t = [] {
    auto* t = new Tables;
    t->versioned = {
        {"hellofirefox_99", Id("Firefox", "99")},
        {"hellofirefox_102", Id("Firefox", "102")},
        {"hellofirefox_105", Id("Firefox", "105")},
        {"hellofirefox_120", Id("Firefox", "120")},
        {"hellochrome_83", Id("Chrome", "83")},
        {"hellochrome_87", Id("Chrome", "87")},
        {"hellochrome_96", Id("Chrome", "96")},
        {"hellochrome_100", Id("Chrome", "100")},
        {"hellochrome_102", Id("Chrome", "102")},
        {"hellochrome_106_shuffle", Id("Chrome", "106_shuffle")},
        {"hellochrome_120", Id("Chrome", "120")},
        {"hellochrome_131", Id("Chrome", "131")},
        {"helloios_13", Id("iOS", "13")},
        {"helloios_14", Id("iOS", "14")},
        {"helloedge_85", Id("Edge", "85")},
        {"helloedge_106", Id("Edge", "106")},
        {"hellosafari_16_0", Id("Safari", "16.0")},
        {"hello360_11_0", Id("360Browser", "11.0")},
        {"helloqq_11_1", Id("QQBrowser", "11.1")},
    };
    // The draw is uniform, so the enumeration order does not matter.
    uint32_t draw = 0;
    RAND_bytes(reinterpret_cast<uint8_t*>(&draw), sizeof(draw));
    const HelloID& random = *t->versioned[draw % t->versioned.size()].second;
    Weights w = StartupWeights();
    t->alias = {
        {"chrome", Id("Chrome", "133")},
        {"firefox", Id("Firefox", "120")},
        {"safari", Id("Safari", "16.0")},
        {"ios", Id("iOS", "14")},
        {"android", Id("Android", "11")},
        {"edge", Id("Edge", "85")},
        {"360", Id("360Browser", "7.5")},
        {"qq", Id("QQBrowser", "11.1")},
        {"random", random},
        {"randomized", RandomId(HelloID::Randomized::kWithAlpn, NewSeed(), w)},
        {"randomizednoalpn", RandomId(HelloID::Randomized::kWithoutAlpn, NewSeed(), w)},
        {"unsafe", std::nullopt},
    };
    t->other = {
        {"hellorandomized", RandomId(HelloID::Randomized::kAlpnAtRandom, {}, {})},
        {"hellorandomizedalpn", RandomId(HelloID::Randomized::kWithAlpn, {}, {})},
        {"hellorandomizednoalpn", RandomId(HelloID::Randomized::kWithoutAlpn, {}, {})},
        {"hellofirefox_auto", Id("Firefox", "120")},
        {"hellofirefox_55", Id("Firefox", "55")},
        {"hellofirefox_56", Id("Firefox", "56")},
        {"hellofirefox_63", Id("Firefox", "63")},
        {"hellofirefox_65", Id("Firefox", "65")},
        {"hellochrome_auto", Id("Chrome", "133")},
        {"hellochrome_58", Id("Chrome", "58")},
        {"hellochrome_62", Id("Chrome", "62")},
        {"hellochrome_70", Id("Chrome", "70")},
        {"hellochrome_72", Id("Chrome", "72")},
        {"helloios_auto", Id("iOS", "14")},
        {"helloios_11_1", Id("iOS", "11.1")},
        {"helloios_12_1", Id("iOS", "12.1")},
        {"helloandroid_11_okhttp", Id("Android", "11")},
        {"helloedge_auto", Id("Edge", "85")},
        {"hellosafari_auto", Id("Safari", "16.0")},
        {"hello360_auto", Id("360Browser", "7.5")},
        {"hello360_7_5", Id("360Browser", "7.5")},
        {"helloqq_auto", Id("QQBrowser", "11.1")},
        {"hellochrome_100_psk", Id("Chrome", "100_PSK")},
        {"hellochrome_112_psk_shuf", Id("Chrome", "112_PSK_Shuf")},
        {"hellochrome_114_padding_psk_shuf", Id("Chrome", "114_Padding_PSK_Shuf")},
        {"hellochrome_115_pq", Id("Chrome", "115_PQ")},
        {"hellochrome_115_pq_psk", Id("Chrome", "115_PQ_PSK")},
        {"hellochrome_120_pq", Id("Chrome", "120_PQ")},
        {std::string(kDefaultHelloName), Id("Default", "")},
    };
    return t;
  }();
  return *t;
}

std::vector<std::string> Names(const Table& t) {
  std::vector<std::string> out;
  for (const auto& [n, id] : t) out.push_back(n);
  return out;
}

}  // namespace

Weights DefaultWeights() { return Weights{}; }

Weights StartupWeights() {
  Weights w;
  w.tls13_highest = 1;
  w.p256_share_first = 0;
  return w;
}

std::optional<HelloID> LookupFingerprint(std::string_view name) {
  if (name.empty() || name == "unknown") return Id("Chrome", "133");
  const Tables& t = TheTables();
  for (const Table* table : {&t.alias, &t.versioned, &t.other}) {
    for (const auto& [n, id] : *table) {
      if (n == name && id) return id;
    }
  }
  return std::nullopt;
}

std::vector<std::string> AliasFingerprintNames() { return Names(TheTables().alias); }
std::vector<std::string> VersionedFingerprintNames() { return Names(TheTables().versioned); }
std::vector<std::string> OtherFingerprintNames() { return Names(TheTables().other); }

std::string NearestShape(std::string_view client, std::string_view version) {
  for (const auto& e : kNearest) {
    if (client == e.client && version == e.version) return e.shape;
  }
  return "";
}

Result<HelloShape> ShapeOf(const HelloID& id) {
  if (id.randomized != HelloID::Randomized::kNo) {
    std::array<uint8_t, 32> seed = id.seed ? *id.seed : NewSeed();
    Weights w = id.weights ? *id.weights : DefaultWeights();
    bool alpn = id.randomized == HelloID::Randomized::kWithAlpn;
    if (id.randomized == HelloID::Randomized::kAlpnAtRandom) alpn = Rng(seed).Coin(0.5);
    // The ALPN coin and the shape come from separate streams of the seed.
    seed[31] ^= 0x5a;
    return Randomized(seed, w, alpn);
  }
  std::string shape = NearestShape(id.client, id.version);
  auto it = Shapes().find(shape);
  if (shape.empty() || it == Shapes().end()) {
    return Err(errors::New(fmt::format("tls: no hello shape for {} {}", id.client, id.version)));
  }
  return it->second();
}

std::string ChromeH2Settings() {
  // HEADER_TABLE_SIZE 65536, ENABLE_PUSH 0, INITIAL_WINDOW_SIZE 6291456, MAX_HEADER_LIST_SIZE
  // 262144: the settings Chrome's HTTP/2 stack opens with.
  std::string s;
  auto put = [&s](uint16_t id, uint32_t v) {
    Put16(s, id);
    Put32(s, v);
  };
  put(1, 65536);
  put(2, 0);
  put(4, 6291456);
  put(6, 262144);
  return s;
}

}  // namespace quarl::tls13
