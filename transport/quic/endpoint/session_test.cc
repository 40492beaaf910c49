// The stream API of our client and server over loopback UDP sockets, time on the manual clock.

#include "transport/quic/endpoint/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/testutil/testutil.h"
#include "transport/congestion/newreno.h"
#include "transport/quic/conn/test_identity.h"
#include "transport/quic/endpoint/driver.h"
#include "transport/quic/streams/errors.h"
#include "transport/security/tls13/config.h"

namespace quarl::quic::endpoint {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A client and a server joined over loopback, with the handshake done when the constructor
// returns. Members are destroyed in reverse order, so the clock, declared first, is there before
// the loop's thread starts and outlives it.
struct Pair {
  clock::ManualTime time;
  testutil::IoThread io;
  std::shared_ptr<Server> server;
  std::shared_ptr<Client> client;
  std::shared_ptr<Session> client_session;
  // Sessions the server accepted, in order; read on the loop only.
  std::vector<std::shared_ptr<Session>> server_sessions;

  using Wrap = std::function<std::shared_ptr<PacketConn>(const asio::any_io_executor&,
                                                         std::shared_ptr<PacketConn>)>;
  // Expectations here do not stop a test when they fail, so tests check `client` or
  // `client_session` before using the pair.
  explicit Pair(conn::Options server_options = conn::Options(),
                conn::Options client_options = conn::Options(), Wrap wrap_client = {}) {
    ServerSettings s;
    auto sc = std::make_shared<tls13::ServerConfig>();
    sc->quic = true;
    sc->alpn = {"h3"};
    sc->certificates = {conn::testing::Identity().cert};
    s.tls = sc;
    s.options = server_options;
    s.reset_key.fill(9);
    // Port 0 lets the system pick a free port; the address the client dials is read back from the
    // socket.
    auto spc = ListenUdp(io.Executor(), PeerAddress(asio::ip::address_v4::loopback(), 0));
    EXPECT_TRUE(spc);
    PeerAddress addr = (*spc)->LocalAddress();
    // Captures `this`, so the Pair has to stay at its address while the server can still report
    // sessions.
    Server::OnSession on_session = [this](std::shared_ptr<Session> ss, const PeerAddress&) {
      server_sessions.push_back(ss);
    };
    // The server is started from a coroutine on the loop, which is where its sessions are used
    // later.
    server = io.Run([&]() -> asio::awaitable<std::shared_ptr<Server>> {
      auto ex = co_await asio::this_coro::executor;
      co_return Server::Start(ex, *spc, s, Server::OnHandshake(), on_session);
    });
    auto cc = std::make_shared<tls13::ClientConfig>();
    cc->quic = true;
    cc->server_name = "quic.test";
    cc->roots = conn::testing::Identity().roots;
    cc->alpn = {"h3"};
    auto cpc = ListenUdp(io.Executor(), PeerAddress(asio::ip::address_v4::loopback(), 0));
    EXPECT_TRUE(cpc);
    // The wrapper takes the place of the plain socket before dialing, so the client's traffic
    // passes through it from the first packet.
    if (cpc && wrap_client) *cpc = wrap_client(io.Executor(), *cpc);
    auto dial = [pc = *cpc, addr, cc,
                 client_options]() -> asio::awaitable<Result<std::shared_ptr<Client>>> {
      co_return co_await Client::Dial(co_await asio::this_coro::executor, pc, addr, cc,
                                      client_options);
    };
    auto f = asio::co_spawn(io.Executor(), dial, asio::use_future);
    // `dialed` holds either the client or the reason it failed, so the client members are set only
    // on success and stay null otherwise.
    auto dialed = testutil::Await(io, f, 50ms, 200);
    EXPECT_TRUE(dialed) << dialed.error().Message();
    if (dialed) {
      client = *dialed;
      client_session = client->GetSession();
    }
    // The server's callback may run after Dial has returned on the client's side. ServerSession
    // takes front() and so depends on this wait; the vector is looked at on the loop, where the
    // callback fills it.
    EXPECT_TRUE(testutil::Eventually([&] {
      return io.Run([&]() -> asio::awaitable<bool> { co_return !server_sessions.empty(); });
    }));
  }

