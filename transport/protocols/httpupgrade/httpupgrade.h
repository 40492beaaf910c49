#pragma once

// The HTTP Upgrade transport: each stream opens with one HTTP/1.1 GET asking to switch to
// "websocket"; after the "101 Switching Protocols" answer the connection carries the stream's
// bytes as they are. With early data configured the dial waits for the first write, whose first
// bytes travel base64-encoded (URL-safe alphabet, padded) in a request header, the rest right
// after the head.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>

#include "common/context/context.h"
#include "i/dial.h"
#include "kivo/transport/protocols/httpupgrade/httpupgrade.pb.h"
#include "transport/security/engine.h"

namespace quarl::httpupgrade {

using HttpUpgradeConfig = kivo::transport::protocols::httpupgrade::HttpUpgradeConfig;
using AddConn = std::function<void(std::shared_ptr<buf::Conn>)>;

// The most bytes of a request or response head read before the connection is refused, and the
// time a client has to send its request head.
inline constexpr size_t kMaxHeadBytes = 1 << 20;
inline constexpr clock::Duration kHeadTimeout = std::chrono::seconds(4);

class Dialer final : public i::Dialer {
 public:
  Dialer(HttpUpgradeConfig config, std::shared_ptr<security::Engine> engine,
         std::shared_ptr<i::Dialer> socket)
      : config_(std::move(config)), engine_(std::move(engine)), socket_(std::move(socket)) {}

  boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Dial(Context ctx,
                                                                  net::Destination dst) override;

 private:
  const HttpUpgradeConfig config_;
  const std::shared_ptr<security::Engine> engine_;
  const std::shared_ptr<i::Dialer> socket_;
};

// One dial with `early` as early data (possibly empty); the connection it gives delivers the bytes
// that came after the response head first.
boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>> DialOnce(
    Context ctx, net::Destination dst, HttpUpgradeConfig config,
    std::shared_ptr<security::Engine> engine, std::shared_ptr<i::Dialer> socket,
    std::span<const std::byte> early);

// The server side: accepts from the inner listener, each connection on a task of its own.
class Server final : public std::enable_shared_from_this<Server> {
 public:
  Server(HttpUpgradeConfig config, AddConn add_conn)
      : config_(std::move(config)), add_conn_(std::move(add_conn)) {}

  // Reads the upgrade request of `c` (at most kHeadTimeout), answers 101 and gives the stream;
  // closes `c` on every failure.
  static boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Handle(
      HttpUpgradeConfig config, std::shared_ptr<buf::Conn> c);

  Error Close();
  net::Destination Addr() const;

 private:
  friend boost::asio::awaitable<Result<std::shared_ptr<Server>>> Listen(
      Context, net::Destination, HttpUpgradeConfig, std::shared_ptr<i::Listener>, AddConn);

  boost::asio::awaitable<void> KeepAccepting();

  const HttpUpgradeConfig config_;
  const AddConn add_conn_;
  std::shared_ptr<i::NetListener> inner_;
};

// Opens the inner listener on `dst` (its error is returned as it is) and starts accepting.
boost::asio::awaitable<Result<std::shared_ptr<Server>>> Listen(Context ctx, net::Destination dst,
                                                               HttpUpgradeConfig config,
                                                               std::shared_ptr<i::Listener> inner,
                                                               AddConn add_conn);

}  // namespace quarl::httpupgrade
