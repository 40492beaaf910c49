#pragma once

// A node's REALITY settings as the client uses them, completed from their text forms (the public
// key in URL-safe Base64, the short id in hexadecimal, the spider's numbers in the query of its
// first path), and the settings a REALITY server is given.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/buf/io.h"
#include "common/clock/clock.h"
#include "common/errors/errors.h"
#include "kivo/transport/security/reality/reality.pb.h"

namespace quarl::reality {

using RealityConfig = kivo::transport::security::reality::RealityConfig;

// The version the client announces in its session id.
inline constexpr std::array<uint8_t, 3> kRealityClientVersion = {26, 9, 9};
// The short id's room in the session id.
inline constexpr size_t kShortIdSize = 8;
// The spider's five pairs of bounds.
inline constexpr int kSpiderYSize = 10;

// Fills `public_key`, `short_id`, `spider_x` and `spider_y` of `config` from their text forms and
// checks them. `spider_y` is always recomputed from the query of `spider_x`, whose spider keys are
// then gone: completing the same record twice leaves all spider numbers zero.
Error CompleteConfig(RealityConfig& config);

// URL-safe Base64 with padding, and failing that without; the second attempt's error.
Result<std::string> DecodePublicKey(std::string_view text);

// The key log sink of `config.master_key_log`, or none ("" or "none", or a file that cannot be
// opened, which is logged). The file is appended to, created for the owner alone, never through a
// symbolic link. `user_written` false (a subscription's or a link's node) ignores the path.
std::function<void(std::string_view line)> KeyLogWriterFromConfig(const RealityConfig& config,
                                                                  bool user_written = true);

// What a REALITY server is handed for a listener.
struct ServerSettings {
  using DialFn = std::function<boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>>(
      std::string network, std::string address)>;
  // A plain TCP dial with default settings (not the node dialer).
  DialFn dial;
  std::string network = "tcp";
  bool show = false;
  std::string dest;
  uint64_t xver = 0;
  std::set<std::string> server_names;
  std::string private_key;
  std::string min_client_ver;
  std::string max_client_ver;
  std::chrono::milliseconds max_time_diff{0};
  // Each exactly 8 bytes: a shorter id is zero-padded, as the client pads it.
  std::set<std::array<uint8_t, kShortIdSize>> short_ids;
  std::vector<std::string> next_protos;  // none
  bool session_tickets_disabled = true;
  std::function<void(std::string_view line)> key_log;
  // A client whose first hello has not come whole by then is cut (a slow client holds no socket).
  clock::Duration handshake_timeout = std::chrono::seconds(10);
};

ServerSettings GetREALITYConfig(const RealityConfig& config, bool user_written = true);

}  // namespace quarl::reality
