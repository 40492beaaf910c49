#include "proxy/socks/protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/buf/reader.h"
#include "common/testutil/buffers.h"
#include "common/testutil/testutil.h"
#include "proxy/socks/server.h"

namespace quarl::socks {
namespace {

namespace asio = boost::asio;

constexpr auto H = testutil::TextOfHex;

std::string Hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{:02X}", c);
  }
  return out;
}

// The peer's side of a handshake: what it sent, read as a stream, and what it was sent, one entry
// per write call.
class ScriptedPeer : public buf::ByteReader, public buf::ByteWriter {
 public:
  explicit ScriptedPeer(std::string input) : in_(testutil::FromText(input)) {}
  asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override { return in_.Read(dst); }
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> src) override {
    writes.emplace_back(reinterpret_cast<const char*>(src.data()), src.size());
    co_return src.size();
  }
  std::string Written() const {
    std::string all;
    for (const auto& w : writes) all += w;
    return all;
  }
  int32_t Unread() { return in_.Mb().Len(); }
  std::vector<std::string> writes;

 private:
  buf::MultiBufferContainer in_;
};

class TestUser final : public i::User {
 public:
  TestUser(std::string uid, std::string secret)
      : uid_(std::move(uid)), secret_(std::move(secret)) {}
  std::string Uid() const override { return uid_; }
  std::string Secret() const override { return secret_; }
  std::shared_ptr<std::atomic<uint64_t>> Counter() const override { return counter_; }

 private:
  std::string uid_, secret_;
  std::shared_ptr<std::atomic<uint64_t>> counter_ = std::make_shared<std::atomic<uint64_t>>(0);
};

enum class Kind { kNoAuth, kPassword, kUdp, kUdpWithAddress };

std::unique_ptr<Server> MakeServer(Kind kind) {
  ServerOptions o;
  o.auth_type = kind == Kind::kPassword ? AuthType::PASSWORD : AuthType::NO_AUTH;
  o.udp_enabled = kind == Kind::kUdp || kind == Kind::kUdpWithAddress;
  if (kind == Kind::kUdpWithAddress) o.address = net::ParseAddress("relay.example");
  auto s = std::make_unique<Server>(o, nullptr, nullptr);
  s->AddUser(std::make_shared<TestUser>("alice", "s3cret"));
  return s;
}

const std::string kIPv4Req = H("01 01 02 03 04 00 50");           // 1.2.3.4:80
const std::string kOkReply = H("05 00 00 01 0A 00 00 01 04 38");  // 10.0.0.1:1080
const std::string kNotSupported = H("05 07 00 01 00 00 00 00 00 00");
const std::string kS4Granted = H("00 5A 00 00 00 00 00 00");
const std::string kS4Rejected = H("00 5B 00 00 00 00 00 00");

std::string Domain(std::string_view d, std::string port_hex = "01 BB") {
  return H("03") + char(d.size()) + std::string(d) + H(port_hex);
}

// What the server handshake writes and returns for each input.
struct HandshakeCase {
  const char* name;
  Kind kind;
  std::string local;  // the connection's local address
  std::string input;
  std::string want_written;
  std::string want_err;     // empty: accepted
  std::string want_target;  // "address:port"
  int want_version = 5;
  protocol::RequestCommand want_cmd = protocol::RequestCommand::TCP;
  std::string want_user;
};

