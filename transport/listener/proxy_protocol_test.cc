/*
 * Checks the PROXY header parser on its own, then through real sockets, then behind a running
 * haproxy. The parser tests feed ParseProxyHeader hand-built text and binary headers from a table,
 * every prefix of two valid ones, and pseudo-random bytes. The connection tests open a listener
 * with accept_proxy_protocol set, let a loopback client write, and compare the addresses and data
 * that the accepted connection reports. The haproxy test does the same with headers that haproxy
 * writes, and is skipped where it is not installed.
 */
#include "transport/listener/proxy_protocol.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/testutil/ports.h"
#include "common/testutil/testutil.h"
#include "transport/listener/system_listener.h"
#include "transport/listener/test_util.h"

// POSIX leaves this declaration to the program; posix_spawn below passes it on so that haproxy
// inherits the test's environment.
extern char** environ;

namespace quarl::transport {
namespace {

namespace asio = boost::asio;
using Status = ProxyParse::Status;

std::vector<std::byte> Raw(std::string_view s) {
  auto p = reinterpret_cast<const std::byte*>(s.data());
  return {p, p + s.size()};
}

// The length is given because the fifth byte is NUL: built from the bare literal, the string would
// end after 4 bytes.
const std::string kSig("\r\n\r\n\0\r\nQUIT\n", 12);

// A v2 header: signature, version/command, family/transport, the declared length (the address
// block's own length unless given) and the address block.
std::vector<std::byte> V2(uint8_t ver_cmd, uint8_t fam, std::vector<uint8_t> block,
                          std::optional<uint16_t> declared = std::nullopt) {
  std::string s = kSig;
  uint16_t len = declared.value_or(static_cast<uint16_t>(block.size()));
  s.push_back(char(ver_cmd));
  s.push_back(char(fam));
  // High byte first, as ParseV2 reads it. A declared length of 100 over a 12-byte block makes the
  // parser wait for 116 bytes when only 28 are there.
  s.push_back(char(len >> 8));
  s.push_back(char(len & 0xFF));
  for (uint8_t b : block) s.push_back(char(b));
  return Raw(s);
}

std::vector<uint8_t> Inet4Block() {
  return {192, 0, 2, 1, 198, 51, 100, 2, 0xC7, 0x38, 0x01, 0xBB};  // ports 51000, 443
}
// 2001:db8::1 at offset 0, 2001:db8::2 at 16, then ports 80 and 81 at 32 and 34, each high byte
// first.
std::vector<uint8_t> Inet6Block() {
  std::vector<uint8_t> b(36, 0);
  b[0] = 0x20, b[1] = 0x01, b[2] = 0x0d, b[3] = 0xb8, b[15] = 1;
  b[16] = 0x20, b[17] = 0x01, b[18] = 0x0d, b[19] = 0xb8, b[31] = 2;
  b[32] = 0, b[33] = 80, b[34] = 0, b[35] = 81;
  return b;
}
std::vector<uint8_t> WithTlv(std::vector<uint8_t> b) {
  // Type, two length bytes and two value bytes: the IPv4 block grows from 12 to 17 bytes and the
  // IPv6 block from 36 to 41.
  for (uint8_t x : {0x04, 0x00, 0x02, 0xAA, 0xBB}) b.push_back(x);  // one NOOP TLV
  return b;
}

// One input and the outcome expected of it. The address fields count only with kDone and the error
// text only with kError; kNeedMore checks the status alone.
struct HeaderCase {
  std::string name;
  std::vector<std::byte> data;
  Status status;
  std::string source = {};  // "" with kDone: local
  std::string destination = {};
  std::string error = {};
  size_t length = 0;  // kDone: 0 means the whole input
};

class ParseHeaderTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(ParseHeaderTest, Parses) {
  const auto& c = GetParam();
  ProxyParse p = ParseProxyHeader(c.data);
  // Stops the case here on a mismatch, since the checks below read fields that mean something for
  // one status only.
  ASSERT_EQ(p.status, c.status) << (p.err ? p.err.Message() : "");
  if (c.status == Status::kError) {
    EXPECT_EQ(p.err.Message(), c.error);
    return;
  }
  if (c.status == Status::kNeedMore) return;
  EXPECT_EQ(p.length, c.length ? c.length : c.data.size());
  if (c.source.empty()) {
    EXPECT_TRUE(p.header.local);
  } else {
    EXPECT_FALSE(p.header.local);
    EXPECT_EQ(p.header.source.NetAddr(), c.source);
    EXPECT_EQ(p.header.destination.NetAddr(), c.destination);
  }
}

// The messages are spelled out rather than taken from the parser, so a change of wording there
// fails these cases.
const std::string kV1Bad = "invalid proxy protocol v1 header";
const std::string kV2Cmd = "unsupported proxy protocol version or command";
const std::string kV2Fam = "unsupported proxy protocol address family or transport";
const std::string kV2Len = "invalid proxy protocol v2 address length";
const std::string kNone = "proxy protocol header missing";

// The names become test names, so they must be unique and use only letters, digits and
// underscores. Several cases sit at a limit: v1_too_long has 131 bytes and no LF, past the 107
// allowed; v2_tcp4_short_block has 8 address bytes where 12 are needed; v2_max_declared_length is
// valid so far but waits for 65551 bytes. v2_partial_signature stops after 8 matching bytes and
// may still become a header, while v2_signature_broken differs at the sixth and cannot.
INSTANTIATE_TEST_SUITE_P(
    Headers, ParseHeaderTest,
    ::testing::Values(
        HeaderCase{"v1_tcp4", Raw("PROXY TCP4 192.0.2.1 198.51.100.2 51000 443\r\n"), Status::kDone,
                   "192.0.2.1:51000", "198.51.100.2:443"},
        HeaderCase{"v1_tcp6", Raw("PROXY TCP6 2001:db8::1 2001:db8::2 80 81\r\n"), Status::kDone,
                   "[2001:db8::1]:80", "[2001:db8::2]:81"},
        HeaderCase{"v1_data_after", Raw("PROXY TCP4 10.0.0.1 10.0.0.2 1 2\r\nGET /"), Status::kDone,
                   "10.0.0.1:1", "10.0.0.2:2", "", 34},
        HeaderCase{"v1_unknown", Raw("PROXY UNKNOWN\r\n"), Status::kDone},
        HeaderCase{"v1_unknown_with_addresses",
                   Raw("PROXY UNKNOWN ffff:f...f:ffff ffff:f...f:ffff 65535 65535\r\n"),
                   Status::kDone},
        HeaderCase{"v1_missing_port", Raw("PROXY TCP4 192.0.2.1 198.51.100.2 51000\r\n"),
                   Status::kError, "", "", kV1Bad},
        HeaderCase{"v1_extra_field", Raw("PROXY TCP4 192.0.2.1 198.51.100.2 1 2 3\r\n"),
                   Status::kError, "", "", kV1Bad},
        HeaderCase{"v1_v6_under_tcp4", Raw("PROXY TCP4 2001:db8::1 198.51.100.2 1 2\r\n"),
                   Status::kError, "", "", kV1Bad},
        HeaderCase{"v1_v4_under_tcp6", Raw("PROXY TCP6 192.0.2.1 198.51.100.2 1 2\r\n"),
                   Status::kError, "", "", kV1Bad},
        HeaderCase{"v1_bad_ip", Raw("PROXY TCP4 999.0.2.1 198.51.100.2 1 2\r\n"), Status::kError,
                   "", "", kV1Bad},
        HeaderCase{"v1_port_too_big", Raw("PROXY TCP4 192.0.2.1 198.51.100.2 65536 2\r\n"),
                   Status::kError, "", "", kV1Bad},
        HeaderCase{"v1_negative_port", Raw("PROXY TCP4 192.0.2.1 198.51.100.2 -1 2\r\n"),
                   Status::kError, "", "", kV1Bad},
        HeaderCase{"v1_double_space", Raw("PROXY TCP4 192.0.2.1  198.51.100.2 1 2\r\n"),
                   Status::kError, "", "", kV1Bad},
        HeaderCase{"v1_udp", Raw("PROXY UDP4 192.0.2.1 198.51.100.2 1 2\r\n"), Status::kError, "",
                   "", kV1Bad},
        HeaderCase{"v1_lf_only", Raw("PROXY TCP4 192.0.2.1 198.51.100.2 1 2\n"), Status::kError, "",
                   "", kV1Bad},
        HeaderCase{"v1_no_line_end_yet", Raw("PROXY TCP4 192.0.2.1 198.51.100.2 1 2"),
                   Status::kNeedMore},
        HeaderCase{"v1_too_long", Raw("PROXY TCP4 " + std::string(120, '1')), Status::kError, "",
                   "", "proxy protocol v1 header too long"},
        HeaderCase{"v1_partial_signature", Raw("PROX"), Status::kNeedMore},
        HeaderCase{"nothing_yet", {}, Status::kNeedMore},
        HeaderCase{"plain_http", Raw("GET / HTTP/1.1\r\n\r\n"), Status::kError, "", "", kNone},
        HeaderCase{"one_wrong_byte", Raw("PROXX TCP4"), Status::kError, "", "", kNone},
        HeaderCase{"v2_tcp4", V2(0x21, 0x11, Inet4Block()), Status::kDone, "192.0.2.1:51000",
                   "198.51.100.2:443"},
        HeaderCase{"v2_tcp6", V2(0x21, 0x21, Inet6Block()), Status::kDone, "[2001:db8::1]:80",
                   "[2001:db8::2]:81"},
        HeaderCase{"v2_udp4", V2(0x21, 0x12, Inet4Block()), Status::kDone, "192.0.2.1:51000",
                   "198.51.100.2:443"},
        HeaderCase{"v2_tlvs_skipped", V2(0x21, 0x11, WithTlv(Inet4Block())), Status::kDone,
                   "192.0.2.1:51000", "198.51.100.2:443"},
        HeaderCase{"v2_local", V2(0x20, 0x00, {}), Status::kDone},
        HeaderCase{"v2_local_with_addresses", V2(0x20, 0x11, Inet4Block()), Status::kDone},
        HeaderCase{"v2_unspec", V2(0x21, 0x00, {}), Status::kDone},
        HeaderCase{"v2_unix", V2(0x21, 0x31, std::vector<uint8_t>(216, 0)), Status::kDone},
        HeaderCase{"v2_unix_short", V2(0x21, 0x31, std::vector<uint8_t>(10, 0)), Status::kError, "",
                   "", kV2Len},
        HeaderCase{"v2_version_1", V2(0x11, 0x11, Inet4Block()), Status::kError, "", "", kV2Cmd},
        HeaderCase{"v2_command_2", V2(0x22, 0x11, Inet4Block()), Status::kError, "", "", kV2Cmd},
        HeaderCase{"v2_family_4", V2(0x21, 0x41, Inet4Block()), Status::kError, "", "", kV2Fam},
        HeaderCase{"v2_transport_3", V2(0x21, 0x13, Inet4Block()), Status::kError, "", "", kV2Fam},
        HeaderCase{"v2_inet_unspec_transport", V2(0x21, 0x10, Inet4Block()), Status::kError, "", "",
                   kV2Fam},
        HeaderCase{"v2_tcp4_short_block", V2(0x21, 0x11, {1, 2, 3, 4, 5, 6, 7, 8}), Status::kError,
                   "", "", kV2Len},
        HeaderCase{"v2_tcp6_short_block", V2(0x21, 0x21, std::vector<uint8_t>(20, 0)),
                   Status::kError, "", "", kV2Len},
        HeaderCase{"v2_declared_longer_than_sent", V2(0x21, 0x11, Inet4Block(), 100),
                   Status::kNeedMore},
        HeaderCase{"v2_max_declared_length", V2(0x21, 0x11, Inet4Block(), 0xFFFF),
                   Status::kNeedMore},
        HeaderCase{"v2_partial_signature", Raw(kSig.substr(0, 8)), Status::kNeedMore},
        HeaderCase{"v2_signature_broken", Raw(kSig.substr(0, 5) + "X"), Status::kError, "", "",
                   kNone}),
    [](const auto& info) { return info.param.name; });

// Every prefix of a valid header asks for more, never fails: the header may take several reads.
TEST(ParseHeader, EveryPrefixOfAValidHeaderNeedsMore) {
  for (const auto& h : {Raw("PROXY TCP4 192.0.2.1 198.51.100.2 51000 443\r\n"),
                        V2(0x21, 0x21, WithTlv(Inet6Block()))}) {
    // Starts at the empty prefix and stops one byte short of the whole header. The binary one has
    // 16 + 41 = 57 bytes, so its last prefix lacks only the final TLV byte and must still not
    // count as done.
    for (size_t n = 0; n < h.size(); ++n) {
      EXPECT_EQ(ParseProxyHeader(std::span(h).first(n)).status, Status::kNeedMore) << n;
    }
    EXPECT_EQ(ParseProxyHeader(h).status, Status::kDone);
  }
}

// Junk of every length and byte never crashes the parser.
TEST(ParseHeader, JunkAfterSignatureNeverCrashes) {
  // A fixed seed gives the same inputs on every run, so a failure can be repeated.
  uint32_t seed = 7;
  for (int round = 0; round < 20000; ++round) {
    // A full signature comes first, v1 on odd rounds and v2 on even ones; without it nearly all
    // junk would be refused before reaching ParseV1 or ParseV2.
    std::string s = round % 2 ? "PROXY " : kSig;
    size_t n = (seed = seed * 1103515245 + 12345) % 300;
    // Takes bits 16 to 23 of the generator's state, because the lowest bits of such a generator
    // repeat after very few steps. The unsigned multiplication wraps, which is well defined.
    for (size_t i = 0; i < n; ++i) s.push_back(char((seed = seed * 1103515245 + 12345) >> 16));
    ProxyParse p = ParseProxyHeader(Raw(s));
    if (p.status == Status::kDone) {
      // ReadHeader uses length as an offset into the bytes it holds, so a length beyond the input
      // would break the reads after it.
      EXPECT_LE(p.length, s.size());
    }
  }
}

class ProxyConnTest : public ::testing::Test {
 protected:
  // Listens with the PROXY wrapper, lets `client` write, and returns what the accepted
  // connection reports: its client address and its first `n` bytes (or the read's error).
  struct Seen {
    std::string client;
    std::string local;
    std::string data;
    // Starts as true so that a run which never reaches the check fails the test expecting false.
    bool client_known_at_once = true;  // before the header is read
  };
  Seen Serve(std::string_view bytes, size_t n, bool half_close = false) {
    auto setting = std::make_shared<SocketSetting>();
    // Makes DefaultListen hand out connections that expect the header; without it the header would
    // arrive as ordinary data.
    setting->accept_proxy_protocol = true;
    auto l = io_.Run(DefaultListen(Context(), testing::Loopback(), setting));
    EXPECT_TRUE(l.has_value());
    if (!l) return {};
    asio::io_context cio;
    // The client connects and writes before Accept is called. The kernel completes the handshake
    // and keeps the bytes until the coroutine below takes the connection.
    auto client = testing::Connect(cio, (*l)->Addr().port.Value());
    testing::Send(client, bytes);
    // Ends the client's stream so that a header cut short fails the read; otherwise ReadHeader
    // would go on waiting for the rest.
    if (half_close) client.shutdown(asio::ip::tcp::socket::shutdown_send);
    Seen seen = io_.Run([&]() -> asio::awaitable<Seen> {
      auto c = co_await (*l)->Accept();
      if (!c) co_return Seen{"<" + c.error().Message() + ">"};
      Seen s;
      // Must come before ClientAddr, which reads the header and would change what is being asked.
      s.client_known_at_once = (*c)->KnownClientAddr().has_value();
      s.client = (co_await (*c)->ClientAddr()).NetAddr();
      // Asked after ClientAddr, because LocalAddr does not read the header itself and gives the
      // socket's address until that has happened.
      s.local = (*c)->LocalAddr().NetAddr();
      s.data = co_await testing::ReadN(**c, n);
      (*c)->Close();
      co_return s;
    });
    // Kept for the tests in which the header names no client or is bad, where the reported address
    // must be this socket's own.
    peer_port_ = client.local_endpoint().port();
    (*l)->Close();
    return seen;
  }

