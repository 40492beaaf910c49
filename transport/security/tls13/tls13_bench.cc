// This client beside the libssl client of the existing engine, against one openssl s_server on
// loopback with TLS_AES_128_GCM_SHA256 and X25519: single-stream download throughput (s_server
// -WWW sending a 64 MiB file), beside the same download over plain TCP from an in-process server,
// and full handshakes per second. Figures only: nothing here fails on timing.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/buf/socket_conn.h"
#include "common/testutil/ports.h"
#include "common/testutil/testutil.h"
#include "transport/security/tls/config.h"
#include "transport/security/tls/conn.h"
#include "transport/security/tls/test_certs.h"
#include "transport/security/tls13/conn.h"
#include "transport/security/tls13/fingerprint.h"

extern char** environ;

namespace quarl::tls13 {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace pb = kivo::transport::security::tls;
using asio::ip::tcp;

constexpr size_t kFile = 64 << 20;

bool Listening(uint16_t port) {
  return testutil::Eventually([port] { return testutil::TcpListening(port); });
}

// One s_server for every benchmark of the run, serving files of its folder.
struct Peer {
  Peer() {
    dir = fs::temp_directory_path() / ("tls13-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "server.pem") << server.cert_pem;
    std::ofstream(dir / "server.key") << server.key_pem;
    {
      std::ofstream f(dir / "big", std::ios::binary);
      std::string chunk(1 << 20, 'x');
      for (size_t i = 0; i < kFile; i += chunk.size()) f.write(chunk.data(), long(chunk.size()));
    }
    port = testutil::FreePort();
    std::vector<std::string> args = {"/usr/bin/openssl",
                                     "s_server",
                                     "-accept",
                                     "127.0.0.1:" + std::to_string(port),
                                     "-cert",
                                     (dir / "server.pem").string(),
                                     "-key",
                                     (dir / "server.key").string(),
                                     "-tls1_3",
                                     "-ciphersuites",
                                     "TLS_AES_128_GCM_SHA256",
                                     "-groups",
                                     "X25519",
                                     "-WWW",
                                     "-quiet"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ok = pid > 0 && Listening(port);

    pb::TlsConfig settings;
    settings.set_disable_system_root(true);
    settings.add_root_cas(ca.cert_pem);
    settings.set_server_name("a.test");
    libssl = *tls::GetTLSConfig(&settings);
    own = FromTLSConfig(*libssl);
    own->hello.key_share_groups = {kX25519};  // the libssl client's one share
    chrome = FromTLSConfig(*libssl);
    HelloID id;
    id.client = "Chrome";
    id.version = "133";
    auto shape = ShapeOf(id);
    chrome->hello = shape->tmpl;
    chrome->alpn = shape->alpn;
  }
  ~Peer() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    fs::remove_all(dir);
  }
  tls::testing::TestCert ca = tls::testing::MakeCert({.name = "Bench Root", .ca = true});
  tls::testing::TestCert server = tls::testing::MakeCert({.name = "a.test"}, &ca);
  fs::path dir;
  uint16_t port = 0;
  pid_t pid = -1;
  bool ok = false;
  std::shared_ptr<tls::Config> libssl;
  std::shared_ptr<ClientConfig> own;
  // The Chrome 133 hello: an X25519MLKEM768 share beside the X25519 one the server takes.
  std::shared_ptr<ClientConfig> chrome;
};

Peer& ThePeer() {
  static Peer p;
  return p;
}

asio::awaitable<Result<std::shared_ptr<buf::Conn>>> DialTcp(uint16_t port) {
  tcp::socket s(co_await asio::this_coro::executor);
  auto [ec] = co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                       asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Err(errors::New(ec.message()));
  s.set_option(tcp::no_delay(true));
  co_return std::shared_ptr<buf::Conn>(std::make_shared<buf::TcpConn>(std::move(s)));
}

// The secured client of either kind over a fresh connection.
asio::awaitable<Result<std::shared_ptr<security::SecureConn>>> Secure(int own, uint16_t port) {
  auto raw = co_await DialTcp(port);
  if (!raw) co_return Err(raw.error());
  std::shared_ptr<security::SecureConn> c;
  if (own == 2) {
    c = Conn::Client(*raw, ThePeer().chrome);
  } else if (own == 1) {
    c = Conn::Client(*raw, ThePeer().own);
  } else {
    c = tls::Conn::Client(*raw, ThePeer().libssl);
  }
  co_return c;
}

// Reads the stream to its end with buffer reads; the byte count.
asio::awaitable<Result<size_t>> Drain(buf::Reader& r) {
  size_t n = 0;
  while (true) {
    auto mb = co_await r.ReadMultiBuffer();
    if (!mb) {
      if (errors::Is(mb.error(), errors::Eof())) co_return n;
      co_return Err(mb.error());
    }
    n += size_t(mb->Len());
  }
}

std::span<const std::byte> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

void BM_Download(benchmark::State& state) {
  Peer& p = ThePeer();
  if (!p.ok) {
    state.SkipWithError("openssl s_server did not start");
    return;
  }
  bool own = state.range(0) == 1;
  state.SetLabel(own ? "own TLS 1.3 client" : "libssl client");
  testutil::IoThread io(1);
  size_t total = 0;
  for (auto _ : state) {
    auto got = io.Run([&]() -> asio::awaitable<Result<size_t>> {
      auto c = co_await Secure(own, p.port);
      if (!c) co_return Err(c.error());
      auto w = co_await (*c)->Write(Bytes("GET /big HTTP/1.0\r\n\r\n"));
      if (!w) co_return Err(w.error());
      auto n = co_await Drain(*dynamic_cast<buf::Reader*>(c->get()));
      (*c)->Close();
      co_return n;
    });
    if (!got || *got < kFile) {
      state.SkipWithError(got ? "short download" : got.error().Message().c_str());
      return;
    }
    total += *got;
  }
  state.SetBytesProcessed(int64_t(total));
}
BENCHMARK(BM_Download)->Arg(0)->Arg(1)->UseRealTime()->MinTime(3.0);

// The same download without TLS: an in-process server writing the bytes on a thread of its own.
void BM_DownloadPlain(benchmark::State& state) {
  testutil::IoThread server_io(1);
  tcp::acceptor acceptor(server_io.Context(),
                         tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  uint16_t port = acceptor.local_endpoint().port();
  asio::co_spawn(
      server_io.NewStrand(),
      [&acceptor]() -> asio::awaitable<void> {
        std::string chunk(256 << 10, 'x');
        while (true) {
          auto [ec, s] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          for (size_t sent = 0; sent < kFile; sent += chunk.size()) {
            auto [wec, n] = co_await asio::async_write(s, asio::buffer(chunk),
                                                       asio::as_tuple(asio::use_awaitable));
            if (wec) break;
          }
          boost::system::error_code ec2;
          s.shutdown(tcp::socket::shutdown_send, ec2);
        }
      },
      asio::detached);
  testutil::IoThread io(1);
  size_t total = 0;
  for (auto _ : state) {
    auto got = io.Run([&]() -> asio::awaitable<Result<size_t>> {
      auto c = co_await DialTcp(port);
      if (!c) co_return Err(c.error());
      auto n = co_await Drain(*dynamic_cast<buf::Reader*>(c->get()));
      (*c)->Close();
      co_return n;
    });
    if (!got) {
      state.SkipWithError(got.error().Message().c_str());
      break;
    }
    total += *got;
  }
  state.SetBytesProcessed(int64_t(total));
  boost::system::error_code ec;
  asio::post(server_io.Context(), [&acceptor] {
    boost::system::error_code e;
    acceptor.close(e);
  });
  server_io.Drain();
}
BENCHMARK(BM_DownloadPlain)->UseRealTime()->MinTime(3.0);

void BM_Handshakes(benchmark::State& state) {
  Peer& p = ThePeer();
  if (!p.ok) {
    state.SkipWithError("openssl s_server did not start");
    return;
  }
  int own = int(state.range(0));
  const char* labels[] = {"libssl client, X25519", "own TLS 1.3 client, X25519",
                          "own client, \"chrome\" hello"};
  state.SetLabel(labels[own]);
  testutil::IoThread io(1);
  for (auto _ : state) {
    Error err = io.Run([&]() -> asio::awaitable<Error> {
      auto c = co_await Secure(own, p.port);
      if (!c) co_return c.error();
      Error e = co_await (*c)->Handshake();
      (*c)->Close();
      co_return e;
    });
    if (err) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_Handshakes)->Arg(0)->Arg(1)->Arg(2)->UseRealTime()->MinTime(3.0);

}  // namespace
}  // namespace quarl::tls13
