#pragma once

// Replaying the handshake traces of RFC 8448 (testdata/rfc8448-traces.txt) in tests: the traces
// read by section and step, a connection that plays the server's records, and client settings
// that fix the trace's random values and ephemeral keys.

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>

#include "transport/security/tls13/conn.h"

namespace quarl::tls13::testing {

namespace asio = boost::asio;

inline std::string Unhex(std::string_view h) {
  std::string out;
  if (h.find_first_not_of("0123456789abcdef") != std::string_view::npos) return out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(char(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The traces: sections by title, each a list of steps ("{client} construct ...") with fields.
class Traces {
 public:
  Traces() {
    std::ifstream in("testdata/rfc8448-traces.txt");
    std::string line, section;
    while (std::getline(in, line)) {
      if (line.rfind("# RFC 8448: ", 0) == 0) {
        section = line.substr(12);
      } else if (line.rfind("{", 0) == 0) {
        steps_[section].push_back({line, {}});
      } else if (line.rfind("  ", 0) == 0 && !steps_[section].empty()) {
        auto colon = line.find("): ");
        auto paren = line.find(" (");
        if (colon == std::string::npos || paren == std::string::npos) continue;
        steps_[section].back().fields[line.substr(2, paren - 2)] = Unhex(line.substr(colon + 3));
      }
    }
  }
  // The field of the n-th step of the section whose header starts with `step`.
  std::string Get(const std::string& section, const std::string& step, const std::string& field,
                  int n = 0) const {
    auto it = steps_.find(section);
    if (it == steps_.end()) return {};
    for (const auto& s : it->second) {
      if (s.header.rfind(step, 0) != 0) continue;
      if (n-- > 0) continue;
      auto f = s.fields.find(field);
      return f == s.fields.end() ? std::string() : f->second;
    }
    return {};
  }

 private:
  struct Step {
    std::string header;
    std::map<std::string, std::string> fields;
  };
  std::map<std::string, std::vector<Step>> steps_;
};

inline const Traces& T() {
  static Traces t;
  return t;
}

inline constexpr char kOneRtt[] = "Simple 1-RTT Handshake";
inline constexpr char kResumed[] = "Resumed 0-RTT Handshake";
inline constexpr char kRetry[] = "HelloRetryRequest";
inline constexpr char kCompat[] = "Compatibility Mode";

// The peer side of a trace: reads come from the server's records, writes are kept.
class ScriptedConn final : public buf::Conn {
 public:
  explicit ScriptedConn(std::string in) : in_(std::move(in)) {}
  asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override {
    if (pos_ == in_.size()) co_return Err(errors::Eof());
    size_t n = std::min(dst.size(), in_.size() - pos_);
    std::memcpy(dst.data(), in_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> src) override {
    out.append(reinterpret_cast<const char*>(src.data()), src.size());
    co_return src.size();
  }
  asio::awaitable<Error> CloseWrite() override { co_return Error(); }
  Error Close() override { return Error(); }
  Error SetReadDeadline(clock::TimePoint) override { return Error(); }
  Error SetWriteDeadline(clock::TimePoint) override { return Error(); }
  std::string out;

 private:
  std::string in_;
  size_t pos_ = 0;
};

// The hello of the traces' client, with its extensions in the order given.
inline HelloTemplate TraceTemplate(std::vector<uint16_t> groups,
                                   std::vector<ExtensionTemplate> exts, bool compat) {
  HelloTemplate s;
  s.cipher_suites = {0x1301, 0x1303, 0x1302};
  s.supported_groups = std::move(groups);
  s.key_share_groups = {kX25519};
  s.signature_algorithms = {0x0403, 0x0503, 0x0603, 0x0203, 0x0804, 0x0805, 0x0806, 0x0401,
                            0x0501, 0x0601, 0x0201, 0x0402, 0x0502, 0x0602, 0x0202};
  s.record_size_limit = 0x4001;
  s.compat_session_id = compat;
  s.extensions = std::move(exts);
  return s;
}

inline const std::vector<uint16_t> kAllGroups = {0x001d, 0x0017, 0x0018, 0x0019, 0x0100,
                                                 0x0101, 0x0102, 0x0103, 0x0104};
inline const ExtensionTemplate kReneg{kExtRenegotiationInfo, std::string(1, '\0')};

// A client config that replays the trace: its random values and its ephemeral keys.
inline std::shared_ptr<ClientConfig> TraceConfig(const std::string& section, HelloTemplate tmpl,
                                                 std::string random_bytes) {
  auto c = std::make_shared<ClientConfig>();
  c->server_name = "server";
  c->insecure_skip_verify = true;  // the traces' certificate is self-signed
  c->hello = std::move(tmpl);
  auto queue = std::make_shared<std::deque<uint8_t>>(random_bytes.begin(), random_bytes.end());
  c->random = [queue](std::span<uint8_t> out) {
    for (auto& b : out) {
      b = queue->empty() ? 0 : queue->front();
      if (!queue->empty()) queue->pop_front();
    }
  };
  std::string x25519 =
      T().Get(section, "{client} create an ephemeral x25519 key pair", "private key");
  std::string p256 = T().Get(section, "{client} create an ephemeral P-256 key pair", "private key");
  c->key_for = [x25519, p256](uint16_t g) -> Result<std::shared_ptr<KeyExchange>> {
    return MakeKeyExchange(g, g == kX25519 ? x25519 : p256);
  };
  return c;
}

inline std::string RandomOf(const std::string& hello) { return hello.substr(6, 32); }

inline std::string Hex(std::string_view s) {
  std::string out;
  char b[3];
  for (unsigned char c : s) {
    snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

#define EXPECT_BYTES(a, b) EXPECT_EQ(Hex(a), Hex(b))

inline std::span<const std::byte> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

inline std::string ServerRecord(const std::string& section, int n) {
  return T().Get(section, "{server} send handshake record", "complete record", n);
}

// The 1-RTT trace's client.
inline std::shared_ptr<ClientConfig> OneRttConfig() {
  std::string hello = T().Get(kOneRtt, "{client} construct a ClientHello", "ClientHello");
  return TraceConfig(kOneRtt,
                     TraceTemplate(kAllGroups,
                                   {{kExtServerName},
                                    kReneg,
                                    {kExtSupportedGroups},
                                    {kExtSessionTicket, ""},
                                    {kExtKeyShare},
                                    {kExtSupportedVersions},
                                    {kExtSignatureAlgorithms},
                                    {kExtPskModes},
                                    {kExtRecordSizeLimit},
                                    {kExtPadding}},
                                   false),
                     RandomOf(hello));
}

// The 1-RTT trace's server hello and encrypted flight, with the flight's plaintext byte at `at`
// changed (EncryptedExtensions, Certificate, CertificateVerify and Finished, one after another).
inline std::string TamperedOneRttServer(size_t at) {
  const Suite& suite = *SuiteById(kAes128GcmSha256);
  std::string secret =
      T().Get(kOneRtt, "{server} derive secret \"tls13 s hs traffic\"", "expanded");
  RecordLayer in;
  std::string rec = ServerRecord(kOneRtt, 1);
  buf::Buffer b = buf::Buffer::NewForMinWritable(int32_t(rec.size()));
  b.Write(Bytes(rec));
  in.Append(std::move(b));
  EXPECT_FALSE(in.SetReadSecret(suite, secret));
  auto got = in.Next();
  EXPECT_TRUE(got && *got);
  std::string flight(size_t((*got)->data.Len()), '\0');
  (*got)->data.Copy({reinterpret_cast<std::byte*>(flight.data()), flight.size()});
  flight[at] ^= 0x01;
  RecordLayer out;
  EXPECT_FALSE(out.SetWriteSecret(suite, secret));
  buf::MultiBuffer sealed;
  EXPECT_FALSE(out.SealBytes(kRecordHandshake, flight, sealed));
  std::string wire(size_t(sealed.Len()), '\0');
  sealed.Copy({reinterpret_cast<std::byte*>(wire.data()), wire.size()});
  return ServerRecord(kOneRtt, 0) + wire;
}

}  // namespace quarl::tls13::testing
