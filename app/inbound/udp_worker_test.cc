#include "app/inbound/udp_worker.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <boost/asio/this_coro.hpp>

#include <poll.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatcher/hooks/idle_hook.h"
#include "app/inbound/context.h"
#include "app/inbound/test_servers.h"
#include "common/clock/clock.h"
#include "common/done/done.h"
#include "common/log/log.h"
#include "common/session/session.h"
#include "common/task/task.h"
#include "common/testutil/buffers.h"
#include "common/testutil/ports.h"
#include "common/testutil/testutil.h"
#include "transport/socket_setting.h"

namespace quarl::inbound {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Bytes waiting in the kernel's receive queue of the UDP socket on `port` (from /proc/net/udp).
long KernelQueue(uint16_t port) {
  std::ifstream in("/proc/net/udp");
  std::string line;
  std::getline(in, line);
  char want[8];
  std::snprintf(want, sizeof(want), ":%04X", port);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, st, queues;
    f >> sl >> local >> remote >> st >> queues;
    if (local.size() >= 5 && local.substr(local.size() - 5) == want) {
      return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
  }
  return -1;
}

// What one session's handler saw, shared with the test thread.
struct SessionRecord {
  std::shared_ptr<MyUdpConn> conn;
  std::string tag, source, gateway;
  std::atomic<int> datagrams{0};
  std::atomic<bool> read_ended{false};
  std::atomic<bool> returned{false};
  done::Instance release;  // a held handler returns once this closes
};

class UdpWorkerTest : public ::testing::Test {
 protected:
  enum class Mode { kEcho, kNeverRead, kReadThenHold, kEndAfterOne, kEchoBuffers };

  void TearDown() override {
    if (worker_) worker_->Close();
    // Sessions outlive their worker (they end by their own time-outs); end them here.
    for (auto& r : records_) {
      r->release.Close();
      if (r->conn) r->conn->Close();
    }
    io_.Drain();
  }

  std::shared_ptr<UdpWorker> Start(Mode mode,
                                   const net::Address& listen = net::Address::LocalHostIP()) {
    port_ = testutil::FreePort();
    server_ = std::make_shared<testing::ScriptServer>(
        [this, mode](Context ctx, std::shared_ptr<buf::Conn> c) -> asio::awaitable<Error> {
          auto rec = std::make_shared<SessionRecord>();
          rec->conn = std::dynamic_pointer_cast<MyUdpConn>(c);
          rec->tag = session::InboundTagFromContext(ctx);
          rec->source = session::SourceFromContext(ctx).NetAddr();
          rec->gateway = session::GatewayFromContext(ctx).NetAddr();
          {
            std::lock_guard lock(mu_);
            records_.push_back(rec);
          }
          if (mode == Mode::kEndAfterOne) {
            auto mb = co_await rec->conn->ReadMultiBuffer();
            if (mb) rec->datagrams.fetch_add(int(mb->Size()));
            Error end;
            {
              std::lock_guard lock(mu_);
              end = end_error_;
            }
            rec->returned = true;
            co_return end;
          }
          if (mode != Mode::kNeverRead) {
            while (true) {
              auto mb = co_await rec->conn->ReadMultiBuffer();
              if (!mb) break;
              if (mode == Mode::kEchoBuffers) {
                // Each datagram back as itself, an empty buffer, then a marked copy.
                buf::MultiBuffer out;
                for (auto& b : *mb) {
                  rec->datagrams.fetch_add(1);
                  std::string copy = "+" + testutil::Text(b);
                  out.PushBack(std::move(b));
                  out.PushBack(buf::Buffer::New());
                  out.PushBack(testutil::BufferOf(copy));
                }
                mb->Release();
                if (Error err = co_await rec->conn->WriteMultiBuffer(std::move(out))) break;
                continue;
              }
              for (auto& b : *mb) {
                rec->datagrams.fetch_add(1);
                if (mode == Mode::kEcho) co_await c->Write(b.Bytes());
              }
              mb->Release();
            }
            rec->read_ended = true;
          }
          co_await rec->release.Wait();
          rec->returned = true;
          co_return Error();
        },
        std::vector<net::Network>{net::Network::UDP});
    worker_ =
        std::make_shared<UdpWorker>(listen, port_, server_, "udp-in",
                                    std::make_shared<transport::SocketSetting>(), io_.Executor());
    EXPECT_FALSE(worker_->Start());
    return worker_;
  }

