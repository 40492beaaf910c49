#pragma once

// Shared SSH connections to managed servers: the many short calls that a server's page makes
// reuse one login. Connections are filed under the address, the user and hashes of the
// credentials and of the pinned host key, so a call only ever rides a connection made with the
// very same login. A connection is dialled once however many calls ask at the same moment, kept
// while any call holds it, and closed ten seconds (on the core's clock) after the last one let go.
//
// Every connection is made to a pinned host key only: a caller learns the key first
// (sshhelper::FetchHostKey) and the user confirms it.

#include "common/errors/errors.h"
#include "common/sshhelper/sshhelper.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace quarl::sshhelper::cache {

// How long an unused connection stays open.
inline constexpr std::chrono::seconds kIdleClose{10};

// The filing key of a login: address, user, and SHA-256 of the credentials and of the host key.
std::string KeyOf(const DialConfig& config);

class Cache;

// One call's hold on a cached connection; letting go of it (destruction) is the call's release.
class Lease {
 public:
  Lease() = default;
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&& other) noexcept;
  ~Lease();

  const std::shared_ptr<Client>& client() const;
  // The lock that serialises installs and configuration changes on this login's server; held
  // only inside one blocking job (never across a co_await).
  std::mutex& InstallLock() const;

 private:
  friend class Cache;
  struct Item;
  Lease(std::shared_ptr<Cache> cache, std::shared_ptr<Item> item, boost::asio::any_io_executor ex)
      : cache_(std::move(cache)), item_(std::move(item)), ex_(std::move(ex)) {}
  void Release();

  std::shared_ptr<Cache> cache_;
  std::shared_ptr<Item> item_;
  boost::asio::any_io_executor ex_;
};

class Cache : public std::enable_shared_from_this<Cache> {
 public:
  // Dials a login (sshhelper::Dial unless a test gives another).
  using Dialer = std::function<boost::asio::awaitable<Result<Dialed>>(DialConfig)>;

  static std::shared_ptr<Cache> New(Settings settings = DefaultSettings(), Dialer dial = {});

  // The connection of this login, dialled when none is open or being made. Errors: "no host key"
  // without a pinned key, the dial's error (to every caller that waited on the attempt), the
  // cancellation of the caller's wait (the attempt goes on for later callers), "ssh client closed
  // during connect".
  boost::asio::awaitable<Result<Lease>> Get(DialConfig config);

  // Logins with a connection open or being made.
  size_t Size() const;

 private:
  friend class Lease;
  using Item = Lease::Item;
  Cache(Settings settings, Dialer dial);
  void Release(const std::shared_ptr<Item>& item, const boost::asio::any_io_executor& ex);
  boost::asio::awaitable<void> Connect(std::shared_ptr<Item> item, DialConfig config);
  boost::asio::awaitable<void> CloseWhenIdle(std::shared_ptr<Item> item, uint64_t generation);
  std::shared_ptr<std::mutex> InstallLockOf(const std::string& key);

  const Settings settings_;
  const Dialer dial_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Item>> items_;
  // One per key while any item of that key lives, so that a login dialled anew keeps its lock.
  std::map<std::string, std::weak_ptr<std::mutex>> install_locks_;
};

}  // namespace quarl::sshhelper::cache
