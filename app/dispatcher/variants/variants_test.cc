#include "app/dispatcher/variants/variants.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "app/policy/policy.h"
#include "common/buf/copy.h"
#include "common/clock/clock.h"
#include "common/pipe/link.h"
#include "common/testutil/buffers.h"
#include "common/testutil/testutil.h"
#include "common/udp/link.h"

namespace quarl::variants {
namespace {

using namespace std::chrono_literals;
using testutil::FromText;
using testutil::Text;

// Every test drives its streams on an io_context of its own; the idle watches run there too.
testutil::IoThread& Io() {
  // One thread, so that draining it before time moves takes up every armed check.
  static auto* io = new testutil::IoThread(1);  // outlives every test; joined after the last
  return *io;
}

// Ends the io threads after the last test, before static objects go.
class JoinIo : public ::testing::Environment {
 public:
  void TearDown() override { Io().Join(); }
};
const auto* const kJoinIo = ::testing::AddGlobalTestEnvironment(new JoinIo);

template <class T>
T Await(boost::asio::awaitable<T> a) {
  return Io().Run(std::move(a));
}

// Moves manual time; the checks that fall due have run when it returns.
void Step(clock::ManualTime&, clock::Duration total) { testutil::Advance(Io(), total); }

// A client side over a link: the test plays the client at `client`, the wrapper sits on `server`.
struct TimeoutFixture : ::testing::Test {
  clock::ManualTime mt;
  policy::Policy policy;
  std::atomic<int> idle{0};
  std::shared_ptr<signal::ActivityChecker> checker = NewChecker();
  std::shared_ptr<pipe::Link> client, server;
  i::StreamPtr wrapped;

  std::shared_ptr<signal::ActivityChecker> NewChecker() {
    return signal::ActivityChecker::New([this] { idle++; }, Io().Executor());
  }
  // A fresh watch, for the next case of a table.
  void Renew() {
    checker->Cancel();
    idle = 0;
    checker = NewChecker();
  }

  void Make(bool up_only, clock::Duration timeout) {
    auto [a, b] = pipe::NewLinks(64 * 1024, false);
    client = a;
    server = b;
    wrapped = std::get<i::StreamPtr>(
        WrapTimeout(i::StreamPtr(server), &policy, checker, up_only, Context()));
    checker->SetTimeout(timeout);
  }
  bool Idle() { return idle.load() > 0; }
  // The watch's checks have run by the time Step returns, so idleness is read at once.
  bool WaitIdle() { return Idle(); }
};

TEST_F(TimeoutFixture, ClientDataKeepsAliveSilenceEnds) {
  // The link is a TimeoutReader, so the wrapper is one too; its time-out reads are reads.
  for (bool timeout_read : {false, true}) {
    SCOPED_TRACE(timeout_read ? "time-out read" : "read");
    Renew();
    Make(false, 2s);
    auto* tr = dynamic_cast<buf::TimeoutReader*>(wrapped.get());
    ASSERT_NE(tr, nullptr);
    for (int i = 0; i < 6; i++) {
      ASSERT_FALSE(Await(client->WriteMultiBuffer(FromText("ping"))));
      auto r = Await(timeout_read ? tr->ReadMultiBufferTimeout(1h) : wrapped->ReadMultiBuffer());
      ASSERT_TRUE(r);
      Step(mt, 1s);
    }
    EXPECT_FALSE(Idle());
    Step(mt, 5s);
    EXPECT_TRUE(WaitIdle());
  }
}

// Reads that return only empty buffers.
class EmptyReads final : public buf::ReaderWriter {
 public:
  boost::asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
    buf::MultiBuffer mb;
    mb.PushBack(buf::Buffer::New());
    co_return mb;
  }
  boost::asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer) override { co_return Error(); }
  boost::asio::awaitable<Error> CloseWrite() override { co_return Error(); }
};

