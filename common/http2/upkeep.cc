/*
 * Closes pooled connections that sit idle and pings a session against a deadline. The idle watch
 * sleeps on a timer and reads the session and the probe afresh after each wake, so it needs no
 * notice when streams start or end. Only a timer also given to CancelOnClose wakes early when the
 * session ends.
 */
#include "common/http2/upkeep.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quarl::http2 {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

void CancelOnClose(Session& session, const std::shared_ptr<clock::Timer>& timer) {
  std::weak_ptr<clock::Timer> weak_timer = timer;
  auto ex = timer->get_executor();
  session.SetOnClose([weak_timer, ex] {
    // Posted because an Asio timer must not be used from two threads at once. The weak pointer
    // keeps the callback from holding the timer alive.
    if (auto t = weak_timer.lock()) asio::post(ex, [t] { t->cancel(); });
  });
}

asio::awaitable<void> WatchIdle(std::shared_ptr<Session> session,
                                std::shared_ptr<clock::Timer> timer, clock::Duration idle,
                                IdleProbe probe) {
  for (;;) {
    if (session->Closed()) co_return;
    std::optional<IdleState> state = probe();
    if (!state) co_return;
    // With an idle period of 90 s and a stream open at 0, the wake comes at 90; if that stream
    // ended at 50, the next comes at 140.
    clock::TimePoint due = state->streams == 0 ? state->idle_since + idle : clock::Now() + idle;
    timer->expires_at(due);
    (void)co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    if (session->Closed()) co_return;
    state = probe();
    if (!state) co_return;
    if (state->streams == 0 && clock::Now() >= state->idle_since + idle) {
      session->GoAway();
      session->Close();
      co_return;
    }
  }
}

asio::awaitable<PingResult> PingWithin(std::shared_ptr<Session> session, clock::Duration timeout,
                                       std::string timeout_text) {
  clock::Timer timer(co_await asio::this_coro::executor, timeout);
  auto ping = session->Ping();
  auto wait = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // Whichever finishes first cancels the other; index 1 is the timer.
  auto acked = co_await (std::move(ping) || std::move(wait));
  if (acked.index() == 1) {
    session->Close(errors::New(std::move(timeout_text)));
    co_return PingResult::kTimedOut;
  }
  co_return std::get<0>(acked) ? PingResult::kFailed : PingResult::kAcked;
}

}  // namespace quarl::http2
