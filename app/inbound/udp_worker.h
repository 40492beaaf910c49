#pragma once

// Datagrams on one port of a proxy inbound: one session per client address, each handed to the
// port's handler as a connection. A session lives from the client's first datagram until its
// handler returns or the cleaner finds it idle for more than 120 s. While the core runs, each of
// its worker loops reads the port through a socket of its own, and a client's sessions live on the
// loop whose socket the kernel gives that client.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/inbound/server.h"
#include "common/buf/io.h"
#include "common/conntrack/conntrack.h"
#include "common/context/context.h"
#include "common/done/done.h"
#include "common/lifecycle.h"
#include "common/net/address.h"
#include "common/pipe/pipe.h"
#include "common/task/periodic.h"
#include "common/task/task.h"
#include "common/udp/packet.h"
#include "i/dial.h"

namespace quarl::inbound {

// Queued bytes beyond which a session drops new datagrams.
inline constexpr int32_t kSessionPipeLimit = 16384;
inline constexpr clock::Duration kCleanerInterval = std::chrono::seconds(16);
inline constexpr int64_t kSessionIdleSeconds = 120;

// One client's datagrams as a connection: reads by buffer (one buffer per datagram), writes send
// one datagram to the client from the worker's shared socket, from the address the client wrote to
// (`arrival`, where the socket reports it). Deadlines are accepted and ignored.
class MyUdpConn final : public buf::Conn, public buf::Reader, public buf::Writer {
 public:
  MyUdpConn(std::shared_ptr<udp::UdpConn> socket, net::Destination remote, net::Destination local,
            net::Destination arrival = {});

  boost::asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override;
  // "not implemented": the datagrams are read by buffer.
  boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override;
  boost::asio::awaitable<Result<size_t>> Write(std::span<const std::byte> src) override;
  // Each buffer with bytes leaves as one datagram to the client, itself rather than a copy; the
  // buffers after a failed send are released unsent.
  boost::asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override;
  boost::asio::awaitable<Error> CloseWrite() override { co_return Error(); }
  buf::KernelSocket* Kernel() override { return nullptr; }
  Error SetReadDeadline(clock::TimePoint) override { return {}; }
  Error SetWriteDeadline(clock::TimePoint) override { return {}; }
  // Ends the handler's pending read; closing twice is harmless.
  Error Close() override;
  bool IsClosed() const { return done_.Done(); }

  net::Destination LocalAddr() const override { return local_; }
  net::Destination RemoteAddr() const override { return remote_; }

  // Queues one datagram without waiting; dropped when the pipe is over its limit. With `alone` (no
  // other datagram came with it), a read of the handler waiting on the caller's loop goes on inside
  // this call, up to its next wait: the caller holds no lock the handler may take. Datagrams that
  // came together wake the handler once, after they are all queued, so that it takes them in one
  // read.
  boost::asio::awaitable<void> Queue(buf::Buffer b, bool alone);
  // Unix seconds of the handler's last read (of the creation before the first).
  int64_t LastActivityTime() const { return last_activity_time_.load(); }

 private:
  pipe::Pipe pipe_;
  std::shared_ptr<udp::UdpConn> udp_conn_;
  net::Destination remote_;
  net::Destination local_;
  net::Destination arrival_;  // the source of every datagram to the client, when known
  done::Instance done_;
  std::atomic<int64_t> last_activity_time_;
};

class UdpWorker final : public common::Runnable,
                        public AsyncStartable,
                        public std::enable_shared_from_this<UdpWorker> {
 public:
  // `listener` opens the socket (the socket settings of the inbound's transport); the tasks run
  // on `ex`. Make it with std::make_shared: its tasks hold it weakly. The sessions' contexts
  // derive from `base` (see TcpWorker).
  UdpWorker(net::Address address, net::Port port, std::shared_ptr<ConnHandler> handler,
            std::string tag, std::shared_ptr<i::PacketListener> listener, task::Executor ex,
            Context base = Context());
  ~UdpWorker() override;

  Error Start() override;
  boost::asio::awaitable<Error> StartAsync() override;
  // Closes the socket, the cleaner and the handler (when it can be closed). Sessions still open
  // end by their own time-outs.
  Error Close() override;

  net::Port Port() const { return port_; }
  size_t SessionCount() const;
  // The session of a client, or null.
  std::shared_ptr<MyUdpConn> Session(const net::Destination& client) const;

 private:
  static boost::asio::awaitable<Result<std::shared_ptr<udp::UdpConn>>> Listen(
      std::shared_ptr<i::PacketListener> listener, std::string address);
  static boost::asio::awaitable<void> ReadLoop(std::weak_ptr<UdpWorker> self,
                                               std::shared_ptr<udp::UdpConn> socket,
                                               task::Executor loop);
  static boost::asio::awaitable<void> RunSession(std::weak_ptr<UdpWorker> self,
                                                 std::shared_ptr<ConnHandler> handler, Context ctx,
                                                 context::CancelFunc cancel, net::Destination key,
                                                 std::shared_ptr<MyUdpConn> conn,
                                                 conntrack::Tracker::Session session);
  // The session of `source`, made when there is none or it is closed, answering from `arrival`;
  // null once closed.
  std::shared_ptr<MyUdpConn> SessionFor(const net::Destination& source,
                                        const net::Destination& arrival,
                                        const std::shared_ptr<udp::UdpConn>& socket,
                                        const task::Executor& loop);
  Error Clean();

  // One socket of the port and the loop that reads it and runs the sessions it brings in.
  struct Socket {
    std::shared_ptr<udp::UdpConn> socket;
    task::Executor loop;
  };

  mutable std::mutex mu_;  // guards the table, the sockets and closed_
  const std::shared_ptr<ConnHandler> handler_;
  std::vector<Socket> sockets_;
  const net::Destination addr_;
  const net::Address address_;
  const net::Port port_;
  const std::string tag_;
  const std::shared_ptr<i::PacketListener> listener_;
  const task::Executor ex_;
  const Context base_;
  std::unique_ptr<task::Periodic> periodic_cleaner_;
  std::unordered_map<net::Destination, std::shared_ptr<MyUdpConn>> active_my_udp_conn_map_;
  bool closed_ = false;
};

}  // namespace quarl::inbound
