// Data over a connection pair on manual time: a simulated path with a one-way delay, seeded loss
// and reordering moves the datagrams, and the test's application reads and writes the streams
// between steps.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>

#include "transport/congestion/newreno.h"
#include "transport/quic/conn/connection.h"
#include "transport/quic/conn/test_identity.h"
#include "transport/quic/streams/errors.h"
#include "transport/security/tls13/config.h"

namespace quarl::quic::conn {
namespace {

using streams::Dir;
using wire::MutableBytes;

struct SimPath {
  clock::ManualTime time;
  std::shared_ptr<tls13::ClientConfig> cc = std::make_shared<tls13::ClientConfig>();
  std::shared_ptr<tls13::ServerConfig> sc = std::make_shared<tls13::ServerConfig>();
  Options client_options, server_options;
  std::unique_ptr<Connection> client, server;
  clock::Duration delay = 10ms;
  // Loss and reordering (a datagram held back by up to one more delay) in per mille.
  int loss_permille = 0;
  int reorder_permille = 0;
  // Datagrams larger than this are lost (0: any size passes).
  size_t mtu = 0;
  std::mt19937 rng{1};
  // Datagrams on the wire by arrival time: to the server?, bytes.
  std::multimap<clock::TimePoint, std::pair<bool, std::string>> wire;
  size_t datagrams = 0;

  SimPath() {
    cc->quic = true;
    cc->server_name = "quic.test";
    cc->roots = testing::Identity().roots;
    cc->alpn = {"h3"};
    sc->quic = true;
    sc->alpn = {"h3"};
    sc->certificates = {testing::Identity().cert};
  }

  void Start() {
    auto c = Connection::Client(cc, client_options);
    ASSERT_TRUE(c) << c.error().Message();
    client = std::move(*c);
  }

  void Transmit(Connection& from, bool to_server) {
    std::array<uint8_t, 1500> buf;
    while (size_t n = from.Send(buf)) {
      ++datagrams;
      if (mtu > 0 && n > mtu) continue;
      if (loss_permille > 0 && int(rng() % 1000) < loss_permille) continue;
      clock::Duration d = delay;
      if (reorder_permille > 0 && int(rng() % 1000) < reorder_permille) {
        d += std::chrono::microseconds(rng() % 10000);
      }
      wire.emplace(clock::Now() + d,
                   std::make_pair(to_server, std::string(reinterpret_cast<char*>(buf.data()), n)));
    }
  }

  void Deliver(bool to_server, std::string d) {
    if (to_server && !server) {
      auto h = wire::ParseHeader(wire::Bytes(reinterpret_cast<const uint8_t*>(d.data()), d.size()),
                                 server_options.cid_len);
      if (!h) return;
      auto s = Connection::Server(sc, server_options, *h);
      ASSERT_TRUE(s) << s.error().Message();
      server = std::move(*s);
    }
    Connection& c = to_server ? *server : *client;
    c.Receive(MutableBytes(reinterpret_cast<uint8_t*>(d.data()), d.size()));
  }

  // Runs until `done` holds (checked after every step) or `limit` of manual time passed.
  bool RunUntil(const std::function<bool()>& done, clock::Duration limit = 120s) {
    clock::TimePoint end = clock::Now() + limit;
    for (int i = 0; i < 5'000'000; ++i) {
      Transmit(*client, true);
      if (server) Transmit(*server, false);
      if (done()) return true;
      clock::TimePoint next = client->Deadline();
      if (server) next = std::min(next, server->Deadline());
      if (!wire.empty()) next = std::min(next, wire.begin()->first);
      if (next > end) return false;
      if (next > clock::Now()) clock::Advance(next - clock::Now());
      while (!wire.empty() && wire.begin()->first <= clock::Now()) {
        auto node = wire.extract(wire.begin());
        Deliver(node.mapped().first, std::move(node.mapped().second));
      }
      if (client->Deadline() <= clock::Now()) client->HandleTimeout();
      if (server && server->Deadline() <= clock::Now()) server->HandleTimeout();
    }
    return false;
  }

