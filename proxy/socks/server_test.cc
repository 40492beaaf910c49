/*
 * Runs the SOCKS server against real loopback sockets, with curl and hand-built byte strings as
 * clients, while the classes here take the place of the proxy inbound and the dispatcher.
 * ServerFixture accepts connections and datagrams on two strands, wraps them as TcpProxyConn and
 * UdpSessionConn and passes them to Server::Process; what the server accepts ends up in
 * RecordingHandler, whose records the test thread reads under a mutex. FallbackTest skips the
 * loops and passes one connected pair to FallbackProcess to look at its result. The plain tests
 * call a Server directly, with a null policy and handler where neither is reached.
 */
#include "proxy/socks/server.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "common/buf/socket_conn.h"
#include "common/log/log.h"
#include "common/net/endpoint.h"
#include "common/pipe/pipe.h"
#include "common/task/task.h"
#include "common/testutil/buffers.h"
#include "common/testutil/testutil.h"
#include "proxy/context.h"
#include "proxy/relay.h"
#include "proxy/socks/protocol.h"

namespace quarl::socks {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using UdpSocket = asio::ip::udp::socket;
using UdpEndpoint = asio::ip::udp::endpoint;

// ---- what the proxy inbound would hand the server ----

// An accepted TCP connection with its two addresses.
class TcpProxyConn final : public buf::Conn, public buf::DdlReaderWriter {
 public:
  // Both addresses are taken before the socket is moved into the TcpConn, since a moved-from
  // socket no longer knows its endpoints. Kept as copies, they can still be read after the
  // connection is closed.
  explicit TcpProxyConn(tcp::socket s) {
    boost::system::error_code ec;
    local_ = net::DestinationFromEndpoint(s.local_endpoint(ec));
    remote_ = net::DestinationFromEndpoint(s.remote_endpoint(ec));
    c_ = std::make_shared<buf::TcpConn>(std::move(s));
  }
  asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override { return c_->Read(dst); }
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> src) override {
    return c_->Write(src);
  }
  asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
    return c_->ReadMultiBuffer();
  }
  asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override {
    return c_->WriteMultiBuffer(std::move(mb));
  }
  asio::awaitable<Error> CloseWrite() override { return c_->CloseWrite(); }
  Error Close() override { return c_->Close(); }
  Error SetReadDeadline(clock::TimePoint t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(clock::TimePoint t) override { return c_->SetWriteDeadline(t); }
  net::Destination LocalAddr() const override { return local_; }
  net::Destination RemoteAddr() const override { return remote_; }
  // Changes only what LocalAddr reports; the socket stays as it is. Server::Serve picks its branch
  // from the network of this address and Accept checks that it is valid, so a test can steer both.
  void SetLocal(net::Destination d) { local_ = std::move(d); }

 private:
  std::shared_ptr<buf::TcpConn> c_;
  net::Destination local_, remote_;
};

// One client address of a UDP worker: reads give what the worker queued, one Buffer per datagram;
// writes send one datagram to the client from the shared socket.
class UdpSessionConn final : public buf::Conn, public buf::Reader {
 public:
  // The socket is held by reference and shared by the sessions of all clients, so its owner has to
  // keep it alive for longer than any session.
  UdpSessionConn(UdpSocket& socket, UdpEndpoint remote)
      : socket_(socket), remote_(remote), pipe_(std::make_shared<pipe::Pipe>(16384, true)) {}
  asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
    return pipe_->ReadMultiBuffer();
  }
  // A datagram is one Buffer of the queue, and a byte-wise read would lose its boundary, so this
  // refuses instead of returning part of one.
  asio::awaitable<Result<size_t>> Read(std::span<std::byte>) override {
    co_return Err(errors::New("not implemented"));
  }
  // Each call sends exactly one datagram, so an encoded reply, header and payload together, has to
  // arrive in a single span.
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> src) override {
    auto [ec, n] = co_await socket_.async_send_to(asio::buffer(src.data(), src.size()), remote_,
                                                  asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Err(errors::New(ec.message()));
    co_return n;
  }
  // There is no half-close to pass on: UDP has none, and the socket also serves other clients.
  asio::awaitable<Error> CloseWrite() override { co_return Error(); }
  // Closes only this client's queue. The shared socket must stay open for the other sessions.
  Error Close() override { return pipe_->Close(); }
  Error SetReadDeadline(clock::TimePoint) override { return Error(); }
  Error SetWriteDeadline(clock::TimePoint) override { return Error(); }
  // The destination made from a UDP endpoint has network UDP, and that sends Server::Serve to
  // ServeUdp instead of the TCP handshake.
  net::Destination LocalAddr() const override {
    boost::system::error_code ec;
    return net::DestinationFromEndpoint(socket_.local_endpoint(ec));
  }
  net::Destination RemoteAddr() const override { return net::DestinationFromEndpoint(remote_); }
  const std::shared_ptr<pipe::Pipe>& Queue() { return pipe_; }

 private:
  UdpSocket& socket_;
  UdpEndpoint remote_;
  std::shared_ptr<pipe::Pipe> pipe_;
};

// ---- the dispatcher's side ----

struct FlowRecord {
  net::Destination dst;
  std::string protocol;
  std::string user;
};

// Flows: relays to the real destination on loopback when `dial` is set, else echoes. Packet
// sessions: answers each datagram with its payload, sent from the datagram's target.
class RecordingHandler final : public i::Handler {
 public:
  explicit RecordingHandler(bool dial) : dial_(dial) {}

