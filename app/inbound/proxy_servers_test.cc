#include "app/inbound/proxy_servers.h"

#include <gtest/gtest.h>

#include "app/inbound/test_servers.h"
#include "common/buf/buffer.h"
#include "common/testutil/buffers.h"
#include "common/testutil/testutil.h"

namespace quarl::inbound {
namespace {

namespace asio = boost::asio;

// A fallback server that reads `peek` bytes and takes the connection when it starts with `magic`,
// recording "<name>:<everything it read>"; otherwise it hands the bytes back.
class PeekServer final : public FallbackProxyServer, public common::Closable {
 public:
  PeekServer(std::string name, char magic, size_t peek, std::vector<std::string>* log)
      : name_(std::move(name)), magic_(magic), peek_(peek), log_(log) {}

  std::vector<net::Network> Network() const override { return {net::Network::TCP}; }
  asio::awaitable<Error> Process(Context ctx, std::shared_ptr<buf::Conn> conn) override {
    auto r = co_await FallbackProcess(std::move(ctx), std::move(conn));
    co_return r.err;
  }
  asio::awaitable<FallbackResult> FallbackProcess(Context,
                                                  std::shared_ptr<buf::Conn> conn) override {
    std::string got;
    std::array<std::byte, 1> one;
    while (got.size() < peek_) {
      auto n = co_await conn->Read(one);
      if (!n) break;
      got.push_back(char(one[0]));
    }
    if (!got.empty() && got[0] == magic_) {
      std::array<std::byte, 256> rest;
      while (true) {
        auto n = co_await conn->Read(rest);
        if (!n) break;
        got.append(reinterpret_cast<const char*>(rest.data()), *n);
      }
      log_->push_back(name_ + ":" + got);
      co_return FallbackResult{false, {}, Error()};
    }
    co_return FallbackResult{true, testutil::FromText(got), errors::New(name_ + " refused")};
  }
  Error Close() override {
    log_->push_back("close " + name_);
    return errors::New(name_ + " close failed");
  }

 private:
  std::string name_;
  char magic_;
  size_t peek_;
  std::vector<std::string>* log_;
};

std::shared_ptr<testing::ScriptServer> LastResort(std::vector<std::string>* log) {
  return std::make_shared<testing::ScriptServer>(
      [log](Context, std::shared_ptr<buf::Conn> c) -> asio::awaitable<Error> {
        std::string got;
        std::array<std::byte, 3> b;  // small reads: held bytes and the stream behind them
        while (true) {
          auto n = co_await c->Read(b);
          if (!n) break;
          got.append(reinterpret_cast<const char*>(b.data()), *n);
        }
        log->push_back("last:" + got);
        co_return Error();
      });
}

struct ChainCase {
  std::string name;
  std::string input;
  bool with_last_resort;
  std::string want_log;
  std::string want_error;
};

class ProxyServersTest : public ::testing::TestWithParam<ChainCase> {
 protected:
  void TearDown() override { EXPECT_EQ(buf::LiveCount(), live_); }
  int64_t live_ = buf::LiveCount();
};

TEST_P(ProxyServersTest, TriesServersInOrder) {
  const auto& c = GetParam();
  std::vector<std::string> log;
  ProxyServers servers;
  servers.fallback_proxy_servers = {std::make_shared<PeekServer>("socks", '\x05', 3, &log),
                                    std::make_shared<PeekServer>("other", 'X', 5, &log)};
  if (c.with_last_resort) servers.proxy_server = LastResort(&log);
  auto conn = std::make_shared<testing::TextConn>(c.input);
  Error err = testutil::RunCo(servers.Process(Context(), conn));
  EXPECT_EQ(err ? err.Message() : "", c.want_error);
  ASSERT_EQ(log.size(), c.want_log.empty() ? 0u : 1u);
  if (!log.empty()) {
    EXPECT_EQ(log[0], c.want_log);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Chains, ProxyServersTest,
    ::testing::Values(
        ChainCase{"first_takes", std::string("\x05\x01\x00rest", 7), true,
                  std::string("socks:\x05\x01\x00rest", 13), ""},
        ChainCase{"second_sees_the_first_bytes_again", "Xhello world", true, "other:Xhello world",
                  ""},
        ChainCase{"last_resort_sees_the_whole_request", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", true,
                  "last:GET / HTTP/1.1\r\nHost: a\r\n\r\n", ""},
        ChainCase{"short_stream", "G", true, "last:G", ""},
        ChainCase{"empty_stream", "", true, "last:", ""},
        ChainCase{"no_last_resort", "GET /", false, "", "no proxy server to handle the conn"}),
    [](const auto& info) { return info.param.name; });

TEST(ProxyServersClose, ClosesFallbacksThenLastResortAndJoinsErrors) {
  std::vector<std::string> log;
  ProxyServers servers;
  servers.fallback_proxy_servers = {std::make_shared<PeekServer>("a", 'a', 1, &log),
                                    std::make_shared<PeekServer>("b", 'b', 1, &log)};
  auto last = LastResort(&log);
  servers.proxy_server = last;
  Error err = servers.Close();
  EXPECT_EQ(log, (std::vector<std::string>{"close a", "close b"}));
  EXPECT_EQ(last->closes.load(), 1);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Joined().size(), 2u);
}

struct ShapeCase {
  std::string name;
  std::string servers;    // F: fallback server, P: plain server, in configuration order
  std::string fallbacks;  // the fallback chain, by position in `servers`
  int last_resort;        // by position; -1: the handler is the only server itself
};

class MakeHandlerTest : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(MakeHandlerTest, Shape) {
  const auto& c = GetParam();
  std::vector<std::string> log;
  std::vector<std::shared_ptr<ProxyServer>> servers;
  for (char k : c.servers) {
    if (k == 'F') {
      servers.push_back(std::make_shared<PeekServer>("f", 'f', 1, &log));
    } else {
      servers.push_back(LastResort(&log));
    }
  }
  auto h = MakeTcpHandler(servers);
  if (c.last_resort == -1) {
    EXPECT_EQ(h, servers.empty() ? nullptr : std::shared_ptr<ConnHandler>(servers[0]));
    return;
  }
  auto* ps = dynamic_cast<ProxyServers*>(h.get());
  ASSERT_NE(ps, nullptr);
  std::string chain;
  for (const auto& f : ps->fallback_proxy_servers) {
    for (size_t i = 0; i < servers.size(); ++i) {
      if (servers[i] == f) chain += std::to_string(i);
    }
  }
  EXPECT_EQ(chain, c.fallbacks);
  EXPECT_EQ(ps->proxy_server, servers[c.last_resort]);
}

INSTANTIATE_TEST_SUITE_P(Shapes, MakeHandlerTest,
                         ::testing::Values(ShapeCase{"none", "", "", -1},
                                           ShapeCase{"one_plain", "P", "", -1},
                                           ShapeCase{"one_fallback", "F", "", -1},
                                           ShapeCase{"socks_then_http", "FP", "0", 1},
                                           ShapeCase{"plain_first", "PF", "1", 0},
                                           ShapeCase{"only_fallbacks", "FFF", "01", 2},
                                           ShapeCase{"two_plain_last_wins", "PFP", "1", 2}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quarl::inbound
