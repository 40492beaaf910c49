// The controllers under loss recovery and the stream layer, over a simulated path on simulated
// time: a bottleneck of fixed rate with a drop-tail queue, a fixed propagation delay and seeded
// random loss. A bulk stream must arrive intact while the controller is replaced twice in the
// middle of it (the default NewReno, then Brutal, then BBR), and the figures the controllers are
// chosen for must hold: Brutal keeps its rate through loss without sending more than 1.25 times
// it, BBR finds the bottleneck. The figures are of simulated time, so they do not depend on the
// machine; they are printed as well. Last, the installers replace the controller of a real QUIC
// connection pair (handshake, packet protection, ACK frames) during a transfer, on manual time.

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "hysteria/core/bbr/bbr.h"
#include "hysteria/core/brutal/brutal.h"
#include "hysteria/core/cc/cc.h"
#include "transport/quic/conn/connection.h"
#include "transport/quic/conn/test_identity.h"
#include "transport/quic/recovery/recovery.h"
#include "transport/quic/streams/stream_manager.h"
#include "transport/security/tls13/config.h"

namespace quarl::cc {
namespace {

using congestion::ByteCount;
using congestion::Duration;
using congestion::kMillisecond;
using congestion::kSecond;
using congestion::PacketNumber;
using congestion::Time;
namespace recovery = quic::recovery;
namespace streams = quic::streams;
namespace wire = quic::wire;

constexpr Time kPathStart = 1'000 * kSecond;
constexpr size_t kChunk = 1200;
constexpr ByteCount kOverhead = 40;

// What one controller on the path was told; it outlives the controller, which the connection
// owns.
struct Seen {
  std::string first_call;
  int events = 0;
};

// Forwards every call to the controller under watch and notes what it was given.
class Watched final : public congestion::Controller {
 public:
  Watched(std::unique_ptr<congestion::Controller> inner, Seen* seen)
      : inner_(std::move(inner)), seen_(seen) {}

  Time TimeUntilSend(ByteCount f) const override { return inner_->TimeUntilSend(f); }
  bool HasPacingBudget(Time now) const override { return inner_->HasPacingBudget(now); }
  void OnPacketSent(Time t, ByteCount f, PacketNumber n, ByteCount b, bool r) override {
    Note("sent");
    inner_->OnPacketSent(t, f, n, b, r);
  }
  bool CanSend(ByteCount f) const override { return inner_->CanSend(f); }
  void MaybeExitSlowStart() override { inner_->MaybeExitSlowStart(); }
  void OnPacketAcked(PacketNumber n, ByteCount b, ByteCount p, Time t) override {
    Note("acked");
    inner_->OnPacketAcked(n, b, p, t);
  }
  void OnCongestionEvent(PacketNumber n, ByteCount b, ByteCount p) override {
    Note("lost");
    inner_->OnCongestionEvent(n, b, p);
  }
  void OnRetransmissionTimeout(bool r) override { inner_->OnRetransmissionTimeout(r); }
  void SetMaxDatagramSize(ByteCount s) override { inner_->SetMaxDatagramSize(s); }
  bool InSlowStart() const override { return inner_->InSlowStart(); }
  bool InRecovery() const override { return inner_->InRecovery(); }
  ByteCount GetCongestionWindow() const override { return inner_->GetCongestionWindow(); }
  void SetRTTStatsProvider(const congestion::RttStats* s) override {
    Note("rtt-stats");
    inner_->SetRTTStatsProvider(s);
  }
  void OnCongestionEventEx(ByteCount p, Time t, std::span<const congestion::AckedPacket> a,
                           std::span<const congestion::LostPacket> l) override {
    Note("event");
    ++seen_->events;
    inner_->OnCongestionEventEx(p, t, a, l);
  }

