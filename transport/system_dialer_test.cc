#include "transport/system_dialer.h"
#include "transport/icmp_shared.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>

#include <array>
#include <cstring>
#include <functional>
#include <future>
#include <span>
#include <system_error>
#include <vector>

#include "common/buf/socket_conn.h"
#include "common/log/log.h"
#include "common/net/endpoint.h"
#include "common/testutil/buffers.h"
#include "common/testutil/testutil.h"
#include "transport/socket_conns.h"
#include "transport/sockopt.h"
#include "transport/test_fakes.h"

namespace quarl::transport {
namespace {

using testing::FakeResolver;
using testing::IP;
using Listener = testing::Listener;

// A port that nothing listens on.
uint16_t ClosedPort() {
  Listener l;
  return l.port();
}

int GetInt(int fd, int level, int opt) {
  int v = -1;
  socklen_t len = sizeof(v);
  EXPECT_EQ(getsockopt(fd, level, opt, &v, &len), 0) << std::strerror(errno);
  return v;
}

int FdOf(buf::Conn& c) {
  if (auto* t = dynamic_cast<buf::TcpConn*>(&c)) return t->socket().native_handle();
  if (auto* u = dynamic_cast<UdpSocketConn*>(&c)) return u->socket().native_handle();
  return -1;
}

std::string Sys(int errnum) { return std::error_code(errnum, std::system_category()).message(); }

class SystemDialerTest : public ::testing::Test {
 protected:
  Result<std::shared_ptr<buf::Conn>> Dial(SocketSetting& s, net::Destination dst) {
    return io_.Run(s.Dial(Context(), std::move(dst)));
  }
  testutil::IoThread io_;
};

struct KeepAliveCase {
  std::string name;
  int32_t interval;
  int32_t idle;
  int keepalive;
  int want_idle;  // -1: the kernel's default
  int want_interval;
  int want_count;
};

class KeepAliveTest : public SystemDialerTest,
                      public ::testing::WithParamInterface<KeepAliveCase> {};

TEST_P(KeepAliveTest, DialledSocketHasTheKeepAliveOfTheRules) {
  const KeepAliveCase& c = GetParam();
  Listener l;
  ASSERT_TRUE(l.ok());
  int fresh = socket(AF_INET, SOCK_STREAM, 0);
  auto def = [&](int want, int opt) { return want >= 0 ? want : GetInt(fresh, IPPROTO_TCP, opt); };
  SocketSetting s;
  s.tcp_keep_alive_interval = c.interval;
  s.tcp_keep_alive_idle = c.idle;
  auto conn = Dial(s, net::TCPDestination(IP("127.0.0.1"), l.port()));
  ASSERT_TRUE(conn) << conn.error().Message();
  int fd = FdOf(**conn);
  EXPECT_EQ(GetInt(fd, SOL_SOCKET, SO_KEEPALIVE), c.keepalive);
  EXPECT_EQ(GetInt(fd, IPPROTO_TCP, TCP_KEEPIDLE), def(c.want_idle, TCP_KEEPIDLE));
  EXPECT_EQ(GetInt(fd, IPPROTO_TCP, TCP_KEEPINTVL), def(c.want_interval, TCP_KEEPINTVL));
  EXPECT_EQ(GetInt(fd, IPPROTO_TCP, TCP_KEEPCNT), def(c.want_count, TCP_KEEPCNT));
  // A default setting writes no other option.
  EXPECT_EQ(GetInt(fd, SOL_SOCKET, SO_MARK), 0);
  close(fresh);
}

INSTANTIATE_TEST_SUITE_P(Rules, KeepAliveTest,
                         ::testing::Values(KeepAliveCase{"PlatformDefault", 0, 0, 1, 15, 15, 9},
                                           KeepAliveCase{"IntervalOnly", 30, 0, 1, -1, 30, -1},
                                           KeepAliveCase{"NegativeIdleMeansNone", 0, -1, 0, -1, -1,
                                                         -1}),
                         [](const auto& info) { return info.param.name; });

struct ErrorCase {
  std::string name;
  std::function<void(SocketSetting&)> set;
  std::function<net::Destination(uint16_t closed_port)> dst;
  std::function<std::string(uint16_t closed_port)> want;
};

class DialErrorTest : public SystemDialerTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(DialErrorTest, FailsBeforeOrAtConnectWithItsText) {
  const ErrorCase& c = GetParam();
  uint16_t port = ClosedPort();
  SocketSetting s;
  c.set(s);
  auto conn = Dial(s, c.dst(port));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Message(), c.want(port));
}

auto Tcp(const char* ip) {
  return [ip](uint16_t p) { return net::TCPDestination(IP(ip), p); };
}
auto Udp(const char* ip) {
  return [ip](uint16_t p) { return net::UDPDestination(IP(ip), p); };
}
auto Text(std::string t) {
  return [t](uint16_t) { return t; };
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DialErrorTest,
    ::testing::Values(
        ErrorCase{"Refused", [](SocketSetting&) {}, Tcp("127.0.0.1"),
                  [](uint16_t p) {
                    return "dial tcp 127.0.0.1:" + std::to_string(p) +
                           ": connect: " + Sys(ECONNREFUSED);
                  }},
        ErrorCase{"RefusedIPv6", [](SocketSetting&) {}, Tcp("::1"),
                  [](uint16_t p) {
                    return "dial tcp [::1]:" + std::to_string(p) +
                           ": connect: " + Sys(ECONNREFUSED);
                  }},
        ErrorCase{"UnknownNetwork", [](SocketSetting&) {},
                  [](uint16_t) {
                    return net::Destination{IP("192.0.2.1"), 0, net::Network::ICMP};
                  },
                  Text("dial icmp 192.0.2.1: unknown network icmp")},
        ErrorCase{"OddBindAddress",
                  [](SocketSetting& s) {
                    s.bind_address = {127, 0, 0, 1, 9};
                    s.bind_port = 9999;
                  },
                  Udp("127.0.0.1"), Text("failed to bind source address: unexpected length of ip")},
        ErrorCase{
            "UnknownDevice", [](SocketSetting& s) { s.bind_to_device_name = "kivo-none0"; },
            Tcp("127.0.0.1"),
            Text("failed to apply socket options: failed to set SO_BINDTODEVICE\n" + Sys(ENODEV))},
        ErrorCase{"LocalAddressNotAnIP", [](SocketSetting& s) { s.local_addr4 = "eth0"; },
                  Tcp("127.0.0.1"), Text("invalid local address: eth0")}),
    [](const auto& info) { return info.param.name; });

TEST_F(SystemDialerTest, RefusalCarriesThePlatformError) {
  SocketSetting s;
  auto conn = Dial(s, net::TCPDestination(IP("127.0.0.1"), ClosedPort()));
  ASSERT_FALSE(conn);
  const DialError* de = errors::As<DialError>(conn.error());
  ASSERT_NE(de, nullptr);
  EXPECT_EQ(de->code, std::error_code(ECONNREFUSED, std::system_category()));
}

TEST_F(SystemDialerTest, BrutalFailureClosesTheConnectionAfterConnecting) {
  for (uint64_t rate : {uint64_t{65535}, uint64_t{65536}}) {
    Listener l;
    SocketSetting s;
    s.tcp_brutal_send_rate = rate;
    auto conn = Dial(s, net::TCPDestination(IP("127.0.0.1"), l.port()));
    ASSERT_FALSE(conn);
    if (rate == 65535) {
      EXPECT_EQ(conn.error().Message(),
                "tcp brutal send rate must be at least 65536 bytes per second");
    } else {
      // The rate is accepted; this kernel has no brutal congestion control.
      EXPECT_TRUE(conn.error().Message().starts_with("failed to set TCP_CONGESTION=brutal"))
          << conn.error().Message();
    }
    // The connection was made and then closed: the peer reads the end of the stream.
    int peer = l.Accept();
    ASSERT_GE(peer, 0);
    char b;
    EXPECT_LE(read(peer, &b, 1), 0);
    close(peer);
  }
}

TEST_F(SystemDialerTest, UdpBindsItsSourceOnlyWithAPort) {
  Listener probe;  // a free port number, reused for UDP
  uint16_t src = probe.port();
  struct Case {
    std::vector<uint8_t> addr;
    uint32_t port;
    bool bound;
  } cases[] = {{{127, 0, 0, 1}, 0, false}, {{127, 0, 0, 1}, src, true}};
  for (const auto& c : cases) {
    SocketSetting s;
    s.bind_address = c.addr;
    s.bind_port = c.port;
    s.tfo = SocketConfig_TCPFastOpenState::Enable;  // not a TCP dial: nothing to set
    auto conn = Dial(s, net::UDPDestination(IP("127.0.0.1"), 53));
    ASSERT_TRUE(conn) << conn.error().Message();
    int fd = FdOf(**conn);
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    EXPECT_EQ(GetInt(fd, SOL_SOCKET, SO_REUSEPORT), c.bound ? 1 : 0);
    if (c.bound) {
      EXPECT_EQ(ntohs(a.sin_port), src);
    }
  }
}

bool HaveIPv6Loopback() {
  int fd = socket(AF_INET6, SOCK_DGRAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

// Hands out connections that the test made.
class QueueListener final : public i::NetListener {
 public:
  std::vector<std::shared_ptr<buf::Conn>> conns;
  boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Accept() override {
    if (conns.empty()) co_return Err(errors::New("closed"));
    auto c = conns.back();
    conns.pop_back();
    co_return c;
  }
  Error Close() override { return {}; }
  net::Destination Addr() const override { return {}; }
};

TEST_F(SystemDialerTest, BrutalFailureOnAnAcceptedConnectionIsOnlyLogged) {
  Listener l;
  SocketSetting s;
  auto tcp = Dial(s, net::TCPDestination(IP("127.0.0.1"), l.port()));
  ASSERT_TRUE(tcp);
  auto inner = std::make_shared<QueueListener>();
  inner->conns = {std::make_shared<testing::FakeConn>(), *tcp};
  BrutalListener bl(inner, 1 << 20);
  log::Capture capture(log::Level::kError);
  // A plain TCP connection: the option fails on this kernel, the connection still comes out.
  auto a = io_.Run(bl.Accept());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->get(), tcp->get());
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("failed to apply brutal options"), std::string::npos) << lines[0];
  // Not a TCP connection: nothing is tried.
  capture.Clear();
  auto b = io_.Run(bl.Accept());
  ASSERT_TRUE(b);
  EXPECT_TRUE(capture.Lines().empty());
  // Accept errors pass through as they are.
  auto c = io_.Run(bl.Accept());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "closed");
}

