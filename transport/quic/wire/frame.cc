/*
 * Converts QUIC frames between wire bytes and the Frame variant, and answers questions about frame
 * types by number. DecodeFrame reads a type varint, then parses the body that type calls for,
 * returning a typed frame or an error. EncodeFrame goes the other way: it measures the frame,
 * checks the room left, then visits the variant to write it. The field layout is thus spelled out
 * in the decoder, in Write and in Counter::Of, and the flag bits in FrameTypeOf must match all of
 * them. FrameAllowedIn and AckEliciting work on the bare type number, so they need no decoded
 * frame.
 */
#include "transport/quic/wire/frame.h"

#include <type_traits>

namespace quarl::quic::wire {

namespace {

// Merges the call operators of several lambdas into one object, so that std::visit picks the
// lambda by the type of the variant's active alternative.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Lets callers write Overloaded{...} and have the unnameable lambda types deduced from the
// initialisers.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Offsets plus lengths of stream and crypto data end at 2^62 - 1 at most.
bool WithinStreamLimit(uint64_t offset, size_t len) {
  // The offset is tested first so that the subtraction cannot wrap, and no sum is formed that
  // could overflow. With offset = kMaxVarint - 10, a length of 10 passes and 11 fails.
  return offset <= kMaxVarint && len <= kMaxVarint - offset;
}

// Returns from the enclosing function when a read fails, so it only fits functions that return a
// Result. Chained reads joined with && stop at the first failure, and the fields after it are
// never used.
#define READ(expr)                           \
  do {                                       \
    if (!(expr)) return Err(ErrTruncated()); \
  } while (0)

// Turns the wire form, which counts downwards from the largest packet number, into explicit
// {smallest, largest} pairs in descending order. For example largest 10 and first 3 give {7, 10};
// a following gap of 1 and length of 2 give {2, 4}.
Result<Frame> DecodeAck(Reader& r, bool ecn) {
  uint64_t largest, delay, count, first;
  READ(r.ReadVarint(largest) && r.ReadVarint(delay) && r.ReadVarint(count) && r.ReadVarint(first));
  // Without this, largest - first would wrap to a huge smallest value.
  if (first > largest) return Err(ErrFrameEncoding());
  // Each further range takes two bytes at least: a count beyond what remains is a lie, and beyond
  // the cap it is refused before anything is allocated.
  if (count >= kMaxAckRanges) return Err(ErrFrameEncoding());
  // With 19 bytes left a count of 10 is refused, since 19 / 2 is 9. Passing this does not prove
  // the ranges are complete, so each read in the loop is still checked.
  if (count > r.Remaining() / 2) return Err(ErrTruncated());
  Ack a;
  // Kept exactly as read; no scaling is applied at this level.
  a.ack_delay = delay;
  // The count on the wire leaves out the first range, hence the extra one. The same offset
  // explains why a count equal to kMaxAckRanges is refused above while Write accepts that many
  // ranges in total.
  a.ranges.reserve(size_t(count) + 1);
  a.ranges.push_back({largest - first, largest});
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t gap, len;
    READ(r.ReadVarint(gap) && r.ReadVarint(len));
    uint64_t prev_smallest = a.ranges.back().smallest;
    // The next range's largest is two below the previous smallest, less the gap.
    if (prev_smallest < 2 || gap > prev_smallest - 2) return Err(ErrFrameEncoding());
    // A gap of 0 still leaves one packet unacknowledged: after a smallest of 7 the next range ends
    // at 5, and 6 is missing. Touching ranges therefore cannot be expressed.
    uint64_t next_largest = prev_smallest - 2 - gap;
    // Keeps next_largest - len from going below packet number 0.
    if (len > next_largest) return Err(ErrFrameEncoding());
    a.ranges.push_back({next_largest - len, next_largest});
  }
  if (ecn) {
    a.has_ecn = true;
    READ(r.ReadVarint(a.ecn.ect0) && r.ReadVarint(a.ecn.ect1) && r.ReadVarint(a.ecn.ce));
  }
  return a;
}

// The low three bits of the type say which fields are present: 0x04 an offset, 0x02 a length, 0x01
// the end of the stream. Type 0x0b, for instance, has no offset, has a length and sets fin.
Result<Frame> DecodeStream(Reader& r, uint64_t type) {
  Stream s;
  READ(r.ReadVarint(s.stream_id));
  if (type & 0x04) READ(r.ReadVarint(s.offset));
  s.has_length = (type & 0x02) != 0;
  s.fin = (type & 0x01) != 0;
  if (s.has_length) {
    READ(r.ReadVarintBytes(s.data));
  } else {
    // Without a length the data runs to the end of the reader, so such a frame is the last one in
    // its input. Asking for exactly what remains is why the result is not tested.
    r.ReadBytes(r.Remaining(), s.data);
  }
  // Checked after the data is read because, in the form without a length, the size is known only
  // then.
  if (!WithinStreamLimit(s.offset, s.data.size())) return Err(ErrFrameEncoding());
  return s;
}

}  // namespace

