// TLS 1.3 with AES-128-GCM on loopback: single-stream bulk throughput of the TLS client into the
// core's TLS-wrapped inbound listener (each end on a thread of its own, written as spans and as
// pooled buffers), beside raw EVP AES-128-GCM sealing of 16 KiB records on one core, beside the
// same stream without TLS, and beside two stunnel4 processes (client and server) carrying the same
// stream; the client and server over an in-memory stream on one thread, which leaves the kernel
// out; and full handshakes per second.
// Figures only: nothing here fails on timing.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <time.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "common/buf/socket_conn.h"
#include "common/testutil/process.h"
#include "common/testutil/testutil.h"
#include "transport/listener/listen.h"
#include "transport/security/tls/conn.h"
#include "transport/security/tls/test_certs.h"

namespace quarl::tls {
namespace {

namespace asio = boost::asio;
namespace pb = kivo::transport::security::tls;
namespace fs = std::filesystem;
using asio::ip::tcp;
using testing::MakeCert;
using testing::TestCert;

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// User and system seconds of another process, from /proc.
double ChildCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string field;
  double ticks = 0;
  for (int i = 1; in >> field && i <= 15; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / double(sysconf(_SC_CLK_TCK));
}

constexpr size_t kRecord = 16384;
constexpr size_t kChunk = 64 * 1024;
constexpr size_t kPerIteration = 64 * 1024 * 1024;

void BM_EvpAes128GcmSeal(benchmark::State& state) {
  unsigned char key[16] = {1, 2, 3};
  unsigned char iv[12] = {4, 5, 6};
  std::vector<unsigned char> in(kRecord, 0x5a), out(kRecord + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key, nullptr);
  uint64_t seq = 0;
  for (auto _ : state) {
    std::memcpy(iv + 4, &seq, sizeof seq);
    ++seq;
    int n = 0;
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
    EVP_EncryptUpdate(ctx, nullptr, &n, iv, 5);  // the record header as additional data
    EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), int(in.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n, &n);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + kRecord);
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kRecord));
}
BENCHMARK(BM_EvpAes128GcmSeal);

struct Pki {
  TestCert ca = MakeCert({.name = "Bench Root", .ca = true});
  TestCert server = MakeCert({.name = "a.test", .ip = "127.0.0.1"}, &ca);
};
const Pki& P() {
  static Pki* p = new Pki();
  return *p;
}

std::shared_ptr<Config> ClientConfig() {
  pb::TlsConfig c;
  c.set_disable_system_root(true);
  c.add_root_cas(P().ca.cert_pem);
  c.set_server_name("a.test");
  auto r = GetTLSConfig(&c);
  SSL_CTX_set_ciphersuites((*r)->Ctx(), "TLS_AES_128_GCM_SHA256");
  return *r;
}

// The core's TLS listener with a sink (or a handshake-only server) behind it; without `tls`, the
// same listener and sink with plain TCP.
struct Inbound {
  explicit Inbound(testutil::IoThread& io, bool sink, bool tls = true) {
    auto config = std::make_shared<transport::Config>();
    if (tls) {
      auto security = std::make_shared<pb::TlsConfig>();
      auto* cert = security->add_certificates();
      cert->set_certificate(P().server.cert_pem);
      cert->set_key(P().server.key_pem);
      config->security = security;
    }
    listener =
        *io.Run(transport::Listen(net::TCPDestination(net::ParseAddress("127.0.0.1"), 0), config));
    port = listener->Addr().port.Value();
    asio::co_spawn(io.NewStrand(), Loop(listener, received, sink), asio::detached);
  }
  ~Inbound() { listener->Close(); }

