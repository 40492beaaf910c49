// The connection on the manual clock: its close handshake, idle rule, keep-alive, deadlines and
// writes, with a packet writer that records the segments it is given.

#include "transport/protocols/kcp/connection.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <future>

#include "common/clock/clock.h"
#include "common/pipe/pipe.h"
#include "common/testutil/buffers.h"
#include "common/testutil/testutil.h"

namespace quarl::kcp {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;

// Records every segment it sends, with the connection time; may refuse the first `failures`.
class RecordingWriter final : public PacketWriter {
 public:
  int32_t Overhead() const override { return 6; }  // as the simple authenticator
  Error Write(std::span<const std::byte> bytes) override {
    if (failures > 0) {
      --failures;
      ++refused;
      return errors::New("socket busy");
    }
    auto s = ReadSegment(bytes);
    if (!s) return errors::New("bad segment");
    sent.push_back(std::move(s->first));
    times.push_back(clock::Now());
    return {};
  }
  size_t Count(Command c) const {
    size_t n = 0;
    for (const auto& s : sent) n += CommandOf(s) == c;
    return n;
  }
  std::vector<Segment> sent;
  std::vector<clock::TimePoint> times;
  int failures = 0;
  int refused = 0;
};

class CountingCloser final : public buf::Closer {
 public:
  Error Close() override {
    ++closed;
    return {};
  }
  int closed = 0;
};

class ConnectionTest : public testutil::LeakCheck {
 public:
  void SetUp() override {
    LeakCheck::SetUp();
    start_ = clock::Now();
  }
  void TearDown() override {
    if (conn) {
      conn->Abort();
      Pump();
      conn.reset();
    }
    Pump();
    out->sent.clear();
    LeakCheck::TearDown();
  }

  void Make(KcpConfig config = {}) {
    conn =
        Connection::NewConnection(io.get_executor(), ConnMetadata{{}, {}, 5}, out, closer, config);
    Pump();
  }
  void Pump() { testutil::RunUntilIdle(io); }
  // Moves the clock to `ms` after the start, 10 ms at a time, running the loop after each step.
  // The clock moves from inside the loop, so the timers' handlers run in the same pass.
  void AdvanceTo(int64_t ms) {
    while (clock::Now() - start_ < milliseconds(ms)) {
      asio::post(io, [] { clock::Advance(milliseconds(10)); });
      Pump();
    }
  }
  void Feed(Segment s) {
    std::vector<Segment> v;
    v.push_back(std::move(s));
    conn->Input(std::move(v));
    Pump();
  }
  CmdOnlySegment Cmd(Command c, uint16_t conv = 5) {
    CmdOnlySegment s;
    s.Conv = conv;
    s.Cmd = c;
    return s;
  }
  template <class T>
  std::future<T> Start(asio::awaitable<T> a) {
    auto f = asio::co_spawn(io, std::move(a), asio::use_future);
    Pump();
    return f;
  }

  clock::ManualTime time_;
  clock::TimePoint start_;
  asio::io_context io;
  std::shared_ptr<RecordingWriter> out = std::make_shared<RecordingWriter>();
  std::shared_ptr<CountingCloser> closer = std::make_shared<CountingCloser>();
  std::shared_ptr<Connection> conn;
};

// One timeline: steps at connection times, each an action or a check of the state.
struct Step {
  int64_t at_ms;
  std::function<void(ConnectionTest&)> act;  // may be empty
  State want;
};

class TimelineTest : public ConnectionTest {
 public:
  void Run(const char* name, const std::vector<Step>& steps, std::function<void()> setup = {}) {
    Make();
    if (setup) setup();
    for (const auto& s : steps) {
      AdvanceTo(s.at_ms);
      if (s.act) s.act(*this);
      Pump();
      EXPECT_EQ(conn->State(), s.want) << name << " at " << s.at_ms << " ms";
    }
  }
  void TestBody() override {}
};

TEST_F(ConnectionTest, Timelines) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    size_t terminates;  // terminate commands sent by the end
  };
  const auto close = [](ConnectionTest& t) { EXPECT_FALSE(t.conn->Close()); };
  const auto write = [](ConnectionTest& t) {
    auto f = t.Start(t.conn->Write(testutil::BytesOf("unacknowledged")));
    ASSERT_TRUE(testutil::Ready(f));
  };
  const auto peer_terminates = [](ConnectionTest& t) { t.Feed(t.Cmd(CommandTerminate)); };
  const auto keep_alive = [](ConnectionTest& t) { t.Feed(t.Cmd(CommandPing)); };
  const Case cases[] = {
      {"idle close at 30 s, 8 s terminating",
       {{29990, {}, StateActive},
        {30000, {}, StateTerminating},
        {38990, {}, StateTerminating},
        {39000, {}, StateTerminated}},
       10},
      {"datagrams keep it open",
       {{20000, keep_alive, StateActive}, {49990, {}, StateActive}, {50000, {}, StateTerminating}},
       1},
      {"closing with data waiting ends after 15 s",
       {{0, write, StateActive},
        {1000, close, StateClosing},
        {16000, {}, StateClosing},
        {16060, {}, StateTerminating},
        {24990, {}, StateTerminating},
        {25100, {}, StateTerminated}},
       0},
      {"closing with nothing waiting terminates at the next tick",
       {{1000, close, StateClosing},
        {5000, {}, StateTerminating},
        {13000, {}, StateTerminating},
        {14000, {}, StateTerminated}},
       0},
      {"a peer's terminate, then 4 s, then the peer's second terminate",
       {{1000, peer_terminates, StatePeerTerminating},
        {5990, {}, StatePeerTerminating},
        {6000, {}, StateTerminating},
        {7000, peer_terminates, StateTerminated}},
       1},  // the tick at 7 s, before the peer's second terminate
      {"a peer's terminate, then a local close",
       {{1000, peer_terminates, StatePeerTerminating}, {2000, close, StateTerminated}},
       0},
  };
  for (const auto& c : cases) {
    TimelineTest t;
    t.SetUp();
    t.Run(c.name, c.steps);
    if (c.terminates > 0) {
      EXPECT_EQ(t.out->Count(CommandTerminate), c.terminates) << c.name;
    }
    if (t.conn->State() == StateTerminated) {
      EXPECT_EQ(t.closer->closed, 1) << c.name << ": the socket is closed once";
    }
    t.TearDown();
  }
}

