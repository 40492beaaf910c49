#include "app/dispatcher/hooks/idle_hook.h"

#include <boost/asio/this_coro.hpp>

#include <memory>
#include <utility>

#include "app/dispatcher/variants/variants.h"
#include "common/log/log_context.h"
#include "common/signal/activity_checker.h"

namespace quarl::hooks {

namespace {

clock::Duration IdleTimeoutFor(const i::TimeoutSetting& policy, const net::Destination& target) {
  if (target.port == net::Port(22)) return policy.SshIdleTimeout();
  if (target.port == net::Port(53)) return policy.DnsIdleTimeout();
  if (target.network == net::Network::TCP) return policy.TcpIdleTimeout();
  return policy.UdpIdleTimeout();
}

bool IsNull(const i::SessionStream& rw) {
  return std::visit([](const auto& p) { return p == nullptr; }, rw);
}

}  // namespace

const Error& ErrIdle() { return signal::ErrIdle(); }

boost::asio::awaitable<dispatcher::HookResult> IdleHook::BeforeHandlerSelection(
    Context ctx, session::Info& info, i::SessionStream rw) {
  const boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
  co_return Watch(std::move(ctx), info, std::move(rw), ex);
}

std::optional<dispatcher::HookResult> IdleHook::BeforeHandlerSelectionAtOnce(
    const Context& ctx, session::Info& info, i::SessionStream& rw,
    const boost::asio::any_io_executor& ex) {
  return Watch(ctx, info, std::move(rw), ex);
}

dispatcher::HookResult IdleHook::Watch(Context ctx, session::Info& info, i::SessionStream rw,
                                       const boost::asio::any_io_executor& ex) const {
  const clock::Duration timeout = IdleTimeoutFor(*timeout_policy_, info.target);
  const log::Logger logger = log::FromContext(ctx);
  if (timeout == clock::Duration::zero()) {
    logger.Debug("no idle timeout");
    return dispatcher::HookResult{std::move(ctx), std::move(rw), Error()};
  }

  auto [idle_ctx, cancel] = context::WithCancel(ctx);
  auto on_idle = [cancel = cancel, logger] {
    cancel(ErrIdle());
    logger.Debug("idle timeout");
  };
  auto checker = signal::ActivityChecker::New(std::move(on_idle), ex);
  checker->SetTimeout(timeout);

  if (!IsNull(rw)) {
    rw = variants::WrapTimeout(std::move(rw), timeout_policy_, checker,
                               info.target.network == net::Network::UDP, idle_ctx);
  }
  // A watch left from an earlier pass would cancel the new context on its own schedule.
  if (info.activity_checker) info.activity_checker->Cancel();
  info.activity_checker = std::move(checker);
  return dispatcher::HookResult{std::move(idle_ctx), std::move(rw), Error()};
}

}  // namespace quarl::hooks
