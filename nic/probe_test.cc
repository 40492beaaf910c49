#include "nic/probe.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace quarl::nic {
namespace {

// A TCP socket on [::1] at a port of the kernel's choosing; listening when asked, else only bound
// so that the port is known to refuse.
class Loopback {
 public:
  explicit Loopback(bool listening) {
    fd_ = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    socklen_t len = sizeof sa;
    ok_ = ok_ && getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) == 0;
    port_ = ntohs(sa.sin6_port);
    // The kernel completes the handshake for a listening socket; no accept is needed.
    if (listening) ok_ = ok_ && listen(fd_, 4) == 0;
  }
  ~Loopback() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }
  ProbeTarget Target() const {
    ProbeTarget t;
    t.address = net::Address::LocalHostIPv6();
    t.port = port_;
    return t;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  uint16_t port_ = 0;
};

TEST(ProbeIPv6Support, Table) {
  Loopback listening(true);
  Loopback closed(false);
  ASSERT_TRUE(listening.ok());
  ASSERT_TRUE(closed.ok());
  struct Case {
    std::string name;
    std::string iface;
    ProbeTarget target;
    int want;
  };
  const Case cases[] = {
      {"reachable, unbound", "", listening.Target(), 1},
      {"reachable through lo", "lo", listening.Target(), 1},
      {"refused", "lo", closed.Target(), -1},
      {"interface that does not exist", "nosuchif0", listening.Target(), -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProbeIPv6Support(c.iface, c.target), c.want) << c.name;
  }
}

TEST(ConnectThroughInterface, TargetMustBeAnIP) {
  ProbeTarget t;
  t.address = net::Address::Domain("dns.example");
  EXPECT_FALSE(ConnectThroughInterface("lo", t));
  EXPECT_EQ(ProbeIPv6Support("lo", t), -1);
}

TEST(ProbeTarget, DefaultsToAPublicIPv6ResolverOnPort53) {
  ProbeTarget t;
  EXPECT_TRUE(t.address.IsIPv6());
  EXPECT_EQ(t.port, 53);
  EXPECT_EQ(t.timeout, std::chrono::seconds(4));
}

// Sets the process's probe target for one scope and puts back what was there.
class ProbeEnv {
 public:
  explicit ProbeEnv(const char* value) {
    if (const char* old = std::getenv(kName)) old_ = old;
    if (value) {
      ::setenv(kName, value, 1);
    } else {
      ::unsetenv(kName);
    }
  }
  ~ProbeEnv() {
    if (old_) {
      ::setenv(kName, old_->c_str(), 1);
    } else {
      ::unsetenv(kName);
    }
  }

 private:
  static constexpr const char* kName = "QUARL_NIC_IPV6_PROBE";
  std::optional<std::string> old_;
};

TEST(DefaultProbeTarget, FollowsTheEnvironment) {
  struct Case {
    const char* value;
    std::string want;  // the target's address and port, "" for no IP address
  };
  const Case cases[] = {
      {nullptr, "[2001:4860:4860::8888]:53"},
      {"", "[2001:4860:4860::8888]:53"},
      {"[::1]:9", "[::1]:9"},
      {"127.0.0.1:5353", "127.0.0.1:5353"},
      // A value that is no address and port must not fall back to the public resolver.
      {"dns.example:53", ""},
      {"[::1]", ""},
      {"[::1]:0", ""},
      {"[::1]:65536", ""},
      {"[::1]:53x", ""},
  };
  for (const auto& c : cases) {
    ProbeEnv env(c.value);
    ProbeTarget t = DefaultProbeTarget();
    std::string got =
        t.address.IsIPv4() || t.address.IsIPv6()
            ? net::Destination{t.address, net::Port(t.port), net::Network::TCP}.NetAddr()
            : "";
    EXPECT_EQ(got, c.want) << (c.value ? c.value : "(unset)");
  }
}

TEST(DefaultProbeTarget, AnUnusableSettingAnswersNoWithoutConnecting) {
  ProbeEnv env("not an address");
  EXPECT_EQ(ProbeIPv6Support(""), -1);
}

}  // namespace
}  // namespace quarl::nic