  bool Established() {
    return RunUntil([&] { return server && client->HandshakeConfirmed() && server->Streams(); });
  }
};

// The byte at `offset` of stream `id`: a pattern that shows a moved or repeated range.
uint8_t Pattern(uint64_t id, uint64_t offset) { return uint8_t((offset * 131 + id * 7) >> 3); }

// Writes `total` pattern bytes on a stream, as the send buffer takes them, then FIN.
struct Writer {
  uint64_t id = 0;
  uint64_t total = 0;
  uint64_t written = 0;
  bool finished = false;
  void Pump(streams::StreamManager& m) {
    std::vector<uint8_t> chunk;
    while (written < total && m.SendHeld(id) < 256 * 1024) {
      size_t n = size_t(std::min<uint64_t>(total - written, 16 * 1024));
      chunk.resize(n);
      for (size_t i = 0; i < n; ++i) chunk[i] = Pattern(id, written + i);
      ASSERT_FALSE(m.Write(id, chunk));
      written += n;
    }
    if (written == total && !finished) {
      ASSERT_FALSE(m.Finish(id));
      finished = true;
    }
  }
};

// Reads a stream to its end, checking the pattern, and that what it buffers stays within the
// window it gave.
struct Reader {
  uint64_t id = 0;
  uint64_t got = 0;
  bool fin = false;
  bool bad = false;
  void Pump(Connection& c) {
    streams::StreamManager& m = *c.Streams();
    // Not opened on this side yet.
    if (!m.Exists(id)) return;
    if (m.Buffered(id) > m.StreamReceiveWindow(id)) bad = true;
    std::array<uint8_t, 8192> buf;
    while (!fin) {
      auto n = m.Read(id, buf, recovery::ToTime(clock::Now()), c.GetRecovery().Rtt().SmoothedRtt(),
                      &fin);
      if (!n) {
        bad = true;
        return;
      }
      for (size_t i = 0; i < *n; ++i) {
        if (buf[i] != Pattern(id, got + i)) bad = true;
      }
      got += *n;
      if (*n == 0) break;
    }
  }
};

TEST(StreamTransferTest, BulkArrivesIntactThroughLossAndReordering) {
  struct Row {
    const char* name;
    int loss_permille, reorder_permille;
    uint64_t bytes;
  } rows[] = {
      {"clean path", 0, 0, 8 << 20},
      {"1% loss, reordering", 10, 50, 4 << 20},
      {"5% loss, reordering", 50, 50, 2 << 20},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SimPath p;
    p.loss_permille = row.loss_permille;
    p.reorder_permille = row.reorder_permille;
    p.rng.seed(42);
    p.Start();
    ASSERT_TRUE(p.Established());
    auto id = p.client->Streams()->Open(Dir::kBidi);
    ASSERT_TRUE(id);
    Writer w{*id, row.bytes};
    Reader r{*id};
    bool ok = p.RunUntil([&] {
      w.Pump(*p.client->Streams());
      r.Pump(*p.server);
      return r.fin || r.bad;
    });
    EXPECT_TRUE(ok);
    EXPECT_FALSE(r.bad);
    EXPECT_TRUE(r.fin);
    EXPECT_EQ(r.got, row.bytes);
    EXPECT_EQ(p.client->GetState(), Connection::State::kEstablished);
    // The receive window grew for the path (auto-tuning) but never past its maximum.
    EXPECT_LE(p.server->Streams()->ConnectionWindow().Window(),
              p.server_options.max_connection_receive_window);
  }
}

TEST(StreamTransferTest, ThousandConcurrentStreams) {
  SimPath p;
  p.server_options.params.initial_max_streams_bidi = 1000;
  p.Start();
  ASSERT_TRUE(p.Established());
  constexpr int kStreams = 1000;
  constexpr uint64_t kSize = 64 * 1024;
  std::vector<Writer> writers;
  std::map<uint64_t, Reader> readers;
  for (int i = 0; i < kStreams; ++i) {
    auto id = p.client->Streams()->Open(Dir::kBidi);
    ASSERT_TRUE(id) << i;
    writers.push_back(Writer{*id, kSize});
  }
  size_t done = 0;
  bool bad = false;
  bool ok = p.RunUntil([&] {
    for (Writer& w : writers) w.Pump(*p.client->Streams());
    for (uint64_t id : p.server->Streams()->TakeAccepted()) readers[id] = Reader{id};
    done = 0;
    for (auto& [id, r] : readers) {
      if (!r.fin) r.Pump(*p.server);
      bad = bad || r.bad;
      if (r.fin && r.got == kSize) ++done;
    }
    return done == kStreams || bad;
  });
  EXPECT_TRUE(ok) << done;
  EXPECT_FALSE(bad);
  EXPECT_EQ(done, size_t(kStreams));
}

TEST(StreamTransferTest, OpeningAtTheLimitFailsOrWaitsForMaxStreams) {
  SimPath p;
  p.server_options.params.initial_max_streams_bidi = 2;
  p.Start();
  ASSERT_TRUE(p.Established());
  streams::StreamManager& m = *p.client->Streams();
  auto a = m.Open(Dir::kBidi);
  auto b = m.Open(Dir::kBidi);
  ASSERT_TRUE(a && b);
  auto c = m.Open(Dir::kBidi);
  ASSERT_FALSE(c);
  EXPECT_TRUE(errors::Is(c.error(), streams::ErrTooManyOpenStreams()));
  uint64_t ticket = m.QueueOpen(Dir::kBidi);
  // The server sees STREAMS_BLOCKED; once the first stream ends on both sides it gives a new one.
  ASSERT_FALSE(m.Write(*a, std::vector<uint8_t>{1, 2, 3}));
  ASSERT_FALSE(m.Finish(*a));
  std::vector<std::pair<uint64_t, uint64_t>> granted;
  bool ok = p.RunUntil([&] {
    streams::StreamManager& sm = *p.server->Streams();
    for (uint64_t id : sm.TakeAccepted()) {
      if (id == *a) (void)sm.Finish(id);
    }
    std::array<uint8_t, 16> buf;
    bool fin = false;
    (void)sm.Read(*a, buf, 0, 0, &fin);
    auto g = m.TakeGrantedOpens();
    granted.insert(granted.end(), g.begin(), g.end());
    // Our side of stream a ends once the server's FIN is read.
    (void)m.Read(*a, buf, 0, 0, &fin);
    return !granted.empty();
  });
  ASSERT_TRUE(ok);
  ASSERT_EQ(granted.size(), 1u);
  EXPECT_EQ(granted[0].first, ticket);
  EXPECT_EQ(granted[0].second, *b + 4);
}

// A peer that does not keep to our limits is closed with the code of what it broke.
TEST(StreamTransferTest, PeerBreakingLimitsIsClosedWithTheirCode) {
  auto stream_frame = [](uint64_t id, uint64_t offset, size_t len) {
    std::string d(len, 'x');
    wire::Stream f;
    f.stream_id = id;
    f.offset = offset;
    f.data = wire::Bytes(reinterpret_cast<const uint8_t*>(d.data()), d.size());
    std::array<uint8_t, 1400> buf;
    wire::Writer w(buf);
    EXPECT_FALSE(wire::EncodeFrame(w, f));
    return std::string(reinterpret_cast<char*>(buf.data()), w.Written());
  };
  struct Row {
    const char* name;
    std::string frames;
    wire::TransportCode code;
  } rows[] = {
      // The server allows 4 bidirectional streams: index 4 is the fifth.
      {"a stream past MAX_STREAMS", stream_frame(4 * 4, 0, 10),
       wire::TransportCode::kStreamLimitError},
      // Stream windows are 1000 bytes.
      {"data past the stream window", stream_frame(0, 995, 10),
       wire::TransportCode::kFlowControlError},
      {"data on a stream only we may send on", stream_frame(3, 0, 10),
       wire::TransportCode::kStreamStateError},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SimPath p;
    p.server_options.params.initial_max_streams_bidi = 4;
    p.server_options.params.initial_max_stream_data_bidi_remote = 1000;
    p.server_options.params.initial_max_stream_data_bidi_local = 1000;
    p.server_options.params.initial_max_stream_data_uni = 1000;
    p.Start();
    ASSERT_TRUE(p.Established());
    p.client->SendRawFramesForTesting(row.frames);
    ASSERT_TRUE(
        p.RunUntil([&] { return p.client->GetState() == Connection::State::kDraining; }, 5s));
    EXPECT_FALSE(p.server->GetCloseInfo().application);
    EXPECT_EQ(p.server->GetCloseInfo().code, uint64_t(row.code));
    EXPECT_EQ(p.client->GetCloseInfo().code, uint64_t(row.code));
  }
}

// A controller that records what it is told, around NewReno.
class RecordingController final : public congestion::Controller {
  using Time = congestion::Time;
  using ByteCount = congestion::ByteCount;

