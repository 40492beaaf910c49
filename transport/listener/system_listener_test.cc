#include "transport/listener/system_listener.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <optional>
#include <vector>

#include "common/buf/socket_conn.h"
#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/errors/errors.h"
#include "common/log/log.h"
#include "common/net/endpoint.h"
#include "common/testutil/testutil.h"
#include "kivo/transport/protocols/grpc/grpc.pb.h"
#include "kivo/transport/protocols/websocket/websocket.pb.h"
#include "kivo/transport/security/reality/reality.pb.h"
#include "kivo/transport/security/tls/tls.pb.h"
#include "transport/listener/exclusive_wake.h"
#include "transport/listener/file_locker.h"
#include "transport/listener/listen.h"
#include "transport/listener/proxy_protocol.h"
#include "transport/listener/test_util.h"

namespace quarl::transport {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

net::Destination UnixDest(std::string name) {
  return net::Destination{net::Address::Domain(std::move(name)), 0, net::Network::UNIX};
}

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Connects a raw Unix stream socket to `sa` of `len` bytes; whether it connected.
bool ConnectRaw(const std::string& name, bool abstract) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, name.data(), name.size());
  if (abstract) sa.sun_path[0] = '\0';
  socklen_t len = offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 0 : 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) == 0;
  ::close(fd);
  return ok;
}

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/inbound-listen-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  Result<std::shared_ptr<i::NetListener>> Listen(net::Destination d,
                                                 std::shared_ptr<SocketSetting> s = nullptr) {
    return io_.Run(DefaultListen(Context(), std::move(d), std::move(s)));
  }

  // Accepts one connection and echoes what it reads until the stream ends.
  std::future<std::string> EchoOnce(std::shared_ptr<i::NetListener> l, size_t n) {
    return testutil::Start(
        io_.NewStrand(),
        [](std::shared_ptr<i::NetListener> l, size_t n) -> asio::awaitable<std::string> {
          auto c = co_await l->Accept();
          if (!c) co_return "<" + c.error().Message() + ">";
          std::string got = co_await testing::ReadN(**c, n);
          co_await (*c)->Write(std::as_bytes(std::span(got.data(), got.size())));
          (*c)->Close();
          co_return got;
        }(std::move(l), n));
  }

  // The sanitizer build checks the dynamic type behind virtual calls and member accesses. A pair
  // of types it has not met yet is checked by reading the object's type data through a pipe; with
  // no descriptor free that read fails and is reported as a corrupt object. Pairs it has checked
  // once are remembered and never read again, so going through every step of the shortage tests
  // here, while descriptors are free, lets them run under the sanitizers too.
  void WarmTypeChecks() {
    auto l = Listen(testing::Loopback());
    ASSERT_TRUE(l.has_value()) << l.error().Message();
    auto echoed = EchoOnce(*l, 2);
    asio::io_context cio;
    auto client = testing::Connect(cio, (*l)->Addr().port.Value());
    testing::Send(client, "hi");
    ASSERT_EQ(echoed.get(), "hi");
    auto waiting = EchoOnce(*l, 2);
    EXPECT_FALSE((*l)->Close());
    ASSERT_EQ(waiting.get(), "<" + buf::ErrNetClosing().Message() + ">");
    // What only a shortage reaches: the failed accept's text, its warning, and the back-off wait,
    // both run out and ended by a close.
    clock::ManualTime time;
    log::Capture logs(log::Level::kWarn);
    const boost::system::error_code shortage(EMFILE, boost::system::system_category());
    log::Warn("warming up", log::F("address", std::string("a")),
              log::Err(errors::New(fmt::format("accept: {}", shortage.message()))),
              log::F("delay", fmt::format("{}ms", 1)));
    ASSERT_EQ(logs.Lines().size(), 1u);
    // Each wait is taken up before time moves or the context ends, so that it is queued rather
    // than answered at once.
    auto [ctx, cancel] = context::WithCancel(Context());
    auto ran_out = testutil::Start(io_.NewStrand(), context::Sleep(ctx, std::chrono::seconds(1)));
    testutil::Advance(io_, std::chrono::seconds(1));
    EXPECT_FALSE(ran_out.get());
    auto ended = testutil::Start(io_.NewStrand(), context::Sleep(ctx, std::chrono::seconds(1)));
    io_.Drain();
    cancel();
    EXPECT_TRUE(ended.get());
  }

  testutil::IoThread io_;
  fs::path dir_;
};

TEST_F(ListenerTest, TcpAcceptsAndHandsOverConnections) {
  auto l = Listen(testing::Loopback());
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  EXPECT_NE((*l)->Addr().port.Value(), 0);
  for (int round = 0; round < 3; ++round) {
    auto echoed = EchoOnce(*l, 4);
    asio::io_context cio;
    auto c = testing::Connect(cio, (*l)->Addr().port.Value());
    testing::Send(c, "ab" + std::to_string(round) + "!");
    EXPECT_EQ(echoed.get(), "ab" + std::to_string(round) + "!");
    char back[4];
    asio::read(c, asio::buffer(back));
    EXPECT_EQ(std::string(back, 4), "ab" + std::to_string(round) + "!");
  }
  EXPECT_FALSE((*l)->Close());
}

// A connection accepted onto another loop is served there alone: its reads complete while the
// listener's loop is held up, for TCP and for Unix sockets.
TEST_F(ListenerTest, AcceptOntoPutsTheConnectionOnTheGivenLoop) {
  for (bool unix_socket : {false, true}) {
    SCOPED_TRACE(unix_socket ? "unix" : "tcp");
    auto l = unix_socket ? Listen(UnixDest("@kivo-onto-" + std::to_string(::getpid())))
                         : Listen(testing::Loopback());
    ASSERT_TRUE(l.has_value()) << l.error().Message();
    EXPECT_TRUE((*l)->AcceptsOnto());
    testutil::IoThread other;
    auto accepted = testutil::Start(io_.NewStrand(), (*l)->AcceptOnto(other.Executor()));
    asio::io_context cio;
    asio::ip::tcp::socket tcp_client(cio);
    asio::local::stream_protocol::socket unix_client(cio);
    if (unix_socket) {
      std::string name = std::string(1, '\0') + "kivo-onto-" + std::to_string(::getpid());
      unix_client.connect(asio::local::stream_protocol::endpoint(name));
    } else {
      tcp_client = testing::Connect(cio, (*l)->Addr().port.Value());
    }
    auto conn = accepted.get();
    ASSERT_TRUE(conn.has_value()) << conn.error().Message();

    // The listener's loop is busy until released; only the other loop runs.
    std::promise<void> release;
    auto held = release.get_future().share();
    asio::post(io_.Executor(), [held] { held.wait(); });
    auto read = testutil::Start(other.Executor(), testing::ReadN(**conn, 4));
    other.Drain();  // the read now waits for readiness
    if (unix_socket) {
      asio::write(unix_client, asio::buffer(std::string_view("ping")));
    } else {
      testing::Send(tcp_client, "ping");
    }
    const bool served = read.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    release.set_value();
    ASSERT_TRUE(served) << "the read waited on the listener's loop";
    EXPECT_EQ(read.get(), "ping");
    (*conn)->Close();
    other.Drain();
    EXPECT_FALSE((*l)->Close());
  }
}

