/*
 * Two GTK widgets let the user pick an outbound node from menus arranged by node group. For the
 * "+" button, a press goes to the model, whose open request rebuilds the menu from the loaded
 * nodes; closing the menu makes the model drop them again. The chip builds its pick menu once,
 * refills a submenu when that group's model changes, and redraws its face through one method,
 * whatever caused the change. Choices leave through the caller's callbacks.
 */
#include "ui/widgets/handler_picker/view/handler_picker_view.h"

#include "ui/widgets/name.h"

namespace corvane::handler_picker {
namespace {

using l10n::TextId;

// A node entry: the flag (22 high) before the name over the protocol in small text.
Gtk::MenuItem* NodeEntry(const OutboundHandler& h, outbound_page::Flags& flags,
                         const std::string& name) {
  auto* item = Gtk::make_managed<Gtk::MenuItem>();
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  auto* flag = Gtk::make_managed<Gtk::Image>();
  // Without a picture for the country the image stays empty, but the fixed 22 by 22 request still
  // holds its place, so the name lines up with the other entries.
  if (auto pixbuf = flags.Get(h.countryCode, 22)) flag->set(pixbuf);
  flag->set_size_request(22, 22);
  auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
  auto* title = Gtk::make_managed<Gtk::Label>(h.name());
  title->set_xalign(0);
  auto* protocol = Gtk::make_managed<Gtk::Label>();
  // Pango counts this size in 1024ths of a point, so 8192 is 8 points. The protocol is escaped
  // because an ampersand or angle bracket in it would break the markup; a missing protocol leaves
  // an empty line.
  protocol->set_markup("<span size=\"8192\">" +
                       Glib::Markup::escape_text(h.displayProtocol().value_or("")) + "</span>");
  protocol->set_xalign(0);
  texts->pack_start(*title, Gtk::PACK_SHRINK);
  texts->pack_start(*protocol, Gtk::PACK_SHRINK);
  row->pack_start(*flag, Gtk::PACK_SHRINK);
  row->pack_start(*texts, Gtk::PACK_EXPAND_WIDGET);
  item->add(*row);
  widgets::Name(*item, name + "-node-" + std::to_string(h.id));
  return item;
}

}  // namespace

HandlerPicker::HandlerPicker(runtime::Loop& loop, HandlerSource& source,
                             HandlerPickerModel::Groups groups, outbound_page::Flags& flags,
                             const l10n::AppLocalizations& l10n, Picked picked,
                             const std::string& name)
    : model_(loop, source, std::move(groups)),
      flags_(flags),
      picked_(std::move(picked)),
      name_(name) {
  widgets::Name(*this, name);
  widgets::Name(button_, name + "-add");
  widgets::Name(spinner_, name + "-loading");
  button_.set_image_from_icon_name("list-add-symbolic", Gtk::ICON_SIZE_MENU);
  button_.set_tooltip_text(l10n.Text(TextId::kPickerAddNode));
  button_.get_style_context()->add_class("kivo-tonal");
  button_.set_valign(Gtk::ALIGN_CENTER);
  spinner_.set_size_request(18, 18);
  add(button_, "button");
  add(spinner_, "loading");
  button_.signal_clicked().connect([this] { model_.Press(); });
  model_.changed.connect([this] {
    set_visible_child(model_.loading() ? static_cast<Gtk::Widget&>(spinner_) : button_);
    spinner_.property_active() = model_.loading();
  });
  model_.openRequest.connect([this] { Open(); });
  // Closing the menu in any way forgets the loaded nodes.
  menu_.signal_hide().connect([this] { model_.MenuClosed(); });
  widgets::Name(menu_, name + "-menu");
  show_all();
  // A stack switches only to a child that is itself visible, so this has to follow show_all.
  set_visible_child(button_);
}

HandlerPicker::~HandlerPicker() = default;

void HandlerPicker::Rebuild() {
  // get_children returns a copy of the list, so removing items does not disturb the loop. The
  // items go first, then the submenus they point to are destroyed.
  for (Gtk::Widget* child : menu_.get_children()) menu_.remove(*child);
  submenus_.clear();
  int i = 0;
  for (const NodeGroup& group : model_.groups()) {
    auto* item = Gtk::make_managed<Gtk::MenuItem>(GroupLabel(group));
    widgets::Name(*item, name_ + "-group-" + std::to_string(i++));
    auto sub = std::make_unique<Gtk::Menu>();
    for (const OutboundHandler& h : model_.entriesOf(group)) {
      Gtk::MenuItem* entry = NodeEntry(h, flags_, name_);
      // The node is captured by value: popdown hides the menu, which makes the model forget its
      // nodes before the callback runs, and a reference into them would then dangle.
      entry->signal_activate().connect([this, h] {
        menu_.popdown();
        if (picked_) picked_(h);
      });
      sub->append(*entry);
    }
    sub->show_all();
    item->set_submenu(*sub);
    submenus_.push_back(std::move(sub));
    menu_.append(*item);
  }
  menu_.show_all();
}

void HandlerPicker::Open() {
  // Rebuilding a menu that is on screen would pull the entries from under the user.
  if (menu_.get_visible()) return;
  Rebuild();
  menu_.popup_at_widget(this, Gdk::GRAVITY_SOUTH_WEST, Gdk::GRAVITY_NORTH_WEST, nullptr);
}

LandHandlerChip::LandHandlerChip(runtime::Loop& loop, HandlerSource& source, int64_t id,
                                 std::vector<NodeGroup> groups, outbound_page::Flags& flags,
                                 const l10n::AppLocalizations& l10n, Callbacks callbacks,
                                 const std::string& name)
    : loop_(loop),
      source_(source),
      model_(loop, source, id),
      flags_(flags),
      callbacks_(std::move(callbacks)),
      name_(name),
      delete_(l10n.Text(TextId::kDelete)) {
  widgets::Name(*this, name);
  widgets::Name(label_, name + "-label");
  widgets::Name(pick_, name + "-menu");
  widgets::Name(context_, name + "-context");
  widgets::Name(delete_, name + "-delete");
  deleted_text_ = l10n.Text(TextId::kPickerDeletedNode);
  face_.pack_start(icon_, Gtk::PACK_SHRINK);
  face_.pack_start(label_, Gtk::PACK_SHRINK);
  face_.pack_start(arrow_, Gtk::PACK_SHRINK);
  face_.get_style_context()->add_class("kivo-chip");
  add(face_);
  // Blank space of the chip's size until the first lookup ends.
  set_size_request(100, 32);
  // Keeps the show_all below, or one by a parent, from revealing the empty face; Show lifts this
  // once there is something to draw.
  face_.set_no_show_all(true);

  int i = 0;
  for (NodeGroup& group : groups) {
    auto model = std::make_unique<GroupHandlersModel>(loop_, source_, std::move(group));
    // The label comes from the model because `group` has been moved from.
    auto* item = Gtk::make_managed<Gtk::MenuItem>(GroupLabel(model->group()));
    widgets::Name(*item, name + "-group-" + std::to_string(i++));
    auto sub = std::make_unique<Gtk::Menu>();
    Gtk::Menu* subp = sub.get();
    GroupHandlersModel* modelp = model.get();
    // The raw pointers stay valid after the unique_ptrs are moved into the vectors, since such a
    // move does not relocate the object it owns. Clearing first makes a refill replace the old
    // entries instead of adding duplicates.
    auto fill = [this, subp, modelp] {
      for (Gtk::Widget* child : subp->get_children()) subp->remove(*child);
      for (const OutboundHandler& h : modelp->handlers()) {
        auto* entry = Gtk::make_managed<Gtk::MenuItem>(h.name());
        widgets::Name(*entry, name_ + "-node-" + std::to_string(h.id));
        const int64_t picked = h.id;
        entry->signal_activate().connect([this, picked] {
          if (callbacks_.change) callbacks_.change(picked);
        });
        subp->append(*entry);
      }
      subp->show_all();
    };
    // A source that answers at once has already loaded.
    fill();
    model->changed.connect(fill);
    item->set_submenu(*sub);
    pick_.append(*item);
    groups_.push_back(std::move(model));
    submenus_.push_back(std::move(sub));
  }
  pick_.show_all();
  // The arrow's direction is read from the menu's visibility, so the face has to be redrawn when
  // the menu opens or closes.
  pick_.signal_deactivate().connect([this] { Show(); });
  pick_.signal_show().connect([this] { Show(); });

  delete_.signal_activate().connect([this] {
    if (callbacks_.remove) callbacks_.remove();
  });
  context_.append(delete_);
  context_.show_all();

  add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK);
  signal_button_press_event().connect([this](GdkEventButton* e) {
    if (e->button == 3) {
      context_.popup_at_pointer(reinterpret_cast<GdkEvent*>(e));
      return true;
    }
    if (e->button == 1) {
      Toggle();
      return true;
    }
    return false;
  });
  // GTK does not keep a gesture alive on behalf of its widget; the member reference does, and
  // without it long presses would go unnoticed.
  long_press_ = Gtk::GestureLongPress::create(*this);
  long_press_->signal_pressed().connect([this](double, double) {
    context_.popup_at_widget(this, Gdk::GRAVITY_SOUTH_WEST, Gdk::GRAVITY_NORTH_WEST, nullptr);
  });
  model_.changed.connect([this] { Show(); });
  show_all();
  // If the first lookup has already ended by now, no further change would come to draw its result.
  Show();
}