 private:
  void Note(const char* what) {
    if (seen_->first_call.empty()) seen_->first_call = what;
  }
  std::unique_ptr<congestion::Controller> inner_;
  Seen* seen_;
};

struct PathConfig {
  uint64_t seed = 1;
  double loss = 0;         // of the packets towards the receiver, and of the ACKs back
  int64_t bottleneck = 0;  // bytes per second
  Duration one_way = 25 * kMillisecond;
  Duration queue = 100 * kMillisecond;  // the drop-tail queue holds this much at the rate
  size_t size = 0;                      // bytes on the stream
};

// A controller that takes over once so many bytes were acknowledged.
struct Replacement {
  size_t at_acked = 0;
  std::unique_ptr<congestion::Controller> controller;
};

struct PathOutcome {
  bool intact = false;
  Duration elapsed = 0;
  uint64_t wire_bytes = 0;  // every packet sent, again and again when lost
  int lost = 0;
  // Bytes per second over the whole transfer, its start-up included: the stream's bytes, and
  // what left the sender.
  double Goodput() const { return double(size) * kSecond / double(elapsed); }
  double WireRate() const { return double(wire_bytes) * kSecond / double(elapsed); }
  size_t size = 0;
};

PathOutcome RunPath(const PathConfig& config, std::unique_ptr<congestion::Controller> first,
                    std::vector<Replacement> replacements) {
  std::mt19937_64 rng(config.seed);
  std::bernoulli_distribution drop(config.loss);

  // Receive windows far beyond the path's bandwidth-delay product: only the controller limits.
  streams::Config cc{.is_server = false};
  streams::Config sc{.is_server = true,
                     .initial_stream_receive_window = 64 << 20,
                     .max_stream_receive_window = 64 << 20,
                     .initial_connection_receive_window = 64 << 20,
                     .max_connection_receive_window = 64 << 20};
  streams::StreamManager client(cc,
                                {.max_data = sc.initial_connection_receive_window,
                                 .max_stream_data_bidi_remote = sc.initial_stream_receive_window,
                                 .max_streams_bidi = 10});
  streams::StreamManager server(sc,
                                {.max_data = cc.initial_connection_receive_window,
                                 .max_stream_data_bidi_local = cc.initial_stream_receive_window});
  recovery::Recovery rec(recovery::Recovery::Config{.is_server = false}, std::move(first));
  rec.SetHandshakeConfirmed(kPathStart);

  std::vector<uint8_t> payload(config.size);
  for (size_t i = 0; i < config.size; ++i) payload[i] = uint8_t(i * 13 + (i >> 11));
  const uint64_t id = *client.Open(streams::Dir::kBidi);
  (void)client.Write(id, payload);
  (void)client.Finish(id);

  struct Packet {
    PacketNumber number;
    std::optional<streams::StreamChunk> chunk;
  };
  std::multimap<Time, Packet> to_server;
  std::multimap<Time, std::vector<wire::AckRange>> to_client;
  std::multimap<Time, std::vector<wire::Frame>> credit_to_client;
  std::map<PacketNumber, streams::StreamChunk> chunks;
  std::set<PacketNumber> received;
  std::vector<uint8_t> got;
  bool fin = false;
  PacketNumber next_pn = 0;
  PathOutcome r;
  r.size = config.size;
  size_t acked_bytes = 0;
  size_t next_replacement = 0;
  Time bottleneck_free = 0;
  const ByteCount queue_limit = config.bottleneck * config.queue / kSecond;

  auto send = [&](Time now, std::optional<streams::StreamChunk> c) {
    Packet p{next_pn++, std::move(c)};
    ByteCount bytes = p.chunk ? ByteCount(p.chunk->data.size()) + kOverhead : kOverhead;
    rec.OnPacketSent(recovery::Space::kApp, recovery::SentPacket{p.number, now, bytes, true, true});
    r.wire_bytes += uint64_t(bytes);
    if (p.chunk) chunks[p.number] = *p.chunk;
    if (drop(rng)) return;
    // The bottleneck serialises packets at its rate; a packet that finds the queue full is lost.
    Time start = std::max(now, bottleneck_free);
    if ((start - now) * config.bottleneck / kSecond > queue_limit) return;
    bottleneck_free = start + bytes * kSecond / config.bottleneck;
    to_server.emplace(bottleneck_free + config.one_way, std::move(p));
  };
  auto ranges_of = [&] {
    std::vector<wire::AckRange> out;
    for (auto it = received.rbegin(); it != received.rend() && out.size() < 32; ++it) {
      if (!out.empty() && out.back().smallest == uint64_t(*it) + 1) {
        out.back().smallest = uint64_t(*it);
      } else {
        out.push_back({uint64_t(*it), uint64_t(*it)});
      }
    }
    return out;
  };
  auto on_lost = [&](const std::vector<recovery::SentPacket>& lost) {
    for (const recovery::SentPacket& p : lost) {
      ++r.lost;
      auto it = chunks.find(p.number);
      if (it == chunks.end()) continue;
      client.OnChunkLost(it->second.stream_id, it->second.offset, it->second.data.size(),
                         it->second.fin);
      chunks.erase(it);
    }
  };

  Time now = kPathStart;
  std::vector<uint8_t> buf(64 * 1024);
  for (; !fin && now < kPathStart + 600 * kSecond; now += kMillisecond / 4) {
    while (!to_server.empty() && to_server.begin()->first <= now) {
      Packet p = to_server.begin()->second;
      to_server.erase(to_server.begin());
      received.insert(p.number);
      if (p.chunk) {
        wire::Stream f;
        f.stream_id = p.chunk->stream_id;
        f.offset = p.chunk->offset;
        f.data = wire::Bytes(p.chunk->data.data(), p.chunk->data.size());
        f.fin = p.chunk->fin;
        if (server.OnStream(f)) return r;
      }
      bool f_end = false;
      while (auto n = server.Read(id, buf, now, 2 * config.one_way, &f_end)) {
        if (*n == 0) break;
        got.insert(got.end(), buf.begin(), buf.begin() + *n);
      }
      fin |= f_end;
      if (!drop(rng)) to_client.emplace(now + config.one_way, ranges_of());
      auto credit = server.TakeControlFrames();
      if (!credit.empty()) credit_to_client.emplace(now + config.one_way, std::move(credit));
    }
    while (!credit_to_client.empty() && credit_to_client.begin()->first <= now) {
      for (const wire::Frame& f : credit_to_client.begin()->second) {
        if (auto* m = std::get_if<wire::MaxData>(&f)) (void)client.OnMaxData(*m);
        if (auto* m = std::get_if<wire::MaxStreamData>(&f)) (void)client.OnMaxStreamData(*m);
      }
      credit_to_client.erase(credit_to_client.begin());
    }
    while (!to_client.empty() && to_client.begin()->first <= now) {
      auto ranges = to_client.begin()->second;
      to_client.erase(to_client.begin());
      auto a = rec.OnAckReceived(recovery::Space::kApp, ranges, 0, now);
      if (!a) return r;
      for (const recovery::SentPacket& p : a->acked) {
        auto it = chunks.find(p.number);
        if (it == chunks.end()) continue;
        acked_bytes += it->second.data.size();
        client.OnChunkAcked(it->second.stream_id, it->second.offset, it->second.data.size(),
                            it->second.fin);
        chunks.erase(it);
      }
      on_lost(a->lost);
      if (next_replacement < replacements.size() &&
          acked_bytes >= replacements[next_replacement].at_acked) {
        rec.SetController(std::move(replacements[next_replacement].controller));
        ++next_replacement;
      }
    }
    if (rec.LossDetectionDeadline() != 0 && rec.LossDetectionDeadline() <= now) {
      recovery::TimeoutOutcome t = rec.OnLossDetectionTimeout(now);
      on_lost(t.lost);
      for (int i = 0; i < t.probes; ++i) send(now, client.NextStreamChunk(kChunk));
    }
    while (rec.CanSend() && rec.HasPacingBudget(now)) {
      auto c = client.NextStreamChunk(kChunk);
      if (!c) break;
      send(now, std::move(c));
    }
  }
  r.elapsed = now - kPathStart;
  r.intact = fin && got == payload;
  return r;
}

std::unique_ptr<congestion::Controller> Brutal(uint64_t bps, Seen* seen = nullptr) {
  auto b = std::make_unique<brutal::BrutalSender>(bps, false, brutal::Options{});
  if (seen == nullptr) return b;
  return std::make_unique<Watched>(std::move(b), seen);
}

std::unique_ptr<congestion::Controller> Bbr(const std::string& profile, Seen* seen = nullptr) {
  auto b = std::make_unique<bbr::BbrSender>(1280, 32 * 1280, 20000 * 1280, profile,
                                            bbr::Options{.random = [] { return 0u; }});
  if (seen == nullptr) return b;
  return std::make_unique<Watched>(std::move(b), seen);
}

void Print(const char* what, const PathConfig& c, const PathOutcome& r) {
  std::printf(
      "%s, loss %.0f %%: %.1f s simulated, goodput %.2f Mbit/s, wire %.2f Mbit/s, %d lost\n", what,
      c.loss * 100, double(r.elapsed) / kSecond, r.Goodput() * 8 / 1e6, r.WireRate() * 8 / 1e6,
      r.lost);
}

TEST(PathTest, ControllerReplacedTwiceMidTransfer) {
  PathConfig c{.seed = 7, .loss = 0.02, .bottleneck = 5'000'000, .size = 6 << 20};
  Seen brutal_seen, bbr_seen;
  std::vector<Replacement> chain;
  chain.push_back({1 << 20, Brutal(2'500'000, &brutal_seen)});
  chain.push_back({3 << 20, Bbr("standard", &bbr_seen)});
  PathOutcome r = RunPath(c, nullptr, std::move(chain));
  Print("NewReno, Brutal, BBR", c, r);
  EXPECT_TRUE(r.intact);
  // Each took over with the connection's statistics before anything else and then carried
  // acknowledgements.
  EXPECT_EQ(brutal_seen.first_call, "rtt-stats");
  EXPECT_EQ(bbr_seen.first_call, "rtt-stats");
  EXPECT_GT(brutal_seen.events, 100);
  EXPECT_GT(bbr_seen.events, 100);
}

TEST(PathTest, BrutalHoldsItsRateThroughLoss) {
  // 50 Mbit/s agreed over a 100 Mbit/s bottleneck with a 50 ms RTT.
  constexpr uint64_t kRate = 6'250'000;
  for (double loss : {0.0, 0.02, 0.05}) {
    SCOPED_TRACE(loss);
    PathConfig c{.seed = 11, .loss = loss, .bottleneck = 12'500'000, .size = 16 << 20};
    PathOutcome r = RunPath(c, Brutal(kRate), {});
    Print("Brutal at 50 Mbit/s", c, r);
    EXPECT_TRUE(r.intact);
    EXPECT_GE(r.Goodput(), 0.9 * kRate);
    // Compensation for the loss, never beyond a quarter more than the agreed rate.
    EXPECT_LE(r.WireRate(), 1.25 * kRate * 1.02);
  }
}

TEST(PathTest, BbrFindsTheBottleneck) {
  for (const char* profile : {"standard", "conservative", "aggressive"}) {
    for (double loss : {0.0, 0.01}) {
      SCOPED_TRACE(testing::Message() << profile << " " << loss);
      PathConfig c{.seed = 13, .loss = loss, .bottleneck = 2'500'000, .size = 8 << 20};
      PathOutcome r = RunPath(c, Bbr(profile), {});
      Print(profile, c, r);
      EXPECT_TRUE(r.intact);
      EXPECT_GE(r.Goodput(), 0.7 * c.bottleneck);
    }
  }
}

// A client and a server connection on manual time, the datagrams between them delayed and lost
// by a seeded source.
struct QuicPair {
  clock::ManualTime time;
  std::shared_ptr<tls13::ClientConfig> client_tls = std::make_shared<tls13::ClientConfig>();
  std::shared_ptr<tls13::ServerConfig> server_tls = std::make_shared<tls13::ServerConfig>();
  quic::conn::Options options;
  std::unique_ptr<quic::conn::Connection> client, server;
  clock::Duration delay = std::chrono::milliseconds(20);
  int loss_permille = 0;
  std::mt19937 rng{3};
  std::multimap<clock::TimePoint, std::pair<bool, std::string>> wire;

