#include "common/session/session.h"

#include <gtest/gtest.h>

#include "common/testutil/testutil.h"

#include <atomic>
#include <chrono>

#include "common/clock/clock.h"
#include "common/log/log_context.h"

namespace quarl::session {
namespace {

using testutil::RunCo;

using namespace std::chrono_literals;

bool HasField(const log::Logger& l, std::string_view key) {
  for (auto& f : l.Fields()) {
    if (f.key == key) return true;
  }
  return false;
}

TEST(SessionID, Text) { EXPECT_EQ(IDString(7), "[7]"); }

TEST(SessionContext, NoIDMeansZeroAndNoSid) {
  Context ctx;
  EXPECT_EQ(IDFromContext(ctx), 0u);
  EXPECT_FALSE(HasField(log::FromContext(ctx), "sid"));
  EXPECT_EQ(InfoFromContext(ctx), nullptr);
}

TEST(SessionContext, GetCtxTwiceKeepsOldIdAsOid) {
  Context first = GetCtx(Context());
  ID old_id = IDFromContext(first);
  auto l1 = log::FromContext(first);
  EXPECT_TRUE(HasField(l1, "sid"));
  EXPECT_FALSE(HasField(l1, "oid"));

  Context second = GetCtx(first);
  auto l2 = log::FromContext(second);
  ASSERT_EQ(l2.Fields().size(), 2u);
  EXPECT_EQ(l2.Fields()[0].key, "sid");
  EXPECT_EQ(l2.Fields()[0].value.ToText(), std::to_string(IDFromContext(second)));
  EXPECT_EQ(l2.Fields()[1].key, "oid");
  EXPECT_EQ(l2.Fields()[1].value.ToText(), std::to_string(old_id));
}

TEST(SessionContext, ValuesRoundTrip) {
  auto info = std::make_shared<Info>();
  net::Destination src = net::TCPDestination(net::ParseAddress("10.0.0.2"), 5000);
  net::Destination gw = net::TCPDestination(net::ParseAddress("10.0.0.1"), 0);
  Context ctx = ContextWithInfo(Context(), info);
  ctx = ContextWithInboundTag(ctx, "tun");
  ctx = ContextWithSource(ctx, src);
  ctx = ContextWithGateway(ctx, gw);
  ctx = ContextWithProtocol(ctx, "socks");
  ctx = ContextWithID(ctx, 42);
  EXPECT_EQ(InfoFromContext(ctx), info);
  EXPECT_EQ(InboundTagFromContext(ctx), "tun");
  EXPECT_EQ(SourceFromContext(ctx), src);
  EXPECT_EQ(GatewayFromContext(ctx), gw);
  EXPECT_EQ(ProtocolFromContext(ctx), "socks");
  EXPECT_EQ(IDFromContext(ctx), 42u);
  EXPECT_EQ(InboundTagFromContext(Context()), "");
  EXPECT_EQ(SourceFromContext(Context()), net::Destination());
}

TEST(SessionContext, InboundValuesAtOnce) {
  net::Destination src = net::TCPDestination(net::ParseAddress("10.0.0.2"), 5000);
  net::Destination gw = net::TCPDestination(net::ParseAddress("10.0.0.1"), 1080);
  Context outer = ContextWithID(ContextWithInboundTag(Context(), "outer"), 7);
  Context ctx = ContextWithInbound(outer, "socks-in", src, gw);
  EXPECT_EQ(InboundTagFromContext(ctx), "socks-in");
  EXPECT_EQ(SourceFromContext(ctx), src);
  EXPECT_EQ(GatewayFromContext(ctx), gw);
  // A fresh identifier with its logger, the earlier one kept as "oid", as GetCtx gives.
  const ID id = IDFromContext(ctx);
  auto logger = log::FromContext(ctx);
  ASSERT_EQ(logger.Fields().size(), 2u);
  EXPECT_EQ(logger.Fields()[0].key, "sid");
  EXPECT_EQ(logger.Fields()[0].value.ToText(), std::to_string(id));
  EXPECT_EQ(logger.Fields()[1].key, "oid");
  EXPECT_EQ(logger.Fields()[1].value.ToText(), "7");
  // Values stored later still win.
  EXPECT_EQ(InboundTagFromContext(ContextWithInboundTag(ctx, "later")), "later");
  EXPECT_EQ(IDFromContext(ContextWithID(ctx, 42)), 42u);
  EXPECT_TRUE(log::FromContext(log::WithLogger(ctx, log::Logger())).Fields().empty());
}

// The inbound's own value rides in the same node: found under its key, shared with the node, and
// shadowed by a later value under that key; without a key the node holds nothing more.
TEST(SessionContext, InboundValuesWithOneOfTheInboundsOwn) {
  static const context::Key<const std::string> kOwn{"inbound's own"};
  static const context::Key<const std::string> kOther{"another key"};
  net::Destination src = net::TCPDestination(net::ParseAddress("10.0.0.2"), 5000);
  auto own = std::make_shared<const std::string>("raw");
  Context ctx = ContextWithInbound(Context(), "socks-in", src, {}, &kOwn, own);
  EXPECT_EQ(ctx.Value(kOwn), own);
  EXPECT_EQ(ctx.Value(kOther), nullptr);
  EXPECT_EQ(InboundTagFromContext(ctx), "socks-in");
  EXPECT_EQ(SourceFromContext(ctx), src);
  EXPECT_NE(IDFromContext(ctx), 0u);
  EXPECT_EQ(*context::WithValue(ctx, kOwn, std::string("later")).Value(kOwn), "later");

  Context none = ContextWithInbound(context::WithValue(Context(), kOwn, std::string("outer")),
                                    "socks-in", src, {}, nullptr, nullptr);
  EXPECT_EQ(*none.Value(kOwn), "outer");
  EXPECT_EQ(InboundTagFromContext(none), "socks-in");
}

TEST(SessionInfo, Getters) {
  struct Case {
    const char* name;
    net::Destination target;
    std::string sniffed;
    bool want_ip;
    std::string want_domain;
  };
  const Case cases[] = {
      {"ip never sniffed", net::TCPDestination(net::ParseAddress("1.2.3.4"), 443), "", true, ""},
      {"ip sniffed", net::TCPDestination(net::ParseAddress("1.2.3.4"), 443), "a.com", true,
       "a.com"},
      {"unknown network",
       {net::ParseAddress("1.2.3.4"), 443, net::Network::Unknown},
       "",
       false,
       ""},
      {"domain", net::TCPDestination(net::Address::Domain("b.org"), 80), "a.com", false, "b.org"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Info info;
    info.target = c.target;
    info.sniffed_domain = c.sniffed;
    EXPECT_EQ(static_cast<bool>(info.GetTargetIP()), c.want_ip);
    EXPECT_EQ(info.GetTargetDomain(), c.want_domain);
  }
  Info info;
  info.source = net::TCPDestination(net::Address::Domain("x"), 1);
  EXPECT_FALSE(info.GetSourceIPs());
  info.source = net::UDPDestination(net::ParseAddress("::1"), 1);
  EXPECT_TRUE(info.GetSourceIPs().IsIPv6());
}

TEST(SessionInfo, AppIdLookupFailureStoresNothing) {
  Info info;  // no source: the lookup fails
  EXPECT_EQ(RunCo(info.GetAppId(Context())), "");
  EXPECT_EQ(info.app_id, "");
  info.app_id = "/usr/bin/curl";
  EXPECT_EQ(RunCo(info.GetAppId(Context())), "/usr/bin/curl");
}

TEST(SessionInfo, SessionCountersKeepRecordAlive) {
  std::shared_ptr<AtomicCounter> up;
  {
    auto info = std::make_shared<Info>();
    up = Info::SessionUp(info);
    up->UpTraffic(5);
    EXPECT_EQ(info->session_up_counter.load(), 5u);
  }
  up->UpTraffic(1);  // the record lives as long as a counter over it
  EXPECT_EQ(up->Load(), 6u);
}

TEST(SessionCounters, ListsPassToEveryMember) {
  auto shared = std::make_shared<std::atomic<uint64_t>>(0);
  auto a = std::make_shared<AtomicCounter>(shared);
  auto b = std::make_shared<AtomicCounter>(shared);
  UpCounters ups({a, b});
  DownCounters downs({a});
  ups.UpTraffic(10);
  downs.DownTraffic(3);
  EXPECT_EQ(shared->load(), 23u);
}

TEST(SessionInfo, CleanUpCancelsTheIdleWatch) {
  clock::ManualTime mt;
  testutil::IoThread io;
  std::atomic<int> fired{0};
  auto d = signal::ActivityChecker::New([&] { fired++; }, io.Executor());
  d->SetTimeout(1s);
  io.Drain();  // the check is armed on the io thread
  Info info;
  info.activity_checker = d;
  info.CleanUp();
  EXPECT_EQ(info.activity_checker, nullptr);
  mt.Advance(5s);
  d->SetTimeout(0s);  // cancelled: no action even when asked directly
  io.Join();
  EXPECT_EQ(fired.load(), 0);
}

}  // namespace
}  // namespace quarl::session
