// The XHTTP dialer against a recording HTTP/2 server on loopback (nghttp2's server side through
// the project's HTTP/2 layer, not the XHTTP listener): the requests of each mode as the server sees
// them, and the edges of packet-up.

#include "transport/protocols/splithttp/dialer.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <fmt/format.h>

#include <deque>
#include <map>
#include <regex>
#include <set>

#include "common/buf/socket_conn.h"
#include "common/pipe/pipe.h"
#include "common/task/task.h"
#include "common/testutil/testutil.h"
#include "transport/http1/test_peer.h"
#include "transport/listener/test_util.h"
#include "transport/security/tls/config.h"

namespace quarl::splithttp {
namespace {

namespace asio = boost::asio;

// Offers the configured protocols like a TLS engine, but leaves the connection in the clear, so
// that the recording server can speak HTTP/2 with prior knowledge.
class ClearEngine final : public security::Engine {
 public:
  explicit ClearEngine(std::vector<std::string> protos) : protos_(std::move(protos)) {}
  asio::awaitable<Result<std::shared_ptr<buf::Conn>>> GetClientConn(
      std::shared_ptr<buf::Conn> conn, std::vector<security::Option>) override {
    co_return conn;
  }
  Result<std::shared_ptr<tls::Config>> GetTLSConfig(std::vector<security::Option>) override {
    auto c = std::make_shared<tls::Config>();
    c->server_name = "xh.test";
    c->next_protos = protos_;
    return c;
  }

 private:
  std::vector<std::string> protos_;
};

class LoopSocket final : public i::DialerListener {
 public:
  asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Dial(Context ctx,
                                                           net::Destination dst) override {
    // An HTTP/3 leg's socket: recorded and refused (the recording server speaks TCP only).
    if (dst.network == net::Network::UDP) {
      std::lock_guard lock(mu_);
      udp_dials_.push_back(dst);
      co_return Err(errors::New("no UDP here"));
    }
    co_return co_await inner_.Dial(std::move(ctx), std::move(dst));
  }
  std::vector<net::Destination> UdpDials() {
    std::lock_guard lock(mu_);
    return udp_dials_;
  }
  asio::awaitable<Result<std::shared_ptr<udp::UdpConn>>> ListenPacket(Context, std::string,
                                                                      std::string) override {
    co_return Err(errors::New("no packets here"));
  }
  int Dials() const { return inner_.Dials(); }

 private:
  http1::testing::LoopbackDialer inner_;
  std::mutex mu_;
  std::vector<net::Destination> udp_dials_;
};

struct Seen {
  std::string method, path, referer, content_type, content_length, authority;
};

// Records every request and answers as an XHTTP server would: a GET is a session's download and
// carries back what that session's uploads brought; a stream POST to the base path echoes its
// body; other POSTs are uploads (numbered ones are packets, put back in order).
class Recorder : public std::enable_shared_from_this<Recorder> {
 public:
  Recorder(asio::any_io_executor ex, std::string base) : acceptor_(ex), base_(std::move(base)) {
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
  }
  // Its tasks hold it, so it lives until the last of them ends.
  static std::shared_ptr<Recorder> Start(asio::any_io_executor ex, std::string base) {
    auto r = std::make_shared<Recorder>(ex, std::move(base));
    task::Spawn(ex, Accept(r), "recorder accept");
    return r;
  }
  void Stop() {
    std::vector<std::shared_ptr<pipe::Pipe>> pipes;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      for (auto& [k, p] : sessions_) pipes.push_back(p);
    }
    for (auto& p : pipes) p->Interrupt();
    asio::post(acceptor_.get_executor(), [this] { acceptor_.close(); });
  }
  uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  // Gives every download something to send, so that one whose stream the client closed ends.
  void PokeDownloads() {
    std::vector<std::shared_ptr<pipe::Pipe>> pipes;
    {
      std::lock_guard lock(mu_);
      for (auto& [k, p] : sessions_) pipes.push_back(p);
    }
    for (auto& p : pipes) {
      auto poke = [p]() -> asio::awaitable<void> {
        buf::MultiBuffer mb = buf::MergeBytes(buf::MultiBuffer(), std::as_bytes(std::span("!", 1)));
        (void)co_await p->WriteMultiBuffer(std::move(mb));
      };
      task::Spawn(acceptor_.get_executor(), std::move(poke), "poke");
    }
  }
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Downloads whose stream has ended (the client reset or closed it).
  int EndedDownloads() const { return ended_downloads_.load(); }
  std::atomic<int> packet_status{200};

 private:
  static asio::awaitable<void> Accept(std::shared_ptr<Recorder> self) {
    auto ex = co_await asio::this_coro::executor;
    while (true) {
      auto [ec, s] = co_await self->acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto conn = std::make_shared<buf::TcpConn>(std::move(s));
      http2::Handler h = [self](std::shared_ptr<http2::Stream> st) {
        return Handle(self, std::move(st));
      };
      auto serve = [conn, ex, h]() -> asio::awaitable<void> {
        (void)co_await http2::ServeCleartext(conn, ex, h);
      };
      task::Spawn(ex, std::move(serve), "recorder conn");
    }
  }

  std::shared_ptr<pipe::Pipe> SessionPipe(const std::string& id) {
    std::lock_guard lock(mu_);
    auto& p = sessions_[id];
    if (!p) p = std::make_shared<pipe::Pipe>(1 << 20, false);
    // A request that comes in after the end finds its session over.
    if (stopped_) p->Interrupt();
    return p;
  }

