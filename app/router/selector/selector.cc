#include "app/router/selector/selector.h"

#include <boost/asio/post.hpp>

#include <unordered_map>

#include "app/router/selector/handler_probes.h"
#include "common/done/done.h"
#include "common/log/log.h"
#include "common/rand/rand.h"

namespace quarl::selector {
namespace {

using namespace std::chrono_literals;

constexpr clock::Duration kDefaultSpeedInterval = 60min;
constexpr clock::Duration kDefaultPingInterval = 10min;
constexpr clock::Duration kDefaultUnusableInterval = 10min;

// Closes a timer in a task of its own: closing waits for a running round, and the round may be
// the very task that asks (leaving recovery happens inside the recovery round).
void CloseInBackground(const boost::asio::any_io_executor& ex,
                       std::unique_ptr<task::PeriodicTask> t) {
  if (!t) return;
  std::shared_ptr<task::PeriodicTask> owned(std::move(t));
  task::Spawn(
      ex, [owned]() -> boost::asio::awaitable<void> { co_await owned->CloseAsync(); },
      "selector timer close");
}

}  // namespace

Selector::Selector(Settings s)
    : settings_(s),
      tag_(s.tag),
      ex_(s.executor),
      strategy_(s.strategy ? s.strategy : &StrategyFor(kivo::router::SelectorConfig::ALL)),
      tester_(s.tester),
      filter_(s.filter),
      balancer_(s.balancer ? s.balancer : std::make_shared<RandomBalancer>()),
      fast_recovery_(s.executor),
      ipv6_(s.executor),
      on_update_(s.on_update) {
  auto [ctx, cancel] = context::WithCancel(context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

Selector::~Selector() { cancel_(); }

i::OutboundPtr Selector::GetHandler(session::Info& info) {
  BalancerPtr b;
  {
    std::shared_lock lock(task_mu_);
    b = balancer_;
  }
  return b->GetHandler(info);
}

Error Selector::Start() {
  if (started_.exchange(true) || closed_.load()) return {};
  const auto& st = *strategy_;
  std::weak_ptr<Selector> weak = weak_from_this();
  std::vector<task::PeriodicTask*> to_start;
  {
    std::unique_lock lock(task_mu_);
    if (st.Speed()) {
      speed_task_ = task::NewPeriodicTask(ex_, settings_.speed_test_interval,
                                          [weak]() -> boost::asio::awaitable<void> {
                                            if (auto s = weak.lock()) co_await s->TestSpeedAll();
                                          });
      to_start.push_back(speed_task_.get());
    }
    if (st.Ping()) {
      ping_task_ = task::NewPeriodicTask(ex_, settings_.ping_test_interval,
                                         [weak]() -> boost::asio::awaitable<void> {
                                           if (auto s = weak.lock()) co_await s->TestPingAll();
                                         });
      to_start.push_back(ping_task_.get());
    }
    const bool measures = st.Usable() || st.Speed() || st.Ping();
    // The ping and speed rounds test every candidate anyway; a re-test of the unusable ones only
    // pays when it comes more often than they do.
    if (measures &&
        (!ping_task_ || settings_.unusable_test_interval < settings_.ping_test_interval) &&
        (!speed_task_ || settings_.unusable_test_interval < settings_.speed_test_interval)) {
      unusable_task_ = task::NewPeriodicTask(ex_, settings_.unusable_test_interval,
                                             [weak]() -> boost::asio::awaitable<void> {
                                               if (auto s = weak.lock())
                                                 co_await s->TestAllUnusable();
                                             });
      to_start.push_back(unusable_task_.get());
    }
    for (auto* t : to_start) t->Start();
  }
  if ((st.Usable() || st.Speed() || st.Ping()) && settings_.dispatcher) {
    settings_.dispatcher->AddHandlerErrorObserver(shared_from_this());
    std::lock_guard lock(hooks_mu_);
    registered_ = true;
  }
  Load();
  return {};
}

Error Selector::Close() {
  if (closed_.exchange(true)) return {};
  cancel_();
  std::unique_ptr<task::PeriodicTask> speed, ping, unusable, recovery;
  {
    std::unique_lock lock(task_mu_);
    speed = std::move(speed_task_);
    ping = std::move(ping_task_);
    unusable = std::move(unusable_task_);
    recovery = std::move(recovery_task_);
  }
  CloseInBackground(ex_, std::move(speed));
  CloseInBackground(ex_, std::move(ping));
  CloseInBackground(ex_, std::move(unusable));
  CloseInBackground(ex_, std::move(recovery));
  bool registered = false;
  {
    std::lock_guard lock(hooks_mu_);
    registered = std::exchange(registered_, false);
  }
  if (registered) {
    settings_.dispatcher->RemoveHandlerErrorObserver(shared_from_this());
  }
  return {};
}

void Selector::Load() {
  auto self = shared_from_this();
  task::Spawn(
      ex_, [self]() -> boost::asio::awaitable<void> { co_await self->LoadAsync(); },
      "selector load");
}

boost::asio::awaitable<void> Selector::LoadAsync() {
  auto filter = GetFilter();
  if (!filter) co_return;
  auto got = co_await filter->GetHandlers(ctx_);
  if (!got) {
    log::Error("get filtered handlers", log::Err(got.error()));
    co_return;
  }
  auto& fresh = *got;
  log::Debug("filtered handlers", log::F("len", fresh.size()));

  std::vector<OutHandlerPtr> test6, test_speed, test_ping;
  std::set<std::string> names;
  {
    std::unique_lock lock(handlers_mu_);
    std::unordered_map<std::string_view, OutHandlerPtr> old;
    for (const auto& h : filtered_handlers_) old.emplace(h->Name(), h);
    for (const auto& h : fresh) {
      auto it = old.find(h->Name());
      if (it != old.end() && it->second != h) {
        const auto& o = *it->second;
        if (h->GetOk() == 0) h->SetOk(o.GetOk());
        if (h->GetSpeed() == 0) h->SetSpeed(o.GetSpeed());
        if (h->GetPing() == 0) h->SetPing(o.GetPing());
        if (h->GetSupport6() == 0) h->SetSupport6(o.GetSupport6());
      }
      if (h->GetSupport6() == 0) test6.push_back(h);
      if (strategy_->Speed() && h->GetSpeed() == 0) test_speed.push_back(h);
      if (strategy_->Ping() && h->GetPing() == 0) test_ping.push_back(h);
      // An untested candidate gets a ping too: it tells whether it works at all.
      if (h->GetOk() == 0) test_ping.push_back(h);
      names.insert(h->Name());
    }
    filtered_handlers_ = fresh;
  }

  std::shared_ptr<SessionInterrupter> si;
  {
    std::lock_guard lock(hooks_mu_);
    si = session_interrupter_;
  }
  if (si) si->InterruptExcept(tag_, names);

  if (!test6.empty()) SpawnTests(std::move(test6), TestHandler6);
  if (!test_speed.empty()) SpawnTests(std::move(test_speed), SpeedTestFn());
  if (!test_ping.empty()) SpawnTests(std::move(test_ping), TestHandlerPing);
  SetHandlers();
}

void Selector::SpawnTests(std::vector<OutHandlerPtr> items, TestFn fn) {
  auto self = shared_from_this();
  task::Spawn(
      ex_,
      [self, items = std::move(items), fn = std::move(fn)]() -> boost::asio::awaitable<void> {
        co_await self->TestItems(items, fn);
        self->SetHandlers();
      },
      "selector tests");
}

boost::asio::awaitable<void> Selector::TestItems(std::vector<OutHandlerPtr> items, TestFn fn) {
  auto self = shared_from_this();
  for (size_t start = 0; start < items.size(); start += kTestBatch) {
    const size_t end = std::min(items.size(), start + kTestBatch);
    auto done = std::make_shared<done::Instance>();
    auto left = std::make_shared<std::atomic<size_t>>(end - start);
    for (size_t k = start; k < end; ++k) {
      task::Spawn(
          ex_,
          [self, fn, item = items[k], done, left]() -> boost::asio::awaitable<void> {
            co_await fn(self->ctx_, self->tester_, item);
            // In recovery the first candidate that proves usable ends it at once.
            if (self->is_recovery_.load() && item->GetOk() > 0) self->SetHandlers();
            if (left->fetch_sub(1) == 1) done->Close();
          },
          "selector test");
    }
    co_await done->Wait();
  }
}

Selector::TestFn Selector::SpeedTestFn() {
  std::weak_ptr<Selector> weak = weak_from_this();
  return [weak](Context ctx, TesterPtr tester, OutHandlerPtr item) -> boost::asio::awaitable<void> {
    uint32_t size = kDefaultSpeedTestSize;
    if (auto s = weak.lock()) size = s->PickSpeedTestSize();
    co_await TestHandlerSpeed(std::move(ctx), std::move(tester), std::move(item), size);
  };
}

uint32_t Selector::PickSpeedTestSize() const {
  if (!settings_.speed_test_use_range) return settings_.speed_test_size;
  const uint32_t lo = settings_.speed_test_size_min;
  const uint32_t hi = settings_.speed_test_size_max;
  if (lo >= hi) return lo;
  return lo + static_cast<uint32_t>(rand::Intn(static_cast<int64_t>(hi - lo) + 1));
}

void Selector::SetHandlers() {
  if (closed_.load()) return;
  // A selection made from older verdicts must not land after a newer one.
  std::lock_guard select(select_mu_);
  std::vector<OutHandlerPtr> candidates;
  {
    std::shared_lock lock(handlers_mu_);
    candidates = filtered_handlers_;
  }
  if (candidates.empty()) log::Warn("no handlers", log::F("tag", tag_));
  log::Debug("filtered handlers", log::F("len", candidates.size()));

  auto selected = strategy_->Select(candidates);
  log::Debug("selected handlers", log::F("len", selected.size()));
  if (selected.empty()) {
    EnterRecoveryIfNot();
    selected = candidates;
  } else if (is_recovery_.load()) {
    ExitRecovery();
  }

  std::vector<std::shared_ptr<Handler>> wrappers;
  wrappers.reserve(selected.size());
  for (const auto& c : selected) {
    if (auto w = std::dynamic_pointer_cast<Handler>(c)) {
      wrappers.push_back(std::move(w));
      continue;
    }
    auto out = c->GetHandler();
    if (!out || !*out) {
      Error err = out ? errors::New("no outbound") : out.error();
      log::Error("get handler", log::Err(err), log::F("handler", c->Name()));
      c->SetOk(-1);
      continue;
    }
    auto w = std::make_shared<Handler>(*out, c);
    {
      std::unique_lock lock(handlers_mu_);
      for (auto& f : filtered_handlers_) {
        if (f->Name() == c->Name()) {
          f = w;
          break;
        }
      }
    }
    wrappers.push_back(std::move(w));
  }

  UpdateBalancerHandlers(wrappers);

  std::vector<std::string> tags;
  tags.reserve(wrappers.size());
  for (const auto& w : wrappers) tags.push_back(w->Tag());
  {
    std::unique_lock lock(handlers_mu_);
    handlers_being_used_ = std::move(wrappers);
  }
  HandlersBeingUsedUpdate fn;
  {
    std::lock_guard lock(hooks_mu_);
    fn = on_update_;
  }
  if (fn) {
    boost::asio::post(ex_, [ex = ex_, fn = std::move(fn), tags = std::move(tags)] {
      task::Spawn(
          ex,
          [fn, tags]() -> boost::asio::awaitable<void> {
            fn(tags);
            co_return;
          },
          "selector update");
    });
  }
}

void Selector::UpdateBalancerHandlers(const std::vector<std::shared_ptr<Handler>>& handlers) {
  BalancerPtr b;
  {
    std::shared_lock lock(task_mu_);
    b = balancer_;
  }
  HandlerList list(handlers.begin(), handlers.end());
  bool before = false;
  bool after = false;
  {
    std::shared_lock lock(balancer_mu_);
    before = b->Support6();
    b->UpdateHandlers(list);
    after = b->Support6();
  }
  if (before != after) ipv6_.Notify();
  if (log::Enabled(log::Level::kDebug)) {
    std::vector<log::Field> fields;
    fields.reserve(handlers.size() + 1);
    for (size_t k = 0; k < handlers.size(); ++k) {
      fields.push_back(log::Field{
          std::to_string(k), log::Value(log::Value::Storage(std::string(handlers[k]->Tag())))});
    }
    fields.push_back(log::Field{"support6", log::Value(log::Value::Storage(after))});
    log::Default().With(std::move(fields)).Debug("handlers being used");
  }
}

bool Selector::Support6() {
  BalancerPtr b;
  {
    std::shared_lock lock(task_mu_);
    b = balancer_;
  }
  return b->Support6();
}

void Selector::EnterRecoveryIfNot() {
  {
    std::unique_lock lock(task_mu_);
    if (is_recovery_.load()) return;
    log::Info("enter recovery", log::F("tag", tag_));
    is_recovery_.store(true);
    if (!recovery_task_) {
      std::weak_ptr<Selector> weak = weak_from_this();
      recovery_task_ = task::NewPeriodicTask(
          ex_, kRecoveryInterval,
          [weak, ex = ex_]() -> boost::asio::awaitable<void> {
            // The first round may begin inside Start, under the task lock that leaving recovery
            // takes: step out to the executor before touching the selector.
            co_await boost::asio::post(ex, boost::asio::use_awaitable);
            auto s = weak.lock();
            if (!s) co_return;
            log::Debug("TestAllUsabe", log::F("tag", s->tag_));
            co_await s->TestItems(s->GetFilteredHandlers(), TestHandlerUsable);
          },
          {task::WithStartImmediately()});
      // Close may have run meanwhile: then the timer is not started at all.
      if (!closed_.load()) recovery_task_->Start();
    }
  }
  fast_recovery_.Notify(true);
}

void Selector::ExitRecovery() {
  std::unique_ptr<task::PeriodicTask> t;
  {
    std::unique_lock lock(task_mu_);
    if (!is_recovery_.load()) return;
    log::Info("exit recovery", log::F("tag", tag_));
    is_recovery_.store(false);
    t = std::move(recovery_task_);
  }
  CloseInBackground(ex_, std::move(t));
  fast_recovery_.Notify(false);
}

void Selector::UpdateFilter(FilterPtr filter) {
  {
    std::lock_guard lock(filter_mu_);
    filter_ = std::move(filter);
  }
  Load();
}

FilterPtr Selector::GetFilter() const {
  std::lock_guard lock(filter_mu_);
  return filter_;
}

void Selector::UpdateBalancer(BalancerPtr balancer) {
  if (!balancer) return;
  {
    std::unique_lock lock(task_mu_);
    balancer_ = std::move(balancer);
  }
  std::vector<std::shared_ptr<Handler>> in_use;
  {
    std::shared_lock lock(handlers_mu_);
    in_use = handlers_being_used_;
  }
  UpdateBalancerHandlers(in_use);
}

std::vector<std::string> Selector::GetHandlersBeingUsed() const {
  std::shared_lock lock(handlers_mu_);
  std::vector<std::string> tags;
  tags.reserve(handlers_being_used_.size());
  for (const auto& h : handlers_being_used_) tags.push_back(h->Tag());
  return tags;
}

std::vector<OutHandlerPtr> Selector::GetFilteredHandlers() const {
  std::shared_lock lock(handlers_mu_);
  return filtered_handlers_;
}

std::shared_ptr<Handler> Selector::FindInUse(const std::string& tag) const {
  std::shared_lock lock(handlers_mu_);
  for (const auto& h : handlers_being_used_) {
    if (h->Tag() == tag) return h;
  }
  return nullptr;
}

void Selector::OnHandlerError(const std::string& tag, const Error& err) {
  auto self = shared_from_this();
  task::Spawn(
      ex_,
      [self, tag, err]() -> boost::asio::awaitable<void> {
        co_await self->HandleHandlerError(tag, err);
      },
      "selector handler error");
}

boost::asio::awaitable<void> Selector::HandleHandlerError(std::string tag, Error err) {
  log::Debug("on handler error", log::F("tag", tag), log::Err(err));
  auto h = FindInUse(tag);
  if (!h) co_return;
  if (settings_.handler_info && settings_.handler_info->IsHandlerActive(tag)) {
    log::Debug("handler is active, skip testing", log::F("tag", tag));
    co_return;
  }
  if (h->GetOk() <= 0) co_return;
  {
    std::lock_guard lock(tested_mu_);
    if (!handler_being_tested_.insert(tag).second) co_return;
  }
  auto self = shared_from_this();
  struct Untest {
    Selector* s;
    const std::string& tag;
    ~Untest() {
      std::lock_guard lock(s->tested_mu_);
      s->handler_being_tested_.erase(tag);
    }
  } untest{this, tag};

  co_await TestHandlerUsable(ctx_, tester_, h);
  if (h->GetOk() > 0) co_return;
  SetHandlers();
  task::Spawn(
      ex_,
      [self, h]() -> boost::asio::awaitable<void> {
        if (co_await context::Sleep(self->ctx_, kRetryUsableDelay)) co_return;
        co_await TestHandlerUsable(self->ctx_, self->tester_, h);
        const bool usable = h->GetOk() > 0;
        log::Debug("retry usable test done", log::F("usable", usable), log::F("tag", h->Tag()));
        if (usable) self->SetHandlers();
      },
      "selector retry usable");
}

void Selector::OnHandlerSpeedChanged(const std::string& tag, int64_t speed) {
  log::Debug("on handler speed changed", log::F("tag", tag), log::F("speed", speed));
  OutHandlerPtr found;
  {
    std::shared_lock lock(handlers_mu_);
    for (const auto& h : filtered_handlers_) {
      if (h->Name() == tag) {
        found = h;
        break;
      }
    }
  }
  if (!found) return;
  found->SetOk(speed);
  found->SetSpeed(speed);
  if (strategy_ == &StrategyFor(kivo::router::SelectorConfig::MOST_THROUGHPUT) ||
      strategy_ == &StrategyFor(kivo::router::SelectorConfig::TOP_THROUGHPUT)) {
    SetHandlers();
  }
}

void Selector::ResetTestAllUnusableInterval(clock::Duration d) {
  std::shared_lock lock(task_mu_);
  if (unusable_task_) unusable_task_->ResetInterval(d);
}

boost::asio::awaitable<void> Selector::TestSpeedAll() {
  co_await TestItems(GetFilteredHandlers(), SpeedTestFn());
  SetHandlers();
}

boost::asio::awaitable<void> Selector::TestPingAll() {
  co_await TestItems(GetFilteredHandlers(), TestHandlerPing);
  SetHandlers();
}

boost::asio::awaitable<void> Selector::TestAllUnusable() {
  std::vector<OutHandlerPtr> items;
  for (auto& h : GetFilteredHandlers()) {
    if (h->GetOk() < 1) items.push_back(std::move(h));
  }
  co_await TestItems(std::move(items), TestHandlerUsable);
  SetHandlers();
}

void Selector::SetSessionInterrupter(std::shared_ptr<SessionInterrupter> si) {
  std::lock_guard lock(hooks_mu_);
  session_interrupter_ = std::move(si);
}

void Selector::SetOnUpdate(HandlersBeingUsedUpdate fn) {
  std::lock_guard lock(hooks_mu_);
  on_update_ = std::move(fn);
}

bool Selector::HasSpeedTimer() const {
  std::shared_lock lock(task_mu_);
  return speed_task_ != nullptr;
}
bool Selector::HasPingTimer() const {
  std::shared_lock lock(task_mu_);
  return ping_task_ != nullptr;
}
bool Selector::HasUnusableTimer() const {
  std::shared_lock lock(task_mu_);
  return unusable_task_ != nullptr;
}

SelectorImplPtr NewSelector(const kivo::router::SelectorConfig& config,
                            boost::asio::any_io_executor executor,
                            std::shared_ptr<HandlerErrorChangeSubject> dispatcher, TesterPtr tester,
                            FilterPtr filter, HandlersBeingUsedUpdate on_update,
                            std::shared_ptr<HandlerInfo> handler_info,
                            const SelectStrategy* strategy) {
  log::Debug("NewSelector", log::F("tag", config.tag()));
  Selector::Settings s;
  s.tag = config.tag();
  s.executor = std::move(executor);
  s.filter = std::move(filter);
  s.strategy = strategy ? strategy : &StrategyFor(config.strategy());
  s.balancer = NewBalancer(config.balance_strategy());
  s.tester = std::move(tester);
  s.on_update = std::move(on_update);
  s.dispatcher = std::move(dispatcher);
  s.handler_info = std::move(handler_info);
  s.speed_test_size = config.speed_test_size();
  if (config.has_speed_test_size_range()) {
    const auto& r = config.speed_test_size_range();
    if (r.min() != 0 && r.max() >= r.min()) {
      s.speed_test_use_range = true;
      s.speed_test_size_min = r.min();
      s.speed_test_size_max = r.max();
    }
  }
  if (!s.speed_test_use_range && s.speed_test_size == 0) s.speed_test_size = kDefaultSpeedTestSize;
  auto minutes = [](uint32_t m, clock::Duration fallback) -> clock::Duration {
    return m == 0 ? fallback : clock::Duration(std::chrono::minutes(m));
  };
  s.speed_test_interval = minutes(config.speed_test_interval(), kDefaultSpeedInterval);
  s.ping_test_interval = minutes(config.ping_test_interval(), kDefaultPingInterval);
  s.unusable_test_interval = minutes(config.unusable_test_interval(), kDefaultUnusableInterval);
  return std::make_shared<Selector>(std::move(s));
}

}  // namespace quarl::selector
