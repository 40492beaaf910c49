#pragma once

// The client of classic DNS servers: plain DNS over UDP or TCP, and DNS over TLS. It opens no
// socket itself: datagrams leave through a packet dispatcher and stream connections are dialled
// through a flow handler (the core's dispatcher), so DNS traffic follows the routing rules.
//
// One query goes to every destination at once; the first reply whose identifier AND question
// match a query in flight answers it. A reply that matches nothing in flight is dropped whole:
// not handed out, not cached, not recorded in the IP-to-domain map. Stream queries are renumbered
// (1 to 65534 in turn) and pipelined on one connection per destination; UDP queries keep the
// asker's identifier. Every wait is bounded: a query whose context has no deadline gets
// `Options::default_timeout`.
//
// The same object is a DnsConn: raw query datagrams (the TUN's) are answered from the cache or
// sent upstream with the asker's own identifier, and the replies no decoded asker claimed come
// back as datagrams from the address the program asked to the program.
//
// Ownership: make it with `New`; its tasks (stream readers, the raw request loop) hold it until
// `Close` ends them, so an instance that was started must be closed. The packet dispatcher is the
// server's and is closed with it.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/dns/cache.h"
#include "app/dns/hijack.h"
#include "app/dns/server.h"
#include "common/buf/buffer.h"
#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/done/done.h"
#include "common/net/address.h"
#include "common/task/periodic.h"
#include "common/task/task.h"
#include "common/udp/packet.h"

namespace quarl::i {
class FlowHandler;
}  // namespace quarl::i

namespace quarl::buf {
class Conn;
}  // namespace quarl::buf

namespace quarl::tls {
class Config;
}  // namespace quarl::tls

namespace quarl::dns {

class IPToDomain;

// The UDP path of the client.
class DnsPacketDispatcher {
 public:
  virtual ~DnsPacketDispatcher() = default;
  // Sends one datagram; the buffer is the dispatcher's in every case.
  virtual boost::asio::awaitable<Error> DispatchPacket(net::Destination dst,
                                                       buf::Buffer payload) = 0;
  // Every reply datagram, its source the destination it came from.
  virtual void SetResponseCallback(std::function<void(udp::Packet)> cb) = 0;
  virtual Error Close() { return {}; }
};

// The core's packet dispatchers seen through that contract.
template <class D>
class DispatcherAdapter final : public DnsPacketDispatcher {
 public:
  explicit DispatcherAdapter(std::shared_ptr<D> d) : d_(std::move(d)) {}
  boost::asio::awaitable<Error> DispatchPacket(net::Destination dst, buf::Buffer payload) override {
    return d_->DispatchPacket(std::move(dst), std::move(payload));
  }
  void SetResponseCallback(std::function<void(udp::Packet)> cb) override {
    d_->SetResponseCallback(std::move(cb));
  }
  Error Close() override { return d_->Close(); }

 private:
  std::shared_ptr<D> d_;
};

// "failed to send dns query: " is wrapped around it when a stream query reached no connection.
const Error& ErrNoStreamConnection();

// The raw-datagram side of the client.
class DnsConnImpl {
 public:
  static constexpr size_t kQueueSize = 100;
  // Sends a decoded raw query upstream (the owner's path, with its client-subnet option).
  using SendFn = std::function<boost::asio::awaitable<Error>(dnsmsg::Message)>;

  DnsConnImpl(std::string tag, std::shared_ptr<RRCache> cache, task::Executor ex);
  ~DnsConnImpl();

  void SetSend(SendFn send);
  // Starts the 10 s cleaner and the request loop.
  Error Start();
  Error Close();

  // "requests channel is blocked" when 100 packets wait already, "closed" after Close.
  boost::asio::awaitable<Error> WritePacket(udp::Packet p);
  // errors::Eof() once closed.
  boost::asio::awaitable<Result<udp::Packet>> ReadPacket();

  // Whether a raw query with this identifier and question is in flight.
  bool Expects(const dnsmsg::Message& reply) const;
  // A reply no decoded asker claimed; dropped unless a raw query with its identifier and question
  // is in flight.
  void HandlerReply(const dnsmsg::Message& reply);