  QuicPair() {
    client_tls->quic = true;
    client_tls->server_name = "quic.test";
    client_tls->roots = quic::conn::testing::Identity().roots;
    client_tls->alpn = {"h3"};
    server_tls->quic = true;
    server_tls->alpn = {"h3"};
    server_tls->certificates = {quic::conn::testing::Identity().cert};
  }

  void Transmit(quic::conn::Connection& from, bool to_server) {
    std::array<uint8_t, 1500> buf;
    while (size_t n = from.Send(buf)) {
      if (loss_permille > 0 && int(rng() % 1000) < loss_permille) continue;
      wire.emplace(clock::Now() + delay,
                   std::make_pair(to_server, std::string(reinterpret_cast<char*>(buf.data()), n)));
    }
  }

  void Deliver(bool to_server, std::string d) {
    if (to_server && !server) {
      auto h = wire::ParseHeader(wire::Bytes(reinterpret_cast<const uint8_t*>(d.data()), d.size()),
                                 options.cid_len);
      if (!h) return;
      auto s = quic::conn::Connection::Server(server_tls, options, *h);
      ASSERT_TRUE(s) << s.error().Message();
      server = std::move(*s);
    }
    quic::conn::Connection& c = to_server ? *server : *client;
    c.Receive(wire::MutableBytes(reinterpret_cast<uint8_t*>(d.data()), d.size()));
  }

