#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "app/create/dns/dns.h"
#include "app/dns/concurrent.h"
#include "app/dns/server.h"
#include "common/buf/io.h"
#include "common/clock/clock.h"
#include "common/dns/message/message.h"
#include "common/done/done.h"
#include "common/testutil/testutil.h"
#include "i/dial.h"
#include "i/netmon.h"

namespace quarl::create::dns {
namespace {

using namespace std::chrono_literals;
namespace qdns = quarl::dns;

// A default-interface monitor the test scripts.
class FakeMonitor final : public i::DefaultInterfaceInfo {
 public:
  std::vector<net::Address> dns4, dns6;
  std::string name4 = "eth0", name6 = "eth0";

  void Notify() override {
    std::vector<std::shared_ptr<i::DefaultInterfaceChangeObserver>> obs;
    {
      std::lock_guard l(mu_);
      obs = observers_;
    }
    for (auto& o : obs) o->OnDefaultInterfaceChanged();
  }
  void Register(std::shared_ptr<i::DefaultInterfaceChangeObserver> o) override {
    std::lock_guard l(mu_);
    observers_.push_back(std::move(o));
  }
  void Unregister(const i::DefaultInterfaceChangeObserver* o) override {
    std::lock_guard l(mu_);
    std::erase_if(observers_, [o](const auto& p) { return p.get() == o; });
  }
  size_t Observers() {
    std::lock_guard l(mu_);
    return observers_.size();
  }
  std::vector<net::Address> DefaultDns4() override { return dns4; }
  std::vector<net::Address> DefaultDns6() override { return dns6; }
  uint32_t DefaultInterface4() override { return 1; }
  uint32_t DefaultInterface6() override { return 1; }
  std::string DefaultInterfaceName4() override { return name4; }
  std::string DefaultInterfaceName6() override { return name6; }
  Result<bool> HasGlobalIPv6() override { return false; }
  int SupportIPv6() override { return 0; }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<i::DefaultInterfaceChangeObserver>> observers_;
};

// A datagram connection to a candidate: it answers the probe it was sent, or stays silent.
class ProbeConn final : public buf::Conn {
 public:
  explicit ProbeConn(bool answers) : answers_(answers) {}
  boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override {
    if (answers_) {
      std::lock_guard l(mu_);
      auto q = dnsmsg::Unpack(query_);
      if (q) {
        auto r = q.value();
        r.header.response = true;
        auto wire = dnsmsg::Pack(r);
        std::memcpy(dst.data(), wire->data(), wire->size());
        co_return wire->size();
      }
    }
    co_await closed_.Wait();
    co_return Err(errors::Eof());
  }
  boost::asio::awaitable<Result<size_t>> Write(std::span<const std::byte> src) override {
    std::lock_guard l(mu_);
    query_.assign(reinterpret_cast<const uint8_t*>(src.data()),
                  reinterpret_cast<const uint8_t*>(src.data()) + src.size());
    co_return src.size();
  }
  Error Close() override { return closed_.Close(); }
  Error SetReadDeadline(clock::TimePoint) override { return {}; }
  Error SetWriteDeadline(clock::TimePoint) override { return {}; }
  boost::asio::awaitable<Error> CloseWrite() override { co_return Error(); }