TEST_F(ConnectionTest, IdleKeepAliveSendsOnePingPerTick) {
  Make();
  AdvanceTo(20000);
  EXPECT_EQ(out->Count(CommandPing), 4u);  // at 5, 10, 15 and 20 s; none at 0
  for (const auto& s : out->sent) {
    const auto& c = std::get<CmdOnlySegment>(s);
    EXPECT_EQ(c.Conv, 5);
    EXPECT_EQ(c.PeerRTO, 100u);
  }
}

TEST_F(ConnectionTest, WritesAreCutIntoSegments) {
  Make();
  std::string data(3000, 'x');
  auto f = Start(conn->Write(testutil::BytesOf(data)));
  ASSERT_TRUE(testutil::Ready(f));
  ASSERT_TRUE(f.get());
  std::vector<int32_t> sizes;
  for (const auto& s : out->sent) {
    if (auto* d = std::get_if<DataSegment>(&s)) sizes.push_back(d->payload.Len());
  }
  EXPECT_EQ(sizes, (std::vector<int32_t>{1326, 1326, 348}));
  EXPECT_EQ(conn->Mss(), 1326u);
}

TEST_F(ConnectionTest, CloseTwiceAndWriteAfterClose) {
  Make();
  EXPECT_FALSE(conn->Close());
  Error again = conn->Close();
  ASSERT_TRUE(again);
  EXPECT_EQ(again.Message(), "Connection closed.");
  auto f = Start(conn->Write(testutil::BytesOf("late")));
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), pipe::ErrClosedPipe()));
  EXPECT_TRUE(conn->Sending().IsEmpty());
  EXPECT_EQ(conn->SetReadDeadline(clock::Now()).Message(), "Connection closed.");
}

TEST_F(ConnectionTest, ReadDeadlines) {
  Make();
  // Pending data comes first, even past the deadline.
  DataSegment d;
  d.Conv = 5;
  d.payload = testutil::BufferOf("early");
  Feed(std::move(d));
  ASSERT_FALSE(conn->SetReadDeadline(clock::Now() - milliseconds(1)));
  std::array<std::byte, 16> b;
  auto first = Start(conn->Read(b));
  ASSERT_TRUE(testutil::Ready(first));
  EXPECT_EQ(first.get().value(), 5u);
  auto late = Start(conn->Read(b));
  ASSERT_TRUE(testutil::Ready(late));
  EXPECT_EQ(late.get().error().Message(), "Read/Write timeout");

  ASSERT_FALSE(conn->SetReadDeadline(clock::Now() + milliseconds(2000)));
  auto waiting = Start(conn->ReadMultiBuffer());
  AdvanceTo(1990);
  EXPECT_FALSE(testutil::Ready(waiting));
  AdvanceTo(2000);
  ASSERT_TRUE(testutil::Ready(waiting));
  EXPECT_EQ(waiting.get().error().Message(), "Read/Write timeout");
}