  // The client closes first, while the server still runs and can hear of it; then the server
  // stops, and the clock moves on for timers that are left.
  ~Pair() {
    // Null when the dial failed; the server is stopped either way.
    if (client) {
      // The coroutine gets its own reference to the client, independent of the member.
      auto close = [c = client]() -> asio::awaitable<bool> {
        co_await c->Close(0, "");
        co_return true;
      };
      auto f = asio::co_spawn(io.Executor(), close, asio::use_future);
      (void)testutil::AwaitSteps(io, f, 10ms, 500);
    }
    io.Run([&]() -> asio::awaitable<void> {
      server->Stop();
      co_return;
    });
    testutil::Advance(io, 1s);
  }

  // Copies the pointer on the loop because the vector belongs to that thread. The Session's own
  // methods must be called there too.
  std::shared_ptr<Session> ServerSession() {
    return io.Run(
        [&]() -> asio::awaitable<std::shared_ptr<Session>> { co_return server_sessions.front(); });
  }
};

// Multiplying by 31 alone would repeat every 256 bytes; the shifted term changes the pattern every
// 512, so misplaced blocks show. With seed 5, byte 0 is 5 and byte 512 is 6. The whole repeats
// after 128 KiB.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 31 + seed + (i >> 9));
  return v;
}

// Reads until the end of the stream.
asio::awaitable<Result<std::vector<uint8_t>>> ReadAll(std::shared_ptr<Stream> s) {
  std::vector<uint8_t> out;
  std::array<uint8_t, 16384> buf;
  for (;;) {
    auto n = co_await s->Read(buf);
    if (!n) co_return Err(n.error());
    // The buffer is not empty, so 0 can only mean that the peer finished the stream.
    if (*n == 0) co_return out;
    out.insert(out.end(), buf.begin(), buf.begin() + *n);
  }
}

// The server answers only after it has read to the FIN, so the client must close its write side
// before it reads; otherwise each would wait for the other.
TEST(SessionTest, EchoOverABidirectionalStream) {
  Pair p;
  ASSERT_TRUE(p.client);
  auto server_side = p.ServerSession();
  // The server echoes one stream and closes it.
  auto echo = [server_side]() -> asio::awaitable<Error> {
    auto s = co_await server_side->AcceptStream(Dir::kBidi);
    if (!s) co_return s.error();
    auto got = co_await ReadAll(*s);
    if (!got) co_return got.error();
    if (Error e = co_await (*s)->Write(*got)) co_return e;
    co_return (*s)->CloseWrite();
  };
  auto served = asio::co_spawn(p.io.Executor(), echo, asio::use_future);
  // 3 MiB is three times what a stream may queue, so Write has to go round its loop several times
  // on both sides.
  const std::vector<uint8_t> data = Pattern(3 << 20, 5);
  auto client_side = p.client_session;
  // `data` is captured by reference and has to outlive the coroutine, which it does because the
  // test waits for the result below.
  auto run = [client_side, &data]() -> asio::awaitable<Result<std::vector<uint8_t>>> {
    auto s = co_await client_side->OpenStream(Dir::kBidi, false);
    if (!s) co_return Err(s.error());
    if (Error e = co_await (*s)->Write(data)) co_return Err(e);
    if (Error e = (*s)->CloseWrite()) co_return Err(e);
    co_return co_await ReadAll(*s);
  };
  auto f = asio::co_spawn(p.io.Executor(), run, asio::use_future);
  auto echoed = testutil::Await(p.io, f);
  ASSERT_TRUE(echoed) << echoed.error().Message();
  EXPECT_TRUE(*echoed == data);
  // The server's result is checked as well, so a failure on its side is reported with its own
  // message.
  Error served_err = testutil::Await(p.io, served);
  EXPECT_FALSE(served_err) << served_err.Message();
}

