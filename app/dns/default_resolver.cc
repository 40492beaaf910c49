/*
 * Keeps one process-wide resolver address behind a mutex and builds resolvers that ask it. The
 * build goes from transport factory to direct outbound, then to dispatcher, DNS client and
 * resolver, and stops with the factory's error if the dialer or the listener cannot be made.
 */
#include "app/dns/default_resolver.h"

#include <mutex>
#include <utility>

#include "app/dispatcher/packet/packet_dispatcher.h"
#include "app/dns/concurrent.h"
#include "app/dns/resolver.h"
#include "proxy/freedom/freedom.h"
#include "transport/dialer_factory.h"

namespace quarl::dns {

namespace {

std::mutex setting_mu;
// Hands out a reference to the shared value, so the caller must hold `setting_mu` for as long as
// it uses it; the two accessors below copy or assign under that lock.
net::AddressPort& Setting() {
  static net::AddressPort server{net::Address::IPv4({1, 1, 1, 1}), 53};
  return server;
}

}  // namespace

net::AddressPort DefaultPublicResolver() {
  std::lock_guard l(setting_mu);
  return Setting();
}

void SetDefaultPublicResolver(net::AddressPort server) {
  std::lock_guard l(setting_mu);
  Setting() = std::move(server);
}

Result<std::shared_ptr<i::DnsResolver>> DefaultCfResolver(task::Executor ex) {
  transport::DialerFactoryImp factory({});
  auto config = std::make_shared<transport::Config>();
  auto dialer = factory.GetDialer(config);
  if (!dialer) return Err(dialer.error());
  auto listener = factory.GetPacketListener(config);
  if (!listener) return Err(listener.error());
  auto direct = std::make_shared<freedom::FreedomHandler>("freedom", *dialer, *listener, nullptr);
  auto pd = dispatcher::NewPacketDispatcher(ex, context::Background(), direct);

  DnsServerConcurrent::Options o;
  o.name = "default_cf_resolver";
  // The address is read once, here: a later SetDefaultPublicResolver reaches resolvers built after
  // it and leaves this one as it is.
  o.dests = {DefaultPublicResolver()};
  o.handler = direct;
  o.dispatcher = std::make_shared<DispatcherAdapter<dispatcher::PacketDispatcher>>(std::move(pd));
  // Nothing starts this client: its cache has no cleaner, expired entries go when looked up.
  o.cache = std::make_shared<RRCache>(0, std::chrono::seconds(30));
  auto server = DnsServerConcurrent::New(ex, std::move(o));
  return std::shared_ptr<i::DnsResolver>(std::make_shared<DnsServerToResolver>(
      std::vector<DnsServerPtr>{std::move(server)}, std::chrono::seconds(4)));
}

}  // namespace quarl::dns
