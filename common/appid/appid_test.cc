#include "common/appid/appid.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <string>

extern char** environ;

namespace quarl::appid {
namespace {

using net::Address;
using net::Destination;
using net::Network;

std::string SelfExe() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf));
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// An owned file descriptor.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

uint16_t LocalPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                 : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

uint16_t PeerPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                 : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

int Listen4() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

Destination Tcp(std::string_view ip, uint16_t port) {
  return net::TCPDestination(net::ParseIPFromString(ip), port);
}

TEST(GetAppIdTest, FindsTheProgramOfARealConnection) {
  Fd listener(Listen4());
  ASSERT_GE(listener.fd, 0);
  uint16_t port = LocalPort(listener.fd);
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  const char* argv[] = {"/usr/bin/curl", "-s", "-o",        "/dev/null",
                        "--max-time",    "20", url.c_str(), nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);

  pollfd pfd{listener.fd, POLLIN, 0};
  ASSERT_EQ(poll(&pfd, 1, 15000), 1) << "curl did not connect";
  Fd conn(accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(conn.fd, 0);
  uint16_t curl_port = PeerPort(conn.fd);

  auto app = GetAppId(Context(), Tcp("127.0.0.1", curl_port), Tcp("127.0.0.1", port));
  // Our own end of the same connection (source = the listener's address) is this test.
  auto own = GetAppId(Context(), Tcp("127.0.0.1", port), Tcp("127.0.0.1", curl_port));

  kill(pid, SIGTERM);
  int status;
  waitpid(pid, &status, 0);

  ASSERT_TRUE(app) << app.error().Message();
  EXPECT_EQ(*app, "/usr/bin/curl");
  ASSERT_TRUE(own) << own.error().Message();
  EXPECT_EQ(*own, SelfExe());
}

// A dual-stack IPv6 socket lists an IPv4 connection in the IPv6 table in mapped form.
TEST(GetAppIdTest, FindsIPv4ConnectionOfDualStackSocket) {
  Fd listener(Listen4());
  ASSERT_GE(listener.fd, 0);
  Fd client(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int off = 0;
  setsockopt(client.fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "::ffff:127.0.0.1", &to.sin6_addr);
  to.sin6_port = htons(LocalPort(listener.fd));
  ASSERT_EQ(connect(client.fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
  auto app = GetAppId(Context(), Tcp("127.0.0.1", LocalPort(client.fd)),
                      Tcp("127.0.0.1", LocalPort(listener.fd)));
  ASSERT_TRUE(app) << app.error().Message();
  EXPECT_EQ(*app, SelfExe());
}

// Another program's IPv4 connection from the same local port must not hide the dual-stack
// socket's own, better matching entry in the IPv6 table.
TEST(GetAppIdTest, DualStackConnectionBeatsAnotherProgramsSocketOnTheSamePort) {
  Fd listener(Listen4());
  Fd other_listener(Listen4());
  ASSERT_GE(listener.fd, 0);
  ASSERT_GE(other_listener.fd, 0);
  int one = 1;
  // Inherited by the child below (no close-on-exec), so that program owns it.
  Fd theirs(socket(AF_INET, SOCK_STREAM, 0));
  setsockopt(theirs.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in from4{};
  from4.sin_family = AF_INET;
  from4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(theirs.fd, reinterpret_cast<sockaddr*>(&from4), sizeof(from4)), 0);
  uint16_t port = LocalPort(theirs.fd);
  sockaddr_in to4{};
  to4.sin_family = AF_INET;
  to4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to4.sin_port = htons(LocalPort(other_listener.fd));
  ASSERT_EQ(connect(theirs.fd, reinterpret_cast<sockaddr*>(&to4), sizeof(to4)), 0);
  const char* argv[] = {"/bin/sleep", "60", nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  close(theirs.fd);
  theirs.fd = -1;

  Fd ours(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int off = 0;
  setsockopt(ours.fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
  setsockopt(ours.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in6 from6{};
  from6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "::ffff:127.0.0.1", &from6.sin6_addr);
  from6.sin6_port = htons(port);
  int bound = bind(ours.fd, reinterpret_cast<sockaddr*>(&from6), sizeof(from6));
  sockaddr_in6 to6{};
  to6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "::ffff:127.0.0.1", &to6.sin6_addr);
  to6.sin6_port = htons(LocalPort(listener.fd));
  int connected =
      bound == 0 ? connect(ours.fd, reinterpret_cast<sockaddr*>(&to6), sizeof(to6)) : -1;
  auto app = GetAppId(Context(), Tcp("127.0.0.1", port), Tcp("127.0.0.1", LocalPort(listener.fd)));
  kill(pid, SIGTERM);
  int status;
  waitpid(pid, &status, 0);
  if (bound != 0 || connected != 0) GTEST_SKIP() << "the kernel refused the shared local port";
  ASSERT_TRUE(app) << app.error().Message();
  EXPECT_EQ(*app, SelfExe());
}

TEST(GetAppIdTest, FindsUdpSocketBoundToWildcard) {
  Fd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ASSERT_EQ(bind(sock.fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  auto app = GetAppId(Context(), net::UDPDestination(Address::LocalHostIP(), LocalPort(sock.fd)),
                      net::UDPDestination(net::ParseIPFromString("8.8.8.8"), 53));
  ASSERT_TRUE(app) << app.error().Message();
  EXPECT_EQ(*app, SelfExe());
}

TEST(GetAppIdTest, FindsIPv6UdpSocket) {
  Fd sock(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  if (bind(sock.fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    GTEST_SKIP() << "no IPv6 loopback";
  }
  auto app = GetAppId(Context(), net::UDPDestination(Address::LocalHostIPv6(), LocalPort(sock.fd)),
                      Destination());
  ASSERT_TRUE(app) << app.error().Message();
  EXPECT_EQ(*app, SelfExe());
}

TEST(GetAppIdTest, Errors) {
  struct Case {
    Destination source;
    std::string_view want;
  };
  const Case cases[] = {
      {Destination(), "invalid source destination"},
      {Destination{Address::LocalHostIP(), 80, Network::Unknown}, "invalid source destination"},
      {Destination{Address(), 80, Network::TCP}, "invalid source destination"},
      {net::TCPDestination(Address::Domain("example.com"), 80), "invalid source destination"},
      {Destination{Address::LocalHostIP(), 0, Network::ICMP}, "unsupported network"},
      {Destination{Address::LocalHostIP(), 0, Network::UNIX}, "unsupported network"},
      // Port 1 on 192.0.2.1 (a documentation address): nobody holds it.
      {Tcp("192.0.2.1", 1), "not found"},
      {net::UDPDestination(net::ParseIPFromString("2001:db8::1"), 1), "not found"},
  };
  for (const auto& c : cases) {
    auto r = GetAppId(Context(), c.source, Destination());
    ASSERT_FALSE(r) << c.source.String();
    EXPECT_EQ(r.error().Message(), c.want) << c.source.String();
  }
}

TEST(GetAppIdTest, CancelledContextStopsTheScan) {
  Fd listener(Listen4());
  ASSERT_GE(listener.fd, 0);
  auto [ctx, cancel] = context::WithCancel(Context());
  cancel();
  auto r = GetAppId(ctx, Tcp("127.0.0.1", LocalPort(listener.fd)), Destination());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), context::Canceled());
}

}  // namespace
}  // namespace quarl::appid
