#include "ui/runtime/glib_loop.h"

#include "ui/runtime/task.h"

#include <glib.h>

#include <memory>
#include <utility>

namespace corvane::runtime {

namespace {

gboolean RunPosted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  try {
    if (*fn) (*fn)();
  } catch (...) {
    // A GLib callback is C: nothing may be thrown through it.
    ReportEscape(EscapeSource::kTask, "posted work", std::current_exception());
  }
  return G_SOURCE_REMOVE;
}

void DropPosted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// A source with a ready time: GLib wakes the context for it without polling.
struct TimerSource {
  GSource base;
  std::shared_ptr<TimerState>* state;  // owned; freed when GLib finalizes the source
  gint64 due_us;
};

gboolean DispatchTimer(GSource* source, GSourceFunc, gpointer) {
  auto* ts = reinterpret_cast<TimerSource*>(source);
  std::shared_ptr<TimerState> state = *ts->state;
  if (state->cancelled) return G_SOURCE_REMOVE;
  const gint64 period_us =
      std::chrono::duration_cast<std::chrono::microseconds>(state->period).count();
  bool again = false;
  if (period_us > 0) {
    gint64 next = ts->due_us + period_us;
    const gint64 now = g_get_monotonic_time();
    if (next <= now) next += ((now - next) / period_us + 1) * period_us;
    ts->due_us = next;
    g_source_set_ready_time(source, next);
    again = true;
  } else {
    state->cancelled = true;  // a spent one-shot timer reads inactive
    state->on_cancel = nullptr;
  }
  // A copy: the callback may cancel its own timer, which clears `state->fn`.
  std::function<void()> fn = state->fn;
  try {
    if (fn) fn();
  } catch (...) {
    ReportEscape(EscapeSource::kTask, "timer", std::current_exception());
  }
  return again && !state->cancelled ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void FinalizeTimer(GSource* source) {
  auto* ts = reinterpret_cast<TimerSource*>(source);
  delete ts->state;
  ts->state = nullptr;
}

GSourceFuncs kTimerFuncs = {nullptr, nullptr, DispatchTimer, FinalizeTimer, nullptr, nullptr};

}  // namespace

GlibLoop::GlibLoop(_GMainContext* context)
    : context_(g_main_context_ref(context ? context : g_main_context_default())),
      thread_(std::this_thread::get_id()) {}

GlibLoop::~GlibLoop() { g_main_context_unref(context_); }

void GlibLoop::Post(std::function<void()> fn) {
  // An idle source of default priority: what g_main_context_invoke_full queues when the caller does
  // not own the context. invoke_full itself would run `fn` at once, on the calling thread, whenever
  // that thread owns or can acquire the context (the loop thread, or any thread before the main
  // loop runs when the context is the default one), which breaks both "on the loop thread" and
  // "after what was posted before it". g_source_attach is thread-safe and wakes the context.
  auto* box = new std::function<void()>(std::move(fn));
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, RunPosted, box, DropPosted);
  g_source_attach(source, context_);
  g_source_unref(source);
}

Timer GlibLoop::Arm(Duration first, Duration period, std::function<void()> fn) {
  auto state = std::make_shared<TimerState>();
  state->fn = std::move(fn);
  state->period = period;
  if (first < Duration::zero()) first = Duration::zero();
  GSource* source = g_source_new(&kTimerFuncs, sizeof(TimerSource));
  auto* ts = reinterpret_cast<TimerSource*>(source);
  ts->state = new std::shared_ptr<TimerState>(state);
  ts->due_us =
      g_get_monotonic_time() + std::chrono::duration_cast<std::chrono::microseconds>(first).count();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_ready_time(source, ts->due_us);
  g_source_attach(source, context_);
  // The cancel hook keeps our reference to the source until the timer is spent or cancelled.
  std::shared_ptr<GSource> ref(source, g_source_unref);
  state->on_cancel = [ref] { g_source_destroy(ref.get()); };
  return Timer(std::move(state));
}

Timer GlibLoop::After(Duration d, std::function<void()> fn) {
  return Arm(d, Duration::zero(), std::move(fn));
}

Timer GlibLoop::Every(Duration period, std::function<void()> fn) {
  return Arm(period, period, std::move(fn));
}

}  // namespace corvane::runtime