std::vector<HandshakeCase> HandshakeCases() {
  const std::string auth_ok = H("05 01 02 01 05") + "alice" + H("06") + "s3cret";
  return {
      // SOCKS 5 method selection and authentication
      {"connect ipv4", Kind::kNoAuth, "10.0.0.1", H("05 01 00 05 01 00") + kIPv4Req,
       H("05 00") + kOkReply, "", "1.2.3.4:80"},
      {"offers none and password to open server", Kind::kNoAuth, "10.0.0.1",
       H("05 02 00 02 05 01 00") + kIPv4Req, H("05 00") + kOkReply, "", "1.2.3.4:80"},
      {"password accepted", Kind::kPassword, "10.0.0.1",
       H("05 02 00 02 01 05") + "alice" + H("06") + "s3cret" + H("05 01 00") + kIPv4Req,
       H("05 02 01 00") + kOkReply, "", "1.2.3.4:80", 5, protocol::RequestCommand::TCP, "alice"},
      {"only no-auth offered to password server", Kind::kPassword, "10.0.0.1",
       H("05 01 00 05 01 00") + kIPv4Req, H("05 FF"), "no matching auth method"},
      {"wrong password", Kind::kPassword, "10.0.0.1",
       H("05 01 02 01 05") + "alice" + H("05") + "wrong", H("05 02 01 FF"),
       "invalid username or password"},
      {"unknown user", Kind::kPassword, "10.0.0.1",
       H("05 01 02 01 03") + "bob" + H("06") + "s3cret", H("05 02 01 FF"),
       "invalid username or password"},
      {"password one byte short", Kind::kPassword, "10.0.0.1",
       H("05 01 02 01 05") + "alice" + H("06") + "s3cre", H("05 02"),
       "failed to read username and password for authentication\nunexpected EOF"},
      {"methods cut short", Kind::kNoAuth, "10.0.0.1", H("05 03 00"), "",
       "failed to read auth methods\nunexpected EOF"},
      {"no methods at all", Kind::kNoAuth, "10.0.0.1", H("05 00"), H("05 FF"),
       "no matching auth method"},
      // SOCKS 5 commands
      {"tor resolve served as connect", Kind::kNoAuth, "10.0.0.1",
       H("05 01 00 05 F0 00") + kIPv4Req, H("05 00") + kOkReply, "", "1.2.3.4:80"},
      {"F1 served as connect", Kind::kNoAuth, "10.0.0.1", H("05 01 00 05 F1 00") + kIPv4Req,
       H("05 00") + kOkReply, "", "1.2.3.4:80"},
      {"bind", Kind::kNoAuth, "10.0.0.1", H("05 01 00 05 02 00") + kIPv4Req,
       H("05 00") + kNotSupported, "TCP bind is not supported."},
      {"udp when disabled", Kind::kNoAuth, "10.0.0.1", H("05 01 00 05 03 00") + kIPv4Req,
       H("05 00") + kNotSupported, "UDP is not enabled."},
      {"unknown command", Kind::kNoAuth, "10.0.0.1", H("05 01 00 05 09 00") + kIPv4Req,
       H("05 00") + kNotSupported, "unknown command 9"},
      {"request cut short", Kind::kNoAuth, "10.0.0.1", H("05 01 00 05 01"), H("05 00"),
       "failed to read request\nunexpected EOF"},
      // SOCKS 5 addresses
      {"domain", Kind::kNoAuth, "10.0.0.1", H("05 01 00 05 01 00") + Domain("example.com"),
       H("05 00") + kOkReply, "", "example.com:443"},
      {"domain that is an ipv4 literal", Kind::kNoAuth, "10.0.0.1",
       H("05 01 00 05 01 00") + Domain("1.2.3.4"), H("05 00") + kOkReply, "", "1.2.3.4:443"},
      {"domain that is an ipv6 literal", Kind::kNoAuth, "10.0.0.1",
       H("05 01 00 05 01 00") + Domain("[::1]"), H("05 00") + kOkReply, "", "[::1]:443"},
      {"ipv6 literal with a zone", Kind::kNoAuth, "10.0.0.1",
       H("05 01 00 05 01 00") + Domain("[fe80::1%lo]"), H("05 00"),
       "failed to read address\ninvalid domain name: [fe80::1%lo]"},
      {"domain with a space", Kind::kNoAuth, "10.0.0.1", H("05 01 00 05 01 00") + Domain("a b"),
       H("05 00"), "failed to read address\ninvalid domain name: a b"},
      {"domain with a zero byte", Kind::kNoAuth, "10.0.0.1",
       H("05 01 00 05 01 00") + Domain(std::string("a\0b", 3)), H("05 00"),
       std::string("failed to read address\ninvalid domain name: a") + '\0' + "b"},
      {"domain longer than what follows", Kind::kNoAuth, "10.0.0.1",
       H("05 01 00 05 01 00 03 FF") + "short", H("05 00"),
       "failed to read address\nunexpected EOF"},
      {"ipv6", Kind::kNoAuth, "10.0.0.1",
       H("05 01 00 05 01 00 04 20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01 00 35"),
       H("05 00") + kOkReply, "", "[2001:db8::1]:53"},
      {"unknown address type", Kind::kNoAuth, "10.0.0.1", H("05 01 00 05 01 00 05 01 02"),
       H("05 00"), "failed to read address\nunknown address type: 101"},
      {"no address", Kind::kNoAuth, "10.0.0.1", H("05 01 00 05 01 00"), H("05 00"),
       "failed to read address\nEOF"},
      // UDP ASSOCIATE replies
      {"udp on loopback replies the client address", Kind::kUdp, "127.0.0.1",
       H("05 01 00 05 03 00") + kIPv4Req, H("05 00") + H("05 00 00 01 C0 A8 01 63 04 38"), "",
       "1.2.3.4:80", 5, protocol::RequestCommand::UDP},
      {"udp on a lan address replies that address", Kind::kUdp, "192.168.1.5",
       H("05 01 00 05 03 00") + kIPv4Req, H("05 00") + H("05 00 00 01 C0 A8 01 05 04 38"), "",
       "1.2.3.4:80", 5, protocol::RequestCommand::UDP},
      {"udp with a configured address", Kind::kUdpWithAddress, "127.0.0.1",
       H("05 01 00 05 03 00") + kIPv4Req,
       H("05 00") + H("05 00 00 03 0D") + "relay.example" + H("04 38"), "", "1.2.3.4:80", 5,
       protocol::RequestCommand::UDP},
      // SOCKS 4 and 4a
      {"socks4 connect", Kind::kNoAuth, "10.0.0.1", H("04 01 00 50 01 02 03 04") + "u" + H("00"),
       kS4Granted, "", "1.2.3.4:80", 4},
      {"socks4a domain", Kind::kNoAuth, "10.0.0.1",
       H("04 01 00 50 00 00 00 01") + "u" + H("00") + "example.com" + H("00"), kS4Granted, "",
       "example.com:80", 4},
      {"socks4a with 0.255.0.9", Kind::kNoAuth, "10.0.0.1",
       H("04 01 01 BB 00 FF 00 09 00") + "host" + H("00"), kS4Granted, "", "host:443", 4},
      {"socks4a domain taken as it is", Kind::kNoAuth, "10.0.0.1",
       H("04 01 00 50 00 00 00 01 00") + "a b" + H("00"), kS4Granted, "", "a b:80", 4},
      {"socks4 bind", Kind::kNoAuth, "10.0.0.1", H("04 02 00 50 01 02 03 04 00"), kS4Rejected,
       "unsupported command: 2"},
      {"socks4 with password required", Kind::kPassword, "10.0.0.1",
       H("04 01 00 50 01 02 03 04 00"), kS4Rejected,
       "socks 4 is not allowed when auth is required."},
      {"socks4 header cut short", Kind::kNoAuth, "10.0.0.1", H("04 01 00 50 01"), "",
       "insufficient header\nunexpected EOF"},
      {"socks4 user id without end", Kind::kNoAuth, "10.0.0.1", H("04 01 00 50 01 02 03 04") + "us",
       "", "EOF"},
      {"socks4 user id too long", Kind::kNoAuth, "10.0.0.1",
       H("04 01 00 50 01 02 03 04") + std::string(8192, 'u') + H("00"), "", "buffer overrun"},
      {"socks4 user id of 8191 bytes", Kind::kNoAuth, "10.0.0.1",
       H("04 01 00 50 01 02 03 04") + std::string(8191, 'u') + H("00"), kS4Granted, "",
       "1.2.3.4:80", 4},
      {"socks4a domain without end", Kind::kNoAuth, "10.0.0.1",
       H("04 01 00 50 00 00 00 01 00") + "exa", "", "failed to read domain for socks 4a\nEOF"},
      // first bytes
      {"nothing", Kind::kNoAuth, "10.0.0.1", "", "", "insufficient header\nEOF"},
      {"one byte", Kind::kNoAuth, "10.0.0.1", H("05"), "", "insufficient header\nunexpected EOF"},
      {"http request", Kind::kNoAuth, "10.0.0.1", "GET / HTTP/1.1\r\n", "",
       "unknown Socks version: 71"},
  };
}

