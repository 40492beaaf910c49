#include "proxy/portforward/door.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/udp.hpp>

#include <cctype>
#include <string>

#include <fmt/format.h>

#include "common/buf/reader.h"
#include "common/buf/rw.h"
#include "common/buf/writer.h"
#include "common/log/log.h"
#include "common/log/log_context.h"
#include "common/net/endpoint.h"
#include "common/session/session.h"

namespace quarl::portforward {

namespace asio = boost::asio;

namespace {

asio::ip::address Unmapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

// Whether `a` is an address of this host: loopback, unspecified, or one a socket can bind to.
bool IsOwnAddress(const asio::ip::address& a) {
  if (a.is_loopback() || a.is_unspecified()) return true;
  const asio::ip::udp::endpoint ep(a, 0);
  const int fd = ::socket(ep.data()->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool own = ::bind(fd, ep.data(), static_cast<socklen_t>(ep.size())) == 0;
  ::close(fd);
  return own;
}

}  // namespace

bool AimsAtListener(const net::Destination& target, const net::Destination& listener) {
  if (!listener.address || target.port != listener.port) return false;
  asio::ip::address t;
  if (target.address.IsDomain()) {
    std::string name(target.address.Domain());
    if (!name.empty() && name.back() == '.') name.pop_back();
    for (auto& ch : name) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    if (name != "localhost") return false;
    t = asio::ip::address_v4::loopback();
  } else {
    auto ip = net::ToAsioAddress(target.address);
    if (!ip) return false;
    t = Unmapped(*ip);
  }
  auto own = net::ToAsioAddress(listener.address);
  if (!own) return false;
  const asio::ip::address l = Unmapped(*own);
  if (t == l) return true;
  // A listener on every address also takes what is sent to any address of this host.
  return l.is_unspecified() && IsOwnAddress(t);
}

asio::awaitable<Error> Door::Process(Context ctx, proxy::ConnPtr conn) {
  log::FromContext(ctx).Debug("dokodemo process");
  net::Network network = net::Network::Unknown;
  switch (conn->LocalAddr().network) {
    case net::Network::TCP:
    case net::Network::UDP:
    case net::Network::UNIX:
      network = conn->LocalAddr().network;
      break;
    default:
      break;
  }
  if (!settings_.Address || network == net::Network::Unknown) {
    co_return errors::New("unable to get destination");
  }

  // Forwarding to the inbound's own listener would accept the flow again and forward it again,
  // one more connection each round, until the process runs out of descriptors.
  const net::Destination dest{settings_.Address, settings_.Port, network};
  const net::Destination gateway = session::GatewayFromContext(ctx);
  if (AimsAtListener(dest, conn->LocalAddr()) || AimsAtListener(dest, gateway)) {
    co_return errors::New(
        fmt::format("unable to forward to {}: it is the inbound's own address", dest.NetAddr()));
  }

  // A datagram session reads one datagram per buffer and sends each buffer as one datagram: a
  // datagram connection that writes buffers itself does so without a copy of each answer.
  std::shared_ptr<buf::Reader> reader = buf::NewReader(conn);
  std::shared_ptr<buf::Writer> writer;
  if (network == net::Network::TCP) {
    writer = buf::NewConnWriter(conn);
  } else if (network == net::Network::UDP) {
    writer = buf::NewWriter(conn);
  } else {
    writer = std::make_shared<buf::SequentialWriter>(conn);
  }
  auto rw = std::make_shared<buf::RWD>(std::move(reader), std::move(writer), conn);
  if (Error err = co_await settings_.Handler->HandleFlow(std::move(ctx), dest, std::move(rw))) {
    co_return errors::Wrap("failed to dispatch reader writer, {}", err);
  }
  co_return Error();
}

}  // namespace quarl::portforward
