#include "app/dns/server.h"

#include <cctype>

#include "app/dns/fakedns.h"

#include "common/log/log.h"

namespace quarl::dns {

dnsmsg::Message EmptyReply(const dnsmsg::Message& query) {
  dnsmsg::Message reply;
  reply.header.id = query.header.id;
  reply.header.response = true;
  reply.header.opcode = query.header.opcode;
  if (query.header.opcode == dnsmsg::kOpcodeQuery) {
    reply.header.recursion_desired = query.header.recursion_desired;
    reply.header.checking_disabled = query.header.checking_disabled;
  }
  reply.header.recursion_available = true;
  reply.header.rcode = dnsmsg::kRcodeSuccess;
  if (!query.questions.empty()) reply.questions.push_back(query.questions.front());
  return reply;
}

dnsmsg::Message MakeReply(const dnsmsg::Message& query, const dnsmsg::Message& stored) {
  dnsmsg::Message reply = EmptyReply(query);
  reply.answers = stored.answers;
  return reply;
}

bool SameQuestion(const dnsmsg::Question& a, const dnsmsg::Question& b) {
  if (a.type != b.type || a.qclass != b.qclass || a.name.size() != b.name.size()) return false;
  // Names compare without regard to ASCII case alone (RFC 4343), whatever the process's locale.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.name.size(); ++i) {
    if (a.name[i] != b.name[i] && lower(a.name[i]) != lower(b.name[i])) return false;
  }
  return true;
}

std::string ShortReply(const dnsmsg::Message& m) {
  std::string out;
  for (const auto& rr : m.answers) {
    if (!out.empty()) out += "; ";
    out += rr.String();
  }
  return out;
}

void AddClientIP(dnsmsg::Message& query, const net::Address& ip) {
  auto bytes = ip.IP();
  if (!ip.IsIP() || bytes.empty()) return;
  // An IPv4 address held in its mapped IPv6 form is asked for as IPv4.
  net::Address plain = net::IPAddress(bytes);
  auto plain_bytes = plain.IP();
  uint8_t prefix = plain.IsIPv4() ? 24 : 64;
  auto subnet = dnsmsg::ClientSubnet::ForAddress(plain_bytes, prefix);
  if (!subnet) return;
  query.additionals.push_back(dnsmsg::MakeOPT(dnsmsg::EdnsHeader{}, {subnet->ToOption()}));
}

boost::asio::awaitable<Result<dnsmsg::Message>> EmptyDnsResolver::HandleQuery(Context,
                                                                              dnsmsg::Message query,
                                                                              bool) {
  co_return EmptyReply(query);
}

AllDnsServers::List AllDnsServers::Snapshot() const {
  std::lock_guard lock(lock_);
  return dns_servers_;
}

Error AllDnsServers::Start() {
  List list = Snapshot();  // held for the walk
  for (const auto& s : *list) {
    if (Error err = s->Start()) return err;
  }
  return {};
}

Error AllDnsServers::Close() {
  List list = Snapshot();  // held for the walk
  for (const auto& s : *list) {
    if (Error err = s->Close()) return err;
  }
  return {};
}

void AllDnsServers::UpdateDnsServers(std::vector<DnsServerPtr> servers) {
  for (const auto& s : servers) {
    if (Error err = s->Start()) log::Error("failed to start dns server", log::Err(err));
  }
  List next = std::make_shared<const std::vector<DnsServerPtr>>(std::move(servers));
  List old;
  {
    std::lock_guard lock(lock_);
    old = std::exchange(dns_servers_, std::move(next));
  }
  for (const auto& s : *old) {
    if (Error err = s->Close()) log::Warn("failed to close dns server", log::Err(err));
  }
}

std::vector<DnsServerPtr> AllDnsServers::GetDnsServers() const { return *Snapshot(); }

bool AllDnsServers::IsIPInIPPool(const net::Address& ip) {
  List list = Snapshot();  // held for the walk
  for (const auto& s : *list) {
    auto* fake = dynamic_cast<const FakeDns*>(s.get());
    if (fake != nullptr && fake->IsIPInIPPool(ip)) return true;
  }
  return false;
}

std::string AllDnsServers::GetDomainFromFakeDNS(const net::Address& ip) {
  List list = Snapshot();  // held for the walk
  for (const auto& s : *list) {
    auto* fake = dynamic_cast<const FakeDns*>(s.get());
    if (fake == nullptr) continue;
    std::string domain = fake->GetDomainFromFakeDNS(ip);
    if (!domain.empty()) return domain;
  }
  return {};
}

std::shared_ptr<i::IPResolver> IPResolverWrapper::GetIPResolver() const {
  std::lock_guard lock(mu_);
  return resolver_;
}

void IPResolverWrapper::UpdateIPResolver(std::shared_ptr<i::IPResolver> resolver) {
  std::lock_guard lock(mu_);
  resolver_.swap(resolver);
}

namespace {
Error IPResolverNotFound() { return errors::New("ip resolver not found"); }
}  // namespace

boost::asio::awaitable<Result<i::IPList>> IPResolverWrapper::LookupIP(Context ctx,
                                                                      std::string domain) {
  auto r = GetIPResolver();
  if (!r) co_return Err(IPResolverNotFound());
  co_return co_await r->LookupIP(std::move(ctx), std::move(domain));
}

boost::asio::awaitable<Result<i::IPList>> IPResolverWrapper::LookupIPv4(Context ctx,
                                                                        std::string domain) {
  auto r = GetIPResolver();
  if (!r) co_return Err(IPResolverNotFound());
  co_return co_await r->LookupIPv4(std::move(ctx), std::move(domain));
}

boost::asio::awaitable<Result<i::IPList>> IPResolverWrapper::LookupIPv6(Context ctx,
                                                                        std::string domain) {
  auto r = GetIPResolver();
  if (!r) co_return Err(IPResolverNotFound());
  co_return co_await r->LookupIPv6(std::move(ctx), std::move(domain));
}

boost::asio::awaitable<Result<i::IPList>> IPResolverWrapper::LookupIPSpeed(Context ctx,
                                                                           std::string domain) {
  auto r = GetIPResolver();
  if (!r) co_return Err(IPResolverNotFound());
  co_return co_await r->LookupIPSpeed(std::move(ctx), std::move(domain));
}

std::shared_ptr<i::ECHResolver> ECHResolverWrapper::GetECHResolver() const {
  std::lock_guard lock(mu_);
  return resolver_;
}

void ECHResolverWrapper::UpdateECHResolver(std::shared_ptr<i::ECHResolver> resolver) {
  std::lock_guard lock(mu_);
  resolver_.swap(resolver);
}

boost::asio::awaitable<Result<std::vector<uint8_t>>> ECHResolverWrapper::LookupECH(
    Context ctx, std::string domain) {
  auto r = GetECHResolver();
  if (!r) co_return Err(errors::New("ech resolver not found"));
  co_return co_await r->LookupECH(std::move(ctx), std::move(domain));
}

}  // namespace quarl::dns