TEST(SessionTest, OpenAtTheLimitFailsAtOnceOrWaitsForCredit) {
  conn::Options so;
  // The limit is set in the server's parameters because each side limits the streams its peer may
  // open.
  so.params.initial_max_streams_bidi = 1;
  Pair p(so);
  ASSERT_TRUE(p.client);
  auto client_side = p.client_session;
  auto server_side = p.ServerSession();
  // The pair keeps an unexpected failure of the first open apart from the expected refusal of the
  // second.
  auto first_and_second = [client_side]() -> asio::awaitable<std::pair<Error, bool>> {
    auto a = co_await client_side->OpenStream(Dir::kBidi, false);
    if (!a) co_return std::make_pair(a.error(), false);
    // With `wait` false this returns without suspending for credit, while the first stream still
    // takes the single place.
    auto b = co_await client_side->OpenStream(Dir::kBidi, false);
    bool limited = !b && errors::Is(b.error(), streams::ErrTooManyOpenStreams());
    (void)(*a)->CloseWrite();
    co_return std::make_pair(Error(), limited);
  };
  auto f = asio::co_spawn(p.io.Executor(), first_and_second, asio::use_future);
  auto [err, limited] = testutil::Await(p.io, f);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(limited);
  // A waiting open is granted once the server's side of the first stream ends.
  auto waiting = [client_side]() -> asio::awaitable<Result<uint64_t>> {
    auto s = co_await client_side->OpenStream(Dir::kBidi, true);
    if (!s) co_return Err(s.error());
    co_return (*s)->Id();
  };
  // Started before the first stream is ended, so the limit still holds and the open has to queue
  // for a ticket.
  auto opened = asio::co_spawn(p.io.Executor(), waiting, asio::use_future);
  auto end_first = [server_side, client_side]() -> asio::awaitable<Error> {
    auto s = co_await server_side->AcceptStream(Dir::kBidi);
    if (!s) co_return s.error();
    // Ends because the client finished its write side above, although it sent no data.
    auto got = co_await ReadAll(*s);
    if (!got) co_return got.error();
    co_return (*s)->CloseWrite();
  };
  auto ended = asio::co_spawn(p.io.Executor(), end_first, asio::use_future);
  EXPECT_FALSE(testutil::Await(p.io, ended));
  // The client's side of stream 0 ends once it reads the server's FIN.
  auto drain = [client_side]() -> asio::awaitable<Error> {
    // A Stream is just a session and an id, so a new one can take over stream 0 after the first
    // handle is gone.
    auto got = co_await ReadAll(std::make_shared<Stream>(client_side, 0));
    co_return got ? Error() : got.error();
  };
  auto drained = asio::co_spawn(p.io.Executor(), drain, asio::use_future);
  EXPECT_FALSE(testutil::Await(p.io, drained));
  auto id = testutil::Await(p.io, opened);
  ASSERT_TRUE(id) << id.error().Message();
  // The two low bits of a stream id give its initiator and direction, so the client's
  // bidirectional streams are 0, 4, 8: the second one is 4.
  EXPECT_EQ(*id, 4u);
}

// Checks that deadlines follow the manual clock for a read and for an accept, each with nothing to
// deliver.
TEST(SessionTest, DeadlinesReadTheManualClock) {
  Pair p;
  ASSERT_TRUE(p.client);
  auto client_side = p.client_session;
  auto read_with_deadline = [client_side]() -> asio::awaitable<Result<size_t>> {
    // Nothing is written on this stream, so no data can end the read before its deadline.
    auto s = co_await client_side->OpenStream(Dir::kBidi, false);
    if (!s) co_return Err(s.error());
    (*s)->SetReadDeadline(clock::Now() + 2s);
    std::array<uint8_t, 16> buf;
    co_return co_await (*s)->Read(buf);
  };
  auto f = asio::co_spawn(p.io.Executor(), read_with_deadline, asio::use_future);
  // Nothing happens until the clock passes the deadline.
  testutil::Advance(p.io, 1900ms);
  // 1.9 s have passed of the 2 s allowed.
  EXPECT_FALSE(testutil::Ready(f));
  // Brings the total to 2.1 s, past the deadline.
  testutil::Advance(p.io, 200ms);
  auto got = testutil::Await(p.io, f);
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), ErrDeadlineExceeded()));
  // The same for accepting.
  auto server_side = p.ServerSession();
  auto accept = [server_side]() -> asio::awaitable<Result<std::shared_ptr<Stream>>> {
    // The client opens no unidirectional stream here, so the accept can end only by its deadline.
    co_return co_await server_side->AcceptStream(Dir::kUni, clock::Now() + 1s);
  };
  auto a = asio::co_spawn(p.io.Executor(), accept, asio::use_future);
  testutil::Advance(p.io, 1s);
  auto accepted = testutil::Await(p.io, a);
  ASSERT_FALSE(accepted);
  EXPECT_TRUE(errors::Is(accepted.error(), ErrDeadlineExceeded()));
}

