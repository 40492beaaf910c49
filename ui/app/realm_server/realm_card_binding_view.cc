#include "ui/app/realm_server/realm_card_binding_view.h"

#include <sigc++/adaptors/track_obj.h>

namespace corvane::realm_server {

void FollowRealmStatus(cards::RealmServerCardView& card, RealmServerStatusNotifier& notifier) {
  auto show = [&card, &notifier] { card.Set(notifier.realmEnabled(), notifier.status()); };
  show();
  // Tracked by the card: its end disconnects the listener.
  notifier.AddListener(sigc::track_obj(show, card));
}

}  // namespace corvane::realm_server
