#include "ui/widgets/delete_menu_anchor.h"

namespace corvane::widgets {

DeleteMenuAnchor::DeleteMenuAnchor(runtime::Loop& loop, const l10n::AppLocalizations& l10n,
                                   Gtk::Widget& chip, std::function<void()> on_delete)
    : chip_(chip),
      l10n_(l10n),
      on_delete_(std::move(on_delete)),
      menu_(chip),
      watcher_(chip, loop, {nullptr, nullptr, [this](const PressPoint& at) {
                              menu_.Open(at,
                                         {{chip_.get_name() + "-delete",
                                           l10n_.Text(l10n::TextId::kDelete), on_delete_, false}});
                            }}) {
  pack_start(chip_, Gtk::PACK_SHRINK);
}

}  // namespace corvane::widgets
