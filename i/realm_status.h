#pragma once

// The status of a realm server: what a worker of an inbound that registers with a rendezvous
// server reports to the control service.

#include <cstdint>
#include <string>
#include <vector>

namespace quarl::i {

struct RealmStatus {
  // Registered with the rendezvous server.
  bool active = false;
  std::string realm_id;
  // "ip:port" texts.
  std::vector<std::string> public_addresses;
  // Peers punched through now.
  int32_t peers = 0;
};

class RealmStatusReporter {
 public:
  virtual ~RealmStatusReporter() = default;
  virtual RealmStatus GetRealmStatus() const = 0;
};

}  // namespace quarl::i
