#include "app/userlogger/userlogger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <thread>

#include "common/buf/io.h"
#include "common/clock/clock.h"
#include "common/log/log.h"
#include "common/log/log_context.h"
#include "common/testutil/testutil.h"
#include "i/testing/testing.h"

namespace quarl::userlogger {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Kind = Message::MessageCase;

net::Address IP4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return net::Address::IPv4({a, b, c, d});
}

// A flow from 127.0.0.1:5000 to example.test:443 over TCP.
std::unique_ptr<session::Info> NewInfo(session::ID id = 7) {
  auto info = std::make_unique<session::Info>();
  info->id = id;
  info->source = net::TCPDestination(IP4(127, 0, 0, 1), net::Port(5000));
  info->target = net::TCPDestination(net::Address::Domain("example.test"), net::Port(443));
  info->inbound_tag = "socks-in";
  return info;
}

class FakeDns final : public IpToDomain {
 public:
  std::vector<std::string> GetDomain(const net::Address& ip) const override {
    if (ip == IP4(1, 2, 3, 4)) return {"a.test", "b.test"};
    return {};
  }
  std::vector<net::Address> GetResolvers(std::string_view domain,
                                         const net::Address& ip) const override {
    if (domain == "a.test" && ip == IP4(1, 2, 3, 4)) return {IP4(8, 8, 8, 8), IP4(9, 9, 9, 9)};
    return {};
  }
};

// A reader waiting in ReadLog on an io_context of its own. The constructor runs the reader until it
// waits, so whatever the test records afterwards finds it waiting.
class Reader {
 public:
  Reader(UserLogger& l, size_t n, Context ctx = Context()) : dst_(n) {
    f_ = asio::co_spawn(io_, l.ReadLog(ctx, dst_), asio::use_future);
    io_.poll();
  }
  bool Ready() {
    io_.poll();
    return testutil::Ready(f_);
  }
  // Serves the reader until it returns (bounded, in case a fault leaves it waiting).
  Result<size_t> Get() {
    io_.run_for(10s);
    EXPECT_TRUE(testutil::Ready(f_)) << "reader still waiting";
    if (!testutil::Ready(f_)) return Err(errors::New("reader still waiting"));
    return f_.get();
  }
  std::vector<MessagePtr> Messages() {
    Result<size_t> n = Get();
    if (!n) return {};
    return {dst_.begin(), dst_.begin() + *n};
  }

 private:
  asio::io_context io_;
  std::vector<MessagePtr> dst_;
  std::future<Result<size_t>> f_;
};

// Everything in the ring, fetched with one trigger record (an error record, last).
std::vector<MessagePtr> DrainWithTrigger(UserLogger& l, size_t n = 2000) {
  Reader r(l, n);
  l.LogError(errors::New("trigger"));
  auto all = r.Messages();
  EXPECT_FALSE(all.empty());
  if (!all.empty()) {
    EXPECT_EQ(all.back()->message_case(), Kind::kErrorMessage);
    all.pop_back();
  }
  return all;
}

class UserLoggerTest : public ::testing::Test {
 protected:
  clock::ManualTime time_;
  std::shared_ptr<UserLogger> log_ = NewUserLogger(true, false, 1000);
};

TEST_F(UserLoggerTest, RouteRecordCarriesTheSession) {
  auto info = NewInfo();
  info->sniffed_domain = "sniffed.test";
  info->used_selector = "auto";
  info->matched_rule = "rule-1";
  info->protocol = "tls";
  info->app_id = "/usr/bin/curl";
  testutil::RunCo(log_->LogRoute(*info, "proxy"));
  auto got = DrainWithTrigger(*log_);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0]->message_case(), Kind::kRouteMessage);
  const auto& r = got[0]->route_message();
  EXPECT_EQ(r.dst(), "example.test");
  EXPECT_EQ(r.tag(), "proxy");
  EXPECT_EQ(r.timestamp(), clock::UnixSeconds());
  EXPECT_EQ(r.app_id(), "/usr/bin/curl");
  EXPECT_EQ(r.sniff_domain(), "sniffed.test");
  EXPECT_EQ(r.sid(), 7u);
  EXPECT_EQ(r.ip_to_domain(), "");
  EXPECT_EQ(r.selector_tag(), "auto");
  EXPECT_EQ(r.matched_rule(), "rule-1");
  EXPECT_EQ(r.inbound_tag(), "socks-in");
  EXPECT_EQ(r.network(), "TCP");
  EXPECT_EQ(r.sniff_protofol(), "tls");
  EXPECT_EQ(r.source(), "127.0.0.1:5000");
}

