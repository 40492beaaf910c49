#pragma once

// The pool of client connections of one Hysteria 2 outbound. Flows are spread over the pooled
// connections at random; a connection is offered to new flows only while its socket has received
// something within the activity window (5 s); the last flow's end closes it 10 s later unless a
// new flow takes it; a connection at its stream limit is passed over; a dead one is dropped.
//
// Ownership: the outbound owns the pool and the pool owns its connections. Leases hold their
// entry; idle timers hold the pool weakly. `Close` ends every connection and timer: nothing of the
// pool outlives its outbound. Every call comes from the pool's loop.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/clock/timer.h"
#include "common/errors/errors.h"
#include "hysteria/core/hysteria2/client.h"

namespace quarl::hysteria2 {

inline constexpr int64_t kActivityWindowSeconds = 5;
inline constexpr clock::Duration kIdleClose = std::chrono::seconds(10);

// "hysteria2 outbound closed": a flow after the outbound's Close.
const Error& ErrPoolClosed();

struct PoolEntry {
  uint32_t id = 0;
  std::unique_ptr<ClientConnection> client;
  // Unix seconds of the last datagram the connection's socket received.
  std::shared_ptr<std::atomic<int64_t>> last_active;
  // Guarded by the pool's lock.
  int used = 0;
  int dialing = 0;
  std::shared_ptr<clock::Timer> timer;  // the idle timer, while recorded
  std::shared_ptr<bool> timer_fired;
};

template <class Conn>
struct Lease {
  std::shared_ptr<Conn> conn;
  std::shared_ptr<PoolEntry> entry;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  struct Made {
    std::unique_ptr<ClientConnection> client;
    std::shared_ptr<std::atomic<int64_t>> last_active;
  };
  // Makes connection number `id` (1, 2, ...).
  using Maker = std::function<boost::asio::awaitable<Result<Made>>(uint32_t id)>;

  static std::shared_ptr<Pool> New(boost::asio::any_io_executor ex, Maker make);

  // "failed to add new client: %w" when a new connection fails; "failed to dial: %w" when the new
  // one refuses the stream.
  boost::asio::awaitable<Result<Lease<TCPConn>>> TCP(std::string addr);
  // A new connection's failure unchanged; "failed to dial UDP: %w" when it refuses the session.
  boost::asio::awaitable<Result<Lease<UDPConn>>> UDP();
  // After every flow and UDP session.
  void GiveBack(const std::shared_ptr<PoolEntry>& e);
  // Closes every connection and stops every timer; later flows fail with ErrPoolClosed.
  void Close();

  size_t Size();
  // The loop the pool and its connections live on.
  const boost::asio::any_io_executor& Executor() const { return ex_; }
  // Timers now armed, for tests.
  size_t ArmedTimers();

 private:
  Pool(boost::asio::any_io_executor ex, Maker make) : ex_(std::move(ex)), make_(std::move(make)) {}

  // One kind of open on a connection; `udp` changes only the texts and the stream-limit rule.
  template <class Conn>
  boost::asio::awaitable<Result<Lease<Conn>>> Choose(
      bool udp,
      std::function<boost::asio::awaitable<Result<std::shared_ptr<Conn>>>(ClientConnection&)> open);
  bool Active(const PoolEntry& e) const;
  void TakeIntoUse(const std::shared_ptr<PoolEntry>& e);
  void ArmTimerLocked(const std::shared_ptr<PoolEntry>& e);
  static boost::asio::awaitable<void> IdleWait(std::weak_ptr<Pool> pool,
                                               std::shared_ptr<PoolEntry> e,
                                               std::shared_ptr<clock::Timer> timer,
                                               std::shared_ptr<bool> fired);
  void Remove(const std::shared_ptr<PoolEntry>& e);

  boost::asio::any_io_executor ex_;
  Maker make_;
  std::mutex mu_;
  std::vector<std::shared_ptr<PoolEntry>> entries_;
  uint32_t next_id_ = 1;
  bool closed_ = false;
};

}  // namespace quarl::hysteria2