// The executor a connection's socket runs its I/O on.
const asio::execution_context* LoopOf(buf::Conn& c) {
  if (auto* tcp = dynamic_cast<buf::TcpConn*>(&c)) {
    return &asio::query(tcp->socket().get_executor(), asio::execution::context);
  }
  if (auto* unix_conn = dynamic_cast<buf::UnixConn*>(&c)) {
    return &asio::query(unix_conn->socket().get_executor(), asio::execution::context);
  }
  return nullptr;
}

// Spread over loops, one listening socket is watched by each loop's own acceptor: the port is
// still taken once (a second listener fails, even one that would share it), every pending accept
// waits for the one connection and exactly one takes it, onto its own loop; the listener itself
// accepts no more, and its close ends every acceptor's wait and frees the port.
TEST_F(ListenerTest, AcceptorsOnSpreadOneSocketOverLoops) {
  for (bool unix_socket : {false, true}) {
    SCOPED_TRACE(unix_socket ? "unix" : "tcp");
    const std::string name = "kivo-spread-" + std::to_string(::getpid());
    auto l = unix_socket ? Listen(UnixDest("@" + name)) : Listen(testing::Loopback());
    ASSERT_TRUE(l.has_value()) << l.error().Message();
    const uint16_t port = (*l)->Addr().port.Value();
    std::vector<std::unique_ptr<testutil::IoThread>> loops;
    std::vector<asio::any_io_executor> executors;
    for (int i = 0; i < 3; ++i) {
      loops.push_back(std::make_unique<testutil::IoThread>());
      executors.push_back(loops.back()->Executor());
    }
    auto parts = (*l)->AcceptorsOn(executors);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_TRUE((*l)->AcceptorsOn(executors).empty()) << "spread twice";
    for (auto& p : parts) EXPECT_EQ(p->Addr(), (*l)->Addr());

    if (!unix_socket) {
      auto second = Listen(testing::Loopback(port));
      ASSERT_FALSE(second.has_value());
      EXPECT_NE(second.error().Message().find("bind"), std::string::npos);
      // Not even a socket that asks to share the port gets it: the listening one never offers it.
      EXPECT_FALSE(testing::CanBindSharingPort(port));
    } else {
      EXPECT_FALSE(Listen(UnixDest("@" + name)).has_value());
    }

    std::vector<std::future<Result<std::shared_ptr<buf::Conn>>>> accepts;
    for (size_t i = 0; i < parts.size(); ++i) {
      accepts.push_back(testutil::Start(executors[i], parts[i]->Accept()));
    }
    for (auto& loop : loops) loop->Drain();  // every accept now waits for readiness
    asio::io_context cio;
    asio::ip::tcp::socket tcp_client(cio);
    asio::local::stream_protocol::socket unix_client(cio);
    if (unix_socket) {
      unix_client.connect(asio::local::stream_protocol::endpoint(std::string(1, '\0') + name));
    } else {
      tcp_client = testing::Connect(cio, port);
    }
    size_t winner = accepts.size();
    ASSERT_TRUE(testutil::Eventually([&] {
      for (size_t i = 0; i < accepts.size(); ++i) {
        if (testutil::Ready(accepts[i])) winner = i;
      }
      return winner != accepts.size();
    }));
    auto conn = accepts[winner].get();
    ASSERT_TRUE(conn.has_value()) << conn.error().Message();
    EXPECT_EQ(LoopOf(**conn), &loops[winner]->Context());
    for (auto& loop : loops) loop->Drain();
    for (size_t i = 0; i < accepts.size(); ++i) {
      if (i != winner) {
        EXPECT_FALSE(testutil::Ready(accepts[i])) << "a second accept for one client";
      }
    }
    auto read = testutil::Start(executors[winner], testing::ReadN(**conn, 4));
    if (unix_socket) {
      asio::write(unix_client, asio::buffer(std::string_view("ping")));
    } else {
      testing::Send(tcp_client, "ping");
    }
    EXPECT_EQ(read.get(), "ping");
    (*conn)->Close();

    auto direct = testutil::Start(io_.NewStrand(), (*l)->Accept());
    auto refused = direct.get();
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().Message().find("acceptors"), std::string::npos)
        << refused.error().Message();

    EXPECT_FALSE((*l)->Close());
    for (size_t i = 0; i < accepts.size(); ++i) {
      if (i == winner) continue;
      auto ended = accepts[i].get();
      ASSERT_FALSE(ended.has_value());
      EXPECT_TRUE(errors::Is(ended.error(), buf::ErrNetClosing())) << ended.error().Message();
    }
    EXPECT_TRUE((*l)->AcceptorsOn(executors).empty()) << "spread once closed";
    // The closes run on the loops; then the port is free again.
    for (auto& loop : loops) loop->Drain();
    auto again = unix_socket ? Listen(UnixDest("@" + name)) : Listen(testing::Loopback(port));
    ASSERT_TRUE(again.has_value()) << again.error().Message();
    EXPECT_FALSE((*again)->Close());
  }
}

