#include "app/inbound/reject/reject.h"

#include "app/userlogger/userlogger.h"
#include "common/gtcpip/gtcpip.h"
#include "common/log/log.h"
#include "common/session/session.h"
#include "tun/replies.h"

namespace quarl::reject {

namespace asio = boost::asio;

asio::awaitable<buf::Buffer> Rejector::Reject(std::span<const uint8_t> packet) {
  if (packet.size() < gtcpip::kIPv6HeaderLength || (packet[0] >> 4) != 6 || !router_) {
    co_return buf::Buffer();
  }
  const uint8_t next = packet[6];
  const bool tcp = next == gtcpip::kProtocolTCP;
  if (!tcp && next != gtcpip::kProtocolUDP) co_return buf::Buffer();
  const size_t need = tcp ? gtcpip::kTCPMinHeaderLength : gtcpip::kUDPHeaderLength;
  if (packet.size() < gtcpip::kIPv6HeaderLength + need) co_return buf::Buffer();
  std::span<const uint8_t> seg = packet.subspan(gtcpip::kIPv6HeaderLength);
  if (tcp && !(seg[13] & gtcpip::kTCPFlagSyn)) co_return buf::Buffer();

  std::array<uint8_t, 16> s, d;
  std::copy(packet.begin() + 8, packet.begin() + 24, s.begin());
  std::copy(packet.begin() + 24, packet.begin() + 40, d.begin());
  const net::Address src = net::Address::IPv6(s);
  const net::Address dst = net::Address::IPv6(d);
  if (fake_dns_ && fake_dns_->IsIPInIPPool(dst)) co_return buf::Buffer();
  if (nat_ip6_ && nat_ip6_ == dst) co_return buf::Buffer();

  const net::Network network = tcp ? net::Network::TCP : net::Network::UDP;
  session::Info info;
  info.source = net::Destination{src, gtcpip::Load16(&seg[0]), network};
  info.target = net::Destination{dst, gtcpip::Load16(&seg[2]), network};
  info.inbound_tag = inbound_tag_;
  auto h = co_await router_->PickHandler(context::Background(), info);
  if (!h || !*h) co_return buf::Buffer();
  auto* six = dynamic_cast<i::HandlerWith6Info*>(h->get());
  if (!six || six->Support6()) co_return buf::Buffer();

  log::Debug(tcp ? "reject tcp because handler not support ipv6"
                 : "reject udp because handler not support ipv6",
             log::F("handler", (*h)->Tag()), log::F("dst", info.target.NetAddr()));
  if (user_logger_) {
    co_await user_logger_->LogReject(info, "handler not support ipv6: " + (*h)->Tag());
  }
  if (tcp) co_return tun::GenerateRstForTcpSynIPv60(packet, seg);
  co_return tun::CreateICMPv6Unreachable(packet);
}

}  // namespace quarl::reject
