/*
 * Builds the GTK pages for contact, the open source notice and promotions, and the view that shows
 * one licence. Clicks go from a page's widgets into the cubit it owns; the notice's cubit comes
 * back out through its `show` port, which the page points at ShowLicence. Contact and notice are
 * laid out once, at construction, while the promotion page replaces its content when its state or
 * its size changes. A licence view belongs to no page: its own close handlers hold it until the
 * user closes it.
 */
#include "ui/app/settings/information_view.h"
#include "ui/app/settings/setting_text_view.h"

#include "ui/widgets/form_fields.h"
#include "ui/widgets/name.h"
#include "ui/widgets/style.h"

namespace corvane::settings {

using l10n::TextId;

namespace {

Gtk::Label* InfoText(const std::string& text, const char* type_class) {
  return SettingText(text, type_class);
}

// Build subtracts this padding from the page's size as 32, 16 on either side, so the two must
// change together.
void InfoPadding(Gtk::Widget& w) {
  w.set_margin_start(16);
  w.set_margin_end(16);
  w.set_margin_top(16);
  w.set_margin_bottom(16);
}

// The licence text, scrollable and selectable.
Gtk::ScrolledWindow* LicenceText(const std::string& text) {
  auto* scroll = Gtk::make_managed<Gtk::ScrolledWindow>();
  scroll->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroll->set_vexpand(true);
  auto* view = Gtk::make_managed<Gtk::TextView>();
  widgets::Name(*view, "licence-text");
  view->set_editable(false);
  view->set_cursor_visible(false);
  // Breaks inside a word when the word alone is wider than the line; with sideways scrolling off,
  // it would otherwise run past the edge.
  view->set_wrap_mode(Gtk::WRAP_WORD_CHAR);
  view->set_left_margin(16);
  view->set_right_margin(16);
  view->set_top_margin(8);
  view->set_bottom_margin(16);
  view->get_buffer()->set_text(text);
  scroll->add(*view);
  return scroll;
}

// A row of a list: the name and a right chevron.
Gtk::Button* ChevronRow(const std::string& name, const std::string& widget_name) {
  auto* button = Gtk::make_managed<Gtk::Button>();
  button->set_relief(Gtk::RELIEF_NONE);
  button->get_style_context()->add_class("kivo-list-tile");
  widgets::Name(*button, widget_name);
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 16);
  row->set_margin_start(8);
  row->set_margin_end(8);
  row->set_margin_top(6);
  row->set_margin_bottom(6);
  auto* label = Gtk::make_managed<Gtk::Label>(name);
  label->set_xalign(0);
  // Lets the label shrink below its text's width, so a long name cannot widen a list that has no
  // sideways scrolling.
  label->set_ellipsize(Pango::ELLIPSIZE_END);
  label->get_style_context()->add_class(widgets::type::kBodyLarge);
  row->pack_start(*label, Gtk::PACK_EXPAND_WIDGET);
  auto* arrow = Gtk::make_managed<Gtk::Image>();
  arrow->set_from_icon_name("go-next-symbolic", Gtk::ICON_SIZE_BUTTON);
  row->pack_end(*arrow, Gtk::PACK_SHRINK);
  button->add(*row);
  return button;
}

}  // namespace

