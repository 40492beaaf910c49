#include "app/dispatcher/dispatcher.h"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "app/dispatcher/fallback.h"
#include "app/dispatcher/variants/variants.h"
#include "common/buf/io.h"
#include "common/clock/clock.h"
#include "common/log/log_context.h"
#include "common/task/task.h"
#include "common/udp/packet.h"
#include "i/user.h"

namespace quarl::dispatcher {

namespace asio = boost::asio;

const Error& ErrNoHandler() {
  static const Error e = errors::New("no handler for the session");
  return e;
}

const Error& ErrNoReaderWriter() {
  static const Error e = errors::New("no reader-writer to continue with");
  return e;
}

const Error& ErrNoMuxServer() {
  static const Error e = errors::New("no Mux.Cool server");
  return e;
}

const Error& ErrNoUotServer() {
  static const Error e = errors::New("no UDP-over-TCP server");
  return e;
}

bool ReportableHandlerError(const std::string& tag, const Error& err) {
  if (!err) return false;
  if (tag == "dns" || tag == "direct") return false;
  // Sessions the core ends itself (a cancelled context, a selector that dropped the handler, the
  // fallback timer) say nothing about the handler; nor do refusals by the protocol's own rules and
  // normal closures, which the protocols class as such.
  for (const Error* quiet :
       {&context::Canceled(), &i::ErrHandlerFilteredOut(), &errors::Eof(), &ErrFallbackTimeout()}) {
    if (errors::Is(err, *quiet)) return false;
  }
  switch (errors::ClassOf(err)) {
    case errors::Class::kRefusedByProtocol:
    case errors::Class::kNormalClosure:
      return false;
    case errors::Class::kNone:
      break;
  }
  return true;
}

namespace {

// A record for a new session from what the inbound stored in the context.
std::shared_ptr<session::Info> NewInfo(const Context& ctx, const net::Destination& dst) {
  auto info = std::make_shared<session::Info>();
  info->id = session::IDFromContext(ctx);
  info->source = session::SourceFromContext(ctx);
  info->gateway = session::GatewayFromContext(ctx);
  info->start_time = clock::UnixSeconds();
  info->target = dst;
  info->inbound_tag = session::InboundTagFromContext(ctx);
  info->user = i::UserFromContext(ctx);
  info->protocol = session::ProtocolFromContext(ctx);
  return info;
}

// The stream of the kind `Stream` in `rw`, or null.
template <class Stream>
Stream StreamOf(const i::SessionStream& rw) {
  const Stream* s = std::get_if<Stream>(&rw);
  return s ? *s : Stream();
}

template <class Stream>
Stream WrapStats(Stream rw, const std::shared_ptr<session::Info>& info) {
  i::SessionStream wrapped =
      variants::WrapStats(i::SessionStream(std::move(rw)), session::Info::SessionUp(info),
                          session::Info::SessionDown(info));
  return StreamOf<Stream>(wrapped);
}

// Counts the session while it runs and cleans its record up (the idle watch) as the very last
// step, on every way out, also when an exception leaves the session.
class SessionExit {
 public:
  SessionExit(std::atomic<int32_t>& count, std::shared_ptr<session::Info> info)
      : count_(count), info_(std::move(info)) {
    count_.fetch_add(1, std::memory_order_relaxed);
  }
  ~SessionExit() {
    count_.fetch_sub(1, std::memory_order_relaxed);
    info_->CleanUp();
  }
  SessionExit(const SessionExit&) = delete;
  SessionExit& operator=(const SessionExit&) = delete;

