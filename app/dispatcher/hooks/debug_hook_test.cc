#include "app/dispatcher/hooks/debug_hook.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/dispatcher/hooks/dns_doubles.h"
#include "common/log/log.h"
#include "common/testutil/testutil.h"
#include "common/udp/packet.h"

namespace quarl::hooks {
namespace {

using ::testing::HasSubstr;
using testing::Ip;
using ::testing::Not;

// Answers every lookup with one scripted result and remembers what it was asked.
struct Lookups {
  Result<std::string> answer = std::string("/usr/bin/curl");
  std::mutex mu;
  std::vector<std::pair<net::Destination, net::Destination>> asked;

  DebugHook::AppIdLookup Fn() {
    return [this](const Context&, const net::Destination& src, const net::Destination& dst) {
      std::lock_guard l(mu);
      asked.emplace_back(src, dst);
      return answer;
    };
  }
};

class Tagged final : public i::Outbound {
 public:
  explicit Tagged(std::string tag) : tag_(std::move(tag)) {}
  boost::asio::awaitable<Error> HandleFlow(Context, net::Destination, i::StreamPtr) override {
    co_return Error();
  }
  boost::asio::awaitable<Error> HandlePacketConn(Context, net::Destination,
                                                 i::PacketStreamPtr) override {
    co_return Error();
  }
  const std::string& Tag() const override { return tag_; }

