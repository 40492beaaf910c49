#pragma once

// The settings of one Hysteria 2 client connection and the checks that fill their defaults.
//
// The TLS and socket fields the connection hands to QUIC unchanged live with the dialler; here
// are the fields that this layer checks, defaults or reads itself.

#include <cstdint>
#include <string>

#include "common/clock/clock.h"
#include "common/errors/errors.h"

namespace quarl::hysteria2 {

inline constexpr uint64_t kDefaultStreamReceiveWindow = 8388608;       // 8 MiB
inline constexpr uint64_t kDefaultConnectionReceiveWindow = 20971520;  // 20 MiB
inline constexpr uint64_t kMinReceiveWindow = 16384;
inline constexpr clock::Duration kDefaultMaxIdleTimeout = std::chrono::seconds(30);
inline constexpr clock::Duration kMinMaxIdleTimeout = std::chrono::seconds(4);
inline constexpr clock::Duration kMaxMaxIdleTimeout = std::chrono::seconds(120);
inline constexpr clock::Duration kDefaultKeepAlivePeriod = std::chrono::seconds(10);
inline constexpr clock::Duration kMinKeepAlivePeriod = std::chrono::seconds(2);
inline constexpr clock::Duration kMaxKeepAlivePeriod = std::chrono::seconds(60);

struct QUICConfig {
  uint64_t initial_stream_receive_window = 0;
  uint64_t max_stream_receive_window = 0;
  uint64_t initial_connection_receive_window = 0;
  uint64_t max_connection_receive_window = 0;
  clock::Duration max_idle_timeout{};
  clock::Duration keep_alive_period{};
  bool disable_path_mtu_discovery = false;
  bool disable_gso = false;
  bool disable_chrome_parrot = false;
};

struct CongestionConfig {
  std::string type;         // "bbr" (also when empty) or "reno", any case
  std::string bbr_profile;  // empty: the standard profile
};

struct BandwidthConfig {
  uint64_t max_tx = 0;  // bytes per second; 0: none
  uint64_t max_rx = 0;
  bool disable_loss_compensation = false;
};

struct Config {
  std::string server_addr;  // "host:port"
  std::string auth;
  QUICConfig quic;
  CongestionConfig congestion;
  BandwidthConfig bandwidth;
  bool fast_open = false;

  // Set once CheckConfig has passed; a second check of the same record does nothing.
  bool filled = false;
};

// Checks `c` in a fixed order and fills its defaults; the first failure is a ConfigError and
// leaves the record unmarked. The congestion type and profile come back normalised.
Error CheckConfig(Config& c);

}  // namespace quarl::hysteria2
