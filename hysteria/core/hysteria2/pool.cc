#include "hysteria/core/hysteria2/pool.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "common/rand/rand.h"
#include "hysteria/core/hysteria2/errors.h"

namespace quarl::hysteria2 {

namespace asio = boost::asio;

const Error& ErrPoolClosed() {
  static const Error e = errors::New("hysteria2 outbound closed");
  return e;
}

std::shared_ptr<Pool> Pool::New(asio::any_io_executor ex, Maker make) {
  return std::shared_ptr<Pool>(new Pool(std::move(ex), std::move(make)));
}

bool Pool::Active(const PoolEntry& e) const {
  return clock::UnixSeconds() - e.last_active->load() <= kActivityWindowSeconds;
}

template <class Conn>
asio::awaitable<Result<Lease<Conn>>> Pool::Choose(
    bool udp,
    std::function<asio::awaitable<Result<std::shared_ptr<Conn>>>(ClientConnection&)> open) {
  std::vector<std::shared_ptr<PoolEntry>> snapshot;
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return Err(ErrPoolClosed());
    snapshot = entries_;
  }
  size_t start = snapshot.empty() ? 0 : size_t(rand::Intn(int64_t(snapshot.size())));
  for (size_t k = 0; k < snapshot.size(); ++k) {
    auto e = snapshot[(start + k) % snapshot.size()];
    bool okay, drop;
    {
      std::lock_guard lock(mu_);
      okay = Active(*e);
      // Never offered again: without users it goes at once.
      drop = !okay && e->used == 0;
      if (okay) ++e->dialing;
    }
    if (drop) Remove(e);
    if (!okay) continue;
    auto conn = co_await open(*e->client);
    {
      std::lock_guard lock(mu_);
      --e->dialing;
    }
    if (conn) {
      TakeIntoUse(e);
      co_return Lease<Conn>{std::move(*conn), e};
    }
    if (!udp && e->client->IsStreamLimit(conn.error())) continue;  // busy, not dead
    if (errors::As<ClosedError>(conn.error())) {
      Remove(e);
      continue;
    }
    co_return Err(conn.error());
  }

  uint32_t id;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
  }
  auto made = co_await make_(id);
  if (!made) {
    if (udp) co_return Err(made.error());
    co_return Err(errors::Wrap("failed to add new client: {}", made.error()));
  }
  auto e = std::make_shared<PoolEntry>();
  e->id = id;
  e->client = std::move(made->client);
  e->last_active = std::move(made->last_active);
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      e->client->Close();
      co_return Err(ErrPoolClosed());
    }
    entries_.push_back(e);
  }
  auto conn = co_await open(*e->client);
  if (!conn) {
    if (udp) co_return Err(errors::Wrap("failed to dial UDP: {}", conn.error()));
    co_return Err(errors::Wrap("failed to dial: {}", conn.error()));
  }
  TakeIntoUse(e);
  co_return Lease<Conn>{std::move(*conn), e};
}

asio::awaitable<Result<Lease<TCPConn>>> Pool::TCP(std::string addr) {
  std::function<asio::awaitable<Result<std::shared_ptr<TCPConn>>>(ClientConnection&)> open =
      [addr](ClientConnection& c) { return c.TCP(addr); };
  co_return co_await Choose<TCPConn>(false, std::move(open));
}

asio::awaitable<Result<Lease<UDPConn>>> Pool::UDP() {
  std::function<asio::awaitable<Result<std::shared_ptr<UDPConn>>>(ClientConnection&)> open =
      [](ClientConnection& c) -> asio::awaitable<Result<std::shared_ptr<UDPConn>>> {
    co_return c.UDP();
  };
  co_return co_await Choose<UDPConn>(true, std::move(open));
}

void Pool::TakeIntoUse(const std::shared_ptr<PoolEntry>& e) {
  std::shared_ptr<clock::Timer> stop;
  {
    std::lock_guard lock(mu_);
    if (++e->used != 1 || !e->timer) return;
    // A timer that fired while the entry was in use stays recorded until now.
    if (!*e->timer_fired) stop = e->timer;
    e->timer.reset();
    e->timer_fired.reset();
  }
  if (stop) stop->cancel();
}

void Pool::GiveBack(const std::shared_ptr<PoolEntry>& e) {
  bool remove = false;
  {
    std::lock_guard lock(mu_);
    if (--e->used > 0) return;
    if (closed_) return;
    if (Active(*e) || e->dialing > 0) {
      ArmTimerLocked(e);
    } else {
      remove = true;
    }
  }
  if (remove) Remove(e);
}

void Pool::ArmTimerLocked(const std::shared_ptr<PoolEntry>& e) {
  if (e->timer) return;
  e->timer = std::make_shared<clock::Timer>(ex_, kIdleClose);
  e->timer_fired = std::make_shared<bool>(false);
  asio::co_spawn(ex_, IdleWait(weak_from_this(), e, e->timer, e->timer_fired), asio::detached);
}

asio::awaitable<void> Pool::IdleWait(std::weak_ptr<Pool> pool, std::shared_ptr<PoolEntry> e,
                                     std::shared_ptr<clock::Timer> timer,
                                     std::shared_ptr<bool> fired) {
  auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;  // stopped
  auto self = pool.lock();
  if (!self) co_return;
  bool remove;
  {
    std::lock_guard lock(self->mu_);
    *fired = true;
    remove = e->used == 0 && e->dialing == 0;
  }
  if (remove) self->Remove(e);
}

void Pool::Remove(const std::shared_ptr<PoolEntry>& e) {
  std::shared_ptr<clock::Timer> stop;
  {
    std::lock_guard lock(mu_);
    auto it = std::find(entries_.begin(), entries_.end(), e);
    if (it == entries_.end()) return;
    entries_.erase(it);
    stop = std::move(e->timer);
  }
  if (stop) stop->cancel();
  e->client->Close();
}

void Pool::Close() {
  std::vector<std::shared_ptr<PoolEntry>> all;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    all.swap(entries_);
  }
  for (auto& e : all) {
    std::shared_ptr<clock::Timer> stop;
    {
      std::lock_guard lock(mu_);
      stop = std::move(e->timer);
    }
    if (stop) stop->cancel();
    e->client->Close();
  }
}

size_t Pool::Size() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

size_t Pool::ArmedTimers() {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (auto& e : entries_) n += e->timer && !*e->timer_fired;
  return n;
}

}  // namespace quarl::hysteria2