  asio::ip::udp::socket Client() {
    asio::ip::udp::socket s(cio_);
    s.open(asio::ip::udp::v4());
    s.bind({asio::ip::make_address("127.0.0.1"), 0});
    return s;
  }
  void Send(asio::ip::udp::socket& s, const std::string& data) {
    s.send_to(asio::buffer(data), {asio::ip::make_address("127.0.0.1"), port_});
  }
  net::Destination Key(asio::ip::udp::socket& s) {
    return net::UDPDestination(net::Address::LocalHostIP(), s.local_endpoint().port());
  }
  std::shared_ptr<SessionRecord> Record(size_t i) {
    std::lock_guard lock(mu_);
    return i < records_.size() ? records_[i] : nullptr;
  }
  size_t Records() {
    std::lock_guard lock(mu_);
    return records_.size();
  }
  // Waits until the worker has taken every datagram out of its socket.
  void WaitTaken() {
    ASSERT_TRUE(testutil::Eventually([&] { return KernelQueue(port_) == 0; }));
    io_.Drain();
  }

  clock::ManualTime time_;
  testutil::IoThread io_{1};
  asio::io_context cio_;
  uint16_t port_ = 0;
  std::shared_ptr<testing::ScriptServer> server_;
  std::shared_ptr<UdpWorker> worker_;
  Error end_error_;  // what a kEndAfterOne handler returns; guarded by mu_
  std::mutex mu_;
  std::vector<std::shared_ptr<SessionRecord>> records_;
};

TEST_F(UdpWorkerTest, SplitsByClientAddress) {
  Start(Mode::kEcho);
  auto a = Client();
  auto b = Client();
  Send(a, "a1");
  Send(b, "b1");
  Send(a, "a2");
  char buf[16];
  for (auto [s, want] : {std::pair{&a, "a1"}, {&b, "b1"}, {&a, "a2"}}) {
    size_t n = s->receive(asio::buffer(buf));
    EXPECT_EQ(std::string(buf, n), want);
  }
  ASSERT_EQ(Records(), 2u);
  EXPECT_EQ(worker_->SessionCount(), 2u);
  for (auto* s : {&a, &b}) {
    auto conn = worker_->Session(Key(*s));
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->RemoteAddr(), Key(*s));
    EXPECT_EQ(conn->LocalAddr().NetAddr(), "127.0.0.1:" + std::to_string(port_));
  }
  auto r = Record(0);
  EXPECT_EQ(r->tag, "udp-in");
  EXPECT_EQ(r->gateway, "127.0.0.1:" + std::to_string(port_));
  EXPECT_TRUE(r->source == Key(a).NetAddr() || r->source == Key(b).NetAddr());
  // Byte reads are refused: the datagrams come by buffer.
  std::array<std::byte, 4> bytes;
  auto read = io_.Run(r->conn->Read(bytes));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().Message(), "not implemented");
}

TEST_F(UdpWorkerTest, LongDatagramsReachTheHandlerWhole) {
  // Up to what a UDP length allows (on IPv4 65507 bytes of payload), nothing is cut: a cut
  // datagram is another datagram, which the far end would take for the real one.
  Start(Mode::kEcho);
  auto a = Client();
  for (size_t size : {size_t(8132), size_t(8133), size_t(9000), size_t(60000), size_t(65507)}) {
    SCOPED_TRACE(size);
    std::string sent(size, 'q');
    sent.front() = 'a';
    sent.back() = 'z';
    Send(a, sent);
    std::vector<char> back(70000);
    const size_t n = a.receive(asio::buffer(back));
    EXPECT_EQ(n, size);
    EXPECT_EQ(std::string(back.data(), n), sent);
  }
}

