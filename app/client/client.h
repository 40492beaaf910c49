#pragma once

// One core instance: the objects a build made, started and closed in a fixed order.

#include "app/geo/geo.h"
#include "app/logger/logger.h"
#include "app/policy/policy.h"
#include "common/errors/errors.h"
#include "common/lifecycle.h"

#include <memory>
#include <vector>

namespace quarl::client {

class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts `components` (its members in order), then each inbound in order. On the first failure
  // closes what had started, in the same forward order, and returns the start error joined with
  // any close errors.
  Error Start();
  // Closes the inbounds first, then `components` (its members in order), then the logger (whose
  // outcome is ignored); returns every close error joined. Close errors do not stop the rest.
  Error Close();

  // Every component of the instance, in creation order.
  std::shared_ptr<common::Components> components;
  // Objects started after `components` and closed before them.
  std::vector<common::Member> inbounds;
  std::shared_ptr<logger::Logger> logger;
  // The process-wide policy as this instance's configuration left it.
  std::shared_ptr<policy::Policy> policy;
  // The named domain, IP and application sets.
  std::shared_ptr<geo::Geo> geo;
};

}  // namespace quarl::client