ContactSettingPage::ContactSettingPage(ContactPageDeps deps)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 12), cubit_(deps.loop, std::move(deps.ports)) {
  const l10n::AppLocalizations& l10n = deps.l10n;
  InfoPadding(*this);
  pack_start(*InfoText(l10n.Text(TextId::kContactIntro), widgets::type::kBodyMedium),
             Gtk::PACK_SHRINK);
  auto* chip = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 4);
  chip->set_halign(Gtk::ALIGN_START);
  // Read once: the page does not listen to the cubit, so a later change of state would not reach
  // this label.
  auto* email = Gtk::make_managed<Gtk::Label>(cubit_.State().email);
  email->set_ellipsize(Pango::ELLIPSIZE_END);
  email->get_style_context()->add_class("kivo-chip");
  email->get_style_context()->add_class(widgets::type::kLabelLarge);
  email->set_name("contact-email");
  chip->pack_start(*email, Gtk::PACK_SHRINK);
  auto* copy = Gtk::make_managed<Gtk::Button>();
  copy->set_image_from_icon_name("edit-copy-symbolic", Gtk::ICON_SIZE_BUTTON);
  copy->set_relief(Gtk::RELIEF_NONE);
  copy->set_tooltip_text(l10n.Text(TextId::kCopiedToClipboard));
  widgets::Name(*copy, "contact-copy-email");
  copy->signal_clicked().connect([this] { cubit_.CopyEmail(); });
  chip->pack_start(*copy, Gtk::PACK_SHRINK);
  pack_start(*chip, Gtk::PACK_SHRINK);
  pack_start(*InfoText(l10n.Text(TextId::kContactQuestions), widgets::type::kBodyMedium),
             Gtk::PACK_SHRINK);
  pack_start(*InfoText(l10n.Text(TextId::kContactBugReports), widgets::type::kBodyMedium),
             Gtk::PACK_SHRINK);
  show_all();
}

namespace {

// Owned by the handlers of its own close button: the view goes when the user closes it, from an
// idle callback so that no widget is destroyed inside its own signal.
struct LicenceWindow {
  std::unique_ptr<Gtk::Dialog> dialog;
  std::unique_ptr<Gtk::Box> page;
};

// The close handlers hold the holder, and the holder owns the widget they hang on, a ring that
// would not come apart by itself. The resets break it: destroying the widget drops the handlers
// with their references, while the callback's own reference keeps the holder alive until both are
// done.
void ReleaseLicenceWindow(std::shared_ptr<LicenceWindow> self) {
  Glib::signal_idle().connect_once([self]() mutable {
    self->dialog.reset();
    self->page.reset();
  });
}

}  // namespace

// Returns as soon as the view is up, without waiting for it to be closed, and reports no error on
// either path. In the test a measured width of 1280 gives the dialog and 600 the page.
quarl::Error ShowLicence(const widgets::EditorPlace& place, const std::string& title,
                         const std::string& text) {
  auto self = std::make_shared<LicenceWindow>();
  LicenceWindow* w = self.get();
  // The width the application measured: the toplevel's own allocation counts the frame's
  // shadow too. Not measured yet: the page, as on the narrowest window.
  const std::optional<double> measured = place.layout.width();
  if (measured && LicenceOpensAsDialog(*measured)) {
    w->dialog = std::make_unique<Gtk::Dialog>(title, place.window, /*modal=*/true);
    Gtk::Dialog& dialog = *w->dialog;
    dialog.set_name("licence-dialog");
    dialog.set_default_size(kLicenceDialogWidth, kLicenceDialogHeight);
    // With resizing off, GTK holds the window to the size it requests, so this line and not the
    // default size keeps the dialog at its measures. A long text scrolls instead of growing it.
    dialog.set_size_request(kLicenceDialogWidth, kLicenceDialogHeight);
    dialog.set_resizable(false);
    auto* head = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
    head->set_margin_start(16);
    head->set_margin_end(8);
    head->set_margin_top(8);
    auto* heading = Gtk::make_managed<Gtk::Label>(title);
    heading->set_xalign(0);
    heading->set_ellipsize(Pango::ELLIPSIZE_END);
    heading->get_style_context()->add_class(widgets::type::kTitleLarge);
    head->pack_start(*heading, Gtk::PACK_EXPAND_WIDGET);
    auto* close = Gtk::make_managed<Gtk::Button>();
    close->set_image_from_icon_name("window-close-symbolic", Gtk::ICON_SIZE_BUTTON);
    close->set_relief(Gtk::RELIEF_NONE);
    widgets::Name(*close, "licence-close");
    head->pack_end(*close, Gtk::PACK_SHRINK);
    Gtk::Box* area = dialog.get_content_area();
    area->pack_start(*head, Gtk::PACK_SHRINK);
    area->pack_start(*LicenceText(text), Gtk::PACK_EXPAND_WIDGET);
    // Each connect below copies this closure, and the copies' references keep the dialog alive
    // after ShowLicence returns. It is mutable because it hands its own reference to the idle
    // callback.
    auto done = [w, self]() mutable {
      if (!w->dialog) return;
      w->dialog->hide();
      ReleaseLicenceWindow(std::move(self));
    };
    close->signal_clicked().connect(done);
    // A close through the window manager or Escape comes as a response, not as a click on the
    // button, and must release the holder too.
    dialog.signal_response().connect([done](int) mutable { done(); });
    dialog.show_all();
    return {};
  }
  w->page = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
  Gtk::Box& page = *w->page;
  page.set_name("licence-page");
  // Opaque, like every page over the window: the page it covers must not show through.
  page.get_style_context()->add_class("kivo-page");
  // `place` may be a temporary, as it is when the notice page calls here, so the closure keeps the
  // host's address and not the EditorPlace. The host has to outlive the pushed page.
  widgets::PageHost* pages = &place.pages;
  auto back = [w, self, pages]() mutable {
    if (!w->page) return;
    pages->PopPage(*w->page);
    ReleaseLicenceWindow(std::move(self));
  };
  page.pack_start(*Gtk::make_managed<widgets::ClosableAppBar>(title, back), Gtk::PACK_SHRINK);
  page.pack_start(*LicenceText(text), Gtk::PACK_EXPAND_WIDGET);
  page.show_all();
  pages->PushPage(page);
  return {};
}