TEST_F(ConnectionTest, WriteDeadlineWhenTheWindowIsFull) {
  Make();
  std::string block(1326, 'w');
  for (int i = 0; i < 1554; ++i) {
    auto f = Start(conn->Write(testutil::BytesOf(block)));
    ASSERT_TRUE(testutil::Ready(f)) << i;
  }
  ASSERT_FALSE(conn->SetWriteDeadline(clock::Now() + milliseconds(500)));
  auto blocked = Start(conn->Write(testutil::BytesOf(block)));
  EXPECT_FALSE(testutil::Ready(blocked));
  AdvanceTo(500);
  ASSERT_TRUE(testutil::Ready(blocked));
  EXPECT_EQ(blocked.get().error().Message(), "Read/Write timeout");
}

TEST_F(ConnectionTest, PeerTerminatingEndsByteReadsOnlyWithTheState) {
  Make();
  Feed(Cmd(CommandTerminate));
  ASSERT_EQ(conn->State(), StatePeerTerminating);
  auto mb = Start(conn->ReadMultiBuffer());
  ASSERT_TRUE(testutil::Ready(mb));
  EXPECT_TRUE(errors::Is(mb.get().error(), errors::Eof()));
  std::array<std::byte, 8> b;
  auto bytes = Start(conn->Read(b));
  EXPECT_FALSE(testutil::Ready(bytes)) << "Read waits until the state moves on";
  EXPECT_FALSE(conn->Close());  // to StateTerminated
  Pump();
  ASSERT_TRUE(testutil::Ready(bytes));
  EXPECT_TRUE(errors::Is(bytes.get().error(), errors::Eof()));
}

TEST_F(ConnectionTest, InputStopsAtAnotherConversation) {
  Make();
  auto data = [](uint16_t conv, uint32_t number) {
    DataSegment d;
    d.Conv = conv;
    d.Number = number;
    d.payload = testutil::BufferOf("x");
    return Segment(std::move(d));
  };
  std::vector<Segment> foreign;
  foreign.push_back(data(6, 0));
  foreign.push_back(data(5, 0));
  conn->Input(std::move(foreign));
  EXPECT_EQ(conn->Receiving().NextNumber(), 0u);
  EXPECT_FALSE(conn->Receiving().IsDataAvailable());
  std::vector<Segment> mixed;
  mixed.push_back(data(5, 0));
  mixed.push_back(data(6, 1));
  conn->Input(std::move(mixed));
  EXPECT_TRUE(conn->Receiving().IsDataAvailable());
  EXPECT_EQ(conn->Receiving().PendingAcks(), 1u);
}

TEST_F(ConnectionTest, UnknownCommandActsAsAPing) {
  Make();
  CmdOnlySegment s = Cmd(7);
  s.PeerRTO = 321;
  s.SendingNext = 0;
  AdvanceTo(3000);  // past the 3 s in which the local estimate holds
  Feed(s);
  EXPECT_EQ(conn->State(), StateActive);
  EXPECT_EQ(conn->RoundTrip().Timeout(), 321u);
}

TEST_F(ConnectionTest, PeerCloseBitStopsSending) {
  Make();
  auto f = Start(conn->Write(testutil::BytesOf("pending")));
  ASSERT_TRUE(testutil::Ready(f));
  CmdOnlySegment s = Cmd(CommandPing);
  s.Option = SegmentOptionClose;
  Feed(s);
  EXPECT_EQ(conn->State(), StatePeerClosed);
  EXPECT_TRUE(conn->Sending().IsEmpty());
  EXPECT_FALSE(conn->Close());
  EXPECT_EQ(conn->State(), StateTerminating);
}

TEST_F(ConnectionTest, RefusedDatagramsAreRetriedOnATimer) {
  Make();
  out->failures = 2;
  conn->Ping(conn->Elapsed(), CommandPing);  // does not wait
  EXPECT_EQ(out->sent.size(), 0u);
  AdvanceTo(90);
  EXPECT_EQ(out->sent.size(), 0u);
  EXPECT_EQ(out->refused, 1);
  AdvanceTo(200);
  EXPECT_EQ(out->refused, 2);
  ASSERT_EQ(out->sent.size(), 1u);
  EXPECT_EQ(out->times[0] - start_, milliseconds(200));
}

TEST_F(ConnectionTest, AbortLeavesNothingRunning) {
  Make();
  auto f = Start(conn->Write(testutil::BytesOf("data")));
  conn->Abort();
  Pump();
  EXPECT_EQ(closer->closed, 1);
  EXPECT_EQ(conn->State(), StateTerminated);
  std::weak_ptr<Connection> weak = conn;
  conn.reset();
  Pump();
  EXPECT_TRUE(weak.expired()) << "no timer task holds the connection";
}

}  // namespace
}  // namespace quarl::kcp
