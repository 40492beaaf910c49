/*
 * Builds the GTK widgets for DNS servers, records and rules: card grids, the dialogs that edit one
 * entry, the page that switches between servers and records, and the rule list of a mode. A click
 * spawns a coroutine tied to the view's lifetime_; it awaits a form dialog and hands the result to
 * a list object or to the mode's editor, after which a state callback or a call to Build redraws.
 * Each form is a local of its dialog's coroutine, so it lives as long as the dialog is awaited.
 * Widgets made at run time are held by unique_ptr, because the containers they are packed in don't
 * own them.
 */
#include "ui/app/routing/dns/view/dns_view.h"

#include "ui/common/layout.h"
#include "ui/widgets/form_fields.h"
#include "ui/widgets/name.h"
#include "ui/widgets/set_picker/set_picker_view.h"
#include "ui/widgets/style.h"
#include "ui/widgets/window_width.h"

#include <algorithm>

namespace corvane::dns_view {

using dns::DnsServerField;
using dns::DnsServerType;
using l10n::TextId;
using runtime::Task;

namespace {

// Serves both as the grids' column width and as the divisor in Columns: a width of 899 gives 2
// columns, 900 gives 3, and 250 gives 0, which is raised to 1.
constexpr int kColumnWidth = 300;
constexpr int kServerCardHeight = 170;
constexpr int kRecordCardHeight = 150;
// The numbers double as positions in the add menu of DnsServersView, whose loop counter is passed
// to Add as the sort. Reordering one without the other would open the wrong form.
enum Sort { kSingle = 0, kConcurrent = 1, kSerial = 2 };

// As many columns as whole multiples of 300 fit, at least one.
int Columns(int width) { return std::max(1, width / kColumnWidth); }

// Packs a wrapping, left-aligned label and moves its ownership into keep. The box holds no
// ownership, so keep has to live as long as the label is to be seen. The returned pointer is
// borrowed and valid just as long.
Gtk::Label* AddLabel(Gtk::Box& box, std::vector<std::unique_ptr<Gtk::Widget>>& keep,
                     const std::string& text, const char* type_class = nullptr) {
  auto label = std::make_unique<Gtk::Label>(text);
  label->set_xalign(0);
  label->set_line_wrap(true);
  if (type_class != nullptr) label->get_style_context()->add_class(type_class);
  Gtk::Label* out = label.get();
  box.pack_start(*label, false, false);
  keep.push_back(std::move(label));
  return out;
}

// Shows the texts as chips that wrap over lines. An empty list adds nothing at all, not even an
// empty wrap, so a heading the caller added before it stands alone. Chips and wrap both go into
// keep for ownership.
void AddChips(Gtk::Box& box, std::vector<std::unique_ptr<Gtk::Widget>>& keep,
              const std::vector<std::string>& texts) {
  if (texts.empty()) return;
  auto wrap = std::make_unique<widgets::ChipWrap>(5);
  for (const auto& t : texts) {
    auto chip = std::make_unique<Gtk::Label>(t);
    chip->get_style_context()->add_class("kivo-chip");
    chip->set_ellipsize(Pango::ELLIPSIZE_END);
    wrap->Add(*chip);
    keep.push_back(std::move(chip));
  }
  box.pack_start(*wrap, false, false);
  keep.push_back(std::move(wrap));
}

// A card: a frame on the surface colour, the content padded 16 across and 14 down.
class DnsCard final : public Gtk::EventBox {
 public:
  // The delete button sits beside the open button in row_, not inside it, so a click on delete
  // doesn't also count as a tap on the card. The body is the open button's content, which makes
  // the whole text area clickable.
  DnsCard(const std::string& name, std::function<void()> on_tap, std::function<void()> on_delete)
      : on_tap_(std::move(on_tap)) {
    get_style_context()->add_class("kivo-node-card");
    body_.set_margin_start(16);
    body_.set_margin_end(8);
    body_.set_margin_top(14);
    body_.set_margin_bottom(14);
    widgets::Name(delete_, name + "-delete");
    delete_.set_image_from_icon_name("edit-delete-symbolic");
    delete_.set_relief(Gtk::RELIEF_NONE);
    delete_.set_valign(Gtk::ALIGN_START);
    delete_.signal_clicked().connect(std::move(on_delete));
    widgets::Name(open_, name);
    open_.set_relief(Gtk::RELIEF_NONE);
    open_.add(body_);
    open_.signal_clicked().connect([this] { on_tap_(); });
    row_.pack_start(open_, true, true);
    row_.pack_start(delete_, false, false);
    add(row_);
  }
  // Callers fill this box after construction and put the ownership of what they add into keep;
  // Describe then reads it.
  Gtk::Box& body() { return body_; }
  // A button shows assistive tools none of its labels: its description reads them, one a line.
  void Describe() {
    std::string text;
    // Walks the body depth first in child order, so nested chips are read after the heading packed
    // before them. Labels \"A\" and \"B\" give \"A\", a line break, then \"B\". The text is taken
    // once, so Describe has to be called after the last label is added.
    std::function<void(Gtk::Widget&)> visit = [&](Gtk::Widget& w) {
      if (auto* label = dynamic_cast<Gtk::Label*>(&w)) {
        if (!text.empty()) text += '\n';
        text += label->get_text();
      } else if (auto* container = dynamic_cast<Gtk::Container*>(&w)) {
        for (Gtk::Widget* child : container->get_children()) visit(*child);
      }
    };
    visit(body_);
    open_.get_accessible()->set_description(text);
  }
  // Declared ahead of the boxes and buttons, so it is destroyed after them and the labels outlast
  // the body that shows them.
  std::vector<std::unique_ptr<Gtk::Widget>> keep;

