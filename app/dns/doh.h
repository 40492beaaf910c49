#pragma once

// The DNS-over-HTTPS server kind (RFC 8484, POST): queries go to the server's URL over HTTPS
// connections dialled through a flow handler (the core's dispatcher), so they are routed like any
// other traffic under the server's name as inbound tag. Answers are cached by their question.
//
// A reply body is hostile input: it is bounded (see doh_client.h), a status other than 2xx is an
// error and its body is never decoded, and a reply whose question is not the query's is refused,
// so it can poison neither the cache nor the IP-to-domain map.
//
// Ownership: the server owns its HTTP client and its connections; `Close` ends them.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "app/dns/cache.h"
#include "app/dns/doh_client.h"
#include "app/dns/server.h"
#include "common/net/address.h"
#include "common/task/periodic.h"
#include "common/task/task.h"

namespace quarl::i {
class FlowHandler;
}  // namespace quarl::i

namespace quarl::dns {

class IPToDomain;

struct DoHNameServerOption {
  // When set, every query sent carries the client-subnet option for it.
  net::Address client_ip;
  // Connections are dialled through it.
  std::shared_ptr<i::FlowHandler> handler;
  std::string name;
  // Used unchanged for every request.
  std::string url;
  std::shared_ptr<IPToDomain> ip_to_domain;  // may be null
  // Null: the platform's roots, the URL's host as the name verified.
  std::shared_ptr<const tls::Config> tls;
  // Null: one of its own (the answers' TTLs as lifetimes, cleaned every 30 s).
  std::shared_ptr<RRCache> cache;
  std::shared_ptr<MsgRewriter> rewriter;  // may be null
  // Runs the cache's cleaner and the closing of idle connections; without it they are left to
  // the look-ups and requests.
  std::optional<task::Executor> executor;
  DohClientLimits limits;
};

// Decodes a reply body to `query`: "failed to unpack DOH response: <cause>" when it is no DNS
// message, "DOH response answers another question" when its first question is not the query's
// (names compared without regard to ASCII case).
Result<dnsmsg::Message> DecodeDohReply(const dnsmsg::Message& query, std::span<const uint8_t> body);

class DoHNameServer final : public DnsServer {
 public:
  // Closing idle connections runs this often.
  static constexpr auto kIdleSweep = std::chrono::seconds(5);

  explicit DoHNameServer(DoHNameServerOption option);
  ~DoHNameServer() override;

  std::string Name() const override { return name_; }
  // Starts the cache's cleaner and the sweep of idle connections.
  Error Start() override;
  // Stops them and ends every connection.
  Error Close() override;
  // `tcp` changes nothing: every query goes over HTTPS.
  boost::asio::awaitable<Result<dnsmsg::Message>> HandleQuery(Context ctx, dnsmsg::Message query,
                                                              bool tcp) override;

  const std::shared_ptr<RRCache>& Cache() const { return cache_; }
  DohHttpClient& HttpClient() { return *http_client_; }

 private:
  // The POST exchange: the reply body of a 2xx answer.
  boost::asio::awaitable<Result<std::vector<uint8_t>>> Exchange(Context ctx,
                                                                std::span<const std::byte> body);

  std::shared_ptr<RRCache> cache_;
  std::shared_ptr<DohHttpClient> http_client_;
  const std::string doh_url_;
  const std::string name_;
  const net::Address client_ip_;
  const std::shared_ptr<MsgRewriter> rewriter_;
  const std::shared_ptr<IPToDomain> ip_to_domain_;
  // The resolver recorded in the IP-to-domain map: the URL as an IP address when it is one, else
  // the URL as a domain.
  const net::Address resolver_;
  std::optional<task::Periodic> sweep_;
};

std::shared_ptr<DoHNameServer> NewDoHNameServer(DoHNameServerOption option);

}  // namespace quarl::dns