// Close stops the read side with STOP_SENDING(0) and then finishes the write side: the peer reads
// the data and the FIN, and its own writes end with a reset of code 0.
TEST(SessionTest, CloseStopsReadingAndFinishesWriting) {
  Pair p;
  ASSERT_TRUE(p.client);
  auto client_side = p.client_session;
  auto server_side = p.ServerSession();
  auto client_run = [client_side]() -> asio::awaitable<Error> {
    auto s = co_await client_side->OpenStream(Dir::kBidi, false);
    if (!s) co_return s.error();
    std::vector<uint8_t> hello = {'h', 'i'};
    // Write returns once the bytes are queued, so Close follows without waiting for them to be
    // delivered.
    if (Error e = co_await (*s)->Write(hello)) co_return e;
    co_return (*s)->Close();
  };
  auto c = asio::co_spawn(p.io.Executor(), client_run, asio::use_future);
  EXPECT_FALSE(testutil::Await(p.io, c));
  auto server_run = [server_side]() -> asio::awaitable<std::pair<size_t, Error>> {
    auto s = co_await server_side->AcceptStream(Dir::kBidi);
    if (!s) co_return std::make_pair(size_t{0}, s.error());
    // Reading to the end proves that the FIN came after the data in spite of the Close.
    auto got = co_await ReadAll(*s);
    if (!got) co_return std::make_pair(size_t{0}, got.error());
    // Keep writing until the STOP_SENDING has turned the write side into a reset.
    std::vector<uint8_t> chunk(4096, 'x');
    // Writes made before the STOP_SENDING arrives succeed, hence the many tries. Running out of
    // them returns an empty Error, which fails the check at the end.
    for (int i = 0; i < 10000; ++i) {
      if (Error e = co_await (*s)->Write(chunk)) co_return std::make_pair(got->size(), e);
    }
    co_return std::make_pair(got->size(), Error());
  };
  auto sr = asio::co_spawn(p.io.Executor(), server_run, asio::use_future);
  auto [n, err] = testutil::Await(p.io, sr);
  // The two bytes of "hi" arrived even though the client closed right after writing them.
  EXPECT_EQ(n, 2u);
  EXPECT_TRUE(errors::Is(err, streams::ErrStreamReset())) << err.Message();
}

