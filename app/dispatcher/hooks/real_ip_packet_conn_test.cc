#include "app/dispatcher/hooks/real_ip_packet_conn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/dispatcher/hooks/dns_doubles.h"
#include "common/log/log.h"
#include "common/testutil/buffers.h"
#include "common/testutil/testutil.h"

namespace quarl::hooks {
namespace {

using testing::FakePool;
using ::testing::HasSubstr;
using testing::Ip;
using testing::TableResolver;
using testutil::BufferOf;
using testutil::Text;

// A client packet session played from a script: reads hand out the queued packets (or errors) in
// order and then fail with "script ended"; writes are kept. Safe from any thread.
class ScriptedPackets final : public udp::PacketReaderWriter {
 public:
  void Queue(Result<udp::Packet> r) {
    std::lock_guard l(mu_);
    reads_.push_back(std::move(r));
  }
  void QueueTo(const net::Destination& target, std::string_view payload) {
    Queue(udp::Packet{BufferOf(payload), Client(), target});
  }
  static net::Destination Client() { return net::UDPDestination(Ip("10.0.0.2"), 40000); }

  boost::asio::awaitable<Result<udp::Packet>> ReadPacket() override {
    std::lock_guard l(mu_);
    if (reads_.empty()) co_return Err(errors::New("script ended"));
    Result<udp::Packet> r = std::move(reads_.front());
    reads_.pop_front();
    co_return r;
  }
  boost::asio::awaitable<Error> WritePacket(udp::Packet p) override {
    std::lock_guard l(mu_);
    written_.push_back(std::move(p));
    co_return Error();
  }
  std::vector<udp::Packet> TakeWritten() {
    std::lock_guard l(mu_);
    return std::move(written_);
  }

 private:
  std::mutex mu_;
  std::deque<Result<udp::Packet>> reads_;
  std::vector<udp::Packet> written_;
};

net::Destination To(std::string_view ip, uint16_t port = 53) {
  return net::UDPDestination(Ip(ip), port);
}

class RealIpPacketConnTest : public testutil::LeakCheck {
 protected:
  void Make(net::AddressFamily family = net::AddressFamily::IPv4) {
    conn = std::make_shared<RealIpPacketConn>(client, pool, dns, Context(), family);
  }
  Result<udp::Packet> Read() { return testutil::RunCo(conn->ReadPacket()); }
  Error Write(net::Destination source, std::string_view payload) {
    return testutil::RunCo(
        conn->WritePacket(udp::Packet{BufferOf(payload), source, ScriptedPackets::Client()}));
  }

  std::shared_ptr<ScriptedPackets> client = std::make_shared<ScriptedPackets>();
  std::shared_ptr<FakePool> pool = std::make_shared<FakePool>();
  std::shared_ptr<TableResolver> dns = std::make_shared<TableResolver>();
  std::shared_ptr<RealIpPacketConn> conn;
};

TEST_F(RealIpPacketConnTest, ReadRewritesTheTarget) {
  struct Case {
    const char* name;
    net::AddressFamily family;
    net::Destination target;
    std::optional<net::Destination> want;  // none: the read fails with `err`
    Error err;
  };
  const Error script_err = errors::New("client gone");
  pool->GiveOut(Ip("198.18.0.1"), "v4.example");
  pool->GiveOut(Ip("198.18.0.2"), "none.example");
  pool->GiveOut(Ip("198.18.0.3"), "broken.example");
  dns->Set4("v4.example", {Ip("93.184.216.34"), Ip("93.184.216.35")});
  dns->Set6("v4.example", {Ip("2001:db8::34")});
  dns->Fail("broken.example");
  const Case cases[] = {
      {"fake ip, ipv4 session: first ipv4 address",
       net::AddressFamily::IPv4,
       To("198.18.0.1"),
       To("93.184.216.34"),
       {}},
      {"fake ip, ipv6 session: first ipv6 address",
       net::AddressFamily::IPv6,
       To("198.18.0.1"),
       To("[2001:db8::34]"),
       {}},
      {"fake ip, domain session reads as ipv4",
       net::AddressFamily::Domain,
       To("198.18.0.1", 443),
       To("93.184.216.34", 443),
       {}},
      {"fake ip the pool forgot", net::AddressFamily::IPv4, To("198.18.0.9"), std::nullopt,
       ErrFakeIpDomainNotFound()},
      {"domain without addresses", net::AddressFamily::IPv4, To("198.18.0.2"), std::nullopt,
       ErrDomainIpNotFound()},
      {"domain without ipv6 addresses", net::AddressFamily::IPv6, To("198.18.0.2"), std::nullopt,
       ErrDomainIpNotFound()},
      {"lookup error comes back", net::AddressFamily::IPv4, To("198.18.0.3"), std::nullopt,
       TableResolver::ErrLookup()},
      {"real ip stays", net::AddressFamily::IPv4, To("8.8.8.8"), To("8.8.8.8"), {}},
      {"domain target stays",
       net::AddressFamily::IPv4,
       net::UDPDestination(net::Address::Domain("x.example"), 53),
       net::UDPDestination(net::Address::Domain("x.example"), 53),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make(c.family);
    client->QueueTo(c.target, "payload");
    Result<udp::Packet> r = Read();
    if (!c.want) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(errors::Is(r.error(), c.err)) << r.error().Message();
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->target, *c.want);
    EXPECT_EQ(r->source, ScriptedPackets::Client());
    EXPECT_EQ(Text(r->payload), "payload");
  }

  Make();
  client->Queue(Err(script_err));
  Result<udp::Packet> r = Read();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), script_err));
}