 private:
  std::function<void()> on_tap_;
  Gtk::Box row_{Gtk::ORIENTATION_HORIZONTAL, 0};
  Gtk::Button open_;
  Gtk::Box body_{Gtk::ORIENTATION_VERTICAL, 6};
  Gtk::Button delete_;
};

// Gives a button its widget name, its text and the tonal style, and keeps it at its natural width
// at the start of the row instead of letting it stretch.
void AddButton(Gtk::Button& button, const std::string& name, const std::string& text) {
  widgets::Name(button, name);
  button.set_label(text);
  button.get_style_context()->add_class("kivo-tonal");
  button.set_halign(Gtk::ALIGN_START);
}

}  // namespace

// --- Server form ---

namespace {

// The editor for a single DNS server. Texts live in the inputs, while the kind, the
// default-resolver box and the IP set tags live in fields_; Gather joins the two. Shape decides
// from the kind which inputs show, and Save turns the joined values into a config or makes the
// inputs show their errors.
class ServerForm final : public Gtk::Box {
 public:
  ServerForm(runtime::Loop& loop, repo::DbHelper& db, const l10n::AppLocalizations& l,
             const std::optional<database::DnsServer>& row)
      : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8),
        l_(l),
        fields_(row ? dns::DnsServerFormFieldsOf(*row) : dns::DnsServerFormFields()),
        name_("dns-server-name", l.Text(TextId::kDnsName), Check(DnsServerField::name)),
        type_("dns-server-type", TypeEntries(), TypeId(fields_.type),
              [this](const std::string& id) { OnType(id); }),
        pool_("dns-server-pool", l.Text(TextId::kDnsPool), Check(DnsServerField::pool)),
        lru_("dns-server-lru-size", l.Text(TextId::kDnsLruSize), Check(DnsServerField::lruSize),
             l.Text(TextId::kDnsLruHelp)),
        address_("dns-server-address", "", Check(DnsServerField::address)),
        client_ip_("dns-server-client-ip", l.Text(TextId::kDnsClientIp),
                   Check(DnsServerField::clientIp)),
        cache_("dns-server-cache-duration", l.Text(TextId::kDnsCacheDuration) + " (s)",
               Check(DnsServerField::cacheDuration), l.Text(TextId::kDnsCacheHelp)),
        ip_set_add_(
            loop, db, set_picker::SetKind::ip, l,
            [this](const std::string& name) {
              // The tag goes straight into fields_, since Gather takes tags from there and not
              // from the chips. The rebuild can run at once here because RebuildTags destroys the
              // chips but not the picker that is calling.
              fields_.ipTags.push_back(name);
              RebuildTags();
            },
            "dns-server-ip-set-add"),
        loop_(loop) {
    set_size_request(380, -1);
    set_border_width(10);
    // The starting texts are set before the change listeners below are connected, so filling the
    // form doesn't run their validation on half-filled inputs.
    name_.SetText(fields_.name);
    pool_.SetText(fields_.pool);
    pool_.entry().set_placeholder_text("198.18.0.0/15,fc00::/18");
    lru_.SetText(fields_.lruSize);
    address_.SetText(fields_.address);
    client_ip_.SetText(fields_.clientIp);
    client_ip_.entry().set_placeholder_text("123.123.123.123");
    cache_.SetText(fields_.cacheDuration);
    cache_.entry().set_placeholder_text("3600");
    widgets::Name(default_nic_, "dns-server-default-nic");
    default_nic_.set_label(l.Text(TextId::kDnsDefaultNicBox));
    default_nic_.set_active(fields_.useDefaultDns);
    if (auto* child = dynamic_cast<Gtk::Label*>(default_nic_.get_child())) {
      child->set_line_wrap(true);
      child->set_max_width_chars(40);
    }
    // The address check follows the box at once.
    default_nic_.signal_toggled().connect([this] {
      // Gather doesn't read the check box, so its state has to be copied into fields_ before the
      // validators run; otherwise they would judge the address by the old setting. Hidden inputs
      // are passed over.
      fields_.useDefaultDns = default_nic_.get_active();
      for (widgets::TextField* f : Fields()) {
        if (f->get_visible()) f->Validate();
      }
    });
    for (widgets::TextField* f : Fields()) {
      // The validator belongs to one input but looks at the whole form through Gather. Typing
      // therefore refreshes the message of the edited input alone.
      f->entry().signal_changed().connect([f] { f->Validate(); });
    }
    tags_caption_.set_text(l.Text(TextId::kDnsResultIpSet));
    tags_caption_.set_xalign(0);
    tags_caption_.get_style_context()->add_class(widgets::type::kTitleSmall);
    tags_note_.set_text(l.Text(TextId::kDnsResultIpSetNote));
    tags_note_.set_xalign(0);
    tags_note_.set_line_wrap(true);
    tags_note_.get_style_context()->add_class(widgets::type::kBodySmall);
    tags_.pack_start(tags_caption_, false, false);
    tags_.pack_start(tags_note_, false, false);
    tags_.pack_start(tag_chips_, false, false);
    type_caption_.set_text(l.Text(TextId::kDnsKind));
    type_caption_.set_xalign(0);
    pack_start(name_, false, false);
    pack_start(type_caption_, false, false);
    pack_start(type_, false, false);
    pack_start(pool_, false, false);
    pack_start(lru_, false, false);
    address_caption_.set_xalign(0);
    pack_start(address_caption_, false, false);
    pack_start(address_, false, false);
    pack_start(default_nic_, false, false);
    pack_start(client_ip_, false, false);
    pack_start(cache_, false, false);
    pack_start(tags_, false, false);
    // Everything is shown first, then the inputs that depend on the kind are exempted from later
    // show_all calls, and Shape hides those that don't apply. Setting the exemption before this
    // call would leave those inputs' inner widgets unshown.
    show_all();
    // The kind decides what shows; the editor's own show_all must not bring the rest back.
    for (Gtk::Widget* w : std::vector<Gtk::Widget*>{&pool_, &lru_, &address_caption_, &address_,
                                                    &default_nic_, &client_ip_, &cache_, &tags_}) {
      w->set_no_show_all(true);
    }
    RebuildTags();
    Shape();
  }

  // The inputs as they stand.
  dns::DnsServerFormFields Gather() const {
    // Starts from a copy of fields_ to carry over the kind, the default-resolver flag and the
    // tags, which callbacks keep current there. The six texts in that copy are still the starting
    // ones and are overwritten from the inputs.
    dns::DnsServerFormFields f = fields_;
    f.name = name_.Text();
    f.pool = pool_.Text();
    f.lruSize = lru_.Text();
    f.address = address_.Text();
    f.clientIp = client_ip_.Text();
    f.cacheDuration = cache_.Text();
    return f;
  }
  // Returns the config when the joined values convert, and nothing otherwise. On failure the
  // visible inputs are validated so that each can show its message, and the caller leaves the
  // dialog open. Hidden inputs are skipped, as a message there couldn't be seen.
  std::optional<kivo::dns::DnsServerConfig> Save() {
    auto data = dns::DnsServerFormData(Gather());
    if (auto* c = std::get_if<kivo::dns::DnsServerConfig>(&data)) return *c;
    for (widgets::TextField* f : Fields()) {
      if (f->get_visible()) f->Validate();
    }
    return std::nullopt;
  }

 private:
  // The text inputs alone. The kind, the check box and the tags are left out because they have no
  // text to validate.
  std::vector<widgets::TextField*> Fields() {
    return {&name_, &pool_, &lru_, &address_, &client_ip_, &cache_};
  }
  // Makes the validator for one field. It ignores the text it is given and rechecks the field
  // against a fresh Gather, so the answer can depend on the kind and the check box as well. It
  // keeps this and runs Gather over all inputs, so it must not be called before the form is fully
  // constructed.
  widgets::Validator Check(DnsServerField field) {
    return [this, field](const std::string&) -> std::optional<std::string> {
      auto id = dns::CheckDnsServerField(Gather(), field);
      if (!id) return std::nullopt;
      return l_.Text(*id);
    };
  }
  // The drop-down's ids are the enum numbers written as decimal text. TypeId writes the same form
  // for the starting choice and OnType parses it back, so the three have to change together.
  static std::vector<widgets::DropDown::Entry> TypeEntries() {
    std::vector<widgets::DropDown::Entry> out;
    for (DnsServerType t : dns::kDnsServerTypes) {
      out.push_back({std::to_string(static_cast<int>(t)), std::string(DnsServerTypeLabel(t))});
    }
    return out;
  }
  // No kind chosen yet is written as an empty id, which OnType ignores instead of passing it to
  // stoi, where it would throw.
  static std::string TypeId(std::optional<DnsServerType> t) {
    return t ? std::to_string(static_cast<int>(*t)) : "";
  }
  void OnType(const std::string& id) {
    if (id.empty()) return;
    // The kind is stored before Shape runs, because Shape reads it back through Gather.
    fields_.type = static_cast<DnsServerType>(std::stoi(id));
    Shape();
  }
  // Shows the inputs of the kind in force.
  void Shape() {
    const dns::DnsServerFormFields f = Gather();
    pool_.set_visible(dns::DnsServerFieldShown(f, DnsServerField::pool));
    lru_.set_visible(dns::DnsServerFieldShown(f, DnsServerField::lruSize));
    address_.set_visible(dns::DnsServerFieldShown(f, DnsServerField::address));
    // get_visible reports the widget's own flag whether or not its parents are shown, so the
    // caption can follow the address even while the dialog isn't up yet.
    address_caption_.set_visible(address_.get_visible());
    client_ip_.set_visible(dns::DnsServerFieldShown(f, DnsServerField::clientIp));
    cache_.set_visible(dns::DnsServerFieldShown(f, DnsServerField::cacheDuration));
    // The IP set section has no check of its own; it shows for the same kinds as the cache
    // duration.
    tags_.set_visible(cache_.get_visible());
    const bool plain = f.type == DnsServerType::plain;
    default_nic_.set_visible(plain);
    // With no kind chosen there is no example address to offer, so the placeholder, tooltip and
    // caption stay as they are.
    if (!f.type) return;
    switch (*f.type) {
      case DnsServerType::plain:
        address_.entry().set_placeholder_text("192.0.2.1:53,[2001:db8::1]:53");
        break;
      case DnsServerType::tls:
        address_.entry().set_placeholder_text("192.0.2.1:853,[2001:db8::1]:853");
        break;
      case DnsServerType::doh:
        address_.entry().set_placeholder_text("https://dns.example/dns-query");
        break;
      case DnsServerType::quic:
        address_.entry().set_placeholder_text("dns.example:853");
        break;
      default:
        break;
    }
    // Plain and TLS servers take a comma-separated list of addresses, the other kinds a single
    // one. This picks the plural or singular caption and adds the help tooltip for the list; an
    // empty tooltip clears the one left by an earlier kind.
    const bool many = *f.type == DnsServerType::plain || *f.type == DnsServerType::tls;
    address_.entry().set_tooltip_text(many ? l_.Text(TextId::kDnsAddressesHelp) : "");
    address_caption_.set_text(l_.Text(many ? TextId::kDnsAddresses : TextId::kDnsAddress));
  }
  // Drops the chips and makes new ones from fields_.ipTags. Each chip's name and callback hold its
  // position, so the chips have to be rebuilt after every change to the list, or a later removal
  // would hit a different tag.
  void RebuildTags() {
    for (auto& w : tag_widgets_) tag_chips_.remove(*w);
    tag_widgets_.clear();
    for (size_t i = 0; i < fields_.ipTags.size(); ++i) {
      auto chip = std::make_unique<widgets::WrapChip>(
          loop_, l_, "dns-server-ip-set-" + std::to_string(i), fields_.ipTags[i], [this, i] {
            // The chip stays on screen until the idle rebuild, so its position can already be past
            // the end. With a single tag, a second call finds 0 < 0 false and erases nothing.
            if (i < fields_.ipTags.size()) {
              fields_.ipTags.erase(fields_.ipTags.begin() + static_cast<ptrdiff_t>(i));
            }
            // The callback belongs to the chip that the rebuild destroys. Waiting for the main
            // loop's idle time lets it return before its own closure is freed.
            Glib::signal_idle().connect_once([this] { RebuildTags(); });
          });
      tag_chips_.pack_start(*chip, false, false);
      tag_widgets_.push_back(std::move(chip));
    }
    tag_chips_.pack_start(ip_set_add_, false, false);
    tag_chips_.reorder_child(ip_set_add_, -1);
    tag_chips_.show_all();
  }

