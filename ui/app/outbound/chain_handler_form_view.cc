#include "ui/app/outbound/chain_handler_form_view.h"

#include "ui/widgets/name.h"
#include "ui/widgets/outbound_handler_form/view/outbound_handler_form_view.h"
#include "ui/widgets/style.h"

namespace corvane::outbound {

using l10n::TextId;

namespace {

const char* kMemberTarget = "application/x-kivo-chain-member";

Gtk::Box* Landmark(const std::string& icon, const std::string& text) {
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
  box->set_halign(Gtk::ALIGN_CENTER);
  box->pack_start(*Gtk::make_managed<Gtk::Image>(icon, Gtk::ICON_SIZE_BUTTON), Gtk::PACK_SHRINK);
  auto* l = Gtk::make_managed<Gtk::Label>(text);
  l->get_style_context()->add_class("kivo-primary-text");
  box->pack_start(*l, Gtk::PACK_SHRINK);
  return box;
}

}  // namespace

ChainHandlerFormView::ChainHandlerFormView(ChainHandlerForm& form,
                                           const l10n::AppLocalizations& l10n)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8),
      form_(form),
      l10n_(l10n),
      name_("chain/name", l10n.name()) {
  set_name("chain-handler-form");
  name_.SetText(form_.nameText());
  name_.entry().signal_changed().connect([this] { form_.nameText() = name_.Text(); });
  pack_start(name_, Gtk::PACK_SHRINK);
  pack_start(*Landmark("computer-symbolic", l10n_.Text(TextId::kHfYourDevices)), Gtk::PACK_SHRINK);
  pack_start(members_, Gtk::PACK_SHRINK);
  pack_start(*Landmark("weather-overcast-symbolic", l10n_.Text(TextId::kHfDestination)),
             Gtk::PACK_SHRINK);
  form_.SetOnChanged([this] {
    if (idle_.connected()) return;
    idle_ = Glib::signal_idle().connect([this] {
      Render();
      return false;
    });
  });
  Render();
  show_all_children();
}

ChainHandlerFormView::~ChainHandlerFormView() {
  idle_.disconnect();
  form_.SetOnChanged(nullptr);
}

void ChainHandlerFormView::MoveMember(size_t from, size_t to) { form_.Move(from, to); }

Gtk::Widget* ChainHandlerFormView::InsertButton(size_t position) {
  const std::string p = "chain/insert/" + std::to_string(position);
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
  row->set_margin_start(32);
  row->pack_start(*Gtk::make_managed<Gtk::Image>("go-down-symbolic", Gtk::ICON_SIZE_MENU),
                  Gtk::PACK_SHRINK);
  auto* button = Gtk::make_managed<Gtk::MenuButton>();
  widgets::Name(*button, p);
  button->set_image(*Gtk::make_managed<Gtk::Image>("list-add-symbolic", Gtk::ICON_SIZE_MENU));
  button->set_relief(Gtk::RELIEF_NONE);
  // The menus are the view's: they go with it, and with each redraw, not later.
  auto* menu = menus_.emplace_back(std::make_unique<Gtk::Menu>()).get();
  auto* add_new = Gtk::make_managed<Gtk::MenuItem>(l10n_.Text(TextId::kHfAddNewNode));
  widgets::Name(*add_new, p + "/new");
  add_new->signal_activate().connect([this, position] { form_.Insert(position, std::nullopt); });
  menu->append(*add_new);
  auto* existing = Gtk::make_managed<Gtk::MenuItem>(l10n_.Text(TextId::kHfUseExistingNode));
  widgets::Name(*existing, p + "/existing");
  auto* groups = menus_.emplace_back(std::make_unique<Gtk::Menu>()).get();
  const auto& gs = form_.groups();
  for (size_t g = 0; g < gs.size(); ++g) {
    auto* group = Gtk::make_managed<Gtk::MenuItem>(gs[g].name);
    widgets::Name(*group, p + "/group/" + std::to_string(g));
    auto* nodes = menus_.emplace_back(std::make_unique<Gtk::Menu>()).get();
    for (size_t n = 0; n < gs[g].nodes.size(); ++n) {
      auto* node = Gtk::make_managed<Gtk::MenuItem>(gs[g].nodes[n].tag());
      widgets::Name(*node, p + "/group/" + std::to_string(g) + "/" + std::to_string(n));
      kivo::outbound::OutboundHandlerConfig config = gs[g].nodes[n];
      node->signal_activate().connect([this, position, config] { form_.Insert(position, config); });
      nodes->append(*node);
    }
    group->set_submenu(*nodes);
    groups->append(*group);
  }
  existing->set_submenu(*groups);
  menu->append(*existing);
  menu->show_all();
  button->set_popup(*menu);
  row->pack_start(*button, Gtk::PACK_SHRINK);
  return row;
}

