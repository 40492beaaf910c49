/*
 * Drives an Outbound against an in-memory server end and checks its wire bytes with the separate
 * codec from testing.h. Typically NewOutbound builds the client and sets psk_, a flow or packet
 * session starts on a strand of io_, WaitDial yields the server's end, and the test decodes what
 * arrives and answers by hand. An answer needs the salt or session ID found in the client's own
 * bytes, so the request is read before anything is sent back.
 */
#include "proxy/shadowsocks2022/client.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "common/clock/clock.h"
#include "common/pipe/link.h"
#include "common/testutil/buffers.h"
#include "common/testutil/testutil.h"
#include "common/udp/link.h"
#include "i/user.h"
#include "proxy/shadowsocks2022/testing.h"
#include "proxy/testing/link_dialer.h"

namespace quarl::shadowsocks2022 {
namespace {

using proxytest::FixedPort;
using proxytest::LinkDialer;
using proxytest::ServerEnd;

namespace asio = boost::asio;
using namespace testing;  // the document's codec

// Copies the bytes out and leaves `mb` as it was, so the caller still has to release it.
Bytes ToBytes(const buf::MultiBuffer& mb) {
  Bytes out(size_t(mb.Len()));
  mb.Copy(std::as_writable_bytes(std::span(out)));
  return out;
}

class ClientTest : public ::testing::TestWithParam<Doc> {
 protected:
  // Sets psk_ as a side effect, so it must run before the codec is given psk_. The client shares
  // dialer_ with the fixture, which lets a test change the dialer after the client is built.
  std::shared_ptr<Outbound> NewOutbound(const Doc& d) {
    psk_ = Seq(d.key_len, 42);
    OutboundSettings s;
    s.address = net::Address::IPv4({192, 0, 2, 7});
    s.port_picker = std::make_shared<FixedPort>(8388);
    s.key = EncodeBase64(psk_);
    s.method = d.method;
    s.dialer = dialer_;
    auto c = NewClient(s);
    EXPECT_TRUE(c) << c.error().Message();
    return *c;
  }
  std::optional<ServerEnd> WaitDial() { return dialer_->WaitDial(); }
  // Reads from `link` until `n` bytes have come.
  Bytes ReadAtLeast(pipe::Link& link, size_t n) {
    Bytes got;
    // Whole batches are appended, so the result can be longer than `n`; after a read error it is
    // shorter, and the test is already marked as failed.
    while (got.size() < n) {
      auto mb = io_.Run(link.ReadMultiBuffer());
      if (!mb) {
        ADD_FAILURE() << "server read: " << mb.error().Message();
        break;
      }
      Bytes more = ToBytes(*mb);
      got.insert(got.end(), more.begin(), more.end());
    }
    return got;
  }
  // Returns void because ASSERT_FALSE needs that; a failed assertion leaves this helper only, and
  // the calling test goes on.
  void Send(pipe::Link& link, const Bytes& b) {
    ASSERT_FALSE(io_.Run(
        link.WriteMultiBuffer(buf::MergeBytes(buf::MultiBuffer(), std::as_bytes(std::span(b))))));
  }

