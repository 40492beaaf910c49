// The client session downloading one large file from nghttpd (HTTP/2 with prior knowledge on
// loopback) beside nghttp downloading the same file from the same server, in one run: the figures
// and the ratio are printed as counters, never judged. nghttp gets the same flow-control windows.
// The file is sparse, so the disk does not stand in the way; KIVO_H2_BENCH_BYTES sets its size (1
// GiB by default). Skipped without nghttpd and nghttp (nghttp2-server, nghttp2-client).

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "common/buf/socket_conn.h"
#include "common/http2/http2.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace quarl;

bool Exists(const char* path) { return ::access(path, X_OK) == 0; }

int FreePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

bool Listening(int port) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)}, ec);
  return !ec;
}

pid_t Spawn(std::vector<std::string> args) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

int Wait(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Downloads `path` once through a client session; the bytes of the body.
asio::awaitable<Result<int64_t>> Download(std::shared_ptr<http2::Session> s, std::string path,
                                          int port) {
  http2::Request req;
  req.method = "GET";
  req.scheme = "http";
  req.authority = "127.0.0.1:" + std::to_string(port);
  req.path = std::move(path);
  auto st = co_await s->Open(std::move(req), true);
  if (!st) co_return Err(st.error());
  auto head = co_await (*st)->ReadResponse();
  if (!head) co_return Err(head.error());
  if (head->status != 200) co_return Err(errors::New("status " + std::to_string(head->status)));
  int64_t n = 0;
  for (;;) {
    auto r = co_await (*st)->ReadMultiBuffer();
    if (!r) {
      if (errors::Is(r.error(), errors::Eof())) co_return n;
      co_return Err(r.error());
    }
    n += r->Len();
    r->Release();
  }
}

void BM_DownloadBesideNghttp(benchmark::State& state) {
  if (!Exists("/usr/sbin/nghttpd") || !Exists("/usr/bin/nghttp")) {
    state.SkipWithError("nghttpd and nghttp are not installed");
    return;
  }
  int64_t bytes = int64_t(1) << 30;
  if (const char* v = std::getenv("KIVO_H2_BENCH_BYTES")) bytes = std::atoll(v);
  fs::path dir = fs::temp_directory_path() / ("h2bench." + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    int fd = ::open((dir / "big.bin").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0 || ::ftruncate(fd, bytes) != 0) {
      state.SkipWithError("cannot make the file");
      return;
    }
    ::close(fd);
  }
  int port = FreePort();
  pid_t server = Spawn({"/usr/sbin/nghttpd", "--no-tls", "-d", dir.string(), "-a", "127.0.0.1",
                        std::to_string(port)});
  for (int i = 0; i < 500 && !Listening(port); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/big.bin";
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    asio::io_context io;
    asio::ip::tcp::socket sock(io);
    sock.connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)});
    auto conn = std::make_shared<buf::TcpConn>(std::move(sock));
    auto session = http2::Session::Client(conn, io.get_executor());
    if (!session) {
      state.SkipWithError("no session");
      break;
    }
    auto t0 = std::chrono::steady_clock::now();
    auto f = asio::co_spawn(io, Download(*session, "/big.bin", port), asio::use_future);
    std::thread runner([&io] { io.run(); });
    auto got = f.get();
    auto t1 = std::chrono::steady_clock::now();
    (*session)->Close();
    runner.join();
    if (!got || *got != bytes) {
      state.SkipWithError(got ? "short download" : got.error().Message().c_str());
      break;
    }
    ours = double(bytes) / std::chrono::duration<double>(t1 - t0).count();
    auto t2 = std::chrono::steady_clock::now();
    // nghttp with the windows this layer grants (2^22 per stream, 2^24 per connection).
    int rc = Wait(Spawn({"/usr/bin/nghttp", "-n", "-w", "22", "-W", "24", url}));
    auto t3 = std::chrono::steady_clock::now();
    if (rc != 0) {
      state.SkipWithError("nghttp failed");
      break;
    }
    theirs = double(bytes) / std::chrono::duration<double>(t3 - t2).count();
  }
  state.counters["layer_MBps"] = ours / 1e6;
  state.counters["nghttp_MBps"] = theirs / 1e6;
  state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
  ::kill(server, SIGTERM);
  Wait(server);
  fs::remove_all(dir);
}
BENCHMARK(BM_DownloadBesideNghttp)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
