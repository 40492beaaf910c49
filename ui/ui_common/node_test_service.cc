#include "ui/ui_common/node_test_service.h"

#include "common/clock/clock.h"
#include "ui/utils/log.h"

#include <string>
#include <utility>

namespace corvane::ui_common {

namespace {
utils::LoggerWrapper& Log() { return utils::Logger(); }
}  // namespace

NodeTestService::NodeTestService(runtime::Loop& loop, NodeTestPort& nodes,
                                 pref_helper::PreferenceStore& store)
    : loop_(loop), nodes_(nodes), store_(store), prefs_(store) {
  if (prefs_.autoTestNodes()) start();
}

void NodeTestService::start() {
  if (!task_) {
    auto check = [this]() { return CheckAndTestNodes(); };
    task_ = std::make_unique<PeriodicTask>(
        loop_, store_, check, std::chrono::minutes(EffectiveMinutes(prefs_.nodeTestInterval())),
        std::string(pref_helper::PrefHelperExtension::kLastNodeTestTimeKey));
  }
  task_->start();
}

void NodeTestService::stop() {
  if (task_) task_->stop();
  Log().D("NodeTestService stopped");
}

void NodeTestService::resetInterval(int64_t minutes) {
  prefs_.setNodeTestInterval(minutes);
  if (task_) (void)task_->setPeriod(std::chrono::minutes(EffectiveMinutes(minutes)));
}

runtime::Task<quarl::Error> NodeTestService::CheckAndTestNodes() {
  Log().D("testing nodes");
  if (!prefs_.autoTestNodes()) co_return quarl::Error();
  store_.setInt(pref_helper::PrefHelperExtension::kLastNodeTestTimeKey, quarl::clock::UnixMillis());
  const int64_t threshold = EffectiveMinutes(prefs_.nodeTestInterval()) * 60;
  const int64_t now = quarl::clock::UnixSeconds();
  auto handlers = co_await nodes_.getHandlers();
  if (!handlers) {
    Log().E("Error in NodeTestService._checkAndTestNodes", handlers.error().Message());
    co_return quarl::Error();
  }
  auto old = [&](int64_t tested) { return tested == 0 || now - tested > threshold; };
  std::vector<database::OutboundHandler> due, ping, speed;
  for (const auto& h : *handlers) {
    const bool ping_old = old(h.pingTestTime);
    const bool speed_old = old(h.speedTestTime);
    if (!ping_old && !speed_old) continue;
    due.push_back(h);
    if (ping_old) ping.push_back(h);
    if (speed_old) speed.push_back(h);
  }
  if (due.empty()) {
    Log().D("No nodes need testing (all data is fresh)");
    co_return quarl::Error();
  }
  Log().D("Testing " + std::to_string(due.size()) + " nodes with old data");
  if (!ping.empty()) {
    Log().D("Testing ping for " + std::to_string(ping.size()) + " nodes");
    nodes_.statusTest(std::move(ping));
  }
  if (!speed.empty()) {
    co_await loop_.Sleep(kSpeedTestPause);
    Log().D("Testing speed for " + std::to_string(speed.size()) + " nodes");
    nodes_.speedTest(std::move(speed));
  }
  co_return quarl::Error();
}

}  // namespace corvane::ui_common
