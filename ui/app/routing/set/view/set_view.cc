/*
 * Shows the page that lists domain, app and IP sets, edits them in dialogs and manages the items
 * inside the selected one. State flows down: SetPageView holds one list view at a time, a list
 * view holds the item editor of its selected set, and these views redraw from the object they
 * listen to. Edits flow back: a coroutine awaits a dialog, then hands its optional result, empty
 * or not, to that object. Views own their widgets through unique_ptr while containers only display
 * them, so teardown order matters, and a rebuild that would destroy the clicked widget waits for
 * an idle turn.
 */
#include "ui/app/routing/set/view/set_view.h"

#include "ui/app/dialogs/dialogs_view.h"
#include "ui/app/routing/labels/routing_labels.h"
#include "ui/widgets/add_button.h"
#include "ui/widgets/name.h"
#include "ui/widgets/press.h"
#include "ui/widgets/set_picker/set_picker_view.h"
#include "ui/widgets/style.h"

#include <algorithm>

namespace corvane::set_view {

using kivo::common::geo::CIDR;
using kivo::common::geo::Domain;
using kivo::router::AppId;
using l10n::TextId;
using runtime::Task;

namespace {

void Muted(Gtk::Label& label) {
  label.get_style_context()->add_class("kivo-sub-muted");
  label.get_style_context()->add_class(widgets::type::kBodySmall);
}

// Runs `fn` on the loop's next idle turn, unless `owner` is gone by then.
void OnIdle(sigc::trackable& owner, std::function<void()> fn) {
  // track_obj ties the slot to `owner`: when the owner is destroyed the slot becomes empty, and
  // calling an empty slot does nothing. A bare lambda that captures `this` gives sigc nothing to
  // track, so callers must pass the object their lambda captures.
  Glib::signal_idle().connect_once(sigc::track_obj(std::move(fn), owner));
}

// Empties a wrap whose chips were destroyed already: each left the entry the wrap made for it.
void DropEntries(Gtk::FlowBox& wrap) {
  // get_children() returns a vector of its own, so removing entries does not disturb the loop.
  // Destroy the chips before calling this, and take out a widget that is to be used again with
  // Unparent first.
  for (Gtk::Widget* entry : wrap.get_children()) wrap.remove(*entry);
}

// A chip in a wrap at its natural width (a full line would stretch it otherwise).
void Put(widgets::ChipWrap& wrap, Gtk::Widget& chip) {
  chip.set_halign(Gtk::ALIGN_START);
  wrap.Add(chip);
}

// Takes `w` out of whatever holds it.
void Unparent(Gtk::Widget& w) {
  // GTK refuses to add a widget that still has a parent, so widgets kept across rebuilds pass
  // through here before they are placed again. On a first rebuild the widget has no parent yet and
  // nothing happens.
  if (Gtk::Container* parent = w.get_parent()) parent->remove(w);
}

// A tonal "+" menu button with the given entries (name, label, icon, run).
struct MenuItemSpec {
  std::string name;
  std::string label;
  std::function<void()> run;
};
// `items` takes ownership of the menu items while `menu` merely refers to them, so `items`, `menu`
// and `button` belong in the same object. The run functions are copied into the signal
// connections, which lets callers pass a temporary list of specs.
void BuildMenu(Gtk::MenuButton& button, Gtk::Menu& menu,
               std::vector<std::unique_ptr<Gtk::MenuItem>>& items,
               const std::vector<MenuItemSpec>& specs) {
  button.set_image_from_icon_name("list-add-symbolic");
  button.get_style_context()->add_class("kivo-tonal");
  button.set_relief(Gtk::RELIEF_NONE);
  button.set_halign(Gtk::ALIGN_START);
  button.set_valign(Gtk::ALIGN_CENTER);
  button.set_popup(menu);
  for (const auto& s : specs) {
    auto item = std::make_unique<Gtk::MenuItem>(s.label);
    widgets::Name(*item, s.name);
    item->signal_activate().connect(s.run);
    menu.append(*item);
    // Moving the unique_ptr leaves the widget at its address, so the menu's reference to it stays
    // good.
    items.push_back(std::move(item));
  }
  // Menu items start hidden. On a menu, show_all shows the entries without popping the menu up.
  menu.show_all();
}

// The group label of a kind of domain (no delete action).
// The style of an item chip in a grid; group labels take their group's index.
constexpr int kChipStyle = 100;
// The most an item grid takes before it scrolls (the domain editor's box).
constexpr int kItemsMaxHeight = 400;
// The position here is the group index g throughout AppItemsView: it picks the caption, the style
// class and s.groups[g]. Changing the order therefore means changing the class array and the
// state's groups along with it.
constexpr AppId::Type kAppKinds[] = {AppId::Keyword, AppId::Prefix, AppId::Exact};

// The caller owns the result. The grids' rebinders later recognise a group label by a cast to
// Gtk::Label, so the widget returned here has to stay one.
std::unique_ptr<Gtk::Widget> GroupLabel(const std::string& text, const char* style_class) {
  auto label = std::make_unique<Gtk::Label>(text);
  label->get_style_context()->add_class("kivo-rule-domain-header");
  label->get_style_context()->add_class(style_class);
  label->get_style_context()->add_class(widgets::type::kLabelMedium);
  label->set_valign(Gtk::ALIGN_CENTER);
  return label;
}

// Plain has no case of its own: it falls to the default together with any value not named above,
// so there is a caption for whatever type arrives.
std::string DomainLabel(Domain::Type t, const l10n::AppLocalizations& l) {
  switch (t) {
    case Domain::Regex:
      return l.Text(TextId::kDomainRegex);
    case Domain::RootDomain:
      return l.Text(TextId::kDomainRootDomain);
    case Domain::Full:
      return l.Text(TextId::kDomainFull);
    default:
      return l.Text(TextId::kDomainPlain);
  }
}

// The URL list editor inside a set form: one row per URL with its delete button, then the field
// and its add button.
class ClashRuleView final : public Gtk::Box {
 public:
  // The view edits `urls` in place and keeps only a reference, so the form that owns it must
  // outlive the view. Text typed but not yet added is mirrored into urls_.typed, where it is
  // available to the form when the user saves without pressing the add button.
  ClashRuleView(rule_set::ClashRuleUrls& urls, const l10n::AppLocalizations& l10n)
      : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 4),
        urls_(urls),
        field_("clash-rule-url", l10n.Text(TextId::kSetUrls), {},
               l10n.Text(TextId::kSetOnlyClashRules)) {
    field_.entry().set_placeholder_text("https://example.com/rules.yaml");
    // Filled before the changed handler is connected, so showing the stored text does not write it
    // back.
    field_.entry().set_text(urls_.typed);
    field_.entry().signal_changed().connect([this] { urls_.typed = field_.Text(); });
    widgets::Name(add_, "clash-rule-add");
    add_.set_image_from_icon_name("list-add-symbolic");
    add_.set_valign(Gtk::ALIGN_CENTER);
    add_.signal_clicked().connect([this] {
      // When Add refuses the typed text, the field and the rows stay as they are and the user can
      // correct the entry.
      if (!urls_.Add()) return;
      field_.SetText("");
      // This rebuild may run at once: the add button sits in entry_row_ and is not among the
      // widgets that Rebuild destroys.
      Rebuild();
    });
    pack_start(rows_, false, false);
    entry_row_.pack_start(field_, true, true);
    entry_row_.pack_start(add_, false, false);
    pack_start(entry_row_, false, false);
    Rebuild();
  }

 private:
  // Redraws the rows from the URL list. They are remade as a whole because names and delete
  // handlers carry a position, which changes for later rows whenever one is removed.
  void Rebuild() {
    for (auto& w : parts_) rows_.remove(*w);
    parts_.clear();
    const auto& list = urls_.urls();
    for (size_t i = 0; i < list.size(); ++i) {
      auto row = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
      auto label = std::make_unique<Gtk::Label>(list[i]);
      label->set_halign(Gtk::ALIGN_START);
      label->set_ellipsize(Pango::ELLIPSIZE_MIDDLE);
      auto del = std::make_unique<Gtk::Button>();
      widgets::Name(*del, "clash-rule-delete-" + std::to_string(i));
      del->set_image_from_icon_name("user-trash-symbolic");
      del->set_relief(Gtk::RELIEF_NONE);
      // `i` is the position at the time of this rebuild. With three URLs, deleting row 0 turns the
      // old row 1 into row 0, so the handlers need new indexes. The URL leaves the list
      // immediately; only the widgets wait, because this button is one of those to be destroyed.
      del->signal_clicked().connect([this, i] {
        urls_.Remove(i);
        // Not inside the button's own handler.
        OnIdle(*this, [this] { Rebuild(); });
      });
      row->pack_start(*label, true, true);
      row->pack_start(*del, false, false);
      rows_.pack_start(*row, false, false);
      // pack_start does not take ownership of these widgets. Without a place in parts_ they would
      // be destroyed at the end of this loop turn and vanish from the row.
      parts_.push_back(std::move(label));
      parts_.push_back(std::move(del));
      parts_.push_back(std::move(row));
    }
    // Rebuild also runs long after the view was first shown, and widgets made then start hidden.
    rows_.show_all();
  }

