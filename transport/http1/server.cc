#include "transport/http1/server.h"

#include <boost/asio/this_coro.hpp>

#include "common/task/task.h"

namespace quarl::http1 {

namespace asio = boost::asio;

asio::awaitable<void> AcceptLoop(std::shared_ptr<i::NetListener> listener, ServeConn serve) {
  auto ex = co_await asio::this_coro::executor;
  while (true) {
    task::Executor session = task::SessionExecutor(ex);
    auto conn = co_await listener->AcceptOnto(session);
    if (!conn) co_return;
    task::Spawn(session, serve(std::move(*conn)), "http1 conn");
  }
}

}  // namespace quarl::http1