  const l10n::AppLocalizations& l_;
  // Current for the kind, the default-resolver flag and the tags, but not for the texts, which
  // keep their starting values. Read the form through Gather, not from here.
  dns::DnsServerFormFields fields_;
  widgets::TextField name_;
  Gtk::Label type_caption_;
  widgets::DropDown type_;
  widgets::TextField pool_, lru_;
  Gtk::Label address_caption_;
  widgets::TextField address_;
  Gtk::CheckButton default_nic_;
  widgets::TextField client_ip_, cache_;
  Gtk::Box tags_{Gtk::ORIENTATION_VERTICAL, 4};
  Gtk::Label tags_caption_, tags_note_;
  Gtk::Box tag_chips_{Gtk::ORIENTATION_HORIZONTAL, 5};
  // Owns the chips packed into tag_chips_. The picker packed beside them is a member and isn't in
  // this list.
  std::vector<std::unique_ptr<Gtk::Widget>> tag_widgets_;
  set_picker::SetPicker ip_set_add_;
  runtime::Loop& loop_;
};

}  // namespace

// The form is a local of the coroutine, so the references held by the dialog and by the save
// callback stay valid until the awaited dialog ends. The database and the localizations are held
// by reference and have to outlive that too.
Task<std::optional<kivo::dns::DnsServerConfig>> showDnsServerForm(
    widgets::EditorPlace place, repo::DbHelper& db, std::string title,
    std::optional<database::DnsServer> row) {
  ServerForm form(place.loop, db, place.l10n, row);
  std::function<void(widgets::AdaptiveContext<kivo::dns::DnsServerConfig>&)> save =
      [&form](widgets::AdaptiveContext<kivo::dns::DnsServerConfig>& ctx) {
        // The dialog is closed only with a finished config. When Save returns nothing the callback
        // just returns, and the user goes on editing with the messages in view.
        if (auto c = form.Save()) ctx.Close(*c);
      };
  widgets::AdaptiveOptions options;
  options.title = std::move(title);
  co_return co_await widgets::showMyAdaptiveDialog<kivo::dns::DnsServerConfig>(place, form, save,
                                                                               options);
}

// --- Group forms ---

namespace {

// The editor for a group of servers, tried concurrently or serially. form_ holds the chosen
// members and the checks; the widgets are redrawn from it by Rebuild after each change to the
// members. The kind selects the name prefix and whether the interval is shown and validated.
class GroupForm final : public Gtk::Box {
 public:
  GroupForm(const l10n::AppLocalizations& l, dns::DnsGroupKind kind,
            std::vector<database::DnsServer> offered, const std::optional<database::DnsServer>& row)
      : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8),
        l_(l),
        form_(kind, std::move(offered), row ? &*row : nullptr),
        prefix_(kind == dns::DnsGroupKind::concurrent ? "dns-concurrent" : "dns-serial"),
        name_(prefix_ + "-name", l.Text(TextId::kDnsName)),
        interval_(prefix_ + "-interval",
                  l.Text(TextId::kDnsInterval) + " (" + l.Text(TextId::kDnsSeconds) + ")") {
    set_border_width(10);
    name_.SetText(form_.name);
    interval_.SetText(form_.interval);
    // The model checks the whole form at once, so each validator first copies both inputs into it
    // and then picks the one error that is its own. The inner function copies the flag and this,
    // so it outlives the local that made it.
    auto checks = [this](bool interval) {
      return [this, interval](const std::string&) -> std::optional<std::string> {
        form_.name = name_.Text();
        form_.interval = interval_.Text();
        dns::DnsGroupFormErrors e = form_.Validate();
        auto id = interval ? e.interval : e.name;
        if (!id) return std::nullopt;
        return l_.Text(*id);
      };
    };
    name_.SetValidator(checks(false));
    interval_.SetValidator(checks(true));
    caption_.set_text(l.Text(TextId::kDnsServers));
    caption_.set_xalign(0);
    caption_.get_style_context()->add_class(widgets::type::kTitleSmall);
    widgets::Name(add_, prefix_ + "-add");
    add_.set_label(l.Text(TextId::kDnsAddServer));
    add_.set_image_from_icon_name("list-add-symbolic");
    add_.set_always_show_image(true);
    add_.set_popup(menu_);
    add_.set_halign(Gtk::ALIGN_START);
    scroll_.set_size_request(320, 220);
    scroll_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
    scroll_.add(rows_);
    none_.set_text(l.Text(TextId::kDnsSelectAtLeastOne));
    none_.set_xalign(0);
    none_.get_style_context()->add_class("kivo-field-error");
    none_.get_style_context()->add_class(widgets::type::kBodySmall);
    pack_start(name_, false, false);
    // The interval input exists for both kinds but is packed only for serial groups. Validate
    // skips it for concurrent ones, as an error in an input that isn't on screen would block
    // saving without a visible reason.
    if (kind == dns::DnsGroupKind::serial) pack_start(interval_, false, false);
    pack_start(caption_, false, false);
    pack_start(add_, false, false);
    pack_start(scroll_, false, false);
    pack_start(none_, false, false);
    show_all();
    // Rebuild decides which of these two shows: the scrolling list when there are members, the
    // message when there are none. Without the exemption, the dialog's own show_all could bring up
    // both.
    scroll_.set_no_show_all(true);
    none_.set_no_show_all(true);
    Rebuild();
  }

  // Both results are worked out before they are joined, so a bad name doesn't keep the interval's
  // message from appearing. An empty member list isn't tested here; the note below the list shows
  // it, and the conversion that follows may still yield nothing.
  bool Validate() {
    const bool a = name_.Validate();
    const bool b = form_.kind() == dns::DnsGroupKind::concurrent || interval_.Validate();
    return a && b;
  }
  // Copies the inputs into the model before handing it out. Converting the model without this step
  // could use the texts of an earlier check.
  dns::DnsGroupForm& form() {
    form_.name = name_.Text();
    form_.interval = interval_.Text();
    return form_;
  }

