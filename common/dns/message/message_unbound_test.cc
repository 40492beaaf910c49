// The codec against an independent DNS server: queries packed here go to an unbound started on a
// loopback port, and its replies (compressed, with EDNS, truncated over UDP) are decoded here.
// Where kdig is installed, its text of the same answers is compared with ours.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

#include "common/dns/message/message.h"
#include "common/testutil/ports.h"
#include "common/testutil/unbound.h"

namespace quarl::dnsmsg {
namespace {

constexpr const char* kKdig = "/usr/bin/kdig";
constexpr int kManyAddresses = 40;

sockaddr_in ServerAddr(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

// One UDP exchange; empty when no answer came within the socket's time-out (a lost datagram or a
// server not up yet; the answer itself is an event from another process, not a timer of ours).
std::vector<uint8_t> ExchangeUDP(uint16_t port, const std::vector<uint8_t>& query) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  timeval tv{0, 300000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in sa = ServerAddr(port);
  sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  // Large enough for the largest UDP payload, so recv never cuts a reply: a truncated flag seen
  // later was set by the server.
  std::vector<uint8_t> buf(65535);
  ssize_t n = recv(fd, buf.data(), buf.size(), 0);
  close(fd);
  // recv gives -1 on time-out or error, which becomes the empty vector that callers read as "try
  // again".
  buf.resize(n > 0 ? size_t(n) : 0);
  return buf;
}

// One exchange over TCP, where a two-byte length goes before each message. Returns the reply
// without that prefix, or empty when connecting fails or the stream ends, errors or stays silent
// for two seconds before the whole message is in.
std::vector<uint8_t> ExchangeTCP(uint16_t port, const std::vector<uint8_t>& query) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in sa = ServerAddr(port);
  std::vector<uint8_t> out;
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return out;
  }
  // The length goes high byte first: a 300-byte query is preceded by 0x01 0x2c.
  std::vector<uint8_t> framed = {uint8_t(query.size() >> 8), uint8_t(query.size())};
  framed.insert(framed.end(), query.begin(), query.end());
  (void)write(fd, framed.data(), framed.size());
  std::vector<uint8_t> got;
  uint8_t buf[4096];
  for (;;) {
    // A read may return any part of the stream, so the target is worked out again each time round.
    // The size test comes first because the prefix can't be indexed until both bytes are there. A
    // prefix of 02 a0 means 672 bytes, so reading stops at 674.
    if (got.size() >= 2 && got.size() >= 2u + ((got[0] << 8) | got[1])) break;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.insert(got.end(), buf, buf + n);
  }
  close(fd);
  if (got.size() < 2) return out;
  size_t len = (got[0] << 8) | got[1];
  // A reply cut short is dropped here, so the decoder is never blamed for a partial read.
  if (got.size() < 2 + len) return out;
  return std::vector<uint8_t>(got.begin() + 2, got.begin() + 2 + long(len));
}

Message Query(uint16_t id, const std::string& name, uint16_t type, bool edns) {
  Message q;
  q.header.id = id;
  q.header.recursion_desired = true;
  q.questions.push_back({name, type, kClassINET});
  if (edns) {
    // With EDNS the query offers a 1232-byte UDP payload and carries a client subnet option, built
    // from a four-byte address and a prefix length of 24.
    q.additionals.push_back(MakeOPT(
        {.udp_size = 1232},
        {ClientSubnet::ForAddress(std::vector<uint8_t>{198, 51, 100, 23}, 24)->ToOption()}));
  }
  return q;
}

// Whitespace runs folded to one space.
std::string Fold(const std::string& s) {
  // Extraction treats tabs and newlines like spaces, so column padding and line ends both vanish:
  // "a.\t300\n" and "a.   300" fold to the same text. The order of the words still counts.
  std::istringstream in(s);
  std::string word, out;
  while (in >> word) out += (out.empty() ? "" : " ") + word;
  return out;
}

// One server process serves the whole suite: it is started once, shared through the static
// members, and stopped after the last test.
class UnboundTest : public ::testing::Test {
 protected:
  // Failures here just return; SetUp then decides for each test whether to skip or fail.
  static void SetUpTestSuite() {
    if (!testutil::UnboundPeer::Installed()) return;
    port_ = testutil::FreePort();
    std::ostringstream lines;
    // The static zone makes names without data a name error that carries the SOA below. Minimal
    // responses keep optional records out of the other sections. The TXT line is in single quotes
    // because its data holds double quotes.
    lines << "  do-ip6: no\n  do-tcp: yes\n  access-control: 127.0.0.0/8 allow\n"
          << "  minimal-responses: yes\n"
          << "  local-zone: \"kivo.test.\" static\n"
          << "  local-data: \"kivo.test. 3600 IN SOA ns.kivo.test. host.kivo.test. 7 3600 900 "
             "86400 300\"\n"
          << "  local-data: \"a.kivo.test. 300 IN A 192.0.2.1\"\n"
          << "  local-data: \"a.kivo.test. 300 IN AAAA 2001:db8::1\"\n"
          << "  local-data: \"www.kivo.test. 60 IN CNAME a.kivo.test.\"\n"
          << "  local-data: \"kivo.test. 300 IN MX 10 mail.kivo.test.\"\n"
          << "  local-data: '_sip._udp.kivo.test. 300 IN SRV 1 2 5060 sip.kivo.test.'\n"
          << "  local-data: 'a.kivo.test. 300 IN TXT \"hello world\" \"x\"'\n"
          << "  local-data: \"svc.kivo.test. 300 IN HTTPS 1 . alpn=h2,h3 port=8443 "
             "ech=AEX+DQBB\"\n";
    // Each address takes 16 bytes with a compressed owner, so 40 take 640. With 12 for the header
    // and 20 for the question that is 672, over the 512 bytes a UDP reply may have without EDNS.
    for (int i = 1; i <= kManyAddresses; ++i) {
      lines << "  local-data: \"many.kivo.test. 300 IN A 10.0.0." << i << "\"\n";
    }
    if (!unbound_.Start("127.0.0.1", port_, lines.str())) return;
    auto probe = Pack(Query(1, "a.kivo.test.", kTypeA, false));
    // Each try waits up to 300 ms for the server's answer.
    for (int i = 0; i < 30 && ExchangeUDP(port_, *probe).empty(); ++i) {
    }
  }