TEST_F(UserLoggerTest, RouteIpToDomainOnlyForUnsniffedIpTargetsWithDns) {
  struct Case {
    const char* name;
    net::Address target;
    const char* sniffed;
    bool dns;
    net::Network network;
    const char* want;
    const char* want_network;
  } cases[] = {
      {"ip target, dns", IP4(1, 2, 3, 4), "", true, net::Network::UDP, "a.test,b.test", "UDP"},
      {"unknown ip", IP4(5, 6, 7, 8), "", true, net::Network::TCP, "", "TCP"},
      {"sniffed", IP4(1, 2, 3, 4), "s.test", true, net::Network::TCP, "", "TCP"},
      {"no dns", IP4(1, 2, 3, 4), "", false, net::Network::TCP, "", "TCP"},
      {"domain target", net::Address::Domain("a.test"), "", true, net::Network::TCP, "", "TCP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_->SetDns(c.dns ? std::make_shared<FakeDns>() : nullptr);
    auto info = NewInfo();
    info->target = net::Destination{c.target, net::Port(53), c.network};
    info->sniffed_domain = c.sniffed;
    testutil::RunCo(log_->LogRoute(*info, "proxy"));
    auto got = DrainWithTrigger(*log_);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->route_message().ip_to_domain(), c.want);
    EXPECT_EQ(got[0]->route_message().network(), c.want_network);
    EXPECT_EQ(got[0]->route_message().dst(), c.target.String());
  }
}

TEST_F(UserLoggerTest, RouteOfTheResolverIsNotRecorded) {
  struct Case {
    const char* tag;
    const char* inbound;
    bool recorded;
  } cases[] = {
      {"dns", "socks-in", false},    {"proxy", "dns-in", false}, {"proxy", "tun-dns", false},
      {"dns-out", "socks-in", true}, {"DNS", "socks-in", true},  {"", "socks-in", true},
      {"proxy", "DNS-in", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tag) + " / " + c.inbound);
    auto info = NewInfo();
    info->inbound_tag = c.inbound;
    testutil::RunCo(log_->LogRoute(*info, c.tag));
    EXPECT_EQ(DrainWithTrigger(*log_).size(), c.recorded ? 1u : 0u);
  }
}

TEST_F(UserLoggerTest, AfterHandlerSelectionRecordsTheOutboundTagAndPassesTheSessionOn) {
  auto info = NewInfo();
  auto out = std::make_shared<i::testing::LinkOutbound>("proxy-1");
  struct Case {
    i::OutboundPtr handler;
    const char* tag;
  } cases[] = {{out, "proxy-1"}, {nullptr, ""}};
  for (const auto& c : cases) {
    Context ctx =
        context::WithValue(Context(), log::kLoggerKey, std::make_shared<const log::Logger>());
    i::SessionStream rw = i::PacketStreamPtr();
    auto res = testutil::RunCo(log_->AfterHandlerSelection(ctx, *info, rw, c.handler));
    EXPECT_FALSE(res.err);
    EXPECT_EQ(res.rw.index(), 1u);
    EXPECT_TRUE(res.ctx.Value(log::kLoggerKey));
    auto got = DrainWithTrigger(*log_);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->route_message().tag(), c.tag);
  }
}

// A client side that is never read or written: only passed on.
class Quiet final : public buf::ReaderWriter {
 public:
  asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
    co_return Err(errors::Eof());
  }
  asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override {
    mb.Release();
    co_return Error();
  }
  asio::awaitable<Error> CloseWrite() override { co_return Error(); }
};

