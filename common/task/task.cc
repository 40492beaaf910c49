#include "common/task/task.h"

#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace quarl::task {

namespace {

using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

// Marks an io_context as one of the core's session loops.
class LoopMark : public boost::asio::execution_context::service {
 public:
  using key_type = LoopMark;
  inline static boost::asio::execution_context::id id;
  explicit LoopMark(boost::asio::execution_context& ctx)
      : boost::asio::execution_context::service(ctx) {}

 private:
  void shutdown() override {}
};

// An io_context whose services (and with them every queued handler and waiting operation) can be
// shut down before the object itself goes.
class Loop : public boost::asio::io_context {
 public:
  using boost::asio::io_context::io_context;
  void ShutdownNow() { shutdown(); }
};

void Serve(boost::asio::io_context& ioc) {
  // Handlers never throw out of a task (Spawn catches), but a bare handler posted by a
  // library might: keep the thread serving the core.
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (...) {
      detail::ReportEscape("core", std::current_exception());
    }
  }
}

// Marks an io_context as a core's control loop and finds the core from it.
class ControlMark : public boost::asio::execution_context::service {
 public:
  using key_type = ControlMark;
  inline static boost::asio::execution_context::id id;
  explicit ControlMark(boost::asio::execution_context& ctx)
      : boost::asio::execution_context::service(ctx) {}
  CoreContext* core = nullptr;

 private:
  void shutdown() override {}
};

}  // namespace

struct CoreContext::State {
  Loop control{1};
  mutable std::mutex mu;
  std::vector<std::thread> threads;
  std::optional<WorkGuard> work;
  // Each is run by exactly one thread.
  std::vector<std::unique_ptr<Loop>> loops;
  std::vector<WorkGuard> loop_work;
  std::atomic<size_t> next_loop{0};
  bool shut_down = false;  // guarded by mu
};

CoreContext::CoreContext(unsigned workers) : s_(std::make_unique<State>()) {
  if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
  boost::asio::make_service<ControlMark>(s_->control).core = this;
  // The reactor's descriptors are opened now rather than by whichever session first comes along,
  // so that the process holds a fixed number of them from the start on.
  boost::asio::use_service<boost::asio::detail::reactor>(s_->control);
  for (unsigned i = 0; i < workers; ++i) {
    s_->loops.push_back(std::make_unique<Loop>(1));
    boost::asio::make_service<LoopMark>(*s_->loops.back());
    boost::asio::use_service<boost::asio::detail::reactor>(*s_->loops.back());
  }
}

CoreContext::~CoreContext() { Drop(false); }

void CoreContext::Start() {
  std::lock_guard lock(s_->mu);
  if (!s_->threads.empty() || s_->shut_down) return;
  s_->control.restart();
  s_->work.emplace(s_->control.get_executor());
  s_->threads.reserve(1 + s_->loops.size());
  s_->threads.emplace_back([this] { Serve(s_->control); });
  for (auto& l : s_->loops) {
    l->restart();
    s_->loop_work.emplace_back(l->get_executor());
    s_->threads.emplace_back([l = l.get()] { Serve(*l); });
  }
}

void CoreContext::Stop() {
  std::vector<std::thread> ts;
  {
    std::lock_guard lock(s_->mu);
    if (s_->threads.empty()) return;
    s_->work.reset();
    s_->control.stop();
    s_->loop_work.clear();
    for (auto& l : s_->loops) l->stop();
    ts.swap(s_->threads);
  }
  for (auto& t : ts) t.join();
}

void CoreContext::Shutdown() { Drop(true); }

void CoreContext::Drop(bool join_blocking) {
  Stop();
  {
    std::lock_guard lock(s_->mu);
    if (s_->shut_down) return;
    s_->shut_down = true;
  }
  // A blocking job still running hands its result to a loop; the loops must be there for it.
  if (join_blocking) Blocking().join();
  // Without the lock: a frame's destructor may ask for the core's state.
  // A frame destroyed here may post to another loop (a context's callbacks, a socket's last
  // handler): a second pass destroys what the first one queued.
  for (int pass = 0; pass < 2; ++pass) {
    for (auto& l : s_->loops) l->ShutdownNow();
    s_->control.ShutdownNow();
  }
}