 public:
  static std::string Text(buf::MultiBuffer mb) {
    std::string out(size_t(mb.Len()), '\0');
    mb.Copy(std::as_writable_bytes(std::span(out)));
    mb.Release();
    return out;
  }

  static asio::awaitable<void> Handle(std::shared_ptr<Recorder> self,
                                      std::shared_ptr<http2::Stream> s) {
    co_await self->Serve(std::move(s));
  }

  asio::awaitable<void> Serve(std::shared_ptr<http2::Stream> s) {
    const http2::Request& req = s->RequestHead();
    Seen seen{req.method, req.path, "", "", "", req.authority};
    if (auto* v = http2::FindHeader(req.headers, "referer")) seen.referer = *v;
    if (auto* v = http2::FindHeader(req.headers, "content-type")) seen.content_type = *v;
    if (auto* v = http2::FindHeader(req.headers, "content-length")) seen.content_length = *v;
    {
      std::lock_guard lock(mu_);
      seen_.push_back(seen);
    }
    std::string path = req.path.substr(0, req.path.find('?'));
    std::string rest = path.starts_with(base_) ? path.substr(base_.size()) : path;
    size_t slash = rest.find('/');
    std::string session = rest.substr(0, slash);
    if (req.method == "GET") {
      auto p = SessionPipe(session);
      http2::Response head{200, {}};
      if (co_await s->Respond(std::move(head))) co_return;
      while (true) {
        auto mb = co_await p->ReadMultiBuffer();
        if (!mb) break;
        if (co_await s->WriteMultiBuffer(std::move(*mb))) break;
      }
      ended_downloads_.fetch_add(1);
      co_return;
    }
    if (session.empty()) {  // stream-one: the answer echoes the body
      http2::Response head{200, {}};
      if (co_await s->Respond(std::move(head))) co_return;
      while (true) {
        auto mb = co_await s->ReadMultiBuffer();
        if (!mb) break;
        if (co_await s->WriteMultiBuffer(std::move(*mb))) break;
      }
      co_return;
    }
    auto p = SessionPipe(session);
    if (slash == std::string::npos) {  // stream-up
      http2::Response head{200, {}};
      if (co_await s->Respond(std::move(head))) co_return;
      while (true) {
        auto mb = co_await s->ReadMultiBuffer();
        if (!mb) break;
        if (co_await p->WriteMultiBuffer(std::move(*mb))) break;
      }
      co_return;
    }
    uint64_t seq = std::stoull(rest.substr(slash + 1));
    std::string body;
    while (true) {
      auto mb = co_await s->ReadMultiBuffer();
      if (!mb) break;
      body += Text(std::move(*mb));
    }
    int status = packet_status.load();
    if (status == 200) {
      std::vector<std::string> ready;
      {
        std::lock_guard lock(mu_);
        auto& q = queued_[session];
        q.packets[seq] = std::move(body);
        while (q.packets.count(q.next)) {
          ready.push_back(std::move(q.packets[q.next]));
          q.packets.erase(q.next++);
        }
      }
      for (auto& r : ready) {
        buf::MultiBuffer mb = buf::MergeBytes(buf::MultiBuffer(), std::as_bytes(std::span(r)));
        (void)co_await p->WriteMultiBuffer(std::move(mb));
      }
    }
    http2::Response head{status, {}};
    (void)co_await s->Respond(std::move(head), true);
  }

  struct Queue {
    uint64_t next = 0;
    std::map<uint64_t, std::string> packets;
  };

  asio::ip::tcp::acceptor acceptor_;
  const std::string base_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::map<std::string, std::shared_ptr<pipe::Pipe>> sessions_;
  std::map<std::string, Queue> queued_;
  std::atomic<int> ended_downloads_{0};
  bool stopped_ = false;
};

std::span<const std::byte> B(const std::string& s) { return std::as_bytes(std::span(s)); }

class XhttpDialerTest : public ::testing::Test {
 protected:
  void SetUp() override { recorder_ = Recorder::Start(io_.NewStrand(), "/xh/"); }
  void TearDown() override {
    for (auto& c : conns_) c->Close();
    CloseAllHTTPClients();
    recorder_->Stop();
    io_.Drain();
    // Every task of the dials and of the server has ended.
    EXPECT_TRUE(testutil::Eventually([] {
      for (const auto& t : task::LiveTasks()) {
        if (t.live > 0) return false;
      }
      return true;
    })) <<
        [] {
          std::string out;
          for (const auto& t : task::LiveTasks())
            if (t.live > 0) out += t.name + "=" + std::to_string(t.live) + " ";
          return out;
        }();

    // An upload connection put back into a pool after the first round goes with this loop too.
    CloseAllHTTPClients();
  }

  // A configuration of its own for each dial, so that no case shares a client with another.
  SplitHttpConfig Config(std::string mode) {
    SplitHttpConfig c;
    c.set_path("/xh?ed=2048");
    c.set_mode(std::move(mode));
    c.mutable_scminpostsintervalms()->set_from(1);
    c.mutable_scminpostsintervalms()->set_to(1);
    return c;
  }