bool Ipv6Loopback() {
  asio::io_context io;
  asio::ip::udp::socket s(io);
  boost::system::error_code ec;
  s.open(asio::ip::udp::v6(), ec);
  if (!ec) s.bind({asio::ip::make_address("::1"), 0}, ec);
  return !ec;
}

// The next datagram on a connected socket, or nothing within two seconds: the kernel drops every
// datagram from another address than the one the socket is connected to.
std::optional<std::string> ReceiveConnected(asio::ip::udp::socket& s) {
  pollfd p{s.native_handle(), POLLIN, 0};
  if (::poll(&p, 1, 2000) != 1) return std::nullopt;
  std::vector<char> buf(70000);
  boost::system::error_code ec;
  const size_t n = s.receive(asio::buffer(buf), 0, ec);
  if (ec) return std::nullopt;
  return std::string(buf.data(), n);
}

// On a wildcard address each client is answered from the address it wrote to: a client connected
// to 127.0.0.2 (the loopback takes all of 127/8, whose route's own source is 127.0.0.1) drops a
// datagram from any other address. Both ways of writing to a session carry the source.
TEST_F(UdpWorkerTest, WildcardAddressAnswersFromTheAddressWrittenTo) {
  struct Case {
    std::string listen, dial;
  };
  std::vector<Case> cases = {{"0.0.0.0", "127.0.0.2"}, {"0.0.0.0", "127.0.0.1"}};
  if (Ipv6Loopback()) {
    cases.push_back({"::", "::1"});
    cases.push_back({"::", "127.0.0.2"});  // a dual-stack socket, the IPv4 client in mapped form
  }
  for (const Case& c : cases) {
    for (Mode mode : {Mode::kEcho, Mode::kEchoBuffers}) {
      SCOPED_TRACE(c.listen + " <- " + c.dial + (mode == Mode::kEcho ? " Write" : " buffers"));
      auto listen = net::ParseAddress(c.listen);
      Start(mode, listen);
      asio::ip::udp::socket client(cio_);
      client.connect({asio::ip::make_address(c.dial), port_});
      for (const std::string& sent : {std::string("one"), std::string(9000, 'b')}) {
        client.send(asio::buffer(sent));
        const int replies = mode == Mode::kEcho ? 1 : 2;
        for (int i = 0; i < replies; ++i) {
          auto got = ReceiveConnected(client);
          ASSERT_TRUE(got) << "no answer from " << c.dial;
          EXPECT_EQ(*got, i == 0 ? sent : "+" + sent);
        }
      }
      TearDown();
      worker_.reset();
      records_.clear();
    }
  }
}

// Buffers written to a session leave whole, one datagram each and in order, to its client; an
// empty buffer sends nothing.
TEST_F(UdpWorkerTest, BuffersWrittenToASessionLeaveAsDatagrams) {
  Start(Mode::kEchoBuffers);
  auto a = Client();
  const std::string big(9000, 'b');
  std::vector<std::string> got;
  for (const std::string& sent : {std::string("one"), big, std::string("two")}) {
    Send(a, sent);
    for (int i = 0; i < 2; ++i) {
      std::vector<char> back(70000);
      const size_t n = a.receive(asio::buffer(back));
      got.emplace_back(back.data(), n);
    }
  }
  EXPECT_EQ(got, (std::vector<std::string>{"one", "+one", big, "+" + big, "two", "+two"}));
}

// A session is active from its creation: the cleaner run that follows cannot take it before its
// handler has read anything.
TEST_F(UdpWorkerTest, NewSessionSurvivesTheNextCleanerRun) {
  Start(Mode::kNeverRead);
  testutil::Advance(io_, 200s);  // the cleaner has run a dozen times
  auto a = Client();
  Send(a, "x");
  ASSERT_TRUE(testutil::Eventually([&] { return Records() == 1; }));
  testutil::Advance(io_, 16s);
  EXPECT_EQ(worker_->SessionCount(), 1u);
  EXPECT_FALSE(Record(0)->conn->IsClosed());
}