  asio::awaitable<Error> HandleFlow(Context ctx, net::Destination dst, i::StreamPtr rw) override {
    Record(ctx, dst);
    // The echo turns the client's end of stream into a half-close of the reply direction, so a
    // client that shuts down its sending side still gets everything echoed and then sees the end.
    // Such a flow ends with the result of CloseWrite; another read error is returned as it is.
    if (!dial_) {
      for (;;) {
        auto mb = co_await rw->ReadMultiBuffer();
        if (!mb) {
          if (errors::Is(mb.error(), errors::Eof())) co_return co_await rw->CloseWrite();
          co_return mb.error();
        }
        if (Error e = co_await rw->WriteMultiBuffer(std::move(*mb))) co_return e;
      }
    }
    auto ep = net::ToTcpEndpoint(dst);
    if (!ep) co_return ep.error();
    tcp::socket s(co_await asio::this_coro::executor);
    auto [ec] = co_await s.async_connect(*ep, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return errors::New(ec.message());
    auto remote = std::make_shared<buf::TcpConn>(std::move(s));
    // Each side is passed twice, once as reader and once as writer. Afterwards only the remote
    // connection is closed here, whatever the relay returned; the client's connection belongs to
    // the caller of Process, which closes it.
    Error err = co_await proxy::Relay(ctx, *rw, *rw, *remote, *remote);
    remote->Close();
    co_return err;
  }

  asio::awaitable<Error> HandlePacketConn(Context ctx, net::Destination dst,
                                          i::PacketStreamPtr rw) override {
    Record(ctx, dst);
    // The loop has no normal exit: it ends with the error of a read or write, for instance when
    // the association closes and ReadPacket reports its context as ended.
    for (;;) {
      auto p = co_await rw->ReadPacket();
      if (!p) co_return p.error();
      {
        std::lock_guard lock(mu_);
        // The text is copied out before the payload is moved into the reply, and before the reply
        // is sent, so a test that has received an answer will find its payload recorded.
        payloads_.push_back(testutil::Text(p->payload));
      }
      udp::Packet reply;
      // WritePacket puts the source into the SOCKS header. With the request's target as source,
      // the client gets back the same bytes it sent, header included, and a test can compare whole
      // datagrams.
      reply.source = p->target;
      reply.payload = std::move(p->payload);
      if (Error e = co_await rw->WritePacket(std::move(reply))) co_return e;
    }
  }

  std::vector<FlowRecord> Flows() const {
    std::lock_guard lock(mu_);
    return flows_;
  }
  std::vector<std::string> Payloads() const {
    std::lock_guard lock(mu_);
    return payloads_;
  }

 private:
  // Called at the start of a flow or packet session, before anything is dialed or answered, so the
  // entry exists by the time a client sees a result. A connection without a user is recorded with
  // an empty name.
  void Record(const Context& ctx, const net::Destination& dst) {
    auto user = proxy::UserFromContext(ctx);
    std::lock_guard lock(mu_);
    flows_.push_back({dst, proxy::ProtocolFromContext(ctx), user ? user->Uid() : ""});
  }

  bool dial_;
  mutable std::mutex mu_;
  std::vector<FlowRecord> flows_;
  std::vector<std::string> payloads_;
};

class TestUser final : public i::User {
 public:
  TestUser(std::string uid, std::string secret)
      : uid_(std::move(uid)), secret_(std::move(secret)) {}
  std::string Uid() const override { return uid_; }
  std::string Secret() const override { return secret_; }
  std::shared_ptr<std::atomic<uint64_t>> Counter() const override { return counter_; }

 private:
  std::string uid_, secret_;
  std::shared_ptr<std::atomic<uint64_t>> counter_ = std::make_shared<std::atomic<uint64_t>>(0);
};

// Accept asks it for the handshake timeout. The 4 seconds matter to the silent client test, which
// expects the handshake still open after 3 seconds and over after 4; the other values are left at
// zero.
class Policy final : public i::TimeoutSetting {
 public:
  clock::Duration DnsIdleTimeout() const override { return {}; }
  clock::Duration DownLinkOnlyTimeout() const override { return {}; }
  clock::Duration HandshakeTimeout() const override { return std::chrono::seconds(4); }
  clock::Duration SshIdleTimeout() const override { return {}; }
  clock::Duration TcpIdleTimeout() const override { return {}; }
  clock::Duration UdpIdleTimeout() const override { return {}; }
  clock::Duration UpLinkOnlyTimeout() const override { return {}; }
};

// A tiny HTTP/1.0 server on loopback: answers every request with a fixed body and closes.
class HttpPeer {
 public:
  // Port 0 lets the system choose a free port, which Port() reads back. The thread is started in
  // the constructor body and not in the initializer list, because it uses stop_, which is declared
  // after the acceptor and must be initialized first.
  explicit HttpPeer(std::string body)
      : body_(std::move(body)), acc_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    thread_ = std::thread([this] {
      for (;;) {
        tcp::socket s(io_);
        boost::system::error_code ec;
        acc_.accept(s, ec);
        if (ec || stop_) return;
        std::string req;
        char c;
        // Reads one byte at a time up to the blank line that ends the request head, and stops
        // early if the client goes away. Connections are handled one after another on this thread.
        while (req.find("\r\n\r\n") == std::string::npos &&
               asio::read(s, asio::buffer(&c, 1), ec)) {
          req += c;
        }
        std::string resp =
            fmt::format("HTTP/1.0 200 OK\r\nContent-Length: {}\r\n\r\n{}", body_.size(), body_);
        asio::write(s, asio::buffer(resp), ec);
        s.shutdown(tcp::socket::shutdown_both, ec);
      }
    });
  }
  // The thread sits in a blocking accept, so a throwaway connection wakes it. stop_ has to be set
  // before that connection is made: otherwise the thread would take it for a client and wait for a
  // request, while poke stays open until after the join, and neither side would ever finish.
  ~HttpPeer() {
    stop_ = true;
    boost::system::error_code ec;
    tcp::socket poke(io_);
    poke.connect(acc_.local_endpoint(), ec);
    thread_.join();
  }
  uint16_t Port() const { return acc_.local_endpoint().port(); }

