#pragma once

// The byte stream under the WebSocket library: a core connection, read ahead and written in
// batches. The library reads a frame header and a frame's payload in small pieces and writes every
// frame (of at most 4096 bytes) on its own; one system call for each would cost more than the data.
//
// - Reads fill a block of kReadAheadBytes from the connection and serve the library from it, so
//   that small frames cost no read of their own. Every byte that arrives passes the FrameTracker,
//   which tells the reader above whether the library can go on without waiting.
// - While gathering (from Gather to the end of Flush), the frames the library writes are held in
//   one block and written together once it holds kGatherBytes or at Flush; a frame the library
//   writes by itself (the answer to a ping) goes out at once, as does everything while not
//   gathering.
//
// Like buf::AsioStream, a failed operation keeps the error behind it (`last`), and the end of the
// stream becomes asio::error::eof. Pending operations share the stream's state, so they never
// touch a destroyed stream. One strand drives it: the library allows one read and one write at a
// time, and the gathering writer flushes only while the library is not writing.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/role.hpp>

#include <memory>
#include <utility>
#include <vector>

#include "common/buf/io.h"
#include "transport/protocols/websocket/frame_tracker.h"

namespace quarl::websocket {

class Stream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using lowest_layer_type = Stream;
  using Completion = std::pair<boost::system::error_code, size_t>;

  // The block read ahead, and the bytes of frames held before a gathering write goes out.
  static constexpr size_t kReadAheadBytes = 64 * 1024;
  static constexpr size_t kGatherBytes = 64 * 1024;

  Stream(executor_type ex, std::shared_ptr<buf::Conn> conn, FrameTracker::Start start)
      : ex_(std::move(ex)), s_(std::make_shared<State>(std::move(conn), start)) {}

  executor_type get_executor() const noexcept { return ex_; }
  lowest_layer_type& lowest_layer() noexcept { return *this; }
  const lowest_layer_type& lowest_layer() const noexcept { return *this; }

  const std::shared_ptr<buf::Conn>& conn() const noexcept { return s_->conn; }
  // The error of the last failed operation (none while none failed).
  const Error& last() const noexcept { return s_->last; }
  FrameTracker& Frames() noexcept { return s_->frames; }

  // Holds the library's writes from now on, until Flush.
  void Gather() noexcept { s_->gathering = true; }
  // Writes what is held (also what comes in meanwhile) and ends gathering; the write's failure.
  boost::asio::awaitable<Error> Flush();

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    boost::asio::mutable_buffer b;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      if (boost::asio::mutable_buffer(*it).size() > 0) {
        b = *it;
        break;
      }
    }
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this, b](auto handler) {
          if (b.size() == 0 || s_->ahead_off < s_->ahead_end) {
            Post(std::move(handler), Completion{{}, s_->TakeAhead(b)});
          } else {
            Start(ReadAhead(s_, b), std::move(handler));
          }
        },
        token);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this, buffers](auto handler) {
          size_t total = 0;
          for (auto it = boost::asio::buffer_sequence_begin(buffers);
               it != boost::asio::buffer_sequence_end(buffers); ++it) {
            boost::asio::const_buffer b(*it);
            const char* p = static_cast<const char*>(b.data());
            s_->held.insert(s_->held.end(), p, p + b.size());
            total += b.size();
          }
          // A send in progress takes whatever is held when it is done with what it took.
          if (s_->flushing || (s_->gathering && s_->held.size() < kGatherBytes)) {
            Post(std::move(handler), Completion{{}, total});
          } else {
            Start(WriteHeld(s_, total), std::move(handler));
          }
        },
        token);
  }

 private:
  struct State {
    State(std::shared_ptr<buf::Conn> c, FrameTracker::Start start)
        : conn(std::move(c)), frames(start) {}
    size_t TakeAhead(boost::asio::mutable_buffer b);

    std::shared_ptr<buf::Conn> conn;
    Error last;
    FrameTracker frames;
    std::unique_ptr<std::byte[]> ahead;  // made by the first read
    size_t ahead_off = 0;
    size_t ahead_end = 0;
    std::vector<char> held;  // bytes written by the library, not yet sent
    std::vector<char> out;   // bytes being sent
    bool gathering = false;
    bool flushing = false;
  };

  static boost::system::error_code Code(const Error& err, State& s);
  static boost::asio::awaitable<Completion> ReadAhead(std::shared_ptr<State> s,
                                                      boost::asio::mutable_buffer b);
  // Sends what is held; completes with `total`, the bytes of the write that asked for it.
  static boost::asio::awaitable<Completion> WriteHeld(std::shared_ptr<State> s, size_t total);
  static boost::asio::awaitable<Error> SendHeld(std::shared_ptr<State> s);

  // An operation that needs no I/O completes through the handler's executor, never inside the call
  // that started it.
  template <class Handler>
  void Post(Handler handler, Completion c) {
    auto hex = boost::asio::get_associated_executor(handler, ex_);
    boost::asio::post(hex, boost::beast::bind_front_handler(std::move(handler), c.first, c.second));
  }

  // As buf::AsioStream: the operation runs on the executor the caller's handler belongs to.
  template <class Handler>
  void Start(boost::asio::awaitable<Completion> op, Handler handler) {
    auto hex = boost::asio::get_associated_executor(handler, ex_);
    boost::asio::co_spawn(hex, std::move(op),
                          [h = std::move(handler)](std::exception_ptr e, Completion c) mutable {
                            if (e) c = Completion{boost::asio::error::fault, 0};
                            std::move(h)(c.first, c.second);
                          });
  }

  executor_type ex_;
  std::shared_ptr<State> s_;
};

// Beast's way to abort a stream and to tear one down after the closing handshake (found through
// argument-dependent lookup): closing the connection is all there is to it.
inline void beast_close_socket(Stream& s) { s.conn()->Close(); }

inline void teardown(boost::beast::role_type, Stream& s, boost::system::error_code& ec) {
  s.conn()->Close();
  ec = {};
}

template <class Handler>
void async_teardown(boost::beast::role_type, Stream& s, Handler&& handler) {
  s.conn()->Close();
  boost::asio::post(s.get_executor(), [h = std::forward<Handler>(handler)]() mutable {
    std::move(h)(boost::system::error_code{});
  });
}

}  // namespace quarl::websocket
