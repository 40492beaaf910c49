#pragma once

// Asio's stream requirements (AsyncReadStream, AsyncWriteStream) over a core connection, so that
// Beast (HTTP, WebSocket) and Asio's TLS can run over any connection of the core. Each operation
// is one coroutine on the stream's executor. The error behind a failed operation is kept in `last`
// so that the caller can report it rather than an error code: the end of the stream becomes
// asio::error::eof, a deadline asio::error::timed_out, anything else connection_aborted.
//
// The stream borrows nothing: it shares the connection, so a pending operation keeps it alive.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "common/buf/io.h"

namespace quarl::buf {

class AsioStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using lowest_layer_type = AsioStream;
  using Completion = std::pair<boost::system::error_code, size_t>;

  AsioStream(executor_type ex, std::shared_ptr<Conn> conn,
             std::shared_ptr<Error> last = std::make_shared<Error>())
      : ex_(std::move(ex)), conn_(std::move(conn)), last_(std::move(last)) {}

  executor_type get_executor() const noexcept { return ex_; }
  lowest_layer_type& lowest_layer() noexcept { return *this; }
  const lowest_layer_type& lowest_layer() const noexcept { return *this; }

  const std::shared_ptr<Conn>& conn() const noexcept { return conn_; }
  // The error of the last failed operation (none while none failed).
  const Error& last() const noexcept { return *last_; }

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
        [this, b](auto handler) { Start(ReadOnce(conn_, last_, b), std::move(handler)); }, token);
  }

  // Several buffers (a frame's header and payload) go out in one write: they are gathered into one
  // block of up to kGatherBytes, since a connection writes one contiguous span at a time.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    boost::asio::const_buffer first;
    size_t count = 0;
    size_t total = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      if (count++ == 0) first = b;
      total += b.size();
    }
    if (count <= 1 || first.size() >= kGatherBytes) {
      return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
          [this, first](auto handler) {
            Start(WriteOnce(conn_, last_, first, {}), std::move(handler));
          },
          token);
    }
    // A vector, not a string: its bytes stay where they are when it moves (no small-size buffer).
    std::vector<char> block;
    block.reserve(std::min(total, kGatherBytes));
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && block.size() < kGatherBytes; ++it) {
      boost::asio::const_buffer b(*it);
      size_t n = std::min(b.size(), kGatherBytes - block.size());
      const char* p = static_cast<const char*>(b.data());
      block.insert(block.end(), p, p + n);
    }
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this, block = std::move(block)](auto handler) mutable {
          boost::asio::const_buffer b(block.data(), block.size());
          Start(WriteOnce(conn_, last_, b, std::move(block)), std::move(handler));
        },
        token);
  }

  static constexpr size_t kGatherBytes = 64 * 1024;

 private:
  static boost::system::error_code Code(const Error& err, const std::shared_ptr<Error>& last) {
    if (errors::Is(err, errors::Eof())) return boost::asio::error::eof;
    *last = err;
    return IsTimeout(err) ? boost::system::error_code(boost::asio::error::timed_out)
                          : boost::system::error_code(boost::asio::error::connection_aborted);
  }

  static boost::asio::awaitable<Completion> ReadOnce(std::shared_ptr<Conn> conn,
                                                     std::shared_ptr<Error> last,
                                                     boost::asio::mutable_buffer b) {
    if (b.size() == 0) co_return Completion{};
    auto r = co_await conn->Read(std::span(static_cast<std::byte*>(b.data()), b.size()));
    if (!r) co_return Completion{Code(r.error(), last), 0};
    co_return Completion{{}, *r};
  }

  // `held` owns the bytes of `b` when they were gathered.
  static boost::asio::awaitable<Completion> WriteOnce(std::shared_ptr<Conn> conn,
                                                      std::shared_ptr<Error> last,
                                                      boost::asio::const_buffer b,
                                                      std::vector<char> held) {
    (void)held;
    if (b.size() == 0) co_return Completion{};
    auto r = co_await conn->Write(std::span(static_cast<const std::byte*>(b.data()), b.size()));
    if (!r) co_return Completion{Code(r.error(), last), 0};
    co_return Completion{{}, *r};
  }

  // The operation runs on the executor the caller's handler belongs to (the stream's own when it
  // has none), so that a stream used from another loop than the one it was made on does not hand
  // every read and write across threads.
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
  std::shared_ptr<Conn> conn_;
  std::shared_ptr<Error> last_;
};

}  // namespace quarl::buf

#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>

namespace quarl::buf {

// Beast's way to abort a stream (a WebSocket time-out): close the connection, which fails every
// pending operation.
inline void beast_close_socket(AsioStream& s) { s.conn()->Close(); }

// The end of a WebSocket over the adapter (found by Beast through argument-dependent lookup):
// closing the connection is all there is to tear down.
inline void teardown(boost::beast::role_type, AsioStream& s, boost::system::error_code& ec) {
  s.conn()->Close();
  ec = {};
}

template <class Handler>
void async_teardown(boost::beast::role_type, AsioStream& s, Handler&& handler) {
  s.conn()->Close();
  boost::asio::post(s.get_executor(), [h = std::forward<Handler>(handler)]() mutable {
    std::move(h)(boost::system::error_code{});
  });
}

}  // namespace quarl::buf
