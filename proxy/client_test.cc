#include "proxy/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/buf/multi_buffer.h"
#include "common/pipe/link.h"
#include "common/pipe/pipe.h"
#include "common/testutil/buffers.h"
#include "common/testutil/testutil.h"
#include "proxy/server.h"

namespace quarl::proxy {
namespace {

namespace asio = boost::asio;
using testutil::RunCo;

struct FakeConn final : buf::Conn {
  asio::awaitable<Result<size_t>> Read(std::span<std::byte>) override {
    co_return Err(errors::Eof());
  }
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> src) override {
    co_return src.size();
  }
  asio::awaitable<Error> CloseWrite() override { co_return Error(); }
  Error SetWriteDeadline(clock::TimePoint) override { return Error(); }
  Error SetReadDeadline(clock::TimePoint) override { return Error(); }
  Error Close() override { return Error(); }
  net::Destination LocalAddr() const override {
    return net::TCPDestination(net::ParseIPFromString("127.0.0.9"), net::Port(4321));
  }
  net::Destination RemoteAddr() const override { return {}; }
};

struct FakeDialer final : i::Dialer {
  asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Dial(Context, net::Destination dst) override {
    dialed.push_back(dst);
    if (fail) co_return Err(fail);
    co_return std::make_shared<FakeConn>();
  }
  std::vector<net::Destination> dialed;
  Error fail;
};

struct FixedPicker final : i::PortSelector {
  uint16_t SelectPort() override { return 8443; }
};

// Captures DEBUG lines and restores the level and sinks it found.
class LogCapture {
 public:
  explicit LogCapture(log::Level level) : saved_level_(log::GetLevel()), saved_(log::GetSinks()) {
    log::SetLevel(level);
    log::SetSinks({log::NewCallbackSink([this](log::Level, std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    })});
  }
  ~LogCapture() {
    log::SetSinks(saved_);
    log::SetLevel(saved_level_);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  log::Level saved_level_;
  std::vector<log::SinkPtr> saved_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

std::atomic<int> local_addr_calls{0};
std::string CountedLocalAddr(buf::Conn& conn) {
  ++local_addr_calls;
  return ProxyConnLocalAddr(conn);
}

// The local address is looked up for the dial-ok line only when DEBUG is on; a failed dial logs
// nothing and returns the dialer's error as it is.
TEST(ClientSkeleton, DialOkLineOnlyAtDebug) {
  struct Case {
    const char* name;
    log::Level level;
    bool fail;
    int lookups;
    bool logged;
  };
  const Case cases[] = {
      {"debug on", log::Level::kDebug, false, 1, true},
      {"debug off", log::Level::kInfo, false, 0, false},
      {"failed dial at debug", log::Level::kDebug, true, 0, false},
  };
  const Error refused = errors::New("connection refused");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture(c.level);
    local_addr_calls = 0;
    FakeDialer dialer;
    if (c.fail) dialer.fail = refused;
    const net::Destination server =
        net::TCPDestination(net::ParseIPFromString("10.0.0.1"), net::Port(1080));
    auto conn = RunCo(DialServer(context::Background(), dialer, server, "test client dial ok",
                                 "laddr", CountedLocalAddr));
    ASSERT_EQ(dialer.dialed.size(), 1u);
    EXPECT_EQ(dialer.dialed[0].NetAddr(), "10.0.0.1:1080");
    EXPECT_EQ(conn.has_value(), !c.fail);
    if (c.fail) {
      EXPECT_TRUE(errors::Is(conn.error(), refused));
    }
    EXPECT_EQ(local_addr_calls, c.lookups);
    bool seen = false;
    for (const std::string& line : capture.Lines()) {
      if (line.find("test client dial ok") == std::string::npos) continue;
      seen = true;
      EXPECT_NE(line.find("127.0.0.9:4321"), std::string::npos) << line;
    }
    EXPECT_EQ(seen, c.logged);
  }
}

TEST(ClientSkeleton, ServerDestinationTakesThePickersPort) {
  FixedPicker picker;
  const net::Address a = net::Address::Domain("proxy.example");
  EXPECT_EQ(ServerDestination(a, &picker, net::Port(1), net::Network::TCP).NetAddr(),
            "proxy.example:8443");
  auto fixed = ServerDestination(a, nullptr, net::Port(1), net::Network::UDP);
  EXPECT_EQ(fixed.NetAddr(), "proxy.example:1");
  EXPECT_EQ(fixed.network, net::Network::UDP);
}

// The first-payload wait: data that is there, nothing in time, a reader that cannot wait and a
// failed read all give the request something to send (possibly nothing) without an error.
TEST(ClientSkeleton, FirstPayload) {
  struct Waiting final : buf::Reader, buf::TimeoutReader {
    asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
      co_return Err(errors::Eof());
    }
    asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBufferTimeout(
        clock::Duration wait) override {
      waited = wait;
      if (result) co_return Err(result);
      co_return testutil::MbOf({"hello"});
    }
    Error result;
    clock::Duration waited{};
  };
  struct Plain final : buf::Reader {
    asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
      ++reads;
      co_return testutil::MbOf({"never"});
    }
    int reads = 0;
  };
  {
    Waiting w;
    auto mb = RunCo(ReadFirstPayload(w, std::chrono::milliseconds(10)));
    EXPECT_EQ(testutil::Text(mb), "hello");
    EXPECT_EQ(w.waited, std::chrono::milliseconds(10));
    mb.Release();
  }
  for (Error e : {buf::ErrTimeout(), errors::New("IO timeout"), errors::New("broken pipe")}) {
    SCOPED_TRACE(e.Message());
    Waiting w;
    w.result = e;
    auto mb = RunCo(ReadFirstPayload(w, std::chrono::seconds(1)));
    EXPECT_TRUE(mb.IsEmpty());
  }
  Plain p;
  EXPECT_TRUE(RunCo(ReadFirstPayload(p, std::chrono::seconds(1))).IsEmpty());
  EXPECT_EQ(p.reads, 0) << "a reader that cannot wait is not read";
}