  // Raw queries in flight (for tests).
  size_t InFlight() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::optional<task::Periodic> cleaner_;
};

class DnsServerConcurrent final : public DnsServer,
                                  public DnsConn,
                                  public std::enable_shared_from_this<DnsServerConcurrent> {
 public:
  static constexpr uint32_t kStreamBufferSize = 2048;
  static constexpr auto kWriteTimeout = std::chrono::seconds(3);

  struct Options {
    std::string name;
    std::vector<net::AddressPort> dests;
    // Stream connections are dialled through it.
    std::shared_ptr<i::FlowHandler> handler;
    std::shared_ptr<IPToDomain> ip_to_domain;  // may be null
    bool use_tls = false;
    net::Address client_ip;  // empty: no client-subnet option
    std::shared_ptr<DnsPacketDispatcher> dispatcher;
    std::shared_ptr<RRCache> cache;         // null: one of its own (TTL lifetimes, 30 s cleaning)
    std::shared_ptr<MsgRewriter> rewriter;  // may be null
    // The bound of a query whose context has no deadline.
    clock::Duration default_timeout = std::chrono::seconds(10);
    // Extra settings of the TLS client (tests give their own roots); null: the system roots.
    std::function<Result<std::shared_ptr<buf::Conn>>(std::shared_ptr<buf::Conn>,
                                                     const net::Destination&)>
        tls_wrap;
  };

  static std::shared_ptr<DnsServerConcurrent> New(task::Executor ex, Options options);
  ~DnsServerConcurrent() override;

  std::string Name() const override { return tag_; }
  Error Start() override;
  Error Close() override;
  boost::asio::awaitable<Result<dnsmsg::Message>> HandleQuery(Context ctx, dnsmsg::Message query,
                                                              bool tcp) override;

  boost::asio::awaitable<Error> WritePacket(udp::Packet p) override;
  boost::asio::awaitable<Result<udp::Packet>> ReadPacket() override;

  // Replace the destinations whole; RemoveDest falls back to `fallback` when nothing is left.
  void SetDests(const std::vector<net::AddressPort>& dests);
  void RemoveDest(const net::AddressPort& dest, const std::vector<net::AddressPort>& fallback);
  std::vector<net::Destination> Dests() const;

  // Runs once when the server closes (or at once when it already has); what follows the server
  // from outside (a default-interface observer) lets go of it there.
  void OnClose(std::function<void()> fn);

  // The response callback of the packet dispatcher.
  void HandleReply(udp::Packet p);
  // Reads length-framed replies from `conn` until it fails, as the reader of a stream connection to
  // `dst` does (the fuzzers' entry to the stream reader).
  boost::asio::awaitable<void> ReadStream(std::shared_ptr<buf::Conn> conn, net::Destination dst);
  // One decoded reply from either path.
  void HandleDecodedReply(dnsmsg::Message reply, const net::Destination& src, bool stream);

  // A raw query upstream with its own identifier: over the stream path when `stream`, else UDP.
  boost::asio::awaitable<Error> SendRaw(dnsmsg::Message query, bool stream);

  // The next identifier of a stream query: 1 to 65534 in turn.
  uint16_t NextId();

  DnsConnImpl& RawSide() { return conn_; }
  const std::shared_ptr<RRCache>& Cache() const { return cache_; }

  struct T2;
  struct Waiting;
  struct Deadlines;

 private:
  DnsServerConcurrent(task::Executor ex, Options options);

  boost::asio::awaitable<Error> Send(dnsmsg::Message query);
  // `sent` (when given) gets the connections written to, so that a query left unanswered can drop
  // a connection that stopped answering.
  struct StreamSent;
  boost::asio::awaitable<Error> SendTcp(dnsmsg::Message query,
                                        std::vector<StreamSent>* sent = nullptr);
  // Drops each connection of `sent` that has read no reply since the query went out on it, so
  // that the next query dials a new one.
  static void DropStalled(const std::vector<StreamSent>& sent);
  boost::asio::awaitable<Error> RecreateConn(std::shared_ptr<T2> t2);
  static boost::asio::awaitable<void> HandleTcpReply(std::weak_ptr<DnsServerConcurrent> self,
                                                     std::shared_ptr<T2> t2,
                                                     std::shared_ptr<buf::Conn> conn,
                                                     net::Destination dst);
  std::pair<std::vector<net::Destination>, std::vector<std::shared_ptr<T2>>> BuildLists(
      const std::vector<net::AddressPort>& dests) const;

  const std::string tag_;
  const task::Executor ex_;
  std::shared_ptr<RRCache> cache_;
  DnsConnImpl conn_;

  mutable std::shared_mutex dests_lock_;
  std::vector<net::Destination> dests_;
  std::vector<std::shared_ptr<T2>> t2s_;

  const bool use_tls_;
  std::mutex id_lock_;
  uint16_t next_id_ = 1;
  const std::shared_ptr<i::FlowHandler> handler_;
  const std::shared_ptr<DnsPacketDispatcher> dispatcher_;
  const std::shared_ptr<IPToDomain> ip_to_domain_;
  std::unique_ptr<Waiting> udp_waiting_;
  std::unique_ptr<Waiting> tcp_waiting_;
  // Shared with its timer's pending wait, which may outlive the server by a round of its loop.
  const std::shared_ptr<Deadlines> deadlines_;
  const net::Address client_ip_;
  const std::shared_ptr<MsgRewriter> rewriter_;
  const clock::Duration default_timeout_;
  decltype(Options::tls_wrap) tls_wrap_;
  // Built at the first TLS dial: the platform's roots, loaded once.
  std::mutex tls_lock_;
  std::shared_ptr<const tls::Config> tls_config_;

  // Ends the stream connections' flows on Close.
  Context life_;
  context::CancelFunc end_life_;
  std::mutex close_hooks_mu_;
  std::vector<std::function<void()>> close_hooks_;
  std::atomic<bool> started_{false};
  std::atomic<bool> closed_{false};
};

}  // namespace quarl::dns
