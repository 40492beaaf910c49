#pragma once

// Loopback pieces the tests of this package share: a connection with its two addresses, a handler
// that relays each flow straight to its (loopback) destination, a listener that serves a proxy
// server on a loopback port, a small origin server, and a runner for peer programs.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/buf/socket_conn.h"
#include "common/context/context.h"
#include "common/net/endpoint.h"
#include "i/handler.h"
#include "proxy/relay.h"
#include "proxy/server.h"

namespace quarl::http::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

// A byte connection with the addresses a worker would give it.
class AddrConn final : public buf::Conn {
 public:
  AddrConn(std::shared_ptr<buf::Conn> c, net::Destination local, net::Destination remote)
      : c_(std::move(c)), local_(std::move(local)), remote_(std::move(remote)) {}
  asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override { return c_->Read(dst); }
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> src) override {
    return c_->Write(src);
  }
  asio::awaitable<Error> CloseWrite() override { return c_->CloseWrite(); }
  Error SetReadDeadline(clock::TimePoint t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(clock::TimePoint t) override { return c_->SetWriteDeadline(t); }
  Error Close() override { return c_->Close(); }
  net::Destination LocalAddr() const override { return local_; }
  net::Destination RemoteAddr() const override { return remote_; }

 private:
  std::shared_ptr<buf::Conn> c_;
  net::Destination local_;
  net::Destination remote_;
};

