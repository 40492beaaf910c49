#pragma once

// Hole punching: both sides send hellos from their QUIC socket to every candidate address of the
// other until a valid punch packet arrives; its sender is the peer's working address. A hello is
// answered with one ack. The client punch owns its socket while it runs; the server punch shares
// the QUIC server's socket through PunchPacketConn, one attempt per connect.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/errors/errors.h"
#include "hysteria/extras/realm/candidates.h"
#include "hysteria/extras/realm/punch_conn.h"
#include "hysteria/extras/realm/punch_packet.h"
#include "transport/quic/endpoint/driver.h"

namespace quarl::realm {

inline constexpr clock::Duration kDefaultPunchTimeout = std::chrono::seconds(10);
inline constexpr clock::Duration kDefaultPunchInterval = std::chrono::milliseconds(100);

struct PunchConfig {
  clock::Duration timeout{};   // 0: 10 seconds; negative refused
  clock::Duration interval{};  // between rounds of hellos; 0: 100 ms; negative refused
  AddrFamily family = AddrFamily::kAny;
};

struct PunchResult {
  UdpAddr peer_addr;
  PunchPacket packet;
};

// The client side; `conn` must have no other reader while this runs. Errors: "punch timed out"
// (kind PunchTimedOut) when the time is up, the context's error when it is cancelled, the
// configuration and metadata errors.
boost::asio::awaitable<Result<PunchResult>> Punch(Context ctx,
                                                  std::shared_ptr<quic::endpoint::PacketConn> conn,
                                                  std::vector<UdpAddr> own,
                                                  std::vector<UdpAddr> peer, PunchMetadata meta,
                                                  PunchConfig config);

// The server side on a shared socket: a dispatch task hands each attempt the punch packets that
// PunchPacketConn took for it.
class ServerPuncher : public std::enable_shared_from_this<ServerPuncher> {
 public:
  // Starts the dispatch task on `ex`; it runs until `ctx` ends.
  static Result<std::shared_ptr<ServerPuncher>> New(const boost::asio::any_io_executor& ex,
                                                    Context ctx,
                                                    std::shared_ptr<PunchPacketConn> conn);

  // One attempt under `id` (the nonce). A running attempt's id again: "invalid punch attempt:
  // duplicate id", leaving the first running.
  boost::asio::awaitable<Result<PunchResult>> Respond(Context ctx, std::string id,
                                                      std::vector<UdpAddr> own,
                                                      std::vector<UdpAddr> peer, PunchMetadata meta,
                                                      PunchConfig config);

  explicit ServerPuncher(std::shared_ptr<PunchPacketConn> conn) : conn_(std::move(conn)) {}

 private:
  static boost::asio::awaitable<void> Dispatch(std::weak_ptr<ServerPuncher> weak, Context ctx,
                                               std::shared_ptr<PunchPacketConn> conn);

  std::shared_ptr<PunchPacketConn> conn_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<EventQueue<PunchPacketEvent>>> attempts_;
};

}  // namespace quarl::realm
