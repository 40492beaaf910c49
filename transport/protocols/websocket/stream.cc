#include "transport/protocols/websocket/stream.h"

#include <algorithm>
#include <cstring>

#include "common/buf/writer.h"

namespace quarl::websocket {

namespace asio = boost::asio;

size_t Stream::State::Take(asio::mutable_buffer b) {
  size_t n = std::min(b.size(), end - off);
  if (in_reply) {
    const auto* p = reinterpret_cast<const uint8_t*>(ahead.get() + off);
    for (size_t i = 0; i < n; ++i) {
      tail = (tail << 8) | p[i];
      if (tail == 0x0d0a0d0a) {
        in_reply = false;
        n = i + 1;
        break;
      }
    }
  }
  if (n == 0) return 0;
  std::memcpy(b.data(), ahead.get() + off, n);
  off += n;
  if (off == end) off = end = 0;
  return n;
}

std::vector<std::byte> Stream::TakeRest() {
  std::vector<std::byte> rest;
  if (s_->off < s_->end) rest.assign(s_->ahead.get() + s_->off, s_->ahead.get() + s_->end);
  s_->off = s_->end = 0;
  return rest;
}

boost::system::error_code Stream::Code(const Error& err, State& s) {
  if (errors::Is(err, errors::Eof())) return asio::error::eof;
  s.last = err;
  return buf::IsTimeout(err) ? boost::system::error_code(asio::error::timed_out)
                             : boost::system::error_code(asio::error::connection_aborted);
}

asio::awaitable<Stream::Completion> Stream::ReadAhead(std::shared_ptr<State> s,
                                                      asio::mutable_buffer b) {
  if (!s->ahead) s->ahead = std::make_unique_for_overwrite<std::byte[]>(kReadAheadBytes);
  auto r = co_await s->conn->Read(std::span(s->ahead.get(), kReadAheadBytes));
  if (!r) co_return Completion{Code(r.error(), *s), 0};
  s->off = 0;
  s->end = *r;
  co_return Completion{{}, s->Take(b)};
}

asio::awaitable<Stream::Completion> Stream::WriteAll(std::shared_ptr<State> s,
                                                     std::vector<char> block) {
  Error err = co_await buf::WriteAllBytes(*s->conn, std::as_bytes(std::span(block)));
  if (err) co_return Completion{Code(err, *s), 0};
  co_return Completion{{}, block.size()};
}

}  // namespace quarl::websocket
