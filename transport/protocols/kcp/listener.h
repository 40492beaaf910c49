#pragma once

// mKCP on the server side: one UDP socket for many peers and a table of connections keyed by the
// peer's address, port and conversation. A datagram for a new key makes a connection (unless it
// starts with a terminate command) and hands it to the owner; a terminated connection leaves the
// table, so a later datagram with its key makes a new one.
//
// One packet loop handles every datagram in order, under the listener's lock, which it holds while
// it creates a connection, calls the handler and feeds the connection: the handler must not wait.
// The connections share the socket; terminating one only removes it from the table. Close closes
// the socket first and then terminates every connection, each on a task of its own.
//
// A conversation number is all it takes to make a connection, so the connections whose peer has
// sent no data segment yet ("unverified") are bounded: past the bound the oldest of them is
// terminated, and each is terminated when no data came within its life.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "common/clock/clock.h"
#include "common/net/address.h"
#include "transport/protocols/kcp/config.h"
#include "transport/protocols/kcp/packet.h"
#include "transport/socket_setting.h"

namespace quarl::tls {
class Config;
}  // namespace quarl::tls

namespace quarl::udp {
class Hub;
}  // namespace quarl::udp

namespace quarl::kcp {

class Connection;

struct ConnectionID {
  net::Address Remote;
  net::Port Port;
  uint16_t Conv = 0;
  friend bool operator==(const ConnectionID&, const ConnectionID&) = default;
};

struct ConnectionIDHash {
  size_t operator()(const ConnectionID& id) const noexcept;
};

using ConnHandler = std::function<void(std::shared_ptr<buf::Conn>)>;

inline constexpr size_t kDefaultMaxUnverified = 1024;
inline constexpr std::chrono::seconds kDefaultUnverifiedLife{10};

class Listener final : public std::enable_shared_from_this<Listener> {
 public:
  // Listens on `local`'s IP and port; "failed to create header: %w" for a bad header, the
  // socket's error unchanged. With `tls`, each connection reaches the handler as the server side
  // of TLS (the handshake runs at its first use); the table holds the mKCP connection beneath.
  static boost::asio::awaitable<Result<std::shared_ptr<Listener>>> Listen(
      Context ctx, net::Destination local, const KcpConfig& config,
      std::shared_ptr<const tls::Config> tls,
      std::shared_ptr<const transport::SocketSetting> socket, ConnHandler handler);
  ~Listener();

  net::Destination Addr() const;
  Error Close();
  size_t ActiveConnections() const;
  // The bound and life of unverified connections (kDefaultMaxUnverified, kDefaultUnverifiedLife
  // until set).
  void SetUnverifiedLimits(size_t max, clock::Duration life);
  size_t UnverifiedConnections() const;
  void Remove(const ConnectionID& id);

  // The connection of `id` in the table, or null, and all of them (tests).
  std::shared_ptr<Connection> Find(const ConnectionID& id) const;
  std::vector<std::shared_ptr<Connection>> Connections() const;
  // One received datagram; `arrival`: the local address it reached (empty when unknown), the
  // source of what a new connection sends back.
  void OnReceive(buf::Buffer payload, const net::Destination& src,
                 const net::Destination& arrival = {});

 private:
  Listener() = default;
  static boost::asio::awaitable<void> PacketLoop(std::shared_ptr<udp::Hub> hub,
                                                 std::weak_ptr<Listener> weak);

  // Takes `id` out of the table and terminates its connection on a task of its own; under mu_.
  void DropLocked(const ConnectionID& id);

  struct Unverified {
    ConnectionID id;
    clock::TimePoint since;
  };

  mutable std::mutex mu_;
  std::unordered_map<ConnectionID, std::shared_ptr<Connection>, ConnectionIDHash> sessions_;
  // The unverified connections, oldest first, and where each is in that list.
  std::list<Unverified> unverified_;
  std::unordered_map<ConnectionID, std::list<Unverified>::iterator, ConnectionIDHash>
      unverified_at_;
  size_t max_unverified_ = kDefaultMaxUnverified;
  clock::Duration unverified_life_ = kDefaultUnverifiedLife;
  std::shared_ptr<udp::Hub> hub_;
  boost::asio::any_io_executor ex_;
  std::shared_ptr<const tls::Config> tls_;
  KcpConfig config_;
  std::shared_ptr<KCPPacketReader> reader_;
  std::shared_ptr<headers::PacketHeader> header_;
  std::shared_ptr<Authenticator> security_;
  ConnHandler handler_;
  bool closed_ = false;
};

}  // namespace quarl::kcp
