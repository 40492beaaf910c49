#pragma once

// The four tests of a handler that the selectors, the control service and the API ask for
// (usable, ping, speed, IPv6), with every result reported to the control service, and with
// concurrent usable tests of one handler sharing one run.
//
// The tester holds no tasks: every test runs in its caller's task. Its one piece of shared state
// is the set of usable tests running now, guarded by a lock that is never held across a wait.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "app/router/selector/candidate.h"
#include "common/context/context.h"
#include "common/errors/errors.h"
#include "i/handler.h"

namespace quarl::tester {

// Receives every result the tester reports, with the handler's tag.
class ResultReporter {
 public:
  virtual ~ResultReporter() = default;
  virtual void IPv6Result(const std::string& tag, bool supported) = 0;
  virtual void PingResult(const std::string& tag, int64_t ms) = 0;
  virtual void SpeedResult(const std::string& tag, int64_t bytes_per_second) = 0;
  virtual void UsableResult(const std::string& tag, bool usable) = 0;
};

// Where the tests built by NewTester reach out to. They are public services by default; tests
// point them at loopback.
struct Settings {
  // A plain HTTP connectivity check at the root path; any answer counts.
  std::string usable_url = "http://cp.cloudflare.com/";
  // A speed-test endpoint; the wanted size in decimal is appended.
  std::string speed_url_prefix = "https://speed.cloudflare.com/__down?bytes=";
  // A public DNS resolver's IPv6 address.
  std::string ipv6_resolver = "2001:4860:4860::8888";
};

class Tester final : public selector::Tester {
 public:
  using SpeedFunc = std::function<boost::asio::awaitable<std::pair<int64_t, Error>>(
      Context, i::OutboundPtr, uint32_t)>;
  using UsableFunc =
      std::function<boost::asio::awaitable<std::pair<bool, Error>>(Context, i::OutboundPtr)>;
  using PingFunc =
      std::function<boost::asio::awaitable<std::pair<int64_t, Error>>(Context, i::OutboundPtr)>;
  using IPv6Func = std::function<boost::asio::awaitable<std::pair<bool, Error>>(
      Context, i::OutboundPtr, std::string)>;

  Tester();

  // -1 on failure; a function's error is logged and not reported.
  boost::asio::awaitable<int64_t> TestPing(Context ctx, i::OutboundPtr h) override;
  // False on failure; a function's error is logged and not reported.
  boost::asio::awaitable<bool> TestIPv6(Context ctx, i::OutboundPtr h) override;
  // Up to 5 attempts with retry, else 1, each failure followed by a pause of 1 s; an attempt
  // without an error ends the retrying whatever its value. The result, -1 included, is reported.
  boost::asio::awaitable<int64_t> TestSpeed(Context ctx, i::OutboundPtr h, uint32_t size,
                                            bool retry) override;
  // Up to 3 attempts with retry, else 1, each one that does not give true followed by a pause of
  // 1 s. A caller that comes while a test of the same handler (the same object) runs waits for
  // that test and returns its result without reporting it again.
  boost::asio::awaitable<bool> TestUsable(Context ctx, i::OutboundPtr h, bool retry) override;

  void SetResultReporter(std::shared_ptr<ResultReporter> r);

  SpeedFunc SpeedTestFunc;
  UsableFunc UsableTestFunc;
  PingFunc PingTestFunc;
  // util::TestIpv6 unless a test gives another.
  IPv6Func IPv6TestFunc;
  std::string ipv6_resolver = Settings().ipv6_resolver;

 private:
  struct UsableRun;
  std::shared_ptr<ResultReporter> Reporter();
  boost::asio::awaitable<bool> RunUsable(Context ctx, i::OutboundPtr h, bool retry);

  std::mutex mu_;
  std::shared_ptr<ResultReporter> reporter_;
  std::map<const i::Outbound*, std::shared_ptr<UsableRun>> ongoing_usable_tests_;
};

// A tester whose tests are the handler probes of app/util against `s`.
std::shared_ptr<Tester> NewTester(const Settings& s = {});

}  // namespace quarl::tester
