// Node tests: whether a node carries a web request and how fast it answers, how much it
// downloads per second, the round trip to an address, and which address and country its traffic
// leaves from. Each test builds the node's own handler, so the result covers its whole stack.

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "app/api/kit.h"
#include "app/util/http_client.h"
#include "app/util/probes.h"
#include "app/util/tag.h"
#include "common/clock/clock.h"
#include "common/lifecycle.h"
#include "common/log/log.h"
#include "common/log/log_context.h"
#include "common/rand/rand.h"
#include "common/task/run.h"
#include "i/netmon.h"

namespace quarl::api {
namespace {

namespace pb = kivo::api;

constexpr int kUsableAttempts = 3;
constexpr auto kUsableTimeout = std::chrono::seconds(4);
constexpr auto kCountryTimeout = std::chrono::seconds(10);
constexpr size_t kKeyValueLineLimit = 65536;

// The test's own context: cancelled when the test ends, with a logger whose events carry "sid".
struct TestScope {
  Context ctx;
  context::CancelFunc cancel;
  log::Logger log;

  explicit TestScope(const Context& parent) {
    std::tie(ctx, cancel) = context::WithCancel(parent);
    log = log::FromContext(ctx).With("sid", rand::Uint32());
    ctx = log::WithLogger(ctx, log);
  }
  ~TestScope() { cancel(); }
  TestScope(const TestScope&) = delete;
  TestScope& operator=(const TestScope&) = delete;
};

// Starts the handler for the test and closes it when the test ends.
struct HandlerScope {
  i::OutboundPtr h;
  explicit HandlerScope(i::OutboundPtr handler) : h(std::move(handler)) {
    (void)common::StartIfAble(h.get());
  }
  ~HandlerScope() { (void)common::CloseIfAble(h.get()); }
  HandlerScope(const HandlerScope&) = delete;
  HandlerScope& operator=(const HandlerScope&) = delete;
};

// The address of the server the node's traffic finally reaches: the outbound's, or the last hop's
// of a chain; empty when the configuration has none.
std::string ServerAddress(const kivo::outbound::HandlerConfig& c) {
  if (c.has_outbound()) return c.outbound().address();
  if (c.has_chain() && c.chain().handlers_size() > 0) {
    return c.chain().handlers(c.chain().handlers_size() - 1).address();
  }
  return {};
}

// Milliseconds, rounded up, and at least 1: a node on the machine or the LAN answers in less
// than one and is no less usable for it.
int32_t MillisRoundedUp(clock::Duration d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  int64_t ms = (us + 999) / 1000;
  return static_cast<int32_t>(std::clamp<int64_t>(ms, 1, INT32_MAX));
}

}  // namespace

std::map<std::string, std::string> ParseKeyValueText(std::string_view text) {
  std::map<std::string, std::string> out;
  auto trim = [](std::string_view s) {
    const char* ws = " \t\r\n\v\f";
    size_t b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return std::string_view();
    size_t e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
  };
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.size() >= kKeyValueLineLimit) break;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t eq = line.find('=');
    if (eq != std::string_view::npos) {
      out[std::string(trim(line.substr(0, eq)))] = std::string(trim(line.substr(eq + 1)));
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string SpeedTestUrl(const std::string& endpoint, uint32_t size) {
  if (size == 0) size = kSpeedTestDefaultSize;
  size = std::min(size, kSpeedTestMaxSize);
  return fmt::format("{}/__down?bytes={}", endpoint, size);
}

boost::asio::awaitable<int32_t> HandlerTest(KitPtr kit, Context parent,
                                            const pb::HandlerUsableRequest& req) {
  TestScope scope(parent);
  const std::string tag = util::GetTag(&req.handler());
  const std::string& url = kit->settings.usable_url;
  scope.log.Debug("handler test", log::F("handler", tag), log::F("test", "usable"),
                  log::F("url", url));

  std::string address = ServerAddress(req.handler());
  if (!address.empty() && !net::ParseIPFromString(address).IsIP() && kit->ip_resolver) {
    // Only warms the answer cache of the API's own DNS client; errors do not matter here.
    const bool v4_only = kit->mon && kit->mon->SupportIPv6() <= 0;
    if (v4_only) {
      (void)co_await kit->ip_resolver->LookupIPv4(scope.ctx, address);
    } else {
      (void)co_await kit->ip_resolver->LookupIP(scope.ctx, address);
    }
  }

  auto h = kit->NewHandler(req.handler());
  if (!h) {
    if (log::Enabled(log::Level::kDebug)) {
      scope.log.Debug(fmt::format("Handler {} create handler err: {}", tag, h.error().Message()));
    }
    co_return 0;
  }
  HandlerScope handler(*h);
  auto get = util::NewRequest(scope.ctx, "GET", url);
  if (!get) {
    scope.log.Debug("usable test failed", log::Err(get.error()));
    co_return 0;
  }
  auto start = clock::Now();
  auto client = util::HandlerToHttpClient(handler.h);
  client->timeout = kUsableTimeout;
  auto resp = co_await client->Do(std::move(*get));
  client->CloseIdleConnections();
  if (!resp) {
    if (log::Enabled(log::Level::kDebug)) {
      scope.log.Debug(fmt::format("Handler {} get url err: {}", tag, resp.error().Message()));
    }
    co_return 0;
  }
  int32_t ms = MillisRoundedUp(clock::Now() - start);
  scope.log.Debug("response got");
  (*resp)->Close();
  co_return ms;
}

Reply<pb::HandlerUsableResponse> HandlerUsable(KitPtr kit, Context ctx,
                                               pb::HandlerUsableRequest req) {
  if (log::Enabled(log::Level::kDebug)) {
    log::Debug(fmt::format("HandlerUsable for: {}", util::GetTag(&req.handler())));
  }
  pb::HandlerUsableResponse out;
  out.set_ping(-1);
  for (int i = 0; i < kUsableAttempts && !ctx.Done(); ++i) {
    int32_t ping = co_await HandlerTest(kit, ctx, req);
    if (ping > 0) {
      out.set_ping(ping);
      break;
    }
  }
  co_return out;
}

namespace {

boost::asio::awaitable<Error> SpeedTestOne(KitPtr kit, Context ctx,
                                           kivo::outbound::HandlerConfig config, std::string url,
                                           SendFunc send) {
  const std::string tag = util::GetTag(&config);
  if (log::Enabled(log::Level::kDebug)) {
    log::Debug(fmt::format("SpeedTest for: {}", tag));
  }
  pb::SpeedTestResponse resp;
  resp.set_tag(tag);
  auto h = kit->NewHandler(config);
  if (!h) {
    log::Debug("failed to create outbound handler", log::Err(h.error()), log::F("tag", tag));
    resp.set_down(-1);
  } else {
    HandlerScope handler(*h);
    log::Logger lg = log::FromContext(ctx).With("sid", rand::Uint32()).With("handler", tag);
    lg.Debug("speed test start");
    auto [down, err] = co_await util::Speedtest(log::WithLogger(ctx, lg), url, handler.h);
    if (err) {
      lg.Error("failed to speed test", log::Err(err));
      down = -1;
    }
    resp.set_down(static_cast<int32_t>(std::clamp<int64_t>(down, -1, INT32_MAX)));
  }
  if (Error err = send(std::move(resp))) {
    log::Error("failed to send speed test response", log::Err(err));
    co_return err;
  }
  co_return Error();
}

}  // namespace

boost::asio::awaitable<Error> SpeedTest(KitPtr kit, Context ctx, pb::SpeedTestRequest req,
                                        SendFunc send) {
  const std::string url = SpeedTestUrl(kit->settings.speedtest_endpoint, req.size());
  // The stream's sends come from many tasks; the stream takes them one at a time.
  const int n = req.handlers_size();
  for (int first = 0; first < n; first += static_cast<int>(kSpeedTestBatch)) {
    if (ctx.Done()) co_return ctx.Err();
    int last = std::min(n, first + static_cast<int>(kSpeedTestBatch));
    std::vector<task::RunFunction> batch;
    batch.reserve(static_cast<size_t>(last - first));
    for (int i = first; i < last; ++i) {
      batch.push_back([kit, ctx, config = req.handlers(i), url, send]() {
        return SpeedTestOne(kit, ctx, config, url, send);
      });
    }
    if (Error err = co_await task::Run(ctx, std::move(batch))) co_return err;
  }
  co_return Error();
}

Reply<pb::RttTestResponse> RttTest(KitPtr kit, Context ctx, pb::RttTestRequest req) {
  auto socket_config = std::make_shared<transport::Config>();
  auto dialer = kit->dial_factory->GetDialer(socket_config);
  if (!dialer) co_return Err(dialer.error());
  auto listener = kit->dial_factory->GetPacketListener(socket_config);
  if (!listener) co_return Err(listener.error());
  auto port = net::PortFromInt(req.port());
  if (!port) co_return Err(port.error());
  auto ms = co_await util::RttTest(ctx, net::ParseAddress(req.addr()), *port, *dialer, *listener,
                                   kit->ip_resolver);
  if (!ms) co_return Err(ms.error());
  pb::RttTestResponse out;
  out.set_ping(static_cast<uint32_t>(std::clamp<int64_t>(*ms, 0, UINT32_MAX)));
  co_return out;
}

Reply<pb::HandlerCountryTestResponse> HandlerCountryTest(KitPtr kit, Context parent,
                                                         pb::HandlerCountryTestRequest req) {
  TestScope scope(parent);
  const std::string tag = util::GetTag(&req.handler());
  const std::string url = kit->settings.trace_urls.empty() ? "" : kit->settings.trace_urls.front();
  scope.log.Debug("handler test", log::F("handler", tag), log::F("test", "country"),
                  log::F("url", url));
  auto h = kit->NewHandler(req.handler());
  if (!h) {
    if (log::Enabled(log::Level::kDebug)) {
      scope.log.Debug(fmt::format("Handler {} create handler err: {}", tag, h.error().Message()));
    }
    co_return Err(h.error());
  }
  HandlerScope handler(*h);
  auto get = util::NewRequest(scope.ctx, "GET", url);
  if (!get) {
    scope.log.Debug("country test failed", log::Err(get.error()));
    co_return Err(get.error());
  }
  auto client = util::HandlerToHttpClient(handler.h);
  client->timeout = kCountryTimeout;
  auto resp = co_await client->Do(std::move(*get));
  client->CloseIdleConnections();
  if (!resp) {
    if (log::Enabled(log::Level::kDebug)) {
      scope.log.Debug(fmt::format("Handler {} get url err: {}", tag, resp.error().Message()));
    }
    co_return Err(resp.error());
  }
  scope.log.Debug("response got");
  std::string body;
  std::vector<std::byte> chunk(16 * 1024);
  for (;;) {
    auto r = co_await (*resp)->Read(chunk);
    if (!r) {
      if (errors::Is(r.error(), errors::Eof())) break;
      if (log::Enabled(log::Level::kDebug)) {
        scope.log.Debug(fmt::format("Handler {} read body err: {}", tag, r.error().Message()));
      }
      co_return Err(r.error());
    }
    body.append(reinterpret_cast<const char*>(chunk.data()), *r);
    // A trace page is a few hundred bytes; a server that sends without end is cut off.
    if (body.size() > (1u << 20)) break;
  }
  scope.log.Debug("body read");
  (*resp)->Close();
  auto kv = ParseKeyValueText(body);
  pb::HandlerCountryTestResponse out;
  out.set_ip(kv["ip"]);
  out.set_country(kv["loc"]);
  co_return out;
}

}  // namespace quarl::api
