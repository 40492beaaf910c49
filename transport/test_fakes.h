#pragma once

// Test doubles of the dial chain's neighbours: a scripted dialer, a resolver with fixed answers and
// a default-interface tracker the test moves by hand.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/clock/timer.h"
#include "common/context/wait.h"
#include "i/dial.h"
#include "i/dns.h"
#include "i/netmon.h"

namespace quarl::transport::testing {

class FakeConn final : public buf::Conn {
 public:
  boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte>) override {
    co_return Err(errors::Eof());
  }
  boost::asio::awaitable<Result<size_t>> Write(std::span<const std::byte> src) override {
    co_return src.size();
  }
  Error Close() override {
    closed = true;
    return {};
  }
  boost::asio::awaitable<Error> CloseWrite() override { co_return Error(); }
  Error SetReadDeadline(clock::TimePoint) override { return {}; }
  Error SetWriteDeadline(clock::TimePoint) override { return {}; }

  std::string address;
  std::atomic<bool> closed{false};
};

// What one address does when dialled: connect or fail after `after`, or hang until the dial's
// context ends. `deaf` attempts ignore the end of their context and finish anyway.
struct Script {
  enum Kind { kConnect, kFail, kHang };
  Kind kind = kFail;
  clock::Duration after{};
  bool deaf = false;
};

class FakeDialer final : public i::DialerListener {
 public:
  FakeDialer() : start_(clock::Now()) {}

  void Set(const std::string& address, Script s) { scripts_[address] = s; }

  boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Dial(Context ctx,
                                                                  net::Destination dst) override {
    namespace asio = boost::asio;
    using namespace asio::experimental::awaitable_operators;
    const std::string addr = dst.address.String();
    Script s;
    {
      std::lock_guard lock(mu_);
      starts_.emplace_back(addr, clock::Now() - start_);
      if (auto it = scripts_.find(addr); it != scripts_.end()) s = it->second;
    }
    Error ended;
    if (s.kind == Script::kHang) {
      ended = co_await ctx.Wait();
    } else if (s.after > clock::Duration::zero()) {
      clock::Timer t(co_await asio::this_coro::executor, s.after);
      if (s.deaf) {
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      } else {
        auto r = co_await (t.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                           ctx.AsyncWait(asio::as_tuple(asio::use_awaitable)));
        if (r.index() == 1) ended = ctx.Err();
      }
    }
    ++finished;
    if (ended) co_return Err(ended);
    if (s.kind == Script::kFail) co_return Err(errors::New("connection refused"));
    auto c = std::make_shared<FakeConn>();
    c->address = addr;
    std::lock_guard lock(mu_);
    conns_.push_back(c);
    co_return std::shared_ptr<buf::Conn>(c);
  }

  boost::asio::awaitable<Result<std::shared_ptr<udp::UdpConn>>> ListenPacket(Context, std::string,
                                                                             std::string) override {
    co_return Err(errors::New("not used"));
  }

  // (address, offset from the dialer's creation) of every dial, in order.
  std::vector<std::pair<std::string, clock::Duration>> Starts() {
    std::lock_guard lock(mu_);
    return starts_;
  }
  std::vector<std::shared_ptr<FakeConn>> Conns() {
    std::lock_guard lock(mu_);
    return conns_;
  }

  std::atomic<int> finished{0};

 private:
  const clock::TimePoint start_;
  std::mutex mu_;
  std::map<std::string, Script> scripts_;
  std::vector<std::pair<std::string, clock::Duration>> starts_;
  std::vector<std::shared_ptr<FakeConn>> conns_;
};

class FakeResolver final : public i::IPResolver {
 public:
  // Answers by operation name ("LookupIP", "LookupIPSpeed", "LookupIPv4", "LookupIPv6"); a missing
  // answer fails the lookup.
  std::map<std::string, i::IPList> answers;

  boost::asio::awaitable<Result<i::IPList>> LookupIP(Context, std::string) override {
    co_return Answer("LookupIP");
  }
  boost::asio::awaitable<Result<i::IPList>> LookupIPSpeed(Context, std::string) override {
    co_return Answer("LookupIPSpeed");
  }
  boost::asio::awaitable<Result<i::IPList>> LookupIPv4(Context, std::string) override {
    co_return Answer("LookupIPv4");
  }
  boost::asio::awaitable<Result<i::IPList>> LookupIPv6(Context, std::string) override {
    co_return Answer("LookupIPv6");
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  Result<i::IPList> Answer(const std::string& op) {
    std::lock_guard lock(mu_);
    calls_.push_back(op);
    auto it = answers.find(op);
    if (it == answers.end()) return Err(errors::New("no such host"));
    return it->second;
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

class FakeTracker final : public i::DefaultInterfaceInfo {
 public:
  void Set(uint32_t idx4, uint32_t idx6, std::string name4) {
    std::lock_guard lock(mu_);
    idx4_ = idx4;
    idx6_ = idx6;
    name4_ = std::move(name4);
  }
  std::atomic<int> support6{0};

  void Notify() override {}
  void Register(std::shared_ptr<i::DefaultInterfaceChangeObserver>) override {}
  void Unregister(const i::DefaultInterfaceChangeObserver*) override {}
  std::vector<net::Address> DefaultDns4() override { return {}; }
  std::vector<net::Address> DefaultDns6() override { return {}; }
  uint32_t DefaultInterface4() override {
    std::lock_guard lock(mu_);
    return idx4_;
  }
  uint32_t DefaultInterface6() override {
    std::lock_guard lock(mu_);
    return idx6_;
  }
  std::string DefaultInterfaceName4() override {
    std::lock_guard lock(mu_);
    return name4_;
  }
  std::string DefaultInterfaceName6() override { return DefaultInterfaceName4(); }
  Result<bool> HasGlobalIPv6() override { return false; }
  int SupportIPv6() override { return support6.load(); }

 private:
  std::mutex mu_;
  uint32_t idx4_ = 0;
  uint32_t idx6_ = 0;
  std::string name4_;
};

// A listening socket: on 127.0.0.1, or (v6) on every address of both families. The kernel
// completes handshakes without an accept.
class Listener {
 public:
  explicit Listener(bool v6 = false) {
    fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
      // Dual-stack: IPv4 connections to any local address arrive here too.
      int off = 0;
      setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_any;
      len = sizeof(*a);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof(*a);
    }
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0 && listen(fd_, 64) == 0 &&
          getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0;
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  ~Listener() { close(fd_); }
  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }
  // The next accepted connection (blocking).
  int Accept() { return accept(fd_, nullptr, nullptr); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  bool ok_ = false;
};

inline net::Address IP(std::string_view text) { return net::ParseIPFromString(text); }

}  // namespace quarl::transport::testing