 private:
  // Redraws the offer menu and the member rows from form_. It destroys the very buttons and menu
  // items whose handlers ask for it, so those handlers queue it for idle time instead of calling
  // it.
  void Rebuild() {
    items_.clear();
    for (auto* child : menu_.get_children()) menu_.remove(*child);
    const auto offered = form_.unselectedServers();
    const auto entries = form_.menuEntries();
    // The two lists run in parallel: entries[i] is the menu text for the server offered[i].
    for (size_t i = 0; i < offered.size(); ++i) {
      auto item = std::make_unique<Gtk::MenuItem>(entries[i]);
      widgets::Name(*item, prefix_ + "-offer-" + std::to_string(i));
      // The name is copied into the handler because offered is a local of this call, and a
      // position in it would mean another server once the offers change.
      const std::string name = offered[i].name;
      item->signal_activate().connect([this, name] {
        form_.add(name);
        Glib::signal_idle().connect_once([this] { Rebuild(); });
      });
      menu_.append(*item);
      items_.push_back(std::move(item));
    }
    menu_.show_all();
    // With nothing left to add, the button is greyed out instead of opening an empty menu.
    add_.set_sensitive(form_.canAdd());
    // Destroying the old widgets also takes them out of rows_, so the new rows start in an empty
    // box.
    row_widgets_.clear();
    for (size_t i = 0; i < form_.members().size(); ++i) {
      auto row = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
      auto remove = std::make_unique<Gtk::Button>();
      widgets::Name(*remove, form_.rowKey(i) + "-remove");
      remove->set_image_from_icon_name("window-close-symbolic");
      remove->set_relief(Gtk::RELIEF_NONE);
      // The handler knows its row by position. That holds because the rows are made anew after
      // each addition, removal or move.
      remove->signal_clicked().connect([this, i] {
        form_.removeAt(i);
        Glib::signal_idle().connect_once([this] { Rebuild(); });
      });
      auto label = std::make_unique<Gtk::Label>(form_.members()[i]);
      label->set_xalign(0);
      // Reordering: a row dragged onto another lands where it was dropped.
      std::vector<Gtk::TargetEntry> targets = {Gtk::TargetEntry("dns-member")};
      // A label has no window of its own in GTK 3 and can't receive the pointer events a drag
      // starts from; the event box around it provides one.
      auto handle = std::make_unique<Gtk::EventBox>();
      handle->drag_source_set(targets, Gdk::BUTTON1_MASK, Gdk::ACTION_MOVE);
      handle->drag_dest_set(targets, Gtk::DEST_DEFAULT_ALL, Gdk::ACTION_MOVE);
      handle->signal_drag_data_get().connect(
          [i](const Glib::RefPtr<Gdk::DragContext>&, Gtk::SelectionData& data, guint, guint) {
            // What is dragged is the row's position as decimal text, which the receiving row
            // parses back.
            data.set("dns-member", std::to_string(i));
          });
      handle->signal_drag_data_received().connect(
          [this, i](const Glib::RefPtr<Gdk::DragContext>&, int, int, const Gtk::SelectionData& data,
                    guint, guint) {
            const size_t from = std::stoul(data.get_data_as_string());
            // A downward drag passes one past the target row, an upward one the target itself. Row
            // 0 dropped on row 2 calls move(0, 3), row 3 dropped on row 1 calls move(3, 1), and a
            // row dropped on itself calls move(i, i).
            form_.move(from, from < i ? i + 1 : i);
            Glib::signal_idle().connect_once([this] { Rebuild(); });
          });
      handle->add(*label);
      row->pack_start(*remove, false, false);
      row->pack_start(*handle, true, true);
      rows_.pack_start(*row, false, false);
      row_widgets_.push_back(std::move(label));
      row_widgets_.push_back(std::move(handle));
      row_widgets_.push_back(std::move(remove));
      row_widgets_.push_back(std::move(row));
    }
    rows_.show_all();
    // Exactly one of the list and the note is visible after each rebuild.
    scroll_.set_visible(!form_.members().empty());
    none_.set_visible(form_.members().empty());
  }

  const l10n::AppLocalizations& l_;
  dns::DnsGroupForm form_;
  // Has to stay declared before the inputs, whose widget names are built from it in the
  // initializer list; members are initialized in declaration order.
  std::string prefix_;
  widgets::TextField name_, interval_;
  Gtk::Label caption_;
  Gtk::MenuButton add_;
  Gtk::Menu menu_;
  std::vector<std::unique_ptr<Gtk::MenuItem>> items_;
  Gtk::ScrolledWindow scroll_;
  Gtk::Box rows_{Gtk::ORIENTATION_VERTICAL, 2};
  // Owns the label, handle, button and box of each member row, as none of the boxes they are
  // packed in does.
  std::vector<std::unique_ptr<Gtk::Widget>> row_widgets_;
  Gtk::Label none_;
};

}  // namespace

// Saving runs in two steps: Validate brings up the messages, then the model is converted. Either
// step can fail and leaves the dialog open, so a group is handed on only when the inputs pass and
// the conversion gives one.
Task<std::optional<kivo::dns::ConcurrentDnsServer>> showConcurrentDnsServerForm(
    widgets::EditorPlace place, std::string title, std::vector<database::DnsServer> offered,
    std::optional<database::DnsServer> row) {
  GroupForm form(place.l10n, dns::DnsGroupKind::concurrent, std::move(offered), row);
  std::function<void(widgets::AdaptiveContext<kivo::dns::ConcurrentDnsServer>&)> save =
      [&form](widgets::AdaptiveContext<kivo::dns::ConcurrentDnsServer>& ctx) {
        if (!form.Validate()) return;
        if (auto g = form.form().ConcurrentData()) ctx.Close(*g);
      };
  widgets::AdaptiveOptions options;
  options.title = std::move(title);
  co_return co_await widgets::showMyAdaptiveDialog<kivo::dns::ConcurrentDnsServer>(place, form,
                                                                                   save, options);
}

// Follows the same path as the concurrent form, except that the interval is shown, validated and
// read into the result.
Task<std::optional<kivo::dns::SerialDnsServer>> showSerialDnsServerForm(
    widgets::EditorPlace place, std::string title, std::vector<database::DnsServer> offered,
    std::optional<database::DnsServer> row) {
  GroupForm form(place.l10n, dns::DnsGroupKind::serial, std::move(offered), row);
  std::function<void(widgets::AdaptiveContext<kivo::dns::SerialDnsServer>&)> save =
      [&form](widgets::AdaptiveContext<kivo::dns::SerialDnsServer>& ctx) {
        if (!form.Validate()) return;
        if (auto g = form.form().SerialData()) ctx.Close(*g);
      };
  widgets::AdaptiveOptions options;
  options.title = std::move(title);
  co_return co_await widgets::showMyAdaptiveDialog<kivo::dns::SerialDnsServer>(place, form, save,
                                                                               options);
}

// --- Record form ---

Task<std::optional<kivo::dns::Record>> showDnsRecordForm(widgets::EditorPlace place,
                                                         std::string title,
                                                         std::optional<kivo::dns::Record> record) {
  const l10n::AppLocalizations& l = place.l10n;
  // Without a record to edit, the inputs start from the default fields.
  const dns::DnsRecordFields start =
      record ? dns::DnsRecordFieldsOf(*record) : dns::DnsRecordFields();
  Gtk::Box form(Gtk::ORIENTATION_VERTICAL, 8);
  form.set_border_width(10);
  form.set_size_request(360, -1);
  // Takes the inputs as parameters because it is defined before them.
  auto gather = [](widgets::TextField& d, widgets::TextField& i, widgets::TextField& p) {
    return dns::DnsRecordFields{d.Text(), i.Text(), p.Text()};
  };
  widgets::TextField domain("dns-record-domain", l.Text(TextId::kDnsDomain));
  widgets::TextField ips("dns-record-ips", "IP Addresses", {}, "A/AAAA");
  widgets::TextField proxied("dns-record-proxied-domain", "Proxied Domain", {}, "CNAME");
  // Builds the validator for the domain or the addresses. The three inputs are converted together
  // and the matching error is picked from the result; a successful conversion means no error for
  // either. The references point to locals of this coroutine, which stay alive while the dialog is
  // awaited.
  auto check = [&](bool ip) {
    return [&, ip](const std::string&) -> std::optional<std::string> {
      auto data = dns::DnsRecordFormData(gather(domain, ips, proxied));
      auto* e = std::get_if<dns::DnsRecordErrors>(&data);
      if (e == nullptr) return std::nullopt;
      auto id = ip ? e->ips : e->domain;
      if (!id) return std::nullopt;
      return l.Text(*id);
    };
  };
  // Validators are attached after construction, since each one reads all three inputs and needs
  // them to exist.
  domain.SetValidator(check(false));
  ips.SetValidator(check(true));
  domain.SetText(start.domain);
  domain.entry().set_placeholder_text("probe.example");
  ips.SetText(start.ips);
  ips.entry().set_placeholder_text("192.0.2.7, 2001:db8::7");
  proxied.SetText(start.proxiedDomain);
  proxied.entry().set_placeholder_text("cdn.probe.example");
  for (widgets::TextField* f : {&domain, &ips, &proxied}) form.pack_start(*f, false, false);
  form.show_all();
  // The group holds the two inputs that have a validator. The proxied domain has none, and what it
  // holds is judged through the messages of the other two.
  widgets::FieldGroup group;
  group.Add(domain);
  group.Add(ips);
  std::function<void(widgets::AdaptiveContext<kivo::dns::Record>&)> save =
      [&](widgets::AdaptiveContext<kivo::dns::Record>& ctx) {
        if (!group.ValidateAll()) return;
        // Converts again, because the validators report messages and keep no record.
        auto data = dns::DnsRecordFormData(gather(domain, ips, proxied));
        if (auto* r = std::get_if<kivo::dns::Record>(&data)) ctx.Close(*r);
      };
  widgets::AdaptiveOptions options;
  options.title = std::move(title);
  co_return co_await widgets::showMyAdaptiveDialog<kivo::dns::Record>(place, form, save, options);
}

// --- Rule form ---

