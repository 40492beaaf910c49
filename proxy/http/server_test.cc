#include "proxy/http/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "common/log/log.h"
#include "common/pipe/link.h"
#include "common/testutil/buffers.h"
#include "common/testutil/testutil.h"
#include "i/testing/testing.h"
#include "proxy/context.h"
#include "proxy/http/basic_auth.h"
#include "proxy/http/headers.h"
#include "proxy/http/test_peers.h"

namespace quarl::http {
namespace {

namespace asio = boost::asio;

using ::testing::HasSubstr;
using ::testing::StartsWith;

// ---- header helpers ----

TEST(RemoveHopByHopHeadersTest, Table) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> in;
    std::vector<std::string> kept;  // names left, in order
  };
  const std::vector<Case> cases = {
      {"fixed set",
       {{"Proxy-Connection", "keep-alive"},
        {"Proxy-Authenticate", "Basic"},
        {"Proxy-Authorization", "Basic eA=="},
        {"TE", "trailers"},
        {"Trailers", "X"},
        {"Transfer-Encoding", "chunked"},
        {"Upgrade", "h2c"},
        {"Keep-Alive", "timeout=4"},
        {"Accept", "*/*"}},
       {"Accept"}},
      {"connection names further headers",
       {{"Connection", "X-Foo , x-bar"}, {"X-Foo", "1"}, {"X-Bar", "2"}, {"X-Baz", "3"}},
       {"X-Baz"}},
      {"lower-case names match", {{"proxy-connection", "close"}, {"host", "a"}}, {"host"}},
      {"only the first connection value counts",
       {{"Connection", "X-A"}, {"Connection", "X-B"}, {"X-A", "1"}, {"X-B", "2"}},
       {"X-B"}},
      {"empty connection tokens are ignored", {{"Connection", " , ,"}, {"A", "1"}}, {"A"}},
  };
  for (const auto& c : cases) {
    Header h;
    for (const auto& [k, v] : c.in) h.insert(k, v);
    RemoveHopByHopHeaders(h);
    std::vector<std::string> names;
    for (const auto& f : h) names.emplace_back(f.name_string());
    EXPECT_EQ(names, c.kept) << c.name;
  }
}

