/*
 * Builds the home card for the nodes in use and swaps its content as the state changes. Every
 * notice from the speed figures or the proxy selector ends in NodesCardView::Refresh, which works
 * out the form, rebuilds the inner view only when the form differs, and then passes the active
 * nodes down. The active list compares them with what it shows and either updates the figures in
 * place or builds new node cards. The list of selected nodes is not fed this way: it watches the
 * repository itself for as long as it exists.
 */
#include "ui/app/home/cards/nodes_card_view.h"

#include "ui/app/home/cards/nodes_helper_view.h"
#include "ui/common/validators.h"
#include "ui/widgets/name.h"

namespace corvane::cards {

using l10n::TextId;

namespace {

// A small figure tile: an icon and a label in the figure's colour class, the value below it.
// With a note, the whole tile is a button that shows the note beside it.
std::unique_ptr<Gtk::Widget> Tile(const std::string& name, const std::string& icon,
                                  const std::string& label, const std::string& value,
                                  const char* colour, const std::string& note,
                                  std::vector<std::unique_ptr<Gtk::Dialog>>& notes,
                                  std::vector<Gtk::Label*>& values) {
  // The box is the tile, or the button's managed content.
  Gtk::Box* box = note.empty() ? new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 2)
                               : Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
  auto* head = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 4);
  auto* image = Gtk::make_managed<Gtk::Image>();
  image->set_from_icon_name(icon, Gtk::ICON_SIZE_MENU);
  auto* caption = Gtk::make_managed<Gtk::Label>(label);
  caption->get_style_context()->add_class("kivo-node-stat-label");
  // Every text of a tile gives way, so that the card follows the width it is given.
  caption->set_ellipsize(Pango::ELLIPSIZE_END);
  caption->set_xalign(0);
  head->pack_start(*image, Gtk::PACK_SHRINK);
  head->pack_start(*caption, Gtk::PACK_EXPAND_WIDGET);
  auto* figure = Gtk::make_managed<Gtk::Label>(value);
  figure->set_xalign(0);
  figure->set_ellipsize(Pango::ELLIPSIZE_END);
  figure->get_style_context()->add_class("kivo-node-stat-value");
  // Update later writes to these labels by position, so the order of the calls to Tile fixes which
  // figure is which.
  values.push_back(figure);
  box->pack_start(*head, Gtk::PACK_SHRINK);
  box->pack_start(*figure, Gtk::PACK_SHRINK);
  std::unique_ptr<Gtk::Widget> tile;
  if (note.empty()) {
    // This box came from plain new, not make_managed, so the unique_ptr is its one owner. In the
    // other branch the button owns the box and the unique_ptr owns the button.
    tile.reset(box);
  } else {
    auto owned_button = std::make_unique<Gtk::Button>();
    Gtk::Button* button = owned_button.get();
    widgets::Name(*button, name);
    button->set_relief(Gtk::RELIEF_NONE);
    button->add(*box);
    // The note is a small window of its own that goes when the user turns elsewhere.
    button->signal_clicked().connect([button, note, &notes] {
      auto dialog = std::make_unique<Gtk::Dialog>();
      widgets::Name(*dialog, "home-node-note");
      dialog->set_decorated(false);
      // get_toplevel returns the topmost widget, which is not a window while the button is outside
      // one; the note then simply has no parent window.
      if (auto* top = dynamic_cast<Gtk::Window*>(button->get_toplevel())) {
        dialog->set_transient_for(*top);
      }
      auto* text = Gtk::make_managed<Gtk::Label>(note);
      text->set_line_wrap(true);
      text->set_max_width_chars(40);
      text->set_margin_start(12);
      text->set_margin_end(12);
      text->set_margin_top(12);
      text->set_margin_bottom(12);
      dialog->get_content_area()->pack_start(*text, Gtk::PACK_SHRINK);
      Gtk::Dialog* shown = dialog.get();
      // Only hides: the dialog is in the middle of its own signal here, so it must not be
      // destroyed. It stays in notes until the next note replaces it or the card goes. Returning
      // false lets GTK's own focus handling run as well.
      dialog->signal_focus_out_event().connect([shown](GdkEventFocus*) {
        shown->hide();
        return false;
      });
      dialog->show_all();
      // Drops the previous note, hidden or not, so a card holds one note at most.
      notes.clear();
      notes.push_back(std::move(dialog));
    });
    tile = std::move(owned_button);
  }
  tile->get_style_context()->add_class("kivo-node-stat");
  tile->get_style_context()->add_class(colour);
  tile->set_hexpand(true);
  return tile;
}

