#pragma once

// The core's set and geo-lookup interfaces as this package uses them (the interfaces of the core's
// `i` package: i::DomainSet, i::IPSet, i::AppSet, i::GeoHelper).

#include <cstdint>
#include <span>
#include <string_view>

#include "common/errors/errors.h"

namespace quarl::geo::iface {

class DomainSet {
 public:
  virtual ~DomainSet() = default;
  virtual bool Match(std::string_view domain) const = 0;
};

class IPSet {
 public:
  virtual ~IPSet() = default;
  // 4 bytes for IPv4, 16 for IPv6.
  virtual bool Match(std::span<const std::uint8_t> ip) const = 0;
};

class AppSet {
 public:
  virtual ~AppSet() = default;
  virtual bool Match(std::string_view app_id) const = 0;
};

// Whether a domain, an IP or an application belongs to the set of a given name; the error
// "set not found" when no set answers to the name.
class GeoHelper {
 public:
  virtual ~GeoHelper() = default;
  virtual Result<bool> MatchAppId(std::string_view app_id, std::string_view name) const = 0;
  virtual Result<bool> MatchDomain(std::string_view domain, std::string_view name) const = 0;
  virtual Result<bool> MatchIP(std::span<const std::uint8_t> ip, std::string_view name) const = 0;
};

}  // namespace quarl::geo::iface
