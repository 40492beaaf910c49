#pragma once

// The application's loop: a GLib main context (GTK's, the global default one, in the desktop
// runner). Posted work and timers are GLib sources of that context, run at default priority, so
// they come before GTK's relayout and redraw. Timers read `quarl::clock::Now()` (the monotonic
// clock GLib reads too, outside tests) and are kept in one queue ordered by due time, behind one
// source that wakes the context for the earliest: GLib itself would run timers that are due
// together in the order they were armed, not the order of their times.
//
// The thread that constructs the loop is its loop thread; it must be the thread that iterates the
// context.

#include "ui/runtime/loop.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <thread>

struct _GMainContext;
struct _GSource;

namespace corvane::runtime {

class GlibLoop final : public Loop {
 public:
  // `context` null: the global default context. The loop holds a reference to it.
  explicit GlibLoop(_GMainContext* context = nullptr);
  ~GlibLoop() override;
  GlibLoop(const GlibLoop&) = delete;
  GlibLoop& operator=(const GlibLoop&) = delete;

  void Post(std::function<void()> fn) override;
  Timer After(Duration d, std::function<void()> fn) override;
  // A run that comes later than a whole period is not made up for: runs whose time has passed are
  // skipped, and the next one is due on the period's next multiple after now.
  Timer Every(Duration period, std::function<void()> fn) override;
  bool OnLoopThread() const override { return std::this_thread::get_id() == thread_; }

  _GMainContext* Context() const { return context_; }

  // What the timer source does: fires the earliest due timer, then waits for the next.
  void FireDue();

 private:
  struct Key {
    TimePoint due;
    uint64_t seq;
    bool operator<(const Key& o) const { return due != o.due ? due < o.due : seq < o.seq; }
  };
  Timer Arm(Duration first, Duration period, std::function<void()> fn);
  // Sets the source's ready time to the earliest armed timer.
  void Rearm();

  _GMainContext* context_;
  _GSource* timer_source_;
  std::thread::id thread_;
  std::map<Key, std::shared_ptr<TimerState>> timers_;  // loop thread only
  uint64_t seq_ = 0;
};

}  // namespace corvane::runtime
