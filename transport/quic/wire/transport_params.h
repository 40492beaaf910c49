#pragma once

// QUIC transport parameters (the quic_transport_parameters TLS extension's body): the parameters
// of QUIC v1 and max_datagram_frame_size, decoded with their range checks, and encoded in an order
// the caller gives, so a client can send a browser's order with GREASE parameters among them.
//
// Decoding skips parameters it does not know, refuses any identifier that appears twice, and
// refuses server-only parameters from a client; every refusal is ErrTransportParameter.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "transport/quic/wire/wire.h"

namespace quarl::quic::wire {

enum class TransportParameterId : uint64_t {
  kOriginalDestinationConnectionId = 0x00,
  kMaxIdleTimeout = 0x01,
  kStatelessResetToken = 0x02,
  kMaxUdpPayloadSize = 0x03,
  kInitialMaxData = 0x04,
  kInitialMaxStreamDataBidiLocal = 0x05,
  kInitialMaxStreamDataBidiRemote = 0x06,
  kInitialMaxStreamDataUni = 0x07,
  kInitialMaxStreamsBidi = 0x08,
  kInitialMaxStreamsUni = 0x09,
  kAckDelayExponent = 0x0a,
  kMaxAckDelay = 0x0b,
  kDisableActiveMigration = 0x0c,
  kPreferredAddress = 0x0d,
  kActiveConnectionIdLimit = 0x0e,
  kInitialSourceConnectionId = 0x0f,
  kRetrySourceConnectionId = 0x10,
  kMaxDatagramFrameSize = 0x20,
};

// The reserved identifiers 31 * n + 27 that peers must ignore.
constexpr uint64_t GreaseParameterId(uint64_t n) { return 31 * n + 27; }
constexpr bool IsGreaseParameterId(uint64_t id) { return id >= 27 && (id - 27) % 31 == 0; }

struct PreferredAddress {
  std::array<uint8_t, 4> ipv4{};
  uint16_t ipv4_port = 0;
  std::array<uint8_t, 16> ipv6{};
  uint16_t ipv6_port = 0;
  ConnectionId cid;  // 1 to 20 bytes
  std::array<uint8_t, 16> reset_token{};
  friend bool operator==(const PreferredAddress&, const PreferredAddress&) = default;
};

// The values with the protocol's defaults for parameters that are absent.
struct TransportParameters {
  std::optional<ConnectionId> original_destination_connection_id;
  uint64_t max_idle_timeout_ms = 0;
  std::optional<std::array<uint8_t, 16>> stateless_reset_token;
  uint64_t max_udp_payload_size = 65527;
  uint64_t initial_max_data = 0;
  uint64_t initial_max_stream_data_bidi_local = 0;
  uint64_t initial_max_stream_data_bidi_remote = 0;
  uint64_t initial_max_stream_data_uni = 0;
  uint64_t initial_max_streams_bidi = 0;
  uint64_t initial_max_streams_uni = 0;
  uint64_t ack_delay_exponent = 3;
  uint64_t max_ack_delay_ms = 25;
  bool disable_active_migration = false;
  std::optional<PreferredAddress> preferred_address;
  uint64_t active_connection_id_limit = 2;
  std::optional<ConnectionId> initial_source_connection_id;
  std::optional<ConnectionId> retry_source_connection_id;
  // Absent means the peer takes no DATAGRAM frames.
  std::optional<uint64_t> max_datagram_frame_size;
};

// One parameter to send: a known identifier takes its value from TransportParameters; an entry
// with `raw` set is written as it stands (GREASE, or a parameter this layer does not model).
struct ParameterEntry {
  uint64_t id = 0;
  std::optional<Bytes> raw;
  static ParameterEntry Known(TransportParameterId id) { return {uint64_t(id), std::nullopt}; }
  static ParameterEntry Raw(uint64_t id, Bytes value) { return {id, value}; }
};

// The known parameters of `p` that differ from their defaults (and the present optional ones), in
// ascending order of identifier: the plain order when the caller has no shape to imitate.
std::vector<ParameterEntry> DefaultParameterOrder(const TransportParameters& p);

// Writes the entries in the given order. A known entry whose optional value is absent is an error
// (ErrTransportParameter), as is an identifier given twice or a value out of its range.
Error EncodeTransportParameters(Writer& w, const TransportParameters& p,
                                std::span<const ParameterEntry> order);
// The size EncodeTransportParameters needs for the same arguments.
size_t TransportParametersSize(const TransportParameters& p, std::span<const ParameterEntry> order);

enum class Sender { kClient, kServer };
// `from` is who sent the block: a client may not send the server-only parameters.
Result<TransportParameters> DecodeTransportParameters(Bytes b, Sender from);

}  // namespace quarl::quic::wire
