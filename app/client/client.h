#pragma once

// One core instance: the objects a build made, started and closed in a fixed order.

#include "app/geo/geo.h"
#include "app/logger/logger.h"
#include "app/policy/policy.h"
#include "common/errors/errors.h"
#include "common/lifecycle.h"

#include <chrono>
#include <memory>
#include <vector>

namespace quarl::i {
class DefaultInterfaceInfo;
class IPResolver;
class ECHResolver;
}  // namespace quarl::i
namespace quarl::transport {
class DialerFactory;
}  // namespace quarl::transport
namespace quarl::userlogger {
class UserLogger;
}  // namespace quarl::userlogger
namespace quarl::stats {
class OutStats;
}  // namespace quarl::stats
namespace quarl::outbound {
class Manager;
}  // namespace quarl::outbound
namespace quarl::handlerfactory {
class HandlerFactory;
}  // namespace quarl::handlerfactory
namespace quarl::dbfilter {
class HandlerStore;
}  // namespace quarl::dbfilter
namespace quarl::dispatcher {
class Dispatcher;
}  // namespace quarl::dispatcher
namespace quarl::selector {
class Selectors;
}  // namespace quarl::selector
namespace quarl::router {
class RouterWrapper;
}  // namespace quarl::router
namespace quarl::fallbackmon {
class FallbackMon;
}  // namespace quarl::fallbackmon
namespace quarl::inbound {
class InboundManager;
}  // namespace quarl::inbound
namespace quarl::conntrack {
class Tracker;
}  // namespace quarl::conntrack

namespace quarl::subscription {
class SubscriptionManager;
}  // namespace quarl::subscription
namespace quarl::dns {
class IPResolverWrapper;
class ECHResolverWrapper;
class StaticDnsServer;
class IPToDomain;
class HijackDns;
class AllDnsServers;
}  // namespace quarl::dns
namespace quarl::tester {
class Tester;
}  // namespace quarl::tester
namespace quarl::system {
class TunSystemInbound;
}  // namespace quarl::system
namespace quarl::grpcserver {
class GrpcServer;
}  // namespace quarl::grpcserver
namespace quarl::grpcservice {
class GrpcService;
}  // namespace quarl::grpcservice

namespace quarl::quarlsqlite {
class HandlerStore;
}  // namespace quarl::quarlsqlite

namespace quarl::client {

// The handler store (client/db.h).
using Db = quarlsqlite::HandlerStore;

class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts `components` (its members in order), then each inbound in order. On the first failure
  // closes what had started, in the same forward order, and returns the start error joined with
  // any close errors.
  Error Start();
  // Closes the inbounds first, then ends the instance's sessions (every connection they accepted
  // or dialled is closed, and their tasks are given `kSessionsEndBound` to end), then
  // `components` (its members in order), then the logger (whose outcome is ignored); returns
  // every close error joined. Close errors do not stop the rest. Not from a core thread: it waits
  // for the closes it posts there.
  Error Close();

  // How long Close waits for the sessions it ended to finish their tasks. They end at once in
  // practice (their sockets are closed, their contexts cancelled); the bound only keeps a stuck
  // one from holding up the close.
  static constexpr std::chrono::milliseconds kSessionsEndBound{500};

  // The sessions and connections of the instance; the inbounds' sessions derive their contexts
  // from its base context.
  std::shared_ptr<conntrack::Tracker> sessions;

  // Every component of the instance, in creation order.
  std::shared_ptr<common::Components> components;
  // Objects started after `components` and closed before them.
  std::vector<common::Member> inbounds;
  std::shared_ptr<logger::Logger> logger;
  // The process-wide policy as this instance's configuration left it.
  std::shared_ptr<policy::Policy> policy;
  // The named domain, IP and application sets.
  std::shared_ptr<geo::Geo> geo;

  // The main objects of the instance, for whoever drives it while it runs (absent when the
  // configuration made none). Each is also a member of `components` or `inbounds`.
  std::shared_ptr<i::DefaultInterfaceInfo> net_mon;
  std::shared_ptr<stats::OutStats> out_stats;
  std::shared_ptr<i::IPResolver> ip_resolver;
  std::shared_ptr<i::IPResolver> ip_resolver_for_request_address;
  std::shared_ptr<i::ECHResolver> ech_resolver;
  std::shared_ptr<userlogger::UserLogger> user_logger;
  std::shared_ptr<transport::DialerFactory> dialer_factory;
  std::shared_ptr<inbound::InboundManager> inbound_manager;
  std::shared_ptr<outbound::Manager> outbound_manager;
  std::shared_ptr<handlerfactory::HandlerFactory> handler_factory;
  std::shared_ptr<dbfilter::HandlerStore> handler_store;
  std::shared_ptr<selector::Selectors> selectors;
  std::shared_ptr<dispatcher::Dispatcher> dispatcher;
  std::shared_ptr<router::RouterWrapper> router;
  std::shared_ptr<fallbackmon::FallbackMon> fallback_mon;
  // The handler store (the shared database file or the database service).
  std::shared_ptr<Db> db;
  // Periodic subscription updates, when the store is the file and subscriptions are configured.
  std::shared_ptr<subscription::SubscriptionManager> subscription;
  std::shared_ptr<tester::Tester> tester;
  // The DNS objects that the control service rebuilds while the instance runs: the holders behind
  // the three resolvers above, the static records, the IP-to-domain map, the hijacker and the set
  // of servers.
  std::shared_ptr<dns::IPResolverWrapper> ip_resolver_holder;
  std::shared_ptr<dns::IPResolverWrapper> request_address_resolver_holder;
  std::shared_ptr<dns::ECHResolverWrapper> ech_resolver_holder;
  std::shared_ptr<const dns::StaticDnsServer> static_dns_server;
  std::shared_ptr<dns::IPToDomain> ip_to_domain;
  std::shared_ptr<dns::HijackDns> hijack_dns;
  std::shared_ptr<dns::AllDnsServers> all_dns_servers;
  // The TUN inbounds of the system stack (also members of `inbounds`).
  std::vector<std::shared_ptr<system::TunSystemInbound>> tun_system_inbounds;
  // The control server and its service, when configured.
  std::shared_ptr<grpcserver::GrpcServer> grpc_server;
  std::shared_ptr<grpcservice::GrpcService> grpc_service;
};

}  // namespace quarl::client