  Result<std::shared_ptr<buf::Conn>> Dial(const SplitHttpConfig& c,
                                          std::vector<std::string> protos = {"h2"}) {
    auto engine = std::make_shared<ClearEngine>(std::move(protos));
    auto d = NewXhttpDialer(c, engine, socket_, nullptr);
    if (!d) return Err(d.error());
    std::shared_ptr<XhttpDialer> dialer = *d;
    auto dst = net::TCPDestination(net::Address::LocalHostIP(), recorder_->Port());
    auto conn = io_.Run(dialer->Dial(Context(), dst));
    if (conn) conns_.push_back(*conn);
    return conn;
  }

  std::string Echo(buf::Conn& c, const std::string& data) {
    auto w = io_.Run(c.Write(B(data)));
    if (!w) return "<write: " + w.error().Message() + ">";
    EXPECT_EQ(*w, data.size());
    return io_.Run(transport::testing::ReadN(c, data.size()));
  }

  testutil::IoThread io_{2};
  std::shared_ptr<LoopSocket> socket_ = std::make_shared<LoopSocket>();
  std::shared_ptr<Recorder> recorder_;
  std::vector<std::shared_ptr<buf::Conn>> conns_;
};

TEST_F(XhttpDialerTest, RequestsOfEachMode) {
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  struct Case {
    std::string mode;
    // Method and path below "/xh/" of each request, "S" standing for the session id.
    std::vector<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"stream-one", {{"POST", ""}}},
      {"stream-up", {{"GET", "S"}, {"POST", "S"}}},
      {"packet-up", {{"GET", "S"}, {"POST", "S/0"}, {"POST", "S/1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    size_t before = recorder_->Requests().size();
    auto conn = Dial(Config(c.mode));
    ASSERT_TRUE(conn) << conn.error().Message();
    EXPECT_EQ(Echo(**conn, "first"), "first");
    EXPECT_EQ(Echo(**conn, "second"), "second");
    (*conn)->Close();
    auto seen = recorder_->Requests();
    seen.erase(seen.begin(), seen.begin() + long(before));
    ASSERT_EQ(seen.size(), c.want.size());
    std::string session;
    for (size_t i = 0; i < seen.size(); ++i) {
      const Seen& s = seen[i];
      SCOPED_TRACE(s.method + " " + s.path);
      EXPECT_EQ(s.method, c.want[i].first);
      EXPECT_EQ(s.authority, "xh.test");
      ASSERT_TRUE(s.path.starts_with("/xh/"));
      ASSERT_TRUE(s.path.ends_with("?ed=2048"));
      std::string below = s.path.substr(4, s.path.size() - 4 - 8);
      if (c.want[i].second.starts_with("S")) {
        ASSERT_GE(below.size(), 36u);
        std::string id = below.substr(0, 36);
        EXPECT_TRUE(std::regex_match(id, uuid)) << id;
        if (session.empty()) session = id;
        EXPECT_EQ(id, session) << "one session id per connection";
        below = "S" + below.substr(36);
      }
      EXPECT_EQ(below, c.want[i].second);
      // The Referer is the URL with the padding in place of the query.
      std::smatch m;
      ASSERT_TRUE(std::regex_match(s.referer, m,
                                   std::regex("https://xh\\.test(/xh/[^?]*)\\?x_padding=(X*)")))
          << s.referer;
      EXPECT_EQ(m[1].str(), s.path.substr(0, s.path.find('?')));
      EXPECT_GE(m[2].length(), 100);
      EXPECT_LE(m[2].length(), 1000);
      const bool packet = s.method == "POST" && c.mode == "packet-up";
      const bool streamed_post = s.method == "POST" && !packet;
      EXPECT_EQ(s.content_type, streamed_post ? "application/grpc" : "");
      EXPECT_EQ(s.content_length.empty(), !packet);
    }
  }
}

TEST_F(XhttpDialerTest, NoGrpcHeaderLeavesContentTypeOut) {
  SplitHttpConfig c = Config("stream-one");
  c.set_nogrpcheader(true);
  auto conn = Dial(c);
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_EQ(Echo(**conn, "x"), "x");
  auto seen = recorder_->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].content_type, "");
}

TEST_F(XhttpDialerTest, PacketUpWriteOfTenThousandBytesArrivesWhole) {
  auto conn = Dial(Config("packet-up"));
  ASSERT_TRUE(conn) << conn.error().Message();
  std::string data(10000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = char('a' + i % 26);
  EXPECT_EQ(Echo(**conn, data), data);
  // A write far larger than one POST may carry is taken whole too, over several POSTs.
  SplitHttpConfig small = Config("packet-up");
  small.mutable_scmaxeachpostbytes()->set_from(10000);
  small.mutable_scmaxeachpostbytes()->set_to(10000);
  auto conn2 = Dial(small);
  ASSERT_TRUE(conn2) << conn2.error().Message();
  std::string big(100000, 'z');
  EXPECT_EQ(Echo(**conn2, big), big);
}

TEST_F(XhttpDialerTest, RefusedPostFailsALaterWrite) {
  recorder_->packet_status = 500;
  auto conn = Dial(Config("packet-up"));
  ASSERT_TRUE(conn) << conn.error().Message();
  Error failed;
  // Writes go on being taken until the first answer has come back.
  EXPECT_TRUE(testutil::Eventually([&] {
    auto w = io_.Run((*conn)->Write(B("data")));
    if (!w) failed = w.error();
    return bool(failed);
  }));
  ASSERT_TRUE(failed) << "no write failed";
  EXPECT_EQ(failed.Message(), "bad status code:500 Internal Server Error");
}

TEST_F(XhttpDialerTest, MaxEachPostBytesBound) {
  struct Case {
    int32_t from;
    bool ok;
  } cases[] = {{8132, false}, {8133, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    SplitHttpConfig cfg = Config("packet-up");
    cfg.mutable_scmaxeachpostbytes()->set_from(c.from);
    cfg.mutable_scmaxeachpostbytes()->set_to(10000);
    int ended = recorder_->EndedDownloads();
    auto conn = Dial(cfg);
    EXPECT_EQ(bool(conn), c.ok);
    if (c.ok) continue;
    EXPECT_EQ(conn.error().Message(), "`scMaxEachPostBytes` should be bigger than 8132");
    // The download that went out is closed.
    EXPECT_TRUE(testutil::Eventually([&] {
      recorder_->PokeDownloads();
      return recorder_->EndedDownloads() > ended;
    }));
  }
}

// TLS offering only "h3": every request of the flow goes to the destination over UDP, never over
// TCP, and a leg whose socket cannot be dialled fails the flow's reads.
TEST_F(XhttpDialerTest, Http3LegDialsItsDestinationOverUdp) {
  for (const char* mode : {"stream-one", "stream-up", "packet-up"}) {
    SCOPED_TRACE(mode);
    size_t before = socket_->UdpDials().size();
    auto conn = Dial(Config(mode), {"h3"});
    if (conn) {
      std::array<std::byte, 16> b{};
      auto n = io_.Run((*conn)->Read(b));
      EXPECT_FALSE(n);
    }
    auto udp = socket_->UdpDials();
    ASSERT_GT(udp.size(), before);
    for (size_t i = before; i < udp.size(); ++i) {
      EXPECT_EQ(udp[i].network, net::Network::UDP);
      EXPECT_EQ(udp[i].port.Value(), recorder_->Port());
    }
  }
  EXPECT_EQ(socket_->Dials(), 0);
}

TEST_F(XhttpDialerTest, ConnectionsShareOneHttpClient) {
  SplitHttpConfig c = Config("stream-up");
  auto engine = std::make_shared<ClearEngine>(std::vector<std::string>{"h2"});
  auto d = NewXhttpDialer(c, engine, socket_, nullptr);
  ASSERT_TRUE(d);
  auto dst = net::TCPDestination(net::Address::LocalHostIP(), recorder_->Port());
  for (int i = 0; i < 3; ++i) {
    auto conn = io_.Run((*d)->Dial(Context(), dst));
    ASSERT_TRUE(conn) << conn.error().Message();
    conns_.push_back(*conn);
    EXPECT_EQ(Echo(**conn, "n" + std::to_string(i)), "n" + std::to_string(i));
  }
  // One HTTP/2 connection carries all three.
  EXPECT_EQ(socket_->Dials(), 1);
  // Closing twice is harmless.
  EXPECT_FALSE(conns_.back()->Close());
  conns_.back()->Close();
}

TEST_F(XhttpDialerTest, PacketUpMovesToANewClientWhenRequestsRunOut) {
  SplitHttpConfig c = Config("packet-up");
  c.mutable_xmux()->mutable_hmaxrequesttimes()->set_from(3);
  c.mutable_xmux()->mutable_hmaxrequesttimes()->set_to(3);
  auto conn = Dial(c);
  ASSERT_TRUE(conn) << conn.error().Message();
  // Each POST counts a request before it goes out: the one that uses up a client's three goes
  // through a new client, which dials a connection of its own. The first client carries the GET
  // and POST 0; the second POSTs 1 to 3; the third POST 4.
  for (int i = 0; i < 5; ++i) {
    std::string data = "p" + std::to_string(i);
    ASSERT_EQ(Echo(**conn, data), data);
  }
  EXPECT_EQ(socket_->Dials(), 3);
  auto seen = recorder_->Requests();
  ASSERT_EQ(seen.size(), 6u);
  for (size_t i = 1; i < seen.size(); ++i)
    EXPECT_TRUE(seen[i].path.find("/" + std::to_string(i - 1) + "?") != std::string::npos)
        << seen[i].path;
}

TEST_F(XhttpDialerTest, DownloadFailureShowsOnFirstRead) {
  SplitHttpConfig c = Config("stream-up");
  auto engine = std::make_shared<ClearEngine>(std::vector<std::string>{"h2"});
  auto d = NewXhttpDialer(c, engine, socket_, nullptr);
  ASSERT_TRUE(d);
  // Nothing listens there: the port stays bound, not listening, so that a listener of a test
  // running beside this one cannot take it over.
  asio::io_context held_io;
  asio::ip::tcp::socket held(held_io);
  held.open(asio::ip::tcp::v4());
  held.bind({asio::ip::make_address("127.0.0.1"), 0});
  const uint16_t port = held.local_endpoint().port();
  auto dst = net::TCPDestination(net::Address::LocalHostIP(), port);
  auto conn = io_.Run((*d)->Dial(Context(), dst));
  ASSERT_TRUE(conn) << "a failed download does not fail the dial";
  conns_.push_back(*conn);
  std::array<std::byte, 16> buf;
  auto r = io_.Run((*conn)->Read(buf));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), pipe::ErrClosedPipe().Message());
}

// A request body of one text, then its end.
class OnceReader final : public buf::Reader {
 public:
  explicit OnceReader(std::string text) : text_(std::move(text)) {}
  asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
    if (std::exchange(done_, true)) co_return Err(errors::Eof());
    co_return buf::MergeBytes(buf::MultiBuffer(), B(text_));
  }

