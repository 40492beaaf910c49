// The HTTP/3 client of XHTTP against our HTTP/3 server over loopback UDP: downloads, a streamed
// upload answered while it still runs, upload packets and their statuses, one connection for every
// request, and a new one after the old was closed. The server runs on a loop of its own and the
// client's requests come from another, so every request crosses to the connection's loop.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "common/buf/buffer.h"
#include "common/pipe/pipe.h"
#include "common/task/task.h"
#include "common/testutil/testutil.h"
#include "transport/http3/conn.h"
#include "transport/protocols/splithttp/client.h"
#include "transport/quic/conn/test_identity.h"
#include "transport/quic/endpoint/driver.h"
#include "transport/security/tls13/config.h"

namespace quarl::splithttp {
namespace {

namespace asio = boost::asio;

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char('a' + (i * 7 + (i >> 10)) % 26);
  return s;
}

buf::MultiBuffer Bytes(std::string_view s) {
  return buf::MergeBytes(buf::MultiBuffer(), std::as_bytes(std::span(s.data(), s.size())));
}

// A request body fed by the test.
class PipeBody final : public buf::Reader, public buf::Closer {
 public:
  PipeBody() : p_(std::make_shared<pipe::Pipe>(1 << 20, false)) {}
  asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
    co_return co_await p_->ReadMultiBuffer();
  }
  Error Close() override {
    p_->Interrupt();
    return Error();
  }
  pipe::Pipe& Pipe() { return *p_; }

 private:
  std::shared_ptr<pipe::Pipe> p_;
};

// GET /N answers N pattern bytes; POST /echo answers 200 at once and sends each piece of the body
// back as it arrives; POST /status/N answers N after reading the body; POST /len answers the body's
// length as text.
class Server {
 public:
  Server() {
    quic::endpoint::ServerSettings s;
    auto sc = std::make_shared<tls13::ServerConfig>();
    sc->quic = true;
    sc->alpn = {"h3"};
    sc->certificates = {quic::conn::testing::Identity().cert};
    s.tls = sc;
    s.reset_key.fill(5);
    auto pc = quic::endpoint::ListenUdp(
        io_.Executor(), quic::endpoint::PeerAddress(asio::ip::address_v4::loopback(), 0));
    EXPECT_TRUE(pc);
    addr_ = (*pc)->LocalAddress();
    quic::endpoint::Server::OnSession on_session =
        [this](std::shared_ptr<quic::endpoint::Session> qs, const quic::endpoint::PeerAddress&) {
          http3::Conn::ServerOptions o;
          o.on_request = [ex = io_.Executor()](std::shared_ptr<http3::Exchange> e) {
            task::Spawn(ex, Serve(e), "h3 test serve");
          };
          auto c = http3::Conn::Server(qs, std::move(o));
          EXPECT_TRUE(c);
          if (c) conns_.push_back(*c);
          ++sessions;
        };
    server_ = io_.Run([&]() -> asio::awaitable<std::shared_ptr<quic::endpoint::Server>> {
      auto ex = co_await asio::this_coro::executor;
      co_return quic::endpoint::Server::Start(ex, *pc, s, quic::endpoint::Server::OnHandshake(),
                                              on_session);
    });
  }
  ~Server() {
    io_.Run([&]() -> asio::awaitable<void> {
      conns_.clear();
      server_->Stop();
      co_return;
    });
  }
  const quic::endpoint::PeerAddress& Addr() const { return addr_; }
  std::atomic<int> sessions{0};