// One acceptor closed ends its own accepts only; the others still take connections.
TEST_F(ListenerTest, ClosingOneAcceptorLeavesTheOthers) {
  auto l = Listen(testing::Loopback());
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  testutil::IoThread a, b;
  auto parts = (*l)->AcceptorsOn({a.Executor(), b.Executor()});
  ASSERT_EQ(parts.size(), 2u);
  auto first = testutil::Start(a.Executor(), parts[0]->Accept());
  a.Drain();
  EXPECT_FALSE(parts[0]->Close());
  auto ended = first.get();
  ASSERT_FALSE(ended.has_value());
  EXPECT_TRUE(errors::Is(ended.error(), buf::ErrNetClosing())) << ended.error().Message();
  EXPECT_TRUE(errors::Is(parts[0]->Close(), buf::ErrNetClosing()));

  auto second = testutil::Start(b.Executor(), parts[1]->Accept());
  asio::io_context cio;
  auto c = testing::Connect(cio, (*l)->Addr().port.Value());
  auto conn = second.get();
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  EXPECT_EQ(LoopOf(**conn), &b.Context());
  (*conn)->Close();
  EXPECT_FALSE((*l)->Close());
  EXPECT_TRUE(errors::Is(parts[1]->Close(), buf::ErrNetClosing()));
}

// The event masks of this process's epoll entries that watch a listening socket `is_it` accepts,
// read from the kernel's own account of every epoll descriptor (/proc/self/fdinfo).
std::vector<uint32_t> EpollEntriesOf(const std::function<bool(int fd)>& is_it) {
  std::vector<uint32_t> masks;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec).string() != "anon_inode:[eventpoll]") continue;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    std::string line;
    while (std::getline(info, line)) {
      int fd = -1;
      unsigned events = 0;
      if (std::sscanf(line.c_str(), "tfd: %d events: %x", &fd, &events) != 2) continue;
      int listening = 0;
      socklen_t len = sizeof listening;
      if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) {
        continue;
      }
      if (is_it(fd)) masks.push_back(events);
    }
  }
  return masks;
}

// The thread that runs `loop`.
pid_t ThreadOf(testutil::IoThread& loop) {
  std::promise<pid_t> tid;
  asio::post(loop.Executor(), [&] { tid.set_value(static_cast<pid_t>(::syscall(SYS_gettid))); });
  return tid.get_future().get();
}

// What the kernel says thread `tid` of this process waits in ("do_epoll_wait" for a loop asleep in
// its poll); empty when it does not say (a kernel that hides it).
std::string WaitChannel(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/wchan");
  std::string w;
  std::getline(in, w);
  return w == "0" ? std::string() : w;
}

// Spread acceptors are woken alone: each loop's entry for the listening socket is exclusive, so a
// connection wakes one waiting loop rather than all of them. A loop that accepts while it still
// serves an earlier connection waits at the back of the queue, so that connections held open one
// after another go round the loops instead of piling onto the first; a loop whose connections have
// all ended keeps its place and takes the next one as well. Closing the listener still ends every
// loop's wait (above).
TEST_F(ListenerTest, SpreadAcceptorsAreWokenAloneAndInTurn) {
  for (bool unix_socket : {false, true}) {
    SCOPED_TRACE(unix_socket ? "unix" : "tcp");
    const std::string name = "kivo-in-turn-" + std::to_string(::getpid());
    auto l = unix_socket ? Listen(UnixDest("@" + name)) : Listen(testing::Loopback());
    ASSERT_TRUE(l.has_value()) << l.error().Message();
    const uint16_t port = (*l)->Addr().port.Value();
    auto ours = [&](int fd) {
      sockaddr_storage sa{};
      socklen_t len = sizeof sa;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return false;
      if (unix_socket) {
        const auto* un = reinterpret_cast<const sockaddr_un*>(&sa);
        return sa.ss_family == AF_UNIX &&
               len == offsetof(sockaddr_un, sun_path) + 1 + name.size() &&
               un->sun_path[0] == '\0' && std::string_view(un->sun_path + 1, name.size()) == name;
      }
      return sa.ss_family == AF_INET &&
             ntohs(reinterpret_cast<const sockaddr_in*>(&sa)->sin_port) == port;
    };
    constexpr size_t kLoops = 3;
    std::vector<std::unique_ptr<testutil::IoThread>> loops;
    std::vector<asio::any_io_executor> executors;
    std::vector<pid_t> threads;
    for (size_t i = 0; i < kLoops; ++i) {
      loops.push_back(std::make_unique<testutil::IoThread>());
      executors.push_back(loops.back()->Executor());
      threads.push_back(ThreadOf(*loops.back()));
    }
    ASSERT_EQ(EpollEntriesOf(ours).size(), 1u) << "the listener's own loop watches it";
    auto parts = (*l)->AcceptorsOn(executors);
    ASSERT_EQ(parts.size(), kLoops);
    const auto masks = EpollEntriesOf(ours);
    EXPECT_EQ(masks.size(), kLoops) << "one entry per loop, none left on the listener's loop";
    for (uint32_t m : masks) {
      EXPECT_NE(m & EPOLLEXCLUSIVE, 0u) << std::hex << m;
      EXPECT_NE(m & EPOLLIN, 0u) << std::hex << m;
    }

    std::vector<std::future<Result<std::shared_ptr<buf::Conn>>>> accepts;
    for (size_t i = 0; i < kLoops; ++i) {
      accepts.push_back(testutil::Start(executors[i], parts[i]->Accept()));
    }
    // A loop busy with something else is passed over by the kernel, which then wakes the next
    // one: where the kernel tells, each connection waits until every loop sleeps in its poll, so
    // that the queue's order alone picks the loop.
    // (A running thread waits in nothing: asked until the first loop sleeps, for a moment.)
    const bool told = testutil::Eventually([&] { return !WaitChannel(threads[0]).empty(); },
                                           std::chrono::milliseconds(2000));
    auto all_asleep = [&] {
      for (pid_t t : threads) {
        if (WaitChannel(t).find("epoll") == std::string::npos) return false;
      }
      return true;
    };
    asio::io_context cio;
    // One connection after the other, the winner's next accept started before the next
    // connection comes; returns the loop that took it, and the connection.
    auto next = [&](size_t& winner) -> std::shared_ptr<buf::Conn> {
      for (auto& loop : loops) loop->Drain();
      if (told) {
        EXPECT_TRUE(testutil::Eventually(all_asleep));
      }
      asio::ip::tcp::socket tcp_client(cio);
      asio::local::stream_protocol::socket unix_client(cio);
      if (unix_socket) {
        unix_client.connect(asio::local::stream_protocol::endpoint(std::string(1, '\0') + name));
      } else {
        tcp_client = testing::Connect(cio, port);
      }
      winner = kLoops;
      EXPECT_TRUE(testutil::Eventually([&] {
        for (size_t i = 0; i < kLoops; ++i) {
          if (testutil::Ready(accepts[i])) winner = i;
        }
        return winner != kLoops;
      }));
      if (winner == kLoops) return nullptr;
      auto conn = accepts[winner].get();
      EXPECT_TRUE(conn.has_value()) << conn.error().Message();
      accepts[winner] = testutil::Start(executors[winner], parts[winner]->Accept());
      if (!conn) return nullptr;
      EXPECT_EQ(LoopOf(**conn), &loops[winner]->Context());
      return *conn;
    };

    // Held open: every loop takes its share.
    std::vector<int> taken(kLoops, 0);
    std::vector<std::shared_ptr<buf::Conn>> held;
    for (size_t n = 0; n < 3 * kLoops; ++n) {
      size_t winner = kLoops;
      auto conn = next(winner);
      ASSERT_NE(conn, nullptr);
      ++taken[winner];
      held.push_back(std::move(conn));
    }
    for (size_t i = 0; i < kLoops; ++i) {
      EXPECT_GT(taken[i], 0) << "loop " << i << " took none of " << 3 * kLoops;
    }
    for (auto& c : held) c->Close();
    held.clear();

    // Each ended before the next comes: the loop that took the first takes them all.
    if (told) {
      size_t first = kLoops;
      for (size_t n = 0; n < 2 * kLoops; ++n) {
        size_t winner = kLoops;
        auto conn = next(winner);
        ASSERT_NE(conn, nullptr);
        if (n == 0) first = winner;
        EXPECT_EQ(winner, first) << "connection " << n << " of " << 2 * kLoops;
        conn->Close();
      }
    } else {
      std::cout << "note: the kernel hides where threads wait; the order of ended connections is "
                   "not checked\n";
    }
    EXPECT_EQ(EpollEntriesOf(ours).size(), kLoops) << "still one exclusive entry per loop";

    EXPECT_FALSE((*l)->Close());
    for (auto& a : accepts) {
      auto ended = a.get();
      ASSERT_FALSE(ended.has_value());
      EXPECT_TRUE(errors::Is(ended.error(), buf::ErrNetClosing())) << ended.error().Message();
    }
    for (auto& loop : loops) loop->Drain();
    EXPECT_TRUE(EpollEntriesOf(ours).empty());
  }
}