// Decodes one frame and leaves the reader just past it, so a caller can loop until the reader is
// empty. On an error the reader is not moved back to the start of the frame.
Result<Frame> DecodeFrame(Reader& r, uint64_t* frame_type) {
  uint64_t type;
  READ(r.ReadVarint(type));
  // Stored before the body is parsed, so a caller learns the type even when the body is malformed
  // or the type is unknown. It is left untouched if the type itself cannot be read.
  if (frame_type) *frame_type = type;
  switch (type) {
    case 0x00: {
      Padding p;
      // Folds a run of zero bytes into a single Padding instead of yielding one frame per byte.
      // The Empty test must come first, as Peek is dereferenced.
      while (!r.Empty() && *r.Peek() == 0) {
        r.Skip(1);
        ++p.count;
      }
      return p;
    }
    case 0x01:
      return Ping{};
    case 0x02:
    case 0x03:
      return DecodeAck(r, type == 0x03);
    case 0x04: {
      ResetStream f;
      READ(r.ReadVarint(f.stream_id) && r.ReadVarint(f.error_code) && r.ReadVarint(f.final_size));
      return f;
    }
    case 0x05: {
      StopSending f;
      READ(r.ReadVarint(f.stream_id) && r.ReadVarint(f.error_code));
      return f;
    }
    case 0x06: {
      Crypto f;
      READ(r.ReadVarint(f.offset) && r.ReadVarintBytes(f.data));
      if (!WithinStreamLimit(f.offset, f.data.size())) return Err(ErrFrameEncoding());
      return f;
    }
    case 0x07: {
      NewToken f;
      READ(r.ReadVarintBytes(f.token));
      // A token of length zero is an encoding error, and Write refuses it too.
      if (f.token.empty()) return Err(ErrFrameEncoding());
      return f;
    }
    case 0x08:
    case 0x09:
    case 0x0a:
    case 0x0b:
    case 0x0c:
    case 0x0d:
    case 0x0e:
    case 0x0f:
      return DecodeStream(r, type);
    case 0x10: {
      MaxData f;
      READ(r.ReadVarint(f.maximum));
      return f;
    }
    case 0x11: {
      MaxStreamData f;
      READ(r.ReadVarint(f.stream_id) && r.ReadVarint(f.maximum));
      return f;
    }
    case 0x12:
    case 0x13: {
      MaxStreams f;
      // The even type of the pair is the bidirectional one, here and for 0x16 and 0x17;
      // FrameTypeOf relies on the same pairing.
      f.bidi = type == 0x12;
      READ(r.ReadVarint(f.maximum));
      if (f.maximum > kMaxStreamCount) return Err(ErrFrameEncoding());
      return f;
    }
    case 0x14: {
      DataBlocked f;
      READ(r.ReadVarint(f.limit));
      return f;
    }
    case 0x15: {
      StreamDataBlocked f;
      READ(r.ReadVarint(f.stream_id) && r.ReadVarint(f.limit));
      return f;
    }
    case 0x16:
    case 0x17: {
      StreamsBlocked f;
      f.bidi = type == 0x16;
      READ(r.ReadVarint(f.limit));
      if (f.limit > kMaxStreamCount) return Err(ErrFrameEncoding());
      return f;
    }
    case 0x18: {
      NewConnectionId f;
      uint8_t len;
      Bytes cid, token;
      READ(r.ReadVarint(f.sequence) && r.ReadVarint(f.retire_prior_to) && r.ReadU8(len));
      // The length is judged before any of the id is read, so a bad length is reported as an
      // encoding error even if the bytes are also missing.
      if (len < 1 || len > kMaxConnectionIdLen) return Err(ErrFrameEncoding());
      READ(r.ReadBytes(len, cid) && r.ReadBytes(16, token));
      // Equality is allowed: a frame with sequence 5 may ask to retire everything before 5, but
      // not before 6.
      if (f.retire_prior_to > f.sequence) return Err(ErrFrameEncoding());
      f.cid = ConnectionId(cid);
      // The read above succeeded, so token holds exactly 16 bytes, which is what the fixed-size
      // destination has to take.
      std::copy(token.begin(), token.end(), f.reset_token.begin());
      return f;
    }
    case 0x19: {
      RetireConnectionId f;
      READ(r.ReadVarint(f.sequence));
      return f;
    }
    case 0x1a:
    case 0x1b: {
      Bytes data;
      // Both path frames carry the same fixed 8 bytes, so they share the read and part only on the
      // result type.
      READ(r.ReadBytes(8, data));
      if (type == 0x1a) {
        PathChallenge f;
        std::copy(data.begin(), data.end(), f.data.begin());
        return f;
      }
      PathResponse f;
      std::copy(data.begin(), data.end(), f.data.begin());
      return f;
    }
    case 0x1c:
    case 0x1d: {
      ConnectionClose f;
      f.application = type == 0x1d;
      READ(r.ReadVarint(f.error_code));
      // Only the transport form, 0x1c, names the frame type that caused the close; reading it for
      // 0x1d would swallow the start of the reason.
      if (!f.application) READ(r.ReadVarint(f.frame_type));
      READ(r.ReadVarintBytes(f.reason));
      return f;
    }
    case 0x1e:
      return HandshakeDone{};
    case 0x30:
    case 0x31: {
      Datagram f;
      f.has_length = type == 0x31;
      if (f.has_length) {
        READ(r.ReadVarintBytes(f.data));
      } else {
        // As with streams, a datagram without a length takes everything left in the reader.
        r.ReadBytes(r.Remaining(), f.data);
      }
      return f;
    }
    default:
      // An unknown frame has no general length field to skip by, so decoding cannot go on past it.
      return Err(ErrFrameEncoding());
  }
}