// A peer that stops reading holds the writer once the stream's send queue is full: the queue stops
// at its bound with everything in it unsent (the peer's window is spent), the writer waits however
// long the clock runs, and it resumes once the peer reads again. Every byte arrives once, in order.
TEST(SessionTest, AFullSendQueueHoldsTheWriterUntilThePeerReadsAgain) {
  // The first credit and the largest window are both 256 KiB, so the amount that gets through to a
  // peer that does not read is known exactly.
  conn::Options server_options;
  server_options.params.initial_max_stream_data_uni = 256 * 1024;
  server_options.max_stream_receive_window = 256 * 1024;
  Pair p(server_options);
  ASSERT_TRUE(p.client);
  auto client_side = p.client_session;
  auto server_side = p.ServerSession();
  // 3,158,073 bytes, well over the 1,310,720 that window and queue hold together, so the writer
  // has to stop. The odd tail makes the last piece a short one of 12,345 bytes.
  const std::vector<uint8_t> data = Pattern(3 * Stream::kMaxQueued + 12345, 5);
  // Both values are set on the loop and read from the test's thread, hence atomic.
  std::atomic<uint64_t> stream_id{UINT64_MAX};
  std::atomic<size_t> written{0};
  auto source = [client_side, &data, &stream_id, &written]() -> asio::awaitable<Error> {
    auto s = co_await client_side->OpenStream(Dir::kUni, false);
    if (!s) co_return s.error();
    stream_id = (*s)->Id();
    // In pieces, so how far the writer got shows where it waits.
    for (size_t at = 0; at < data.size();) {
      // 64 KiB divides the stopping point evenly: 1,310,720 is 20 pieces, so 20 writes complete
      // and the 21st waits.
      size_t n = std::min<size_t>(64 * 1024, data.size() - at);
      if (Error e = co_await (*s)->Write(std::span<const uint8_t>(data).subspan(at, n))) {
        co_return e;
      }
      at += n;
      // Counted after Write returns, so a piece that is still waiting is not included.
      written = at;
    }
    co_return (*s)->CloseWrite();
  };
  auto sent = asio::co_spawn(p.io.Executor(), source, asio::use_future);
  // The peer accepts the stream but reads nothing yet.
  std::shared_ptr<Stream> accepted;
  auto accept = [server_side, &accepted]() -> asio::awaitable<Error> {
    auto s = co_await server_side->AcceptStream(Dir::kUni);
    if (!s) co_return s.error();
    // Keeps the stream for the later read; until then nothing is taken from it, so the peer gets
    // no new credit.
    accepted = *s;
    co_return Error();
  };
  auto a = asio::co_spawn(p.io.Executor(), accept, asio::use_future);
  ASSERT_FALSE(testutil::Await(p.io, a));
  // Asks on the loop, since the connection may not be touched from the test's thread. A detached
  // session gives 0, which cannot pass for a full queue.
  auto held = [&] {
    return p.io.Run([&]() -> asio::awaitable<uint64_t> {
      conn::Connection* c = client_side->Conn();
      co_return c == nullptr ? 0 : c->Streams()->SendHeld(stream_id);
    });
  };
  // The writer hands over what the peer's window lets through (acknowledged and released) and
  // then a full queue.
  constexpr size_t kStopsAt = 256 * 1024 + Stream::kMaxQueued;
  bool full = false;
  for (int i = 0; i < 2000 && !full; ++i) {
    testutil::Advance(p.io, 1ms);
    // held() runs only when the first part is true, by which time `stream_id` has been set.
    // Holding exactly the queue's bound shows that the first 256 KiB were acknowledged and
    // released.
    full = written == kStopsAt && held() == Stream::kMaxQueued;
    if (!full) std::this_thread::sleep_for(1ms);  // the sockets' real time
  }
  ASSERT_TRUE(full) << "written " << written << " held " << held();
  // Ten seconds on the clock change nothing: the writer stays where the full queue stopped it.
  for (int i = 0; i < 100; ++i) testutil::Advance(p.io, 100ms);
  // The source has no write deadline, so the passing time must not end its wait.
  EXPECT_FALSE(testutil::Ready(sent));
  EXPECT_EQ(written, kStopsAt);
  EXPECT_EQ(held(), Stream::kMaxQueued);
  // The peer reads again: the writer resumes and finishes.
  auto sink = [&accepted]() -> asio::awaitable<Result<std::vector<uint8_t>>> {
    co_return co_await ReadAll(accepted);
  };
  // The reader has to start before the test waits for the writer, which cannot finish until credit
  // comes back.
  auto got = asio::co_spawn(p.io.Executor(), sink, asio::use_future);
  Error e = testutil::Await(p.io, sent);
  EXPECT_FALSE(e) << e.Message();
  auto received = testutil::Await(p.io, got);
  ASSERT_TRUE(received) << received.error().Message();
  EXPECT_EQ(received->size(), data.size());
  // Compared whole, so a lost, doubled or swapped block around the stall would show.
  EXPECT_TRUE(*received == data);
  // Drops the stream on the loop, because it also holds a reference to the server's session.
  p.io.Run([&]() -> asio::awaitable<void> {
    accepted.reset();
    co_return;
  });
}

