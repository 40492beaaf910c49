#include "app/userlogger/userlogger.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <utility>
#include <variant>

#include "common/appid/appid.h"
#include "common/clock/clock.h"
#include "common/clock/timer.h"
#include "common/context/wait.h"
#include "common/log/log.h"
#include "common/task/task.h"
#include "kivo/common/net/net.pb.h"

namespace quarl::userlogger {

namespace asio = boost::asio;

const Error& ErrDisabled() {
  static const Error err = errors::New("user logger disabled");
  return err;
}

namespace {

std::string NetworkName(net::Network n) {
  return kivo::common::net::Network_Name(static_cast<kivo::common::net::Network>(n));
}

std::string JoinComma(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ',';
    out += parts[i];
  }
  return out;
}

Result<std::string> SystemLookup(const net::Destination& source, const net::Destination& target) {
  return appid::GetAppId(context::Background(), source, target);
}

std::string LookupResult(const Result<std::string>& r) {
  if (r) return *r;
  log::Debug("failed to get appId", log::Err(r.error()));
  return {};
}

}  // namespace

UserLogger::UserLogger(bool enabled, bool log_app_id, size_t capacity)
    : log_app_id_(log_app_id), buf_(capacity), lookup_(SystemLookup) {
  SetEnabled(enabled);
}

UserLogger::~UserLogger() = default;

std::shared_ptr<UserLogger> NewUserLogger(bool enabled, bool log_app_id, size_t capacity) {
  return std::make_shared<UserLogger>(enabled, log_app_id, capacity);
}

void UserLogger::SetEnabled(bool on) {
  enabled_.store(on, std::memory_order_relaxed);
  if (!on) buf_.Clear();
}

void UserLogger::SetDns(std::shared_ptr<const IpToDomain> dns) {
  std::lock_guard lock(mu_);
  dns_ = std::move(dns);
}

void UserLogger::SetSessionErrors(SessionErrors errs) {
  std::lock_guard lock(mu_);
  errors_ = std::move(errs);
}

void UserLogger::SetAppIdLookup(AppIdLookup lookup) {
  std::lock_guard lock(mu_);
  lookup_ = lookup ? std::move(lookup) : AppIdLookup(SystemLookup);
}

std::shared_ptr<const IpToDomain> UserLogger::Dns() const {
  std::lock_guard lock(mu_);
  return dns_;
}

SessionErrors UserLogger::Errors() const {
  std::lock_guard lock(mu_);
  return errors_;
}

AppIdLookup UserLogger::GetLookup() const {
  std::lock_guard lock(mu_);
  return lookup_;
}

bool UserLogger::Recording() const {
  return enabled_.load(std::memory_order_relaxed) && !done_.Done();
}

void UserLogger::Add(MessagePtr m) {
  // Checked again: a look-up may have taken long enough for the logger to be switched off.
  if (!Recording()) return;
  buf_.Add(std::move(m));
  std::lock_guard lock(ch_.Mutex());
  ch_.WakeOne();
}

UserLogger::Lookup UserLogger::LookupFor(const session::Info& info) {
  Lookup l{info.source, info.target};
  if (info.fake_ip) l.target.address = info.fake_ip;
  return l;
}

bool UserLogger::RouteFiltered(const session::Info& info, std::string_view tag) {
  // Name look-ups of the core's own resolver would flood the log.
  return tag == "dns" || info.inbound_tag.find("dns") != std::string::npos;
}

bool UserLogger::RejectNeedsSource(const session::Info& info) {
  return static_cast<bool>(info.source.address) && info.source.network != net::Network::Unknown;
}

std::unique_ptr<Message> UserLogger::MakeRoute(const session::Info& info,
                                               const std::string& tag) const {
  auto m = std::make_unique<Message>();
  auto* r = m->mutable_route_message();
  r->set_dst(info.target.address.String());
  r->set_tag(tag);
  r->set_timestamp(clock::UnixSeconds());
  r->set_app_id(info.app_id);
  r->set_sniff_domain(info.sniffed_domain);
  r->set_sid(info.id);
  if (info.sniffed_domain.empty() && info.target.address.IsIP()) {
    if (auto dns = Dns()) r->set_ip_to_domain(JoinComma(dns->GetDomain(info.target.address)));
  }
  r->set_selector_tag(info.used_selector);
  r->set_matched_rule(info.matched_rule);
  r->set_inbound_tag(info.inbound_tag);
  r->set_network(NetworkName(info.target.network));
  r->set_sniff_protofol(info.protocol);
  r->set_source(info.source.NetAddr());
  return m;
}

