#include "common/task/task.h"

#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <pthread.h>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <optional>

#include <string>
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

// Set on the threads of a core's loops.
thread_local bool t_core_thread = false;

// The core a loop belongs to (the control loop, a worker loop, the packet loop).
class CoreMark : public boost::asio::execution_context::service {
 public:
  using key_type = CoreMark;
  inline static boost::asio::execution_context::id id;
  explicit CoreMark(boost::asio::execution_context& ctx)
      : boost::asio::execution_context::service(ctx) {}
  CoreContext* core = nullptr;

 private:
  void shutdown() override {}
};

// Names the calling thread as `ps` shows it (at most 15 characters).
// A loop's thread (`loop`) is marked: waiting there for the core would wait for itself.
void NameThread(const std::string& name, bool loop = true) {
  t_core_thread = loop;
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

// The io_context under `ex`: a loop's own executor or a strand over one.
const boost::asio::execution_context* ContextUnder(const Executor& ex) {
  if (const auto* io = ex.target<boost::asio::io_context::executor_type>()) return &io->context();
  if (const auto* s = ex.target<boost::asio::strand<boost::asio::io_context::executor_type>>()) {
    return &s->get_inner_executor().context();
  }
  if (const auto* s = ex.target<boost::asio::strand<Executor>>()) {
    return ContextUnder(s->get_inner_executor());
  }
  return nullptr;
}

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
void ServeWorker(boost::asio::io_context& ioc, const std::string& name) {
  NameThread(name);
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
    loop_threads[i] = std::thread([l = loops[i].get(), i] { ServeWorker(*l, LoopName(i)); });
    served[i].store(true, std::memory_order_release);
  }
  static std::string LoopName(size_t i) { return "quarl-loop-" + std::to_string(i); }

  // The packet loop's thread, while the core runs and the loop has been handed out.
  void ServePacket() {
    if (packet_served.load(std::memory_order_acquire)) return;
    std::lock_guard lock(mu);
    packet_wanted = true;
    if (!running || packet_served.load(std::memory_order_relaxed)) return;
    StartPacketThread();
  }
  void StartPacketThread() {  // under mu
    packet.restart();
    packet_work.emplace(packet.get_executor());
    packet_thread = std::thread([this] {
      NameThread("quarl-packet");
      task::Serve(packet);
    });
    packet_served.store(true, std::memory_order_release);
  }

  // The blocking pool: its threads start with its first use and end with the core.
  void StartBlocking() {
    std::call_once(blocking_once, [this] {
      blocking_work.emplace(blocking.get_executor());
      const unsigned n = std::max(4u, std::thread::hardware_concurrency());
      for (unsigned i = 0; i < n; ++i) {
        blocking_threads.emplace_back([this, i] {
          NameThread("quarl-block-" + std::to_string(i), /*loop=*/false);
          task::Serve(blocking);
        });
      }
    });
  }
  // Lets the pool finish what it was given and joins its threads; it takes no work after that.
  void JoinBlocking() {
    std::call_once(blocking_once, [] {});
    blocking_work.reset();
    for (auto& t : blocking_threads) {
      if (t.joinable()) t.join();
    }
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
  // The TUN packet pump's loop: one thread of its own, no sessions.
  Loop packet{1};
  std::optional<WorkGuard> packet_work;      // guarded by mu
  std::optional<std::thread> packet_thread;  // guarded by mu
  std::atomic<bool> packet_served{false};    // written under mu
  bool packet_wanted = false;                // guarded by mu
  // Blocking work: an io_context run by threads of its own, which finish what is queued when the
  // core ends.
  boost::asio::io_context blocking;
  std::optional<WorkGuard> blocking_work;
  std::vector<std::thread> blocking_threads;
  std::once_flag blocking_once;
};

CoreContext::CoreContext(unsigned workers, Reactors reactors)
    : s_(std::make_unique<State>(workers == 0 ? std::max(2u, std::thread::hardware_concurrency())
                                              : workers)) {
  workers = static_cast<unsigned>(s_->served.size());
  boost::asio::make_service<ControlMark>(s_->control).core = this;
  boost::asio::make_service<CoreMark>(s_->control).core = this;
  boost::asio::make_service<CoreMark>(s_->packet).core = this;
  boost::asio::make_service<CoreMark>(s_->blocking).core = this;
  // The reactors' descriptors are opened now (a worker loop's by its thread, with kWithThread)
  // rather than by whichever session first comes along, so that the process holds a fixed number
  // of them from then on.
  boost::asio::use_service<boost::asio::detail::reactor>(s_->control);
  for (unsigned i = 0; i < workers; ++i) {
    s_->loops.push_back(std::make_unique<Loop>(1));
    boost::asio::make_service<LoopMark>(*s_->loops.back());
    boost::asio::make_service<CoreMark>(*s_->loops.back()).core = this;
    if (reactors == Reactors::kWithCore) {
      boost::asio::use_service<boost::asio::detail::reactor>(*s_->loops.back());
    }
  }
}

CoreContext::~CoreContext() { Drop(); }

void CoreContext::Start() {
  std::lock_guard lock(s_->mu);
  if (s_->running || s_->shut_down) return;
  s_->control.restart();
  s_->work.emplace(s_->control.get_executor());
  s_->control_thread.emplace([this] {
    NameThread("quarl-control");
    Serve(s_->control);
  });
  for (auto& l : s_->loops) {
    l->restart();
    s_->loop_work.emplace_back(l->get_executor());
  }
  s_->running = true;
  for (size_t i = 0; i < s_->loops.size(); ++i) {
    if (!s_->wanted[i]) continue;
    s_->loop_threads[i] =
        std::thread([l = s_->loops[i].get(), i] { ServeWorker(*l, State::LoopName(i)); });
    s_->served[i].store(true, std::memory_order_release);
  }
  if (s_->packet_wanted) s_->StartPacketThread();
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
    if (s_->packet_served.load(std::memory_order_relaxed)) {
      s_->packet_work.reset();
      s_->packet.stop();
      ts.push_back(std::move(*s_->packet_thread));
      s_->packet_thread.reset();
      s_->packet_served.store(false, std::memory_order_relaxed);
    }
  }
  for (auto& t : ts) t.join();
}

