/*
 * Builds the dialog once, in a constructor, by packing texts, rows and pickers into content_ from
 * top to bottom, then starts tasks on loop_ for what has to be looked up. Additions take two
 * paths. A row's add button goes through Press or PressDomains, which turn it into a check mark,
 * while a picker goes through OpenPicker and a menu entry to Pick, which leaves the button as it
 * was. ReadSets fills sets_ in the background and OpenPicker reads it at click time, so the
 * pickers can be built before the set names are known. Tasks are spawned with lifetime_.Ref()
 * because they touch this view's widgets when they resume.
 */
#include "ui/app/log/log_page/session_details_view.h"

#include "ui/common/utils.h"
#include "ui/common/validators.h"
#include "ui/widgets/name.h"

namespace corvane::log_page {
namespace {

using TextId = l10n::TextId;
using runtime::Task;

// Adapts an addition with a result to the Task<void> that Pick takes, discarding that result. The
// task is taken by value so that the coroutine frame owns it until it has finished.
template <class T>
Task<void> Drop(Task<T> task) {
  co_await std::move(task);
}

// The enumerator's value is the index into sets_, which has three elements, so a new kind needs a
// larger array and a place in the ReadSets loop.
int Slot(log::SetKind kind) { return static_cast<int>(kind); }

// A disabled button emits no more clicks, so a marked addition can't be pressed again in this
// dialog.
void Mark(Gtk::Button* button) {
  button->set_image_from_icon_name("object-select-symbolic", Gtk::ICON_SIZE_BUTTON);
  button->set_sensitive(false);
}

}  // namespace

// The session and the set names are used only during construction. Click handlers and tasks
// therefore take copies of the strings they need, never references into `s`, `names` or the local
// `to`.
SessionDetailsView::SessionDetailsView(runtime::Loop& loop, log::SessionActions& actions,
                                       const l10n::AppLocalizations& l10n,
                                       const log::BuiltInSetNames& names, const log::SessionInfo& s,
                                       bool compact)
    : loop_(loop), actions_(actions), l10n_(l10n) {
  widgets::Name(*this, "log-session-details");
  // Decides the title and the add buttons together: when false, the title stays unset and each row
  // gets a null trailing widget. The pickers are added either way.
  const bool offers = log::OffersQuickAdd(s);
  if (offers) set_title(l10n.Text(log::QuestionFor(s.direct())));
  Init(500);
  const log::QuickAddTargets to = log::TargetsFor(s.direct(), names);

  if (!s.error.empty()) AddText(s.error, "kivo-error-text");
  // The icon goes only with an error that rules out the quick additions. An error on a session
  // that still offers them shows as text alone.
  if (!offers && !s.error.empty()) {
    auto* icon = Gtk::make_managed<Gtk::Image>();
    icon->set_from_icon_name("dialog-error-symbolic", Gtk::ICON_SIZE_DND);
    content_.pack_start(*icon, Gtk::PACK_SHRINK);
  }
  // The upload count decides whether the row exists; a missing download count is shown as 0. With
  // up 10 and down 20 the value reads "↑ 10   ↓ 20".
  if (s.up) {
    AddRow(l10n.Text(TextId::kLogTrafficStats),
           "↑ " + std::to_string(*s.up) + "   ↓ " + std::to_string(s.down.value_or(0)), nullptr);
  }
  // A direct session has a node row only when it has a non-empty fallback name to report; any
  // other session always has one.
  if (!s.direct() || (s.fallbackHandlerName && !s.fallbackHandlerName->empty())) {
    // The tag stands in until the node's (or the chain's) names are looked up.
    const std::string kLanding = "🛬";
    // With start position 0, rfind can match only at the beginning, so this is a prefix test. A
    // name that starts with the symbol counts as unnamed and is looked up like a missing one.
    const bool named = s.handlerName && s.handlerName->rfind(kLanding, 0) != 0;
    const std::string node =
        s.direct() ? l10n.Text(TextId::kLogDirect) : (named ? *s.handlerName : s.tag);
    const std::string fallback =
        s.fallbackHandlerName ? "  " + l10n.Text(TextId::kLogFallbackTo) + *s.fallbackHandlerName
                              : "";
    AddRow(l10n.Text(TextId::kLogNodeLabel), node + fallback, nullptr);
    if (!s.direct() && !named) {
      // rows_.back() is the row just added, so this has to come before the next AddRow. The label
      // pointer is passed rather than the Row, because rows_ may reallocate as it grows, and
      // NameNode takes its strings by value because it can outlive `s`.
      runtime::Spawn(loop_, lifetime_.Ref(),
                     NameNode(rows_.back().value, s.tag, s.handlerName, fallback), "node name");
    }
  }
  if (!s.direct()) {
    // This one tag is swapped for a localized text, so an English user reads "Proxy"; other tags
    // are shown as they are.
    const std::string selector =
        s.selectorTag == "代理" ? l10n.Text(TextId::kLogProxy) : s.selectorTag;
    AddRow(l10n.Text(TextId::kLogSelector), selector, nullptr);
  }

  // The destination, with its set picker's text and the one-press addition.
  const bool domain = common::isDomain(s.dst);
  // The button is made before its row because AddRow packs it as the trailing widget. The same
  // null test later decides whether there is a click to connect.
  Gtk::Button* add_address = offers ? AddButton("log-add-address") : nullptr;
  AddRow(l10n.Text(TextId::kLogAddress), s.dst, add_address);
  if (!s.resolver.empty()) AddText("DNS: " + s.resolver, "kivo-body-small");
  AddAddressPickers(s.dst);
  if (add_address) {
    add_address->signal_clicked().connect(
        [this, add_address, set = domain ? to.domainSet : to.ipSet, dst = s.dst] {
          // The task is created at the click, not when the dialog is built. Passing true marks the
          // button even if the address added nothing.
          Press(add_address, actions_.addAddress(set, dst), true);
        });
  }
  // A sniffed domain equal to the destination would only repeat the row above, so it is left out.
  if (!s.sniffDomain.empty() && s.sniffDomain != s.dst) {
    Gtk::Button* add = offers ? AddButton("log-add-sniff-domain") : nullptr;
    AddRow(l10n.Text(TextId::kLogSniffDomain), s.sniffDomain, add);
    AddDomainsPicker("log-pick-sniff-domain", s.sniffDomain);
    if (add) {
      add->signal_clicked().connect(
          [this, add, set = to.domainSet, text = s.sniffDomain] { PressDomains(add, set, text); });
    }
  }
  // The domain derived from the IP is a substitute, shown only when no domain was sniffed.
  if (s.sniffDomain.empty() && !s.ipToDomain.empty()) {
    Gtk::Button* add = offers ? AddButton("log-add-ip-to-domain") : nullptr;
    AddRow(l10n.Text(TextId::kLogIpToDomain), s.ipToDomain, add);
    AddDomainsPicker("log-pick-ip-to-domain", s.ipToDomain);
    if (add) {
      add->signal_clicked().connect(
          [this, add, set = to.domainSet, text = s.ipToDomain] { PressDomains(add, set, text); });
    }
  }
  if (!s.appId.empty()) {
    Gtk::Button* add = offers ? AddButton("log-add-app") : nullptr;
    AddRow(l10n.Text(TextId::kLogApp), s.appId, add);
    AddAppPickers(s.appId, "");
    if (add) {
      add->signal_clicked().connect([this, add, set = to.appSet, id = s.appId] {
        // Passing false means that an application which added nothing keeps its button pressable,
        // unlike an address.
        Press(add, actions_.addExactApp(set, id), false);
      });
    }
  }
  if (!s.appName().empty()) {
    Gtk::Button* add = offers ? AddButton("log-add-app-keyword") : nullptr;
    AddRow(l10n.Text(TextId::kLogAppKeyword), s.appName(), add);
    // The empty id leaves out the exact-app picker, so only the keyword picker appears under this
    // row.
    AddAppPickers("", s.appName());
    if (add) {
      add->signal_clicked().connect([this, add, set = to.appSet, name = s.appName()] {
        Press(add, actions_.addAppKeyword(set, name), false);
      });
    }
  }
  if (!s.matchedRule.empty()) AddRow(l10n.Text(TextId::kLogMatchedRule), s.matchedRule, nullptr);
  if (!s.inboundTag.empty()) AddRow(l10n.Text(TextId::kLogInbound), s.inboundTag, nullptr);
  if (!s.sniffProtocol.empty()) AddRow(l10n.Text(TextId::kLogProtocol), s.sniffProtocol, nullptr);
  if (!s.network.empty()) AddRow(l10n.Text(TextId::kLogNetwork), s.network, nullptr);
  (void)compact;
  if (!s.source.empty()) AddRow(l10n.Text(TextId::kLogSource), s.source, nullptr);
  // Has to follow the last picker. App pickers opted out of show-all in AddPicker, so they stay
  // hidden here.
  show_all_children();
  // Started last, when app_pickers_ is complete, because ReadSets reveals the pickers it finds
  // there and then clears the list.
  runtime::Spawn(loop_, lifetime_.Ref(), ReadSets(), "set pickers");
}

SessionDetailsView::SessionDetailsView(runtime::Loop& loop, log::SessionActions& actions,
                                       const l10n::AppLocalizations& l10n,
                                       const log::RejectEntry& r)
    : loop_(loop), actions_(actions), l10n_(l10n) {
  widgets::Name(*this, "log-reject-details");
  set_title(l10n.Text(TextId::kLogReject));
  Init(500);
  // The raw reason is readable at once. The label is kept in reason_ so that FormatReason can
  // replace its text later, which is why this line precedes that task.
  reason_ = &AddText(r.reason, "kivo-error-text");
  AddRow(l10n.Text(TextId::kLogAddress), r.dst, nullptr);
  AddAddressPickers(r.dst);
  if (!r.domain.empty()) {
    AddRow("Domain", r.domain, nullptr);
    AddDomainsPicker("log-pick-domain", r.domain);
  }
  if (!r.appId.empty()) {
    AddRow(l10n.Text(TextId::kLogApp), r.appId, nullptr);
    AddAppPickers(r.appId, "");
  }
  if (!r.appName().empty()) {
    AddRow(l10n.Text(TextId::kLogAppKeyword), r.appName(), nullptr);
    AddAppPickers("", r.appName());
  }
  show_all_children();
  runtime::Spawn(loop_, lifetime_.Ref(), FormatReason(r.reason), "reject reason");
  runtime::Spawn(loop_, lifetime_.Ref(), ReadSets(), "set pickers");
}

// Long content scrolls vertically only: the dialog grows with its content until the scrolled area
// is 600 high. Without horizontal scrolling, long values have to wrap.
void SessionDetailsView::Init(int width) {
  set_default_size(width, -1);
  scroll_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroll_.set_propagate_natural_height(true);
  scroll_.set_max_content_height(600);
  content_.set_margin_start(10);
  content_.set_margin_end(10);
  content_.set_margin_top(10);
  content_.set_margin_bottom(10);
  // Both constructors pass 500, which requests a content width of 460; a width of 400 would give
  // 360.
  content_.set_size_request(std::min(width, 500) - 40, -1);
  scroll_.add(content_);
  get_content_area()->pack_start(scroll_, Gtk::PACK_EXPAND_WIDGET);
}

// The label is managed by its container, so the returned reference stays valid while content_
// holds it. The reject constructor relies on this for reason_.
Gtk::Label& SessionDetailsView::AddText(const std::string& text, const char* css) {
  auto* label = Gtk::make_managed<Gtk::Label>(text);
  label->set_xalign(0);
  label->set_line_wrap(true);
  label->set_selectable(false);
  if (css != nullptr) label->get_style_context()->add_class(css);
  content_.pack_start(*label, Gtk::PACK_SHRINK);
  return *label;
}

// Besides packing the row, records its title and value label in rows_, where ValueOf and the node
// lookup find them. `trailing` may be null.
Gtk::Box& SessionDetailsView::AddRow(const std::string& title, const std::string& value,
                                     Gtk::Widget* trailing) {
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
  auto* t = Gtk::make_managed<Gtk::Label>(title);
  t->set_xalign(0);
  t->get_style_context()->add_class("kivo-label-large");
  auto* v = Gtk::make_managed<Gtk::Label>(value);
  v->set_xalign(0);
  v->set_line_wrap(true);
  // The limit of three lines works only together with wrapping and ellipsizing, so the three
  // settings belong together.
  v->set_lines(3);
  v->set_ellipsize(Pango::ELLIPSIZE_END);
  texts->pack_start(*t, Gtk::PACK_SHRINK);
  texts->pack_start(*v, Gtk::PACK_SHRINK);
  row->pack_start(*texts, Gtk::PACK_EXPAND_WIDGET);
  if (trailing != nullptr) {
    trailing->set_valign(Gtk::ALIGN_CENTER);
    row->pack_end(*trailing, Gtk::PACK_SHRINK);
  }
  content_.pack_start(*row, Gtk::PACK_SHRINK);
  rows_.push_back({title, v});
  return *row;
}

// The button comes back unpacked and without a handler. The caller passes it to AddRow, which
// gives it a parent, and connects the click.
Gtk::Button* SessionDetailsView::AddButton(const std::string& name) {
  auto* b = Gtk::make_managed<Gtk::Button>();
  widgets::Name(*b, name);
  b->set_image_from_icon_name("list-add-symbolic", Gtk::ICON_SIZE_BUTTON);
  b->get_style_context()->add_class("kivo-tonal");
  return b;
}

// Whatever isDomain doesn't accept is treated as an IP. For "cdn.web.test" two pickers appear, one
// adding the full name and one adding its root "web.test".
void SessionDetailsView::AddAddressPickers(const std::string& dst) {
  if (common::isDomain(dst)) {
    AddPicker("log-pick-address-domain", l10n_.Text(TextId::kLogAddToDomainSet),
              log::SetKind::kDomain, [this, dst](std::string set) {
                Pick(Drop(actions_.addAddress(std::move(set), dst)));
              });
    // The root domain on its own, as a picker of its own.
    const std::string root = common::getRootDomain(dst);
    // Without a root domain, only the picker for the full name is shown.
    if (!root.empty()) {
      AddPicker("log-pick-root-domain", root, log::SetKind::kDomain, [this, root](std::string set) {
        Pick(Drop(actions_.addRootDomain(std::move(set), root)));
      });
    }
    return;
  }
  AddPicker("log-pick-address-ip", l10n_.Text(TextId::kLogAddToIpSet), log::SetKind::kIp,
            [this, dst](std::string set) { Pick(Drop(actions_.addAddress(std::move(set), dst))); });
}

void SessionDetailsView::AddDomainsPicker(const std::string& name, const std::string& text) {
  AddPicker(name, l10n_.Text(TextId::kLogAddToDomainSet), log::SetKind::kDomain,
            [this, text](std::string set) {
              // Pickers pass true where the add buttons, in RunDomains, pass false. With true, the
              // tests see each listed domain stored as a RootDomain.
              Pick(Drop(actions_.addDomains(std::move(set), text, true)));
            });
}

// An empty argument skips its picker. Callers pass one value at a time so that each picker lands
// directly under its own row.
void SessionDetailsView::AddAppPickers(const std::string& app_id, const std::string& app_name) {
  if (!app_id.empty()) {
    AddPicker("log-pick-app", l10n_.Text(TextId::kLogAddToAppSet), log::SetKind::kApp,
              [this, app_id](std::string set) {
                Pick(Drop(actions_.addExactApp(std::move(set), app_id)));
              });
  }
  if (!app_name.empty()) {
    AddPicker("log-pick-app-keyword", l10n_.Text(TextId::kLogAddToAppSet), log::SetKind::kApp,
              [this, app_name](std::string set) {
                Pick(Drop(actions_.addAppKeyword(std::move(set), app_name)));
              });
  }
}

void SessionDetailsView::AddPicker(const std::string& name, const std::string& text,
                                   log::SetKind kind, std::function<void(std::string)> pick) {
  auto* button = Gtk::make_managed<Gtk::Button>(text);
  widgets::Name(*button, name);
  button->set_relief(Gtk::RELIEF_NONE);
  button->set_halign(Gtk::ALIGN_START);
  button->get_style_context()->add_class("kivo-body-small");
  if (auto* label = dynamic_cast<Gtk::Label*>(button->get_child())) {
    label->set_xalign(0);
    label->set_line_wrap(true);
    label->set_lines(3);
    label->set_ellipsize(Pango::ELLIPSIZE_END);
  }
  // Each menu is held by unique_ptr, so the raw pointer captured by the click handler stays valid
  // when menus_ reallocates.
  menus_.push_back(std::make_unique<widgets::ContextMenu>(*button));
  widgets::ContextMenu* menu = menus_.back().get();
  button->signal_clicked().connect([this, button, menu, kind, name, pick = std::move(pick)] {
    OpenPicker(*button, *menu, kind, name, pick);
  });
  content_.pack_start(*button, Gtk::PACK_SHRINK);
  // The sets are still unread during construction, so app pickers start hidden. Without
  // no_show_all, the constructor's show_all_children would reveal them.
  if (kind == log::SetKind::kApp && !sets_[Slot(kind)]) {
    button->set_no_show_all(true);
    button->hide();
    app_pickers_.push_back(button);
  }
}

// Builds the entries afresh on each click, so a menu opened after ReadSets has stored its kind
// lists the names without any update to the button.
void SessionDetailsView::OpenPicker(Gtk::Button& button, widgets::ContextMenu& menu,
                                    log::SetKind kind, const std::string& name,
                                    const std::function<void(std::string)>& pick) {
  // Until the sets have been read the menu has no items.
  std::vector<widgets::MenuEntry> entries;
  if (const auto& sets = sets_[Slot(kind)]) {
    for (const std::string& set : *sets) {
      // The entry is named after picker and set, such as "log-pick-app-Games". It copies `pick`
      // and `set` because it is activated after this function has returned.
      entries.push_back({name + "-" + set, set, [pick, set] { pick(set); }});
    }
  }
  widgets::PressPoint at;
  // A button draws in its parent's window and its allocation is relative to that window, so this
  // point is the button's lower left corner. A button at y 200 with height 30 opens its menu at y
  // 230.
  at.window = button.get_window();
  const Gtk::Allocation a = button.get_allocation();
  at.x = a.get_x();
  at.y = a.get_y() + a.get_height();
  // gtk_get_current_event returns a copy that the caller has to free, hence the deleter. It
  // returns null when no event is being handled, and then the trigger stays unset.
  if (GdkEvent* e = gtk_get_current_event()) at.trigger.reset(e, gdk_event_free);
  menu.Open(at, entries);
}

// Reads the kinds one after another and stores each as it arrives, so the domain menu can have
// items while the app sets are still loading. App pickers appear only after all three reads.
Task<void> SessionDetailsView::ReadSets() {
  for (log::SetKind kind : {log::SetKind::kDomain, log::SetKind::kIp, log::SetKind::kApp}) {
    sets_[Slot(kind)] = co_await actions_.setNames(kind);
  }
  for (Gtk::Button* b : app_pickers_) {
    b->set_no_show_all(false);
    b->show();
  }
  app_pickers_.clear();
}

// The picker isn't marked or disabled, so another set can be chosen afterwards.
void SessionDetailsView::Pick(Task<void> add) {
  runtime::Spawn(loop_, lifetime_.Ref(), std::move(add), "set picker");
}

// Returns the first row with this title, or an empty string if there is none. The text comes from
// the label itself, so a node name that arrived later is included.
std::string SessionDetailsView::ValueOf(const std::string& title) const {
  for (const Row& r : rows_) {
    if (r.title == title) return r.value->get_text();
  }
  return {};
}

void SessionDetailsView::Press(Gtk::Button* button, Task<log::AddOutcome> add, bool always_mark) {
  runtime::Spawn(loop_, lifetime_.Ref(), RunAdd(button, std::move(add), always_mark), "quick add");
}

void SessionDetailsView::PressDomains(Gtk::Button* button, std::string set, std::string text) {
  runtime::Spawn(loop_, lifetime_.Ref(), RunDomains(button, std::move(set), std::move(text)),
                 "quick add domains");
}

// kAdded always marks the button and kNothing marks it only with always_mark. After any other
// outcome the button stays pressable for another try.
Task<void> SessionDetailsView::RunAdd(Gtk::Button* button, Task<log::AddOutcome> add,
                                      bool always_mark) {
  const log::AddOutcome outcome = co_await std::move(add);
  // An address that added nothing still marks the button; a failed write leaves it.
  const bool mark =
      outcome == log::AddOutcome::kAdded || (always_mark && outcome == log::AddOutcome::kNothing);
  if (mark) Mark(button);
}

Task<void> SessionDetailsView::RunDomains(Gtk::Button* button, std::string set, std::string text) {
  const int stored = co_await actions_.addDomains(std::move(set), std::move(text), false);
  // One stored domain is enough to mark the button, even if the text listed more.
  if (stored > 0) Mark(button);
}

// Replaces the provisional tag, so "12-34  Fallback to Oslo" can become "Tokyo → Berlin  Fallback
// to Oslo". The fallback text is passed along because set_text overwrites the whole label.
Task<void> SessionDetailsView::NameNode(Gtk::Label* label, std::string tag,
                                        std::optional<std::string> handler_name,
                                        std::string fallback) {
  const std::string name = co_await actions_.nodeName(std::move(tag), std::move(handler_name));
  label->set_text(name + fallback);
}

Task<void> SessionDetailsView::FormatReason(std::string reason) {
  std::string shown = co_await actions_.formatRejectReason(std::move(reason));
  // reason_ is set only by the constructor for refusals and is null in a session's view.
  if (reason_ != nullptr) reason_->set_text(shown);
}

}  // namespace corvane::log_page