TEST_F(RealIpPacketConnTest, AnswerFromTheRealIpComesFromTheFakeIp) {
  pool->GiveOut(Ip("198.18.0.1"), "d.example");
  dns->Set4("d.example", {Ip("93.184.216.34")});
  Make();
  client->QueueTo(To("198.18.0.1"), "query");
  ASSERT_EQ(Read()->target, To("93.184.216.34"));

  ASSERT_FALSE(Write(To("93.184.216.34"), "answer"));
  ASSERT_FALSE(Write(To("8.8.8.8"), "other"));
  std::vector<udp::Packet> out = client->TakeWritten();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].source, To("198.18.0.1"));
  EXPECT_EQ(Text(out[0].payload), "answer");
  EXPECT_EQ(out[0].target, ScriptedPackets::Client());
  EXPECT_EQ(out[1].source, To("8.8.8.8"));
}

TEST_F(RealIpPacketConnTest, ReadsRememberWhatTheyLearnt) {
  pool->GiveOut(Ip("198.18.0.1"), "d.example");
  dns->Set4("d.example", {Ip("93.184.216.34")});
  Make();
  for (int i = 0; i < 3; ++i) {
    client->QueueTo(To("198.18.0.1"), "q");
    client->QueueTo(To("8.8.8.8"), "q");
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Read()->target, To("93.184.216.34"));
    EXPECT_EQ(Read()->target, To("8.8.8.8"));
  }
  EXPECT_EQ(dns->v4_calls.load(), 1);
  EXPECT_EQ(pool->domain_calls.load(), 1);
  // Once for the fake IP and once for the real one; later packets are answered from memory.
  EXPECT_EQ(pool->pool_calls.load(), 2);
}

TEST_F(RealIpPacketConnTest, DomainSourceBecomesAnIp) {
  struct Case {
    const char* name;
    net::AddressFamily family;
    const char* domain;
    std::optional<net::Address> want;  // none: dropped
  };
  dns->Set4("both.example", {Ip("1.1.1.1"), Ip("1.0.0.1")});
  dns->Set6("both.example", {Ip("2606:4700::1111")});
  dns->Set4("v4only.example", {Ip("9.9.9.9")});
  dns->Fail("broken.example");
  const Case cases[] = {
      {"ipv4 session", net::AddressFamily::IPv4, "both.example", Ip("1.1.1.1")},
      {"ipv6 session", net::AddressFamily::IPv6, "both.example", Ip("2606:4700::1111")},
      {"ipv6 session, no ipv6 address", net::AddressFamily::IPv6, "v4only.example", std::nullopt},
      {"unknown domain", net::AddressFamily::IPv4, "nowhere.example", std::nullopt},
      {"lookup error", net::AddressFamily::IPv4, "broken.example", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture logs(log::Level::kWarn);
    Make(c.family);
    const net::Destination from = net::UDPDestination(net::Address::Domain(c.domain), 53);
    EXPECT_FALSE(Write(from, "answer")) << "a dropped answer is no failure of the session";
    std::vector<udp::Packet> out = client->TakeWritten();
    if (!c.want) {
      EXPECT_TRUE(out.empty());
      ASSERT_EQ(logs.Lines().size(), 1u);
      EXPECT_THAT(logs.Lines()[0], HasSubstr("failed to lookup ip for a domain"));
      EXPECT_THAT(logs.Lines()[0], HasSubstr(c.domain));
      continue;
    }
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].source, net::UDPDestination(*c.want, 53));
    EXPECT_TRUE(logs.Lines().empty());
  }
}

