#pragma once

// A UDP port mapping on the local gateway, over NAT-PMP or UPnP, so that the realm socket's port
// is reachable from outside as well as through the punch. Every call blocks on the network (the
// gateway libraries are synchronous): callers run them on the blocking pool.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/clock/clock.h"
#include "common/errors/errors.h"
#include "hysteria/extras/realm/candidates.h"

namespace quarl::realm {

inline constexpr const char* kPortMappingDescription = "hysteria-realm";
inline constexpr clock::Duration kDefaultPortMapTimeout = std::chrono::seconds(10);
inline constexpr clock::Duration kDefaultPortMapLifetime = std::chrono::seconds(600);

// What the realm needs of a gateway.
class Gateway {
 public:
  virtual ~Gateway() = default;
  // The external port of the mapping.
  virtual Result<uint16_t> AddMapping(uint16_t internal_port, uint32_t lifetime_seconds) = 0;
  virtual Result<boost::asio::ip::address> ExternalIP() = 0;
  virtual Error DeleteMapping(uint16_t internal_port) = 0;
  // "natpmp" or "upnp".
  virtual std::string Kind() const = 0;
};

// NAT-PMP first (at `natpmp_gateway`, else the default route's gateway), then UPnP.
Result<std::unique_ptr<Gateway>> DiscoverGateway(
    clock::Duration timeout, std::optional<boost::asio::ip::address_v4> natpmp_gateway = {});

struct PortMapConfig {
  clock::Duration timeout{};   // each gateway exchange; 0: 10 seconds
  clock::Duration lifetime{};  // 0: 600 seconds
};

class PortMapper {
 public:
  // Errors of kind PortMapError for a bad port or configuration; "gateway discovery failed: %w";
  // the first mapping's error.
  static Result<std::unique_ptr<PortMapper>> New(
      uint16_t internal_port, PortMapConfig config,
      std::optional<boost::asio::ip::address_v4> natpmp_gateway = {});
  // With a gateway already found (tests, callers that discover once).
  static Result<std::unique_ptr<PortMapper>> WithGateway(uint16_t internal_port,
                                                         PortMapConfig config,
                                                         std::unique_ptr<Gateway> gateway);
  ~PortMapper();

  // Maps again; whether the external address changed.
  Result<bool> Renew();
  std::optional<UdpAddr> ExternalAddr() const;
  uint16_t InternalPort() const { return internal_port_; }
  clock::Duration Lifetime() const { return config_.lifetime; }
  std::string GatewayType() const { return gateway_->Kind(); }
  // Removes the mapping (once); the gateway's error.
  Error Close();

 private:
  PortMapper(uint16_t port, PortMapConfig config, std::unique_ptr<Gateway> gateway)
      : internal_port_(port), config_(config), gateway_(std::move(gateway)) {}

  const uint16_t internal_port_;
  const PortMapConfig config_;
  std::unique_ptr<Gateway> gateway_;
  mutable std::mutex mu_;
  std::optional<UdpAddr> external_;
  bool closed_ = false;
};

// The addresses with the mapping's external address added (once) and sorted by text.
std::vector<UdpAddr> WithMappedAddr(std::vector<UdpAddr> addrs, const PortMapper* mapper);

}  // namespace quarl::realm
