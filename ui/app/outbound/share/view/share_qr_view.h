#pragma once

// A text shown as a QR code to scan from another device: the code, 300 by 300, on a light panel,
// and "Copy", which puts the whole text on the clipboard. In a dialog on wide windows, on a page
// of its own on narrow ones; the caller does not wait for it to close.

#include "ui/app/outbound/share/qr_image.h"
#include "ui/app/ports/ports.h"
#include "ui/widgets/adaptive_dialog.h"

#include <gtkmm.h>

#include <optional>
#include <string>

namespace corvane::share {

inline constexpr int kQrSize = 300;

class ShareQrView : public Gtk::Box {
 public:
  // `copied` runs after "Copy" has set the clipboard.
  ShareQrView(std::string text, ports::Clipboard& clipboard, const l10n::AppLocalizations& l10n,
              std::function<void()> copied);
  const std::string& Text() const { return text_; }

 private:
  bool Draw(const Cairo::RefPtr<Cairo::Context>& cr);

  std::string text_;
  std::optional<QrMatrix> qr_;
  Gtk::DrawingArea code_;
  Gtk::Label too_long_;
  Gtk::Button copy_;
};

// Shows `text` until the user closes it. A text too long for one code says so in place of it.
runtime::Task<void> shareQrCode(widgets::EditorPlace place, std::string text,
                                ports::Clipboard& clipboard);

}  // namespace corvane::share