 private:
  std::string text_;
  bool done_ = false;
};

// A response body read through the connection helpers.
class ReaderConn final : public buf::Conn {
 public:
  explicit ReaderConn(std::shared_ptr<ClosableReader> r) : r_(std::move(r)) {}
  asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override {
    co_return co_await r_->Read(dst);
  }
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> src) override {
    co_return src.size();
  }
  asio::awaitable<Error> CloseWrite() override { co_return Error(); }
  Error Close() override { return r_->Close(); }
  Error SetReadDeadline(clock::TimePoint) override { return {}; }
  Error SetWriteDeadline(clock::TimePoint) override { return {}; }

 private:
  std::shared_ptr<ClosableReader> r_;
};

TEST_F(XhttpDialerTest, IdleHttp2ConnectionClosedAfterItsTimeout) {
  clock::ManualTime time;
  SplitHttpConfig c = Config("stream-up");
  c.mutable_xmux()->set_hkeepaliveperiod(-1);  // no pings: only the idle timer runs
  auto engine = std::make_shared<ClearEngine>(std::vector<std::string>{"h2"});
  auto dst = net::TCPDestination(net::Address::LocalHostIP(), recorder_->Port());
  auto client = CreateHTTPClient(dst, c, engine, socket_);
  ASSERT_TRUE(client);
  EXPECT_EQ((*client)->Version(), "2");
  {
    // A stream-one request whose echo shows that its answer has come.
    auto s = io_.Run((*client)->OpenStream(Context(), "https://xh.test/xh/",
                                           std::make_shared<OnceReader>("x"), false));
    ASSERT_TRUE(s);
    EXPECT_EQ(io_.Run(transport::testing::ReadN(*std::make_shared<ReaderConn>(s->body), 1)), "x");
    s->body->Close();
  }
  // The request's tasks have let their stream go.
  ASSERT_TRUE(testutil::Eventually([] {
    for (const auto& t : task::LiveTasks()) {
      if (t.live > 0 && t.name.starts_with("xhttp h2 ") && !t.name.ends_with("watch")) return false;
    }
    return true;
  }));
  io_.Drain();
  EXPECT_EQ((*client)->Connections(), 1u);
  time.Advance(kIdleConnectionTimeout - std::chrono::seconds(1));
  EXPECT_EQ((*client)->Connections(), 1u);
  // The stream's place on the connection is given back when its last holder lets it go, which may
  // come a little after its tasks end (on a slow machine, after the clock moved above): the clock
  // goes on a second at a time until the idle watch closes the connection.
  int advanced = 0;
  EXPECT_TRUE(testutil::Eventually([&] {
    if ((*client)->Connections() == 0) return true;
    if (advanced < 60) {
      time.Advance(std::chrono::seconds(1));
      ++advanced;
    }
    return false;
  }));
  // The next request dials again.
  auto again =
      io_.Run((*client)->OpenStream(Context(), "https://xh.test/xh/again", nullptr, false));
  ASSERT_TRUE(again);
  again->body->Close();
  EXPECT_EQ(socket_->Dials(), 2);
  (*client)->CloseAll();
}

