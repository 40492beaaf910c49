#include "common/udp/arrival.h"

#include <cstring>

namespace quarl::udp {

namespace {

ArrivalReports Family(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  ArrivalReports r;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return r;
  if (ss.ss_family == AF_INET6) {
    r.v6 = true;
    r.on = IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr);
  } else if (ss.ss_family == AF_INET) {
    r.on = reinterpret_cast<const sockaddr_in&>(ss).sin_addr.s_addr == htonl(INADDR_ANY);
  }
  return r;
}

}  // namespace

ArrivalReports ReportArrivals(int fd) {
  ArrivalReports r = Family(fd);
  if (!r.on) return r;
  int one = 1;
  if (r.v6) {
    r.on = ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof(one)) == 0;
  } else {
    r.on = ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof(one)) == 0;
  }
  return r;
}

ArrivalReports ArrivalsReported(int fd) {
  ArrivalReports r = Family(fd);
  if (!r.on) return r;
  int v = 0;
  socklen_t len = sizeof(v);
  if (r.v6) {
    r.on = ::getsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &v, &len) == 0 && v != 0;
  } else {
    r.on = ::getsockopt(fd, IPPROTO_IP, IP_PKTINFO, &v, &len) == 0 && v != 0;
  }
  return r;
}

std::optional<Arrival> ArrivalOf(const msghdr& m, bool v6) {
  if (m.msg_control == nullptr || m.msg_controllen == 0) return std::nullopt;
  std::optional<Arrival> got;
  for (const cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr*>(&m), const_cast<cmsghdr*>(c))) {
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO &&
        c->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof(info));
      Arrival a;
      std::memcpy(a.addr.data(), &info.ipi6_addr, 16);
      if (IN6_IS_ADDR_LINKLOCAL(&info.ipi6_addr)) a.ifindex = uint32_t(info.ipi6_ifindex);
      got = a;
    } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO &&
               c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof(info));
      Arrival a;
      if (v6) {
        // An IPv4 datagram on a dual-stack socket: sent back from the mapped address.
        a.addr[10] = a.addr[11] = 0xff;
        std::memcpy(a.addr.data() + 12, &info.ipi_addr, 4);
      } else {
        std::memcpy(a.addr.data(), &info.ipi_addr, 4);
      }
      got = a;
    }
  }
  return got;
}

std::optional<boost::asio::ip::address> ArrivalIPOf(const msghdr& m) {
  if (m.msg_control == nullptr || m.msg_controllen == 0) return std::nullopt;
  for (const cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr*>(&m), const_cast<cmsghdr*>(c))) {
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      if (auto a = ArrivalOf(m, true)) return ArrivalAddress(*a, true);
    } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      if (auto a = ArrivalOf(m, false)) return ArrivalAddress(*a, false);
    }
  }
  return std::nullopt;
}

size_t PutArrival(cmsghdr* c, const Arrival& a, bool v6) {
  if (v6) {
    in6_pktinfo info{};
    std::memcpy(&info.ipi6_addr, a.addr.data(), 16);
    info.ipi6_ifindex = a.ifindex;
    c->cmsg_level = IPPROTO_IPV6;
    c->cmsg_type = IPV6_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(info));
    std::memcpy(CMSG_DATA(c), &info, sizeof(info));
    return CMSG_SPACE(sizeof(info));
  }
  in_pktinfo info{};
  std::memcpy(&info.ipi_spec_dst, a.addr.data(), 4);
  c->cmsg_level = IPPROTO_IP;
  c->cmsg_type = IP_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof(info));
  std::memcpy(CMSG_DATA(c), &info, sizeof(info));
  return CMSG_SPACE(sizeof(info));
}

boost::asio::ip::address ArrivalAddress(const Arrival& a, bool v6) {
  if (!v6) {
    boost::asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), a.addr.data(), 4);
    return boost::asio::ip::address_v4(b);
  }
  const boost::asio::ip::address_v6 ip6(a.addr, a.ifindex);
  if (ip6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip6);
  return ip6;
}

std::optional<Arrival> ArrivalFrom(const boost::asio::ip::address& ip, bool v6) {
  Arrival a;
  if (ip.is_unspecified()) return std::nullopt;
  if (ip.is_v4()) {
    const auto b = ip.to_v4().to_bytes();
    if (v6) {
      a.addr[10] = a.addr[11] = 0xff;
      std::memcpy(a.addr.data() + 12, b.data(), 4);
    } else {
      std::memcpy(a.addr.data(), b.data(), 4);
    }
    return a;
  }
  if (!v6) return std::nullopt;
  const auto ip6 = ip.to_v6();
  a.addr = ip6.to_bytes();
  if (ip6.is_link_local()) a.ifindex = ip6.scope_id();
  return a;
}

}  // namespace quarl::udp
