#include "hysteria/extras/realm/port_map.h"

#include <arpa/inet.h>
#include <sys/select.h>

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <natpmp.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "hysteria/extras/realm/errors.h"

namespace quarl::realm {
namespace {

namespace ip = boost::asio::ip;

// One NAT-PMP exchange: the library retries on its own schedule; we stop at the deadline.
class NatPmpGateway final : public Gateway {
 public:
  static Result<std::unique_ptr<NatPmpGateway>> Open(clock::Duration timeout,
                                                     std::optional<ip::address_v4> at) {
    auto g = std::unique_ptr<NatPmpGateway>(new NatPmpGateway(timeout));
    int r = at ? initnatpmp(&g->n_, 1, htonl(at->to_uint())) : initnatpmp(&g->n_, 0, 0);
    if (r < 0) return Err(errors::New(fmt::format("NAT-PMP: no gateway ({})", r)));
    g->open_ = true;
    // Discovery is an answer to the public-address request.
    natpmpresp_t resp;
    if (Error e = g->Exchange(sendpublicaddressrequest(&g->n_), resp)) return Err(e);
    return g;
  }
  ~NatPmpGateway() override {
    if (open_) closenatpmp(&n_);
  }

  Result<uint16_t> AddMapping(uint16_t internal_port, uint32_t lifetime) override {
    natpmpresp_t resp;
    int sent =
        sendnewportmappingrequest(&n_, NATPMP_PROTOCOL_UDP, internal_port, internal_port, lifetime);
    if (Error e = Exchange(sent, resp)) return Err(e);
    return resp.pnu.newportmapping.mappedpublicport;
  }
  Result<ip::address> ExternalIP() override {
    natpmpresp_t resp;
    if (Error e = Exchange(sendpublicaddressrequest(&n_), resp)) return Err(e);
    return ip::address(ip::address_v4(ntohl(resp.pnu.publicaddress.addr.s_addr)));
  }
  Error DeleteMapping(uint16_t internal_port) override {
    natpmpresp_t resp;
    return Exchange(sendnewportmappingrequest(&n_, NATPMP_PROTOCOL_UDP, internal_port, 0, 0), resp);
  }
  std::string Kind() const override { return "natpmp"; }

 private:
  explicit NatPmpGateway(clock::Duration timeout) : timeout_(timeout) {}

  Error Exchange(int sent, natpmpresp_t& resp) {
    if (sent < 0) return errors::New(fmt::format("NAT-PMP: send failed ({})", sent));
    const auto end = std::chrono::steady_clock::now() + timeout_;
    for (;;) {
      fd_set fds;
      FD_ZERO(&fds);
      FD_SET(n_.s, &fds);
      timeval tv{};
      getnatpmprequesttimeout(&n_, &tv);
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return errors::New("NAT-PMP: no answer from the gateway");
      int64_t want = int64_t(tv.tv_sec) * 1000000 + tv.tv_usec;
      if (want > left.count() || want <= 0) {
        tv.tv_sec = left.count() / 1000000;
        tv.tv_usec = left.count() % 1000000;
      }
      select(n_.s + 1, &fds, nullptr, nullptr, &tv);
      int r = readnatpmpresponseorretry(&n_, &resp);
      if (r == NATPMP_TRYAGAIN) continue;
      // The library turns the gateway's result codes 1 to 5 into -49 less the code.
      if (r <= NATPMP_ERR_NOTAUTHORIZED + 1 && r >= NATPMP_ERR_NOTAUTHORIZED - 3) {
        return errors::New(fmt::format("NAT-PMP: gateway refused (result {})", -49 - r));
      }
      if (r < 0) return errors::New(fmt::format("NAT-PMP: gateway error ({})", r));
      if (resp.resultcode != 0) {
        return errors::New(fmt::format("NAT-PMP: gateway refused (result {})", resp.resultcode));
      }
      return {};
    }
  }

