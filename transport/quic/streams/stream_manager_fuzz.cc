// A server's streams fed hostile stream-related frames in any order, with the application
// reading, writing, closing and sending in between. Properties: no crash; every refusal is one of
// the stream layer's errors (never an internal one); held bytes stay within the windows.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "transport/quic/streams/errors.h"
#include "transport/quic/streams/stream_manager.h"

namespace {

struct Input {
  const uint8_t* p;
  size_t n;
  // Reads big-endian and stops early when the input runs out, so it never reads past the end: with
  // only 0x12 left, Take(2) gives 0x12, and on empty input it gives 0.
  uint64_t Take(int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes && n > 0; ++i, ++p, --n) v = (v << 8) | *p;
    return v;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarl::quic;
  using quarl::Error;
  using namespace quarl::quic::streams;
  // Kept small so that the offsets drawn below, up to 9999, land both inside and beyond a stream's
  // window, even one grown to 8000.
  const Config config{.is_server = true,
                      .initial_stream_receive_window = 2000,
                      .max_stream_receive_window = 8000,
                      .initial_connection_receive_window = 3000,
                      .max_connection_receive_window = 16000,
                      .max_incoming_bidi = 4,
                      .max_incoming_uni = 2};
  // One write below carries up to 255 * 4 = 1020 bytes, just over a stream's credit of 1000, so a
  // single write can leave a stream blocked.
  const PeerLimits peer{.max_data = 5000,
                        .max_stream_data_bidi_local = 1000,
                        .max_stream_data_bidi_remote = 1000,
                        .max_stream_data_uni = 1000,
                        .max_streams_bidi = 2,
                        .max_streams_uni = 2};
  StreamManager m(config, peer);
  Input in{data, size};
  std::vector<uint8_t> payload(1500, 0x5a), buf(3000);
  int64_t now = 1'000'000'000;
  for (int ops = 0; in.n > 0 && ops < 2048; ++ops) {
    const uint64_t op = in.Take(1) % 14;
    // The low two bits of an id give its initiator and direction, so 24 ids are six streams of
    // each kind. Client ids 0, 4, 8 and 12 fit the bidi limit of 4 at first; 16 and 20 exceed it.
    const uint64_t id = in.Take(1) % 24;
    // Only the frame handlers assign this. Results of application calls are discarded, since
    // refusing a read or write on an arbitrary id is an ordinary outcome.
    Error e;
    switch (op) {
      case 0:
      case 1: {
        wire::Stream f;
        f.stream_id = id;
        f.offset = in.Take(2) % 10000;
        f.data = wire::Bytes(payload.data(), size_t(in.Take(2) % payload.size()));
        f.fin = in.Take(1) & 1;
        e = m.OnStream(f);
        break;
      }
      case 2:
        e = m.OnResetStream(wire::ResetStream{id, in.Take(1), in.Take(2) % 10000});
        break;
      case 3:
        e = m.OnStopSending(wire::StopSending{id, in.Take(1)});
        break;
      case 4:
        e = m.OnMaxData(wire::MaxData{in.Take(3)});
        break;
      case 5:
        e = m.OnMaxStreamData(wire::MaxStreamData{id, in.Take(3)});
        break;
      case 6:
        e = m.OnMaxStreams(wire::MaxStreams{bool(id & 1), in.Take(1)});
        break;
      case 7: {
        bool fin = false;
        // The clock moves a tenth of the round-trip time passed to Read, so closely spaced reads
        // look fast and can trigger window auto-tuning.
        now += 1'000'000;
        (void)m.Read(id, buf, now, 10'000'000, &fin);
        break;
      }
      case 8:
        (void)m.Write(id, std::span<const uint8_t>(payload.data(), in.Take(1) * 4));
        break;
      case 9:
        (void)m.Close(id);
        break;
      case 10:
        (void)m.Open(id & 1 ? Dir::kUni : Dir::kBidi);
        break;
      case 11:
        for (const wire::Frame& f : m.TakeControlFrames()) {
          if (in.Take(1) & 1) m.OnControlLost(f);
          // Runs even for a reset just reported lost, so a late acknowledgement after a loss is
          // covered too.
          if (auto* r = std::get_if<wire::ResetStream>(&f)) m.OnResetAcked(r->stream_id);
        }
        break;
      case 12:
        // The size may be 0. A chunk is settled as lost or acknowledged within the same step, so
        // none stays in flight across operations.
        if (auto c = m.NextStreamChunk(size_t(in.Take(2) % 1400))) {
          if (in.Take(1) & 1) {
            m.OnChunkLost(c->stream_id, c->offset, c->data.size(), c->fin);
          } else {
            m.OnChunkAcked(c->stream_id, c->offset, c->data.size(), c->fin);
          }
        }
        break;
      case 13:
        (void)m.Reset(id, in.Take(1));
        break;
    }
    // A peer's fault ends the connection; the sequence stops there, as it would on the wire.
    if (e) {
      if (CodeOf(e) == wire::TransportCode::kInternalError) std::abort();
      break;
    }
    // Must span the same ids as the modulus above. Ids with no stream are queried as well, so both
    // calls have to accept them.
    for (uint64_t s = 0; s < 24; ++s) {
      if (m.Buffered(s) > m.StreamReceiveWindow(s)) std::abort();
    }
    if (m.ConnectionWindow().Received() > m.ConnectionWindow().Limit()) std::abort();
  }
  return 0;
}