  rule_set::ClashRuleUrls& urls_;
  Gtk::Box rows_{Gtk::ORIENTATION_VERTICAL, 2};
  Gtk::Box entry_row_{Gtk::ORIENTATION_HORIZONTAL, 8};
  widgets::TextField field_;
  Gtk::Button add_;
  // Declared last so that it is destroyed first, while rows_, which displays these widgets, still
  // exists.
  std::vector<std::unique_ptr<Gtk::Widget>> parts_;
};

// A list of texts as deletable chips, then a field and an add button (GeoSite/GeoIP codes).
class CodeList final : public Gtk::Box {
 public:
  // `codes` and `typed` are references into the form, and `add` is expected to work on that same
  // form. `name` is the stem of the widget names: "set-geosite-code" gives
  // "set-geosite-code-field", "set-geosite-code-add" and chips named "set-geosite-code-0",
  // "set-geosite-code-1" and so on.
  CodeList(runtime::Loop& loop, const l10n::AppLocalizations& l10n, const std::string& name,
           const std::string& caption, const std::string& field, std::vector<std::string>& codes,
           std::string& typed, std::function<void()> add)
      : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 5),
        loop_(loop),
        l10n_(l10n),
        name_(name),
        codes_(codes),
        typed_(typed),
        field_(name + "-field", field) {
    caption_.set_text(caption);
    caption_.set_halign(Gtk::ALIGN_START);
    caption_.get_style_context()->add_class(widgets::type::kLabelMedium);
    pack_start(caption_, false, false);
    pack_start(wrap_, false, false);
    field_.entry().signal_changed().connect([this] { typed_ = field_.Text(); });
    widgets::Name(add_, name + "-add");
    add_.set_image_from_icon_name("list-add-symbolic");
    add_.get_style_context()->add_class("kivo-tonal");
    add_.set_valign(Gtk::ALIGN_CENTER);
    add_.signal_clicked().connect([this, add] {
      // `add` changes codes_ and typed_ behind this view's back, through the form. The field is
      // therefore set from typed_ afterwards and shows whatever text `add` left there, and the
      // chips are redrawn from codes_.
      add();
      field_.SetText(typed_);
      Rebuild();
    });
    row_.pack_start(field_, true, true);
    row_.pack_start(add_, false, false);
    pack_start(row_, false, false);
    Rebuild();
  }
  // The chips go first and their leftover entries second, which is the order DropEntries relies
  // on. New chips are then made for the current codes, with names and handlers holding the new
  // positions.
  void Rebuild() {
    chips_.clear();
    DropEntries(wrap_);
    for (size_t i = 0; i < codes_.size(); ++i) {
      auto chip = std::make_unique<widgets::WrapChip>(
          loop_, l10n_, name_ + "-" + std::to_string(i), codes_[i], [this, i] {
            // Both the erase and the rebuild wait for the idle turn, since this callback belongs
            // to a chip that the rebuild destroys.
            OnIdle(*this, [this, i] {
              // Two deletions can be queued before the first one runs. With a single code, two
              // clicks queue index 0 twice: the first erases it, the second finds size 0, skips
              // the erase and only redraws.
              if (i < codes_.size()) codes_.erase(codes_.begin() + static_cast<std::ptrdiff_t>(i));
              Rebuild();
            });
          });
      Put(wrap_, *chip);
      chips_.push_back(std::move(chip));
    }
    // Chips made after the form was first shown would stay hidden without this.
    wrap_.show_all();
  }

 private:
  runtime::Loop& loop_;
  const l10n::AppLocalizations& l10n_;
  std::string name_;
  // This and typed_ refer to the form's own members, so changes made here are what the form reads
  // on save.
  std::vector<std::string>& codes_;
  std::string& typed_;
  Gtk::Label caption_;
  widgets::ChipWrap wrap_;
  Gtk::Box row_{Gtk::ORIENTATION_HORIZONTAL, 8};
  widgets::TextField field_;
  Gtk::Button add_;
  // Placed after wrap_ so that the chips are destroyed before the wrap that displays them.
  std::vector<std::unique_ptr<widgets::WrapChip>> chips_;
};

// The name field every set form starts with.
class NameField final : public widgets::TextField {
 public:
  // Binds the field to a string of the form in both directions: it starts with the string's text
  // and writes each change back. The string has to outlive the field.
  NameField(const std::string& name, const std::string& label, const l10n::AppLocalizations& l10n,
            std::string& bound)
      : widgets::TextField(name, label, {}, l10n.Text(TextId::kSetNameDuplicated)) {
    SetText(bound);
    // Capturing the reference parameter by reference binds to the caller's string, not to the
    // parameter, so the handler remains valid after the constructor returns.
    entry().signal_changed().connect([this, &bound] { bound = Text(); });
  }
};

// Turns the outcome of a save attempt into a validator that ignores what is typed and gives a
// fixed answer. With an error it reports that text until the next call replaces it; without one it
// returns nullopt, which removes the message of an earlier attempt.
void ShowNameError(widgets::TextField& field, const std::optional<TextId>& error,
                   const l10n::AppLocalizations& l10n) {
  const std::string text = error ? l10n.Text(*error) : "";
  // The text is captured by value, because the validator lives on in the field after this function
  // returns.
  field.SetValidator([text](const std::string&) -> std::optional<std::string> {
    if (text.empty()) return std::nullopt;
    return text;
  });
  // Applies the new validator now instead of leaving it for a later edit, so the message appears
  // in response to the save.
  field.Validate();
}

// --- The set forms ---

class SmallDomainSetFormView final : public Gtk::Box {
 public:
  // Each input writes into `form` as it changes, so a save reads the form and never the widgets.
  // The set's domains are not known yet at this point; ShowDomains adds them when the database
  // answers.
  SmallDomainSetFormView(runtime::Loop& loop, const l10n::AppLocalizations& l,
                         rule_set::SmallDomainSetForm& form)
      : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8),
        form_(form),
        name_("set-name", l.Text(TextId::kSetName), l, form.name),
        bloom_check_(l.Text(TextId::kSetUseBloomFilter)),
        inverse_("set-inverse", l.Text(TextId::kSetInverse), form.inverse,
                 [this](bool on) { form_.inverse = on; }),
        geosite_(l.Text(TextId::kSetGeoSite)),
        url_("set-geo-url", l.Text(TextId::kSetUrl), {}, l.Text(TextId::kSetGeoSiteUrlHelp)),
        codes_(loop, l, "set-geosite-code", l.Text(TextId::kSetGeoSiteCodes),
               l.Text(TextId::kSetGeoSiteCode), form.codes, form.codeTyped,
               [this] { form_.AddCode(); }),
        attributes_(loop, l, "set-geosite-attribute", l.Text(TextId::kSetGeoSiteAttributes),
                    l.Text(TextId::kSetGeoSiteAttribute), form.attributes, form.attributeTyped,
                    [this] { form_.AddAttribute(); }),
        urls_divider_(l.Text(TextId::kSetUrls)),
        urls_(form.urls, l),
        domains_divider_(l.Text(TextId::kCategoryDomain)) {
    // A minimum width of 400 pixels; -1 leaves the height to the content.
    set_size_request(400, -1);
    pack_start(name_, false, false);
    widgets::Name(bloom_check_, "set-bloom-filter");
    // The stored value goes in before the toggled handler is connected, so loading the form does
    // not count as a change by the user.
    bloom_check_.set_active(form.useBloomFilter);
    bloom_check_.signal_toggled().connect(
        [this] { form_.useBloomFilter = bloom_check_.get_active(); });
    bloom_help_.set_text(l.Text(TextId::kSetBloomFilterHelp));
    bloom_help_.set_line_wrap(true);
    bloom_help_.set_xalign(0);
    // A wrapping label still asks for the width of its whole text on one line. The limit of 50
    // characters keeps the help text from widening the dialog.
    bloom_help_.set_max_width_chars(50);
    Muted(bloom_help_);
    pack_start(bloom_check_, false, false);
    pack_start(bloom_help_, false, false);
    pack_start(inverse_, false, false);
    pack_start(geosite_, false, false);
    url_.SetText(form.geoUrl);
    url_.entry().signal_changed().connect([this] { form_.geoUrl = url_.Text(); });
    pack_start(url_, false, false);
    pack_start(codes_, false, false);
    pack_start(attributes_, false, false);
    pack_start(urls_divider_, false, false);
    pack_start(urls_, false, false);
    pack_start(domains_divider_, false, false);
    pack_start(domains_, false, false);
    show_all();
  }
  // Lists the form's domains as plain labels such as "type: value". They have no delete action,
  // because a set's domains are edited in DomainItemsView and this form only displays them. It
  // clears the wrap first, so calling it again does not duplicate the chips.
  void ShowDomains(const l10n::AppLocalizations& l) {
    chips_.clear();
    DropEntries(domains_);
    for (const auto& d : form_.domains) {
      auto chip = std::make_unique<Gtk::Label>(DomainLabel(d.type(), l) + ": " + d.value());
      chip->get_style_context()->add_class(widgets::type::kBodySmall);
      Put(domains_, *chip);
      chips_.push_back(std::move(chip));
    }
    // The constructor's show_all ran before these labels existed, so they need one of their own.
    domains_.show_all();
  }
  NameField& name() { return name_; }

 private:
  // Declared ahead of the widgets because the callbacks handed to them in the initializer list
  // reach the form through this member.
  rule_set::SmallDomainSetForm& form_;
  NameField name_;
  Gtk::CheckButton bloom_check_;
  Gtk::Label bloom_help_;
  widgets::SwitchRow inverse_;
  widgets::TextDivider geosite_;
  widgets::TextField url_;
  CodeList codes_, attributes_;
  widgets::TextDivider urls_divider_;
  ClashRuleView urls_;
  widgets::TextDivider domains_divider_;
  widgets::ChipWrap domains_{10};
  std::vector<std::unique_ptr<Gtk::Widget>> chips_;
};

class SmallIpSetFormView final : public Gtk::Box {
 public:
  // Follows the same pattern as the domain form: inputs write straight into `form`, and the CIDRs
  // arrive later through ShowCidrs. It has one code list and neither attributes nor the Bloom
  // filter option.
  SmallIpSetFormView(runtime::Loop& loop, const l10n::AppLocalizations& l,
                     rule_set::SmallIpSetForm& form)
      : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8),
        form_(form),
        name_("set-name", l.Text(TextId::kSetName), l, form.name),
        inverse_("set-inverse", l.Text(TextId::kSetInverse), form.inverse,
                 [this](bool on) { form_.inverse = on; }),
        geoip_(l.Text(TextId::kSetGeoIp)),
        url_("set-geo-url", l.Text(TextId::kSetUrl), {}, l.Text(TextId::kSetGeoIpUrlHelp)),
        codes_(loop, l, "set-geoip-code", l.Text(TextId::kSetGeoIpCodes),
               l.Text(TextId::kSetGeoIpCode), form.codes, form.codeTyped,
               [this] { form_.AddCode(); }),
        urls_divider_(l.Text(TextId::kSetClashRules)),
        urls_(form.urls, l),
        ip_divider_(l.Text(TextId::kSetIpField)) {
    set_size_request(400, -1);
    pack_start(name_, false, false);
    pack_start(inverse_, false, false);
    pack_start(geoip_, false, false);
    url_.SetText(form.geoUrl);
    url_.entry().signal_changed().connect([this] { form_.geoUrl = url_.Text(); });
    pack_start(url_, false, false);
    pack_start(codes_, false, false);
    pack_start(urls_divider_, false, false);
    pack_start(urls_, false, false);
    pack_start(ip_divider_, false, false);
    pack_start(cidrs_, false, false);
    show_all();
  }
  // Rebuilds the read-only CIDR labels from the form. It is called from the watch callback, so it
  // must show the new labels itself.
  void ShowCidrs() {
    chips_.clear();
    DropEntries(cidrs_);
    for (const auto& c : form_.cidrs) {
      auto chip = std::make_unique<Gtk::Label>(routing_labels::cidrToString(c));
      chip->get_style_context()->add_class(widgets::type::kBodySmall);
      Put(cidrs_, *chip);
      chips_.push_back(std::move(chip));
    }
    cidrs_.show_all();
  }
  NameField& name() { return name_; }

 private:
  rule_set::SmallIpSetForm& form_;
  NameField name_;
  widgets::SwitchRow inverse_;
  widgets::TextDivider geoip_;
  widgets::TextField url_;
  CodeList codes_;
  widgets::TextDivider urls_divider_;
  ClashRuleView urls_;
  widgets::TextDivider ip_divider_;
  widgets::ChipWrap cidrs_{10};
  std::vector<std::unique_ptr<Gtk::Widget>> chips_;
};

