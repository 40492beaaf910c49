// A task resumed on the GLib loop after a job on a worker thread, beside the bare GLib round trip
// it is built on: the loop thread hands a function to another thread's context, which hands one
// back with g_main_context_invoke_full.

#include "ui/runtime/glib_loop.h"
#include "ui/runtime/jobs.h"
#include "ui/runtime/task.h"

#include <benchmark/benchmark.h>
#include <glib.h>

#include <atomic>
#include <thread>

namespace corvane::runtime {
namespace {

// Runs a GLib main loop on a thread of its own. `context` is declared before `main`, whose
// initialiser reads it; the thread starts in the constructor body, once both exist.
struct LoopThread {
  LoopThread() : context(g_main_context_new()), main(g_main_loop_new(context, FALSE)) {
    thread = std::thread([this] {
      g_main_context_push_thread_default(context);
      g_main_loop_run(main);
      g_main_context_pop_thread_default(context);
    });
    while (!g_main_loop_is_running(main)) std::this_thread::yield();
  }
  ~LoopThread() {
    g_main_loop_quit(main);
    g_main_context_wakeup(context);
    // The thread uses `context` until its last statement, so the references are dropped only after
    // the join.
    thread.join();
    g_main_loop_unref(main);
    g_main_context_unref(context);
  }
  GMainContext* context;
  GMainLoop* main;
  std::thread thread;
};

// `done` needs no atomic: `Arrived` sets it on the thread that iterates `back`, which is also the
// one that reads it.
struct RoundTrip {
  GMainContext* back;
  bool done = false;
};

gboolean Arrived(gpointer data) {
  static_cast<RoundTrip*>(data)->done = true;
  return G_SOURCE_REMOVE;
}

// Runs on the worker thread, which does not own `back`, so the invoke queues `Arrived` there
// instead of calling it in place.
gboolean Bounce(gpointer data) {
  auto* trip = static_cast<RoundTrip*>(data);
  g_main_context_invoke_full(trip->back, G_PRIORITY_DEFAULT, Arrived, trip, nullptr);
  return G_SOURCE_REMOVE;
}

void BM_BareInvokeRoundTrip(benchmark::State& state) {
  GMainContext* ui = g_main_context_new();
  g_main_context_push_thread_default(ui);
  {
    LoopThread worker;
    for (auto _ : state) {
      RoundTrip trip{ui};
      g_main_context_invoke_full(worker.context, G_PRIORITY_DEFAULT, Bounce, &trip, nullptr);
      while (!trip.done) g_main_context_iteration(ui, TRUE);
    }
  }
  g_main_context_pop_thread_default(ui);
  g_main_context_unref(ui);
}
// Wall time, because the benchmark thread sleeps while the other one works and its CPU time would
// leave that out.
BENCHMARK(BM_BareInvokeRoundTrip)->UseRealTime();

void BM_TaskAfterWorkerJob(benchmark::State& state) {
  GMainContext* ui = g_main_context_new();
  g_main_context_push_thread_default(ui);
  {
    GlibLoop loop(ui);
    JobThread db("bench-db");
    int value = 0;
    for (auto _ : state) {
      bool done = false;
      auto body = [&]() -> Task<void> {
        auto job = [] { return 1; };
        value += co_await db.Run(job);
        // The task finishes in the same loop turn that sets this, so its frame is gone before
        // `body` and `done`, which it refers to, leave scope.
        done = true;
      };
      Spawn(loop, body());
      while (!done) g_main_context_iteration(ui, TRUE);
    }
    benchmark::DoNotOptimize(value);
  }
  g_main_context_pop_thread_default(ui);
  g_main_context_unref(ui);
}
BENCHMARK(BM_TaskAfterWorkerJob)->UseRealTime();

}  // namespace
}  // namespace corvane::runtime
