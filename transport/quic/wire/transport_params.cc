/*
 * Encodes and decodes QUIC transport parameters, a sequence of identifier, length and value, with
 * both numbers as varints. The encoder follows a caller-supplied order of entries, each either a
 * known parameter taken from the struct or raw bytes. Measure() checks that order and sizes it
 * through WriteKnown() without writing, and only then does EncodeTransportParameters() write,
 * again through WriteKnown(). The decoder starts from a default struct, overwrites what it reads
 * and applies the same ranges, so a change to a limit or a new parameter has to be made on both
 * sides.
 */
#include "transport/quic/wire/transport_params.h"

#include <algorithm>

namespace quarl::quic::wire {

namespace {

using Id = TransportParameterId;

// Exclusive: 16383 is the largest delay accepted. The exponent limit below is inclusive.
constexpr uint64_t kMaxAckDelayLimit = uint64_t{1} << 14;
constexpr uint64_t kMaxAckDelayExponent = 20;
constexpr uint64_t kMinUdpPayloadSize = 1200;

// Must agree with the fields WriteKnown() writes, because this length goes out ahead of them. An
// eight-byte identifier gives 41 + 8 = 49.
size_t PreferredAddressLen(const PreferredAddress& a) {
  return 4 + 2 + 16 + 2 + 1 + a.cid.size() + 16;
}

// The value bytes of a known parameter, written through `w` (nullptr to count only); false when
// the parameter is absent or out of range.
bool WriteKnown(Writer* w, const TransportParameters& p, uint64_t id, size_t& len) {
  // A VarintLen of 0 means the value does not fit a varint, whose largest value is 2^62 - 1. 30000
  // takes four bytes, since two reach only 16383.
  auto integer = [&](uint64_t v) {
    if (VarintLen(v) == 0) return false;
    len = VarintLen(v);
    if (w) w->PutVarint(v);
    return true;
  };
  // A present but empty identifier is valid and gives a length of 0, which differs from an absent
  // one.
  auto cid = [&](const std::optional<ConnectionId>& c) {
    if (!c) return false;
    len = c->size();
    if (w) w->PutBytes(c->Span());
    return true;
  };
  switch (Id(id)) {
    case Id::kOriginalDestinationConnectionId:
      return cid(p.original_destination_connection_id);
    case Id::kMaxIdleTimeout:
      return integer(p.max_idle_timeout_ms);
    case Id::kStatelessResetToken:
      // An absent value is a failure, not an empty parameter: an order that names it is refused by
      // Measure().
      if (!p.stateless_reset_token) return false;
      len = 16;
      if (w) w->PutBytes(*p.stateless_reset_token);
      return true;
    case Id::kMaxUdpPayloadSize:
      // The range test comes first, so an out-of-range value writes nothing.
      return p.max_udp_payload_size >= kMinUdpPayloadSize && integer(p.max_udp_payload_size);
    case Id::kInitialMaxData:
      return integer(p.initial_max_data);
    case Id::kInitialMaxStreamDataBidiLocal:
      return integer(p.initial_max_stream_data_bidi_local);
    case Id::kInitialMaxStreamDataBidiRemote:
      return integer(p.initial_max_stream_data_bidi_remote);
    case Id::kInitialMaxStreamDataUni:
      return integer(p.initial_max_stream_data_uni);
    case Id::kInitialMaxStreamsBidi:
      // The two low bits of a stream identifier hold its type, so more than 2^60 streams would
      // push identifiers past the varint limit.
      return p.initial_max_streams_bidi <= (uint64_t{1} << 60) &&
             integer(p.initial_max_streams_bidi);
    case Id::kInitialMaxStreamsUni:
      return p.initial_max_streams_uni <= (uint64_t{1} << 60) && integer(p.initial_max_streams_uni);
    case Id::kAckDelayExponent:
      return p.ack_delay_exponent <= kMaxAckDelayExponent && integer(p.ack_delay_exponent);
    case Id::kMaxAckDelay:
      return p.max_ack_delay_ms < kMaxAckDelayLimit && integer(p.max_ack_delay_ms);
    // The parameter's presence is its whole meaning. When the flag is false there is nothing to
    // encode, and naming it in an order is an error.
    case Id::kDisableActiveMigration:
      len = 0;
      return p.disable_active_migration;
    case Id::kPreferredAddress: {
      // The decoder refuses a zero-length identifier here too. DefaultParameterOrder() looks only
      // at presence, so an address with an empty identifier is listed there and then refused by
      // Measure().
      if (!p.preferred_address || p.preferred_address->cid.empty()) return false;
      const PreferredAddress& a = *p.preferred_address;
      len = PreferredAddressLen(a);
      if (w) {
        w->PutBytes(a.ipv4);
        w->PutUint(a.ipv4_port, 2);
        w->PutBytes(a.ipv6);
        w->PutUint(a.ipv6_port, 2);
        w->PutU8(uint8_t(a.cid.size()));
        w->PutBytes(a.cid.Span());
        w->PutBytes(a.reset_token);
      }
      return true;
    }
    case Id::kActiveConnectionIdLimit:
      return p.active_connection_id_limit >= 2 && integer(p.active_connection_id_limit);
    case Id::kInitialSourceConnectionId:
      return cid(p.initial_source_connection_id);
    case Id::kRetrySourceConnectionId:
      return cid(p.retry_source_connection_id);
    case Id::kMaxDatagramFrameSize:
      // The presence test must stay to the left, as it guards the dereference.
      return p.max_datagram_frame_size && integer(*p.max_datagram_frame_size);
  }
  return false;
}

// Treats the identifiers up to kRetrySourceConnectionId as one unbroken range. One added beyond it
// must be admitted here and given a case in both switches; in the decoder, a known identifier
// without a case would be accepted and its value ignored.
bool IsKnown(uint64_t id) {
  return id <= uint64_t(Id::kRetrySourceConnectionId) || id == uint64_t(Id::kMaxDatagramFrameSize);
}

// Checks the order (no identifier twice, every known entry present) and gives the total size.
Result<size_t> Measure(const TransportParameters& p, std::span<const ParameterEntry> order) {
  std::vector<uint64_t> ids;
  ids.reserve(order.size());
  size_t total = 0;
  for (const ParameterEntry& e : order) {
    size_t len = 0;
    // Raw bytes are taken as they are, even under a known identifier, so none of the range checks
    // apply to them.
    if (e.raw) {
      len = e.raw->size();
    } else if (!IsKnown(e.id) || !WriteKnown(nullptr, p, e.id, len)) {
      return Err(ErrTransportParameter());
    }
    if (VarintLen(e.id) == 0) return Err(ErrTransportParameter());
    // A one-byte identifier with the value 30000 counts 1 + 1 + 4 = 6 bytes.
    total += VarintLen(e.id) + VarintLen(len) + len;
    ids.push_back(e.id);
  }
  // Sorting a copy of the identifiers puts equal ones side by side and leaves the caller's order
  // alone. It also catches a raw entry that repeats a known one.
  std::sort(ids.begin(), ids.end());
  if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) return Err(ErrTransportParameter());
  return total;
}

}  // namespace

