#pragma once

// UDP sessions of one Hysteria 2 client connection, multiplexed over its QUIC datagrams.
//
// One receive task per connection reads every datagram and hands each message to its session
// through a bounded queue without waiting: a session that does not read loses messages, never
// the others. Ownership: the client owns the manager; the receive task holds it until the
// connection's datagrams end, and then closes every session. A session holds its manager weakly.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/errors/errors.h"
#include "common/signal/notifier.h"
#include "hysteria/core/hyprotocol/protocol.h"

namespace quarl::hysteria2 {

// A datagram larger than the QUIC layer takes now; `max_size` is the largest it takes.
struct DatagramTooLarge {
  size_t max_size = 0;
};
Error NewDatagramTooLarge(size_t max_size);

// The datagram side of a QUIC connection.
class DatagramIO {
 public:
  virtual ~DatagramIO() = default;
  // Queues one datagram; a DatagramTooLarge error when it does not fit.
  virtual Error SendDatagram(std::span<const uint8_t> datagram) = 0;
  // The next datagram; an error once the connection has ended.
  virtual boost::asio::awaitable<Result<std::vector<uint8_t>>> ReceiveDatagram() = 0;
};

inline constexpr size_t kUDPQueueSize = 1024;
// The largest UDP payload a session carries; fragmentation takes it through any datagram size.
inline constexpr size_t kMaxUDPPayload = 65535;

class UDPSessionManager;

struct UDPReceived {
  std::vector<uint8_t> payload;
  std::string addr;  // the reply's source
};

// One UDP session. Send is for one task at a time (it reuses one buffer); Receive too.
class UDPConn {
 public:
  UDPConn(std::weak_ptr<UDPSessionManager> manager, uint32_t id);
  uint32_t ID() const { return id_; }
  // The next whole message; errors::Eof() once the session or its connection is closed.
  boost::asio::awaitable<Result<UDPReceived>> Receive();
  // One message to `addr`, fragmented when QUIC refuses it whole. A payload beyond 65535 bytes,
  // or one that no fragmentation carries, fails and nothing is sent.
  Error Send(std::span<const uint8_t> payload, std::string addr);
  // Harmless twice; a pending Receive ends with errors::Eof().
  Error Close();

 private:
  friend class UDPSessionManager;
  // Under the manager's lock.
  void Push(hyprotocol::UDPMessage m);
  void CloseLocked();

  std::weak_ptr<UDPSessionManager> manager_;
  const uint32_t id_;
  hyprotocol::Defragger defrag_;
  std::deque<hyprotocol::UDPMessage> queue_;  // guarded by the manager's lock
  bool closed_ = false;                       // guarded by the manager's lock
  signal::Notifier arrived_;
  std::vector<uint8_t> send_buf_;
};

class UDPSessionManager : public std::enable_shared_from_this<UDPSessionManager> {
 public:
  // Starts the receive task on `ex`.
  static std::shared_ptr<UDPSessionManager> Start(const boost::asio::any_io_executor& ex,
                                                  std::shared_ptr<DatagramIO> io);
  // A new session (identifiers 1, 2, ...), or ClosedError without cause once the connection's
  // datagrams have ended.
  Result<std::shared_ptr<UDPConn>> NewUDP();
  size_t Count();

 private:
  friend class UDPConn;
  explicit UDPSessionManager(std::shared_ptr<DatagramIO> io) : io_(std::move(io)) {}
  static boost::asio::awaitable<void> ReceiveLoop(std::shared_ptr<UDPSessionManager> self);
  void Feed(hyprotocol::UDPMessage m);
  Error Send(UDPConn& conn, const hyprotocol::UDPMessage& m);
  void CloseSession(UDPConn& conn);

  std::shared_ptr<DatagramIO> io_;
  std::mutex mu_;
  std::map<uint32_t, std::shared_ptr<UDPConn>> sessions_;
  uint32_t next_id_ = 1;
  bool closed_ = false;
};

}  // namespace quarl::hysteria2
