#pragma once

// The application's loop: a GLib main context (GTK's, the global default one, in the desktop
// runner). Posted work and timers are GLib sources of that context, run at default priority, so
// they come before GTK's relayout and redraw. Timers read the monotonic clock that
// `quarl::clock::Now()` reads outside tests.
//
// The thread that constructs the loop is its loop thread; it must be the thread that iterates the
// context.

#include "ui/runtime/loop.h"

#include <functional>
#include <thread>

struct _GMainContext;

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
  // skipped, and the next one is due one period after its due time.
  Timer Every(Duration period, std::function<void()> fn) override;
  bool OnLoopThread() const override { return std::this_thread::get_id() == thread_; }

  _GMainContext* Context() const { return context_; }

 private:
  Timer Arm(Duration first, Duration period, std::function<void()> fn);

  _GMainContext* context_;
  std::thread::id thread_;
};

}  // namespace corvane::runtime