DomainEditor RuleDomainEditorFor(runtime::Loop& loop, repo::DbHelper& db,
                                 const l10n::AppLocalizations& l10n) {
  // The editor keeps the loop, database and localizations by reference, so they have to outlive it
  // and every panel it makes. The panel gets pointers into the rule and edits it in place; the
  // rule must therefore outlive the panel as well.
  return [&loop, &db, &l10n](kivo::dns::DnsRuleConfig& rule, std::function<void()> changed) {
    // The routing rules' domain panel, over the rule's own two lists.
    auto panel = std::make_unique<set_picker::DomainPanel>(
        loop, &db, l10n, *rule.mutable_domains(), *rule.mutable_domain_tags(), "dns-rule",
        std::move(changed));
    panel->set_border_width(5);
    return std::unique_ptr<Gtk::Widget>(std::move(panel));
  };
}

namespace {

// The editor for one DNS rule. form_ holds a working copy that the type boxes and the domain panel
// change directly, and Refresh draws the counts and marks from it. The server choices arrive later
// through Loaded, and Save collects the name and returns the finished rule.
class RuleForm final : public Gtk::Box {
 public:
  RuleForm(const l10n::AppLocalizations& l, std::optional<kivo::dns::DnsRuleConfig> rule,
           DomainEditor domain_editor)
      : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8),
        l_(l),
        form_(rule),
        name_("dns-rule-name", l.Text(TextId::kDnsMatchedRuleName)),
        server_("dns-rule-server", {}, "",
                [this](const std::string& id) {
                  // The id is the position in the list that Loaded put into the drop-down. An
                  // empty id selects nothing, while any call takes away the missing-server
                  // message.
                  if (!id.empty()) form_.select(std::stoul(id));
                  server_error_.set_visible(false);
                }),
        divider_(l.Text(TextId::kDnsCondition)) {
    set_border_width(10);
    set_size_request(400, -1);
    name_.SetText(form_.ruleName);
    name_.SetValidator([this](const std::string& text) -> std::optional<std::string> {
      if (!text.empty()) return std::nullopt;
      return l_.Text(TextId::kDnsEnterRuleName);
    });
    server_caption_.set_text(l.Text(TextId::kDnsServerMenu));
    server_caption_.set_xalign(0);
    server_.set_size_request(180, -1);
    server_.set_halign(Gtk::ALIGN_START);
    server_error_.set_text(l.Text(TextId::kDnsSelectAtLeastOne));
    server_error_.set_xalign(0);
    server_error_.get_style_context()->add_class("kivo-field-error");
    note_.set_text(l.Text(TextId::kDnsConditionNote));
    note_.set_xalign(0);
    note_.set_line_wrap(true);
    count_.set_xalign(0);
    widgets::Name(types_, "dns-rule-types");
    types_.set_label(l.Text(TextId::kDnsTypeChip));
    types_.set_tooltip_text(l.Text(TextId::kDnsTypeTooltip));
    // A popover of check boxes rather than a menu: a menu closes on every activation, and the
    // types are ticked several at a time.
    types_.set_popover(types_popover_);
    types_.set_halign(Gtk::ALIGN_START);
    types_.get_style_context()->add_class("kivo-chip");
    types_box_.set_border_width(8);
    for (kivo::dns::DnsType t : dns::DnsTypes()) {
      auto item = std::make_unique<Gtk::CheckButton>(dns::DnsTypeName(t));
      widgets::Name(*item, "dns-rule-type-" + dns::DnsTypeName(t));
      item->signal_toggled().connect([this, t] {
        // Refresh ticks the boxes through set_active, which fires this same signal. Without the
        // guard, drawing the state would toggle the types again and change the rule.
        if (updating_) return;
        form_.toggleType(t);
        Refresh();
      });
      types_box_.pack_start(*item, false, false);
      type_items_.push_back(std::move(item));
    }
    types_popover_.add(types_box_);
    // The popover hangs off the button and isn't one of the form's children, so the form's
    // show_all doesn't reach its content.
    types_box_.show_all();
    widgets::Name(domain_, "dns-rule-domain");
    domain_.set_label(l.Text(TextId::kDnsDomain));
    // Without an editor the expander stays empty. The editor works on the form's own working copy,
    // so its changes need no collecting on save, but the derived state and the marks have to be
    // refreshed through the callback.
    if (domain_editor) {
      domain_body_ = domain_editor(form_.mutableWorking(), [this] {
        form_.updateNontrivial();
        Refresh();
      });
      if (domain_body_) domain_.add(*domain_body_);
    }
    pack_start(name_, false, false);
    pack_start(server_caption_, false, false);
    pack_start(server_, false, false);
    pack_start(server_error_, false, false);
    pack_start(divider_, false, false);
    pack_start(note_, false, false);
    pack_start(count_, false, false);
    pack_start(types_, false, false);
    pack_start(domain_, false, false);
    show_all();
    // The missing-server message stays hidden until Save finds a reason to show it, even if the
    // dialog calls show_all.
    server_error_.set_no_show_all(true);
    server_error_.set_visible(false);
    Refresh();
  }

  // Fills the drop-down once the servers have been read. Ids are positions in form_.servers(), the
  // same numbers that the selection callback parses; an empty id means that no server is selected.
  void Loaded(std::vector<database::DnsServer> rows) {
    form_.serversLoaded(std::move(rows));
    std::vector<widgets::DropDown::Entry> entries;
    for (size_t i = 0; i < form_.servers().size(); ++i) {
      entries.push_back({std::to_string(i), form_.servers()[i].name});
    }
    server_.SetEntries(entries, form_.selected() ? std::to_string(*form_.selected()) : "");
  }
  // The name is checked and the data built in every case, before anything is returned, so a
  // missing name and a missing server are reported together. The server error is read after
  // formData has run, and a rule with an empty name is withheld even if formData gave one.
  std::optional<kivo::dns::DnsRuleConfig> Save() {
    form_.ruleName = name_.Text();
    const bool named = name_.Validate();
    auto out = form_.formData();
    server_error_.set_visible(form_.serverError().has_value());
    if (!named) return std::nullopt;
    return out;
  }

 private:
  // Brings the count, the type boxes, the button's icon and the domain highlight in line with
  // form_. It has to be called after each change to the working copy, as nothing here listens for
  // one.
  void Refresh() {
    count_.set_text(l_.Format(TextId::kDnsEnabledConditions, {{"n", form_.enabledConditions()}}));
    updating_ = true;
    for (size_t i = 0; i < type_items_.size(); ++i) {
      // Box i stands for type i of DnsTypes(), the order in which the constructor made the boxes.
      // The type is compared as a number with the list stored in the rule.
      const int t = dns::DnsTypes()[i];
      const auto& types = form_.working().included_types();
      type_items_[i]->set_active(std::find(types.begin(), types.end(), t) != types.end());
    }
    updating_ = false;
    types_.set_image_from_icon_name(form_.typesEnabled() ? "checkbox-checked-symbolic"
                                                         : "checkbox-symbolic");
    types_.set_always_show_image(true);
    auto ctx = domain_.get_style_context();
    if (form_.domainEnabled()) {
      ctx->add_class("kivo-selected");
    } else {
      ctx->remove_class("kivo-selected");
    }
  }

  const l10n::AppLocalizations& l_;
  dns::DnsRuleForm form_;
  widgets::TextField name_;
  Gtk::Label server_caption_;
  widgets::DropDown server_;
  Gtk::Label server_error_;
  widgets::TextDivider divider_;
  Gtk::Label note_, count_;
  Gtk::MenuButton types_;
  Gtk::Popover types_popover_;
  Gtk::Box types_box_{Gtk::ORIENTATION_VERTICAL, 2};
  // In the order of DnsTypes(), which Refresh relies on to match boxes with types.
  std::vector<std::unique_ptr<Gtk::CheckButton>> type_items_;
  Gtk::Expander domain_;
  // Declared after form_ and so destroyed before it, which keeps the panel from outliving the rule
  // it points into.
  std::unique_ptr<Gtk::Widget> domain_body_;
  // True while Refresh sets the boxes, so that their handlers can tell this from a click by the
  // user.
  bool updating_ = false;
};

// Ends without resuming once the form's editor is gone.
Task<void> LoadServers(repo::DnsRepo* repo, RuleForm* form) {
  auto rows = co_await repo->getDnsServers();
  // If the servers can't be read, the drop-down is left as it was constructed, with no entries;
  // the rest of the form can still be edited.
  if (!rows) co_return;
  form->Loaded(std::move(*rows));
}

}  // namespace