// The dispatcher's first try records what the awaitable form does, without a coroutine.
TEST_F(UserLoggerTest, AtOnceRecordsAsTheAwaitableFormDoes) {
  auto out = std::make_shared<i::testing::LinkOutbound>("proxy-1");
  auto dns_out = std::make_shared<i::testing::LinkOutbound>("dns");
  struct Case {
    const char* name;
    i::OutboundPtr handler;
    bool enabled;
    size_t want_records;
    const char* want_tag;
  } cases[] = {
      {"outbound tag", out, true, 1, "proxy-1"},
      {"no outbound", nullptr, true, 1, ""},
      {"the resolver's own route", dns_out, true, 0, ""},
      {"switched off", out, false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_->SetEnabled(c.enabled);
    auto info = NewInfo();
    Context ctx =
        context::WithValue(Context(), log::kLoggerKey, std::make_shared<const log::Logger>());
    auto stream = std::make_shared<Quiet>();
    i::SessionStream rw = i::StreamPtr(stream);
    auto res =
        log_->AfterHandlerSelectionAtOnce(ctx, *info, rw, c.handler, asio::system_executor());
    ASSERT_TRUE(res) << "no application to look up";
    EXPECT_FALSE(res->err);
    EXPECT_EQ(std::get<i::StreamPtr>(res->rw), stream);
    EXPECT_TRUE(res->ctx.Value(log::kLoggerKey));
    log_->SetEnabled(true);
    auto got = DrainWithTrigger(*log_);
    ASSERT_EQ(got.size(), c.want_records);
    if (c.want_records > 0) {
      EXPECT_EQ(got[0]->route_message().tag(), c.want_tag);
      EXPECT_EQ(got[0]->route_message().sid(), 7u);
    }
  }
}

TEST_F(UserLoggerTest, RejectFallbackAndErrorRecords) {
  auto info = NewInfo(9);
  info->sniffed_domain = "s.test";
  testutil::RunCo(log_->LogReject(*info, "ipv6 disabled"));
  log_->OnFallback(*info, "direct", "proxy-2");
  auto got = DrainWithTrigger(*log_);
  ASSERT_EQ(got.size(), 2u);
  ASSERT_EQ(got[0]->message_case(), Kind::kRejectMessage);
  const auto& r = got[0]->reject_message();
  EXPECT_EQ(r.dst(), "example.test");
  EXPECT_EQ(r.timestamp(), clock::UnixSeconds());
  EXPECT_EQ(r.domain(), "s.test");
  EXPECT_EQ(r.reason(), "ipv6 disabled");
  EXPECT_EQ(r.app_id(), "");
  ASSERT_EQ(got[1]->message_case(), Kind::kFallback);
  EXPECT_EQ(got[1]->fallback().sid(), 9u);
  EXPECT_EQ(got[1]->fallback().tag(), "proxy-2");

  Reader reader(*log_, 4);
  log_->LogError(errors::Wrap("dial: {}", errors::New("refused")));
  auto e = reader.Messages();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0]->error_message().message(), "dial: refused");
  EXPECT_EQ(e[0]->error_message().timestamp(), clock::UnixSeconds());
}

// The errors other packages own, as the builder hands them in.
struct Known {
  Error block = errors::New("block");
  Error no_handler = errors::New("no handler");
  Error idle = errors::New("Idle");
  Error hy2 = errors::New("reject quic over hysteria2");
  Error xtls = errors::New("XTLS rejected QUIC traffic");
  SessionErrors Set() const { return {block, no_handler, idle, {hy2, xtls}}; }
};

