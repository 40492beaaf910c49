/*
 * Builds a button whose menu offers four ways to add a node: from the clipboard, from a realm
 * device, by hand or from a file. The clipboard and file entries call the importer directly, while
 * the other two run callbacks handed in by the owner. The look changes only the button's face, and
 * the widget names of the entries are derived from the button's own.
 */
#include "ui/app/outbound/add_menu_anchor_view.h"

#include "ui/widgets/name.h"

namespace corvane::outbound {
namespace {

using l10n::TextId;

// A menu entry with its icon before the text.
void Entry(Gtk::MenuItem& item, const char* icon, const std::string& text) {
  // The box, image and label are managed, so the containers they are put into delete them; the
  // item itself stays with the caller.
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  auto* image = Gtk::make_managed<Gtk::Image>();
  image->set_from_icon_name(icon, Gtk::ICON_SIZE_MENU);
  auto* label = Gtk::make_managed<Gtk::Label>(text);
  label->set_xalign(0);
  box->pack_start(*image, Gtk::PACK_SHRINK);
  box->pack_start(*label, Gtk::PACK_EXPAND_WIDGET);
  item.add(*box);
}

}  // namespace

AddMenuAnchor::AddMenuAnchor(node_import::NodeImporter& importer,
                             const l10n::AppLocalizations& l10n, AddMenuLook look,
                             AddMenuActions actions, const std::string& name)
    : importer_(importer), actions_(std::move(actions)) {
  widgets::Name(*this, name);
  icon_.set_from_icon_name("list-add-symbolic", Gtk::ICON_SIZE_BUTTON);
  face_.pack_start(icon_, Gtk::PACK_SHRINK);
  // `small` wins when both flags are set, and the label is then not packed.
  if (look.small) {
    icon_.set_pixel_size(20);
    set_size_request(30, 30);
    get_style_context()->add_class("kivo-small-add");
  } else if (look.labelled) {
    label_.set_text(l10n.Text(TextId::kImportAddNode));
    face_.pack_start(label_, Gtk::PACK_SHRINK);
    get_style_context()->add_class("suggested-action");
  } else {
    set_relief(Gtk::RELIEF_NONE);
  }
  add(face_);
  set_tooltip_text(l10n.Text(TextId::kImportAddNode));
  set_valign(Gtk::ALIGN_CENTER);

  Entry(clipboard_, "edit-paste-symbolic", l10n.Text(TextId::kImportClipboard));
  Entry(realm_, "computer-symbolic", l10n.Text(TextId::kImportRealmDevice));
  Entry(manually_, "document-edit-symbolic", l10n.Text(TextId::kImportInputManually));
  Entry(file_, "document-open-symbolic", l10n.Text(TextId::kImportSelectFromFile));
  widgets::Name(clipboard_, name + "-clipboard");
  widgets::Name(realm_, name + "-realm-device");
  widgets::Name(manually_, name + "-manually");
  widgets::Name(file_, name + "-file");
  clipboard_.signal_activate().connect([this] { importer_.Clipboard(); });
  file_.signal_activate().connect([this] { importer_.File(); });
  // An entry without a callback is greyed out. The handlers below check again, because calling an
  // empty std::function would throw.
  realm_.set_sensitive(static_cast<bool>(actions_.realmDevice));
  manually_.set_sensitive(static_cast<bool>(actions_.inputManually));
  realm_.signal_activate().connect([this] {
    if (actions_.realmDevice) actions_.realmDevice();
  });
  manually_.signal_activate().connect([this] {
    if (actions_.inputManually) actions_.inputManually();
  });
  // The order of this list is the order of the entries in the menu.
  for (Gtk::MenuItem* item : {&clipboard_, &realm_, &manually_, &file_}) menu_.append(*item);
  // The popup is not among the button's children, so the show_all at the end does not reach its
  // entries and they are shown here.
  menu_.show_all();
  set_popup(menu_);
  show_all();
}

// The menu is a member: it goes before the button's own part that points at it. A button that
// goes with its container was disposed first, and its dispose let the menu go already.
AddMenuAnchor::~AddMenuAnchor() {
  if (!gobject_disposed_) unset_popup();
}

}  // namespace corvane::outbound
