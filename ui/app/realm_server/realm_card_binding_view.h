#pragma once

// The home page's realm card kept in step with the notifier: what it shows now and after every
// change, for as long as the card exists.

#include "ui/app/home/cards/realm_card_view.h"
#include "ui/app/realm_server/realm_server_status_notifier.h"

namespace corvane::realm_server {

void FollowRealmStatus(cards::RealmServerCardView& card, RealmServerStatusNotifier& notifier);

}  // namespace corvane::realm_server
