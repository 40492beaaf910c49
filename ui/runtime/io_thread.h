#pragma once

// The UI's one I/O thread: an `asio::io_context` run by a thread of its own, for HTTP clients and
// child processes. A task hands it a coroutine and gets the coroutine's value back on the loop:
//
//   auto fetch = [url] { return http::Get(url); };   // named before co_await (g++ 12)
//   Result<std::string> body = co_await io.Run(fetch());
//
// Only code that starts I/O includes this header; the rest of the UI stays free of Asio.
//
// Destroying the thread stops the io_context and joins: coroutines still running there are
// destroyed, and the tasks waiting for them end (they resume no more).

#include "ui/runtime/task.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace corvane::runtime {

namespace detail {

template <class T>
class IoAwaiter {
 public:
  static constexpr bool kResumesOnLoop = true;
  IoAwaiter(boost::asio::io_context* io, boost::asio::awaitable<T> a) : io_(io), a_(std::move(a)) {}

  bool await_ready() const noexcept { return false; }
  template <class P>
  void await_suspend(std::coroutine_handle<P> h) {
    auto resume = MakeResumption(h);
    Loop* loop = h.promise().loop;
    if constexpr (std::is_void_v<T>) {
      boost::asio::co_spawn(*io_, std::move(a_), [this, loop, resume](std::exception_ptr e) {
        error_ = e;
        loop->Post([resume] { resume->Fire(); });
      });
    } else {
      boost::asio::co_spawn(*io_, std::move(a_), [this, loop, resume](std::exception_ptr e, T v) {
        if (e) {
          error_ = e;
        } else {
          value_.emplace(std::move(v));
        }
        loop->Post([resume] { resume->Fire(); });
      });
    }
  }
  T await_resume() {
    if (error_) std::rethrow_exception(error_);
    if constexpr (!std::is_void_v<T>) return std::move(*value_);
  }

 private:
  boost::asio::io_context* io_;
  boost::asio::awaitable<T> a_;
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value_{};
  std::exception_ptr error_;
};

}  // namespace detail

class IoThread {
 public:
  explicit IoThread(std::string name = "ui-io");
  ~IoThread();
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  boost::asio::io_context& Context() { return io_; }
  boost::asio::io_context::executor_type Executor() { return io_.get_executor(); }

  // Inside a Task: `co_await io.Run(coroutine)`.
  template <class T>
  detail::IoAwaiter<T> Run(boost::asio::awaitable<T> a) {
    return detail::IoAwaiter<T>(&io_, std::move(a));
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace corvane::runtime
