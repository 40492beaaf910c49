#include "transport/protocols/splithttp/listener.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/buf/socket_conn.h"
#include "common/testutil/testutil.h"
#include "transport/listener/listen.h"
#include "transport/listener/test_util.h"
#include "transport/protocols/splithttp/test_util.h"

namespace quarl::splithttp {
namespace {

namespace asio = boost::asio;

const std::string kReferer = "http://a.test/p/?x_padding=" + std::string(150, 'X');

class XhttpH2cTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (session_) session_->Close(Error());
    if (listener_) listener_->Close();
    io_.Drain();
  }

  void Start(SplitHttpConfig cfg) {
    auto l = testing::ListenLoopback(io_, std::move(cfg), accepted_);
    ASSERT_TRUE(l) << l.error().Message();
    listener_ = *l;
    uint16_t port = listener_->Addr().port.Value();
    auto ex = io_.NewStrand();
    auto dial = [port, ex]() -> asio::awaitable<Result<std::shared_ptr<http2::Session>>> {
      asio::ip::tcp::socket s(ex);
      asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
      co_await s.async_connect(ep, asio::use_awaitable);
      auto conn = std::make_shared<buf::TcpConn>(std::move(s));
      co_return http2::Session::Client(conn, ex);
    };
    auto s = io_.Run(asio::co_spawn(ex, dial, asio::use_awaitable));
    ASSERT_TRUE(s) << s.error().Message();
    session_ = *s;
  }

  std::shared_ptr<http2::Stream> Open(std::string method, std::string path, bool end,
                                      std::string referer = kReferer) {
    http2::Request req;
    req.method = std::move(method);
    req.scheme = "http";
    req.authority = "a.test";
    req.path = std::move(path);
    req.headers = {{"referer", std::move(referer)}};
    auto st = io_.Run(session_->Open(std::move(req), end));
    EXPECT_TRUE(st) << st.error().Message();
    return st ? *st : nullptr;
  }
  // A POST with `body`; the answer's status and whether it carried the padding header.
  std::pair<int, bool> Post(std::string path, std::string body, std::string referer = kReferer) {
    auto st = Open("POST", std::move(path), false, std::move(referer));
    if (!st) return {0, false};
    auto write = [st, body]() -> asio::awaitable<Error> {
      auto bytes = std::as_bytes(std::span(body));
      buf::MultiBuffer mb = buf::MergeBytes(buf::MultiBuffer(), bytes);
      if (Error e = co_await st->WriteMultiBuffer(std::move(mb))) co_return e;
      co_return co_await st->CloseWrite();
    };
    // A refusal may come, and end the stream, before the body is out: the answer tells.
    (void)io_.Run(write());
    auto r = io_.Run(st->ReadResponse());
    if (!r) return {0, false};
    return {r->status, http2::FindHeader(r->headers, "x-padding") != nullptr};
  }
  std::shared_ptr<buf::Conn> Accepted() { return accepted_.Next(); }

  testutil::IoThread io_{2};
  std::shared_ptr<Listener> listener_;
  std::shared_ptr<http2::Session> session_;
  testing::AcceptedConns accepted_;
};

TEST_F(XhttpH2cTest, PacketUpOutOfOrder) {
  SplitHttpConfig cfg;
  cfg.set_path("/p");
  Start(cfg);
  auto down = Open("GET", "/p/sess", true);
  ASSERT_TRUE(down);
  auto head = io_.Run(down->ReadResponse());
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(*http2::FindHeader(head->headers, "content-type"), "text/event-stream");
  auto conn = Accepted();
  ASSERT_TRUE(conn);
  EXPECT_EQ(Post("/p/sess/2", "!"), std::make_pair(200, true));
  EXPECT_EQ(Post("/p/sess/0", "hello "), std::make_pair(200, true));
  EXPECT_EQ(Post("/p/sess/1", "world"), std::make_pair(200, true));
  EXPECT_EQ(io_.Run(transport::testing::ReadN(*conn, 12)), "hello world!");
  std::string reply = "down";
  auto w = io_.Run(conn->Write(std::as_bytes(std::span(reply))));
  ASSERT_TRUE(w);
  auto mb = io_.Run(down->ReadMultiBuffer());
  ASSERT_TRUE(mb);
  std::string got;
  for (const auto& b : *mb) got.append(reinterpret_cast<const char*>(b.Bytes().data()), b.Len());
  mb->Release();
  EXPECT_EQ(got, "down");
  EXPECT_EQ(listener_->Sessions(), 1u);
  conn->Close();
  EXPECT_TRUE(testutil::Eventually([&] { return listener_->Sessions() == 0; }));
}

TEST_F(XhttpH2cTest, Statuses) {
  SplitHttpConfig cfg;
  cfg.set_path("/p");
  cfg.mutable_scmaxeachpostbytes()->set_from(4);
  cfg.mutable_scmaxeachpostbytes()->set_to(4);
  Start(cfg);
  struct Case {
    std::string path, body, referer;
    int status;
    bool padded;
  } cases[] = {
      {"/p/s/0", "1234", kReferer, 200, true},
      {"/p/s/1", "12345", kReferer, 413, true},
      {"/p", "x", kReferer, 404, false},
      {"/p/s/2", "x", "http://a.test/p/?x_padding=" + std::string(1001, 'X'), 400, true},
      {"/p/s/x", "x", kReferer, 500, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Post(c.path, c.body, c.referer), std::make_pair(c.status, c.padded)) << c.path;
  }
  // The second stream-up upload of a session is refused.
  auto first = Open("POST", "/p/u", false);
  ASSERT_TRUE(first);
  auto head = io_.Run(first->ReadResponse());
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(Post("/p/u", "x"), std::make_pair(409, true));
}

}  // namespace
}  // namespace quarl::splithttp
