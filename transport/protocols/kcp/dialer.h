#pragma once

// mKCP on the client side: one UDP socket per stream, a fresh conversation identifier per dial,
// the socket's datagrams fed to the connection, and the security layer (when configured) over it.

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "i/dial.h"
#include "transport/protocols/kcp/config.h"
#include "transport/security/engine.h"

namespace quarl::kcp {

// The next conversation identifier: a process-wide counter that starts at a pseudo-random value
// below 65536 and moves by one per dial; its low 16 bits.
uint16_t NextConversation();
// Sets the counter (tests).
void SetConversationCounter(uint32_t value);

// Dials `dst`'s address and port over UDP through `dialer`. With `engine`, the connection comes
// back inside the engine's client connection; when the engine fails, the mKCP connection it was
// given is ended at once (its socket closed, its timers stopped) and the engine's error returned,
// unless the engine kept it (security::ErrConnHandedOver): then it is the engine's to end.
boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Dial(
    Context ctx, net::Destination dst, const KcpConfig& config,
    std::shared_ptr<security::Engine> engine, std::shared_ptr<i::Dialer> dialer);

class KcpDialer final : public i::Dialer {
 public:
  KcpDialer(KcpConfig config, std::shared_ptr<security::Engine> engine,
            std::shared_ptr<i::Dialer> socket)
      : config_(std::move(config)), engine_(std::move(engine)), socket_(std::move(socket)) {}

  boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Dial(Context ctx,
                                                                  net::Destination dst) override {
    return kcp::Dial(std::move(ctx), std::move(dst), config_, engine_, socket_);
  }

 private:
  const KcpConfig config_;
  const std::shared_ptr<security::Engine> engine_;
  const std::shared_ptr<i::Dialer> socket_;
};

}  // namespace quarl::kcp
