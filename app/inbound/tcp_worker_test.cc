#include "app/inbound/tcp_worker.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <openssl/ssl.h>

#include "app/inbound/context.h"
#include "app/inbound/test_servers.h"
#include "common/session/session.h"
#include "common/task/task.h"
#include "common/testutil/ports.h"
#include "common/testutil/testutil.h"
#include "kivo/transport/security/tls/tls.pb.h"
#include "transport/listener/listen.h"
#include "transport/listener/proxy_protocol.h"
#include "transport/listener/test_util.h"
#include "transport/security/tls/test_certs.h"

namespace quarl::inbound {
namespace {

namespace asio = boost::asio;

struct Seen {
  std::string tag, source, gateway;
  bool raw = false;
  session::ID sid = 0;
};

class TcpWorkerTest : public ::testing::Test {
 protected:
  std::shared_ptr<testing::ScriptServer> Recording() {
    return std::make_shared<testing::ScriptServer>(
        [this](Context ctx, std::shared_ptr<buf::Conn> c) -> asio::awaitable<Error> {
          {
            std::lock_guard lock(mu_);
            seen_.push_back({session::InboundTagFromContext(ctx),
                             session::SourceFromContext(ctx).NetAddr(),
                             session::GatewayFromContext(ctx).NetAddr(),
                             ctx.Value(kRawConnKey) == c, session::IDFromContext(ctx)});
          }
          co_return co_await testing::Echo(ctx, c);
        });
  }

  std::shared_ptr<TcpWorker> Worker(uint16_t port, std::shared_ptr<ConnHandler> h) {
    return std::make_shared<TcpWorker>(
        net::TCPDestination(net::Address::LocalHostIP(), port), std::move(h), "mixed-in",
        std::make_shared<transport::ConfigListener>(nullptr), io_.Executor());
  }