  testutil::IoThread io_;
  uint16_t peer_port_ = 0;
};

// Header and data leave in one send, so "hello" can arrive in the same read as the header and must
// then come out of the held bytes.
TEST_F(ProxyConnTest, HeaderGivesTheClientAndLeavesTheData) {
  Seen s = Serve("PROXY TCP4 192.0.2.1 198.51.100.2 51000 443\r\nhello", 5);
  // The socket's peer is not the client: whoever asks has to wait for the header.
  EXPECT_FALSE(s.client_known_at_once);
  EXPECT_EQ(s.client, "192.0.2.1:51000");
  EXPECT_EQ(s.local, "198.51.100.2:443");
  EXPECT_EQ(s.data, "hello");
}

TEST_F(ProxyConnTest, V2HeaderWithDataBehindIt) {
  auto h = V2(0x21, 0x11, WithTlv(Inet4Block()));
  // Built with an explicit size because the header contains NUL bytes.
  std::string bytes(reinterpret_cast<const char*>(h.data()), h.size());
  Seen s = Serve(bytes + "payload", 7);
  EXPECT_EQ(s.client, "192.0.2.1:51000");
  // The header is 33 bytes long with its TLV. Were it taken to end after the addresses, at 28, the
  // five TLV bytes would come out ahead of "payload".
  EXPECT_EQ(s.data, "payload");
}

TEST_F(ProxyConnTest, LocalHeaderKeepsTheSocketsAddresses) {
  Seen s = Serve("PROXY UNKNOWN\r\nx", 1);
  // UNKNOWN still counts as a valid header: its 15 bytes are removed, "x" is delivered, and only
  // the addresses fall back to the socket's.
  EXPECT_EQ(s.client, "127.0.0.1:" + std::to_string(peer_port_));
  EXPECT_EQ(s.data, "x");
}

TEST_F(ProxyConnTest, MissingHeaderFailsTheFirstRead) {
  Seen s = Serve("GET / HTTP/1.1\r\n\r\n", 3);
  // ClientAddr runs first, meets the bad header and answers with the socket's peer. The read after
  // it must still report the failure, which shows that the stored result is used again.
  EXPECT_EQ(s.client, "127.0.0.1:" + std::to_string(peer_port_));
  EXPECT_EQ(s.data, "<proxy protocol header missing>");
}

TEST_F(ProxyConnTest, StreamEndingInsideTheHeaderFails) {
  Seen s = Serve("PROXY TCP4 192.0.2.1", 1, /*half_close=*/true);
  // Only the start is compared, since the rest is the text of the underlying read error.
  EXPECT_EQ(s.data.rfind("<failed to read proxy protocol header: ", 0), 0u) << s.data;
}

// haproxy in front of the listener, announcing each client with send-proxy or send-proxy-v2.
class HaproxyTest : public ::testing::TestWithParam<std::string> {
 protected:
  void TearDown() override {
    // pid_ stays -1 when the test was skipped or stopped before the spawn, and kill with -1 would
    // signal every process this user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      // Waits for the process to end, so that no zombie remains and haproxy is gone before its
      // directory is deleted.
      int st;
      ::waitpid(pid_, &st, 0);
    }
    std::filesystem::remove_all(dir_);
  }

