#pragma once

// The UDP sessions of one authenticated server connection: its datagrams read as UDP messages,
// grouped by session id, reassembled, and each session a packet session of the core's packet
// handler. Replies go back as messages of the same session, fragmented when QUIC refuses them
// whole. A session without traffic for the idle time-out is closed; a connection holds at most
// `max_sessions` of them, and a message for a new session past that is dropped and counted.
//
// Threads: the manager, its sessions and their tasks live on the connection's loop, which is the
// only one that touches the table. Ownership: the connection owns the manager; the tasks hold it
// weakly, the sessions' handler calls hold only their link.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/errors/errors.h"
#include "common/net/address.h"
#include "hysteria/core/hyprotocol/protocol.h"
#include "hysteria/core/hysteria2/udp.h"

namespace quarl::i {
class PacketHandler;
class User;
}  // namespace quarl::i
namespace quarl::udp {
class PacketLink;
}  // namespace quarl::udp

namespace quarl::hysteria2::server {

class TrafficLogger;

struct UDPOptions {
  clock::Duration idle_timeout{};
  size_t max_sessions = 0;
  net::Destination src;      // the client
  net::Destination gateway;  // our socket
  std::string tag;
  Context base;
};

class UDPSessionManager : public std::enable_shared_from_this<UDPSessionManager> {
 public:
  // `disconnect` closes the connection with an application code (the traffic logger's verdict).
  UDPSessionManager(boost::asio::any_io_executor ex, std::shared_ptr<DatagramIO> io,
                    UDPOptions options, std::shared_ptr<const i::User> user,
                    std::shared_ptr<TrafficLogger> traffic,
                    std::shared_ptr<i::PacketHandler> handler,
                    std::function<void(uint64_t code)> disconnect);
  ~UDPSessionManager();

  // Reads datagrams until they end; then closes every session. The idle cleaner runs beside it.
  boost::asio::awaitable<Error> Run();
  size_t Count() const { return sessions_.size(); }
  // Messages for new sessions dropped at the cap.
  uint64_t Refused() const { return refused_; }

  // The session cleaner's pass, once a second from Run; public for tests of the table.
  void CloseIdle();
  // One datagram as Run takes it.
  boost::asio::awaitable<void> Feed(std::span<const uint8_t> datagram);

 private:
  struct Entry;
  Error Receive(std::span<const uint8_t> datagram, hyprotocol::UDPMessage& out);
  void CloseEntry(const std::shared_ptr<Entry>& e, const Error& why);
  Error InitConn(const std::shared_ptr<Entry>& e, const std::string& addr);
  Error SendMessage(std::vector<uint8_t>& scratch, const hyprotocol::UDPMessage& m);
  Error SendFragmented(std::vector<uint8_t>& scratch, hyprotocol::UDPMessage& m);
  static boost::asio::awaitable<void> ReplyLoop(std::weak_ptr<UDPSessionManager> self,
                                                std::shared_ptr<Entry> e);
  static boost::asio::awaitable<void> Handle(std::shared_ptr<i::PacketHandler> handler, Context ctx,
                                             context::CancelFunc cancel, net::Destination dst,
                                             std::shared_ptr<udp::PacketLink> link);
  static boost::asio::awaitable<void> Cleaner(std::weak_ptr<UDPSessionManager> self);

  boost::asio::any_io_executor ex_;
  std::shared_ptr<DatagramIO> io_;
  const UDPOptions o_;
  std::shared_ptr<const i::User> user_;
  std::shared_ptr<TrafficLogger> traffic_;
  std::shared_ptr<i::PacketHandler> handler_;
  std::function<void(uint64_t)> disconnect_;
  std::map<uint32_t, std::shared_ptr<Entry>> sessions_;
  uint64_t refused_ = 0;
  bool ended_ = false;
};

}  // namespace quarl::hysteria2::server
