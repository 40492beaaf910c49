#include "transport/quic/streams/stream_manager.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "transport/quic/streams/errors.h"

namespace quarl::quic::streams {
namespace {

constexpr Duration kMillis = 1'000'000;
constexpr Time kNow = 1'000'000'000;

std::vector<uint8_t> Bytes(size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 13);
  return v;
}

PeerLimits Generous() {
  return PeerLimits{.max_data = 1 << 30,
                    .max_stream_data_bidi_local = 1 << 20,
                    .max_stream_data_bidi_remote = 1 << 20,
                    .max_stream_data_uni = 1 << 20,
                    .max_streams_bidi = 10,
                    .max_streams_uni = 10};
}

Config SmallWindows(bool server) {
  return Config{.is_server = server,
                .initial_stream_receive_window = 1000,
                .max_stream_receive_window = 4000,
                .initial_connection_receive_window = 1500,
                .max_connection_receive_window = 8000,
                .max_incoming_bidi = 2,
                .max_incoming_uni = 1};
}

// Hands one control frame to the manager the way the connection's frame loop does.
Error Deliver(StreamManager& m, const wire::Frame& f) {
  return std::visit(
      [&](const auto& x) -> Error {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, wire::MaxData>) return m.OnMaxData(x);
        if constexpr (std::is_same_v<T, wire::MaxStreamData>) return m.OnMaxStreamData(x);
        if constexpr (std::is_same_v<T, wire::MaxStreams>) return m.OnMaxStreams(x);
        if constexpr (std::is_same_v<T, wire::ResetStream>) return m.OnResetStream(x);
        if constexpr (std::is_same_v<T, wire::StopSending>) return m.OnStopSending(x);
        if constexpr (std::is_same_v<T, wire::StreamDataBlocked>) return m.OnStreamDataBlocked(x);
        if constexpr (std::is_same_v<T, wire::DataBlocked>) return m.OnDataBlocked(x);
        return Error();
      },
      f);
}

wire::Stream StreamFrame(uint64_t id, uint64_t offset, const std::vector<uint8_t>& data,
                         bool fin = false) {
  wire::Stream f;
  f.stream_id = id;
  f.offset = offset;
  f.data = wire::Bytes(data.data(), data.size());
  f.fin = fin;
  return f;
}

template <class T>
std::vector<T> Only(const std::vector<wire::Frame>& frames) {
  std::vector<T> out;
  for (const auto& f : frames) {
    if (auto* x = std::get_if<T>(&f)) out.push_back(*x);
  }
  return out;
}

TEST(StreamManagerTest, PeerErrorsAreValuesWithTheirTransportCodes) {
  struct Case {
    std::string name;
    std::function<Error(StreamManager&)> act;
    wire::TransportCode want;
  };
  const std::vector<uint8_t> k600 = Bytes(600), k1001 = Bytes(1001);
  const Case cases[] = {
      {"stream window", [&](StreamManager& m) { return m.OnStream(StreamFrame(0, 0, k1001)); },
       wire::TransportCode::kFlowControlError},
      {"connection window over three streams",
       [&](StreamManager& m) {
         Error e = m.OnStream(StreamFrame(0, 0, k600));
         if (!e) e = m.OnStream(StreamFrame(4, 0, k600));
         if (!e) e = m.OnStream(StreamFrame(2, 0, k600));
         return e;
       },
       wire::TransportCode::kFlowControlError},
      {"reset beyond window",
       [&](StreamManager& m) {
         return m.OnResetStream(wire::ResetStream{0, 1, 5000});
       },
       wire::TransportCode::kFlowControlError},
      {"bidi stream past the limit",
       [&](StreamManager& m) { return m.OnStream(StreamFrame(8, 0, {})); },
       wire::TransportCode::kStreamLimitError},
      {"uni stream past the limit",
       [&](StreamManager& m) { return m.OnStream(StreamFrame(6, 0, {})); },
       wire::TransportCode::kStreamLimitError},
      {"data on our send-only stream",
       [&](StreamManager& m) {
         auto id = m.Open(Dir::kUni);
         return m.OnStream(StreamFrame(*id, 0, k600));
       },
       wire::TransportCode::kStreamStateError},
      {"stop sending on the peer's send-only stream",
       [&](StreamManager& m) {
         return m.OnStopSending(wire::StopSending{2, 0});
       },
       wire::TransportCode::kStreamStateError},
      {"credit for the peer's send-only stream",
       [&](StreamManager& m) {
         return m.OnMaxStreamData(wire::MaxStreamData{2, 100});
       },
       wire::TransportCode::kStreamStateError},
      {"our stream never opened",
       [&](StreamManager& m) { return m.OnStream(StreamFrame(1, 0, {})); },
       wire::TransportCode::kStreamStateError},
      {"final size changed by reset",
       [&](StreamManager& m) {
         Error e = m.OnStream(StreamFrame(0, 0, k600, true));
         return e ? e : m.OnResetStream(wire::ResetStream{0, 1, 700});
       },
       wire::TransportCode::kFinalSizeError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamManager m(SmallWindows(true), Generous());
    Error e = c.act(m);
    ASSERT_TRUE(e);
    EXPECT_EQ(CodeOf(e), c.want) << e.Message();
  }
}

TEST(StreamManagerTest, OpeningAtTheLimitFailsAtOnceOrWaitsForMaxStreams) {
  PeerLimits peer = Generous();
  peer.max_streams_bidi = 1;
  StreamManager m(SmallWindows(false), peer);
  ASSERT_EQ(m.Open(Dir::kBidi), 0u);
  auto r = m.Open(Dir::kBidi);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrTooManyOpenStreams()));
  uint64_t ticket = m.QueueOpen(Dir::kBidi);
  auto frames = m.TakeControlFrames();
  auto blocked = Only<wire::StreamsBlocked>(frames);
  ASSERT_EQ(blocked.size(), 1u);
  EXPECT_TRUE(blocked[0].bidi);
  EXPECT_EQ(blocked[0].limit, 1u);
  EXPECT_TRUE(m.TakeGrantedOpens().empty());
  ASSERT_FALSE(m.OnMaxStreams(wire::MaxStreams{true, 2}));
  auto granted = m.TakeGrantedOpens();
  ASSERT_EQ(granted.size(), 1u);
  EXPECT_EQ(granted[0], std::make_pair(ticket, uint64_t{4}));
  EXPECT_TRUE(m.Exists(4));
  EXPECT_FALSE(m.Write(4, Bytes(10)));
}