// A client quiet for more than 120 s loses its session at the next cleaner run; its next datagram
// opens a new one.
TEST_F(UdpWorkerTest, IdleSessionIsReaped) {
  Start(Mode::kReadThenHold);
  auto a = Client();
  Send(a, "x");
  ASSERT_TRUE(testutil::Eventually([&] { return Records() == 1 && Record(0)->datagrams == 1; }));
  testutil::Advance(io_, 112s);  // cleaner at 112 s: 112 s quiet, kept
  EXPECT_EQ(worker_->SessionCount(), 1u);
  testutil::Advance(io_, 16s);  // cleaner at 128 s: taken
  EXPECT_EQ(worker_->SessionCount(), 0u);
  auto first = Record(0);
  EXPECT_TRUE(first->conn->IsClosed());
  ASSERT_TRUE(testutil::Eventually([&] { return first->read_ended.load(); }));

  Send(a, "y");
  ASSERT_TRUE(testutil::Eventually([&] { return Records() == 2 && Record(1)->datagrams == 1; }));
  EXPECT_NE(Record(1)->conn, first->conn);
  EXPECT_EQ(worker_->Session(Key(a)), Record(1)->conn);
}

// An old session that ends after a newer one took its client's key leaves the newer one alone.
TEST_F(UdpWorkerTest, EndingOldSessionKeepsTheNewerOne) {
  Start(Mode::kReadThenHold);
  auto a = Client();
  Send(a, "x");
  ASSERT_TRUE(testutil::Eventually([&] { return Records() == 1 && Record(0)->datagrams == 1; }));
  testutil::Advance(io_, 144s);
  auto old = Record(0);
  ASSERT_TRUE(testutil::Eventually([&] { return old->read_ended.load(); }));

  Send(a, "y");
  ASSERT_TRUE(testutil::Eventually([&] { return Records() == 2 && Record(1)->datagrams == 1; }));
  auto newer = Record(1);
  old->release.Close();
  ASSERT_TRUE(testutil::Eventually([&] { return old->returned.load(); }));
  io_.Drain();
  EXPECT_EQ(worker_->Session(Key(a)), newer->conn);
  EXPECT_FALSE(newer->conn->IsClosed());
  // The newer session still gets the client's datagrams.
  Send(a, "z");
  ASSERT_TRUE(testutil::Eventually([&] { return newer->datagrams == 2; }));
  EXPECT_EQ(Records(), 2u);
}

// A session that does not read keeps at most its limit (plus one datagram) queued.
TEST_F(UdpWorkerTest, FullSessionDropsDatagrams) {
  Start(Mode::kNeverRead);
  auto a = Client();
  for (int i = 0; i < 5; ++i) Send(a, std::string(8000, char('0' + i)));
  WaitTaken();
  ASSERT_EQ(Records(), 1u);
  auto conn = Record(0)->conn;
  auto mb = io_.Run(conn->ReadMultiBuffer());
  ASSERT_TRUE(mb.has_value());
  ASSERT_EQ(mb->Size(), 3u);  // 0, 8000 and 16000 bytes queued took one each; 24000 is over
  for (size_t i = 0; i < mb->Size(); ++i) {
    EXPECT_EQ(char((*mb)[i].Bytes()[0]), char('0' + i));
  }
  mb->Release();
  Send(a, "after");
  WaitTaken();
  auto next = io_.Run(conn->ReadMultiBuffer());
  ASSERT_TRUE(next.has_value());
  ASSERT_EQ(next->Size(), 1u);
  EXPECT_EQ(next->Len(), 5);
  next->Release();
}

