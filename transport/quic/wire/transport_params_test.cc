/*
 * Checks the transport parameter codec in both directions. A fully set TransportParameters goes
 * through the order, size, encode and decode calls and must come back equal, with the encoded
 * bytes also walked by a plain Reader in between. The other tests give the decoder an empty block,
 * hand-written hex blocks to refuse and a block with ids to skip, and give the encoder entry lists
 * it must refuse. The buffer size has to come from the same parameters and order that are then
 * encoded.
 */
#include "transport/quic/wire/transport_params.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/crypto/primitives/test_hex.h"

namespace quarl::quic::wire {
namespace {

using crypto::test_hex::FromHex;
using crypto::test_hex::ToHex;
using Vec = std::vector<uint8_t>;
using Id = TransportParameterId;

// Each field is set to something other than its default, so DefaultParameterOrder has to list them
// all and a field lost on the way cannot pass as an absent one. A new field should get a
// non-default value here too. The result holds server-only parameters, so its encoding decodes
// only as Sender::kServer.
TransportParameters ServerParams() {
  TransportParameters p;
  p.original_destination_connection_id = ConnectionId(FromHex("8394c8f03e515708"));
  p.max_idle_timeout_ms = 30000;
  p.stateless_reset_token =
      std::array<uint8_t, 16>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  p.max_udp_payload_size = 1472;
  p.initial_max_data = 20971520;
  p.initial_max_stream_data_bidi_local = 8388608;
  p.initial_max_stream_data_bidi_remote = 8388608;
  p.initial_max_stream_data_uni = 8388608;
  p.initial_max_streams_bidi = 1024;
  p.initial_max_streams_uni = 16;
  p.ack_delay_exponent = 8;
  p.max_ack_delay_ms = 50;
  p.disable_active_migration = true;
  PreferredAddress a;
  a.ipv4 = {127, 0, 0, 1};
  a.ipv4_port = 4433;
  a.ipv6[15] = 1;
  a.ipv6_port = 4434;
  a.cid = ConnectionId(FromHex("aabbccdd"));
  a.reset_token.fill(0x77);
  p.preferred_address = a;
  p.active_connection_id_limit = 4;
  p.initial_source_connection_id = ConnectionId(FromHex("f067a5502a4262b5"));
  p.retry_source_connection_id = ConnectionId(FromHex("0102"));
  p.max_datagram_frame_size = 1200;
  return p;
}

// Compares field by field, so a failure names the field that differs; TransportParameters has no
// operator== of its own. A field added to the struct goes unchecked until it gets a line here.
void ExpectSame(const TransportParameters& a, const TransportParameters& b) {
  EXPECT_EQ(a.original_destination_connection_id, b.original_destination_connection_id);
  EXPECT_EQ(a.max_idle_timeout_ms, b.max_idle_timeout_ms);
  EXPECT_EQ(a.stateless_reset_token, b.stateless_reset_token);
  EXPECT_EQ(a.max_udp_payload_size, b.max_udp_payload_size);
  EXPECT_EQ(a.initial_max_data, b.initial_max_data);
  EXPECT_EQ(a.initial_max_stream_data_bidi_local, b.initial_max_stream_data_bidi_local);
  EXPECT_EQ(a.initial_max_stream_data_bidi_remote, b.initial_max_stream_data_bidi_remote);
  EXPECT_EQ(a.initial_max_stream_data_uni, b.initial_max_stream_data_uni);
  EXPECT_EQ(a.initial_max_streams_bidi, b.initial_max_streams_bidi);
  EXPECT_EQ(a.initial_max_streams_uni, b.initial_max_streams_uni);
  EXPECT_EQ(a.ack_delay_exponent, b.ack_delay_exponent);
  EXPECT_EQ(a.max_ack_delay_ms, b.max_ack_delay_ms);
  EXPECT_EQ(a.disable_active_migration, b.disable_active_migration);
  EXPECT_EQ(a.preferred_address, b.preferred_address);
  EXPECT_EQ(a.active_connection_id_limit, b.active_connection_id_limit);
  EXPECT_EQ(a.initial_source_connection_id, b.initial_source_connection_id);
  EXPECT_EQ(a.retry_source_connection_id, b.retry_source_connection_id);
  EXPECT_EQ(a.max_datagram_frame_size, b.max_datagram_frame_size);
}

// The caller's order with GREASE parameters among the known ones, as a browser sends them; the
// receiver skips the GREASE ones and gets every value back.
TEST(TransportParams, RoundTripInTheGivenOrderWithGrease) {
  TransportParameters p = ServerParams();
  // ParameterEntry::raw is a span and does not own its bytes, so this vector must outlive the
  // order list that refers to it.
  Vec grease_value = FromHex("c0ffee");
  // The first id is 31 * 19088743 + 27 = 591751060, which takes a four-byte varint; the last is 31
  // * 5 + 27 = 182, which takes two and carries an empty value.
  std::vector<ParameterEntry> order = {
      ParameterEntry::Raw(GreaseParameterId(0x1234567), grease_value),
      ParameterEntry::Known(Id::kInitialSourceConnectionId),
      ParameterEntry::Known(Id::kMaxDatagramFrameSize),
      ParameterEntry::Raw(GreaseParameterId(5), {}),
  };
  // The two known ids placed above are left out here, because an identifier listed twice makes the
  // encoder refuse the whole list.
  for (const ParameterEntry& e : DefaultParameterOrder(p)) {
    if (e.id != uint64_t(Id::kInitialSourceConnectionId) &&
        e.id != uint64_t(Id::kMaxDatagramFrameSize)) {
      order.push_back(e);
    }
  }
  size_t size = TransportParametersSize(p, order);
  ASSERT_GT(size, 0u);
  // The buffer has no slack: a computed size that is too small makes the encoding fail, and one
  // that is too large shows in the Written check.
  Vec out(size);
  Writer w(out);
  ASSERT_FALSE(EncodeTransportParameters(w, p, order));
  EXPECT_EQ(w.Written(), size);

  // The order on the wire is the one given.
  Reader r(out);
  // Each parameter is an id varint, a length varint and that many value bytes, so the walk needs
  // no knowledge of the ids. Values are compared for raw entries only; those of the known ones are
  // checked after decoding.
  for (const ParameterEntry& e : order) {
    uint64_t id;
    Bytes value;
    ASSERT_TRUE(r.ReadVarint(id) && r.ReadVarintBytes(value));
    EXPECT_EQ(id, e.id);
    if (e.raw) EXPECT_EQ(ToHex(value), ToHex(*e.raw));
  }
  EXPECT_TRUE(IsGreaseParameterId(order[0].id));
  EXPECT_FALSE(IsGreaseParameterId(uint64_t(Id::kMaxDatagramFrameSize)));

  auto back = DecodeTransportParameters(out, Sender::kServer);
  ASSERT_TRUE(back) << back.error().Message();
  ExpectSame(*back, p);
}

TEST(TransportParams, AbsentMeansDefault) {
  // No bytes at all is a valid block: no parameter is mandatory at this layer, not even the source
  // connection id.
  auto p = DecodeTransportParameters({}, Sender::kClient);
  ASSERT_TRUE(p);
  ExpectSame(*p, TransportParameters());
  EXPECT_FALSE(p->max_datagram_frame_size);
  EXPECT_TRUE(DefaultParameterOrder(TransportParameters()).empty());
}

TEST(TransportParams, EncoderRefusals) {
  TransportParameters p;
  // Large enough for each list below, so a refusal comes from the entries and not from the space.
  Vec out(256);
  struct Case {
    const char* what;
    std::vector<ParameterEntry> order;
  };
  // Duplicates are judged by number, whatever the kind of entry: Raw(0x01) collides with
  // kMaxIdleTimeout. The last entry has neither a raw value nor an id that TransportParameters can
  // supply one for.
  const Case cases[] = {
      {"the same id twice",
       {ParameterEntry::Known(Id::kMaxIdleTimeout), ParameterEntry::Known(Id::kMaxIdleTimeout)}},
      {"a raw entry repeating a known one",
       {ParameterEntry::Known(Id::kMaxIdleTimeout), ParameterEntry::Raw(0x01, {})}},
      {"an absent optional value", {ParameterEntry::Known(Id::kInitialSourceConnectionId)}},
      {"an unknown id without a value", {ParameterEntry{0x4242, std::nullopt}}},
  };
  for (const Case& c : cases) {
    // A fresh Writer for each case, since the position and the overflow flag of a used one would
    // carry over.
    Writer w(out);
    EXPECT_EQ(EncodeTransportParameters(w, p, c.order), ErrTransportParameter()) << c.what;
  }
  // 21 is one above the largest exponent allowed, so the encoder applies the range the decoder
  // enforces.
  p.ack_delay_exponent = 21;
  Writer w(out);
  const ParameterEntry bad[] = {ParameterEntry::Known(Id::kAckDelayExponent)};
  EXPECT_EQ(EncodeTransportParameters(w, p, bad), ErrTransportParameter());
  // The plain order starts with id 0x00, whose eight-byte value follows an id byte and a length
  // byte; those two alone would fill this buffer. The parameters are valid, so the error must be
  // the one about space.
  Vec small(2);
  Writer ws(small);
  TransportParameters q = ServerParams();
  auto order = DefaultParameterOrder(q);
  EXPECT_EQ(EncodeTransportParameters(ws, q, order), ErrBufferTooSmall());
}

// Every refusal of the decoder, a duplicate first.
TEST(TransportParams, HostileBlocks) {
  struct Case {
    const char* what;
    std::string_view hex;
    Sender from;
  };
  // Values are varints whose top two bits give the length. In 03024400, 4400 is 0x0400 = 1024,
  // below 1200; in 0b0480004000, 80004000 is 16384 = 2^14; d000000000000001 is 2^60 + 1. The
  // preferred_address of 0x29 = 41 bytes is complete (4 + 2 + 16 + 2 + 1 + 16), so only its zero
  // id length is wrong. Malformed server-only parameters are sent as kServer, or the sender rule
  // would refuse them first.
  const Case cases[] = {
      {"a duplicate known parameter", "0102406401024064", Sender::kClient},
      {"a duplicate unknown parameter", "4042000040420000", Sender::kClient},
      {"a duplicate with another value", "01014001024064", Sender::kClient},
      {"cut in the id", "40", Sender::kClient},
      {"cut in the length", "01", Sender::kClient},
      {"length beyond the block", "0105aa", Sender::kClient},
      {"integer with trailing bytes", "01020100", Sender::kClient},
      {"integer cut", "010140", Sender::kClient},
      {"max_udp_payload_size below 1200", "03024400", Sender::kClient},
      {"ack_delay_exponent above 20", "0a0115", Sender::kClient},
      {"max_ack_delay of 2^14", "0b0480004000", Sender::kClient},
      {"active_connection_id_limit of 1", "0e0101", Sender::kClient},
      {"initial_max_streams_bidi above 2^60", "0808d000000000000001", Sender::kClient},
      {"initial_max_streams_uni above 2^60", "0908d000000000000001", Sender::kClient},
      {"disable_active_migration with a value", "0c0100", Sender::kClient},
      {"stateless_reset_token of 15 bytes",
       "020f"
       "000102030405060708090a0b0c0d0e",
       Sender::kServer},
      {"initial_source_connection_id of 21 bytes",
       "0f15"
       "000102030405060708090a0b0c0d0e0f1011121314",
       Sender::kClient},
      {"preferred_address cut", "0d0a7f000001115c00000000", Sender::kServer},
      {"preferred_address with an empty id",
       "0d29"
       "7f000001115c"
       "00000000000000000000000000000001115d"
       "00"
       "77777777777777777777777777777777",
       Sender::kServer},
      {"original_destination_connection_id from a client", "0000", Sender::kClient},
      {"stateless_reset_token from a client",
       "0210"
       "000102030405060708090a0b0c0d0e0f",
       Sender::kClient},
      {"retry_source_connection_id from a client", "1000", Sender::kClient},
      {"max_datagram_frame_size cut", "200140", Sender::kClient},
  };
  for (const Case& c : cases) {
    // The bytes may be a temporary, because TransportParameters keeps identifiers, tokens and
    // addresses by value and no span into the input.
    auto p = DecodeTransportParameters(FromHex(c.hex), c.from);
    ASSERT_FALSE(p) << c.what;
    // Cut blocks must give this error as well: ErrTruncated from the reader would close the
    // connection with the frame encoding code instead.
    EXPECT_EQ(p.error(), ErrTransportParameter()) << c.what;
    EXPECT_EQ(TransportCodeOf(p.error()), TransportCode::kTransportParameterError);
  }
}

TEST(TransportParams, UnknownAndGreaseAreSkipped) {
  // A GREASE id (27), an unknown id of two bytes with a value, then max_idle_timeout.
  auto p = DecodeTransportParameters(FromHex("1b03aabbcc"
                                             "7f0101ff"
                                             "01024064"),
                                     Sender::kClient);
  ASSERT_TRUE(p) << p.error().Message();
  // 4064 is the two-byte form of 0x64 = 100. Reaching it proves that both skipped values were
  // stepped over by their full lengths, 3 and 1.
  EXPECT_EQ(p->max_idle_timeout_ms, 100u);
}

}  // namespace
}  // namespace quarl::quic::wire
