#include "ui/app/outbound/outbound_page/node_grid_view.h"

#include "ui/widgets/name.h"
#include "ui/widgets/style.h"

namespace corvane::outbound_page {

using TextId = l10n::TextId;

namespace {

const char* FrameClass(CardFrame f) {
  switch (f) {
    case CardFrame::highlighted:
      return "kivo-node-card-highlighted";
    case CardFrame::marked:
      return "kivo-node-card-marked";
    case CardFrame::chosen:
      return "kivo-node-card-chosen";
    case CardFrame::plain:
      return "kivo-node-card-plain";
  }
  return "kivo-node-card-plain";
}

const char* ToneClass(Tone t) {
  switch (t) {
    case Tone::green:
      return "kivo-node-tone-green";
    case Tone::orange:
      return "kivo-node-tone-orange";
    case Tone::red:
      return "kivo-node-tone-red";
    case Tone::plain:
      return "kivo-node-tone-plain";
  }
  return "kivo-node-tone-plain";
}

template <class W, class... A>
W& Make(std::vector<std::unique_ptr<Gtk::Widget>>& parts, A&&... args) {
  auto w = std::make_unique<W>(std::forward<A>(args)...);
  W& ref = *w;
  parts.push_back(std::move(w));
  return ref;
}

}  // namespace

NodeCard::NodeCard(outbounds_bloc::OutboundBloc& bloc, const l10n::AppLocalizations& l10n,
                   Flags& flags, const OutboundHandler& node, const CardLook& look)
    : bloc_(bloc),
      frame_(FrameOf(node, look.highlighted, look.inUse, look.manual, look.multiSelect)),
      speed_text_(CardSpeed(node)),
      latency_text_(CardLatency(node)) {
  set_name("node-card-" + std::to_string(node.id));
  auto& overlay = Make<Gtk::Overlay>(parts_);
  auto& frame = Make<Gtk::Box>(parts_, Gtk::ORIENTATION_VERTICAL, 0);
  frame.set_margin_top(16);
  frame.set_margin_bottom(16);
  frame.set_margin_start(16);
  frame.set_margin_end(look.multiSelect ? 40 : 16);
  auto& outer = Make<Gtk::Box>(parts_, Gtk::ORIENTATION_VERTICAL, 0);
  outer.get_style_context()->add_class("kivo-node-card");
  outer.get_style_context()->add_class(FrameClass(frame_));
  outer.pack_start(frame, Gtk::PACK_EXPAND_WIDGET);

  // The flag tile, the name over the protocol.
  auto& top = Make<Gtk::Box>(parts_, Gtk::ORIENTATION_HORIZONTAL, 12);
  auto& tile = Make<Gtk::Box>(parts_, Gtk::ORIENTATION_HORIZONTAL, 0);
  tile.get_style_context()->add_class("kivo-node-flag-tile");
  auto& flag = Make<Gtk::Image>(parts_);
  if (Glib::RefPtr<Gdk::Pixbuf> pic = node.countryCode.empty() ? Glib::RefPtr<Gdk::Pixbuf>()
                                                               : flags.Get(node.countryCode, 24)) {
    flag.set(pic);
  } else {
    flag.set_from_icon_name("network-workgroup-symbolic", Gtk::ICON_SIZE_DND);
  }
  flag.set_size_request(32, 32);
  flag.set_margin_top(4);
  flag.set_margin_bottom(4);
  flag.set_margin_start(4);
  flag.set_margin_end(4);
  tile.pack_start(flag, Gtk::PACK_SHRINK);
  tile.set_valign(Gtk::ALIGN_CENTER);
  top.pack_start(tile, Gtk::PACK_SHRINK);
  auto& names = Make<Gtk::Box>(parts_, Gtk::ORIENTATION_VERTICAL, 2);
  auto& name = Make<Gtk::Label>(parts_, node.name());
  name.set_xalign(0);
  name.set_lines(2);
  name.set_line_wrap(true);
  name.set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  name.set_ellipsize(Pango::ELLIPSIZE_END);
  name.get_style_context()->add_class(widgets::type::kTitleSmall);
  name.get_style_context()->add_class("kivo-node-card-name");
  name.get_style_context()->add_class(
      FrameClass(NameToneOf(node, look.inUse, look.manual, look.multiSelect)));
  auto& protocol = Make<Gtk::Label>(parts_, node.displayProtocol().value_or(""));
  protocol.set_xalign(0);
  protocol.set_ellipsize(Pango::ELLIPSIZE_END);
  protocol.get_style_context()->add_class("kivo-node-card-protocol");
  names.pack_start(name, Gtk::PACK_SHRINK);
  names.pack_start(protocol, Gtk::PACK_SHRINK);
  names.set_valign(Gtk::ALIGN_CENTER);
  top.pack_start(names, Gtk::PACK_EXPAND_WIDGET);
  frame.pack_start(top, Gtk::PACK_SHRINK);

  if (look.showAddress) {
    auto& chip = Make<Gtk::Box>(parts_, Gtk::ORIENTATION_HORIZONTAL, 4);
    chip.get_style_context()->add_class("kivo-node-address");
    auto& pin = Make<Gtk::Image>(parts_);
    pin.set_from_icon_name("mark-location-symbolic", Gtk::ICON_SIZE_MENU);
    auto& address = Make<Gtk::Label>(parts_, node.displayAddress());
    address.set_ellipsize(Pango::ELLIPSIZE_END);
    address.set_xalign(0);
    address.get_style_context()->add_class("kivo-node-card-small");
    chip.pack_start(pin, Gtk::PACK_SHRINK);
    chip.pack_start(address, Gtk::PACK_EXPAND_WIDGET);
    chip.set_margin_top(16);
    frame.pack_start(chip, Gtk::PACK_SHRINK);
  }

  // The three metrics, spread over the width: each takes what it shows and an equal share of the
  // rest. A cell of a five-column grid beside the drawer and the side panel is narrower than three
  // equal shares of the widest value; the card keeps to its cell and cuts a value it cannot fit.
  auto& metrics = Make<Gtk::Box>(parts_, Gtk::ORIENTATION_HORIZONTAL, 0);
  metrics.set_margin_top(look.showAddress ? 12 : 16);
  const std::string id = std::to_string(node.id);
  auto& usable = Make<Gtk::Label>(parts_);
  const Usable u = UsableMark(node);
  usable.set_text(u == Usable::usable ? "✔" : u == Usable::unusable ? "✖" : "?");
  usable.get_style_context()->add_class(u == Usable::usable     ? "kivo-node-tone-green"
                                        : u == Usable::unusable ? "kivo-node-tone-red"
                                                                : "kivo-node-tone-grey");
  auto status = [this, node] {
    bloc_.Add(outbounds_bloc::StatusTestEvent{std::vector<OutboundHandler>{node}});
  };
  metrics.pack_start(
      Metric("node-card-" + id + "-usable", l10n.Text(TextId::kNodeColUsable), usable, status),
      Gtk::PACK_EXPAND_WIDGET);
  Gtk::Widget* speed = nullptr;
  if (node.speedTesting) {
    auto& spin = Make<Gtk::Spinner>(parts_);
    spin.set_size_request(12, 12);
    spin.start();
    speed = &spin;
  } else {
    auto& text = Make<Gtk::Label>(parts_, speed_text_);
    text.set_ellipsize(Pango::ELLIPSIZE_END);
    text.get_style_context()->add_class("kivo-node-card-value");
    text.get_style_context()->add_class(ToneClass(SpeedTone(node.speed)));
    speed = &text;
  }
  // The speed test is not on the node list yet: the metric shows the stored result only.
  metrics.pack_start(
      Metric("node-card-" + id + "-speed", l10n.Text(TextId::kNodeColSpeed), *speed, nullptr),
      Gtk::PACK_EXPAND_WIDGET);
  Gtk::Widget* latency = nullptr;
  if (node.usableTesting) {
    auto& spin = Make<Gtk::Spinner>(parts_);
    spin.set_size_request(12, 12);
    spin.start();
    latency = &spin;
  } else {
    auto& text = Make<Gtk::Label>(parts_, latency_text_);
    text.set_ellipsize(Pango::ELLIPSIZE_END);
    text.get_style_context()->add_class("kivo-node-card-value");
    text.get_style_context()->add_class(ToneClass(LatencyTone(node.ping)));
    latency = &text;
  }
  metrics.pack_start(
      Metric("node-card-" + id + "-latency", l10n.Text(TextId::kNodeColLatency), *latency, status),
      Gtk::PACK_EXPAND_WIDGET);
  frame.pack_end(metrics, Gtk::PACK_SHRINK);

  overlay.add(outer);
  if (look.multiSelect) {
    auto& mark = Make<Gtk::CheckButton>(parts_);
    mark.set_active(node.selectedInMultipleSelect);
    mark.set_halign(Gtk::ALIGN_END);
    mark.set_valign(Gtk::ALIGN_START);
    mark.set_margin_top(2);
    mark.set_margin_end(2);
    mark.set_size_request(40, 40);
    mark.get_style_context()->add_class("kivo-node-card-check");
    widgets::Name(mark, "node-card-" + id + "-mark");
    mark.signal_toggled().connect(
        [this, id = node.id] { bloc_.Add(outbounds_bloc::MultiSelectToggleEvent{id}); });
    overlay.add_overlay(mark);
  }
  add(overlay);
  show_all();
}

Gtk::Widget& NodeCard::Metric(const std::string& name, const std::string& label, Gtk::Widget& value,
                              std::function<void()> tap) {
  auto& box = Make<Gtk::Box>(parts_, Gtk::ORIENTATION_VERTICAL, 5);
  auto& caption = Make<Gtk::Label>(parts_, label);
  caption.set_ellipsize(Pango::ELLIPSIZE_END);
  caption.get_style_context()->add_class("kivo-node-card-small");
  box.pack_start(caption, Gtk::PACK_SHRINK);
  box.pack_start(value, Gtk::PACK_SHRINK);
  auto& button = Make<Gtk::Button>(parts_);
  button.set_relief(Gtk::RELIEF_NONE);
  button.get_style_context()->add_class("kivo-node-metric");
  button.add(box);
  widgets::Name(button, name);
  if (tap) {
    button.signal_clicked().connect(std::move(tap));
  } else {
    button.set_sensitive(false);
  }
  return button;
}

NodeGridView::NodeGridView(outbounds_bloc::OutboundBloc& bloc, const l10n::AppLocalizations& l10n,
                           Flags& flags)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      bloc_(bloc),
      l10n_(l10n),
      flags_(flags),
      last_(bloc.State()),
      grid_("node-grid", 100, kCardHeight, kCardGap,
            [this](size_t index) { return Build(index); }) {
  grid_.SetColumnRule([this](int) { return GridColumns(width_); });
  grid_.set_margin_top(8);
  grid_.set_margin_bottom(8);
  grid_.set_margin_start(8);
  grid_.set_margin_end(8);
  grid_.set_vexpand(true);
  pack_start(grid_, Gtk::PACK_EXPAND_WIDGET);
}

void NodeGridView::Show(const Input& in) {
  in_ = in;
  in_.state = &last_;
  width_ = in.width.value_or(0);
  built_.clear();
  grid_.SetCount(last_.handlers.size());
}

NodeCard* NodeGridView::CardOf(int64_t id) {
  auto it = built_.find(id);
  if (it == built_.end()) return nullptr;
  // Only while the card stands in the grid: one that scrolled away has gone.
  for (size_t i = 0; i < last_.handlers.size(); ++i) {
    if (last_.handlers[i].id == id) return grid_.IsBuilt(i) ? it->second : nullptr;
  }
  return nullptr;
}

std::unique_ptr<Gtk::Widget> NodeGridView::Build(size_t index) {
  if (index >= last_.handlers.size()) return nullptr;
  const OutboundHandler& node = last_.handlers[index];
  CardLook look;
  look.highlighted = in_.highlighted && *in_.highlighted == node.id;
  look.inUse = InUse(node, last_.using4, in_.selection);
  look.manual = in_.selection.manual;
  look.showAddress = last_.smallScreenPreference.showAddress;
  look.multiSelect = last_.multiSelect;
  auto card = std::make_unique<NodeCard>(bloc_, l10n_, flags_, node, look);
  built_[node.id] = card.get();
  // The card's metrics and mark are buttons and keep their own presses; the rest of the card is
  // the node's.
  card->add_events(Gdk::BUTTON_PRESS_MASK);
  card->signal_button_press_event().connect([this, id = node.id](GdkEventButton* e) {
    if (node_menu_ == nullptr) return false;
    for (const OutboundHandler& h : last_.handlers) {
      if (h.id == id) return node_menu_->OnPress(h, e, in_.selection);
    }
    return false;
  });
  return card;
}

GridSortButton::GridSortButton(outbounds_bloc::OutboundBloc& bloc,
                               const l10n::AppLocalizations& l10n)
    : bloc_(bloc), l10n_(l10n) {
  widgets::Name(*this, "node-grid-sort");
  set_tooltip_text(l10n.Text(TextId::kNodeSort));
  icon_.set_from_icon_name("view-sort-ascending-symbolic", Gtk::ICON_SIZE_BUTTON);
  set_image(icon_);
  set_popup(menu_);
}

void GridSortButton::Show(const std::optional<SortCol>& sort) {
  if (built_ && shown_ == sort) return;
  built_ = true;
  shown_ = sort;
  if (sort) {
    get_style_context()->add_class("kivo-node-sorting");
  } else {
    get_style_context()->remove_class("kivo-node-sorting");
  }
  for (Gtk::Widget* child : menu_.get_children()) menu_.remove(*child);
  items_.clear();
  for (const GridSortEntry& e : GridSortEntries(sort)) {
    if (e.key.empty()) {
      auto sep = std::make_unique<Gtk::SeparatorMenuItem>();
      menu_.append(*sep);
      sep->show();
      items_.push_back(std::move(sep));
      continue;
    }
    TextId text = TextId::kNodeSortClear;
    if (e.key == "remark") text = TextId::kNodeColRemark;
    if (e.key == "area") text = TextId::kNodeColArea;
    if (e.key == "protocol") text = TextId::kNodeColProtocol;
    if (e.key == "usable") text = TextId::kNodeColUsable;
    if (e.key == "speed") text = TextId::kNodeColSpeed;
    if (e.key == "latency") text = TextId::kNodeColLatency;
    if (e.key == "select") text = TextId::kNodeColSelect;
    std::string label = l10n_.Text(text);
    if (e.current) label += e.arrowUp ? " ↑" : " ↓";
    auto item = std::make_unique<Gtk::MenuItem>(label);
    widgets::Name(*item, "node-grid-sort-" + e.key);
    if (e.current) item->get_style_context()->add_class("kivo-node-sorting");
    item->signal_activate().connect(
        [this, sends = e.sends] { bloc_.Add(outbounds_bloc::SortHandlersEvent{sends}); });
    menu_.append(*item);
    item->show();
    items_.push_back(std::move(item));
  }
}

}  // namespace corvane::outbound_page
