#include "common/buf/socket_conn.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include "common/buf/reader.h"
#include "common/buf/rw.h"
#include "common/bytespool/bytespool.h"
#include "common/clock/clock.h"
#include "common/testutil/buffers.h"

namespace quarl::buf {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using testutil::BytesOf;
using testutil::Text;

// Inside coroutines g++ 12 rejects braced lists of string literals; build buffers from pointers.
MultiBuffer Mb1(const char* s) { return MultiBuffer(testutil::BufferOf(s)); }

// Lets the coroutines queued before this one on a single-threaded io_context run up to their next
// wait: each round goes behind everything queued so far.
asio::awaitable<void> Yield(int rounds = 3) {
  for (int i = 0; i < rounds; ++i) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
}

// A connected loopback TCP pair on one io_context, run by the test thread.
class SocketConnTest : public testutil::LeakCheck {
 protected:
  void SetUp() override {
    LeakCheck::SetUp();
    tcp::acceptor acc(ctx_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket c(ctx_);
    c.connect(acc.local_endpoint());
    tcp::socket s = acc.accept();
    client_ = std::make_shared<TcpConn>(std::move(c));
    server_ = std::make_shared<TcpConn>(std::move(s));
  }
  void TearDown() override {
    client_.reset();
    server_.reset();
    ctx_.run();  // let aborted handlers finish
    LeakCheck::TearDown();
  }

  // Runs the coroutines together until all are done.
  template <class... F>
  void RunAll(F... fns) {
    auto rethrow = [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    };
    (asio::co_spawn(ctx_, fns(), rethrow), ...);
    ctx_.restart();
    ctx_.run();
  }

  // Moves the clock once the coroutines started before this one wait. The deadline timers it
  // completes belong to this thread's io_context, so they run once this coroutine yields or ends.
  asio::awaitable<void> AdvanceWhenWaiting(clock::Duration d) {
    co_await Yield();
    clock::Advance(d);
  }

  asio::awaitable<std::string> ReadN(ReaderWriter& rw, size_t n) {
    std::string out;
    while (out.size() < n) {
      auto res = co_await rw.ReadMultiBuffer();
      if (!res) throw std::runtime_error(res.error().Message());
      out += Text(*res);
    }
    co_return out;
  }

  asio::io_context ctx_;
  std::shared_ptr<TcpConn> client_;
  std::shared_ptr<TcpConn> server_;
};

// Byte reads and writes: nothing asked is nothing done, with no wait and nothing taken from the
// stream; bytes arrive as written; the end and a closed connection read as such.
TEST_F(SocketConnTest, ByteReadsAndWritesEndAsTheirSocketSays) {
  std::byte none[1];
  std::string got;
  RunAll([&]() -> asio::awaitable<void> {
    auto w0 = co_await client_->Write(std::span<const std::byte>());
    EXPECT_TRUE(w0 && *w0 == 0);
    auto r0 = co_await server_->Read(std::span(none, 0));
    EXPECT_TRUE(r0 && *r0 == 0);
    const std::string text = "hello";
    auto w = co_await client_->Write(std::as_bytes(std::span(text)));
    EXPECT_TRUE(w && *w == text.size());
    got = co_await ReadN(*server_, text.size());
    EXPECT_FALSE(co_await client_->CloseWrite());
    auto end = co_await server_->Read(none);
    EXPECT_FALSE(end);
    if (!end) {
      EXPECT_EQ(end.error(), errors::Eof());
    }
    EXPECT_FALSE(client_->Close());
    auto after = co_await client_->Write(std::as_bytes(std::span(text)));
    EXPECT_FALSE(after);
    if (!after) {
      EXPECT_EQ(after.error(), ErrNetClosing());
    }
    auto read_after = co_await client_->Read(none);
    EXPECT_FALSE(read_after);
  });
  EXPECT_EQ(got, "hello");
}

// A buffer write with no bytes in it is done at once and sends nothing; one on a closed
// connection fails as such. Either way the buffers are released (the fixture checks).
TEST_F(SocketConnTest, BufferWritesWithNothingToSendOrNowhereToSendIt) {
  std::string got;
  RunAll([&]() -> asio::awaitable<void> {
    MultiBuffer nothing;
    nothing.PushBack(Buffer());
    nothing.PushBack(Buffer::New());
    EXPECT_FALSE(co_await client_->WriteMultiBuffer(std::move(nothing)));
    EXPECT_FALSE(co_await client_->WriteMultiBuffer(MultiBuffer()));
    MultiBuffer two = testutil::MbOf({"x", "yz"});
    EXPECT_FALSE(co_await client_->WriteMultiBuffer(std::move(two)));
    got = co_await ReadN(*server_, 3);
    EXPECT_FALSE(client_->Close());
    MultiBuffer late = testutil::MbOf({"late"});
    Error closed = co_await client_->WriteMultiBuffer(std::move(late));
    EXPECT_EQ(closed, ErrNetClosing());
  });
  EXPECT_EQ(got, "xyz");
}

TEST_F(SocketConnTest, GatheredWriteArrivesInOrder) {
  MultiBuffer mb;
  std::string want;
  for (int i = 0; i < 40; ++i) {
    std::string part(size_t(i * 300 + 1), char('a' + i % 26));
    want += part;
    mb.PushBack(testutil::BufferOf(part));
  }
  mb.PushBack(Buffer());  // null and empty buffers are skipped
  mb.PushBack(Buffer::New());
  std::string got;
  RunAll(
      [&]() -> asio::awaitable<void> {
        auto v1 = co_await client_->WriteMultiBuffer(std::move(mb));
        EXPECT_FALSE(v1);
      },
      [&]() -> asio::awaitable<void> { got = co_await ReadN(*server_, want.size()); });
  EXPECT_EQ(got, want);
}

// What is already there comes in one call, up to a first vectored read of kMaxReadBuffers full
// buffers and a second of the rest of kMaxReadBatch, each filled with kReadFill bytes, never more
// and never as empty buffers.
TEST_F(SocketConnTest, OneReadTakesWhatIsThereUpToItsLimit) {
  constexpr size_t kFill = size_t(TcpConn::kReadFill);
  constexpr size_t kRound = size_t(TcpConn::kMaxReadBuffers) * kFill;
  constexpr size_t kLimit = size_t(TcpConn::kMaxReadBatch) * kFill;
  // Everything sent must fit into the receiving socket before it is read.
  client_->socket().set_option(asio::socket_base::receive_buffer_size(4 << 20));
  asio::socket_base::receive_buffer_size got_size;
  client_->socket().get_option(got_size);
  struct Case {
    const char* name;
    size_t sent;
  } cases[] = {
      {"one byte", 1},
      {"one full buffer", kFill},
      {"a byte into the second buffer", kFill + 1},
      {"some buffers", 3 * kFill + 7},
      {"one full round", kRound},
      {"a byte into the second round", kRound + 1},
      {"exactly the limit", kLimit},
      {"past the limit", kLimit + 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (size_t(got_size.value()) < 4 * c.sent) {
      std::printf("skipped \"%s\": the system caps receive buffers at %d bytes\n", c.name,
                  got_size.value());
      continue;
    }
    std::string sent;
    for (size_t i = 0; i < c.sent; ++i) sent.push_back(char('a' + i % 23));
    std::string rest;
    RunAll([&]() -> asio::awaitable<void> {
      auto werr = co_await server_->Write(std::as_bytes(std::span(sent)));
      EXPECT_TRUE(werr.has_value());
      while (client_->socket().available() < c.sent) co_await Yield(1);
      auto r = co_await client_->ReadMultiBuffer();
      EXPECT_TRUE(r.has_value());
      if (!r) co_return;
      const size_t want = std::min(c.sent, kLimit);
      EXPECT_EQ(size_t(r->Len()), want);
      EXPECT_EQ(r->Size(), (want + kFill - 1) / kFill);
      for (const Buffer& b : *r) {
        EXPECT_FALSE(b.IsEmpty());
        EXPECT_LE(b.Len(), TcpConn::kReadFill);
      }
      EXPECT_EQ(Text(*r), sent.substr(0, want));
      rest = co_await ReadN(*client_, c.sent - want);
    });
    EXPECT_EQ(rest, sent.substr(std::min(c.sent, kLimit)));
  }
}

// Pooled buffers a read takes: after small reads, one for the next small one (taking a round of
// eight to give seven back cost short flows a tenth of their CPU); after a read of a buffer or
// more, a full round at once, so that a bulk flow keeps its system calls per batch.
TEST_F(SocketConnTest, BuffersTakenFollowWhatTheLastReadFound) {
  constexpr size_t kFill = size_t(TcpConn::kReadFill);
  client_->socket().set_option(asio::socket_base::receive_buffer_size(1 << 20));
  struct Step {
    const char* name;
    size_t sent;
    uint64_t taken;  // blocks the read takes from the pool
  } steps[] = {
      {"first small read", 5, 1},
      {"small after small", 40, 1},
      {"large after small: one, then the rest of the round", 3 * kFill, 1 + 7},
      {"small after large: a full round", 10, 8},
      {"small again", 10, 1},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    const std::string sent(st.sent, 'x');
    uint64_t taken = 0;
    RunAll([&]() -> asio::awaitable<void> {
      auto werr = co_await server_->Write(std::as_bytes(std::span(sent)));
      EXPECT_TRUE(werr.has_value());
      while (client_->socket().available() < st.sent) co_await Yield(1);
      const bytespool::Stats before = bytespool::GetStats();
      auto r = co_await client_->ReadMultiBuffer();
      const bytespool::Stats after = bytespool::GetStats();
      taken = (after.allocs + after.reuses) - (before.allocs + before.reuses);
      EXPECT_TRUE(r.has_value());
      if (r) {
        EXPECT_EQ(Text(*r), sent);
        r->Release();
      }
    });
    EXPECT_EQ(taken, st.taken);
  }
}

// A reset right behind a full round of data: the read returns the data, and the next read the
// reset, which the kernel reports only once (a later read would see a plain end of the stream).
TEST_F(SocketConnTest, AnErrorBehindAFullRoundComesWithTheNextRead) {
  constexpr size_t kRound = size_t(TcpConn::kMaxReadBuffers) * size_t(TcpConn::kReadFill);
  const std::string sent(kRound, 'r');
  Result<MultiBuffer> first = Err(errors::New("not read"));
  Result<MultiBuffer> second = Err(errors::New("not read"));
  RunAll([&]() -> asio::awaitable<void> {
    auto werr = co_await server_->Write(std::as_bytes(std::span(sent)));
    EXPECT_TRUE(werr.has_value());
    while (client_->socket().available() < sent.size()) co_await Yield(1);
    server_->socket().set_option(asio::socket_base::linger(true, 0));
    server_->Close();
    // The reset has arrived once the connection is closed on this side too.
    for (;;) {
      tcp_info info{};
      socklen_t len = sizeof info;
      ::getsockopt(client_->socket().native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len);
      if (info.tcpi_state == TCP_CLOSE) break;
      co_await Yield(1);
    }
    first = co_await client_->ReadMultiBuffer();
    second = co_await client_->ReadMultiBuffer();
  });
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(Text(*first), sent);
  ASSERT_FALSE(second.has_value());
  EXPECT_FALSE(errors::Is(second.error(), errors::Eof())) << "the reset was lost";
  EXPECT_NE(second.error().Message().find("reset"), std::string::npos) << second.error().Message();
}

// A read that waits for data holds no pooled buffer meanwhile: idle connections cost no memory.
TEST_F(SocketConnTest, AWaitingReadHoldsNoBuffer) {
  int64_t live_while_waiting = -1;
  std::string got;
  RunAll(
      [&]() -> asio::awaitable<void> {
        auto r = co_await client_->ReadMultiBuffer();
        if (r) got = Text(*r);
      },
      [&]() -> asio::awaitable<void> {
        co_await Yield();
        live_while_waiting = LiveCount();
        auto werr = co_await server_->WriteMultiBuffer(Mb1("wake"));
        EXPECT_FALSE(werr);
      });
  EXPECT_EQ(live_while_waiting, live_);
  EXPECT_EQ(got, "wake");
}

// Far more than the socket holds, in more buffers than one system call takes: the write resumes
// where the kernel stopped taking bytes, every time.
TEST_F(SocketConnTest, WriteLargerThanTheSocketArrivesWhole) {
  MultiBuffer mb;
  std::string want;
  for (int i = 0; want.size() < (4u << 20); ++i) {
    std::string part(size_t(kWritable - (i % 5) * 997), char('A' + i % 26));
    part[0] = char('0' + i % 10);
    want += part;
    mb.PushBack(testutil::BufferOf(part));
  }
  std::string bytes_want(2u << 20, 'x');
  for (size_t i = 0; i < bytes_want.size(); i += 4093) bytes_want[i] = char('a' + i % 26);
  std::string got;
  std::string bytes_got;
  RunAll(
      [&]() -> asio::awaitable<void> {
        auto err = co_await client_->WriteMultiBuffer(std::move(mb));
        EXPECT_FALSE(err);
        auto n = co_await client_->Write(std::as_bytes(std::span(bytes_want)));
        EXPECT_EQ(n.value_or(0), bytes_want.size());
      },
      [&]() -> asio::awaitable<void> {
        // One read may hold the end of the first write and the start of the second.
        std::string all = co_await ReadN(*server_, want.size() + bytes_want.size());
        got = all.substr(0, want.size());
        bytes_got = all.substr(want.size());
      });
  EXPECT_TRUE(got == want);
  EXPECT_TRUE(bytes_got == bytes_want);
}

TEST_F(SocketConnTest, CloseWriteIsAHalfClose) {
  std::vector<std::string> log;
  RunAll(
      [&]() -> asio::awaitable<void> {
        auto v2 = co_await client_->WriteMultiBuffer(Mb1("hello"));
        EXPECT_FALSE(v2);
        auto v3 = co_await client_->CloseWrite();
        EXPECT_FALSE(v3);
        // The other direction still works.
        auto r = co_await client_->ReadMultiBuffer();
        log.push_back("client got " + Text(*r));
        auto end = co_await client_->ReadMultiBuffer();
        EXPECT_EQ(end.error(), errors::Eof());
        log.push_back("client eof");
      },
      [&]() -> asio::awaitable<void> {
        log.push_back("server got " + co_await ReadN(*server_, 5));
        auto end = co_await server_->ReadMultiBuffer();
        EXPECT_EQ(end.error(), errors::Eof());
        EXPECT_EQ(end.error().Message(), std::string("EOF"));
        auto v4 = co_await server_->WriteMultiBuffer(Mb1("bye"));
        EXPECT_FALSE(v4);
        auto v5 = co_await server_->CloseWrite();
        EXPECT_FALSE(v5);
      });
  EXPECT_EQ(log, (std::vector<std::string>{"server got hello", "client got bye", "client eof"}));
}

TEST_F(SocketConnTest, ReadDeadlineTimesOutAndTheConnectionStaysUsable) {
  clock::ManualTime mt;
  RunAll(
      [&]() -> asio::awaitable<void> {
        EXPECT_FALSE(client_->SetReadDeadline(clock::Now() + std::chrono::seconds(10)));
        auto r = co_await client_->ReadMultiBuffer();
        EXPECT_FALSE(r);
        if (r) co_return;
        EXPECT_EQ(r.error().Message(), std::string("i/o timeout"));
        EXPECT_TRUE(IsTimeout(r.error()));
        // Still past the deadline: fails at once.
        auto again = co_await client_->ReadMultiBuffer();
        EXPECT_TRUE(IsTimeout(again.error()));
        // The zero time clears it; data sent meanwhile is all there.
        EXPECT_FALSE(client_->SetReadDeadline(clock::TimePoint{}));
        auto v6 = co_await server_->WriteMultiBuffer(Mb1("late"));
        EXPECT_FALSE(v6);
        auto v_2053 = co_await ReadN(*client_, 4);
        EXPECT_EQ(v_2053, std::string("late"));
      },
      [&]() { return AdvanceWhenWaiting(std::chrono::seconds(11)); });
}

TEST_F(SocketConnTest, PassedDeadlineFailsWithoutConsumingData) {
  RunAll([&]() -> asio::awaitable<void> {
    auto v7 = co_await server_->WriteMultiBuffer(Mb1("kept"));
    EXPECT_FALSE(v7);
    EXPECT_FALSE(client_->SetReadDeadline(clock::Now() - std::chrono::seconds(1)));
    auto r = co_await client_->ReadMultiBuffer();
    EXPECT_TRUE(IsTimeout(r.error()));
    std::byte b[4];
    auto n = co_await client_->Read(b);  // the byte interface shares the deadline
    EXPECT_TRUE(IsTimeout(n.error()));
    client_->SetReadDeadline({});
    auto v_2053 = co_await ReadN(*client_, 4);
    EXPECT_EQ(v_2053, std::string("kept"));
  });
}

TEST_F(SocketConnTest, DeadlineChangedDuringAPendingRead) {
  clock::ManualTime mt;
  // Set while the read waits: it applies to that read.
  RunAll(
      [&]() -> asio::awaitable<void> {
        auto r = co_await client_->ReadMultiBuffer();
        EXPECT_TRUE(IsTimeout(r.error()));
      },
      [&]() -> asio::awaitable<void> {
        co_await Yield();
        client_->SetReadDeadline(clock::Now() + std::chrono::seconds(1));
        co_await AdvanceWhenWaiting(std::chrono::seconds(2));
      });
  client_->SetReadDeadline({});
  // Cleared while the read waits: the time passing does nothing, data still arrives.
  RunAll(
      [&]() -> asio::awaitable<void> {
        auto v = co_await ReadN(*client_, 2);
        EXPECT_EQ(v, std::string("ok"));
      },
      [&]() -> asio::awaitable<void> {
        client_->SetReadDeadline(clock::Now() + std::chrono::seconds(1));
        co_await Yield();
        client_->SetReadDeadline({});
        co_await AdvanceWhenWaiting(std::chrono::seconds(5));
        co_await Yield();  // a timer the clear missed would end the read here
        auto v8 = co_await server_->WriteMultiBuffer(Mb1("ok"));
        EXPECT_FALSE(v8);
      });
}

TEST_F(SocketConnTest, WriteDeadlineTimesOutAFullSocket) {
  clock::ManualTime mt;
  std::vector<std::byte> big(64 << 20);
  RunAll(
      [&]() -> asio::awaitable<void> {
        client_->SetWriteDeadline(clock::Now() + std::chrono::seconds(5));
        auto r = co_await client_->Write(big);  // nobody reads: the socket fills up
        EXPECT_TRUE(IsTimeout(r.error()));
      },
      [&]() { return AdvanceWhenWaiting(std::chrono::seconds(6)); });
}

// A deadline ends only the operation of its own direction: a read waiting on the same socket when
// the write deadline passes goes on waiting and gets its data.
TEST_F(SocketConnTest, WriteDeadlineLeavesAPendingReadWaiting) {
  clock::ManualTime mt;
  std::vector<std::byte> big(64 << 20);
  std::string got;
  RunAll([&]() -> asio::awaitable<void> { got = co_await ReadN(*client_, 5); },
         [&]() -> asio::awaitable<void> {
           client_->SetWriteDeadline(clock::Now() + std::chrono::seconds(5));
           auto r = co_await client_->Write(big);  // nobody reads: the socket fills up
           EXPECT_TRUE(IsTimeout(r.error()));
           co_await Yield();
           EXPECT_EQ(got, "");  // the read still waits
           EXPECT_FALSE(co_await server_->WriteMultiBuffer(Mb1("later")));
         },
         [&]() { return AdvanceWhenWaiting(std::chrono::seconds(6)); });
  EXPECT_EQ(got, "later");
}

TEST_F(SocketConnTest, CloseEndsPendingAndLaterOperations) {
  RunAll(
      [&]() -> asio::awaitable<void> {
        auto r = co_await client_->ReadMultiBuffer();
        EXPECT_EQ(r.error().Message(), std::string("use of closed network connection"));
      },
      [&]() -> asio::awaitable<void> {
        co_await Yield();
        EXPECT_FALSE(client_->Close());
        auto v_7662 = co_await client_->WriteMultiBuffer(Mb1("x"));
        EXPECT_EQ(v_7662, ErrNetClosing());
        EXPECT_EQ(client_->Close(), ErrNetClosing());
        // The peer sees the end of the stream.
        auto end = co_await server_->ReadMultiBuffer();
        EXPECT_EQ(end.error(), errors::Eof());
      });
}

TEST_F(SocketConnTest, CallerCancellationReachesThePendingRead) {
  using namespace asio::experimental::awaitable_operators;
  std::optional<size_t> winner;
  RunAll([&]() -> asio::awaitable<void> {
    auto v = co_await (client_->ReadMultiBuffer() || Yield());
    winner = v.index();
  });
  EXPECT_EQ(winner, 1u);  // the other side won and the read was cancelled rather than left hanging
}

TEST_F(SocketConnTest, ByteInterface) {
  RunAll(
      [&]() -> asio::awaitable<void> {
        auto w = co_await client_->Write(BytesOf("bytes both ways"));
        EXPECT_EQ(*w, 15u);
        co_await client_->CloseWrite();
      },
      [&]() -> asio::awaitable<void> {
        auto [mb, err] = co_await ReadFrom(*server_);
        EXPECT_FALSE(err);
        EXPECT_EQ(Text(mb), std::string("bytes both ways"));
      });
}

// Several threads run the io_context; each side lives on its own strand. Short real deadlines keep
// expiring while data arrives, so timer handlers race with completed reads; no byte may be lost.
// Real time on purpose: the race between a deadline and a read completing on another thread is
// what is tested, and manual time would order the two.
TEST(SocketConnStrandTest, DeadlinesRacingWithDataOnAThreadPool) {
  int64_t live = LiveCount();
  asio::io_context ctx;
  auto cs = asio::make_strand(ctx);
  auto ss = asio::make_strand(ctx);
  tcp::acceptor acc(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket c(cs);
  c.connect(acc.local_endpoint());
  auto client = std::make_shared<TcpConn>(std::move(c));
  auto server = std::make_shared<TcpConn>(acc.accept(ss));
  constexpr int kChunks = 300;
  constexpr size_t kChunk = 1000;
  size_t received = 0;
  int timeouts = 0;
  asio::co_spawn(
      ss,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(ss);
        for (int i = 0; i < kChunks; ++i) {
          auto e = co_await server->WriteMultiBuffer(Mb1(std::string(kChunk, 'd').c_str()));
          EXPECT_FALSE(e);
          t.expires_after(std::chrono::microseconds(i % 7 * 100));
          co_await t.async_wait(asio::use_awaitable);
        }
        co_await server->CloseWrite();
      },
      asio::detached);
  asio::co_spawn(
      cs,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          client->SetReadDeadline(clock::Now() + std::chrono::microseconds(300));
          auto r = co_await client->ReadMultiBuffer();
          if (r) {
            received += size_t(r->Len());
          } else if (IsTimeout(r.error())) {
            ++timeouts;
          } else {
            EXPECT_EQ(r.error(), errors::Eof());
            co_return;
          }
        }
      },
      asio::detached);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ctx.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(received, kChunks * kChunk);
  client.reset();
  server.reset();
  ctx.restart();
  ctx.run();
  EXPECT_EQ(LiveCount(), live);
  std::printf("timeouts during the run: %d\n", timeouts);
}

TEST(UnixConnTest, EchoAndHalfClose) {
  int64_t live = LiveCount();
  asio::io_context ctx;
  asio::local::stream_protocol::socket a(ctx), b(ctx);
  asio::local::connect_pair(a, b);
  auto ca = std::make_shared<UnixConn>(std::move(a));
  auto cb = std::make_shared<UnixConn>(std::move(b));
  std::string got;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto v9 = co_await ca->WriteMultiBuffer(MergeMulti(Mb1("over "), Mb1("unix")));
        EXPECT_FALSE(v9);
        auto v10 = co_await ca->CloseWrite();
        EXPECT_FALSE(v10);
      },
      asio::detached);
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto r = co_await cb->ReadMultiBuffer();
          if (!r) {
            EXPECT_EQ(r.error(), errors::Eof());
            co_return;
          }
          got += Text(*r);
        }
      },
      asio::detached);
  ctx.run();
  EXPECT_EQ(got, std::string("over unix"));
  EXPECT_EQ(LiveCount(), live);
}