#undef READ

// Derives the wire type from the frame's contents. There is no catch-all lambda here, so a new
// alternative in Frame needs its own entry before this compiles; Write and Counter::Of do have one
// and would treat the newcomer as a bare type.
uint64_t FrameTypeOf(const Frame& f) {
  return std::visit(
      Overloaded{
          [](const Padding&) -> uint64_t { return 0x00; },
          [](const Ping&) -> uint64_t { return 0x01; },
          [](const Ack& a) -> uint64_t { return a.has_ecn ? 0x03 : 0x02; },
          [](const ResetStream&) -> uint64_t { return 0x04; },
          [](const StopSending&) -> uint64_t { return 0x05; },
          [](const Crypto&) -> uint64_t { return 0x06; },
          [](const NewToken&) -> uint64_t { return 0x07; },
          [](const Stream& s) -> uint64_t {
            // An offset of 100 with a length and no fin gives 0x08 | 0x04 | 0x02 = 0x0e. A zero
            // offset is dropped, so a frame decoded from 0x0e with an explicit offset of 0 is
            // encoded again as 0x0a.
            return 0x08 | (s.offset != 0 ? 0x04 : 0) | (s.has_length ? 0x02 : 0) |
                   (s.fin ? 0x01 : 0);
          },
          [](const MaxData&) -> uint64_t { return 0x10; },
          [](const MaxStreamData&) -> uint64_t { return 0x11; },
          [](const MaxStreams& m) -> uint64_t { return m.bidi ? 0x12 : 0x13; },
          [](const DataBlocked&) -> uint64_t { return 0x14; },
          [](const StreamDataBlocked&) -> uint64_t { return 0x15; },
          [](const StreamsBlocked& s) -> uint64_t { return s.bidi ? 0x16 : 0x17; },
          [](const NewConnectionId&) -> uint64_t { return 0x18; },
          [](const RetireConnectionId&) -> uint64_t { return 0x19; },
          [](const PathChallenge&) -> uint64_t { return 0x1a; },
          [](const PathResponse&) -> uint64_t { return 0x1b; },
          [](const ConnectionClose& c) -> uint64_t { return c.application ? 0x1d : 0x1c; },
          [](const HandshakeDone&) -> uint64_t { return 0x1e; },
          [](const Datagram& d) -> uint64_t { return d.has_length ? 0x31 : 0x30; },
      },
      f);
}

