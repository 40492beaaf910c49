/*
 * Shows a text as a QR code with a button that copies it. The constructor encodes once and keeps
 * the matrix, and each draw signal repaints from it. shareQrCode holds the view in its coroutine
 * frame and awaits the dialog, so the view lives as long as it is shown. A click on the button
 * sets the clipboard first and then runs the callback, which posts the notice.
 */
#include "ui/app/outbound/share/view/share_qr_view.h"

#include "ui/widgets/name.h"

#include <utility>

namespace corvane::share {

ShareQrView::ShareQrView(std::string text, ports::Clipboard& clipboard,
                         const l10n::AppLocalizations& l10n, std::function<void()> copied)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 16), text_(std::move(text)) {
  set_name("share-qr");
  get_style_context()->add_class("kivo-share-panel");
  // Reads the member, as the parameter has already been moved from. On failure qr_ stays empty,
  // which decides the layout below.
  if (auto qr = EncodeQr(text_)) qr_ = std::move(*qr);
  code_.set_size_request(kQrSize, kQrSize);
  code_.set_halign(Gtk::ALIGN_CENTER);
  code_.set_name("share-qr-code");
  code_.signal_draw().connect([this](const Cairo::RefPtr<Cairo::Context>& cr) { return Draw(cr); });
  // Only one of the two widgets is packed, so show_all() does not reach the other.
  if (qr_) {
    pack_start(code_, Gtk::PACK_SHRINK);
  } else {
    too_long_.set_text(std::string(l10n.Pick("The text is too long for one QR code.",
                                             "Текст слишком длинный для одного QR-кода.",
                                             "文本过长，无法生成一个二维码。")));
    too_long_.set_line_wrap(true);
    pack_start(too_long_, Gtk::PACK_SHRINK);
  }
  widgets::Name(copy_, "share-copy");
  copy_.set_label(std::string(l10n.Pick("Copy", "Копировать", "复制")));
  copy_.set_image_from_icon_name("edit-copy-symbolic", Gtk::ICON_SIZE_BUTTON);
  copy_.set_always_show_image(true);
  copy_.get_style_context()->add_class("kivo-filled");
  copy_.set_halign(Gtk::ALIGN_CENTER);
  // The clipboard is captured by reference and must outlive this view.
  copy_.signal_clicked().connect([this, &clipboard, copied = std::move(copied)] {
    clipboard.SetText(text_);
    if (copied) copied();
  });
  pack_start(copy_, Gtk::PACK_SHRINK);
  show_all();
}

bool ShareQrView::Draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  // Drawn at the size requested for the widget, from its top left corner.
  if (qr_) DrawQr(cr->cobj(), *qr_, 0, 0, kQrSize);
  return true;
}

runtime::Task<void> shareQrCode(widgets::EditorPlace place, std::string text,
                                ports::Clipboard& clipboard) {
  const std::string copied_text =
      std::string(place.l10n.Pick("Copied to clipboard", "Скопировано", "已复制到剪贴板"));
  // The frame does not exist yet at this point, so the callback looks it up at the time of the
  // click and shows no notice if there is none.
  auto copied = [copied_text] {
    // The share view is the editor on top while it is shown.
    if (widgets::AdaptiveFrame* f = widgets::LastEditor()) {
      f->snacks().Show({copied_text, std::chrono::seconds(4), {}, false});
    }
  };
  // A local of the coroutine: it has to stay alive across the co_await below, since the dialog
  // shows this very widget.
  ShareQrView view(std::move(text), clipboard, place.l10n, copied);
  view.set_margin_start(24);
  view.set_margin_end(24);
  view.set_margin_top(24);
  view.set_margin_bottom(24);
  // There is no edit to check or store, so this closes straight away with true.
  std::function<void(widgets::AdaptiveContext<bool>&)> none =
      [](widgets::AdaptiveContext<bool>& ctx) { ctx.Close(true); };
  widgets::AdaptiveOptions options;
  options.editable = false;
  options.cancel_text = place.l10n.Text(l10n::TextId::kClose);
  (void)co_await widgets::showMyAdaptiveDialog<bool>(place, view, none, options);
}

}  // namespace corvane::share