// The line is managed: the container it is packed into deletes it, so the caller has to pack it.
Gtk::Widget* Divider() {
  auto* line = Gtk::make_managed<Gtk::Box>();
  line->get_style_context()->add_class("kivo-nodes-helper-divider");
  line->set_margin_top(8);
  line->set_margin_bottom(8);
  return line;
}

}  // namespace

// --- One node ---

NodeCardView::NodeCardView(const outbound::NodeInfo& node, const l10n::AppLocalizations& texts,
                           OpenNodePage open)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8) {
  // The tag goes into the names of the header and of the two note buttons, which keeps the widgets
  // of different nodes apart: tag "7" gives home-node-open-7 and home-node-rate-7.
  const std::string key = node.tag;
  auto* header = Gtk::make_managed<Gtk::Button>();
  widgets::Name(*header, "home-node-open-" + key);
  header->set_relief(Gtk::RELIEF_NONE);
  auto* lines = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
  auto* name = Gtk::make_managed<Gtk::Label>();
  // The name is free text inside markup. Unescaped, a name such as "A&B" would be invalid markup
  // and the label would not take it.
  name->set_markup("<b>" + Glib::Markup::escape_text(node.name) + "</b>");
  name->set_xalign(0);
  name->set_ellipsize(Pango::ELLIPSIZE_END);
  // The protocol is optional; without one the line ends after the dot.
  auto protocol = node.handler.displayProtocol();
  auto* where = Gtk::make_managed<Gtk::Label>(node.address + " · " + (protocol ? *protocol : ""));
  where->set_xalign(0);
  where->set_ellipsize(Pango::ELLIPSIZE_END);
  where->get_style_context()->add_class("kivo-nodes-helper-protocol");
  lines->pack_start(*name, Gtk::PACK_SHRINK);
  lines->pack_start(*where, Gtk::PACK_SHRINK);
  header->add(*lines);
  const std::optional<int64_t> id = home::NodePageIdOfTag(node.tag);
  // id and open are captured by value, as the constructor's arguments are gone by the time of a
  // click. A tag that gives no id opens the page at the top.
  header->signal_clicked().connect([open, id] {
    if (open) open(id);
  });
  pack_start(*header, Gtk::PACK_SHRINK);

  const auto& m = node.metrics;
  // Elements of a braced list are evaluated from left to right, so values_ is filled as rate,
  // latency, upload, download, the order Update counts on. The array is there because a vector's
  // initializer list would have to copy the unique_ptrs. The last two tiles have no note, hence
  // are no buttons and need no name.
  std::unique_ptr<Gtk::Widget> made[] = {
      Tile("home-node-rate-" + key, "power-profile-performance-symbolic",
           std::string(texts.Pick("Rate", "Скорость", "速率")), common::bytesToReadable(m.rate),
           "kivo-node-stat-rate",
           std::string(texts.Pick("Observerd rate of the node: speed of downloading 10KB data.",
                                  "Наблюдаемая скорость узла: скорость загрузки 10 КБ данных.",
                                  "观察到的节点速率：下载 10KB 数据的速度。")),
           notes_, values_),
      Tile("home-node-latency-" + key, "network-wireless-signal-good-symbolic",
           texts.Text(TextId::kHomeNodesLatency), LatencyText(m.latency), "kivo-node-stat-latency",
           std::string(texts.Pick("Observerd latency of the node: the time used to get a response",
                                  "Наблюдаемая задержка узла: время получения ответа",
                                  "观察到的节点延迟：获得响应所用的时间")),
           notes_, values_),
      Tile("", "go-up-symbolic", texts.Text(TextId::kHomeUpload), common::bytesToReadable(m.upload),
           "kivo-node-stat-upload", "", notes_, values_),
      Tile("", "go-down-symbolic", texts.Text(TextId::kHomeDownload),
           common::bytesToReadable(m.download), "kivo-node-stat-download", "", notes_, values_),
  };
  for (auto& tile : made) tiles_.push_back(std::move(tile));
  figures_.set_column_spacing(8);
  figures_.set_row_spacing(10);
  figures_.set_column_homogeneous(true);
  pack_start(figures_, Gtk::PACK_SHRINK);
  // Starts with one row of four. columns_ is still 0, so this call does attach the tiles;
  // on_size_allocate corrects the number once the real width is known.
  Arrange(4);
}