 private:
  std::string body_;
  asio::io_context io_;
  tcp::acceptor acc_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The live datagram sessions by client address. The receive loop adds them, ServeSession removes
// them and Stop closes them from the test thread, so every access holds mu.
struct Sessions {
  std::mutex mu;
  std::map<UdpEndpoint, std::shared_ptr<UdpSessionConn>> by_client;
};

// The server behind a loopback TCP port (and the UDP port of the same number), with the accept and
// datagram loops a proxy inbound would run.
class ServerFixture : public ::testing::Test {
 protected:
  // May be called again after Stop, replacing the handler, the server and both listeners. The UDP
  // socket takes the number the system gave the TCP port, because the server names its TCP port in
  // the reply to UDP ASSOCIATE and clients send their datagrams there.
  void Start(ServerOptions options, bool dial, bool with_user) {
    handler_ = std::make_shared<RecordingHandler>(dial);
    server_ = std::make_shared<Server>(options, std::make_shared<Policy>(), handler_);
    if (with_user) server_->AddUser(std::make_shared<TestUser>("alice", "s3cret"));
    acc_ = std::make_unique<tcp::acceptor>(io_.Context(),
                                           tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port_ = acc_->local_endpoint().port();
    udp_ = std::make_unique<UdpSocket>(io_.Context(),
                                       UdpEndpoint(asio::ip::address_v4::loopback(), port_));
    accept_strand_ = io_.NewStrand();
    udp_strand_ = io_.NewStrand();
    // The loops share ownership of the server but get the acceptor, the UDP socket and the session
    // map as plain pointers. Those must therefore stay in place until the loops have ended, which
    // is why Stop comes before a second Start.
    task::Spawn(accept_strand_, AcceptLoop(server_, acc_.get()), "accept");
    task::Spawn(udp_strand_, UdpLoop(server_, udp_.get(), &sessions_), "udp");
  }

  // Closes the listeners and the datagram sessions; the served connections end with their clients.
  void Stop() {
    // Each listener is closed on the strand of the loop that uses it, never beside it.
    auto close_on = [](const asio::any_io_executor& strand, auto* socket) {
      // TearDown calls Stop even if a test never called Start; the strand is then empty too, and
      // posting to it would fail.
      if (!socket) return;
      // The future makes the test thread wait until the close has run on the strand, so Stop must
      // be called from outside the io threads. A test may call Stop itself before TearDown does;
      // closing an already closed socket does nothing.
      asio::post(strand, asio::use_future([socket] {
                   boost::system::error_code ec;
                   socket->close(ec);
                 }))
          .get();
    };
    close_on(accept_strand_, acc_.get());
    close_on(udp_strand_, udp_.get());
    io_.Drain();
    // The listeners are closed before this point, so the receive loop is told to end before the
    // sessions it feeds are closed.
    std::lock_guard lock(sessions_.mu);
    for (auto& [_, s] : sessions_.by_client) s->Close();
  }

  void TearDown() override {
    Stop();
    io_.Join();
  }

  // The loops and session coroutines are static and take what they need as parameters, which live
  // in the coroutine frame. The shared_ptr among them keeps the server alive for as long as a loop
  // runs.
  static asio::awaitable<void> AcceptLoop(std::shared_ptr<Server> server, tcp::acceptor* acc) {
    for (;;) {
      auto [ec, s] = co_await acc->async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto conn = std::make_shared<TcpProxyConn>(std::move(s));
      auto ex = co_await asio::this_coro::executor;
      // Spawned and not awaited: Process returns only when the connection is over, and waiting for
      // it here would keep further clients from being accepted.
      task::Spawn(ex, Serve(server, conn), "conn");
    }
  }

  static asio::awaitable<void> Serve(std::shared_ptr<Server> server,
                                     std::shared_ptr<TcpProxyConn> conn) {
    // The error is dropped, because refused handshakes are part of the tests and show up on the
    // client's side. Process leaves the connection open, so the close that follows is what gives
    // the client its end of stream.
    co_await server->Process(Context(), conn);
    conn->Close();
  }

  // As the worker does: a session whose server call has returned is closed and forgotten, so the
  // client's next datagram starts a new one.
  static asio::awaitable<void> ServeSession(std::shared_ptr<Server> server,
                                            std::shared_ptr<UdpSessionConn> s, Sessions* sessions,
                                            UdpEndpoint from) {
    co_await server->Process(Context(), s);
    s->Close();
    std::lock_guard lock(sessions->mu);
    auto it = sessions->by_client.find(from);
    // Erases the entry only while it still holds this very session, so that a newer session under
    // the same address would be left alone.
    if (it != sessions->by_client.end() && it->second == s) sessions->by_client.erase(it);
  }

  static asio::awaitable<void> UdpLoop(std::shared_ptr<Server> server, UdpSocket* socket,
                                       Sessions* sessions) {
    for (;;) {
      // Each datagram gets a Buffer of its own, which is moved into the queue below.
      // UDPConn::ReadPacket takes one Buffer as one packet, so two datagrams must never share one.
      buf::Buffer b = buf::Buffer::New();
      UdpEndpoint from;
      auto [ec, n] = co_await socket->async_receive_from(
          asio::buffer(b.Writable().data(), b.Writable().size()), from,
          asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      b.Extend(int32_t(n));
      std::shared_ptr<UdpSessionConn> s;
      bool fresh = false;
      {
        std::lock_guard lock(sessions->mu);
        // The lookup creates an empty slot for an unknown address, so a null slot means a new
        // client. The pointer is then copied while the lock is held: ServeSession may erase the
        // entry at any time after that, and the copy keeps the session alive.
        auto& slot = sessions->by_client[from];
        if (!slot) {
          slot = std::make_shared<UdpSessionConn>(*socket, from);
          fresh = true;
        }
        s = slot;
      }
      // Done after the lock is released: the code below suspends, and ServeSession takes the same
      // mutex when it ends.
      if (fresh) {
        auto ex = co_await asio::this_coro::executor;
        task::Spawn(ex, ServeSession(server, s, sessions, from), "udp session");
      }
      // The server admits a session by its address alone and reads the queue afterwards, so the
      // first datagram may be queued after the session was spawned. The result is ignored; a
      // datagram for a session that has just closed is simply lost, as UDP allows.
      co_await s->Queue()->WriteMultiBuffer(buf::MultiBuffer(std::move(b)));
    }
  }

  // Runs curl through the shell and returns its standard output, leaving the exit code in
  // curl_status_. The time limit of 20 seconds turns a hanging proxy into a failed case. If curl
  // is not installed, the shell's exit code is 127 and the successful cases fail.
  std::string Curl(const std::string& args) {
    std::string cmd = "curl -s --max-time 20 " + args + " 2>/dev/null";
    FILE* f = popen(cmd.c_str(), "r");
    std::string out;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0) out.append(chunk, n);
    // pclose waits for the process and returns its wait status, from which the exit code has to be
    // extracted. The output is read to its end first, so curl is never cut off while writing.
    curl_status_ = WEXITSTATUS(pclose(f));
    return out;
  }

  // Declared first and so destroyed last: the acceptor, the sockets and the strands below are made
  // from its context and must go before it.
  testutil::IoThread io_{2};
  std::shared_ptr<RecordingHandler> handler_;
  std::shared_ptr<Server> server_;
  std::unique_ptr<tcp::acceptor> acc_;
  std::unique_ptr<UdpSocket> udp_;
  asio::any_io_executor accept_strand_;
  asio::any_io_executor udp_strand_;
  Sessions sessions_;
  uint16_t port_ = 0;
  int curl_status_ = -1;
};

TEST_F(ServerFixture, CurlThroughTheServer) {
  HttpPeer http("hello through socks\n");
  const std::string url_local = fmt::format("http://localhost:{}/x", http.Port());
  const std::string url_ip = fmt::format("http://127.0.0.1:{}/x", http.Port());
  struct Case {
    const char* name;
    bool password;
    std::string args;
    bool ok;
    std::string want_dst;
    std::string want_user;
  };
  // With --socks5-hostname and --socks4a curl passes the name on, so the destination is recorded
  // as localhost. With --socks5 curl resolves names itself, so those cases use a numeric URL to
  // make the recorded address predictable. SOCKS 4a carries no password, hence its refusal once
  // one is required.
  const Case cases[] = {
      {"socks5 hostname", false, "--socks5-hostname {P} " + url_local, true,
       fmt::format("localhost:{}", http.Port()), ""},
      {"socks5", false, "--socks5 {P} " + url_ip, true, fmt::format("127.0.0.1:{}", http.Port()),
       ""},
      {"socks4a", false, "--socks4a {P} " + url_local, true,
       fmt::format("localhost:{}", http.Port()), ""},
      {"socks5 hostname with password", true,
       "--socks5-hostname {P} --proxy-user alice:s3cret " + url_local, true,
       fmt::format("localhost:{}", http.Port()), "alice"},
      {"socks5 with password", true, "--socks5 {P} --proxy-user alice:s3cret " + url_ip, true,
       fmt::format("127.0.0.1:{}", http.Port()), "alice"},
      {"wrong password", true, "--socks5-hostname {P} --proxy-user alice:wrong " + url_local,
       false},
      {"no password offered", true, "--socks5-hostname {P} " + url_local, false},
      {"socks4a needs a password", true, "--socks4a {P} " + url_local, false},
  };
  // The authentication type is fixed when a server is built, so the server is started once per
  // type and runs only the cases of that type. The user is registered both times; without a
  // password nobody is identified, and the recorded user is empty.
  for (bool password : {false, true}) {
    ServerOptions o;
    o.auth_type = password ? AuthType::PASSWORD : AuthType::NO_AUTH;
    Start(o, /*dial=*/true, /*with_user=*/true);
    for (const auto& c : cases) {
      if (c.password != password) continue;
      SCOPED_TRACE(c.name);
      std::string args = c.args;
      // The proxy's port is known only after Start, so the cases carry the three-character mark
      // {P}, which is replaced here.
      args.replace(args.find("{P}"), 3, fmt::format("127.0.0.1:{}", port_));
      // The handler keeps its records across the cases of one server, so new flows are counted
      // from here. A refused request must add none, which shows that it never reached the handler.
      size_t before = handler_->Flows().size();
      std::string out = Curl(args);
      if (!c.ok) {
        EXPECT_NE(curl_status_, 0);
        EXPECT_EQ(out, "");
        EXPECT_EQ(handler_->Flows().size(), before);
        continue;
      }
      EXPECT_EQ(curl_status_, 0);
      EXPECT_EQ(out, "hello through socks\n");
      auto flows = handler_->Flows();
      ASSERT_EQ(flows.size(), before + 1);
      EXPECT_EQ(flows.back().dst.NetAddr(), c.want_dst);
      EXPECT_EQ(flows.back().dst.network, net::Network::TCP);
      EXPECT_EQ(flows.back().protocol, "socks");
      EXPECT_EQ(flows.back().user, c.want_user);
    }
    Stop();
  }
}

TEST_F(ServerFixture, BytesSentWithTheRequestReachTheTarget) {
  // A client may send its first bytes in the same write as the request, before any reply: they are
  // read ahead with the handshake and must reach the target before what the connection brings
  // later.
  HttpPeer http("hello through socks\n");
  Start(ServerOptions{}, /*dial=*/true, /*with_user=*/false);
  const uint16_t p = http.Port();
  // The length is given because the text ends in a zero byte, at which a plain literal would be
  // cut off. In the request below the port goes high byte first: 8080, which is 0x1F90, becomes
  // 0x1F 0x90.
  const std::string hello("\x05\x01\x00", 3);
  const std::string request =
      std::string("\x05\x01\x00\x01\x7f\x00\x00\x01", 8) + char(p >> 8) + char(p & 0xFF);
  const std::string get = "GET /x HTTP/1.0\r\n\r\n";
  // The two rounds aim at the two readers FlowReaderOf can choose. Bytes sent along with the
  // request are left over from the handshake and are replayed by a BufferedReader; when the client
  // waits for the reply, nothing is left over and the connection itself is the reader.
  for (bool with_request : {false, true}) {
    SCOPED_TRACE(with_request ? "with the request" : "after the reply");
    tcp::socket s(io_.Context());
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_));
    // A lost request would leave both ends waiting: give up reading after a while.
    timeval limit{10, 0};
    setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    asio::write(s, asio::buffer(hello + request + (with_request ? get : std::string())));
    // Two bytes of method choice and ten of reply with an IPv4 address. Index 1 is therefore the
    // chosen method, and index 3 the second byte of the reply, its status.
    std::array<uint8_t, 12> replies{};
    asio::read(s, asio::buffer(replies));
    EXPECT_EQ(replies[1], 0);  // no authentication
    EXPECT_EQ(replies[3], 0);  // succeeded
    if (!with_request) asio::write(s, asio::buffer(get));
    std::string got;
    std::array<char, 512> chunk{};
    // recv itself: asio's blocking read would wait past the time limit.
    for (ssize_t n; (n = ::recv(s.native_handle(), chunk.data(), chunk.size(), 0)) > 0;) {
      // The loop ends at the end of the stream, where recv gives 0, or at the time limit, where it
      // gives -1; in the second case the check below fails with what had arrived so far.
      got.append(chunk.data(), size_t(n));
    }
    EXPECT_NE(got.find("\r\n\r\nhello through socks\n"), std::string::npos) << got;
  }
  Stop();
}

