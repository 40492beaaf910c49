#include "proxy/trojan/outbound_config.h"

#include <atomic>

#include "i/user.h"
#include "kivo/proxy/trojan/trojan.pb.h"
#include "proxy/trojan/client.h"
#include "proxy/trojan/protocol.h"
#include "proxy/trojan/vision_security.h"

namespace quarl::trojan {
namespace {

// The client's own account: a secret and nothing to count.
class ClientUser final : public i::User {
 public:
  explicit ClientUser(std::string secret)
      : secret_(std::move(secret)), counter_(std::make_shared<std::atomic<uint64_t>>(0)) {}
  std::string Uid() const override { return {}; }
  std::string Secret() const override { return secret_; }
  std::shared_ptr<std::atomic<uint64_t>> Counter() const override { return counter_; }

 private:
  const std::string secret_;
  const std::shared_ptr<std::atomic<uint64_t>> counter_;
};

}  // namespace

Result<i::OutboundProduct> BuildOutbound(const kivo::proxy::trojan::TrojanClientConfig& m,
                                         const i::OutboundBuild& b,
                                         const i::Maker<OutboundSettings, i::Handler>& make) {
  QUARL_ASSIGN_OR_RETURN(auto ports, b.ports());
  return i::ProductOf(make({b.address, std::move(ports), m.password(), b.dialer, m.vision()}));
}

Result<std::shared_ptr<i::Handler>> NewOutboundClient(OutboundSettings s) {
  auto account = NewMemoryAccount(std::make_shared<ClientUser>(std::move(s.password)));
  return std::make_shared<Client>(ClientSettings{std::move(s.address), std::move(s.port_picker),
                                                 std::move(account), std::move(s.dialer), s.vision,
                                                 VisionSecurityLayers()});
}

void RegisterOutbound(i::OutboundRegistry& registry, i::Maker<OutboundSettings, i::Handler> make) {
  registry.Add<kivo::proxy::trojan::TrojanClientConfig>(
      [make = std::move(make)](const kivo::proxy::trojan::TrojanClientConfig& m,
                               const i::OutboundBuild& b) { return BuildOutbound(m, b, make); });
}

}  // namespace quarl::trojan