TEST(XhttpClientConfig, KeepAlivePeriod) {
  struct Case {
    int64_t setting;
    clock::Duration want;
  } cases[] = {{0, kDefaultH2KeepAlivePeriod},
               {-1, clock::Duration::zero()},
               {-30, clock::Duration::zero()},
               {10, std::chrono::seconds(10)}};
  for (const Case& c : cases) {
    SplitHttpConfig cfg;
    cfg.mutable_xmux()->set_hkeepaliveperiod(c.setting);
    EXPECT_EQ(KeepAlivePeriod(cfg, kDefaultH2KeepAlivePeriod), c.want) << c.setting;
  }
  EXPECT_EQ(KeepAlivePeriod(SplitHttpConfig(), kDefaultH2KeepAlivePeriod),
            std::chrono::seconds(45));
}

// The QUIC settings of an HTTP/3 leg: 300 s idle, no request streams from the server, and the
// keep-alive setting with its own default.
TEST(XhttpClientConfig, Http3Options) {
  struct Case {
    int64_t setting;
    clock::Duration want;
  } cases[] = {{0, kDefaultH3KeepAlivePeriod},
               {-1, clock::Duration::zero()},
               {25, std::chrono::seconds(25)}};
  for (const Case& c : cases) {
    SplitHttpConfig cfg;
    cfg.mutable_xmux()->set_hkeepaliveperiod(c.setting);
    quic::conn::Options o = H3Options(cfg);
    EXPECT_EQ(o.keep_alive, c.want) << c.setting;
    EXPECT_EQ(o.max_idle_timeout, std::chrono::seconds(300));
    EXPECT_EQ(o.params.initial_max_streams_bidi, 0u);
    EXPECT_GT(o.params.initial_max_streams_uni, 0u) << "HTTP/3 needs the server's control stream";
  }
  EXPECT_EQ(kDefaultH3KeepAlivePeriod, std::chrono::seconds(10));
}