struct LocalCase {
  std::string local4;
  std::string local6;
  std::string want;
};

TEST_F(SystemDialerTest, DomainDialTakesTheLocalAddressOfTheFamilies) {
  if (!HaveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  Listener l(/*v6=*/true);
  ASSERT_TRUE(l.ok());
  auto dns = std::make_shared<FakeResolver>();
  dns->answers["LookupIP"] = {IP("127.0.0.1"), IP("::1")};
  DefaultSystemDialer d(dns);
  for (const LocalCase& c :
       {LocalCase{"127.0.0.1", "::1", "::1"}, LocalCase{"127.0.0.1", "", "127.0.0.1"},
        LocalCase{"", "[::1]", "::1"}, LocalCase{"localhost", "", "127.0.0.1"}}) {
    SocketSetting s;
    s.local_addr4 = c.local4;
    s.local_addr6 = c.local6;
    auto conn = io_.Run(
        d.DialConn(Context(), net::TCPDestination(net::Address::Domain("dual.test"), l.port()), s));
    ASSERT_TRUE(conn) << conn.error().Message();
    auto* tcp = dynamic_cast<buf::TcpConn*>(conn->get());
    ASSERT_NE(tcp, nullptr);
    EXPECT_EQ(tcp->socket().local_endpoint().address().to_string(), c.want)
        << c.local4 << " / " << c.local6;
  }
  // A domain that does not resolve cannot choose a local address.
  SocketSetting s;
  s.local_addr4 = "127.0.0.1";
  auto none = std::make_shared<FakeResolver>();
  DefaultSystemDialer d2(none);
  auto conn = io_.Run(
      d2.DialConn(Context(), net::TCPDestination(net::Address::Domain("nohost.test"), 1), s));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Message(),
            "failed to get IP address for domain nohost.test, no such host");
}