// A large set: name, opposite name, the included and excluded names with their pickers.
template <class Config>
class GreatSetFormView final : public Gtk::Box {
 public:
  // `picker` makes the add control of one list; `offered` lists the names a menu may offer.
  using PickerFactory =
      std::function<std::unique_ptr<Gtk::Widget>(const std::string& name,
                                                 std::function<void(const std::string&)> picked)>;
  // `picker` is called twice during construction, once for the included and once for the excluded
  // names. It may return null, and that list then has chips but no add control. Choices go into
  // `form`, and the lists are redrawn from its working config.
  GreatSetFormView(runtime::Loop& loop, const l10n::AppLocalizations& l,
                   rule_set::GreatSetForm<Config>& form, PickerFactory picker)
      : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8),
        loop_(loop),
        l_(l),
        form_(form),
        name_("set-name", l.Text(TextId::kSetName), l, form.name),
        opposite_("set-opposite-name", l.Text(TextId::kSetMutuallyExclusive), {},
                  l.Text(TextId::kSetNameDuplicated)) {
    pack_start(name_, false, false);
    opposite_.SetText(form.oppositeName);
    opposite_.entry().signal_changed().connect([this] { form_.oppositeName = opposite_.Text(); });
    pack_start(opposite_, false, false);
    include_caption_.set_text(l.Text(TextId::kSetInclude));
    exclude_caption_.set_text(l.Text(TextId::kSetExclude));
    for (Gtk::Label* c : {&include_caption_, &exclude_caption_}) {
      c->set_halign(Gtk::ALIGN_START);
      c->get_style_context()->add_class(widgets::type::kLabelMedium);
    }
    // The form changes at once, but the redraw is deferred: Rebuild takes this very picker out of
    // its wrap and puts it back, which should not happen while the picker is still running its own
    // callback.
    include_picker_ = picker("set-include-add", [this](const std::string& n) {
      form_.Include(n);
      Later();
    });
    exclude_picker_ = picker("set-exclude-add", [this](const std::string& n) {
      form_.Exclude(n);
      Later();
    });
    pack_start(include_caption_, false, false);
    pack_start(include_, false, false);
    pack_start(exclude_caption_, false, false);
    pack_start(exclude_, false, false);
    Rebuild();
    show_all();
  }
  NameField& name() { return name_; }

 private:
  // Several calls before the idle turn queue several rebuilds. That is harmless, as each one
  // starts from the form's current lists.
  void Later() {
    OnIdle(*this, [this] { Rebuild(); });
  }
  // The order is fixed: destroy the chips, take the two pickers out alive, drop the empty entries,
  // then refill. The pickers are the only widgets that survive, and they go in after the last chip
  // of their list.
  void Rebuild() {
    chips_.clear();
    for (Gtk::Widget* p : {include_picker_.get(), exclude_picker_.get()}) {
      // The pickers are reused, so they must leave their old entries before DropEntries removes
      // those; otherwise they would still have a parent when Put adds them again.
      if (p != nullptr) Unparent(*p);
    }
    DropEntries(include_);
    DropEntries(exclude_);
    auto fill = [this](widgets::ChipWrap& wrap, const auto& names, bool included,
                       Gtk::Widget* picker) {
      for (int i = 0; i < names.size(); ++i) {
        // A copy, because the handler below removes this name from the very list the loop is
        // reading.
        const std::string n = names[i];
        // The index only serves the widget name. Removal goes by the name itself, so unlike in
        // CodeList a shifted position cannot matter.
        auto chip = std::make_unique<widgets::WrapChip>(
            loop_, l_, std::string(included ? "set-included-" : "set-excluded-") +
                           std::to_string(i),
            n, [this, n, included] {
              if (included) {
                form_.RemoveIncluded(n);
              } else {
                form_.RemoveExcluded(n);
              }
              Later();
            });
        Put(wrap, *chip);
        chips_.push_back(std::move(chip));
      }
      if (picker != nullptr) Put(wrap, *picker);
    };
    fill(include_, form_.working().in_names(), true, include_picker_.get());
    fill(exclude_, form_.working().ex_names(), false, exclude_picker_.get());
    include_.show_all();
    exclude_.show_all();
  }

  runtime::Loop& loop_;
  const l10n::AppLocalizations& l_;
  rule_set::GreatSetForm<Config>& form_;
  NameField name_;
  widgets::TextField opposite_;
  Gtk::Label include_caption_, exclude_caption_;
  std::unique_ptr<Gtk::Widget> include_picker_, exclude_picker_;
  widgets::ChipWrap include_, exclude_;
  // Destroyed before the wraps and the pickers, as the last member declared.
  std::vector<std::unique_ptr<widgets::WrapChip>> chips_;
};

// The IP picker: a plus button whose menu lists the small IP sets not yet in its list.
class IpSetMenuButton final : public Gtk::MenuButton {
 public:
  // `offered` is asked again on each press, so the menu follows whatever the function returns at
  // that time; `picked` receives the chosen name.
  IpSetMenuButton(const std::string& name, std::function<std::vector<std::string>()> offered,
                  std::function<void(const std::string&)> picked)
      : offered_(std::move(offered)), picked_(std::move(picked)), name_(name) {
    widgets::Name(*this, name);
    set_image_from_icon_name("list-add-symbolic");
    get_style_context()->add_class("kivo-tonal");
    set_popup(menu_);
    // The false runs this handler ahead of the button's default one, so the entries are in place
    // by the time the menu opens.
    signal_pressed().connect([this] { Fill(); }, false);
    // A first fill, so that the menu has entries even before the first press.
    Fill();
  }

 private:
  // Old items leave the menu before they are destroyed. This runs from the constructor and from a
  // press on the button, not from an item's own activate handler, so no item is deleted while it
  // is still emitting.
  void Fill() {
    for (auto& i : items_) menu_.remove(*i);
    items_.clear();
    const auto names = offered_();
    for (size_t i = 0; i < names.size(); ++i) {
      auto item = std::make_unique<Gtk::MenuItem>(names[i]);
      widgets::Name(*item, name_ + "-" + std::to_string(i));
      // `names` is local to this call, so each handler keeps a copy of its own name.
      item->signal_activate().connect([this, n = names[i]] { picked_(n); });
      menu_.append(*item);
      items_.push_back(std::move(item));
    }
    menu_.show_all();
  }
  std::function<std::vector<std::string>()> offered_;
  std::function<void(const std::string&)> picked_;
  std::string name_;
  Gtk::Menu menu_;
  std::vector<std::unique_ptr<Gtk::MenuItem>> items_;
};

// Only the name and the rule URLs are edited here; the apps of the set are managed in
// AppItemsView. There is no accessor for the name field because ShowAppSetForm reports no name
// error.
class AppSetFormView final : public Gtk::Box {
 public:
  AppSetFormView(const l10n::AppLocalizations& l, rule_set::AppSetForm& form)
      : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8),
        name_("set-name", l.Text(TextId::kSetName), l, form.name),
        divider_(l.Text(TextId::kSetClashRules)),
        urls_(form.urls, l) {
    set_size_request(400, -1);
    pack_start(name_, false, false);
    pack_start(divider_, false, false);
    pack_start(urls_, false, false);
    show_all();
  }

 private:
  NameField name_;
  widgets::TextDivider divider_;
  ClashRuleView urls_;
};

class ClashRuleSetFormView final : public Gtk::Box {
 public:
  ClashRuleSetFormView(const l10n::AppLocalizations& l, rule_set::ClashRuleSetForm& form)
      : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8),
        name_("set-name", l.Text(TextId::kSetSetName), l, form.name),
        urls_(form.urls, l) {
    set_border_width(8);
    pack_start(name_, false, false);
    pack_start(urls_, false, false);
    show_all();
  }
  NameField& name() { return name_; }

 private:
  NameField name_;
  ClashRuleView urls_;
};

widgets::AdaptiveOptions Titled(const std::string& title, bool editable = true) {
  widgets::AdaptiveOptions o;
  o.title = title;
  o.editable = editable;
  return o;
}

// The form, the view and the watch are locals of the coroutine, so they stay alive in its frame
// while the dialog is open. They are declared in the order of dependence: the view refers to the
// form, and the watch callback refers to both. `row` empty means a new set.
Task<std::optional<database::AtomicDomainSet>> ShowSmallDomainSetForm(
    widgets::EditorPlace place, repo::SetRepo* repo, std::optional<database::AtomicDomainSet> row,
    std::string title, bool editable) {
  rule_set::SmallDomainSetForm form(row);
  SmallDomainSetFormView view(place.loop, place.l10n, form);
  database::WatchHandle once;
  // A new set has no stored domains to read, so its domain area stays empty.
  if (row) {
    // One read of the set's domains: the first answer of a watch, which then ends.
    auto took = std::make_shared<bool>(false);
    // Looks the domains up under the row's stored name, not under the text in the name field,
    // which the user may already have changed.
    once = repo->getGeoDomainsStream(
        row->name, [&form, &view, &place, took](quarl::Result<std::vector<database::GeoDomain>> r) {
          // A failed answer leaves `took` false, so a later good one is still used. After the
          // first success further answers are dropped; otherwise a second answer with the same
          // three domains would leave six in the form, since they are appended.
          if (*took || !r) return;
          *took = true;
          for (const auto& d : *r) form.domains.push_back(d.geoDomain);
          view.ShowDomains(place.l10n);
        });
  }
  const l10n::AppLocalizations* l = &place.l10n;
  auto save = [&form, &view, l](widgets::AdaptiveContext<database::AtomicDomainSet>& ctx) {
    // formData sets form.nameError as well as returning the row. The error is shown or cleared on
    // each attempt, and the dialog closes only when there is a row to return.
    auto result = form.formData();
    ShowNameError(view.name(), form.nameError, *l);
    if (result) ctx.Close(std::move(*result));
  };
  auto out = co_await widgets::showMyAdaptiveDialog<database::AtomicDomainSet>(
      place, view, save, Titled(title, editable));
  // Stops the watch before the frame is left, because its callback refers to `form`, `view` and
  // `place`, which end with the coroutine.
  once.Cancel();
  co_return out;
}