// Closing the worker closes its socket at once, quietly; open sessions are left to end on their
// own.
TEST_F(UdpWorkerTest, CloseLeavesSessionsAndLogsNoError) {
  std::mutex lines_mu;
  std::vector<std::string> errors_logged;
  auto saved = log::GetSinks();
  log::SetSinks({log::NewCallbackSink([&](log::Level level, std::string_view line) {
    if (level >= log::Level::kError) {
      std::lock_guard lock(lines_mu);
      errors_logged.emplace_back(line);
    }
  })});
  Start(Mode::kReadThenHold);
  auto a = Client();
  Send(a, "x");
  ASSERT_TRUE(testutil::Eventually([&] { return Records() == 1 && Record(0)->datagrams == 1; }));
  EXPECT_FALSE(worker_->Close());
  io_.Drain();
  EXPECT_EQ(server_->closes.load(), 1);
  EXPECT_FALSE(Record(0)->conn->IsClosed());
  EXPECT_EQ(worker_->SessionCount(), 1u);
  // The port is free again once the read task has let go of the socket.
  EXPECT_TRUE(testutil::Eventually([&] {
    asio::ip::udp::socket again(cio_);
    again.open(asio::ip::udp::v4());
    boost::system::error_code ec;
    again.bind({asio::ip::make_address("127.0.0.1"), port_}, ec);
    return !ec;
  }));
  log::SetSinks(saved);
  std::lock_guard lock(lines_mu);
  EXPECT_TRUE(errors_logged.empty()) << errors_logged.front();
}

// However an association's handler ends (its idle time-out, its flow failing, its peer going
// away), the end is its normal course: no ERROR line, and its client's next datagram opens a new
// session.
TEST_F(UdpWorkerTest, SessionEndIsNoError) {
  const std::vector<Error> ends = {
      Error(), hooks::ErrIdle(),
      errors::Wrap("failed to dispatch reader writer, {}", errors::New("connection refused")),
      errors::Eof()};
  std::mutex lines_mu;
  std::vector<std::string> errors_logged;
  auto saved = log::GetSinks();
  log::SetSinks({log::NewCallbackSink([&](log::Level level, std::string_view line) {
    if (level >= log::Level::kError) {
      std::lock_guard lock(lines_mu);
      errors_logged.emplace_back(line);
    }
  })});
  Start(Mode::kEndAfterOne);
  auto a = Client();
  for (size_t i = 0; i < ends.size(); ++i) {
    SCOPED_TRACE(i);
    {
      std::lock_guard lock(mu_);
      end_error_ = ends[i];
    }
    Send(a, "x");
    ASSERT_TRUE(testutil::Eventually([&] { return Records() == i + 1; }));
    auto r = Record(i);
    ASSERT_TRUE(testutil::Eventually([&] { return r->returned.load(); }));
    ASSERT_TRUE(testutil::Eventually([&] { return worker_->SessionCount() == 0; }));
    EXPECT_EQ(r->datagrams.load(), 1);
  }
  log::SetSinks(saved);
  std::lock_guard lock(lines_mu);
  EXPECT_TRUE(errors_logged.empty()) << errors_logged.front();
}

// On a running core every worker loop reads the port through a socket of its own; the kernel
// spreads the clients over them, and each client's session runs on the loop that reads its
// datagrams, from where its answers leave by the same port.
TEST(UdpWorkerOnCore, EveryWorkerLoopReadsThePort) {
  task::CoreContext core(3);
  core.Start();
  std::mutex mu;
  std::set<asio::execution_context*> loops;
  std::atomic<int> on_loop{0};
  auto server = std::make_shared<testing::ScriptServer>(
      [&](Context, std::shared_ptr<buf::Conn> c) -> asio::awaitable<Error> {
        auto ex = co_await asio::this_coro::executor;
        if (task::IsSessionLoop(ex)) ++on_loop;
        {
          std::lock_guard lock(mu);
          loops.insert(&asio::query(ex, asio::execution::context));
        }
        auto conn = std::dynamic_pointer_cast<MyUdpConn>(c);
        while (true) {
          auto mb = co_await conn->ReadMultiBuffer();
          if (!mb) break;
          for (auto& b : *mb) co_await c->Write(b.Bytes());
          mb->Release();
        }
        co_return Error();
      },
      std::vector<net::Network>{net::Network::UDP});
  const uint16_t port = testutil::FreePort();
  auto w =
      std::make_shared<UdpWorker>(net::Address::LocalHostIP(), port, server, "udp-in",
                                  std::make_shared<transport::SocketSetting>(), core.Control());
  ASSERT_FALSE(w->Start());
  asio::io_context cio;
  constexpr int kClients = 24;
  std::vector<asio::ip::udp::socket> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back(cio, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    clients.back().send_to(asio::buffer("q" + std::to_string(i)),
                           {asio::ip::make_address("127.0.0.1"), port});
  }
  for (int i = 0; i < kClients; ++i) {
    char b[16];
    asio::ip::udp::endpoint from;
    const size_t n = clients[i].receive_from(asio::buffer(b), from);
    EXPECT_EQ(std::string(b, n), "q" + std::to_string(i));
    EXPECT_EQ(from.port(), port);
  }
  EXPECT_EQ(w->SessionCount(), size_t(kClients));
  EXPECT_EQ(on_loop.load(), kClients);
  {
    // Three sockets: 24 clients all hashed to one of them is a chance of 3^-23.
    std::lock_guard lock(mu);
    EXPECT_GE(loops.size(), 2u);
  }
  EXPECT_FALSE(w->Close());
  for (int i = 0; i < kClients; ++i) {
    auto conn = w->Session(
        net::UDPDestination(net::Address::LocalHostIP(), clients[i].local_endpoint().port()));
    if (conn) conn->Close();
  }
  core.Stop();
}