// An IP destination is dialled straight away, a name through the loop over what it resolves to:
// both reach the same socket, or the same error naming the address tried.
TEST_F(SystemDialerTest, NameAndTheAddressItResolvesToDialAlike) {
  Listener open;
  ASSERT_TRUE(open.ok());
  const uint16_t closed = ClosedPort();
  struct Case {
    std::string name;
    net::Network network;
    uint16_t port;
    std::string want_error;  // empty: connects
  } cases[] = {
      {"TcpOpen", net::Network::TCP, open.port(), ""},
      {"TcpRefused", net::Network::TCP, closed,
       "dial tcp 127.0.0.1:" + std::to_string(closed) + ": connect: " + Sys(ECONNREFUSED)},
      {"Udp", net::Network::UDP, closed, ""},
  };
  auto dns = std::make_shared<FakeResolver>();
  dns->answers["LookupIP"] = {IP("127.0.0.1")};
  DefaultSystemDialer d(dns);
  for (const Case& c : cases) {
    for (const net::Address& target : {IP("127.0.0.1"), net::Address::Domain("loop.test")}) {
      SCOPED_TRACE(c.name + " " + target.String());
      SocketSetting s;
      auto conn = io_.Run(d.DialConn(Context(), net::Destination{target, c.port, c.network}, s));
      if (!c.want_error.empty()) {
        ASSERT_FALSE(conn);
        EXPECT_EQ(conn.error().Message(), c.want_error);
        const DialError* de = errors::As<DialError>(conn.error());
        ASSERT_NE(de, nullptr);
        EXPECT_EQ(de->code.value(), ECONNREFUSED);
        continue;
      }
      ASSERT_TRUE(conn) << conn.error().Message();
      const int fd = FdOf(**conn);
      ASSERT_GE(fd, 0) << "not a socket connection of the network asked";
      sockaddr_in peer{};
      socklen_t len = sizeof(peer);
      ASSERT_EQ(getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len), 0);
      EXPECT_EQ(ntohs(peer.sin_port), c.port);
      EXPECT_EQ(ntohl(peer.sin_addr.s_addr), INADDR_LOOPBACK);
      EXPECT_EQ(GetInt(fd, SOL_SOCKET, SO_TYPE),
                c.network == net::Network::TCP ? SOCK_STREAM : SOCK_DGRAM);
      (*conn)->Close();
      if (c.network == net::Network::TCP) close(open.Accept());
    }
  }
}