// The cubit is made in the body and held by pointer because its ports are complete only once
// `show` is filled in; that has to happen before they are moved into it.
OssNoticeSettingPage::OssNoticeSettingPage(OssNoticePageDeps deps)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 12) {
  const l10n::AppLocalizations& l10n = deps.l10n;
  std::function<widgets::EditorPlace()> place = deps.editor_place;
  deps.ports.show = [place](const std::string& title, const std::string& text) -> quarl::Error {
    if (!place) return quarl::errors::New("no window to show it in");
    // The place is asked for anew with each licence, so the current width counts: after a resize
    // from 1280 to 600 the next licence opens as a page.
    return ShowLicence(place(), title, text);
  };
  cubit_ = std::make_unique<OssNoticeCubit>(deps.loop, std::move(deps.ports));
  set_margin_top(16);

  auto* source = Gtk::make_managed<Gtk::Button>(l10n.Text(TextId::kOssSourceCode));
  source->get_style_context()->add_class("suggested-action");
  source->set_halign(Gtk::ALIGN_START);
  source->set_margin_start(16);
  source->set_margin_end(16);
  widgets::Name(*source, "oss-source-code");
  source->signal_clicked().connect([this] { cubit_->OpenSourceCode(); });
  pack_start(*source, Gtk::PACK_SHRINK);

  const OssNoticeState& s = cubit_->State();
  for (size_t i = 0; i < s.libraries.size(); ++i) {
    // The index names the row and is the cubit's argument too: `oss-library-0` calls
    // ShowLibrary(0). Rows must keep the order of the state's list.
    Gtk::Button* row = ChevronRow(s.libraries[i], "oss-library-" + std::to_string(i));
    row->signal_clicked().connect([this, i] { cubit_->ShowLibrary(i); });
    list_.pack_start(*row, Gtk::PACK_SHRINK);
  }
  auto* divider = Gtk::make_managed<widgets::TextDivider>(std::string(kCoreDivider));
  divider->set_margin_start(16);
  divider->set_margin_end(16);
  divider->set_margin_top(8);
  divider->set_margin_bottom(8);
  list_.pack_start(*divider, Gtk::PACK_SHRINK);
  for (size_t i = 0; i < s.components.size(); ++i) {
    Gtk::Button* row = ChevronRow(s.components[i], "oss-component-" + std::to_string(i));
    row->signal_clicked().connect([this, i] { cubit_->StartShowComponent(i); });
    list_.pack_start(*row, Gtk::PACK_SHRINK);
  }
  list_.set_margin_bottom(16);
  scroll_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroll_.set_vexpand(true);
  scroll_.add(list_);
  pack_start(scroll_, Gtk::PACK_EXPAND_WIDGET);
  show_all();
}