TEST_F(UserLoggerTest, SessionEndErrorsAreClassified) {
  Known k;
  log_->SetSessionErrors(k.Set());
  const uint64_t big = (uint64_t{1} << 32) + 5;
  struct Case {
    const char* name;
    Error err;
    uint64_t up, down;
    net::Network network;
    Kind want;         // MESSAGE_NOT_SET: no record
    std::string text;  // reject reason, route tag or error text
  } cases[] = {
      {"block", k.block, 0, 0, net::Network::TCP, Kind::kRejectMessage, "block"},
      {"block after data", k.block, 3, 3, net::Network::TCP, Kind::kRejectMessage, "block"},
      {"wrapped block is an error", errors::Wrap("x: {}", k.block), 0, 0, net::Network::TCP,
       Kind::kSessionError, "x: block"},
      {"no handler", k.no_handler, 0, 0, net::Network::TCP, Kind::kRouteMessage, ""},
      {"hysteria2 quic", errors::Wrap("h2: {}", k.hy2), 0, 0, net::Network::UDP,
       Kind::MESSAGE_NOT_SET, ""},
      {"xtls quic", k.xtls, 0, 0, net::Network::UDP, Kind::MESSAGE_NOT_SET, ""},
      {"both directions", errors::New("reset"), 10, 20, net::Network::TCP, Kind::MESSAGE_NOT_SET,
       ""},
      {"up only", errors::New("reset"), 10, 0, net::Network::TCP, Kind::kSessionError, "reset"},
      {"down only", errors::New("reset"), 0, 20, net::Network::TCP, Kind::kSessionError, "reset"},
      {"udp idle", errors::Wrap("ended: {}", k.idle), 0, 0, net::Network::UDP,
       Kind::MESSAGE_NOT_SET, ""},
      {"tcp idle", k.idle, 0, 0, net::Network::TCP, Kind::kSessionError, "Idle"},
      {"eof", errors::Wrap("read: {}", errors::Eof()), 5, 0, net::Network::TCP,
       Kind::MESSAGE_NOT_SET, ""},
      {"low 32 bits", errors::New("reset"), big, 0, net::Network::TCP, Kind::kSessionError,
       "reset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = NewInfo(11);
    info->target.network = c.network;
    info->session_up_counter = c.up;
    info->session_down_counter = c.down;
    log_->FlowSessionEnd(Context(), *info, c.err);
    auto got = DrainWithTrigger(*log_);
    if (c.want == Kind::MESSAGE_NOT_SET) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0]->message_case(), c.want);
    switch (c.want) {
      case Kind::kRejectMessage:
        EXPECT_EQ(got[0]->reject_message().reason(), c.text);
        break;
      case Kind::kRouteMessage:
        EXPECT_EQ(got[0]->route_message().tag(), c.text);
        break;
      default: {
        const auto& s = got[0]->session_error();
        EXPECT_EQ(s.message(), c.text);
        EXPECT_EQ(s.sid(), 11u);
        EXPECT_EQ(s.up(), static_cast<uint32_t>(c.up));
        EXPECT_EQ(s.down(), static_cast<uint32_t>(c.down));
      }
    }
  }
}

TEST_F(UserLoggerTest, SessionErrorNamesTheResolversOfASniffedIpTarget) {
  log_->SetDns(std::make_shared<FakeDns>());
  struct Case {
    net::Address target;
    const char* sniffed;
    const char* want;
  } cases[] = {
      {IP4(1, 2, 3, 4), "a.test", "8.8.8.8,9.9.9.9"},
      {IP4(1, 2, 3, 4), "", ""},
      {net::Address::Domain("a.test"), "a.test", ""},
  };
  for (const auto& c : cases) {
    auto info = NewInfo();
    info->target.address = c.target;
    info->sniffed_domain = c.sniffed;
    log_->PacketConnSessionEnd(Context(), *info, errors::New("refused"));
    auto got = DrainWithTrigger(*log_);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->session_error().dns(), c.want);
  }
}

TEST_F(UserLoggerTest, SessionEndRecordFollowsTheSwitch) {
  auto info = NewInfo(3);
  info->start_time = clock::UnixSeconds() - 30;
  info->session_up_counter = uint64_t{1} << 40;
  info->session_down_counter = 7;
  log_->FlowSessionEnd(Context(), *info, Error());
  EXPECT_TRUE(DrainWithTrigger(*log_).empty());

  log_->SetLogSessionEnd(true);
  log_->FlowSessionEnd(Context(), *info, Error());
  info->session_up_counter = 0;
  log_->PacketConnSessionEnd(Context(), *info, errors::New("refused"));
  auto got = DrainWithTrigger(*log_);
  ASSERT_EQ(got.size(), 3u);
  ASSERT_EQ(got[0]->message_case(), Kind::kSessionEnd);
  const auto& e = got[0]->session_end();
  EXPECT_EQ(e.sid(), 3u);
  EXPECT_EQ(e.up(), uint64_t{1} << 40);
  EXPECT_EQ(e.down(), 7u);
  EXPECT_EQ(e.start(), clock::UnixSeconds() - 30);
  EXPECT_EQ(e.end(), clock::UnixSeconds());
  // The error comes before the end of the same session.
  EXPECT_EQ(got[1]->message_case(), Kind::kSessionError);
  EXPECT_EQ(got[2]->message_case(), Kind::kSessionEnd);
}