std::unique_ptr<Message> UserLogger::MakeReject(const session::Info& info,
                                                const std::string& reason) const {
  auto m = std::make_unique<Message>();
  auto* r = m->mutable_reject_message();
  r->set_dst(info.target.address.String());
  r->set_timestamp(clock::UnixSeconds());
  r->set_domain(info.sniffed_domain);
  r->set_reason(reason);
  r->set_app_id(info.app_id);
  return m;
}

asio::awaitable<void> UserLogger::LookUpAppId(session::Info& info) {
  auto run = [lookup = GetLookup(), l = LookupFor(info)] { return lookup(l.source, l.target); };
  Result<std::string> r = co_await task::RunBlocking(run);
  // Empty on failure, so that the next route or reject of the session tries again.
  info.app_id = LookupResult(r);
}

void UserLogger::AddAfterLookup(std::unique_ptr<Message> m, std::string* app_id, Lookup lookup) {
  auto self = shared_from_this();
  auto run = [self, m = std::shared_ptr<Message>(std::move(m)), app_id, l = std::move(lookup),
              fn = GetLookup()] {
    *app_id = LookupResult(fn(l.source, l.target));
    self->Add(m);
  };
  asio::post(task::BlockingOf(blocking_), std::move(run));
}

asio::awaitable<void> UserLogger::LogRoute(session::Info& info, std::string tag) {
  if (!Recording() || RouteFiltered(info, tag)) co_return;
  if (info.app_id.empty() && log_app_id_.load(std::memory_order_relaxed)) {
    co_await LookUpAppId(info);
  }
  Add(MakeRoute(info, tag));
}

asio::awaitable<void> UserLogger::LogReject(session::Info& info, std::string reason) {
  if (!Recording()) co_return;
  if (info.app_id.empty() && log_app_id_.load(std::memory_order_relaxed) &&
      RejectNeedsSource(info)) {
    co_await LookUpAppId(info);
  }
  Add(MakeReject(info, reason));
}

void UserLogger::LogError(const Error& err) {
  if (!Recording()) return;
  auto m = std::make_shared<Message>();
  auto* e = m->mutable_error_message();
  e->set_message(err.Message());
  e->set_timestamp(clock::UnixSeconds());
  Add(std::move(m));
}

void UserLogger::OnFallback(session::Info& info, const std::string&,
                            const std::string& fallback_tag) {
  if (!Recording()) return;
  auto m = std::make_shared<Message>();
  auto* f = m->mutable_fallback();
  f->set_sid(info.id);
  f->set_tag(fallback_tag);
  Add(std::move(m));
}

asio::awaitable<dispatcher::HookResult> UserLogger::AfterHandlerSelection(
    Context ctx, session::Info& info, i::SessionStream rw, const i::OutboundPtr& handler) {
  std::string tag = handler ? handler->Tag() : std::string();
  co_await LogRoute(info, std::move(tag));
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  StartUsage(ctx, info, ex);
  co_return dispatcher::HookResult{std::move(ctx), std::move(rw), Error()};
}

std::optional<dispatcher::HookResult> UserLogger::AfterHandlerSelectionAtOnce(
    const Context& ctx, session::Info& info, i::SessionStream& rw, const i::OutboundPtr& handler,
    const asio::any_io_executor& ex) {
  static const std::string kNoTag;
  const std::string& tag = handler ? handler->Tag() : kNoTag;
  if (Recording() && !RouteFiltered(info, tag)) {
    if (info.app_id.empty() && log_app_id_.load(std::memory_order_relaxed)) return std::nullopt;
    Add(MakeRoute(info, tag));
  }
  StartUsage(ctx, info, ex);
  return dispatcher::HookResult{ctx, std::move(rw), Error()};
}

void UserLogger::StartUsage(const Context& ctx, session::Info& info,
                            const asio::any_io_executor& ex) {
  if (!log_realtime_usage_.load(std::memory_order_relaxed)) return;
  // The usage task outlives the hook: it shares the record that the dispatcher keeps in the
  // context rather than borrowing `info`.
  std::shared_ptr<session::Info> shared = session::InfoFromContext(ctx);
  if (shared && shared.get() == &info) {
    task::Spawn(ex, UsageLoop(shared_from_this(), ctx, std::move(shared)), "user log usage");
  } else {
    log::Debug("no session record in context for usage records", log::F("sid", info.id));
  }
}

asio::awaitable<void> UserLogger::UsageLoop(std::shared_ptr<UserLogger> self, Context ctx,
                                            std::shared_ptr<session::Info> info) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  clock::Timer ticker(ex);
  clock::TimePoint next = clock::Now();
  for (;;) {
    if (!self->Recording() || !self->log_realtime_usage_.load(std::memory_order_relaxed)) {
      co_return;
    }
    next += std::chrono::seconds(1);
    ticker.expires_at(next);
    auto r = co_await (ticker.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                       ctx.AsyncWait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() != 0) co_return;
    auto [ec] = std::get<0>(r);
    if (ec) co_return;
    auto m = std::make_shared<Message>();
    auto* u = m->mutable_session_usage();
    u->set_sid(info->id);
    u->set_up(info->session_up_counter.load(std::memory_order_relaxed));
    u->set_down(info->session_down_counter.load(std::memory_order_relaxed));
    u->set_ts(clock::UnixSeconds());
    self->Add(std::move(m));
  }
}

