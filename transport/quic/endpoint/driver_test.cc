#include "transport/quic/endpoint/driver.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>

#include "common/testutil/testutil.h"
#include "transport/quic/conn/test_identity.h"
#include "transport/security/tls13/config.h"

namespace quarl::quic::endpoint {
namespace {

using namespace std::chrono_literals;

ServerSettings DriverSettings() {
  ServerSettings s;
  auto sc = std::make_shared<tls13::ServerConfig>();
  sc->quic = true;
  sc->alpn = {"h3"};
  sc->certificates = {conn::testing::Identity().cert};
  s.tls = sc;
  s.reset_key.fill(7);
  return s;
}

std::shared_ptr<tls13::ClientConfig> DriverClientTls() {
  auto cc = std::make_shared<tls13::ClientConfig>();
  cc->quic = true;
  cc->server_name = "quic.test";
  cc->roots = conn::testing::Identity().roots;
  cc->alpn = {"h3"};
  return cc;
}

const PeerAddress kAnyLoopback(boost::asio::ip::address_v4::loopback(), 0);

// Dials on `io` and returns the result. Each round waits for the sockets first and moves manual
// time only when nothing came (a lost datagram is probed again), within the handshake time-out.
Result<std::shared_ptr<Client>> DialOn(testutil::IoThread& io, std::shared_ptr<PacketConn> pc,
                                       PeerAddress server,
                                       std::shared_ptr<const tls13::ClientConfig> tls) {
  auto dial = [pc, server, tls]() -> boost::asio::awaitable<Result<std::shared_ptr<Client>>> {
    co_return co_await Client::Dial(co_await boost::asio::this_coro::executor, pc, server, tls,
                                    conn::Options());
  };
  auto pending = boost::asio::co_spawn(io.NewStrand(), dial, boost::asio::use_future);
  for (int i = 0;
       i < 40 && pending.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready;
       ++i) {
    testutil::Advance(io, 200ms);
  }
  if (!testutil::Ready(pending)) return Err(errors::New("dial did not end"));
  return pending.get();
}

// Closes `c` and moves the manual clock until the close is done, within two seconds of it:
// whether it ended.
bool CloseOn(testutil::IoThread& io, std::shared_ptr<Client> c) {
  auto closed =
      testutil::Start(io.Executor(), [](std::shared_ptr<Client> c) -> boost::asio::awaitable<bool> {
        co_await c->Close(0x100, "");
        co_return true;
      }(std::move(c)));
  for (int i = 0; i < 200 && !testutil::Ready(closed); ++i) testutil::Advance(io, 10ms);
  return testutil::Ready(closed);
}

// Stops `server` on its loop.
void StopOn(testutil::IoThread& io, const std::shared_ptr<Server>& server) {
  io.Run([&]() -> boost::asio::awaitable<void> {
    server->Stop();
    co_return;
  });
}

// Our client and server over real UDP sockets on the loopback, time on the manual clock: the
// handshake needs no timer, and the closing periods end when the test moves time.
TEST(DriverTest, LoopbackHandshakeAndClose) {
  clock::ManualTime time;
  testutil::IoThread io;
  auto spc = ListenUdp(io.Executor(), kAnyLoopback);
  ASSERT_TRUE(spc);
  PeerAddress server_addr = (*spc)->LocalAddress();
  std::atomic<int> handshakes{0};
  std::shared_ptr<Server> server = io.Run([&]() -> boost::asio::awaitable<std::shared_ptr<Server>> {
    co_return Server::Start(co_await boost::asio::this_coro::executor, *spc, DriverSettings(),
                            [&](conn::Connection& c, const PeerAddress&) {
                              EXPECT_EQ(c.Alpn(), "h3");
                              ++handshakes;
                            });
  });
  auto cpc = ListenUdp(io.Executor(), kAnyLoopback);
  ASSERT_TRUE(cpc);
  auto dialed = DialOn(io, *cpc, server_addr, DriverClientTls());
  ASSERT_TRUE(dialed) << dialed.error().Message();
  std::shared_ptr<Client> client = *dialed;
  EXPECT_EQ(client->Conn().Alpn(), "h3");
  // The server reports its side once its handshake completes, on its loop.
  EXPECT_TRUE(testutil::Eventually([&] { return handshakes.load() == 1; }));

  // The close reaches the server over the socket; then the closing period runs out on the clock.
  ASSERT_TRUE(CloseOn(io, client));
  EXPECT_TRUE(client->Conn().Closed());
  EXPECT_EQ(client->Conn().GetCloseInfo().kind, conn::CloseKind::kLocal);
  auto server_count = [&] {
    return io.Run([&]() -> boost::asio::awaitable<size_t> { co_return server->Connections(); });
  };
  for (int i = 0; i < 200 && server_count() != 0; ++i) testutil::Advance(io, 10ms);
  EXPECT_EQ(server_count(), 0u);
  StopOn(io, server);
}

// A client resuming a session that allows early data gets its connection at once, before the
// handshake; our server refuses the early data, and WaitHandshake returns once it is complete.
TEST(DriverTest, EarlyDialReturnsBeforeTheHandshake) {
  clock::ManualTime time;
  testutil::IoThread io;
  auto spc = ListenUdp(io.Executor(), kAnyLoopback);
  ASSERT_TRUE(spc);
  PeerAddress server_addr = (*spc)->LocalAddress();
  std::shared_ptr<Server> server = io.Run([&]() -> boost::asio::awaitable<std::shared_ptr<Server>> {
    co_return Server::Start(co_await boost::asio::this_coro::executor, *spc, DriverSettings(),
                            [](conn::Connection&, const PeerAddress&) {});
  });
  auto cc = DriverClientTls();
  auto session = std::make_shared<tls13::Session>();
  session->suite = tls13::kAes128GcmSha256;
  session->ticket = "ticket";
  session->psk = std::string(32, '\x21');
  session->lifetime = 3600;
  session->received_ms = clock::UnixMillis();
  session->alpn = "h3";
  session->max_early_data = 0xffffffff;
  // The limits the server's parameters named: a handful of streams and a megabyte.
  session->quic_transport_parameters = std::string("\x04\x04\x80\x10\x00\x00\x08\x01\x04", 9);
  cc->early_data = true;
  cc->sessions = std::make_shared<tls13::SessionCache>();
  cc->session_key = "quic.test";
  cc->sessions->Put("quic.test", session);
  auto cpc = ListenUdp(io.Executor(), kAnyLoopback);
  ASSERT_TRUE(cpc);
  std::shared_ptr<Client> client;
  auto dial = [&, pc = *cpc]() -> boost::asio::awaitable<Result<bool>> {
    auto c = co_await Client::Dial(co_await boost::asio::this_coro::executor, pc, server_addr, cc,
                                   conn::Options());
    if (!c) co_return Err(c.error());
    client = *c;
    // Nothing has gone out yet: the first flight waits for what the caller writes now.
    bool early = client->Conn().EarlyDataPossible() && !client->Conn().HandshakeComplete() &&
                 client->Conn().BytesSent() == 0;
    if (Error e = co_await client->WaitHandshake()) co_return Err(e);
    co_return early;
  };
  auto waited = boost::asio::co_spawn(io.NewStrand(), dial, boost::asio::use_future);
  for (int i = 0; i < 40 && !testutil::Ready(waited); ++i) testutil::Advance(io, 50ms);
  ASSERT_TRUE(testutil::Ready(waited));
  auto early = waited.get();
  ASSERT_TRUE(early) << early.error().Message();
  EXPECT_TRUE(*early);
  EXPECT_TRUE(client->Conn().HandshakeComplete());
  EXPECT_TRUE(client->Conn().EarlyDataAttempted());
  EXPECT_FALSE(client->Conn().EarlyDataAccepted());
  ASSERT_TRUE(CloseOn(io, client));
  StopOn(io, server);
}

// Batches sent with and without segmentation offload arrive as the datagrams they were, whether the
// receiver reads them one by one or as coalesced runs, each with its sender.
TEST(DriverTest, BatchesArriveAsTheDatagramsTheyWere) {
  namespace ip = boost::asio::ip;
  // A run of equal datagrams ended by a shorter one; a run longer than a reader's batch (held
  // over to its next calls), ended by a short one; then a single one. With segmentation each
  // run is one send, and a coalescing receiver reads each run as one buffer and cuts it up.
  std::vector<size_t> sizes = {1200, 1200, 1200, 1200, 300};
  for (int i = 0; i < 30; ++i) sizes.push_back(1000);
  sizes.push_back(17);
  sizes.push_back(1300);
  enum class Read { kOne, kBatch };
  struct Receiver {
    const char* name;
    const char* listen;  // its address; the sender writes to 127.0.0.2
    bool gro;
    bool serving;
  };
  const Receiver receivers[] = {
      {"one by one", "127.0.0.2", false, false},
      {"coalescing", "127.0.0.2", true, false},
      // On a wildcard address each datagram of a run keeps its arrival address: the answer goes
      // out from 127.0.0.2, not from the route's own 127.0.0.1.
      {"coalescing on a wildcard address", "0.0.0.0", true, true},
  };
  for (bool gso : {true, false}) {
    for (const Receiver& r : receivers) {
      for (Read read : {Read::kOne, Read::kBatch}) {
        SCOPED_TRACE(std::string(gso ? "segmentation offload" : "plain batches") + ", receiver " +
                     r.name + (read == Read::kOne ? ", ReadFrom" : ", ReadBatch"));
        testutil::IoThread io;
        auto tx = ListenUdp(io.Executor(), kAnyLoopback, false, gso);
        auto rx = ListenUdp(io.Executor(), PeerAddress(ip::make_address(r.listen), 0), false,
                            r.gro, r.serving);
        ASSERT_TRUE(tx && rx);
        EXPECT_FALSE(!r.gro && (*rx)->Coalescing());
        std::vector<std::vector<uint8_t>> data;
        for (size_t i = 0; i < sizes.size(); ++i) data.emplace_back(sizes[i], uint8_t(i + 1));
        std::vector<wire::Bytes> batch;
        for (const auto& d : data) batch.emplace_back(d.data(), d.size());
        const PeerAddress to(ip::make_address("127.0.0.2"), (*rx)->LocalAddress().port());
        const PeerAddress sender = (*tx)->LocalAddress();
        Error err = io.Run([&]() -> boost::asio::awaitable<Error> {
          co_return co_await (*tx)->WriteBatch(batch, to);
        });
        ASSERT_FALSE(err) << err.Message();
        struct Got {
          std::vector<uint8_t> bytes;
          PeerAddress from;
        };
        std::vector<Got> got;
        while (got.size() < sizes.size()) {
          auto read_some = [&]() -> boost::asio::awaitable<Result<std::vector<Got>>> {
            // Buffers of a plain read's size: a coalesced run never reaches a caller whole.
            constexpr size_t kBufs = 4;
            std::array<std::array<uint8_t, 1500>, kBufs> space;
            std::array<wire::MutableBytes, kBufs> bufs;
            for (size_t i = 0; i < kBufs; ++i) bufs[i] = wire::MutableBytes(space[i]);
            std::array<size_t, kBufs> lens{};
            std::array<PeerAddress, kBufs> from;
            size_t n = 1;
            if (read == Read::kOne) {
              auto one = co_await (*rx)->ReadFrom(bufs[0], from[0]);
              if (!one) co_return Err(one.error());
              lens[0] = *one;
            } else {
              auto some = co_await (*rx)->ReadBatch(bufs, lens, from);
              if (!some) co_return Err(some.error());
              n = *some;
            }
            std::vector<Got> out;
            for (size_t i = 0; i < n; ++i) {
              out.push_back({std::vector<uint8_t>(space[i].begin(), space[i].begin() + lens[i]),
                             from[i]});
            }
            co_return out;
          };
          // Loopback has queued every datagram by the time the batch is written: a read that
          // waits has lost some (it ends once the socket is closed).
          auto pending = boost::asio::co_spawn(io.NewStrand(), read_some, boost::asio::use_future);
          if (pending.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            io.Run([&]() -> boost::asio::awaitable<void> {
              (*rx)->Close();
              co_return;
            });
          }
          auto more = pending.get();
          ASSERT_TRUE(more) << more.error().Message() << " after " << got.size() << " datagrams";
          ASSERT_FALSE(more->empty());
          for (auto& g : *more) got.push_back(std::move(g));
        }
        ASSERT_EQ(got.size(), sizes.size());
        for (size_t i = 0; i < sizes.size(); ++i) {
          EXPECT_EQ(got[i].bytes, data[i]) << "datagram " << i;
          EXPECT_EQ(got[i].from, sender) << "datagram " << i;
        }
        if (!gso) {
          EXPECT_EQ((*tx)->SegmentedSends(), 0u);
        }
        // Where the kernel offers it, the two runs went down as two sends, and a coalescing
        // receiver read them as two buffers.
        if (gso && (*tx)->Segmenting()) {
          EXPECT_EQ((*tx)->SegmentedSends(), 2u);
          if ((*rx)->Coalescing()) {
            EXPECT_EQ((*rx)->CoalescedReads(), 2u);
          }
        }
        // The answer to the last datagram's sender goes out from the address it came to.
        const std::string answer = "answer";
        err = io.Run([&]() -> boost::asio::awaitable<Error> {
          co_return co_await (*rx)->WriteTo(
              wire::Bytes(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()),
              got.back().from);
        });
        ASSERT_FALSE(err) << err.Message();
        auto back = io.Run([&]() -> boost::asio::awaitable<Result<PeerAddress>> {
          std::array<uint8_t, 1500> space;
          PeerAddress from;
          auto n = co_await (*tx)->ReadFrom(space, from);
          if (!n) co_return Err(n.error());
          co_return from;
        });
        ASSERT_TRUE(back) << back.error().Message();
        EXPECT_EQ(*back, to);
        io.Run([&]() -> boost::asio::awaitable<void> {
          (*tx)->Close();
          (*rx)->Close();
          co_return;
        });
      }
    }
  }
}

// A connected UDP socket (what a dialler hands over), made to its peer's address on `ex`.
boost::asio::ip::udp::socket ConnectedTo(const Executor& ex, const PeerAddress& to) {
  boost::asio::ip::udp::socket s(ex, boost::asio::ip::udp::v4());
  s.connect(to);
  return s;
}

// A dialled socket carries the client: the handshake and the close over it, the server seeing
// the client at the socket's own address.
TEST(DriverTest, ClientOverAConnectedSocket) {
  clock::ManualTime time;
  testutil::IoThread io;
  auto spc = ListenUdp(io.Executor(), kAnyLoopback);
  ASSERT_TRUE(spc);
  PeerAddress server_addr = (*spc)->LocalAddress();
  std::atomic<int> handshakes{0};
  PeerAddress seen;
  std::shared_ptr<Server> server = io.Run([&]() -> boost::asio::awaitable<std::shared_ptr<Server>> {
    co_return Server::Start(co_await boost::asio::this_coro::executor, *spc, DriverSettings(),
                            [&](conn::Connection&, const PeerAddress& from) {
                              seen = from;
                              ++handshakes;
                            });
  });
  auto s = ConnectedTo(io.Executor(), server_addr);
  const PeerAddress local = s.local_endpoint();
  auto dialed = DialOn(io, ConnectedUdp(std::move(s)), server_addr, DriverClientTls());
  ASSERT_TRUE(dialed) << dialed.error().Message();
  EXPECT_TRUE(testutil::Eventually([&] { return handshakes.load() == 1; }));
  EXPECT_EQ(seen, local);
  ASSERT_TRUE(CloseOn(io, *dialed));
  StopOn(io, server);
}

// A connected socket hears of a datagram its peer's host refused (nothing listened there yet) on
// its next call: that is no end of the socket. Batches then go to the peer as the datagrams they
// were, and a read waiting through the refusal gets the peer's next datagram, from the peer.
TEST(DriverTest, ConnectedSocketOutlivesARefusal) {
  for (bool gso : {true, false}) {
    SCOPED_TRACE(gso ? "segmentation offload" : "plain batches");
    testutil::IoThread io;
    // A port that is free: bound, its number kept, closed.
    PeerAddress peer_addr;
    {
      boost::asio::ip::udp::socket probe(io.Executor(), kAnyLoopback);
      peer_addr = probe.local_endpoint();
    }
    auto sock = ConnectedTo(io.Executor(), peer_addr);
    const int fd = sock.native_handle();
    auto pc = ConnectedUdp(std::move(sock), gso);
    // Whether the kernel holds an error for the socket's next call (poll does not take it).
    auto refusal_pending = [fd] {
      pollfd p{fd, POLLIN, 0};
      return ::poll(&p, 1, 0) > 0 && (p.revents & POLLERR);
    };
    std::vector<uint8_t> lost(100, 0xee);
    std::vector<wire::Bytes> one = {wire::Bytes(lost.data(), lost.size())};
    ASSERT_FALSE(io.Run([&]() -> boost::asio::awaitable<Error> {
      co_return co_await pc->WriteBatch(one, PeerAddress());
    }));
    ASSERT_TRUE(testutil::Eventually(refusal_pending));
    // A read under way takes the refusal and goes on waiting.
    std::vector<uint8_t> buf(2000);
    std::array<wire::MutableBytes, 1> bufs = {wire::MutableBytes(buf.data(), buf.size())};
    std::array<size_t, 1> lens{};
    std::array<PeerAddress, 1> from;
    // Named: the coroutine reads its captures from the lambda, which must outlive the read.
    auto read = [&]() -> boost::asio::awaitable<Result<size_t>> {
      co_return co_await pc->ReadBatch(bufs, lens, from);
    };
    auto reading = testutil::Start(io.Executor(), read());
    ASSERT_TRUE(testutil::Eventually([&] { return !refusal_pending(); }));
    EXPECT_FALSE(testutil::Ready(reading));
    auto peer = ListenUdp(io.Executor(), peer_addr, false, false);
    ASSERT_TRUE(peer) << peer.error().Message();
    std::vector<size_t> sizes = {1200, 1200, 1200, 500, 17};
    std::vector<std::vector<uint8_t>> data;
    std::vector<wire::Bytes> batch;
    for (size_t i = 0; i < sizes.size(); ++i) data.emplace_back(sizes[i], uint8_t(i + 1));
    for (const auto& d : data) batch.emplace_back(d.data(), d.size());
    // Whatever address a write names, the datagrams go to the connected peer.
    Error err = io.Run([&]() -> boost::asio::awaitable<Error> {
      co_return co_await pc->WriteBatch(batch, PeerAddress());
    });
    ASSERT_FALSE(err) << err.Message();
    for (size_t i = 0; i < sizes.size(); ++i) {
      auto got = io.Run([&]() -> boost::asio::awaitable<Result<std::vector<uint8_t>>> {
        std::vector<uint8_t> b(2000);
        PeerAddress f;
        auto n = co_await (*peer)->ReadFrom(b, f);
        if (!n) co_return Err(n.error());
        b.resize(*n);
        co_return b;
      });
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, data[i]) << "datagram " << i;
    }
    std::vector<uint8_t> answer = {1, 2, 3};
    ASSERT_FALSE(io.Run([&]() -> boost::asio::awaitable<Error> {
      co_return co_await (*peer)->WriteTo(wire::Bytes(answer.data(), answer.size()),
                                          pc->LocalAddress());
    }));
    ASSERT_TRUE(testutil::Eventually([&] { return testutil::Ready(reading); }));
    auto n = reading.get();
    ASSERT_TRUE(n) << n.error().Message();
    ASSERT_EQ(*n, 1u);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + lens[0]), answer);
    EXPECT_EQ(from[0], peer_addr);
    io.Run([&]() -> boost::asio::awaitable<void> {
      pc->Close();
      (*peer)->Close();
      co_return;
    });
  }
}