TEST_F(UserLoggerTest, FullRingKeepsTheNewestAndWaitsForTheNextRecord) {
  auto info = NewInfo();
  for (int i = 0; i < 1001; ++i) {
    info->id = i;
    testutil::RunCo(log_->LogRoute(*info, "proxy"));
  }
  Reader reader(*log_, 2000);
  // Records that were there before the reader came are not looked at.
  EXPECT_FALSE(reader.Ready());
  log_->LogError(errors::New("next"));
  auto got = reader.Messages();
  ASSERT_EQ(got.size(), 1000u);
  // The trigger pushed one more out: routes 2..1000 and the trigger remain.
  EXPECT_EQ(got.front()->route_message().sid(), 2u);
  EXPECT_EQ(got[998]->route_message().sid(), 1000u);
  EXPECT_EQ(got.back()->message_case(), Kind::kErrorMessage);
}

TEST_F(UserLoggerTest, ShortListLeavesTheRestForALaterWakeUp) {
  auto info = NewInfo();
  for (int i = 0; i < 5; ++i) {
    info->id = i;
    testutil::RunCo(log_->LogRoute(*info, "proxy"));
  }
  Reader first(*log_, 2);
  log_->LogError(errors::New("next"));
  auto a = first.Messages();
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0]->route_message().sid(), 0u);
  EXPECT_EQ(a[1]->route_message().sid(), 1u);
  // The first trigger waits with the rest.
  auto rest = DrainWithTrigger(*log_);
  ASSERT_EQ(rest.size(), 4u);
  EXPECT_EQ(rest[0]->route_message().sid(), 2u);
  EXPECT_EQ(rest[2]->route_message().sid(), 4u);
  EXPECT_EQ(rest[3]->error_message().message(), "next");
}

TEST_F(UserLoggerTest, DisabledLoggerRecordsNothingAndRefusesReaders) {
  auto off = NewUserLogger(false, false, 10);
  auto info = NewInfo();
  testutil::RunCo(off->LogRoute(*info, "proxy"));
  off->LogError(errors::New("x"));
  std::vector<MessagePtr> dst(10);
  auto r = testutil::RunCo(off->ReadLog(Context(), dst));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrDisabled());
  EXPECT_EQ(r.error().Message(), "user logger disabled");

  off->SetEnabled(true);
  EXPECT_TRUE(DrainWithTrigger(*off).empty());

  // Switching off drops what was waiting.
  testutil::RunCo(log_->LogRoute(*info, "proxy"));
  log_->SetEnabled(false);
  EXPECT_FALSE(testutil::RunCo(log_->ReadLog(Context(), dst)));
  log_->SetEnabled(true);
  EXPECT_TRUE(DrainWithTrigger(*log_).empty());
}

TEST_F(UserLoggerTest, CloseWakesReadersAndStopsRecording) {
  Reader reader(*log_, 10);
  EXPECT_FALSE(reader.Ready());
  EXPECT_FALSE(log_->Close());
  auto r = reader.Get();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0u);
  EXPECT_FALSE(log_->Close());

  auto info = NewInfo();
  testutil::RunCo(log_->LogRoute(*info, "proxy"));
  std::vector<MessagePtr> dst(10);
  auto again = testutil::RunCo(log_->ReadLog(Context(), dst));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
  EXPECT_EQ(dst[0], nullptr);
}

TEST_F(UserLoggerTest, ReaderEndsWithItsContext) {
  auto [ctx, cancel] = context::WithCancel(Context());
  Reader reader(*log_, 10, ctx);
  EXPECT_FALSE(reader.Ready());
  cancel(errors::New("stream closed"));
  auto r = reader.Get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), context::Canceled());
}

