// quarl.so's Stop with flows relaying through the instance: every connection the instance accepted
// or dialled goes with it, and nothing passes after Stop returns.

#include "quarl_linux/quarl_linux.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fmt/format.h>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/quarlsqlite/testing/ui_database.h"
#include "common/serial/serial.h"
#include "common/testutil/ports.h"
#include "common/testutil/testutil.h"
#include "kivo/config.pb.h"

namespace quarl::linux_api {
namespace {

std::string Call(char* text) {
  std::string out = text ? text : "(null)";
  FreeString(text);
  return out;
}

// Reads and writes give up after a while instead of blocking the test for ever.
void SetTimeouts(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool SendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Exactly n bytes, or what came before the stream ended or failed.
std::string RecvN(int fd, size_t n) {
  std::string out;
  char b[256];
  while (out.size() < n) {
    ssize_t got = ::recv(fd, b, std::min(sizeof b, n - out.size()), 0);
    if (got <= 0) break;
    out.append(b, static_cast<size_t>(got));
  }
  return out;
}

// An echo server on loopback that counts the bytes it receives and the streams that ended.
class EchoServer {
 public:
  EchoServer() {
    fd_ = testutil::ListenLoopback(port_);
    accept_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        conns_.emplace_back([this, c] {
          SetTimeouts(c, 20);
          char b[256];
          for (;;) {
            ssize_t n = ::recv(c, b, sizeof b, 0);
            if (n <= 0) break;
            received_ += n;
            if (!SendAll(c, std::string_view(b, static_cast<size_t>(n)))) break;
          }
          ended_++;
          ::close(c);
        });
      }
    });
  }
  ~EchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    accept_.join();
    for (auto& t : conns_) t.join();
  }
  uint16_t Port() const { return port_; }
  int64_t Received() const { return received_.load(); }
  int Ended() const { return ended_.load(); }

 private:
  uint16_t port_ = 0;
  int fd_ = -1;
  std::thread accept_;
  std::vector<std::thread> conns_;  // touched by the accept thread only until it ends
  std::atomic<int64_t> received_{0};
  std::atomic<int> ended_{0};
};

// A SOCKS 5 CONNECT to 127.0.0.1:port through the proxy; the socket, or -1.
int SocksConnect(uint16_t proxy, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  SetTimeouts(fd, 10);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(proxy);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  std::string req = std::string("\x05\x01\x00", 3);
  std::string connect = std::string("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
  connect.push_back(static_cast<char>(port >> 8));
  connect.push_back(static_cast<char>(port & 0xff));
  if (!SendAll(fd, req) || RecvN(fd, 2) != std::string("\x05\x00", 2) || !SendAll(fd, connect) ||
      RecvN(fd, 10).substr(0, 2) != std::string("\x05\x00", 2)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(QuarlSoStop, EndsTheFlowsRelaying) {
  EchoServer echo;
  const uint16_t proxy = testutil::FreePort();
  ASSERT_NE(proxy, 0);
  auto config = serial::DecodeJson<kivo::TmConfig>(fmt::format(R"({{
    "inboundManager": {{"handlers": [{{
      "tag": "socks-in", "address": "127.0.0.1", "port": {},
      "protocol": {{"@type": "type.googleapis.com/kivo.proxy.socks.SocksServerConfig"}}
    }}]}}
  }})",
                                                               proxy));
  ASSERT_TRUE(config.has_value()) << config.error().Message();
  std::string bytes = *serial::EncodeBinary(*config);
  ASSERT_EQ(Call(Start(bytes.data(), static_cast<int>(bytes.size()))), "");

  std::vector<int> flows;
  for (int i = 0; i < 4; ++i) {
    int fd = SocksConnect(proxy, echo.Port());
    ASSERT_GE(fd, 0) << "flow " << i;
    ASSERT_TRUE(SendAll(fd, "ping"));
    ASSERT_EQ(RecvN(fd, 4), "ping") << "flow " << i;
    flows.push_back(fd);
  }
  ASSERT_EQ(Call(Stop()), "");

  // The instance's sockets are closed by now: what the flows send from here on reaches nobody.
  const int64_t before = echo.Received();
  for (int fd : flows) SendAll(fd, "late");
  EXPECT_TRUE(testutil::Eventually([&] { return echo.Ended() == 4; }));
  EXPECT_EQ(echo.Received(), before);
  for (int fd : flows) {
    char b[16];
    EXPECT_LE(::recv(fd, b, sizeof b, 0), 0);
    ::close(fd);
  }
}

// A server that takes connections and never answers; counts those whose other side ended them.
class SilentServer {
 public:
  SilentServer() {
    fd_ = testutil::ListenLoopback(port_);
    accept_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        accepted_++;
        conns_.emplace_back([this, c] {
          SetTimeouts(c, 60);
          char b[256];
          while (::recv(c, b, sizeof b, 0) > 0) {
          }
          ended_++;
          ::close(c);
        });
      }
    });
  }
  ~SilentServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    accept_.join();
    for (auto& t : conns_) t.join();
  }
  uint16_t Port() const { return port_; }
  int Accepted() const { return accepted_.load(); }
  int Ended() const { return ended_.load(); }

 private:
  uint16_t port_ = 0;
  int fd_ = -1;
  std::thread accept_;
  std::vector<std::thread> conns_;
  std::atomic<int> accepted_{0};
  std::atomic<int> ended_{0};
};

// Stop with a subscription update waiting on a provider that never answers: the update is
// cancelled and its connection closed by the time Stop returns, not left to its own time-out.
TEST(QuarlSoStop, CancelsASubscriptionUpdateInFlight) {
  SilentServer provider;
  quarlsqlite::testing::UiDatabaseFile db;
  db.AddSubscription({.ID = 1,
                      .Name = "silent",
                      .Link = fmt::format("http://127.0.0.1:{}/sub", provider.Port()),
                      .LastUpdate = 0});
  // Due at once: the last update was at the epoch.
  auto config = serial::DecodeJson<kivo::TmConfig>(fmt::format(R"({{
    "dbPath": "{}",
    "subscription": {{"interval": 60, "periodicUpdate": true}},
    "outbound": {{"handlers": [{{"outbound": {{"tag": "direct",
      "protocol": {{"@type": "type.googleapis.com/kivo.proxy.freedom.FreedomConfig"}}}}}}]}}
  }})",
                                                               db.Path()));
  ASSERT_TRUE(config.has_value()) << config.error().Message();
  std::string bytes = *serial::EncodeBinary(*config);
  ASSERT_EQ(Call(Start(bytes.data(), static_cast<int>(bytes.size()))), "");
  ASSERT_TRUE(testutil::Eventually([&] { return provider.Accepted() == 1; }))
      << "the update did not reach the provider";
  EXPECT_EQ(provider.Ended(), 0);
  ASSERT_EQ(Call(Stop()), "");
  // The update's connection was closed on the way out; the provider's thread sees it a moment
  // later.
  EXPECT_TRUE(testutil::Eventually([&] { return provider.Ended() == 1; }));
  EXPECT_EQ(provider.Accepted(), 1) << "an update started after Stop";
}

}  // namespace
}  // namespace quarl::linux_api
