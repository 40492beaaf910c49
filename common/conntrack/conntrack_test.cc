#include "common/conntrack/conntrack.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>

#include "common/buf/socket_conn.h"
#include "common/testutil/ports.h"
#include "common/testutil/testutil.h"

namespace quarl::conntrack {
namespace {

namespace asio = boost::asio;

// A connected pair: ours as a connection on `ex`, the peer as a plain blocking socket that gives
// up reading after a while.
struct Pair {
  std::shared_ptr<buf::Conn> conn;
  int peer = -1;
  ~Pair() {
    if (peer >= 0) ::close(peer);
  }
};

std::unique_ptr<Pair> Connect(const task::Executor& ex) {
  uint16_t port = 0;
  int l = testutil::ListenLoopback(port);
  asio::ip::tcp::socket s(ex);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  auto p = std::make_unique<Pair>();
  p->peer = ::accept(l, nullptr, nullptr);
  ::close(l);
  timeval tv{10, 0};
  ::setsockopt(p->peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  p->conn = std::make_shared<buf::TcpConn>(std::move(s));
  return p;
}

// Whether the peer reads the end of the stream.
bool PeerSeesEnd(const Pair& p) {
  char b[8];
  return ::recv(p.peer, b, sizeof b, 0) == 0;
}

TEST(Tracker, CloseAllClosesTrackedAndLaterConnections) {
  testutil::IoThread io;
  auto t = Tracker::New();
  auto ex = io.NewStrand();
  auto a = Connect(ex);
  auto b = Connect(ex);
  auto gone = Connect(ex);
  EXPECT_TRUE(t->Track(a->conn, ex));
  EXPECT_TRUE(TrackIn(t->Base(), b->conn, ex));
  EXPECT_TRUE(t->Track(gone->conn, ex));
  gone->conn.reset();  // its task ended: the tracker does not keep it
  EXPECT_EQ(t->Connections(), 2u);

  EXPECT_TRUE(t->CloseAll(std::chrono::seconds(10)));
  EXPECT_TRUE(t->Base().Done());
  EXPECT_TRUE(PeerSeesEnd(*a));
  EXPECT_TRUE(PeerSeesEnd(*b));

  // One that comes after (a dial that completes late) is closed at once.
  auto late = Connect(ex);
  EXPECT_FALSE(TrackIn(t->Base(), late->conn, ex));
  EXPECT_TRUE(PeerSeesEnd(*late));
}

// Closed from a task on the loop that drives them (a server that closes its listener there): they
// close before the call returns, instead of in a post that could run only after its wait.
TEST(Tracker, CloseAllOnTheConnectionsLoopClosesThemThere) {
  testutil::IoThread io;
  auto t = Tracker::New();
  auto ex = io.NewStrand();
  auto a = Connect(ex);
  ASSERT_TRUE(t->Track(a->conn, ex));
  EXPECT_TRUE(
      io.Run([t]() -> asio::awaitable<bool> { co_return t->CloseAll(std::chrono::seconds(10)); }));
  EXPECT_TRUE(PeerSeesEnd(*a));
}

TEST(Tracker, CloseAllWaitsForSessions) {
  auto t = Tracker::New();
  auto s = t->StartSession();
  EXPECT_EQ(t->Sessions(), 1);
  EXPECT_FALSE(t->CloseAll(std::chrono::milliseconds(0)));
  EXPECT_TRUE(t->Base().Done());
  s = Tracker::Session();
  EXPECT_EQ(t->Sessions(), 0);
  EXPECT_TRUE(t->CloseAll(std::chrono::milliseconds(0)));
}

// Contexts that are not an instance's, and a context that outlives its instance.
TEST(Tracker, ContextsWithoutALiveTracker) {
  testutil::IoThread io;
  auto ex = io.NewStrand();
  auto plain = Connect(ex);
  EXPECT_TRUE(TrackIn(Context(), plain->conn, ex));

  Context base;
  {
    auto t = Tracker::New();
    base = t->Base();
  }
  EXPECT_TRUE(base.Done());
  auto late = Connect(ex);
  EXPECT_FALSE(TrackIn(base, late->conn, ex));
  EXPECT_TRUE(PeerSeesEnd(*late));
}

// Connections whose tasks ended leave no trace: the list stays near the number alive.
TEST(Tracker, DeadConnectionsAreDropped) {
  testutil::IoThread io;
  auto ex = io.NewStrand();
  auto t = Tracker::New();
  auto keep = Connect(ex);
  ASSERT_TRUE(t->Track(keep->conn, ex));
  for (int i = 0; i < 1000; ++i) {
    auto c = std::make_shared<buf::TcpConn>(asio::ip::tcp::socket(ex));
    ASSERT_TRUE(t->Track(c, ex));
  }
  EXPECT_EQ(t->Connections(), 1u);
  EXPECT_TRUE(t->CloseAll(std::chrono::seconds(10)));
  EXPECT_TRUE(PeerSeesEnd(*keep));
}

}  // namespace
}  // namespace quarl::conntrack
