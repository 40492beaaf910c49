#pragma once

// Dispatcher: the i::Handler every inbound hands its sessions to. For each session it builds the
// session record, runs the hooks, asks the router for an outbound, counts the session's bytes,
// hands the session to the outbound (through the rule fallback when the matched rule has
// fallbacks) and tells the selectors of handler failures.
//
// The object has no constructor of its own: the client builder makes it, sets its fields and
// registers the hooks before the first session; the hook lists, the router, the servers and the
// flags are not changed afterwards and are read without a lock. Only the observer list changes
// while sessions run (selectors come and go), under its own lock.
//
// Ownership: a session runs in the task of the inbound that called HandleFlow or HandlePacketConn;
// the dispatcher starts no task for it except one per observer notification, which holds the
// observer, the tag and the error by value. Sessions through the two carrier servers get a shared
// reference to the dispatcher when it is held by a shared_ptr (the builder makes it so), otherwise
// a plain one: the dispatcher then has to outlive every session, as it does in the client.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/dispatcher/hooks.h"
#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/errors/errors.h"
#include "common/net/address.h"
#include "common/session/session.h"
#include "i/carrier.h"
#include "i/handler.h"
#include "i/router.h"
#include "i/session_tracker.h"

namespace quarl::dispatcher {

// ---- errors of the dispatcher itself ----

// "no handler for the session": the router returned neither a handler nor an error.
const Error& ErrNoHandler();
// "no reader-writer to continue with": a hook or the router returned none (or one of another kind)
// without an error.
const Error& ErrNoReaderWriter();
// "no Mux.Cool server" / "no UDP-over-TCP server": a carrier stream arrived and the client was
// built without that server.
const Error& ErrNoMuxServer();
const Error& ErrNoUotServer();

namespace detail {
// Routing's progress and outcome for one session (dispatcher.cc).
template <class Stream>
struct RouteState;
template <class Stream>
struct Routed;
}  // namespace detail

class Dispatcher final : public i::Handler,
                         public i::HandlerErrorChangeSubject,
                         public std::enable_shared_from_this<Dispatcher> {
 public:
  // ---- set by the builder ----
  std::vector<std::shared_ptr<BeforeHandlerSelectionHook>> before_handler_selection_hooks;
  std::shared_ptr<i::Router> router;
  std::vector<std::shared_ptr<AfterHandlerSelectedHook>> on_handler_selected_hooks;
  std::vector<std::shared_ptr<SessionStartHook>> session_start_hooks;
  std::vector<std::shared_ptr<SessionEndHook>> session_end_hooks;
  std::vector<std::shared_ptr<OnFallbackHook>> on_fallbacks;
  // No answer within this time makes an attempt fall back; 0: no time-out.
  clock::Duration fallback_timeout{};
  // Count each session's bytes into its record.
  bool session_stats = false;
  // Hand an outbound that cannot reach IPv6 the sniffed domain instead of an IPv6 target.
  bool rewrite_ipv6_to_domain = false;
  // Present only when sessions are interrupted on handler changes.
  std::shared_ptr<i::SessionTracker> session_tracker;
  std::shared_ptr<i::MuxServer> mux_server;
  std::shared_ptr<i::UotServer> uot_server;

  // ---- sessions in progress (the control service reports their sum) ----
  std::atomic<int32_t> flows{0};
  std::atomic<int32_t> packet_conns{0};

  void AddBeforeHandlerSelectionHook(std::shared_ptr<BeforeHandlerSelectionHook> h);
  void AddAfterHandlerSelectionHook(std::shared_ptr<AfterHandlerSelectedHook> h);
  void AddSessionStartHook(std::shared_ptr<SessionStartHook> h);
  void AddSessionEndHook(std::shared_ptr<SessionEndHook> h);
  void AddOnFallback(std::shared_ptr<OnFallbackHook> h);

  // Appends; an observer added twice is told twice.
  void AddHandlerErrorObserver(std::shared_ptr<i::HandlerErrorObserver> observer) override;
  // Removes the first entry that is this observer; nothing when there is none.
  void RemoveHandlerErrorObserver(
      const std::shared_ptr<i::HandlerErrorObserver>& observer) override;

  boost::asio::awaitable<Error> HandleFlow(Context ctx, net::Destination dst,
                                           i::StreamPtr rw) override;
  boost::asio::awaitable<Error> HandlePacketConn(Context ctx, net::Destination dst,
                                                 i::PacketStreamPtr rw) override;

  // ---- for the rule fallback (fallback.cc) ----

  // The destination the handler is given: the target, or the sniffed domain in its place for an
  // outbound that cannot reach the IPv6 target.
  net::Destination DestinationFor(const Context& ctx, const session::Info& info,
                                  const i::OutboundPtr& handler) const;
  // Tells the observers of a handler's failure, each in a task of its own on `ex`, unless the
  // failure is none of the handler's doing.
  void OnHandlerError(const boost::asio::any_io_executor& ex, const Context& ctx,
                      const session::Info& info, const std::string& tag, const Error& err);

  // The selector tracking of one session.
  struct Tracking {
    std::string selector;
    std::string tag;
    session::ID id = 0;
  };
  // Tracks the session under the handler when it was routed through a selector; returns the
  // context the session continues with.
  Context Track(const Context& ctx, const session::Info& info, const i::OutboundPtr& handler,
                Tracking& tracking);
  void Untrack(Tracking& tracking);

 private:
  // What routing left for a flow: the handler's part of the session, not started yet, or the error
  // that ended it before.
  struct Dispatched {
    Error err;
    boost::asio::awaitable<Error> session;
    // The handler whose failure the observers hear of (none when the session reports itself).
    i::OutboundPtr report;
  };
  // The flow's session in the frame that stays for its life; routing that has to wait runs in a
  // frame of its own (RouteFlow) that ends before the handler starts.
  boost::asio::awaitable<Error> RunFlow(Context ctx, std::shared_ptr<session::Info> info,
                                        i::StreamPtr rw);
  boost::asio::awaitable<Dispatched> RouteFlow(Context& ctx,
                                               const std::shared_ptr<session::Info>& info,
                                               detail::RouteState<i::StreamPtr> s,
                                               Tracking& tracking, boost::asio::any_io_executor ex);
  // What routing left, turned into the handler's part of the session (not started yet).
  Dispatched Dispatch(Context& ctx, const std::shared_ptr<session::Info>& info,
                      detail::Routed<i::StreamPtr> routed, Tracking& tracking);
  boost::asio::awaitable<Error> RunPacketConn(Context& ctx,
                                              const std::shared_ptr<session::Info>& info,
                                              i::PacketStreamPtr rw, Tracking& tracking);
  // The fallback procedure of a stream session whose rule has fallbacks (fallback.cc). `ctx` is
  // the session's latest context (tracked under `handler`), `routed` the one before tracking.
  boost::asio::awaitable<Error> HandleWithFallbacks(Context& ctx, Context routed,
                                                    const std::shared_ptr<session::Info>& info,
                                                    i::StreamPtr rw, i::OutboundPtr handler,
                                                    std::vector<i::FallbackPtr> fallbacks,
                                                    Tracking& tracking);
  std::shared_ptr<Dispatcher> Self();

  std::mutex observer_lock_;  // guards handler_error_observers_
  std::vector<std::shared_ptr<i::HandlerErrorObserver>> handler_error_observers_;
};

// Whether the failure of a handler is reported to the observers (the tag and the error only; the
// dispatcher also skips failures after the server side answered).
bool ReportableHandlerError(const std::string& tag, const Error& err);

}  // namespace quarl::dispatcher
