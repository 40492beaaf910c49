/*
 * Builds the starting Hysteria 2 messages; client and server share one set of QUIC values, so a
 * change there reaches both.
 */
#include "ui/common/hysteria_defaults.h"

namespace corvane::common {

namespace hy = kivo::proxy::hysteria;

hy::QuicConfig getDefaultQuicConfig() {
  hy::QuicConfig q;
  q.set_max_idle_timeout(30);
  q.set_keep_alive_period(10);
  q.set_disable_path_mtu_discovery(false);
  // 8 MiB per stream and 20 MiB per connection. Initial and maximum are equal, so the windows
  // start at full size.
  q.set_initial_stream_receive_window_bytes(8388608);
  q.set_max_stream_receive_window_bytes(8388608);
  q.set_initial_connection_receive_window_bytes(20971520);
  q.set_max_connection_receive_window_bytes(20971520);
  q.set_disable_chrome_parrot(false);
  return q;
}

hy::Hysteria2ClientConfig getDefaultHysteriaConfig() {
  hy::Hysteria2ClientConfig c;
  *c.mutable_quic() = getDefaultQuicConfig();
  c.set_fast_open(true);
  // Calling the mutable accessor is enough to make an empty submessage present, so has_bandwidth()
  // and the like are true.
  c.mutable_bandwidth();
  c.mutable_obfs();
  c.mutable_tls_config();
  return c;
}

hy::Hysteria2ServerConfig getDefaultHysteriaServerConfig() {
  hy::Hysteria2ServerConfig c;
  *c.mutable_quic() = getDefaultQuicConfig();
  c.mutable_bandwidth();
  c.mutable_obfs();
  c.mutable_tls_config();
  return c;
}

}  // namespace corvane::common