TEST(StreamManagerTest, SendingStopsAtCreditAndSaysBlocked) {
  PeerLimits peer = Generous();
  peer.max_stream_data_bidi_remote = 600;
  peer.max_data = 1000;
  StreamManager m(SmallWindows(false), peer);
  uint64_t a = *m.Open(Dir::kBidi), b = *m.Open(Dir::kBidi);
  ASSERT_FALSE(m.Write(a, Bytes(2000)));
  ASSERT_FALSE(m.Write(b, Bytes(2000)));
  uint64_t sent_a = 0, sent_b = 0;
  while (auto c = m.NextStreamChunk(400)) (c->stream_id == a ? sent_a : sent_b) += c->data.size();
  // Round robin: a 400, b 400, a 200 (its stream credit), then the connection's is used up.
  EXPECT_EQ(sent_a, 600u);
  EXPECT_EQ(sent_b, 400u);
  auto frames = m.TakeControlFrames();
  auto sdb = Only<wire::StreamDataBlocked>(frames);
  ASSERT_EQ(sdb.size(), 1u);
  EXPECT_EQ(sdb[0].stream_id, a);
  EXPECT_EQ(sdb[0].limit, 600u);
  auto db = Only<wire::DataBlocked>(frames);
  ASSERT_EQ(db.size(), 1u);
  EXPECT_EQ(db[0].limit, 1000u);
  // Said once per limit.
  EXPECT_FALSE(m.NextStreamChunk(400));
  EXPECT_TRUE(m.TakeControlFrames().empty());
  // A lost DATA_BLOCKED is said again while it holds.
  m.OnControlLost(db[0]);
  EXPECT_EQ(Only<wire::DataBlocked>(m.TakeControlFrames()).size(), 1u);
  ASSERT_FALSE(m.OnMaxData(wire::MaxData{4000}));
  ASSERT_FALSE(m.OnMaxStreamData(wire::MaxStreamData{a, 2000}));
  while (auto c = m.NextStreamChunk(400)) (c->stream_id == a ? sent_a : sent_b) += c->data.size();
  EXPECT_EQ(sent_a, 2000u);
  EXPECT_EQ(sent_b, 600u);
  sdb = Only<wire::StreamDataBlocked>(m.TakeControlFrames());
  ASSERT_EQ(sdb.size(), 1u);
  EXPECT_EQ(sdb[0].stream_id, b);
}