  Bytes psk_;
  std::shared_ptr<LinkDialer> dialer_ =
      std::make_shared<LinkDialer>(LinkDialer::Options{.packet_for_udp = true});
  // Declared last, so it is destroyed first, while dialer_ and psk_ still exist.
  testutil::IoThread io_;
};

TEST_P(ClientTest, FirstSegmentCarriesHeadersAndDataThenRelays) {
  const Doc d = GetParam();
  auto client = NewOutbound(d);
  auto [user_end, client_end] = pipe::NewLinks(1 << 22, false);
  // The user's first data is there before the flow starts, so it rides with the request.
  ASSERT_FALSE(io_.Run(user_end->WriteMultiBuffer(testutil::MbOf({"GET / HTTP/1.0\r\n\r\n"}))));
  auto done = testutil::Start(
      io_.NewStrand(),
      client->HandleFlow(context::Background(),
                         net::TCPDestination(net::Address::Domain("example.org"), 80), client_end));
  // The dial goes to the configured server; example.org appears only inside the sealed header.
  auto server = WaitDial();
  ASSERT_TRUE(server);
  EXPECT_EQ(server->dst, net::TCPDestination(net::Address::IPv4({192, 0, 2, 7}), 8388));
  // One type byte, one length byte, the 11 characters of "example.org" and two port bytes.
  const size_t addr_len = 15;
  // Salt, then the sealed fixed header (11 + 16), then the sealed variable header: address,
  // padding length, 18 bytes of data and a tag. That is 27 + 51 bytes beyond the salt, so 94 in
  // all with a 16-byte key and 110 with a 32-byte key. There is no padding because data is
  // present.
  const size_t want = d.key_len + (11 + 16) + (addr_len + 2 + 18 + 16);
  Bytes request = ReadAtLeast(*server->link, want);
  EXPECT_EQ(request.size(), want);
  EXPECT_EQ(server->writes->load(), 1) << "salt, both header chunks and first data in one write";
  DocRequest r = DecodeRequest(d, psk_, request, addr_len);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.type, 0);
  EXPECT_EQ(Str(r.payload), "GET / HTTP/1.0\r\n\r\n");

