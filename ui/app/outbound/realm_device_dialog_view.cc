#include "ui/app/outbound/realm_device_dialog_view.h"

#include "ui/runtime/completion.h"
#include "ui/widgets/name.h"
#include "ui/widgets/style.h"

#include <glib.h>

#include <memory>

namespace corvane::outbound {
namespace {

using l10n::TextId;

// The drop-down is as wide as the dialog allows (dialogs are at most 450 wide, 10 around).
constexpr int kPickerWidth = 420;
constexpr int kLockSize = 18;
// About as many characters of a name as the drop-down's width holds.
constexpr int kNameChars = 40;

std::string Folded(const std::string& text) {
  gchar* f = g_utf8_casefold(text.c_str(), static_cast<gssize>(text.size()));
  std::string out(f);
  g_free(f);
  return out;
}

std::vector<widgets::DropDown::Entry> Entries(
    const std::vector<realm_device::RealmPeerDevice>& devices) {
  std::vector<widgets::DropDown::Entry> out;
  for (size_t i = 0; i < devices.size(); ++i) out.push_back({std::to_string(i), devices[i].name});
  return out;
}

}  // namespace

std::optional<size_t> DeviceTypedTo(const std::vector<realm_device::RealmPeerDevice>& devices,
                                    const std::string& typed) {
  if (typed.empty()) return std::nullopt;
  const std::string prefix = Folded(typed);
  for (size_t i = 0; i < devices.size(); ++i) {
    if (Folded(devices[i].name).rfind(prefix, 0) == 0) return i;
  }
  return std::nullopt;
}

RealmDeviceDialog::RealmDeviceDialog(Gtk::Window& parent, const l10n::AppLocalizations& l10n,
                                     std::vector<realm_device::RealmPeerDevice> devices,
                                     std::function<void(std::optional<size_t>)> done)
    : Gtk::Dialog(l10n.Text(TextId::kImportRealmDialogTitle), parent, /*modal=*/true),
      devices_(std::move(devices)),
      done_(std::move(done)),
      picker_("realm-device-picker", Entries(devices_), "0", {}) {
  set_name("realm-device");
  set_resizable(false);
  Gtk::Box* area = get_content_area();
  area->set_spacing(8);
  area->set_margin_start(10);
  area->set_margin_end(10);
  area->set_margin_top(10);
  area->set_margin_bottom(10);
  label_.set_text(l10n.Text(TextId::kImportRealmDeviceLabel));
  label_.set_xalign(0);
  label_.get_style_context()->add_class(widgets::type::kLabelLarge);
  area->pack_start(label_, Gtk::PACK_SHRINK);

  // The lock goes before the name of each sealed device; the names are plain text.
  lock_.property_stock_size() = Gtk::ICON_SIZE_MENU;
  lock_.set_fixed_size(kLockSize, kLockSize);
  picker_.pack_start(lock_, false);
  picker_.reorder(lock_, 0);
  picker_.set_cell_data_func(lock_, [this](const Gtk::TreeModel::const_iterator& it) {
    const int row = picker_.get_model()->get_path(it)[0];
    const bool sealed = row >= 0 && static_cast<size_t>(row) < devices_.size() &&
                        devices_[static_cast<size_t>(row)].isEncrypted();
    lock_.property_icon_name() = sealed ? "changes-prevent-symbolic" : "";
    lock_.property_visible() = sealed;
  });
  // One line, however long a name another device gave itself: the rest is cut with "…".
  for (Gtk::CellRenderer* cell : picker_.get_cells()) {
    if (auto* text = dynamic_cast<Gtk::CellRendererText*>(cell)) {
      text->property_ellipsize() = Pango::ELLIPSIZE_END;
      text->property_single_paragraph_mode() = true;
      // What the cell asks for: without a cap the whole name's width becomes the dialog's.
      text->property_max_width_chars() = kNameChars;
    }
  }
  picker_.set_size_request(kPickerWidth, -1);
  picker_.set_hexpand(true);
  picker_.signal_key_press_event().connect(sigc::mem_fun(*this, &RealmDeviceDialog::OnKey),
                                           false);
  area->pack_start(picker_, Gtk::PACK_SHRINK);
  // The accessible name is the control's fixed name: a screen reader (and a scenario) reads the
  // chosen device in the description.
  auto describe = [this] {
    const std::string id = picker_.Selected();
    if (auto a = picker_.get_accessible(); a && !id.empty()) {
      a->set_description(devices_[std::stoul(id)].name);
    }
  };
  picker_.signal_changed().connect(describe);
  describe();

  Gtk::Button* cancel = add_button(l10n.Text(TextId::kImportRealmCancel), Gtk::RESPONSE_CANCEL);
  widgets::Name(*cancel, "dialog-cancel");
  Gtk::Button* add = add_button(l10n.Text(TextId::kImportRealmAdd), Gtk::RESPONSE_OK);
  widgets::Name(*add, "realm-device-add");
  add->get_style_context()->add_class("suggested-action");
  for (Gtk::Button* b : {cancel, add}) b->set_size_request(100, 40);
  set_default_response(Gtk::RESPONSE_OK);
  signal_response().connect([this](int r) {
    if (r != Gtk::RESPONSE_OK) return Finish(std::nullopt);
    const std::string id = picker_.Selected();
    if (id.empty()) return Finish(std::nullopt);
    Finish(static_cast<size_t>(std::stoul(id)));
  });
  show_all_children();
}

bool RealmDeviceDialog::OnKey(GdkEventKey* event) {
  if ((event->state & (GDK_CONTROL_MASK | GDK_MOD1_MASK)) != 0) return false;
  const gunichar c = gdk_keyval_to_unicode(event->keyval);
  if (c == 0 || !g_unichar_isprint(c)) return false;
  char utf8[8] = {};
  const int n = g_unichar_to_utf8(c, utf8);
  const std::string typed = typed_ + std::string(utf8, static_cast<size_t>(n));
  // A letter that matches nothing after what was typed starts a new search with itself.
  std::optional<size_t> found = DeviceTypedTo(devices_, typed);
  typed_ = typed;
  if (!found) {
    typed_ = std::string(utf8, static_cast<size_t>(n));
    found = DeviceTypedTo(devices_, typed_);
  }
  if (found) picker_.SetSelected(std::to_string(*found));
  return true;
}

void RealmDeviceDialog::Finish(std::optional<size_t> chosen) {
  hide();
  if (auto done = std::move(done_)) done(chosen);
}

runtime::Task<std::optional<size_t>> showRealmDeviceDialog(
    Gtk::Window& parent, runtime::Loop& loop, const l10n::AppLocalizations& l10n,
    std::vector<realm_device::RealmPeerDevice> devices) {
  runtime::Completion<std::optional<size_t>> done(loop);
  auto finish = [done](std::optional<size_t> chosen) mutable { done.Complete(chosen); };
  auto dialog = std::make_unique<RealmDeviceDialog>(parent, l10n, std::move(devices), finish);
  dialog->show();
  std::optional<size_t> chosen = co_await done.Wait();
  co_return chosen;
}

}  // namespace corvane::outbound