// The counterpart for IP sets: same lifetimes, same single read of stored items and same save
// path.
Task<std::optional<database::AtomicIpSet>> ShowSmallIpSetForm(
    widgets::EditorPlace place, repo::SetRepo* repo, std::optional<database::AtomicIpSet> row,
    std::string title, bool editable) {
  rule_set::SmallIpSetForm form(row);
  SmallIpSetFormView view(place.loop, place.l10n, form);
  database::WatchHandle once;
  if (row) {
    auto took = std::make_shared<bool>(false);
    once = repo->getCidrsStream(
        row->name, [&form, &view, took](quarl::Result<std::vector<database::Cidr>> r) {
          // As with the domains, an error does not use up the one read, and later answers are
          // ignored so that the CIDRs are not appended twice.
          if (*took || !r) return;
          *took = true;
          for (const auto& c : *r) form.cidrs.push_back(c.cidr);
          view.ShowCidrs();
        });
  }
  const l10n::AppLocalizations* l = &place.l10n;
  auto save = [&form, &view, l](widgets::AdaptiveContext<database::AtomicIpSet>& ctx) {
    auto result = form.formData();
    ShowNameError(view.name(), form.nameError, *l);
    if (result) ctx.Close(std::move(*result));
  };
  auto out = co_await widgets::showMyAdaptiveDialog<database::AtomicIpSet>(
      place, view, save, Titled(title, editable));
  // The callback holds references to locals of this coroutine, so the watch has to end before they
  // do.
  once.Cancel();
  co_return out;
}

// One form for both kinds of large set, with the config type as the parameter. It needs no
// repository: the names are part of `config`, and access to other sets comes in through `picker`.
template <class Config>
Task<std::optional<Config>> ShowGreatSetForm(
    widgets::EditorPlace place, std::optional<Config> config, std::string title,
    typename GreatSetFormView<Config>::PickerFactory picker) {
  rule_set::GreatSetForm<Config> form(config);
  GreatSetFormView<Config> view(place.loop, place.l10n, form, std::move(picker));
  const l10n::AppLocalizations* l = &place.l10n;
  auto save = [&form, &view, l](widgets::AdaptiveContext<Config>& ctx) {
    auto result = form.formData();
    ShowNameError(view.name(), form.nameError, *l);
    if (result) ctx.Close(std::move(*result));
  };
  co_return co_await widgets::showMyAdaptiveDialog<Config>(place, view, save, Titled(title));
}

// The app set form: "Cancel" and "Confirm"; Confirm with an empty name does nothing.
Task<std::optional<database::AppSet>> ShowAppSetForm(widgets::EditorPlace place,
                                                     std::optional<database::AppSet> row,
                                                     std::string title) {
  rule_set::AppSetForm form(row);
  AppSetFormView view(place.l10n, form);
  auto save = [&form](widgets::AdaptiveContext<database::AppSet>& ctx) {
    if (auto result = form.formData()) ctx.Close(std::move(*result));
  };
  widgets::AdaptiveOptions o = Titled(title);
  o.save_text = place.l10n.Text(TextId::kConfirm);
  co_return co_await widgets::showMyAdaptiveDialog<database::AppSet>(place, view, save, o);
}

// Starts from an empty form and returns a ClashRuleSetResult instead of a set row.
// SetPageView::AddSet passes that on to the page's addSet.
Task<std::optional<rule_set::ClashRuleSetResult>> ShowClashRuleSetForm(
    widgets::EditorPlace place) {
  rule_set::ClashRuleSetForm form;
  ClashRuleSetFormView view(place.l10n, form);
  const l10n::AppLocalizations* l = &place.l10n;
  auto save = [&form, &view, l](widgets::AdaptiveContext<rule_set::ClashRuleSetResult>& ctx) {
    auto result = form.formData();
    ShowNameError(view.name(), form.nameError, *l);
    if (result) ctx.Close(std::move(*result));
  };
  co_return co_await widgets::showMyAdaptiveDialog<rule_set::ClashRuleSetResult>(
      place, view, save, Titled(place.l10n.Text(TextId::kSetAddAnySet)));
}

widgets::AdaptiveOptions AddOptions(const l10n::AppLocalizations& l) {
  widgets::AdaptiveOptions o = Titled(l.Text(TextId::kSetAdd));
  o.save_text = l.Text(TextId::kSetAdd);
  return o;
}

}  // namespace

// --- The item dialogs ---

Task<std::optional<Domain>> showAddDomainDialog(widgets::EditorPlace place) {
  // `place` is a by-value parameter, so it lives in the coroutine frame and this reference stays
  // valid across the await.
  const auto& l = place.l10n;
  rule_set::DomainEntry entry;
  Gtk::Box form(Gtk::ORIENTATION_VERTICAL, 8);
  widgets::TextField value("add-domain-value", l.Text(TextId::kSetDomainField));
  // Capturing locals by reference works because they live in the coroutine frame until the dialog
  // is done. From here on `entry` holds the input, and save reads nothing else.
  value.entry().signal_changed().connect([&] { entry.value = value.Text(); });
  std::vector<widgets::DropDown::Entry> kinds;
  for (Domain::Type t : rule_set::DomainEntry::Kinds()) {
    // The enum's number serves as the entry id and is turned back into the type below. A kind
    // whose value is 2 gets the id "2", for example.
    kinds.push_back({std::to_string(static_cast<int>(t)), DomainLabel(t, l)});
  }
  Gtk::Label type_caption(l.Text(TextId::kSetType));
  type_caption.set_halign(Gtk::ALIGN_START);
  // "0" preselects the kind whose numeric value is 0. Until the user picks another one, entry.type
  // keeps its own default, so that default and this id have to stand for the same kind.
  widgets::DropDown type("add-domain-type", kinds, "0", [&](const std::string& id) {
    entry.type = static_cast<Domain::Type>(std::stoi(id));
  });
  form.set_size_request(400, -1);
  form.pack_start(value, false, false);
  form.pack_start(type_caption, false, false);
  form.pack_start(type, false, false);
  form.show_all();
  auto save = [&entry](widgets::AdaptiveContext<Domain>& ctx) {
    // An entry that gives no result leaves the dialog open without a message.
    if (auto d = entry.Result()) ctx.Close(std::move(*d));
  };
  co_return co_await widgets::showMyAdaptiveDialog<Domain>(place, form, save, AddOptions(l));
}

// Takes free text instead of a single value and returns the CIDRs found in it together. An error
// in the text returns nothing, so the caller never receives part of an entry.
Task<std::optional<std::vector<CIDR>>> showAddIpDialog(widgets::EditorPlace place) {
  const auto& l = place.l10n;
  Gtk::Box form(Gtk::ORIENTATION_VERTICAL, 4);
  Gtk::Label caption(l.Text(TextId::kSetIpField));
  caption.set_halign(Gtk::ALIGN_START);
  Gtk::ScrolledWindow scroll;
  Gtk::TextView text;
  widgets::Name(text, "add-ip-value");
  scroll.add(text);
  // About five lines.
  scroll.set_size_request(400, 100);
  Gtk::Label hint("10.0.0.0/24");
  Muted(hint);
  hint.set_halign(Gtk::ALIGN_START);
  Gtk::Label error;
  widgets::Name(error, "add-ip-error");
  error.get_style_context()->add_class("kivo-sub-error");
  error.set_halign(Gtk::ALIGN_START);
  form.pack_start(caption, false, false);
  form.pack_start(scroll, false, false);
  form.pack_start(hint, false, false);
  form.pack_start(error, false, false);
  form.show_all();
  // show_all has just made the empty error label visible too, so it is hidden again until a parse
  // fails.
  error.hide();
  auto save = [&text, &error, &l](widgets::AdaptiveContext<std::vector<CIDR>>& ctx) {
    const std::string typed = text.get_buffer()->get_text();
    rule_set::IpEntryResult r = rule_set::ParseIpEntry(typed);
    // The dialog stays open with the text untouched, and the user can correct it and try again.
    if (r.error) {
      error.set_text(l.Text(*r.error));
      error.show();
      return;
    }
    // Removes the message left by an earlier failed attempt.
    error.hide();
    // Text without an error can still hold no CIDR, for instance when there is nothing to add. The
    // dialog then stays open instead of returning an empty list.
    if (r.cidrs.empty()) return;
    ctx.Close(std::move(r.cidrs));
  };
  co_return co_await widgets::showMyAdaptiveDialog<std::vector<CIDR>>(place, form, save,
                                                                      AddOptions(l));
}

// Works like the domain dialog, with `entry` collecting the input, but the value comes from a text
// view and the hint below it depends on the chosen type.
Task<std::optional<AppId>> showAddAppIdDialog(widgets::EditorPlace place) {
  const auto& l = place.l10n;
  rule_set::AppIdEntry entry;
  Gtk::Box form(Gtk::ORIENTATION_VERTICAL, 4);
  Gtk::ScrolledWindow scroll;
  Gtk::TextView text;
  widgets::Name(text, "add-app-value");
  scroll.add(text);
  scroll.set_size_request(400, 44);
  text.get_buffer()->signal_changed().connect(
      [&] { entry.value = text.get_buffer()->get_text(); });
  // Made from the entry's default type, so it fits the preselected kind; the drop-down's callback
  // replaces it on each change.
  Gtk::Label hint(rule_set::AppIdEntry::Hint(entry.type));
  Muted(hint);
  hint.set_halign(Gtk::ALIGN_START);
  Gtk::Label note(l.Text(TextId::kSetCaseInsensitive));
  Muted(note);
  note.set_halign(Gtk::ALIGN_START);
  std::vector<widgets::DropDown::Entry> kinds;
  for (AppId::Type t : rule_set::AppIdEntry::Kinds()) {
    kinds.push_back({std::to_string(static_cast<int>(t)), routing_labels::toLocalString(t, l)});
  }
  Gtk::Label type_caption(l.Text(TextId::kSetType));
  type_caption.set_halign(Gtk::ALIGN_START);
  // The same arrangement as in the domain dialog: ids are enum numbers, and the preselected "0"
  // has to agree with the default of entry.type.
  widgets::DropDown type("add-app-type", kinds, "0", [&](const std::string& id) {
    entry.type = static_cast<AppId::Type>(std::stoi(id));
    hint.set_text(rule_set::AppIdEntry::Hint(entry.type));
  });
  form.pack_start(scroll, false, false);
  form.pack_start(hint, false, false);
  form.pack_start(note, false, false);
  form.pack_start(type_caption, false, false);
  form.pack_start(type, false, false);
  form.show_all();
  auto save = [&entry](widgets::AdaptiveContext<AppId>& ctx) {
    if (auto id = entry.Result()) ctx.Close(std::move(*id));
  };
  co_return co_await widgets::showMyAdaptiveDialog<AppId>(place, form, save, AddOptions(l));
}

