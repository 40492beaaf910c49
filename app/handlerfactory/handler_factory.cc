#include "app/handlerfactory/handler_factory.h"

#include "app/dispatcher/linkstats/link_stats.h"
#include "app/dispatcher/variants/variants.h"
#include "app/outbound/support6.h"
#include "common/session/session.h"

namespace quarl::handlerfactory {
namespace {

namespace pb = kivo::outbound;

// Link statistics measure throughput over this many bytes of a flow.
constexpr uint64_t kLinkStatsSize = 10 * 1024;

bool NeverCounted(const std::string& tag) { return tag == "direct" || tag == "dns"; }

}  // namespace

boost::asio::awaitable<Error> StatsOutbound::HandleFlow(Context ctx, net::Destination dst,
                                                        i::StreamPtr rw) {
  auto wrapped = stats_func_(ctx, i::SessionStream(std::move(rw)));
  co_return co_await outbound_->HandleFlow(std::move(ctx), std::move(dst),
                                           std::get<i::StreamPtr>(std::move(wrapped)));
}

boost::asio::awaitable<Error> StatsOutbound::HandlePacketConn(Context ctx, net::Destination dst,
                                                              i::PacketStreamPtr rw) {
  auto wrapped = stats_func_(ctx, i::SessionStream(std::move(rw)));
  co_return co_await outbound_->HandlePacketConn(std::move(ctx), std::move(dst),
                                                 std::get<i::PacketStreamPtr>(std::move(wrapped)));
}

Error StatsOutbound::Start() {
  return common::StartIfAble(outbound_.get());
}

Error StatsOutbound::Close() {
  return common::CloseIfAble(outbound_.get());
}

create::outbound::HandlerBuildSettings HandlerFactory::BuildSettings() const {
  create::outbound::HandlerBuildSettings s;
  s.dialer_factory = DialerFactory;
  s.policy = Policy;
  s.ip_resolver = IPResolver;
  s.ech_resolver = EchResolver;
  s.ip_resolver_for_request_address = IPResolverForRequestAddress;
  s.hysteria2_reject_quic = Hysteria2RejectQuic;
  s.executor = Executor;
  s.clients = Clients;
  s.outbounds = Outbounds;
  return s;
}

i::SessionStream HandlerFactory::Stats(const std::string& tag, const Context& ctx,
                                       i::SessionStream value) const {
  auto entry = OutStats->Get(tag);
  std::vector<std::shared_ptr<session::UpCounter>> up;
  std::vector<std::shared_ptr<session::DownCounter>> down;
  if (HandlerMeter) {
    up.push_back(std::make_shared<session::AtomicCounter>(entry->UpCounter));
    down.push_back(std::make_shared<session::AtomicCounter>(entry->DownCounter));
  }
  if (TotalUpCounter) up.push_back(std::make_shared<session::AtomicCounter>(TotalUpCounter));
  if (TotalDownCounter) down.push_back(std::make_shared<session::AtomicCounter>(TotalDownCounter));
  if (HandlerLinkStats) {
    auto ls = std::make_shared<linkstats::LinkStats>(ctx, entry, kLinkStatsSize);
    up.push_back(ls);
    down.push_back(ls);
  }
  // Wrapped even with both lists empty, so that the entry's activity time stays current.
  return variants::WrapStats(std::move(value), std::make_shared<session::UpCounters>(std::move(up)),
                             std::make_shared<session::DownCounters>(std::move(down)),
                             entry->ActiveTime);
}

Result<i::OutboundPtr> HandlerFactory::CreateHandler(
    std::span<const pb::HandlerConfig* const> configs) {
  return Create(configs, false);
}

Result<i::OutboundPtr> HandlerFactory::CreateUserWrittenHandler(
    std::span<const pb::HandlerConfig* const> configs) {
  return Create(configs, true);
}

Result<i::OutboundPtr> HandlerFactory::Create(std::span<const pb::HandlerConfig* const> configs,
                                              bool user_written) {
  if (configs.empty()) return Err(errors::New("no handler config"));
  auto settings = BuildSettings();
  settings.user_written = user_written;

  Result<i::OutboundPtr> built = Err(Error());
  if (configs.size() == 1) {
    if (configs[0] == nullptr) return Err(errors::New("no handler config"));
    built = create::outbound::NewHandler(*configs[0], settings);
  } else {
    pb::ChainHandlerConfig chain;
    std::string tag;
    auto add_tag = [&tag](const std::string& t) {
      if (!tag.empty()) tag += "-";
      tag += t;
    };
    for (const auto* c : configs) {
      if (c == nullptr) continue;
      if (c->has_outbound()) {
        *chain.add_handlers() = c->outbound();
        add_tag(c->outbound().tag());
      } else if (c->has_chain()) {
        for (const auto& e : c->chain().handlers()) *chain.add_handlers() = e;
        add_tag(c->chain().tag());
      }
    }
    chain.set_tag(tag);
    auto h = create::outbound::NewChainHandler(&chain, settings);
    if (h) {
      built = i::OutboundPtr(std::move(*h));
    } else {
      built = Err(h.error());
    }
  }
  if (!built) return built;

  i::OutboundPtr handler = std::move(*built);
  auto support6 = std::dynamic_pointer_cast<::quarl::outbound::HandlerWithSupport6Info>(handler);
  i::OutboundPtr inner = support6 ? support6->UnwrapOutbound() : handler;
  if (!OutStats || NeverCounted(inner->Tag())) return handler;

  // The function holds the factory's settings by value: a handler may outlive the factory.
  auto self = std::make_shared<HandlerFactory>(*this);
  std::string tag = inner->Tag();
  i::OutboundPtr wrapped =
      std::make_shared<StatsOutbound>(inner, [self, tag](const Context& ctx, i::SessionStream v) {
        return self->Stats(tag, ctx, std::move(v));
      });
  if (!support6) return wrapped;
  // The IPv6 wrapper stays outermost; it is new and has no observers yet, so a fresh one serves.
  if (Executor) {
    return i::OutboundPtr(std::make_shared<::quarl::outbound::HandlerWithSupport6Info>(
        wrapped, support6->Support6(), Executor));
  }
  return i::OutboundPtr(
      std::make_shared<::quarl::outbound::HandlerWithSupport6Info>(wrapped, support6->Support6()));
}

}  // namespace quarl::handlerfactory
