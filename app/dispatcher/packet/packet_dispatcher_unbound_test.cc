// DNS queries carried by the packet dispatchers over a UDP relay flow handler to a real unbound
// server on loopback. The answers must reach the callers that asked.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <sstream>

#include "app/dispatcher/packet/packet_dispatcher.h"
#include "common/testutil/buffers.h"
#include "common/testutil/testutil.h"
#include "common/testutil/unbound.h"
#include "i/testing/testing.h"

namespace quarl::dispatcher {
namespace {

using namespace std::chrono_literals;
using testutil::Eventually;

constexpr int kNames = 24;

std::string Name(int i) { return "a" + std::to_string(i) + ".kivo.test"; }
std::string Ip(int i) {
  return "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}

std::vector<uint8_t> Query(uint16_t id, const std::string& name) {
  std::vector<uint8_t> q = {uint8_t(id >> 8), uint8_t(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(uint8_t(dot - start));
    q.insert(q.end(), name.begin() + start, name.begin() + dot);
    start = dot + 1;
  }
  q.push_back(0);
  q.insert(q.end(), {0, 1, 0, 1});  // A, IN
  return q;
}

struct Answer {
  uint16_t id = 0;
  std::string ip;  // first A record, empty when none
};

// Enough of a DNS parser for answers to the queries above.
Answer Parse(std::span<const std::byte> b) {
  auto u8 = [&](size_t i) { return i < b.size() ? uint8_t(b[i]) : uint8_t(0); };
  auto u16 = [&](size_t i) { return uint16_t(u8(i) << 8 | u8(i + 1)); };
  Answer a;
  if (b.size() < 12) return a;
  a.id = u16(0);
  size_t pos = 12;
  auto skip_name = [&] {
    while (pos < b.size()) {
      uint8_t len = u8(pos);
      if (len == 0) {
        pos++;
        return;
      }
      if ((len & 0xC0) == 0xC0) {
        pos += 2;
        return;
      }
      pos += 1 + len;
    }
  };
  for (int i = 0; i < u16(4); i++) {
    skip_name();
    pos += 4;
  }
  for (int i = 0; i < u16(6) && pos < b.size(); i++) {
    skip_name();
    uint16_t type = u16(pos);
    uint16_t rdlen = u16(pos + 8);
    pos += 10;
    if (type == 1 && rdlen == 4) {
      a.ip = std::to_string(u8(pos)) + "." + std::to_string(u8(pos + 1)) + "." +
             std::to_string(u8(pos + 2)) + "." + std::to_string(u8(pos + 3));
      return a;
    }
    pos += rdlen;
  }
  return a;
}

uint16_t FreeUdpPort() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

// Asks once over a plain socket; whether an answer came within 200 ms.
bool Ready(uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  timeval tv{0, 200000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto q = Query(1, Name(1));
  sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  char buf[512];
  bool ok = recv(fd, buf, sizeof buf, 0) > 0;
  close(fd);
  return ok;
}

class Unbound : public testutil::IoThreadTest {
 protected:
  // Answers come back on several threads at once.
  Unbound() : IoThreadTest(4) {}

  static void SetUpTestSuite() {
    if (!testutil::UnboundPeer::Installed()) return;
    port_ = FreeUdpPort();
    std::ostringstream lines;
    lines << "  do-ip6: no\n  do-tcp: no\n"
          << "  access-control: 127.0.0.0/8 allow\n"
          << "  local-zone: \"kivo.test.\" static\n";
    for (int i = 1; i <= kNames; i++) {
      lines << "  local-data: \"" << Name(i) << ". 60 IN A " << Ip(i) << "\"\n";
    }
    if (!unbound_.Start("127.0.0.1", port_, lines.str())) return;
    // Each try waits up to 200 ms for an answer, so this polls gently.
    Eventually([] { return Ready(port_); }, 5000ms);
  }

  static void TearDownTestSuite() { unbound_.Stop(); }

  void SetUp() override {
    IoThreadTest::SetUp();
    if (!testutil::UnboundPeer::Installed()) {
      GTEST_SKIP() << "unbound is not installed at " << testutil::UnboundPeer::kBinary;
    }
    ASSERT_TRUE(unbound_.Running()) << "unbound did not start";
    ASSERT_TRUE(Ready(port_)) << "unbound does not answer on 127.0.0.1:" << port_;
  }

  net::Destination Server() const {
    return net::UDPDestination(net::ParseAddress("127.0.0.1"), port_);
  }

  static buf::Buffer Payload(const std::vector<uint8_t>& q) {
    buf::Buffer b = buf::Buffer::New();
    b.Write(std::as_bytes(std::span(q)));
    return b;
  }

  // Callers waiting for their answers by query id.
  struct Callers {
    std::mutex mu;
    std::map<uint16_t, Answer> answers;
    std::atomic<int> wrong_source{0};
    net::Destination server;
    void Take(udp::Packet p) {
      if (!(p.source == server)) wrong_source++;
      Answer a = Parse(p.payload.Bytes());
      std::lock_guard lock(mu);
      answers[a.id] = a;
    }
    size_t Count() {
      std::lock_guard lock(mu);
      return answers.size();
    }
  };

  // Sends every query at once, each from a coroutine on a strand of its own.
  template <class Send>
  void AskAll(Send send) {
    std::vector<std::future<Error>> sent;
    for (int i = 1; i <= kNames; i++) {
      sent.push_back(testutil::Start(io.NewStrand(), send(uint16_t(0x4000 + i), Name(i))));
    }
    for (auto& f : sent) EXPECT_FALSE(f.get());
  }

  void Check(Callers& c) {
    ASSERT_TRUE(Eventually([&] { return c.Count() == size_t(kNames); })) << c.Count();
    EXPECT_EQ(c.wrong_source.load(), 0);
    std::lock_guard lock(c.mu);
    for (int i = 1; i <= kNames; i++) {
      EXPECT_EQ(c.answers[uint16_t(0x4000 + i)].ip, Ip(i)) << Name(i);
    }
  }

  static inline testutil::UnboundPeer unbound_;
  static inline uint16_t port_ = 0;
};

TEST_F(Unbound, PacketDispatcherAnswersReachTheirCallers) {
  auto relay = std::make_shared<i::testing::UdpRelayFlowHandler>();
  Callers c;
  c.server = Server();
  auto d = NewPacketDispatcher(io.Executor(), Context(), relay,
                               {WithResponseCallback([&c](udp::Packet p) { c.Take(std::move(p)); }),
                                WithResponseTimeout(4s), WithLinkLifetime(300s)});
  AskAll([&](uint16_t id, const std::string& name) {
    return d->DispatchPacket(Server(), Payload(Query(id, name)));
  });
  Check(c);
  EXPECT_EQ(relay->Flows(), 1);  // one flow per destination, reused
  d->Close();
  EXPECT_TRUE(Eventually([&] { return relay->Active() == 0; }));
}

TEST_F(Unbound, PacketDispatcher0AnswersReachTheirCallers) {
  auto relay = std::make_shared<i::testing::UdpRelayFlowHandler>();
  Callers c;
  c.server = Server();
  auto d = PacketDispatcher0::New(io.Executor(), Context(), relay, 300s, 16384);
  d->SetResponseCallback([&c](udp::Packet p) { c.Take(std::move(p)); });
  AskAll([&](uint16_t id, const std::string& name) {
    return d->DispatchPacket(Server(), Payload(Query(id, name)));
  });
  Check(c);
  d->Close();
  EXPECT_TRUE(Eventually([&] { return relay->Active() == 0; }));
}

TEST_F(Unbound, DispatcherToPacketConnReads) {
  auto relay = std::make_shared<i::testing::UdpRelayFlowHandler>();
  auto conn = NewDispatcherToPacketConn(io.Executor(), Context(), relay);
  AskAll([&](uint16_t id, const std::string& name) {
    return conn->WritePacket(udp::Packet{Payload(Query(id, name)), {}, Server()});
  });
  Callers c;
  c.server = Server();
  for (int i = 0; i < kNames; i++) {
    auto p = io.Run(conn->ReadPacket());
    ASSERT_TRUE(p);
    c.Take(std::move(*p));
  }
  Check(c);
  conn->Close();
  EXPECT_TRUE(Eventually([&] { return relay->Active() == 0; }));
}

}  // namespace
}  // namespace quarl::dispatcher