  pid_t pid_ = -1;
  std::filesystem::path dir_;
};

TEST_P(HaproxyTest, ListenerSeesTheClientBehindHaproxy) {
  const char* candidates[] = {"/usr/sbin/haproxy", "/usr/bin/haproxy"};
  std::string bin;
  for (const char* c : candidates) {
    // There is no break, so the later path wins when both exist.
    if (::access(c, X_OK) == 0) bin = c;
  }
  if (bin.empty()) GTEST_SKIP() << "haproxy is not installed (apt-get install haproxy)";

  auto setting = std::make_shared<SocketSetting>();
  setting->accept_proxy_protocol = true;
  testutil::IoThread io;
  auto l = io.Run(DefaultListen(Context(), testing::Loopback(), setting));
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  const uint16_t backend = (*l)->Addr().port.Value();
  const uint16_t front = testutil::FreePort();

  // A writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/inbound-haproxy-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  dir_ = tmpl;
  const auto cfg = dir_ / "haproxy.cfg";
  // The stream is a temporary, closed and flushed at the end of this statement, so the file is
  // complete before haproxy starts. The test parameter ends the server line and selects which
  // header version haproxy sends.
  std::ofstream(cfg) << "global\n  maxconn 64\n"
                     << "defaults\n  mode tcp\n  timeout connect 5s\n  timeout client 30s\n"
                     << "  timeout server 30s\n"
                     << "frontend fe\n  bind 127.0.0.1:" << front << "\n  default_backend be\n"
                     << "backend be\n  server s1 127.0.0.1:" << backend << " " << GetParam()
                     << "\n";
  std::string cfg_s = cfg.string();
  // "-db" keeps haproxy in the foreground, so pid_ is the process that TearDown has to stop. The
  // entries point into bin and cfg_s, which must stay alive and unchanged until the spawn.
  std::vector<char*> argv = {bin.data(), const_cast<char*>("-db"), const_cast<char*>("-f"),
                             cfg_s.data(), nullptr};
  ASSERT_EQ(::posix_spawn(&pid_, bin.c_str(), nullptr, nullptr, argv.data(), environ), 0);

  asio::io_context cio;
  asio::ip::tcp::socket client(cio);
  // haproxy needs a moment to open its port, so the connection is tried repeatedly. Each try
  // closes the socket first and starts from a fresh one, since a socket whose connect failed is
  // not reliably usable again.
  ASSERT_TRUE(testutil::Eventually([&] {
    boost::system::error_code ec;
    client.close(ec);
    client.connect({asio::ip::make_address("127.0.0.1"), front}, ec);
    return !ec;
  })) << "haproxy did not open its port";
  testing::Send(client, "ping");

  auto seen = io.Run([&]() -> asio::awaitable<std::vector<std::string>> {
    auto c = co_await (*l)->Accept();
    if (!c) co_return std::vector<std::string>{c.error().Message()};
    std::string client_addr = (co_await (*c)->ClientAddr()).NetAddr();
    std::string local = (*c)->LocalAddr().NetAddr();
    std::string data = co_await testing::ReadN(**c, 4);
    (*c)->Close();
    co_return std::vector<std::string>{client_addr, local, data};
  });
  // A failed accept returns a single element holding the error message, which this check prints
  // before the later indexes are used.
  ASSERT_EQ(seen.size(), 3u) << seen[0];
  // The socket's real peer is haproxy on another port, so matching the client's own port proves
  // that the address came from the header.
  EXPECT_EQ(seen[0], "127.0.0.1:" + std::to_string(client.local_endpoint().port()));
  // The destination announced is the front port the client connected to, not the backend port on
  // which the listener accepted.
  EXPECT_EQ(seen[1], "127.0.0.1:" + std::to_string(front));
  EXPECT_EQ(seen[2], "ping");
  (*l)->Close();
}

INSTANTIATE_TEST_SUITE_P(Versions, HaproxyTest, ::testing::Values("send-proxy", "send-proxy-v2"),
                         [](const auto& info) {
                           // Test names may not contain hyphens, so the parameter values cannot be
                           // used as they are.
                           return info.param == "send-proxy" ? std::string("v1")
                                                             : std::string("v2");
                         });

}  // namespace
}  // namespace quarl::transport