TEST_F(UdpWorkerTest, PortInUseFailsStart) {
  asio::ip::udp::socket taken(cio_, {asio::ip::make_address("127.0.0.1"), 0});
  auto w =
      std::make_shared<UdpWorker>(net::Address::LocalHostIP(), taken.local_endpoint().port(),
                                  std::make_shared<testing::ScriptServer>(testing::Echo), "u",
                                  std::make_shared<transport::SocketSetting>(), io_.Executor());
  Error err = w->Start();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("failed to listen udp: ", 0), 0u) << err.Message();
  EXPECT_EQ(w->Port().Value(), taken.local_endpoint().port());
}

// The port's read task queues each datagram on the session's own loop. A lone datagram is in the
// handler's waiting read before Queue returns, with no round of the loop between the socket and the
// handler; datagrams that came together are read together once they are all queued.
TEST(MyUdpConnQueue, ALoneDatagramIsReadWhenQueueReturnsABurstInOneRead) {
  struct Case {
    std::string name;
    bool alone;
    std::vector<size_t> seen_after_queue;  // datagrams the handler had after each Queue
    size_t reads;
  };
  const std::vector<Case> cases = {
      {"one at a time", true, {1, 2, 3}, 3},
      {"a burst", false, {0, 0, 0}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto conn =
        std::make_shared<MyUdpConn>(nullptr, net::UDPDestination(net::Address::LocalHostIP(), 5300),
                                    net::UDPDestination(net::Address::LocalHostIP(), 53));
    std::vector<std::string> got;
    size_t reads = 0;
    auto handler = [conn, &got, &reads]() -> asio::awaitable<void> {
      for (;;) {
        auto mb = co_await conn->ReadMultiBuffer();
        if (!mb) co_return;
        ++reads;
        for (const auto& b : *mb) {
          got.emplace_back(reinterpret_cast<const char*>(b.Bytes().data()), b.Len());
        }
        mb->Release();
      }
    };
    asio::co_spawn(io, handler(), asio::detached);
    io.poll();
    std::vector<size_t> seen_after_queue;
    auto read_task = [conn, &got, &seen_after_queue, alone = c.alone]() -> asio::awaitable<void> {
      for (const char* d : {"first", "second", "third"}) {
        buf::Buffer b = buf::Buffer::New();
        b.Write(std::as_bytes(std::span(std::string_view(d))));
        co_await conn->Queue(std::move(b), alone);
        seen_after_queue.push_back(got.size());
      }
    };
    asio::co_spawn(io, read_task(), asio::detached);
    io.poll();
    EXPECT_EQ(seen_after_queue, c.seen_after_queue);
    EXPECT_EQ(got, (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_EQ(reads, c.reads);
    conn->Close();
    io.poll();
  }
}

}  // namespace
}  // namespace quarl::inbound