  static void TearDownTestSuite() { unbound_.Stop(); }

  // A missing binary skips the test, but an installed one that isn't running fails it, so a broken
  // set-up can't pass as a skip.
  void SetUp() override {
    if (!testutil::UnboundPeer::Installed()) {
      GTEST_SKIP() << "unbound is not installed at " << testutil::UnboundPeer::kBinary;
    }
    ASSERT_TRUE(unbound_.Running()) << "unbound did not start";
  }

  // Asks over UDP and decodes; fails the test when there is no good answer.
  static Result<Message> Ask(const Message& q) {
    // Failures to encode, to get a reply or to decode all come back as the error, which the
    // callers' ASSERT_TRUE reports.
    auto wire = Pack(q);
    if (!wire) return Err(wire.error());
    std::vector<uint8_t> reply;
    // Up to five sends of the same bytes, each on a new socket, so a silent server costs about 1.5
    // seconds.
    for (int i = 0; i < 5 && reply.empty(); ++i) reply = ExchangeUDP(port_, *wire);
    if (reply.empty()) return Err(errors::New("no answer from unbound"));
    return Unpack(reply);
  }

  static testutil::UnboundPeer unbound_;
  static uint16_t port_;
};

testutil::UnboundPeer UnboundTest::unbound_;
uint16_t UnboundTest::port_ = 0;

TEST_F(UnboundTest, AnswersDecode) {
  struct Case {
    const char* name;
    uint16_t type;
    std::vector<std::string> answers;
  };
  const Case cases[] = {
      {"a.kivo.test.", kTypeA, {"a.kivo.test.\t300\tIN\tA\t192.0.2.1"}},
      {"a.kivo.test.", kTypeAAAA, {"a.kivo.test.\t300\tIN\tAAAA\t2001:db8::1"}},
      {"www.kivo.test.", kTypeCNAME, {"www.kivo.test.\t60\tIN\tCNAME\ta.kivo.test."}},
      {"kivo.test.", kTypeMX, {"kivo.test.\t300\tIN\tMX\t10 mail.kivo.test."}},
      {"_sip._udp.kivo.test.",
       kTypeSRV,
       {"_sip._udp.kivo.test.\t300\tIN\tSRV\t1 2 5060 sip.kivo.test."}},
      {"a.kivo.test.", kTypeTXT, {"a.kivo.test.\t300\tIN\tTXT\t\"hello world\" \"x\""}},
      {"svc.kivo.test.",
       kTypeHTTPS,
       {"svc.kivo.test.\t300\tIN\tHTTPS\t1 . alpn=\"h2,h3\" port=8443 ech=\"AEX+DQBB\""}},
      {"kivo.test.",
       kTypeSOA,
       {"kivo.test.\t3600\tIN\tSOA\tns.kivo.test. host.kivo.test. 7 3600 900 86400 300"}},
  };
  // Each case gets its own id, 101 to 108, so the id check below ties the reply to its query.
  uint16_t id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + TypeToString(c.type));
    Message q = Query(++id, c.name, c.type, true);
    auto reply = Ask(q);
    ASSERT_TRUE(reply) << reply.error().Message();
    EXPECT_EQ(reply->header.id, id);
    EXPECT_TRUE(reply->header.response);
    EXPECT_EQ(reply->header.rcode, kRcodeSuccess);
    ASSERT_EQ(reply->questions.size(), 1u);
    EXPECT_EQ(reply->questions[0], q.questions[0]);
    std::vector<std::string> texts;
    for (const auto& rr : reply->answers) texts.push_back(rr.String());
    // The whole list is compared, so an extra, missing or reordered record fails too.
    EXPECT_EQ(texts, c.answers);
    // The server understood our EDNS record: it answers with one of its own.
    ASSERT_FALSE(reply->additionals.empty());
    EXPECT_EQ(reply->additionals.back().type, kTypeOPT);
    // What decoded encodes and decodes the same.
    auto again = Pack(*reply);
    ASSERT_TRUE(again);
    auto back = Unpack(*again);
    ASSERT_TRUE(back);
    // Messages are compared, not bytes, since the server may compress names differently from Pack.
    EXPECT_EQ(*back, *reply);
  }
}