TEST(ParseXForwardedForTest, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> values;  // one header line each
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"absent", {}, {}},
      {"empty", {""}, {}},
      {"ips with spaces", {"1.2.3.4, 2001:db8::1"}, {"1.2.3.4", "[2001:db8::1]"}},
      {"domain kept as written", {"10.0.0.1, proxy.example"}, {"10.0.0.1", " proxy.example"}},
      {"first value only", {"1.1.1.1", "2.2.2.2"}, {"1.1.1.1"}},
  };
  for (const auto& c : cases) {
    Header h;
    for (const auto& v : c.values) h.insert("X-Forwarded-For", v);
    std::vector<std::string> got;
    for (const auto& a : ParseXForwardedFor(h)) got.push_back(a.String());
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(ParseTargetTest, Table) {
  struct Case {
    std::string target;
    bool connect;
    std::string scheme, host, path_query;
  };
  const std::vector<Case> cases = {
      {"http://example.com/a?b=c", false, "http", "example.com", "/a?b=c"},
      {"HTTPS://example.com:8443", false, "HTTPS", "example.com:8443", "/"},
      {"http://user:pw@[::1]:81/x#frag", false, "http", "[::1]:81", "/x"},
      {"http://h?q", false, "http", "h", "/?q"},
      {"/only/path", false, "", "", "/only/path"},
      {"example.com:443", true, "", "example.com:443", "/"},
      {"example.com", true, "", "example.com", "/"},
      {"*", false, "", "", "*"},
  };
  for (const auto& c : cases) {
    Target t = ParseTarget(c.target, c.connect);
    EXPECT_EQ(t.scheme, c.scheme) << c.target;
    EXPECT_EQ(t.host, c.host) << c.target;
    EXPECT_EQ(t.path_query, c.path_query) << c.target;
  }
}

TEST(BasicAuthTest, RoundTripsAndRefusals) {
  EXPECT_EQ(BasicAuthorization("user", "pass"), "Basic dXNlcjpwYXNz");
  // An empty password still has its colon.
  EXPECT_EQ(BasicAuthorization("u", ""), "Basic dTo=");
  auto parsed = ParseBasicAuthorization("basic dTo=");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->first, "u");
  EXPECT_EQ(parsed->second, "");
  parsed = ParseBasicAuthorization(BasicAuthorization("a:b", "c:d"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->first, "a");
  EXPECT_EQ(parsed->second, "b:c:d");
  for (const char* bad : {"", "Bearer dXNlcjpwYXNz", "Basic ", "Basic !!!!", "Basic dXNlcg=="}) {
    EXPECT_FALSE(ParseBasicAuthorization(bad)) << bad;
  }
}

// ---- the server over an in-memory connection ----

class ServerRig : public testutil::IoThreadTest {
 protected:
  void Start(Authenticator auth = {}) {
    out_ = std::make_shared<i::testing::LinkOutbound>("out");
    server_ = std::make_shared<Server>(ServerSettings{nullptr, out_, std::move(auth)});
    auto [a, b] = pipe::NewLinks(64 * 1024, false);
    client_ = a;
    auto lc = std::make_shared<pipe::LinkConn>(
        b, net::TCPDestination(net::ParseAddress("127.0.0.1"), 1080),
        net::TCPDestination(net::ParseAddress("127.0.0.1"), 50000), false);
    auto conn = std::make_shared<testing::AddrConn>(
        lc, net::TCPDestination(net::ParseAddress("127.0.0.1"), 1080),
        net::TCPDestination(net::ParseAddress("127.0.0.1"), 50000));
    result_ = testutil::Start(io.NewStrand(), server_->Process(context::Background(), conn));
  }
  void TearDown() override {
    if (client_) client_->Interrupt();
    if (result_.valid()) result_.wait();
    // The test plays the servers: their ends go with the test.
    for (auto& l : server_ends_) l->Interrupt();
    server_ends_.clear();
    out_.reset();
    server_.reset();
    client_.reset();
    testutil::IoThreadTest::TearDown();
  }

  void Send(std::shared_ptr<pipe::Link> l, std::string_view s) {
    ASSERT_FALSE(io.Run(l->WriteMultiBuffer(testutil::FromText(s))));
  }
  // Reads until `n` bytes came or the stream ended.
  std::string Recv(std::shared_ptr<pipe::Link> l, size_t n) {
    std::string got;
    while (got.size() < n) {
      auto r = io.Run(l->ReadMultiBuffer());
      if (!r) break;
      got += testutil::Text(*r);
      r->Release();
    }
    return got;
  }
  std::string RecvAll(std::shared_ptr<pipe::Link> l) { return Recv(l, SIZE_MAX); }
  // Reads until a message head has come (a request without a body: the request side stays open
  // until the response is in).
  std::string RecvHead(std::shared_ptr<pipe::Link> l) {
    std::string got;
    while (got.find("\r\n\r\n") == std::string::npos) {
      auto r = io.Run(l->ReadMultiBuffer());
      if (!r) break;
      got += testutil::Text(*r);
      r->Release();
    }
    return got;
  }
  i::testing::LinkOutbound::Flow NextFlow() {
    auto f = io.Run(out_->NextFlow());
    EXPECT_TRUE(f);
    if (f) server_ends_.push_back(f->link);
    return f ? std::move(*f) : i::testing::LinkOutbound::Flow{};
  }

  std::shared_ptr<i::testing::LinkOutbound> out_;
  std::shared_ptr<Server> server_;
  std::shared_ptr<pipe::Link> client_;
  std::future<Error> result_;
  std::vector<std::shared_ptr<pipe::Link>> server_ends_;
};

constexpr std::string_view kOK = "HTTP/1.1 200 Connection established\r\n\r\n";

TEST_F(ServerRig, ConnectKeepsEarlyBytesFirstAndDefaultsToPort80) {
  Start();
  // A TLS hello right behind the head, before the answer came.
  Send(client_, "CONNECT example.com HTTP/1.1\r\nHost: example.com\r\n\r\n\x16\x03\x01hello");
  EXPECT_EQ(Recv(client_, kOK.size()), kOK);
  auto flow = NextFlow();
  EXPECT_EQ(flow.dst, net::TCPDestination(net::ParseAddress("example.com"), 80));
  EXPECT_EQ(Recv(flow.link, 8), "\x16\x03\x01hello");
  Send(client_, "more");
  EXPECT_EQ(Recv(flow.link, 4), "more");
  Send(flow.link, "back");
  EXPECT_EQ(Recv(client_, 4), "back");
}

TEST_F(ServerRig, TargetHostsAndPorts) {
  struct Case {
    std::string request;
    std::string want;  // the flow's destination, or the error text
  };
  const std::vector<Case> cases = {
      {"CONNECT [2001:db8::1]:8443 HTTP/1.1\r\n\r\n", "[2001:db8::1]:8443"},
      {"CONNECT example.com:0x50 HTTP/1.1\r\n\r\n", "example.com:80"},
      {"CONNECT example.com:0o17 HTTP/1.1\r\n\r\n", "example.com:15"},
      {"CONNECT 10.1.2.3:443 HTTP/1.1\r\n\r\n", "10.1.2.3:443"},
      {"CONNECT example.com:8_443 HTTP/1.1\r\n\r\n", "example.com:8443"},
      {"CONNECT example.com:70000 HTTP/1.1\r\n\r\n", "malformed proxy host: "},
      {"CONNECT example.com:99999 HTTP/1.1\r\n\r\n", "malformed proxy host: "},
      {"CONNECT a:b:c HTTP/1.1\r\n\r\n", "malformed proxy host: "},
      {"CONNECT 2001:db8::1:443 HTTP/1.1\r\n\r\n", "malformed proxy host: "},
      {"CONNECT :443 HTTP/1.1\r\n\r\n", "malformed proxy host: empty host"},
      {"GET http://:8080/ HTTP/1.1\r\n\r\n", "malformed proxy host: empty host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    Start();
    Send(client_, c.request);
    if (c.want.starts_with("malformed")) {
      Error err = result_.get();
      EXPECT_THAT(err.Message(), StartsWith(c.want));
      // The client hears why, and no flow was started.
      client_->Close();
      EXPECT_EQ(RecvAll(client_),
                "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nProxy-Connection: close\r\n"
                "Content-Length: 0\r\n\r\n");
      EXPECT_EQ(out_->Calls(), 0);
    } else {
      EXPECT_EQ(Recv(client_, kOK.size()), kOK);
      auto flow = NextFlow();
      EXPECT_EQ(flow.dst.NetAddr(), c.want);
      EXPECT_EQ(flow.dst.network, net::Network::TCP);
      client_->Interrupt();
      flow.link->Interrupt();
      result_.wait();
    }
    client_.reset();
    out_.reset();
  }
}

TEST_F(ServerRig, AbsoluteHttpsRequestIsSentInOriginForm) {
  Start();
  Send(client_,
       "GET https://example.com/a/b?c=d HTTP/1.1\r\nHost: ignored.example\r\nAccept: */*\r\n"
       "Proxy-Connection: keep-alive\r\nConnection: keep-alive\r\n\r\n");
  auto flow = NextFlow();
  EXPECT_EQ(flow.dst, net::TCPDestination(net::ParseAddress("example.com"), 443));
  EXPECT_EQ(RecvHead(flow.link),
            "GET /a/b?c=d HTTP/1.1\r\nHost: example.com\r\nAccept: */*\r\n"
            "Connection: close\r\n\r\n");
  Send(flow.link, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi");
  const std::string want =
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nProxy-Connection: keep-alive\r\n"
      "Connection: keep-alive\r\nKeep-Alive: timeout=4\r\n\r\nhi";
  EXPECT_EQ(Recv(client_, want.size()), want);
  // The request side ends once the response is in, not before.
  EXPECT_EQ(RecvAll(flow.link), "");

  // The connection stays for the next request, which is a flow of its own.
  Send(client_, "GET http://10.0.0.2:8080/ HTTP/1.1\r\nHost: 10.0.0.2:8080\r\n\r\n");
  auto second = NextFlow();
  EXPECT_EQ(second.dst, net::TCPDestination(net::ParseAddress("10.0.0.2"), 8080));
  EXPECT_EQ(RecvHead(second.link),
            "GET / HTTP/1.1\r\nHost: 10.0.0.2:8080\r\nConnection: close\r\n\r\n");
  Send(second.link, "HTTP/1.1 204 No Content\r\n\r\n");
  // The client is told so, or it would send its next request into the closing connection.
  const std::string closing = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(Recv(client_, closing.size()), closing);
  // Without "Proxy-Connection: keep-alive" the connection ends after that response.
  EXPECT_FALSE(result_.get());
}

TEST_F(ServerRig, RequestBodiesKeepTheirFraming) {
  struct Case {
    const char* name;
    std::string request;
    std::string upstream;
  };
  const std::vector<Case> cases = {
      {"length", "POST http://h/p HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
       "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello"},
      {"chunked",
       "POST http://h/p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n"
       "0\r\n\r\n",
       "POST /p HTTP/1.1\r\nHost: h\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"},
      {"user agent goes right behind host",
       "GET http://h/ HTTP/1.1\r\nAccept: x\r\nUser-Agent: t/1\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: h\r\nUser-Agent: t/1\r\nAccept: x\r\nConnection: close\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    Send(client_, c.request);
    auto flow = NextFlow();
    EXPECT_EQ(Recv(flow.link, c.upstream.size()), c.upstream);
    Send(flow.link, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    EXPECT_THAT(Recv(client_, 15), StartsWith("HTTP/1.1 200 OK"));
    EXPECT_EQ(RecvAll(flow.link), "");  // nothing behind the body
    EXPECT_FALSE(result_.get());
    client_.reset();
    out_.reset();
  }
}

TEST_F(ServerRig, ResponsesOfUnknownLengthEndTheConnection) {
  struct Case {
    const char* name;
    std::string upstream;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"chunked stays chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-A: 1\r\n\r\n4\r\nwiki\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nX-A: 1\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
       "4\r\nwiki\r\n0\r\n\r\n"},
      {"close delimited, server's version kept", "HTTP/1.0 200 OK\r\nX-B: 2\r\n\r\nuntil eof",
       "HTTP/1.0 200 OK\r\nX-B: 2\r\nConnection: close\r\n\r\nuntil eof"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    Send(client_, "GET http://h/ HTTP/1.1\r\nProxy-Connection: keep-alive\r\n\r\n");
    auto flow = NextFlow();
    RecvHead(flow.link);
    Send(flow.link, c.upstream);
    ASSERT_FALSE(io.Run(flow.link->CloseWrite()));
    EXPECT_EQ(RecvAll(client_), c.want);
    // Even though the client asked to keep the connection.
    EXPECT_FALSE(result_.get());
    client_.reset();
    out_.reset();
  }
}

TEST_F(ServerRig, RequestBodiesWhoseEndCannotBeFoundAreRefused) {
  struct Case {
    const char* name;
    std::string request;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"coding behind the chunks",
       "POST http://h/p HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 501 Not Implemented"},
      {"coding under the chunks",
       "POST http://h/p HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 501 Not Implemented"},
      {"unknown coding alone", "POST http://h/p HTTP/1.1\r\nTransfer-Encoding: x-mine\r\n\r\nabc",
       "HTTP/1.1 501 Not Implemented"},
      // The parser already refuses this one as malformed.
      {"chunked twice",
       "POST http://h/p HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"
       "\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    Send(client_, c.request);
    Error err = result_.get();
    EXPECT_TRUE(err);
    client_->Close();
    std::string got = RecvAll(client_);
    EXPECT_THAT(got, StartsWith(c.status + "\r\n"));
    EXPECT_THAT(got, HasSubstr("Connection: close\r\n"));
    EXPECT_EQ(out_->Calls(), 0);
    client_.reset();
    out_.reset();
  }
}

TEST_F(ServerRig, BrokenChunkSizeIsTheClientsFault) {
  const std::vector<std::string> sizes = {"10000000000000000", "fffffffffffffffff", "zz"};
  for (const auto& size : sizes) {
    SCOPED_TRACE(size);
    Start();
    Send(client_, "POST http://h/p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + size +
                      "\r\nabc\r\n0\r\n\r\n");
    EXPECT_THAT(RecvAll(client_), StartsWith("HTTP/1.1 400 Bad Request\r\n"));
    Error err = result_.get();
    EXPECT_THAT(err.Message(), StartsWith("connection ends: failed to write whole request: "));
    client_.reset();
    out_.reset();
  }
}

TEST_F(ServerRig, OriginSwitchingProtocolsIsRefused) {
  Start();
  Send(client_,
       "GET http://h/chat HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
       "Proxy-Connection: keep-alive\r\n\r\n");
  auto flow = NextFlow();
  EXPECT_EQ(RecvHead(flow.link), "GET /chat HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  Send(flow.link,
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
       "Connection: Upgrade\r\n\r\nframes");
  const std::string got = RecvAll(client_);
  EXPECT_THAT(got, StartsWith("HTTP/1.1 502 Bad Gateway\r\n"));
  EXPECT_THAT(got, HasSubstr("Connection: close\r\n"));
  EXPECT_THAT(got, ::testing::EndsWith("\r\n\r\nprotocol upgrade is not relayed by proxy"));
  EXPECT_THAT(got, ::testing::Not(HasSubstr("frames")));
  EXPECT_FALSE(result_.get());
}

// The outbound's result for every flow, beside the outbound itself.
class RecordingHandler final : public i::Handler {
 public:
  explicit RecordingHandler(std::shared_ptr<i::Handler> inner) : inner_(std::move(inner)) {}
  asio::awaitable<Error> HandleFlow(Context ctx, net::Destination dst, i::StreamPtr rw) override {
    Error err = co_await inner_->HandleFlow(std::move(ctx), std::move(dst), std::move(rw));
    {
      std::lock_guard lock(mu_);
      results_.push_back(err);
    }
    co_return err;
  }
  asio::awaitable<Error> HandlePacketConn(Context, net::Destination, i::PacketStreamPtr) override {
    co_return Error();
  }
  std::vector<Error> Results() {
    std::lock_guard lock(mu_);
    return results_;
  }

 private:
  std::shared_ptr<i::Handler> inner_;
  std::mutex mu_;
  std::vector<Error> results_;
};

TEST_F(ServerRig, ServedRequestEndsItsFlowWithoutError) {
  struct Case {
    const char* name;
    std::string response;
    bool keep_alive;
  };
  const std::vector<Case> cases = {
      {"known length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", true},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture capture(log::Level::kDebug);
    out_ = std::make_shared<i::testing::LinkOutbound>("out");
    auto recording = std::make_shared<RecordingHandler>(out_);
    server_ = std::make_shared<Server>(ServerSettings{nullptr, recording, {}});
    auto [a, b] = pipe::NewLinks(64 * 1024, false);
    client_ = a;
    auto lc = std::make_shared<pipe::LinkConn>(b, net::Destination{}, net::Destination{}, false);
    auto conn = std::make_shared<testing::AddrConn>(lc, net::Destination{}, net::Destination{});
    result_ = testutil::Start(io.NewStrand(), server_->Process(context::Background(), conn));

    Send(client_, "GET http://h/ HTTP/1.1\r\nProxy-Connection: keep-alive\r\n\r\n");
    auto flow = NextFlow();
    RecvHead(flow.link);
    Send(flow.link, c.response);
    std::string got = Recv(client_, 20);
    EXPECT_THAT(got, StartsWith("HTTP/1.1 200 OK\r\n"));
    // The request side ends once the response is in; then the origin hangs up, as asked to.
    EXPECT_EQ(RecvAll(flow.link), "");
    ASSERT_FALSE(io.Run(flow.link->CloseWrite()));
    ASSERT_TRUE(testutil::Eventually([&] { return recording->Results().size() == 1; }));
    EXPECT_FALSE(recording->Results()[0]) << recording->Results()[0].Message();
    if (c.keep_alive) {
      EXPECT_FALSE(testutil::Ready(result_));
      client_->Close();
    }
    result_.wait();
    for (const auto& line : capture.Lines()) {
      EXPECT_THAT(line, ::testing::Not(HasSubstr("failed to handle")));
    }
    client_.reset();
    out_.reset();
  }
}

TEST_F(ServerRig, OriginFormIsRefused) {
  Start();
  Send(client_, "GET /index.html HTTP/1.1\r\nHost: example.com\r\n\r\n");
  EXPECT_EQ(RecvAll(client_),
            "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nProxy-Connection: close\r\n"
            "Content-Length: 0\r\n\r\n");
  EXPECT_FALSE(result_.get());
  EXPECT_EQ(out_->Calls(), 0);
}

TEST_F(ServerRig, BrokenRequestsAreAnsweredAndEndTheConnection) {
  struct Case {
    const char* name;
    std::string request;
    std::string status;  // empty: nothing is written
  };
  const std::vector<Case> cases = {
      {"garbage", "\x01\x02\x03 not http\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad version", "GET http://h/ HTTP/9\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"space in header name", "GET http://h/ HTTP/1.1\r\nBad Name: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"two lengths", "POST http://h/ HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"request line too long", "GET http://h/" + std::string(9000, 'a'),
       "HTTP/1.1 400 Bad Request"},
      {"headers too large",
       "GET http://h/ HTTP/1.1\r\n" + std::string("X-Long: ") + std::string(9000, 'b') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"end of stream mid-head", "GET http://h/ HTTP/1.1\r\nHost", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    Send(client_, c.request);
    ASSERT_FALSE(io.Run(client_->CloseWrite()));
    Error err = result_.get();
    EXPECT_THAT(err.Message(), StartsWith("failed to read http request: "));
    std::string got = RecvAll(client_);
    if (c.status.empty()) {
      EXPECT_EQ(got, "");
    } else {
      EXPECT_THAT(got, StartsWith(c.status + "\r\n"));
      EXPECT_THAT(got, HasSubstr("Connection: close\r\n"));
    }
    EXPECT_EQ(out_->Calls(), 0);
    client_.reset();
    out_.reset();
  }
}

TEST_F(ServerRig, FailedFlowGets503) {
  Start();
  out_->SetFailure(errors::New("no route"));
  Send(client_, "GET http://h/ HTTP/1.1\r\nProxy-Connection: keep-alive\r\n\r\n");
  EXPECT_EQ(RecvAll(client_),
            "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nProxy-Connection: close\r\n"
            "Content-Length: 0\r\n\r\n");
  // The request may or may not have gone into the flow before it failed.
  Error err = result_.get();
  if (err) {
    EXPECT_THAT(err.Message(), StartsWith("connection ends: "));
  }
}

// A flow that answers and ends before the server has read the answer.
class AnswerAndLeave final : public i::Handler {
 public:
  asio::awaitable<Error> HandleFlow(Context, net::Destination, i::StreamPtr rw) override {
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto r = co_await rw->ReadMultiBuffer();
      if (!r) break;
      head += testutil::Text(*r);
      r->Release();
    }
    co_await rw->WriteMultiBuffer(
        testutil::FromText("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nyes"));
    co_return co_await rw->CloseWrite();
  }
  asio::awaitable<Error> HandlePacketConn(Context, net::Destination, i::PacketStreamPtr) override {
    co_return Error();
  }
};

TEST_F(ServerRig, AnswerOfAFlowThatAlreadyEndedStillArrives) {
  auto server =
      std::make_shared<Server>(ServerSettings{nullptr, std::make_shared<AnswerAndLeave>(), {}});
  auto [a, b] = pipe::NewLinks(64 * 1024, false);
  auto lc = std::make_shared<pipe::LinkConn>(b, net::Destination{}, net::Destination{}, false);
  auto conn = std::make_shared<testing::AddrConn>(lc, net::Destination{}, net::Destination{});
  auto done = testutil::Start(io.NewStrand(), server->Process(context::Background(), conn));
  Send(a, "GET http://h/ HTTP/1.1\r\n\r\n");
  EXPECT_FALSE(done.get());
  lc->Close();
  EXPECT_THAT(RecvAll(a), ::testing::EndsWith("\r\n\r\nyes"));
}

TEST_F(ServerRig, InvalidResponseGets503) {
  Start();
  Send(client_, "GET http://h/ HTTP/1.1\r\n\r\n");
  auto flow = NextFlow();
  RecvHead(flow.link);
  Send(flow.link, "SSH-2.0-OpenSSH\r\n\r\n");
  EXPECT_THAT(RecvAll(client_), StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
  EXPECT_FALSE(result_.get());
}

TEST_F(ServerRig, IdleKeepAliveConnectionEndsAfterTheHandshakeTimeout) {
  clock::ManualTime manual;
  Start();
  Send(client_, "GET http://h/ HTTP/1.1\r\nProxy-Connection: keep-alive\r\n\r\n");
  auto flow = NextFlow();
  RecvHead(flow.link);
  Send(flow.link, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  Recv(client_, 10);
  testutil::Advance(io, std::chrono::milliseconds(3900));
  EXPECT_FALSE(testutil::Ready(result_));
  testutil::Advance(io, std::chrono::milliseconds(200));
  ASSERT_TRUE(testutil::Eventually([&] { return testutil::Ready(result_); }));
  EXPECT_THAT(result_.get().Message(), StartsWith("failed to read http request: "));
}

class User final : public i::User {
 public:
  explicit User(std::string name) : name_(std::move(name)) {}
  std::string Uid() const override { return name_; }
  std::string Secret() const override { return name_; }
  std::shared_ptr<std::atomic<uint64_t>> Counter() const override { return counter_; }

 private:
  std::string name_;
  std::shared_ptr<std::atomic<uint64_t>> counter_ = std::make_shared<std::atomic<uint64_t>>(0);
};

TEST_F(ServerRig, SharedPortPasswordIsDemanded) {
  auto auth = [](std::string_view name,
                 std::string_view password) -> std::shared_ptr<const i::User> {
    if (name == "alice" && password == "s3cret") return std::make_shared<User>("alice");
    return nullptr;
  };
  struct Case {
    const char* name;
    std::string credentials;  // the Proxy-Authorization line, or empty
    bool pass;
  };
  const std::vector<Case> cases = {
      {"none", "", false},
      {"wrong password", "Proxy-Authorization: " + BasicAuthorization("alice", "x") + "\r\n",
       false},
      {"other scheme", "Proxy-Authorization: Bearer abc\r\n", false},
      {"right", "Proxy-Authorization: " + BasicAuthorization("alice", "s3cret") + "\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start(auth);
    Send(client_, "CONNECT example.com:443 HTTP/1.1\r\n" + c.credentials + "\r\n");
    if (c.pass) {
      EXPECT_EQ(Recv(client_, kOK.size()), kOK);
      auto flow = NextFlow();
      auto user = proxy::UserFromContext(flow.ctx);
      ASSERT_TRUE(user);
      EXPECT_EQ(user->Uid(), "alice");
      client_->Interrupt();
      flow.link->Interrupt();
      result_.wait();
    } else {
      EXPECT_THAT(RecvAll(client_), StartsWith("HTTP/1.1 407 Proxy Authentication Required\r\n"
                                               "Proxy-Authenticate: Basic realm=\"proxy\"\r\n"));
      EXPECT_TRUE(result_.get());
      EXPECT_EQ(out_->Calls(), 0);
    }
    client_.reset();
    out_.reset();
  }
}

}  // namespace
}  // namespace quarl::http
