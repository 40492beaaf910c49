#pragma once

// Logs each session at DEBUG level: its route once chosen and its byte counts at the end. Before
// routing it also finds the application behind the session, so that the route line can name it.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>

#include "app/dispatcher/hooks.h"
#include "common/context/context.h"
#include "common/errors/errors.h"
#include "common/net/address.h"
#include "common/session/session.h"
#include "i/handler.h"

namespace quarl::hooks {

class DebugHook final : public dispatcher::BeforeHandlerSelectionHook,
                        public dispatcher::AfterHandlerSelectedHook,
                        public dispatcher::SessionEndHook {
 public:
  // Finds the executable behind a session from its source and target; runs on the blocking pool.
  using AppIdLookup = std::function<Result<std::string>(
      const Context&, const net::Destination& source, const net::Destination& target)>;

  // The system's socket tables.
  DebugHook();
  // Another lookup (tests).
  explicit DebugHook(AppIdLookup lookup);

  // Fills the record's app id when it has none, the log level is DEBUG and the inbound is not a
  // DNS one (whose sockets belong to the core itself).
  boost::asio::awaitable<dispatcher::HookResult> BeforeHandlerSelection(
      Context ctx, session::Info& info, i::SessionStream rw) override;
  boost::asio::awaitable<dispatcher::HookResult> AfterHandlerSelection(
      Context ctx, session::Info& info, i::SessionStream rw,
      const i::OutboundPtr& handler) override;
  void FlowSessionEnd(const Context& ctx, session::Info& info, const Error& err) override;
  void PacketConnSessionEnd(const Context& ctx, session::Info& info, const Error& err) override;

 private:
  AppIdLookup lookup_;
};

// "TCP", "UDP", ... as the configuration names the networks.
std::string_view NetworkName(net::Network n);

}  // namespace quarl::hooks
