#include "transport/sockopt.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <system_error>

#include "common/testutil/emulator.h"
#include "transport/test_fakes.h"

namespace quarl::transport {
namespace {

constexpr int kTcpFastOpenConnect = 30;
constexpr int kIpTransparent = 19;
constexpr int kIpRecvOrigDstAddr = 20;

class Fd {
 public:
  Fd(int domain, int type) : fd_(socket(domain, type, 0)) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

int GetInt(int fd, int level, int opt) {
  int v = -1;
  socklen_t len = sizeof(v);
  EXPECT_EQ(getsockopt(fd, level, opt, &v, &len), 0) << std::strerror(errno);
  return v;
}

std::string GetDevice(int fd) {
  char name[64] = {};
  socklen_t len = sizeof(name);
  EXPECT_EQ(getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len), 0);
  return std::string(name, strnlen(name, len));
}

std::string Sys(int errnum) { return std::error_code(errnum, std::system_category()).message(); }

struct Want {
  int level;
  int opt;
  // Expected value; kDefault: what a fresh socket of the same kind has.
  int value;
};
constexpr int kDefault = -12345;

struct OptionCase {
  std::string name;
  bool inbound;
  std::string network;  // decides the socket type too: "udp*" is a datagram socket
  int family;
  std::function<void(SocketSetting&)> set;
  std::vector<Want> want;
  std::string want_device;
};

class OptionTest : public ::testing::TestWithParam<OptionCase> {};

TEST_P(OptionTest, EveryOptionReadsBackAsSet) {
  const OptionCase& c = GetParam();
  if (testutil::UnderEmulator() && !c.want_device.empty()) {
    GTEST_SKIP() << "qemu-user does not read SO_BINDTODEVICE back";
  }
  int type = c.network.starts_with("udp") ? SOCK_DGRAM : SOCK_STREAM;
  Fd fresh(c.family, type);
  Fd fd(c.family, type);
  ASSERT_GE(fd.get(), 0);
  SocketSetting s;
  c.set(s);
  Error err = c.inbound ? ApplyInboundSocketOptions(c.network, "127.0.0.1:0", fd.get(), s)
                        : ApplyOutboundSocketOptions(c.network, "127.0.0.1:0", fd.get(), s);
  if (err && testutil::UnderEmulator()) {
    GTEST_SKIP() << "qemu-user does not pass this socket option through: " << err.Message();
  }
  ASSERT_FALSE(err) << err.Message();
  for (const Want& w : c.want) {
    int want = w.value == kDefault ? GetInt(fresh.get(), w.level, w.opt) : w.value;
    EXPECT_EQ(GetInt(fd.get(), w.level, w.opt), want) << "level " << w.level << " option " << w.opt;
  }
  EXPECT_EQ(GetDevice(fd.get()), c.want_device);
}

using S = SocketSetting;
const int kForced = 1 << 22;  // beyond the system maximum of a plain buffer option

INSTANTIATE_TEST_SUITE_P(
    Options, OptionTest,
    ::testing::Values(
        OptionCase{
            "Mark", false, "tcp", AF_INET, [](S& s) { s.mark = 7; }, {{SOL_SOCKET, SO_MARK, 7}}},
        OptionCase{"FastOpenConnectOn",
                   false,
                   "tcp",
                   AF_INET,
                   [](S& s) { s.tfo = SocketConfig_TCPFastOpenState::Enable; },
                   {{IPPROTO_TCP, kTcpFastOpenConnect, 1}}},
        OptionCase{"FastOpenOnUdpIsSkipped",
                   false,
                   "udp",
                   AF_INET,
                   [](S& s) { s.tfo = SocketConfig_TCPFastOpenState::Enable; },
                   {}},
        OptionCase{"KeepAliveIntervalOnly",
                   false,
                   "tcp",
                   AF_INET,
                   [](S& s) { s.tcp_keep_alive_interval = 30; },
                   {{IPPROTO_TCP, TCP_KEEPINTVL, 30},
                    {IPPROTO_TCP, TCP_KEEPIDLE, kDefault},
                    {SOL_SOCKET, SO_KEEPALIVE, 1}}},
        OptionCase{"KeepAliveIdleOnly",
                   false,
                   "tcp6",
                   AF_INET6,
                   [](S& s) { s.tcp_keep_alive_idle = 45; },
                   {{IPPROTO_TCP, TCP_KEEPIDLE, 45},
                    {IPPROTO_TCP, TCP_KEEPINTVL, kDefault},
                    {SOL_SOCKET, SO_KEEPALIVE, 1}}},
        OptionCase{"NegativeKeepAliveWritesNothing",
                   false,
                   "tcp",
                   AF_INET,
                   [](S& s) { s.tcp_keep_alive_idle = -1; },
                   {{IPPROTO_TCP, TCP_KEEPIDLE, kDefault},
                    {IPPROTO_TCP, TCP_KEEPINTVL, kDefault},
                    {SOL_SOCKET, SO_KEEPALIVE, 0}}},
        OptionCase{"TProxy",
                   false,
                   "tcp",
                   AF_INET,
                   [](S& s) { s.tproxy = SocketConfig_TProxyMode::TProxy; },
                   {{IPPROTO_IP, kIpTransparent, 1}}},
        OptionCase{"RedirectSetsTransparentToo",
                   false,
                   "udp",
                   AF_INET,
                   [](S& s) { s.tproxy = SocketConfig_TProxyMode::Redirect; },
                   {{IPPROTO_IP, kIpTransparent, 1}}},
        OptionCase{
            "Device", false, "tcp", AF_INET, [](S& s) { s.bind_to_device_name = "lo"; }, {}, "lo"},
        OptionCase{"DeviceIndexesAreNotApplied",
                   false,
                   "tcp",
                   AF_INET,
                   [](S& s) {
                     s.bind_to_device4 = 1;
                     s.bind_to_device6 = 1;
                   },
                   {},
                   ""},
        // The kernel doubles a buffer size for its bookkeeping.
        OptionCase{"ForcedBuffersPassTheSystemMaximum",
                   false,
                   "tcp",
                   AF_INET,
                   [](S& s) {
                     s.force_buf_size = true;
                     s.tx_buf_size = kForced;
                     s.rx_buf_size = kForced;
                   },
                   {{SOL_SOCKET, SO_SNDBUF, 2 * kForced}, {SOL_SOCKET, SO_RCVBUF, 2 * kForced}}},
        OptionCase{"PlainBuffers",
                   false,
                   "udp",
                   AF_INET,
                   [](S& s) {
                     s.tx_buf_size = 65536;
                     s.rx_buf_size = 32768;
                   },
                   {{SOL_SOCKET, SO_SNDBUF, 2 * 65536}, {SOL_SOCKET, SO_RCVBUF, 2 * 32768}}},
        OptionCase{"InboundFastOpenQueue",
                   true,
                   "tcp",
                   AF_INET,
                   [](S& s) {
                     s.tfo = SocketConfig_TCPFastOpenState::Enable;
                     s.tfo_queue_length = 128;
                   },
                   {{IPPROTO_TCP, TCP_FASTOPEN, 128}}},
        OptionCase{"InboundOriginalDestinationOnUdp",
                   true,
                   "udp4",
                   AF_INET,
                   [](S& s) { s.receive_original_dest_address = true; },
                   {{IPPROTO_IP, kIpRecvOrigDstAddr, 1}}},
        OptionCase{"InboundOriginalDestinationNotOnTcp",
                   true,
                   "tcp",
                   AF_INET,
                   [](S& s) { s.receive_original_dest_address = true; },
                   {}},
        OptionCase{"InboundKeepAlive",
                   true,
                   "tcp",
                   AF_INET,
                   [](S& s) { s.tcp_keep_alive_interval = 20; },
                   {{IPPROTO_TCP, TCP_KEEPINTVL, 20}, {SOL_SOCKET, SO_KEEPALIVE, 1}}}),
    [](const auto& info) { return info.param.name; });

TEST(OptionTest, FastOpenConnectOffIsWritten) {
  Fd fd(AF_INET, SOCK_STREAM);
  int on = 1;
  ASSERT_EQ(setsockopt(fd.get(), IPPROTO_TCP, kTcpFastOpenConnect, &on, sizeof(on)), 0);
  SocketSetting s;
  s.tfo = SocketConfig_TCPFastOpenState::Disable;
  ASSERT_FALSE(ApplyOutboundSocketOptions("tcp4", "", fd.get(), s));
  EXPECT_EQ(GetInt(fd.get(), IPPROTO_TCP, kTcpFastOpenConnect), 0);
}

struct FailureCase {
  std::string name;
  bool inbound;
  std::string network;
  bool real_socket;  // else a closed descriptor, which every option refuses
  std::function<void(SocketSetting&)> set;
  std::string want;
};

class FailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FailureTest, FailuresNameTheOption) {
  const FailureCase& c = GetParam();
  Fd real(AF_INET, SOCK_STREAM);
  int fd = c.real_socket ? real.get() : 1 << 20;
  SocketSetting s;
  c.set(s);
  Error err = c.inbound ? ApplyInboundSocketOptions(c.network, "", fd, s)
                        : ApplyOutboundSocketOptions(c.network, "", fd, s);
  ASSERT_TRUE(err);
  if (testutil::UnderEmulator() && err.Message().find(Sys(ENOPROTOOPT)) != std::string::npos) {
    GTEST_SKIP() << "qemu-user refuses the option before the kernel sees it: " << err.Message();
  }
  EXPECT_EQ(err.Message(), c.want);
}

const std::string kBad = Sys(EBADF);

INSTANTIATE_TEST_SUITE_P(
    Texts, FailureTest,
    ::testing::Values(FailureCase{"Mark", false, "tcp", false, [](S& s) { s.mark = 1; },
                                  "failed to set SO_MARK\n" + kBad},
                      FailureCase{"FirstFailureStops", false, "tcp", false,
                                  [](S& s) {
                                    s.mark = 1;
                                    s.tproxy = SocketConfig_TProxyMode::TProxy;
                                  },
                                  "failed to set SO_MARK\n" + kBad},
                      FailureCase{"FastOpenConnectOn", false, "tcp", false,
                                  [](S& s) { s.tfo = SocketConfig_TCPFastOpenState::Enable; },
                                  "failed to set TCP_FASTOPEN_CONNECT=1\n" + kBad},
                      FailureCase{"FastOpenConnectOff", false, "tcp6", false,
                                  [](S& s) { s.tfo = SocketConfig_TCPFastOpenState::Disable; },
                                  "failed to set TCP_FASTOPEN_CONNECT=0\n" + kBad},
                      FailureCase{"KeepAliveIntervalRunsTogether", false, "tcp", false,
                                  [](S& s) { s.tcp_keep_alive_interval = 10; },
                                  "failed to set TCP_KEEPINTVL" + kBad},
                      FailureCase{"KeepAliveIdleRunsTogether", false, "tcp", false,
                                  [](S& s) { s.tcp_keep_alive_idle = 10; },
                                  "failed to set TCP_KEEPIDLE" + kBad},
                      FailureCase{"Transparent", false, "udp", false,
                                  [](S& s) { s.tproxy = SocketConfig_TProxyMode::Redirect; },
                                  "failed to set IP_TRANSPARENT\n" + kBad},
                      FailureCase{"UnknownDevice", false, "tcp", true,
                                  [](S& s) { s.bind_to_device_name = "kivo-none0"; },
                                  "failed to set SO_BINDTODEVICE\n" + Sys(ENODEV)},
                      FailureCase{"SendBuffer", false, "tcp", false,
                                  [](S& s) { s.tx_buf_size = 4096; },
                                  "failed to set SO_SNDBUF/SO_SNDBUFFORCE\n" + kBad},
                      FailureCase{"ReceiveBufferForced", false, "tcp", false,
                                  [](S& s) {
                                    s.rx_buf_size = 4096;
                                    s.force_buf_size = true;
                                  },
                                  "failed to set SO_RCVBUF/SO_RCVBUFFORCE\n" + kBad},
                      FailureCase{"InboundFastOpenNamesTheQueue", true, "tcp", false,
                                  [](S& s) {
                                    s.tfo = SocketConfig_TCPFastOpenState::Enable;
                                    s.tfo_queue_length = 5;
                                  },
                                  "failed to set TCP_FASTOPEN=5\n" + kBad},
                      FailureCase{"InboundFastOpenOff", true, "tcp", false,
                                  [](S& s) { s.tfo = SocketConfig_TCPFastOpenState::Disable; },
                                  "failed to set TCP_FASTOPEN=0\n" + kBad},
                      FailureCase{"InboundOriginalDestinationIsBare", true, "udp", false,
                                  [](S& s) { s.receive_original_dest_address = true; }, kBad}),
    [](const auto& info) { return info.param.name; });

TEST(ReuseTest, BindSetsBothReuseOptionsAndRefusesOddLengths) {
  Fd fd(AF_INET, SOCK_DGRAM);
  const uint8_t loop[] = {127, 0, 0, 1};
  ASSERT_FALSE(BindAddr(fd.get(), loop, 0));
  EXPECT_EQ(GetInt(fd.get(), SOL_SOCKET, SO_REUSEADDR), 1);
  EXPECT_EQ(GetInt(fd.get(), SOL_SOCKET, SO_REUSEPORT), 1);

  Fd odd(AF_INET, SOCK_DGRAM);
  const uint8_t five[] = {127, 0, 0, 1, 0};
  Error err = BindAddr(odd.get(), five, 5353);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "unexpected length of ip");