 public:
  explicit RecordingController(std::vector<std::string>* log) : log_(log) {}
  Time TimeUntilSend(ByteCount b) const override { return inner_.TimeUntilSend(b); }
  bool HasPacingBudget(Time now) const override { return inner_.HasPacingBudget(now); }
  void OnPacketSent(Time t, ByteCount in_flight, congestion::PacketNumber n, ByteCount b,
                    bool r) override {
    Log("sent");
    inner_.OnPacketSent(t, in_flight, n, b, r);
  }
  bool CanSend(ByteCount b) const override { return inner_.CanSend(b); }
  void MaybeExitSlowStart() override { inner_.MaybeExitSlowStart(); }
  void OnPacketAcked(congestion::PacketNumber n, ByteCount b, ByteCount p, Time t) override {
    Log("acked");
    inner_.OnPacketAcked(n, b, p, t);
  }
  void OnCongestionEvent(congestion::PacketNumber n, ByteCount b, ByteCount p) override {
    Log("lost");
    inner_.OnCongestionEvent(n, b, p);
  }
  void OnRetransmissionTimeout(bool r) override { inner_.OnRetransmissionTimeout(r); }
  void SetMaxDatagramSize(ByteCount s) override { inner_.SetMaxDatagramSize(s); }
  bool InSlowStart() const override { return inner_.InSlowStart(); }
  bool InRecovery() const override { return inner_.InRecovery(); }
  ByteCount GetCongestionWindow() const override { return inner_.GetCongestionWindow(); }
  void SetRTTStatsProvider(const congestion::RttStats* s) override {
    Log("rtt");
    stats = s;
    inner_.SetRTTStatsProvider(s);
  }
  void OnCongestionEventEx(ByteCount p, Time t, std::span<const congestion::AckedPacket> a,
                           std::span<const congestion::LostPacket> l) override {
    Log("ex");
    inner_.OnCongestionEventEx(p, t, a, l);
  }
  const congestion::RttStats* stats = nullptr;

