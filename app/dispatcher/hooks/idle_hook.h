#pragma once

// Gives every session its idle time-out from the policy. A session that stays quiet that long has
// its context cancelled with ErrIdle(); the outbound runs under that context and stops with it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <optional>

#include "app/dispatcher/hooks.h"
#include "common/context/context.h"
#include "common/errors/errors.h"
#include "common/session/session.h"
#include "i/handler.h"
#include "i/timeout.h"

namespace quarl::hooks {

// "Idle": the cause of a session ended by its idle time-out; the same sentinel as
// signal::ErrIdle(), which protocols that watch their own relays use too.
const Error& ErrIdle();

class IdleHook final : public dispatcher::BeforeHandlerSelectionHook {
 public:
  // `timeout_policy` must outlive the hook and every session it watches (it is the process
  // policy).
  explicit IdleHook(const i::TimeoutSetting& timeout_policy) : timeout_policy_(&timeout_policy) {}

  // The time-out by the current target: port 22 SSH, port 53 DNS, else by network. With one the
  // session continues under a new cancellable context, its client side wrapped so that traffic
  // counts as activity, and the watch stored in the record (whose CleanUp stops it).
  boost::asio::awaitable<dispatcher::HookResult> BeforeHandlerSelection(
      Context ctx, session::Info& info, i::SessionStream rw) override;
  // Never waits, so it always finishes at once.
  std::optional<dispatcher::HookResult> BeforeHandlerSelectionAtOnce(
      const Context& ctx, session::Info& info, i::SessionStream& rw,
      const boost::asio::any_io_executor& ex) override;

 private:
  dispatcher::HookResult Watch(Context ctx, session::Info& info, i::SessionStream rw,
                               const boost::asio::any_io_executor& ex) const;

  const i::TimeoutSetting* timeout_policy_;
};

}  // namespace quarl::hooks