TEST_F(SystemDialerTest, DialledTcpSocketIsNonBlockingWithNoDelayAndCarriesData) {
  Listener l;
  ASSERT_TRUE(l.ok());
  SocketSetting s;
  auto conn = Dial(s, net::TCPDestination(IP("127.0.0.1"), l.port()));
  ASSERT_TRUE(conn) << conn.error().Message();
  int fd = FdOf(**conn);
  EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(GetInt(fd, IPPROTO_TCP, TCP_NODELAY), 1);
  int peer = l.Accept();
  ASSERT_GE(peer, 0);
  const std::string text = "over the dialled socket";
  auto wrote = io_.Run((*conn)->Write(std::as_bytes(std::span(text))));
  ASSERT_TRUE(wrote) << wrote.error().Message();
  std::string got(text.size(), '\0');
  EXPECT_EQ(recv(peer, got.data(), got.size(), MSG_WAITALL), ssize_t(text.size()));
  EXPECT_EQ(got, text);
  close(peer);
}

// The end of a socket as the kernel tells it.
net::Destination KernelEnd(int fd, bool local) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  const int rc = local ? getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                       : getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return {};
  boost::asio::ip::tcp::endpoint ep;
  std::memcpy(ep.data(), &ss, len);
  ep.resize(len);
  return net::DestinationFromEndpoint(ep);
}