// Places the tiles row by row. With 2 columns, tiles 0 to 3 go to (0,0), (1,0), (0,1) and (1,1);
// with 4 they all stand in row 0. columns is a divisor and must be above zero. Taking a tile out
// of the grid does not destroy it, since tiles_ owns it, and it has to be out first because a
// widget can have only one parent.
void NodeCardView::Arrange(int columns) {
  if (columns == columns_) return;
  columns_ = columns;
  for (auto& tile : tiles_) {
    if (tile->get_parent() != nullptr) figures_.remove(*tile);
  }
  for (size_t i = 0; i < tiles_.size(); ++i) {
    figures_.attach(*tiles_[i], static_cast<int>(i) % columns, static_cast<int>(i) / columns);
  }
  figures_.show_all();
}

// An idle call still waiting holds this and would otherwise run on a destroyed card.
NodeCardView::~NodeCardView() { pending_.disconnect(); }

// The texts stand in the same order as values_. A label whose text has not changed is left alone,
// so a notice without news asks for no new layout.
void NodeCardView::Update(const outbound::NodeMetrics& m) {
  const std::string texts[] = {common::bytesToReadable(m.rate), LatencyText(m.latency),
                               common::bytesToReadable(m.upload),
                               common::bytesToReadable(m.download)};
  for (size_t i = 0; i < values_.size() && i < std::size(texts); ++i) {
    if (values_[i]->get_text() != texts[i]) values_[i]->set_text(texts[i]);
  }
}

// Closed notes are hidden but stay in notes_, so visibility is what counts here, not whether the
// vector has an entry.
bool NodeCardView::NoteShown() const {
  for (const auto& note : notes_) {
    if (note->get_visible()) return true;
  }
  return false;
}

void NodeCardView::on_size_allocate(Gtk::Allocation& allocation) {
  Gtk::Box::on_size_allocate(allocation);
  // A width equal to the limit still gets four columns; only a smaller one gets two.
  const int want = allocation.get_width() < home::kNodeCardOneRowWidth ? 2 : 4;
  // Rearranged after this allocation, never inside it.
  if (want != columns_ && !pending_.connected()) {
    // One call waits at a time. Should the width change again meanwhile, attaching the tiles leads
    // to a new allocation, and the comparison above is made once more. Returning false ends the
    // source, so pending_ is no longer connected and a later change can queue again.
    pending_ = Glib::signal_idle().connect([this, want] {
      Arrange(want);
      return false;
    });
  }
}

// --- The nodes carrying traffic ---

ActiveNodesView::ActiveNodesView(const l10n::AppLocalizations& texts, OpenNodePage open)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0), texts_(texts), open_(std::move(open)) {
  set_name("home-active-nodes");
  empty_.set_text("No active nodes");
  empty_.set_size_request(-1, 80);
  // With no horizontal scrolling the cards have to fit the width given, which the shortened labels
  // allow.
  scroll_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_ALWAYS);
  scroll_.set_propagate_natural_height(true);
  scroll_.set_max_content_height(227);
  scroll_.add(list_);
  absorb_ = std::make_unique<widgets::AbsorbScrollAtEdge>(scroll_);
  body_.pack_start(empty_, Gtk::PACK_SHRINK);
  body_.pack_start(scroll_, Gtk::PACK_SHRINK);
  card_ = std::make_unique<widgets::HomeCard>(
      "home-active-nodes-card",
      std::string(texts.Pick("Active Nodes", "Активные узлы", "活跃节点")),
      "network-transmit-symbolic", body_);
  card_->set_margin_bottom(10);
  pack_start(*card_, Gtk::PACK_SHRINK);
  // Order matters here. show_all first makes everything inside visible, the list in the scrolled
  // window included; the two flags then keep a parent's later show_all from bringing back the half
  // that Set has hidden. Set with no nodes picks the starting half, the empty text.
  show_all();
  empty_.set_no_show_all(true);
  scroll_.set_no_show_all(true);
  Set({});
}