// What a protocol client's first copy turns into: data copied, or success with nothing copied when
// the wait ran out or the flow cannot wait, or the failure of the read or the write.
TEST(ClientSkeleton, CopyFirstPayload) {
  // Answers a read with `result`, or "hello" when none; a deadline may be set.
  struct Deadlined final : buf::Reader, buf::ReadDeadliner {
    asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
      ++reads;
      if (result) co_return Err(result);
      co_return testutil::MbOf({"hello"});
    }
    Error SetReadDeadline(clock::TimePoint t) override {
      deadlines.push_back(t);
      return Error();
    }
    Error result;
    int reads = 0;
    std::vector<clock::TimePoint> deadlines;
  };
  struct Plain final : buf::Reader {
    asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
      ++reads;
      co_return testutil::MbOf({"never"});
    }
    int reads = 0;
  };
  struct Sink final : buf::Writer {
    asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override {
      got += testutil::Text(mb);
      ++writes;
      mb.Release();
      co_return fail;
    }
    std::string got;
    int writes = 0;
    Error fail;
  };
  const Error broken = errors::New("broken pipe");

  struct Case {
    const char* name;
    Error read_result;
    Error write_result;
    Error want;  // none: success
    std::string want_written;
  };
  const Case cases[] = {
      {"data", Error(), Error(), Error(), "hello"},
      {"deadline passed", buf::ErrTimeout(), Error(), Error(), ""},
      {"wrapped deadline", errors::Wrap("read tcp: {}", buf::ErrTimeout()), Error(), Error(), ""},
      {"read fails", broken, Error(), broken, ""},
      {"end of stream", errors::Eof(), Error(), errors::Eof(), ""},
      {"write fails", Error(), broken, broken, "hello"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Deadlined r;
    r.result = c.read_result;
    Sink w;
    w.fail = c.write_result;
    Error got = RunCo(CopyFirstPayload(r, w, std::chrono::milliseconds(10)));
    if (c.want) {
      EXPECT_TRUE(errors::Is(got, c.want)) << got.Message();
    } else {
      EXPECT_FALSE(got) << got.Message();
    }
    EXPECT_EQ(w.got, c.want_written);
    EXPECT_EQ(r.reads, 1);
    ASSERT_EQ(r.deadlines.size(), 2u) << "the deadline is set and cleared";
    EXPECT_EQ(r.deadlines[1], clock::TimePoint{});
  }

  Plain p;
  Sink w;
  EXPECT_FALSE(RunCo(CopyFirstPayload(p, w, std::chrono::seconds(1))));
  EXPECT_EQ(p.reads, 0) << "a reader that cannot wait is not read";
  EXPECT_EQ(w.writes, 0);
}

// A flow that can wait with a time-out (a link of the dispatcher) is waited for exactly as long as
// the protocol says, on the manual clock: the copy ends at the time-out and not before, with
// nothing written and no error; data written inside the wait goes out.
TEST(ClientSkeleton, CopyFirstPayloadWaitsOnTheClock) {
  struct Sink final : buf::Writer {
    asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override {
      got += testutil::Text(mb);
      mb.Release();
      co_return Error();
    }
    std::string got;
  };
  for (clock::Duration wait : {clock::Duration(std::chrono::milliseconds(10)),
                               clock::Duration(std::chrono::milliseconds(500))}) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
    clock::ManualTime time;
    testutil::IoThread io;
    auto [flow, peer] = pipe::NewLinks(1 << 16, false);
    Sink w;
    auto copied = testutil::Start(io.NewStrand(), CopyFirstPayload(*flow, w, wait));
    testutil::Advance(io, wait - std::chrono::milliseconds(1));
    io.RunUntilIdle();
    EXPECT_FALSE(testutil::Ready(copied)) << "ended before its wait";
    testutil::Advance(io, std::chrono::milliseconds(1));
    io.RunUntilIdle();
    ASSERT_TRUE(testutil::Ready(copied));
    EXPECT_FALSE(copied.get()) << "a wait that ran out is no failure";
    EXPECT_EQ(w.got, "");

    Sink w2;
    auto second = testutil::Start(io.NewStrand(), CopyFirstPayload(*flow, w2, wait));
    io.RunUntilIdle();
    EXPECT_FALSE(io.Run(peer->WriteMultiBuffer(testutil::MbOf({"first"}))));
    io.RunUntilIdle();
    ASSERT_TRUE(testutil::Ready(second)) << "data inside the wait ends it at once";
    EXPECT_FALSE(second.get());
    EXPECT_EQ(w2.got, "first");
    flow->Close();
    peer->Close();
    io.Join();
  }
}

}  // namespace
}  // namespace quarl::proxy