// A wrong certificate ends the dial with the TLS alert's error, and the client's socket is
// released.
TEST(DriverTest, DialFailsOnBadCertificate) {
  clock::ManualTime time;
  testutil::IoThread io;
  auto spc = ListenUdp(io.Executor(), kAnyLoopback);
  ASSERT_TRUE(spc);
  PeerAddress server_addr = (*spc)->LocalAddress();
  std::shared_ptr<Server> server = io.Run([&]() -> boost::asio::awaitable<std::shared_ptr<Server>> {
    co_return Server::Start(co_await boost::asio::this_coro::executor, *spc, DriverSettings());
  });
  auto cc = DriverClientTls();
  cc->server_name = "other.test";
  auto cpc = ListenUdp(io.Executor(), kAnyLoopback);
  ASSERT_TRUE(cpc);
  auto dialed = DialOn(io, *cpc, server_addr, cc);
  ASSERT_FALSE(dialed);
  EXPECT_NE(dialed.error().Message().find("0x12a"), std::string::npos) << dialed.error().Message();
  // The client's closing period and the server's draining run out on the clock.
  auto server_count = [&] {
    return io.Run([&]() -> boost::asio::awaitable<size_t> { co_return server->Connections(); });
  };
  for (int i = 0; i < 300 && server_count() != 0; ++i) testutil::Advance(io, 10ms);
  EXPECT_EQ(server_count(), 0u);
  testutil::Advance(io, 5s);
  StopOn(io, server);
}

}  // namespace
}  // namespace quarl::quic::endpoint