// A dialled TCP socket is opened non-blocking and closed on exec (a process this one starts holds
// no connection open), Asio knows it is non-blocking (a read of an empty socket waits instead of
// stopping the loop), and it reports the kernel's ends, for both families.
TEST_F(SystemDialerTest, DialledTcpSocketIsOpenedNonBlockingAndClosedOnExec) {
  for (const char* ip : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(ip);
    const bool v6 = std::string_view(ip) == "::1";
    Listener l(v6);
    ASSERT_TRUE(l.ok());
    SocketSetting s;
    auto conn = Dial(s, net::TCPDestination(IP(ip), l.port()));
    if (!conn && v6) {
      GTEST_SKIP() << "no IPv6 loopback: " << conn.error().Message();
    }
    ASSERT_TRUE(conn) << conn.error().Message();
    auto& tcp = dynamic_cast<buf::TcpConn&>(**conn);
    const int fd = tcp.socket().native_handle();
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_TRUE(tcp.socket().non_blocking());
    EXPECT_EQ((*conn)->LocalAddr(), KernelEnd(fd, true));
    EXPECT_EQ((*conn)->RemoteAddr(), KernelEnd(fd, false));
    EXPECT_EQ((*conn)->RemoteAddr().port.Value(), l.port());
    int peer = l.Accept();
    ASSERT_GE(peer, 0);
    // The read finds nothing, waits, and takes what the peer sends afterwards.
    auto read =
        testutil::Start(io_.Executor(), [](buf::Conn& c) -> boost::asio::awaitable<std::string> {
          std::array<std::byte, 16> b;
          auto n = co_await c.Read(b);
          if (!n) co_return "<" + n.error().Message() + ">";
          co_return std::string(reinterpret_cast<const char*>(b.data()), *n);
        }(**conn));
    io_.Drain();
    EXPECT_EQ(send(peer, "late", 4, 0), 4);
    EXPECT_EQ(read.get(), "late");
    (*conn)->Close();
    close(peer);
  }
}

// Cancels once the dial has gone as far as it goes without waiting.
boost::asio::awaitable<void> CancelOnceStarted(context::CancelFunc cancel) {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  cancel();
}

boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>> DialAndCancel(SocketSetting& s,
                                                                         net::Destination dst) {
  using boost::asio::experimental::awaitable_operators::operator&&;
  auto [ctx, cancel] = context::WithCancel(Context());
  auto dial = s.Dial(ctx, std::move(dst));
  auto stop = CancelOnceStarted(cancel);
  co_return co_await (std::move(dial) && std::move(stop));
}

// A listener whose accept queue is full drops new handshakes: connects to it stay pending.
class FullListener {
 public:
  FullListener() {
    lfd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    ok_ = bind(lfd_, reinterpret_cast<sockaddr*>(&a), len) == 0 && listen(lfd_, 0) == 0 &&
          getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    port_ = ntohs(a.sin_port);
    for (int i = 0; i < 4; ++i) {
      int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      connect(f, reinterpret_cast<sockaddr*>(&a), len);
      fillers_.push_back(f);
    }
  }
  ~FullListener() {
    for (int f : fillers_) close(f);
    close(lfd_);
  }
  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }

 private:
  int lfd_ = -1;
  bool ok_ = false;
  uint16_t port_ = 0;
  std::vector<int> fillers_;
};