Gtk::Widget* ChainHandlerFormView::Tile(size_t index) {
  auto member = form_.members()[index];
  const std::string p = "chain/member/" + std::to_string(index);
  auto* tile = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
  tile->get_style_context()->add_class("kivo-surface-container");
  tile->get_style_context()->add_class("kivo-chain-tile");
  auto* head = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
  auto* remove = Gtk::make_managed<Gtk::Button>();
  widgets::Name(*remove, p + "/delete");
  remove->set_image(*Gtk::make_managed<Gtk::Image>("user-trash-symbolic", Gtk::ICON_SIZE_BUTTON));
  remove->set_relief(Gtk::RELIEF_NONE);
  const int64_t key = member->key();
  remove->signal_clicked().connect([this, key] { form_.Remove(key); });
  head->pack_start(*remove, Gtk::PACK_SHRINK);
  // The whole header is the drag handle and the button that opens and closes the tile.
  auto* toggle = Gtk::make_managed<Gtk::ToggleButton>();
  widgets::Name(*toggle, p);
  toggle->set_relief(Gtk::RELIEF_NONE);
  toggle->set_active(member->expanded());
  auto* titles = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
  auto* title = Gtk::make_managed<Gtk::Label>(member->name());
  title->set_xalign(0);
  titles->pack_start(*title, Gtk::PACK_SHRINK);
  auto* sub = Gtk::make_managed<Gtk::Label>(member->subtitle());
  sub->set_xalign(0);
  sub->get_style_context()->add_class(widgets::type::kBodySmall);
  titles->pack_start(*sub, Gtk::PACK_SHRINK);
  toggle->add(*titles);
  toggle->signal_toggled().connect([this, key, toggle] {
    if (toggle->get_active()) {
      form_.Expand(key);
    } else {
      form_.Collapse(key);
    }
  });
  std::vector<Gtk::TargetEntry> targets{Gtk::TargetEntry(kMemberTarget, Gtk::TARGET_SAME_APP)};
  toggle->drag_source_set(targets, Gdk::BUTTON1_MASK, Gdk::ACTION_MOVE);
  toggle->signal_drag_data_get().connect(
      [index](const Glib::RefPtr<Gdk::DragContext>&, Gtk::SelectionData& data, guint, guint) {
        data.set(kMemberTarget, std::to_string(index));
      });
  tile->drag_dest_set(targets, Gtk::DEST_DEFAULT_ALL, Gdk::ACTION_MOVE);
  tile->signal_drag_data_received().connect([this, index](const Glib::RefPtr<Gdk::DragContext>& ctx,
                                                          int, int, const Gtk::SelectionData& data,
                                                          guint, guint time) {
    const size_t from = std::stoul(data.get_data_as_string());
    ctx->drag_finish(true, false, time);
    // Dropped on a tile: the dragged one takes its place.
    MoveMember(from, from < index ? index + 1 : index);
  });
  head->pack_start(*toggle, Gtk::PACK_EXPAND_WIDGET);
  tile->pack_start(*head, Gtk::PACK_SHRINK);
  if (auto* form = member->form()) {
    // Named after its tile, so two open members do not share control names.
    auto* view = Gtk::make_managed<outbound_handler_form::OutboundHandlerFormView>(*form, p + "/");
    view->set_margin_start(8);
    view->set_margin_end(8);
    form->SetOnNameChanged([member, title](const std::string& n) {
      title->set_text(n);
      (void)member;
    });
    tile->pack_start(*view, Gtk::PACK_SHRINK);
  }
  return tile;
}

void ChainHandlerFormView::Render() {
  idle_.disconnect();
  for (Gtk::Widget* child : members_.get_children()) members_.remove(*child);
  menus_.clear();
  members_.pack_start(*InsertButton(0), Gtk::PACK_SHRINK);
  for (size_t i = 0; i < form_.members().size(); ++i) {
    members_.pack_start(*Tile(i), Gtk::PACK_SHRINK);
    members_.pack_start(*InsertButton(i + 1), Gtk::PACK_SHRINK);
  }
  members_.show_all();
}

runtime::Task<std::optional<kivo::outbound::ChainHandlerConfig>> ShowAddEditChainHandlerDialog(
    widgets::EditorPlace place, std::optional<kivo::outbound::ChainHandlerConfig> config,
    std::vector<std::string> group_names, ChainHandlerForm::LoadGroup load,
    outbound_handler_form::CertificatePort* api) {
  ChainHandlerForm form(config ? &*config : nullptr, std::move(group_names), std::move(load),
                        place.l10n, place.loop, api);
  ChainHandlerFormView view(form, place.l10n);
  form.Start();
  std::function<void(widgets::AdaptiveContext<kivo::outbound::ChainHandlerConfig>&)> on_save =
      [&form](widgets::AdaptiveContext<kivo::outbound::ChainHandlerConfig>& ctx) {
        auto chain = form.Save();
        if (!chain) {
          ctx.Snack(chain.error().Message(), kChainRefusalDuration);
          return;
        }
        ctx.Close(std::move(*chain));
      };
  widgets::AdaptiveOptions options;
  options.title = place.l10n.Text(TextId::kHfChainProxy);
  std::optional<kivo::outbound::ChainHandlerConfig> result =
      co_await widgets::showMyAdaptiveDialog<kivo::outbound::ChainHandlerConfig>(place, view,
                                                                                 on_save, options);
  co_return result;
}

}  // namespace corvane::outbound