// --- Domain items ---

DomainItemsView::DomainItemsView(const SetViewDeps& d, const std::string& set, bool inline_,
                                 bool show_title)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 10),
      d_(d),
      items_(d.loop, rule_set::ItemDeps{d.db, d.notices, d.files, d.api}, d.core, set),
      inline_(inline_) {
  widgets::Name(add_, "set-domain-add");
  // Adding by hand needs a dialog and so runs as a coroutine, which gets lifetime_.Ref() because
  // it uses this view again after its await. The import is a direct call into items_.
  BuildMenu(add_, menu_, menu_items_,
            {{"set-domain-manual", d.l10n.Text(TextId::kSetManual),
              [this] { runtime::Spawn(d_.loop, lifetime_.Ref(), Manual(), "add domain"); }},
             {"set-domain-import", d.l10n.Text(TextId::kSetSelectFromFile),
              [this] { items_.importFromFile(); }}});
  title_.set_text(d.l10n.Text(TextId::kCategoryDomain));
  title_.get_style_context()->add_class("kivo-rule-domain-header");
  title_.get_style_context()->add_class("kivo-rule-domain-full");
  // `show_title` counts only here. An inline view has neither title nor header, and its add button
  // is placed at the end of the grid further down.
  if (!inline_) {
    if (show_title) header_.pack_start(title_, false, false);
    header_.pack_start(add_, false, false);
    pack_start(header_, false, false);
  }
  // Indexed by group like GroupKinds(), so the two orders must match.
  static constexpr const char* kClasses[] = {"kivo-rule-domain-plain", "kivo-rule-domain-root",
                                             "kivo-rule-domain-full", "kivo-rule-domain-regex"};
  // Makes the widget for one grid position on demand. at_ translates the flat position into a
  // group and an optional row; a position without a row is a group label, and one that no longer
  // exists gives null.
  grid_ = std::make_unique<widgets::ChipGrid>(
      "set-domain-items", 10, [this](size_t i) -> std::unique_ptr<Gtk::Widget> {
        const auto& groups = items_.State().groups;
        // at_ dates from the last OnState, while the groups are read from the current state. The
        // two can differ in between, so the position and the row are both checked.
        if (i >= at_.size()) return nullptr;
        const auto [g, row] = at_[i];
        if (!row) {
          return GroupLabel(DomainLabel(rule_set::DomainItemsCubit::GroupKinds()[g], d_.l10n),
                            kClasses[g]);
        }
        if (*row >= groups[g].size()) return nullptr;
        // The delete handler needs a copy, because a later state may replace the row this one was
        // read from.
        database::GeoDomain kept = groups[g][*row];
        return std::make_unique<widgets::WrapChip>(
            d_.loop, d_.l10n, "domain-" + std::to_string(kept.id), kept.geoDomain.value(),
            [this, kept] { items_.remove(kept); });
      });
  // Lets the grid reuse a widget for another position. A label can only become a label and a chip
  // only a chip; false tells the grid that this widget does not fit, with the same range checks as
  // in the factory above.
  grid_->SetRebinder([this](Gtk::Widget& w, size_t i) {
    const auto& groups = items_.State().groups;
    if (i >= at_.size()) return false;
    const auto [g, row] = at_[i];
    if (!row) {
      auto* label = dynamic_cast<Gtk::Label*>(&w);
      if (label == nullptr) return false;
      label->set_text(DomainLabel(rule_set::DomainItemsCubit::GroupKinds()[g], d_.l10n));
      return true;
    }
    auto* chip = dynamic_cast<widgets::WrapChip*>(&w);
    if (chip == nullptr || *row >= groups[g].size()) return false;
    database::GeoDomain kept = groups[g][*row];
    // Name, text and delete action change together. A chip that kept its old action would show one
    // domain and remove another.
    chip->Rebind("domain-" + std::to_string(kept.id), kept.geoDomain.value(),
                 [this, kept] { items_.remove(kept); });
    return true;
  });
  grid_->SetMaxHeight(kItemsMaxHeight);
  // The grid gets a plain pointer to a member of this view, which is one reason the destructor
  // drops the grid first.
  if (inline_) grid_->SetTrailing(&add_);
  pack_start(*grid_, true, true);
  conn_ = items_.Listen([this](const rule_set::DomainItemsState& s) { OnState(s); });
  // Draws the state that is already there instead of waiting for the next change.
  OnState(items_.State());
  show_all();
}

DomainItemsView::~DomainItemsView() {
  // The grid goes first: its callbacks use items_ and at_, and an inline grid also points to add_.
  grid_.reset();
  items_.Close();
}

void DomainItemsView::OnState(const rule_set::DomainItemsState& s) {
  // The groups keep the order Plain, RootDomain, Full, Regex, each after its label.
  std::vector<widgets::ChipGrid::Entry> entries;
  // at_ and `entries` grow in step, one element each per position. With group sizes 2, 0, 1 and 0,
  // positions 0 to 6 are label 0, its rows 0 and 1, label 1, label 2, its row 0, and label 3. An
  // empty group still gets its label.
  at_.clear();
  const auto& kinds = rule_set::DomainItemsCubit::GroupKinds();
  for (size_t g = 0; g < kinds.size(); ++g) {
    // The group index is the label's style number, 0 to 3 here against 100 for a chip. The
    // rebinder changes a label's text but not its style class, so labels of different groups need
    // to be distinguishable.
    entries.push_back({DomainLabel(kinds[g], d_.l10n), static_cast<int>(g)});
    at_.emplace_back(g, std::nullopt);
    for (size_t r = 0; r < s.groups[g].size(); ++r) {
      entries.push_back({s.groups[g][r].geoDomain.value(), kChipStyle});
      at_.emplace_back(g, r);
    }
  }
  // Comes after at_ is complete, because the grid's callbacks look positions up there.
  grid_->SetEntries(std::move(entries));
}

// A dismissed dialog yields an empty optional, which is passed on unchanged; the decision about it
// lies with addManual.
Task<void> DomainItemsView::Manual() {
  auto domain = co_await showAddDomainDialog(d_.place());
  co_await items_.addManual(std::move(domain));
}

// --- CIDRs ---

IpItemsView::IpItemsView(const SetViewDeps& d, const std::string& set, bool inline_,
                         bool show_title)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 10),
      d_(d),
      items_(d.loop, d.db, set),
      inline_(inline_) {
  // Kept as a lambda because the button takes its action when it is constructed. The coroutine
  // receives lifetime_.Ref() since it touches items_ after the dialog.
  auto add = [this] { runtime::Spawn(d_.loop, lifetime_.Ref(), Add(), "add cidrs"); };
  add_ = std::make_unique<widgets::SmallAddButton>("set-ip-add", add);
  title_.set_text(d.l10n.Text(TextId::kCategoryIp));
  title_.get_style_context()->add_class("kivo-rule-domain-header");
  title_.get_style_context()->add_class("kivo-rule-domain-full");
  // As in the domain view, the title and header exist only when the view is not inline.
  if (!inline_) {
    if (show_title) header_.pack_start(title_, false, false);
    header_.pack_start(*add_, false, false);
    pack_start(header_, false, false);
  }
  // There are no groups here, so the grid position is the row index itself and no at_ table is
  // needed.
  grid_ = std::make_unique<widgets::ChipGrid>(
      "set-ip-items", 10, [this](size_t i) -> std::unique_ptr<Gtk::Widget> {
        const auto& rows = items_.State().rows;
        if (i >= rows.size()) return nullptr;
        // Copied so that the delete action still names this CIDR after the state has changed.
        database::Cidr kept = rows[i];
        return std::make_unique<widgets::WrapChip>(
            d_.loop, d_.l10n, "cidr-" + std::to_string(kept.id),
            routing_labels::cidrToString(kept.cidr), [this, kept] { items_.remove(kept); });
      });
  // All positions are chips, so a cast and a range check decide whether the widget can be reused.
  // The delete action is replaced along with the text.
  grid_->SetRebinder([this](Gtk::Widget& w, size_t i) {
    const auto& rows = items_.State().rows;
    auto* chip = dynamic_cast<widgets::WrapChip*>(&w);
    if (chip == nullptr || i >= rows.size()) return false;
    database::Cidr kept = rows[i];
    chip->Rebind("cidr-" + std::to_string(kept.id), routing_labels::cidrToString(kept.cidr),
                 [this, kept] { items_.remove(kept); });
    return true;
  });
  grid_->SetMaxHeight(kItemsMaxHeight);
  if (inline_) grid_->SetTrailing(add_.get());
  pack_start(*grid_, false, false);
  conn_ = items_.Listen([this](const rule_set::IpItemsState& s) { OnState(s); });
  OnState(items_.State());
  show_all();
}

IpItemsView::~IpItemsView() {
  // The grid's callbacks read items_, and an inline grid points to add_, so it is destroyed before
  // either.
  grid_.reset();
  items_.Close();
}

void IpItemsView::OnState(const rule_set::IpItemsState& s) {
  std::vector<widgets::ChipGrid::Entry> entries;
  entries.reserve(s.rows.size());
  for (const auto& row : s.rows) {
    entries.push_back({routing_labels::cidrToString(row.cidr), kChipStyle});
  }
  // Entry i describes row i, the correspondence that the factory and the rebinder depend on.
  grid_->SetEntries(std::move(entries));
}

// One dialog can return several CIDRs, and they are handed over in a single call.
Task<void> IpItemsView::Add() {
  auto cidrs = co_await showAddIpDialog(d_.place());
  co_await items_.add(std::move(cidrs));
}

// --- Applications ---