// Relays every flow to its destination over a TCP connection of its own.
class DirectHandler final : public i::Handler {
 public:
  asio::awaitable<Error> HandleFlow(Context ctx, net::Destination dst, i::StreamPtr rw) override {
    flows++;
    {
      std::lock_guard lock(mu);
      dsts.push_back(dst);
    }
    auto ep = net::ToTcpEndpoint(dst);
    if (!ep) co_return ep.error();
    tcp::socket s(co_await asio::this_coro::executor);
    auto [ec] = co_await s.async_connect(*ep, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return errors::New("dial: " + ec.message());
    auto conn = std::make_shared<buf::TcpConn>(std::move(s));
    Error err = co_await proxy::Relay(ctx, *rw, *rw, *conn, *conn);
    conn->Close();
    co_return err;
  }
  asio::awaitable<Error> HandlePacketConn(Context, net::Destination, i::PacketStreamPtr) override {
    co_return errors::New("no packets here");
  }
  std::atomic<int> flows{0};
  std::mutex mu;
  std::vector<net::Destination> dsts;
};

// Serves `server` on a loopback port until destroyed. The accept loop and the connections own
// their state, so the object may go while the io_context still runs them: its destructor closes
// the acceptor on the acceptor's strand, and connections already served run to their end.
class Listener {
 public:
  Listener(asio::any_io_executor ex, std::shared_ptr<proxy::ConnHandler> server)
      : st_(std::make_shared<State>(ex, std::move(server))),
        port_(st_->acceptor.local_endpoint().port()) {
    asio::co_spawn(st_->strand, Loop(st_), asio::detached);
  }
  ~Listener() {
    asio::post(st_->strand, [st = st_] {
      boost::system::error_code ec;
      st->acceptor.close(ec);
    });
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  uint16_t Port() const { return port_; }
  int Accepted() const { return st_->accepted.load(); }
  int Done() const { return st_->done.load(); }
  std::vector<Error> Results() const {
    std::lock_guard lock(st_->mu);
    return st_->results;
  }

 private:
  struct State {
    State(const asio::any_io_executor& ex, std::shared_ptr<proxy::ConnHandler> s)
        : io(ex),
          strand(asio::make_strand(ex)),
          acceptor(strand, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
          server(std::move(s)) {}
    asio::any_io_executor io;
    asio::any_io_executor strand;
    tcp::acceptor acceptor;
    std::shared_ptr<proxy::ConnHandler> server;
    std::atomic<int> accepted{0};
    std::atomic<int> done{0};
    std::mutex mu;
    std::vector<Error> results;
  };

  static asio::awaitable<void> Loop(std::shared_ptr<State> st) {
    for (;;) {
      auto [ec, s] =
          co_await st->acceptor.async_accept(st->io, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      st->accepted++;
      // Each connection on a strand of its own, as the inbound workers serve them.
      auto conn_strand = asio::make_strand(st->io);
      asio::co_spawn(conn_strand, Serve(st, std::move(s)), asio::detached);
    }
  }
  static asio::awaitable<void> Serve(std::shared_ptr<State> st, tcp::socket s) {
    auto local = net::DestinationFromEndpoint(s.local_endpoint());
    auto remote = net::DestinationFromEndpoint(s.remote_endpoint());
    auto tc = std::make_shared<buf::TcpConn>(std::move(s));
    auto conn = std::make_shared<AddrConn>(tc, local, remote);
    Error err = co_await st->server->Process(context::Background(), conn);
    conn->Close();
    {
      std::lock_guard lock(st->mu);
      st->results.push_back(err);
    }
    st->done++;
  }

  std::shared_ptr<State> st_;
  uint16_t port_;
};

// An origin server: reads one request head per connection, answers with `respond(head)` (the raw
// response bytes) and closes. Like Listener, it may go while its connections still run. With
// `abort_on_end` it behaves like nginx: a client that ends its side of the connection while the
// answer is being written counts as gone, and the rest of the answer is dropped.
class Origin {
 public:
  using Respond = std::function<std::string(const std::string& head)>;
  Origin(asio::any_io_executor ex, Respond respond, bool abort_on_end = false)
      : st_(std::make_shared<State>(ex, std::move(respond), abort_on_end)),
        port_(st_->acceptor.local_endpoint().port()) {
    asio::co_spawn(st_->strand, Loop(st_), asio::detached);
  }
  ~Origin() {
    asio::post(st_->strand, [st = st_] {
      boost::system::error_code ec;
      st->acceptor.close(ec);
    });
  }
  Origin(const Origin&) = delete;
  Origin& operator=(const Origin&) = delete;

  uint16_t Port() const { return port_; }
  std::string LastHead() {
    std::lock_guard lock(st_->mu);
    return st_->last;
  }

 private:
  struct State {
    State(const asio::any_io_executor& ex, Respond r, bool abort)
        : io(ex),
          strand(asio::make_strand(ex)),
          acceptor(strand, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
          respond(std::move(r)),
          abort_on_end(abort) {}
    asio::any_io_executor io;
    asio::any_io_executor strand;
    tcp::acceptor acceptor;
    Respond respond;
    bool abort_on_end;
    std::mutex mu;
    std::string last;
  };

  static asio::awaitable<void> Loop(std::shared_ptr<State> st) {
    for (;;) {
      auto [ec, s] =
          co_await st->acceptor.async_accept(st->io, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto conn_strand = asio::make_strand(st->io);
      asio::co_spawn(conn_strand, Serve(st, std::move(s)), asio::detached);
    }
  }
  static asio::awaitable<void> Serve(std::shared_ptr<State> st, tcp::socket s) {
    std::string data;
    std::array<char, 4096> chunk;
    size_t end;
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
      auto [ec, n] =
          co_await s.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      data.append(chunk.data(), n);
    }
    std::string head = data.substr(0, end + 4);
    {
      std::lock_guard lock(st->mu);
      st->last = head;
    }
    std::string out = st->respond(head);
    if (!st->abort_on_end) {
      co_await asio::async_write(s, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
    } else {
      constexpr size_t kPiece = 16 * 1024;
      for (size_t at = 0; at < out.size(); at += kPiece) {
        boost::system::error_code rec;
        s.non_blocking(true, rec);
        s.read_some(asio::buffer(chunk), rec);
        if (rec == asio::error::eof) co_return;
        auto piece = asio::buffer(out.data() + at, std::min(kPiece, out.size() - at));
        auto [wec, n] = co_await asio::async_write(s, piece, asio::as_tuple(asio::use_awaitable));
        if (wec) co_return;
      }
    }
    boost::system::error_code ec;
    s.shutdown(tcp::socket::shutdown_send, ec);
    // Drain until the peer closes, so the answer is never cut by a reset.
    for (;;) {
      auto [rec, n] =
          co_await s.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      if (rec) break;
    }
  }

  std::shared_ptr<State> st_;
  uint16_t port_;
};

// Runs a shell command; (exit status, standard output).
inline std::pair<int, std::string> RunCommand(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {-1, out};
  std::array<char, 4096> b;
  size_t n;
  while ((n = std::fread(b.data(), 1, b.size(), p)) > 0) out.append(b.data(), n);
  int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// A free TCP port on loopback at the time of the call, for a peer program to listen on. It is
// taken below the range the system picks outgoing ports from: a port of that range may be taken
// by a client's connection before the peer binds it.
inline uint16_t FreePort() {
  asio::io_context io;
  std::random_device rd;
  std::mt19937 gen(rd());
  std::uniform_int_distribution<int> pick(20000, 31999);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    tcp::acceptor a(io);
    boost::system::error_code ec;
    a.open(tcp::v4(), ec);
    if (!ec) {
      a.bind(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<uint16_t>(pick(gen))), ec);
    }
    if (!ec) return a.local_endpoint().port();
  }
  tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

// Whether a program is installed (found on PATH or at the absolute path given).
inline bool Installed(const std::string& program) {
  return RunCommand("command -v " + program + " >/dev/null 2>&1").first == 0;
}

// A peer program started by the test and stopped (SIGTERM, then reaped) when the object goes.
// Its output goes to `log`.
class PeerProcess {
 public:
  PeerProcess(std::vector<std::string> argv, const std::string& log) {
    pid_ = ::fork();
    if (pid_ == 0) {
      FILE* f = std::fopen(log.c_str(), "w");
      if (f) {
        ::dup2(::fileno(f), 1);
        ::dup2(::fileno(f), 2);
      }
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
  }
  ~PeerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  bool Started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// A unique scratch folder under /tmp for one test's configuration files and logs.
inline std::string ScratchDir(const std::string& name) {
  std::string dir = "/tmp/kivo-" + name + "-" + std::to_string(::getpid());
  RunCommand("mkdir -p " + dir);
  return dir;
}

}  // namespace quarl::http::testing
