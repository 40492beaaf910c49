#include "ui/app/home/cards/nodes_helper_view.h"

#include "ui/app/outbound/outbound_page/flags_view.h"
#include "ui/widgets/name.h"

#include <fmt/format.h>

#include <utility>

namespace corvane::cards {

using database::OutboundHandler;
using home::NodesHelperSegment;
using l10n::TextId;

std::string SpeedText(double mbps) { return mbps > 0 ? fmt::format("{:.1f} Mbps", mbps) : "--"; }

std::string LatencyText(int64_t ms) { return ms >= 1 ? fmt::format("{}ms", ms) : "--"; }

namespace {

Gtk::Box* Line(const std::string& icon, const std::string& text, const char* css) {
  auto* line = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 2);
  line->set_halign(Gtk::ALIGN_END);
  line->get_style_context()->add_class(css);
  auto* image = Gtk::make_managed<Gtk::Image>();
  image->set_from_icon_name(icon, Gtk::ICON_SIZE_MENU);
  image->set_pixel_size(12);
  auto* label = Gtk::make_managed<Gtk::Label>(text);
  label->get_style_context()->add_class(css);
  // A speed of a thousand megabits and more still leaves the row within half a 600-wide window;
  // the node's name gives way first, since the figures keep eight characters.
  label->set_ellipsize(Pango::ELLIPSIZE_END);
  label->set_width_chars(8);
  label->set_xalign(1);
  line->pack_start(*image, Gtk::PACK_SHRINK);
  line->pack_start(*label, Gtk::PACK_SHRINK);
  return line;
}

}  // namespace

NodesHelperView::NodesHelperView(NodesHelperViewDeps deps)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0),
      d_(std::move(deps)),
      helper_(std::make_unique<home::NodesHelperCubit>(d_.loop, d_.ports)),
      flags_(std::make_unique<outbound_page::Flags>()) {
  set_name("home-nodes-helper");
  const l10n::AppLocalizations& t = d_.texts;
  segments_ = std::make_unique<widgets::SegmentedControl>(
      "nodes-helper-segment",
      std::vector<widgets::Segment>{
          {"nodes-helper-speed", t.Text(TextId::kHomeNodesSpeed), "go-down-symbolic"},
          {"nodes-helper-latency", t.Text(TextId::kHomeNodesLatency),
           "network-wireless-signal-good-symbolic"},
          {"nodes-helper-recent", t.Text(TextId::kHomeNodesRecent),
           "document-open-recent-symbolic"}},
      static_cast<int>(helper_->State().segment),
      [this](int index) { helper_->setSegment(static_cast<NodesHelperSegment>(index)); });
  segments_->SetDecorated(t.language() == l10n::Language::zh);
  segments_->set_halign(Gtk::ALIGN_START);
  // From 600 the card has half of what the rail leaves; its parts fit there.
  segments_->get_style_context()->add_class("kivo-nodes-helper-segments");
  body_.pack_start(*segments_, Gtk::PACK_SHRINK);

  scroll_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroll_.set_propagate_natural_height(true);
  scroll_.set_max_content_height(d_.maxHeight);
  scroll_.add(list_);
  absorb_ = std::make_unique<widgets::AbsorbScrollAtEdge>(scroll_);
  body_.pack_start(scroll_, Gtk::PACK_EXPAND_WIDGET);

  card_ = std::make_unique<widgets::HomeCard>(
      "home-nodes-helper-card", t.Text(TextId::kHomeRecommendedNodes), "starred-symbolic", body_);
  pack_start(*card_, Gtk::PACK_EXPAND_WIDGET);
  Refresh(helper_->State());
  // Rebuilt from the loop's idle time: a state may come from inside a handler of an entry's own
  // control, which must not be destroyed under it.
  state_conn_ = helper_->Listen([this](const home::NodesHelperState&) {
    if (pending_.connected()) return;
    pending_ = Glib::signal_idle().connect([this] {
      Refresh(helper_->State());
      return false;
    });
  });
  show_all();
}

NodesHelperView::~NodesHelperView() {
  state_conn_ = {};
  pending_.disconnect();
  helper_->Close();
  ClearEntries();
}

void NodesHelperView::ClearEntries() {
  // The entries are the view's own (not managed): each rebuild and the view's end free them.
  for (Gtk::Widget* child : list_.get_children()) {
    list_.remove(*child);
    delete child;
  }
}

