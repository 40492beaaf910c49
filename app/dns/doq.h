#pragma once

// The DNS-over-QUIC server kind (RFC 9250): one long-lived QUIC connection to the server, one
// bidirectional stream per query (a 2-byte length, the message, the end of our side; the same
// back). The connection's datagrams leave through a packet handler (the core's dispatcher), so
// they are routed like other traffic under the server's name as inbound tag.
//
// The query goes out with message id 0 (RFC 9250 section 4.2.1) and the asker's id is put back
// into the reply. Replies are cached as the classic client caches them (successful, whole ones).
// A reply is hostile input: its length is bounded by one pooled buffer, and a longer one fails the
// query while the connection stays usable. `Close` ends the connection with DOQ_NO_ERROR.
//
// Threads: the connection lives on the loop that opened it; queries from other loops run their
// exchange there.
//
// Ownership: the server owns its connection; queries hold the server while they run.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "app/dns/cache.h"
#include "app/dns/server.h"
#include "common/net/address.h"
#include "common/task/task.h"
#include "transport/quic/endpoint/driver.h"

namespace quarl::i {
class PacketHandler;
class IPResolver;
}  // namespace quarl::i

namespace quarl::tls13 {
struct ClientConfig;
}  // namespace quarl::tls13

namespace quarl::dns {

class IPToDomain;

// DOQ_NO_ERROR, the code a connection is closed with when nothing went wrong.
inline constexpr uint64_t kDoqNoError = 0;
// The longest reply taken: what one pooled buffer holds behind its headroom.
inline constexpr size_t kMaxDoqReply = 8192 - 60;

struct QUICNameServerOption {
  std::string name;
  // An IP address or a domain, with its port.
  net::Destination destination;
  // When set, every query sent carries the client-subnet option for it.
  net::Address client_ip;
  // Carries the connection's datagrams (the dispatcher).
  std::shared_ptr<i::PacketHandler> packet_handler;
  std::shared_ptr<IPToDomain> ip_to_domain;  // may be null
  // Resolves a destination given as a domain.
  std::shared_ptr<i::IPResolver> ip_resolver;
  // Null: one of its own (the answers' TTLs as lifetimes, cleaned every 30 s).
  std::shared_ptr<RRCache> cache;
  std::shared_ptr<MsgRewriter> rewriter;  // may be null
  std::optional<task::Executor> executor;
  // Null: the platform's roots, the destination's address as the name verified (sent as SNI
  // only when it is a domain), ALPN "doq".
  std::shared_ptr<const tls13::ClientConfig> tls;
  // Dials the QUIC connection with these settings; unset: over `packet_handler`.
  using DialFunc =
      std::function<boost::asio::awaitable<Result<std::shared_ptr<quic::endpoint::Client>>>(
          std::shared_ptr<const tls13::ClientConfig>, quic::conn::Options)>;
  DialFunc dial;
};

// Reads one reply off a stream: "failed to read response length: <cause>", "failed to read
// response: <cause>" (for one longer than kMaxDoqReply the cause is "out of bound: <end>"),
// "failed to unpack dns quic response: <cause>". `read` fills its span or fails.
using ExactReader = std::function<boost::asio::awaitable<Error>(std::span<uint8_t> out)>;
boost::asio::awaitable<Result<dnsmsg::Message>> ReadDoqReply(const ExactReader& read);
// The same over bytes already in hand (a reply and whatever followed it).
Result<dnsmsg::Message> ParseDoqReply(std::span<const uint8_t> bytes);

class QUICNameServer final : public DnsServer, public std::enable_shared_from_this<QUICNameServer> {
 public:
  explicit QUICNameServer(QUICNameServerOption option);
  ~QUICNameServer() override;

  std::string Name() const override { return option_.name; }
  // Starts the cache's cleaner.
  Error Start() override;
  // Stops it, and closes the connection with DOQ_NO_ERROR.
  Error Close() override;
  // `tcp` changes nothing.
  boost::asio::awaitable<Result<dnsmsg::Message>> HandleQuery(Context ctx, dnsmsg::Message query,
                                                              bool tcp) override;

  const std::shared_ptr<RRCache>& Cache() const { return cache_; }
  // Connections opened so far (tests).
  size_t ConnectionsOpened() const { return opened_; }

 private:
  boost::asio::awaitable<Result<std::shared_ptr<quic::endpoint::Client>>> Connection();
  boost::asio::awaitable<Result<std::shared_ptr<quic::endpoint::Client>>> Open();
  boost::asio::awaitable<Result<dnsmsg::Message>> Exchange(std::span<const uint8_t> wire);

  QUICNameServerOption option_;
  std::shared_ptr<RRCache> cache_;
  net::Address resolver_;
  std::shared_ptr<quic::endpoint::Client> client_;
  std::optional<task::Executor> conn_ex_;
  size_t opened_ = 0;
};

std::shared_ptr<QUICNameServer> NewQUICNameServer(QUICNameServerOption option);

}  // namespace quarl::dns