// A controller set on a live connection through the session takes over the transfer.
TEST(SessionTest, ControllerReplacedOnALiveConnection) {
  Pair p;
  ASSERT_TRUE(p.client);
  auto client_side = p.client_session;
  auto server_side = p.ServerSession();
  auto sink = [server_side]() -> asio::awaitable<Result<size_t>> {
    auto s = co_await server_side->AcceptStream(Dir::kUni);
    if (!s) co_return Err(s.error());
    auto got = co_await ReadAll(*s);
    if (!got) co_return Err(got.error());
    // Only the size is needed, as the chunks all hold the same byte.
    co_return got->size();
  };
  auto sunk = asio::co_spawn(p.io.Executor(), sink, asio::use_future);
  auto source = [client_side]() -> asio::awaitable<Error> {
    auto s = co_await client_side->OpenStream(Dir::kUni, false);
    if (!s) co_return s.error();
    std::vector<uint8_t> chunk(256 * 1024, 'y');
    for (int i = 0; i < 8; ++i) {
      // Swapped before the fifth of eight chunks, when 1 MiB has been accepted and as much is
      // still to come. This runs in a coroutine on the loop, as SetController requires.
      if (i == 4) client_side->SetController(std::make_unique<congestion::NewReno>(1200));
      if (Error e = co_await (*s)->Write(chunk)) co_return e;
    }
    co_return (*s)->CloseWrite();
  };
  auto sent = asio::co_spawn(p.io.Executor(), source, asio::use_future);
  EXPECT_FALSE(testutil::Await(p.io, sent));
  auto got = testutil::Await(p.io, sunk);
  ASSERT_TRUE(got) << got.error().Message();
  // 2,097,152 bytes: the chunks from before and after the swap all arrived.
  EXPECT_EQ(*got, size_t(8 * 256 * 1024));
}

TEST(SessionTest, DatagramsBothWaysAndTheirRefusals) {
  conn::Options server;
  server.max_datagram_frame_size = 1200;
  server.assumed_peer_datagram_frame_size = 1200;
  conn::Options client;
  client.max_datagram_frame_size = 1200;
  client.announce_datagram_frame_size = false;
  Pair p(server, client);
  ASSERT_TRUE(p.client_session);
  auto ss = p.ServerSession();
  // The client sent no size; the server sends it 1200-byte frames all the same.
  auto round = [&](std::shared_ptr<Session> from, std::shared_ptr<Session> to,
                   size_t n) -> asio::awaitable<Result<std::vector<uint8_t>>> {
    // The seed depends on the size, so datagrams of different sizes also differ in content. The
    // sessions are passed by value, which keeps them alive while the coroutine waits.
    if (Error e = from->SendDatagram(Pattern(n, uint8_t(n)))) co_return Err(e);
    // The deadline turns a lost datagram into an error instead of an endless wait, as datagrams
    // are not sent again.
    co_return co_await to->ReceiveDatagram(clock::Now() + 5s);
  };
  for (bool client_sends : {true, false}) {
    SCOPED_TRACE(client_sends ? "client sends" : "server sends");
    auto from = client_sends ? p.client_session : ss;
    auto to = client_sends ? ss : p.client_session;
    // Asked on the loop for the sending side, since the two directions can have different limits.
    size_t max =
        p.io.Run([&]() -> asio::awaitable<size_t> { co_return from->MaxDatagramPayload(); });
    // Just a floor; the checks below use the measured value and not a fixed size.
    EXPECT_GE(max, 1150u);
    // The smallest size tried and the largest allowed both have to arrive whole.
    for (size_t n : {size_t{1}, max}) {
      auto f = asio::co_spawn(p.io.Executor(), round(from, to, n), asio::use_future);
      auto got = testutil::Await(p.io, f);
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, Pattern(n, uint8_t(n)));
    }
    // One byte over the limit has to be refused at once, without a packet or a wait.
    Error e = p.io.Run(
        [&]() -> asio::awaitable<Error> { co_return from->SendDatagram(Pattern(max + 1, 0)); });
    const auto* too_large = errors::As<conn::DatagramTooLarge>(e);
    ASSERT_NE(too_large, nullptr) << e.Message();
    // The error carries the limit, so a sender can cut its payload to fit without asking again.
    EXPECT_EQ(too_large->max_payload, max);
  }
  // Nothing comes: the wait ends at its deadline on the manual clock.
  auto wait = [s = p.client_session]() -> asio::awaitable<Result<std::vector<uint8_t>>> {
    co_return co_await s->ReceiveDatagram(clock::Now() + 2s);
  };
  auto f = asio::co_spawn(p.io.Executor(), wait, asio::use_future);
  auto got = testutil::Await(p.io, f, 100ms, 100);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ErrDeadlineExceeded());
}