 private:
  std::atomic<int32_t>& count_;
  std::shared_ptr<session::Info> info_;
};

}  // namespace

void Dispatcher::AddBeforeHandlerSelectionHook(std::shared_ptr<BeforeHandlerSelectionHook> h) {
  before_handler_selection_hooks.push_back(std::move(h));
}
void Dispatcher::AddAfterHandlerSelectionHook(std::shared_ptr<AfterHandlerSelectedHook> h) {
  on_handler_selected_hooks.push_back(std::move(h));
}
void Dispatcher::AddSessionStartHook(std::shared_ptr<SessionStartHook> h) {
  session_start_hooks.push_back(std::move(h));
}
void Dispatcher::AddSessionEndHook(std::shared_ptr<SessionEndHook> h) {
  session_end_hooks.push_back(std::move(h));
}
void Dispatcher::AddOnFallback(std::shared_ptr<OnFallbackHook> h) {
  on_fallbacks.push_back(std::move(h));
}

void Dispatcher::AddHandlerErrorObserver(std::shared_ptr<i::HandlerErrorObserver> observer) {
  std::lock_guard lock(observer_lock_);
  handler_error_observers_.push_back(std::move(observer));
}

void Dispatcher::RemoveHandlerErrorObserver(
    const std::shared_ptr<i::HandlerErrorObserver>& observer) {
  std::shared_ptr<i::HandlerErrorObserver> removed;  // let go of outside the lock
  std::lock_guard lock(observer_lock_);
  auto it = std::find(handler_error_observers_.begin(), handler_error_observers_.end(), observer);
  if (it == handler_error_observers_.end()) return;
  removed = std::move(*it);
  handler_error_observers_.erase(it);
}

std::shared_ptr<Dispatcher> Dispatcher::Self() {
  if (auto self = weak_from_this().lock()) return self;
  return std::shared_ptr<Dispatcher>(std::shared_ptr<Dispatcher>(), this);
}

net::Destination Dispatcher::DestinationFor(const Context& ctx, const session::Info& info,
                                            const i::OutboundPtr& handler) const {
  if (!rewrite_ipv6_to_domain || !info.target.address.IsIPv6() || info.sniffed_domain.empty()) {
    return info.target;
  }
  const auto* with6 = dynamic_cast<const i::HandlerWith6Info*>(handler.get());
  if (!with6 || with6->Support6()) return info.target;
  log::FromContext(ctx).Debug("ipv6 not supported, replace it with the domain",
                              log::F("handler", handler->Tag()), log::F("dst", info.target));
  return net::Destination{net::Address::Domain(info.sniffed_domain), info.target.port,
                          info.target.network};
}

void Dispatcher::OnHandlerError(const asio::any_io_executor& ex, const Context& ctx,
                                const session::Info& info, const std::string& tag,
                                const Error& err) {
  if (tag == "dns" || tag == "direct") return;
  if (info.session_down_counter.load(std::memory_order_relaxed) != 0) return;
  if (!ReportableHandlerError(tag, err)) return;
  std::lock_guard lock(observer_lock_);
  if (handler_error_observers_.empty()) return;
  log::FromContext(ctx).Debug("handler error", log::F("tag", tag), log::Err(err));
  for (const auto& o : handler_error_observers_) {
    // A failing observer cannot touch the session: it runs in its own task, after the fact.
    task::Spawn(
        ex,
        [o, tag, err]() -> asio::awaitable<void> {
          o->OnHandlerError(tag, err);
          co_return;
        },
        "handler error observer");
  }
}

Context Dispatcher::Track(const Context& ctx, const session::Info& info,
                          const i::OutboundPtr& handler, Tracking& tracking) {
  if (!session_tracker || info.used_selector.empty() || !handler || handler->Tag().empty()) {
    return ctx;
  }
  auto [tracked, cancel] = context::WithCancel(ctx);
  session_tracker->Track(info.used_selector, handler->Tag(), info.id,
                         [cancel = cancel](Error cause) { cancel(std::move(cause)); });
  tracking.selector = info.used_selector;
  tracking.tag = handler->Tag();
  tracking.id = info.id;
  return tracked;
}

void Dispatcher::Untrack(Tracking& tracking) {
  if (session_tracker && !tracking.selector.empty() && !tracking.tag.empty()) {
    session_tracker->Untrack(tracking.selector, tracking.tag, tracking.id);
  }
  tracking.tag.clear();
}

namespace detail {

template <class Stream>
struct Routed {
  Stream rw;
  i::OutboundPtr handler;
  std::vector<i::FallbackPtr> fallbacks;
  Error err;
};

// Where routing a session stands: the hooks run so far and whether the router has picked.
template <class Stream>
struct RouteState {
  explicit RouteState(Stream rw) : cur(std::move(rw)) {}
  i::SessionStream cur;
  size_t before = 0;
  bool picked = false;
  i::OutboundPtr handler;
  std::vector<i::FallbackPtr> fallbacks;
  size_t after = 0;
};

}  // namespace detail

namespace {

using detail::Routed;
using detail::RouteState;

// Takes up what a hook returned: its context and stream, then its error, or an error of our own
// when it broke the contract and left no stream of the session's kind.
template <class Stream>
Error Continue(HookResult r, Context& ctx, i::SessionStream& cur) {
  ctx = std::move(r.ctx);
  cur = std::move(r.rw);
  if (r.err) return std::move(r.err);
  if (!StreamOf<Stream>(cur)) return ErrNoReaderWriter();
  return {};
}

// Takes up the router's pick.
template <class Stream>
Error Picked(i::Router::Pick pick, RouteState<Stream>& s) {
  s.picked = true;
  if (pick.err) return std::move(pick.err);
  s.cur = std::move(pick.rw);
  if (!StreamOf<Stream>(s.cur)) return ErrNoReaderWriter();
  if (!pick.handler) return ErrNoHandler();
  s.handler = std::move(pick.handler);
  s.fallbacks = std::move(pick.fallbacks);
  return {};
}

// The steps both kinds of session share: the before-routing hooks, the router and the
// after-routing hooks, each continuing with the context and the stream the one before returned.
// Runs the steps that can finish at once, from where `s` stands; true when routing is over (with
// its outcome in `out`), false when the next step has to be awaited.
template <class Stream>
bool RouteAtOnce(const Dispatcher& d, Context& ctx, session::Info& info, RouteState<Stream>& s,
                 const asio::any_io_executor& ex, Routed<Stream>& out) {
  const auto& before = d.before_handler_selection_hooks;
  for (; s.before < before.size(); ++s.before) {
    std::optional<HookResult> r =
        before[s.before]->BeforeHandlerSelectionAtOnce(ctx, info, s.cur, ex);
    if (!r) return false;
    if (Error err = Continue<Stream>(std::move(*r), ctx, s.cur)) {
      out.err = std::move(err);
      return true;
    }
  }
  if (!s.picked) {
    if (!d.router) {
      out.err = ErrNoHandler();
      return true;
    }
    std::optional<i::Router::Pick> pick = d.router->PickHandlerAtOnce(ctx, info, s.cur);
    if (!pick) return false;
    if (Error err = Picked(std::move(*pick), s)) {
      out.err = std::move(err);
      return true;
    }
  }
  const auto& after = d.on_handler_selected_hooks;
  for (; s.after < after.size(); ++s.after) {
    std::optional<HookResult> r =
        after[s.after]->AfterHandlerSelectionAtOnce(ctx, info, s.cur, s.handler, ex);
    if (!r) return false;
    if (Error err = Continue<Stream>(std::move(*r), ctx, s.cur)) {
      out.err = std::move(err);
      return true;
    }
  }
  out.rw = StreamOf<Stream>(s.cur);
  out.handler = std::move(s.handler);
  out.fallbacks = std::move(s.fallbacks);
  return true;
}

// Routing from where `s` stands to its end, awaiting each step that cannot finish at once.
template <class Stream>
asio::awaitable<Routed<Stream>> Route(const Dispatcher& d, Context& ctx, session::Info& info,
                                      RouteState<Stream> s, asio::any_io_executor ex) {
  Routed<Stream> out;
  while (!RouteAtOnce(d, ctx, info, s, ex, out)) {
    Error err;
    if (s.before < d.before_handler_selection_hooks.size()) {
      const auto& hook = d.before_handler_selection_hooks[s.before];
      HookResult r = co_await hook->BeforeHandlerSelection(ctx, info, std::move(s.cur));
      ++s.before;
      err = Continue<Stream>(std::move(r), ctx, s.cur);
    } else if (!s.picked) {
      i::Router::Pick pick = co_await d.router->PickHandlerWithData(ctx, info, std::move(s.cur));
      err = Picked(std::move(pick), s);
    } else {
      const auto& hook = d.on_handler_selected_hooks[s.after];
      HookResult r = co_await hook->AfterHandlerSelection(ctx, info, std::move(s.cur), s.handler);
      ++s.after;
      err = Continue<Stream>(std::move(r), ctx, s.cur);
    }
    if (err) {
      out.err = std::move(err);
      co_return out;
    }
  }
  co_return out;
}

}  // namespace

Dispatcher::Dispatched Dispatcher::Dispatch(Context& ctx,
                                            const std::shared_ptr<session::Info>& info,
                                            detail::Routed<i::StreamPtr> routed,
                                            Tracking& tracking) {
  Dispatched out;
  if (routed.err) {
    out.err = std::move(routed.err);
    return out;
  }
  if (session_stats) routed.rw = WrapStats(std::move(routed.rw), info);
  Context routed_ctx = ctx;
  ctx = Track(routed_ctx, *info, routed.handler, tracking);
  if (!routed.fallbacks.empty()) {
    out.session =
        HandleWithFallbacks(ctx, std::move(routed_ctx), info, std::move(routed.rw),
                            std::move(routed.handler), std::move(routed.fallbacks), tracking);
    return out;
  }
  net::Destination dst = DestinationFor(ctx, *info, routed.handler);
  out.session = routed.handler->HandleFlow(ctx, std::move(dst), std::move(routed.rw));
  out.report = std::move(routed.handler);
  return out;
}

asio::awaitable<Dispatcher::Dispatched> Dispatcher::RouteFlow(
    Context& ctx, const std::shared_ptr<session::Info>& info, detail::RouteState<i::StreamPtr> s,
    Tracking& tracking, asio::any_io_executor ex) {
  Routed<i::StreamPtr> routed = co_await Route(*this, ctx, *info, std::move(s), std::move(ex));
  co_return Dispatch(ctx, info, std::move(routed), tracking);
}

asio::awaitable<Error> Dispatcher::RunFlow(Context ctx, std::shared_ptr<session::Info> info,
                                           i::StreamPtr rw) {
  for (const auto& hook : session_start_hooks) hook->SessionStart(ctx, *info);
  SessionExit exit(flows, info);
  Tracking tracking;
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  Dispatched d;
  {
    // Routing that waits for nothing (no sniff, no look-up) runs here without a frame of its own;
    // otherwise it goes on in RouteFlow's, which ends before the handler starts.
    RouteState<i::StreamPtr> s(std::move(rw));
    Routed<i::StreamPtr> routed;
    if (RouteAtOnce(*this, ctx, *info, s, ex, routed)) {
      d = Dispatch(ctx, info, std::move(routed), tracking);
    } else {
      d = co_await RouteFlow(ctx, info, std::move(s), tracking, ex);
    }
  }
  Error err = std::move(d.err);
  if (!err) err = co_await std::move(d.session);
  if (err && d.report) {
    OnHandlerError(ex, ctx, *info, d.report->Tag(), err);
  }
  Untrack(tracking);
  for (const auto& hook : session_end_hooks) hook->FlowSessionEnd(ctx, *info, err);
  co_return err;
}

asio::awaitable<Error> Dispatcher::RunPacketConn(Context& ctx,
                                                 const std::shared_ptr<session::Info>& info,
                                                 i::PacketStreamPtr rw, Tracking& tracking) {
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  Routed<i::PacketStreamPtr> routed =
      co_await Route(*this, ctx, *info, RouteState<i::PacketStreamPtr>(std::move(rw)), ex);
  if (routed.err) co_return routed.err;
  if (session_stats) routed.rw = WrapStats(std::move(routed.rw), info);
  ctx = Track(ctx, *info, routed.handler, tracking);
  // Packet sessions never fall back: the rule's fallbacks are ignored.
  net::Destination dst = DestinationFor(ctx, *info, routed.handler);
  Error err = co_await routed.handler->HandlePacketConn(ctx, std::move(dst), std::move(routed.rw));
  if (err) OnHandlerError(ex, ctx, *info, routed.handler->Tag(), err);
  co_return err;
}

namespace {

asio::awaitable<Error> Failed(Error err) { co_return err; }

}  // namespace

// Not a coroutine: it picks the coroutine that runs the session, so that no frame of its own stays
// for the session's life.
asio::awaitable<Error> Dispatcher::HandleFlow(Context ctx, net::Destination dst, i::StreamPtr rw) {
  if (dst.address.IsDomain()) {
    // Carrier streams: their inner sessions come back through HandleFlow or HandlePacketConn.
    if (dst.address.Domain() == i::kMuxCoolDomain) {
      if (!mux_server) return Failed(ErrNoMuxServer());
      return mux_server->Serve(std::move(ctx), std::move(rw), Self());
    }
    if (dst.address.Domain() == i::kUdpOverTcpDomain) {
      if (!uot_server) return Failed(ErrNoUotServer());
      return uot_server->Serve(std::move(ctx), std::move(rw), Self());
    }
  }
  std::shared_ptr<session::Info> info = NewInfo(ctx, dst);
  ctx = session::ContextWithInfo(ctx, info);
  return RunFlow(std::move(ctx), std::move(info), std::move(rw));
}

asio::awaitable<Error> Dispatcher::HandlePacketConn(Context ctx, net::Destination dst,
                                                    i::PacketStreamPtr rw) {
  std::shared_ptr<session::Info> info = NewInfo(ctx, dst);
  ctx = session::ContextWithInfo(ctx, info);
  for (const auto& hook : session_start_hooks) hook->SessionStart(ctx, *info);
  SessionExit exit(packet_conns, info);
  Tracking tracking;
  Error err = co_await RunPacketConn(ctx, info, std::move(rw), tracking);
  Untrack(tracking);
  for (const auto& hook : session_end_hooks) hook->PacketConnSessionEnd(ctx, *info, err);
  co_return err;
}

}  // namespace quarl::dispatcher