  testutil::IoThread io_{2};
  std::mutex mu_;
  std::vector<Seen> seen_;
};

TEST_F(TcpWorkerTest, AcceptsAndHandsOverConnections) {
  const uint16_t port = testutil::FreePort();
  auto server = Recording();
  auto w = Worker(port, server);
  ASSERT_FALSE(w->Start());
  EXPECT_EQ(w->Addr().port.Value(), port);

  asio::io_context cio;
  std::vector<asio::ip::tcp::socket> clients;
  for (int i = 0; i < 3; ++i) {
    clients.emplace_back(cio);
    clients.back().connect({asio::ip::make_address("127.0.0.1"), port});
  }
  // Served side by side: each gets its own bytes back while the others stay open.
  for (size_t i = 0; i < clients.size(); ++i) {
    std::string msg = "hello " + std::to_string(i);
    asio::write(clients[i], asio::buffer(msg));
    std::string back(msg.size(), '\0');
    asio::read(clients[i], asio::buffer(back));
    EXPECT_EQ(back, msg);
  }
  std::lock_guard lock(mu_);
  ASSERT_EQ(seen_.size(), 3u);
  std::set<session::ID> sids;
  for (size_t i = 0; i < seen_.size(); ++i) {
    EXPECT_EQ(seen_[i].tag, "mixed-in");
    EXPECT_EQ(seen_[i].gateway, "127.0.0.1:" + std::to_string(port));
    EXPECT_TRUE(seen_[i].raw);
    sids.insert(seen_[i].sid);
    bool known = false;
    for (auto& c : clients) {
      known |= seen_[i].source == "127.0.0.1:" + std::to_string(c.local_endpoint().port());
    }
    EXPECT_TRUE(known) << seen_[i].source;
  }
  EXPECT_EQ(sids.size(), 3u);
  EXPECT_FALSE(sids.count(0));

  EXPECT_FALSE(w->Close());
  EXPECT_EQ(server->closes.load(), 1);
  asio::ip::tcp::socket late(cio);
  boost::system::error_code ec;
  late.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  EXPECT_TRUE(ec);
}

// A connection ends when its handler returns: the worker closes it, whatever the handler did.
TEST_F(TcpWorkerTest, ConnectionClosedWhenHandlerReturns) {
  const uint16_t port = testutil::FreePort();
  auto quits = std::make_shared<testing::ScriptServer>(
      [](Context, std::shared_ptr<buf::Conn>) -> asio::awaitable<Error> {
        co_return errors::New("refused");
      });
  auto w = Worker(port, quits);
  ASSERT_FALSE(w->Start());
  asio::io_context cio;
  asio::ip::tcp::socket c(cio);
  c.connect({asio::ip::make_address("127.0.0.1"), port});
  char b;
  boost::system::error_code ec;
  c.read_some(asio::buffer(&b, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
  w->Close();
}

// Holds a loop up until released: its one thread waits in a handler, so it neither accepts nor
// serves. Held once the constructor returns.
class Hold {
 public:
  explicit Hold(const asio::any_io_executor& ex) {
    std::promise<void> started;
    auto running = started.get_future();
    asio::post(ex, [&started, held = release_.get_future().share()] {
      started.set_value();
      held.wait();
    });
    running.wait();
  }
  ~Hold() { Release(); }
  void Release() {
    if (!released_) release_.set_value();
    released_ = true;
  }

 private:
  std::promise<void> release_;
  bool released_ = false;
};

// The live tasks called `name`.
int64_t LiveTasksNamed(std::string_view name) {
  for (const auto& t : task::LiveTasks()) {
    if (t.name == name) return t.live;
  }
  return 0;
}

// On a core every worker loop accepts for itself and serves what it accepts on its own thread,
// from start to end: with the control loop and all but one worker loop held up, that one loop
// takes the connection and serves it, whichever loop it is.
TEST_F(TcpWorkerTest, ServesOnSessionLoopsOfTheCore) {
  task::CoreContext core(2);
  core.Start();
  const uint16_t port = testutil::FreePort();
  std::atomic<int> on_loop{0};
  std::mutex mu;
  std::vector<asio::execution_context*> loops;
  auto server = std::make_shared<testing::ScriptServer>(
      [&](Context ctx, std::shared_ptr<buf::Conn> c) -> asio::awaitable<Error> {
        auto ex = co_await asio::this_coro::executor;
        const auto thread = std::this_thread::get_id();
        Error err = co_await testing::Echo(ctx, c);
        if (task::IsSessionLoop(ex) && ctx.Value(kRawConnKey) == c &&
            std::this_thread::get_id() == thread) {
          ++on_loop;
        }
        std::lock_guard lock(mu);
        loops.push_back(&asio::query(ex, asio::execution::context));
        co_return err;
      });
  auto w = std::make_shared<TcpWorker>(
      net::TCPDestination(net::Address::LocalHostIP(), port), server, "mixed-in",
      std::make_shared<transport::ConfigListener>(nullptr), core.Control());
  ASSERT_FALSE(w->Start());
  Hold control(core.Control());
  asio::io_context cio;
  for (size_t free_loop = 0; free_loop < core.WorkerCount(); ++free_loop) {
    SCOPED_TRACE(free_loop);
    std::vector<std::unique_ptr<Hold>> held;
    for (size_t i = 0; i < core.WorkerCount(); ++i) {
      if (i != free_loop) held.push_back(std::make_unique<Hold>(core.Worker(i)));
    }
    asio::ip::tcp::socket c(cio);
    c.connect({asio::ip::make_address("127.0.0.1"), port});
    std::string msg(100000, char('a' + free_loop));
    asio::write(c, asio::buffer(msg));
    std::string back(msg.size(), '\0');
    asio::read(c, asio::buffer(back));
    EXPECT_EQ(back, msg);
    c.shutdown(asio::socket_base::shutdown_send);
    char b;
    boost::system::error_code ec;
    c.read_some(asio::buffer(&b, 1), ec);  // the session ends
    testutil::Eventually([&] { return on_loop.load() == static_cast<int>(free_loop) + 1; });
    std::lock_guard lock(mu);
    ASSERT_EQ(loops.size(), free_loop + 1);
    EXPECT_EQ(loops.back(), &asio::query(core.Worker(free_loop), asio::execution::context));
  }
  EXPECT_EQ(on_loop.load(), 2);
  control.Release();
  EXPECT_FALSE(w->Close());
  core.Stop();
}

// With every worker loop accepting, the port is still taken once: neither a second worker nor a
// socket that asks to share the port can bind it. Closing the worker ends every loop's accept
// and frees the port.
TEST_F(TcpWorkerTest, AcceptingOnEveryLoopKeepsThePortOnce) {
  task::CoreContext core(3);
  core.Start();
  const uint16_t port = testutil::FreePort();
  const int64_t accepts_before = LiveTasksNamed("tcp inbound accept");
  auto w = std::make_shared<TcpWorker>(
      net::TCPDestination(net::Address::LocalHostIP(), port), Recording(), "mixed-in",
      std::make_shared<transport::ConfigListener>(nullptr), core.Control());
  ASSERT_FALSE(w->Start());
  EXPECT_EQ(LiveTasksNamed("tcp inbound accept"), accepts_before + 3);

  auto second = std::make_shared<TcpWorker>(
      net::TCPDestination(net::Address::LocalHostIP(), port), Recording(), "mixed-in",
      std::make_shared<transport::ConfigListener>(nullptr), core.Control());
  Error err = second->Start();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("bind"), std::string::npos) << err.Message();
  EXPECT_FALSE(transport::testing::CanBindSharingPort(port));

  EXPECT_FALSE(w->Close());
  EXPECT_TRUE(
      testutil::Eventually([&] { return LiveTasksNamed("tcp inbound accept") == accepts_before; }));
  asio::io_context cio;
  asio::ip::tcp::socket late(cio);
  boost::system::error_code ec;
  late.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  EXPECT_TRUE(ec);
  EXPECT_TRUE(
      testutil::Eventually([port] { return transport::testing::CanBindSharingPort(port); }));
  core.Stop();
}

TEST_F(TcpWorkerTest, PortInUseFailsStart) {
  asio::io_context cio;
  asio::ip::tcp::acceptor taken(cio, {asio::ip::make_address("127.0.0.1"), 0});
  const uint16_t port = taken.local_endpoint().port();
  auto server = Recording();
  auto w = Worker(port, server);
  Error err = w->Start();
  ASSERT_TRUE(err);
  const std::string prefix = "cannot create a listener on 127.0.0.1:" + std::to_string(port) + ": ";
  EXPECT_EQ(err.Message().rfind(prefix, 0), 0u) << err.Message();
  // Never opened: closing touches nothing.
  EXPECT_FALSE(w->Close());
  EXPECT_EQ(server->closes.load(), 0);
}

// The port's listener hands out connections that start with a PROXY header.
class ProxyHeaderListener final : public i::Listener {
 public:
  asio::awaitable<Result<std::shared_ptr<i::NetListener>>> Listen(Context ctx,
                                                                  net::Destination local) override {
    auto l = co_await inner_.Listen(std::move(ctx), std::move(local));
    if (!l) co_return l;
    co_return std::make_shared<transport::ProxyProtocolListener>(std::move(*l));
  }

 private:
  transport::ConfigListener inner_{nullptr};
};

// The session's source is the client the header names (the socket's peer when it names none),
// and a connection with a header layer is no raw socket: a splice past it would skip the bytes it
// holds.
TEST_F(TcpWorkerTest, ClientOfAProxyHeaderIsTheSessionSource) {
  struct Case {
    const char* name;
    std::string header;
    std::string source;  // empty: the client socket's own address
  } cases[] = {
      {"v1 names the client", "PROXY TCP4 192.0.2.7 127.0.0.1 4321 80\r\n", "192.0.2.7:4321"},
      {"v1 unknown keeps the socket's", "PROXY UNKNOWN\r\n", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    {
      std::lock_guard lock(mu_);
      seen_.clear();
    }
    const uint16_t port = testutil::FreePort();
    auto w = std::make_shared<TcpWorker>(net::TCPDestination(net::Address::LocalHostIP(), port),
                                         Recording(), "mixed-in",
                                         std::make_shared<ProxyHeaderListener>(), io_.Executor());
    ASSERT_FALSE(w->Start());
    asio::io_context cio;
    asio::ip::tcp::socket c(cio);
    c.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(c, asio::buffer(tc.header + "hello"));
    std::string back(5, '\0');
    asio::read(c, asio::buffer(back));
    EXPECT_EQ(back, "hello");
    const std::string want =
        tc.source.empty() ? "127.0.0.1:" + std::to_string(c.local_endpoint().port()) : tc.source;
    {
      std::lock_guard lock(mu_);
      ASSERT_EQ(seen_.size(), 1u);
      EXPECT_EQ(seen_[0].source, want);
      EXPECT_FALSE(seen_[0].raw);
    }
    EXPECT_FALSE(w->Close());
  }
}

// A blocking loopback socket connected to `port`, whose reads give up after 10 s: a session that
// never runs fails the test instead of hanging it.
int ConnectWithTimeout(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  return fd;
}

// The test's end of a connection to a wrapping inbound.
class WrappedClient {
 public:
  virtual ~WrappedClient() = default;
  virtual void Write(std::string_view bytes) = 0;
  // Up to `n` bytes: fewer when the connection ends or the wait runs out.
  virtual std::string Read(size_t n) = 0;
};

// Plain bytes after a PROXY header.
class HeaderClient final : public WrappedClient {
 public:
  HeaderClient(uint16_t port, std::string_view header) : fd_(ConnectWithTimeout(port)) {
    Write(header);
  }
  ~HeaderClient() override { ::close(fd_); }
  void Write(std::string_view bytes) override {
    EXPECT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  std::string Read(size_t n) override {
    std::string back(n, '\0');
    size_t got = 0;
    while (got < n) {
      const ssize_t r = ::recv(fd_, back.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    back.resize(got);
    return back;
  }

 private:
  int fd_;
};

// A TLS client through libssl, which checks the inbound's certificate against `root_pem`.
class TlsClient final : public WrappedClient {
 public:
  TlsClient(uint16_t port, const std::string& root_pem) {
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    BIO* bio = BIO_new_mem_buf(root_pem.data(), static_cast<int>(root_pem.size()));
    X509* root = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_.get()), root);
    X509_free(root);
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
    fd_ = ConnectWithTimeout(port);
    ssl_.reset(SSL_new(ctx_.get()));
    SSL_set_fd(ssl_.get(), fd_);
    SSL_set_tlsext_host_name(ssl_.get(), "a.test");
    SSL_set1_host(ssl_.get(), "a.test");
    EXPECT_EQ(SSL_connect(ssl_.get()), 1) << "the handshake failed";
  }
  ~TlsClient() override {
    ssl_.reset();
    ::close(fd_);
  }
  void Write(std::string_view bytes) override {
    EXPECT_EQ(SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size())),
              static_cast<int>(bytes.size()));
  }
  std::string Read(size_t n) override {
    std::string back(n, '\0');
    size_t got = 0;
    while (got < n) {
      const int r = SSL_read(ssl_.get(), back.data() + got, static_cast<int>(n - got));
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    back.resize(got);
    return back;
  }

 private:
  struct FreeCtx {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  };
  struct FreeSsl {
    void operator()(SSL* s) const { SSL_free(s); }
  };
  std::unique_ptr<SSL_CTX, FreeCtx> ctx_;
  std::unique_ptr<SSL, FreeSsl> ssl_;
  int fd_ = -1;
};

// Listeners that wrap their connections (TLS, a PROXY header) accept on every worker loop too: with
// the control loop and all but one worker loop held up, the free loop takes the connection, runs
// its layer (the TLS handshake, the header) and serves the session, whichever loop it is.
TEST_F(TcpWorkerTest, WrappingListenersServeOnEveryLoop) {
  const auto cert = tls::testing::MakeCert({.name = "a.test", .ip = "127.0.0.1"});
  struct Case {
    const char* name;
    std::function<std::shared_ptr<i::Listener>()> listener;
    std::function<std::unique_ptr<WrappedClient>(uint16_t port)> client;
    std::string source;  // the session's source; empty: the client socket's own
  } cases[] = {
      {"tls",
       [&] {
         auto config = std::make_shared<transport::Config>();
         auto t = std::make_shared<kivo::transport::security::tls::TlsConfig>();
         auto* c = t->add_certificates();
         c->set_certificate(cert.cert_pem);
         c->set_key(cert.key_pem);
         config->security = t;
         return std::make_shared<transport::ConfigListener>(config);
       },
       [&](uint16_t port) { return std::make_unique<TlsClient>(port, cert.cert_pem); }, ""},
      {"proxy header", [] { return std::make_shared<ProxyHeaderListener>(); },
       [](uint16_t port) {
         return std::make_unique<HeaderClient>(port, "PROXY TCP4 192.0.2.7 127.0.0.1 4321 80\r\n");
       },
       "192.0.2.7:4321"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    task::CoreContext core(2);
    core.Start();
    const uint16_t port = testutil::FreePort();
    std::mutex mu;
    std::vector<asio::execution_context*> loops;
    std::vector<std::string> sources;
    auto server = std::make_shared<testing::ScriptServer>(
        [&](Context ctx, std::shared_ptr<buf::Conn> c) -> asio::awaitable<Error> {
          auto ex = co_await asio::this_coro::executor;
          const auto thread = std::this_thread::get_id();
          Error err = co_await testing::Echo(ctx, c);
          std::lock_guard lock(mu);
          if (task::IsSessionLoop(ex) && std::this_thread::get_id() == thread) {
            loops.push_back(&asio::query(ex, asio::execution::context));
          } else {
            loops.push_back(nullptr);
          }
          sources.push_back(session::SourceFromContext(ctx).NetAddr());
          co_return err;
        });
    auto w = std::make_shared<TcpWorker>(net::TCPDestination(net::Address::LocalHostIP(), port),
                                         server, "wrapped-in", tc.listener(), core.Control());
    ASSERT_FALSE(w->Start());
    Hold control(core.Control());
    for (size_t free_loop = 0; free_loop < core.WorkerCount(); ++free_loop) {
      SCOPED_TRACE(free_loop);
      std::vector<std::unique_ptr<Hold>> held;
      for (size_t i = 0; i < core.WorkerCount(); ++i) {
        if (i != free_loop) held.push_back(std::make_unique<Hold>(core.Worker(i)));
      }
      {
        auto client = tc.client(port);
        const std::string msg = "hello through " + std::string(tc.name);
        client->Write(msg);
        EXPECT_EQ(client->Read(msg.size()), msg);
      }  // the client closes, and the session ends
      ASSERT_TRUE(testutil::Eventually([&] {
        std::lock_guard lock(mu);
        return loops.size() == free_loop + 1;
      }));
      std::lock_guard lock(mu);
      EXPECT_EQ(loops.back(), &asio::query(core.Worker(free_loop), asio::execution::context));
      if (!tc.source.empty()) {
        EXPECT_EQ(sources.back(), tc.source);
      }
    }
    control.Release();
    EXPECT_FALSE(w->Close());
    core.Stop();
  }
}

}  // namespace
}  // namespace quarl::inbound
