// The REALITY client against the test REALITY server on loopback, beside libssl's client making a
// plain TLS 1.3 handshake with the same server in its plain mode (same libssl server, same
// per-connection Ed25519 certificate, no authentication): full handshakes per second, and bulk
// throughput through the server to an in-process sink after the handshake. Figures only.

#include <benchmark/benchmark.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <thread>

#include "common/buf/socket_conn.h"
#include "common/buf/writer.h"
#include "common/testutil/ports.h"
#include "common/testutil/testutil.h"
#include "transport/security/reality/engine.h"
#include "transport/security/reality/testing/reality_server.h"

namespace quarl::reality {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr size_t kBulkBytes = 64 << 20;

// Reads and drops everything, then answers one byte when the writer ends.
class Sink {
 public:
  Sink() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = testutil::detail::Loopback(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(fd_, 64);
    socklen_t l = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::thread([c] {
          char b[65536];
          while (::recv(c, b, sizeof(b), 0) > 0) {
          }
          ::send(c, "k", 1, MSG_NOSIGNAL);
          ::close(c);
        }).detach();
      }
    });
  }
  ~Sink() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

struct Lab {
  Lab() {
    auto [priv, pub] = testing::NewX25519();
    testing::ServerOptions o;
    o.private_key = priv;
    o.short_ids = {std::string("\x01\x02\0\0\0\0\0\0", 8)};
    o.dest = "127.0.0.1:9";
    o.target = "127.0.0.1:" + std::to_string(sink.port());
    reality = std::make_unique<testing::Server>(o);
    reality_port = reality->Listen();
    reality->Start();
    o.authenticate = false;
    plain = std::make_unique<testing::Server>(o);
    plain_port = plain->Listen();
    plain->Start();
    for (const char* fp : kFingerprints) {
      RealityConfig c;
      c.set_fingerprint(fp);
      c.set_server_name("bench.test");
      c.set_public_key(pub);
      c.set_sid("0102");
      engines.push_back(*NewEngine(c));
    }
  }
  static constexpr const char* kFingerprints[] = {"chrome", "firefox", "safari"};
  Sink sink;
  std::unique_ptr<testing::Server> reality, plain;
  int reality_port = 0, plain_port = 0;
  std::vector<std::shared_ptr<Engine>> engines;  // by kFingerprints
  testutil::IoThread io{1};
};

Lab& TheLab() {
  static auto* lab = new Lab();
  return *lab;
}

asio::awaitable<Result<std::shared_ptr<buf::Conn>>> DialReality(std::shared_ptr<Engine> e,
                                                                uint16_t port) {
  tcp::socket s(co_await asio::this_coro::executor);
  auto [ec] = co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                       asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Err(errors::New(ec.message()));
  std::shared_ptr<buf::Conn> raw = std::make_shared<buf::TcpConn>(std::move(s));
  security::Option opt =
      security::OptionWithDestination{net::TCPDestination(net::Address::Domain("bench.test"), 443)};
  co_return co_await e->GetClientConn(raw, std::move(opt));
}

asio::awaitable<Error> Bulk(std::shared_ptr<buf::Conn> c) {
  std::vector<std::byte> chunk(64 * 1024);
  for (size_t sent = 0; sent < kBulkBytes; sent += chunk.size()) {
    if (Error e = co_await buf::WriteAllBytes(*c, chunk)) co_return e;
  }
  if (Error e = co_await c->CloseWrite()) co_return e;
  auto r = co_await c->Read(chunk);
  if (!r) co_return r.error();
  co_return Error();
}

int ConnectFd(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = testutil::detail::Loopback(uint16_t(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

SSL_CTX* LibsslClientCtx() {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
    SSL_CTX_set1_groups_list(c, "X25519");
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    return c;
  }();
  return ctx;
}

// Argument: the index of the fingerprint ("chrome" offers an ML-KEM share as well, which the
// libssl server does not take but the client still generates).
void BM_RealityHandshake(benchmark::State& state) {
  Lab& lab = TheLab();
  state.SetLabel(Lab::kFingerprints[state.range(0)]);
  for (auto _ : state) {
    auto c = lab.io.Run(DialReality(lab.engines[state.range(0)], uint16_t(lab.reality_port)));
    if (!c) {
      state.SkipWithError(c.error().Message().c_str());
      return;
    }
    (*c)->Close();
  }
  state.counters["handshakes/s"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_LibsslHandshake(benchmark::State& state) {
  Lab& lab = TheLab();
  for (auto _ : state) {
    int fd = ConnectFd(lab.plain_port);
    SSL* ssl = SSL_new(LibsslClientCtx());
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, "bench.test");
    if (SSL_connect(ssl) != 1) {
      state.SkipWithError("libssl handshake failed");
      SSL_free(ssl);
      ::close(fd);
      return;
    }
    SSL_free(ssl);
    ::close(fd);
  }
  state.counters["handshakes/s"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_RealityBulk(benchmark::State& state) {
  Lab& lab = TheLab();
  for (auto _ : state) {
    auto c = lab.io.Run(DialReality(lab.engines[0], uint16_t(lab.reality_port)));
    if (!c) {
      state.SkipWithError(c.error().Message().c_str());
      return;
    }
    Error e = lab.io.Run(Bulk(*c));
    (*c)->Close();
    if (e) {
      state.SkipWithError(e.Message().c_str());
      return;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kBulkBytes));
}

void BM_LibsslBulk(benchmark::State& state) {
  Lab& lab = TheLab();
  std::vector<char> chunk(64 * 1024);
  for (auto _ : state) {
    int fd = ConnectFd(lab.plain_port);
    SSL* ssl = SSL_new(LibsslClientCtx());
    SSL_set_fd(ssl, fd);
    bool ok = SSL_connect(ssl) == 1;
    for (size_t sent = 0; ok && sent < kBulkBytes; sent += chunk.size()) {
      ok = SSL_write(ssl, chunk.data(), int(chunk.size())) == int(chunk.size());
    }
    ok = ok && SSL_shutdown(ssl) >= 0;
    char b;
    ok = ok && SSL_read(ssl, &b, 1) == 1;
    SSL_free(ssl);
    ::close(fd);
    if (!ok) {
      state.SkipWithError("libssl bulk failed");
      return;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kBulkBytes));
}

BENCHMARK(BM_RealityHandshake)->DenseRange(0, 2)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_LibsslHandshake)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RealityBulk)->UseRealTime()->Iterations(8);
BENCHMARK(BM_LibsslBulk)->UseRealTime()->Iterations(8);

}  // namespace
}  // namespace quarl::reality
