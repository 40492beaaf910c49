/*
 * Runs the client against a server end held in memory: LinkDialer stands in for the network, and
 * the tests open and seal the wire bytes with the same password as the client's account. They
 * check lengths and write counts, targets and error texts, and that forged or reflected answers
 * give the user an error and no plaintext. Coroutines run on io_ while the test's thread waits in
 * Run or on the future from Start. The usual order is to start a flow, take its server end from
 * WaitDial, exchange bytes and then look at how the flow ended.
 */
#include "proxy/shadowsocks/client.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "app/user/user.h"
#include "common/clock/clock.h"
#include "common/pipe/link.h"
#include "common/testutil/buffers.h"
#include "common/testutil/testutil.h"
#include "common/udp/link.h"
#include "proxy/shadowsocks/protocol.h"
#include "proxy/shadowsocks/testing.h"
#include "proxy/testing/link_dialer.h"

namespace quarl::shadowsocks {
namespace {

using proxytest::FixedPort;
using proxytest::LinkDialer;
using proxytest::ServerEnd;

namespace asio = boost::asio;
using testing::Bytes;

// Goes into the client's account and, through MasterKey, into the server's side of the tests;
// chunks open only while both use the same one.
constexpr char kPassword[] = "client test";

Bytes ToBytes(const buf::MultiBuffer& mb) {
  // The size is set first, because Copy fills a span and cannot make it longer.
  Bytes out(size_t(mb.Len()));
  mb.Copy(std::as_writable_bytes(std::span(out)));
  return out;
}

class ClientTest : public ::testing::Test {
 protected:
  // Also replaces account_, so that member belongs to the client made last. The address and port
  // given here are what the dialer must see, whatever target a flow names.
  std::shared_ptr<Client> NewClient(int32_t type) {
    auto account =
        NewMemoryAccount(std::make_shared<user::User>("u", kPassword), type, false, false);
    // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(account);
    account_ = *account;
    return std::make_shared<Client>(ClientSettings{
        net::Address::IPv4({192, 0, 2, 7}), std::make_shared<FixedPort>(8388), account_, dialer_});
  }
  std::optional<ServerEnd> WaitDial() { return dialer_->WaitDial(); }
  // Reads from `link` until `n` bytes have come.
  Bytes ReadAtLeast(pipe::Link& link, size_t n) {
    Bytes got;
    // A read may bring fewer bytes than asked for, or more. Surplus bytes are kept, so a caller
    // can compare the exact size; after an error the short result is returned and the caller's own
    // checks see it.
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

  std::shared_ptr<LinkDialer> dialer_ =
      std::make_shared<LinkDialer>(LinkDialer::Options{.packet_for_udp = true});
  std::shared_ptr<MemoryAccount> account_;
  // Declared last and so destroyed first, while the dialer and the account that its coroutines may
  // use still exist.
  testutil::IoThread io_;
};

TEST_F(ClientTest, TcpFlowCarriesBothWaysAndHalfCloses) {
  struct Case {
    int32_t type;
    int key_size;
  };
  // Key sizes are in bytes. The salt is as long as the key, so key_size also gives the salt's
  // length further down.
  for (const Case& c : std::vector<Case>{{0, 16}, {1, 32}, {2, 32}}) {
    auto client = NewClient(c.type);
    auto [user_end, client_end] = pipe::NewLinks(1 << 22, false);
    // The user's first data is there before the flow starts, so it rides with the request.
    ASSERT_FALSE(io_.Run(user_end->WriteMultiBuffer(testutil::MbOf({"GET / HTTP/1.0\r\n\r\n"}))));
    auto done = testutil::Start(
        io_.NewStrand(),
        client->HandleFlow(context::Background(),
                           net::TCPDestination(net::Address::Domain("example.org"), 80),
                           client_end));
    auto server = WaitDial();
    ASSERT_TRUE(server);
    EXPECT_EQ(server->dst,
              net::TCPDestination(net::Address::IPv4({192, 0, 2, 7}), net::Port(8388)));
    const Bytes master = testing::MasterKey(kPassword, c.key_size);
    // The salt, then two sealed chunks. A chunk adds 18 bytes for its sealed length (2 plus a
    // 16-byte tag) and 16 for the payload's tag. The payloads are the 15-byte address and the
    // 18-byte GET request, so for a 16-byte key this is 16 + 49 + 52 = 117.
    const size_t want_len = size_t(c.key_size) + (18 + 15 + 16) + (18 + 18 + 16);
    Bytes request = ReadAtLeast(*server->link, want_len);
    EXPECT_EQ(server->writes->load(), 1) << "salt, address and first data in one write";
    bool ok = false;
    auto chunks = testing::OpenChunks(c.type, master, request, ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(chunks.size(), 2u);
    // 3 marks a domain name, 11 is its length, and the port follows with its high byte first, so
    // 80 becomes 0, 80.
    EXPECT_EQ(chunks[0],
              Bytes({3, 11, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'o', 'r', 'g', 0, 80}));
    EXPECT_EQ(std::string(chunks[1].begin(), chunks[1].end()), "GET / HTTP/1.0\r\n\r\n");

    // The user finishes sending: the server reads the end of the stream.
    ASSERT_FALSE(io_.Run(user_end->CloseWrite()));
    auto end = io_.Run(server->link->ReadMultiBuffer());
    ASSERT_FALSE(end);
    // The link may report the half-close in either of these two ways; a different error means that
    // the stream broke.
    EXPECT_TRUE(errors::Is(end.error(), errors::Eof()) ||
                errors::Is(end.error(), pipe::ErrClosedPipe()))
        << end.error().Message();

    // It must differ from the request's own salt, which the client would refuse.
    const Bytes salt(size_t(c.key_size), 0x5A);
    const Bytes reply =
        testing::SealStream(c.type, master, salt, {Bytes{'o', 'k'}, Bytes(20000, 'z')});
    // The reply is sent after the user has finished sending, so its arrival shows that the
    // half-close left the download open.
    ASSERT_FALSE(io_.Run(server->link->WriteMultiBuffer(
        buf::MergeBytes(buf::MultiBuffer(), std::as_bytes(std::span(reply))))));
    ASSERT_FALSE(io_.Run(server->link->CloseWrite()));
    Bytes got;
    for (;;) {
      auto mb = io_.Run(user_end->ReadMultiBuffer());
      // An error ends the loop whatever its cause; the comparison below catches a reply that was
      // cut short.
      if (!mb) break;
      Bytes more = ToBytes(*mb);
      got.insert(got.end(), more.begin(), more.end());
    }
    Bytes want{'o', 'k'};
    want.insert(want.end(), 20000, 'z');
    EXPECT_EQ(got, want);
    EXPECT_FALSE(done.get()) << c.type;
  }
}

TEST_F(ClientTest, RequestWaitsTenMillisecondsForFirstData) {
  // Must exist before the flow starts, so that the flow's wait runs on this clock and not on real
  // time.
  clock::ManualTime manual;
  auto client = NewClient(0);
  auto [user_end, client_end] = pipe::NewLinks(1 << 20, false);
  auto done = testutil::Start(
      io_.NewStrand(),
      client->HandleFlow(context::Background(),
                         net::TCPDestination(net::Address::IPv4({1, 2, 3, 4}), 443), client_end));
  auto server = WaitDial();
  ASSERT_TRUE(server);
  // One millisecond short of kFirstPayloadWait. Drain then lets pending work run, so that a count
  // of zero means the request is still held back and not merely late.
  testutil::Advance(io_, std::chrono::milliseconds(9));
  io_.Drain();
  EXPECT_EQ(server->writes->load(), 0);
  testutil::Advance(io_, std::chrono::milliseconds(1));
  // No data came, so there is just the salt and the address chunk: 16 + 18 + 7 + 16 = 57 bytes.
  // The 7 are one type byte, four address bytes and two for the port.
  const size_t want_len = 16 + 18 + 7 + 16;
  Bytes request = ReadAtLeast(*server->link, want_len);
  EXPECT_EQ(request.size(), want_len);
  EXPECT_EQ(server->writes->load(), 1);
  bool ok = false;
  auto chunks = testing::OpenChunks(0, testing::MasterKey(kPassword, 16), request, ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(chunks.size(), 1u);
  // 1 marks an IPv4 address; port 443 is 0x01BB, sent as 1, 0xBB.
  EXPECT_EQ(chunks[0], Bytes({1, 1, 2, 3, 4, 1, 0xBB}));
  // Neither side has finished its stream, so closing both ends breaks the flow off and it has to
  // report an error.
  server->link->Close();
  user_end->Close();
  EXPECT_TRUE(done.get());
}

TEST_F(ClientTest, TamperedResponseEndsTheFlowWithoutPlaintext) {
  auto client = NewClient(2);
  auto [user_end, client_end] = pipe::NewLinks(1 << 20, false);
  auto done = testutil::Start(
      io_.NewStrand(),
      client->HandleFlow(context::Background(),
                         net::TCPDestination(net::Address::IPv4({1, 2, 3, 4}), 80), client_end));
  auto server = WaitDial();
  ASSERT_TRUE(server);
  Bytes reply =
      testing::SealStream(2, testing::MasterKey(kPassword, 32), Bytes(32, 1), {Bytes(64, 'p')});
  // Byte 60: past the 32-byte salt and the 18-byte sealed length, 10 bytes into the payload. The
  // length still opens, so the failure falls on the payload's own tag.
  reply[32 + 18 + 10] ^= 0x01;
  ASSERT_FALSE(io_.Run(server->link->WriteMultiBuffer(
      buf::MergeBytes(buf::MultiBuffer(), std::as_bytes(std::span(reply))))));
  Error err = done.get();
  ASSERT_TRUE(err);
  // Searching backwards from position 0 can match only at the start, so this checks the prefix. It
  // holds the outer text of the flow and the inner text of the response direction.
  EXPECT_EQ(err.Message().rfind("connnection ends with error: failed to transport all TCP "
                                "response: ",
                                0),
            0u)
      << err.Message();
  EXPECT_NE(err.Message().find("message authentication failed"), std::string::npos);
  // The flow is over; its owner closes the user's stream, and what reached it is read out.
  client_end->Close();
  auto mb = io_.Run(user_end->ReadMultiBuffer());
  // An error and an empty read both mean that nothing got through.
  EXPECT_TRUE(!mb || mb->IsEmpty()) << "plaintext of a forged chunk reached the user";
}

// What an on-path box that reflects the client's bytes would do: everything comes back as it went.
asio::awaitable<void> Echo(std::shared_ptr<pipe::Link> link) {
  for (;;) {
    auto mb = co_await link->ReadMultiBuffer();
    if (!mb) break;
    if (Error e = co_await link->WriteMultiBuffer(std::move(*mb))) break;
  }
  // Passes the client's half-close back as well, so the reflected stream ends where the request
  // did.
  co_await link->CloseWrite();
}

TEST_F(ClientTest, EchoOfTheRequestIsNotTakenForTheServer) {
  // Without the IV check: the reflected salt is the connection's own, and its chunks would open
  // with the same subkey.
  for (const bool proxy_dial : {false, true}) {
    SCOPED_TRACE(proxy_dial ? "ProxyDial" : "HandleFlow");
    auto client = NewClient(2);
    // With a replay filter the reflected salt could be refused for that reason, and the test would
    // pass without the check it is meant for.
    ASSERT_FALSE(account_->ReplayFilter());
    const net::Destination target = net::TCPDestination(net::Address::IPv4({1, 2, 3, 4}), 80);
    if (proxy_dial) {
      auto conn = io_.Run(
          client->ProxyDial(context::Background(), target, testutil::MbOf({"secret request"})));
      ASSERT_TRUE(conn) << conn.error().Message();
      auto server = WaitDial();
      ASSERT_TRUE(server);
      testutil::Start(io_.NewStrand(), Echo(server->link));
      ASSERT_FALSE(io_.Run((*conn)->CloseWrite()));
      // ProxyDial has already succeeded, because it reads nothing from the server. The salt is
      // checked at this first read, so the refusal shows here.
      auto mb = io_.Run((*conn)->ReadMultiBuffer());
      ASSERT_FALSE(mb) << "plaintext came back: " << testutil::Text(*mb);
      EXPECT_NE(mb.error().Message().find("failed iv check"), std::string::npos)
          << mb.error().Message();
      (*conn)->Close();
      continue;
    }
    auto [user_end, client_end] = pipe::NewLinks(1 << 20, false);
    ASSERT_FALSE(io_.Run(user_end->WriteMultiBuffer(testutil::MbOf({"secret request"}))));
    auto done = testutil::Start(io_.NewStrand(),
                                client->HandleFlow(context::Background(), target, client_end));
    auto server = WaitDial();
    ASSERT_TRUE(server);
    testutil::Start(io_.NewStrand(), Echo(server->link));
    ASSERT_FALSE(io_.Run(user_end->CloseWrite()));
    // HandleFlow reads the response itself, so here the refusal is the result of the whole flow.
    Error err = done.get();
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find("failed iv check"), std::string::npos) << err.Message();
    client_end->Close();
    auto mb = io_.Run(user_end->ReadMultiBuffer());
    EXPECT_TRUE(!mb || mb->IsEmpty()) << "the user read its own request back";
  }
}

TEST_F(ClientTest, ErrorsNameTheirCause) {
  auto client = NewClient(0);
  dialer_->fail = true;
  auto [user_end, client_end] = pipe::NewLinks(1 << 20, false);
  Error e = io_.Run(client->HandleFlow(context::Background(),
                                       net::TCPDestination(net::Address::IPv4({1, 2, 3, 4}), 80),
                                       client_end));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "failed to dial to 1.2.3.4:80, connection refused");

  // The dialer is still set to fail, so this text also shows that the target is checked before the
  // dial.
  auto no_target = io_.Run(client->ProxyDial(context::Background(), net::Destination{}, {}));
  ASSERT_FALSE(no_target);
  EXPECT_EQ(no_target.error().Message(), "target not specified");
}

TEST_F(ClientTest, ProxyDialSendsInitialDataWithTheRequestAndReadsTheReplyLater) {
  auto client = NewClient(0);
  auto conn = io_.Run(client->ProxyDial(context::Background(),
                                        net::TCPDestination(net::Address::IPv4({5, 6, 7, 8}), 25),
                                        testutil::MbOf({"EHLO"})));
  ASSERT_TRUE(conn) << conn.error().Message();
  auto server = WaitDial();
  ASSERT_TRUE(server);
  // No reply has been sent yet, so ProxyDial returned without waiting for one, and the initial
  // data went out in the same write as the request.
  EXPECT_EQ(server->writes->load(), 1);
  const Bytes master = testing::MasterKey(kPassword, 16);
  // Salt, address chunk and data chunk: 16 + 41 + 38 = 95 bytes.
  Bytes request = ReadAtLeast(*server->link, 16 + (18 + 7 + 16) + (18 + 4 + 16));
  bool ok = false;
  auto chunks = testing::OpenChunks(0, master, request, ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], Bytes({1, 5, 6, 7, 8, 0, 25}));
  EXPECT_EQ(std::string(chunks[1].begin(), chunks[1].end()), "EHLO");

