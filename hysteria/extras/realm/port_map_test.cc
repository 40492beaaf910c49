#include "hysteria/extras/realm/port_map.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "hysteria/extras/realm/errors.h"

namespace quarl::realm {
namespace {

namespace ip = boost::asio::ip;
constexpr uint16_t kNatPmpPort = 5351;

// A NAT-PMP gateway (RFC 6886) on 127.0.0.1:5351, answering from a thread of its own: the public
// address request and UDP mapping requests, each mapped to the internal port plus 1000.
class NatPmpGatewayStandIn {
 public:
  struct Seen {
    uint8_t op;
    uint16_t internal, suggested;
    uint32_t lifetime;
  };
  bool Start() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kNatPmpPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    timeval tv{0, 50000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] { Serve(); });
    return true;
  }
  ~NatPmpGatewayStandIn() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  void SetExternal(const char* ip) {
    std::lock_guard lock(mu_);
    inet_pton(AF_INET, ip, &external_);
  }
  // The result code of address answers and of mapping answers.
  void SetResult(uint16_t r) { result_ = r; }
  void SetMapResult(uint16_t r) { map_result_ = r; }
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void Serve() {
    uint8_t buf[64];
    while (!stop_) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 2 || buf[0] != 0) continue;
      uint8_t out[16] = {0};
      size_t out_len = 0;
      uint16_t result = result_.load();
      std::lock_guard lock(mu_);
      if (buf[1] == 0) {
        seen_.push_back({0, 0, 0, 0});
        out[1] = 128;
        out[2] = uint8_t(result >> 8);
        out[3] = uint8_t(result);
        std::memcpy(out + 8, &external_, 4);
        out_len = 12;
      } else if (buf[1] == 1 && n >= 12) {
        uint16_t internal = uint16_t(buf[4] << 8 | buf[5]);
        uint16_t suggested = uint16_t(buf[6] << 8 | buf[7]);
        uint32_t life =
            uint32_t(buf[8]) << 24 | uint32_t(buf[9]) << 16 | uint32_t(buf[10]) << 8 | buf[11];
        seen_.push_back({1, internal, suggested, life});
        result = map_result_.load();
        uint16_t mapped = life == 0 ? 0 : uint16_t(internal + 1000);
        out[1] = 129;
        out[2] = uint8_t(result >> 8);
        out[3] = uint8_t(result);
        out[8] = buf[4];
        out[9] = buf[5];
        out[10] = uint8_t(mapped >> 8);
        out[11] = uint8_t(mapped);
        std::memcpy(out + 12, buf + 8, 4);
        out_len = 16;
      } else {
        continue;
      }
      sendto(fd_, out, out_len, 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  int fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<uint16_t> result_{0};
  std::atomic<uint16_t> map_result_{0};
  std::mutex mu_;
  in_addr external_{};
  std::vector<Seen> seen_;
};

const ip::address_v4 kLoopbackGateway = ip::make_address_v4("127.0.0.1");

TEST(PortMapperTest, MapsRenewsAndRemovesOverNatPmp) {
  NatPmpGatewayStandIn gw;
  if (!gw.Start()) GTEST_SKIP() << "127.0.0.1:5351 is taken on this machine";
  gw.SetExternal("198.51.100.77");
  auto m = PortMapper::New(40001, {}, kLoopbackGateway);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ((*m)->GatewayType(), "natpmp");
  ASSERT_TRUE((*m)->ExternalAddr());
  EXPECT_EQ(AddrText(*(*m)->ExternalAddr()), "198.51.100.77:41001");
  EXPECT_EQ((*m)->Lifetime(), std::chrono::seconds(600));

  auto same = (*m)->Renew();
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  gw.SetExternal("198.51.100.78");
  auto moved = (*m)->Renew();
  ASSERT_TRUE(moved);
  EXPECT_TRUE(*moved);
  EXPECT_EQ(AddrText(*(*m)->ExternalAddr()), "198.51.100.78:41001");

  EXPECT_FALSE((*m)->Close());
  EXPECT_FALSE((*m)->Close());
  size_t maps = 0, deletes = 0;
  for (const auto& r : gw.Requests()) {
    if (r.op != 1) continue;
    EXPECT_EQ(r.internal, 40001);
    if (r.lifetime == 0) {
      ++deletes;
    } else {
      ++maps;
      EXPECT_EQ(r.lifetime, 600u);
      EXPECT_EQ(r.suggested, 40001);
    }
  }
  EXPECT_EQ(maps, 3u);
  EXPECT_EQ(deletes, 1u);
}

TEST(PortMapperTest, Refusals) {
  NatPmpGatewayStandIn gw;
  if (!gw.Start()) GTEST_SKIP() << "127.0.0.1:5351 is taken on this machine";
  struct Case {
    const char* name;
    uint16_t port;
    PortMapConfig cfg;
    const char* external;
    uint16_t result;
    const char* error;
  };
  using std::chrono::seconds;
  const Case cases[] = {
      {"port 0", 0, {}, "198.51.100.77", 0, "invalid port mapping config: invalid internal port 0"},
      {"negative timeout",
       1,
       {seconds(-1), {}},
       "198.51.100.77",
       0,
       "invalid port mapping config: timeout must not be negative"},
      {"negative lifetime",
       1,
       {{}, seconds(-1)},
       "198.51.100.77",
       0,
       "invalid port mapping config: lifetime must not be negative"},
      {"unspecified address",
       1,
       {},
       "0.0.0.0",
       0,
       "gateway returned unusable external address: 0.0.0.0"},
      {"loopback address",
       1,
       {},
       "127.0.0.1",
       0,
       "gateway returned unusable external address: 127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gw.SetExternal(c.external);
    gw.SetResult(c.result);
    auto m = PortMapper::New(c.port, c.cfg, kLoopbackGateway);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Message(), c.error);
  }
  gw.SetExternal("198.51.100.77");
  gw.SetMapResult(3);
  auto no_map = PortMapper::New(1, {}, kLoopbackGateway);
  ASSERT_FALSE(no_map);
  EXPECT_EQ(no_map.error().Message(),
            "add port mapping failed: NAT-PMP: gateway refused (result 3)");
  gw.SetMapResult(0);
  // A gateway that refuses the mapping itself (result 2: not authorized) fails discovery already,
  // since it refuses the address request too.
  gw.SetResult(2);
  auto refused = PortMapper::New(1, {}, kLoopbackGateway);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message().rfind("gateway discovery failed: ", 0), 0u)
      << refused.error().Message();
}