// A raw client: the SOCKS 5 handshake of UDP ASSOCIATE over a blocking socket.
std::string Associate(tcp::socket& ctl, uint16_t server_port, uint16_t announced_port) {
  // The caller owns the control socket, and the association lasts only as long as it stays open.
  // Reading the whole reply before returning matters too: the server opens the association before
  // it replies, so a datagram sent after this call will find it.
  ctl.connect(tcp::endpoint(asio::ip::address_v4::loopback(), server_port));
  std::array<uint8_t, 3> hello = {5, 1, 0};
  asio::write(ctl, asio::buffer(hello));
  std::array<uint8_t, 2> method{};
  asio::read(ctl, asio::buffer(method));
  // Version 5, command 3 for UDP ASSOCIATE, a reserved zero, address type 1 for IPv4, the address,
  // and the port high byte first. A port of 40000, which is 0x9C40, becomes 156, 64.
  std::array<uint8_t, 10> req = {
      5, 3, 0, 1, 127, 0, 0, 1, uint8_t(announced_port >> 8), uint8_t(announced_port & 0xFF)};
  asio::write(ctl, asio::buffer(req));
  std::array<uint8_t, 10> reply{};
  asio::read(ctl, asio::buffer(reply));
  return std::string(reinterpret_cast<char*>(reply.data()), reply.size());
}