Task<std::optional<kivo::dns::DnsRuleConfig>> showDnsRuleForm(
    widgets::EditorPlace place, repo::DnsRepo& repo, std::string title,
    std::optional<kivo::dns::DnsRuleConfig> rule, DomainEditor domain_editor) {
  RuleForm form(place.l10n, std::move(rule), std::move(domain_editor));
  // Declared after the form, so it ends first. A server load that is still pending is cut off
  // before the form it would write to is destroyed.
  runtime::Lifetime life;
  runtime::Spawn(place.loop, life.Ref(), LoadServers(&repo, &form));
  std::function<void(widgets::AdaptiveContext<kivo::dns::DnsRuleConfig>&)> save =
      [&form](widgets::AdaptiveContext<kivo::dns::DnsRuleConfig>& ctx) {
        if (auto r = form.Save()) ctx.Close(*r);
      };
  widgets::AdaptiveOptions options;
  options.title = std::move(title);
  co_return co_await widgets::showMyAdaptiveDialog<kivo::dns::DnsRuleConfig>(place, form, save,
                                                                             options);
}

// --- Server list ---

DnsServersView::DnsServersView(const DnsViewDeps& d)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 10),
      d_(d),
      list_(d.loop, d.db, d.notices),
      grid_("dns-servers", kColumnWidth, kServerCardHeight, 10,
            [this](size_t i) { return Card(i); }) {
  widgets::Name(add_, "dns-server-add");
  add_.set_label(d_.l10n.Text(TextId::kDnsAddServer));
  add_.get_style_context()->add_class("kivo-tonal");
  add_.set_halign(Gtk::ALIGN_START);
  add_.set_popup(menu_);
  // Listed in the order of Sort, because the loop below uses the position as the sort to add.
  const std::pair<const char*, TextId> entries[] = {
      {"dns-server-add-single", TextId::kDnsServerSection},
      {"dns-server-add-concurrent", TextId::kDnsConcurrentServer},
      {"dns-server-add-serial", TextId::kDnsSerialServer}};
  for (int sort = 0; sort < 3; ++sort) {
    auto item = std::make_unique<Gtk::MenuItem>(d_.l10n.Text(entries[sort].second));
    widgets::Name(*item, entries[sort].first);
    item->signal_activate().connect(
        [this, sort] { runtime::Spawn(d_.loop, lifetime_.Ref(), Add(sort)); });
    menu_.append(*item);
    items_.push_back(std::move(item));
  }
  menu_.show_all();
  grid_.SetColumnRule(Columns);
  pack_start(add_, false, false);
  pack_start(grid_, true, true);
  // Flattens the three lists into one that the grid can index, singles first, then concurrent,
  // then serial groups. With two singles, one concurrent and one serial, cards 0 and 1 are
  // singles, 2 is concurrent and 3 is serial. rows_ is filled before the count is set, as Card
  // reads from it.
  auto on_state = [this](const dns::DnsServersState& s) {
    rows_.clear();
    for (const auto& r : s.singles) rows_.emplace_back(kSingle, r);
    for (const auto& r : s.concurrent) rows_.emplace_back(kConcurrent, r);
    for (const auto& r : s.serial) rows_.emplace_back(kSerial, r);
    grid_.SetCount(rows_.size());
  };
  conn_ = list_.Listen(on_state);
  // Draws the state the list already has, so the view doesn't depend on a later change to show its
  // first cards.
  on_state(list_.State());
  show_all();
}

// The list is closed in the destructor's body, while rows_ and grid_, which its listener writes
// to, still exist.
DnsServersView::~DnsServersView() { list_.Close(); }

std::unique_ptr<Gtk::Widget> DnsServersView::Card(size_t index) {
  // Returns no widget for a position beyond the rows, instead of reading past the end.
  if (index >= rows_.size()) return nullptr;
  const auto& [sort, row] = rows_[index];
  const l10n::AppLocalizations& l = d_.l10n;
  const std::string key = "dns-server-" + std::to_string(index);
  // The handlers get a copy because rows_ is emptied on every state change, and a reference into
  // it could dangle while a dialog is open.
  database::DnsServer tapped = row;
  // A structured binding can't be captured by a lambda before C++20, so the sort goes into a plain
  // variable.
  const int s = sort;
  auto card = std::make_unique<DnsCard>(
      key, [this, tapped, s] { runtime::Spawn(d_.loop, lifetime_.Ref(), Edit(tapped, s)); },
      [this, tapped] { runtime::Spawn(d_.loop, lifetime_.Ref(), list_.remove(tapped)); });
  Gtk::Box& body = card->body();
  auto& keep = card->keep;
  AddLabel(body, keep, row.name, widgets::type::kTitleSmall);
  if (sort == kSingle) {
    AddLabel(body, keep, std::string(dns::DnsServerTypeLabel(dns::GetDnsServerType(row))),
             widgets::type::kBodySmall);
    // A row without a stored config still gets a card, with just its name and kind.
    if (row.dnsServer) {
      const kivo::dns::DnsServerConfig& c = *row.dnsServer;
      // Shared by the kinds that are reached at an address: a heading, an extra line if the
      // default network's servers are used too, and a chip for each address. Kinds with a single
      // address pass a list of one.
      auto addresses = [&](const std::vector<std::string>& list, bool default_nic) {
        AddLabel(body, keep, l.Text(TextId::kDnsAddress), widgets::type::kLabelMedium);
        if (default_nic) AddLabel(body, keep, l.Text(TextId::kDnsDefaultNicLine));
        AddChips(body, keep, list);
      };
      using Strings = std::vector<std::string>;
      if (c.has_fake_dns_server()) {
        AddLabel(body, keep, l.Text(TextId::kDnsPool), widgets::type::kLabelMedium);
        Strings cidrs;
        for (const auto& p : c.fake_dns_server().pool_configs()) cidrs.push_back(p.cidr());
        AddChips(body, keep, cidrs);
      } else if (c.has_plain_dns_server()) {
        addresses(Strings(c.plain_dns_server().addresses().begin(),
                          c.plain_dns_server().addresses().end()),
                  c.plain_dns_server().use_default_dns());
      } else if (c.has_tls_dns_server()) {
        addresses(
            Strings(c.tls_dns_server().addresses().begin(), c.tls_dns_server().addresses().end()),
            false);
      } else if (c.has_doh_dns_server()) {
        addresses({c.doh_dns_server().url()}, false);
      } else if (c.has_quic_dns_server()) {
        addresses({c.quic_dns_server().address()}, false);
      } else if (c.has_go_dns_server()) {
        AddLabel(body, keep, l.Text(TextId::kDnsUseSystem));
      } else if (c.has_empty_dns_server()) {
        AddLabel(body, keep, l.Text(TextId::kDnsAlwaysEmpty));
      }
      // Stands outside the chain of kinds, so a client address shows whatever the kind is.
      if (!c.client_ip().empty()) {
        AddLabel(body, keep, l.Text(TextId::kDnsClientIp), widgets::type::kLabelMedium);
        AddChips(body, keep, {c.client_ip()});
      }
    }
  } else {
    AddLabel(body, keep,
             l.Text(sort == kConcurrent ? TextId::kDnsConcurrentServer : TextId::kDnsSerialServer),
             widgets::type::kBodySmall);
    // Stays empty when the group's config is absent, and AddChips then adds nothing.
    std::vector<std::string> members;
    if (sort == kConcurrent && row.concurrentDnsServer) {
      members.assign(row.concurrentDnsServer->dns_servers().begin(),
                     row.concurrentDnsServer->dns_servers().end());
    } else if (sort == kSerial && row.serialDnsServer) {
      members.assign(row.serialDnsServer->dns_servers().begin(),
                     row.serialDnsServer->dns_servers().end());
      // The number and the unit are joined without a space, so an interval of 2 reads as the
      // label, a colon, a space, \"2\" and the unit text.
      AddLabel(body, keep,
               l.Text(TextId::kDnsInterval) + ": " +
                   std::to_string(row.serialDnsServer->interval()) + l.Text(TextId::kDnsSeconds));
    }
    AddChips(body, keep, members);
  }
  card->show_all();
  // Comes last because it reads the labels as they stand; a label added later would be missing
  // from the description.
  card->Describe();
  return card;
}

// Opens the form for the chosen sort and passes its optional result on without testing it, so what
// happens with an empty one is left to list_. The servers offered to a group are read when the
// form opens and aren't updated while it is up.
Task<void> DnsServersView::Add(int sort) {
  const widgets::EditorPlace place = d_.place();
  const l10n::AppLocalizations& l = d_.l10n;
  if (sort == kSingle) {
    auto config =
        co_await showDnsServerForm(place, d_.db, l.Text(TextId::kDnsAddServer), std::nullopt);
    co_await list_.add(std::move(config));
  } else if (sort == kConcurrent) {
    auto group = co_await showConcurrentDnsServerForm(place, l.Text(TextId::kDnsAddConcurrent),
                                                      list_.allForSelection(), std::nullopt);
    co_await list_.addConcurrent(std::move(group));
  } else {
    auto group = co_await showSerialDnsServerForm(place, l.Text(TextId::kDnsAddSerial),
                                                  list_.allForSelection(), std::nullopt);
    co_await list_.addSerial(std::move(group));
  }
}