 private:
  void Log(const char* what) const {
    if (log_->empty() || log_->back() != what) log_->push_back(what);
  }
  std::vector<std::string>* log_;
  congestion::NewReno inner_;
};

TEST(StreamTransferTest, ControllerReplacedMidTransferGetsStatsFirstAndTransferContinues) {
  SimPath p;
  p.loss_permille = 20;
  p.Start();
  ASSERT_TRUE(p.Established());
  auto id = p.client->Streams()->Open(Dir::kBidi);
  ASSERT_TRUE(id);
  Writer w{*id, 4 << 20};
  Reader r{*id};
  ASSERT_TRUE(p.RunUntil([&] {
    w.Pump(*p.client->Streams());
    r.Pump(*p.server);
    return r.got >= (1 << 20);
  }));
  std::vector<std::string> log;
  auto rec = std::make_unique<RecordingController>(&log);
  RecordingController* raw = rec.get();
  p.client->SetController(std::move(rec));
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front(), "rtt");
  EXPECT_NE(raw->stats, nullptr);
  // The old window is gone with the old controller: the new one starts from its own.
  EXPECT_EQ(&p.client->GetRecovery().Rtt(), raw->stats);
  ASSERT_TRUE(p.RunUntil([&] {
    w.Pump(*p.client->Streams());
    r.Pump(*p.server);
    return r.fin || r.bad;
  }));
  EXPECT_FALSE(r.bad);
  EXPECT_EQ(r.got, uint64_t(4 << 20));
  // It was driven: packets sent and acknowledged, losses seen, each ACK closed by the Ex call.
  for (const char* what : {"sent", "acked", "lost", "ex"}) {
    EXPECT_NE(std::find(log.begin(), log.end(), what), log.end()) << what;
  }
}

// ---------------------------------------------------------------------------------------------
// Datagrams.

// A datagram whose bytes tell its number and length apart.
std::vector<uint8_t> DatagramOf(size_t n, uint32_t tag) {
  std::vector<uint8_t> d(n);
  for (size_t i = 0; i < n; ++i) d[i] = uint8_t((i * 7 + tag * 13 + (i >> 8)) & 0xff);
  return d;
}

// Sends every size from 1 to `max` from `from` in batches and checks that `to` gets each one
// intact and in order (the path neither loses nor reorders).
void SweepDatagrams(SimPath& p, bool client_sends, size_t max) {
  Connection& from = client_sends ? *p.client : *p.server;
  Connection& to = client_sends ? *p.server : *p.client;
  size_t next_sent = 1, next_got = 1;
  while (next_got <= max) {
    for (int i = 0; i < 64 && next_sent <= max; ++i, ++next_sent) {
      ASSERT_FALSE(from.QueueDatagram(DatagramOf(next_sent, uint32_t(next_sent))))
          << "size " << next_sent;
    }
    ASSERT_TRUE(p.RunUntil([&] {
      while (auto d = to.TakeDatagram()) {
        EXPECT_EQ(*d, DatagramOf(next_got, uint32_t(next_got))) << "size " << next_got;
        ++next_got;
      }
      return next_got == next_sent;
    })) << "stuck after size "
        << next_got;
  }
}

TEST(DatagramTest, LimitsFollowBothSidesParameters) {
  // 1200-byte packets with 8-byte connection ids: 1171 bytes of frames, so a DATAGRAM of 1168.
  const auto& off = ErrDatagramsOff();
  const auto& none = ErrPeerTakesNoDatagrams();
  struct Side {
    uint64_t max = 0;
    bool announce = true;
    uint64_t assumed = 0;
  };
  struct Row {
    const char* name;
    Side client, server;
    size_t to_server, to_client;  // the largest payload each way
    const Error* client_error;    // what the client's send fails with when to_server is 0
    const Error* server_error;
  } rows[] = {
      {"both announce 65536", {65536}, {65536}, 1168, 1168, nullptr, nullptr},
      {"client leaves it out, server assumes 1200",
       {1200, false},
       {1200, true, 1200},
       1168,
       1168,
       nullptr,
       nullptr},
      {"client leaves it out, server assumes nothing",
       {1200, false},
       {1200},
       1168,
       0,
       nullptr,
       &none},
      {"client has them off", {0}, {1200}, 0, 0, &off, &none},
      {"client takes frames of 100", {100}, {65536}, 1168, 97, nullptr, nullptr},
      {"a frame of 66 leaves a one-byte length", {66}, {65536}, 1168, 63, nullptr, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SimPath p;
    p.client_options.max_datagram_frame_size = row.client.max;
    p.client_options.announce_datagram_frame_size = row.client.announce;
    p.server_options.max_datagram_frame_size = row.server.max;
    p.server_options.announce_datagram_frame_size = row.server.announce;
    p.server_options.assumed_peer_datagram_frame_size = row.server.assumed;
    p.Start();
    ASSERT_TRUE(p.Established());
    // The parameter travels exactly when announced.
    EXPECT_EQ(p.server->PeerParameters().max_datagram_frame_size.has_value(),
              row.client.max > 0 && row.client.announce);
    EXPECT_EQ(p.client->MaxDatagramPayload(), row.to_server);
    EXPECT_EQ(p.server->MaxDatagramPayload(), row.to_client);
    for (bool client_sends : {true, false}) {
      SCOPED_TRACE(client_sends ? "client sends" : "server sends");
      Connection& from = client_sends ? *p.client : *p.server;
      size_t max = client_sends ? row.to_server : row.to_client;
      const Error* refusal = client_sends ? row.client_error : row.server_error;
      if (max == 0) {
        Error e = from.QueueDatagram(DatagramOf(1, 1));
        ASSERT_TRUE(refusal != nullptr);
        EXPECT_TRUE(errors::Is(e, *refusal)) << e.Message();
        continue;
      }
      SweepDatagrams(p, client_sends, max);
      // One byte more is refused, and the error names the largest that fits.
      Error e = from.QueueDatagram(DatagramOf(max + 1, 0));
      const auto* too_large = errors::As<DatagramTooLarge>(e);
      ASSERT_NE(too_large, nullptr) << e.Message();
      EXPECT_EQ(too_large->max_payload, max);
    }
    EXPECT_EQ(p.client->GetState(), Connection::State::kEstablished);
    EXPECT_EQ(p.server->GetState(), Connection::State::kEstablished);
  }
}

TEST(DatagramTest, LostDatagramsAreNeverSentAgain) {
  SimPath p;
  p.client_options.max_datagram_frame_size = 65536;
  p.server_options.max_datagram_frame_size = 65536;
  p.Start();
  ASSERT_TRUE(p.Established());
  // Everything the client sends is lost while it sends 20 datagrams.
  p.loss_permille = 1000;
  for (uint32_t i = 0; i < 20; ++i) ASSERT_FALSE(p.client->QueueDatagram(DatagramOf(100, i)));
  p.RunUntil([] { return false; }, 50ms);
  // The path heals; probes and the loss timer run for a while, and nothing comes back.
  p.loss_permille = 0;
  p.RunUntil([] { return false; }, 3s);
  EXPECT_FALSE(p.server->HasDatagram());
  EXPECT_EQ(p.client->GetState(), Connection::State::kEstablished);
  // The connection itself lost nothing: the next datagram arrives.
  ASSERT_FALSE(p.client->QueueDatagram(DatagramOf(100, 99)));
  ASSERT_TRUE(p.RunUntil([&] { return p.server->HasDatagram(); }, 1s));
  EXPECT_EQ(*p.server->TakeDatagram(), DatagramOf(100, 99));
  EXPECT_FALSE(p.server->HasDatagram());
}

TEST(DatagramTest, DatagramsNeverHoldBackStreams) {
  SimPath p;
  // Some loss keeps the window from growing without end: the sender is window limited.
  p.loss_permille = 20;
  p.client_options.max_datagram_frame_size = 65536;
  p.server_options.max_datagram_frame_size = 65536;
  p.Start();
  ASSERT_TRUE(p.Established());
  auto id = p.client->Streams()->Open(Dir::kBidi);
  ASSERT_TRUE(id);
  Writer w{*id, 1 << 20};
  Reader r{*id};
  size_t received = 0;
  uint32_t n = 0;
  // The application keeps the datagram queue full the whole time.
  ASSERT_TRUE(p.RunUntil(
      [&] {
        // Each one fills a packet.
        for (int i = 0; i < 64; ++i) EXPECT_FALSE(p.client->QueueDatagram(DatagramOf(1168, ++n)));
        w.Pump(*p.client->Streams());
        r.Pump(*p.server);
        while (p.server->TakeDatagram()) ++received;
        return r.fin || r.bad;
      },
      60s));
  EXPECT_FALSE(r.bad);
  EXPECT_EQ(r.got, uint64_t(1) << 20);
  // And the datagrams went too, a fair share of the packets.
  EXPECT_GT(received, 500u);
}

TEST(DatagramTest, UnreadDatagramsBeyondTheQueueAreDropped) {
  SimPath p;
  p.client_options.max_datagram_frame_size = 65536;
  p.server_options.max_datagram_frame_size = 65536;
  p.server_options.datagram_queue = 4;
  p.Start();
  ASSERT_TRUE(p.Established());
  for (uint32_t i = 0; i < 10; ++i) ASSERT_FALSE(p.client->QueueDatagram(DatagramOf(10, i)));
  p.RunUntil([] { return false; }, 1s);
  EXPECT_EQ(p.server->DatagramsDropped(), 6u);
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(p.server->TakeDatagram(), DatagramOf(10, i));
  EXPECT_FALSE(p.server->TakeDatagram());
  EXPECT_EQ(p.server->GetState(), Connection::State::kEstablished);
}

TEST(DatagramTest, PeerBreakingTheDatagramLimitIsClosed) {
  struct Row {
    const char* name;
    uint64_t server_max;
    bool announce;
    size_t frame;  // the whole DATAGRAM frame the client sends
    bool closes;
  } rows[] = {
      {"datagrams off", 0, true, 20, true},
      {"at the announced size", 500, true, 500, false},
      {"one byte over the announced size", 500, true, 501, true},
      {"1200 bytes when nothing was announced", 500, false, 1200, false},
      {"one byte over 1200 when nothing was announced", 500, false, 1201, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SimPath p;
    p.client_options.max_datagram_frame_size = 65536;
    p.client_options.max_datagram_size = 1400;
    p.server_options.max_datagram_frame_size = row.server_max;
    p.server_options.announce_datagram_frame_size = row.announce;
    p.Start();
    ASSERT_TRUE(p.Established());
    // A frame with a two-byte length.
    size_t payload = row.frame - 3;
    std::string frame = {'\x31', char(0x40 | (payload >> 8)), char(payload & 0xff)};
    frame.append(payload, 'd');
    p.client->SendRawFramesForTesting(frame);
    p.RunUntil([] { return false; }, 200ms);
    if (row.closes) {
      EXPECT_EQ(p.server->GetCloseInfo().code, uint64_t(wire::TransportCode::kProtocolViolation));
      EXPECT_EQ(p.server->GetCloseInfo().frame_type, 0x31u);
    } else {
      EXPECT_EQ(p.server->GetState(), Connection::State::kEstablished);
      auto d = p.server->TakeDatagram();
      ASSERT_TRUE(d);
      EXPECT_EQ(d->size(), payload);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Key updates.

TEST(KeyUpdateTest, EitherSideUpdatesAndThePeerFollows) {
  for (bool client_starts : {true, false}) {
    SCOPED_TRACE(client_starts ? "the client updates" : "the server updates");
    SimPath p;
    p.client_options.max_datagram_frame_size = 1200;
    p.server_options.max_datagram_frame_size = 1200;
    p.Start();
    // Not before the handshake is confirmed.
    EXPECT_EQ(p.client->InitiateKeyUpdate(), ErrKeyUpdateTooEarly());
    ASSERT_TRUE(p.Established());
    p.RunUntil([] { return false; }, 100ms);
    Connection& us = client_starts ? *p.client : *p.server;
    Connection& peer = client_starts ? *p.server : *p.client;
    for (uint64_t round = 1; round <= 3; ++round) {
      SCOPED_TRACE(round);
      ASSERT_FALSE(us.InitiateKeyUpdate());
      // Not again until the peer answered in the new phase and it was acknowledged.
      EXPECT_EQ(us.InitiateKeyUpdate(), ErrKeyUpdateTooEarly());
      ASSERT_FALSE(us.QueueDatagram(std::vector<uint8_t>(10, uint8_t(round))));
      ASSERT_FALSE(peer.QueueDatagram(std::vector<uint8_t>(10, uint8_t(round))));
      ASSERT_TRUE(p.RunUntil([&] { return peer.HasDatagram() && us.HasDatagram(); }, 1s));
      EXPECT_EQ(peer.TakeDatagram(), std::vector<uint8_t>(10, uint8_t(round)));
      EXPECT_EQ(us.TakeDatagram(), std::vector<uint8_t>(10, uint8_t(round)));
      p.RunUntil([] { return false; }, 200ms);
      EXPECT_EQ(us.KeyUpdatesSent(), round);
      EXPECT_EQ(peer.KeyUpdatesReceived(), round);
      EXPECT_EQ(peer.KeyUpdatesSent(), 0u);
    }
    EXPECT_EQ(p.client->GetState(), Connection::State::kEstablished);
    EXPECT_EQ(p.server->GetState(), Connection::State::kEstablished);
  }
}

TEST(KeyUpdateTest, RegularUpdatesThroughLossAndReorderingKeepTheBytes) {
  SimPath p;
  p.loss_permille = 20;
  p.reorder_permille = 50;
  p.client_options.key_update_packets = 150;
  p.Start();
  ASSERT_TRUE(p.Established());
  auto id = p.client->Streams()->Open(Dir::kBidi);
  ASSERT_TRUE(id);
  Writer w{*id, 2 << 20};
  Reader r{*id};
  ASSERT_TRUE(p.RunUntil([&] {
    w.Pump(*p.client->Streams());
    r.Pump(*p.server);
    return r.fin || r.bad;
  }));
  EXPECT_FALSE(r.bad);
  EXPECT_EQ(r.got, uint64_t(2) << 20);
  EXPECT_GE(p.client->KeyUpdatesSent(), 5u);
  EXPECT_EQ(p.server->KeyUpdatesReceived(), p.client->KeyUpdatesSent());
}

// ---------------------------------------------------------------------------------------------
// Path MTU.

TEST(PathMtuTest, RaisesToTheLargestSizeThePathCarries) {
  struct Row {
    const char* name;
    size_t path_mtu;      // what the path carries
    size_t max_path_mtu;  // how far the client probes (0: it does not)
    size_t expected;      // the size it ends up sending
  } rows[] = {
      {"no discovery", 1500, 0, 1200},
      {"the path carries the whole search", 1500, 1452, 1452},
      {"a VPN-sized path", 1400, 1500, 1400},
      {"a path just above the minimum", 1300, 1500, 1280},
      {"a path of the minimum", 1200, 1500, 1200},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SimPath p;
    p.mtu = row.path_mtu;
    p.client_options.max_path_mtu = row.max_path_mtu;
    p.client_options.max_datagram_frame_size = 65536;
    p.server_options.max_datagram_frame_size = 65536;
    p.Start();
    ASSERT_TRUE(p.Established());
    auto id = p.client->Streams()->Open(Dir::kBidi);
    ASSERT_TRUE(id);
    Writer w{*id, 1 << 20};
    Reader r{*id};
    ASSERT_TRUE(p.RunUntil([&] {
      w.Pump(*p.client->Streams());
      r.Pump(*p.server);
      return r.fin || r.bad;
    }));
    EXPECT_FALSE(r.bad);
    EXPECT_EQ(p.client->GetRecovery().MaxDatagramSize(), row.expected);
    // A datagram as large as the new size allows goes through the path.
    size_t max = p.client->MaxDatagramPayload();
    EXPECT_EQ(max, row.expected - (1 + 8 + 4 + 16) - 3);
    ASSERT_FALSE(p.client->QueueDatagram(std::vector<uint8_t>(max, 9)));
    ASSERT_TRUE(p.RunUntil([&] { return p.server->HasDatagram(); }, 2s));
    EXPECT_EQ(p.server->TakeDatagram()->size(), max);
  }
}

}  // namespace
}  // namespace quarl::quic::conn
