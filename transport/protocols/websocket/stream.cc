#include "transport/protocols/websocket/stream.h"

#include <algorithm>
#include <cstring>

#include "common/buf/writer.h"

namespace quarl::websocket {

namespace asio = boost::asio;

size_t Stream::State::TakeAhead(asio::mutable_buffer b) {
  const size_t n = std::min(b.size(), ahead_end - ahead_off);
  if (n == 0) return 0;
  std::memcpy(b.data(), ahead.get() + ahead_off, n);
  ahead_off += n;
  if (ahead_off == ahead_end) ahead_off = ahead_end = 0;
  return n;
}

boost::system::error_code Stream::Code(const Error& err, State& s) {
  if (errors::Is(err, errors::Eof())) return asio::error::eof;
  s.last = err;
  return buf::IsTimeout(err) ? boost::system::error_code(asio::error::timed_out)
                        : boost::system::error_code(asio::error::connection_aborted);
}

asio::awaitable<Stream::Completion> Stream::ReadAhead(std::shared_ptr<State> s,
                                                      asio::mutable_buffer b) {
  // A read as large as the block goes straight to the reader's buffer.
  if (b.size() >= kReadAheadBytes) {
    auto r = co_await s->conn->Read(std::span(static_cast<std::byte*>(b.data()), b.size()));
    if (!r) co_return Completion{Code(r.error(), *s), 0};
    s->frames.Arrived(std::span(static_cast<const std::byte*>(b.data()), *r));
    co_return Completion{{}, *r};
  }
  if (!s->ahead) s->ahead = std::make_unique_for_overwrite<std::byte[]>(kReadAheadBytes);
  auto r = co_await s->conn->Read(std::span(s->ahead.get(), kReadAheadBytes));
  if (!r) co_return Completion{Code(r.error(), *s), 0};
  s->frames.Arrived(std::span(s->ahead.get(), *r));
  s->ahead_off = 0;
  s->ahead_end = *r;
  co_return Completion{{}, s->TakeAhead(b)};
}

asio::awaitable<Error> Stream::SendHeld(std::shared_ptr<State> s) {
  s->flushing = true;
  Error err;
  while (!s->held.empty() && !err) {
    s->out.clear();
    s->out.swap(s->held);
    err = co_await buf::WriteAllBytes(*s->conn, std::as_bytes(std::span(s->out)));
  }
  s->flushing = false;
  if (err) s->held.clear();
  co_return err;
}

asio::awaitable<Stream::Completion> Stream::WriteHeld(std::shared_ptr<State> s, size_t total) {
  Error err = co_await SendHeld(s);
  if (err) co_return Completion{Code(err, *s), 0};
  co_return Completion{{}, total};
}

asio::awaitable<Error> Stream::Flush() {
  std::shared_ptr<State> s = s_;
  Error err;
  if (!s->flushing) err = co_await SendHeld(s);
  s->gathering = false;
  co_return err;
}

}  // namespace quarl::websocket