namespace {

// Writes `f` into `w` (a counting writer when only the size is wanted); frame-specific checks
// first, so FrameSize and EncodeFrame agree.
Error Write(Writer& w, const Frame& frame) {
  uint64_t type = FrameTypeOf(frame);
  return std::visit(Overloaded{
                        [&](const Padding& p) -> Error {
                          // Each padding byte is its own 0x00 type, so the count stands for the
                          // whole output and no separate type is written. A count of 0 would
                          // produce no frame at all.
                          if (p.count == 0) return ErrFrameEncoding();
                          w.PutZeros(p.count);
                          return {};
                        },
                        [&](const Ack& a) -> Error {
                          // The empty case must be refused before front() and size() - 1 are used
                          // below.
                          if (a.ranges.empty() || a.ranges.size() > kMaxAckRanges)
                            return ErrFrameEncoding();
                          const AckRange& top = a.ranges.front();
                          if (top.smallest > top.largest || top.largest > kMaxVarint)
                            return ErrFrameEncoding();
                          w.PutVarint(type);
                          w.PutVarint(top.largest);
                          w.PutVarint(a.ack_delay);
                          // Counts only the ranges after the first, as DecodeAck expects: three
                          // ranges are written as 2.
                          w.PutVarint(a.ranges.size() - 1);
                          w.PutVarint(top.largest - top.smallest);
                          for (size_t i = 1; i < a.ranges.size(); ++i) {
                            const AckRange& prev = a.ranges[i - 1];
                            const AckRange& cur = a.ranges[i];
                            // Ranges must be in descending order with at least one missing packet
                            // between them. After {7, 10}, {2, 4} passes and is written as gap 7 -
                            // 4 - 2 = 1 and length 2, while {5, 6} is refused because it touches
                            // and should have been merged.
                            if (cur.smallest > cur.largest || cur.largest + 2 > prev.smallest) {
                              return ErrFrameEncoding();
                            }
                            w.PutVarint(prev.smallest - cur.largest - 2);
                            w.PutVarint(cur.largest - cur.smallest);
                          }
                          if (a.has_ecn) {
                            w.PutVarint(a.ecn.ect0);
                            w.PutVarint(a.ecn.ect1);
                            w.PutVarint(a.ecn.ce);
                          }
                          return {};
                        },
                        [&](const ResetStream& f) -> Error {
                          w.PutVarint(type);
                          w.PutVarint(f.stream_id);
                          w.PutVarint(f.error_code);
                          w.PutVarint(f.final_size);
                          return {};
                        },
                        [&](const StopSending& f) -> Error {
                          w.PutVarint(type);
                          w.PutVarint(f.stream_id);
                          w.PutVarint(f.error_code);
                          return {};
                        },
                        [&](const Crypto& f) -> Error {
                          if (!WithinStreamLimit(f.offset, f.data.size()))
                            return ErrFrameEncoding();
                          w.PutVarint(type);
                          w.PutVarint(f.offset);
                          w.PutVarintBytes(f.data);
                          return {};
                        },
                        [&](const NewToken& f) -> Error {
                          if (f.token.empty()) return ErrFrameEncoding();
                          w.PutVarint(type);
                          w.PutVarintBytes(f.token);
                          return {};
                        },
                        [&](const Stream& f) -> Error {
                          if (!WithinStreamLimit(f.offset, f.data.size()))
                            return ErrFrameEncoding();
                          w.PutVarint(type);
                          w.PutVarint(f.stream_id);
                          // Must follow the same condition as the 0x04 bit in FrameTypeOf, or the
                          // decoder would read data as an offset. Counter::Of depends on it as
                          // well.
                          if (f.offset != 0) w.PutVarint(f.offset);
                          // When the length is left out, the data has no end mark, so nothing may
                          // be written after this frame in the same packet.
                          if (f.has_length) w.PutVarint(f.data.size());
                          w.PutBytes(f.data);
                          return {};
                        },
                        [&](const MaxData& f) -> Error {
                          w.PutVarint(type);
                          w.PutVarint(f.maximum);
                          return {};
                        },
                        [&](const MaxStreamData& f) -> Error {
                          w.PutVarint(type);
                          w.PutVarint(f.stream_id);
                          w.PutVarint(f.maximum);
                          return {};
                        },
                        [&](const MaxStreams& f) -> Error {
                          if (f.maximum > kMaxStreamCount) return ErrFrameEncoding();
                          w.PutVarint(type);
                          w.PutVarint(f.maximum);
                          return {};
                        },
                        [&](const DataBlocked& f) -> Error {
                          w.PutVarint(type);
                          w.PutVarint(f.limit);
                          return {};
                        },
                        [&](const StreamDataBlocked& f) -> Error {
                          w.PutVarint(type);
                          w.PutVarint(f.stream_id);
                          w.PutVarint(f.limit);
                          return {};
                        },
                        [&](const StreamsBlocked& f) -> Error {
                          if (f.limit > kMaxStreamCount) return ErrFrameEncoding();
                          w.PutVarint(type);
                          w.PutVarint(f.limit);
                          return {};
                        },
                        [&](const NewConnectionId& f) -> Error {
                          // Mirrors the decoder, which refuses an id length of 0 and a
                          // retire_prior_to above the sequence.
                          if (f.cid.empty() || f.retire_prior_to > f.sequence)
                            return ErrFrameEncoding();
                          w.PutVarint(type);
                          w.PutVarint(f.sequence);
                          w.PutVarint(f.retire_prior_to);
                          w.PutU8(uint8_t(f.cid.size()));
                          w.PutBytes(f.cid.Span());
                          w.PutBytes(f.reset_token);
                          return {};
                        },
                        [&](const RetireConnectionId& f) -> Error {
                          w.PutVarint(type);
                          w.PutVarint(f.sequence);
                          return {};
                        },
                        [&](const PathChallenge& f) -> Error {
                          w.PutVarint(type);
                          w.PutBytes(f.data);
                          return {};
                        },
                        [&](const PathResponse& f) -> Error {
                          w.PutVarint(type);
                          w.PutBytes(f.data);
                          return {};
                        },
                        [&](const ConnectionClose& f) -> Error {
                          w.PutVarint(type);
                          w.PutVarint(f.error_code);
                          if (!f.application) w.PutVarint(f.frame_type);
                          w.PutVarintBytes(f.reason);
                          return {};
                        },
                        [&](const Datagram& f) -> Error {
                          w.PutVarint(type);
                          if (f.has_length) w.PutVarint(f.data.size());
                          w.PutBytes(f.data);
                          return {};
                        },
                        [&](const auto&) -> Error {  // Ping, HandshakeDone: the type alone
                          // The generic lambda is chosen only when no lambda names the exact type,
                          // because a non-template overload wins over a template one.
                          w.PutVarint(type);
                          return {};
                        },
                    },
                    frame);
}

// Counts what a Writer would write, for FrameSize.
class Counter {
 public:
  // Must stay in step with Write, field by field. The leading 1 in the sums is the type, which
  // fits a one-byte varint because the highest type used, 0x31, is below 64. Nothing is validated
  // here, so the result is meaningful only for a frame that Write accepts.
  static size_t Of(const Frame& f) {
    // The largest frame is bounded by the data it refers to; a counting pass over a null span
    // would flag overflow, so frames are measured arithmetically instead.
    return std::visit(
        Overloaded{
            [](const Padding& p) -> size_t { return p.count; },
            [](const Ack& a) -> size_t {
              // Avoids front() on an empty list. The size of 0 fits any buffer, so EncodeFrame
              // goes on to Write, which reports the real error.
              if (a.ranges.empty()) return 0;
              const AckRange& top = a.ranges.front();
              // For {7, 10} and {2, 4} with a delay of 0 and no ECN counts, this gives 5 bytes and
              // the loop adds 2, making 7.
              size_t n = 1 + VarintLen(top.largest) + VarintLen(a.ack_delay) +
                         VarintLen(a.ranges.size() - 1) + VarintLen(top.largest - top.smallest);
              for (size_t i = 1; i < a.ranges.size(); ++i) {
                const AckRange& prev = a.ranges[i - 1];
                const AckRange& cur = a.ranges[i];
                n += VarintLen(prev.smallest - cur.largest - 2) +
                     VarintLen(cur.largest - cur.smallest);
              }
              if (a.has_ecn) {
                n += VarintLen(a.ecn.ect0) + VarintLen(a.ecn.ect1) + VarintLen(a.ecn.ce);
              }
              return n;
            },
            [](const ResetStream& f) -> size_t {
              return 1 + VarintLen(f.stream_id) + VarintLen(f.error_code) + VarintLen(f.final_size);
            },
            [](const StopSending& f) -> size_t {
              return 1 + VarintLen(f.stream_id) + VarintLen(f.error_code);
            },
            [](const Crypto& f) -> size_t {
              return 1 + VarintLen(f.offset) + VarintLen(f.data.size()) + f.data.size();
            },
            [](const NewToken& f) -> size_t {
              return 1 + VarintLen(f.token.size()) + f.token.size();
            },
            [](const Stream& f) -> size_t {
              // With stream id 4, offset 0, a length and 100 bytes of data this is 1 + 1 + 0 + 2 +
              // 100 = 104; the length takes two bytes because 100 is above 63.
              return 1 + VarintLen(f.stream_id) + (f.offset ? VarintLen(f.offset) : 0) +
                     (f.has_length ? VarintLen(f.data.size()) : 0) + f.data.size();
            },
            [](const MaxData& f) -> size_t { return 1 + VarintLen(f.maximum); },
            [](const MaxStreamData& f) -> size_t {
              return 1 + VarintLen(f.stream_id) + VarintLen(f.maximum);
            },
            [](const MaxStreams& f) -> size_t { return 1 + VarintLen(f.maximum); },
            [](const DataBlocked& f) -> size_t { return 1 + VarintLen(f.limit); },
            [](const StreamDataBlocked& f) -> size_t {
              return 1 + VarintLen(f.stream_id) + VarintLen(f.limit);
            },
            [](const StreamsBlocked& f) -> size_t { return 1 + VarintLen(f.limit); },
            [](const NewConnectionId& f) -> size_t {
              // The lone 1 is the byte holding the id's length, and 16 is the reset token.
              return 1 + VarintLen(f.sequence) + VarintLen(f.retire_prior_to) + 1 + f.cid.size() +
                     16;
            },
            [](const RetireConnectionId& f) -> size_t { return 1 + VarintLen(f.sequence); },
            [](const PathChallenge&) -> size_t { return 9; },
            [](const PathResponse&) -> size_t { return 9; },
            [](const ConnectionClose& f) -> size_t {
              return 1 + VarintLen(f.error_code) + (f.application ? 0 : VarintLen(f.frame_type)) +
                     VarintLen(f.reason.size()) + f.reason.size();
            },
            [](const Datagram& f) -> size_t {
              return 1 + (f.has_length ? VarintLen(f.data.size()) : 0) + f.data.size();
            },
            [](const auto&) -> size_t { return 1; },
        },
        f);
  }
};

}  // namespace

