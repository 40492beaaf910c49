#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <array>
#include <utility>

#include "app/create/dns/dns.h"
#include "app/dns/concurrent.h"
#include "common/buf/io.h"
#include "common/context/wait.h"
#include "common/dns/message/message.h"
#include "common/log/log.h"
#include "common/rand/rand.h"
#include "i/dial.h"
#include "i/netmon.h"

namespace quarl::create::dns {

namespace asio = boost::asio;
namespace qdns = quarl::dns;

namespace {

std::string Joined(const std::vector<net::AddressPort>& list) {
  std::string out;
  for (const auto& ap : list) {
    if (!out.empty()) out += ",";
    out += net::UDPDestination(ap.address, ap.port).NetAddr();
  }
  return out;
}

bool IsV4(const net::Address& a) { return a.IsIP() && net::IPAddress(a.IP()).IsIPv4(); }

// Whether the candidate answers the probe: a reply with the probe's identifier and question.
asio::awaitable<Error> Exchange(std::shared_ptr<buf::Conn> conn, Context ctx,
                                dnsmsg::Message query) {
  using namespace asio::experimental::awaitable_operators;
  auto wire = dnsmsg::Pack(query);
  if (!wire) co_return wire.error();
  auto w = co_await conn->Write(std::as_bytes(std::span<const uint8_t>(*wire)));
  if (!w) co_return w.error();
  if (auto d = ctx.Deadline()) conn->SetReadDeadline(*d);
  std::vector<std::byte> b(dnsmsg::kMaxMessageSize);
  for (;;) {
    auto read = conn->Read(b);
    auto done = ctx.Wait();
    auto which = co_await (std::move(read) || std::move(done));
    if (which.index() == 1) {
      Error why = ctx.Err();
      if (!why) why = std::get<1>(which);
      co_return why;
    }
    auto& n = std::get<0>(which);
    if (!n) co_return n.error();
    auto reply =
        dnsmsg::Unpack(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(b.data()), *n));
    // Anything else on the socket is not the answer; keep waiting for it.
    if (!reply || reply->header.id != query.header.id || reply->questions != query.questions) {
      continue;
    }
    co_return Error();
  }
}

asio::awaitable<void> Probe(std::weak_ptr<qdns::DnsServerConcurrent> weak,
                            std::shared_ptr<i::Dialer> dialer, net::AddressPort candidate,
                            dnsmsg::Message query, std::vector<net::AddressPort> configured,
                            clock::Duration timeout) {
  auto [ctx, cancel] = context::WithTimeout(context::Background(), timeout);
  const std::string server = net::UDPDestination(candidate.address, candidate.port).NetAddr();
  auto remove = [&] {
    if (auto s = weak.lock()) s->RemoveDest(candidate, configured);
    log::Info("dns server removed", log::F("server", server));
  };
  auto conn = co_await dialer->Dial(ctx, net::UDPDestination(candidate.address, candidate.port));
  if (!conn) {
    log::Debug("test dns server of default nic failed to dial", log::Err(conn.error()),
               log::F("server", server));
    remove();
    cancel(Error());
    co_return;
  }
  Error err = co_await Exchange(*conn, ctx, std::move(query));
  (*conn)->Close();
  cancel(Error());
  if (err) {
    log::Error("test dns server failed to exchange dns", log::Err(err), log::F("server", server));
    remove();
  }
}

void Update(const std::weak_ptr<qdns::DnsServerConcurrent>& weak_server,
            const std::weak_ptr<i::DefaultInterfaceInfo>& weak_info,
            const std::vector<net::AddressPort>& configured,
            const std::shared_ptr<i::Dialer>& dialer, const std::optional<task::Executor>& ex,
            const DefaultNicOptions& opts) {
  auto server = weak_server.lock();
  auto info = weak_info.lock();
  if (!server || !info) return;
  std::vector<net::AddressPort> candidates;
  for (const auto& a : info->DefaultDns4()) candidates.push_back({a, 53});
  if (info->DefaultInterfaceName6() != info->DefaultInterfaceName4()) {
    for (const auto& a : info->DefaultDns6()) candidates.push_back({a, 53});
  }
  log::Info("default dns servers", log::F("servers", Joined(candidates)));
  if (candidates.empty()) {
    server->SetDests(configured);
    log::Info("use config nameservers for direct", log::F("nameservers", Joined(configured)));
    return;
  }
  std::stable_partition(candidates.begin(), candidates.end(),
                        [](const net::AddressPort& ap) { return IsV4(ap.address); });
  server->SetDests(candidates);
  if (!dialer || !ex) return;
  dnsmsg::Message query;
  query.header.id = static_cast<uint16_t>(rand::Uint32());
  query.header.recursion_desired = true;
  query.questions.push_back({opts.probe_name, dnsmsg::kTypeA, dnsmsg::kClassINET});
  for (const auto& c : candidates) {
    task::Spawn(*ex, Probe(weak_server, dialer, c, query, configured, opts.probe_timeout),
                "dns default nic probe");
  }
}

}  // namespace

void SetDefaultNICNameservers(std::shared_ptr<qdns::DnsServerConcurrent> server,
                              std::shared_ptr<i::DefaultInterfaceInfo> info,
                              std::vector<net::AddressPort> configured,
                              std::shared_ptr<i::Dialer> dialer, std::optional<task::Executor> ex,
                              DefaultNicOptions opts) {
  if (!server || !info) return;
  std::weak_ptr<qdns::DnsServerConcurrent> weak_server = server;
  std::weak_ptr<i::DefaultInterfaceInfo> weak_info = info;
  auto step = [weak_server, weak_info, configured = std::move(configured),
               dialer = std::move(dialer), ex = std::move(ex), opts = std::move(opts)] {
    Update(weak_server, weak_info, configured, dialer, ex, opts);
  };
  step();
  auto observer = std::make_shared<i::OnDefaultInterfaceChangedFunc>(step);
  info->Register(observer);
  // A closed server (also one replaced by a DNS update) is followed no more.
  server->OnClose([weak_info, observer] {
    if (auto i = weak_info.lock()) i->Unregister(observer.get());
  });
}

}  // namespace quarl::create::dns
