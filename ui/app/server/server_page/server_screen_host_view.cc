#include "ui/app/server/server_page/server_screen_host_view.h"

namespace corvane::server_page {

ServerScreenHost::ServerScreenHost(ServerScreenHostDeps d, widgets::EditorPlace place)
    : api_(d.loop, d.client), prompt_(place.window, d.loop, place.l10n) {
  ServerScreenDeps deps{d.loop,    d.provider, d.storage, api_,    prompt_,
                        d.notices, d.ids,      nullptr,   d.files, {}};
  view_ = std::make_unique<ServerScreenView>(deps, place);
  pack_start(*view_, Gtk::PACK_EXPAND_WIDGET);
  show_all();
}

}  // namespace corvane::server_page