void NodesHelperView::Refresh(const home::NodesHelperState& state) {
  segments_->SetSelected(static_cast<int>(state.segment));
  ClearEntries();
  const bool manual = d_.manual && d_.manual();
  shown_ = home::NodesHelperCubit::ShownCount(state.rows.size(), d_.layout.width());
  for (size_t i = 0; i < shown_; ++i) {
    if (i > 0) {
      auto* divider = new Gtk::Box();
      divider->set_size_request(-1, 1);
      divider->get_style_context()->add_class("kivo-nodes-helper-divider");
      list_.pack_start(*divider, Gtk::PACK_SHRINK);
    }
    const OutboundHandler& row = state.rows[i];
    list_.pack_start(*MakeEntry(row, i, state.testing.count(row.id) > 0, manual), Gtk::PACK_SHRINK);
  }
  list_.show_all();
}

Gtk::Widget* NodesHelperView::MakeEntry(const OutboundHandler& row, size_t index, bool testing,
                                        bool manual) {
  const std::string key = std::to_string(row.id);
  // A tap on the row switches the node only in manual selection; the test area keeps its own.
  auto* tap = new Gtk::EventBox();
  auto* line = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 4);
  line->set_margin_top(6);
  line->set_margin_bottom(6);
  tap->add(*line);

  auto* flag = Gtk::make_managed<Gtk::Image>();
  if (auto picture = flags_->Get(row.countryCode, 18)) {
    flag->set(picture);
  } else {
    flag->set_from_icon_name("network-workgroup-symbolic", Gtk::ICON_SIZE_LARGE_TOOLBAR);
  }
  line->pack_start(*flag, Gtk::PACK_SHRINK);

  auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
  texts->set_valign(Gtk::ALIGN_CENTER);
  auto* name = Gtk::make_managed<Gtk::Label>(row.name());
  name->set_xalign(0);
  name->set_ellipsize(Pango::ELLIPSIZE_END);
  auto protocol_text = row.displayProtocol();
  auto* protocol = Gtk::make_managed<Gtk::Label>(protocol_text ? *protocol_text : "");
  protocol->set_xalign(0);
  protocol->set_ellipsize(Pango::ELLIPSIZE_END);
  protocol->get_style_context()->add_class("kivo-nodes-helper-protocol");
  texts->pack_start(*name, Gtk::PACK_SHRINK);
  texts->pack_start(*protocol, Gtk::PACK_SHRINK);
  line->pack_start(*texts, Gtk::PACK_EXPAND_WIDGET);

  auto* test = Gtk::make_managed<Gtk::Button>();
  widgets::Name(*test, "nodes-helper-test-" + key);
  test->set_relief(Gtk::RELIEF_NONE);
  test->set_valign(Gtk::ALIGN_CENTER);
  test->get_style_context()->add_class("kivo-nodes-helper-test");
  if (testing) {
    auto* spinner = Gtk::make_managed<Gtk::Spinner>();
    spinner->set_size_request(12, 12);
    spinner->start();
    test->add(*spinner);
    // A second press during a test does nothing.
    test->set_sensitive(false);
  } else {
    auto* figures = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 1);
    figures->pack_start(*Line("go-down-symbolic", SpeedText(row.speed), "kivo-nodes-helper-speed"),
                        Gtk::PACK_SHRINK);
    figures->pack_start(*Line("network-wireless-signal-good-symbolic", LatencyText(row.ping),
                              "kivo-nodes-helper-latency"),
                        Gtk::PACK_SHRINK);
    test->add(*figures);
    test->signal_clicked().connect([this, index] { helper_->testEntry(index); });
  }
  line->pack_start(*test, Gtk::PACK_SHRINK);

  if (manual) {
    auto* toggle = Gtk::make_managed<Gtk::Switch>();
    widgets::Name(*toggle, "nodes-helper-switch-" + key);
    toggle->set_valign(Gtk::ALIGN_CENTER);
    // Drawn at 80 % of a switch's size.
    toggle->get_style_context()->add_class("kivo-nodes-helper-switch");
    toggle->set_active(row.selected);
    toggle->property_active().signal_changed().connect(
        [this, index, toggle] { helper_->switchEntry(index, toggle->get_active()); });
    line->pack_start(*toggle, Gtk::PACK_SHRINK);
    const bool selected = row.selected;
    tap->signal_button_release_event().connect([this, index, selected](GdkEventButton* e) {
      if (e->button != 1) return false;
      helper_->switchEntry(index, !selected);
      return true;
    });
  }
  return tap;
}

}  // namespace corvane::cards