// The application look-up, through a recording stand-in for the system's socket tables.
class AppIdTest : public UserLoggerTest {
 protected:
  void SetUp() override {
    log_ = NewUserLogger(true, true, 100);
    log_->SetAppIdLookup([this](const net::Destination& src, const net::Destination& dst) {
      std::lock_guard lock(mu_);
      calls_.push_back({src, dst});
      if (fail_) return Result<std::string>(Err(errors::New("not found")));
      return Result<std::string>("/usr/bin/app");
    });
  }
  std::vector<std::pair<net::Destination, net::Destination>> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::mutex mu_;
  std::vector<std::pair<net::Destination, net::Destination>> calls_;
  bool fail_ = false;
};

TEST_F(AppIdTest, LookupUsesTheFakeIpWithTheTargetPort) {
  struct Case {
    const char* name;
    net::Address fake;
    net::Destination want;
  } cases[] = {
      {"fake ip", IP4(198, 18, 0, 9), net::TCPDestination(IP4(198, 18, 0, 9), net::Port(443))},
      {"no fake ip", net::Address(),
       net::TCPDestination(net::Address::Domain("example.test"), net::Port(443))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls_.clear();
    auto info = NewInfo();
    info->fake_ip = c.fake;
    testutil::RunCo(log_->LogRoute(*info, "proxy"));
    ASSERT_EQ(Calls().size(), 1u);
    EXPECT_EQ(Calls()[0].first, info->source);
    EXPECT_EQ(Calls()[0].second, c.want);
    EXPECT_EQ(info->app_id, "/usr/bin/app");
    auto got = DrainWithTrigger(*log_);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->route_message().app_id(), "/usr/bin/app");
    // Found once, kept in the record.
    testutil::RunCo(log_->LogRoute(*info, "proxy"));
    EXPECT_EQ(Calls().size(), 1u);
    EXPECT_EQ(DrainWithTrigger(*log_).size(), 1u);
  }
}

TEST_F(AppIdTest, FailedLookupIsLoggedAndTriedAgain) {
  fail_ = true;
  log::Capture cap(log::Level::kDebug);
  auto info = NewInfo();
  testutil::RunCo(log_->LogRoute(*info, "proxy"));
  testutil::RunCo(log_->LogReject(*info, "blocked"));
  EXPECT_EQ(Calls().size(), 2u);
  EXPECT_EQ(info->app_id, "");
  auto got = DrainWithTrigger(*log_);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]->route_message().app_id(), "");
  EXPECT_EQ(got[1]->reject_message().app_id(), "");
  int logged = 0;
  for (const auto& l : cap.Lines()) {
    if (l.find("failed to get appId") != std::string::npos &&
        l.find("not found") != std::string::npos) {
      ++logged;
    }
  }
  EXPECT_EQ(logged, 2);
}

// The look-up runs on the blocking pool, so the at-once form leaves it to the awaitable one, unless
// the record already names the application.
TEST_F(AppIdTest, AtOnceLeavesTheLookUpToTheAwaitableForm) {
  auto out = std::make_shared<i::testing::LinkOutbound>("proxy");
  auto info = NewInfo();
  i::SessionStream rw = i::PacketStreamPtr();
  EXPECT_FALSE(
      log_->AfterHandlerSelectionAtOnce(Context(), *info, rw, out, asio::system_executor()));
  EXPECT_TRUE(Calls().empty());
  EXPECT_TRUE(DrainWithTrigger(*log_).empty());

  info->app_id = "/usr/bin/known";
  auto res = log_->AfterHandlerSelectionAtOnce(Context(), *info, rw, out, asio::system_executor());
  ASSERT_TRUE(res);
  EXPECT_TRUE(Calls().empty());
  auto got = DrainWithTrigger(*log_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->route_message().app_id(), "/usr/bin/known");
}

TEST_F(AppIdTest, RejectLooksUpOnlyWithAUsableSource) {
  struct Case {
    const char* name;
    net::Destination source;
    bool looked_up;
  } cases[] = {
      {"tcp source", net::TCPDestination(IP4(127, 0, 0, 1), net::Port(5000)), true},
      {"no network", net::Destination{IP4(127, 0, 0, 1), net::Port(5000), net::Network::Unknown},
       false},
      {"no address", net::Destination{net::Address(), net::Port(5000), net::Network::TCP}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls_.clear();
    auto info = NewInfo();
    info->source = c.source;
    testutil::RunCo(log_->LogReject(*info, "r"));
    EXPECT_EQ(Calls().size(), c.looked_up ? 1u : 0u);
    auto got = DrainWithTrigger(*log_);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->reject_message().app_id(), c.looked_up ? "/usr/bin/app" : "");
  }
}