  // A port from a configuration that no socket can have is refused, not wrapped around.
  Fd wide(AF_INET, SOCK_DGRAM);
  err = BindAddr(wide.get(), loop, 70000);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "invalid port range: 70000");

  EXPECT_EQ(SetReusePort(1 << 20).Message(), "failed to set SO_REUSEPORT\n" + kBad);
  EXPECT_EQ(SetReuseAddr(1 << 20).Message(), "failed to set SO_REUSEADDR\n" + kBad);
}

bool KernelHasBrutal() {
  Fd fd(AF_INET, SOCK_STREAM);
  return setsockopt(fd.get(), IPPROTO_TCP, TCP_CONGESTION, "brutal", 6) == 0;
}

TEST(BrutalTest, RateAndCongestionFailures) {
  if (KernelHasBrutal()) GTEST_SKIP() << "this kernel has the brutal congestion control";
  Fd fd(AF_INET, SOCK_STREAM);
  struct Case {
    uint64_t rate;
    std::string want;
  } cases[] = {
      {0, "tcp brutal send rate must be at least 65536 bytes per second"},
      {65535, "tcp brutal send rate must be at least 65536 bytes per second"},
      {65536, "failed to set TCP_CONGESTION=brutal; please install the tcp-brutal kernel module, " +
                  Sys(ENOENT)},
  };
  for (const auto& c : cases) {
    Error err = ApplyBrutalSocketOptions(fd.get(), c.rate);
    ASSERT_TRUE(err) << c.rate;
    EXPECT_EQ(err.Message(), c.want) << c.rate;
  }
  testing::FakeConn not_tcp;
  Error err = SetBrutalOptions(not_tcp, 1 << 20);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "tcp brutal: connection gives no access to its descriptor: "
            "quarl::transport::testing::FakeConn");
}