std::string Datagram(std::string_view payload) {
  // To 127.0.0.1:9 (the handler answers from the target, so the reply names it too).
  std::string d = std::string("\0\0\0\x01\x7f\0\0\x01\0\x09", 10);
  // The ten header bytes are two reserved zeros, fragment 0, address type 1, four address bytes
  // and the port. No socket is ever opened to that port, since the handler answers packets by
  // itself.
  return d + std::string(payload);
}

TEST_F(ServerFixture, UdpAssociationServesOnlyItsClient) {
  ServerOptions o;
  o.udp_enabled = true;
  Start(o, false, false);
  asio::io_context peers;
  UdpSocket a(peers, UdpEndpoint(asio::ip::address_v4::loopback(), 0));
  UdpSocket b(peers, UdpEndpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket ctl(peers);
  std::string reply = Associate(ctl, port_, a.local_endpoint().port());
  // Reached at 127.0.0.1 without a configured address: the client's address and the port.
  EXPECT_EQ(reply,
            std::string("\x05\0\0\x01\x7f\0\0\x01", 8) + char(port_ >> 8) + char(port_ & 0xFF));
  UdpEndpoint relay(asio::ip::address_v4::loopback(), port_);

  // Three datagrams before the session reads any: all answered, in order.
  for (std::string p : {"one", "two", "three"}) a.send_to(asio::buffer(Datagram(p)), relay);
  for (std::string p : {"one", "two", "three"}) {
    char in[256];
    UdpEndpoint from;
    size_t n = a.receive_from(asio::buffer(in), from);
    EXPECT_EQ(std::string(in, n), Datagram(p));
    EXPECT_EQ(from, relay);
  }
  // Another port of the same host did not open the association.
  b.send_to(asio::buffer(Datagram("intruder")), relay);
  // Waits until the refusal has been counted. Only then does the later check that b received
  // nothing mean something, rather than that its datagram had not been handled yet.
  ASSERT_TRUE(testutil::Eventually([&] { return server_->DroppedDatagramSessions() == 1; }));
  // A further datagram from the rightful client shows that refusing b left the open session alone.
  a.send_to(asio::buffer(Datagram("four")), relay);
  char in[256];
  size_t n = a.receive(asio::buffer(in));
  EXPECT_EQ(std::string(in, n), Datagram("four"));
  EXPECT_EQ(handler_->Payloads(), (std::vector<std::string>{"one", "two", "three", "four"}));
  // Non-blocking, so that an empty socket reports would_block at once instead of waiting for a
  // reply that must not come.
  b.non_blocking(true);
  boost::system::error_code ec;
  b.receive(asio::buffer(in), 0, ec);
  EXPECT_EQ(ec, asio::error::would_block);
  auto flows = handler_->Flows();
  // Four answered datagrams but one record: they all belong to one session, for which
  // HandlePacketConn was called once.
  ASSERT_EQ(flows.size(), 1u);
  EXPECT_EQ(flows[0].dst.NetAddr(), "127.0.0.1:9");
  EXPECT_EQ(flows[0].dst.network, net::Network::UDP);
  EXPECT_EQ(flows[0].protocol, "socks");
}

TEST_F(ServerFixture, UdpWithoutAnnouncedPortBindsToTheFirstSender) {
  ServerOptions o;
  o.udp_enabled = true;
  Start(o, false, false);
  asio::io_context peers;
  UdpSocket a(peers, UdpEndpoint(asio::ip::address_v4::loopback(), 0));
  UdpSocket b(peers, UdpEndpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket ctl(peers);
  Associate(ctl, port_, 0);
  UdpEndpoint relay(asio::ip::address_v4::loopback(), port_);
  a.send_to(asio::buffer(Datagram("first")), relay);
  char in[256];
  // The answer has to arrive before b sends anything. It proves that Admit has already written a's
  // port into the association; without the wait, b could be the first sender and claim it.
  size_t n = a.receive(asio::buffer(in));
  EXPECT_EQ(std::string(in, n), Datagram("first"));
  b.send_to(asio::buffer(Datagram("second")), relay);
  ASSERT_TRUE(testutil::Eventually([&] { return server_->DroppedDatagramSessions() == 1; }));
  EXPECT_EQ(handler_->Payloads(), (std::vector<std::string>{"first"}));
}

TEST_F(ServerFixture, UdpSessionsEndWithTheirAssociation) {
  ServerOptions o;
  o.udp_enabled = true;
  Start(o, false, false);
  asio::io_context peers;
  UdpSocket a(peers, UdpEndpoint(asio::ip::address_v4::loopback(), 0));
  UdpEndpoint relay(asio::ip::address_v4::loopback(), port_);
  tcp::socket ctl(peers);
  Associate(ctl, port_, a.local_endpoint().port());
  a.send_to(asio::buffer(Datagram("during")), relay);
  char in[256];
  size_t n = a.receive(asio::buffer(in));
  EXPECT_EQ(std::string(in, n), Datagram("during"));
  // Once the control connection is gone, the session ends and the client is no longer admitted.
  ctl.close();
  // The server notices the closed control connection a little later, and until then a late
  // datagram may still be answered by the old session. So each try sends another one, until a new
  // session is refused. For the same reason only the first recorded payload is checked below.
  ASSERT_TRUE(testutil::Eventually([&] {
    a.send_to(asio::buffer(Datagram("late")), relay);
    return server_->DroppedDatagramSessions() > 0;
  }));
  EXPECT_EQ(handler_->Payloads().front(), "during");
}

TEST_F(ServerFixture, UdpWithoutAnyAssociationIsDropped) {
  ServerOptions o;
  o.udp_enabled = true;
  Start(o, false, false);
  asio::io_context peers;
  UdpSocket a(peers, UdpEndpoint(asio::ip::address_v4::loopback(), 0));
  a.send_to(asio::buffer(Datagram("stray")), UdpEndpoint(asio::ip::address_v4::loopback(), port_));
  ASSERT_TRUE(testutil::Eventually([&] { return server_->DroppedDatagramSessions() == 1; }));
  // Admission comes before the first packet is read, so a refused client leaves no trace at the
  // handler, neither a session nor a payload.
  EXPECT_TRUE(handler_->Payloads().empty());
  EXPECT_TRUE(handler_->Flows().empty());
}

// A datagram session of a client that opened no association, as the worker hands it over.
class StrayUdpConn final : public buf::Conn, public buf::Reader {
 public:
  explicit StrayUdpConn(uint16_t port) : port_(port) {}
  asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
    // Had the session been admitted, this end of stream would make ReadPacket fail and Process
    // return an error. A refused session ends without one, so the test can tell the two apart.
    co_return Err(errors::Eof());
  }
  asio::awaitable<Result<size_t>> Read(std::span<std::byte>) override {
    co_return Err(errors::New("not implemented"));
  }
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> src) override {
    co_return src.size();
  }
  asio::awaitable<Error> CloseWrite() override { co_return Error(); }
  Error Close() override { return Error(); }
  Error SetReadDeadline(clock::TimePoint) override { return Error(); }
  Error SetWriteDeadline(clock::TimePoint) override { return Error(); }
  net::Destination LocalAddr() const override {
    return net::UDPDestination(net::Address::IPv4({127, 0, 0, 1}), 1080);
  }
  net::Destination RemoteAddr() const override {
    return net::UDPDestination(net::Address::IPv4({192, 0, 2, 7}), port_);
  }

 private:
  uint16_t port_;
};