 private:
  bool answers_;
  std::mutex mu_;
  std::vector<uint8_t> query_;
  done::Instance closed_;
};

enum class Behaviour { kAnswers, kSilent, kDialFails };

class FakeDialer final : public i::Dialer {
 public:
  std::map<std::string, Behaviour> by_address;
  boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Dial(Context,
                                                                  net::Destination dst) override {
    Behaviour b = Behaviour::kAnswers;
    if (auto it = by_address.find(dst.address.String()); it != by_address.end()) b = it->second;
    if (b == Behaviour::kDialFails) co_return Err(errors::New("network is unreachable"));
    co_return std::shared_ptr<buf::Conn>(std::make_shared<ProbeConn>(b == Behaviour::kAnswers));
  }
};

net::Address Ip(uint8_t last) { return net::Address::IPv4({192, 0, 2, last}); }
net::Destination Dest(uint8_t last) { return net::UDPDestination(Ip(last), 53); }

TEST(DefaultNicTest, FollowsTheDefaultInterfaceUntilTheServerCloses) {
  clock::ManualTime manual;
  testutil::IoThread io;
  auto mon = std::make_shared<FakeMonitor>();
  auto dialer = std::make_shared<FakeDialer>();
  const std::vector<net::AddressPort> configured = {{Ip(100), 53}};
  qdns::DnsServerConcurrent::Options o;
  o.name = "direct-dns";
  o.dests = configured;
  auto server = qdns::DnsServerConcurrent::New(io.Executor(), std::move(o));

  // Two candidates; the second never answers its probe and goes after the probe's deadline.
  mon->dns4 = {Ip(1), Ip(2)};
  mon->dns6 = {net::Address::IPv6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})};
  dialer->by_address[Ip(2).String()] = Behaviour::kSilent;
  SetDefaultNICNameservers(server, mon, configured, dialer, io.Executor(), {"probe.test.", 5s});
  EXPECT_EQ(server->Dests(), (std::vector<net::Destination>{Dest(1), Dest(2)}));
  io.RunUntilIdle();
  testutil::Advance(io, 5s);
  io.RunUntilIdle();
  EXPECT_EQ(server->Dests(), std::vector<net::Destination>{Dest(1)});

  // A change: the new interface's only server cannot be dialled; the configured ones return.
  mon->dns4 = {Ip(3)};
  dialer->by_address[Ip(3).String()] = Behaviour::kDialFails;
  mon->Notify();
  io.RunUntilIdle();
  EXPECT_EQ(server->Dests(), std::vector<net::Destination>{Dest(100)});

  // IPv6 servers count only when the IPv6 default interface is another one; v4 comes first.
  mon->dns4 = {Ip(4)};
  mon->name6 = "wlan0";
  mon->Notify();
  ASSERT_EQ(server->Dests().size(), 2u);
  EXPECT_EQ(server->Dests()[0], Dest(4));
  io.RunUntilIdle();

  // No servers on the interface: the configured addresses.
  mon->dns4.clear();
  mon->dns6.clear();
  mon->Notify();
  EXPECT_EQ(server->Dests(), std::vector<net::Destination>{Dest(100)});

  // Once closed the server is followed no more.
  EXPECT_EQ(mon->Observers(), 1u);
  server->Close();
  EXPECT_EQ(mon->Observers(), 0u);
  mon->dns4 = {Ip(5)};
  mon->Notify();
  EXPECT_EQ(server->Dests(), std::vector<net::Destination>{Dest(100)});
  io.RunUntilIdle();
}

// A DNS update that replaces the server closes it, and with that its observer goes too.
TEST(DefaultNicTest, AServerReplacedByAnUpdateIsFollowedNoMore) {
  clock::ManualTime manual;
  testutil::IoThread io;
  auto mon = std::make_shared<FakeMonitor>();
  auto dialer = std::make_shared<FakeDialer>();
  const std::vector<net::AddressPort> configured = {{Ip(100), 53}};
  auto make = [&](std::string name) {
    qdns::DnsServerConcurrent::Options o;
    o.name = std::move(name);
    o.dests = configured;
    auto s = qdns::DnsServerConcurrent::New(io.Executor(), std::move(o));
    mon->dns4 = {Ip(1)};
    SetDefaultNICNameservers(s, mon, configured, dialer, io.Executor(), {"probe.test.", 5s});
    return s;
  };
  auto first = make("first");
  qdns::AllDnsServers all({first});
  ASSERT_FALSE(all.Start());
  io.RunUntilIdle();
  EXPECT_EQ(mon->Observers(), 1u);

  auto second = make("second");
  EXPECT_EQ(mon->Observers(), 2u);
  all.UpdateDnsServers({second});
  EXPECT_EQ(mon->Observers(), 1u);
  mon->dns4 = {Ip(7)};
  mon->Notify();
  EXPECT_EQ(second->Dests(), std::vector<net::Destination>{Dest(7)});
  EXPECT_EQ(first->Dests(), std::vector<net::Destination>{Dest(1)});
  io.RunUntilIdle();
  all.Close();
  EXPECT_EQ(mon->Observers(), 0u);
}

}  // namespace
}  // namespace quarl::create::dns