namespace quarl::quic::endpoint {
namespace {

// Spoofed Initials over real sockets, from many source ports: every port gets back at most three
// times what it sent, and the server's state stays within its limits. A real client from another
// loopback address then completes its handshake: the server's one read loop has taken up every
// spoofed datagram before it, so the counts below are final.
TEST(DriverTest, SpoofedInitialsFromManyPorts) {
  clock::ManualTime time;
  testutil::IoThread io;
  auto spc = ListenUdp(io.Executor(), kAnyLoopback);
  ASSERT_TRUE(spc);
  PeerAddress server_addr = (*spc)->LocalAddress();
  ServerSettings settings = DriverSettings();
  settings.max_handshakes_per_address = 16;
  settings.max_connections = 64;
  std::shared_ptr<Server> server = io.Run([&]() -> boost::asio::awaitable<std::shared_ptr<Server>> {
    co_return Server::Start(co_await boost::asio::this_coro::executor, *spc, settings);
  });

  boost::asio::io_context local;
  std::vector<boost::asio::ip::udp::socket> socks;
  for (int i = 0; i < 100; ++i) {
    socks.emplace_back(local,
                       boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    socks.back().non_blocking(true);
  }
  std::vector<size_t> sent(socks.size()), got(socks.size());
  auto drain = [&](size_t i) {
    std::array<uint8_t, 1500> buf;
    boost::asio::ip::udp::endpoint from;
    boost::system::error_code ec;
    for (;;) {
      size_t n = socks[i].receive_from(boost::asio::buffer(buf), from, 0, ec);
      if (ec) break;
      got[i] += n;
    }
  };
  std::array<uint8_t, 1500> buf;
  std::string real;
  for (int i = 0; i < 10000; ++i) {
    size_t k = size_t(i) % socks.size();
    std::string d;
    if (i % 50 == 0) {
      // A real client's first Initial that never goes on.
      auto c = conn::Connection::Client(DriverClientTls(), conn::Options());
      ASSERT_TRUE(c);
      d.assign(reinterpret_cast<char*>(buf.data()), (*c)->Send(buf));
      real = d;
    } else {
      // The last real Initial with another destination id (it no longer opens), or junk.
      d = real.empty() ? std::string(1200, 'j') : real;
      for (size_t b = 0; b < 8 && d.size() > 14; ++b) d[6 + b] = char(i >> (8 * (b % 2)));
    }
    boost::system::error_code ec;
    socks[k].send_to(boost::asio::buffer(d), server_addr, 0, ec);
    if (!ec) sent[k] += d.size();
    if (i % 100 == 99) {
      for (size_t j = 0; j < socks.size(); ++j) drain(j);
    }
  }
  // A genuine client from 127.0.0.2 (its own handshake budget).
  auto cpc = ListenUdp(io.Executor(), PeerAddress(boost::asio::ip::make_address("127.0.0.2"), 0));
  ASSERT_TRUE(cpc);
  // The server's socket may have overflowed with the flood and dropped the client's first
  // datagrams: its probes go out as the clock moves on.
  auto dialed = DialOn(io, *cpc, server_addr, DriverClientTls());
  ASSERT_TRUE(dialed) << dialed.error().Message();
  for (size_t j = 0; j < socks.size(); ++j) drain(j);
  size_t answered = 0;
  for (size_t j = 0; j < socks.size(); ++j) {
    EXPECT_LE(got[j], 3 * sent[j]) << "port " << socks[j].local_endpoint().port();
    answered += got[j] > 0;
  }
  EXPECT_GT(answered, 0u);
  size_t connections =
      io.Run([&]() -> boost::asio::awaitable<size_t> { co_return server->Connections(); });
  EXPECT_LE(connections, settings.max_connections);
  EXPECT_LE(connections, settings.max_handshakes_per_address + 1);
  StopOn(io, server);
  // The dialled client's own timers end with its connection.
  io.Run([&]() -> boost::asio::awaitable<void> {
    (*dialed)->Conn().Close(0, "");
    co_return;
  });
  testutil::Advance(io, 60s);
}

}  // namespace
}  // namespace quarl::quic::endpoint

namespace quarl::quic::endpoint {
namespace {

namespace ip = boost::asio::ip;

// Whether the host has an IPv6 loopback to test on.
bool Ipv6Loopback() {
  boost::asio::io_context ctx;
  ip::udp::socket s(ctx);
  boost::system::error_code ec;
  s.open(ip::udp::v6(), ec);
  if (!ec) s.bind(ip::udp::endpoint(ip::address_v6::loopback(), 0), ec);
  return !ec;
}

// Waits (bounded) for a datagram on a connected socket: what it got, empty when nothing came.
std::string ReceiveConnected(ip::udp::socket& s) {
  s.non_blocking(true);
  std::array<char, 2000> buf;
  boost::system::error_code ec;
  size_t n = s.receive(boost::asio::buffer(buf), 0, ec);
  if (!ec) return std::string(buf.data(), n);
  // The answer is sent before this is called: loopback has queued it by now, or it never comes.
  pollfd p{s.native_handle(), POLLIN, 0};
  if (::poll(&p, 1, 2000) != 1) return {};
  n = s.receive(boost::asio::buffer(buf), 0, ec);
  return ec ? std::string() : std::string(buf.data(), n);
}

// A socket on a wildcard address answers from the address the peer wrote to: a peer connected to
// 127.0.0.2 (the loopback takes all of 127/8, whose route's own source is 127.0.0.1) drops a
// datagram from any other address. Every way of reading and writing carries the source.
TEST(DriverTest, WildcardSocketAnswersFromTheAddressWrittenTo) {
  struct Case {
    std::string listen, dial;
  };
  std::vector<Case> cases = {{"0.0.0.0", "127.0.0.2"}, {"0.0.0.0", "127.0.0.1"}};
  if (Ipv6Loopback()) {
    cases.push_back({"::", "::1"});
    cases.push_back({"::", "127.0.0.2"});  // a dual-stack socket, the IPv4 peer in mapped form
  }
  enum class Read { kOne, kBatch };
  enum class Write { kOne, kPlainBatch, kSegmentedBatch };
  for (const Case& c : cases) {
    for (Read read : {Read::kOne, Read::kBatch}) {
      for (Write write : {Write::kOne, Write::kPlainBatch, Write::kSegmentedBatch}) {
        SCOPED_TRACE(c.listen + " <- " + c.dial + " read " + std::to_string(int(read)) +
                     " write " + std::to_string(int(write)));
        testutil::IoThread io;
        auto spc = ListenUdp(io.Executor(), PeerAddress(ip::make_address(c.listen), 0), false,
                             write == Write::kSegmentedBatch, /*serving=*/true);
        ASSERT_TRUE(spc) << spc.error().Message();
        const uint16_t port = (*spc)->LocalAddress().port();
        boost::asio::io_context local;
        ip::udp::socket peer(local);
        const ip::udp::endpoint target(ip::make_address(c.dial), port);
        peer.connect(target);
        peer.send(boost::asio::buffer(std::string("hello")));
        auto from = io.Run([&]() -> boost::asio::awaitable<Result<PeerAddress>> {
          std::array<uint8_t, 1500> space;
          PeerAddress sender;
          if (read == Read::kOne) {
            auto n = co_await (*spc)->ReadFrom(space, sender);
            if (!n) co_return Err(n.error());
          } else {
            std::array<wire::MutableBytes, 1> bufs{wire::MutableBytes(space)};
            std::array<size_t, 1> lens{};
            std::array<PeerAddress, 1> senders;
            auto n = co_await (*spc)->ReadBatch(bufs, lens, senders);
            if (!n) co_return Err(n.error());
            sender = senders[0];
          }
          co_return sender;
        });
        ASSERT_TRUE(from) << from.error().Message();
        std::vector<std::string> replies =
            write == Write::kOne ? std::vector<std::string>{"one"}
                                 : std::vector<std::string>{std::string(1200, 'a'),
                                                            std::string(1200, 'b'), "c"};
        Error err = io.Run([&]() -> boost::asio::awaitable<Error> {
          if (write == Write::kOne) {
            co_return co_await (*spc)->WriteTo(
                wire::Bytes(reinterpret_cast<const uint8_t*>(replies[0].data()), replies[0].size()),
                *from);
          }
          std::vector<wire::Bytes> batch;
          for (const auto& r : replies) {
            batch.emplace_back(reinterpret_cast<const uint8_t*>(r.data()), r.size());
          }
          co_return co_await (*spc)->WriteBatch(batch, *from);
        });
        ASSERT_FALSE(err) << err.Message();
        for (const std::string& want : replies) {
          const std::string got = ReceiveConnected(peer);
          EXPECT_TRUE(got == want) << got.size() << " bytes where " << want.size() << " were sent";
        }
        io.Run([&]() -> boost::asio::awaitable<void> {
          (*spc)->Close();
          co_return;
        });
      }
    }
  }
}

// Our server on 0.0.0.0, dialled at 127.0.0.2: the client takes only datagrams from the address
// it dialled, so the handshake completes only when every answer (the handshake's, and a Retry's)
// comes from there.
TEST(DriverTest, ServerOnWildcardAddressIsDialledAtItsSecondAddress) {
  for (bool retry : {false, true}) {
    SCOPED_TRACE(retry ? "with Retry" : "without Retry");
    clock::ManualTime time;
    testutil::IoThread io;
    auto spc = ListenUdp(io.Executor(), PeerAddress(ip::address_v4::any(), 0), false, true,
                         /*serving=*/true);
    ASSERT_TRUE(spc);
    const PeerAddress server_addr(ip::make_address("127.0.0.2"), (*spc)->LocalAddress().port());
    ServerSettings settings = DriverSettings();
    settings.retry = retry;
    std::shared_ptr<Server> server =
        io.Run([&]() -> boost::asio::awaitable<std::shared_ptr<Server>> {
          co_return Server::Start(co_await boost::asio::this_coro::executor, *spc, settings);
        });
    auto cpc = ListenUdp(io.Executor(), kAnyLoopback);
    ASSERT_TRUE(cpc);
    auto dialed = DialOn(io, *cpc, server_addr, DriverClientTls());
    ASSERT_TRUE(dialed) << dialed.error().Message();
    ASSERT_TRUE(CloseOn(io, *dialed));
    StopOn(io, server);
  }
}

}  // namespace
}  // namespace quarl::quic::endpoint