TEST(XhttpClientConfig, VersionOfTheLeg) {
  struct Case {
    std::vector<std::string> protos;
    std::string want;
  } cases[] = {
      {{"h2"}, "2"}, {{}, "2"}, {{"h2", "http/1.1"}, "2"}, {{"http/1.1"}, "1.1"}, {{"h3"}, "3"}};
  auto dst = net::TCPDestination(net::Address::LocalHostIP(), 1);
  for (const Case& c : cases) {
    auto engine = std::make_shared<ClearEngine>(c.protos);
    auto client = CreateHTTPClient(dst, SplitHttpConfig(), engine, nullptr);
    ASSERT_TRUE(client) << client.error().Message();
    EXPECT_EQ((*client)->Version(), c.want);
  }
  auto clear = CreateHTTPClient(dst, SplitHttpConfig(), nullptr, nullptr);
  ASSERT_TRUE(clear);
  EXPECT_EQ((*clear)->Version(), "1.1");
}

// The download body of an HTTP/1.1 answer as a raw server frames it.
TEST(XhttpH1Body, Framings) {
  struct Case {
    std::string name, answer;
    std::string want;  // the body read, then "<" and the error that ended it
  } cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "hello<EOF>"},
      {"chunked with extension and trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3;x=1\r\nhel\r\n2\r\nlo\r\n0\r\nX-T: 1\r\n\r\n",
       "hello<EOF>"},
      {"until the close", "HTTP/1.1 200 OK\r\n\r\nhello", "hello<EOF>"},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello",
       "<http: malformed chunked encoding>"},
      {"chunk without its line end",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nheXX3\r\nllo\r\n0\r\n\r\n",
       "he<http: malformed chunked encoding>"},
      {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhello", "hello<unexpected EOF>"},
      {"refused", "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nno!",
       "<io: read/write on closed pipe>"},
  };
  testutil::IoThread io{1};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http1::testing::RawPeer peer;
    std::thread server([&] {
      peer.Accept();
      (void)peer.ReadHead();
      peer.Send(c.answer);
      peer.sock.close();
    });
    auto dst = net::TCPDestination(net::Address::LocalHostIP(), peer.Port());
    auto client = CreateHTTPClient(dst, SplitHttpConfig(), nullptr, std::make_shared<LoopSocket>());
    ASSERT_TRUE(client);
    std::string url = "http://127.0.0.1/xh/s";
    auto s = io.Run((*client)->OpenStream(Context(), url, nullptr, false));
    ASSERT_TRUE(s);
    std::string got;
    std::array<std::byte, 3> chunk;
    for (int i = 0; i < 100; ++i) {
      auto r = io.Run(s->body->Read(chunk));
      if (!r) {
        got += "<" +
               (errors::Is(r.error(), errors::Eof()) ? std::string("EOF") : r.error().Message()) +
               ">";
        break;
      }
      got.append(reinterpret_cast<const char*>(chunk.data()), *r);
    }
    EXPECT_EQ(got, c.want);
    s->body->Close();
    server.join();
  }
}

TEST(XhttpDialerConfig, RefusedWhenMade) {
  struct Case {
    std::string name;
    std::function<void(SplitHttpConfig&)> edit;
    std::string want;
  } cases[] = {
      {"range from above to",
       [](SplitHttpConfig& c) {
         c.mutable_xpaddingbytes()->set_from(10);
         c.mutable_xpaddingbytes()->set_to(5);
       },
       "invalid range of xPaddingBytes: from 10 is above to 5"},
      {"negative scMaxBufferedPosts", [](SplitHttpConfig& c) { c.set_scmaxbufferedposts(-1); },
       "invalid scMaxBufferedPosts: -1 is negative"},
      {"downloadSettings without xhttp_config",
       [](SplitHttpConfig& c) { c.mutable_downloadsettings()->set_address("127.0.0.1"); },
       "downloadSettings without xhttp_config"},
  };
  for (const Case& c : cases) {
    SplitHttpConfig cfg;
    c.edit(cfg);
    auto d = NewXhttpDialer(cfg, nullptr, nullptr, nullptr);
    ASSERT_FALSE(d) << c.name;
    EXPECT_EQ(d.error().Message(), c.want) << c.name;
  }
}

// ---- HTTP/1.1 ----

struct SeenH1 {
  int conn = 0;  // which connection, counting from 1
  std::string method, target, host, connection, content_length, transfer_encoding;
  size_t hosts = 0;  // Host fields in the request
};