TEST(ServerTest, RefusedDatagramSessionsAreSummedUpOnceAMinute) {
  // Anyone who can reach the port can send these: each one is a DEBUG line and a count, not an
  // error of the session (which the worker would log), and at most one line a minute says more.
  clock::ManualTime manual;
  log::Capture capture(log::Level::kDebug);
  ServerOptions o;
  o.udp_enabled = true;
  // Neither policy nor handler is needed: the policy is used for TCP handshakes, and a refused
  // datagram session returns before the handler is called.
  auto server = std::make_shared<Server>(o, nullptr, nullptr);
  auto refuse = [&](int n) {
    for (int i = 0; i < n; ++i) {
      // A different port for each call makes every session look like another client's.
      auto conn = std::make_shared<StrayUdpConn>(uint16_t(40000 + i));
      EXPECT_FALSE(testutil::RunCo(server->Process(Context(), conn)));
    }
  };
  auto above_debug = [&] {
    std::vector<std::string> out;
    for (const auto& line : capture.Lines()) {
      if (line.find("\"debug\"") == std::string::npos) out.push_back(line);
    }
    return out;
  };
  refuse(50);
  EXPECT_EQ(server->DroppedDatagramSessions(), 50u);
  // One debug line for each of the 50 refusals plus one summary. The summary comes with the very
  // first refusal, as none was written before it, and reports just that one; the other 49 remain
  // unreported.
  EXPECT_EQ(capture.Lines().size(), 51u);
  auto loud = above_debug();
  ASSERT_EQ(loud.size(), 1u);
  EXPECT_NE(loud[0].find("without association dropped"), std::string::npos) << loud[0];
  // Within the minute: nothing more above DEBUG.
  clock::Advance(std::chrono::seconds(59));
  // 59 seconds is less than the interval, so these only raise the unreported count, from 49 to 59.
  refuse(10);
  EXPECT_EQ(above_debug().size(), 1u);
  // A minute after the summary, the next refusal sums up the ones since (49 + 10 + 1).
  clock::Advance(std::chrono::seconds(1));
  // Exactly one minute after the summary is enough, since the interval is compared with >=. The
  // summary gives the refusals since the last one, while the server's own counter keeps the total
  // of 61.
  refuse(1);
  loud = above_debug();
  ASSERT_EQ(loud.size(), 2u);
  EXPECT_NE(loud[1].find("\"dropped\":60"), std::string::npos) << loud[1];
  EXPECT_EQ(server->DroppedDatagramSessions(), 61u);
}

