#pragma once

// The XHTTP dialer: each Dial opens one proxied connection as a session of HTTP requests in the
// mode of the settings (stream-one, stream-up or packet-up), with the download optionally taken
// from a second server, and returns it as a SplitConn. The requests go through the shared clients
// of xmux.h.
//
// Ownership: the dialer is shared by the handler's dials; a connection it returns holds what it
// needs (its clients, its upload loop) by itself and outlives the dialer.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "i/dial.h"
#include "i/dns.h"
#include "transport/protocols/splithttp/client.h"
#include "transport/protocols/splithttp/xmux.h"

namespace quarl::splithttp {

// The largest write that fits one pooled buffer after its headroom; a packet-up POST may pass its
// size limit by up to this much.
inline constexpr int32_t kUploadChunk = 8132;
// What a streamed upload may hold between the connection's writer and the request body.
inline constexpr int32_t kStreamPipeLimit = 128 * 1024;

class XhttpDialer final : public i::Dialer, public std::enable_shared_from_this<XhttpDialer> {
 public:
  boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Dial(Context ctx,
                                                                  net::Destination dst) override;

 private:
  friend Result<std::shared_ptr<XhttpDialer>> NewXhttpDialer(SplitHttpConfig,
                                                             std::shared_ptr<security::Engine>,
                                                             std::shared_ptr<i::DialerListener>,
                                                             std::shared_ptr<i::ECHResolver>, bool);
  XhttpDialer() = default;

  std::shared_ptr<const SplitHttpConfig> config_;
  std::shared_ptr<security::Engine> sc_;
  std::shared_ptr<i::DialerListener> dialer_;
  std::shared_ptr<i::ECHResolver> dns_server_;
  std::string down_address_;
  uint16_t down_port_ = 0;
  std::shared_ptr<const SplitHttpConfig> down_config_;  // null: no downloadSettings
  std::shared_ptr<security::Engine> down_sc_;
};

// Refuses settings that Validate refuses; builds the download leg's own TLS or REALITY engine
// ("failed to create tls engine: ...", "failed to create reality engine: ..."). File paths in the
// download leg's security are honoured only when `user_written`.
Result<std::shared_ptr<XhttpDialer>> NewXhttpDialer(SplitHttpConfig config,
                                                    std::shared_ptr<security::Engine> engine,
                                                    std::shared_ptr<i::DialerListener> socket,
                                                    std::shared_ptr<i::ECHResolver> dns_server,
                                                    bool user_written = false);

}  // namespace quarl::splithttp