TEST(EnumNamesTest, BothDirections) {
  for (auto v : {SocketConfig_TCPFastOpenState::AsIs, SocketConfig_TCPFastOpenState::Enable,
                 SocketConfig_TCPFastOpenState::Disable}) {
    EXPECT_EQ(TCPFastOpenStateFromName(String(v)), v);
  }
  for (auto v : {SocketConfig_TProxyMode::Off, SocketConfig_TProxyMode::TProxy,
                 SocketConfig_TProxyMode::Redirect}) {
    EXPECT_EQ(TProxyModeFromName(String(v)), v);
  }
  EXPECT_EQ(String(SocketConfig_TCPFastOpenState::Enable), "Enable");
  EXPECT_EQ(String(SocketConfig_TProxyMode::TProxy), "TProxy");
  EXPECT_EQ(String(static_cast<SocketConfig_TProxyMode>(7)), "7");
  EXPECT_FALSE(TCPFastOpenStateFromName("enable"));
  EXPECT_FALSE(IsEnabled(SocketConfig_TProxyMode::Off));
  EXPECT_TRUE(IsEnabled(SocketConfig_TProxyMode::Redirect));
}

TEST(CopyTest, DulplicateLeavesTheDeviceNameEmpty) {
  SocketSetting s;
  s.mark = 3;
  s.bind_to_device4 = 2;
  s.bind_to_device_name = "eth0";
  s.local_addr6 = "::1";
  auto copy = s.Copy();
  auto dup = s.Dulplicate();
  EXPECT_EQ(copy->bind_to_device_name, "eth0");
  EXPECT_EQ(dup->bind_to_device_name, "");
  for (const auto& c : {copy, dup}) {
    EXPECT_EQ(c->mark, 3u);
    EXPECT_EQ(c->bind_to_device4, 2u);
    EXPECT_EQ(c->local_addr6, "::1");
  }
}

}  // namespace
}  // namespace quarl::transport