// Records HTTP/1.1 requests (Beast's parser) and answers packet-up: a GET streams the session's
// uploads back in chunks; each POST is answered with `packet_status` (0: the connection is closed
// instead of an answer) and then its payload joins the download.
class H1Recorder : public std::enable_shared_from_this<H1Recorder> {
 public:
  explicit H1Recorder(asio::any_io_executor ex) : acceptor_(ex) {
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
  }
  static std::shared_ptr<H1Recorder> Start(asio::any_io_executor ex) {
    auto r = std::make_shared<H1Recorder>(ex);
    task::Spawn(ex, Accept(r), "recorder accept");
    return r;
  }
  void Stop() {
    std::vector<std::shared_ptr<pipe::Pipe>> pipes;
    std::vector<std::shared_ptr<asio::ip::tcp::socket>> socks;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      for (auto& [k, p] : sessions_) pipes.push_back(p);
      socks = socks_;
    }
    for (auto& p : pipes) p->Interrupt();
    asio::post(acceptor_.get_executor(), [this, socks, keep = shared_from_this()] {
      acceptor_.close();
      for (auto& s : socks) {
        boost::system::error_code ec;
        s->close(ec);
      }
    });
  }
  uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  std::vector<SeenH1> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // 200 and the like: the answer; 0: the connection is closed; below 0: no answer at all.
  std::atomic<int> packet_status{200};
  std::atomic<int> closed_unanswered{0};

 private:
  static asio::awaitable<void> Accept(std::shared_ptr<H1Recorder> self) {
    auto ex = co_await asio::this_coro::executor;
    int n = 0;
    while (true) {
      auto [ec, s] = co_await self->acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto sock = std::make_shared<asio::ip::tcp::socket>(std::move(s));
      {
        std::lock_guard lock(self->mu_);
        if (self->stopped_) co_return;
        self->socks_.push_back(sock);
      }
      task::Spawn(ex, Serve(self, sock, ++n), "recorder conn");
    }
  }

  std::shared_ptr<pipe::Pipe> SessionPipe(const std::string& id) {
    std::lock_guard lock(mu_);
    auto& p = sessions_[id];
    if (!p) p = std::make_shared<pipe::Pipe>(1 << 20, false);
    if (stopped_) p->Interrupt();
    return p;
  }

  static asio::awaitable<void> Serve(std::shared_ptr<H1Recorder> self,
                                     std::shared_ptr<asio::ip::tcp::socket> sock, int n) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    while (true) {
      http::request<http::string_body> req;
      auto [ec, got] =
          co_await http::async_read(*sock, buffer, req, asio::as_tuple(asio::use_awaitable));
      (void)got;
      if (ec) co_return;
      auto field = [&](http::field f) { return std::string(req[f]); };
      SeenH1 seen{n,
                  std::string(req.method_string()),
                  std::string(req.target()),
                  field(http::field::host),
                  field(http::field::connection),
                  field(http::field::content_length),
                  field(http::field::transfer_encoding)};
      {
        auto [from, to] = req.equal_range(http::field::host);
        seen.hosts = size_t(std::distance(from, to));
      }
      {
        std::lock_guard lock(self->mu_);
        self->seen_.push_back(seen);
      }
      std::string path = seen.target.substr(0, seen.target.find('?'));
      std::string rest = path.substr(std::string("/xh/").size());
      size_t slash = rest.find('/');
      auto p = self->SessionPipe(rest.substr(0, slash));
      if (req.method() == http::verb::get) {
        std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
        auto [we, wn] = co_await asio::async_write(*sock, asio::buffer(head),
                                                   asio::as_tuple(asio::use_awaitable));
        (void)wn;
        if (we) co_return;
        while (true) {
          auto mb = co_await p->ReadMultiBuffer();
          if (!mb) co_return;
          std::string data = Recorder::Text(std::move(*mb));
          std::string chunk = fmt::format("{:x}\r\n{}\r\n", data.size(), data);
          auto [ce, cn] = co_await asio::async_write(*sock, asio::buffer(chunk),
                                                     asio::as_tuple(asio::use_awaitable));
          (void)cn;
          if (ce) co_return;
        }
      }
      int status = self->packet_status.load();
      if (status == 0) {
        sock->close();
        co_return;
      }
      if (status < 0) {
        // Never answers; counts the connection once the client has closed it.
        char byte;
        (void)co_await sock->async_read_some(asio::buffer(&byte, 1),
                                             asio::as_tuple(asio::use_awaitable));
        self->closed_unanswered++;
        co_return;
      }
      std::string answer = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: 2\r\n\r\nok", status,
                                       status == 200 ? "OK" : "Internal Server Error");
      auto [ae, an] = co_await asio::async_write(*sock, asio::buffer(answer),
                                                 asio::as_tuple(asio::use_awaitable));
      (void)an;
      if (ae) co_return;
      if (status == 200) {
        buf::MultiBuffer mb = buf::MergeBytes(buf::MultiBuffer(), B(req.body()));
        (void)co_await p->WriteMultiBuffer(std::move(mb));
      }
    }
  }

  asio::ip::tcp::acceptor acceptor_;
  std::mutex mu_;
  std::vector<SeenH1> seen_;
  std::vector<std::shared_ptr<asio::ip::tcp::socket>> socks_;
  std::map<std::string, std::shared_ptr<pipe::Pipe>> sessions_;
  bool stopped_ = false;
};

class XhttpH1DialerTest : public ::testing::Test {
 protected:
  void SetUp() override { recorder_ = H1Recorder::Start(io_.NewStrand()); }
  void TearDown() override {
    for (auto& c : conns_) c->Close();
    CloseAllHTTPClients();
    recorder_->Stop();
    io_.Drain();
    EXPECT_TRUE(testutil::Eventually([] {
      for (const auto& t : task::LiveTasks()) {
        if (t.live > 0) return false;
      }
      return true;
    }));

    // An upload connection put back into a pool after the first round goes with this loop too.
    CloseAllHTTPClients();
  }

  Result<std::shared_ptr<buf::Conn>> Dial(std::map<std::string, std::string> headers = {}) {
    SplitHttpConfig c;
    for (const auto& [k, v] : headers) (*c.mutable_headers())[k] = v;
    c.set_path("/xh?ed=2048");
    c.set_mode("packet-up");
    c.mutable_scminpostsintervalms()->set_from(1);
    c.mutable_scminpostsintervalms()->set_to(1);
    auto d = NewXhttpDialer(c, nullptr, socket_, nullptr);
    if (!d) return Err(d.error());
    std::shared_ptr<XhttpDialer> dialer = *d;
    auto dst = net::TCPDestination(net::Address::LocalHostIP(), recorder_->Port());
    auto conn = io_.Run(dialer->Dial(Context(), dst));
    if (conn) conns_.push_back(*conn);
    return conn;
  }

