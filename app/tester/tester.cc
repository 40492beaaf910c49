#include "app/tester/tester.h"

#include <chrono>

#include <fmt/format.h>

#include "app/util/probes.h"
#include "common/done/done.h"
#include "common/log/log.h"
#include "common/log/log_context.h"
#include "common/retry/retry.h"

namespace quarl::tester {
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr int kSpeedAttempts = 5;
constexpr int64_t kSpeedPauseMs = 1000;
constexpr int kUsableAttempts = 3;
constexpr clock::Duration kUsablePause = 1s;

}  // namespace

struct Tester::UsableRun {
  done::Instance done;
  bool result = false;  // written before `done` closes
};

Tester::Tester()
    : IPv6TestFunc([](Context ctx, i::OutboundPtr h, std::string server) {
        return util::TestIpv6(std::move(ctx), std::move(h), std::move(server));
      }) {}

void Tester::SetResultReporter(std::shared_ptr<ResultReporter> r) {
  std::lock_guard lock(mu_);
  reporter_ = std::move(r);
}

std::shared_ptr<ResultReporter> Tester::Reporter() {
  std::lock_guard lock(mu_);
  return reporter_;
}

asio::awaitable<int64_t> Tester::TestPing(Context ctx, i::OutboundPtr h) {
  const std::string tag = h->Tag();
  auto [ms, err] = co_await PingTestFunc(ctx, h);
  if (err) {
    log::FromContext(ctx).Debug("ping test func error", log::F("handler", tag), log::Err(err));
    co_return -1;
  }
  if (auto r = Reporter()) r->PingResult(tag, ms);
  co_return ms;
}

asio::awaitable<bool> Tester::TestIPv6(Context ctx, i::OutboundPtr h) {
  const std::string tag = h->Tag();
  auto [ok, err] = co_await IPv6TestFunc(ctx, h, ipv6_resolver);
  if (err) {
    log::FromContext(ctx).Debug("ipv6 test func error", log::F("handler", tag), log::Err(err));
    co_return false;
  }
  if (auto r = Reporter()) r->IPv6Result(tag, ok);
  co_return ok;
}

asio::awaitable<int64_t> Tester::TestSpeed(Context ctx, i::OutboundPtr h, uint32_t size,
                                           bool retry) {
  const std::string tag = h->Tag();
  const log::Logger logger = log::FromContext(ctx);
  int64_t speed = -1;
  auto attempt = [this, ctx, h, size, &speed, &logger, &tag]() -> asio::awaitable<Error> {
    auto [value, err] = co_await SpeedTestFunc(ctx, h, size);
    speed = value;
    if (err) {
      logger.Debug("speed test func error", log::F("handler", tag), log::Err(err),
                   log::F("speed", value));
    }
    co_return err;
  };
  const int attempts = retry ? kSpeedAttempts : 1;
  Error err = co_await retry::Timed(attempts, kSpeedPauseMs).On(attempt, ctx);
  if (err) {
    logger.Debug("speed test func error", log::F("handler", tag), log::Err(err),
                 log::F("speed", speed));
    speed = -1;
  }
  if (auto r = Reporter()) r->SpeedResult(tag, speed);
  co_return speed;
}

asio::awaitable<bool> Tester::TestUsable(Context ctx, i::OutboundPtr h, bool retry) {
  std::shared_ptr<UsableRun> run;
  bool leader = false;
  {
    std::lock_guard lock(mu_);
    auto& slot = ongoing_usable_tests_[h.get()];
    if (!slot) {
      slot = std::make_shared<UsableRun>();
      leader = true;
    }
    run = slot;
  }
  if (!leader) {
    log::FromContext(ctx).Debug("concurrent handler usable test", log::F("handler", h->Tag()));
    co_await run->done.Wait();
    co_return run->result;
  }
  const i::Outbound* key = h.get();
  auto finish = [this, key, run](bool result) {
    run->result = result;
    {
      std::lock_guard lock(mu_);
      ongoing_usable_tests_.erase(key);
    }
    run->done.Close();
  };
  bool result = false;
  try {
    result = co_await RunUsable(ctx, h, retry);
  } catch (...) {
    // Waiters must not wait for ever on a run that threw; they read it as a failure.
    finish(false);
    throw;
  }
  finish(result);
  co_return result;
}

asio::awaitable<bool> Tester::RunUsable(Context ctx, i::OutboundPtr h, bool retry) {
  const std::string tag = h->Tag();
  const log::Logger logger = log::FromContext(ctx);
  bool usable = false;
  const int attempts = retry ? kUsableAttempts : 1;
  for (int i = 0; i < attempts && !usable; ++i) {
    auto [ok, err] = co_await UsableTestFunc(ctx, h);
    if (err) {
      logger.Debug(fmt::format("usable test err: {}", err.Message()), log::F("handler", tag));
    }
    usable = ok;
    if (!usable) {
      // A cancelled caller ends the pauses early; the result stays false.
      co_await context::Sleep(ctx, kUsablePause);
    }
  }
  if (auto r = Reporter()) r->UsableResult(tag, usable);
  co_return usable;
}

std::shared_ptr<Tester> NewTester(const Settings& s) {
  auto t = std::make_shared<Tester>();
  t->ipv6_resolver = s.ipv6_resolver;
  t->SpeedTestFunc = [prefix = s.speed_url_prefix](Context ctx, i::OutboundPtr h, uint32_t size) {
    return util::Speedtest(std::move(ctx), prefix + std::to_string(size), std::move(h));
  };
  t->UsableTestFunc = [url = s.usable_url](Context ctx, i::OutboundPtr h) {
    return util::ApiHandlerUsable1(std::move(ctx), std::move(h), url);
  };
  t->PingTestFunc = [url = s.usable_url](Context ctx, i::OutboundPtr h) {
    return util::ApiHandlerPing(std::move(ctx), std::move(h), url);
  };
  return t;
}

}  // namespace quarl::tester