AppItemsView::AppItemsView(const SetViewDeps& d, const std::string& set, bool inline_,
                           bool show_title)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 10),
      d_(d),
      items_(d.loop, rule_set::ItemDeps{d.db, d.notices, d.files, d.api}, set),
      inline_(inline_) {
  // Shared by the menu entry and by the separate button, so both open the same dialog.
  auto manual = [this] { runtime::Spawn(d_.loop, lifetime_.Ref(), Manual(), "add app"); };
  widgets::Name(add_, "set-app-add");
  BuildMenu(add_, menu_, menu_items_,
            {{"set-app-manual", d.l10n.Text(TextId::kSetManual), manual},
             {"set-app-program", d.l10n.Text(TextId::kSetSelectFromFile),
              [this] { items_.addProgramFile(); }},
             {"set-app-import", d.l10n.Text(TextId::kSetAddFromFiles),
              [this] { items_.importFromFile(); }}});
  // A second way to add by hand, for the narrow inline layout: there the grid, which carries add_
  // at its end, is hidden. Rebuild decides when this button shows.
  widgets::Name(add_app_, "set-app-add-manual");
  add_app_.set_label(d.l10n.Text(TextId::kSetAddApp));
  add_app_.get_style_context()->add_class("kivo-tonal");
  add_app_.set_halign(Gtk::ALIGN_START);
  add_app_.signal_clicked().connect(manual);
  title_.set_text(d.l10n.Text(TextId::kCategoryApp));
  title_.get_style_context()->add_class("kivo-rule-domain-header");
  title_.get_style_context()->add_class("kivo-rule-domain-full");
  if (!inline_) {
    if (show_title) header_.pack_start(title_, false, false);
    header_.pack_start(add_, false, false);
    pack_start(header_, false, false);
  }
  pack_start(add_app_, false, false);
  // With horizontal scrolling off, the rows are held to the available width and long texts are
  // ellipsized instead.
  scroll_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroll_.add(holder_);
  pack_start(scroll_, true, true);
  // Parallel to kAppKinds, so it has three classes.
  static constexpr const char* kClasses[] = {"kivo-rule-domain-plain", "kivo-rule-domain-root",
                                             "kivo-rule-domain-full"};
  // Serves the wide layout only. It works through at_ like the domain grid: a position without a
  // row is a group label, the others are chips.
  grid_ = std::make_unique<widgets::ChipGrid>(
      "set-app-items", 10, [this](size_t i) -> std::unique_ptr<Gtk::Widget> {
        const auto& groups = items_.State().groups;
        if (i >= at_.size()) return nullptr;
        const auto [g, row] = at_[i];
        if (!row)
          return GroupLabel(routing_labels::toLocalString(kAppKinds[g], d_.l10n), kClasses[g]);
        if (*row >= groups[g].size()) return nullptr;
        database::App kept = groups[g][*row];
        return std::make_unique<widgets::WrapChip>(
            d_.loop, d_.l10n, "app-" + std::to_string(kept.id), kept.appId.value(),
            [this, kept] { items_.remove(kept); });
      });
  // The same reuse rule as in the domain grid: the widget's kind must match the position, and the
  // row must still exist.
  grid_->SetRebinder([this](Gtk::Widget& w, size_t i) {
    const auto& groups = items_.State().groups;
    if (i >= at_.size()) return false;
    const auto [g, row] = at_[i];
    if (!row) {
      auto* label = dynamic_cast<Gtk::Label*>(&w);
      if (label == nullptr) return false;
      label->set_text(routing_labels::toLocalString(kAppKinds[g], d_.l10n));
      return true;
    }
    auto* chip = dynamic_cast<widgets::WrapChip*>(&w);
    if (chip == nullptr || *row >= groups[g].size()) return false;
    database::App kept = groups[g][*row];
    chip->Rebind("app-" + std::to_string(kept.id), kept.appId.value(),
                 [this, kept] { items_.remove(kept); });
    return true;
  });
  grid_->SetMaxHeight(kItemsMaxHeight);
  if (inline_) grid_->SetTrailing(&add_);
  pack_start(*grid_, true, true);
  // Which of the two shows is the width's choice, not a parent's show_all.
  scroll_.set_no_show_all(true);
  grid_->set_no_show_all(true);
  // Picks the layout from the width this view was given: 599 is narrow, 600 is wide.
  signal_size_allocate().connect([this](Gtk::Allocation& a) {
    const bool narrow = a.get_width() < 600;
    // Nothing is rebuilt while the width stays on the same side of the limit. narrow_ is updated
    // before the idle turn, so further allocations in the meantime do not queue another rebuild.
    if (narrow == narrow_ && built_) return;
    narrow_ = narrow;
    // Not inside the allocation itself.
    OnIdle(*this, [this] { Rebuild(); });
  });
  conn_ = items_.Listen([this](const rule_set::AppItemsState& s) { OnState(s); });
  show_all();
  // Must follow show_all, which would otherwise leave add_app_ visible in layouts where Rebuild
  // hides it.
  Rebuild();
}

AppItemsView::~AppItemsView() {
  // Destroyed ahead of items_, at_ and add_, which its callbacks and its trailing pointer use.
  grid_.reset();
  items_.Close();
}

// The argument is not needed because Rebuild reads the state itself; the width handler calls it
// without one.
void AppItemsView::OnState(const rule_set::AppItemsState&) { Rebuild(); }

// Draws one of two layouts from the same state: a grid of grouped chips when wide, a list of
// two-line rows when narrow. The other layout is emptied as well as hidden, so its widgets do not
// linger.
void AppItemsView::Rebuild() {
  const auto& s = items_.State();
  built_ = true;
  // The old list leaves its holder before it is destroyed, and the pieces it displayed follow with
  // parts_.
  if (body_ != nullptr) {
    holder_.remove(*body_);
    body_.reset();
  }
  parts_.clear();
  // The extra button appears only when narrow and inline; in the other cases add_ is reachable in
  // the header or at the end of the grid.
  add_app_.set_visible(narrow_ && inline_);
  scroll_.set_visible(narrow_);
  grid_->set_visible(!narrow_);
  if (!narrow_) {
    // Keyword, Prefix, Exact, each after its label.
    std::vector<widgets::ChipGrid::Entry> entries;
    at_.clear();
    // The bound is the length of kAppKinds.
    for (size_t g = 0; g < 3; ++g) {
      entries.push_back(
          {routing_labels::toLocalString(kAppKinds[g], d_.l10n), static_cast<int>(g)});
      // One at_ element for each entry, in the same order, as the grid's callbacks expect.
      at_.emplace_back(g, std::nullopt);
      for (size_t r = 0; r < s.groups[g].size(); ++r) {
        entries.push_back({s.groups[g][r].appId.value(), kChipStyle});
        at_.emplace_back(g, r);
      }
    }
    grid_->SetEntries(std::move(entries));
    return;
  }
  // Clearing at_ first means that a position the grid still asks about is out of range and yields
  // null or false.
  at_.clear();
  grid_->SetEntries({});
  {
    auto list = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
    // The narrow list uses the flat `rows` instead of the groups. It has no group labels, so the
    // second line of each row names the type.
    for (const auto& row : s.rows) {
      auto line = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
      auto texts = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
      auto title = std::make_unique<Gtk::Label>(rule_set::AppItemsCubit::Title(row));
      title->set_halign(Gtk::ALIGN_START);
      title->set_ellipsize(Pango::ELLIPSIZE_MIDDLE);
      auto sub = std::make_unique<Gtk::Label>(
          routing_labels::toLocalString(row.appId.type(), d_.l10n) + ": " + row.appId.value());
      sub->set_halign(Gtk::ALIGN_START);
      sub->set_ellipsize(Pango::ELLIPSIZE_MIDDLE);
      Muted(*sub);
      auto del = std::make_unique<Gtk::Button>();
      widgets::Name(*del, "app-delete-" + std::to_string(row.id));
      del->set_image_from_icon_name("user-trash-symbolic");
      del->set_relief(Gtk::RELIEF_NONE);
      // `row` refers into the state, so the handler takes a copy that outlasts it.
      database::App kept = row;
      del->signal_clicked().connect([this, kept] { items_.remove(kept); });
      texts->pack_start(*title, false, false);
      texts->pack_start(*sub, false, false);
      line->pack_start(*texts, true, true);
      line->pack_start(*del, false, false);
      list->pack_start(*line, false, false);
      // These vectors own what the boxes display; the outer list goes into body_ instead, because
      // it is the one removed from the holder.
      parts_.push_back(std::move(title));
      parts_.push_back(std::move(sub));
      parts_.push_back(std::move(texts));
      parts_.push_back(std::move(del));
      parts_.push_back(std::move(line));
    }
    body_ = std::move(list);
  }
  holder_.pack_start(*body_, false, false);
  // Shows the new rows. scroll_ itself is not affected, so its visibility remains what was set
  // above.
  holder_.show_all();
}

// The dialog's optional result goes to addManual even when it is empty.
Task<void> AppItemsView::Manual() {
  auto id = co_await showAddAppIdDialog(d_.place());
  co_await items_.addManual(std::move(id));
}

// --- Domain and IP lists ---

namespace {

// Only declared, never defined in general, so using it with a kind other than the two below fails
// to compile.
template <class Kind>
struct ListTexts;
template <>
struct ListTexts<rule_set::DomainKind> {
  static constexpr TextId kGreat = TextId::kLargeDomainSet;
  static constexpr TextId kSmall = TextId::kSmallDomainSet;
  static constexpr TextId kCreateSmall = TextId::kSetCreateSmallDomain;
  static constexpr TextId kEditSmall = TextId::kSetEditSmallDomain;
  static constexpr TextId kCreateGreat = TextId::kSetCreateGreatDomain;
  static constexpr TextId kEditGreat = TextId::kSetEditGreatDomain;
  // Goes into widget names: "domain" leads to "set-domain-large-add" and, for the first chip,
  // "set-domain-small-0".
  static constexpr const char* kKey = "domain";
};
template <>
struct ListTexts<rule_set::IpKind> {
  static constexpr TextId kGreat = TextId::kLargeIpSet;
  static constexpr TextId kSmall = TextId::kSmallIpSet;
  static constexpr TextId kCreateSmall = TextId::kSetCreateSmallIp;
  static constexpr TextId kEditSmall = TextId::kSetEditSmallIp;
  static constexpr TextId kCreateGreat = TextId::kSetCreateGreatIp;
  static constexpr TextId kEditGreat = TextId::kSetEditGreatIp;
  static constexpr const char* kKey = "ip";
};

// The two overloads give EditSmall one name to call for both kinds. The unnamed kind argument only
// selects the overload; the task is returned as it is, without a coroutine of its own.
Task<std::optional<database::AtomicDomainSet>> ShowSmall(
    widgets::EditorPlace place, repo::SetRepo* repo, rule_set::DomainKind,
    std::optional<database::AtomicDomainSet> row, std::string title, bool editable) {
  return ShowSmallDomainSetForm(place, repo, std::move(row), std::move(title), editable);
}
Task<std::optional<database::AtomicIpSet>> ShowSmall(widgets::EditorPlace place,
                                                     repo::SetRepo* repo, rule_set::IpKind,
                                                     std::optional<database::AtomicIpSet> row,
                                                     std::string title, bool editable) {
  return ShowSmallIpSetForm(place, repo, std::move(row), std::move(title), editable);
}

}  // namespace