TEST_F(TimeoutFixture, EmptyReadsAreNoActivity) {
  Make(false, 2s);
  auto w = std::get<i::StreamPtr>(
      WrapTimeout(i::StreamPtr(std::make_shared<EmptyReads>()), &policy, checker, false, {}));
  for (int i = 0; i < 8 && !Idle(); i++) {
    ASSERT_TRUE(Await(w->ReadMultiBuffer()));
    Step(mt, 1s);
  }
  EXPECT_TRUE(WaitIdle());
}

TEST_F(TimeoutFixture, UdpTargetsIgnoreServerData) {
  // up_only: answers from the server do not keep the session alive.
  Make(true, 2s);
  for (int i = 0; i < 8 && !Idle(); i++) {
    ASSERT_FALSE(Await(wrapped->WriteMultiBuffer(FromText("answer"))));
    ASSERT_TRUE(Await(client->ReadMultiBuffer()));
    Step(mt, 1s);
  }
  EXPECT_TRUE(WaitIdle());
}

TEST_F(TimeoutFixture, UplinkOnlyTimeoutAfterServerFinished) {
  policy.SetUpLinkOnlyTimeout(2s);
  Make(false, 60s);
  ASSERT_FALSE(Await(wrapped->CloseWrite()));  // the server side has finished
  ASSERT_FALSE(Await(client->WriteMultiBuffer(FromText("last"))));
  ASSERT_TRUE(Await(wrapped->ReadMultiBuffer()));
  Step(mt, 1s);
  EXPECT_FALSE(Idle());
  Step(mt, 4s);
  EXPECT_TRUE(WaitIdle());
}

TEST_F(TimeoutFixture, DownlinkOnlyTimeoutAfterClientFinished) {
  struct Case {
    clock::Duration downlink_only;
    bool timeout_read;  // the end of the stream comes from a time-out read
    bool idle_after_10s;
  };
  for (Case c : {Case{3s, false, true}, Case{0s, false, false}, Case{3s, true, true}}) {
    SCOPED_TRACE(::testing::Message() << c.downlink_only.count() << " " << c.timeout_read);
    Renew();
    policy.SetDownLinkOnlyTimeout(c.downlink_only);
    Make(false, 60s);
    ASSERT_FALSE(Await(client->CloseWrite()));
    auto* tr = dynamic_cast<buf::TimeoutReader*>(wrapped.get());
    ASSERT_NE(tr, nullptr);
    auto r = Await(c.timeout_read ? tr->ReadMultiBufferTimeout(1h) : wrapped->ReadMultiBuffer());
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), errors::Eof()));
    Step(mt, 10s);
    if (c.idle_after_10s) {
      EXPECT_TRUE(WaitIdle());
    } else {
      EXPECT_FALSE(Idle());
    }
    checker->Cancel();
  }
}

TEST(TimeoutPacketConn, OnlyClientPacketsKeepAlive) {
  clock::ManualTime mt;
  std::atomic<int> idle{0};
  auto checker = signal::ActivityChecker::New([&] { idle++; }, Io().Executor());
  auto [client, server] = udp::NewLink(16);
  auto conn = std::get<i::PacketStreamPtr>(
      WrapTimeout(i::PacketStreamPtr(server), nullptr, checker, true, Context()));
  checker->SetTimeout(2s);
  for (int i = 0; i < 8 && idle.load() == 0; i++) {
    udp::Packet p{buf::Buffer::New(), {}, {}};
    ASSERT_FALSE(Await(conn->WritePacket(std::move(p))));
    ASSERT_TRUE(Await(client->ReadPacket()));
    Step(mt, 1s);
  }
  EXPECT_GT(idle.load(), 0);
  checker->Cancel();
}