  static asio::awaitable<void> Loop(std::shared_ptr<i::NetListener> l,
                                    std::shared_ptr<std::atomic<uint64_t>> received, bool sink) {
    while (true) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      asio::co_spawn(
          co_await asio::this_coro::executor,
          [](std::shared_ptr<buf::Conn> c, std::shared_ptr<std::atomic<uint64_t>> received,
             bool sink) -> asio::awaitable<void> {
            if (!sink) {
              co_await dynamic_cast<Conn&>(*c).Handshake();
              co_await c->CloseWrite();
              c->Close();
              co_return;
            }
            auto* r = dynamic_cast<buf::Reader*>(c.get());
            while (true) {
              auto mb = co_await r->ReadMultiBuffer();
              if (!mb) break;
              received->fetch_add(uint64_t(mb->Len()), std::memory_order_relaxed);
            }
            c->Close();
          }(std::move(*c), received, sink),
          asio::detached);
    }
  }

  std::shared_ptr<i::NetListener> listener;
  uint16_t port = 0;
  std::shared_ptr<std::atomic<uint64_t>> received = std::make_shared<std::atomic<uint64_t>>(0);
};

asio::awaitable<std::shared_ptr<buf::TcpConn>> ConnectTcp(uint16_t port) {
  tcp::socket s(co_await asio::this_coro::executor);
  co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                           asio::use_awaitable);
  s.set_option(tcp::no_delay(true));
  co_return std::make_shared<buf::TcpConn>(std::move(s));
}

asio::awaitable<std::shared_ptr<Conn>> Connect(uint16_t port, std::shared_ptr<Config> cfg) {
  co_return Conn::Client(co_await ConnectTcp(port), std::move(cfg));
}

