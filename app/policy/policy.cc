#include "app/policy/policy.h"

namespace quarl::policy {

namespace {
int64_t Ns(clock::Duration d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}
}  // namespace

Policy::Policy()
    : handshake_(Ns(kDefaultHandshakeTimeout)),
      tcp_idle_(Ns(kDefaultTcpIdleTimeout)),
      ssh_idle_(Ns(kDefaultSshIdleTimeout)),
      udp_idle_(Ns(kDefaultUdpIdleTimeout)),
      uplink_only_(Ns(kDefaultUpLinkOnlyTimeout)),
      downlink_only_(Ns(kDefaultDownLinkOnlyTimeout)),
      dns_idle_(Ns(kDefaultDnsIdleTimeout)),
      user_buffer_{{0, 8192}, {1, 81920}} {}

int32_t Policy::UserBufferSize(uint32_t level) const {
  std::lock_guard lock(buffer_mu_);
  auto it = user_buffer_.find(level);
  return it == user_buffer_.end() ? 0 : it->second;
}

void Policy::SetUserBufferSize(uint32_t level, int32_t size) {
  std::lock_guard lock(buffer_mu_);
  user_buffer_[level] = size;
}

Policy& Default() {
  static Policy* p = new Policy();  // never destroyed: read by tasks that may outlive main
  return *p;
}

}  // namespace quarl::policy
