#include "transport/quic/conn/connection.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <set>

#include "transport/quic/conn/test_identity.h"
#include "transport/security/tls13/config.h"
#include "transport/security/tls13/fingerprint.h"
#include "transport/security/tls13/server_handshake.h"

namespace quarl::quic::conn {
namespace {

using wire::Bytes;
using wire::MutableBytes;

Bytes View(const std::string& s) {
  return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

const std::array<uint8_t, 16> kResetToken = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// A client and a server joined by a lossless (unless told otherwise) in-memory path, on manual
// time. The server is made from the client's first datagram as an endpoint would make it.
struct Path {
  clock::ManualTime time;
  std::shared_ptr<tls13::ClientConfig> cc = std::make_shared<tls13::ClientConfig>();
  std::shared_ptr<tls13::ServerConfig> sc = std::make_shared<tls13::ServerConfig>();
  Options client_options, server_options;
  std::unique_ptr<Connection> client, server;
  // Whether to drop a datagram: which side sent it and its index among that side's datagrams.
  std::function<bool(bool from_client, size_t index)> drop;
  std::vector<std::string> from_client, from_server;
  // The address the server sees the client's datagrams come from (empty: none given), and the
  // address each of the server's datagrams went to.
  std::string client_from;
  std::vector<std::string> server_to;

  Path() {
    cc->quic = true;
    cc->server_name = "quic.test";
    cc->roots = testing::Identity().roots;
    cc->alpn = {"h3"};
    sc->quic = true;
    sc->alpn = {"h3"};
    sc->certificates = {testing::Identity().cert};
    server_options.stateless_reset_token = kResetToken;
  }

  void Start() {
    auto c = Connection::Client(cc, client_options);
    ASSERT_TRUE(c) << c.error().Message();
    client = std::move(*c);
  }

  void ToServer(std::string d) {
    if (!server) {
      auto h = wire::ParseHeader(View(d), server_options.cid_len);
      ASSERT_TRUE(h);
      auto s = Connection::Server(sc, server_options, *h);
      ASSERT_TRUE(s) << s.error().Message();
      server = std::move(*s);
    }
    server->Receive(MutableBytes(reinterpret_cast<uint8_t*>(d.data()), d.size()), client_from);
  }
  void ToClient(std::string d) {
    client->Receive(MutableBytes(reinterpret_cast<uint8_t*>(d.data()), d.size()));
  }

  // Moves datagrams both ways until neither side sends.
  void Pump() {
    std::array<uint8_t, 1500> buf;
    for (int round = 0; round < 1000; ++round) {
      bool moved = false;
      while (size_t n = client->Send(buf)) {
        moved = true;
        std::string d(reinterpret_cast<char*>(buf.data()), n);
        from_client.push_back(d);
        if (drop && drop(true, from_client.size() - 1)) continue;
        ToServer(std::move(d));
      }
      while (server) {
        size_t n = server->Send(buf);
        if (n == 0) break;
        moved = true;
        std::string d(reinterpret_cast<char*>(buf.data()), n);
        from_server.push_back(d);
        server_to.push_back(server->PeerPath());
        if (drop && drop(false, from_server.size() - 1)) continue;
        ToClient(std::move(d));
      }
      if (!moved) return;
    }
    ADD_FAILURE() << "the two sides never stop sending";
  }

  size_t Bytes(const std::vector<std::string>& v) const {
    size_t n = 0;
    for (const auto& d : v) n += d.size();
    return n;
  }

  clock::TimePoint NextDeadline() const {
    clock::TimePoint t = client->Deadline();
    if (server) t = std::min(t, server->Deadline());
    return t;
  }

  // Runs both sides for `d` of manual time, firing their timers on the way.
  void Run(clock::Duration d) {
    clock::TimePoint end = clock::Now() + d;
    for (int i = 0; i < 100000; ++i) {
      Pump();
      clock::TimePoint next = NextDeadline();
      if (next > end) break;
      if (next > clock::Now()) clock::Advance(next - clock::Now());
      if (client->Deadline() <= clock::Now()) client->HandleTimeout();
      if (server && server->Deadline() <= clock::Now()) server->HandleTimeout();
      Pump();
      // A deadline that stays in the past after its turn would make a driver spin.
      if (NextDeadline() <= clock::Now()) {
        ADD_FAILURE() << "a deadline stays due after HandleTimeout and Send";
        break;
      }
    }
    if (clock::Now() < end) clock::Advance(end - clock::Now());
    Pump();
  }
};

// The packet types of a datagram, in order ("I", "H", "1").
std::string Types(const std::string& d) {
  wire::Coalesced c = wire::SplitCoalesced(View(d), 8);
  std::string out;
  for (const auto& h : c.packets) {
    out += h.type == wire::PacketType::kInitial     ? "I"
           : h.type == wire::PacketType::kHandshake ? "H"
           : h.type == wire::PacketType::kOneRtt    ? "1"
           : h.type == wire::PacketType::kZeroRtt   ? "0"
                                                    : "?";
  }
  return out;
}

TEST(ConnectionTest, HandshakeCompletesAndConfirms) {
  Path p;
  p.Start();
  p.Pump();
  ASSERT_TRUE(p.server);
  EXPECT_EQ(p.client->GetState(), Connection::State::kEstablished);
  EXPECT_EQ(p.server->GetState(), Connection::State::kEstablished);
  EXPECT_TRUE(p.client->HandshakeConfirmed());  // HANDSHAKE_DONE arrived
  EXPECT_TRUE(p.server->HandshakeConfirmed());
  EXPECT_TRUE(p.server->AddressValidated());
  EXPECT_EQ(p.client->Alpn(), "h3");
  EXPECT_EQ(p.server->Alpn(), "h3");
  // Each side names the other's ids in its parameters, checked on receipt.
  EXPECT_EQ(p.client->DestinationCid(), p.server->SourceCid());
  EXPECT_EQ(p.server->DestinationCid(), p.client->SourceCid());
  EXPECT_EQ(p.server->OriginalDcid(), p.client->OriginalDcid());
  EXPECT_EQ(p.client->PeerParameters().stateless_reset_token, kResetToken);
  // The client's first datagram is one padded Initial; the server's first coalesces its
  // Initial and Handshake packets and is padded too, as it carries an ack-eliciting Initial.
  ASSERT_FALSE(p.from_client.empty());
  EXPECT_GE(p.from_client[0].size(), 1200u);
  EXPECT_EQ(Types(p.from_client[0]), "I");
  ASSERT_FALSE(p.from_server.empty());
  EXPECT_EQ(Types(p.from_server[0]).substr(0, 2), "IH");
  EXPECT_GE(p.from_server[0].size(), 1200u);
  for (const auto& d : p.from_client) {
    if (Types(d).find('I') != std::string::npos) {
      EXPECT_GE(d.size(), 1200u);
    }
  }
  // Nothing more to say once both are confirmed: no ACK of an ACK, no stray packets.
  size_t c = p.from_client.size(), s = p.from_server.size();
  p.Run(1s);
  EXPECT_LE(p.from_client.size(), c + 1);
  EXPECT_LE(p.from_server.size(), s + 1);
  EXPECT_FALSE(p.client->Closed());
}

TEST(ConnectionTest, HandshakeSurvivesLoss) {
  struct Row {
    const char* name;
    std::function<bool(bool, size_t)> drop;
  } rows[] = {
      {"client's first Initial", [](bool c, size_t i) { return c && i == 0; }},
      {"server's first flight", [](bool c, size_t i) { return !c && i == 0; }},
      {"server's whole flight", [](bool c, size_t i) { return !c && i < 2; }},
      {"client's Finished", [](bool c, size_t i) { return c && i == 1; }},
      {"a third of all at random",
       [rng = std::make_shared<std::mt19937>(7)](bool, size_t) { return (*rng)() % 3 == 0; }},
      {"every third datagram early on", [](bool, size_t i) { return i % 3 == 1 && i < 12; }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Path p;
    p.drop = row.drop;
    p.Start();
    p.Run(20s);
    ASSERT_TRUE(p.server);
    EXPECT_TRUE(p.client->HandshakeConfirmed())
        << int(p.client->GetState()) << " " << p.client->CloseError().Message() << " "
        << p.from_client.size() << " " << p.from_server.size();
    EXPECT_TRUE(p.server->HandshakeConfirmed()) << int(p.server->GetState());
  }
}

TEST(ConnectionTest, ServerSendsAtMostThreeTimesWhatItReceivedBeforeValidation) {
  // A chain far larger than 3 x 1200 bytes, and a client whose later datagrams never arrive:
  // the server probes, but stays within the limit until the client is heard again.
  Path p;
  auto big = std::make_shared<tls13::CertifiedKey>(*testing::Identity().cert);
  // Copies of the leaf: parsed, never verified by the second client below.
  for (int i = 0; i < 12; ++i) big->chain.push_back(big->chain[0]);
  p.sc->certificates = {big};
  p.drop = [](bool from_client, size_t i) { return from_client && i > 0; };
  p.Start();
  p.Run(20s);
  ASSERT_TRUE(p.server);
  EXPECT_FALSE(p.server->AddressValidated());
  EXPECT_LE(p.server->BytesSent(), 3 * p.server->BytesReceived());
  EXPECT_GT(p.server->BytesSent(), 2 * p.server->BytesReceived());
  // Blocked, it asks to be woken only for what it can still do (its time-outs), not at once.
  EXPECT_GT(p.server->Deadline(), clock::Now() + 1s);

  // Once the client's datagrams get through again the handshake completes.
  Path q;
  q.sc->certificates = {big};
  q.cc->insecure_skip_verify = true;
  q.cc->verify_peer = [](const std::vector<std::string_view>&) { return Error(); };
  q.Start();
  q.Run(5s);
  ASSERT_TRUE(q.server);
  EXPECT_TRUE(q.server->AddressValidated());
  EXPECT_FALSE(q.client->Closed()) << q.client->CloseError().Message();
}

TEST(ConnectionTest, TlsFailureClosesWithCryptoError) {
  Path p;
  p.sc->alpn = {"doq"};
  p.Start();
  p.Pump();
  ASSERT_TRUE(p.server);
  EXPECT_EQ(p.server->GetState(), Connection::State::kClosing);
  EXPECT_EQ(p.client->GetState(), Connection::State::kDraining);
  const CloseInfo& ci = p.client->GetCloseInfo();
  EXPECT_EQ(ci.kind, CloseKind::kPeer);
  EXPECT_FALSE(ci.application);
  EXPECT_EQ(ci.code, 0x100u + tls13::alert::kNoApplicationProtocol);
}

// Teardown, on manual time.

struct TeardownCase {
  const char* name;
  // Acts on an established pair; returns what the client's CloseInfo must say.
  std::function<void(Path&)> act;
  CloseKind client_kind;
  Connection::State client_state_after_act;
};

TEST(ConnectionTeardownTest, Table) {
  TeardownCase rows[] = {
      {"idle time-out",
       [](Path& p) {
         // Both sides fall silent; the smaller time-out (the client's 10 s) ends both.
         p.Run(11s);
       },
       CloseKind::kIdleTimeout, Connection::State::kClosed},
      {"peer closes",
       [](Path& p) {
         p.server->Close(0x100, "bye");
         p.Pump();
       },
       CloseKind::kPeer, Connection::State::kDraining},
      {"local close",
       [](Path& p) {
         p.client->Close(0x101, "done");
         p.Pump();
       },
       CloseKind::kLocal, Connection::State::kClosing},
      {"stateless reset",
       [](Path& p) {
         std::array<uint8_t, 40> buf{};
         wire::Writer w(buf);
         std::array<uint8_t, 20> unpredictable{};
         unpredictable.fill(0x5a);
         ASSERT_FALSE(wire::WriteStatelessReset(w, unpredictable, kResetToken));
         std::string d(reinterpret_cast<char*>(buf.data()), w.Written());
         size_t before = p.from_client.size();
         p.ToClient(d);
         p.Pump();
         EXPECT_EQ(p.from_client.size(), before);  // nothing sent after a reset
       },
       CloseKind::kStatelessReset, Connection::State::kClosed},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Path p;
    p.client_options.max_idle_timeout = 10s;
    p.server_options.max_idle_timeout = 20s;
    p.Start();
    p.Pump();
    ASSERT_TRUE(p.client->HandshakeConfirmed());
    row.act(p);
    EXPECT_EQ(p.client->GetCloseInfo().kind, row.client_kind);
    EXPECT_EQ(p.client->GetState(), row.client_state_after_act);
    EXPECT_TRUE(p.client->CloseError());
    // Every path ends closed within three PTOs more, and nothing is sent once closed.
    p.Run(3 * std::max(p.client->Pto(), p.server->Pto()) + 1s);
    EXPECT_TRUE(p.client->Closed());
    std::array<uint8_t, 1500> buf;
    EXPECT_EQ(p.client->Send(buf), 0u);
  }
}

TEST(ConnectionTeardownTest, PeerCloseDrainsWithoutSending) {
  Path p;
  p.Start();
  p.Pump();
  p.server->Close(0x100, "bye");
  p.Pump();
  ASSERT_EQ(p.client->GetState(), Connection::State::kDraining);
  const CloseInfo& ci = p.client->GetCloseInfo();
  EXPECT_TRUE(ci.application);
  EXPECT_EQ(ci.code, 0x100u);
  EXPECT_EQ(ci.reason, "bye");
  EXPECT_EQ(p.client->CloseError().Message(), "quic: closed by peer: application error 0x100: bye");
  // More packets from the closing server get no answer from a draining client.
  size_t sent = p.from_client.size();
  p.server->Receive(MutableBytes());  // nothing
  std::string again = p.from_server.back();
  p.ToClient(again);
  p.Pump();
  EXPECT_EQ(p.from_client.size(), sent);
  clock::Duration pto = p.client->Pto();
  clock::Advance(3 * pto - 1ms);
  p.client->HandleTimeout();
  EXPECT_FALSE(p.client->Closed());
  clock::Advance(2ms);
  p.client->HandleTimeout();
  EXPECT_TRUE(p.client->Closed());
}

TEST(ConnectionTeardownTest, LocalCloseLastsThreePtoAndAnswersPackets) {
  Path p;
  p.Start();
  p.Pump();
  clock::Duration pto = p.client->Pto();
  p.client->Close(0x101, "done");
  EXPECT_EQ(p.client->Deadline(), clock::Now() + 3 * pto);
  std::array<uint8_t, 1500> buf;
  size_t n = p.client->Send(buf);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(Types(std::string(reinterpret_cast<char*>(buf.data()), n)), "1");
  EXPECT_EQ(p.client->Send(buf), 0u);  // once, until the peer speaks again
  std::string close(reinterpret_cast<char*>(buf.data()), n);
  // The server reads the close and drains.
  p.ToServer(close);
  EXPECT_EQ(p.server->GetState(), Connection::State::kDraining);
  EXPECT_EQ(p.server->GetCloseInfo().code, 0x101u);
  // A late packet of the server's is answered by the close again.
  p.client->Receive(MutableBytes(buf.data(), 30));
  EXPECT_GT(p.client->Send(buf), 0u);
  clock::Advance(3 * pto);
  p.client->HandleTimeout();
  EXPECT_TRUE(p.client->Closed());
}

TEST(ConnectionTeardownTest, CloseDuringHandshakeUsesHandshakeLevels) {
  // Before the handshake completes, an application close travels as APPLICATION_ERROR in the
  // packets the peer can read.
  Path p;
  p.Start();
  std::array<uint8_t, 1500> buf;
  size_t n = p.client->Send(buf);
  ASSERT_GT(n, 0u);
  p.ToServer(std::string(reinterpret_cast<char*>(buf.data()), n));
  p.client->Close(0x101, "secret reason");
  n = p.client->Send(buf);
  ASSERT_GT(n, 0u);
  std::string d(reinterpret_cast<char*>(buf.data()), n);
  EXPECT_EQ(Types(d), "I");
  EXPECT_GE(d.size(), 1200u);
  p.ToServer(d);
  ASSERT_EQ(p.server->GetState(), Connection::State::kDraining);
  EXPECT_FALSE(p.server->GetCloseInfo().application);
  EXPECT_EQ(p.server->GetCloseInfo().code, uint64_t(wire::TransportCode::kApplicationError));
  EXPECT_EQ(p.server->GetCloseInfo().reason, "");
}

TEST(ConnectionTeardownTest, VersionNegotiation) {
  struct Row {
    const char* name;
    std::vector<uint32_t> versions;
    bool ends;
  } rows[] = {
      {"no common version", {0x1a2a3a4a, 0xff00001d}, true},
      {"a list with ours is ignored", {0x1a2a3a4a, wire::kVersion1}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Path p;
    p.Start();
    std::array<uint8_t, 1500> buf;
    ASSERT_GT(p.client->Send(buf), 0u);
    std::array<uint8_t, 200> vn{};
    wire::Writer w(vn);
    ASSERT_FALSE(wire::WriteVersionNegotiation(
        w, p.client->SourceCid().Span(), p.client->OriginalDcid().Span(), row.versions, 0x2a));
    p.client->Receive(MutableBytes(vn.data(), w.Written()));
    EXPECT_EQ(p.client->Closed(), row.ends);
    if (row.ends) {
      EXPECT_EQ(p.client->GetCloseInfo().kind, CloseKind::kVersionNegotiation);
      EXPECT_EQ(p.client->CloseError(), ErrNoCommonVersion());
      EXPECT_EQ(p.client->Send(buf), 0u);
    }
  }
}

TEST(ConnectionTest, KeepAliveHoldsAnIdleConnection) {
  Path p;
  p.client_options.max_idle_timeout = 10s;
  p.client_options.keep_alive = 4s;
  p.Start();
  p.Pump();
  size_t before = p.from_client.size();
  p.Run(60s);
  EXPECT_FALSE(p.client->Closed()) << p.client->CloseError().Message();
  EXPECT_FALSE(p.server->Closed());
  EXPECT_GE(p.from_client.size(), before + 60 / 4 - 1);
}

TEST(ConnectionTest, HandshakeTimeout) {
  Path p;
  p.client_options.handshake_timeout = 3s;
  p.drop = [](bool, size_t) { return true; };
  p.Start();
  p.Run(4s);
  EXPECT_TRUE(p.client->Closed());
  EXPECT_EQ(p.client->CloseError(), ErrHandshakeTimeout());
  // The client kept probing with padded Initials meanwhile.
  EXPECT_GE(p.from_client.size(), 2u);
  for (const auto& d : p.from_client) EXPECT_GE(d.size(), 1200u);
}

TEST(ConnectionTest, HostileDatagramsAreDroppedOrClose) {
  Path p;
  p.Start();
  p.Pump();
  // Garbage, a truncated packet, and a replayed datagram change nothing.
  std::string junk(50, '\x41');
  p.ToClient(junk);
  std::string cut = p.from_server.back().substr(0, 10);
  p.ToClient(cut);
  p.ToServer(p.from_client.front());
  p.Pump();
  EXPECT_EQ(p.client->GetState(), Connection::State::kEstablished);
  EXPECT_EQ(p.server->GetState(), Connection::State::kEstablished);
}

}  // namespace
}  // namespace quarl::quic::conn

namespace quarl::quic::conn {
namespace {

// An Initial from the client of `p` carrying `payload` as its frames.
std::string ClientInitial(Path& p, const std::string& payload, uint64_t pn) {
  auto keys = protection::PacketKeys::Initial(p.client->OriginalDcid().Span(), true);
  EXPECT_TRUE(keys);
  std::array<uint8_t, 1500> out{};
  wire::Writer w(out);
  wire::LongHeaderFields f;
  f.type = wire::PacketType::kInitial;
  f.dcid = p.client->OriginalDcid();
  f.scid = p.client->SourceCid();
  f.truncated_pn = pn;
  f.pn_len = 4;
  auto at = wire::WriteLongHeader(w, f);
  EXPECT_TRUE(at);
  w.PutBytes(View(payload));
  w.PutZeros(1200 - w.Written() - protection::kTagLen);  // PADDING, to a full Initial
  w.PutZeros(protection::kTagLen);
  size_t total = w.Written();
  EXPECT_FALSE(wire::SetLongHeaderLength(MutableBytes(out.data(), total), *at, 4, 2, total - *at));
  EXPECT_FALSE(protection::ProtectPacket(*keys, MutableBytes(out.data(), total), *at, 4, pn));
  return std::string(reinterpret_cast<char*>(out.data()), total);
}

TEST(ConnectionTest, PeerProtocolErrorsCloseWithCodeAndFrameType) {
  struct Row {
    const char* name;
    std::string frames;
    wire::TransportCode code;
    uint64_t frame_type;
  } rows[] = {
      {"HANDSHAKE_DONE from a client", std::string("\x1e", 1),
       wire::TransportCode::kProtocolViolation, 0x1e},
      {"a STREAM frame in an Initial", std::string("\x08\x00\x01x", 4),
       wire::TransportCode::kProtocolViolation, 0x08},
      {"a CRYPTO frame longer than its packet", std::string("\x06\x00\x44\xff", 4),
       wire::TransportCode::kFrameEncodingError, 0x06},
      {"an ACK of a packet never sent", std::string("\x02\x10\x00\x00\x00", 5),
       wire::TransportCode::kProtocolViolation, 0x02},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Path p;
    p.Start();
    std::array<uint8_t, 1500> buf;
    size_t n = p.client->Send(buf);
    p.ToServer(std::string(reinterpret_cast<char*>(buf.data()), n));
    ASSERT_EQ(p.server->GetState(), Connection::State::kHandshake);
    p.ToServer(ClientInitial(p, row.frames, 5));
    ASSERT_EQ(p.server->GetState(), Connection::State::kClosing);
    const CloseInfo& ci = p.server->GetCloseInfo();
    EXPECT_FALSE(ci.application);
    EXPECT_EQ(ci.code, uint64_t(row.code));
    EXPECT_EQ(ci.frame_type, row.frame_type);
    // The close reaches the client, which drains.
    p.Pump();
    EXPECT_EQ(p.client->GetState(), Connection::State::kDraining);
    EXPECT_EQ(p.client->GetCloseInfo().code, uint64_t(row.code));
  }
}

// ---------------------------------------------------------------------------------------------
// Connection ids.

std::string Encoded(std::initializer_list<wire::Frame> frames) {
  std::array<uint8_t, 1500> b{};
  wire::Writer w(b);
  for (const auto& f : frames) EXPECT_FALSE(wire::EncodeFrame(w, f));
  return std::string(reinterpret_cast<char*>(b.data()), w.Written());
}

wire::ConnectionId Cid(uint8_t fill, size_t len = 8) {
  std::array<uint8_t, 20> b{};
  b.fill(fill);
  return wire::ConnectionId(Bytes(b.data(), len));
}

// A handshake between a client and a server with these id settings; datagrams on both sides.
void Establish(Path& p, size_t client_cid_len = 8, uint64_t client_limit = 4,
               uint64_t server_limit = 4) {
  p.client_options.cid_len = client_cid_len;
  p.client_options.active_connection_id_limit = client_limit;
  p.server_options.active_connection_id_limit = server_limit;
  p.server_options.stateless_reset_key.emplace();
  p.server_options.stateless_reset_key->fill(0x5a);
  p.client_options.max_datagram_frame_size = 1200;
  p.server_options.max_datagram_frame_size = 1200;
  p.Start();
  p.Run(100ms);
  ASSERT_TRUE(p.client->HandshakeConfirmed());
}

TEST(ConnectionIdTest, EachSideIssuesWhatThePeerKeeps) {
  struct Row {
    const char* name;
    size_t client_cid_len;
    uint64_t client_limit, server_limit;
    size_t client_holds, server_holds;  // the peer's ids each side has
  } rows[] = {
      {"both keep four", 8, 4, 4, 4, 4},
      {"an empty client id: the client issues none", 0, 4, 4, 4, 1},
      {"the client keeps two", 8, 2, 8, 2, 2},
      {"limits above eight issue eight", 8, 20, 20, 8, 8},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Path p;
    Establish(p, row.client_cid_len, row.client_limit, row.server_limit);
    EXPECT_EQ(p.client->SourceCid().size(), row.client_cid_len);
    EXPECT_EQ(p.client->PeerCidCount(), row.client_holds);
    EXPECT_EQ(p.server->PeerCidCount(), row.server_holds);
    // Each id the server issued is its own, and it tells its endpoint about every one.
    auto issued = p.server->TakeIssuedCids();
    EXPECT_EQ(issued.size(), row.client_holds - 1);
    for (const auto& cid : issued) EXPECT_TRUE(p.server->IsLocalCid(cid));
    // Data still flows both ways, whatever ids carry it.
    ASSERT_FALSE(p.client->QueueDatagram(std::vector<uint8_t>(100, 1)));
    ASSERT_FALSE(p.server->QueueDatagram(std::vector<uint8_t>(100, 2)));
    p.Run(100ms);
    EXPECT_EQ(p.server->TakeDatagram(), std::vector<uint8_t>(100, 1));
    EXPECT_EQ(p.client->TakeDatagram(), std::vector<uint8_t>(100, 2));
    EXPECT_EQ(p.client->GetState(), Connection::State::kEstablished);
    EXPECT_EQ(p.server->GetState(), Connection::State::kEstablished);
  }
}

TEST(ConnectionIdTest, ARetiredIdIsReplaced) {
  Path p;
  // The client keeps one more than the server issues: it still holds the id it gives back here.
  Establish(p, 8, 5, 4);
  auto issued = p.server->TakeIssuedCids();
  ASSERT_EQ(issued.size(), 3u);
  // The client gives back the server's id number 1.
  p.client->SendRawFramesForTesting(Encoded({wire::RetireConnectionId{1}}));
  p.Run(100ms);
  auto retired = p.server->TakeRetiredCids();
  ASSERT_EQ(retired.size(), 1u);
  EXPECT_EQ(retired[0], issued[0]);
  EXPECT_FALSE(p.server->IsLocalCid(issued[0]));
  // A new one takes its place, and reaches the client.
  auto replacement = p.server->TakeIssuedCids();
  ASSERT_EQ(replacement.size(), 1u);
  EXPECT_TRUE(p.server->IsLocalCid(replacement[0]));
  EXPECT_EQ(p.client->PeerCidCount(), 5u);
  EXPECT_EQ(p.server->GetState(), Connection::State::kEstablished);
}

TEST(ConnectionIdTest, RetirePriorToMovesToANewerId) {
  Path p;
  Establish(p);
  auto issued = p.server->TakeIssuedCids();
  ASSERT_EQ(issued.size(), 3u);
  // The server's id number 3 again, now retiring every id before it.
  std::array<uint8_t, 16> token{};
  ASSERT_FALSE(protection::StatelessResetToken(*p.server_options.stateless_reset_key,
                                               issued[2].Span(), token));
  p.server->SendRawFramesForTesting(Encoded({wire::NewConnectionId{3, 3, issued[2], token}}));
  p.Run(100ms);
  // The client sends to number 3 from now on and gave back 0 to 2, which the server replaced.
  EXPECT_EQ(p.client->DestinationCid(), issued[2]);
  auto retired = p.server->TakeRetiredCids();
  ASSERT_EQ(retired.size(), 3u);
  EXPECT_EQ(retired[0], p.server->SourceCid());
  EXPECT_EQ(retired[1], issued[0]);
  EXPECT_EQ(retired[2], issued[1]);
  EXPECT_EQ(p.server->TakeIssuedCids().size(), 3u);
  EXPECT_EQ(p.client->PeerCidCount(), 4u);
  // And the connection goes on over the new id.
  ASSERT_FALSE(p.client->QueueDatagram(std::vector<uint8_t>(10, 3)));
  p.Run(100ms);
  EXPECT_EQ(p.server->TakeDatagram(), std::vector<uint8_t>(10, 3));
  EXPECT_EQ(p.server->GetState(), Connection::State::kEstablished);
}

TEST(ConnectionIdTest, PeerBreakingIdRulesIsClosed) {
  struct Row {
    const char* name;
    size_t client_cid_len;
    bool from_client;
    std::function<std::string(Path&)> frames;
    wire::TransportCode code;
  } rows[] = {
      {"retiring an id never issued", 8, true,
       [](Path&) { return Encoded({wire::RetireConnectionId{100}}); },
       wire::TransportCode::kProtocolViolation},
      {"retiring the id the packet was sent to", 8, true,
       [](Path&) { return Encoded({wire::RetireConnectionId{0}}); },
       wire::TransportCode::kProtocolViolation},
      {"a new id from a client whose own id is empty", 0, true,
       [](Path&) {
         return Encoded({wire::NewConnectionId{1, 0, Cid(1), {}}});
       },
       wire::TransportCode::kProtocolViolation},
      {"a known number for another id", 8, true,
       [](Path&) {
         return Encoded({wire::NewConnectionId{1, 0, Cid(0x31), {}}});
       },
       wire::TransportCode::kProtocolViolation},
      {"more ids than the limit", 8, true,
       [](Path&) {
         return Encoded({wire::NewConnectionId{10, 0, Cid(0x10), {}},
                         wire::NewConnectionId{11, 0, Cid(0x11), {}}});
       },
       wire::TransportCode::kConnectionIdLimitError},
      {"retiring a client id that is empty", 0, false,
       [](Path&) { return Encoded({wire::RetireConnectionId{0}}); },
       wire::TransportCode::kProtocolViolation},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Path p;
    Establish(p, row.client_cid_len);
    Connection& from = row.from_client ? *p.client : *p.server;
    Connection& to = row.from_client ? *p.server : *p.client;
    const size_t before = to.PeerCidCount();
    from.SendRawFramesForTesting(row.frames(p));
    p.Pump();
    EXPECT_EQ(to.GetCloseInfo().kind, CloseKind::kLocal);
    EXPECT_EQ(to.GetCloseInfo().code, uint64_t(row.code));
    // The frame that closed the connection left no id in its table (a fuzzer found one held past
    // the limit).
    EXPECT_LE(to.PeerCidCount(), std::max<size_t>(before, 2));
  }
}

TEST(ConnectionIdTest, StatelessResetByAnyTokenOfThePeersIds) {
  struct Row {
    const char* name;
    int which;  // -1: a token of no id; 0: the server's first id's; n: the id issued n-th
    bool resets;
  } rows[] = {
      {"the first id's token, from the parameters", 0, true},
      {"the token of an id from NEW_CONNECTION_ID", 2, true},
      {"a token of no id", -1, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Path p;
    Establish(p);
    auto issued = p.server->TakeIssuedCids();
    std::array<uint8_t, 16> token{};
    if (row.which == 0) {
      token = kResetToken;
    } else if (row.which > 0) {
      // The tokens come from the key, so the endpoint can make them again for a lost connection.
      ASSERT_FALSE(protection::StatelessResetToken(*p.server_options.stateless_reset_key,
                                                   issued[size_t(row.which) - 1].Span(), token));
    } else {
      token.fill(0x99);
    }
    std::array<uint8_t, 64> out{};
    wire::Writer w(out);
    std::array<uint8_t, 30> unpredictable{};
    unpredictable.fill(0x40);
    ASSERT_FALSE(wire::WriteStatelessReset(w, Bytes(unpredictable.data(), 30), token));
    p.ToClient(std::string(reinterpret_cast<char*>(out.data()), w.Written()));
    EXPECT_EQ(p.client->GetCloseInfo().kind == CloseKind::kStatelessReset, row.resets);
  }
}

// ---------------------------------------------------------------------------------------------
// A client that changes address.

// The server's bytes to `addr`, from datagram `from` on.
size_t BytesTo(const Path& p, const std::string& addr, size_t from = 0) {
  size_t n = 0;
  for (size_t i = from; i < p.from_server.size(); ++i) {
    if (p.server_to[i] == addr) n += p.from_server[i].size();
  }
  return n;
}

// Everything the server may send now, as bytes.
size_t DrainServer(Path& p, std::vector<std::string>* keep = nullptr) {
  std::array<uint8_t, 1500> buf;
  size_t total = 0;
  while (size_t n = p.server->Send(buf)) {
    total += n;
    if (keep) keep->emplace_back(reinterpret_cast<char*>(buf.data()), n);
  }
  return total;
}

TEST(MigrationTest, ServerFollowsARebindingWithinThreeTimesUntilAnswered) {
  Path p;
  p.client_from = "A";
  Establish(p);
  auto id = p.server->Streams()->Open(streams::Dir::kUni);
  ASSERT_TRUE(id);
  std::vector<uint8_t> data(300 * 1024, 0x5c);
  ASSERT_FALSE(p.server->Streams()->Write(*id, std::span<const uint8_t>(data).first(1000)));
  p.Run(5ms);
  // The NAT gives the client another port: its next datagram comes from B.
  p.client_from = "B";
  ASSERT_FALSE(p.client->QueueDatagram(std::vector<uint8_t>(50, 1)));
  std::array<uint8_t, 1500> buf;
  size_t n = p.client->Send(buf);
  ASSERT_GT(n, 0u);
  p.ToServer(std::string(reinterpret_cast<char*>(buf.data()), n));
  EXPECT_EQ(p.server->PeerPath(), "B");
  EXPECT_FALSE(p.server->PeerPathValidated());
  // Plenty to send, but B gets at most three times what came from it until it answers.
  ASSERT_FALSE(p.server->Streams()->Write(*id, std::span<const uint8_t>(data).subspan(1000)));
  std::vector<std::string> to_b;
  size_t sent = DrainServer(p, &to_b);
  EXPECT_GT(sent, 0u);
  EXPECT_LE(sent, 3 * n);
  for (auto& d : to_b) p.ToClient(d);  // the challenge among them
  p.Run(2s);
  EXPECT_EQ(p.server->PeerPath(), "B");
  EXPECT_TRUE(p.server->PeerPathValidated());
  // The download goes on to its end over the new address, and nothing more to the old one.
  size_t mark = p.server_to.size();
  ASSERT_FALSE(p.server->Streams()->Finish(*id));
  uint64_t got = 0;
  bool fin = false;
  std::vector<uint8_t> rbuf(65536);
  for (int i = 0; i < 200 && !fin; ++i) {
    p.Run(20ms);
    auto r = p.client->Streams()->Read(*id, rbuf, recovery::ToTime(clock::Now()), 0, &fin);
    ASSERT_TRUE(r);
    got += *r;
  }
  EXPECT_TRUE(fin);
  EXPECT_EQ(got, data.size());
  EXPECT_EQ(BytesTo(p, "A", mark), 0u);
}

TEST(MigrationTest, SpoofedSourcesDoNotKeepTheConnection) {
  struct Row {
    const char* name;
    bool replay;  // an old datagram of the client's again, else its next one
    bool client_goes_on;
    std::string after;  // where the server sends in the end
  } rows[] = {
      {"a replayed datagram from elsewhere moves nothing", true, true, "A"},
      {"a new datagram raced from elsewhere; the client's next one brings it back", false, true,
       "A"},
      {"a new datagram raced from elsewhere; unanswered, it falls back", false, false, "A"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Path p;
    p.client_from = "A";
    Establish(p);
    std::string stolen;
    if (row.replay) {
      stolen = p.from_client.back();
    } else {
      ASSERT_FALSE(p.client->QueueDatagram(std::vector<uint8_t>(20, 1)));
      std::array<uint8_t, 1500> buf;
      size_t n = p.client->Send(buf);
      ASSERT_GT(n, 0u);
      stolen.assign(reinterpret_cast<char*>(buf.data()), n);
    }
    // C is a third host: whatever is sent to it is lost.
    p.drop = [&](bool from_client, size_t index) {
      return !from_client && p.server_to[index] == "C";
    };
    p.client_from = "C";
    p.ToServer(stolen);
    p.client_from = "A";
    EXPECT_EQ(p.server->PeerPath(), row.replay ? "A" : "C");
    if (row.client_goes_on) {
      ASSERT_FALSE(p.client->QueueDatagram(std::vector<uint8_t>(20, 2)));
      p.Pump();
    } else {
      // However much the server has to send, C gets at most three times what came from there.
      auto id = p.server->Streams()->Open(streams::Dir::kUni);
      ASSERT_TRUE(id);
      ASSERT_FALSE(p.server->Streams()->Write(*id, std::vector<uint8_t>(100000, 7)));
      EXPECT_LE(DrainServer(p), 3 * stolen.size());
      clock::Advance(4s);
      p.server->HandleTimeout();
    }
    EXPECT_EQ(p.server->PeerPath(), row.after);
    EXPECT_TRUE(p.server->PeerPathValidated());
    EXPECT_EQ(p.server->GetState(), Connection::State::kEstablished);
  }
}

// The browser-shaped first flight, read back as a server would: each datagram opened with the
// client's Initial keys, its frames in order, the hello put together from its CRYPTO pieces.
struct ShapedFlight {
  struct Packet {
    wire::PacketHeader header;
    uint64_t pn = 0;
    size_t pn_len = 0;
    std::string kinds;  // a letter per frame: C(RYPTO), P(ING), _ (a PADDING run), ? (other)
    std::vector<std::pair<uint64_t, uint64_t>> crypto;  // offset, length
  };
  std::vector<size_t> sizes;
  std::vector<Packet> packets;
  std::string hello;
};

void ShapeClient(Path& p, uint32_t seed) {
  p.client_options.browser_initial = true;
  p.client_options.max_datagram_frame_size = 65536;
  auto rng = std::make_shared<std::mt19937>(seed);
  p.client_options.random = [rng](std::span<uint8_t> out) {
    for (auto& b : out) b = uint8_t((*rng)());
  };
  p.cc->hello = tls13::ChromeQuicShape().tmpl;
}

ShapedFlight ReadFirstFlight(Connection& client) {
  ShapedFlight f;
  std::array<uint8_t, 1500> buf;
  std::map<uint64_t, std::string> pieces;
  while (size_t n = client.Send(buf)) {
    f.sizes.push_back(n);
    auto h = wire::ParseHeader(Bytes(buf.data(), n), 0);
    EXPECT_TRUE(h);
    if (!h) break;
    ShapedFlight::Packet pk;
    pk.header = *h;
    EXPECT_EQ(h->packet_len, n) << "one packet per datagram";
    auto keys = protection::PacketKeys::Initial(client.OriginalDcid().Span(), true);
    EXPECT_TRUE(keys);
    if (!keys) break;
    auto u = protection::UnprotectPacket(*keys, MutableBytes(buf.data(), h->packet_len),
                                         h->pn_offset, -1);
    EXPECT_TRUE(u) << u.error().Message();
    if (!u) break;
    pk.pn = u->pn;
    pk.pn_len = u->header.pn_len;
    Error e = wire::ForEachFrame(u->payload, wire::PacketType::kInitial, [&](wire::Frame&& fr) {
      if (auto* c = std::get_if<wire::Crypto>(&fr)) {
        pk.kinds += 'C';
        pk.crypto.emplace_back(c->offset, c->data.size());
        pieces[c->offset] =
            std::string(reinterpret_cast<const char*>(c->data.data()), c->data.size());
      } else if (std::holds_alternative<wire::Ping>(fr)) {
        pk.kinds += 'P';
      } else if (std::holds_alternative<wire::Padding>(fr)) {
        pk.kinds += '_';
      } else {
        pk.kinds += '?';
      }
      return Error();
    });
    EXPECT_FALSE(e) << e.Message();
    f.packets.push_back(std::move(pk));
  }
  // The pieces cover the hello once, without gaps or overlaps.
  uint64_t at = 0;
  for (const auto& [offset, data] : pieces) {
    EXPECT_EQ(offset, at) << "a gap or an overlap in the CRYPTO pieces";
    f.hello += data;
    at = offset + data.size();
  }
  return f;
}

// The extensions of an encoded ClientHello, by type, in order.
std::vector<std::pair<uint16_t, std::string>> HelloExtensions(const std::string& hello,
                                                              std::string* session_id,
                                                              std::vector<uint16_t>* suites) {
  tls13::Reader r(hello);
  uint8_t type = 0;
  uint32_t len = 0;
  uint16_t version = 0;
  std::string_view random, sid, cs, comp, exts;
  EXPECT_TRUE(r.U8(type) && r.U24(len) && r.U16(version) && r.Bytes(32, random) && r.Vec8(sid) &&
              r.Vec16(cs) && r.Vec8(comp) && r.Vec16(exts) && r.Empty());
  EXPECT_EQ(type, 1);
  EXPECT_EQ(len + 4, hello.size());
  *session_id = std::string(sid);
  tls13::Reader c(cs);
  uint16_t v = 0;
  while (c.U16(v)) suites->push_back(v);
  std::vector<std::pair<uint16_t, std::string>> out;
  tls13::Reader e(exts);
  std::string_view body;
  while (e.U16(v) && e.Vec16(body)) out.emplace_back(v, std::string(body));
  EXPECT_TRUE(e.Empty());
  return out;
}

// The identifiers of a transport-parameter block, in order.
std::vector<uint64_t> ParameterIds(const std::string& block) {
  wire::Reader r(View(block));
  std::vector<uint64_t> ids;
  uint64_t id = 0;
  wire::Bytes value;
  while (r.ReadVarint(id) && r.ReadVarintBytes(value)) ids.push_back(id);
  EXPECT_TRUE(r.Empty());
  return ids;
}

// The limits a server's parameters named when its ticket was issued, encoded as it sent them.
std::string RememberedParameters(uint64_t max_data, uint64_t bidi) {
  wire::TransportParameters p = DefaultParameters();
  p.initial_max_data = max_data;
  p.initial_max_streams_bidi = bidi;
  p.initial_max_stream_data_bidi_remote = max_data;
  std::vector<wire::ParameterEntry> order = wire::DefaultParameterOrder(p);
  std::string out(wire::TransportParametersSize(p, order), '\0');
  wire::Writer w(MutableBytes(reinterpret_cast<uint8_t*>(out.data()), out.size()));
  EXPECT_FALSE(wire::EncodeTransportParameters(w, p, order));
  out.resize(w.Written());
  return out;
}

// A client resuming a session that allows early data, with `remembered` as the limits.
void ResumeWithEarlyData(Path& p, std::string remembered) {
  auto s = std::make_shared<tls13::Session>();
  s->suite = tls13::kAes128GcmSha256;
  s->ticket = "ticket";
  s->psk = std::string(32, '\x11');
  s->lifetime = 3600;
  s->received_ms = clock::UnixMillis();
  s->alpn = "h3";
  s->max_early_data = 0xffffffff;
  s->quic_transport_parameters = std::move(remembered);
  p.cc->early_data = true;
  p.cc->sessions = std::make_shared<tls13::SessionCache>();
  p.cc->session_key = "quic.test";
  p.cc->sessions->Put("quic.test", s);
}

// Our server takes no early data: the request the client wrote before the handshake went out in
// 0-RTT packets beside its first Initial, the server dropped them, and the same bytes reach it
// in 1-RTT packets once the handshake is done.
TEST(EarlyDataTest, RefusedEarlyDataArrivesIn1RttPackets) {
  Path p;
  ResumeWithEarlyData(p, RememberedParameters(1 << 20, 4));
  p.Start();
  ASSERT_TRUE(p.client->EarlyDataPossible());
  ASSERT_NE(p.client->Streams(), nullptr);
  auto id = p.client->Streams()->Open(streams::Dir::kBidi);
  ASSERT_TRUE(id);
  std::vector<uint8_t> request(3000);
  for (size_t i = 0; i < request.size(); ++i) request[i] = uint8_t(i * 31 + 7);
  ASSERT_FALSE(p.client->Streams()->Write(*id, request));
  ASSERT_FALSE(p.client->Streams()->Finish(*id));

  std::array<uint8_t, 1500> buf;
  size_t n = p.client->Send(buf);
  ASSERT_GE(n, 1200u);
  std::string first(reinterpret_cast<char*>(buf.data()), n);
  EXPECT_EQ(Types(first), "I0");
  p.from_client.push_back(first);
  p.ToServer(first);
  p.Run(std::chrono::seconds(2));

  ASSERT_TRUE(p.client->HandshakeComplete());
  EXPECT_TRUE(p.client->EarlyDataAttempted());
  EXPECT_FALSE(p.client->EarlyDataAccepted());
  EXPECT_FALSE(p.client->EarlyDataPossible());
  size_t zero_rtt = 0;
  for (const auto& d : p.from_client) {
    for (char t : Types(d)) zero_rtt += t == '0';
  }
  EXPECT_GE(zero_rtt, 3u) << "the request did not go out early";
  std::vector<uint8_t> got(request.size() + 10);
  bool fin = false;
  auto r = p.server->Streams()->Read(*id, got, recovery::ToTime(clock::Now()), 0, &fin);
  ASSERT_TRUE(r) << r.error().Message();
  got.resize(*r);
  EXPECT_EQ(got, request);
  EXPECT_TRUE(fin);
  EXPECT_EQ(p.client->GetState(), Connection::State::kEstablished);
  EXPECT_EQ(p.server->GetState(), Connection::State::kEstablished);
}

TEST(EarlyDataTest, NothingGoesEarlyWithoutUsableSession) {
  struct Row {
    const char* name;
    std::function<void(Path&)> setup;
  } rows[] = {
      {"no early data asked",
       [](Path& p) {
         ResumeWithEarlyData(p, RememberedParameters(1 << 20, 4));
         p.cc->early_data = false;
       }},
      {"no remembered parameters", [](Path& p) { ResumeWithEarlyData(p, ""); }},
      {"remembered parameters malformed", [](Path& p) { ResumeWithEarlyData(p, "\x04\x09"); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Path p;
    row.setup(p);
    p.Start();
    EXPECT_FALSE(p.client->EarlyDataPossible());
    EXPECT_EQ(p.client->Streams(), nullptr);
    p.Run(std::chrono::seconds(1));
    EXPECT_TRUE(p.client->HandshakeComplete());
    EXPECT_FALSE(p.client->EarlyDataAttempted());
    for (const auto& d : p.from_client) EXPECT_EQ(Types(d).find('0'), std::string::npos);
  }
}

// A server that refused the early data and now allows fewer streams than the client opened
// early: the connection cannot go on with them and is closed.
TEST(EarlyDataTest, LoweredLimitsAfterRefusalClose) {
  Path p;
  ResumeWithEarlyData(p, RememberedParameters(1 << 20, 8));
  p.server_options.params.initial_max_streams_bidi = 1;
  p.Start();
  for (int i = 0; i < 3; ++i) {
    auto id = p.client->Streams()->Open(streams::Dir::kBidi);
    ASSERT_TRUE(id);
    ASSERT_FALSE(p.client->Streams()->Write(*id, std::vector<uint8_t>(10, 1)));
  }
  p.Run(std::chrono::seconds(2));
  EXPECT_NE(p.client->GetState(), Connection::State::kEstablished);
  ASSERT_TRUE(p.client->CloseError());
  EXPECT_NE(p.client->CloseError().Message().find("lowered its limits"), std::string::npos)
      << p.client->CloseError().Message();
}

// Our client and our server with tickets and early data on: the first connection leaves a
// ticket, the second sends its request in 0-RTT packets and the server reads it from them.
TEST(EarlyDataTest, OurServerTakesEarlyDataOfItsOwnTicket) {
  auto sessions = std::make_shared<tls13::SessionCache>();
  auto sc = std::make_shared<tls13::ServerConfig>();
  auto setup = [&](Path& p) {
    sc->quic = true;
    sc->alpn = {"h3"};
    sc->certificates = {testing::Identity().cert};
    sc->session_tickets = 1;
    sc->early_data = true;
    p.sc = sc;
    p.cc->sessions = sessions;
    p.cc->session_key = "quic.test";
    p.cc->early_data = true;
  };
  {
    Path first;
    setup(first);
    first.Start();
    EXPECT_FALSE(first.client->EarlyDataPossible());
    first.Run(std::chrono::seconds(1));
    ASSERT_TRUE(first.client->HandshakeConfirmed());
  }
  ASSERT_EQ(sessions->Size(), 1u) << "no ticket came";
  Path p;
  setup(p);
  p.Start();
  ASSERT_TRUE(p.client->EarlyDataPossible());
  auto id = p.client->Streams()->Open(streams::Dir::kBidi);
  ASSERT_TRUE(id);
  std::vector<uint8_t> request(2000, 0x5a);
  ASSERT_FALSE(p.client->Streams()->Write(*id, request));
  ASSERT_FALSE(p.client->Streams()->Finish(*id));
  // Only the client's first flight reaches the server: all it can read is early data.
  std::array<uint8_t, 1500> buf;
  while (size_t n = p.client->Send(buf)) {
    std::string d(reinterpret_cast<char*>(buf.data()), n);
    p.from_client.push_back(d);
    p.ToServer(d);
  }
  ASSERT_NE(p.server, nullptr);
  EXPECT_FALSE(p.server->HandshakeComplete());
  std::vector<uint8_t> got(request.size() + 10);
  bool fin = false;
  auto r = p.server->Streams()->Read(*id, got, recovery::ToTime(clock::Now()), 0, &fin);
  ASSERT_TRUE(r) << r.error().Message();
  got.resize(*r);
  EXPECT_EQ(got, request);
  EXPECT_TRUE(fin);
  p.Run(std::chrono::seconds(1));
  ASSERT_TRUE(p.client->HandshakeConfirmed());
  EXPECT_TRUE(p.client->EarlyDataAccepted());
  EXPECT_TRUE(p.server->EarlyDataAccepted());
  EXPECT_EQ(p.client->GetState(), Connection::State::kEstablished);
}

TEST(BrowserInitialTest, FirstFlightIsPackedAsTheBrowserPacksIt) {
  std::set<std::vector<uint64_t>> parameter_orders;
  std::set<std::vector<uint16_t>> extension_orders;
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Path p;
    ShapeClient(p, seed);
    p.Start();
    ShapedFlight f = ReadFirstFlight(*p.client);
    // A post-quantum hello takes two 1250-byte Initials, numbered 1 and 2, to an 8-byte id from
    // an empty one, without a token.
    ASSERT_EQ(f.packets.size(), 2u);
    EXPECT_EQ(f.sizes, (std::vector<size_t>{1250, 1250}));
    for (size_t i = 0; i < f.packets.size(); ++i) {
      const auto& pk = f.packets[i];
      EXPECT_EQ(pk.header.type, wire::PacketType::kInitial);
      EXPECT_EQ(pk.header.dcid.size(), 8u);
      EXPECT_EQ(pk.header.dcid, p.client->OriginalDcid());
      EXPECT_EQ(pk.header.scid.size(), 0u);
      EXPECT_TRUE(pk.header.token.empty());
      EXPECT_EQ(pk.pn, i + 1);
      EXPECT_EQ(pk.pn_len, i + 1);  // one byte, then two, as the browser writes them
      // CRYPTO pieces among PINGs and PADDING, nothing else.
      EXPECT_EQ(pk.kinds.find('?'), std::string::npos) << pk.kinds;
      EXPECT_GE(std::count(pk.kinds.begin(), pk.kinds.end(), 'C'), 2) << pk.kinds;
      EXPECT_GE(std::count(pk.kinds.begin(), pk.kinds.end(), 'P'), 1) << pk.kinds;
      EXPECT_GE(std::count(pk.kinds.begin(), pk.kinds.end(), '_'), 1) << pk.kinds;
    }
    // The first packet starts and ends the hello; the second carries its middle in one run.
    auto covers = [](const ShapedFlight::Packet& pk, uint64_t at) {
      for (auto [o, l] : pk.crypto) {
        if (o <= at && at < o + l) return true;
      }
      return false;
    };
    ASSERT_GT(f.hello.size(), 1200u);
    EXPECT_TRUE(covers(f.packets[0], 0));
    EXPECT_TRUE(covers(f.packets[0], f.hello.size() - 1));
    uint64_t lo = UINT64_MAX, hi = 0, sum = 0;
    for (auto [o, l] : f.packets[1].crypto) {
      lo = std::min(lo, o);
      hi = std::max(hi, o + l);
      sum += l;
    }
    EXPECT_EQ(hi - lo, sum);
    EXPECT_GT(lo, 0u);
    EXPECT_LT(hi, f.hello.size());
    EXPECT_GT(sum, f.hello.size() / 3);

    std::string sid;
    std::vector<uint16_t> suites;
    auto exts = HelloExtensions(f.hello, &sid, &suites);
    EXPECT_TRUE(sid.empty());
    EXPECT_EQ(suites, (std::vector<uint16_t>{0x1301, 0x1302, 0x1303}));
    std::vector<uint16_t> types;
    for (const auto& [t, b] : exts) types.push_back(t);
    extension_orders.insert(types);
    std::vector<uint16_t> sorted = types;
    std::sort(sorted.begin(), sorted.end());
    // Nothing for resumption or early data, no GREASE, no padding extension.
    EXPECT_EQ(sorted, (std::vector<uint16_t>{0, 10, 13, 16, 27, 43, 45, 51, 57, 0x44cd, 0xfe0d}));
    std::string tp;
    for (const auto& [t, b] : exts) {
      if (t == tls13::kExtQuicTransportParameters) tp = b;
    }
    auto decoded = wire::DecodeTransportParameters(View(tp), wire::Sender::kClient);
    ASSERT_TRUE(decoded) << decoded.error().Message();
    EXPECT_EQ(decoded->max_datagram_frame_size, 65536u);
    EXPECT_EQ(decoded->max_udp_payload_size, 1472u);
    ASSERT_TRUE(decoded->initial_source_connection_id);
    EXPECT_EQ(decoded->initial_source_connection_id->size(), 0u);
    std::vector<uint64_t> ids = ParameterIds(tp);
    parameter_orders.insert(ids);
    size_t grease = 0;
    std::vector<uint64_t> known;
    for (uint64_t id : ids) {
      if (wire::IsGreaseParameterId(id)) {
        ++grease;
      } else {
        known.push_back(id);
      }
    }
    EXPECT_EQ(grease, 1u);
    std::sort(known.begin(), known.end());
    EXPECT_EQ(known, (std::vector<uint64_t>{0x01, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0f,
                                            0x11, 0x20, 0x3128}));
  }
  // A new order for every connection, as the browser does.
  EXPECT_GT(parameter_orders.size(), 6u);
  EXPECT_GT(extension_orders.size(), 6u);
}

// The shaped parameters still say what this connection needs where it differs from what the
// peer assumes for a parameter the browser leaves out, and leave out a datagram size when this
// side takes no datagrams.
TEST(BrowserInitialTest, ParametersKeepWhatTheConnectionNeeds) {
  struct Case {
    const char* name;
    std::function<void(Options&)> set;
    std::vector<uint64_t> added, removed;
  };
  const Case cases[] = {
      {"browser's set", [](Options&) {}, {}, {}},
      {"ack delay 10 ms", [](Options& o) { o.max_ack_delay = 10ms; }, {0x0b}, {}},
      {"ack delay exponent 5", [](Options& o) { o.ack_delay_exponent = 5; }, {0x0a}, {}},
      {"migration off", [](Options& o) { o.params.disable_active_migration = true; }, {0x0c}, {}},
      {"no datagrams", [](Options& o) { o.max_datagram_frame_size = 0; }, {}, {0x20}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Path p;
    ShapeClient(p, 3);
    c.set(p.client_options);
    p.Start();
    ShapedFlight f = ReadFirstFlight(*p.client);
    std::string sid;
    std::vector<uint16_t> suites;
    std::string tp;
    for (const auto& [t, b] : HelloExtensions(f.hello, &sid, &suites)) {
      if (t == tls13::kExtQuicTransportParameters) tp = b;
    }
    std::set<uint64_t> want = {0x01, 0x03, 0x04, 0x05, 0x06, 0x07,
                               0x08, 0x09, 0x0f, 0x11, 0x20, 0x3128};
    for (uint64_t id : c.added) want.insert(id);
    for (uint64_t id : c.removed) want.erase(id);
    std::set<uint64_t> got;
    for (uint64_t id : ParameterIds(tp)) {
      if (!wire::IsGreaseParameterId(id)) got.insert(id);
    }
    EXPECT_EQ(got, want);
    auto decoded = wire::DecodeTransportParameters(View(tp), wire::Sender::kClient);
    ASSERT_TRUE(decoded) << decoded.error().Message();
    EXPECT_EQ(decoded->max_ack_delay_ms, uint64_t(p.client_options.max_ack_delay / 1ms));
    EXPECT_EQ(decoded->ack_delay_exponent, p.client_options.ack_delay_exponent);
  }
}

// The shaped handshake with our server, with either Initial of the first flight lost: the
// pieces go out again and the connection runs on an empty client id.
TEST(BrowserInitialTest, HandshakeCompletesWithItsInitialsLost) {
  for (int lost : {-1, 0, 1}) {
    SCOPED_TRACE("lost " + std::to_string(lost));
    Path p;
    ShapeClient(p, 7);
    p.server_options.max_datagram_frame_size = 1200;
    p.drop = [lost](bool from_client, size_t i) { return from_client && int(i) == lost; };
    p.Start();
    p.Run(5s);
    ASSERT_TRUE(p.client->HandshakeConfirmed());
    ASSERT_TRUE(p.server->HandshakeConfirmed());
    EXPECT_EQ(p.client->SourceCid().size(), 0u);
    EXPECT_EQ(p.server->DestinationCid().size(), 0u);
    EXPECT_TRUE(p.client->TakeIssuedCids().empty());
    EXPECT_EQ(p.server->PeerParameters().max_datagram_frame_size, 65536u);
    // Every datagram of the client's with an Initial in it has the browser's size, the ones
    // that acknowledge the server's and the resent ones too.
    size_t initials = 0;
    for (const auto& d : p.from_client) {
      if (Types(d).find('I') == std::string::npos) continue;
      ++initials;
      EXPECT_EQ(d.size(), 1250u) << Types(d);
    }
    EXPECT_GE(initials, 3u);
    // Datagrams both ways on the shaped connection.
    const std::vector<uint8_t> hi = {'h', 'i'};
    ASSERT_FALSE(p.client->QueueDatagram(hi));
    ASSERT_FALSE(p.server->QueueDatagram(hi));
    p.Run(100ms);
    EXPECT_EQ(p.client->TakeDatagram(), hi);
    EXPECT_EQ(p.server->TakeDatagram(), hi);
  }
}

// A connection that is not shaped keeps its plain first flight: one padded Initial from its own
// source id, packet number 0.
TEST(BrowserInitialTest, PlainClientIsUnchanged) {
  Path p;
  p.Start();
  std::array<uint8_t, 1500> buf;
  size_t n = p.client->Send(buf);
  ASSERT_EQ(n, 1200u);
  auto h = wire::ParseHeader(Bytes(buf.data(), n), 0);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->scid.size(), 8u);
  auto keys = protection::PacketKeys::Initial(p.client->OriginalDcid().Span(), true);
  ASSERT_TRUE(keys);
  auto u = protection::UnprotectPacket(*keys, MutableBytes(buf.data(), n), h->pn_offset, -1);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->pn, 0u);
  EXPECT_EQ(p.client->Send(buf), 0u);
}

}  // namespace
}  // namespace quarl::quic::conn