std::vector<ParameterEntry> DefaultParameterOrder(const TransportParameters& p) {
  // Integers equal to their default are left out, because the decoder starts from the same
  // defaults and arrives at the same value.
  const TransportParameters d;
  std::vector<ParameterEntry> out;
  auto add_if = [&](bool present, Id id) {
    if (present) out.push_back(ParameterEntry::Known(id));
  };
  add_if(p.original_destination_connection_id.has_value(), Id::kOriginalDestinationConnectionId);
  add_if(p.max_idle_timeout_ms != d.max_idle_timeout_ms, Id::kMaxIdleTimeout);
  add_if(p.stateless_reset_token.has_value(), Id::kStatelessResetToken);
  add_if(p.max_udp_payload_size != d.max_udp_payload_size, Id::kMaxUdpPayloadSize);
  add_if(p.initial_max_data != d.initial_max_data, Id::kInitialMaxData);
  add_if(p.initial_max_stream_data_bidi_local != d.initial_max_stream_data_bidi_local,
         Id::kInitialMaxStreamDataBidiLocal);
  add_if(p.initial_max_stream_data_bidi_remote != d.initial_max_stream_data_bidi_remote,
         Id::kInitialMaxStreamDataBidiRemote);
  add_if(p.initial_max_stream_data_uni != d.initial_max_stream_data_uni,
         Id::kInitialMaxStreamDataUni);
  add_if(p.initial_max_streams_bidi != d.initial_max_streams_bidi, Id::kInitialMaxStreamsBidi);
  add_if(p.initial_max_streams_uni != d.initial_max_streams_uni, Id::kInitialMaxStreamsUni);
  add_if(p.ack_delay_exponent != d.ack_delay_exponent, Id::kAckDelayExponent);
  add_if(p.max_ack_delay_ms != d.max_ack_delay_ms, Id::kMaxAckDelay);
  add_if(p.disable_active_migration, Id::kDisableActiveMigration);
  add_if(p.preferred_address.has_value(), Id::kPreferredAddress);
  add_if(p.active_connection_id_limit != d.active_connection_id_limit,
         Id::kActiveConnectionIdLimit);
  add_if(p.initial_source_connection_id.has_value(), Id::kInitialSourceConnectionId);
  add_if(p.retry_source_connection_id.has_value(), Id::kRetrySourceConnectionId);
  // Presence decides, not the value: a size of 0 that was set explicitly is still sent.
  add_if(p.max_datagram_frame_size.has_value(), Id::kMaxDatagramFrameSize);
  return out;
}