// A connect that stays pending ends at the dial's time-out, read from the injectable clock, with
// the time-out's text; not a moment before.
TEST_F(SystemDialerTest, ConnectStillPendingEndsAtTheDialTimeout) {
  clock::ManualTime time;
  FullListener full;
  ASSERT_TRUE(full.ok());
  SocketSetting s;
  s.dial_timeout = std::chrono::seconds(4);
  auto dial = testutil::Start(io_.NewStrand(),
                              s.Dial(Context(), net::TCPDestination(IP("127.0.0.1"), full.port())));
  testutil::Advance(io_, std::chrono::seconds(3));
  io_.Drain();
  EXPECT_EQ(dial.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the dial ended before its time-out";
  testutil::Advance(io_, std::chrono::seconds(1));
  io_.Drain();
  ASSERT_EQ(dial.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto conn = dial.get();
  ASSERT_FALSE(conn);
  const DialError* de = errors::As<DialError>(conn.error());
  ASSERT_NE(de, nullptr) << conn.error().Message();
  EXPECT_EQ(de->code, std::make_error_code(std::errc::timed_out));
  EXPECT_EQ(conn.error().Message(), "dial tcp 127.0.0.1:" + std::to_string(full.port()) + ": " +
                                        buf::ErrTimeout().Message());
}

TEST_F(SystemDialerTest, ConnectStillPendingEndsWithTheCallersContext) {
  FullListener full;
  ASSERT_TRUE(full.ok());
  SocketSetting s;
  const uint16_t port = full.port();
  auto conn = io_.Run(DialAndCancel(s, net::TCPDestination(IP("127.0.0.1"), port)));
  ASSERT_FALSE(conn);
  const DialError* de = errors::As<DialError>(conn.error());
  ASSERT_NE(de, nullptr) << conn.error().Message();
  EXPECT_EQ(de->code, std::make_error_code(std::errc::operation_canceled));
  EXPECT_EQ(conn.error().Message(),
            "dial tcp 127.0.0.1:" + std::to_string(port) + ": " + context::Canceled().Message());
}

TEST(SystemKeepAliveCountTest, ReadsTheSystemsFileOrNothing) {
  const std::string dir = ::testing::TempDir();
  struct Case {
    const char* name;
    const char* content;  // null: no file
    int want;
  } cases[] = {
      {"count", "9\n", 9}, {"other count", "5\n", 5}, {"not a number", "many\n", -1},
      {"empty", "", -1},   {"no file", nullptr, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/keepalive-probes-" + std::to_string(getpid());
    unlink(path.c_str());
    if (c.content != nullptr) {
      FILE* f = fopen(path.c_str(), "w");
      ASSERT_NE(f, nullptr);
      fputs(c.content, f);
      fclose(f);
    }
    EXPECT_EQ(SystemKeepAliveCount(path.c_str()), c.want);
    unlink(path.c_str());
  }
}

TEST_F(SystemDialerTest, UnixSocketPath) {
  std::string path = ::testing::TempDir() + "/dialchain-unix-" + std::to_string(getpid());
  unlink(path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  SocketSetting s;
  auto conn = Dial(s, net::Destination{net::Address::Domain(path), 0, net::Network::UNIX});
  EXPECT_TRUE(conn) << conn.error().Message();
  close(fd);
  unlink(path.c_str());
}

struct PacketCase {
  std::string name;
  std::string network;
  std::string address;
  bool with_setting;
  std::string local4;
  std::string local6;
  std::string want_ip;
};

class ListenPacketTest : public SystemDialerTest,
                         public ::testing::WithParamInterface<PacketCase> {};

TEST_P(ListenPacketTest, BindsTheChosenAddressWithReusePort) {
  const PacketCase& c = GetParam();
  if (c.want_ip.find(':') != std::string::npos && !HaveIPv6Loopback()) GTEST_SKIP();
  SocketSetting s;
  s.local_addr4 = c.local4;
  s.local_addr6 = c.local6;
  auto pc = io_.Run(EffectiveListener().ListenPacket(Context(), c.network, c.address,
                                                     c.with_setting ? &s : nullptr));
  ASSERT_TRUE(pc) << pc.error().Message();
  auto* sock = dynamic_cast<PacketSocketConn*>(pc->get());
  ASSERT_NE(sock, nullptr);
  auto ep = sock->socket().local_endpoint();
  EXPECT_EQ(ep.address().to_string(), c.want_ip);
  EXPECT_NE(ep.port(), 0);
  EXPECT_EQ(GetInt(sock->socket().native_handle(), SOL_SOCKET, SO_REUSEPORT), 1);
  (*pc)->Close();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ListenPacketTest,
    ::testing::Values(PacketCase{"AnyWithoutSetting", "udp", "", false, "", "", "::"},
                      PacketCase{"AnyIPv4", "udp4", "", true, "", "", "0.0.0.0"},
                      PacketCase{"LocalIPv4", "udp", "", true, "127.0.0.1", "", "127.0.0.1"},
                      PacketCase{"LocalIPv6Wins", "udp", "", true, "127.0.0.1", "::1", "::1"},
                      PacketCase{"GivenAddressWins", "udp", "127.0.0.1:0", true, "", "::1",
                                 "127.0.0.1"}),
    [](const auto& info) { return info.param.name; });

TEST_F(SystemDialerTest, PacketSocketsCarryDatagramsAndRefuseOtherNetworks) {
  SocketSetting s;
  auto a = io_.Run(s.ListenPacket(Context(), "udp4", "127.0.0.1:0"));
  auto b = io_.Run(s.ListenPacket(Context(), "udp4", "127.0.0.1:0"));
  ASSERT_TRUE(a && b);
  auto* sb = dynamic_cast<PacketSocketConn*>(b->get());
  udp::Packet p;
  p.payload = testutil::BufferOf("ping");
  p.target = net::UDPDestination(IP("127.0.0.1"), sb->socket().local_endpoint().port());
  ASSERT_FALSE(io_.Run((*a)->WritePacket(std::move(p))));
  auto got = io_.Run((*b)->ReadPacket());
  ASSERT_TRUE(got);
  EXPECT_EQ(testutil::Text(got->payload), "ping");

  auto raw = io_.Run(s.ListenPacket(Context(), "ip4:tcp", ""));
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().Message(), "listen ip4:tcp: unsupported packet network");

  SocketSetting bad;
  bad.bind_to_device_name = "kivo-none0";
  auto failed = io_.Run(bad.ListenPacket(Context(), "udp", ""));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "failed to apply socket options: failed to set SO_BINDTODEVICE\n" + Sys(ENODEV));
}

}  // namespace
}  // namespace quarl::transport

