#pragma once

// Sets of domains, IPs and applications, and the helper that matches against named sets.

#include <cstdint>
#include <span>
#include <string_view>

#include "common/errors/errors.h"

namespace quarl::i {

class DomainSet {
 public:
  virtual ~DomainSet() = default;
  virtual bool Match(std::string_view domain) const = 0;
};

class IPSet {
 public:
  virtual ~IPSet() = default;
  // 4 or 16 bytes.
  virtual bool Match(std::span<const uint8_t> ip) const = 0;
};

class AppSet {
 public:
  virtual ~AppSet() = default;
  virtual bool Match(std::string_view app_id) const = 0;
};

// Each fails with "set not found" when no set answers to the name.
class GeoHelper {
 public:
  virtual ~GeoHelper() = default;
  virtual Result<bool> MatchAppId(std::string_view app_id, std::string_view set_name) const = 0;
  virtual Result<bool> MatchDomain(std::string_view domain, std::string_view set_name) const = 0;
  virtual Result<bool> MatchIP(std::span<const uint8_t> ip, std::string_view set_name) const = 0;
};

}  // namespace quarl::i
