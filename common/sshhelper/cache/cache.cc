/*
 * Keeps one SSH connection per login key and counts who uses it. Get takes a finished item, joins
 * a dial in progress, or files a new item and spawns Connect, which closes the item's done to wake
 * the waiters. When the last Lease is released, a task waits kIdleClose and closes the client
 * unless it was handed out again. The lock mu_ guards both maps and the items' users and
 * generation, and is not held across dialling, waiting or closing.
 */
#include "common/sshhelper/cache/cache.h"

#include "common/clock/timer.h"
#include "common/done/done.h"
#include "common/log/log.h"
#include "common/task/task.h"

#include <openssl/evp.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

namespace quarl::sshhelper::cache {

// Shared by the map, the leases and the running tasks, so an item can outlive its entry. Code that
// comes back after a wait must check that items_ still holds this very item under the key.
struct Lease::Item {
  std::string key;
  done::Instance done;
  // Written by the connect task before `done` closes; read by others only after.
  std::shared_ptr<Client> client;
  Error err;
  // Under the cache's lock.
  int users = 0;
  // Moves on with every hand-out, so an idle close armed before it does nothing.
  uint64_t generation = 0;
  std::shared_ptr<std::mutex> install;
};

namespace {

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// Each part with its length in front, so no two different lists of parts give one text.
std::string Framed(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) {
    // {"ab", "c"} gives "2:ab1:c" and {"a", "bc"} gives "1:a2:bc", though both join to "abc".
    out += std::to_string(p.size());
    out += ':';
    out += p;
  }
  return out;
}

}  // namespace

std::string KeyOf(const DialConfig& c) {
  const std::string credentials =
      Sha256Hex(Framed({c.password, c.private_key, c.private_key_passphrase}));
  // "-" cannot equal a hash, which is 64 hex digits. The timeout is not part of the key, so calls
  // that differ in it alone share a connection.
  const std::string host_key = c.host_key ? Sha256Hex(*c.host_key) : std::string("-");
  return Framed({c.addr, c.user, credentials, host_key});
}

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // The old hold must go first, or its user count would never fall to zero and its connection
    // would stay open.
    Release();
    cache_ = std::move(other.cache_);
    item_ = std::move(other.item_);
    ex_ = std::move(other.ex_);
  }
  return *this;
}

Lease::~Lease() { Release(); }

void Lease::Release() {
  // A default or moved-from lease has null pointers here and does nothing.
  if (cache_ && item_) cache_->Release(item_, ex_);
  cache_.reset();
  item_.reset();
}

const std::shared_ptr<Client>& Lease::client() const { return item_->client; }
std::mutex& Lease::InstallLock() const { return *item_->install; }

std::shared_ptr<Cache> Cache::New(Settings settings, Dialer dial) {
  return std::shared_ptr<Cache>(new Cache(settings, std::move(dial)));
}

Cache::Cache(Settings settings, Dialer dial) : settings_(settings), dial_(std::move(dial)) {}

size_t Cache::Size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

// Call with mu_ held. Locks whose items are gone are swept out first; the map's pointers are weak,
// so it is the items that keep a lock alive.
std::shared_ptr<std::mutex> Cache::InstallLockOf(const std::string& key) {
  for (auto it = install_locks_.begin(); it != install_locks_.end();) {
    it = it->second.expired() ? install_locks_.erase(it) : std::next(it);
  }
  auto& weak = install_locks_[key];
  auto lock = weak.lock();
  if (!lock) {
    lock = std::make_shared<std::mutex>();
    weak = lock;
  }
  return lock;
}

boost::asio::awaitable<Result<Lease>> Cache::Get(DialConfig config) {
  const auto ex = co_await boost::asio::this_coro::executor;
  const std::string key = KeyOf(config);
  std::shared_ptr<Item> item;
  bool dial = false;
  {
    std::lock_guard lock(mu_);
    auto it = items_.find(key);
    if (it != items_.end() && it->second->done.Done()) {
      if (it->second->err) co_return Err(it->second->err);
      // Counted under the same lock as the lookup, so an idle close cannot take the connection in
      // between.
      ++it->second->users;
      ++it->second->generation;
      co_return Lease(shared_from_this(), it->second, ex);
    }
    if (it != items_.end()) {
      item = it->second;
    } else {
      item = std::make_shared<Item>();
      item->key = key;
      item->install = InstallLockOf(key);
      // Filed before dialling, so that callers arriving from now on find it and wait on the same
      // attempt.
      items_.emplace(key, item);
      dial = true;
    }
  }
  // Started outside the lock: a task may run at once on this executor and take the lock itself.
  if (dial) {
    auto connect = [self = shared_from_this(), item, config]() {
      return self->Connect(item, config);
    };
    task::Spawn(ex, std::move(connect), "ssh connect");
  }
  if (Error e = co_await item->done.Wait()) co_return Err(e);
  if (item->err) co_return Err(item->err);
  // The lock was free during the wait, so by now another caller may have taken and released the
  // connection and the idle close may have removed it.
  std::lock_guard lock(mu_);
  auto it = items_.find(key);
  if (it == items_.end() || it->second != item || !item->client) {
    co_return Err(errors::New("ssh client closed during connect"));
  }
  ++item->users;
  ++item->generation;
  co_return Lease(shared_from_this(), item, ex);
}

boost::asio::awaitable<void> Cache::Connect(std::shared_ptr<Item> item, DialConfig config) {
  Error err;
  if (!config.host_key) {
    err = errors::New("no host key");
  } else {
    Result<Dialed> dialed;
    if (dial_) {
      dialed = co_await dial_(config);
    } else {
      dialed = co_await Dial(config, settings_);
    }
    if (dialed) {
      log::Info("ssh client connected", log::F("addr", config.addr));
      item->client = std::move(dialed->client);
    } else {
      err = dialed.error();
    }
  }
  if (err) {
    item->err = err;
    // A failed item leaves the map before done closes, so the next Get dials afresh; those already
    // waiting read err from the item they hold.
    std::lock_guard lock(mu_);
    auto it = items_.find(item->key);
    if (it != items_.end() && it->second == item) items_.erase(it);
  }
  item->done.Close();
}

void Cache::Release(const std::shared_ptr<Item>& item, const boost::asio::any_io_executor& ex) {
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    if (--item->users != 0) return;
    generation = item->generation;
  }
  auto close = [self = shared_from_this(), item, generation]() {
    return self->CloseWhenIdle(item, generation);
  };
  task::Spawn(ex, std::move(close), "ssh idle close");
}

boost::asio::awaitable<void> Cache::CloseWhenIdle(std::shared_ptr<Item> item, uint64_t generation) {
  clock::Timer timer(co_await boost::asio::this_coro::executor, kIdleClose);
  boost::system::error_code ec;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) co_return;
  std::shared_ptr<Client> client;
  {
    std::lock_guard lock(mu_);
    // Example: a release at 0 s arms a close with generation 1; a call takes the connection at 5 s
    // (generation 2) and releases it at 6 s. At 10 s the first close finds no users but generation
    // 2 and stops; the second one closes at 16 s.
    if (item->users != 0 || item->generation != generation) co_return;
    auto it = items_.find(item->key);
    if (it == items_.end() || it->second != item) co_return;
    // Out of the map before closing, so a new Get dials instead of receiving a client that is
    // shutting down.
    items_.erase(it);
    client = item->client;
  }
  // Closing waits on the network: never under the lock.
  log::Info("ssh client closed");
  auto shut = [](Client& c) { return c.Close(); };
  (void)co_await client->Do(shut);
}

}  // namespace quarl::sshhelper::cache