TEST_F(AppIdTest, SessionEndLooksUpOffTheSessionAndLeavesTheRecordAlone) {
  Known k;
  log_->SetSessionErrors(k.Set());
  struct Case {
    Error err;
    Kind want;
  } cases[] = {{k.block, Kind::kRejectMessage}, {k.no_handler, Kind::kRouteMessage}};
  for (const auto& c : cases) {
    auto info = NewInfo();
    Reader reader(*log_, 10);
    log_->FlowSessionEnd(Context(), *info, c.err);
    auto got = reader.Messages();
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0]->message_case(), c.want);
    EXPECT_EQ(c.want == Kind::kRejectMessage ? got[0]->reject_message().app_id()
                                             : got[0]->route_message().app_id(),
              "/usr/bin/app");
    EXPECT_EQ(info->app_id, "");
  }
}

// Usage records, one per second of the session's hook context, on one served thread so that
// moving the manual clock runs the usage task to its next wait.
class UsageTest : public UserLoggerTest {
 protected:
  void Advance(clock::Duration d) { testutil::Advance(io_, d); }
  // Routes the session on the io thread with the record in its context.
  void Route(Context ctx, const std::shared_ptr<session::Info>& info) {
    ctx = session::ContextWithInfo(ctx, info);
    auto out = std::make_shared<i::testing::LinkOutbound>("proxy");
    io_.Run(log_->AfterHandlerSelection(ctx, *info, i::StreamPtr(), out));
  }
  static std::vector<MessagePtr> Usage(const std::vector<MessagePtr>& all) {
    std::vector<MessagePtr> out;
    for (const auto& m : all) {
      if (m->message_case() == Kind::kSessionUsage) out.push_back(m);
    }
    return out;
  }
  testutil::IoThread io_{1};
};

TEST_F(UsageTest, OneRecordPerSecondUntilTheContextEnds) {
  log_->SetLogRealtimeUsage(true);
  auto info = std::shared_ptr<session::Info>(NewInfo(21));
  auto [ctx, cancel] = context::WithCancel(Context());
  int64_t start = clock::UnixSeconds();
  Route(ctx, info);
  for (int i = 0; i < 7; ++i) {
    info->session_up_counter += 100;
    info->session_down_counter += 1000;
    Advance(500ms);
  }
  cancel(Error());
  io_.Drain();
  Advance(5s);
  auto all = DrainWithTrigger(*log_);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all[0]->message_case(), Kind::kRouteMessage);
  auto usage = Usage(all);
  ASSERT_EQ(usage.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    const auto& u = usage[i]->session_usage();
    EXPECT_EQ(u.sid(), 21u);
    EXPECT_EQ(u.ts(), start + i + 1);
    // Counted at each whole second: two half-second steps per tick.
    EXPECT_EQ(u.up(), 200u * (i + 1));
    EXPECT_EQ(u.down(), 2000u * (i + 1));
  }
  // The ended task lets the record go.
  io_.Drain();
  EXPECT_EQ(info.use_count(), 1);
}

TEST_F(UsageTest, AtOnceStartsTheUsageTaskOnTheGivenExecutor) {
  log_->SetLogRealtimeUsage(true);
  auto info = std::shared_ptr<session::Info>(NewInfo(22));
  auto [cancellable, cancel] = context::WithCancel(Context());
  Context ctx = session::ContextWithInfo(cancellable, info);
  auto out = std::make_shared<i::testing::LinkOutbound>("proxy");
  i::SessionStream rw = i::StreamPtr();
  ASSERT_TRUE(log_->AfterHandlerSelectionAtOnce(ctx, *info, rw, out, io_.NewStrand()));
  io_.Drain();
  info->session_up_counter += 5;
  Advance(1s);
  cancel(Error());
  io_.Drain();
  auto usage = Usage(DrainWithTrigger(*log_));
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0]->session_usage().sid(), 22u);
  EXPECT_EQ(usage[0]->session_usage().up(), 5u);
  io_.Drain();
  EXPECT_EQ(info.use_count(), 2) << "the task let the record go; the context still holds it";
}