bool CoreContext::Running() const {
  std::lock_guard lock(s_->mu);
  return !s_->threads.empty();
}

boost::asio::io_context& CoreContext::ControlContext() { return s_->control; }
Executor CoreContext::Control() { return s_->control.get_executor(); }
size_t CoreContext::WorkerCount() const { return s_->loops.size(); }
Executor CoreContext::Worker(size_t i) { return s_->loops.at(i)->get_executor(); }

Executor CoreContext::NextWorker() {
  size_t i = s_->next_loop.fetch_add(1, std::memory_order_relaxed);
  return s_->loops[i % s_->loops.size()]->get_executor();
}

std::vector<Executor> CoreContext::NextWorkers(size_t n) {
  n = std::min(n, s_->loops.size());
  const size_t first = s_->next_loop.fetch_add(n, std::memory_order_relaxed);
  std::vector<Executor> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(s_->loops[(first + i) % s_->loops.size()]->get_executor());
  }
  return out;
}

boost::asio::thread_pool& CoreContext::Blocking() { return BlockingPool(); }

CoreContext* CoreOf(const Executor& ex) {
  const auto* io = ex.target<boost::asio::io_context::executor_type>();
  if (!io || !boost::asio::has_service<ControlMark>(io->context())) return nullptr;
  return boost::asio::use_service<ControlMark>(io->context()).core;
}

namespace {

void DefaultSink(std::string_view name, std::string_view what) {
  std::fprintf(stderr, "task %.*s ended with an escaped exception: %.*s\n",
               static_cast<int>(name.size()), name.data(), static_cast<int>(what.size()),
               what.data());
}

std::atomic<LogSink> g_sink{&DefaultSink};
std::atomic<int64_t> g_running{0};
// Waiters of WaitRunningAtMost; a task's end takes the lock only while one waits.
std::atomic<int> g_idle_waiters{0};
std::mutex g_idle_mu;
std::condition_variable g_idle_cv;

}  // namespace

boost::asio::strand<Executor> NewStrand(const Executor& ex) { return boost::asio::make_strand(ex); }

Executor SessionExecutor(const Executor& ex) {
  if (CoreContext* core = CoreOf(ex); core && core->Running()) return core->NextWorker();
  return NewStrand(ex);
}

bool IsSessionLoop(const Executor& ex) {
  const auto* io = ex.target<boost::asio::io_context::executor_type>();
  return io && boost::asio::has_service<LoopMark>(io->context());
}

bool IsSerial(const Executor& ex) {
  return ex.target<boost::asio::strand<Executor>>() ||
         ex.target<boost::asio::strand<boost::asio::io_context::executor_type>>() ||
         IsSessionLoop(ex);
}

const Error& ErrCanceled() {
  static const Error e = errors::New("operation canceled");
  return e;
}

boost::asio::thread_pool& BlockingPool() {
  static boost::asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
  return pool;
}

void SetLogSink(LogSink sink) { g_sink.store(sink ? sink : &DefaultSink); }
LogSink GetLogSink() { return g_sink.load(); }

int64_t Running() { return g_running.load(std::memory_order_relaxed); }

bool WaitRunningAtMost(int64_t n, std::chrono::milliseconds bound) {
  g_idle_waiters.fetch_add(1);
  bool reached;
  {
    std::unique_lock lock(g_idle_mu);
    reached = g_idle_cv.wait_for(lock, bound, [n] { return g_running.load() <= n; });
  }
  g_idle_waiters.fetch_sub(1);
  return reached;
}

namespace detail {

void TaskStarted(std::string_view name) noexcept {
  g_running.fetch_add(1, std::memory_order_relaxed);
  CountTask(name, 1);
}
void TaskEnded(std::string_view name) noexcept {
  CountTask(name, -1);
  g_running.fetch_sub(1);
  if (g_idle_waiters.load() > 0) {
    std::lock_guard lock(g_idle_mu);
    g_idle_cv.notify_all();
  }
}

void ReportEscape(std::string_view name, std::exception_ptr e) {
  std::string what;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    what = ex.what();
  } catch (...) {
    what = "unknown exception";
  }
  try {
    g_sink.load()(name, what);
  } catch (...) {
    // A sink that throws must not take the process down either.
  }
}

}  // namespace detail

}  // namespace quarl::task