TEST(StreamManagerTest, ReadingMovesTheWindowsAndAutoTunes) {
  StreamManager m(SmallWindows(true), Generous());
  ASSERT_FALSE(m.OnStream(StreamFrame(0, 0, Bytes(1000))));
  EXPECT_EQ(m.TakeAccepted(), std::vector<uint64_t>{0});
  std::vector<uint8_t> buf(400);
  ASSERT_EQ(m.Read(0, buf, kNow, 100 * kMillis), 400u);
  EXPECT_TRUE(Only<wire::MaxStreamData>(m.TakeControlFrames()).empty());
  // Half of the window read within two RTTs: doubled to 2000 and announced.
  ASSERT_EQ(m.Read(0, buf, kNow + kMillis, 100 * kMillis), 400u);
  auto frames = m.TakeControlFrames();
  auto msd = Only<wire::MaxStreamData>(frames);
  ASSERT_EQ(msd.size(), 1u);
  EXPECT_EQ(msd[0].maximum, 800u + 2000u);
  EXPECT_EQ(m.StreamReceiveWindow(0), 2000u);
  // The connection's window (1500, half used) moved too, kept at least two stream windows.
  auto md = Only<wire::MaxData>(frames);
  ASSERT_EQ(md.size(), 1u);
  EXPECT_EQ(md[0].maximum, 800u + 4000u);
  // A lost MAX_STREAM_DATA goes again.
  m.OnControlLost(msd[0]);
  EXPECT_EQ(Only<wire::MaxStreamData>(m.TakeControlFrames()).size(), 1u);
}

// A receiver reads one stream to its end while others it does not read yet hold what arrived on
// them, as an HTTP/3 client reads its responses one after another: what those others hold counts
// against the connection's window, and still the stream being read gets the credit it needs.
// Each case reads the held streams for a while first (their windows may grow by auto-tuning), or
// not at all, then stops reading them; lossless, every frame carried at once.
TEST(StreamManagerTest, ConnectionCreditComesBackWhileOtherStreamsHoldTheirWindows) {
  struct Case {
    const char* name;
    int held_streams;
    // Bytes read from each held stream before it stops, and whether those reads were fast
    // enough for its window to grow.
    size_t read_before_stop;
    bool held_tune;
  };
  const Case cases[] = {
      // One stream never read holds its whole window: more than half of a connection window
      // only 1.5 times as large.
      {"one stream never read", 1, 0, false},
      // The same with a window grown to the largest.
      {"one stream holding a grown window", 1, 6000, true},
      // Two held streams that together hold more than half the connection's window, less than
      // all of it: the peer's DATA_BLOCKED brings the rest back.
      {"two streams holding most of the window", 2, 1000, true},
  };
  constexpr size_t kSize = 100000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config rc = SmallWindows(false);
    Config sc = SmallWindows(true);
    sc.max_incoming_bidi = 10;
    PeerLimits to_receiver{.max_data = rc.initial_connection_receive_window,
                           .max_stream_data_bidi_local = rc.initial_stream_receive_window,
                           .max_streams_bidi = 10};
    PeerLimits to_sender{.max_data = sc.initial_connection_receive_window,
                         .max_stream_data_bidi_remote = sc.initial_stream_receive_window,
                         .max_streams_bidi = 10};
    StreamManager receiver(rc, to_sender);
    StreamManager sender(sc, to_receiver);
    // The receiver opens the streams (requests); the sender answers each with kSize bytes.
    std::vector<uint64_t> ids;
    for (int i = 0; i <= c.held_streams; ++i) {
      auto id = receiver.Open(Dir::kBidi);
      ASSERT_TRUE(id);
      ids.push_back(*id);
      ASSERT_FALSE(sender.OnStream(StreamFrame(*id, 0, {})));
      ASSERT_FALSE(sender.Write(*id, Bytes(kSize)));
      ASSERT_FALSE(sender.Finish(*id));
    }
    const uint64_t read_id = ids.front();
    std::map<uint64_t, size_t> read;
    std::vector<uint8_t> buf(512);
    Time now = kNow;
    bool done = false;
    for (int round = 0; !done && round < 10000; ++round) {
      now += kMillis;
      while (auto ch = sender.NextStreamChunk(1200)) {
        ASSERT_FALSE(receiver.OnStream(StreamFrame(ch->stream_id, ch->offset, ch->data, ch->fin)));
        sender.OnChunkAcked(ch->stream_id, ch->offset, ch->data.size(), ch->fin);
      }
      for (const wire::Frame& f : sender.TakeControlFrames()) ASSERT_FALSE(Deliver(receiver, f));
      for (uint64_t id : ids) {
        const bool held = id != read_id;
        for (;;) {
          if (held && read[id] >= c.read_before_stop) break;
          const size_t want = held ? std::min(buf.size(), c.read_before_stop - read[id]) : buf.size();
          bool fin = false;
          // The stream being read gets no auto-tuning (no round-trip time), so only the held
          // streams' windows grow.
          const Duration rtt = held && c.held_tune ? 100 * kMillis : 0;
          auto n = receiver.Read(id, std::span(buf.data(), want), now, rtt, &fin);
          ASSERT_TRUE(n);
          read[id] += *n;
          if (fin) done = id == read_id;
          if (*n == 0) break;
        }
      }
      for (const wire::Frame& f : receiver.TakeControlFrames()) ASSERT_FALSE(Deliver(sender, f));
    }
    EXPECT_TRUE(done) << "read " << read[read_id] << " of " << kSize;
    EXPECT_LE(receiver.ConnectionWindow().Window(), rc.max_connection_receive_window);
  }
}