// An empty list never counts as the same one. Otherwise the constructor's first call, with nothing
// shown and nothing given, would return early and leave both halves visible. The order counts too:
// the same nodes in another order are rebuilt, and open notes go with their cards.
void ActiveNodesView::Set(const std::vector<outbound::NodeInfo>& nodes) {
  // The same nodes take their new figures in place; another list is built anew.
  const bool same =
      !nodes.empty() && nodes.size() == cards_.size() &&
      std::equal(nodes.begin(), nodes.end(), shown_.begin(), [](const auto& a, const auto& b) {
        return a.tag == b.tag && a.name == b.name && a.address == b.address;
      });
  // Replaced only after the comparison. shown_ and cards_ have the same length between calls, so
  // the size check above also keeps std::equal within shown_.
  shown_ = nodes;
  if (same) {
    for (size_t i = 0; i < nodes.size(); ++i) cards_[i]->Update(nodes[i].metrics);
    return;
  }
  // Deleting a child takes it out of the list.
  for (Gtk::Widget* child : list_.get_children()) delete child;
  cards_.clear();
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (i > 0) list_.pack_start(*Divider(), Gtk::PACK_SHRINK);
    auto* card = Gtk::make_managed<NodeCardView>(nodes[i], texts_, open_);
    cards_.push_back(card);
    list_.pack_start(*card, Gtk::PACK_SHRINK);
  }
  list_.show_all();
  empty_.set_visible(nodes.empty());
  scroll_.set_visible(!nodes.empty());
  // The list keeps the height it needs up to its limit, whatever its parents give a scrolled
  // window by default.
  int minimum = 0, natural = 0;
  list_.get_preferred_height(minimum, natural);
  // A natural height of 180 gives a minimum of 180 and nothing to scroll; 600 gives 227 and the
  // rest scrolls. The limit must match the maximum set in the constructor, as GTK refuses a
  // minimum above it.
  scroll_.set_min_content_height(std::min(natural, 227));
}

// --- The selected nodes ---

CurrentNodesView::CurrentNodesView(CurrentNodesDeps deps)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0), d_(std::move(deps)) {
  set_name("home-current-nodes");
  card_ = std::make_unique<widgets::HomeCard>(
      "home-current-nodes-card",
      std::string(d_.texts.Pick("Current Nodes", "Текущие узлы", "当前节点")),
      "network-transmit-receive-symbolic", body_);
  card_->set_margin_bottom(10);
  pack_start(*card_, Gtk::PACK_SHRINK);
  show_all();
  outbound_repo::HandlerFilter selected;
  selected.selected = true;
  // Watching starts last, when the body that Set fills is already in the card. A failed read is
  // passed over and the rows shown before stay.
  watch_ = d_.repo.getHandlersStream(
      selected, [this](quarl::Result<std::vector<database::OutboundHandler>> rows) {
        if (rows) Set(std::move(*rows));
      });
}