// The request a handshake case asks for.
template <class Request>
void ExpectRequest(const Request& req, const HandshakeCase& c) {
  EXPECT_EQ(req.version, c.want_version);
  EXPECT_EQ(req.command, c.want_cmd);
  EXPECT_EQ(req.address.String() + ":" + req.port.String(), c.want_target);
  EXPECT_EQ(req.user ? req.user->Uid() : "", c.want_user);
}

TEST(ServerHandshakeTest, Table) {
  using Case = HandshakeCase;
  const std::vector<Case> cases = HandshakeCases();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = MakeServer(c.kind);
    ScriptedPeer peer(c.input);
    ServerSession session(*server, net::ParseAddress(c.local), net::Port(1080),
                          net::TCPDestination(net::ParseAddress("192.168.1.99"), 5555));
    auto req = testutil::RunCo(session.Handshake(peer, peer));
    EXPECT_EQ(Hex(peer.Written()), Hex(c.want_written));
    if (!c.want_err.empty()) {
      ASSERT_FALSE(req);
      EXPECT_EQ(req.error().Message(), c.want_err);
      continue;
    }
    ASSERT_TRUE(req) << req.error().Message();
    ExpectRequest(*req, c);
    EXPECT_EQ(peer.Unread(), 0);
  }
}

// Gives at most `step` bytes per read, as a client whose bytes arrive a few at a time.
class DribblingPeer final : public buf::ByteReader {
 public:
  DribblingPeer(std::string input, size_t step) : in_(testutil::FromText(input)), step_(step) {}
  asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override {
    ++reads;
    return in_.Read(dst.first(std::min(dst.size(), step_)));
  }
  int32_t Unread() { return in_.Mb().Len(); }
  int reads = 0;