// The ends and the kernel socket as every caller asks them: through the connection, and through
// the reader and writer a relay holds.
TEST_F(SocketConnTest, ConnectionsKnowTheirEndsAndTheirSocket) {
  const net::Destination server_local = server_->LocalAddr();
  EXPECT_EQ(server_local.network, net::Network::TCP);
  EXPECT_EQ(server_local.address, net::Address::LocalHostIP());
  EXPECT_NE(server_local.port.Value(), 0);
  EXPECT_EQ(server_local, client_->RemoteAddr());
  EXPECT_EQ(server_->RemoteAddr(), client_->LocalAddr());
  net::Destination client;
  RunAll([&]() -> asio::awaitable<void> { client = co_await server_->ClientAddr(); });
  EXPECT_EQ(client, client_->LocalAddr());
  EXPECT_EQ(server_->KnownClientAddr(), client);

  KernelSocket* k = server_->Kernel();
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->Kind(), SocketKind::kTcp);
  EXPECT_EQ(k->NativeHandle(), server_->socket().native_handle());
  EXPECT_EQ(static_cast<Reader&>(*server_).Kernel(), k);
  EXPECT_EQ(static_cast<Writer&>(*server_).Kernel(), k);
}

TEST_F(SocketConnTest, EndsAreAskedOnceAndAClosedSocketHasNone) {
  const net::Destination local = server_->LocalAddr();
  const net::Destination remote = server_->RemoteAddr();
  server_->Close();
  client_->Close();
  // Learnt before the close: kept, with no further question to the kernel.
  EXPECT_EQ(server_->LocalAddr(), local);
  EXPECT_EQ(server_->RemoteAddr(), remote);
  // Never asked while open: nothing to tell.
  EXPECT_FALSE(client_->LocalAddr().IsValid());
  EXPECT_FALSE(client_->RemoteAddr().IsValid());
}

// A layer that replays bytes in front of the socket passes the ends on but hides the socket: a
// splice past it would skip the replayed bytes.
TEST_F(SocketConnTest, ReplayingLayerPassesTheEndsButNotTheSocket) {
  auto held = std::make_shared<MbConn>(server_, Mb1("held"));
  EXPECT_EQ(held->LocalAddr(), server_->LocalAddr());
  EXPECT_EQ(held->RemoteAddr(), server_->RemoteAddr());
  net::Destination client;
  RunAll([&]() -> asio::awaitable<void> { client = co_await held->ClientAddr(); });
  EXPECT_EQ(client, server_->RemoteAddr());
  EXPECT_EQ(held->KnownClientAddr(), client);
  EXPECT_EQ(held->Kernel(), nullptr);
  held->Mb().Release();
}

TEST(UnixConnTest, IsAUnixKernelSocket) {
  asio::io_context ctx;
  asio::local::stream_protocol::socket a(ctx), b(ctx);
  asio::local::connect_pair(a, b);
  UnixConn ca(std::move(a));
  ASSERT_NE(ca.Kernel(), nullptr);
  EXPECT_EQ(ca.Kernel()->Kind(), SocketKind::kUnix);
}

}  // namespace
}  // namespace quarl::buf
