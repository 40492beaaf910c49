#include "common/http2/pool.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/http2/upkeep.h"
#include "common/pipe/pipe.h"
#include "common/task/task.h"

namespace quarl::http2 {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

// A dial in progress that other requests wait for instead of dialling their own.
struct SessionPool::Dialing {
  pipe::Pipe done{0, true};
  Error err;  // set before `done` closes
};

SessionPool::Lease::Lease(std::shared_ptr<SessionPool> pool, std::shared_ptr<Entry> e)
    : pool_(std::move(pool)), e_(std::move(e)) {}

const std::shared_ptr<Session>& SessionPool::Lease::session() const { return e_->session; }

void SessionPool::Lease::Release() {
  if (!released_.exchange(true)) pool_->Release(e_);
}

std::shared_ptr<SessionPool> SessionPool::Make(DialFunc dial, Options options) {
  return std::make_shared<SessionPool>(std::move(dial), std::move(options));
}

SessionPool::SessionPool(DialFunc dial, Options options)
    : dial_(std::move(dial)), options_(std::move(options)) {}

asio::awaitable<Result<std::shared_ptr<SessionPool::Lease>>> SessionPool::Acquire() {
  auto self = shared_from_this();
  for (;;) {
    std::shared_ptr<Dialing> wait, mine;
    {
      std::lock_guard lock(mu_);
      std::erase_if(conns_, [](const auto& e) { return e->session->Closed(); });
      for (auto& e : conns_) {
        if (e->session->CanTakeNewStream()) {
          ++e->streams;
          co_return std::make_shared<Lease>(self, e);
        }
      }
      if (dialing_) {
        wait = dialing_;
      } else {
        dialing_ = std::make_shared<Dialing>();
        mine = dialing_;
      }
    }
    if (wait) {
      (void)co_await wait->done.ReadMultiBuffer();
      if (wait->err) co_return Err(wait->err);
      continue;
    }
    auto ex = co_await asio::this_coro::executor;
    auto conn = co_await dial_();
    Result<std::shared_ptr<Session>> session = Err(Error());
    if (conn) {
      session = Session::Client(*conn, ex);
      if (!session) (*conn)->Close();
    }
    std::shared_ptr<Entry> entry;
    {
      std::lock_guard lock(mu_);
      dialing_.reset();
      if (session) {
        entry = std::make_shared<Entry>();
        entry->session = *session;
        entry->streams = 1;
        entry->timer = std::make_shared<clock::Timer>(ex);
        conns_.push_back(entry);
        told_empty_ = false;
      } else {
        mine->err = conn ? session.error() : conn.error();
      }
    }
    mine->done.Close();
    if (!entry) co_return Err(mine->err);
    StartTasks(entry);
    co_return std::make_shared<Lease>(self, entry);
  }
}

void SessionPool::Release(const std::shared_ptr<Entry>& e) {
  std::lock_guard lock(mu_);
  if (--e->streams == 0) e->idle_since = clock::Now();
}

size_t SessionPool::Connections() {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (auto& e : conns_) n += e->session->Closed() ? 0 : 1;
  return n;
}

void SessionPool::CloseAll() {
  std::vector<std::shared_ptr<Entry>> conns;
  {
    std::lock_guard lock(mu_);
    conns.swap(conns_);
  }
  for (auto& e : conns) e->session->Close();
}

void SessionPool::StartTasks(std::shared_ptr<Entry> e) {
  // The session's end stops the idle timer at once.
  CancelOnClose(*e->session, e->timer);
  auto ex = e->timer->get_executor();
  std::weak_ptr<SessionPool> weak = weak_from_this();
  if (options_.ping_every > clock::Duration::zero()) {
    task::Spawn(ex, PingLoop(weak, e->session, options_.ping_every, options_.ping_timeout),
                options_.ping_task);
  }
  task::Spawn(ex, Watch(weak, std::move(e), options_.idle), options_.watch_task);
}

// Pings every `every`; a ping without acknowledgement within `timeout` ends the session.
asio::awaitable<void> SessionPool::PingLoop(std::weak_ptr<SessionPool> weak,
                                            std::shared_ptr<Session> session, clock::Duration every,
                                            clock::Duration timeout) {
  auto ex = co_await asio::this_coro::executor;
  while (!session->Closed()) {
    clock::Timer timer(ex, every);
    auto sleep = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto ended = session->Wait();
    auto r = co_await (std::move(sleep) || std::move(ended));
    if (r.index() == 1 || session->Closed() || weak.expired()) co_return;
    auto ping = PingWithin(session, timeout, "http2: ping timeout");
    if (co_await std::move(ping) != PingResult::kAcked) co_return;
  }
}

// Closes `e` once it has carried no stream for the idle period; tells the owner when that left the
// pool empty.
asio::awaitable<void> SessionPool::Watch(std::weak_ptr<SessionPool> weak, std::shared_ptr<Entry> e,
                                         clock::Duration idle) {
  IdleProbe probe = [weak, e]() -> std::optional<IdleState> {
    auto self = weak.lock();
    if (!self) return std::nullopt;
    std::lock_guard lock(self->mu_);
    return IdleState{e->streams, e->idle_since};
  };
  auto watch = WatchIdle(e->session, e->timer, idle, std::move(probe));
  co_await std::move(watch);
  auto self = weak.lock();
  if (!self) co_return;
  bool empty = false;
  {
    std::lock_guard lock(self->mu_);
    std::erase(self->conns_, e);
    std::erase_if(self->conns_, [](const auto& c) { return c->session->Closed(); });
    empty = self->conns_.empty() && !self->dialing_ && !self->told_empty_;
    if (empty) self->told_empty_ = true;
  }
  if (empty && self->options_.on_empty) self->options_.on_empty(self);
}

}  // namespace quarl::http2
