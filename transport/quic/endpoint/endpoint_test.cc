#include "transport/quic/endpoint/endpoint.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>

#include "transport/quic/conn/test_identity.h"
#include "transport/quic/protection/protection.h"
#include "transport/security/tls13/config.h"

namespace quarl::quic::endpoint {
namespace {

using namespace std::chrono_literals;
using wire::Bytes;
using wire::MutableBytes;

PeerAddress Loopback(uint16_t port, uint8_t last = 1) {
  return PeerAddress(boost::asio::ip::address_v4({127, 0, 0, last}), port);
}

std::shared_ptr<tls13::ClientConfig> ClientTls() {
  auto cc = std::make_shared<tls13::ClientConfig>();
  cc->quic = true;
  cc->server_name = "quic.test";
  cc->roots = conn::testing::Identity().roots;
  cc->alpn = {"h3"};
  return cc;
}

ServerSettings Settings() {
  ServerSettings s;
  auto sc = std::make_shared<tls13::ServerConfig>();
  sc->quic = true;
  sc->alpn = {"h3"};
  sc->certificates = {conn::testing::Identity().cert};
  s.tls = sc;
  s.reset_key.fill(0x42);
  return s;
}

// A real client's first datagram.
std::string FirstInitial(std::unique_ptr<conn::Connection>* keep = nullptr) {
  auto c = conn::Connection::Client(ClientTls(), conn::Options());
  EXPECT_TRUE(c);
  std::array<uint8_t, 1500> buf;
  size_t n = (*c)->Send(buf);
  if (keep) *keep = std::move(*c);
  return std::string(reinterpret_cast<char*>(buf.data()), n);
}

Bytes B(const std::string& s) {
  return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Routes a datagram as the driver does: the connection reads it, and its answers are counted as
// sent to its peer.
struct Harness {
  Endpoint ep;
  std::map<PeerAddress, size_t> received, sent;
  std::vector<std::string> answers;  // the connections' datagrams, in order
  std::array<uint8_t, 1500> reply{};
  explicit Harness(ServerSettings s = Settings()) : ep(std::move(s)) {}

  Endpoint::Outcome Feed(const PeerAddress& from, std::string d) {
    received[from] += d.size();
    auto out = ep.Route(from, B(d), reply);
    if (out.verdict == Endpoint::Verdict::kReply) sent[from] += out.reply_len;
    if (out.entry) {
      out.entry->conn->Receive(MutableBytes(reinterpret_cast<uint8_t*>(d.data()), d.size()));
      std::array<uint8_t, 1500> buf;
      while (size_t n = out.entry->conn->Send(buf)) {
        sent[out.entry->peer] += n;
        answers.emplace_back(reinterpret_cast<char*>(buf.data()), n);
      }
      ep.Refresh(out.entry);
    }
    return out;
  }
};

TEST(EndpointTest, AcceptsAFirstInitialAndRoutesTheRest) {
  clock::ManualTime time;
  Harness h;
  std::unique_ptr<conn::Connection> client;
  std::string first = FirstInitial(&client);
  auto out = h.Feed(Loopback(5000), first);
  ASSERT_EQ(out.verdict, Endpoint::Verdict::kAccepted);
  EXPECT_EQ(h.ep.Connections(), 1u);
  EXPECT_EQ(h.ep.Handshaking(Loopback(5000)), 1u);
  // The same Initial again (a retransmission) goes to the same connection.
  auto again = h.Feed(Loopback(5000), first);
  EXPECT_EQ(again.verdict, Endpoint::Verdict::kRouted);
  EXPECT_EQ(again.entry, out.entry);
  EXPECT_EQ(h.ep.Connections(), 1u);
  auto& server = *out.entry->conn;
  // Finish the handshake through the endpoint: every later packet carries the server's id.
  std::array<uint8_t, 1500> buf;
  for (int round = 0; round < 10; ++round) {
    std::vector<std::string> answers = std::move(h.answers);
    h.answers.clear();
    for (auto& a : answers) {
      client->Receive(MutableBytes(reinterpret_cast<uint8_t*>(a.data()), a.size()));
    }
    bool moved = !answers.empty();
    while (size_t n = client->Send(buf)) {
      moved = true;
      auto r = h.Feed(Loopback(5000), std::string(reinterpret_cast<char*>(buf.data()), n));
      EXPECT_EQ(r.verdict, Endpoint::Verdict::kRouted);
    }
    if (!moved) break;
  }
  EXPECT_TRUE(client->HandshakeComplete());
  EXPECT_TRUE(server.HandshakeComplete());
  EXPECT_EQ(h.ep.Handshaking(Loopback(5000)), 0u);
  EXPECT_EQ(client->PeerParameters().stateless_reset_token,
            h.ep.ResetToken(server.SourceCid().Span()));
  // Once closed, the entry leaves the table.
  server.Close(0, "");
  clock::Advance(10s);
  server.HandleTimeout();
  EXPECT_FALSE(h.ep.Refresh(out.entry));
  EXPECT_EQ(h.ep.Connections(), 0u);
}

TEST(EndpointTest, RoutesTheIdsAConnectionIssuesUntilRetired) {
  clock::ManualTime time;
  Harness h;
  std::unique_ptr<conn::Connection> client;
  auto out = h.Feed(Loopback(5000), FirstInitial(&client));
  ASSERT_EQ(out.verdict, Endpoint::Verdict::kAccepted);
  std::array<uint8_t, 1500> buf;
  for (int round = 0; round < 10; ++round) {
    std::vector<std::string> answers = std::move(h.answers);
    h.answers.clear();
    for (auto& a : answers) {
      client->Receive(MutableBytes(reinterpret_cast<uint8_t*>(a.data()), a.size()));
    }
    bool moved = !answers.empty();
    while (size_t n = client->Send(buf)) {
      moved = true;
      h.Feed(Loopback(5000), std::string(reinterpret_cast<char*>(buf.data()), n));
    }
    if (!moved) break;
  }
  ASSERT_TRUE(client->HandshakeConfirmed());
  conn::Connection& server = *out.entry->conn;
  // A short header to each id the server handed out reaches it; their tokens are the key's.
  std::vector<wire::ConnectionId> ids;
  for (const auto& k : out.entry->keys) {
    wire::ConnectionId cid(B(k));
    if (server.IsLocalCid(cid)) ids.push_back(cid);
  }
  ASSERT_EQ(ids.size(), 4u);  // the first and the three our client keeps beside it
  EXPECT_EQ(client->PeerCidCount(), 4u);
  auto short_to = [](const wire::ConnectionId& cid) {
    std::string d(40, '\x21');
    d[0] = 0x43;
    std::memcpy(d.data() + 1, cid.Span().data(), cid.size());
    return d;
  };
  for (const auto& cid : ids) {
    auto r = h.ep.Route(Loopback(5000), B(short_to(cid)), h.reply);
    EXPECT_EQ(r.verdict, Endpoint::Verdict::kRouted);
    EXPECT_EQ(r.entry, out.entry);
  }
  // The client gives the three later ones back: they are no longer routed, and a packet to one
  // is answered by the reset its token names.
  std::string frames;
  for (uint64_t s = 1; s <= 3; ++s) {
    frames.push_back(char(0x19));  // RETIRE_CONNECTION_ID
    frames.push_back(char(s));
  }
  client->SendRawFramesForTesting(frames);
  while (size_t n = client->Send(buf)) {
    h.Feed(Loopback(5000), std::string(reinterpret_cast<char*>(buf.data()), n));
  }
  for (const auto& cid : ids) {
    if (cid == server.SourceCid()) continue;
    EXPECT_FALSE(server.IsLocalCid(cid));
    auto r = h.ep.Route(Loopback(5000), B(short_to(cid)), h.reply);
    ASSERT_EQ(r.verdict, Endpoint::Verdict::kReply);
    std::array<uint8_t, 16> token{};
    ASSERT_TRUE(wire::StatelessResetToken(Bytes(h.reply.data(), r.reply_len), token));
    EXPECT_EQ(token, h.ep.ResetToken(cid.Span()));
  }
  // Their replacements are routed instead.
  size_t routed = 0;
  for (const auto& k : out.entry->keys) {
    wire::ConnectionId cid(B(k));
    if (!server.IsLocalCid(cid) || cid == server.SourceCid()) continue;
    EXPECT_EQ(h.ep.Route(Loopback(5000), B(short_to(cid)), h.reply).entry, out.entry);
    ++routed;
  }
  EXPECT_EQ(routed, 3u);
}

// Runs a client through the harness until neither side sends; what the endpoint answered
// directly (a Retry) goes back to the client as well.
void Handshake(Harness& h, conn::Connection& client, const PeerAddress& from) {
  std::array<uint8_t, 1500> buf;
  for (int round = 0; round < 20; ++round) {
    std::vector<std::string> answers = std::move(h.answers);
    h.answers.clear();
    for (auto& a : answers) {
      client.Receive(MutableBytes(reinterpret_cast<uint8_t*>(a.data()), a.size()));
    }
    bool moved = !answers.empty();
    while (size_t n = client.Send(buf)) {
      moved = true;
      auto out = h.Feed(from, std::string(reinterpret_cast<char*>(buf.data()), n));
      if (out.verdict == Endpoint::Verdict::kReply) {
        h.answers.emplace_back(reinterpret_cast<char*>(h.reply.data()), out.reply_len);
      }
    }
    if (!moved) break;
  }
}

TEST(EndpointTest, RetryModeValidatesTheAddressFirst) {
  clock::ManualTime time;
  ServerSettings s = Settings();
  s.retry = true;
  Harness h(s);
  auto c = conn::Connection::Client(ClientTls(), conn::Options());
  ASSERT_TRUE(c);
  conn::Connection& client = **c;
  // The first Initial gets a Retry and leaves no state behind.
  std::array<uint8_t, 1500> buf;
  size_t n = client.Send(buf);
  std::string first(reinterpret_cast<char*>(buf.data()), n);
  auto out = h.Feed(Loopback(5000), first);
  ASSERT_EQ(out.verdict, Endpoint::Verdict::kReply);
  EXPECT_EQ(h.ep.Connections(), 0u);
  auto parsed = wire::ParseHeader(Bytes(h.reply.data(), out.reply_len), 8);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->type, wire::PacketType::kRetry);
  EXPECT_TRUE(protection::VerifyRetryIntegrity(client.OriginalDcid().Span(),
                                               Bytes(h.reply.data(), out.reply_len)));
  // The client comes back with the token; the handshake completes, and the server, whose
  // client's address is proven, is not bound by the amplification limit.
  h.answers.emplace_back(reinterpret_cast<char*>(h.reply.data()), out.reply_len);
  Handshake(h, client, Loopback(5000));
  ASSERT_TRUE(client.HandshakeComplete()) << client.CloseError().Message();
  ASSERT_EQ(h.ep.Connections(), 1u);
  auto server = h.ep.Entries().front();
  EXPECT_TRUE(server->conn->AddressValidated());
  EXPECT_EQ(client.PeerParameters().retry_source_connection_id, parsed->scid);
  EXPECT_EQ(client.PeerParameters().original_destination_connection_id, client.OriginalDcid());
}

TEST(EndpointTest, RetryModeRefusesTokensNotOurs) {
  clock::ManualTime time;
  struct Row {
    const char* name;
    std::function<void(std::string& token)> change;
    PeerAddress from;
    clock::Duration later;
  } rows[] = {
      {"a forged token", [](std::string& t) { t[t.size() / 2] ^= 0x40; }, Loopback(5000), 0s},
      {"a token of another address", [](std::string&) {}, Loopback(5000, 2), 0s},
      {"an expired token", [](std::string&) {}, Loopback(5000), 11s},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ServerSettings s = Settings();
    s.retry = true;
    Harness h(s);
    auto c = conn::Connection::Client(ClientTls(), conn::Options());
    ASSERT_TRUE(c);
    std::array<uint8_t, 1500> buf;
    size_t n = (*c)->Send(buf);
    auto out = h.Feed(Loopback(5000), std::string(reinterpret_cast<char*>(buf.data()), n));
    ASSERT_EQ(out.verdict, Endpoint::Verdict::kReply);
    // The Retry as the client reads it, but with its token changed as the row says: the tag is
    // made again so the client takes it.
    auto retry = wire::ParseHeader(Bytes(h.reply.data(), out.reply_len), 8);
    ASSERT_TRUE(retry);
    std::string token(reinterpret_cast<const char*>(retry->token.data()), retry->token.size());
    row.change(token);
    std::array<uint8_t, 1500> packet{};
    wire::Writer w(packet);
    ASSERT_FALSE(
        wire::WriteRetryWithoutTag(w, wire::kVersion1, retry->dcid, retry->scid, B(token), 0));
    auto tag = protection::RetryIntegrityTag((*c)->OriginalDcid().Span(),
                                             Bytes(packet.data(), w.Written()));
    ASSERT_TRUE(tag);
    std::string forged(reinterpret_cast<char*>(packet.data()), w.Written());
    forged.append(reinterpret_cast<const char*>(tag->data()), tag->size());
    (*c)->Receive(MutableBytes(reinterpret_cast<uint8_t*>(forged.data()), forged.size()));
    clock::Advance(row.later);
    n = (*c)->Send(buf);
    ASSERT_GT(n, 0u);
    auto second = h.Feed(row.from, std::string(reinterpret_cast<char*>(buf.data()), n));
    EXPECT_EQ(second.verdict, Endpoint::Verdict::kDropped);
    EXPECT_EQ(h.ep.Connections(), 0u);
  }
}

TEST(EndpointTest, DropsWhatCannotOpenAConnection) {
  clock::ManualTime time;
  std::string real = FirstInitial();
  struct Row {
    const char* name;
    std::function<void(std::string&)> make;
  } rows[] = {
      {"short of 1200 bytes", [](std::string& d) { d.resize(1100); }},
      {"truncated header", [](std::string& d) { d.resize(9); }},
      {"a token we never issued",
       [](std::string& d) {
         // Rebuilt by hand: the token length sits after the connection ids.
         size_t dcid = uint8_t(d[5]);
         size_t at = 6 + dcid;
         size_t scid = uint8_t(d[at]);
         at += 1 + scid;
         d[at] = 4;  // a 4-byte token where there was none: the rest no longer opens
       }},
      {"a destination id under 8 bytes",
       [](std::string& d) {
         size_t dcid = uint8_t(d.at(5));
         d.erase(6 + 4, dcid - 4);
         d.at(5) = 4;
         d.resize(1250, '\0');
       }},
      {"garbage that looks like an Initial",
       [](std::string& d) {
         for (size_t i = 30; i < d.size(); ++i) d.at(i) = char(i * 7);
       }},
      {"a 0-RTT packet of no connection",
       [](std::string& d) { d[0] = char((d[0] & 0xcf) | 0x10); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Harness h;
    std::string d = real;
    row.make(d);
    auto out = h.Feed(Loopback(5001), d);
    EXPECT_NE(out.verdict, Endpoint::Verdict::kReply);
    EXPECT_EQ(h.ep.Connections(), 0u);
    EXPECT_EQ(h.ep.Handshaking(Loopback(5001)), 0u);
    EXPECT_EQ(h.sent[Loopback(5001)], 0u);
  }
}

TEST(EndpointTest, CoalescedGarbageTailLeavesNoExtraState) {
  clock::ManualTime time;
  Harness h;
  std::string d = FirstInitial();
  d.resize(d.size() + 60, '\x55');
  auto out = h.Feed(Loopback(5002), d);
  ASSERT_EQ(out.verdict, Endpoint::Verdict::kAccepted);
  EXPECT_EQ(h.ep.Connections(), 1u);
  EXPECT_FALSE(out.entry->conn->Closed());
}

TEST(EndpointTest, AnswersUnknownVersionsWithVersionNegotiation) {
  clock::ManualTime time;
  std::string d = FirstInitial();
  d[1] = 0x1a;  // version 0x1a000001
  struct Row {
    size_t size;
    bool answered;
  } rows[] = {{d.size(), true}, {600, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.size);
    Harness h;
    auto out = h.Feed(Loopback(5003), d.substr(0, row.size));
    ASSERT_EQ(out.verdict == Endpoint::Verdict::kReply, row.answered);
    EXPECT_EQ(h.ep.Connections(), 0u);
    if (!row.answered) continue;
    auto vn = wire::ParseVersionNegotiation(Bytes(h.reply.data(), out.reply_len));
    ASSERT_TRUE(vn);
    // The ids come back swapped, and version 1 is on offer.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(vn->dcid.data()), vn->dcid.size()),
              d.substr(6 + 1 + uint8_t(d[5]), uint8_t(d[6 + uint8_t(d[5])])));
    EXPECT_NE(std::find(vn->versions.begin(), vn->versions.end(), wire::kVersion1),
              vn->versions.end());
  }
}

TEST(EndpointTest, StatelessResetForUnknownShortHeaders) {
  clock::ManualTime time;
  struct Row {
    size_t size;
    bool answered;
  } rows[] = {{100, true}, {22, true}, {21, false}, {5, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.size);
    Harness h;
    std::string d(row.size, '\x33');
    d[0] = 0x43;  // short header, fixed bit
    auto out = h.Feed(Loopback(5004), d);
    ASSERT_EQ(out.verdict == Endpoint::Verdict::kReply, row.answered);
    if (!row.answered) continue;
    // Smaller than what came, so two endpoints cannot keep answering each other, and carrying
    // the token of the id the packet named.
    EXPECT_LT(out.reply_len, row.size);
    EXPECT_GE(out.reply_len, wire::kMinStatelessResetLen);
    std::array<uint8_t, 16> token{};
    ASSERT_TRUE(wire::StatelessResetToken(Bytes(h.reply.data(), out.reply_len), token));
    EXPECT_EQ(token, h.ep.ResetToken(B(d.substr(1, 8))));
  }
}

TEST(EndpointTest, LimitsHandshakesPerAddressAndInTotal) {
  clock::ManualTime time;
  ServerSettings s = Settings();
  s.max_handshakes_per_address = 3;
  s.max_connections = 5;
  Harness h(s);
  for (uint16_t port = 6000; port < 6005; ++port) h.Feed(Loopback(port), FirstInitial());
  EXPECT_EQ(h.ep.Handshaking(Loopback(1)), 3u);  // the address, whatever the port
  EXPECT_EQ(h.ep.Connections(), 3u);
  for (uint8_t last = 2; last < 6; ++last) h.Feed(Loopback(7000, last), FirstInitial());
  EXPECT_EQ(h.ep.Connections(), 5u);
}

// Spoofed Initials from many source ports: what goes back to each address is at most three
// times what came from it, and the state stays within the limits.
TEST(EndpointRobustnessTest, SpoofedInitials) {
  clock::ManualTime time;
  ServerSettings s = Settings();
  s.max_handshakes_per_address = 16;
  s.max_connections = 64;
  Harness h(s);
  std::string real = FirstInitial();
  size_t most = 0;
  for (int i = 0; i < 10000; ++i) {
    // Ports and loopback addresses vary; a tenth are real clients' Initials, the rest a real
    // Initial with a fresh destination id (so it no longer opens), or junk of the same size.
    uint16_t port = uint16_t(10000 + i % 50000);
    uint8_t last = uint8_t(1 + (i / 7) % 8);
    std::string d;
    if (i % 10 == 0 && i < 2000) {
      d = FirstInitial();
    } else if (i % 2 == 0) {
      d = real;
      for (size_t k = 0; k < 8; ++k) d[6 + k] = char(i >> (k % 4 * 8));
    } else {
      d.assign(1200, char(i));
      d[0] = char(0xc0);
      std::memcpy(d.data() + 1, "\x00\x00\x00\x01\x08", 5);
    }
    h.Feed(Loopback(port, last), d);
    most = std::max(most, h.ep.Connections());
    ASSERT_LE(h.ep.Connections(), s.max_connections);
  }
  EXPECT_GT(most, 0u);
  for (const auto& [addr, n] : h.sent) {
    EXPECT_LE(n, 3 * h.received[addr]) << addr.address().to_string() << ":" << addr.port();
  }
  for (uint8_t last = 1; last <= 8; ++last) {
    EXPECT_LE(h.ep.Handshaking(Loopback(1, last)), s.max_handshakes_per_address);
  }
}

}  // namespace
}  // namespace quarl::quic::endpoint