// Lays out large sets as tiles, small sets as selectable chips and, below them, the item editor of
// the selected small set. The language is passed on as a function, so it is read when needed and
// not fixed at construction.
template <class Kind>
SetListView<Kind>::SetListView(const SetViewDeps& d)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 5),
      d_(d),
      list_(d.loop, rule_set::SetListDeps{d.db, d.notices, [&l = d.l10n] { return l.language(); },
                                          d.makeGeoDataAvailable}) {
  using T = ListTexts<Kind>;
  const std::string key = T::kKey;
  great_title_.set_text(d.l10n.Text(T::kGreat));
  great_title_.get_style_context()->add_class(widgets::type::kTitleSmall);
  great_title_.set_tooltip_text(d.l10n.Text(TextId::kSetInfoLarge) + "\n" +
                                d.l10n.Text(TextId::kSetInfoOpposite));
  small_title_.set_text(d.l10n.Text(T::kSmall));
  small_title_.get_style_context()->add_class(widgets::type::kTitleSmall);
  for (auto* b : {&great_add_, &small_add_}) {
    b->set_image_from_icon_name("list-add-symbolic");
    b->get_style_context()->add_class("kivo-tonal");
    b->set_size_request(36, 36);
    b->set_valign(Gtk::ALIGN_CENTER);
  }
  widgets::Name(great_add_, "set-" + key + "-large-add");
  widgets::Name(small_add_, "set-" + key + "-small-add");
  // An empty optional means "create" in both edit coroutines; the tiles and chips pass their row
  // instead.
  great_add_.signal_clicked().connect([this] {
    runtime::Spawn(d_.loop, lifetime_.Ref(), EditGreat(std::nullopt), "add large set");
  });
  small_add_.signal_clicked().connect([this] {
    runtime::Spawn(d_.loop, lifetime_.Ref(), EditSmall(std::nullopt), "add small set");
  });
  great_header_.pack_start(great_title_, false, false);
  great_header_.pack_start(great_add_, false, false);
  small_header_.pack_start(small_title_, false, false);
  small_header_.pack_start(small_add_, false, false);
  pack_start(great_header_, false, false);
  pack_start(greats_, false, false);
  pack_start(small_header_, false, false);
  pack_start(smalls_, false, false);
  pack_start(items_box_, false, false);
  conn_ = list_.Listen([this](const auto& s) { OnState(s); });
  // The listener reports later changes; this call draws the initial state.
  OnState(list_.State());
  show_all();
}

template <class Kind>
SetListView<Kind>::~SetListView() {
  list_.Close();
}

// Tiles and chips are rebuilt from scratch for each state, while the item editor is kept and only
// pointed at another set where possible.
template <class Kind>
void SetListView<Kind>::OnState(const typename rule_set::SetListCubit<Kind>::ListState& s) {
  const std::string key = ListTexts<Kind>::kKey;
  // Destroying a tile takes it out of greats_, which is a plain box. smalls_ makes an entry around
  // each chip, so it needs the extra cleanup.
  parts_.clear();
  DropEntries(smalls_);
  for (size_t i = 0; i < s.greats.size(); ++i) {
    // A copy, since the edit handler below keeps it beyond this state.
    const Great row = s.greats[i];
    const auto& config = rule_set::SetListCubit<Kind>::ConfigOf(row);
    auto box = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
    box->get_style_context()->add_class("kivo-rule-list");
    auto title = std::make_unique<Gtk::Label>();
    // The title is set as markup, so an ampersand or angle bracket in a name has to be escaped or
    // it would be parsed.
    std::string markup = Glib::Markup::escape_text(row.name);
    // The row's own value wins, and the config is asked only when the row has none. A value that
    // is present but empty still counts as the row's answer and leaves the title without an arrow.
    const std::string opposite = row.oppositeName.value_or(config.opposite_name());
    if (!opposite.empty()) {
      markup += " ↔ <span alpha=\"60%\">" + Glib::Markup::escape_text(opposite) + "</span>";
    }
    title->set_markup(markup);
    title->set_halign(Gtk::ALIGN_START);
    // Long names must not keep the page from narrowing to the compact arrangement.
    title->set_ellipsize(Pango::ELLIPSIZE_END);
    auto join = [](const auto& names) {
      std::string out;
      // The separator goes in front of a name once there is text before it: "a" and "b" become "a,
      // b", and no names give an empty string.
      for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
      return out;
    };
    auto sub = std::make_unique<Gtk::Label>(
        d_.l10n.Text(TextId::kSetInclude) + "：" + join(config.in_names()) + "\n" +
        d_.l10n.Text(TextId::kSetExclude) + "：" + join(config.ex_names()));
    sub->set_halign(Gtk::ALIGN_START);
    sub->set_xalign(0);
    sub->set_line_wrap(true);
    Muted(*sub);
    for (Gtk::Label* l : {title.get(), sub.get()}) {
      l->set_margin_start(12);
      l->set_margin_end(12);
    }
    title->set_margin_top(8);
    sub->set_margin_bottom(8);
    box->pack_start(*title, false, false);
    box->pack_start(*sub, false, false);
    // A click edits the whole row, while the delete entry needs just the name. The index serves
    // only to name the widgets.
    auto tile = std::make_unique<widgets::Clickable>(
        d_.loop, "set-" + key + "-large-" + std::to_string(i), *box,
        [this, row] { runtime::Spawn(d_.loop, lifetime_.Ref(), EditGreat(row), "edit set"); },
        std::vector<widgets::MenuEntry>{
            {"set-" + key + "-large-" + std::to_string(i) + "-delete",
             d_.l10n.Text(TextId::kDelete), [this, name = row.name] {
               runtime::Spawn(d_.loop, lifetime_.Ref(), list_.removeGreat(name), "delete set");
             }}});
    greats_.pack_start(*tile, false, false);
    parts_.push_back(std::move(title));
    parts_.push_back(std::move(sub));
    parts_.push_back(std::move(box));
    parts_.push_back(std::move(tile));
  }
  for (size_t i = 0; i < s.smalls.size(); ++i) {
    const Small row = s.smalls[i];
    widgets::ChipActions actions;
    // Selecting changes the state, which rebuilds the chips, including the one now calling. Hence
    // the idle turn, with the name held by value because the chip may be gone by then.
    actions.on_selected = [this, name = row.name](bool) {
      OnIdle(*this, [this, name] { list_.select(name); });
    };
    const bool builtin = list_.isBuiltIn(row.name);
    actions.on_edit = [this, row] {
      runtime::Spawn(d_.loop, lifetime_.Ref(), EditSmall(row), "edit set");
    };
    // A built-in set gets no delete action. Its edit action remains, and EditSmall opens the form
    // for it as not editable.
    if (!builtin) {
      actions.on_delete = [this, name = row.name] {
        runtime::Spawn(d_.loop, lifetime_.Ref(), list_.removeSmall(name), "delete set");
      };
    }
    // With nothing selected, the comparison of an empty optional with a name is false, so no chip
    // is marked.
    auto chip = std::make_unique<widgets::WrapChoiceChip>(
        d_.loop, d_.l10n, "set-" + key + "-small-" + std::to_string(i), row.name,
        s.selected == row.name, std::move(actions), widgets::type::kBodySmall);
    Put(smalls_, *chip);
    parts_.push_back(std::move(chip));
  }
  greats_.show_all();
  smalls_.show_all();
  // The selected set's items; the editor follows a new selection.
  const bool has = s.selected && std::any_of(s.smalls.begin(), s.smalls.end(), [&](const auto& r) {
                     return r.name == *s.selected;
                   });
  // A selection whose set is no longer among the small sets counts as none: if "x" is selected but
  // was just removed, `has` is false and the editor goes away. Otherwise an editor is created when
  // there is none, or kept and given the new name.
  if (!has && items_ != nullptr) {
    items_box_.remove(*items_);
    items_.reset();
  }
  if (has && items_ == nullptr) {
    if constexpr (std::is_same_v<Kind, rule_set::DomainKind>) {
      auto editor = std::make_unique<DomainItemsView>(d_, *s.selected, true, true);
      // Gives the editor a minimum height of 400 pixels; the width stays free.
      editor->set_size_request(-1, 400);
      items_ = std::move(editor);
    } else {
      items_ = std::make_unique<IpItemsView>(d_, *s.selected, true, true);
    }
    items_box_.pack_start(*items_, true, true);
    items_box_.show_all();
  } else if (has) {
    // items_ is held as a base pointer. The cast is sound because the same compile-time condition
    // chose the type when the editor was created.
    if constexpr (std::is_same_v<Kind, rule_set::DomainKind>) {
      static_cast<DomainItemsView*>(items_.get())->SetSetName(*s.selected);
    } else {
      static_cast<IpItemsView*>(items_.get())->SetSetName(*s.selected);
    }
  }
}

// `row` empty means create. It is copied into the form and still needed afterwards, because
// saveSmall gets the old row together with the new one.
template <class Kind>
Task<void> SetListView<Kind>::EditSmall(std::optional<Small> row) {
  using T = ListTexts<Kind>;
  // A new set can always be edited; an existing one only if it is not built in.
  const bool editable = !row || !list_.isBuiltIn(row->name);
  const std::string title = d_.l10n.Text(row ? T::kEditSmall : T::kCreateSmall);
  const Kind kind;
  auto result = co_await ShowSmall(d_.place(), &d_.db, kind, row, title, editable);
  co_await list_.saveSmall(std::move(row), std::move(result));
}

