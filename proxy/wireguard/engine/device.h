#pragma once

// A WireGuard device as initiator, with no I/O of its own: it is given plain IP packets to send
// and datagrams received from peers, and hands back datagrams for a peer and plain packets for the
// tunnel through the two functions of its Environment. It starts every handshake itself (a
// client's role: initiations from peers are not answered). Its timers (handshake retransmission,
// passive and persistent keep-alives, rekeying, key expiry) read the injectable clock; the owner
// calls Tick once clock::Now() reaches NextDeadline().
//
// Ownership: one owner, one thread at a time (the tunnel's loop); nothing inside is locked.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/clock/clock.h"
#include "common/errors/errors.h"
#include "proxy/wireguard/engine/config.h"
#include "proxy/wireguard/engine/handshake.h"
#include "proxy/wireguard/engine/replay.h"
#include "proxy/wireguard/engine/routing.h"

namespace quarl::crypto {
class AEAD;
}

namespace quarl::wireguard::engine {

using namespace std::chrono_literals;

inline constexpr uint64_t kRekeyAfterMessages = uint64_t{1} << 60;
inline constexpr clock::Duration kRekeyAfterTime = 120s;
inline constexpr clock::Duration kRejectAfterTime = 180s;
inline constexpr clock::Duration kRekeyAttemptTime = 90s;
inline constexpr clock::Duration kRekeyTimeout = 5s;
inline constexpr clock::Duration kKeepaliveTimeout = 10s;
inline constexpr clock::Duration kCookieLifetime = 120s;
inline constexpr clock::Duration kMaxJitter = 333ms;
// Packets kept per peer while its handshake runs; the oldest go first.
inline constexpr size_t kMaxQueuedPackets = 128;

struct Environment {
  // A datagram for the peer with this index (configuration order).
  std::function<void(size_t peer, Bytes datagram)> send;
  // A plain IP packet that came through the tunnel.
  std::function<void(Bytes packet)> deliver;
  // Fills with random bytes; the system's cryptographic source when empty.
  std::function<void(std::span<uint8_t>)> random;
  // Unix time in nanoseconds for handshake timestamps; clock::WallNow() when empty.
  std::function<int64_t()> unix_nanos;
};

struct PeerStats {
  uint64_t initiations_sent = 0;
  uint64_t handshakes = 0;  // responses accepted
  uint64_t cookies = 0;     // cookie replies accepted
  uint64_t keepalives_sent = 0;
  uint64_t packets_sent = 0;      // data, without keep-alives
  uint64_t packets_received = 0;  // data delivered
  uint64_t dropped = 0;           // received messages refused, queued packets given up
  uint64_t gave_up = 0;           // handshakes abandoned after kRekeyAttemptTime
};

class Device {
 public:
  // The configuration must hold a private key; `mtu` bounds the padding of sent packets.
  static Result<std::unique_ptr<Device>> New(DeviceConfig config, uint32_t mtu, Environment env);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Sends the first persistent keep-alives (and with them the first handshakes).
  void Start();
  // Sends a plain IP packet to the peer that routes its destination; dropped when none does.
  void SendPacket(Bytes packet);
  // Handles one datagram from a peer; anything not authentic is dropped.
  void Receive(Bytes datagram);
  // Runs the timers that are due at clock::Now().
  void Tick();
  // When Tick has work next; TimePoint::max() when nothing is pending.
  clock::TimePoint NextDeadline() const;

  size_t PeerCount() const { return peers_.size(); }
  const PeerStats& Stats(size_t peer) const;
  // Whether the peer has a session it can send on now.
  bool HasSession(size_t peer) const;
  const Key& PublicKey() const { return static_key_.Public(); }

 private:
  struct Keypair;
  struct Peer;
  Device(DeviceConfig config, uint32_t mtu, Environment env, PrivateKey key);

  void SendData(size_t peer, Bytes plain, bool keepalive);
  void SendKeepalive(size_t peer) { SendData(peer, {}, true); }
  void Initiate(size_t peer, bool retry);
  void OnResponse(Bytes m);
  void OnCookie(Bytes m);
  void OnTransport(Bytes m);
  void Flush(size_t peer);
  void Sent(Peer& p, bool data);
  void Received(Peer& p);
  void DropKeys(Peer& p);
  uint32_t NewIndex(size_t peer);
  clock::Duration Jitter();
  Keypair* Usable(Peer& p);

  DeviceConfig config_;
  uint32_t mtu_;
  Environment env_;
  PrivateKey static_key_;
  Key own_mac1_key_{};
  AllowedIps routes_;
  std::vector<std::unique_ptr<Peer>> peers_;
  std::unordered_map<uint32_t, size_t> indices_;  // local index → peer
  std::vector<uint8_t> scratch_;
  Timestamp last_timestamp_{};
};

}  // namespace quarl::wireguard::engine