TEST(PortMapperTest, NoGatewayFailsDiscovery) {
  // Nothing listens on 127.0.0.1:5351: the refusal comes back at once.
  {
    NatPmpGatewayStandIn probe;
    if (!probe.Start()) GTEST_SKIP() << "127.0.0.1:5351 is taken on this machine";
  }
  auto m = PortMapper::New(40001, {}, kLoopbackGateway);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message().rfind("gateway discovery failed: NAT-PMP", 0), 0u)
      << m.error().Message();
}

TEST(WithMappedAddrTest, AddsTheExternalAddressOnceSorted) {
  NatPmpGatewayStandIn gw;
  if (!gw.Start()) GTEST_SKIP() << "127.0.0.1:5351 is taken on this machine";
  gw.SetExternal("198.51.100.77");
  auto m = *PortMapper::New(2000, {}, kLoopbackGateway);
  std::vector<UdpAddr> stun = {*ParseAddrText("203.0.113.9:5000")};
  EXPECT_EQ(AddrTexts(WithMappedAddr(stun, m.get())),
            (std::vector<std::string>{"198.51.100.77:3000", "203.0.113.9:5000"}));
  stun.push_back(*ParseAddrText("198.51.100.77:3000"));
  EXPECT_EQ(WithMappedAddr(stun, m.get()).size(), 2u);
  EXPECT_EQ(WithMappedAddr(stun, nullptr).size(), 2u);
}

}  // namespace
}  // namespace quarl::realm