 private:
  std::string tag_;
};

TEST(DebugHook, AppIdLookupRule) {
  struct Case {
    const char* name;
    log::Level level;
    std::string inbound_tag;
    std::string app_id;          // already in the record
    Result<std::string> answer;  // of the lookup
    bool want_lookup;
    std::string want_app_id;
    bool want_failure_line;
  };
  const Error not_found = errors::New("not found");
  const Case cases[] = {
      {"found", log::Level::kDebug, "tun", "", std::string("/usr/bin/curl"), true, "/usr/bin/curl",
       false},
      {"lookup fails", log::Level::kDebug, "tun", "", Err(not_found), true, "", true},
      {"lookup finds nothing", log::Level::kDebug, "tun", "", std::string(), true, "", true},
      {"not at debug level", log::Level::kInfo, "tun", "", std::string("/usr/bin/curl"), false, "",
       false},
      {"already known", log::Level::kDebug, "tun", "/bin/known", std::string("/usr/bin/curl"),
       false, "/bin/known", false},
      {"dns inbound", log::Level::kDebug, "dns-in", "", std::string("/usr/bin/curl"), false, "",
       false},
      {"DNS inbound", log::Level::kDebug, "tun-DNS", "", std::string("/usr/bin/curl"), false, "",
       false},
      {"other spelling is looked up", log::Level::kDebug, "Dns", "", std::string("/usr/bin/curl"),
       true, "/usr/bin/curl", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture logs(c.level);
    Lookups lookups;
    lookups.answer = c.answer;
    DebugHook hook(lookups.Fn());
    session::Info info;
    info.inbound_tag = c.inbound_tag;
    info.app_id = c.app_id;
    info.source = net::TCPDestination(Ip("10.0.0.2"), 40000);
    info.target = net::TCPDestination(Ip("203.0.113.5"), 443);
    info.fake_ip = Ip("198.18.0.1");
    dispatcher::HookResult r =
        testutil::RunCo(hook.BeforeHandlerSelection(Context(), info, i::StreamPtr()));
    EXPECT_FALSE(r.err);
    EXPECT_EQ(info.app_id, c.want_app_id);
    ASSERT_EQ(lookups.asked.size(), c.want_lookup ? 1u : 0u);
    if (c.want_lookup) {
      EXPECT_EQ(lookups.asked[0].first, info.source);
      EXPECT_EQ(lookups.asked[0].second, info.target) << "the current target, not the fake IP";
    }
    std::string all;
    for (const std::string& l : logs.Lines()) all += l;
    if (c.want_failure_line) {
      EXPECT_THAT(all, HasSubstr("failed to get appId"));
    } else {
      EXPECT_THAT(all, Not(HasSubstr("failed to get appId")));
    }
    if (!c.answer) {
      EXPECT_THAT(all, HasSubstr("\"error\":\"not found\""));
    }
  }
}

session::Info& Sample(session::Info& info, net::Network network) {
  info.inbound_tag = "socks-in";
  info.source = net::Destination{Ip("10.0.0.2"), 40000, network};
  info.target = net::Destination{net::Address::Domain("d.example"), 443, network};
  info.sniffed_domain = "sniffed.example";
  info.app_id = "/usr/bin/curl";
  info.protocol = "tls";
  info.session_up_counter = 1200;
  info.session_down_counter = 34000;
  return info;
}

TEST(DebugHook, RouteLines) {
  struct Case {
    const char* name;
    bool packets;
    std::shared_ptr<i::Outbound> handler;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"flow",
       false,
       std::make_shared<Tagged>("proxy"),
       {"\"message\":\"flow info\"", "\"dst\":\"d.example:443\"", "\"out_tag\":\"proxy\"",
        "\"net\":\"TCP\"", "\"in_tag\":\"socks-in\"", "\"src\":\"10.0.0.2:40000\"",
        "\"sniffed_domain\":\"sniffed.example\"", "\"app\":\"/usr/bin/curl\"",
        "\"protocol\":\"tls\""}},
      {"flow without handler", false, nullptr, {"\"message\":\"flow info\"", "\"out_tag\":\"\""}},
      {"packet session",
       true,
       std::make_shared<Tagged>("direct"),
       {"\"message\":\"packetconn info\"", "\"udp src\":\"10.0.0.2:40000\"",
        "\"inbound\":\"socks-in\"", "\"sniff\":\"sniffed.example\"", "\"dst\":\"d.example:443\"",
        "\"outbound\":\"direct\"", "\"app\":\"/usr/bin/curl\"", "\"protocol\":\"tls\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture logs;
    session::Info info;
    Sample(info, c.packets ? net::Network::UDP : net::Network::TCP);
    i::SessionStream rw =
        c.packets ? i::SessionStream(i::PacketStreamPtr()) : i::SessionStream(i::StreamPtr());
    i::OutboundPtr handler = c.handler;
    DebugHook hook;
    dispatcher::HookResult r =
        testutil::RunCo(hook.AfterHandlerSelection(Context(), info, std::move(rw), handler));
    EXPECT_EQ(r.rw.index(), c.packets ? 1u : 0u);
    ASSERT_EQ(logs.Lines().size(), 1u);
    for (const std::string& w : c.want) EXPECT_THAT(logs.Lines()[0], HasSubstr(w));
  }
}

TEST(DebugHook, SessionEndLines) {
  log::Capture logs;
  session::Info info;
  Sample(info, net::Network::TCP);
  DebugHook hook;
  hook.FlowSessionEnd(Context(), info, Error());
  hook.PacketConnSessionEnd(Context(), info, errors::New("gone"));
  std::vector<std::string> lines = logs.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("\"message\":\"flow session end\""));
  EXPECT_THAT(lines[1], HasSubstr("\"message\":\"packet conn session end\""));
  for (const std::string& l : lines) {
    EXPECT_THAT(l, HasSubstr("\"up\":1200"));
    EXPECT_THAT(l, HasSubstr("\"down\":34000"));
  }
}

TEST(DebugHook, NetworkNames) {
  EXPECT_EQ(NetworkName(net::Network::TCP), "TCP");
  EXPECT_EQ(NetworkName(net::Network::UDP), "UDP");
  EXPECT_EQ(NetworkName(net::Network::UNIX), "UNIX");
  EXPECT_EQ(NetworkName(net::Network::ICMP), "ICMP");
  EXPECT_EQ(NetworkName(net::Network::Unknown), "Unknown");
  EXPECT_EQ(NetworkName(static_cast<net::Network>(99)), "Unknown");
}

}  // namespace
}  // namespace quarl::hooks