TEST(SessionTest, DatagramsOffAreRefusedAndAnEndedConnectionFailsTheReceiver) {
  Pair p;  // datagrams off on both sides
  ASSERT_TRUE(p.client_session);
  // SendDatagram does not wait, so its refusal comes back directly from this one run on the loop.
  Error e = p.io.Run([&]() -> asio::awaitable<Error> {
    co_return p.client_session->SendDatagram(Pattern(10, 1));
  });
  EXPECT_EQ(e, conn::ErrDatagramsOff());
  auto wait = [s = p.ServerSession()]() -> asio::awaitable<Result<std::vector<uint8_t>>> {
    // Without a deadline, only a datagram or the end of the connection can finish this call, and
    // no datagram can be sent here.
    co_return co_await s->ReceiveDatagram();
  };
  auto f = asio::co_spawn(p.io.Executor(), wait, asio::use_future);
  // The client closes while the server may be waiting; the server's session has to wake the
  // receiver when its connection ends.
  p.io.Run([&]() -> asio::awaitable<void> {
    p.client_session->Close(0x100, "");
    co_return;
  });
  auto got = testutil::Await(p.io, f, 10ms, 1000);
  ASSERT_FALSE(got);
  // The client's code shows up in the server's error, so the receiver gets the connection's own
  // reason and not the general "connection closed".
  EXPECT_NE(got.error().Message().find("0x100"), std::string::npos) << got.error().Message();
}

// A client socket that a NAT rebinds: Rebind moves it to a new local port, as a NAT that
// forgot the mapping would, while the connection above it goes on.
class RebindingConn final : public PacketConn {
 public:
  // `first` serves until the first Rebind; `ex` is kept to open the sockets that follow.
  RebindingConn(asio::any_io_executor ex, std::shared_ptr<PacketConn> first)
      : ex_(std::move(ex)), cur_(std::move(first)) {}
  asio::awaitable<Result<size_t>> ReadFrom(wire::MutableBytes buf, PeerAddress& from) override {
    for (;;) {
      // The local copy keeps the old socket alive during the read and lets the check below notice
      // that `cur_` was swapped meanwhile.
      auto pc = cur_;
      auto n = co_await pc->ReadFrom(buf, from);
      // The old socket's read ends when it is swapped out: read on from the new one.
      if (!n && pc != cur_ && !closed_) continue;
      co_return n;
    }
  }
  asio::awaitable<Error> WriteTo(wire::Bytes data, const PeerAddress& to) override {
    // Holds the socket through the write even if Rebind replaces it before the write ends.
    auto pc = cur_;
    co_return co_await pc->WriteTo(data, to);
  }
  void Close() override {
    // Set before the socket is closed, so that a read ending because of it is reported and not
    // tried again.
    closed_ = true;
    cur_->Close();
  }
  PeerAddress LocalAddress() const override { return cur_->LocalAddress(); }
  void Rebind() {
    auto next = ListenUdp(ex_, PeerAddress(asio::ip::address_v4::loopback(), 0));
    ASSERT_TRUE(next);
    // The swap must come before the close: the interrupted read compares its socket with `cur_`
    // and would otherwise pass the error up to the client.
    auto old = std::exchange(cur_, *next);
    old->Close();
  }

