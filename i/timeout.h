#pragma once

// The connection time-outs of the core (the policy). 0 means no time-out.

#include "common/clock/clock.h"

namespace quarl::i {

class TimeoutSetting {
 public:
  virtual ~TimeoutSetting() = default;
  virtual clock::Duration DnsIdleTimeout() const = 0;
  virtual clock::Duration DownLinkOnlyTimeout() const = 0;
  virtual clock::Duration HandshakeTimeout() const = 0;
  virtual clock::Duration SshIdleTimeout() const = 0;
  virtual clock::Duration TcpIdleTimeout() const = 0;
  virtual clock::Duration UdpIdleTimeout() const = 0;
  virtual clock::Duration UpLinkOnlyTimeout() const = 0;
};

}  // namespace quarl::i