// The row is taken by value and so lives in the coroutine's frame, unaffected by cards or rows
// that are replaced while the dialog is open. The form gets a copy, and the original is moved to
// list_ only after the dialog has ended, so that the edit can still tell which row is meant.
Task<void> DnsServersView::Edit(database::DnsServer row, int sort) {
  const widgets::EditorPlace place = d_.place();
  const std::string title = d_.l10n.Text(TextId::kDnsEdit);
  if (sort == kSingle) {
    auto config = co_await showDnsServerForm(place, d_.db, title, row);
    co_await list_.edit(std::move(row), std::move(config));
  } else if (sort == kConcurrent) {
    auto group =
        co_await showConcurrentDnsServerForm(place, title, list_.allForSelection(row.name), row);
    co_await list_.editConcurrent(std::move(row), std::move(group));
  } else {
    auto group =
        co_await showSerialDnsServerForm(place, title, list_.allForSelection(row.name), row);
    co_await list_.editSerial(std::move(row), std::move(group));
  }
}

// --- Records ---

DnsRecordsView::DnsRecordsView(const DnsViewDeps& d)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 10),
      d_(d),
      grid_("dns-records", kColumnWidth, kRecordCardHeight, 10,
            [this](size_t i) { return Card(i); }) {
  AddButton(add_, "dns-record-add", d_.l10n.Text(TextId::kDnsAddRecord));
  add_.signal_clicked().connect(
      [this] { runtime::Spawn(d_.loop, lifetime_.Ref(), Open(std::nullopt)); });
  empty_.set_text(d_.l10n.Text(TextId::kDnsFieldEmpty));
  grid_.SetColumnRule(Columns);
  pack_start(add_, false, false);
  pack_start(empty_, true, true);
  pack_start(grid_, true, true);
  show_all();
  // Neither the empty note nor the grid shows until a state has been received. The exemption keeps
  // an outer show_all from revealing both.
  empty_.set_no_show_all(true);
  grid_.set_no_show_all(true);
  empty_.set_visible(false);
  grid_.set_visible(false);
  // The list object is created when the view is first mapped, so a records section that is never
  // opened doesn't create one.
  signal_map().connect([this] { Start(); });
}

DnsRecordsView::~DnsRecordsView() {
  // There is nothing to close if the view was never mapped and cubit was never called.
  if (list_) list_->Close();
}

// Creates the list on demand, so the reference is valid even before the view has been shown.
dns::DnsRecordsCubit& DnsRecordsView::cubit() {
  Start();
  return *list_;
}

void DnsRecordsView::Start() {
  // Mapping happens again each time the section comes back into view; the existing list and its
  // listener are kept then.
  if (list_) return;
  list_ = std::make_unique<dns::DnsRecordsCubit>(d_.loop, d_.db, d_.notices);
  auto on_state = [this](const std::vector<database::DnsRecord>& rows) {
    empty_.set_visible(rows.empty());
    grid_.set_visible(!rows.empty());
    grid_.SetCount(rows.size());
  };
  conn_ = list_->Listen(on_state);
  // Applies the current state by hand, which also makes the first choice between the note and the
  // grid.
  on_state(list_->State());
}

std::unique_ptr<Gtk::Widget> DnsRecordsView::Card(size_t index) {
  // The list may not exist yet, and the position may be beyond the current rows; both give no
  // widget.
  if (!list_ || index >= list_->State().size()) return nullptr;
  // Copied because the card's handlers outlast this call and the list's state may change under
  // them. The reference r points into this copy.
  const database::DnsRecord row = list_->State()[index];
  const kivo::dns::Record& r = row.dnsRecord;
  auto card = std::make_unique<DnsCard>(
      "dns-record-" + std::to_string(index),
      [this, row] { runtime::Spawn(d_.loop, lifetime_.Ref(), Open(row)); },
      [this, row] { runtime::Spawn(d_.loop, lifetime_.Ref(), list_->remove(row)); });
  Gtk::Box& body = card->body();
  if (!r.domain().empty()) {
    AddLabel(body, card->keep, d_.l10n.Text(TextId::kDnsDomain), widgets::type::kLabelMedium);
    AddChips(body, card->keep, {r.domain()});
  }
  if (!r.ip().empty()) {
    AddLabel(body, card->keep, "IP", widgets::type::kLabelMedium);
    AddChips(body, card->keep, std::vector<std::string>(r.ip().begin(), r.ip().end()));
  }
  if (!r.proxied_domain().empty()) {
    AddLabel(body, card->keep, "Proxied Domain", widgets::type::kLabelMedium);
    AddChips(body, card->keep, {r.proxied_domain()});
  }
  card->show_all();
  card->Describe();
  return card;
}

Task<void> DnsRecordsView::Open(std::optional<database::DnsRecord> row) {
  const widgets::EditorPlace place = d_.place();
  std::optional<kivo::dns::Record> start;
  // A copy, not a move: row still has to be whole after the dialog, where it selects between edit
  // and add and names the record to change.
  if (row) start = row->dnsRecord;
  const TextId title_id = row ? TextId::kDnsEdit : TextId::kDnsAddRecord;
  std::string title = d_.l10n.Text(title_id);
  auto record = co_await showDnsRecordForm(place, std::move(title), std::move(start));
  if (row) {
    co_await list_->edit(std::move(*row), std::move(record));
  } else {
    co_await list_->add(std::move(record));
  }
}

// --- The page ---

DnsPageView::DnsPageView(const DnsViewDeps& d)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 10),
      server_chip_("dns-section-servers", d.l10n.Text(TextId::kDnsServerSection), true,
                   [this](bool) { Choose(0); }),
      record_chip_("dns-section-records", d.l10n.Text(TextId::kDnsRecordSection), false,
                   [this](bool) { Choose(1); }),
      servers_(d),
      records_(d) {
  chips_.Add(server_chip_);
  chips_.Add(record_chip_);
  // A stack maps just its visible child, so the records view isn't mapped, and doesn't start its
  // list, until that section is chosen.
  stack_.add(servers_, "servers");
  stack_.add(records_, "records");
  pack_start(chips_, false, false);
  pack_start(stack_, true, true);
  show_all();
  Choose(0);
}

// Sets both chips from the section number, so exactly one is marked. The chips' callbacks ignore
// the value they are given: clicking the chip that is already selected chooses its section again
// instead of leaving none selected.
void DnsPageView::Choose(int section) {
  server_chip_.SetSelected(section == 0);
  record_chip_.SetSelected(section == 1);
  // The two views are different classes; the cast gives the conditional expression the common type
  // it needs.
  stack_.set_visible_child(section == 0 ? static_cast<Gtk::Widget&>(servers_) : records_);
}

// --- A mode's DNS ---

ModeDnsView::ModeDnsView(const DnsViewDeps& d, dns::ModeDnsEditor& editor, bool editable,
                         DomainEditor domain_editor)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 5),
      d_(d),
      editor_(editor),
      editable_(editable),
      domain_editor_(domain_editor ? std::move(domain_editor)
                                   : RuleDomainEditorFor(d.loop, d.db, d.l10n)) {
  const l10n::AppLocalizations& l = d_.l10n;
  rules_title_.set_text(l.Text(TextId::kDnsDnsRules));
  rules_title_.set_tooltip_text(l.Text(TextId::kDnsRulesTooltip));
  rules_title_.set_xalign(0);
  rules_title_.get_style_context()->add_class(widgets::type::kTitleSmall);
  internal_title_.set_text(l.Text(TextId::kDnsInternalServers));
  internal_title_.set_tooltip_text(l.Text(TextId::kDnsInternalTooltip));
  internal_title_.set_xalign(0);
  internal_title_.get_style_context()->add_class(widgets::type::kTitleSmall);
  AddButton(add_rule_, "dns-rule-add", l.Text(TextId::kDnsAddRule));
  add_rule_.signal_clicked().connect(
      [this] { runtime::Spawn(d_.loop, lifetime_.Ref(), AddRule()); });
  rules_.get_style_context()->add_class("kivo-form-container");
  pack_start(rules_title_, false, false);
  if (editable_) pack_start(add_rule_, false, false);
  pack_start(rules_, false, false);
  pack_start(internal_title_, false, false);
  pack_start(internal_, false, false);
  if (editable_) {
    // Without editing there is no menu of servers to add, so the picker isn't created and its
    // pointer stays null. With it, each change of the offered names rebuilds the view.
    picker_ = std::make_unique<dns::DnsServerPickerCubit>(d_.loop, d_.db);
    picker_conn_ = picker_->Listen([this](const std::vector<std::string>&) { Build(); });
  }
  // The layout depends on the window's content width rather than on the width given to this box,
  // so the allocation serves just as the moment to measure again.
  signal_size_allocate().connect([this](Gtk::Allocation&) {
    if (auto width = widgets::WindowContentWidth(*this)) OnWidth(*width);
  });
  show_all();
  // From here on show_all passes over rules_ and all it contains. Build therefore shows its
  // children one by one and sets the frame's own visibility by the number of rules.
  rules_.set_no_show_all(true);
  Build();
}

