#pragma once

// Runs QUIC connections over a datagram socket on an Asio loop. A server's connections live on
// the loop that read their first datagram (a listener runs one Server per worker loop, each on
// its own SO_REUSEPORT socket, so the kernel keeps a client on one loop); a client's on the loop
// that dialled it. Every timer is a clock::Timer at the connection's Deadline, so tests on manual
// time move it with clock::Advance.
//
// `PacketConn` is the socket: a UDP socket here, and wrappers (an obfuscating one, a punched
// socket) implement the same interface over another.
//
// Ownership: a Server owns its endpoint and connections; tasks hold it weakly. A Client owns its
// connection and socket; its tasks hold it strongly until the connection is closed.

#include <array>
#include <functional>
#include <memory>
#include <span>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/clock/timer.h"
#include "transport/quic/endpoint/endpoint.h"
#include "transport/quic/endpoint/session.h"

namespace quarl::quic::endpoint {

using Executor = boost::asio::any_io_executor;

class PacketConn {
 public:
  virtual ~PacketConn() = default;
  // One datagram into `buf`: its length, and its sender in `from`. An error once closed.
  virtual boost::asio::awaitable<Result<size_t>> ReadFrom(wire::MutableBytes buf,
                                                          PeerAddress& from) = 0;
  // Up to bufs.size() datagrams that are already queued, at least one: their lengths and
  // senders in `lens` and `from` (both as long as `bufs`); how many. By default one ReadFrom.
  virtual boost::asio::awaitable<Result<size_t>> ReadBatch(std::span<const wire::MutableBytes> bufs,
                                                           std::span<size_t> lens,
                                                           std::span<PeerAddress> from);
  virtual boost::asio::awaitable<Error> WriteTo(wire::Bytes data, const PeerAddress& to) = 0;
  // Several datagrams to one peer, in order; by default one WriteTo each. An error ends the
  // batch: the datagrams not yet written are dropped (loss the connection recovers from).
  virtual boost::asio::awaitable<Error> WriteBatch(std::span<const wire::Bytes> datagrams,
                                                   const PeerAddress& to);
  // Ends pending reads with an error.
  virtual void Close() = 0;
  virtual PeerAddress LocalAddress() const = 0;
  // Whether WriteBatch hands runs of equal datagrams to the kernel to cut up (UDP GSO), and how
  // many such sends went out; wrappers never do.
  virtual bool Segmenting() const { return false; }
  virtual uint64_t SegmentedSends() const { return 0; }
  // Whether the kernel hands over a sender's run of equal datagrams as one read (UDP GRO), cut
  // up here before any read returns, and how many such reads held more than one datagram.
  virtual bool Coalescing() const { return false; }
  virtual uint64_t CoalescedReads() const { return 0; }
};

// A UDP socket bound to `local` on `ex` (port 0: any); `reuse_port` lets a listener bind one per
// loop. With `gso` its batches use UDP segmentation offload while the kernel takes it, and plain
// batches once it refuses, and its reads take a sender's coalesced runs (UDP GRO) where the kernel
// makes them. A server's socket (`serving`) on a wildcard address answers each peer
// from the address that peer wrote to; a client's leaves the source to the kernel, so that after
// a change of network it goes out from the new address.
Result<std::shared_ptr<PacketConn>> ListenUdp(const Executor& ex, const PeerAddress& local,
                                              bool reuse_port = false, bool gso = true,
                                              bool serving = false);

// A UDP socket already connected to its one peer (a dialler's), with the same batches, GSO and
// kernel queues as ListenUdp's: its datagrams go to that peer whatever address a write names.
std::shared_ptr<PacketConn> ConnectedUdp(boost::asio::ip::udp::socket s, bool gso = true);

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Called on the loop when a connection completes its handshake.
  using OnHandshake = std::function<void(conn::Connection&, const PeerAddress&)>;
  // Called on the loop, after OnHandshake, with the streams of the new connection.
  using OnSession = std::function<void(std::shared_ptr<Session>, const PeerAddress&)>;
  static std::shared_ptr<Server> Start(const Executor& ex, std::shared_ptr<PacketConn> pc,
                                       ServerSettings settings, OnHandshake on_handshake = {},
                                       OnSession on_session = {});
  // Stops reading; connections are dropped without a word (their peers time out).
  void Stop();
  size_t Connections() const { return endpoint_.Connections(); }
  const Endpoint& GetEndpoint() const { return endpoint_; }

 private:
  Server(Executor ex, std::shared_ptr<PacketConn> pc, ServerSettings s, OnHandshake cb,
         OnSession on_session);
  static boost::asio::awaitable<void> ReadLoop(std::shared_ptr<Server> self);
  static boost::asio::awaitable<void> TimerLoop(std::weak_ptr<Server> server,
                                                std::shared_ptr<Entry> e);
  boost::asio::awaitable<void> Flush(std::shared_ptr<Entry> e);
  void AfterStep(const std::shared_ptr<Entry>& e);

  Executor ex_;
  std::shared_ptr<PacketConn> pc_;
  Endpoint endpoint_;
  OnHandshake on_handshake_;
  OnSession on_session_;
  bool stopped_ = false;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Dials `server` over `pc` and returns once the handshake is complete, or with the error that
  // ended the connection. When the connection sends early data (a resumed session whose TLS
  // configuration asks for it) it returns at once: streams written now go in 0-RTT packets, and
  // a failed handshake ends the session later with its error.
  static boost::asio::awaitable<Result<std::shared_ptr<Client>>> Dial(
      Executor ex, std::shared_ptr<PacketConn> pc, PeerAddress server,
      std::shared_ptr<const tls13::ClientConfig> tls, conn::Options options);
  // Waits until the handshake is complete (at once when Dial waited for it); the error that
  // ended the connection when it ends first. Data that must not be replayed waits for it.
  boost::asio::awaitable<Error> WaitHandshake();
  // Closes with an application code and returns once the closing period is over.
  boost::asio::awaitable<void> Close(uint64_t code, std::string reason);
  conn::Connection& Conn() { return *conn_; }
  // The connection's streams.
  std::shared_ptr<Session> GetSession() { return session_; }

 private:
  Client(Executor ex, std::shared_ptr<PacketConn> pc, PeerAddress server);
  static boost::asio::awaitable<void> ReadLoop(std::shared_ptr<Client> self);
  static boost::asio::awaitable<void> TimerLoop(std::shared_ptr<Client> self);
  boost::asio::awaitable<void> Flush();
  // Wakes the timer loop (a new deadline) and whoever waits for a change of state.
  void Changed();
  boost::asio::awaitable<void> WaitChange();

  Executor ex_;
  std::shared_ptr<PacketConn> pc_;
  PeerAddress server_;
  std::unique_ptr<conn::Connection> conn_;
  std::shared_ptr<Session> session_;
  clock::Timer timer_;
  clock::Timer change_;
};

}  // namespace quarl::quic::endpoint
