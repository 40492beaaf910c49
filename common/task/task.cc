#include "common/task/task.h"

#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace quarl::task {

namespace {

struct Core {
  boost::asio::io_context ioc;
  std::mutex mu;
  std::vector<std::thread> threads;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;

  ~Core() { Stop(); }

  void Start(unsigned n) {
    std::lock_guard lock(mu);
    if (!threads.empty()) return;
    if (n == 0) n = std::max(2u, std::thread::hardware_concurrency());
    ioc.restart();
    work.emplace(ioc.get_executor());
    threads.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
      threads.emplace_back([this] {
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
      });
    }
  }

  void Stop() {
    std::vector<std::thread> ts;
    {
      std::lock_guard lock(mu);
      if (threads.empty()) return;
      work.reset();
      ioc.stop();
      ts.swap(threads);
    }
    for (auto& t : ts) t.join();
  }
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

}  // namespace

boost::asio::io_context& CoreContext() { return TheCore().ioc; }

boost::asio::io_context::executor_type CoreExecutor() { return TheCore().ioc.get_executor(); }

void StartCore(unsigned threads) { TheCore().Start(threads); }
void StopCore() { TheCore().Stop(); }
bool CoreRunning() {
  Core& c = TheCore();
  std::lock_guard lock(c.mu);
  return !c.threads.empty();
}

boost::asio::strand<Executor> NewStrand(const Executor& ex) { return boost::asio::make_strand(ex); }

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

namespace detail {

void TaskStarted() noexcept { g_running.fetch_add(1, std::memory_order_relaxed); }
void TaskEnded() noexcept { g_running.fetch_sub(1, std::memory_order_relaxed); }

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