TEST_F(UsageTest, SwitchesEndTheLoopAtItsNextPass) {
  struct Case {
    const char* name;
    std::function<void(UserLogger&)> stop;
    size_t want;  // usage records in the ring after the stop
  } cases[] = {
      // The tick already waited for still counts; the next pass sees the switch.
      {"realtime off", [](UserLogger& l) { l.SetLogRealtimeUsage(false); }, 2},
      {"closed", [](UserLogger& l) { l.Close(); }, 0},
      {"disabled", [](UserLogger& l) { l.SetEnabled(false); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_ = NewUserLogger(true, false, 100);
    log_->SetLogRealtimeUsage(true);
    auto info = std::shared_ptr<session::Info>(NewInfo());
    Route(Context(), info);
    Advance(1s);
    c.stop(*log_);
    Advance(1s);
    Advance(5s);
    io_.Drain();
    // The loop has ended without its context ending.
    EXPECT_EQ(info.use_count(), 1);
    log_->SetEnabled(true);
    std::vector<MessagePtr> all;
    if (c.want > 0) all = DrainWithTrigger(*log_);
    EXPECT_EQ(Usage(all).size(), c.want);
  }
}

TEST_F(UsageTest, NoUsageWithoutTheSwitch) {
  auto info = std::shared_ptr<session::Info>(NewInfo());
  Route(Context(), info);
  Advance(3s);
  EXPECT_EQ(info.use_count(), 1);
  EXPECT_TRUE(Usage(DrainWithTrigger(*log_)).empty());
}

}  // namespace
}  // namespace quarl::userlogger

namespace quarl::userlogger {
namespace {

asio::awaitable<void> ReadUntilStopped(std::shared_ptr<UserLogger> log, std::atomic<bool>* stop,
                                       std::atomic<size_t>* read) {
  std::vector<MessagePtr> dst(16);
  while (!stop->load()) {
    Result<size_t> n = co_await log->ReadLog(Context(), dst);
    if (!n) {
      // Switched off for a moment: let the recorders go on.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      continue;
    }
    EXPECT_LE(*n, dst.size());
    for (size_t i = 0; i < *n; ++i) EXPECT_NE(dst[i], nullptr);
    *read += *n;
  }
}

// Sessions record from many threads while a reader drains and the switches change; run under
// ThreadSanitizer this shows the ring, the wake-up and the switches need no other lock.
TEST(UserLoggerConcurrency, RecordersReaderAndSwitches) {
  auto log = NewUserLogger(true, false, 64);
  log->SetLogSessionEnd(true);
  log->SetDns(std::make_shared<FakeDns>());
  std::atomic<bool> stop{false};
  std::atomic<size_t> read{0};
  testutil::IoThread io(2);
  auto reader = testutil::Start(io.NewStrand(), ReadUntilStopped(log, &stop, &read));
  std::vector<std::thread> recorders;
  for (int t = 0; t < 4; ++t) {
    recorders.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        auto info = NewInfo(t * 1000 + i);
        info->target.address = IP4(1, 2, 3, 4);
        testutil::RunCo(log->LogRoute(*info, "proxy"));
        log->OnFallback(*info, "direct", "proxy");
        log->FlowSessionEnd(Context(), *info, errors::New("reset"));
        if (t == 0 && i % 50 == 0) log->SetEnabled(i % 100 != 0);
        if (t == 1 && i % 30 == 0) log->SetLogSessionEnd(i % 60 == 0);
      }
    });
  }
  for (auto& r : recorders) r.join();
  log->SetEnabled(true);
  // On a loaded machine the recorders can all finish before the reader first waits, and a wake-up
  // that finds no reader is dropped: records go on until the reader has read some.
  auto more = NewInfo(9999);
  more->target.address = IP4(1, 2, 3, 4);
  EXPECT_TRUE(testutil::Eventually([&] {
    testutil::RunCo(log->LogRoute(*more, "proxy"));
    return read.load() > 0;
  })) << "the reader read nothing";
  stop = true;
  log->Close();
  reader.get();
}

}  // namespace
}  // namespace quarl::userlogger
