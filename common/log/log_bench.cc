/*
 * Times four paths through the logger: an event below the minimum level, a JSON line, a console
 * line and the building of a child logger. The event benchmarks first put a discarding sink in
 * place through a scope guard, so lines are rendered but go nowhere.
 */
#include <benchmark/benchmark.h>

#include "common/log/log.h"

namespace quarl::log {
namespace {

// Everything rendered, nothing written: the cost of the logger itself.
class NullOutput {
 public:
  // The old sinks and level are read in the initialiser list, before the body replaces them, so
  // the destructor has something to put back.
  explicit NullOutput(Format f, Level level = Level::kDebug)
      : saved_(GetSinks()), level_(GetLevel()) {
    SetSinks({NewCallbackSink([](Level, std::string_view l) { benchmark::DoNotOptimize(l.data()); },
                              SinkOptions{.format = f})});
    SetLevel(level);
  }
  ~NullOutput() {
    SetSinks(saved_);
    SetLevel(level_);
  }

 private:
  std::vector<SinkPtr> saved_;
  Level level_;
};

void BM_DisabledEvent(benchmark::State& state) {
  // With kInfo as the minimum, the Debug call below returns from Log before Borrow runs on a
  // field.
  NullOutput out(Format::kJson, Level::kInfo);
  Logger l = Default().With("sid", 42);
  std::string dst = "203.0.113.7:443";
  for (auto _ : state) {
    l.Debug("dial", F("dst", dst), F("handler", "proxy-1"), F("attempt", 3));
  }
}
BENCHMARK(BM_DisabledEvent);

void BM_JsonEvent(benchmark::State& state) {
  NullOutput out(Format::kJson);
  Logger l = Default().With("sid", 42).With("tag", "tun");
  std::string dst = "203.0.113.7:443";
  for (auto _ : state) {
    l.Info("dial", F("dst", dst), F("handler", "proxy-1"), F("attempt", 3));
  }
}
BENCHMARK(BM_JsonEvent)->ThreadRange(1, 8);

void BM_ConsoleEvent(benchmark::State& state) {
  NullOutput out(Format::kConsole);
  Logger l = Default().With("sid", 42).With("tag", "tun");
  std::string dst = "203.0.113.7:443";
  for (auto _ : state) {
    l.Info("dial", F("dst", dst), F("handler", "proxy-1"), F("attempt", 3));
  }
}
BENCHMARK(BM_ConsoleEvent);

void BM_ChildLogger(benchmark::State& state) {
  for (auto _ : state) {
    Logger l = Default().With("sid", 42).With("tag", "tun");
    benchmark::DoNotOptimize(l);
  }
}
BENCHMARK(BM_ChildLogger);

}  // namespace
}  // namespace quarl::log
