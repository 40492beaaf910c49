#pragma once

// The user-visible connection log of a running core: one record per routing decision, reject,
// fallback, session error and session end, and, when asked, one per second of a routed session's
// life with its byte counts. Records wait in a ring of fixed capacity (the oldest is overwritten
// when it is full) until the control service drains them with `ReadLog`.
//
// Recording never fails and never makes a session wait on the reader: a record is added to the
// ring and one wake-up is offered to a reader that is waiting at that moment; with no reader
// waiting the wake-up is dropped and the record is delivered with a later one.
//
// Ownership: the dispatcher holds the logger (as three of its hooks) through a shared pointer; each
// per-second usage task shares ownership of the logger and of the session record until it ends.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatcher/hooks.h"
#include "common/cache/ring_buffer.h"
#include "common/context/context.h"
#include "common/done/done.h"
#include "common/errors/errors.h"
#include "common/net/address.h"
#include "common/session/session.h"
#include "common/sync/wait_queue.h"
#include "kivo/userlogger/userlogger.pb.h"

namespace quarl::userlogger {

using Message = kivo::userlogger::UserLogMessage;
// Records are never changed once they are in the ring, so readers share them.
using MessagePtr = std::shared_ptr<const Message>;

// "user logger disabled": `ReadLog` while the logger is switched off.
const Error& ErrDisabled();

// The resolver's memory of which domains resolved to which IP.
class IpToDomain {
 public:
  virtual ~IpToDomain() = default;
  // The domains that resolved to `ip`.
  virtual std::vector<std::string> GetDomain(const net::Address& ip) const = 0;
  // The DNS servers that answered `domain` with `ip`.
  virtual std::vector<net::Address> GetResolvers(std::string_view domain,
                                                 const net::Address& ip) const = 0;
};

// Errors owned by other packages that decide how a session's end is reported. They are compared
// by identity (`block` and `no_handler` as the value itself, the others also when wrapped); an
// absent one matches nothing.
struct SessionErrors {
  Error block;                       // the router's "block"
  Error no_handler;                  // the router's "no handler"
  Error idle;                        // the idle time-out's "Idle"
  std::vector<Error> quic_rejected;  // clients that refuse to carry QUIC
};

// Finds the program that owns a connection (source, target); the default reads the system's
// socket tables (appid::GetAppId). It runs on the blocking pool.
using AppIdLookup = std::function<Result<std::string>(const net::Destination& source,
                                                      const net::Destination& target)>;

class UserLogger final : public dispatcher::AfterHandlerSelectedHook,
                         public dispatcher::SessionEndHook,
                         public dispatcher::OnFallbackHook,
                         public std::enable_shared_from_this<UserLogger> {
 public:
  // Use NewUserLogger.
  UserLogger(bool enabled, bool log_app_id, size_t capacity);
  ~UserLogger() override;
  UserLogger(const UserLogger&) = delete;
  UserLogger& operator=(const UserLogger&) = delete;

  // Switching off also empties the ring.
  void SetEnabled(bool on);
  void SetLogSessionEnd(bool on) { log_session_end_.store(on, std::memory_order_relaxed); }
  void SetLogRealtimeUsage(bool on) { log_realtime_usage_.store(on, std::memory_order_relaxed); }
  void SetLogAppId(bool on) { log_app_id_.store(on, std::memory_order_relaxed); }
  void SetDns(std::shared_ptr<const IpToDomain> dns);
  // Where look-ups that the session does not wait for run: the core's blocking pool (none: the
  // pool of code on no core). Set before the logger is shared.
  void SetBlocking(boost::asio::any_io_executor blocking) { blocking_ = std::move(blocking); }
  void SetSessionErrors(SessionErrors errs);
  void SetAppIdLookup(AppIdLookup lookup);

  // Records the route with the outbound's tag (empty without one) and, with realtime usage on,
  // starts the session's per-second usage task, which ends with `ctx`, with `Close` or when a
  // switch goes off. The usage task needs the session record stored in `ctx`
  // (session::ContextWithInfo); without it no usage is recorded. Never fails.
  boost::asio::awaitable<dispatcher::HookResult> AfterHandlerSelection(
      Context ctx, session::Info& info, i::SessionStream rw,
      const i::OutboundPtr& handler) override;
  // At once unless the application has to be looked up for the route record.
  std::optional<dispatcher::HookResult> AfterHandlerSelectionAtOnce(
      const Context& ctx, session::Info& info, i::SessionStream& rw, const i::OutboundPtr& handler,
      const boost::asio::any_io_executor& ex) override;

  void FlowSessionEnd(const Context& ctx, session::Info& info, const Error& err) override;
  void PacketConnSessionEnd(const Context& ctx, session::Info& info, const Error& err) override;
  void OnFallback(session::Info& info, const std::string& failed_tag,
                  const std::string& fallback_tag) override;

  // Run in the session's own task: they may look the application up (on the blocking pool) and
  // store it in the record.
  boost::asio::awaitable<void> LogRoute(session::Info& info, std::string tag);
  boost::asio::awaitable<void> LogReject(session::Info& info, std::string reason);
  void LogError(const Error& err);

  // Waits for the next wake-up, then moves the oldest records (at most dst.size()) into `dst` and
  // returns how many; 0 when the ring was emptied meanwhile. Records added while nobody waited are
  // not looked at before waiting. Returns 0 when the logger is closed, the context's error when
  // `ctx` ends, and ErrDisabled() at once while switched off.
  boost::asio::awaitable<Result<size_t>> ReadLog(Context ctx, std::span<MessagePtr> dst);

  // Wakes every reader, stops all recording and empties the ring; later calls do nothing.
  Error Close();
  bool Closed() const { return done_.Done(); }

 private:
  struct Lookup {
    net::Destination source;
    net::Destination target;
  };

  bool Recording() const;
  void Add(MessagePtr m);
  std::shared_ptr<const IpToDomain> Dns() const;
  SessionErrors Errors() const;
  AppIdLookup GetLookup() const;
  static Lookup LookupFor(const session::Info& info);
  static bool RouteFiltered(const session::Info& info, std::string_view tag);
  static bool RejectNeedsSource(const session::Info& info);
  std::unique_ptr<Message> MakeRoute(const session::Info& info, const std::string& tag) const;
  std::unique_ptr<Message> MakeReject(const session::Info& info, const std::string& reason) const;
  // Resolves the application with the session's record already gone: the record is not updated
  // and the message is added once the look-up is back.
  void AddAfterLookup(std::unique_ptr<Message> m, std::string* app_id, Lookup lookup);
  boost::asio::awaitable<void> LookUpAppId(session::Info& info);
  void LogSessionError(session::Info& info, const Error& err);
  void SessionEnd(session::Info& info, const Error& err);
  // With realtime usage on, starts the session's usage task on `ex`.
  void StartUsage(const Context& ctx, session::Info& info, const boost::asio::any_io_executor& ex);
  static boost::asio::awaitable<void> UsageLoop(std::shared_ptr<UserLogger> self, Context ctx,
                                                std::shared_ptr<session::Info> info);

  boost::asio::any_io_executor blocking_;
  std::atomic<bool> log_app_id_;
  std::atomic<bool> enabled_{false};
  std::atomic<bool> log_session_end_{false};
  std::atomic<bool> log_realtime_usage_{false};
  // A reader waiting in ReadLog; a wake-up finds one or is dropped.
  sync::WaitQueue ch_;
  done::Instance done_;
  cache::RingBuffer<MessagePtr> buf_;

  mutable std::mutex mu_;  // guards the fields below
  std::shared_ptr<const IpToDomain> dns_;
  SessionErrors errors_;
  AppIdLookup lookup_;
};

// A logger with an empty ring of `capacity` records; session ends and usage start off.
std::shared_ptr<UserLogger> NewUserLogger(bool enabled, bool log_app_id, size_t capacity);

}  // namespace quarl::userlogger