TEST_F(UnboundTest, EchParameterOfAnHTTPSAnswer) {
  auto reply = Ask(Query(7, "svc.kivo.test.", kTypeHTTPS, false));
  ASSERT_TRUE(reply) << reply.error().Message();
  ASSERT_EQ(reply->answers.size(), 1u);
  // HTTPS answers are held as SVCB data; std::get would throw on any other alternative.
  auto ech = std::get<SVCB>(reply->answers[0].data).ECH();
  ASSERT_TRUE(ech);
  // ECH() gives the decoded bytes, not the base64 text written in the zone data.
  EXPECT_EQ(*ech, (std::vector<uint8_t>{0x00, 0x45, 0xfe, 0x0d, 0x00, 0x41}));
}

TEST_F(UnboundTest, NameErrorCarriesTheZoneSOA) {
  auto reply = Ask(Query(8, "missing.kivo.test.", kTypeA, true));
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(reply->header.rcode, kRcodeNameError);
  EXPECT_TRUE(reply->answers.empty());
  ASSERT_EQ(reply->authorities.size(), 1u);
  EXPECT_EQ(reply->authorities[0].type, kTypeSOA);
  // 7 is the first number in the SOA configured for the zone, which shows that the record came
  // from there.
  EXPECT_EQ(std::get<SOA>(reply->authorities[0].data).serial, 7u);
}

TEST_F(UnboundTest, LongAnswerTruncatedOverUDPAndWholeOverTCP) {
  auto wire = Pack(Query(9, "many.kivo.test.", kTypeA, false));
  ASSERT_TRUE(wire);
  auto udp = Ask(Query(9, "many.kivo.test.", kTypeA, false));
  ASSERT_TRUE(udp) << udp.error().Message();
  EXPECT_TRUE(udp->header.truncated);
  // How many records a truncated reply still holds is up to the server, so only "fewer than all"
  // is checked.
  EXPECT_LT(udp->answers.size(), size_t(kManyAddresses));

  auto tcp_bytes = ExchangeTCP(port_, *wire);
  ASSERT_FALSE(tcp_bytes.empty());
  auto tcp = Unpack(tcp_bytes);
  ASSERT_TRUE(tcp) << tcp.error().Message();
  EXPECT_FALSE(tcp->header.truncated);
  ASSERT_EQ(tcp->answers.size(), size_t(kManyAddresses));
  for (const auto& rr : tcp->answers) {
    EXPECT_EQ(rr.name, "many.kivo.test.");
    EXPECT_EQ(rr.type, kTypeA);
  }
  // Every owner after the first is a pointer here as well: two bytes for the name.
  auto ours = Pack(*tcp);
  ASSERT_TRUE(ours);
  // Spelled out, the owner takes 16 bytes, and as a pointer 2; one left unshared would add 14
  // bytes and break this bound if the server compresses them all.
  EXPECT_LE(ours->size(), tcp_bytes.size());
}

TEST_F(UnboundTest, TextMatchesKdig) {
  // Skips this test alone; the others need only unbound.
  if (access(kKdig, X_OK) != 0) GTEST_SKIP() << "kdig is not installed at " << kKdig;
  const std::pair<const char*, uint16_t> cases[] = {
      {"a.kivo.test.", kTypeA}, {"a.kivo.test.", kTypeAAAA},        {"www.kivo.test.", kTypeCNAME},
      {"kivo.test.", kTypeMX},  {"_sip._udp.kivo.test.", kTypeSRV}, {"kivo.test.", kTypeSOA},
  };
  for (const auto& [name, type] : cases) {
    SCOPED_TRACE(std::string(name) + " " + TypeToString(type));
    // The options leave just the answer section in the output. Error text is merged in, so a
    // failed run shows up in the comparison. A shell runs the command, so names in the table must
    // hold no shell special characters.
    std::string cmd = fmt::format("{} @127.0.0.1 -p {} +noall +answer +nocrypto {} {} 2>&1", kKdig,
                                  port_, name, TypeToString(type));
    std::string kdig;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[512];
      while (fgets(buf, sizeof buf, p)) kdig += buf;
      pclose(p);
    }
    auto reply = Ask(Query(11, name, type, false));
    ASSERT_TRUE(reply) << reply.error().Message();
    std::string ours;
    for (const auto& rr : reply->answers) ours += rr.String() + "\n";
    EXPECT_EQ(Fold(ours), Fold(kdig));
  }
}

}  // namespace
}  // namespace quarl::dnsmsg
