#pragma once

// Where the running core turns handler configurations into one outbound: a single configuration
// as it is, several as one chain, and around the result the statistics wrapper that counts the
// handler's traffic into its entry of OutStats.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "app/create/outbound/outbound.h"
#include "app/outbound/stats/stats.h"
#include "common/lifecycle.h"
#include "i/outbound_manager.h"

namespace quarl::handlerfactory {

// What a flow's or packet session's client side becomes before it reaches the handler.
using StatsFunc = std::function<i::SessionStream(const Context&, i::SessionStream)>;

// Counts what passes through the wrapped handler. Its start and close are the wrapped handler's,
// since the wrapper is what the manager and the selectors hold.
class StatsOutbound final : public i::Outbound, public common::Runnable {
 public:
  StatsOutbound(i::OutboundPtr outbound, StatsFunc stats_func)
      : outbound_(std::move(outbound)), stats_func_(std::move(stats_func)) {}

  const std::string& Tag() const override { return outbound_->Tag(); }
  boost::asio::awaitable<Error> HandleFlow(Context ctx, net::Destination dst,
                                           i::StreamPtr rw) override;
  boost::asio::awaitable<Error> HandlePacketConn(Context ctx, net::Destination dst,
                                                 i::PacketStreamPtr rw) override;
  Error Start() override;
  Error Close() override;

  const i::OutboundPtr& Inner() const noexcept { return outbound_; }

 private:
  const i::OutboundPtr outbound_;
  const StatsFunc stats_func_;
};

class HandlerFactory final : public i::HandlerFactory {
 public:
  std::shared_ptr<transport::DialerFactory> DialerFactory;
  const i::TimeoutSetting* Policy = nullptr;
  std::shared_ptr<i::IPResolver> IPResolver;
  std::shared_ptr<i::IPResolver> IPResolverForRequestAddress;
  std::shared_ptr<i::ECHResolver> EchResolver;
  bool Hysteria2RejectQuic = false;
  // Feed link statistics of each flow into the handler's entry.
  bool HandlerLinkStats = false;
  // Count each handler's bytes in its entry.
  bool HandlerMeter = false;
  // Null: no statistics wrapper at all.
  std::shared_ptr<stats::OutStats> OutStats;
  // Bytes of all handlers together; each may be null.
  std::shared_ptr<std::atomic<uint64_t>> TotalUpCounter;
  std::shared_ptr<std::atomic<uint64_t>> TotalDownCounter;
  // Where handlers run their periodic work.
  task::Executor Executor;
  // Null: the built-in mux and UDP over TCP wrappers.
  const create::outbound::ProtocolClients* Clients = nullptr;
  // Null: the built-in protocols.
  const i::OutboundRegistry* Outbounds = nullptr;

  // One configuration: that handler; several: one chain of all their entries, tagged with their
  // tags joined by "-". None: an error.
  // For nodes of subscriptions and share links: key log and certificate file paths of their
  // security are ignored.
  Result<i::OutboundPtr> CreateHandler(
      std::span<const kivo::outbound::HandlerConfig* const> configs) override;
  // The same for handlers of the configuration the user wrote, whose security may name files.
  Result<i::OutboundPtr> CreateUserWrittenHandler(
      std::span<const kivo::outbound::HandlerConfig* const> configs);

  // The client side of one flow or packet session of the handler `tag`, wrapped to count into
  // its entry (and the totals).
  i::SessionStream Stats(const std::string& tag, const Context& ctx, i::SessionStream value) const;

 private:
  create::outbound::HandlerBuildSettings BuildSettings() const;
  Result<i::OutboundPtr> Create(std::span<const kivo::outbound::HandlerConfig* const> configs,
                                bool user_written);
};

}  // namespace quarl::handlerfactory