  // Runs until `done` holds or a simulated minute has passed.
  bool RunUntil(const std::function<bool()>& done) {
    clock::TimePoint end = clock::Now() + std::chrono::seconds(60);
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
};

// The installers' view of a connection; what they install is watched.
class WatchedConnectionHost final : public ControllerHost {
 public:
  WatchedConnectionHost(quic::conn::Connection& c, Seen* seen) : conn_(c), seen_(seen) {}
  void ReplaceCongestionController(std::unique_ptr<congestion::Controller> c) override {
    conn_.SetController(std::make_unique<Watched>(std::move(c), seen_));
  }
  bool RemoteIsUdp() const override { return true; }
  congestion::ByteCount InitialPacketSize() const override { return 0; }

 private:
  quic::conn::Connection& conn_;
  Seen* seen_;
};

TEST(PathTest, InstallersReplaceTheControllerOfALiveConnection) {
  QuicPair p;
  p.loss_permille = 20;
  auto c = quic::conn::Connection::Client(p.client_tls, p.options);
  ASSERT_TRUE(c) << c.error().Message();
  p.client = std::move(*c);
  ASSERT_TRUE(p.RunUntil([&] { return p.server && p.client->HandshakeConfirmed(); }));
  ASSERT_TRUE(p.RunUntil([&] { return p.server->Streams() != nullptr; }));

  constexpr uint64_t kTotal = 3 << 20;
  auto id = p.client->Streams()->Open(quic::streams::Dir::kBidi);
  ASSERT_TRUE(id);
  uint64_t written = 0, got = 0;
  bool fin = false, finished = false, bad = false;
  auto pump = [&] {
    quic::streams::StreamManager& out = *p.client->Streams();
    std::vector<uint8_t> chunk;
    while (written < kTotal && out.SendHeld(*id) < 256 * 1024) {
      chunk.resize(size_t(std::min<uint64_t>(kTotal - written, 16 * 1024)));
      for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = uint8_t((written + i) * 29 >> 2);
      ASSERT_FALSE(out.Write(*id, chunk));
      written += chunk.size();
    }
    if (written == kTotal && !finished) {
      ASSERT_FALSE(out.Finish(*id));
      finished = true;
    }
    quic::streams::StreamManager& in = *p.server->Streams();
    if (!in.Exists(*id)) return;
    std::array<uint8_t, 8192> buf;
    while (!fin) {
      auto n = in.Read(*id, buf, quic::recovery::ToTime(clock::Now()),
                       p.server->GetRecovery().Rtt().SmoothedRtt(), &fin);
      if (!n) {
        bad = true;
        return;
      }
      for (size_t i = 0; i < *n; ++i) bad |= buf[i] != uint8_t((got + i) * 29 >> 2);
      got += *n;
      if (*n == 0) break;
    }
  };

  // NewReno for the first megabyte, Brutal at 2 MB/s for the next, BBR for the rest.
  Seen brutal_seen, bbr_seen;
  ASSERT_TRUE(p.RunUntil([&] {
    pump();
    return got >= (1 << 20) || bad;
  }));
  WatchedConnectionHost brutal_host(*p.client, &brutal_seen);
  Apply(brutal_host, ChooseClient("bbr", false, 2'000'000, 5'000'000), "standard", false);
  ASSERT_TRUE(p.RunUntil([&] {
    pump();
    return got >= (2 << 20) || bad;
  }));
  WatchedConnectionHost bbr_host(*p.client, &bbr_seen);
  Apply(bbr_host, ChooseClient("bbr", true, 0, 0), "standard", false);
  ASSERT_TRUE(p.RunUntil([&] {
    pump();
    return fin || bad;
  }));
  EXPECT_FALSE(bad);
  EXPECT_EQ(got, kTotal);
  EXPECT_EQ(p.client->GetState(), quic::conn::Connection::State::kEstablished);
  EXPECT_EQ(brutal_seen.first_call, "rtt-stats");
  EXPECT_EQ(bbr_seen.first_call, "rtt-stats");
  // Each carried its share: a megabyte is some 900 packets, acknowledged in many events.
  EXPECT_GT(brutal_seen.events, 50);
  EXPECT_GT(bbr_seen.events, 50);
  std::printf("Brutal carried %d acknowledgements, BBR %d\n", brutal_seen.events, bbr_seen.events);
}

}  // namespace
}  // namespace quarl::cc