// The entry a loop's acceptor goes back to the queue with after each accept is found once: it names
// the epoll of the acceptor's own loop, which holds the acceptor's descriptor, and a closed
// acceptor has none, nor can it be queued again with the one it had.
TEST_F(ListenerTest, EntryOfNamesTheAcceptorsOwnEpoll) {
  testutil::IoThread loop;
  asio::ip::tcp::acceptor acceptor(loop.Executor(),
                                   asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto entry = transport::EntryOf(acceptor);
  ASSERT_TRUE(entry.has_value()) << entry.error().Message();
  ASSERT_GE(entry->epoll_fd, 0);
  EXPECT_NE(entry->data, nullptr);
  const int fd = acceptor.native_handle();
  auto watched = [&](int epoll_fd) {
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(epoll_fd));
    std::vector<std::pair<int, unsigned>> out;
    std::string line;
    while (std::getline(info, line)) {
      int tfd = -1;
      unsigned events = 0;
      if (std::sscanf(line.c_str(), "tfd: %d events: %x", &tfd, &events) == 2) {
        out.emplace_back(tfd, events);
      }
    }
    return out;
  };
  auto mask_of = [&](int epoll_fd) -> std::optional<unsigned> {
    for (auto [tfd, events] : watched(epoll_fd)) {
      if (tfd == fd) return events;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(mask_of(entry->epoll_fd).has_value()) << "the loop's epoll watches the acceptor";
  // Queued again with the entry found before, twice: still one entry, exclusive.
  for (int round = 0; round < 2; ++round) {
    auto requeued = transport::WaitExclusively(acceptor, *entry);
    ASSERT_TRUE(requeued.has_value()) << requeued.error().Message();
    EXPECT_TRUE(*requeued);
    auto mask = mask_of(entry->epoll_fd);
    ASSERT_TRUE(mask.has_value());
    EXPECT_NE(*mask & EPOLLEXCLUSIVE, 0u) << std::hex << *mask;
  }
  // The loop still wakes for a connection through the entry so made.
  // Named: the coroutine reads its captures from the lambda, which must outlive it.
  auto accept_one = [&]() -> asio::awaitable<bool> {
    auto [ec, s] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  };
  auto accepted = testutil::Start(loop.Executor(), accept_one());
  asio::io_context cio;
  auto c = testing::Connect(cio, acceptor.local_endpoint().port());
  EXPECT_TRUE(accepted.get());

  std::promise<void> closed;
  asio::post(loop.Executor(), [&] {
    boost::system::error_code ec;
    acceptor.close(ec);
    closed.set_value();
  });
  closed.get_future().get();
  EXPECT_FALSE(transport::EntryOf(acceptor).has_value());
  EXPECT_FALSE(transport::WaitExclusively(acceptor, *entry).has_value());
}

TEST_F(ListenerTest, SecondListenerOnTheSamePortFails) {
  auto first = Listen(testing::Loopback());
  ASSERT_TRUE(first.has_value());
  const uint16_t port = (*first)->Addr().port.Value();
  for (auto s : {std::shared_ptr<SocketSetting>(), std::make_shared<SocketSetting>()}) {
    auto second = Listen(testing::Loopback(port), s);
    ASSERT_FALSE(second.has_value());
    EXPECT_NE(second.error().Message().find("bind"), std::string::npos) << second.error().Message();
  }
  auto echoed = EchoOnce(*first, 2);
  asio::io_context cio;
  auto c = testing::Connect(cio, port);
  testing::Send(c, "ok");
  EXPECT_EQ(echoed.get(), "ok");
  (*first)->Close();
}

struct KeepAliveCase {
  std::string name;
  int idle_setting;  // 0: no keep-alive of the setting's own
  int want_idle;
};

class KeepAliveTest : public ListenerTest, public ::testing::WithParamInterface<KeepAliveCase> {};

// Accepted connections get the platform keep-alive (on, 15 s) unless the setting manages its own.
TEST_P(KeepAliveTest, AcceptedConnection) {
  auto s = std::make_shared<SocketSetting>();
  s->tcp_keep_alive_idle = GetParam().idle_setting;
  auto l = Listen(testing::Loopback(), s);
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  asio::io_context cio;
  auto c = testing::Connect(cio, (*l)->Addr().port.Value());
  auto got = io_.Run([&]() -> asio::awaitable<std::pair<int, int>> {
    auto conn = co_await (*l)->Accept();
    if (!conn) co_return std::pair{-1, -1};
    int fd = dynamic_cast<buf::TcpConn&>(**conn).socket().native_handle();
    int on = 0, idle = 0;
    socklen_t len = sizeof(int);
    ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &len);
    len = sizeof(int);
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
    (*conn)->Close();
    co_return std::pair{on, idle};
  });
  EXPECT_EQ(got.first, 1);
  EXPECT_EQ(got.second, GetParam().want_idle);
  (*l)->Close();
}

INSTANTIATE_TEST_SUITE_P(Settings, KeepAliveTest,
                         ::testing::Values(KeepAliveCase{"platform_default", 0, 15},
                                           KeepAliveCase{"own_idle", 40, 40}),
                         [](const auto& info) { return info.param.name; });

struct EndsCase {
  std::string name;
  std::string listen_ip;   // the address the listener binds
  std::string connect_ip;  // the address the client connects to
  bool transparent;        // the listener may take connections for any address
};

void PrintTo(const EndsCase& c, std::ostream* os) { *os << c.name; }

class AcceptedEndsTest : public ListenerTest, public ::testing::WithParamInterface<EndsCase> {};

net::Destination KernelEnd(int fd, bool local) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  const int rc = local ? ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                       : ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return {};
  asio::ip::tcp::endpoint ep;
  std::memcpy(ep.data(), &ss, len);
  ep.resize(len);
  return net::DestinationFromEndpoint(ep);
}