 private:
  static asio::awaitable<void> Serve(std::shared_ptr<http3::Exchange> e) {
    std::string method, path;
    for (const auto& h : e->RequestHeaders()) {
      if (h.name == ":method") method = h.value;
      if (h.name == ":path") path = h.value;
    }
    std::vector<uint8_t> buf(16 * 1024);
    if (method == "POST" && path == "/echo") {
      if (e->Respond({{":status", "200"}}, false)) co_return;
      for (;;) {
        auto n = co_await e->ReadBody(buf);
        if (!n || *n == 0) break;
        if (co_await e->WriteBody(std::span<const uint8_t>(buf.data(), *n))) co_return;
      }
      (void)e->EndBody();
      co_return;
    }
    size_t got = 0;
    if (method == "POST") {
      for (;;) {
        auto n = co_await e->ReadBody(buf);
        if (!n) co_return;
        if (*n == 0) break;
        got += *n;
      }
    }
    std::string status = "200";
    std::string body;
    if (path.rfind("/status/", 0) == 0) {
      status = path.substr(8);
    } else if (path == "/len") {
      body = std::to_string(got);
    } else {
      body = Pattern(std::stoul(path.substr(1)));
    }
    if (e->Respond({{":status", status}, {"content-length", std::to_string(body.size())}},
                   body.empty())) {
      co_return;
    }
    if (body.empty()) co_return;
    if (co_await e->WriteBody(std::span<const uint8_t>(
            reinterpret_cast<const uint8_t*>(body.data()), body.size()))) {
      co_return;
    }
    (void)e->EndBody();
  }

  testutil::IoThread io_;
  quic::endpoint::PeerAddress addr_;
  std::shared_ptr<quic::endpoint::Server> server_;
  std::vector<std::shared_ptr<http3::Conn>> conns_;
};

class XhttpH3ClientTest : public ::testing::Test {
 protected:
  XhttpH3ClientTest() {
    auto cc = std::make_shared<tls13::ClientConfig>();
    cc->quic = true;
    cc->server_name = "quic.test";
    cc->roots = quic::conn::testing::Identity().roots;
    cc->alpn = {"h3"};
    SplitHttpConfig config;
    quic::conn::Options options = H3Options(config);
    auto addr = server_.Addr();
    H3DialFunc dial = [this, cc, options, addr](Context) -> asio::awaitable<Result<H3Connection>> {
      ++dials_;
      auto ex = co_await asio::this_coro::executor;
      auto pc = quic::endpoint::ListenUdp(
          ex, quic::endpoint::PeerAddress(asio::ip::address_v4::loopback(), 0));
      if (!pc) co_return Err(pc.error());
      auto c = co_await quic::endpoint::Client::Dial(ex, *pc, addr, cc, options);
      if (!c) co_return Err(c.error());
      H3Connection out;
      out.quic = *c;
      out.remote = net::UDPDestination(net::Address::LocalHostIP(), net::Port(addr.port()));
      co_return out;
    };
    client_ = std::make_shared<DefaultDialerClient>(config, std::move(dial));
  }
  ~XhttpH3ClientTest() override {
    client_->CloseAll();
    client_.reset();
  }

  std::string ReadAll(ClosableReader& r, size_t want) {
    std::string out;
    std::array<std::byte, 8192> b{};
    while (out.size() < want) {
      auto n = io_.Run(r.Read(b));
      if (!n || *n == 0) break;
      out.append(reinterpret_cast<const char*>(b.data()), *n);
    }
    return out;
  }

  Server server_;
  testutil::IoThread io_;
  std::atomic<int> dials_{0};
  std::shared_ptr<DefaultDialerClient> client_;
};

TEST_F(XhttpH3ClientTest, DownloadsShareOneConnection) {
  EXPECT_EQ(client_->Version(), "3");
  for (size_t size : {size_t(1), size_t(70000), size_t(2500000)}) {
    SCOPED_TRACE(size);
    auto s = io_.Run(client_->OpenStream(Context(), "https://quic.test/" + std::to_string(size),
                                         nullptr, false));
    ASSERT_TRUE(s) << s.error().Message();
    ASSERT_TRUE(s->remote);
    EXPECT_EQ(s->remote->network, net::Network::UDP);
    EXPECT_EQ(ReadAll(*s->body, size + 1), Pattern(size));
    s->body->Close();
  }
  EXPECT_EQ(dials_.load(), 1);
  EXPECT_EQ(client_->Connections(), 1u);
  EXPECT_FALSE(client_->IsClosed());
}

