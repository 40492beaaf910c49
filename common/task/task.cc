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

void Serve(boost::asio::io_context& ioc);

// The session loop the calling thread serves while it serves one: most askers of IsSessionLoop
// ask about the loop they run on, which this answers without the lookup in the loop's services
// (a lock and a walk). Set only while the loop runs on this thread, so it never names a loop that
// is gone.
thread_local const boost::asio::execution_context* t_served_loop = nullptr;

// The thread of a worker loop, which opens the loop's reactor unless the core did
// (Reactors::kWithThread); once opened it stays with the loop across stops and starts.
void ServeWorker(boost::asio::io_context& ioc) {
  boost::asio::use_service<boost::asio::detail::reactor>(ioc);
  struct Served {
    explicit Served(const boost::asio::execution_context& c) { t_served_loop = &c; }
    ~Served() { t_served_loop = nullptr; }
  } served(ioc);
  Serve(ioc);
}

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
  explicit State(unsigned workers) : loop_threads(workers), served(workers), wanted(workers) {}

  // Starts the thread of loop `i` unless it runs already; only while the core runs.
  void Serve(size_t i) {
    if (served[i].load(std::memory_order_acquire)) return;
    std::lock_guard lock(mu);
    wanted[i] = true;
    if (!running || served[i].load(std::memory_order_relaxed)) return;
    loop_threads[i] = std::thread([l = loops[i].get()] { ServeWorker(*l); });
    served[i].store(true, std::memory_order_release);
  }

  Loop control{1};
  mutable std::mutex mu;
  std::optional<std::thread> control_thread;  // guarded by mu
  bool running = false;                       // guarded by mu
  std::optional<WorkGuard> work;
  // Each is run by exactly one thread, started the first time the loop is handed out while the
  // core runs (or at the start, for a loop handed out before it): a process that serves a few
  // sessions does not pay for a thread per processor at its start.
  std::vector<std::unique_ptr<Loop>> loops;
  std::vector<WorkGuard> loop_work;
  std::vector<std::thread> loop_threads;  // guarded by mu
  std::vector<std::atomic<bool>> served;  // written under mu
  std::vector<bool> wanted;               // guarded by mu
  std::atomic<size_t> next_loop{0};
  bool shut_down = false;  // guarded by mu
};

CoreContext::CoreContext(unsigned workers, Reactors reactors)
    : s_(std::make_unique<State>(workers == 0 ? std::max(2u, std::thread::hardware_concurrency())
                                              : workers)) {
  workers = static_cast<unsigned>(s_->served.size());
  boost::asio::make_service<ControlMark>(s_->control).core = this;
  // The reactors' descriptors are opened now (a worker loop's by its thread, with kWithThread)
  // rather than by whichever session first comes along, so that the process holds a fixed number
  // of them from then on.
  boost::asio::use_service<boost::asio::detail::reactor>(s_->control);
  for (unsigned i = 0; i < workers; ++i) {
    s_->loops.push_back(std::make_unique<Loop>(1));
    boost::asio::make_service<LoopMark>(*s_->loops.back());
    if (reactors == Reactors::kWithCore) {
      boost::asio::use_service<boost::asio::detail::reactor>(*s_->loops.back());
    }
  }
}

CoreContext::~CoreContext() { Drop(false); }

void CoreContext::Start() {
  std::lock_guard lock(s_->mu);
  if (s_->running || s_->shut_down) return;
  s_->control.restart();
  s_->work.emplace(s_->control.get_executor());
  s_->control_thread.emplace([this] { Serve(s_->control); });
  for (auto& l : s_->loops) {
    l->restart();
    s_->loop_work.emplace_back(l->get_executor());
  }
  s_->running = true;
  for (size_t i = 0; i < s_->loops.size(); ++i) {
    if (!s_->wanted[i]) continue;
    s_->loop_threads[i] = std::thread([l = s_->loops[i].get()] { ServeWorker(*l); });
    s_->served[i].store(true, std::memory_order_release);
  }
}

void CoreContext::Stop() {
  std::vector<std::thread> ts;
  {
    std::lock_guard lock(s_->mu);
    if (!s_->running) return;
    s_->running = false;
    s_->work.reset();
    s_->control.stop();
    s_->loop_work.clear();
    for (auto& l : s_->loops) l->stop();
    ts.push_back(std::move(*s_->control_thread));
    s_->control_thread.reset();
    for (size_t i = 0; i < s_->loops.size(); ++i) {
      if (!s_->served[i].load(std::memory_order_relaxed)) continue;
      ts.push_back(std::move(s_->loop_threads[i]));
      s_->served[i].store(false, std::memory_order_relaxed);
    }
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
  return s_->running;
}

size_t CoreContext::ThreadCount() const {
  std::lock_guard lock(s_->mu);
  if (!s_->running) return 0;
  return 1 + static_cast<size_t>(std::count_if(s_->served.begin(), s_->served.end(), [](auto& f) {
           return f.load(std::memory_order_relaxed);
         }));
}

boost::asio::io_context& CoreContext::ControlContext() { return s_->control; }
Executor CoreContext::Control() { return s_->control.get_executor(); }
size_t CoreContext::WorkerCount() const { return s_->loops.size(); }
Executor CoreContext::Worker(size_t i) {
  Executor ex = s_->loops.at(i)->get_executor();
  s_->Serve(i);
  return ex;
}

Executor CoreContext::NextWorker() {
  size_t i = s_->next_loop.fetch_add(1, std::memory_order_relaxed) % s_->loops.size();
  s_->Serve(i);
  return s_->loops[i]->get_executor();
}

std::vector<Executor> CoreContext::NextWorkers(size_t n) {
  n = std::min(n, s_->loops.size());
  const size_t first = s_->next_loop.fetch_add(n, std::memory_order_relaxed);
  std::vector<Executor> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const size_t loop = (first + i) % s_->loops.size();
    s_->Serve(loop);
    out.push_back(s_->loops[loop]->get_executor());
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
  // A session that starts on a session loop stays there: the loop is serial already.
  if (IsSessionLoop(ex)) return ex;
  if (CoreContext* core = CoreOf(ex); core && core->Running()) return core->NextWorker();
  return NewStrand(ex);
}

bool IsSessionLoop(const Executor& ex) {
  const auto* io = ex.target<boost::asio::io_context::executor_type>();
  if (!io) return false;
  if (&io->context() == t_served_loop) return true;
  return boost::asio::has_service<LoopMark>(io->context());
}

bool IsSerial(const Executor& ex) {
  // The session loop first: it is what sessions ask from, and each kind that is not matched
  // costs a comparison of type names.
  return IsSessionLoop(ex) || ex.target<boost::asio::strand<Executor>>() ||
         ex.target<boost::asio::strand<boost::asio::io_context::executor_type>>();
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