 private:
  asio::any_io_executor ex_;
  std::shared_ptr<PacketConn> cur_;
  bool closed_ = false;
};

// Moves the client to a new port halfway through a transfer and checks that the data arrives whole
// and that the server has validated the new path.
TEST(SessionTest, ServerFollowsAClientWhosePortChangesMidTransfer) {
  std::shared_ptr<RebindingConn> rebinding;
  Pair p(conn::Options(), conn::Options(),
         [&](const asio::any_io_executor& ex, std::shared_ptr<PacketConn> pc) {
           // The test keeps its own pointer to the wrapper, to call Rebind while the client is
           // using it.
           rebinding = std::make_shared<RebindingConn>(ex, pc);
           return rebinding;
         });
  ASSERT_TRUE(p.client);
  auto server_side = p.ServerSession();
  auto sink = [server_side]() -> asio::awaitable<Result<std::vector<uint8_t>>> {
    auto s = co_await server_side->AcceptStream(Dir::kUni);
    if (!s) co_return Err(s.error());
    co_return co_await ReadAll(*s);
  };
  auto served = asio::co_spawn(p.io.Executor(), sink, asio::use_future);
  // 2 MiB, so 1 MiB is written on each side of the move.
  const std::vector<uint8_t> data = Pattern(2 << 20, 9);
  auto client_side = p.client_session;
  auto r = rebinding;
  // Read before the transfer starts, as Rebind changes what LocalAddress returns.
  const uint16_t first_port = r->LocalAddress().port();
  auto run = [client_side, r, &data]() -> asio::awaitable<Error> {
    auto s = co_await client_side->OpenStream(Dir::kUni, false);
    if (!s) co_return s.error();
    auto half = std::span<const uint8_t>(data).first(data.size() / 2);
    if (Error e = co_await (*s)->Write(half)) co_return e;
    // Write has returned but may have left data queued or in flight, so the move can also hit
    // packets of the first half.
    r->Rebind();
    if (Error e = co_await (*s)->Write(std::span<const uint8_t>(data).subspan(half.size()))) {
      co_return e;
    }
    co_return (*s)->CloseWrite();
  };
  auto f = asio::co_spawn(p.io.Executor(), run, asio::use_future);
  Error written = testutil::Await(p.io, f);
  EXPECT_FALSE(written) << written.Message();
  auto got = testutil::Await(p.io, served);
  ASSERT_TRUE(got) << got.error().Message();
  // Equal content means that whatever the closed socket lost was sent again over the new one.
  EXPECT_TRUE(*got == data);
  // The server now sends to the new port, which answered its challenge.
  const uint16_t new_port = r->LocalAddress().port();
  // Without a change of port, the checks that follow would prove nothing.
  EXPECT_NE(new_port, first_port);
  auto path = p.io.Run([&]() -> asio::awaitable<std::pair<std::string, bool>> {
    conn::Connection* c = server_side->Conn();
    // A detached session gives an empty path, which the length check below turns into a failure.
    if (c == nullptr) co_return std::make_pair(std::string(), false);
    co_return std::make_pair(c->PeerPath(), c->PeerPathValidated());
  });
  ASSERT_GE(path.first.size(), 2u);
  // The path ends in the port, high byte first: 0x1f 0x90 gives 8080. The casts to uint8_t matter
  // because a plain char may be signed, and 0x90 would then set the upper bits.
  uint16_t port =
      uint16_t((uint8_t(path.first[path.first.size() - 2]) << 8) | uint8_t(path.first.back()));
  EXPECT_EQ(port, new_port);
  // Following the new port is not enough: the server must also have had its challenge answered
  // from there.
  EXPECT_TRUE(path.second);
}

}  // namespace
}  // namespace quarl::quic::endpoint