// stream-one: the answer to a streamed upload is read while the upload still runs.
TEST_F(XhttpH3ClientTest, StreamedUploadIsAnsweredWhileItRuns) {
  auto body = std::make_shared<PipeBody>();
  auto s = io_.Run(client_->OpenStream(Context(), "https://quic.test/echo", body, false));
  ASSERT_TRUE(s) << s.error().Message();
  for (const std::string& piece : std::vector<std::string>{"first", Pattern(40000), "last"}) {
    ASSERT_FALSE(io_.Run(body->Pipe().WriteMultiBuffer(Bytes(piece))));
    EXPECT_EQ(ReadAll(*s->body, piece.size()), piece);
  }
  body->Pipe().Close();
  std::array<std::byte, 16> b{};
  auto end = io_.Run(s->body->Read(b));
  EXPECT_FALSE(end) << "the echo ends with the upload";
}

TEST_F(XhttpH3ClientTest, UploadPacketsAndTheirStatuses) {
  struct Case {
    std::string path;
    std::string want_error;  // empty: success
  } cases[] = {
      {"/len", ""},
      {"/status/404", "bad status code:404 Not Found"},
      {"/status/500", "bad status code:500 Internal Server Error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string payload = Pattern(12345);
    bool written = false;
    Error e = io_.Run(client_->PostPacket(Context(), "https://quic.test" + c.path, Bytes(payload),
                                          int64_t(payload.size()), [&] { written = true; }));
    EXPECT_TRUE(written);
    if (c.want_error.empty()) {
      EXPECT_FALSE(e) << e.Message();
    } else {
      ASSERT_TRUE(e);
      EXPECT_EQ(e.Message(), c.want_error);
    }
  }
  // A refused packet is the server's answer, not a fault of the connection.
  EXPECT_FALSE(client_->IsClosed());
  EXPECT_EQ(dials_.load(), 1);
}

// Once its connection was closed, the client dials another for the next request.
TEST_F(XhttpH3ClientTest, ANewConnectionAfterTheOldWasClosed) {
  auto first = io_.Run(client_->OpenStream(Context(), "https://quic.test/10", nullptr, false));
  ASSERT_TRUE(first);
  EXPECT_EQ(ReadAll(*first->body, 10), Pattern(10));
  client_->CloseAll();
  EXPECT_EQ(client_->Connections(), 0u);
  auto again = io_.Run(client_->OpenStream(Context(), "https://quic.test/20", nullptr, false));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(ReadAll(*again->body, 20), Pattern(20));
  EXPECT_EQ(dials_.load(), 2);
  EXPECT_TRUE(testutil::Eventually([&] { return server_.sessions.load() == 2; }));
}

// A server that cannot be reached fails the request and leaves the client out of reuse.
TEST(XhttpH3Client, AFailedDialFailsTheRequest) {
  testutil::IoThread io;
  H3DialFunc dial = [](Context) -> asio::awaitable<Result<H3Connection>> {
    co_return Err(errors::New("no route"));
  };
  auto client = std::make_shared<DefaultDialerClient>(SplitHttpConfig(), std::move(dial));
  auto s = io.Run(client->OpenStream(Context(), "https://quic.test/1", nullptr, false));
  ASSERT_TRUE(s);
  std::array<std::byte, 8> b{};
  EXPECT_FALSE(io.Run(s->body->Read(b)));
  EXPECT_TRUE(client->IsClosed());
  Error e = io.Run(client->PostPacket(Context(), "https://quic.test/len", Bytes("x"), 1, nullptr));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "no route");
}

}  // namespace
}  // namespace quarl::splithttp
