#include "proxy/vmess/outbound_config.h"

namespace quarl::vmess {

Result<i::OutboundProduct> BuildOutbound(const kivo::proxy::vmess::VmessClientConfig& m,
                                         const i::OutboundBuild& b,
                                         const AccountMaker& make_account,
                                         const i::Maker<OutboundSettings, i::Handler>& make) {
  QUARL_ASSIGN_OR_RETURN(auto ports, b.ports());
  (void)ports;  // the servers come one per port; a bad range still refuses the handler
  QUARL_ASSIGN_OR_RETURN(auto account,
                         make_account({uuid::StringToUUID(m.id()), m.alter_id(), m.security()}));
  QUARL_ASSIGN_OR_RETURN(auto picker, b.server_picker(std::move(account)));
  return i::ProductOf(make({std::move(picker), b.dialer}));
}

void RegisterOutbound(i::OutboundRegistry& registry, AccountMaker make_account,
                      i::Maker<OutboundSettings, i::Handler> make) {
  registry.Add<kivo::proxy::vmess::VmessClientConfig>(
      [make_account = std::move(make_account), make = std::move(make)](
          const kivo::proxy::vmess::VmessClientConfig& m, const i::OutboundBuild& b) {
        return BuildOutbound(m, b, make_account, make);
      });
}

}  // namespace quarl::vmess