namespace quarl::transport {
namespace {

// A raw ICMP session: an echo request to the loopback address comes back as the kernel's reply,
// with its IPv4 header, from that address. Raw sockets need CAP_NET_RAW.
TEST_F(SystemDialerTest, RawIcmpSessionCarriesEcho) {
  SocketSetting s;
  auto raw = io_.Run(s.ListenPacket(Context(), "ip4:icmp", "0.0.0.0"));
  if (!raw && raw.error().Message().find("ermitted") != std::string::npos) {
    GTEST_SKIP() << "no raw sockets here: " << raw.error().Message();
  }
  ASSERT_TRUE(raw) << raw.error().Message();
  // type 8, code 0, checksum, identifier 0x4b56, sequence 1, "ping"
  std::string msg = testutil::TextOfHex("0800 0000 4b56 0001 70696e67");
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < msg.size(); i += 2) sum += uint8_t(msg[i]) << 8 | uint8_t(msg[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  msg[2] = char(~sum >> 8);
  msg[3] = char(~sum);
  udp::Packet p;
  p.payload = testutil::BufferOf(msg);
  p.target = net::Destination{IP("127.0.0.1"), 0, net::Network::ICMP};
  ASSERT_FALSE(io_.Run((*raw)->WritePacket(std::move(p))));
  // The socket sees every ICMP message of the host: our request, the reply, and whatever the
  // tests running beside this one cause (a datagram to a closed port of the loopback address comes
  // back as an ICMP error from it), so messages other than the reply are passed over.
  bool replied = false;
  for (int i = 0; i < 1000 && !replied; ++i) {
    auto got = io_.Run((*raw)->ReadPacket());
    ASSERT_TRUE(got) << got.error().Message();
    const std::string text = testutil::Text(got->payload);
    ASSERT_GE(text.size(), 28u);
    replied = text[20] == 0 && text.substr(24) == msg.substr(4);
    if (replied) {
      EXPECT_EQ(got->source.address.String(), "127.0.0.1");
    }
  }
  EXPECT_TRUE(replied);
  EXPECT_FALSE((*raw)->Close());
}

// An echo request to the loopback address with identifier `id`, its checksum filled in.
std::string EchoRequest(uint16_t id, bool v4) {
  std::string msg =
      testutil::TextOfHex(v4 ? "0800 0000 0000 0001 70696e67" : "8000 0000 0000 0001 70696e67");
  msg[4] = char(id >> 8);
  msg[5] = char(id);
  if (v4) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < msg.size(); i += 2)
      sum += uint8_t(msg[i]) << 8 | uint8_t(msg[i + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    msg[2] = char(~sum >> 8);
    msg[3] = char(~sum);
  }  // the kernel fills in an ICMPv6 checksum
  return msg;
}

// Sessions of one family share one raw socket, and each reads only the replies to its own
// requests: with a socket each, every session would be handed every ICMP message of the host.
TEST_F(SystemDialerTest, RawIcmpSessionsShareOneSocketAndReadTheirOwnReplies) {
  struct Case {
    const char* network;
    const char* target;
    bool v4;
    const char* sender;  // as the address prints
  };
  for (const Case& c : {Case{"ip4:icmp", "127.0.0.1", true, "127.0.0.1"},
                        Case{"ip6:ipv6-icmp", "::1", false, "[::1]"}}) {
    SCOPED_TRACE(c.network);
    SocketSetting s;
    auto a = io_.Run(s.ListenPacket(Context(), c.network, c.v4 ? "0.0.0.0" : "::"));
    if (!a && a.error().Message().find("ermitted") != std::string::npos) {
      GTEST_SKIP() << "no raw sockets here: " << a.error().Message();
    }
    ASSERT_TRUE(a) << a.error().Message();
    auto b = io_.Run(s.ListenPacket(Context(), c.network, c.v4 ? "0.0.0.0" : "::"));
    ASSERT_TRUE(b) << b.error().Message();
    EXPECT_EQ((*a)->NativeHandle(), (*b)->NativeHandle());
    EXPECT_EQ(SharedIcmpSockets(), 1u);

    const uint16_t ids[] = {0x4b01, 0x4b02};
    std::shared_ptr<udp::UdpConn> conns[] = {*a, *b};
    for (int i = 0; i < 2; ++i) {
      udp::Packet p;
      p.payload = testutil::BufferOf(EchoRequest(ids[i], c.v4));
      p.target = net::Destination{IP(c.target), 0, net::Network::ICMP};
      ASSERT_FALSE(io_.Run(conns[i]->WritePacket(std::move(p))));
    }
    for (int i = 0; i < 2; ++i) {
      auto got = io_.Run(conns[i]->ReadPacket());
      ASSERT_TRUE(got) << got.error().Message();
      std::string text = testutil::Text(got->payload);
      if (c.v4) text = text.substr(20);  // past the IPv4 header
      ASSERT_GE(text.size(), 8u);
      EXPECT_EQ(uint8_t(text[0]), c.v4 ? 0 : 129);
      EXPECT_EQ(uint16_t(uint8_t(text[4]) << 8 | uint8_t(text[5])), ids[i]);
      EXPECT_EQ(got->source.address.String(), c.sender);
    }
    EXPECT_FALSE((*a)->Close());
    EXPECT_FALSE((*b)->Close());
    auto closed = io_.Run((*a)->ReadPacket());
    EXPECT_FALSE(closed);
    a->reset();
    b->reset();
    conns[0].reset();
    conns[1].reset();
    EXPECT_EQ(SharedIcmpSockets(), 0u);
  }
}

}  // namespace
}  // namespace quarl::transport