 private:
  buf::MultiBufferContainer in_;
  size_t step_;
};

// Read ahead or not, whole or a byte at a time, and with what the client sends after its request
// already there: the handshake writes and returns the same, keeps every byte it read for a server
// after it, and hands on what it read past the request.
TEST(ServerHandshakeTest, ReadAheadAgreesWithReadingStepByStep) {
  const std::string after = "GET / HTTP/1.1\r\n";
  struct Delivery {
    const char* name;
    HandshakeBytes::ReadAhead ahead;
    size_t step;
    bool with_after;
  };
  const Delivery deliveries[] = {
      {"ahead, all at once", HandshakeBytes::ReadAhead::kAsMuchAsThereIs, 1 << 20, false},
      {"ahead, all at once with data after", HandshakeBytes::ReadAhead::kAsMuchAsThereIs, 1 << 20,
       true},
      {"ahead, a byte at a time", HandshakeBytes::ReadAhead::kAsMuchAsThereIs, 1, true},
      {"ahead, three bytes at a time", HandshakeBytes::ReadAhead::kAsMuchAsThereIs, 3, true},
      {"no read ahead, with data after", HandshakeBytes::ReadAhead::kNone, 1 << 20, true},
  };
  for (const HandshakeCase& c : HandshakeCases()) {
    for (const Delivery& d : deliveries) {
      SCOPED_TRACE(std::string(c.name) + " / " + d.name);
      // Bytes after a handshake that fails part-way would only be more of the same message.
      const bool with_after = d.with_after && c.want_err.empty();
      const std::string input = c.input + (with_after ? after : "");
      auto server = MakeServer(c.kind);
      DribblingPeer peer(input, d.step);
      ScriptedPeer writer("");
      HandshakeBytes in(peer, d.ahead);
      ServerSession session(*server, net::ParseAddress(c.local), net::Port(1080),
                            net::TCPDestination(net::ParseAddress("192.168.1.99"), 5555));
      auto req = testutil::RunCo(session.Handshake(in, writer));
      EXPECT_EQ(Hex(writer.Written()), Hex(c.want_written));
      const size_t read = input.size() - size_t(peer.Unread());
      if (!c.want_err.empty()) {
        ASSERT_FALSE(req);
        EXPECT_EQ(req.error().Message(), c.want_err);
        EXPECT_EQ(Hex(testutil::Text(in.TakeRecord())), Hex(input.substr(0, read)));
        continue;
      }
      ASSERT_TRUE(req) << req.error().Message();
      ExpectRequest(*req, c);
      if (d.ahead == HandshakeBytes::ReadAhead::kNone) {
        EXPECT_EQ(read, c.input.size());
      }
      // What the handshake read past the request, then what is still in the stream: the rest.
      EXPECT_EQ(testutil::Text(in.TakeRest()) + input.substr(read), with_after ? after : "");
    }
  }
}