  clock::Duration timeout_;
  natpmp_t n_{};
  bool open_ = false;
};

class UpnpGateway final : public Gateway {
 public:
  static Result<std::unique_ptr<UpnpGateway>> Open(clock::Duration timeout) {
    int err = 0;
    int delay = int(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
    UPNPDev* devs = upnpDiscover(std::max(delay, 100), nullptr, nullptr, 0, 0, 2, &err);
    if (!devs) return Err(errors::New(fmt::format("UPnP: no device found ({})", err)));
    auto g = std::unique_ptr<UpnpGateway>(new UpnpGateway());
    char lan[64] = {0};
    int found = UPNP_GetValidIGD(devs, &g->urls_, &g->data_, lan, sizeof lan);
    freeUPNPDevlist(devs);
    if (found == 0) return Err(errors::New("UPnP: no internet gateway device"));
    g->have_urls_ = true;
    if (found != 1) return Err(errors::New("UPnP: the gateway is not connected"));
    g->lan_ = lan;
    return g;
  }
  ~UpnpGateway() override {
    if (have_urls_) FreeUPNPUrls(&urls_);
  }
  Result<uint16_t> AddMapping(uint16_t internal_port, uint32_t lifetime) override {
    std::string port = std::to_string(internal_port), life = std::to_string(lifetime);
    int r =
        UPNP_AddPortMapping(urls_.controlURL, data_.first.servicetype, port.c_str(), port.c_str(),
                            lan_.c_str(), kPortMappingDescription, "UDP", nullptr, life.c_str());
    if (r != 0) return Err(errors::New(fmt::format("UPnP: AddPortMapping failed ({})", r)));
    return internal_port;
  }
  Result<ip::address> ExternalIP() override {
    char ext[64] = {0};
    int r = UPNP_GetExternalIPAddress(urls_.controlURL, data_.first.servicetype, ext);
    if (r != 0) return Err(errors::New(fmt::format("UPnP: GetExternalIPAddress failed ({})", r)));
    boost::system::error_code ec;
    auto a = ip::make_address(ext, ec);
    if (ec) return Err(errors::New("UPnP: the gateway gave no IP address"));
    return a;
  }
  Error DeleteMapping(uint16_t internal_port) override {
    std::string port = std::to_string(internal_port);
    int r = UPNP_DeletePortMapping(urls_.controlURL, data_.first.servicetype, port.c_str(), "UDP",
                                   nullptr);
    if (r != 0) return errors::New(fmt::format("UPnP: DeletePortMapping failed ({})", r));
    return {};
  }
  std::string Kind() const override { return "upnp"; }

 private:
  UpnpGateway() = default;
  UPNPUrls urls_{};
  IGDdatas data_{};
  bool have_urls_ = false;
  std::string lan_;
};

}  // namespace

Result<std::unique_ptr<Gateway>> DiscoverGateway(clock::Duration timeout,
                                                 std::optional<ip::address_v4> natpmp_gateway) {
  auto pmp = NatPmpGateway::Open(timeout, natpmp_gateway);
  if (pmp) return std::unique_ptr<Gateway>(std::move(*pmp));
  // A gateway named for NAT-PMP is the only one asked: no multicast search beside it.
  if (natpmp_gateway) return Err(pmp.error());
  auto upnp = UpnpGateway::Open(timeout);
  if (upnp) return std::unique_ptr<Gateway>(std::move(*upnp));
  return Err(errors::Join(pmp.error(), upnp.error()));
}

Result<std::unique_ptr<PortMapper>> PortMapper::New(uint16_t internal_port, PortMapConfig config,
                                                    std::optional<ip::address_v4> natpmp_gateway) {
  if (internal_port == 0) {
    return Err(KindError(PortMapError, fmt::format("invalid internal port {}", internal_port)));
  }
  if (config.timeout < clock::Duration::zero()) {
    return Err(KindError(PortMapError, "timeout must not be negative"));
  }
  if (config.lifetime < clock::Duration::zero()) {
    return Err(KindError(PortMapError, "lifetime must not be negative"));
  }
  clock::Duration timeout =
      config.timeout > clock::Duration::zero() ? config.timeout : kDefaultPortMapTimeout;
  auto gw = DiscoverGateway(timeout, natpmp_gateway);
  if (!gw) return Err(errors::Wrap("gateway discovery failed: {}", gw.error()));
  return WithGateway(internal_port, config, std::move(*gw));
}

Result<std::unique_ptr<PortMapper>> PortMapper::WithGateway(uint16_t internal_port,
                                                            PortMapConfig config,
                                                            std::unique_ptr<Gateway> gateway) {
  if (config.timeout <= clock::Duration::zero()) config.timeout = kDefaultPortMapTimeout;
  if (config.lifetime <= clock::Duration::zero()) config.lifetime = kDefaultPortMapLifetime;
  auto m = std::unique_ptr<PortMapper>(new PortMapper(internal_port, config, std::move(gateway)));
  auto first = m->Renew();
  if (!first) {
    m->closed_ = true;
    return Err(first.error());
  }
  return m;
}

PortMapper::~PortMapper() { (void)Close(); }

Result<bool> PortMapper::Renew() {
  const auto life = std::chrono::duration_cast<std::chrono::seconds>(config_.lifetime).count();
  auto port = gateway_->AddMapping(internal_port_, uint32_t(life));
  if (!port) return Err(errors::Wrap("add port mapping failed: {}", port.error()));
  auto ip_addr = gateway_->ExternalIP();
  if (!ip_addr) return Err(errors::Wrap("get external address failed: {}", ip_addr.error()));
  ip::address a = *ip_addr;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = ip::make_address_v4(ip::v4_mapped, a.to_v6());
  if (a.is_unspecified() || a.is_loopback()) {
    return Err(
        errors::New(fmt::format("gateway returned unusable external address: {}", a.to_string())));
  }
  UdpAddr ext(a, *port);
  std::lock_guard lock(mu_);
  bool changed = !external_ || *external_ != ext;
  external_ = ext;
  return changed;
}

std::optional<UdpAddr> PortMapper::ExternalAddr() const {
  std::lock_guard lock(mu_);
  return external_;
}

Error PortMapper::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
  }
  return gateway_->DeleteMapping(internal_port_);
}

std::vector<UdpAddr> WithMappedAddr(std::vector<UdpAddr> addrs, const PortMapper* mapper) {
  if (mapper) {
    if (auto ext = mapper->ExternalAddr();
        ext && std::find(addrs.begin(), addrs.end(), *ext) == addrs.end()) {
      addrs.push_back(*ext);
    }
  }
  SortByText(addrs);
  return addrs;
}

}  // namespace quarl::realm