size_t TransportParametersSize(const TransportParameters& p,
                               std::span<const ParameterEntry> order) {
  auto n = Measure(p, order);
  // A refused order and an empty one both give 0; EncodeTransportParameters() tells them apart by
  // its error.
  return n ? *n : 0;
}

Error EncodeTransportParameters(Writer& w, const TransportParameters& p,
                                std::span<const ParameterEntry> order) {
  // Checks everything before the first byte is written, so a bad order or a short buffer leaves
  // the writer as it was.
  auto total = Measure(p, order);
  if (!total) return total.error();
  if (*total > w.Remaining()) return ErrBufferTooSmall();
  for (const ParameterEntry& e : order) {
    w.PutVarint(e.id);
    if (e.raw) {
      w.PutVarintBytes(*e.raw);
      continue;
    }
    size_t len = 0;
    // The length precedes the value, hence a counting pass and then a writing pass. Both results
    // can be ignored: Measure() has already accepted this entry with the same struct.
    WriteKnown(nullptr, p, e.id, len);
    w.PutVarint(len);
    WriteKnown(&w, p, e.id, len);
  }
  return w.Overflowed() ? ErrBufferTooSmall() : Error();
}

// Empty input is valid and gives the defaults.
Result<TransportParameters> DecodeTransportParameters(Bytes b, Sender from) {
  TransportParameters p;
  Reader r(b);
  std::vector<uint64_t> seen;
  const Error& bad = ErrTransportParameter();
  while (!r.Empty()) {
    uint64_t id;
    Bytes value;
    if (!r.ReadVarint(id) || !r.ReadVarintBytes(value)) return Err(bad);
    // Recorded before unknown identifiers are skipped, so a repeated unknown one is refused as
    // well.
    seen.push_back(id);
    if (!IsKnown(id)) continue;
    Reader v(value);
    // The varint must fill the value exactly: a two-byte varint inside a four-byte value is
    // refused.
    auto integer = [&](uint64_t& out) { return v.ReadVarint(out) && v.Empty(); };
    auto cid = [&](std::optional<ConnectionId>& out) {
      // Checked before the identifier is built from the value. Zero length passes and leaves the
      // field present but empty.
      if (value.size() > kMaxConnectionIdLen) return false;
      out = ConnectionId(value);
      return true;
    };
    // Set by the parameters that a client must not send; the test after the switch combines it
    // with `from`.
    bool server_only = false;
    bool ok = true;
    switch (Id(id)) {
      case Id::kOriginalDestinationConnectionId:
        server_only = true;
        ok = cid(p.original_destination_connection_id);
        break;
      case Id::kMaxIdleTimeout:
        ok = integer(p.max_idle_timeout_ms);
        break;
      case Id::kStatelessResetToken:
        server_only = true;
        ok = value.size() == 16;
        if (ok) {
          p.stateless_reset_token.emplace();
          std::copy(value.begin(), value.end(), p.stateless_reset_token->begin());
        }
        break;
      case Id::kMaxUdpPayloadSize:
        ok = integer(p.max_udp_payload_size) && p.max_udp_payload_size >= kMinUdpPayloadSize;
        break;
      case Id::kInitialMaxData:
        ok = integer(p.initial_max_data);
        break;
      case Id::kInitialMaxStreamDataBidiLocal:
        ok = integer(p.initial_max_stream_data_bidi_local);
        break;
      case Id::kInitialMaxStreamDataBidiRemote:
        ok = integer(p.initial_max_stream_data_bidi_remote);
        break;
      case Id::kInitialMaxStreamDataUni:
        ok = integer(p.initial_max_stream_data_uni);
        break;
      case Id::kInitialMaxStreamsBidi:
        ok = integer(p.initial_max_streams_bidi) &&
             p.initial_max_streams_bidi <= (uint64_t{1} << 60);
        break;
      case Id::kInitialMaxStreamsUni:
        ok = integer(p.initial_max_streams_uni) && p.initial_max_streams_uni <= (uint64_t{1} << 60);
        break;
      case Id::kAckDelayExponent:
        ok = integer(p.ack_delay_exponent) && p.ack_delay_exponent <= kMaxAckDelayExponent;
        break;
      case Id::kMaxAckDelay:
        ok = integer(p.max_ack_delay_ms) && p.max_ack_delay_ms < kMaxAckDelayLimit;
        break;
      case Id::kDisableActiveMigration:
        ok = value.empty();
        // Set even when the value is not empty, which does no harm because the struct is then
        // discarded with the error.
        p.disable_active_migration = true;
        break;
      case Id::kPreferredAddress: {
        server_only = true;
        PreferredAddress a;
        Bytes v4, v6, c, token;
        uint64_t port4, port6;
        uint8_t cid_len;
        // The reads run in wire order and stop at the first failure, so the locals may be unset
        // unless `ok` is true. The closing Empty() refuses trailing bytes.
        ok = v.ReadBytes(4, v4) && v.ReadUint(2, port4) && v.ReadBytes(16, v6) &&
             v.ReadUint(2, port6) && v.ReadU8(cid_len) && cid_len >= 1 &&
             cid_len <= kMaxConnectionIdLen && v.ReadBytes(cid_len, c) && v.ReadBytes(16, token) &&
             v.Empty();
        if (ok) {
          std::copy(v4.begin(), v4.end(), a.ipv4.begin());
          std::copy(v6.begin(), v6.end(), a.ipv6.begin());
          std::copy(token.begin(), token.end(), a.reset_token.begin());
          a.ipv4_port = uint16_t(port4);
          a.ipv6_port = uint16_t(port6);
          a.cid = ConnectionId(c);
          p.preferred_address = a;
        }
        break;
      }
      case Id::kActiveConnectionIdLimit:
        ok = integer(p.active_connection_id_limit) && p.active_connection_id_limit >= 2;
        break;
      case Id::kInitialSourceConnectionId:
        ok = cid(p.initial_source_connection_id);
        break;
      case Id::kRetrySourceConnectionId:
        server_only = true;
        ok = cid(p.retry_source_connection_id);
        break;
      case Id::kMaxDatagramFrameSize: {
        // Read into a local because the field is optional and should become present only when the
        // value is well formed.
        uint64_t size;
        ok = integer(size);
        if (ok) p.max_datagram_frame_size = size;
        break;
      }
    }
    if (!ok || (server_only && from == Sender::kClient)) return Err(bad);
  }
  // A repeated parameter has overwritten the earlier value by now, but the struct is returned only
  // when no identifier occurs twice.
  std::sort(seen.begin(), seen.end());
  if (std::adjacent_find(seen.begin(), seen.end()) != seen.end()) return Err(bad);
  return p;
}

}  // namespace quarl::quic::wire