  // The response header must repeat this salt, or the client refuses it with ErrBadRequestSalt.
  const Bytes request_salt(request.begin(), request.begin() + long(d.key_len));
  Send(*server->link, EncodeResponse(d, psk_, request_salt, {"ok", std::string(20000, 'z')}, {}));
  // Both write sides are closed so that the two relay directions can end and the flow can finish
  // without an error.
  ASSERT_FALSE(io_.Run(server->link->CloseWrite()));
  ASSERT_FALSE(io_.Run(user_end->CloseWrite()));
  std::string got;
  for (;;) {
    auto mb = io_.Run(user_end->ReadMultiBuffer());
    if (!mb) break;
    got += testutil::Text(*mb);
    mb->Release();
  }
  // Compared inside EXPECT_TRUE so that a mismatch prints the size and not 20000 characters.
  EXPECT_TRUE(got == "ok" + std::string(20000, 'z')) << got.size();
  EXPECT_FALSE(done.get());
}

TEST_P(ClientTest, WithoutDataInTenMillisecondsTheHeaderGoesAlonePadded) {
  const Doc d = GetParam();
  // Manual time is in place before the flow starts, so the wait for first data runs on it.
  clock::ManualTime manual;
  auto client = NewOutbound(d);
  auto [user_end, client_end] = pipe::NewLinks(1 << 20, false);
  auto done = testutil::Start(
      io_.NewStrand(),
      client->HandleFlow(context::Background(),
                         net::TCPDestination(net::Address::IPv4({1, 2, 3, 4}), 443), client_end));
  auto server = WaitDial();
  ASSERT_TRUE(server);
  // 9 ms is one short of kFirstPayloadWait. Drain lets any work that is ready run before the count
  // is read, so a write made too early would be seen.
  testutil::Advance(io_, std::chrono::milliseconds(9));
  io_.Drain();
  EXPECT_EQ(server->writes->load(), 0);
  testutil::Advance(io_, std::chrono::milliseconds(1));
  // The least a header without data can take: salt, sealed fixed header (27), IPv4 address with
  // port (7), padding length (2), one byte of padding and a tag (16).
  Bytes request = ReadAtLeast(*server->link, d.key_len + 27 + 7 + 2 + 1 + 16);
  EXPECT_EQ(server->writes->load(), 1);
  DocRequest r = DecodeRequest(d, psk_, request, 7);
  ASSERT_TRUE(r.ok);
  // Type 1, the four address bytes, then port 443 as 0x01BB, high byte first.
  EXPECT_EQ(r.address_port, (Bytes{1, 1, 2, 3, 4, 1, 0xBB}));
  EXPECT_GE(r.padding, 1u);
  EXPECT_TRUE(r.payload.empty());
  server->link->Close();
  user_end->Close();
  EXPECT_TRUE(done.get());
}

TEST_P(ClientTest, EachBadResponseFailsTheFlow) {
  const Doc d = GetParam();
  struct Case {
    std::string name;
    DocResponse opt;
    Error want;
  };
  // Each case spoils one field of an otherwise well-formed response. An offset of -40 seconds lies
  // outside the 30 seconds allowed.
  const std::vector<Case> cases = {
      {"wrong type", {.type = 0}, ErrBadHeaderType()},
      {"stale timestamp", {.time_offset = -40}, ErrBadTimestamp()},
      {"wrong request salt", {.wrong_salt = true}, ErrBadRequestSalt()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = NewOutbound(d);
    auto [user_end, client_end] = pipe::NewLinks(1 << 20, false);
    ASSERT_FALSE(io_.Run(user_end->WriteMultiBuffer(testutil::MbOf({"hi"}))));
    auto done = testutil::Start(
        io_.NewStrand(),
        client->HandleFlow(context::Background(),
                           net::TCPDestination(net::Address::IPv4({1, 2, 3, 4}), 80), client_end));
    auto server = WaitDial();
    ASSERT_TRUE(server);
    // The salt is all the server needs here, so the rest of the request is not waited for.
    Bytes request = ReadAtLeast(*server->link, d.key_len);
    const Bytes request_salt(request.begin(), request.begin() + long(d.key_len));
    Send(*server->link, EncodeResponse(d, psk_, request_salt, {"secret"}, c.opt));
    Error err = done.get();
    EXPECT_TRUE(errors::Is(err, c.want)) << err.Message();
    // Closing the client's end lets the read below return even when nothing was relayed.
    client_end->Close();
    auto mb = io_.Run(user_end->ReadMultiBuffer());
    EXPECT_TRUE(!mb || mb->IsEmpty()) << "payload of a refused response reached the user";
    if (mb) mb->Release();
  }
}

TEST_P(ClientTest, UnreachableServer) {
  auto client = NewOutbound(GetParam());
  // The dialer is the one the client already holds, so the next dial fails. The message checked
  // below joins the client's prefix to the dialer's cause.
  dialer_->fail = true;
  auto [user_end, client_end] = pipe::NewLinks(1 << 20, false);
  Error err = io_.Run(client->HandleFlow(context::Background(),
                                         net::TCPDestination(net::Address::IPv4({1, 2, 3, 4}), 80),
                                         client_end));
  EXPECT_EQ(err.Message(), "failed to connect to server: connection refused");
}

TEST_P(ClientTest, PacketSessionCarriesEachPacketToItsTarget) {
  const Doc d = GetParam();
  auto client = NewOutbound(d);
  auto [user_end, session_end] = udp::NewLink(16);
  auto done = testutil::Start(
      io_.NewStrand(), client->HandlePacketConn(
                           context::Background(),
                           net::UDPDestination(net::Address::IPv4({8, 8, 8, 8}), 53), session_end));
  udp::Packet out;
  out.payload = testutil::BufferOf("question");
  out.target = net::UDPDestination(net::Address::Domain("dns.example"), 53);
  ASSERT_FALSE(io_.Run(user_end->WritePacket(std::move(out))));
  auto server = WaitDial();
  ASSERT_TRUE(server);
  EXPECT_EQ(server->dst.network, net::Network::UDP);
  auto datagram = io_.Run(server->link->ReadMultiBuffer());
  ASSERT_TRUE(datagram);
  DocClientPacket p = DecodeClientPacket(d, psk_, ToBytes(*datagram));
  datagram->Release();
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.packet, 0u);
  // Type 3 marks a domain, 11 is the length of "dns.example", and the port follows as 0, 53.
  Bytes want = {3, 11};
  for (char c : std::string("dns.example")) want.push_back(uint8_t(c));
  want.insert(want.end(), {0, 53});
  for (char c : std::string("question")) want.push_back(uint8_t(c));
  EXPECT_EQ(p.rest, want);

  // A full pooled buffer of payload still goes out (in a larger block), to the same session.
  udp::Packet big;
  // The payload fills a whole pooled buffer, so headers and tag cannot fit beside it in a block of
  // that size.
  big.payload = buf::Buffer::New();
  big.payload.Extend(big.payload.Available());
  big.target = net::UDPDestination(net::Address::IPv4({1, 1, 1, 1}), 53);
  const size_t big_size = size_t(big.payload.Len());
  ASSERT_FALSE(io_.Run(user_end->WritePacket(std::move(big))));
  auto second = io_.Run(server->link->ReadMultiBuffer());
  ASSERT_TRUE(second);
  DocClientPacket q = DecodeClientPacket(d, psk_, ToBytes(*second));
  second->Release();
  ASSERT_TRUE(q.ok);
  EXPECT_EQ(q.session, p.session);
  EXPECT_EQ(q.packet, 1u);
  // The 7 bytes ahead of the payload are the IPv4 target: type, four address bytes, two port
  // bytes.
  EXPECT_EQ(q.rest.size(), 7 + big_size);

  // A forged datagram is dropped; the real answer after it arrives.
  Send(*server->link, Seq(60, 1));
  // The 60 forged bytes pass the length check for either cipher family (32 for AES, 56 for
  // ChaCha20) and fail only when opened. The real answer has to name the client's session ID to be
  // taken.
  Bytes answer = EncodeServerPacket(d, psk_, {.client_session = p.session});
  Send(*server->link, answer);
  auto in = io_.Run(user_end->ReadPacket());
  ASSERT_TRUE(in);
  EXPECT_EQ(testutil::Text(in->payload), "answer");
  EXPECT_EQ(in->source, net::UDPDestination(net::Address::IPv4({8, 8, 4, 4}), 53));
  in->payload.Release();
  user_end->Close();
  EXPECT_TRUE(done.get());
}

TEST_P(ClientTest, UdpFlowCarriesItsBuffersAsDatagramsToTheDestination) {
  const Doc d = GetParam();
  auto client = NewOutbound(d);
  auto [user_end, client_end] = pipe::NewLinks(1 << 20, false);
  ASSERT_FALSE(io_.Run(user_end->WriteMultiBuffer(testutil::MbOf({"query"}))));
  auto done = testutil::Start(
      io_.NewStrand(),
      client->HandleFlow(context::Background(),
                         net::UDPDestination(net::Address::IPv4({9, 9, 9, 9}), 53), client_end));
  auto server = WaitDial();
  ASSERT_TRUE(server);
  EXPECT_EQ(server->dst.network, net::Network::UDP);
  auto datagram = io_.Run(server->link->ReadMultiBuffer());
  ASSERT_TRUE(datagram);
  DocClientPacket p = DecodeClientPacket(d, psk_, ToBytes(*datagram));
  datagram->Release();
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.rest, (Bytes{1, 9, 9, 9, 9, 0, 53, 'q', 'u', 'e', 'r', 'y'}));
  Send(*server->link, EncodeServerPacket(d, psk_, {.client_session = p.session}));
  auto in = io_.Run(user_end->ReadMultiBuffer());
  ASSERT_TRUE(in);
  EXPECT_EQ(testutil::Text(*in), "answer");
  in->Release();
  user_end->Close();
  server->link->Close();
  // Waits for the flow to end before the links go out of scope; its result depends on which end is
  // seen closed first, so it is not checked.
  done.get();
}

// Cases are named by index because test names may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Methods, ClientTest, ::testing::ValuesIn(kDocs),
                         [](const auto& info) { return std::to_string(info.index); });

}  // namespace
}  // namespace quarl::shadowsocks2022