TEST(StreamManagerTest, StopSendingIsAnsweredWithReset) {
  StreamManager m(SmallWindows(false), Generous());
  uint64_t id = *m.Open(Dir::kBidi);
  ASSERT_FALSE(m.Write(id, Bytes(700)));
  auto c = m.NextStreamChunk(500);
  ASSERT_TRUE(c);
  ASSERT_FALSE(m.OnStopSending(wire::StopSending{id, 0x10d}));
  EXPECT_EQ(m.SendStateOf(id), SendState::kResetSent);
  EXPECT_TRUE(errors::Is(m.Write(id, Bytes(1)), ErrStreamReset()));
  auto resets = Only<wire::ResetStream>(m.TakeControlFrames());
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_EQ(resets[0].error_code, 0x10du);
  EXPECT_EQ(resets[0].final_size, 500u);  // what was sent, not what was written
  // No data after the reset, even lost data.
  m.OnChunkLost(id, 0, 500, false);
  EXPECT_FALSE(m.NextStreamChunk(500));
  // A lost RESET_STREAM goes again.
  m.OnControlLost(resets[0]);
  EXPECT_EQ(Only<wire::ResetStream>(m.TakeControlFrames()).size(), 1u);
  m.OnResetAcked(id);
  EXPECT_EQ(m.SendStateOf(id), SendState::kResetRecvd);
  // The receive side still runs until the peer's FIN is read.
  ASSERT_FALSE(m.OnStream(StreamFrame(id, 0, Bytes(3), true)));
  std::vector<uint8_t> buf(10);
  bool fin = false;
  EXPECT_EQ(m.Read(id, buf, kNow, 0, &fin), 3u);
  EXPECT_TRUE(fin);
  EXPECT_FALSE(m.Exists(id));
}

TEST(StreamManagerTest, PeerResetEndsReadingAndReturnsCredit) {
  StreamManager m(SmallWindows(true), Generous());
  ASSERT_FALSE(m.OnStream(StreamFrame(0, 0, Bytes(300))));
  ASSERT_FALSE(m.OnResetStream(wire::ResetStream{0, 7, 900}));
  EXPECT_EQ(m.RecvStateOf(0), RecvState::kResetRecvd);
  EXPECT_EQ(m.ResetCode(0), 7u);
  EXPECT_EQ(m.Buffered(0), 0u);
  // A repeated reset with the same size is fine, another size is not.
  EXPECT_FALSE(m.OnResetStream(wire::ResetStream{0, 7, 900}));
  EXPECT_EQ(CodeOf(m.OnResetStream(wire::ResetStream{0, 7, 901})),
            wire::TransportCode::kFinalSizeError);
  std::vector<uint8_t> buf(10);
  auto r = m.Read(0, buf, kNow, 0);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrStreamReset()));
  // All 900 bytes count as consumed: over half the connection window, so MAX_DATA is owed.
  EXPECT_EQ(m.ConnectionWindow().Consumed(), 900u);
  EXPECT_EQ(Only<wire::MaxData>(m.TakeControlFrames()).size(), 1u);
}

TEST(StreamManagerTest, CloseStopsReadingThenFinishes) {
  StreamManager m(SmallWindows(true), Generous());
  ASSERT_FALSE(m.OnStream(StreamFrame(0, 0, Bytes(200))));
  ASSERT_FALSE(m.Write(0, Bytes(50)));
  ASSERT_FALSE(m.Close(0));
  auto frames = m.TakeControlFrames();
  auto stops = Only<wire::StopSending>(frames);
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].error_code, 0u);
  EXPECT_EQ(m.Buffered(0), 0u);  // unread bytes dropped
  auto c = m.NextStreamChunk(1000);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->data.size(), 50u);
  EXPECT_TRUE(c->fin);
  m.OnChunkAcked(0, 0, 50, true);
  EXPECT_EQ(m.SendStateOf(0), SendState::kDataRecvd);
  // The peer answers STOP_SENDING with its reset: the stream is done and its credit returns.
  ASSERT_FALSE(m.OnResetStream(wire::ResetStream{0, 0, 200}));
  EXPECT_FALSE(m.Exists(0));
  auto ms = Only<wire::MaxStreams>(m.TakeControlFrames());
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].maximum, 3u);
  // Late frames for the finished stream are ignored.
  EXPECT_FALSE(m.OnStream(StreamFrame(0, 0, Bytes(10))));
  EXPECT_FALSE(m.Exists(0));
}