TEST(StatsWrappers, CountBothDirectionsAndTimeoutReads) {
  auto up = std::make_shared<std::atomic<uint64_t>>(0);
  auto down = std::make_shared<std::atomic<uint64_t>>(0);
  auto active = std::make_shared<ActiveTime>(0);
  auto [client, server] = pipe::NewLinks(64 * 1024, false);
  auto w = WrapStats(i::StreamPtr(server), std::make_shared<session::AtomicCounter>(up),
                     std::make_shared<session::AtomicCounter>(down), active);

  ASSERT_FALSE(Await(client->WriteMultiBuffer(FromText("hello"))));
  auto r = Await(w->ReadMultiBuffer());
  ASSERT_TRUE(r);
  EXPECT_EQ(Text(*r), "hello");
  ASSERT_FALSE(Await(w->WriteMultiBuffer(FromText("abc"))));
  EXPECT_EQ(up->load(), 5u);
  EXPECT_EQ(down->load(), 3u);
  EXPECT_GT(active->load(), 0);

  auto* tr = dynamic_cast<buf::TimeoutReader*>(w.get());
  ASSERT_NE(tr, nullptr);
  ASSERT_FALSE(Await(client->WriteMultiBuffer(FromText("xy"))));
  ASSERT_TRUE(Await(tr->ReadMultiBufferTimeout(1h)));
  EXPECT_EQ(up->load(), 7u);
}

TEST(StatsWrappers, PacketsCountPayloadsNotErrors) {
  auto up = std::make_shared<std::atomic<uint64_t>>(0);
  auto down = std::make_shared<std::atomic<uint64_t>>(0);
  auto [client, server] = udp::NewLink(16);
  auto conn = std::get<i::PacketStreamPtr>(WrapStats(
      i::SessionStream(i::PacketStreamPtr(server)), std::make_shared<session::AtomicCounter>(up),
      std::make_shared<session::AtomicCounter>(down)));
  buf::Buffer b = buf::Buffer::New();
  b.Write(std::as_bytes(std::span("1234567", 7)));
  ASSERT_FALSE(Await(client->WritePacket(udp::Packet{std::move(b), {}, {}})));
  ASSERT_TRUE(Await(conn->ReadPacket()));
  buf::Buffer c = buf::Buffer::New();
  c.Write(std::as_bytes(std::span("12", 2)));
  ASSERT_FALSE(Await(conn->WritePacket(udp::Packet{std::move(c), {}, {}})));
  client->Close();
  EXPECT_FALSE(Await(conn->ReadPacket()));
  EXPECT_EQ(up->load(), 7u);
  EXPECT_EQ(down->load(), 2u);
}

// ---- what the wrappers pass on ----

// A client side that records what reaches it. Its reads give "payload" at once, or ErrTimeout() at
// once when `timed_out`, so that a time-out needs no timer. The subclasses below add one optional
// ability each through the recording helpers here.
class Side : public buf::ReaderWriter {
 public:
  boost::asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
    ++reads;
    co_return Next();
  }
  boost::asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override {
    written += Text(mb);
    co_return Error();
  }
  boost::asio::awaitable<Error> CloseWrite() override { co_return Error(); }

  bool timed_out = false;
  int reads = 0;
  std::string written;
  std::vector<clock::TimePoint> deadlines;
  std::vector<clock::Duration> timeouts;
  int closes = 0;

 protected:
  Result<buf::MultiBuffer> Next() const {
    if (timed_out) return Err(buf::ErrTimeout());
    return FromText("payload");
  }
  Error Deadline(clock::TimePoint t) {
    deadlines.push_back(t);
    return Error();
  }
  boost::asio::awaitable<Result<buf::MultiBuffer>> TimedRead(clock::Duration d) {
    timeouts.push_back(d);
    co_return Next();
  }
  Error Closed() {
    ++closes;
    return Error();
  }
};

class DeadlineSide : public Side, public virtual buf::ReadDeadliner {
 public:
  Error SetReadDeadline(clock::TimePoint t) override { return Deadline(t); }
};

class TimeoutSide : public Side, public buf::TimeoutReader {
 public:
  boost::asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBufferTimeout(
      clock::Duration d) override {
    return TimedRead(d);
  }
};

