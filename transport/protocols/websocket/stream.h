#pragma once

// The byte stream the WebSocket library runs the opening handshake over: a core connection, read
// ahead in blocks of kReadAheadBytes. The library reads a handshake reply in small pieces; the
// block makes those cost one socket read. A client's stream hands the library nothing past the
// blank line that ends the reply, so that the frames behind it stay here for the connection's own
// frame reader (TakeRest), which carries the data once the handshake is done.
//
// Like buf::AsioStream, a failed operation keeps the error behind it (`last`), and the end of the
// stream becomes asio::error::eof. Pending operations share the stream's state, so they never
// touch a destroyed stream.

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

namespace quarl::websocket {

class Stream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using lowest_layer_type = Stream;
  using Completion = std::pair<boost::system::error_code, size_t>;

  static constexpr size_t kReadAheadBytes = 64 * 1024;

  // `reply_first`: the stream starts with a handshake reply (a client).
  Stream(executor_type ex, std::shared_ptr<buf::Conn> conn, bool reply_first)
      : ex_(std::move(ex)), s_(std::make_shared<State>(std::move(conn), reply_first)) {}

  executor_type get_executor() const noexcept { return ex_; }
  lowest_layer_type& lowest_layer() noexcept { return *this; }
  const lowest_layer_type& lowest_layer() const noexcept { return *this; }

  const std::shared_ptr<buf::Conn>& conn() const noexcept { return s_->conn; }
  // The error of the last failed operation (none while none failed).
  const Error& last() const noexcept { return s_->last; }
  // The bytes read ahead and not handed to the library; none are left behind.
  std::vector<std::byte> TakeRest();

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
          if (b.size() == 0 || s_->off < s_->end) {
            Post(std::move(handler), Completion{{}, s_->Take(b)});
          } else {
            Start(ReadAhead(s_, b), std::move(handler));
          }
        },
        token);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    std::vector<char> block;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b(*it);
      const char* p = static_cast<const char*>(b.data());
      block.insert(block.end(), p, p + b.size());
    }
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this, block = std::move(block)](auto handler) mutable {
          Start(WriteAll(s_, std::move(block)), std::move(handler));
        },
        token);
  }

 private:
  struct State {
    State(std::shared_ptr<buf::Conn> c, bool reply_first)
        : conn(std::move(c)), in_reply(reply_first) {}
    // Moves read-ahead bytes to `b`, within the reply while in it.
    size_t Take(boost::asio::mutable_buffer b);

    std::shared_ptr<buf::Conn> conn;
    Error last;
    std::unique_ptr<std::byte[]> ahead;  // made by the first read
    size_t off = 0;
    size_t end = 0;
    bool in_reply;
    uint32_t tail = 0;  // the reply's last four bytes, for its blank line
  };

  static boost::system::error_code Code(const Error& err, State& s);
  static boost::asio::awaitable<Completion> ReadAhead(std::shared_ptr<State> s,
                                                      boost::asio::mutable_buffer b);
  static boost::asio::awaitable<Completion> WriteAll(std::shared_ptr<State> s,
                                                     std::vector<char> block);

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