ModeDnsView::~ModeDnsView() {
  if (picker_) picker_->Close();
}

// The view listens to the picker but not to editor_, so code that changes the editor elsewhere
// calls this to have the change drawn.
void ModeDnsView::Refresh() { Build(); }

void ModeDnsView::OnWidth(int width) {
  const bool compact = common::isCompact(width);
  // Rebuilds when the width crosses the compact limit and not on every allocation; a rebuild
  // causes a new allocation, which would otherwise ask for the next rebuild without end. compact_
  // is set at once, so further allocations before the idle call don't queue another.
  if (compact == compact_) return;
  compact_ = compact;
  // Not inside the allocation itself.
  Glib::signal_idle().connect_once([this] { Build(); });
}

// Throws away and remakes everything below the two titles from the editor, the picker and
// compact_. The children are detached before parts_ frees them. Handlers of widgets made here have
// to queue this call for idle time, since it destroys the widget that is calling.
void ModeDnsView::Build() {
  for (auto* c : rules_.get_children()) rules_.remove(*c);
  for (auto* c : internal_.get_children()) internal_.remove(*c);
  parts_.clear();
  const l10n::AppLocalizations& l = d_.l10n;
  const auto& rules = editor_.mode().dnsRules.rules();
  for (int i = 0; i < rules.size(); ++i) {
    const kivo::dns::DnsRuleConfig& rule = rules[i];
    const std::string key = "dns-rule-" + std::to_string(i);
    auto expander = std::make_unique<Gtk::Expander>();
    widgets::Name(*expander, key);
    auto title = std::make_unique<Gtk::Box>(
        compact_ ? Gtk::ORIENTATION_VERTICAL : Gtk::ORIENTATION_HORIZONTAL, 8);
    auto chip = std::make_unique<Gtk::Label>(dns::LeadingDnsRuleLabel(rule));
    chip->get_style_context()->add_class("kivo-chip");
    chip->set_name(key + "-server");
    chip->set_halign(Gtk::ALIGN_START);
    auto name = std::make_unique<Gtk::Label>(rule.rule_name());
    name->set_xalign(0);
    name->set_name(key + "-title");
    // In a narrow window the title is stacked with the rule's name on top; in a wide one the
    // server chip leads the line.
    if (compact_) {
      title->pack_start(*name, false, false);
      title->pack_start(*chip, false, false);
    } else {
      title->pack_start(*chip, false, false);
      title->pack_start(*name, false, false);
    }
    expander->set_label_widget(*title);
    auto body = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
    body->set_margin_top(10);
    body->set_margin_bottom(10);
    for (const std::string& line : dns::DnsRuleSummary(rule, l)) AddLabel(*body, parts_, line);
    if (editable_) {
      auto actions = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
      auto edit = std::make_unique<Gtk::Button>(l.Text(TextId::kDnsEditRule));
      widgets::Name(*edit, key + "-edit");
      edit->set_relief(Gtk::RELIEF_NONE);
      // The handlers know their rule by position. It stays right because each change to the rules
      // is followed by a rebuild that hands out new positions.
      const size_t index = static_cast<size_t>(i);
      edit->signal_clicked().connect(
          [this, index] { runtime::Spawn(d_.loop, lifetime_.Ref(), EditRule(index)); });
      auto remove = std::make_unique<Gtk::Button>(l.Text(TextId::kDnsDelete));
      widgets::Name(*remove, key + "-delete");
      remove->set_relief(Gtk::RELIEF_NONE);
      remove->signal_clicked().connect([this, index] {
        editor_.removeRule(index);
        Glib::signal_idle().connect_once([this] { Build(); });
      });
      actions->pack_start(*edit, false, false);
      actions->pack_start(*remove, false, false);
      body->pack_start(*actions, false, false);
      parts_.push_back(std::move(edit));
      parts_.push_back(std::move(remove));
      parts_.push_back(std::move(actions));
    }
    expander->add(*body);
    rules_.pack_start(*expander, false, false);
    // Separators go between rules and not after the last: three rules get two lines.
    if (i + 1 < rules.size()) {
      auto line = std::make_unique<Gtk::Separator>();
      rules_.pack_start(*line, false, false);
      parts_.push_back(std::move(line));
    }
    // Moving the pointers into parts_ doesn't move the widgets, so the packing done above stays
    // valid. It comes after the last use through these names, which are null from then on.
    parts_.push_back(std::move(chip));
    parts_.push_back(std::move(name));
    parts_.push_back(std::move(title));
    parts_.push_back(std::move(body));
    parts_.push_back(std::move(expander));
  }
  rules_.set_visible(rules.size() > 0);
  const auto& names = editor_.mode().internalDnsServers;
  for (size_t i = 0; i < names.size(); ++i) {
    // Copied for the remove handler, because names refers to the editor's own list, which the
    // removal changes.
    const std::string name = names[i];
    if (editable_) {
      auto chip = std::make_unique<widgets::WrapChip>(
          d_.loop, l, "dns-internal-" + std::to_string(i), name, [this, name] {
            editor_.removeInternalServer(name);
            Glib::signal_idle().connect_once([this] { Build(); });
          });
      internal_.pack_start(*chip, false, false);
      parts_.push_back(std::move(chip));
    } else {
      auto chip = std::make_unique<Gtk::Label>(name);
      chip->get_style_context()->add_class("kivo-chip");
      internal_.pack_start(*chip, false, false);
      parts_.push_back(std::move(chip));
    }
  }
  if (editable_ && picker_) {
    auto button = std::make_unique<Gtk::MenuButton>();
    widgets::Name(*button, "dns-internal-add");
    button->set_image_from_icon_name("list-add-symbolic");
    button->get_style_context()->add_class("kivo-small-add");
    auto menu = std::make_unique<Gtk::Menu>();
    const auto offered = picker_->State();
    for (size_t i = 0; i < offered.size(); ++i) {
      auto item = std::make_unique<Gtk::MenuItem>(offered[i]);
      widgets::Name(*item, "dns-internal-offer-" + std::to_string(i));
      // The handler adds by name and keeps its own copy, as offered is gone when this call
      // returns.
      const std::string name = offered[i];
      item->signal_activate().connect([this, name] {
        editor_.addInternalServer(name);
        Glib::signal_idle().connect_once([this] { Build(); });
      });
      menu->append(*item);
      parts_.push_back(std::move(item));
    }
    menu->show_all();
    button->set_popup(*menu);
    internal_.pack_start(*button, false, false);
    parts_.push_back(std::move(menu));
    parts_.push_back(std::move(button));
  }
  // The frame itself shows only with rules.
  for (Gtk::Widget* c : rules_.get_children()) c->show_all();
  internal_.show_all();
  rules_.set_visible(rules.size() > 0);
}

Task<void> ModeDnsView::AddRule() {
  auto rule = co_await showDnsRuleForm(d_.place(), d_.db, d_.l10n.Text(TextId::kDnsAddRule),
                                       std::nullopt, domain_editor_);
  // A dialog that ends without a rule leaves the editor and the view untouched.
  if (!rule) co_return;
  editor_.addRule(std::move(*rule));
  Build();
}

Task<void> ModeDnsView::EditRule(size_t index) {
  const auto& rules = editor_.mode().dnsRules.rules();
  // A click can arrive after its rule was removed but before the idle rebuild replaced the button.
  // With one rule removed, index 0 meets a size of 0 and nothing opens.
  if (index >= static_cast<size_t>(rules.size())) co_return;
  // The form works on a copy, so the mode's rule stays as it was until the dialog returns a
  // result, and giving up needs no undoing.
  std::optional<kivo::dns::DnsRuleConfig> start = rules[static_cast<int>(index)];
  auto rule = co_await showDnsRuleForm(d_.place(), d_.db, d_.l10n.Text(TextId::kDnsEditRule),
                                       std::move(start), domain_editor_);
  if (!rule) co_return;
  editor_.replaceRule(index, std::move(*rule));
  // Called directly and not at idle time, because this runs after the awaited dialog and no longer
  // inside the click handler of the button it destroys.
  Build();
}

}  // namespace corvane::dns_view
