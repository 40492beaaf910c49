#include "proxy/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/buf/multi_buffer.h"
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

}  // namespace
}  // namespace quarl::proxy
