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

// The source of the loop's timers: GLib wakes the context at its ready time without polling.
struct TimerSource {
  GSource base;
  GlibLoop* loop;
};

gboolean DispatchTimers(GSource* source, GSourceFunc, gpointer) {
  reinterpret_cast<TimerSource*>(source)->loop->FireDue();
  return G_SOURCE_CONTINUE;
}

GSourceFuncs kTimerFuncs = {nullptr, nullptr, DispatchTimers, nullptr, nullptr, nullptr};

}  // namespace

GlibLoop::GlibLoop(_GMainContext* context)
    : context_(g_main_context_ref(context ? context : g_main_context_default())),
      timer_source_(g_source_new(&kTimerFuncs, sizeof(TimerSource))),
      thread_(std::this_thread::get_id()) {
  reinterpret_cast<TimerSource*>(timer_source_)->loop = this;
  g_source_set_priority(timer_source_, G_PRIORITY_DEFAULT);
  g_source_attach(timer_source_, context_);
}

GlibLoop::~GlibLoop() {
  Detach();
  g_source_destroy(timer_source_);
  g_source_unref(timer_source_);
  g_main_context_unref(context_);
}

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
  timers_.emplace(Key{Now() + first, seq_++}, state);
  Rearm();
  return Timer(std::move(state));
}

void GlibLoop::Rearm() {
  while (!timers_.empty() && timers_.begin()->second->cancelled) timers_.erase(timers_.begin());
  if (timers_.empty()) {
    g_source_set_ready_time(timer_source_, -1);
    return;
  }
  const Duration left = timers_.begin()->first.due - Now();
  // Rounded up: a wake a little early would find nothing due.
  const gint64 us =
      left <= Duration::zero() ? 0 : std::chrono::ceil<std::chrono::microseconds>(left).count();
  g_source_set_ready_time(timer_source_, g_get_monotonic_time() + us);
}

void GlibLoop::FireDue() {
  const TimePoint now = Now();
  while (!timers_.empty()) {
    auto it = timers_.begin();
    if (it->second->cancelled) {
      timers_.erase(it);
      continue;
    }
    if (it->first.due > now) break;
    const Key key = it->first;
    std::shared_ptr<TimerState> state = it->second;
    timers_.erase(it);
    if (state->period > Duration::zero()) {
      TimePoint next = key.due + state->period;
      if (next <= now) next += ((now - next) / state->period + 1) * state->period;
      timers_.emplace(Key{next, seq_++}, state);
    } else {
      state->cancelled = true;  // a spent one-shot timer reads inactive
    }
    // A copy: the callback may cancel its own timer, which clears `state->fn`.
    std::function<void()> fn = state->fn;
    try {
      if (fn) fn();
    } catch (...) {
      // A GLib callback is C: nothing may be thrown through it.
      ReportEscape(EscapeSource::kTask, "timer", std::current_exception());
    }
    // One timer per turn, so that work posted meanwhile runs before the next one due.
    break;
  }
  Rearm();
}

Timer GlibLoop::After(Duration d, std::function<void()> fn) {
  return Arm(d, Duration::zero(), std::move(fn));
}

Timer GlibLoop::Every(Duration period, std::function<void()> fn) {
  return Arm(period, period, std::move(fn));
}

}  // namespace corvane::runtime
