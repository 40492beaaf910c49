#include "app/dns/internal_resolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "app/dns/static.h"
#include "common/context/wait.h"
#include "common/testutil/testutil.h"

namespace quarl::dns {
namespace {

using IPs = std::vector<net::Address>;

const net::Address kV4 = net::Address::IPv4({192, 0, 2, 1});
const net::Address kV6 =
    net::Address::IPv6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});

// One outcome per family: addresses, an error, or a wait for the context's end.
struct Outcome {
  IPs ips;
  Error err;
  bool hang = false;
};

class StubResolver final : public i::DnsResolver {
 public:
  StubResolver(Outcome v4, Outcome v6) : v4_(std::move(v4)), v6_(std::move(v6)) {}
  boost::asio::awaitable<Result<i::IPList>> LookupIPv4(Context ctx, std::string) override {
    ++asked;
    co_return co_await Answer(ctx, v4_);
  }
  boost::asio::awaitable<Result<i::IPList>> LookupIPv6(Context ctx, std::string) override {
    ++asked;
    co_return co_await Answer(ctx, v6_);
  }
  boost::asio::awaitable<Result<i::IPList>> LookupIP(Context, std::string) override {
    co_return Err(errors::New("unused"));
  }
  boost::asio::awaitable<Result<i::IPList>> LookupIPSpeed(Context, std::string) override {
    co_return Err(errors::New("unused"));
  }
  boost::asio::awaitable<Result<std::vector<uint8_t>>> LookupECH(Context, std::string) override {
    ++asked;
    co_return std::vector<uint8_t>{0xee};
  }
  std::atomic<int> asked{0};
  std::atomic<int> abandoned{0};

 private:
  boost::asio::awaitable<Result<i::IPList>> Answer(Context ctx, const Outcome& o) {
    if (o.hang) {
      co_await ctx.Wait();
      ++abandoned;
      co_return Err(ctx.Err());
    }
    if (o.err) co_return Err(o.err);
    co_return o.ips;
  }
  Outcome v4_;
  Outcome v6_;
};

std::shared_ptr<const StaticDnsServer> Static(std::vector<std::string> lines) {
  google::protobuf::RepeatedPtrField<kivo::dns::Record> none;
  google::protobuf::RepeatedPtrField<std::string> texts;
  for (auto& l : lines) texts.Add(std::move(l));
  return std::make_shared<const StaticDnsServer>(NewStaticDnsServer(none, texts));
}

TEST(InternalDnsTest, StaticRecordsComeFirstPerType) {
  auto r = std::make_shared<StubResolver>(Outcome{{kV4}}, Outcome{{kV6}});
  auto d = std::make_shared<InternalDns>(
      Static({"static.test. 300 IN A 5.6.7.8", "alias.test. 300 IN CNAME static.test."}), r);
  testutil::IoThread io;
  auto v4 = io.Run(d->LookupIPv4(Context(), "static.test"));
  ASSERT_TRUE(v4.has_value());
  EXPECT_EQ(*v4, IPs{net::ParseIPFromString("5.6.7.8")});
  EXPECT_EQ(r->asked.load(), 0);
  // A record of another type only leaves the look-up to the resolver.
  auto alias = io.Run(d->LookupIPv4(Context(), "alias.test."));
  ASSERT_TRUE(alias.has_value());
  EXPECT_EQ(*alias, IPs{kV4});
  // No static AAAA record for the name: the resolver answers that family.
  auto v6 = io.Run(d->LookupIPv6(Context(), "static.test"));
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(*v6, IPs{kV6});
  EXPECT_EQ(r->asked.load(), 2);
}

