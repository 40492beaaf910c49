#pragma once

// The server side of a QUIC endpoint without I/O: it routes each datagram to its connection by
// the destination connection id, accepts a new connection for a client's first Initial, answers
// an unknown version with Version Negotiation and a short-header packet of no connection with a
// stateless reset, and bounds the connections a source address may have in their handshake, so
// spoofed Initials cannot fill the table. The driver (driver.h) owns the socket and the timers.
//
// In Retry mode a first Initial without a token gets a Retry, and one with a token opens a
// connection only when the token is ours, for that address and not expired; anything else is
// dropped.
//
// Stateless-reset tokens come from one 32-byte key (the configuration's StatelessResetKey): any
// endpoint holding the key can end a connection another forgot. Our connection ids are `cid_len`
// random bytes.
//
// Ownership: the endpoint owns its entries and their connections; the driver holds entries by
// shared_ptr while it works on one and must call Refresh after each step.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include <boost/asio/ip/udp.hpp>

#include "transport/quic/conn/connection.h"

namespace quarl::quic::endpoint {

using PeerAddress = boost::asio::ip::udp::endpoint;

struct ServerSettings {
  std::shared_ptr<const tls13::ServerConfig> tls;
  conn::Options options;
  std::array<uint8_t, 32> reset_key{};
  // Connections one source address (IP) may have before their handshakes complete.
  size_t max_handshakes_per_address = 16;
  size_t max_connections = 4096;
  // Retry: a client's first Initial is answered by a Retry whose token it must bring back,
  // proving its address before the server keeps any state (RFC 9000 section 8.1.2).
  bool retry = false;
  // Seals those tokens; a random key per endpoint when left all zero.
  std::array<uint8_t, 32> token_key{};
  clock::Duration retry_token_lifetime = std::chrono::seconds(10);
};

struct Entry {
  std::unique_ptr<conn::Connection> conn;
  PeerAddress peer;
  std::vector<std::string> keys;  // the ids the table holds it under
  bool counted = false;           // counts against its address's handshake limit
  std::shared_ptr<void> driver;   // the driver's state for it
};

class Endpoint {
 public:
  explicit Endpoint(ServerSettings settings);

  enum class Verdict : uint8_t {
    kRouted,    // for `entry`: pass the datagram to its connection
    kAccepted,  // a new `entry`: pass the datagram to its connection
    kReply,     // send the `reply_len` bytes written to `reply` back to the sender
    kDropped,
  };
  struct Outcome {
    Verdict verdict = Verdict::kDropped;
    std::shared_ptr<Entry> entry;
    size_t reply_len = 0;
  };
  // Decides what a datagram from `from` is; `reply` (at least 1200 bytes) takes an answer.
  Outcome Route(const PeerAddress& from, wire::Bytes datagram, wire::MutableBytes reply);
  // After the driver ran the entry's connection: releases its handshake slot once done, and drops
  // it from the table once closed, or at once when its first datagram opened nothing (false
  // then).
  bool Refresh(const std::shared_ptr<Entry>& e);
  size_t Connections() const { return entries_; }
  // Every entry (each once), for a driver that stops.
  std::vector<std::shared_ptr<Entry>> Entries() const;
  size_t Handshaking(const PeerAddress& from) const;
  // The token a connection id's stateless reset carries.
  std::array<uint8_t, 16> ResetToken(wire::Bytes cid) const;

 private:
  void Remove(const std::shared_ptr<Entry>& e);
  std::string AddressKey(const PeerAddress& a) const;

  ServerSettings s_;
  std::unordered_map<std::string, std::shared_ptr<Entry>> by_cid_;
  std::unordered_map<std::string, size_t> handshakes_;
  size_t entries_ = 0;
};

}  // namespace quarl::quic::endpoint
