#pragma once

// Which congestion controller a Hysteria 2 connection runs once its authentication has settled
// the rates, and the installers that put it on the live connection.
//
// The two sides differ on purpose: a server without a send limit still paces at the rate the
// client says it can receive, while a client without a send limit leaves the choice to BBR.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/errors/errors.h"
#include "transport/congestion/controller.h"

namespace quarl::cc {

// What the installers need of a QUIC connection. The connection hands the new controller its RTT
// statistics (`SetRTTStatsProvider`) before it uses it, and owns it from then on.
class ControllerHost {
 public:
  virtual ~ControllerHost() = default;
  virtual void ReplaceCongestionController(std::unique_ptr<congestion::Controller> c) = 0;
  virtual bool RemoteIsUdp() const = 0;
  // 0 when the connection's configuration sets none.
  virtual congestion::ByteCount InitialPacketSize() const = 0;
};

// "bbr" or "reno" (the empty text is "bbr"), case-insensitive.
Result<std::string> NormalizeType(std::string_view text);
// "standard", "aggressive" or "conservative" (the empty text is "standard"), case-insensitive.
Result<std::string> ParseProfile(std::string_view text);

struct Choice {
  enum class Kind { kKeepDefault, kBbr, kBrutal };
  Kind kind = Kind::kKeepDefault;
  uint64_t tx = 0;  // bytes per second; 0 unless Brutal
};

// The client's choice from the server's answer: `server_auto_rx` when the server ignores the
// client's bandwidth, else `server_rx` (0 = none announced). `type` is a normalised type.
Choice ChooseClient(std::string_view type, bool server_auto_rx, uint64_t server_rx,
                    uint64_t max_tx);
// The server's choice from the client's announced receive rate.
Choice ChooseServer(std::string_view type, bool ignore_client_bandwidth, uint64_t client_rx,
                    uint64_t max_tx);

void UseBBR(ControllerHost& host, const std::string& profile);
void UseBrutal(ControllerHost& host, uint64_t tx, bool disable_loss_compensation);

// Installs what `choice` names (nothing for kKeepDefault).
void Apply(ControllerHost& host, const Choice& choice, const std::string& profile,
           bool disable_loss_compensation);

}  // namespace quarl::cc
