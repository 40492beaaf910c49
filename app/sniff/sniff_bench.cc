// The latency that sniffing adds to a flow whose client speaks first: from the session's hand-over
// to the first bytes the relay gets, with a sniffer that decides on the client's first segment,
// over a pipe link served by an io thread. The baseline reads the link directly.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/sniff/sniff.h"
#include "common/buf/rw.h"
#include "common/pipe/link.h"
#include "common/session/session.h"
#include "common/testutil/testutil.h"

namespace quarl::sniff {
namespace {

namespace asio = boost::asio;
using std::chrono::steady_clock;

class HelloResult final : public protocol::SniffResult {
 public:
  explicit HelloResult(std::string domain) : domain_(std::move(domain)) {}
  std::string Protocol() const override { return "tls"; }
  std::string Domain() const override { return domain_; }

 private:
  std::string domain_;
};

// Like a ClientHello sniffer on a complete first segment: "HELLO:<name>;".
Result<std::unique_ptr<protocol::SniffResult>> SniffHello(const Context&,
                                                          std::span<const std::byte> data) {
  std::string_view s(reinterpret_cast<const char*>(data.data()), data.size());
  if (!s.starts_with("HELLO:")) return Err(errors::New("not a hello"));
  size_t end = s.find(';');
  if (end == std::string_view::npos) return Err(protocol::ErrNoClue());
  return std::make_unique<HelloResult>(std::string(s.substr(6, end - 6)));
}

enum class Mode { kDirect, kDeadline, kBackground };

buf::MultiBuffer FirstSegment() {
  std::string text = "HELLO:bench.example.com;" + std::string(480, 'x');
  return buf::MergeBytes(buf::MultiBuffer(), std::as_bytes(std::span(text.data(), text.size())));
}

// One flow: the client's first segment is waiting when the session is handed over; returns the
// time until the relay holds it.
asio::awaitable<steady_clock::duration> Flow(const Sniffer& sniffer, Mode mode) {
  auto [a, b] = pipe::NewLinks(64 * 1024, false);
  co_await b->WriteMultiBuffer(FirstSegment());
  session::Info info;
  info.target.network = net::Network::TCP;

  const auto start = steady_clock::now();
  i::StreamPtr rw;
  if (mode == Mode::kDirect) {
    rw = a;
  } else {
    i::StreamPtr side = a;
    if (mode == Mode::kBackground) side = std::make_shared<buf::RW>(a, a);
    Sniffer::Sniffed out = co_await sniffer.Sniff(Context(), info, side);
    rw = std::get<i::StreamPtr>(out.rw);
  }
  Result<buf::MultiBuffer> first = co_await rw->ReadMultiBuffer();
  const auto took = steady_clock::now() - start;
  benchmark::DoNotOptimize(first);
  co_return took;
}

void BM_FirstBytes(benchmark::State& state) {
  const Mode mode = Mode(state.range(0));
  Sniffer sniffer({ProtocolSnifferWithNetwork{SniffHello, net::Network::TCP, "tls"}},
                  std::chrono::milliseconds(10));
  testutil::IoThread io;
  std::vector<double> us;
  for (auto _ : state) {
    steady_clock::duration took = io.Run(Flow(sniffer, mode));
    double t = std::chrono::duration<double>(took).count();
    us.push_back(t * 1e6);
    state.SetIterationTime(t);
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p90_us"] = us[us.size() * 9 / 10];
  }
  state.SetLabel(mode == Mode::kDirect     ? "direct read"
                 : mode == Mode::kDeadline ? "sniff, read deadline"
                                           : "sniff, background read");
}
BENCHMARK(BM_FirstBytes)
    ->Arg(int(Mode::kDirect))
    ->Arg(int(Mode::kDeadline))
    ->Arg(int(Mode::kBackground))
    ->UseManualTime()
    ->Iterations(20000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quarl::sniff