  std::string Echo(buf::Conn& c, const std::string& data) {
    auto w = io_.Run(c.Write(B(data)));
    if (!w) return "<write: " + w.error().Message() + ">";
    return io_.Run(transport::testing::ReadN(c, data.size()));
  }

  // Writes until one fails (the answers of earlier POSTs come back meanwhile).
  Error FirstFailedWrite(buf::Conn& c) {
    Error failed;
    EXPECT_TRUE(testutil::Eventually([&] {
      auto w = io_.Run(c.Write(B("data")));
      if (!w) failed = w.error();
      return bool(failed);
    }));
    return failed;
  }

  testutil::IoThread io_{2};
  std::shared_ptr<LoopSocket> socket_ = std::make_shared<LoopSocket>();
  std::shared_ptr<H1Recorder> recorder_;
  std::vector<std::shared_ptr<buf::Conn>> conns_;
};

TEST_F(XhttpH1DialerTest, PacketUpRequestsAndPooledUploads) {
  auto conn = Dial();
  ASSERT_TRUE(conn) << conn.error().Message();
  constexpr int kPosts = 5;
  for (int i = 0; i < kPosts; ++i) {
    std::string data = "packet " + std::to_string(i);
    ASSERT_EQ(Echo(**conn, data), data);
  }
  auto seen = recorder_->Requests();
  ASSERT_EQ(seen.size(), size_t(kPosts + 1));
  // The GET and the first POST go out on connections of their own at once, so either may reach
  // the server first; the POSTs after it wait for the echo of the one before.
  std::stable_partition(seen.begin(), seen.end(),
                        [](const SeenH1& s) { return s.method == "GET"; });
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].connection, "close") << "streamed requests keep no connection";
  EXPECT_EQ(seen[0].content_length, "");
  ASSERT_TRUE(seen[0].target.ends_with("?ed=2048"));
  std::string session = seen[0].target.substr(4, 36);
  std::set<int> post_conns;
  for (int i = 1; i <= kPosts; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[size_t(i)].method, "POST");
    EXPECT_EQ(seen[size_t(i)].target, fmt::format("/xh/{}/{}?ed=2048", session, i - 1));
    EXPECT_EQ(seen[size_t(i)].host, "127.0.0.1");
    EXPECT_EQ(seen[size_t(i)].content_length,
              std::to_string(("packet " + std::to_string(i - 1)).size()));
    EXPECT_EQ(seen[size_t(i)].transfer_encoding, "");
    EXPECT_NE(seen[size_t(i)].conn, seen[0].conn);
    post_conns.insert(seen[size_t(i)].conn);
  }
  // Answered POSTs leave their connection for the next one.
  EXPECT_LT(post_conns.size(), size_t(kPosts));
}

// A configured Host header (any case) is not sent beside the request's own Host.
TEST_F(XhttpH1DialerTest, OneHostHeader) {
  auto conn = Dial({{"host", "other.example"}, {"X-Extra", "1"}});
  ASSERT_TRUE(conn) << conn.error().Message();
  ASSERT_EQ(Echo(**conn, "packet"), "packet");
  auto seen = recorder_->Requests();
  ASSERT_GE(seen.size(), 2u);
  for (const auto& s : seen) {
    SCOPED_TRACE(s.method);
    EXPECT_EQ(s.hosts, 1u);
    EXPECT_EQ(s.host, "127.0.0.1");
  }
}

// A server that answers no POST gets at most kMaxUnansweredPosts of one flow at once, and the end
// of the flow closes their connections.
TEST_F(XhttpH1DialerTest, UnansweredPostsAreBoundedAndEndWithTheFlow) {
  recorder_->packet_status = -1;
  // What each write sends, kept past the loop: a write left waiting at its end still reads it.
  std::deque<std::string> texts;
  auto conn = Dial();
  ASSERT_TRUE(conn) << conn.error().Message();
  auto posts = [&] {
    size_t n = 0;
    for (const auto& s : recorder_->Requests()) n += s.method == "POST";
    return n;
  };
  // One write per POST: each waits for the POST before it to reach the server.
  for (size_t i = 0; i < 2 * kMaxUnansweredPosts; ++i) {
    const size_t before = posts();
    texts.push_back("packet " + std::to_string(i));
    auto w = testutil::Start(io_.NewStrand(), (*conn)->Write(B(texts.back())));
    if (!testutil::Eventually([&] { return testutil::Ready(w); }, std::chrono::milliseconds(500))) {
      break;
    }
    if (!testutil::Eventually([&] { return posts() > before; }, std::chrono::milliseconds(500))) {
      break;  // the loop waits for an answer before it posts again
    }
  }
  EXPECT_EQ(posts(), kMaxUnansweredPosts);
  (*conn)->Close();
  EXPECT_TRUE(testutil::Eventually(
      [&] { return size_t(recorder_->closed_unanswered.load()) == kMaxUnansweredPosts; }));
}

TEST_F(XhttpH1DialerTest, RefusedOrUnansweredPostFailsALaterWrite) {
  struct Case {
    int status;
    std::string want_prefix;
  } cases[] = {{500, "got non-200 error response code: 500"},
               {0, "error while reading response: "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    recorder_->packet_status = c.status;
    auto conn = Dial();
    ASSERT_TRUE(conn) << conn.error().Message();
    Error failed = FirstFailedWrite(**conn);
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed.Message().starts_with(c.want_prefix)) << failed.Message();
  }
}

}  // namespace
}  // namespace quarl::splithttp