// An accepted connection reports the ends the kernel gives for its socket, whether the listener
// knows the local one from its own address or must ask for it (a wildcard or transparent
// listener), and its socket is non-blocking; after a close it still tells the ends it was given.
TEST_P(AcceptedEndsTest, AreTheKernelsAndTheSocketIsNonBlocking) {
  const EndsCase& c = GetParam();
  std::shared_ptr<SocketSetting> s;
  if (c.transparent) {
    s = std::make_shared<SocketSetting>();
    s->tproxy = SocketConfig_TProxyMode::TProxy;
  }
  auto l = Listen(net::TCPDestination(net::ParseIPFromString(c.listen_ip), 0), s);
  if (!l && c.transparent) {
    GTEST_SKIP() << "no transparent listener here: " << l.error().Message();
  }
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  asio::io_context cio;
  asio::ip::tcp::socket client(cio);
  boost::system::error_code ec;
  client.connect({asio::ip::make_address(c.connect_ip), (*l)->Addr().port.Value()}, ec);
  if (ec && c.connect_ip.find(':') != std::string::npos) {
    GTEST_SKIP() << "no IPv6 loopback";
  }
  ASSERT_FALSE(ec) << ec.message();
  struct Seen {
    net::Destination local, remote, kernel_local, kernel_remote, closed_local, closed_remote;
    bool non_blocking = false;
  };
  auto seen = io_.Run([&]() -> asio::awaitable<Seen> {
    Seen out;
    auto conn = co_await (*l)->Accept();
    if (!conn) co_return out;
    const int fd = (*conn)->Kernel()->NativeHandle();
    out.non_blocking = (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
    out.kernel_local = KernelEnd(fd, true);
    out.kernel_remote = KernelEnd(fd, false);
    out.local = (*conn)->LocalAddr();
    out.remote = (*conn)->RemoteAddr();
    (*conn)->Close();
    out.closed_local = (*conn)->LocalAddr();
    out.closed_remote = (*conn)->RemoteAddr();
    co_return out;
  });
  ASSERT_TRUE(seen.kernel_local.IsValid());
  EXPECT_EQ(seen.local, seen.kernel_local);
  EXPECT_EQ(seen.remote, seen.kernel_remote);
  EXPECT_EQ(seen.remote.port.Value(), client.local_endpoint().port());
  EXPECT_EQ(seen.local.port, (*l)->Addr().port);
  EXPECT_EQ(seen.closed_local, seen.local);
  EXPECT_EQ(seen.closed_remote, seen.remote);
  EXPECT_TRUE(seen.non_blocking);
  (*l)->Close();
}

INSTANTIATE_TEST_SUITE_P(
    Listeners, AcceptedEndsTest,
    ::testing::Values(EndsCase{"ipv4", "127.0.0.1", "127.0.0.1", false},
                      EndsCase{"ipv4_other_loopback", "127.0.0.2", "127.0.0.2", false},
                      EndsCase{"ipv6", "::1", "::1", false},
                      EndsCase{"wildcard_ipv4", "0.0.0.0", "127.0.0.3", false},
                      EndsCase{"wildcard_ipv6_with_ipv4_client", "::", "127.0.0.1", false},
                      EndsCase{"wildcard_ipv6", "::", "::1", false},
                      EndsCase{"transparent", "127.0.0.1", "127.0.0.1", true}),
    [](const auto& info) { return info.param.name; });

TEST_F(ListenerTest, AcceptAfterCloseFails) {
  auto l = Listen(testing::Loopback());
  ASSERT_TRUE(l.has_value());
  auto pending = testutil::Start(io_.NewStrand(), [](auto l) -> asio::awaitable<std::string> {
    auto c = co_await l->Accept();
    co_return c ? std::string("accepted") : c.error().Message();
  }(*l));
  io_.Drain();
  (*l)->Close();
  EXPECT_EQ(pending.get(), "use of closed network connection");
}

TEST_F(ListenerTest, ProxyProtocolWrapperOnlyWhenAsked) {
  auto plain = Listen(testing::Loopback(), std::make_shared<SocketSetting>());
  auto s = std::make_shared<SocketSetting>();
  s->accept_proxy_protocol = true;
  auto wrapped = Listen(testing::Loopback(), s);
  ASSERT_TRUE(plain.has_value() && wrapped.has_value());
  EXPECT_EQ(dynamic_cast<ProxyProtocolListener*>(plain->get()), nullptr);
  EXPECT_NE(dynamic_cast<ProxyProtocolListener*>(wrapped->get()), nullptr);
  (*plain)->Close();
  (*wrapped)->Close();
}

struct UnixCase {
  std::string name;
  std::string suffix;  // appended to the socket path in the listen name
  mode_t mode;         // 0: not set
};

class UnixModeTest : public ListenerTest, public ::testing::WithParamInterface<UnixCase> {};

// The lock file exists (0600) while the listener does, the socket file gets the mode, and closing
// removes both.
TEST_P(UnixModeTest, LockFileAndMode) {
  const fs::path sock = dir_ / "q.sock";
  auto l = Listen(UnixDest(sock.string() + GetParam().suffix));
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  EXPECT_EQ(ModeOf(fs::path(sock.string() + ".lock")), 0600);
  if (GetParam().mode != 0) {
    EXPECT_EQ(ModeOf(sock), GetParam().mode);
  }
  EXPECT_TRUE(ConnectRaw(sock.string(), false));
  EXPECT_EQ((*l)->Addr().NetAddr(), sock.string());
  EXPECT_FALSE((*l)->Close());
  EXPECT_FALSE(fs::exists(sock.string() + ".lock"));
  EXPECT_FALSE(fs::exists(sock));
  // The path is free again.
  auto again = Listen(UnixDest(sock.string()));
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  (*again)->Close();
}

INSTANTIATE_TEST_SUITE_P(Modes, UnixModeTest,
                         ::testing::Values(UnixCase{"no_mode", "", 0},
                                           UnixCase{"mode_0660", ",0660", 0660},
                                           UnixCase{"mode_0600", ",600", 0600},
                                           UnixCase{"mode_0777", ",0777", 0777}),
                         [](const auto& info) { return info.param.name; });

struct BadUnixCase {
  std::string name;
  std::string listen_name;  // "$" stands for the test folder
  std::string error_prefix;
};

class BadUnixTest : public ListenerTest, public ::testing::WithParamInterface<BadUnixCase> {};

TEST_P(BadUnixTest, Refused) {
  std::string name = GetParam().listen_name;
  if (auto at = name.find('$'); at != std::string::npos) name.replace(at, 1, dir_.string());
  auto l = Listen(UnixDest(name));
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(l.error().Message().rfind(GetParam().error_prefix, 0), 0u) << l.error().Message();
  // Nothing left behind.
  for (const auto& e : fs::directory_iterator(dir_)) ADD_FAILURE() << "left " << e.path();
}

INSTANTIATE_TEST_SUITE_P(
    Names, BadUnixTest,
    ::testing::Values(BadUnixCase{"empty", "", "listen unix: empty socket name"},
                      BadUnixCase{"mode_not_octal", "$/a.sock,0689",
                                  "failed to parse file mode, parsing \"0689\": invalid syntax"},
                      BadUnixCase{"mode_text", "$/a.sock,rw", "failed to parse file mode, "},
                      BadUnixCase{"mode_empty", "$/a.sock,", "failed to parse file mode, "},
                      BadUnixCase{
                          "mode_too_big", "$/a.sock,77777777777",
                          "failed to parse file mode, parsing \"77777777777\": value out of range"},
                      BadUnixCase{"folder_missing", "$/missing/a.sock", "open "}),
    [](const auto& info) { return info.param.name; });

// A name with three comma-separated parts is a path as a whole.
TEST_F(ListenerTest, ThreePartNameIsAPath) {
  const std::string name = (dir_ / "a,b,c").string();
  auto l = Listen(UnixDest(name));
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  EXPECT_TRUE(fs::exists(name));
  EXPECT_TRUE(fs::exists(name + ".lock"));
  (*l)->Close();
}

// "@name" listens on that abstract name; "@@name" on "@name" padded with zero bytes to 108.
TEST_F(ListenerTest, AbstractNames) {
  const std::string base = "inbound-test-" + std::to_string(::getpid());
  auto single = Listen(UnixDest("@" + base));
  ASSERT_TRUE(single.has_value()) << single.error().Message();
  EXPECT_TRUE(ConnectRaw("@" + base, true));
  EXPECT_FALSE(ConnectRaw(UnixSocketName("@@" + base), true));

  auto padded = Listen(UnixDest("@@" + base));
  ASSERT_TRUE(padded.has_value()) << padded.error().Message();
  const std::string full = UnixSocketName("@@" + base);
  ASSERT_EQ(full.size(), 108u);
  EXPECT_EQ(full.substr(0, base.size() + 1), "@" + base);
  EXPECT_EQ(full.find_first_not_of('\0', base.size() + 1), std::string::npos);
  EXPECT_TRUE(ConnectRaw(full, true));
  // The padded name is a different socket from "@"+base.
  EXPECT_FALSE(ConnectRaw("@@" + base, true));
  for (const auto& e : fs::directory_iterator(dir_)) ADD_FAILURE() << "left " << e.path();
  (*single)->Close();
  (*padded)->Close();
  EXPECT_FALSE(ConnectRaw("@" + base, true));
}

// A second listener on the same socket path waits for the first to close, then takes it.
TEST_F(ListenerTest, SecondUnixListenerWaitsForTheFirst) {
  const std::string path = (dir_ / "w.sock").string();
  auto first = Listen(UnixDest(path));
  ASSERT_TRUE(first.has_value());
  auto second = testutil::Start(io_.NewStrand(), DefaultListen(Context(), UnixDest(path), nullptr));
  // The lock is taken on the blocking pool; give it every chance to (wrongly) get through.
  io_.Drain();
  EXPECT_FALSE(testutil::Eventually([&] { return testutil::Ready(second); },
                                    std::chrono::milliseconds(200)));
  EXPECT_TRUE(ConnectRaw(path, false));
  (*first)->Close();
  auto l = second.get();
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  EXPECT_TRUE(fs::exists(path + ".lock"));
  EXPECT_TRUE(ConnectRaw(path, false));
  (*l)->Close();
  EXPECT_FALSE(fs::exists(path + ".lock"));
}

TEST_F(ListenerTest, LockFileIsNeverFollowedNorTruncated) {
  // A symbolic link at the lock path: refused, its target untouched.
  const fs::path target = dir_ / "target";
  std::ofstream(target) << "keep";
  fs::create_symlink(target, dir_ / "s.sock.lock");
  auto l = Listen(UnixDest((dir_ / "s.sock").string()));
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(l.error().Message().rfind("open ", 0), 0u) << l.error().Message();
  EXPECT_FALSE(fs::exists(dir_ / "s.sock"));
  EXPECT_EQ(fs::file_size(target), 4u);

  // An existing lock file is used as it is, not truncated or re-moded on open.
  FileLocker locker((dir_ / "x.lock").string());
  std::ofstream(dir_ / "x.lock") << "data";
  EXPECT_FALSE(io_.Run(locker.Acquire()));
  EXPECT_EQ(fs::file_size(dir_ / "x.lock"), 4u);
  locker.Release();
  EXPECT_FALSE(fs::exists(dir_ / "x.lock"));
}

// Of two lockers the second waits; after the first lets go (deleting the file) the second holds a
// lock on the file the path names, so a third locker waits for it instead of locking a new file.
TEST_F(ListenerTest, LockHandOverKeepsOneHolder) {
  const std::string path = (dir_ / "h.lock").string();
  FileLocker a(path), b(path), c(path);
  EXPECT_FALSE(io_.Run(a.Acquire()));
  auto fb = testutil::Start(io_.NewStrand(), b.Acquire());
  io_.Drain();
  a.Release();
  EXPECT_FALSE(fb.get());
  auto fc = testutil::Start(io_.NewStrand(), c.Acquire());
  EXPECT_FALSE(
      testutil::Eventually([&] { return testutil::Ready(fc); }, std::chrono::milliseconds(200)));
  b.Release();
  EXPECT_FALSE(fc.get());
  EXPECT_TRUE(fs::exists(path));
  c.Release();
}

struct ConfigCase {
  std::string name;
  std::function<std::shared_ptr<Config>()> config;
  std::string error;  // empty: listens
};

class ListenConfigTest : public ListenerTest, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(ListenConfigTest, Listen) {
  auto l = io_.Run(transport::Listen(testing::Loopback(), GetParam().config()));
  if (GetParam().error.empty()) {
    ASSERT_TRUE(l.has_value()) << l.error().Message();
    (*l)->Close();
  } else {
    ASSERT_FALSE(l.has_value());
    EXPECT_EQ(l.error().Message(), GetParam().error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Configs, ListenConfigTest,
    ::testing::Values(
        ConfigCase{"null_config", [] { return std::shared_ptr<Config>(); }, ""},
        ConfigCase{"raw_tcp", [] { return std::make_shared<Config>(); }, ""},
        ConfigCase{"tls",
                   [] {
                     auto c = std::make_shared<Config>();
                     c->security = std::make_shared<kivo::transport::security::tls::TlsConfig>();
                     return c;
                   },
                   ""},
        ConfigCase{"tls_with_a_bad_root",
                   [] {
                     auto c = std::make_shared<Config>();
                     auto t = std::make_shared<kivo::transport::security::tls::TlsConfig>();
                     t->add_root_cas("no certificate here");
                     c->security = t;
                     return c;
                   },
                   "failed to append cert to root"},
        ConfigCase{"reality",
                   [] {
                     auto c = std::make_shared<Config>();
                     auto r = std::make_shared<kivo::transport::security::reality::RealityConfig>();
                     r->set_private_key(std::string(32, '\x11'));
                     r->set_dest("127.0.0.1:9");
                     c->security = r;
                     return c;
                   },
                   ""},
        ConfigCase{"reality_without_a_key",
                   [] {
                     auto c = std::make_shared<Config>();
                     c->security =
                         std::make_shared<kivo::transport::security::reality::RealityConfig>();
                     return c;
                   },
                   "REALITY: the private key is not 32 bytes"},
        ConfigCase{"tls_with_a_broken_ech_key_set",
                   [] {
                     auto c = std::make_shared<Config>();
                     auto t = std::make_shared<kivo::transport::security::tls::TlsConfig>();
                     t->set_ech_key(std::string("\x00\x05" "ab", 4));
                     c->security = t;
                     return c;
                   },
                   "failed to unmarshal ECHKeySetList: invalid ECH key set list length"},
        ConfigCase{"security_of_another_kind",
                   [] {
                     auto c = std::make_shared<Config>();
                     c->security =
                         std::make_shared<kivo::transport::protocols::websocket::WebsocketConfig>();
                     return c;
                   },
                   "invalid security config: kivo.transport.protocols.websocket.WebsocketConfig"},
        ConfigCase{"websocket",
                   [] {
                     auto c = std::make_shared<Config>();
                     c->protocol =
                         std::make_shared<kivo::transport::protocols::websocket::WebsocketConfig>();
                     return c;
                   },
                   ""},
        ConfigCase{"grpc",
                   [] {
                     auto c = std::make_shared<Config>();
                     c->protocol = std::make_shared<kivo::transport::protocols::grpc::GrpcConfig>();
                     return c;
                   },
                   ""},
        ConfigCase{"unknown_protocol",
                   [] {
                     auto c = std::make_shared<Config>();
                     c->protocol = std::make_shared<kivo::transport::security::tls::TlsConfig>();
                     return c;
                   },
                   "invalid transport config"}),
    [](const auto& info) { return info.param.name; });

// A refused security layer leaves the port free.
TEST_F(ListenerTest, RefusedSecurityClosesTheSocket) {
  auto probe = Listen(testing::Loopback());
  ASSERT_TRUE(probe.has_value());
  const uint16_t port = (*probe)->Addr().port.Value();
  (*probe)->Close();
  auto c = std::make_shared<Config>();
  auto t = std::make_shared<kivo::transport::security::tls::TlsConfig>();
  t->add_root_cas("no certificate here");
  c->security = t;
  EXPECT_FALSE(io_.Run(transport::Listen(testing::Loopback(port), c)).has_value());
  auto again = Listen(testing::Loopback(port));
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  (*again)->Close();
}

// A connection that only records its closing.
class FakeConn final : public buf::Conn {
 public:
  explicit FakeConn(std::atomic<int>* closed) : closed_(closed) {}
  asio::awaitable<Result<size_t>> Read(std::span<std::byte>) override { co_return 0; }
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> s) override {
    co_return s.size();
  }
  asio::awaitable<Error> CloseWrite() override { co_return Error(); }
  Error Close() override {
    ++*closed_;
    return {};
  }
  Error SetReadDeadline(clock::TimePoint) override { return {}; }
  Error SetWriteDeadline(clock::TimePoint) override { return {}; }

 private:
  std::atomic<int>* closed_;
};

class FakeTransportListener final : public Listener {
 public:
  net::Destination Addr() const override { return testing::Loopback(9); }
  Error Close() override {
    ++closes;
    return errors::New("inner close");
  }
  int closes = 0;
};

TEST_F(ListenerTest, AdapterQueuesUpTo128AndClosesTheRest) {
  ListenerAdapter a;
  auto inner = std::make_shared<FakeTransportListener>();
  a.SetListener(inner);
  std::atomic<int> closed{0};
  for (int i = 0; i < 129; ++i) a.HandleConn(std::make_shared<FakeConn>(&closed));
  EXPECT_EQ(closed.load(), 1);
  for (int i = 0; i < 128; ++i) {
    auto c = io_.Run(a.Accept());
    ASSERT_TRUE(c.has_value());
  }
  EXPECT_EQ(a.Addr().NetAddr(), "127.0.0.1:9");
  // A waiting accept ends with the close; later connections are closed at once.
  auto waiting = testutil::Start(io_.NewStrand(), a.Accept());
  io_.Drain();
  EXPECT_EQ(a.Close().Message(), "inner close");
  auto r = waiting.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "listener closed");
  a.HandleConn(std::make_shared<FakeConn>(&closed));
  EXPECT_EQ(closed.load(), 2);
  EXPECT_FALSE(a.Close());
  EXPECT_EQ(inner->closes, 1);
}

// Takes every descriptor the process may still open (under a soft limit lowered for the test) and
// gives them back, with the limit, when released or destroyed.
class DescriptorHog {
 public:
  DescriptorHog() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::stoi(e.path().filename().string()));
    }
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(highest) + 32;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    for (;;) {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      fds_.push_back(fd);
    }
  }
  ~DescriptorHog() { Release(); }
  void Release() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> fds_;
};