TEST_F(RealIpPacketConnTest, DomainSourceIsLookedUpOnce) {
  dns->Set4("d.example", {Ip("1.1.1.1")});
  Make();
  const net::Destination from = net::UDPDestination(net::Address::Domain("d.example"), 53);
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(Write(from, "a"));
  EXPECT_EQ(dns->v4_calls.load(), 1);
  for (const udp::Packet& p : client->TakeWritten()) EXPECT_EQ(p.source.address, Ip("1.1.1.1"));
}

net::Address Numbered(uint8_t first, int n) {
  return net::Address::IPv4({first, 18, static_cast<uint8_t>(n / 256), static_cast<uint8_t>(n)});
}

TEST_F(RealIpPacketConnTest, FakeIpMemoryDropsTheOldestPastItsBound) {
  constexpr int kCount = static_cast<int>(RealIpPacketConn::kMaxEntries) + 1;
  for (int n = 0; n < kCount; ++n) {
    std::string domain = "d" + std::to_string(n) + ".example";
    pool->GiveOut(Numbered(198, n), domain);
    dns->Set4(domain, {Numbered(100, n)});
  }
  Make();
  log::Capture logs(log::Level::kWarn);
  for (int n = 0; n < kCount; ++n) {
    client->QueueTo(net::UDPDestination(Numbered(198, n), 53), "q");
    ASSERT_EQ(Read()->target.address, Numbered(100, n));
  }
  ASSERT_EQ(logs.Lines().size(), 1u) << "only the entry past the bound warns";
  EXPECT_THAT(logs.Lines()[0], HasSubstr("rewrite destination cache grew beyond threshold"));
  EXPECT_THAT(logs.Lines()[0], HasSubstr("\"len\":1025"));
  ASSERT_EQ(dns->v4_calls.load(), kCount);

  // The newest is remembered, the oldest is resolved again.
  client->QueueTo(net::UDPDestination(Numbered(198, kCount - 1), 53), "q");
  EXPECT_EQ(Read()->target.address, Numbered(100, kCount - 1));
  EXPECT_EQ(dns->v4_calls.load(), kCount);
  client->QueueTo(net::UDPDestination(Numbered(198, 0), 53), "q");
  EXPECT_EQ(Read()->target.address, Numbered(100, 0));
  EXPECT_EQ(dns->v4_calls.load(), kCount + 1);

  // The new read of the first pushed the second out of both memories: an answer from its real IP
  // is no longer mapped (the client's next packet to it would map it again). The third is still
  // known, and the first again.
  ASSERT_FALSE(Write(net::UDPDestination(Numbered(100, 1), 53), "a"));
  ASSERT_FALSE(Write(net::UDPDestination(Numbered(100, 2), 53), "a"));
  ASSERT_FALSE(Write(net::UDPDestination(Numbered(100, 0), 53), "a"));
  std::vector<udp::Packet> out = client->TakeWritten();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].source.address, Numbered(100, 1));
  EXPECT_EQ(out[1].source.address, Numbered(198, 2));
  EXPECT_EQ(out[2].source.address, Numbered(198, 0));
}