class CloseSide : public Side, public buf::Closer {
 public:
  Error Close() override { return Closed(); }
};

class EverySide : public Side,
                  public virtual buf::ReadDeadliner,
                  public buf::TimeoutReader,
                  public buf::Closer {
 public:
  Error SetReadDeadline(clock::TimePoint t) override { return Deadline(t); }
  boost::asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBufferTimeout(
      clock::Duration d) override {
    return TimedRead(d);
  }
  Error Close() override { return Closed(); }
};

// Unwrappable at once, as a layer with nothing buffered is.
class UnwrapSide : public Side, public buf::UnwrapReader, public buf::UnwrapWriter {
 public:
  buf::UnwrapReader* AsUnwrapReader() override { return this; }
  buf::Unwrap OkayToUnwrapReader() override { return buf::Unwrap::kNow; }
  buf::Reader* InnerReader() override { return this; }
  buf::UnwrapWriter* AsUnwrapWriter() override { return this; }
  buf::Unwrap OkayToUnwrapWriter() override { return buf::Unwrap::kNow; }
  buf::Writer* InnerWriter() override { return this; }
};

template <class S>
std::shared_ptr<Side> MakeSide() {
  return std::make_shared<S>();
}

struct Wrapping {
  const char* name;
  bool timeout;
  bool stats;
};
constexpr Wrapping kWrappings[] = {
    {"none", false, false},
    {"time-out", true, false},
    {"stats", false, true},
    {"both", true, true},
};

// The wrappers the dispatcher puts around a client side, counting reads into `up`.
struct WrapFixture : TimeoutFixture {
  std::shared_ptr<std::atomic<uint64_t>> up = std::make_shared<std::atomic<uint64_t>>(0);

  i::StreamPtr Wrap(i::StreamPtr rw, const Wrapping& w) {
    if (w.timeout) {
      rw = std::get<i::StreamPtr>(WrapTimeout(std::move(rw), &policy, checker, false, Context()));
    }
    if (w.stats) {
      rw = WrapStats(
          std::move(rw), std::make_shared<session::AtomicCounter>(up),
          std::make_shared<session::AtomicCounter>(std::make_shared<std::atomic<uint64_t>>(0)));
    }
    return rw;
  }
};

TEST_F(WrapFixture, WrappersOfferTheAbilitiesOfWhatTheyWrapAndUnwrapping) {
  struct Case {
    const char* name;
    std::shared_ptr<Side> (*make)();
    unsigned abilities;
  } cases[] = {
      {"plain", MakeSide<Side>, 0},
      {"deadlines", MakeSide<DeadlineSide>, kReadDeadline},
      {"time-out reads", MakeSide<TimeoutSide>, kTimeoutRead},
      {"closing", MakeSide<CloseSide>, kClose},
      {"all", MakeSide<EverySide>, kAllStreamAbilities},
      {"unwrapping", MakeSide<UnwrapSide>, 0},
  };
  const clock::TimePoint t = clock::TimePoint{} + 42s;
  for (const auto& c : cases) {
    for (const auto& wrapping : kWrappings) {
      SCOPED_TRACE(::testing::Message() << c.name << ", wrapped: " << wrapping.name);
      std::shared_ptr<Side> side = c.make();
      i::StreamPtr w = Wrap(side, wrapping);
      EXPECT_EQ(FindStreamAbilities(*w).Mask(), c.abilities);
      if (wrapping.timeout || wrapping.stats) {
        // A wrapper that takes deadlines is the one interface for that.
        EXPECT_EQ(dynamic_cast<buf::DdlReaderWriter*>(w.get()) != nullptr,
                  (c.abilities & kReadDeadline) != 0);
        // A relay may look beneath it, telling it what went by.
        auto* ur = dynamic_cast<buf::UnwrapReader*>(w.get());
        auto* uw = dynamic_cast<buf::UnwrapWriter*>(w.get());
        ASSERT_NE(ur, nullptr);
        ASSERT_NE(uw, nullptr);
        EXPECT_NE(dynamic_cast<buf::Watcher*>(w.get()), nullptr);
        EXPECT_EQ(ur->OkayToUnwrapReader(), buf::Unwrap::kNow);
        EXPECT_EQ(uw->OkayToUnwrapWriter(), buf::Unwrap::kNow);
      }
      // Each ability offered reaches the wrapped side.
      if (auto* d = dynamic_cast<buf::ReadDeadliner*>(w.get())) {
        EXPECT_FALSE(d->SetReadDeadline(t));
        EXPECT_EQ(side->deadlines, std::vector<clock::TimePoint>{t});
      }
      if (auto* tr = dynamic_cast<buf::TimeoutReader*>(w.get())) {
        auto r = Await(tr->ReadMultiBufferTimeout(5s));
        ASSERT_TRUE(r);
        EXPECT_EQ(Text(*r), "payload");
        EXPECT_EQ(side->timeouts, std::vector<clock::Duration>{5s});
      }
      if (auto* closer = dynamic_cast<buf::Closer*>(w.get())) {
        EXPECT_FALSE(closer->Close());
        EXPECT_EQ(side->closes, 1);
      }
    }
  }
}