// Counts the blocks it hands out and takes back, and keeps the memory until the test ends, so a
// use after the fact never touches memory given to someone else.
struct BlockStats {
  int allocated = 0;
  int freed = 0;
  std::vector<std::unique_ptr<std::byte[]>> kept;
};
template <class T>
struct KeepingAllocator {
  using value_type = T;
  // allocate_shared converts the allocator to the type of its own block, so the copies carry the
  // same stats pointer and all count into one place.
  explicit KeepingAllocator(BlockStats* s) : stats(s) {}
  template <class U>
  KeepingAllocator(const KeepingAllocator<U>& o) : stats(o.stats) {}
  T* allocate(size_t n) {
    ++stats->allocated;
    stats->kept.emplace_back(new std::byte[n * sizeof(T)]);
    return reinterpret_cast<T*>(stats->kept.back().get());
  }
  // Only counts. The memory stays in kept until the stats are destroyed, so the stats must outlive
  // every pointer, weak ones included, to a block allocated here.
  void deallocate(T*, size_t) { ++stats->freed; }
  template <class U>
  bool operator==(const KeepingAllocator<U>& o) const {
    return stats == o.stats;
  }
  BlockStats* stats;
};

TEST(ServerTest, AssociationHandleOutlivingItsServerHoldsItWeakly) {
  // A control connection may still hold its association while the inbound and its server go.
  BlockStats stats;
  ServerOptions o;
  o.udp_enabled = true;
  // allocate_shared puts the server and its reference counts into one block. The server is
  // destroyed with its last shared_ptr, but the block is given back only when the last weak_ptr is
  // gone too, so the freed count shows whether the handle still holds a weak reference.
  auto server = std::allocate_shared<Server>(KeepingAllocator<Server>(&stats), o, nullptr, nullptr);
  std::weak_ptr<Server> watch = server;
  auto handle = server->Associate(net::Address::IPv4({127, 0, 0, 1}), net::Port(0));
  server.reset();
  EXPECT_TRUE(watch.expired());
  // This weak pointer would keep the block as well and hide what the handle does, so it is dropped
  // before the count is looked at.
  watch.reset();
  // The handle still refers to the server's block (weakly), so the block stays until it goes.
  if (stats.freed != 0) {
    // A handle with a plain pointer would now reach into a destroyed server: leave it be.
    new std::shared_ptr<void>(std::move(handle));
    FAIL() << "the server's block was given back while an association handle lived";
  }
  // The handle's destructor finds the server gone and closes nothing. With that the last weak
  // reference ends, and the block is given back exactly once.
  handle.reset();
  EXPECT_EQ(stats.freed, 1);
}

TEST(ServerTest, Networks) {
  struct Case {
    bool udp;
    std::vector<net::Network> want;
  };
  const Case cases[] = {{false, {net::Network::TCP}},
                        {true, {net::Network::TCP, net::Network::UDP}}};
  for (const auto& c : cases) {
    ServerOptions o;
    o.udp_enabled = c.udp;
    EXPECT_EQ(Server(o, nullptr, nullptr).Network(), c.want);
  }
}

TEST(ServerTest, UsersAreMatchedByNameAndExactSecret) {
  // A server on the stack is enough for the user methods. Only association handles depend on its
  // being owned by a shared_ptr.
  Server s({}, nullptr, nullptr);
  auto alice = std::make_shared<TestUser>("alice", "s3cret");
  s.AddUser(alice);
  EXPECT_EQ(s.GetUser("alice", "s3cret"), alice);
  // One character short and one character too long: both fail the length check before any byte is
  // compared.
  EXPECT_EQ(s.GetUser("alice", "s3cre"), nullptr);
  EXPECT_EQ(s.GetUser("alice", "s3cret "), nullptr);
  EXPECT_EQ(s.GetUser("bob", "s3cret"), nullptr);
  s.RemoveUser(*alice);
  EXPECT_EQ(s.GetUser("alice", "s3cret"), nullptr);
}