// Like EditSmall, but the form edits only the config taken from the row, and how names are offered
// depends on the kind.
template <class Kind>
Task<void> SetListView<Kind>::EditGreat(std::optional<Great> row) {
  using T = ListTexts<Kind>;
  using Config = typename Kind::Config;
  const std::string title = d_.l10n.Text(row ? T::kEditGreat : T::kCreateGreat);
  std::optional<Config> config;
  if (row) config = rule_set::SetListCubit<Kind>::ConfigOf(*row);
  typename GreatSetFormView<Config>::PickerFactory picker;
  // Domain sets get the general set picker, which reads from the database. IP sets get a menu over
  // a list of names taken here.
  if constexpr (std::is_same_v<Kind, rule_set::DomainKind>) {
    picker = [this](const std::string& name, std::function<void(const std::string&)> picked) {
      return std::unique_ptr<Gtk::Widget>(new set_picker::SetPicker(
          d_.loop, d_.db, set_picker::SetKind::domain, d_.l10n, std::move(picked), name));
    };
  } else {
    // Only small IP sets, read when the form opens.
    auto names = std::make_shared<std::vector<std::string>>();
    // A snapshot shared by the include and exclude menus through the shared_ptr, so it outlives
    // this block. Small sets added while the form is open do not appear in it.
    for (const auto& s : list_.State().smalls) names->push_back(s.name);
    picker = [names](const std::string& name, std::function<void(const std::string&)> picked) {
      return std::unique_ptr<Gtk::Widget>(
          new IpSetMenuButton(name, [names] { return *names; }, std::move(picked)));
    };
  }
  auto result = co_await ShowGreatSetForm<Config>(d_.place(), config, title, picker);
  co_await list_.saveGreat(std::move(row), std::move(result));
}

// The member functions are defined in a source file, so the two kinds in use have to be
// instantiated here for other code to link against them.
template class SetListView<rule_set::DomainKind>;
template class SetListView<rule_set::IpKind>;

// --- App list ---

AppSetListView::AppSetListView(const SetViewDeps& d)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 10),
      d_(d),
      list_(d.loop, rule_set::SetListDeps{d.db, d.notices, [&l = d.l10n] { return l.language(); },
                                          d.makeGeoDataAvailable}) {
  widgets::Name(add_, "set-app-set-add");
  add_.set_label(d.l10n.Text(TextId::kSetAddAppSet));
  add_.get_style_context()->add_class("kivo-tonal");
  add_.signal_clicked().connect([this] {
    runtime::Spawn(d_.loop, lifetime_.Ref(), Edit(std::nullopt), "add app set");
  });
  // add_ is not packed here: OnState puts it into the wrap behind the chips.
  pack_start(wrap_, false, false);
  conn_ = list_.Listen([this](const rule_set::AppSetListState& s) { OnState(s); });
  OnState(list_.State());
  show_all();
}

AppSetListView::~AppSetListView() { list_.Close(); }

// Rebuilds the chips on each state. The add button and the item editor outlive that: the button
// moves to the end of the new row of chips, the editor is created, retargeted or dropped to match
// the selection.
void AppSetListView::OnState(const rule_set::AppSetListState& s) {
  chips_.clear();
  // The button is a member and is used again, so it leaves its entry before the entries are
  // removed.
  Unparent(add_);
  DropEntries(wrap_);
  for (size_t i = 0; i < s.sets.size(); ++i) {
    const database::AppSet row = s.sets[i];
    widgets::ChipActions actions;
    actions.on_selected = [this, name = row.name](bool) {
      OnIdle(*this, [this, name] { list_.select(name); });
    };
    // Built-in app sets get neither action, unlike built-in small sets, which can still be opened.
    if (!list_.isBuiltIn(row.name)) {
      actions.on_edit = [this, row] {
        runtime::Spawn(d_.loop, lifetime_.Ref(), Edit(row), "edit app set");
      };
      actions.on_delete = [this, name = row.name] {
        // This call is made directly instead of through a spawned task, so it waits for an idle
        // turn to avoid rebuilding the chips inside this chip's own handler.
        OnIdle(*this, [this, name] { list_.remove(name); });
      };
    }
    auto chip = std::make_unique<widgets::WrapChoiceChip>(
        d_.loop, d_.l10n, "set-app-" + std::to_string(i), row.name, s.selected == row.name,
        std::move(actions), widgets::type::kBodySmall);
    Put(wrap_, *chip);
    chips_.push_back(std::move(chip));
  }
  Put(wrap_, add_);
  wrap_.show_all();
  const bool has = s.selected && std::any_of(s.sets.begin(), s.sets.end(), [&](const auto& r) {
                     return r.name == *s.selected;
                   });
  // Follows the same three cases as the other lists: drop the editor when the selection is gone,
  // create it when one appears, otherwise switch it to the new set.
  if (!has && items_ != nullptr) {
    remove(*items_);
    items_.reset();
  } else if (has && items_ == nullptr) {
    items_ = std::make_unique<AppItemsView>(d_, *s.selected, true, true);
    items_->set_size_request(-1, 400);
    pack_start(*items_, false, false);
    // show and not show_all: the editor has already decided which of its parts are visible, and
    // show_all would bring back its extra add button in the wide layout.
    items_->show();
  } else if (has) {
    items_->SetSetName(*s.selected);
  }
}

// `row` is copied for the form and then moved into save, which needs the old row to tell an edit
// from a new set.
Task<void> AppSetListView::Edit(std::optional<database::AppSet> row) {
  const std::string title = d_.l10n.Text(row ? TextId::kSetEditAppSet : TextId::kSetAddAppSet);
  auto result = co_await ShowAppSetForm(d_.place(), row, title);
  co_await list_.save(std::move(row), std::move(result));
}

// --- The page ---

SetPageView::SetPageView(const SetViewDeps& d)
    : d_(d),
      page_(d.loop, rule_set::SetListDeps{d.db, d.notices, [&l = d.l10n] { return l.language(); },
                                          d.makeGeoDataAvailable}) {
  set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  // OnCategory converts a chip's index to a SetCategory, so this order must equal the enum's
  // numeric order. `names` below runs parallel to it.
  const std::pair<rule_set::SetCategory, TextId> chips[] = {
      {rule_set::SetCategory::domain, TextId::kCategoryDomain},
      {rule_set::SetCategory::app, TextId::kCategoryApp},
      {rule_set::SetCategory::ip, TextId::kCategoryIp}};
  const char* names[] = {"set-category-domain", "set-category-app", "set-category-ip"};
  for (size_t i = 0; i < 3; ++i) {
    const rule_set::SetCategory c = chips[i].first;
    chips_.push_back(std::make_unique<widgets::ChoiceChip>(
        names[i], d.l10n.Text(chips[i].second), page_.State() == c, [this, c](bool) {
          // Choosing leads to OnCategory, which calls SetSelected on this same chip, so it is
          // moved out of the chip's own handler.
          OnIdle(*this, [this, c] { page_.choose(c); });
        }));
    top_.pack_start(*chips_.back(), false, false);
  }
  widgets::Name(more_, "set-more");
  more_.set_image_from_icon_name("view-more-symbolic");
  more_.set_relief(Gtk::RELIEF_NONE);
  more_.set_popup(menu_);
  for (auto [name, text, run] :
       std::initializer_list<std::tuple<const char*, TextId, std::function<void()>>>{
           {"set-add-set", TextId::kSetAddSet,
            [this] { runtime::Spawn(d_.loop, lifetime_.Ref(), AddSet(), "add set"); }},
           {"set-info", TextId::kSetInfo, [this] { Info(); }}}) {
    auto item = std::make_unique<Gtk::MenuItem>(d.l10n.Text(text));
    widgets::Name(*item, name);
    item->signal_activate().connect(run);
    menu_.append(*item);
    menu_items_.push_back(std::move(item));
  }
  menu_.show_all();
  top_.pack_start(more_, false, false);
  body_.set_border_width(16);
  // Free space under the list.
  body_.set_margin_bottom(70);
  body_.pack_start(top_, false, false);
  add(body_);
  conn_ = page_.Listen([this](rule_set::SetCategory c) { OnCategory(c); });
  // Builds the first list; until then the page holds only the top row.
  OnCategory(page_.State());
  show_all();
}

SetPageView::~SetPageView() { page_.Close(); }

// Runs on each change of category and swaps the list below the chips.
void SetPageView::OnCategory(rule_set::SetCategory c) {
  for (size_t i = 0; i < chips_.size(); ++i) {
    // Done before the early return below, so the chips are put right even when the category
    // already shown is chosen again.
    chips_[i]->SetSelected(static_cast<rule_set::SetCategory>(i) == c);
  }
  if (shown_ == c) return;
  shown_ = c;
  // The old list leaves the body before it is destroyed, and it is gone before the new one starts
  // to listen.
  if (list_ != nullptr) body_.remove(*list_);
  // A new list: fresh streams, no selection.
  list_.reset();
  // Each category has to assign list_, because it is dereferenced right after the switch.
  switch (c) {
    case rule_set::SetCategory::domain:
      list_ = std::make_unique<DomainSetListView>(d_);
      break;
    case rule_set::SetCategory::ip:
      list_ = std::make_unique<IpSetListView>(d_);
      break;
    case rule_set::SetCategory::app:
      list_ = std::make_unique<AppSetListView>(d_);
      break;
  }
  body_.pack_start(*list_, false, false);
  // The lists show their own content, so only the list itself needs showing.
  list_->show();
}

// Passes the optional result on as it is, including the empty one.
Task<void> SetPageView::AddSet() {
  auto result = co_await ShowClashRuleSetForm(d_.place());
  co_await page_.addSet(std::move(result));
}

void SetPageView::Info() {
  // Outside a window, get_toplevel returns some topmost widget that is not a Gtk::Window. The cast
  // then gives null and no dialog opens.
  auto* top = dynamic_cast<Gtk::Window*>(get_toplevel());
  if (top == nullptr) return;
  // No member holds this dialog; it stays alive until its response handler arranges the delete.
  // That handler captures only the pointer and not the page, so it does not depend on the page
  // still existing.
  auto* dialog = new dialogs::InfoDialog(
      *top,
      std::vector<std::string>{d_.l10n.Text(TextId::kSetInfoLarge),
                               d_.l10n.Text(TextId::kSetInfoOpposite)},
      d_.l10n);
  dialog->signal_response().connect([dialog](int) {
    dialog->hide();
    // Deleting the dialog inside its own response signal would destroy the object that is still
    // emitting, so it is hidden at once and deleted on an idle turn.
    Glib::signal_idle().connect_once([dialog] { delete dialog; });
  });
  dialog->show();
}

}  // namespace corvane::set_view