  const Bytes reply = testing::SealStream(0, master, Bytes(16, 3), {Bytes{'2', '2', '0'}});
  ASSERT_FALSE(io_.Run(server->link->WriteMultiBuffer(
      buf::MergeBytes(buf::MultiBuffer(), std::as_bytes(std::span(reply))))));
  auto mb = io_.Run((*conn)->ReadMultiBuffer());
  ASSERT_TRUE(mb) << mb.error().Message();
  EXPECT_EQ(testutil::Text(*mb), "220");
  ASSERT_FALSE(io_.Run((*conn)->CloseWrite()));
  auto end = io_.Run(server->link->ReadMultiBuffer());
  EXPECT_FALSE(end);
  EXPECT_FALSE((*conn)->Close());
}

TEST_F(ClientTest, UdpSessionEncodesEachPacketForItsTarget) {
  auto client = NewClient(1);
  auto [user_end, session_end] = udp::NewLink(16);
  auto done = testutil::Start(
      io_.NewStrand(), client->HandlePacketConn(
                           context::Background(),
                           net::UDPDestination(net::Address::IPv4({8, 8, 8, 8}), 53), session_end));
  udp::Packet out;
  out.payload = testutil::BufferOf("question");
  out.target = net::UDPDestination(net::Address::Domain("dns.example"), 5353);
  ASSERT_FALSE(io_.Run(user_end->WritePacket(std::move(out))));
  auto server = WaitDial();
  ASSERT_TRUE(server);
  EXPECT_EQ(server->dst.network, net::Network::UDP);
  auto datagram = io_.Run(server->link->ReadMultiBuffer());
  ASSERT_TRUE(datagram);
  ASSERT_EQ(datagram->Size(), 1u);
  buf::Buffer b = datagram->PopFront();
  // Decoding takes the address off the front, so b holds just the payload afterwards.
  auto request = DecodeUDPPacket(account_, b);
  ASSERT_TRUE(request) << request.error().Message();
  EXPECT_EQ(request->address, net::Address::Domain("dns.example"));
  EXPECT_EQ(request->port.Value(), 5353);
  EXPECT_EQ(testutil::Text(b), "question");
  b.Release();

  // In an answer the address names the sender. It is one the client has not written to, and it
  // must still come out as the packet's source.
  protocol::RequestHeader from;
  from.address = net::Address::IPv4({9, 9, 9, 9});
  from.port = net::Port(53);
  from.account = account_;
  // The length of 6 leaves out the zero byte that ends the literal.
  auto answer = EncodeUDPPacket(from, std::as_bytes(std::span("answer", 6)));
  ASSERT_TRUE(answer);
  ASSERT_FALSE(io_.Run(server->link->WriteMultiBuffer(buf::MultiBuffer(std::move(*answer)))));
  auto in = io_.Run(user_end->ReadPacket());
  ASSERT_TRUE(in);
  EXPECT_EQ(testutil::Text(in->payload), "answer");
  EXPECT_EQ(in->source, net::UDPDestination(net::Address::IPv4({9, 9, 9, 9}), 53));
  user_end->Close();
  EXPECT_TRUE(done.get());  // a session always ends with the reason it ended
}

}  // namespace
}  // namespace quarl::shadowsocks