// Two managers joined by a lossy, reordering link: a thousand 64 KiB streams opened by the
// client at once, echoed nowhere, each read whole by the server, every credit frame carried.
TEST(StreamManagerTest, ThousandConcurrentStreamsOverALossyLink) {
  constexpr int kStreams = 1000;
  constexpr size_t kSize = 64 * 1024;
  Config cc{.is_server = false};
  Config sc{.is_server = true, .max_incoming_bidi = kStreams};
  PeerLimits to_server{.max_data = cc.initial_connection_receive_window,
                       .max_stream_data_bidi_remote = sc.initial_stream_receive_window,
                       .max_streams_bidi = kStreams};
  PeerLimits to_client{.max_data = cc.initial_connection_receive_window,
                       .max_stream_data_bidi_local = cc.initial_stream_receive_window};
  StreamManager client(cc, to_server);
  StreamManager server(sc, to_client);
  std::vector<uint64_t> ids;
  for (int i = 0; i < kStreams; ++i) {
    auto id = client.Open(Dir::kBidi);
    ASSERT_TRUE(id);
    ids.push_back(*id);
    ASSERT_FALSE(client.Write(*id, Bytes(kSize, uint8_t(i))));
    ASSERT_FALSE(client.Finish(*id));
  }
  std::mt19937 rng(1000);
  std::map<uint64_t, size_t> got;
  std::map<uint64_t, bool> mismatch;
  size_t finished = 0;
  std::vector<uint8_t> buf(16 * 1024);
  Time now = kNow;
  for (int round = 0; finished < kStreams && round < 100000; ++round) {
    now += kMillis;
    // Client to server: a batch of STREAM frames, some lost (and reported lost).
    for (int i = 0; i < 64; ++i) {
      auto c = client.NextStreamChunk(1200);
      if (!c) break;
      if (rng() % 20 == 0) {
        client.OnChunkLost(c->stream_id, c->offset, c->data.size(), c->fin);
        continue;
      }
      ASSERT_FALSE(server.OnStream(StreamFrame(c->stream_id, c->offset, c->data, c->fin)));
      client.OnChunkAcked(c->stream_id, c->offset, c->data.size(), c->fin);
    }
    for (uint64_t id : server.TakeAccepted()) got[id] = 0;
    // The server reads what is there.
    for (auto it = got.begin(); it != got.end();) {
      uint64_t id = it->first;
      bool fin = false;
      auto n = server.Read(id, buf, now, 20 * kMillis, &fin);
      ASSERT_TRUE(n);
      const uint8_t seed = uint8_t(id / 4);  // stream i was filled with Bytes(kSize, i)
      for (size_t k = 0; k < *n; ++k) {
        if (buf[k] != uint8_t(seed + (it->second + k) * 13)) mismatch[id] = true;
      }
      it->second += *n;
      if (fin) {
        EXPECT_EQ(it->second, kSize);
        ASSERT_FALSE(server.Close(id));
        ++finished;
        it = got.erase(it);
        continue;
      }
      ++it;
    }
    // Server to client: credit, FINs of the closes, STOP_SENDING.
    for (const wire::Frame& f : server.TakeControlFrames()) ASSERT_FALSE(Deliver(client, f));
    while (auto c = server.NextStreamChunk(1200)) {
      ASSERT_FALSE(client.OnStream(StreamFrame(c->stream_id, c->offset, c->data, c->fin)));
      server.OnChunkAcked(c->stream_id, c->offset, c->data.size(), c->fin);
    }
    for (const wire::Frame& f : client.TakeControlFrames()) ASSERT_FALSE(Deliver(server, f));
  }
  EXPECT_EQ(finished, size_t{kStreams});
  EXPECT_TRUE(mismatch.empty());
  // Every receive window stayed bounded.
  EXPECT_LE(server.ConnectionWindow().Window(), sc.max_connection_receive_window);
}

}  // namespace
}  // namespace quarl::quic::streams