LandHandlerChip::~LandHandlerChip() = default;

void LandHandlerChip::Toggle() {
  if (pick_.get_visible()) {
    pick_.popdown();
    return;
  }
  // 26 pixels below the chip's top-left corner.
  Gdk::Rectangle at(0, 26, 1, 1);
  // Before the chip is realized there is no window to anchor to, and the call does nothing. On a
  // chip 32 high the menu covers the last 6 pixels.
  if (auto window = get_window()) {
    pick_.popup_at_rect(window, at, Gdk::GRAVITY_NORTH_WEST, Gdk::GRAVITY_NORTH_WEST, nullptr);
  }
}

void LandHandlerChip::Show() {
  // While a lookup after the first one runs, the previous face stays on screen instead of going
  // blank.
  if (model_.loading()) return;
  set_size_request(-1, 32);
  if (model_.deleted()) {
    icon_.set_from_icon_name("dialog-error-symbolic", Gtk::ICON_SIZE_MENU);
    icon_.get_style_context()->add_class("error");
    label_.set_text(deleted_text_);
    arrow_.hide();
  } else {
    icon_.get_style_context()->remove_class("error");
    // Neither loading nor deleted has to mean that the model holds a node; this dereference
    // depends on it.
    const OutboundHandler& h = *model_.handler();
    if (auto pixbuf = flags_.Get(h.countryCode, 18)) {
      icon_.set(pixbuf);
    } else {
      // Drops an earlier flag or the error icon, which would otherwise stay beside a node that has
      // no picture.
      icon_.clear();
    }
    label_.set_text(h.name());
    arrow_.set_from_icon_name(pick_.get_visible() ? "pan-up-symbolic" : "pan-down-symbolic",
                              Gtk::ICON_SIZE_MENU);
    arrow_.show();
  }
  face_.set_no_show_all(false);
  face_.show();
  icon_.show();
  label_.show();
}

}  // namespace corvane::handler_picker