// Takes at most one byte per write, as a socket whose buffer is nearly full.
class TricklingWriter final : public buf::ByteWriter {
 public:
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> src) override {
    if (src.empty()) co_return size_t(0);
    written.push_back(static_cast<char>(src[0]));
    co_return size_t(1);
  }
  std::string written;
};

// A reply that one write does not take whole is written on to its end.
TEST(ServerHandshakeTest, ShortWritesStillSendWholeReplies) {
  for (const HandshakeCase& c : HandshakeCases()) {
    SCOPED_TRACE(c.name);
    auto server = MakeServer(c.kind);
    DribblingPeer peer(c.input, 1 << 20);
    TricklingWriter writer;
    HandshakeBytes in(peer, HandshakeBytes::ReadAhead::kAsMuchAsThereIs);
    ServerSession session(*server, net::ParseAddress(c.local), net::Port(1080),
                          net::TCPDestination(net::ParseAddress("192.168.1.99"), 5555));
    auto req = testutil::RunCo(session.Handshake(in, writer));
    EXPECT_EQ(Hex(writer.written), Hex(c.want_written));
    EXPECT_EQ(req.has_value(), c.want_err.empty());
  }
}

// A client that sends its greeting and its request at once is answered from one read.
TEST(ServerHandshakeTest, ReadAheadTakesTheRequestWithTheGreeting) {
  auto server = MakeServer(Kind::kNoAuth);
  DribblingPeer peer(H("05 01 00 05 01 00") + kIPv4Req + "hello", 1 << 20);
  ScriptedPeer writer("");
  HandshakeBytes in(peer, HandshakeBytes::ReadAhead::kAsMuchAsThereIs);
  ServerSession session(*server, net::ParseAddress("10.0.0.1"), net::Port(1080), {});
  auto req = testutil::RunCo(session.Handshake(in, writer));
  ASSERT_TRUE(req) << req.error().Message();
  EXPECT_EQ(peer.reads, 1);
  EXPECT_EQ(writer.writes.size(), 2u);
  EXPECT_EQ(testutil::Text(in.TakeRest()), "hello");
}

TEST(ServerHandshakeTest, Socks4RefusedBeforeReadingTheRest) {
  auto server = MakeServer(Kind::kPassword);
  ScriptedPeer peer(H("04 01 00 50 01 02 03 04 00"));
  ServerSession session(*server, net::ParseAddress("127.0.0.1"), 1080, {});
  auto req = testutil::RunCo(session.Handshake(peer, peer));
  ASSERT_FALSE(req);
  ASSERT_EQ(peer.writes.size(), 1u);
  EXPECT_EQ(Hex(peer.writes[0]), "00 5B 00 00 00 00 00 00");
  EXPECT_EQ(peer.Unread(), 7);
}