void UserLogger::LogSessionError(session::Info& info, const Error& err) {
  if (!Recording()) return;
  SessionErrors known = Errors();
  for (const Error& e : known.quic_rejected) {
    if (e && errors::Is(err, e)) return;
  }
  bool want_app = info.app_id.empty() && log_app_id_.load(std::memory_order_relaxed);
  // The session ends here, so a look-up runs off this task and leaves the record alone.
  if (known.block && err == known.block) {
    auto m = MakeReject(info, err.Message());
    if (want_app && RejectNeedsSource(info)) {
      std::string* app = m->mutable_reject_message()->mutable_app_id();
      AddAfterLookup(std::move(m), app, LookupFor(info));
    } else {
      Add(std::move(m));
    }
    return;
  }
  if (known.no_handler && err == known.no_handler) {
    if (RouteFiltered(info, "")) return;
    auto m = MakeRoute(info, "");
    if (want_app) {
      std::string* app = m->mutable_route_message()->mutable_app_id();
      AddAfterLookup(std::move(m), app, LookupFor(info));
    } else {
      Add(std::move(m));
    }
    return;
  }
  uint64_t up = info.session_up_counter.load(std::memory_order_relaxed);
  uint64_t down = info.session_down_counter.load(std::memory_order_relaxed);
  // Data went both ways: whatever ended it, the session worked.
  if (up != 0 && down != 0) return;
  if (info.target.network == net::Network::UDP && known.idle && errors::Is(err, known.idle)) {
    return;
  }
  if (errors::Is(err, errors::Eof())) return;

  auto m = std::make_shared<Message>();
  auto* s = m->mutable_session_error();
  s->set_message(err.Message());
  s->set_sid(info.id);
  s->set_up(static_cast<uint32_t>(up));
  s->set_down(static_cast<uint32_t>(down));
  if (info.target.address.IsIP() && !info.sniffed_domain.empty()) {
    if (auto dns = Dns()) {
      std::vector<std::string> texts;
      for (const auto& a : dns->GetResolvers(info.sniffed_domain, info.target.address)) {
        texts.push_back(a.String());
      }
      s->set_dns(JoinComma(texts));
    }
  }
  Add(std::move(m));
}

void UserLogger::SessionEnd(session::Info& info, const Error& err) {
  if (err) LogSessionError(info, err);
  if (!Recording() || !log_session_end_.load(std::memory_order_relaxed)) return;
  auto m = std::make_shared<Message>();
  auto* e = m->mutable_session_end();
  e->set_sid(info.id);
  e->set_up(info.session_up_counter.load(std::memory_order_relaxed));
  e->set_down(info.session_down_counter.load(std::memory_order_relaxed));
  e->set_start(info.start_time);
  e->set_end(clock::UnixSeconds());
  Add(std::move(m));
}

void UserLogger::FlowSessionEnd(const Context&, session::Info& info, const Error& err) {
  SessionEnd(info, err);
}

void UserLogger::PacketConnSessionEnd(const Context&, session::Info& info, const Error& err) {
  SessionEnd(info, err);
}

asio::awaitable<Result<size_t>> UserLogger::ReadLog(Context ctx, std::span<MessagePtr> dst) {
  using namespace asio::experimental::awaitable_operators;
  if (!enabled_.load(std::memory_order_relaxed)) co_return Err(ErrDisabled());
  auto never_ready = [] { return false; };
  auto r = co_await (ch_.AsyncWait(never_ready, asio::as_tuple(asio::use_awaitable)) ||
                     done_.AsyncWait(asio::as_tuple(asio::use_awaitable)) ||
                     ctx.AsyncWait(asio::as_tuple(asio::use_awaitable)));
  switch (r.index()) {
    case 0: {
      auto [ec] = std::get<0>(r);
      if (ec) co_return Err(task::ErrCanceled());
      co_return buf_.Read(dst);
    }
    case 1: {
      auto [ec] = std::get<1>(r);
      if (ec) co_return Err(task::ErrCanceled());
      co_return size_t{0};
    }
    default: {
      auto [ec] = std::get<2>(r);
      if (ec) co_return Err(task::ErrCanceled());
      co_return Err(ctx.Err());
    }
  }
}

Error UserLogger::Close() {
  if (done_.Done()) return {};
  done_.Close();
  buf_.Clear();
  return {};
}

}  // namespace quarl::userlogger
