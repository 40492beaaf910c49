#include "transport/security/engine.h"

#include <boost/asio/this_coro.hpp>

#include <atomic>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/clock/timer.h"
#include "common/done/done.h"
#include "common/task/task.h"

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

boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Secure(const Context& ctx,
                                                                  Engine& engine,
                                                                  std::shared_ptr<buf::Conn> raw,
                                                                  std::vector<Option> opts) {
  // A watch of its own, so that the engine's waits are ended by closing the connection, the one
  // way every engine honours.
  auto finished = std::make_shared<done::Instance>();
  std::weak_ptr<buf::Conn> weak = raw;
  auto watch = [ctx, finished, weak]() -> boost::asio::awaitable<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto flow = ctx.Wait();
    auto ours = finished->Wait();
    auto which = co_await (std::move(flow) || std::move(ours));
    if (which.index() != 0) co_return;
    if (auto c = weak.lock()) c->Close();
  };
  task::Spawn(co_await boost::asio::this_coro::executor, watch, "secure watch");
  auto secured = co_await Secure(engine, std::move(raw), std::move(opts));
  finished->Close();
  if (!secured && ctx.Done()) co_return Err(ctx.Err());
  co_return secured;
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