size_t CountContaining(const std::vector<std::string>& lines, std::string_view part) {
  return std::count_if(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

// Out of descriptors, the accept waits (one warning a second at most) and takes the queued
// connection once descriptors are free again, instead of ending the listener's accept loop.
TEST_F(ListenerTest, AcceptWaitsOutDescriptorShortage) {
  WarmTypeChecks();
  clock::ManualTime time;
  log::Capture logs(log::Level::kWarn);
  auto l = Listen(testing::Loopback());
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  asio::io_context cio;
  auto client = testing::Connect(cio, (*l)->Addr().port.Value());
  testing::Send(client, "hi");

  DescriptorHog hog;
  auto accepted = EchoOnce(*l, 2);
  ASSERT_TRUE(testutil::Eventually(
      [&] { return CountContaining(logs.Lines(), "accept failed, retrying") == 1; }));
  // Retries within the first second stay silent.
  for (int i = 0; i < 20; ++i) time.Advance(std::chrono::milliseconds(10));
  EXPECT_EQ(accepted.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(CountContaining(logs.Lines(), "accept failed, retrying"), 1u);

  hog.Release();
  ASSERT_TRUE(testutil::Eventually([&] {
    time.Advance(std::chrono::milliseconds(100));
    return accepted.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready;
  }));
  EXPECT_EQ(accepted.get(), "hi");
  EXPECT_FALSE((*l)->Close());
}

// Closing the listener ends an accept that waits out a shortage.
TEST_F(ListenerTest, CloseEndsTheShortageWait) {
  WarmTypeChecks();
  clock::ManualTime time;
  log::Capture logs(log::Level::kWarn);
  auto l = Listen(testing::Loopback());
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  asio::io_context cio;
  auto client = testing::Connect(cio, (*l)->Addr().port.Value());
  std::future<std::string> accepted;
  {
    DescriptorHog hog;
    accepted = EchoOnce(*l, 2);
    ASSERT_TRUE(testutil::Eventually(
        [&] { return CountContaining(logs.Lines(), "accept failed, retrying") == 1; }));
    EXPECT_FALSE((*l)->Close());
  }
  EXPECT_EQ(accepted.get(), "<" + buf::ErrNetClosing().Message() + ">");
}

// Spread over loops, every acceptor waits out a descriptor shortage, with one warning a second
// between them all, and one takes the queued connection once descriptors are free; the
// listener's close ends the others' waits.
TEST_F(ListenerTest, SpreadAcceptorsWaitOutShortageTogether) {
  WarmTypeChecks();
  clock::ManualTime time;
  log::Capture logs(log::Level::kWarn);
  auto l = Listen(testing::Loopback());
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  testutil::IoThread a, b;
  auto parts = (*l)->AcceptorsOn({a.Executor(), b.Executor()});
  ASSERT_EQ(parts.size(), 2u);
  asio::io_context cio;
  auto client = testing::Connect(cio, (*l)->Addr().port.Value());
  testing::Send(client, "hi");

  DescriptorHog hog;
  std::vector<std::future<std::string>> accepts;
  for (auto& p : parts) accepts.push_back(EchoOnce(p, 2));
  ASSERT_TRUE(testutil::Eventually(
      [&] { return CountContaining(logs.Lines(), "accept failed, retrying") == 1; }));
  for (int i = 0; i < 20; ++i) time.Advance(std::chrono::milliseconds(10));
  EXPECT_EQ(CountContaining(logs.Lines(), "accept failed, retrying"), 1u);
  for (auto& f : accepts) EXPECT_FALSE(testutil::Ready(f));

  hog.Release();
  size_t winner = accepts.size();
  ASSERT_TRUE(testutil::Eventually([&] {
    time.Advance(std::chrono::milliseconds(100));
    for (size_t i = 0; i < accepts.size(); ++i) {
      if (accepts[i].wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) {
        winner = i;
      }
    }
    return winner != accepts.size();
  }));
  EXPECT_EQ(accepts[winner].get(), "hi");
  EXPECT_FALSE((*l)->Close());
  EXPECT_EQ(accepts[1 - winner].get(), "<" + buf::ErrNetClosing().Message() + ">");
}

}  // namespace
}  // namespace quarl::transport