TEST(InternalDnsTest, LookupIPJoinsBothFamiliesAndNeverFails) {
  struct Case {
    std::string name;
    Outcome v4;
    Outcome v6;
    IPs want;
  };
  const std::vector<Case> cases = {
      {"both", {{kV4}}, {{kV6}}, {kV4, kV6}},
      {"v4 fails", {{}, errors::New("no")}, {{kV6}}, {kV6}},
      {"both fail", {{}, errors::New("no")}, {{}, errors::New("no")}, {}},
      {"no addresses", {}, {}, {}},
  };
  testutil::IoThread io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = std::make_shared<InternalDns>(nullptr, std::make_shared<StubResolver>(c.v4, c.v6));
    auto got = io.Run(d->LookupIP(Context(), "x.test"));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
}

TEST(InternalDnsTest, LookupIPSpeedTakesTheFirstFamilyWithAddresses) {
  struct Case {
    std::string name;
    Outcome v4;
    Outcome v6;
    IPs want;  // empty: the error
    bool abandons = false;
  };
  const std::vector<Case> cases = {
      {"v4 empty, v6 answers", {}, {{kV6}}, {kV6}},
      {"v4 fails, v6 answers", {{}, errors::New("no")}, {{kV6}}, {kV6}},
      {"v4 answers, v6 never does", {{kV4}}, {{}, {}, true}, {kV4}, true},
      {"both empty", {}, {}, {}},
      {"both fail", {{}, errors::New("a")}, {{}, errors::New("b")}, {}},
  };
  testutil::IoThread io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = std::make_shared<StubResolver>(c.v4, c.v6);
    auto d = std::make_shared<InternalDns>(nullptr, r);
    auto got = io.Run(d->LookupIPSpeed(Context(), "x.test"));
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), "both A and AAAA lookup failed");
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
    // The slower look-up is cancelled with the race.
    if (c.abandons) {
      ASSERT_TRUE(io.RunUntilIdle());
      EXPECT_EQ(r->abandoned.load(), 1);
    }
  }
}

TEST(InternalDnsTest, LookupIPSpeedEndsWithTheCallersContext) {
  auto r = std::make_shared<StubResolver>(Outcome{{}, {}, true}, Outcome{{}, {}, true});
  auto d = std::make_shared<InternalDns>(nullptr, r);
  testutil::IoThread io;
  auto [ctx, cancel] = context::WithCancel(Context());
  auto f = testutil::Start(io.NewStrand(), d->LookupIPSpeed(ctx, "x.test"));
  ASSERT_TRUE(io.RunUntilIdle());
  ASSERT_EQ(r->asked.load(), 2);
  cancel();
  auto got = f.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(errors::Is(got.error(), context::Canceled()));
  ASSERT_TRUE(io.RunUntilIdle());
  EXPECT_EQ(r->abandoned.load(), 2);
}

TEST(InternalDnsTest, LookupECHPrefersAStaticHttpsRecord) {
  auto r = std::make_shared<StubResolver>(Outcome{}, Outcome{});
  auto d = std::make_shared<InternalDns>(Static({"ech.test. 300 IN HTTPS 1 . alpn=h2 ech=AAEC",
                                                 "plain.test. 300 IN HTTPS 1 . alpn=h2"}),
                                         r);
  testutil::IoThread io;
  auto ech = io.Run(d->LookupECH(Context(), "ech.test"));
  ASSERT_TRUE(ech.has_value());
  EXPECT_EQ(*ech, (std::vector<uint8_t>{0x00, 0x01, 0x02}));
  EXPECT_EQ(r->asked.load(), 0);
  // An HTTPS record without the parameter leaves it to the resolver.
  auto plain = io.Run(d->LookupECH(Context(), "plain.test"));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, std::vector<uint8_t>{0xee});
  EXPECT_EQ(r->asked.load(), 1);
}

TEST(InternalDnsTest, WithoutAResolverLookupsFail) {
  auto d = std::make_shared<InternalDns>(nullptr);
  testutil::IoThread io;
  EXPECT_FALSE(io.Run(d->LookupIPv4(Context(), "x.test")).has_value());
  EXPECT_FALSE(io.Run(d->LookupECH(Context(), "x.test")).has_value());
}

}  // namespace
}  // namespace quarl::dns