TEST_F(RealIpPacketConnTest, PlainIpsUpToTheBoundPushNothingOut) {
  // Plain IPs share the reading side's memory with fake ones: a full memory, not one entry short
  // of it, is where dropping starts.
  pool->GiveOut(Ip("198.18.0.1"), "d.example");
  dns->Set4("d.example", {Ip("93.184.216.34")});
  Make();
  client->QueueTo(To("198.18.0.1"), "q");
  ASSERT_EQ(Read()->target, To("93.184.216.34"));
  for (int n = 0; n < static_cast<int>(RealIpPacketConn::kMaxEntries) - 1; ++n) {
    client->QueueTo(net::UDPDestination(Numbered(100, n), 53), "q");
    ASSERT_TRUE(Read());
  }
  client->QueueTo(To("198.18.0.1"), "q");
  ASSERT_EQ(Read()->target, To("93.184.216.34"));
  EXPECT_EQ(dns->v4_calls.load(), 1) << "still remembered";
  ASSERT_FALSE(Write(To("93.184.216.34"), "a"));
  EXPECT_EQ(client->TakeWritten().at(0).source, To("198.18.0.1"));
}

TEST_F(RealIpPacketConnTest, DomainMemoryDropsTheOldestPastItsBound) {
  constexpr int kCount = static_cast<int>(RealIpPacketConn::kMaxEntries) + 1;
  for (int n = 0; n < kCount; ++n)
    dns->Set4("d" + std::to_string(n) + ".example", {Numbered(1, n)});
  Make();
  auto from = [](int n) {
    return net::UDPDestination(net::Address::Domain("d" + std::to_string(n) + ".example"), 53);
  };
  for (int n = 0; n < kCount; ++n) ASSERT_FALSE(Write(from(n), "a"));
  ASSERT_FALSE(Write(from(kCount - 1), "a"));
  EXPECT_EQ(dns->v4_calls.load(), kCount);
  ASSERT_FALSE(Write(from(0), "a"));
  EXPECT_EQ(dns->v4_calls.load(), kCount + 1);
  EXPECT_EQ(client->TakeWritten().back().source.address, Numbered(1, 0));
}

TEST_F(RealIpPacketConnTest, ReadingAndWritingSidesRunTogether) {
  constexpr int kRounds = 200;
  for (int n = 0; n < kRounds; ++n) {
    std::string domain = "d" + std::to_string(n) + ".example";
    pool->GiveOut(Numbered(198, n), domain);
    dns->Set4(domain, {Numbered(100, n)});
    client->QueueTo(net::UDPDestination(Numbered(198, n), 53), "q");
  }
  Make();
  testutil::IoThread io(2);
  auto reads = testutil::Start(io.NewStrand(), [](auto conn) -> boost::asio::awaitable<int> {
    int ok = 0;
    for (int n = 0; n < kRounds; ++n) {
      auto p = co_await conn->ReadPacket();
      if (p) ++ok;
    }
    co_return ok;
  }(conn));
  auto writes = testutil::Start(io.NewStrand(), [](auto conn) -> boost::asio::awaitable<int> {
    int ok = 0;
    for (int n = 0; n < kRounds; ++n) {
      udp::Packet p{BufferOf("a"), net::UDPDestination(Numbered(100, n), 53),
                    ScriptedPackets::Client()};
      Error err = co_await conn->WritePacket(std::move(p));
      if (!err) ++ok;
    }
    co_return ok;
  }(conn));
  EXPECT_EQ(reads.get(), kRounds);
  EXPECT_EQ(writes.get(), kRounds);
  io.Join();
  std::vector<udp::Packet> out = client->TakeWritten();
  ASSERT_EQ(out.size(), size_t{kRounds});
  // Each answer left either before or after its request's rewrite: from the real or the fake IP.
  for (int n = 0; n < kRounds; ++n) {
    EXPECT_TRUE(out[n].source.address == Numbered(100, n) ||
                out[n].source.address == Numbered(198, n));
  }
  ASSERT_FALSE(Write(net::UDPDestination(Numbered(100, 7), 53), "a"));
  EXPECT_EQ(client->TakeWritten().at(0).source.address, Numbered(198, 7));
}

}  // namespace
}  // namespace quarl::hooks
