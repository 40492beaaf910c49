#pragma once

// What the controller needs from the configuration assembly: the `TmConfig` of the preferences and
// the database (written to the "config" file on the way), the node sets, and the selectors of the
// routing mode in force.

#include "common/errors/errors.h"
#include "kivo/config.pb.h"
#include "kivo/geo/geo.pb.h"
#include "ui/runtime/task.h"

#include <string>
#include <vector>

namespace corvane::controller {

// A failure of the assembly that the user can act on: its message is shown unchanged after
// "Failed to start: ". Carried as the payload of a typed error.
struct ConfigException {
  std::string message;
};
quarl::Error MakeConfigException(std::string message);
// The payload when `err` (or its chain) is a configuration failure.
const ConfigException* AsConfigException(const quarl::Error& err);

// The nodes as geo sets: the domains of domain nodes and the addresses of IP nodes.
struct NodeSets {
  kivo::geo::AtomicDomainSetConfig domains;
  kivo::geo::AtomicIPSetConfig ips;
};

class ConfigBuilder {
 public:
  virtual ~ConfigBuilder() = default;
  // Builds the configuration and stores it: the "config" file is complete when this completes.
  virtual runtime::Task<quarl::Result<kivo::TmConfig>> getAndOrStoreConfig() = 0;
  virtual runtime::Task<quarl::Result<NodeSets>> getNodeSet() = 0;
  // The non-empty selector tags of the router rules of the routing mode in force; none when the
  // mode's row is missing.
  virtual runtime::Task<quarl::Result<std::vector<std::string>>> currentModeSelectors() = 0;
};

}  // namespace corvane::controller
