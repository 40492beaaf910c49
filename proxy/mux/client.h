#pragma once

// The Mux.Cool client: the stream flows of one outbound share a few connections, each one flow to
// the Mux.Cool domain through the outbound's own protocol client. A ClientManager keeps the
// connections, opens one when none has room, and retires them by the limits of its strategy.
//
// Threads: flows come from many session executors at once. A connection's frames are read by one
// task on the executor of the flow that opened it and written by any sub-session in single writes
// to a thread-safe link. Each sub-session's own reading and writing of its flow stays on the
// flow's executor; the frames read for it reach it through a queue of its own.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/errors/errors.h"
#include "common/log/log.h"
#include "common/net/address.h"
#include "common/task/task.h"
#include "i/handler.h"

namespace quarl::buf {
class BufferedReader;
}  // namespace quarl::buf
namespace quarl::pipe {
class Link;
}  // namespace quarl::pipe

namespace quarl::mux {

// Identifiers are 16 bits and never wrap: a connection that has opened this many sub-sessions
// takes no more, whatever its strategy.
inline constexpr uint32_t kMaxSessionsPerConnection = 65535;
// A connection without sub-sessions for longer than this is dropped by the clean-up.
inline constexpr clock::Duration kIdleConnectionTimeout = std::chrono::seconds(5);
// How long a new sub-session waits for the flow's first data to send it in its New frame.
inline constexpr clock::Duration kFirstPayloadTimeout = std::chrono::milliseconds(100);

struct ClientStrategy {
  uint32_t max_concurrency = 0;  // sub-sessions open at once on one connection; 0: no limit
  uint32_t max_connection = 0;   // sub-sessions over one connection's life; 0: no limit
};

struct ClientSession;

// One Mux.Cool connection.
class Client : public std::enable_shared_from_this<Client> {
 public:
  // The reading task starts on `ex` at once.
  static std::shared_ptr<Client> New(task::Executor ex, Context ctx,
                                     std::shared_ptr<pipe::Link> link, ClientStrategy strategy,
                                     log::Logger logger);
  ~Client();

  bool IsEmpty() const;
  // Empty, and empty for more than the idle time-out (or never used).
  bool IsIdle() const;
  bool IsClosing() const;
  bool IsFull() const;
  // Interrupts the link: the connection's flow ends.
  void Close();
  // Every open sub-session fails with "session error".
  void Interrupt();

  uint32_t Count() const { return count_.load(); }
  const log::Logger& Logger() const { return log_; }

 private:
  friend class ClientManager;
  friend struct ClientTestPeer;
  Client(Context ctx, std::shared_ptr<pipe::Link> link, ClientStrategy strategy,
         log::Logger logger);

  // The next identifier; the caller has checked IsFull.
  uint16_t NextID() { return uint16_t(count_.fetch_add(1) + 1); }
  void AddSession(std::shared_ptr<ClientSession> s);
  void RemoveSession(uint16_t id);
  std::shared_ptr<ClientSession> Find(uint16_t id) const;

  boost::asio::awaitable<void> Split();
  boost::asio::awaitable<Error> HandleKeep(buf::BufferedReader& r, uint16_t id, bool data);
  boost::asio::awaitable<Error> HandleEnd(buf::BufferedReader& r, uint16_t id, uint8_t option,
                                          bool data);

  mutable std::shared_mutex mu_;
  std::map<uint16_t, std::shared_ptr<ClientSession>> sessions_;
  clock::TimePoint last_empty_{};
  std::atomic<uint32_t> count_{0};
  Context ctx_;
  std::shared_ptr<pipe::Link> link_;
  const ClientStrategy strategy_;
  const log::Logger log_;
};

class ClientManager : public std::enable_shared_from_this<ClientManager> {
 public:
  // `handler` carries the connections: the outbound's protocol client.
  ClientManager(ClientStrategy strategy, std::shared_ptr<i::FlowHandler> handler)
      : strategy_(strategy), handler_(std::move(handler)) {}

  // Runs one flow as a sub-session; returns when it is over.
  boost::asio::awaitable<Error> HandleReaderWriter(Context ctx, net::Destination dst,
                                                   i::StreamPtr rw);
  // Drops the idle connections (the proxy handler runs it every 10 s).
  void Cleanup();

  // The connections in their order, for tests and figures.
  std::vector<std::shared_ptr<Client>> Clients() const;
  const ClientStrategy& Strategy() const { return strategy_; }

 private:
  // A new connection over a flow to the Mux.Cool domain started on `ex`, for the instance that
  // `flow` (the flow that needs it) belongs to.
  std::shared_ptr<Client> Create(const task::Executor& ex, const Context& flow);
  void TryRetire(const std::shared_ptr<Client>& c);
  void DeleteClient(const std::shared_ptr<Client>& c);

  const ClientStrategy strategy_;
  const std::shared_ptr<i::FlowHandler> handler_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Client>> clients_;
};

}  // namespace quarl::mux
