#include "common/session/session.h"

#include "common/appid/appid.h"
#include "common/log/log_context.h"
#include "common/rand/rand.h"
#include "common/task/task.h"

#include <fmt/format.h>

namespace quarl::session {

namespace {
const context::Key<const ID> kSessionCtxKey{"session id"};
const context::Key<Info> kSessionKey{"session info"};
const context::Key<const std::string> kInboundTagKey{"inbound tag"};
const context::Key<const net::Destination> kInboundSourceKey{"inbound source"};
const context::Key<const net::Destination> kInboundGatewayKey{"inbound gateway"};
const context::Key<const std::string> kProtocolKey{"inbound protocol"};
}  // namespace

std::string IDString(ID id) { return fmt::format("[{}]", id); }

net::Address Info::GetSourceIPs() const {
  return source.address.IsIP() ? source.address : net::Address();
}

net::Address Info::GetTargetIP() const {
  if (target.network == net::Network::Unknown || !target.address.IsIP()) return {};
  return target.address;
}

std::string Info::GetTargetDomain() const {
  if (target.address.IsDomain()) return std::string(target.address.Domain());
  return sniffed_domain;
}

boost::asio::awaitable<std::string> Info::GetAppId(Context ctx) {
  if (!app_id.empty()) co_return app_id;
  net::Destination dst = target;
  if (fake_ip) dst.address = fake_ip;
  auto lookup = [ctx, src = source, dst] { return appid::GetAppId(ctx, src, dst); };
  Result<std::string> r = co_await task::RunBlocking(lookup);
  if (!r) co_return std::string();
  app_id = std::move(*r);
  co_return app_id;
}

void Info::CleanUp() {
  if (activity_checker) {
    activity_checker->Cancel();
    activity_checker.reset();
  }
}

std::shared_ptr<AtomicCounter> Info::SessionUp(const std::shared_ptr<Info>& info) {
  return std::make_shared<AtomicCounter>(
      std::shared_ptr<std::atomic<uint64_t>>(info, &info->session_up_counter));
}

std::shared_ptr<AtomicCounter> Info::SessionDown(const std::shared_ptr<Info>& info) {
  return std::make_shared<AtomicCounter>(
      std::shared_ptr<std::atomic<uint64_t>>(info, &info->session_down_counter));
}

namespace {

ID NewID() { return static_cast<ID>(rand::Uint64() >> 32); }

// The logger of a session: its identifier as "sid", and the earlier one as "oid".
log::Logger SessionLogger(ID id, const std::shared_ptr<const ID>& old) {
  log::Logger logger = log::Default().With("sid", id);
  if (old) logger = logger.With("oid", *old);
  return logger;
}

Context WithSessionLogger(const Context& ctx, ID id, const std::shared_ptr<const ID>& old) {
  return log::WithLogger(ctx, SessionLogger(id, old));
}

// What an inbound knows of a new connection, and the session's logger, in one node: the logger
// would otherwise be a node (and an allocation) of its own just below.
class InboundValues final : public context::ValueBundle {
 public:
  InboundValues(ID id, std::string tag, net::Destination source, net::Destination gateway,
                log::Logger logger, const void* extra_key, std::shared_ptr<const void> extra)
      : id_(id),
        tag_(std::move(tag)),
        source_(std::move(source)),
        gateway_(std::move(gateway)),
        logger_(std::move(logger)),
        extra_key_(extra_key),
        extra_(std::move(extra)) {}
  const void* Find(const void* key) const override {
    if (key == &kSessionCtxKey) return &id_;
    if (extra_key_ != nullptr && key == extra_key_) return extra_.get();
    if (key == &kInboundTagKey) return &tag_;
    if (key == &kInboundSourceKey) return &source_;
    if (key == &kInboundGatewayKey) return &gateway_;
    if (key == &log::kLoggerKey) return &logger_;
    return nullptr;
  }

 private:
  const ID id_;
  const std::string tag_;
  const net::Destination source_;
  const net::Destination gateway_;
  const log::Logger logger_;
  const void* const extra_key_;
  const std::shared_ptr<const void> extra_;
};

}  // namespace

Context GetCtx(const Context& ctx) {
  auto old = ctx.Value(kSessionCtxKey);
  ID id = NewID();
  Context out = context::WithValue(ctx, kSessionCtxKey, std::make_shared<const ID>(id));
  return WithSessionLogger(out, id, old);
}

Context ContextWithInbound(const Context& ctx, std::string tag, net::Destination source,
                           net::Destination gateway) {
  return ContextWithInbound(ctx, std::move(tag), std::move(source), std::move(gateway), nullptr,
                            nullptr);
}

Context ContextWithInbound(const Context& ctx, std::string tag, net::Destination source,
                           net::Destination gateway, const void* key,
                           std::shared_ptr<const void> value) {
  auto old = ctx.Value(kSessionCtxKey);
  ID id = NewID();
  return context::WithValues(ctx, std::make_shared<const InboundValues>(
                                      id, std::move(tag), std::move(source), std::move(gateway),
                                      SessionLogger(id, old), key, std::move(value)));
}

Context ContextWithID(const Context& ctx, ID id) {
  return context::WithValue(ctx, kSessionCtxKey, std::make_shared<const ID>(id));
}

ID IDFromContext(const Context& ctx) {
  auto v = ctx.Value(kSessionCtxKey);
  return v ? *v : 0;
}

Context ContextWithInfo(const Context& ctx, std::shared_ptr<Info> info) {
  return context::WithValue(ctx, kSessionKey, std::move(info));
}

std::shared_ptr<Info> InfoFromContext(const Context& ctx) { return ctx.Value(kSessionKey); }

Context ContextWithInboundTag(const Context& ctx, std::string tag) {
  return context::WithValue(ctx, kInboundTagKey,
                            std::make_shared<const std::string>(std::move(tag)));
}
Context ContextWithSource(const Context& ctx, net::Destination source) {
  return context::WithValue(ctx, kInboundSourceKey,
                            std::make_shared<const net::Destination>(std::move(source)));
}
Context ContextWithGateway(const Context& ctx, net::Destination gateway) {
  return context::WithValue(ctx, kInboundGatewayKey,
                            std::make_shared<const net::Destination>(std::move(gateway)));
}
std::string InboundTagFromContext(const Context& ctx) {
  auto v = ctx.Value(kInboundTagKey);
  return v ? *v : std::string();
}
net::Destination SourceFromContext(const Context& ctx) {
  auto v = ctx.Value(kInboundSourceKey);
  return v ? *v : net::Destination();
}
net::Destination GatewayFromContext(const Context& ctx) {
  auto v = ctx.Value(kInboundGatewayKey);
  return v ? *v : net::Destination();
}

Context ContextWithProtocol(const Context& ctx, std::string protocol) {
  return ContextWithProtocol(ctx, std::make_shared<const std::string>(std::move(protocol)));
}
Context ContextWithProtocol(const Context& ctx, std::shared_ptr<const std::string> protocol) {
  return context::WithValue(ctx, kProtocolKey, std::move(protocol));
}
std::string ProtocolFromContext(const Context& ctx) {
  auto v = ctx.Value(kProtocolKey);
  return v ? *v : std::string();
}

}  // namespace quarl::session
