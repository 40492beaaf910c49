#include "transport/security/inner_io.h"

#include "common/buf/io.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quarl::security {

namespace asio = boost::asio;

asio::awaitable<Result<buf::MultiBuffer>> ReadInner(buf::Conn& inner, buf::Reader* inner_reader,
                                                    bool& eof) {
  if (eof) co_return buf::MultiBuffer();
  if (inner_reader != nullptr) {
    auto mb = co_await inner_reader->ReadMultiBuffer();
    if (!mb) {
      if (errors::Is(mb.error(), errors::Eof())) {
        eof = true;
        co_return buf::MultiBuffer();
      }
      co_return Err(mb.error());
    }
    co_return std::move(*mb);
  }
  buf::Buffer b = buf::Buffer::New();
  auto n = co_await inner.Read(b.Writable());
  if (!n) {
    if (errors::Is(n.error(), errors::Eof())) {
      eof = true;
      co_return buf::MultiBuffer();
    }
    co_return Err(n.error());
  }
  b.Extend(int32_t(*n));
  buf::MultiBuffer out;
  out.PushBack(std::move(b));
  co_return out;
}

asio::awaitable<std::optional<Error>> JoinHandshake(HandshakeGate& gate, sync::WaitQueue& wait) {
  {
    std::lock_guard lock(wait.Mutex());
    if (gate.done) co_return gate.err;
    if (!gate.running) {
      gate.running = true;
      co_return std::nullopt;
    }
  }
  // Wake-ups of the flush waiters come through the same queue: wait until the handshake is really
  // done.
  while (true) {
    {
      std::lock_guard lock(wait.Mutex());
      if (gate.done) co_return gate.err;
    }
    auto ended = [&gate] { return gate.done; };
    auto [ec] = co_await wait.AsyncWait(ended, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return errors::New("tls: handshake abandoned");
  }
}

void EndHandshake(HandshakeGate& gate, sync::WaitQueue& wait, const Error& err) {
  std::lock_guard lock(wait.Mutex());
  gate.done = true;
  gate.err = err;
  if (!err) gate.established.store(true, std::memory_order_release);
  wait.WakeAll();
}

}  // namespace quarl::security
