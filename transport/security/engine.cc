#include "transport/security/engine.h"

#include <boost/asio/this_coro.hpp>

#include <atomic>

#include "common/clock/timer.h"

namespace quarl::security {

const Error& ErrConnHandedOver() {
  static const Error* e = new Error(errors::New("the connection is kept by the security layer"));
  return *e;
}

boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Secure(Engine& engine,
                                                                  std::shared_ptr<buf::Conn> raw,
                                                                  std::vector<Option> opts) {
  auto secured = co_await engine.GetClientConn(raw, std::move(opts));
  if (secured) co_return secured;
  if (!errors::Is(secured.error(), ErrConnHandedOver())) raw->Close();
  co_return Err(secured.error());
}

boost::asio::awaitable<Error> HandshakeWithin(
    const std::shared_ptr<buf::Conn>& raw, std::function<boost::asio::awaitable<Error>()> handshake,
    clock::Duration timeout) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto expired = std::make_shared<std::atomic<bool>>(false);
  clock::Timer timer(ex, timeout);
  std::weak_ptr<buf::Conn> weak = raw;
  timer.async_wait([weak, expired](const boost::system::error_code& ec) {
    if (ec) return;
    expired->store(true);
    if (auto c = weak.lock()) c->Close();
  });
  Error err = co_await handshake();
  timer.cancel();
  if (expired->load()) co_return buf::ErrTimeout();
  co_return err;
}

}  // namespace quarl::security
