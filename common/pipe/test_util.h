#pragma once

// Helpers shared by the pipe and link tests.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/buf/multi_buffer.h"

namespace quarl::pipe::testing {

namespace asio = boost::asio;
using buf::Buffer;
using buf::MultiBuffer;
using namespace std::chrono_literals;

// A buffer of `n` bytes (more than one pooled buffer when n is large), each byte `fill`.
inline MultiBuffer Bytes(size_t n, uint8_t fill = 'x') {
  std::vector<std::byte> v(n, std::byte{fill});
  return buf::MergeBytes(MultiBuffer(), v);
}

inline std::string Text(const MultiBuffer& mb) {
  std::string s(mb.Len(), '\0');
  mb.Copy(std::as_writable_bytes(std::span(s)));
  return s;
}

inline MultiBuffer FromText(std::string_view s) {
  return buf::MergeBytes(MultiBuffer(), std::as_bytes(std::span(s)));
}

// Starts `a` on `ex` and returns a future of its result.
template <class T>
std::future<T> Start(asio::any_io_executor ex, asio::awaitable<T> a) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  asio::co_spawn(ex, std::move(a), [p](std::exception_ptr e, T v) {
    if (e) {
      p->set_exception(e);
    } else {
      p->set_value(std::move(v));
    }
  });
  return f;
}

template <class T>
bool Ready(std::future<T>& f) {
  return f.wait_for(0s) == std::future_status::ready;
}

// Every test checks that each buffer it made went back to its pool, and drives its coroutines on
// an io_context served by a thread of its own, so that the test thread acts as "another strand".
class IoThreadTest : public ::testing::Test {
 public:
  void SetUp() override {
    live_before_ = buf::LiveCount();
    work_.emplace(io_.get_executor());
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    work_.reset();
    thread_.join();
    strands_.clear();
    EXPECT_EQ(buf::LiveCount(), live_before_) << "a buffer was not released";
  }

  // A new strand on the io thread. The fixture holds a reference to each until the thread has
  // ended, so the last reference to an executor never drops on the io thread while the test thread
  // drops its own (ThreadSanitizer cannot see the fence in Asio's reference count and would report
  // that pair as a race).
  asio::any_io_executor NewStrand() {
    strands_.push_back(asio::make_strand(io_));
    return strands_.back();
  }

  // Runs `a` to completion on the io thread.
  template <class T>
  T Run(asio::awaitable<T> a) {
    return Start(NewStrand(), std::move(a)).get();
  }
  // Lets the io thread process what is queued (a waiting coroutine stays waiting).
  void Settle() {
    for (int i = 0; i < 3; ++i) {
      std::promise<void> p;
      asio::post(io_, [&] { p.set_value(); });
      p.get_future().wait();
    }
    std::this_thread::sleep_for(5ms);
  }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
  std::vector<asio::any_io_executor> strands_;
  int64_t live_before_ = 0;
};

}  // namespace quarl::pipe::testing
