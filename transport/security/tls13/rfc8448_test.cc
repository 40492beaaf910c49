// The client against the handshake traces of RFC 8448, with the trace's random values and
// ephemeral keys fixed: every byte the client sends, every secret it derives.

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <map>
#include <sstream>

#include "common/clock/clock.h"
#include "common/testutil/testutil.h"
#include "transport/security/tls13/conn.h"

namespace quarl::tls13 {
namespace {

namespace asio = boost::asio;

std::string Unhex(std::string_view h) {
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

const Traces& T() {
  static Traces t;
  return t;
}

constexpr char kOneRtt[] = "Simple 1-RTT Handshake";
constexpr char kResumed[] = "Resumed 0-RTT Handshake";
constexpr char kRetry[] = "HelloRetryRequest";
constexpr char kCompat[] = "Compatibility Mode";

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
HelloSpec TraceSpec(std::vector<uint16_t> groups, std::vector<ExtensionSpec> exts, bool compat) {
  HelloSpec s;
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

const std::vector<uint16_t> kAllGroups = {0x001d, 0x0017, 0x0018, 0x0019, 0x0100,
                                          0x0101, 0x0102, 0x0103, 0x0104};
const ExtensionSpec kReneg{kExtRenegotiationInfo, std::string(1, '\0')};

// A client config that replays the trace: its random values and its ephemeral keys.
std::shared_ptr<ClientConfig> TraceConfig(const std::string& section, HelloSpec spec,
                                          std::string random_bytes) {
  auto c = std::make_shared<ClientConfig>();
  c->server_name = "server";
  c->insecure_skip_verify = true;  // the traces' certificate is self-signed
  c->hello = std::move(spec);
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

std::string RandomOf(const std::string& hello) { return hello.substr(6, 32); }

std::string Hex(std::string_view s) {
  std::string out;
  char b[3];
  for (unsigned char c : s) {
    snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

#define EXPECT_BYTES(a, b) EXPECT_EQ(Hex(a), Hex(b))

std::span<const std::byte> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

std::string ServerRecord(const std::string& section, int n) {
  return T().Get(section, "{server} send handshake record", "complete record", n);
}

class Rfc8448Test : public ::testing::Test {
 protected:
  clock::ManualTime time_;
};

TEST_F(Rfc8448Test, SimpleOneRtt) {
  const auto& t = T();
  std::string hello = t.Get(kOneRtt, "{client} construct a ClientHello", "ClientHello");
  ASSERT_EQ(hello.size(), 196u);
  auto config = TraceConfig(kOneRtt,
                            TraceSpec(kAllGroups,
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
  auto cache = std::make_shared<SessionCache>();
  config->sessions = cache;
  config->session_key = "server";
  std::vector<std::string> key_log;
  config->key_log = [&key_log](std::string_view l) { key_log.emplace_back(l); };

  std::string server = ServerRecord(kOneRtt, 0) + ServerRecord(kOneRtt, 1) +
                       ServerRecord(kOneRtt, 2) +
                       t.Get(kOneRtt, "{server} send application_data record", "complete record") +
                       t.Get(kOneRtt, "{server} send alert record", "complete record");
  auto raw = std::make_shared<ScriptedConn>(server);
  auto conn = Conn::Client(raw, config);

  ASSERT_FALSE(testutil::RunCo(conn->Handshake()).Message().size()) << "handshake";
  std::string ch_record = t.Get(kOneRtt, "{client} send handshake record", "complete record", 0);
  std::string fin_record = t.Get(kOneRtt, "{client} send handshake record", "complete record", 1);
  ASSERT_EQ(fin_record.size(), 58u);
  EXPECT_BYTES(raw->out, ch_record + fin_record);

  const Secrets& s = conn->HandshakeState().KeySchedule();
  EXPECT_BYTES(s.early, t.Get(kOneRtt, "{server} extract secret \"early\"", "secret"));
  EXPECT_BYTES(s.handshake, t.Get(kOneRtt, "{server} extract secret \"handshake\"", "secret"));
  EXPECT_BYTES(s.client_handshake,
               t.Get(kOneRtt, "{server} derive secret \"tls13 c hs traffic\"", "expanded"));
  EXPECT_BYTES(s.server_handshake,
               t.Get(kOneRtt, "{server} derive secret \"tls13 s hs traffic\"", "expanded"));
  EXPECT_BYTES(s.master, t.Get(kOneRtt, "{server} extract secret \"master\"", "secret"));
  EXPECT_BYTES(s.client_app,
               t.Get(kOneRtt, "{server} derive secret \"tls13 c ap traffic\"", "expanded"));
  EXPECT_BYTES(s.server_app,
               t.Get(kOneRtt, "{server} derive secret \"tls13 s ap traffic\"", "expanded"));
  EXPECT_BYTES(s.exporter,
               t.Get(kOneRtt, "{server} derive secret \"tls13 exp master\"", "expanded"));
  EXPECT_BYTES(s.resumption_master,
               t.Get(kOneRtt, "{client} derive secret \"tls13 res master\"", "expanded"));
  // The traffic keys the records were sealed with.
  const EVP_MD* md = EVP_sha256();
  EXPECT_BYTES(
      ExpandLabel(md, s.server_handshake, "key", "", 16),
      t.Get(kOneRtt, "{server} derive write traffic keys for handshake data", "key expanded"));
  EXPECT_BYTES(
      ExpandLabel(md, s.client_app, "iv", "", 12),
      t.Get(kOneRtt, "{client} derive write traffic keys for application data", "iv expanded"));
  ASSERT_EQ(key_log.size(), 5u);
  EXPECT_EQ(key_log[0], "CLIENT_HANDSHAKE_TRAFFIC_SECRET " + Hex(RandomOf(hello)) + " " +
                            Hex(s.client_handshake));
  EXPECT_EQ(conn->Version(), 0x0304);

  // The server's data after its ticket; the ticket is kept with its resumption secret.
  std::byte buf[100];
  auto n = testutil::RunCo(conn->Read(buf));
  ASSERT_TRUE(n) << n.error().Message();
  std::string payload = t.Get(kOneRtt, "{server} send application_data record", "payload");
  EXPECT_BYTES(std::string(reinterpret_cast<char*>(buf), *n), payload);
  ASSERT_EQ(cache->Size(), 1u);
  auto session = cache->Take("server");
  EXPECT_BYTES(session->psk, t.Get(kOneRtt, "{server} generate resumption secret", "expanded"));

  raw->out.clear();
  std::string mine = t.Get(kOneRtt, "{client} send application_data record", "payload");
  ASSERT_TRUE(testutil::RunCo(conn->Write(Bytes(mine))));
  EXPECT_BYTES(raw->out,
               t.Get(kOneRtt, "{client} send application_data record", "complete record"));
  raw->out.clear();
  EXPECT_FALSE(testutil::RunCo(conn->CloseWrite()));
  EXPECT_BYTES(raw->out, t.Get(kOneRtt, "{client} send alert record", "complete record"));
  auto end = testutil::RunCo(conn->Read(buf));
  ASSERT_FALSE(end);
  EXPECT_TRUE(errors::Is(end.error(), errors::Eof()));
}

// The resumed trace's hello: the ticket of the 1-RTT trace offered 6 ms after it arrived, with
// its binder.
TEST_F(Rfc8448Test, ResumedHelloBinder) {
  const auto& t = T();
  std::string nst = t.Get(kOneRtt, "{server} construct a NewSessionTicket", "NewSessionTicket");
  ASSERT_EQ(nst.size(), 205u);
  auto session = std::make_shared<Session>();
  session->suite = kAes128GcmSha256;
  session->age_add = 0xfad6aac5;
  session->lifetime = 30;
  session->ticket = nst.substr(4 + 4 + 4 + 3 + 2, 0xb2);
  session->psk = t.Get(kOneRtt, "{server} generate resumption secret", "expanded");
  session->received_ms = clock::UnixMillis();
  clock::Advance(std::chrono::milliseconds(6));

  std::string full = t.Get(kResumed, "{client} send handshake record", "payload");
  ASSERT_EQ(full.size(), 512u);
  auto config = TraceConfig(kResumed,
                            TraceSpec(kAllGroups,
                                      {{kExtServerName},
                                       kReneg,
                                       {kExtSupportedGroups},
                                       {kExtKeyShare},
                                       {kExtEarlyData, ""},
                                       {kExtSupportedVersions},
                                       {kExtSignatureAlgorithms},
                                       {kExtPskModes},
                                       {kExtRecordSizeLimit},
                                       {kExtPadding},
                                       {kExtPreSharedKey}},
                                      false),
                            RandomOf(full));
  config->sessions = std::make_shared<SessionCache>();
  config->sessions->Put("server", session);
  config->session_key = "server";
  ClientHandshake hs(config);
  ASSERT_FALSE(hs.Start());
  ASSERT_EQ(hs.Events().size(), 1u);
  EXPECT_BYTES(hs.Events().front().data, full);
  EXPECT_BYTES(hs.KeySchedule().early,
               t.Get(kResumed, "{client} extract secret \"early\"", "secret"));
  EXPECT_BYTES(full.substr(full.size() - 32),
               t.Get(kResumed, "{client} calculate PSK binder", "finished"));
}

TEST_F(Rfc8448Test, HelloRetryRequest) {
  const auto& t = T();
  std::string hello = t.Get(kRetry, "{client} construct a ClientHello", "ClientHello");
  auto config = TraceConfig(kRetry,
                            TraceSpec({0x001d, 0x0017, 0x0018},
                                      {{kExtServerName},
                                       kReneg,
                                       {kExtSupportedGroups},
                                       {kExtKeyShare},
                                       {kExtSupportedVersions},
                                       {kExtSignatureAlgorithms},
                                       {kExtCookie},
                                       {kExtPskModes},
                                       {kExtRecordSizeLimit},
                                       {kExtPadding}},
                                      false),
                            RandomOf(hello));
  std::string server = ServerRecord(kRetry, 0) + ServerRecord(kRetry, 1) + ServerRecord(kRetry, 2);
  auto raw = std::make_shared<ScriptedConn>(server);
  auto conn = Conn::Client(raw, config);
  Error err = testutil::RunCo(conn->Handshake());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(conn->HandshakeState().HelloRetried());
  std::string want = t.Get(kRetry, "{client} send handshake record", "complete record", 0) +
                     t.Get(kRetry, "{client} send handshake record", "complete record", 1) +
                     t.Get(kRetry, "{client} send handshake record", "complete record", 2);
  EXPECT_BYTES(raw->out, want);
  const Secrets& s = conn->HandshakeState().KeySchedule();
  EXPECT_BYTES(s.handshake, t.Get(kRetry, "{server} extract secret \"handshake\"", "secret"));
  EXPECT_BYTES(s.client_app,
               t.Get(kRetry, "{server} derive secret \"tls13 c ap traffic\"", "expanded"));
  EXPECT_BYTES(s.resumption_master,
               t.Get(kRetry, "{client} derive secret \"tls13 res master\"", "expanded"));
  raw->out.clear();
  EXPECT_FALSE(testutil::RunCo(conn->CloseWrite()));
  EXPECT_BYTES(raw->out, t.Get(kRetry, "{client} send alert record", "complete record"));
}

TEST_F(Rfc8448Test, CompatibilityMode) {
  const auto& t = T();
  std::string hello = t.Get(kCompat, "{client} construct a ClientHello", "ClientHello");
  // The random, then the legacy session id.
  std::string random = RandomOf(hello) + hello.substr(39, 32);
  auto config = TraceConfig(kCompat,
                            TraceSpec(kAllGroups,
                                      {{kExtServerName},
                                       kReneg,
                                       {kExtSupportedGroups},
                                       {kExtKeyShare},
                                       {kExtSupportedVersions},
                                       {kExtSignatureAlgorithms},
                                       {kExtPskModes},
                                       {kExtRecordSizeLimit},
                                       {kExtPadding}},
                                      true),
                            random);
  std::string server =
      ServerRecord(kCompat, 0) +
      t.Get(kCompat, "{server} send change_cipher_spec record", "complete record") +
      ServerRecord(kCompat, 1);
  auto raw = std::make_shared<ScriptedConn>(server);
  auto conn = Conn::Client(raw, config);
  Error err = testutil::RunCo(conn->Handshake());
  ASSERT_FALSE(err) << err.Message();
  std::string want = t.Get(kCompat, "{client} send handshake record", "complete record", 0) +
                     t.Get(kCompat, "{client} send change_cipher_spec record", "complete record") +
                     t.Get(kCompat, "{client} send handshake record", "complete record", 1);
  EXPECT_BYTES(raw->out, want);
  EXPECT_BYTES(conn->HandshakeState().KeySchedule().client_app,
               t.Get(kCompat, "{server} derive secret \"tls13 c ap traffic\"", "expanded"));
}

}  // namespace
}  // namespace quarl::tls13
