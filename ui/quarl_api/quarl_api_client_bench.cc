// 10,000 HandlerUsable calls through the API client, awaited one after another on a running GLib
// loop, beside the same calls from a bare synchronous gRPC stub on the same channel, in the same
// process. The node is the direct handler and its test target the test web server on loopback.
// Prints the wall time of each and the loop's longest stall during the client's run, and before
// them what the channel's first call (which connects) holds the loop for.

#include "kivo/proxy/freedom/freedom.pb.h"
#include "ui/http/testing/web_fake.h"
#include "ui/quarl_api/quarl_api_client.h"
#include "ui/runtime/glib_loop.h"

#include <benchmark/benchmark.h>
#include <glib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

namespace corvane::quarl_api {
namespace {

constexpr int kCalls = 10000;

struct Fixture {
  Fixture() {
    if (!web.Start(false).empty()) return;
    ::setenv("KIVO_API_USABLE_URL", web.IpUrl("/status/204").c_str(), 1);
    char tmpl[] = "/tmp/kivo-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    context = g_main_context_new();
    loop = std::make_unique<runtime::GlibLoop>(context);
    QuarlApiOptions o;
    o.so_path = KIVO_QUARL_SO;
    o.socket_path = dir + "/quarlapi.sock";
    o.support_dir = dir;
    o.debug_log_dir = dir;
    client_options = o;
    client = std::make_unique<QuarlApiClient>(*loop, o);
    bool done = false;
    quarl::Error err;
    auto run = [](QuarlApiClient* c, bool* done, quarl::Error* err) -> runtime::Task<void> {
      *err = co_await c->init();
      *done = true;
    };
    runtime::Spawn(*loop, run(client.get(), &done, &err));
    while (!done) g_main_context_iteration(context, TRUE);
    ok = !err;
    request.mutable_handler()->mutable_outbound()->set_tag("direct");
    request.mutable_handler()->mutable_outbound()->mutable_protocol()->PackFrom(
        kivo::proxy::freedom::FreedomConfig());
  }
  http::testing::WebFake web;
  std::string dir;
  GMainContext* context = nullptr;
  std::unique_ptr<runtime::GlibLoop> loop;
  std::unique_ptr<QuarlApiClient> client;
  kivo::api::HandlerUsableRequest request;
  bool ok = false;
  double client_ms = 0;  // the client's run, for the ratio printed after the bare stub's

  // quarl.so stops its last API server at exit after some of its own statics are gone, which
  // breaks once that server has made connections: a fresh one that has made none takes its place.
  void Finish() {
    client = std::make_unique<QuarlApiClient>(*loop, client_options);
    bool done = false;
    auto run = [](QuarlApiClient* c, bool* done) -> runtime::Task<void> {
      co_await c->init();
      *done = true;
    };
    runtime::Spawn(*loop, run(client.get(), &done));
    while (!done) g_main_context_iteration(context, TRUE);
    client.reset();
    web.Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  QuarlApiOptions client_options;
};

Fixture& Shared() {
  static Fixture* f = new Fixture();  // kept to the end: quarl.so stops its server at exit
  return *f;
}

void BM_ClientHandlerUsable(benchmark::State& state) {
  Fixture& f = Shared();
  if (!f.ok) {
    state.SkipWithError("no API server");
    return;
  }
  // The first call alone: it makes the channel's connection (the TLS handshake with the server).
  // What it holds the loop for is printed apart: the part before its first suspension (inside the
  // call's start) and the longest gap between ticks until it ends.
  {
    using Clock = std::chrono::steady_clock;
    bool done = false;
    auto first = [](Fixture* f, bool* done) -> runtime::Task<void> {
      co_await f->client->handlerUsable(f->request);
      *done = true;
    };
    auto last = Clock::now();
    Clock::duration worst{};
    runtime::Timer tick = f.loop->Every(std::chrono::milliseconds(1), [&] {
      auto now = Clock::now();
      if (now - last > worst) worst = now - last;
      last = now;
    });
    const auto start = Clock::now();
    last = start;
    runtime::Spawn(*f.loop, first(&f, &done));
    const auto inline_part = Clock::now() - start;
    if (inline_part > worst) worst = inline_part;
    while (!done) g_main_context_iteration(f.context, TRUE);
    const auto took = Clock::now() - start;
    tick.Cancel();
    std::printf(
        "first call: %.2f ms, %.2f ms of it inside its start on the loop, longest loop stall "
        "%.2f ms\n",
        std::chrono::duration<double, std::milli>(took).count(),
        std::chrono::duration<double, std::milli>(inline_part).count(),
        std::chrono::duration<double, std::milli>(worst).count());
    std::fflush(stdout);
  }
  for (auto _ : state) {
    int done = 0, failed = 0;
    auto calls = [](Fixture* f, int* done, int* failed) -> runtime::Task<void> {
      for (int i = 0; i < kCalls; ++i) {
        auto r = co_await f->client->handlerUsable(f->request);
        if (!r || r->ping() < 0) ++*failed;
      }
      *done = 1;
    };
    // The loop's stalls: the gaps between ticks of a 1 ms timer while the calls run.
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    auto last = start;
    Clock::duration worst{}, worst_at{};
    int over_5ms = 0;
    runtime::Timer tick = f.loop->Every(std::chrono::milliseconds(1), [&] {
      auto now = Clock::now();
      if (now - last > std::chrono::milliseconds(5)) ++over_5ms;
      if (now - last > worst) {
        worst = now - last;
        worst_at = last - start;
      }
      last = now;
    });
    runtime::Spawn(*f.loop, calls(&f, &done, &failed));
    while (!done) g_main_context_iteration(f.context, TRUE);
    const auto took = Clock::now() - start;
    tick.Cancel();
    state.counters["failed"] = failed;
    f.client_ms = std::chrono::duration<double, std::milli>(took).count();
    std::printf(
        "client: %d HandlerUsable calls in %.1f ms, longest loop stall %.2f ms (%.0f ms into the "
        "run), %d stalls over 5 ms\n",
        kCalls, std::chrono::duration<double, std::milli>(took).count(),
        std::chrono::duration<double, std::milli>(worst).count(),
        std::chrono::duration<double, std::milli>(worst_at).count(), over_5ms);
    std::fflush(stdout);
  }
}
BENCHMARK(BM_ClientHandlerUsable)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_BareStubHandlerUsable(benchmark::State& state) {
  Fixture& f = Shared();
  if (!f.ok) {
    state.SkipWithError("no API server");
    return;
  }
  for (auto _ : state) {
    int failed = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) {
      grpc::ClientContext ctx;
      kivo::api::HandlerUsableResponse out;
      grpc::Status s = f.client->stub()->HandlerUsable(&ctx, f.request, &out);
      if (!s.ok() || out.ping() < 0) ++failed;
    }
    const auto took = std::chrono::steady_clock::now() - start;
    state.counters["failed"] = failed;
    const double bare_ms = std::chrono::duration<double, std::milli>(took).count();
    std::printf("bare stub: %d HandlerUsable calls in %.1f ms\n", kCalls, bare_ms);
    if (f.client_ms > 0 && bare_ms > 0) {
      std::printf("ratio client / bare stub: %.2f\n", f.client_ms / bare_ms);
    }
  }
  f.Finish();  // the last benchmark of this binary
}
BENCHMARK(BM_BareStubHandlerUsable)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane::quarl_api
