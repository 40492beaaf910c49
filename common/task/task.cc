#include "common/task/task.h"

#include "common/task/shutdown.h"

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

struct Core {
  Loop ioc;
  std::mutex mu;
  std::vector<std::thread> threads;
  std::optional<WorkGuard> work;
  // Made at the first start and kept for the life of the process: sockets and timers of sessions
  // may still refer to them after a stop. Each is run by exactly one thread.
  std::vector<std::unique_ptr<Loop>> loops;
  std::vector<WorkGuard> loop_work;
  size_t next_loop = 0;

  ~Core() { Stop(); }

  void Start(unsigned n) {
    std::lock_guard lock(mu);
    if (!threads.empty() || shut_down) return;
    if (n == 0) n = std::max(2u, std::thread::hardware_concurrency());
    ioc.restart();
    work.emplace(ioc.get_executor());
    if (loops.empty()) {
      for (unsigned i = 0; i < n; ++i) {
        loops.push_back(std::make_unique<Loop>(1));
        boost::asio::make_service<LoopMark>(*loops.back());
        // Its descriptors are opened now rather than by whichever session first comes along, so
        // that the process holds a fixed number of them from the start on.
        boost::asio::use_service<boost::asio::detail::reactor>(*loops.back());
      }
    }
    threads.reserve(n + loops.size());
    for (unsigned i = 0; i < n; ++i) {
      threads.emplace_back([this] { Serve(ioc); });
    }
    for (auto& l : loops) {
      l->restart();
      loop_work.emplace_back(l->get_executor());
      threads.emplace_back([l = l.get()] { Serve(*l); });
    }
  }

  // A session loop's executor, taken in turn; none while stopped.
  std::optional<Executor> NextLoop() {
    std::lock_guard lock(mu);
    if (threads.empty() || loops.empty()) return std::nullopt;
    auto& l = *loops[next_loop++ % loops.size()];
    return Executor(l.get_executor());
  }

  void Stop() {
    std::vector<std::thread> ts;
    {
      std::lock_guard lock(mu);
      if (threads.empty()) return;
      work.reset();
      ioc.stop();
      loop_work.clear();
      for (auto& l : loops) l->stop();
      ts.swap(threads);
    }
    for (auto& t : ts) t.join();
  }

  void Shutdown(boost::asio::thread_pool& blocking) {
    Stop();
    // A blocking job still running hands its result to a loop; the loops must be there for it.
    blocking.join();
    {
      std::lock_guard lock(mu);
      shut_down = true;
    }
    // Without the lock: a frame's destructor may ask for the core's state.
    // A frame destroyed here may post to another loop (a context's callbacks, a socket's last
    // handler): a second pass destroys what the first one queued.
    for (int pass = 0; pass < 2; ++pass) {
      for (auto& l : loops) l->ShutdownNow();
      ioc.ShutdownNow();
    }
  }

  bool shut_down = false;  // guarded by mu
};

Core& TheCore() {
  static Core core;
  return core;
}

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

boost::asio::io_context& CoreContext() { return TheCore().ioc; }

boost::asio::io_context::executor_type CoreExecutor() { return TheCore().ioc.get_executor(); }

void StartCore(unsigned threads) { TheCore().Start(threads); }
void StopCore() { TheCore().Stop(); }
void ShutdownCore() { TheCore().Shutdown(BlockingPool()); }
bool CoreRunning() {
  Core& c = TheCore();
  std::lock_guard lock(c.mu);
  return !c.threads.empty();
}

boost::asio::strand<Executor> NewStrand(const Executor& ex) { return boost::asio::make_strand(ex); }

Executor SessionExecutor(const Executor& ex) {
  const auto* io = ex.target<boost::asio::io_context::executor_type>();
  if (io && &io->context() == &TheCore().ioc) {
    if (auto loop = TheCore().NextLoop()) return *loop;
  }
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
