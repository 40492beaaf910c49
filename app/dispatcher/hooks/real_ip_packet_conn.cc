#include "app/dispatcher/hooks/real_ip_packet_conn.h"

#include <string>
#include <utility>

#include "common/log/log_context.h"

namespace quarl::hooks {

const Error& ErrFakeIpDomainNotFound() {
  static const Error e = errors::New("failed to find domain for a fake ip");
  return e;
}

const Error& ErrDomainIpNotFound() {
  static const Error e = errors::New("failed to find ip for a domain");
  return e;
}

RealIpPacketConn::RealIpPacketConn(std::shared_ptr<udp::PacketReaderWriter> rw,
                                   std::shared_ptr<i::FakeDnsPool> fake_dns,
                                   std::shared_ptr<i::IPResolver> dns, Context ctx,
                                   net::AddressFamily family)
    : rw_(std::move(rw)),
      m_(kMaxEntries),
      real_ip_to_fake_ip_(kMaxEntries),
      domain_to_real_ip_(kMaxEntries),
      fake_dns_(std::move(fake_dns)),
      dns_(std::move(dns)),
      ctx_(std::move(ctx)),
      address_family_(family) {}

boost::asio::awaitable<Result<i::IPList>> RealIpPacketConn::Lookup(std::string domain) {
  if (!dns_) co_return i::IPList();
  if (address_family_ == net::AddressFamily::IPv6) {
    co_return co_await dns_->LookupIPv6(ctx_, std::move(domain));
  }
  co_return co_await dns_->LookupIPv4(ctx_, std::move(domain));
}

boost::asio::awaitable<Result<udp::Packet>> RealIpPacketConn::ReadPacket() {
  Result<udp::Packet> r = co_await rw_->ReadPacket();
  if (!r) co_return r;
  net::Address& target = r->target.address;
  if (!target.IsIP()) co_return r;

  if (std::optional<net::Address> known = m_.Get(target)) {
    target = std::move(*known);
    co_return r;
  }
  if (!fake_dns_ || !fake_dns_->IsIPInIPPool(target)) {
    m_.Put(target, target);
    co_return r;
  }

  std::string domain = fake_dns_->GetDomainFromFakeDNS(target);
  if (domain.empty()) co_return Err(ErrFakeIpDomainNotFound());
  Result<i::IPList> ips = co_await Lookup(std::move(domain));
  if (!ips) co_return Err(ips.error());
  if (ips->empty()) co_return Err(ErrDomainIpNotFound());

  const net::Address fake = target;
  const net::Address& real = ips->front();
  const log::Logger logger = log::FromContext(ctx_);
  logger.Debug("rewrite destination", log::F("original target", fake), log::F("new target", real));
  target = real;
  const size_t len = m_.Put(fake, real);
  real_ip_to_fake_ip_.Put(real, fake);
  if (len > kMaxEntries) {
    logger.Warn("rewrite destination cache grew beyond threshold", log::F("len", len));
  }
  co_return r;
}

boost::asio::awaitable<Error> RealIpPacketConn::WritePacket(udp::Packet p) {
  net::Address& source = p.source.address;
  if (std::optional<net::Address> fake = real_ip_to_fake_ip_.Get(source)) {
    source = std::move(*fake);
  } else if (source.IsDomain()) {
    if (std::optional<net::Address> ip = domain_to_real_ip_.Get(source)) {
      source = std::move(*ip);
    } else {
      std::string domain(source.Domain());
      Result<i::IPList> ips = co_await Lookup(domain);
      if (!ips || ips->empty()) {
        p.payload.Release();
        log::FromContext(ctx_).Warn("failed to lookup ip for a domain",
                                    log::Err(ips ? Error() : ips.error()),
                                    log::F("domain", domain));
        co_return Error();
      }
      domain_to_real_ip_.Put(source, ips->front());
      source = ips->front();
    }
  }
  co_return co_await rw_->WritePacket(std::move(p));
}

}  // namespace quarl::hooks
