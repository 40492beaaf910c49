#pragma once

// The handler store's side of the fallback monitor.

#include <string>

#include "common/errors/errors.h"

namespace quarl::fallbackmon {

class Db {
 public:
  virtual ~Db() = default;
  // Adds `domain` (and its subdomains) to the domain set `domain_set_name`.
  virtual Error AddGeoDomain(const std::string& domain, const std::string& domain_set_name) = 0;
};

}  // namespace quarl::fallbackmon