void CoreContext::Shutdown() { Drop(); }

void CoreContext::Drop() {
  {
    std::lock_guard lock(s_->mu);
    if (s_->shut_down) return;
    s_->shut_down = true;
  }
  // Before the loops stop: a blocking job still running hands its result to a loop, whose
  // completion then still runs, and no job outlives the core whose objects it may touch.
  s_->JoinBlocking();
  // A job that finished just now has handed its result to a loop, where the completion may still
  // be queued: the loops run what is queued before a marker passes through each (twice, for what
  // such a completion posts in turn), then stop.
  if (!t_core_thread) {
    for (int round = 0; round < 2; ++round) {
      std::vector<std::future<void>> passed;
      {
        std::lock_guard lock(s_->mu);
        if (s_->running) {
          std::vector<boost::asio::io_context*> serving{&s_->control};
          for (size_t i = 0; i < s_->loops.size(); ++i) {
            if (s_->served[i].load(std::memory_order_relaxed))
              serving.push_back(s_->loops[i].get());
          }
          if (s_->packet_served.load(std::memory_order_relaxed)) serving.push_back(&s_->packet);
          for (auto* l : serving) {
            auto marker = std::make_shared<std::promise<void>>();
            passed.push_back(marker->get_future());
            boost::asio::post(*l, [marker] { marker->set_value(); });
          }
        }
      }
      for (auto& f : passed) f.wait();
    }
  }
  Stop();
  // Without the lock: a frame's destructor may ask for the core's state.
  // A frame destroyed here may post to another loop (a context's callbacks, a socket's last
  // handler): a second pass destroys what the first one queued.
  for (int pass = 0; pass < 2; ++pass) {
    for (auto& l : s_->loops) l->ShutdownNow();
    s_->packet.ShutdownNow();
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

Executor CoreContext::Blocking() {
  s_->StartBlocking();
  return s_->blocking.get_executor();
}

Executor CoreContext::PacketLoop() {
  s_->ServePacket();
  return s_->packet.get_executor();
}

CoreContext* CoreOf(const Executor& ex) {
  const auto* io = ex.target<boost::asio::io_context::executor_type>();
  if (!io || !boost::asio::has_service<ControlMark>(io->context())) return nullptr;
  return boost::asio::use_service<ControlMark>(io->context()).core;
}

CoreContext* CoreOfAny(const Executor& ex) {
  const auto* c = ContextUnder(ex);
  if (c == nullptr) return nullptr;
  auto& ctx = const_cast<boost::asio::execution_context&>(*c);
  if (!boost::asio::has_service<CoreMark>(ctx)) return nullptr;
  return boost::asio::use_service<CoreMark>(ctx).core;
}

Executor BlockingOf(const Executor& ex) {
  if (CoreContext* core = CoreOfAny(ex)) return core->Blocking();
  return BlockingPool().get_executor();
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

bool OnCoreThread() { return t_core_thread; }

Error RunFromOutside(const Executor& ex, boost::asio::awaitable<Error> a) {
  if (t_core_thread) return errors::New("cannot wait for the core on its own thread");
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;  // guarded by mu
    Error err;          // guarded by mu
  };
  auto w = std::make_shared<Waiter>();
  detail::TaskStarted("run from outside");
  boost::asio::co_spawn(ex, std::move(a), [w](std::exception_ptr e, Error err) {
    detail::TaskEnded("run from outside");
    if (e) {
      detail::ReportEscape("run from outside", e);
      err = errors::New("the task ended with an exception");
    }
    std::lock_guard lock(w->mu);
    w->err = std::move(err);
    w->done = true;
    w->cv.notify_all();
  });
  std::unique_lock lock(w->mu);
  w->cv.wait(lock, [&] { return w->done; });
  return w->err;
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