void CurrentNodesView::Set(std::vector<database::OutboundHandler> nodes) {
  // Deleting the content takes it out of the body.
  delete content_;
  content_ = nullptr;
  // Counts nodes, not widgets: it is 0 while the add menu stands in the list's place.
  rows_ = nodes.size();
  if (nodes.empty()) {
    content_ = d_.add ? d_.add() : nullptr;
    if (content_ != nullptr) content_->set_halign(Gtk::ALIGN_CENTER);
  } else {
    auto* list = new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0);
    for (size_t i = 0; i < nodes.size(); ++i) {
      const database::OutboundHandler& row = nodes[i];
      if (i > 0) list->pack_start(*Divider(), Gtk::PACK_SHRINK);
      auto* button = Gtk::make_managed<Gtk::Button>();
      widgets::Name(*button, "home-current-node-" + std::to_string(row.id));
      button->set_relief(Gtk::RELIEF_NONE);
      button->set_size_request(-1, 54);
      auto* line = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
      auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
      texts->set_valign(Gtk::ALIGN_CENTER);
      auto* name = Gtk::make_managed<Gtk::Label>(row.name());
      name->set_xalign(0);
      name->set_ellipsize(Pango::ELLIPSIZE_END);
      auto protocol_text = row.displayProtocol();
      auto* protocol = Gtk::make_managed<Gtk::Label>(protocol_text ? *protocol_text : "");
      protocol->set_xalign(0);
      protocol->get_style_context()->add_class("kivo-nodes-helper-protocol");
      texts->pack_start(*name, Gtk::PACK_SHRINK);
      texts->pack_start(*protocol, Gtk::PACK_SHRINK);
      line->pack_start(*texts, Gtk::PACK_EXPAND_WIDGET);
      auto* figures = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 1);
      auto* speed = Gtk::make_managed<Gtk::Label>(SpeedText(row.speed));
      speed->get_style_context()->add_class("kivo-nodes-helper-speed");
      auto* latency = Gtk::make_managed<Gtk::Label>(LatencyText(row.ping));
      latency->get_style_context()->add_class("kivo-nodes-helper-latency");
      speed->set_xalign(1);
      latency->set_xalign(1);
      figures->pack_start(*speed, Gtk::PACK_SHRINK);
      figures->pack_start(*latency, Gtk::PACK_SHRINK);
      line->pack_start(*figures, Gtk::PACK_SHRINK);
      button->add(*line);
      // row refers into nodes, which is gone when Set returns, so the handler takes a copy of the
      // id.
      const int64_t id = row.id;
      button->signal_clicked().connect([this, id] {
        if (d_.open) d_.open(id);
      });
      list->pack_start(*button, Gtk::PACK_SHRINK);
    }
    content_ = list;
  }
  if (content_ != nullptr) {
    body_.pack_start(*content_, Gtk::PACK_SHRINK);
    // New widgets start hidden in GTK 3, and the constructor's show_all ran before these existed.
    content_->show_all();
  }
}

// --- The card ---

NodesCardView::NodesCardView(NodesCardDeps deps)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0), d_(std::move(deps)) {
  set_name("home-nodes");
  // The listeners only report later changes as far as this class relies on them, so the explicit
  // Refresh below sets the first form. Refresh takes no arguments and reads the current state
  // itself, which makes an extra call harmless.
  stats_conn_ = d_.stats.AddListener([this] { Refresh(); });
  selector_conn_ =
      d_.selector.Listen([this](const proxy_selector::ProxySelectorState&) { Refresh(); });
  Refresh();
}

// Runs at every notice, so the inner view is kept while the form stays the same; rebuilding it
// each time would close open notes and lose the scroll position. A missing manual function counts
// as not manual.
void NodesCardView::Refresh() {
  const auto form =
      home::NodesCardFormFor(d_.selector.State().showProxySelector, !d_.stats.activeNodes().empty(),
                             d_.manual && d_.manual());
  if (form != form_) {
    // Each view leaves the box before it is destroyed, and both are gone before a new one is made,
    // so at most one of the two exists.
    if (active_) remove(*active_);
    if (current_) remove(*current_);
    active_.reset();
    current_.reset();
    form_ = form;
    if (form == home::NodesCardForm::active) {
      active_ = std::make_unique<ActiveNodesView>(d_.current.texts, d_.current.open);
      pack_start(*active_, Gtk::PACK_SHRINK);
    } else if (form == home::NodesCardForm::current) {
      current_ = std::make_unique<CurrentNodesView>(d_.current);
      pack_start(*current_, Gtk::PACK_SHRINK);
    }
  }
  // Outside the branch above, because the figures change far more often than the form and a view
  // just made needs its nodes too.
  if (active_) active_->Set(d_.stats.activeNodes());
  // form_ starts as none, so with nothing to show at first no view is built and this line alone
  // hides the card.
  set_visible(form_ != home::NodesCardForm::none);
}

}  // namespace corvane::cards
