#pragma once

// Snapshots and address lists for the tracker's tests.

#include <string>
#include <utility>
#include <vector>

#include "common/net/address.h"
#include "nic/netmon/state.h"

namespace quarl::nic::testing {

// A snapshot with these interfaces (name, index), all up, and this default-route interface.
inline netmon::State Snapshot(std::vector<std::pair<std::string, int>> ifaces,
                              std::string default_if) {
  netmon::State s;
  for (auto& [name, index] : ifaces) {
    netmon::Interface i;
    i.sys = netmon::SysInterface{.index = index, .name = name, .flags = netmon::kFlagUp};
    s.interface[name] = i;
  }
  s.default_route_interface = std::move(default_if);
  return s;
}

inline std::vector<net::Address> IPs(std::vector<std::string> texts) {
  std::vector<net::Address> out;
  for (const auto& t : texts) out.push_back(net::ParseIPFromString(t));
  return out;
}

}  // namespace quarl::nic::testing