// Wrapping a client side changes nothing about the one-read copy: which way it reads, what it
// copies and what it returns are those of the bare side; only the counting sees the read.
TEST_F(WrapFixture, OneReadCopyIsTheSameThroughEveryWrapper) {
  struct Case {
    const char* name;
    std::shared_ptr<Side> (*make)();
    bool timed_out;
    Error want;  // compared by identity
    std::string copied;
    size_t deadlines;  // set and cleared around the read
    size_t timeout_reads;
  } cases[] = {
      {"plain reader", MakeSide<Side>, false, buf::ErrNotTimeoutReader(), "", 0, 0},
      {"deadline reader with data", MakeSide<DeadlineSide>, false, Error(), "payload", 2, 0},
      // A time-out under a read deadline is success with nothing written.
      {"deadline reader timing out", MakeSide<DeadlineSide>, true, Error(), "", 2, 0},
      {"TimeoutReader with data", MakeSide<TimeoutSide>, false, Error(), "payload", 0, 1},
      // A TimeoutReader's own time-out is its read's error.
      {"TimeoutReader timing out", MakeSide<TimeoutSide>, true, buf::ErrTimeout(), "", 0, 1},
      // Both abilities: the time-out read is taken and deadlines are left alone.
      {"both abilities", MakeSide<EverySide>, false, Error(), "payload", 0, 1},
  };
  for (const auto& c : cases) {
    for (const auto& wrapping : kWrappings) {
      SCOPED_TRACE(::testing::Message() << c.name << ", wrapped: " << wrapping.name);
      *up = 0;
      std::shared_ptr<Side> side = c.make();
      side->timed_out = c.timed_out;
      i::StreamPtr w = Wrap(side, wrapping);
      auto sink = std::make_shared<Side>();
      Error e = Await(buf::CopyOnceTimeout(*w, *sink, 2s));
      EXPECT_EQ(e, c.want) << fmt::format("{}", e);
      EXPECT_EQ(sink->written, c.copied);
      EXPECT_EQ(side->reads, c.deadlines > 0 ? 1 : 0);
      EXPECT_EQ(side->timeouts.size(), c.timeout_reads);
      if (c.timeout_reads > 0) {
        EXPECT_EQ(side->timeouts.back(), 2s);
      }
      ASSERT_EQ(side->deadlines.size(), c.deadlines);
      if (c.deadlines > 0) {
        EXPECT_EQ(side->deadlines.back(), clock::TimePoint{});
      }
      if (wrapping.stats) {
        EXPECT_EQ(up->load(), c.copied.size());
      }
    }
  }
}

}  // namespace
}  // namespace quarl::variants
