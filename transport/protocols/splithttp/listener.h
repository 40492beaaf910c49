#pragma once

// The XHTTP listener: serves HTTP/1.1 and HTTP/2 on the streams of an inner listener (which has
// already removed TLS or REALITY) and hands one connection per download or stream-one request to
// the accept callback. In the clear a connection that opens with the HTTP/2 preface speaks
// HTTP/2 (prior knowledge), any other HTTP/1.1; over TLS the negotiated protocol decides ("h2" is
// HTTP/2, "http/1.1" or none HTTP/1.1). One handler serves the requests of both.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "common/conntrack/conntrack.h"
#include "common/context/context.h"
#include "i/dial.h"
#include "transport/protocols/splithttp/exchange.h"
#include "transport/protocols/splithttp/server.h"

namespace quarl::splithttp {

using AddConn = std::function<void(std::shared_ptr<buf::Conn>)>;

// One table of sessions for the servers of one port on several loops: the requests of one
// session may come over connections that different loops accepted. Made by the first server,
// whose loop runs the reapers.
struct SharedSessions {
  std::mutex mu;
  std::shared_ptr<splithttp::Sessions> sessions;  // guarded by mu
};

class Listener final : public std::enable_shared_from_this<Listener> {
 public:
  // Closes the inner listener (its result is returned), every connection (each on the loop that
  // serves it, waiting for those closes conntrack::kServedCloseBound at most) and every session.
  Error Close();
  net::Destination Addr() const { return local_; }
  // For tests: the sessions held.
  size_t Sessions() const { return sessions_->Size(); }

 private:
  friend boost::asio::awaitable<Result<std::shared_ptr<Listener>>> ListenXH(
      Context, net::Destination, SplitHttpConfig, std::shared_ptr<i::Listener>, AddConn,
      std::shared_ptr<SharedSessions>);
  static boost::asio::awaitable<void> Serve(std::weak_ptr<Listener> weak,
                                            std::shared_ptr<buf::Conn> c);
  // Picks the protocol of `c` and serves it until the connection ends.
  boost::asio::awaitable<Error> ServeConn(std::shared_ptr<buf::Conn> c);
  boost::asio::awaitable<void> Handle(std::shared_ptr<Exchange> x);
  boost::asio::awaitable<void> Upload(std::shared_ptr<Exchange> x, const Decision& d);
  boost::asio::awaitable<void> Packet(std::shared_ptr<Exchange> x, const Decision& d);

  SplitHttpConfig config_;
  net::Destination local_;
  AddConn add_;
  std::shared_ptr<i::NetListener> inner_;
  std::shared_ptr<splithttp::Sessions> sessions_;
  // The connections being served; only the loop that serves one may touch its socket.
  const std::shared_ptr<conntrack::Tracker> served_ = conntrack::Tracker::New();
  std::atomic<bool> closed_{false};
};

// Refuses settings Validate refuses; opens the inner listener on `dst` (its error is returned as
// it is) and serves on it, with the sessions of `shared` when given (a table of its own without).
boost::asio::awaitable<Result<std::shared_ptr<Listener>>> ListenXH(
    Context ctx, net::Destination dst, SplitHttpConfig config, std::shared_ptr<i::Listener> inner,
    AddConn add_conn, std::shared_ptr<SharedSessions> shared = nullptr);

}  // namespace quarl::splithttp
