#include "proxy/freedom/peers_test.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <future>

#include "common/buf/multi_buffer.h"
#include "common/errors/errors.h"
#include "common/net/endpoint.h"
#include "common/testutil/buffers.h"

namespace quarl::freedom::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

bool HaveIPv6Loopback() {
  asio::io_context io;
  udp::socket s(io);
  boost::system::error_code ec;
  s.open(udp::v6(), ec);
  if (!ec) s.bind(udp::endpoint(asio::ip::address_v6::loopback(), 0), ec);
  return !ec;
}

net::Address AddressOf(const asio::ip::address& ip) {
  return net::DestinationFromEndpoint(udp::endpoint(ip, 0)).address;
}

namespace {

// Runs `fn` on `strand` and waits for it.
template <class F>
void RunOn(const asio::any_io_executor& strand, F fn) {
  std::promise<void> done;
  asio::post(strand, [&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace

// ---- TCP ----

struct TcpServer::State {
  explicit State(asio::any_io_executor s) : strand(s), acceptor(s) {}
  asio::any_io_executor strand;
  tcp::acceptor acceptor;
  std::vector<std::weak_ptr<tcp::socket>> conns;  // touched on the strand only
};

namespace {

asio::awaitable<void> ServeTcp(std::shared_ptr<tcp::socket> s, std::string greeting) {
  if (!greeting.empty()) {
    co_await asio::async_write(*s, asio::buffer(greeting), asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ec;
    s->shutdown(tcp::socket::shutdown_send, ec);
    // Waits for the client to end before closing, so the greeting is not cut by a reset.
    char c;
    co_await s->async_read_some(asio::buffer(&c, 1), asio::as_tuple(asio::use_awaitable));
    s->close(ec);
    co_return;
  }
  std::array<char, 4096> b;
  for (;;) {
    auto [ec, n] =
        co_await s->async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    auto [wec, wn] = co_await asio::async_write(*s, asio::buffer(b.data(), n),
                                                asio::as_tuple(asio::use_awaitable));
    if (wec) break;
  }
  boost::system::error_code ec;
  s->shutdown(tcp::socket::shutdown_send, ec);
  s->close(ec);
}

asio::awaitable<void> AcceptTcp(std::shared_ptr<TcpServer::State> st, std::string greeting,
                                std::atomic<int>* accepted) {
  for (;;) {
    auto s = std::make_shared<tcp::socket>(st->strand);
    auto [ec] = co_await st->acceptor.async_accept(*s, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    accepted->fetch_add(1);
    st->conns.push_back(s);
    asio::co_spawn(st->strand, ServeTcp(s, greeting), asio::detached);
  }
}

}  // namespace

TcpServer::TcpServer(testutil::IoThread& io, const asio::ip::address& ip, std::string greeting)
    : state_(std::make_shared<State>(io.NewStrand())) {
  tcp::endpoint ep(ip, 0);
  state_->acceptor.open(ep.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(ep);
  state_->acceptor.listen();
  port_ = state_->acceptor.local_endpoint().port();
  asio::co_spawn(state_->strand, AcceptTcp(state_, std::move(greeting), &accepted_),
                 asio::detached);
}

TcpServer::~TcpServer() {
  auto st = state_;
  RunOn(st->strand, [st] {
    boost::system::error_code ec;
    st->acceptor.close(ec);
    for (auto& w : st->conns) {
      if (auto s = w.lock()) s->close(ec);
    }
  });
}

// ---- UDP ----

struct UdpServer::State {
  explicit State(asio::any_io_executor s) : strand(s), sock(s), other(s) {}
  asio::any_io_executor strand;
  udp::socket sock;
  udp::socket other;
};

namespace {

asio::awaitable<void> ServeUdp(std::shared_ptr<UdpServer::State> st, std::string prefix,
                               bool reply_from_other, std::atomic<int>* received) {
  std::array<char, 2048> b;
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await st->sock.async_receive_from(asio::buffer(b), from,
                                                        asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    received->fetch_add(1);
    std::string reply = prefix + std::string(b.data(), n);
    udp::socket& out = reply_from_other ? st->other : st->sock;
    co_await out.async_send_to(asio::buffer(reply), from, asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

UdpServer::UdpServer(testutil::IoThread& io, const asio::ip::address& ip, std::string prefix,
                     bool reply_from_other, uint16_t port)
    : state_(std::make_shared<State>(io.NewStrand())) {
  udp::endpoint ep(ip, port);
  state_->sock.open(ep.protocol());
  state_->sock.bind(ep);
  state_->other.open(ep.protocol());
  state_->other.bind(udp::endpoint(ip, 0));
  addr_ = net::DestinationFromEndpoint(state_->sock.local_endpoint());
  addr_.network = net::Network::UDP;
  reply_addr_ =
      reply_from_other ? net::DestinationFromEndpoint(state_->other.local_endpoint()) : addr_;
  reply_addr_.network = net::Network::UDP;
  asio::co_spawn(state_->strand, ServeUdp(state_, std::move(prefix), reply_from_other, &received_),
                 asio::detached);
}

UdpServer::~UdpServer() {
  auto st = state_;
  RunOn(st->strand, [st] {
    boost::system::error_code ec;
    st->sock.close(ec);
    st->other.close(ec);
  });
}

// ---- resolver ----

void ScriptedResolver::Set4(std::string domain, i::IPList ips) {
  std::lock_guard l(mu_);
  v4_[std::move(domain)] = std::move(ips);
}

void ScriptedResolver::Set6(std::string domain, i::IPList ips) {
  std::lock_guard l(mu_);
  v6_[std::move(domain)] = std::move(ips);
}

void ScriptedResolver::Fail(std::string domain) {
  std::lock_guard l(mu_);
  failing_[std::move(domain)] = true;
}

Result<i::IPList> ScriptedResolver::Answer(const std::map<std::string, i::IPList>& table,
                                           const std::string& d) {
  std::lock_guard l(mu_);
  if (failing_.count(d)) return Err(errors::New("lookup failed"));
  auto it = table.find(d);
  return it == table.end() ? i::IPList() : it->second;
}

asio::awaitable<Result<i::IPList>> ScriptedResolver::LookupIP(Context, std::string domain) {
  any_calls.fetch_add(1);
  auto a = Answer(v4_, domain);
  if (!a) co_return a;
  auto b = Answer(v6_, domain);
  if (!b) co_return b;
  a->insert(a->end(), b->begin(), b->end());
  co_return a;
}

asio::awaitable<Result<i::IPList>> ScriptedResolver::LookupIPSpeed(Context ctx, std::string d) {
  co_return co_await LookupIP(std::move(ctx), std::move(d));
}

asio::awaitable<Result<i::IPList>> ScriptedResolver::LookupIPv4(Context, std::string domain) {
  v4_calls.fetch_add(1);
  co_return Answer(v4_, domain);
}

asio::awaitable<Result<i::IPList>> ScriptedResolver::LookupIPv6(Context, std::string domain) {
  v6_calls.fetch_add(1);
  co_return Answer(v6_, domain);
}

// ---- client ends ----

asio::awaitable<Result<std::string>> ReadAll(std::shared_ptr<pipe::Link> client) {
  std::string got;
  for (;;) {
    auto r = co_await client->ReadMultiBuffer();
    if (!r) {
      if (errors::Is(r.error(), errors::Eof())) co_return got;
      co_return Err(r.error());
    }
    got += testutil::Text(*r);
  }
}

asio::awaitable<Result<std::string>> Exchange(std::shared_ptr<pipe::Link> client,
                                              std::string text) {
  if (Error e = co_await client->WriteMultiBuffer(testutil::FromText(text))) co_return Err(e);
  if (Error e = co_await client->CloseWrite()) co_return Err(e);
  co_return co_await ReadAll(std::move(client));
}

}  // namespace quarl::freedom::testing