TEST(ServerTest, WarnsWhenOpenBeyondLoopback) {
  struct Case {
    AuthType auth;
    std::string listen;
    bool warn;
  };
  // The whole 127 range counts as loopback for IPv4, but only ::1 for IPv6, and the name localhost
  // is accepted as text. The unspecified addresses listen on every interface and so must warn.
  // With a password required there is no warning, whatever the address.
  const Case cases[] = {
      {AuthType::NO_AUTH, "0.0.0.0", true},    {AuthType::NO_AUTH, "192.168.1.5", true},
      {AuthType::NO_AUTH, "::", true},         {AuthType::NO_AUTH, "127.0.0.1", false},
      {AuthType::NO_AUTH, "127.0.0.2", false}, {AuthType::NO_AUTH, "::1", false},
      {AuthType::NO_AUTH, "localhost", false}, {AuthType::PASSWORD, "0.0.0.0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    log::Capture capture(log::Level::kDebug);
    ServerOptions o;
    o.auth_type = c.auth;
    Server(o, nullptr, nullptr).WarnIfOpen(net::ParseAddress(c.listen));
    bool warned = false;
    for (const auto& line : capture.Lines()) {
      warned |= line.find("beyond loopback without authentication") != std::string::npos;
    }
    EXPECT_EQ(warned, c.warn);
  }
}

// ---- fallback ----

class FallbackTest : public ::testing::Test {
 protected:
  // A connected pair: the server's end as the inbound hands it over, and the client's.
  std::pair<std::shared_ptr<TcpProxyConn>, std::unique_ptr<tcp::socket>> Pair() {
    tcp::acceptor acc(peers_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto client = std::make_unique<tcp::socket>(peers_);
    // Connecting before accepting works on a single thread, because the system completes the
    // connection while it waits in the acceptor's queue. The client's end is used with blocking
    // calls only, so its context never has to run.
    client->connect(acc.local_endpoint());
    tcp::socket s(io_.Context());
    acc.accept(s);
    return {std::make_shared<TcpProxyConn>(std::move(s)), std::move(client)};
  }
  void TearDown() override { io_.Join(); }

  asio::io_context peers_;
  testutil::IoThread io_{1};
  std::shared_ptr<RecordingHandler> handler_ = std::make_shared<RecordingHandler>(false);
  std::shared_ptr<Server> server_ =
      std::make_shared<Server>(ServerOptions{}, std::make_shared<Policy>(), handler_);
};

TEST_F(FallbackTest, HttpRequestIsHandedBackWithEveryByte) {
  auto [conn, client] = Pair();
  const std::string req = "GET / HTTP/1.1\r\nHost: example.com\r\n\r\n";
  asio::write(*client, asio::buffer(req));
  auto r = io_.Run(server_->FallbackProcess(Context(), conn));
  EXPECT_TRUE(r.fallback);
  // 71 is the code of the letter G, the first byte of GET, which the handshake reads as the
  // version. Nothing has been written to the client at that point, so the connection may go to
  // another server.
  EXPECT_EQ(r.err.Message(), "unknown Socks version: 71");
  // Everything read, the bytes read ahead of the two the handshake looked at included.
  EXPECT_EQ(testutil::Text(r.consumed), req);
  r.consumed.Release();
}

TEST_F(FallbackTest, SilentClientTimesOutWithNothingConsumed) {
  clock::ManualTime manual;
  auto [conn, client] = Pair();
  // Started on a strand and not awaited, because the test thread itself has to move the clock.
  // Steps of 3 and 1 seconds reach the 4 seconds of the policy, so the deadline is seen from both
  // sides.
  auto f = testutil::Start(io_.NewStrand(), server_->FallbackProcess(Context(), conn));
  testutil::Advance(io_, std::chrono::seconds(3));
  EXPECT_FALSE(testutil::Ready(f));
  testutil::Advance(io_, std::chrono::seconds(1));
  auto r = f.get();
  EXPECT_TRUE(r.fallback);
  EXPECT_TRUE(buf::IsTimeout(r.err)) << r.err.Message();
  EXPECT_EQ(r.consumed.Len(), 0);
}

TEST_F(FallbackTest, MissingGatewayIsHandedBack) {
  auto [conn, client] = Pair();
  // The network stays TCP so that Serve still chooses the TCP path, and only the address is empty.
  // Accept checks it before reading, so the client need not send anything.
  conn->SetLocal(net::Destination{net::Address(), 1080, net::Network::TCP});
  auto r = io_.Run(server_->FallbackProcess(Context(), conn));
  EXPECT_TRUE(r.fallback);
  EXPECT_EQ(r.err.Message(), "gateway not specified");
}

TEST_F(FallbackTest, RefusedPasswordIsTheLastWord) {
  // On a shared port: once the SOCKS answer went out, no other server may add its own behind it.
  ServerOptions o;
  o.auth_type = AuthType::PASSWORD;
  auto server = std::make_shared<Server>(o, std::make_shared<Policy>(), handler_);
  server->AddUser(std::make_shared<TestUser>("alice", "s3cret"));
  auto [conn, client] = Pair();
  // The literal is split around the name because a hex escape takes in every hex digit that
  // follows: written together, the a of alice would become part of the escape before it.
  const std::string hello(
      "\x05\x01\x02\x01\x05"
      "alice"
      "\x05"
      "wrong",
      17);
  asio::write(*client, asio::buffer(hello));
  auto r = io_.Run(server->FallbackProcess(Context(), conn));
  // The server has chosen a method and refused the password by now, so AnsweredWriter has seen a
  // write. Accept then reports the error without fallback and hands back no bytes.
  EXPECT_FALSE(r.fallback);
  EXPECT_EQ(r.err.Message(), "invalid username or password");
  EXPECT_EQ(r.consumed.Len(), 0);
  // FallbackProcess does not close the connection, and the read below runs to the end of the
  // stream, so it would block without this.
  conn->Close();
  std::string got;
  boost::system::error_code ec;
  asio::read(*client, asio::dynamic_buffer(got), ec);
  // The choice of the password method, 5 and 2, followed by the refusal, 1 and 0xFF, and nothing
  // after it.
  EXPECT_EQ(got, std::string("\x05\x02\x01\xFF", 4));
}

TEST_F(FallbackTest, AcceptedConnectionIsServed) {
  auto [conn, client] = Pair();
  const std::string hello = std::string("\x05\x01\x00\x05\x01\x00\x01\x01\x02\x03\x04\x00\x50", 13);
  asio::write(*client, asio::buffer(hello + "ping"));
  auto f = testutil::Start(io_.NewStrand(), server_->FallbackProcess(Context(), conn));
  std::string got(2 + 10 + 4, '\0');
  asio::read(*client, asio::buffer(got));
  EXPECT_EQ(got.substr(12), "ping");  // echoed after the two replies
  // The call returns only when the flow is over, which is why it was started in the background.
  // This shutdown gives the echo its end of stream; it answers with a half-close, and the session
  // ends without an error.
  client->shutdown(tcp::socket::shutdown_send);
  auto r = f.get();
  EXPECT_FALSE(r.fallback);
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.consumed.Len(), 0);
}

}  // namespace
}  // namespace quarl::socks
