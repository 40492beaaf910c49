/*
 * Pins the frame codec to exact bytes in both directions and checks which input each side refuses.
 * The round-trip test encodes a table of frames, compares the hex, decodes it and encodes the
 * result again. The tests after it cover ACK arithmetic, padding runs, malformed input, the
 * encoder's own refusals and the table of frames per packet type. The last test drives
 * `ForEachFrame`, which joins decoding, the packet type check and the summary. The tests share
 * just `kData` and `Encode`, so they can run in any order.
 */
#include "transport/quic/wire/frame.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/crypto/primitives/test_hex.h"

namespace quarl::quic::wire {
namespace {

using crypto::test_hex::FromHex;
using crypto::test_hex::ToHex;
using Vec = std::vector<uint8_t>;

// Frames refer to their data by span, so these bytes need to outlive every frame built from them;
// at namespace scope they do. In the hex below they appear as 68656c6c6f, after a length of 05
// where the frame has one.
const Vec kData = {'h', 'e', 'l', 'l', 'o'};

// Encodes into a buffer of exactly `FrameSize` bytes, which tests the size function too: a size
// too small makes the encoder fail, one too large leaves `Written` short of the buffer. The checks
// are EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
Vec Encode(const Frame& f) {
  Vec out(FrameSize(f));
  Writer w(out);
  Error e = EncodeFrame(w, f);
  EXPECT_FALSE(e) << e.Message();
  EXPECT_EQ(w.Written(), out.size());
  return out;
}

// Each frame with its exact encoding: encoding gives the bytes, decoding them gives the frame back
// and consumes them all.
TEST(Frames, EncodingsRoundTrip) {
  // The values are the smallest that keep the rules: `retire_prior_to` 1 stays below sequence 2,
  // and the identifier is not empty. The token counts up from 00 to 0f, so a shifted or reversed
  // copy would show in the hex.
  NewConnectionId ncid;
  ncid.sequence = 2;
  ncid.retire_prior_to = 1;
  ncid.cid = ConnectionId(FromHex("a1a2a3a4"));
  for (size_t i = 0; i < 16; ++i) ncid.reset_token[i] = uint8_t(i);
  PathChallenge challenge;
  challenge.data = {1, 2, 3, 4, 5, 6, 7, 8};
  PathResponse response;
  response.data = challenge.data;
  // The wire stores each gap as the previous smallest minus the next largest minus 2: 95 - 90 - 2
  // = 3 and 80 - 5 - 2 = 73. As 73 is above 63, it takes the two-byte varint 4049.
  Ack ack;
  ack.ranges = {{95, 100}, {80, 90}, {5, 5}};
  ack.ack_delay = 0x1234;
  // Same ranges and delay, so its encoding differs from the plain ACK in the type byte, 03, and in
  // the three counts at the end.
  Ack ack_ecn = ack;
  ack_ecn.has_ecn = true;
  ack_ecn.ecn = {1, 2, 3};

  struct Case {
    const char* name;
    Frame frame;
    std::string_view hex;
  };
  // The top two bits of a varint's first byte give its length: 1000 is 0x3e8 and becomes 43e8,
  // 2^20 becomes 80100000. STREAM types are built from flag bits: offset 0 with a length gives
  // 08|02 = 0a, leaving the offset field out; offset 7 with length and fin gives 0f; offset 7
  // alone gives 0c. An application close has no frame type field, so 1d is followed by the error
  // code 4100 and the reason length 00.
  const Case cases[] = {
      {"PADDING x3", Padding{3}, "000000"},
      {"PING", Ping{}, "01"},
      // Largest 100, delay, 2 more ranges, first range 5; gap 3 (to 90), length 10; gap 73 (to
      // 5), length 0.
      {"ACK", ack, "02406452340205030a404900"},
      {"ACK_ECN", ack_ecn, "03406452340205030a404900010203"},
      {"RESET_STREAM", ResetStream{4, 0x10d, 1000}, "0404410d43e8"},
      {"STOP_SENDING", StopSending{8, 0}, "050800"},
      {"CRYPTO", Crypto{64, kData}, "0640400568656c6c6f"},
      {"NEW_TOKEN", NewToken{kData}, "070568656c6c6f"},
      {"STREAM offset 0, length, no fin", Stream{0, 0, kData, false, true}, "0a000568656c6c6f"},
      {"STREAM offset, length, fin", Stream{1, 7, kData, true, true}, "0f01070568656c6c6f"},
      {"STREAM to the packet's end", Stream{1, 7, kData, false, false}, "0c010768656c6c6f"},
      {"MAX_DATA", MaxData{1 << 20}, "1080100000"},
      {"MAX_STREAM_DATA", MaxStreamData{3, 16}, "110310"},
      {"MAX_STREAMS bidi", MaxStreams{true, 100}, "124064"},
      {"MAX_STREAMS uni", MaxStreams{false, 3}, "1303"},
      {"DATA_BLOCKED", DataBlocked{9}, "1409"},
      {"STREAM_DATA_BLOCKED", StreamDataBlocked{2, 9}, "150209"},
      {"STREAMS_BLOCKED bidi", StreamsBlocked{true, 1}, "1601"},
      {"STREAMS_BLOCKED uni", StreamsBlocked{false, 1}, "1701"},
      {"NEW_CONNECTION_ID", ncid, "18020104a1a2a3a4000102030405060708090a0b0c0d0e0f"},
      {"RETIRE_CONNECTION_ID", RetireConnectionId{1}, "1901"},
      {"PATH_CHALLENGE", challenge, "1a0102030405060708"},
      {"PATH_RESPONSE", response, "1b0102030405060708"},
      {"CONNECTION_CLOSE transport", ConnectionClose{false, 0x0a, 0x08, kData},
       "1c0a080568656c6c6f"},
      {"CONNECTION_CLOSE application", ConnectionClose{true, 0x100, 0, {}}, "1d410000"},
      {"HANDSHAKE_DONE", HandshakeDone{}, "1e"},
      {"DATAGRAM with length", Datagram{kData, true}, "310568656c6c6f"},
      {"DATAGRAM to the packet's end", Datagram{kData, false}, "3068656c6c6f"},
  };
  for (const Case& c : cases) {
    Vec bytes = Encode(c.frame);
    EXPECT_EQ(ToHex(bytes), c.hex) << c.name;
    Reader r(bytes);
    uint64_t type = 0;
    auto f = DecodeFrame(r, &type);
    // ASSERT rather than EXPECT, as the lines below dereference `f`.
    ASSERT_TRUE(f) << c.name << ": " << f.error().Message();
    EXPECT_TRUE(r.Empty()) << c.name;
    // For STREAM this compares the flag bits as well, since the type is the whole byte and not the
    // base value 0x08.
    EXPECT_EQ(type, FrameTypeOf(c.frame)) << c.name;
    EXPECT_EQ(f->index(), c.frame.index()) << c.name;
    // Re-encoding the decoded frame gives the same bytes: every field came back.
    EXPECT_EQ(ToHex(Encode(*f)), c.hex) << c.name;
  }
}

// Ranges are relative on the wire and absolute once decoded. Largest 100 with first range 5 gives
// 95 to 100; gap 3 puts the next largest at 95 - 3 - 2 = 90, and length 10 its smallest at 80; gap
// 73 leads to 80 - 73 - 2 = 5, with length 0.
TEST(Frames, AckRangesComeBackAbsolute) {
  Vec bytes = FromHex("02406452340205030a404900");
  Reader r(bytes);
  auto f = DecodeFrame(r);
  ASSERT_TRUE(f);
  const Ack& a = std::get<Ack>(*f);
  EXPECT_EQ(a.ranges, (std::vector<AckRange>{{95, 100}, {80, 90}, {5, 5}}));
  EXPECT_EQ(a.Largest(), 100u);

  // The smallest range may reach packet 0 exactly.
  Vec edge = FromHex("020a0001000800");
  // Largest 10 with first range 0, then gap 8: 10 - 8 - 2 = 0. A gap of 9 would fall below zero,
  // and `HostileInputs` expects that to be refused.
  Reader r2(edge);
  auto f2 = DecodeFrame(r2);
  ASSERT_TRUE(f2);
  EXPECT_EQ(std::get<Ack>(*f2).ranges, (std::vector<AckRange>{{10, 10}, {0, 0}}));
}

// Four zero bytes come back as one frame with count 4. The second decode has to find the PING
// untouched, so the run may not swallow the byte that ends it.
TEST(Frames, PaddingRunIsOneFrameAndStopsAtTheNext) {
  Vec bytes = FromHex("0000000001");
  Reader r(bytes);
  auto f = DecodeFrame(r);
  ASSERT_TRUE(f);
  EXPECT_EQ(std::get<Padding>(*f).count, 4u);
  ASSERT_TRUE(DecodeFrame(r));
  EXPECT_TRUE(r.Empty());
}

// Hostile frames: truncated anywhere, lying lengths and counts, values out of their ranges.
TEST(Frames, HostileInputs) {
  struct Case {
    const char* what;
    std::string_view hex;
    Error want;
  };
  // Where two errors are possible, the table fixes which check comes first. A range count of 2^62
  // - 1 is an encoding error because it exceeds `kMaxAckRanges`, while a count of 10 with no bytes
  // behind it is a truncation. An identifier length of 21 is refused although nothing follows it,
  // so the length is judged before the bytes are read. Type 4021 is the two-byte form of 0x21 and
  // is just as unknown. For offsets, ffffffffffffffff is 2^62 - 1, so even one data byte goes past
  // the limit.
  const Case cases[] = {
      {"no type", "", ErrTruncated()},
      {"unknown type", "21", ErrFrameEncoding()},
      {"unknown two-byte type", "4021", ErrFrameEncoding()},
      {"ACK cut after largest", "0264", ErrTruncated()},
      {"ACK first range above largest", "0205000006", ErrFrameEncoding()},
      {"ACK range count of 2^62 - 1", "020a00ffffffffffffffff00", ErrFrameEncoding()},
      {"ACK range count beyond the bytes", "020a000a00", ErrTruncated()},
      {"ACK gap below zero", "020a00010a0000", ErrFrameEncoding()},
      {"ACK gap leaves no room", "020a0001000900", ErrFrameEncoding()},
      {"ACK length below zero", "020a0001000009", ErrFrameEncoding()},
      {"ACK_ECN without counts", "030a000000", ErrTruncated()},
      {"ACK_ECN with two counts", "030a0000000102", ErrTruncated()},
      {"RESET_STREAM cut", "040401", ErrTruncated()},
      {"CRYPTO length beyond the packet", "06000568", ErrTruncated()},
      {"CRYPTO past 2^62 - 1", "06ffffffffffffffff0268656c", ErrFrameEncoding()},
      {"NEW_TOKEN empty", "0700", ErrFrameEncoding()},
      {"STREAM cut in the offset", "0e0180", ErrTruncated()},
      {"STREAM length beyond the packet", "0a0009aa", ErrTruncated()},
      {"STREAM past 2^62 - 1", "0c01ffffffffffffffffaa", ErrFrameEncoding()},
      {"MAX_STREAMS above 2^60", "12d000000000000001", ErrFrameEncoding()},
      {"STREAMS_BLOCKED above 2^60", "17d000000000000001", ErrFrameEncoding()},
      {"NEW_CONNECTION_ID of length 0",
       "18010000"
       "000102030405060708090a0b0c0d0e0f",
       ErrFrameEncoding()},
      {"NEW_CONNECTION_ID of length 21", "18010015", ErrFrameEncoding()},
      {"NEW_CONNECTION_ID retiring ahead",
       "18010204a1a2a3a4"
       "000102030405060708090a0b0c0d0e0f",
       ErrFrameEncoding()},
      {"NEW_CONNECTION_ID cut in the token", "18010004a1a2a3a40001", ErrTruncated()},
      {"PATH_CHALLENGE cut", "1a01020304", ErrTruncated()},
      {"CONNECTION_CLOSE reason beyond the packet", "1c0a0005aa", ErrTruncated()},
      {"CONNECTION_CLOSE cut before reason length", "1c0a00", ErrTruncated()},
      {"application CONNECTION_CLOSE cut", "1d", ErrTruncated()},
      {"DATAGRAM length beyond the packet", "3105aa", ErrTruncated()},
  };
  for (const Case& c : cases) {
    Vec bytes = FromHex(c.hex);
    Reader r(bytes);
    auto f = DecodeFrame(r);
    // A case that decodes by mistake ends the whole test, since `error()` is read next.
    ASSERT_FALSE(f) << c.what;
    EXPECT_EQ(f.error(), c.want) << c.what << ": " << f.error().Message();
    // Truncation and bad encoding are told apart locally, but both have to map to the same close
    // code for the peer.
    EXPECT_EQ(TransportCodeOf(f.error()), TransportCode::kFrameEncodingError) << c.what;
  }
}

TEST(Frames, EncoderRefusesWhatBreaksTheRules) {
  // Larger than the frames below need, so a refusal comes from a broken rule and not from lack of
  // space.
  Vec out(64);
  struct Case {
    const char* what;
    Frame frame;
    Error want;
  };
  Ack unordered;
  // The second range reaches above the first, so the list is not descending.
  unordered.ranges = {{5, 10}, {9, 12}};
  Ack adjacent;
  adjacent.ranges = {{5, 10}, {1, 4}};  // no gap: they would be one range
  NewConnectionId empty_cid;
  // The limits are probed just past their edge: 2^60 + 1 streams, a maximum of 2^62, and five
  // bytes of data starting at offset 2^62 - 1.
  const Case cases[] = {
      {"empty ACK", Ack{}, ErrFrameEncoding()},
      {"ranges out of order", unordered, ErrFrameEncoding()},
      {"adjacent ranges", adjacent, ErrFrameEncoding()},
      {"empty NEW_TOKEN", NewToken{}, ErrFrameEncoding()},
      {"zero-length NEW_CONNECTION_ID", empty_cid, ErrFrameEncoding()},
      {"MAX_STREAMS above 2^60", MaxStreams{true, (uint64_t{1} << 60) + 1}, ErrFrameEncoding()},
      {"MAX_DATA above 2^62 - 1", MaxData{kMaxVarint + 1}, ErrFrameEncoding()},
      {"STREAM past 2^62 - 1", Stream{0, kMaxVarint, kData, false, true}, ErrFrameEncoding()},
      {"PADDING of nothing", Padding{0}, ErrFrameEncoding()},
  };
  for (const Case& c : cases) {
    Writer w(out);
    EXPECT_EQ(EncodeFrame(w, c.frame), c.want) << c.what;
  }
  // The CRYPTO frame needs 8 bytes: type, offset, length and five of data. With room for 4 the
  // encoder has to fail before its first write, so `Written` stays 0 and no partial frame is left
  // in the packet.
  Vec small(4);
  Writer w(small);
  EXPECT_EQ(EncodeFrame(w, Crypto{0, kData}), ErrBufferTooSmall());
  EXPECT_EQ(w.Written(), 0u);
}

TEST(Frames, PacketTypesCarryOnlyTheirFrames) {
  struct Case {
    uint64_t type;
    bool initial, handshake, zero_rtt, one_rtt;
  };
  // 0x08 and 0x0f are the two ends of the STREAM range, so the flag bits must not change the
  // answer. The two closes differ: the transport one may travel in every packet type listed here,
  // the application one just in 0-RTT and 1-RTT. 0x40 is no known type and is refused everywhere.
  const Case cases[] = {
      {0x00, true, true, true, true},                                        // PADDING
      {0x01, true, true, true, true},                                        // PING
      {0x02, true, true, false, true},                                       // ACK
      {0x06, true, true, false, true},                                       // CRYPTO
      {0x07, false, false, false, true},                                     // NEW_TOKEN
      {0x08, false, false, true, true},                                      // STREAM
      {0x0f, false, false, true, true},   {0x18, false, false, true, true},  // NEW_CONNECTION_ID
      {0x1b, false, false, false, true},                                     // PATH_RESPONSE
      {0x1c, true, true, true, true},     // CONNECTION_CLOSE (transport)
      {0x1d, false, false, true, true},   // CONNECTION_CLOSE (application)
      {0x1e, false, false, false, true},  // HANDSHAKE_DONE
      {0x31, false, false, true, true},   // DATAGRAM
      {0x40, false, false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FrameAllowedIn(c.type, PacketType::kInitial), c.initial) << c.type;
    EXPECT_EQ(FrameAllowedIn(c.type, PacketType::kHandshake), c.handshake) << c.type;
    EXPECT_EQ(FrameAllowedIn(c.type, PacketType::kZeroRtt), c.zero_rtt) << c.type;
    EXPECT_EQ(FrameAllowedIn(c.type, PacketType::kOneRtt), c.one_rtt) << c.type;
    EXPECT_FALSE(FrameAllowedIn(c.type, PacketType::kRetry)) << c.type;
  }
  // Types that ask for no acknowledgement come first, then two that do.
  EXPECT_FALSE(AckEliciting(0x02));
  EXPECT_FALSE(AckEliciting(0x00));
  EXPECT_FALSE(AckEliciting(0x1c));
  EXPECT_TRUE(AckEliciting(0x01));
  EXPECT_TRUE(AckEliciting(0x06));
}

TEST(Frames, PayloadWalk) {
  struct Case {
    const char* what;
    std::string_view hex;
    PacketType packet;
    Error want;
    size_t frames;
    bool ack_eliciting;
    uint64_t failed_type;
  };
  // In the first case the ACK takes five bytes and the four zeros left over are one Padding, hence
  // 2 frames. A refused frame is not counted, but its type is reported in full, 0x0a with its flag
  // bit. In the last case CRYPTO breaks off inside a two-byte offset, and the summary still holds
  // what the PING before it added. An empty payload fails before any type is read, so the failed
  // type stays 0.
  const Case cases[] = {
      {"ACK and padding", "020a00000000000000", PacketType::kInitial, {}, 2, false, 0},
      {"CRYPTO then PING", "0600016101", PacketType::kHandshake, {}, 2, true, 0},
      {"STREAM in an Initial", "0a000161", PacketType::kInitial, ErrProtocolViolation(), 0, false,
       0x0a},
      {"HANDSHAKE_DONE in 0-RTT", "1e", PacketType::kZeroRtt, ErrProtocolViolation(), 0, false,
       0x1e},
      {"no frames at all", "", PacketType::kOneRtt, ErrProtocolViolation(), 0, false, 0},
      {"a good frame then a cut one", "010640", PacketType::kOneRtt, ErrTruncated(), 1, true, 0x06},
  };
  for (const Case& c : cases) {
    PayloadSummary s;
    std::vector<uint64_t> seen;
    // The bytes from `FromHex` are a temporary that lives until this statement ends. Decoded
    // frames point into it, so the callback keeps their types and not the frames.
    Error e = ForEachFrame(
        FromHex(c.hex), c.packet,
        [&](Frame&& f) {
          seen.push_back(FrameTypeOf(f));
          return Error();
        },
        &s);
    EXPECT_EQ(e, c.want) << c.what;
    EXPECT_EQ(s.frames, c.frames) << c.what;
    // The callback has to run once per counted frame, and not for the frame that failed.
    EXPECT_EQ(seen.size(), c.frames) << c.what;
    EXPECT_EQ(s.ack_eliciting, c.ack_eliciting) << c.what;
    EXPECT_EQ(s.failed_frame_type, c.failed_type) << c.what;
  }
  // The callback's error ends the walk.
  Error stop = errors::New("stop");
  // Three PINGs, with the error returned on the second call; a count of 2 shows that the third was
  // never handed over.
  int calls = 0;
  EXPECT_EQ(ForEachFrame(FromHex("010101"), PacketType::kOneRtt,
                         [&](Frame&&) { return ++calls == 2 ? stop : Error(); }),
            stop);
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace quarl::quic::wire