// `d_` is declared ahead of `cubit_`, so the dependencies have been moved in before the cubit
// takes its loop and provider from them.
PromotionSettingPage::PromotionSettingPage(PromotionPageDeps deps)
    : d_(std::move(deps)), cubit_(d_.loop, d_.provider) {
  set_name("promotion-list");
  set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  set_vexpand(true);
  InfoPadding(box_);
  add(box_);
  state_ = cubit_.Listen([this](const PromotionState&) { Build(); });
  Build();
  show_all();
}

void PromotionSettingPage::on_size_allocate(Gtk::Allocation& allocation) {
  Gtk::ScrolledWindow::on_size_allocate(allocation);
  const int width = allocation.get_width(), height = allocation.get_height();
  // An unchanged size has to stop here: the new content of a rebuild can bring another allocation,
  // and rebuilding for that too would never end. A size that comes while a rebuild is waiting is
  // not recorded, so a later allocation with it still counts as a change.
  if ((width == width_ && height == height_) || build_pending_) return;
  width_ = width;
  height_ = height;
  Rebuild();
}

// Laid out again once the allocation has settled: rebuilding inside it would allocate anew.
void PromotionSettingPage::Rebuild() {
  build_pending_ = true;
  idle_ = Glib::signal_idle().connect([this] {
    // Cleared ahead of Build, so that an allocation with a new size can schedule the next rebuild.
    build_pending_ = false;
    Build();
    return false;
  });
}

// Throws the old content away and gives `box_` one new child: a spinner while loading, a label
// with the error after a failure, else the column of cards.
void PromotionSettingPage::Build() {
  if (content_ != nullptr) {
    box_.remove(*content_);  // managed: the box held its only reference
    content_ = nullptr;
  }
  const PromotionState& s = cubit_.State();
  rows_ = 0;
  if (s.phase == PromotionState::Phase::loading) {
    auto* spinner = Gtk::make_managed<Gtk::Spinner>();
    spinner->set_name("promotion-loading");
    spinner->set_size_request(32, 32);
    spinner->set_halign(Gtk::ALIGN_CENTER);
    spinner->set_valign(Gtk::ALIGN_CENTER);
    spinner->set_vexpand(true);
    spinner->start();
    content_ = spinner;
  } else if (s.phase == PromotionState::Phase::failed) {
    auto* error = Gtk::make_managed<Gtk::Label>(s.error);
    error->set_name("promotion-error");
    error->set_line_wrap(true);
    error->set_valign(Gtk::ALIGN_CENTER);
    error->set_vexpand(true);
    content_ = error;
  } else {
    auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 10);
    // The space a card may take: the page's less its padding.
    const double width = std::max(1, width_ - 32), height = std::max(1, height_ - 32);
    // Both measures are at least 1, also before the first allocation, when 0 - 32 would be
    // negative. An allocation of 1280 by 720 asks for rows at 1248 by 688.
    for (const PromotionRow& row : cubit_.Rows(width, height)) {
      // An empty row stands for the invitation to advertise.
      if (row) {
        auto* card = Gtk::make_managed<ads_views::AdWidget>(*row, height - 50, width, d_.open);
        card->set_halign(Gtk::ALIGN_CENTER);
        column->pack_start(*card, Gtk::PACK_SHRINK);
      } else {
        column->pack_start(*Gtk::make_managed<ads_views::AdWantedCard>(d_.l10n, d_.open,
                                                                        d_.advertise_url),
                           Gtk::PACK_SHRINK);
      }
      ++rows_;
    }
    content_ = column;
  }
  box_.pack_start(*content_, Gtk::PACK_EXPAND_WIDGET);
  // New widgets start hidden, and the constructor's show_all reaches only the content of that
  // moment.
  content_->show_all();
}

}  // namespace corvane::settings