size_t FrameSize(const Frame& f) { return Counter::Of(f); }

// Appends one frame to the writer. A default Error means success, and one that tests true is a
// failure; bytes already put when Write fails are not taken back here.
Error EncodeFrame(Writer& w, const Frame& f) {
  // Measuring first leaves the writer untouched when the frame does not fit, so the caller can
  // retry it in another packet. It also rules out lack of room as the cause of an overflow seen
  // after Write.
  if (FrameSize(f) > w.Remaining()) return ErrBufferTooSmall();
  Error e = Write(w, f);
  if (e) return e;
  if (w.Overflowed()) return ErrFrameEncoding();  // a value beyond 2^62 - 1
  return {};
}

// Looks up the packet types a frame type may appear in as a bit mask, then tests the bit of the
// given packet. CRYPTO, 0x06, gets 1 | 2 | 8 = 11; for 0-RTT, 11 & 4 is 0, so it is refused.
bool FrameAllowedIn(uint64_t t, PacketType p) {
  // Bits: Initial, Handshake, 0-RTT, 1-RTT.
  constexpr unsigned I = 1, H = 2, Z = 4, O = 8;
  unsigned mask;
  switch (t) {
    case 0x00:
    case 0x01:
    case 0x1c:
      mask = I | H | Z | O;
      break;
    case 0x02:
    case 0x03:
    case 0x06:
      mask = I | H | O;
      break;
    case 0x07:
    case 0x1b:
    case 0x1e:
      mask = O;
      break;
    default:
      // This range also spans 0x06, 0x07, 0x1b and 0x1c, which are right only because the cases
      // above have already taken them out.
      if (t >= 0x04 && t <= 0x1d) {
        mask = Z | O;
      } else if (t == 0x30 || t == 0x31) {
        mask = Z | O;
      } else {
        // An unknown type is allowed in no packet.
        mask = 0;
      }
  }
  switch (p) {
    case PacketType::kInitial:
      return mask & I;
    case PacketType::kHandshake:
      return mask & H;
    case PacketType::kZeroRtt:
      return mask & Z;
    case PacketType::kOneRtt:
      return mask & O;
    default:
      // Packet types outside these four get no frames at all.
      return false;
  }
}

// Tells whether a frame obliges the peer to acknowledge the packet: all do except padding, ACK and
// the two connection close forms. It looks at the number alone, so an unknown type also yields
// true.
bool AckEliciting(uint64_t t) {
  return t != 0x00 && t != 0x02 && t != 0x03 && t != 0x1c && t != 0x1d;
}

}  // namespace quarl::quic::wire
