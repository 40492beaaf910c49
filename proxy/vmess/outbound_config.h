#pragma once

// The VMess client of an outbound handler, from its configuration message: an account, then one
// server per configured port with that account.

#include <cstdint>
#include <memory>

#include "common/uuid/uuid.h"
#include "i/outbound_maker.h"
#include "kivo/proxy/vmess/vmess.pb.h"
#include "proxy/vmess/client.h"

namespace quarl::protocol {
class Account;
class ServerPicker;
}  // namespace quarl::protocol

namespace quarl::vmess {

// The user's secret is the canonical text of `id`; both further options are off.
struct AccountSettings {
  uuid::UUID id;
  uint32_t alter_id = 0;
  kivo::proxy::vmess::SecurityType security{};
};

struct OutboundSettings {
  std::shared_ptr<protocol::ServerPicker> server_picker;
  std::shared_ptr<i::Dialer> dialer;
};

using AccountMaker = i::Maker<AccountSettings, const protocol::Account>;

// An id that is not a UUID names one (its hash), as users write names for ids.
Result<i::OutboundProduct> BuildOutbound(const kivo::proxy::vmess::VmessClientConfig& config,
                                         const i::OutboundBuild& build,
                                         const AccountMaker& make_account,
                                         const i::Maker<OutboundSettings, i::Handler>& make);
// The account of the settings: a user whose secret is the id's text.
Result<std::shared_ptr<const protocol::Account>> NewAccount(AccountSettings s);
// The client, its UDP sessions through packet connections of `packet_conn` (none: refused).
i::Maker<OutboundSettings, i::Handler> ClientMaker(PacketConnMaker packet_conn);

void RegisterOutbound(i::OutboundRegistry& registry, AccountMaker make_account = NewAccount,
                      i::Maker<OutboundSettings, i::Handler> make = ClientMaker(nullptr));

}  // namespace quarl::vmess
