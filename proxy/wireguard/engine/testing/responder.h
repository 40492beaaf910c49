#pragma once

// The responder's half of the handshake and a peer built on it, for tests of the initiator only:
// it answers initiations (or, when told it is under load, sends cookie replies and then wants
// MAC2), confirms a session on its first transport message, and seals and opens transport data.

#include <optional>
#include <vector>

#include "proxy/wireguard/engine/handshake.h"
#include "proxy/wireguard/engine/replay.h"

namespace quarl::wireguard::engine::testing {

struct ConsumedInitiation {
  Key chaining{};
  Key hash{};
  Key initiator_static{};
  Key initiator_ephemeral{};
  Timestamp timestamp{};
  uint32_t sender_index = 0;
};

// MAC1 is checked against the responder's own public key.
Result<ConsumedInitiation> ConsumeInitiation(const PrivateKey& static_key, Bytes message);

// The response to a consumed initiation (MAC1 under the initiator's key, no MAC2) and the
// responder's session keys (send, receive).
Result<std::vector<uint8_t>> CreateResponse(const ConsumedInitiation& in, PrivateKey ephemeral,
                                            const Key& preshared_key, uint32_t sender_index,
                                            SessionKeys& keys);

// A cookie reply to `initiation` carrying `cookie`.
std::vector<uint8_t> CreateCookieReply(const Key& responder_public, Bytes initiation,
                                       const Mac16& cookie, Bytes nonce24);

// A transport message; and the plaintext of one (none when not authentic).
std::vector<uint8_t> SealTransport(const Key& key, uint32_t receiver, uint64_t counter,
                                   Bytes plain);
std::optional<std::vector<uint8_t>> OpenTransport(const Key& key, Bytes message);

// A whole peer on the responder's side.
class Responder {
 public:
  Responder(PrivateKey static_key, Key preshared_key);
  const Key& Public() const { return key_.Public(); }

  // Answers a datagram of the initiator: a response, a cookie reply, or nothing. Transport data
  // goes to `received` (keep-alives as empty packets).
  std::optional<std::vector<uint8_t>> Handle(Bytes datagram);
  // A transport message on the session (none before one exists).
  std::optional<std::vector<uint8_t>> Send(Bytes plain);

  bool under_load = false;  // answer initiations without a valid MAC2 with a cookie reply
  Mac16 cookie{{0x11, 0x22, 0x33}};
  std::vector<std::vector<uint8_t>> received;
  std::vector<Timestamp> timestamps;
  int initiations = 0;
  int responses = 0;
  bool confirmed = false;
  uint64_t next_counter = 0;

 private:
  PrivateKey key_;
  Key psk_;
  std::optional<SessionKeys> keys_;
  uint32_t index_ = 0x5000;
  ReplayWindow replay_;
};

}  // namespace quarl::wireguard::engine::testing