// Sends kPerIteration bytes an iteration, a chunk per call of `write` on `io`, into `inbound`. Each
// iteration ends when the inbound has it all, so time counts the whole path; the counter is the
// CPU one gigabyte costs both ends, all threads.
template <class WriteChunk>
void MeasureStream(benchmark::State& state, testutil::IoThread& io, const Inbound& inbound,
                   WriteChunk write) {
  std::vector<std::byte> chunk(kChunk, std::byte{0x42});
  uint64_t sent = 0;
  double cpu0 = ProcessCpuSeconds();
  for (auto _ : state) {
    io.Run([&]() -> asio::awaitable<void> {
      for (size_t done = 0; done < kPerIteration; done += kChunk) co_await write(chunk);
    });
    sent += kPerIteration;
    while (inbound.received->load() < sent) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
  state.SetBytesProcessed(int64_t(sent));
  state.counters["cpu_s_per_GB"] = (ProcessCpuSeconds() - cpu0) / (double(sent) / 1e9);
}

void BM_TlsClientIntoTlsInbound(benchmark::State& state) {
  // Like the core's sessions, each end stays on one thread of its own.
  testutil::IoThread server_io(1);
  testutil::IoThread io(1);
  Inbound inbound(server_io, true);
  auto cfg = ClientConfig();
  auto conn = io.Run(Connect(inbound.port, cfg));
  if (Error e = io.Run(conn->Handshake())) {
    state.SkipWithError(e.Message().c_str());
    return;
  }
  // 0: spans through Write; 1: pooled buffers through WriteMultiBuffer, as the core's relay.
  const bool pooled = state.range(0) == 1;
  MeasureStream(state, io, inbound, [&](std::span<const std::byte> chunk) -> asio::awaitable<void> {
    if (pooled) {
      co_await conn->WriteMultiBuffer(buf::MergeBytes(buf::MultiBuffer(), chunk));
    } else {
      co_await conn->Write(chunk);
    }
  });
  conn->Close();
}
BENCHMARK(BM_TlsClientIntoTlsInbound)->Arg(0)->Arg(1)->UseRealTime()->MinTime(2.0);

// The same stream, threads, listener and sink without TLS: the most that any single stream of
// this shape carries over this machine's loopback, the ceiling of the TLS figure above.
void BM_PlainTcpIntoInbound(benchmark::State& state) {
  testutil::IoThread server_io(1);
  testutil::IoThread io(1);
  Inbound inbound(server_io, true, false);
  auto conn = io.Run(ConnectTcp(inbound.port));
  MeasureStream(state, io, inbound, [&](std::span<const std::byte> chunk) -> asio::awaitable<void> {
    co_await conn->Write(chunk);
  });
  conn->Close();
}
BENCHMARK(BM_PlainTcpIntoInbound)->UseRealTime()->MinTime(2.0);

// One end of an in-memory byte stream for two coroutines on one thread: a read of an empty
// stream yields to the other end until bytes come.
class MemoryConn final : public buf::Conn {
 public:
  struct Pipe {
    std::vector<std::byte> bytes;
    size_t head = 0;  // bytes before it are read
    bool closed = false;
  };
  MemoryConn(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out)
      : in_(std::move(in)), out_(std::move(out)) {}

  asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override {
    Pipe& p = *in_;
    while (p.head == p.bytes.size()) {
      if (p.closed) co_return Err(errors::Eof());
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    size_t n = std::min(dst.size(), p.bytes.size() - p.head);
    std::memcpy(dst.data(), p.bytes.data() + p.head, n);
    p.head += n;
    if (p.head == p.bytes.size()) {
      p.bytes.clear();
      p.head = 0;
    }
    co_return n;
  }
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> src) override {
    out_->bytes.insert(out_->bytes.end(), src.begin(), src.end());
    co_return src.size();
  }
  asio::awaitable<Error> CloseWrite() override {
    out_->closed = true;
    co_return Error();
  }
  Error Close() override {
    out_->closed = true;
    return Error();
  }
  Error SetReadDeadline(clock::TimePoint) override { return Error(); }
  Error SetWriteDeadline(clock::TimePoint) override { return Error(); }

 private:
  std::shared_ptr<Pipe> in_, out_;
};

// The engine alone on one core, without the kernel: the client seals pooled buffers and the
// server opens them over an in-memory stream, both on one thread. Beside the EVP figure this is
// the share of one core left to everything but the two AES-GCM passes.
void BM_TlsSealAndOpenInMemory(benchmark::State& state) {
  testutil::IoThread io(1);
  auto c2s = std::make_shared<MemoryConn::Pipe>();
  auto s2c = std::make_shared<MemoryConn::Pipe>();
  auto server_cfg = [] {
    pb::TlsConfig c;
    auto* cert = c.add_certificates();
    cert->set_certificate(P().server.cert_pem);
    cert->set_key(P().server.key_pem);
    return *GetTLSConfig(&c);
  }();
  auto client = Conn::Client(std::make_shared<MemoryConn>(s2c, c2s), ClientConfig());
  auto server = Conn::Server(std::make_shared<MemoryConn>(c2s, s2c), server_cfg);
  auto hs = testutil::Start(io.NewStrand(), server->Handshake());
  if (Error e = io.Run(client->Handshake()); e || hs.get()) {
    state.SkipWithError("handshake failed");
    return;
  }
  std::vector<std::byte> chunk(kChunk, std::byte{0x42});
  uint64_t sent = 0;
  for (auto _ : state) {
    io.Run([&]() -> asio::awaitable<void> {
      for (size_t done = 0; done < kPerIteration; done += kChunk) {
        co_await client->WriteMultiBuffer(buf::MergeBytes(buf::MultiBuffer(), chunk));
        for (size_t got = 0; got < kChunk;) {
          auto mb = co_await server->ReadMultiBuffer();
          if (!mb) co_return;
          got += mb->Len();
        }
      }
    });
    sent += kPerIteration;
  }
  state.SetBytesProcessed(int64_t(sent));
}
BENCHMARK(BM_TlsSealAndOpenInMemory)->UseRealTime()->MinTime(2.0);

void BM_Handshakes(benchmark::State& state) {
  testutil::IoThread io(2);
  Inbound inbound(io, false);
  auto cfg = ClientConfig();
  double cpu0 = ProcessCpuSeconds();
  for (auto _ : state) {
    io.Run([&]() -> asio::awaitable<void> {
      auto c = co_await Connect(inbound.port, cfg);
      if (Error e = co_await c->Handshake()) throw std::runtime_error(e.Message());
      c->Close();
    });
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  // Client and server together.
  state.counters["cpu_ms_per_handshake"] =
      (ProcessCpuSeconds() - cpu0) * 1e3 / double(state.iterations());
}
BENCHMARK(BM_Handshakes)->UseRealTime()->MinTime(2.0);

// ---- stunnel4 carrying the same stream: plain writer -> stunnel client -> stunnel server ->
// plain sink ----

uint16_t FreePort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

bool WaitAccepting(uint16_t port) {
  return testutil::Eventually([port] {
    asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    return !ec;
  });
}

void BM_StunnelCarryingTheStream(benchmark::State& state) {
  std::string stunnel = testutil::FindProgram("stunnel4");
  if (stunnel.empty()) {
    state.SkipWithError("stunnel4 is not installed");
    return;
  }
  fs::path dir = fs::temp_directory_path() / ("tls-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "server.pem") << P().server.cert_pem;
  std::ofstream(dir / "server.key") << P().server.key_pem;
  std::ofstream(dir / "ca.pem") << P().ca.cert_pem;

  // The sink: counts what arrives.
  asio::io_context sink_io;
  tcp::acceptor acc(sink_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::atomic<uint64_t> received{0};
  std::atomic<bool> stop{false};
  const uint16_t sink_port = acc.local_endpoint().port();
  auto stop_sink = [&] {
    stop = true;
    asio::io_context poke_io;
    tcp::socket poke(poke_io);
    boost::system::error_code ec;
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), sink_port), ec);
  };
  // One connection after the other: the readiness probes come first, then the stream.
  std::thread sink([&] {
    std::vector<char> buf(256 * 1024);
    while (true) {
      tcp::socket s(sink_io);
      boost::system::error_code ec;
      acc.accept(s, ec);
      if (ec || stop) return;
      while (!ec) received += s.read_some(asio::buffer(buf), ec);
    }
  });

  uint16_t tls_port = FreePort();
  uint16_t plain_port = FreePort();
  std::string common = "foreground = yes\npid =\ndebug = 3\n";
  std::ofstream(dir / "server.conf")
      << common << "[s]\naccept = 127.0.0.1:" << tls_port
      << "\nconnect = 127.0.0.1:" << acc.local_endpoint().port()
      << "\ncert = " << (dir / "server.pem").string() << "\nkey = " << (dir / "server.key").string()
      << "\nciphersuites = TLS_AES_128_GCM_SHA256\n";
  std::ofstream(dir / "client.conf")
      << common << "[c]\nclient = yes\naccept = 127.0.0.1:" << plain_port
      << "\nconnect = 127.0.0.1:" << tls_port << "\nciphersuites = TLS_AES_128_GCM_SHA256\n";
  std::optional<testutil::Process> server, client;
  server.emplace(std::vector<std::string>{stunnel, (dir / "server.conf").string()},
                 dir / "server.log");
  client.emplace(std::vector<std::string>{stunnel, (dir / "client.conf").string()},
                 dir / "client.log");
  auto cleanup = [&] {
    client.reset();
    server.reset();
    fs::remove_all(dir);
  };
  if (!WaitAccepting(tls_port) || !WaitAccepting(plain_port)) {
    state.SkipWithError("stunnel did not start");
    stop_sink();
    sink.join();
    cleanup();
    return;
  }
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), plain_port));
  std::vector<char> chunk(kChunk, 0x42);
  uint64_t sent = 0;
  double cpu0 = ChildCpuSeconds(client->Pid()) + ChildCpuSeconds(server->Pid());
  for (auto _ : state) {
    for (size_t done = 0; done < kPerIteration; done += kChunk) asio::write(s, asio::buffer(chunk));
    sent += kPerIteration;
    while (received.load() < sent) std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  state.SetBytesProcessed(int64_t(sent));
  // The two stunnel processes only (the plain writer and sink left out).
  state.counters["cpu_s_per_GB"] =
      (ChildCpuSeconds(client->Pid()) + ChildCpuSeconds(server->Pid()) - cpu0) /
      (double(sent) / 1e9);
  s.close();
  stop_sink();
  sink.join();
  cleanup();
}
BENCHMARK(BM_StunnelCarryingTheStream)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace quarl::tls