// The association must exist before the client reads the reply, or its first datagram races it.
TEST(ServerHandshakeTest, UdpAssociationIsOpenWhenTheReplyIsWritten) {
  struct Case {
    const char* name;
    std::string input;
    bool want_association;
  };
  const Case cases[] = {
      {"udp associate", H("05 01 00 05 03 00") + kIPv4Req, true},
      {"connect", H("05 01 00 05 01 00") + kIPv4Req, false},
      {"udp associate without an address", H("05 01 00 05 03 00"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = MakeServer(Kind::kUdp);
    ScriptedPeer peer(c.input);
    ServerSession session(*server, net::ParseAddress("127.0.0.1"), 1080,
                          net::UDPDestination(net::ParseAddress("127.0.0.1"), 40000));
    testutil::RunCo(session.Handshake(peer, peer));
    auto association = session.TakeAssociation();
    EXPECT_EQ(association != nullptr, c.want_association);
  }
}

TEST(ReadUsernamePasswordTest, EmptyValuesAreAllowed) {
  ScriptedPeer peer(H("01 00 00"));
  auto r = testutil::RunCo(ReadUsernamePassword(peer));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, "");
  EXPECT_EQ(r->second, "");
}

// ---- client handshake ----

TEST(ClientHandshakeTest, Table) {
  struct Case {
    const char* name;
    bool account;
    bool delay;
    bool udp;
    std::string server_says;
    std::vector<std::string> want_writes;
    std::string want_err;
    std::string want_relay;  // UDP only
  };
  const std::string creds = H("01 01") + "u" + H("01") + "p";
  const std::string req = H("05 01 00") + Domain("example.com", "00 50");
  const std::string udp_req = H("05 03 00") + Domain("example.com", "00 50");
  const std::string ok = H("05 00 00 01 7F 00 00 01 30 39");
  const Case cases[] = {
      {"no account", false, false, false, H("05 00") + ok, {H("05 01 00"), req}, ""},
      {"credentials with the method selection",
       true,
       false,
       false,
       H("05 02 01 00") + ok,
       {H("05 01 02") + creds, req},
       ""},
      {"credentials after the method reply",
       true,
       true,
       false,
       H("05 02 01 00") + ok,
       {H("05 01 02"), creds, req},
       ""},
      {"udp gives the relay",
       false,
       false,
       true,
       H("05 00") + ok,
       {H("05 01 00"), udp_req},
       "",
       "127.0.0.1:12345"},
      {"wrong server version",
       false,
       false,
       false,
       H("04 00"),
       {H("05 01 00")},
       "unexpected server version: 4"},
      {"method not accepted",
       true,
       false,
       false,
       H("05 FF"),
       {H("05 01 02") + creds},
       "auth method not supported."},
      {"account rejected",
       true,
       true,
       false,
       H("05 02 01 01"),
       {H("05 01 02"), creds},
       "server rejects account: 1"},
      {"request rejected",
       false,
       false,
       false,
       H("05 00 05 05 00 01 00 00 00 00 00 00"),
       {H("05 01 00"), req},
       "server rejects request: 5"},
      {"reply cut short",
       false,
       false,
       false,
       H("05 00 05 00 00 01 7F"),
       {H("05 01 00"), req},
       "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    protocol::RequestHeader r;
    r.version = 5;
    r.command = c.udp ? protocol::RequestCommand::UDP : protocol::RequestCommand::TCP;
    r.address = net::ParseAddress("example.com");
    r.port = 80;
    if (c.account) r.account = std::make_shared<User>("u", "p");
    ScriptedPeer peer(c.server_says);
    auto got = testutil::RunCo(ClientHandshake(r, peer, peer, c.delay));
    std::vector<std::string> writes;
    for (const auto& w : peer.writes) writes.push_back(Hex(w));
    std::vector<std::string> want;
    for (const auto& w : c.want_writes) want.push_back(Hex(w));
    EXPECT_EQ(writes, want);
    if (!c.want_err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.want_err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->has_value(), c.udp);
    if (c.udp) {
      EXPECT_EQ((*got)->NetAddr(), c.want_relay);
    }
  }
}

TEST(ClientHandshakeTest, CredentialsLongerThanOneLengthByteAreRefused) {
  protocol::RequestHeader r;
  r.address = net::ParseAddress("example.com");
  r.account = std::make_shared<User>(std::string(256, 'u'), "p");
  ScriptedPeer peer(H("05 02 01 00"));
  auto got = testutil::RunCo(ClientHandshake(r, peer, peer, false));
  ASSERT_FALSE(got);
  EXPECT_TRUE(peer.writes.empty());
}

// ---- UDP header ----

TEST(UDPPacketTest, Decode) {
  struct Case {
    const char* name;
    std::string datagram;
    std::string want_err;
    std::string want_target;
    std::string want_payload;
  };
  const Case cases[] = {
      {"ipv4", H("00 00 00 01 01 02 03 04 00 35") + "hello", "", "1.2.3.4:53", "hello"},
      {"reserved bytes not checked", H("FF FF 00 01 01 02 03 04 00 35") + "x", "", "1.2.3.4:53",
       "x"},
      {"domain", H("00 00 00") + Domain("example.com") + "q", "", "example.com:443", "q"},
      {"ipv6 empty payload", H("00 00 00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 35"),
       "", "[::1]:53", ""},
      {"four bytes", H("00 00 00 01"), "insufficient length of packet."},
      {"fragment", H("00 00 01 01 01 02 03 04 00 35") + "x", "discarding fragmented payload."},
      {"address cut short", H("00 00 00 01 01 02"), "failed to read UDP header\nunexpected EOF"},
      {"domain length past the end", H("00 00 00 03 40 61 62"),
       "failed to read UDP header\nunexpected EOF"},
      {"unknown address type", H("00 00 00 07 00"),
       "failed to read UDP header\nunknown address type: 111"},
      {"bad domain", H("00 00 00") + Domain("a/b") + "x",
       "failed to read UDP header\ninvalid domain name: a/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    buf::Buffer b = testutil::BufferOf(c.datagram);
    auto req = DecodeUDPPacket(b);
    if (!c.want_err.empty()) {
      ASSERT_FALSE(req);
      EXPECT_EQ(req.error().Message(), c.want_err);
      continue;
    }
    ASSERT_TRUE(req) << req.error().Message();
    EXPECT_EQ(req->command, protocol::RequestCommand::UDP);
    EXPECT_EQ(req->Destination().NetAddr(), c.want_target);
    EXPECT_EQ(testutil::Text(b), c.want_payload);
  }
}

TEST(UDPPacketTest, EncodeRoundTrips) {
  const char* targets[] = {"1.2.3.4:53", "[2001:db8::7]:443", "example.com:80"};
  for (const char* t : targets) {
    SCOPED_TRACE(t);
    auto dst = net::ParseDestination(t);
    ASSERT_TRUE(dst);
    auto b = EncodeUDPPacketFromAddress(*dst, testutil::BytesOf("payload"));
    ASSERT_TRUE(b);
    auto req = DecodeUDPPacket(*b);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->Destination().NetAddr(), t);
    EXPECT_EQ(testutil::Text(*b), "payload");
  }
}

TEST(UDPPacketTest, EncodeRefusals) {
  auto long_domain = net::UDPDestination(net::Address::Domain(std::string(256, 'a')), 1);
  auto r = EncodeUDPPacketFromAddress(long_domain, testutil::BytesOf("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Super long domain is not supported: " + std::string(256, 'a'));
  std::string big(65536, 'x');
  auto r2 = EncodeUDPPacketFromAddress(*net::ParseDestination("1.2.3.4:5"), testutil::BytesOf(big));
  EXPECT_FALSE(r2);
}

TEST(UDPPacketTest, LargePayloadsAreEncodedWhole) {
  // Beyond one pooled buffer a datagram is still one datagram: never cut, never refused.
  for (size_t size : {size_t(1), size_t(8122), size_t(8123), size_t(60000), size_t(65535)}) {
    SCOPED_TRACE(size);
    std::string payload(size, 'p');
    payload.back() = 'z';
    for (const char* from : {"udp:1.2.3.4:5", "udp:[2001:db8::1]:53", "udp:name.test:80"}) {
      auto r = EncodeUDPPacketFromAddress(*net::ParseDestination(from), testutil::BytesOf(payload));
      ASSERT_TRUE(r) << r.error().Message();
      auto header = DecodeUDPPacket(*r);
      ASSERT_TRUE(header) << header.error().Message();
      EXPECT_EQ(net::UDPDestination(header->address, header->port).NetAddr(),
                net::ParseDestination(from)->NetAddr());
      EXPECT_EQ(testutil::Text(*r), payload);
    }
  }
}

}  // namespace
}  // namespace quarl::socks
