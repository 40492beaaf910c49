// Bulk upload through the client alone (no inbound, no dispatcher): a user stream fed in this
// process, the client, shadowsocks-libev's ss-server and a sink on loopback. Reports the bytes per
// second and this process's CPU seconds per GB, the sink thread's own CPU left out.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/context/context.h"
#include "common/pipe/link.h"
#include "common/testutil/ports.h"
#include "common/testutil/testutil.h"
#include "i/user.h"
#include "proxy/shadowsocks/client.h"
#include "transport/socket_setting.h"

// POSIX leaves the declaration to the program. It is passed to posix_spawnp so that ss-server gets
// this process's environment.
extern char** environ;

namespace quarl::shadowsocks {
namespace {

namespace asio = boost::asio;

// The process clock adds up all threads, while the thread clock counts the calling thread alone,
// so the sink has to take its own time from inside its thread.
double CpuSeconds(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The one user of the benchmark; its counter is not read.
class BenchUser final : public i::User {
 public:
  std::string Uid() const override { return "u"; }
  // Must equal the -k argument given to ss-server, or the server cannot open the request.
  std::string Secret() const override { return "pw"; }
  std::shared_ptr<std::atomic<uint64_t>> Counter() const override { return counter_; }

 private:
  std::shared_ptr<std::atomic<uint64_t>> counter_ = std::make_shared<std::atomic<uint64_t>>(0);
};

class FixedPort final : public i::PortSelector {
 public:
  explicit FixedPort(uint16_t p) : p_(p) {}
  uint16_t SelectPort() override { return p_; }

 private:
  uint16_t p_;
};

// method and type name the same cipher, once for ss-server and once for the client's account, so
// they must agree. One ss-server process serves all iterations, while the sink and the pipe are
// new in each.
void BM_Upload(benchmark::State& state, const char* method, int32_t type) {
  if (std::system("command -v ss-server >/dev/null 2>&1") != 0) {
    state.SkipWithError("ss-server is not installed");
    return;
  }
  const uint16_t ss_port = testutil::FreePort();
  std::string port_text = std::to_string(ss_port);
  std::vector<std::string> argv = {"ss-server", "-s", "127.0.0.1", "-p",  port_text,
                                   "-k",        "pw", "-m",        method};
  std::vector<char*> args;
  // These pointers lead into the strings of argv, so argv must stay unchanged until the spawn. The
  // null at the end marks the end of the list.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Descriptors 1 and 2 are standard output and standard error; the server's messages would
  // otherwise mix with the benchmark's report.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  posix_spawnp(&pid, "ss-server", &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The spawn returns before the server listens, so a dial made right away could be refused.
  testutil::Eventually([&] { return testutil::TcpAccepts(ss_port); });

  auto account = NewMemoryAccount(std::make_shared<BenchUser>(), type, false, false);
  auto client = std::make_shared<Client>(
      ClientSettings{net::Address::LocalHostIP(), std::make_shared<FixedPort>(ss_port), *account,
                     std::make_shared<transport::SocketSetting>()});
  testutil::IoThread io(2);
  // 536,870,912 bytes per iteration. The sender writes whole buffers and may overshoot by less
  // than one.
  constexpr int64_t kBytes = int64_t(512) << 20;
  double cpu = 0;
  double secs = 0;
  int64_t total = 0;
  for (auto _ : state) {
    uint16_t sink_port = 0;
    // The socket listens before the flow starts, so ss-server can connect even if the sink thread
    // has not reached accept yet.
    const int sink_fd = testutil::ListenLoopback(sink_port);
    std::atomic<double> sink_cpu{0};
    std::thread sink([&] {
      const double c0 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
      int c = accept(sink_fd, nullptr, nullptr);
      std::vector<char> b(1 << 20);
      int64_t got = 0;
      while (got < kBytes) {
        ssize_t n = recv(c, b.data(), b.size(), 0);
        // An early end of the stream or an error stops the loop, so a broken flow does not leave
        // the sink waiting for the rest.
        if (n <= 0) break;
        got += n;
      }
      close(c);
      sink_cpu = CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - c0;
    });
    auto [user_end, client_end] = pipe::NewLinks(1 << 20, false);
    const double cpu0 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    const auto start = std::chrono::steady_clock::now();
    auto done = testutil::Start(
        io.NewStrand(),
        client->HandleFlow(context::Background(),
                           net::TCPDestination(net::Address::LocalHostIP(), sink_port),
                           client_end));
    auto user = user_end;
    io.Run([user]() -> asio::awaitable<void> {
      for (int64_t sent = 0; sent < kBytes;) {
        buf::MultiBuffer mb;
        for (int i = 0; i < 16 && sent < kBytes; ++i) {
          buf::Buffer b = buf::Buffer::New();
          // Filling the buffers happens in this process and so counts in the CPU figure.
          std::memset(b.Extend(buf::kWritable).data(), 0x5A, buf::kWritable);
          sent += buf::kWritable;
          mb.PushBack(std::move(b));
        }
        if (co_await user->WriteMultiBuffer(std::move(mb))) co_return;
      }
      co_await user->CloseWrite();
    });
    // Time is taken after the sink has finished, not after the last write, when data may still be
    // on its way. The join also makes sink_cpu final before it is subtracted.
    sink.join();
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu += CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0 - sink_cpu.load();
    // Both ends are closed before the result is awaited, since the flow's download side may still
    // be waiting.
    user_end->Close();
    client_end->Close();
    done.get();
    close(sink_fd);
    total += kBytes;
  }
  kill(pid, SIGTERM);
  // Collects the exit status, so no zombie process is left behind.
  waitpid(pid, nullptr, 0);
  state.SetBytesProcessed(total);
  // Decimal megabytes over all iterations: three runs of 536,870,912 bytes in 2 seconds together
  // would give about 805.
  state.counters["MB/s"] = double(total) / secs / 1e6;
  state.counters["cpu_s_per_GB"] = cpu / (double(total) / 1e9);
}

// Three fixed iterations keep the library from searching for a count. Real time is used because
// the work happens on other threads than the one running the benchmark.
BENCHMARK_CAPTURE(BM_Upload, aes_128_gcm, "aes-128-gcm", 0)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Upload, chacha20_poly1305, "chacha20-ietf-poly1305", 2)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace quarl::shadowsocks
