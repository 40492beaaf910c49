#include "ui/app/settings/setting_sub_page_view.h"

#include "ui/widgets/name.h"
#include "ui/widgets/style.h"

namespace corvane::settings {

SettingSubPage::SettingSubPage(Gtk::Stack& stack, std::function<void(Gtk::Widget*)> dropped)
    : stack_(stack), dropped_(std::move(dropped)) {}

SettingSubPage::~SettingSubPage() {
  anchor_ = {};
  if (!over_) return;
  // Already destroyed by the navigator going before the settings page.
  if (over_->gobj() == nullptr) return;
  Gtk::Widget* navigator = over_->get_parent();
  if (navigator != nullptr && gtk_widget_in_destruction(navigator->gobj())) {
    // The navigator is going (the window closing) and destroys its pages one by one: taking
    // this one off it now would pull it from under that walk. What the page shows goes now,
    // with the settings page it reaches; the empty page goes with the navigator.
    for (Gtk::Widget* child : over_->get_children()) over_->remove(*child);
    Gtk::manage(over_.release());
    return;
  }
  // The page over the window goes with the page it was opened from.
  host_->PopPage(*over_);
}

Gtk::Widget* SettingSubPage::Open(const std::function<widgets::EditorPlace()>& place,
                                  const SubPageSpec& spec, Gtk::Widget& content) {
  if (place) {
    widgets::EditorPlace p = place();
    if (p.layout.fullScreen()) return OpenOverWindow(p.pages, spec, content);
  }
  return OpenOnStack(spec, content);
}

Gtk::Widget* SettingSubPage::OpenOverWindow(widgets::PageHost& host, const SubPageSpec& spec,
                                            Gtk::Widget& content) {
  host_ = &host;
  over_ = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
  over_->set_name(spec.name + "-page");
  // Opaque, like every page over the window: the settings page must not show through.
  over_->get_style_context()->add_class("kivo-page");
  over_->pack_start(
      *Gtk::make_managed<widgets::ClosableAppBar>(spec.title, [this] { Close(); }, spec.back_name),
      Gtk::PACK_SHRINK);
  over_->pack_start(content, Gtk::PACK_EXPAND_WIDGET);
  over_->show_all();
  anchor_ = stack_.signal_hierarchy_changed().connect([this](Gtk::Widget*) {
    if (stack_.get_toplevel()->get_is_toplevel()) return;
    // Not inside the container's removal.
    Glib::signal_idle().connect_once(sigc::mem_fun(*this, &SettingSubPage::Close));
  });
  host_->PushPage(*over_);
  shown_ = over_.get();
  // The keyboard starts on the page, not on the entry it covers.
  over_->child_focus(Gtk::DIR_TAB_FORWARD);
  return shown_;
}

Gtk::Widget* SettingSubPage::OpenOnStack(const SubPageSpec& spec, Gtk::Widget& content) {
  auto* page = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
  auto* bar = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  auto* back = Gtk::make_managed<Gtk::Button>();
  back->set_image_from_icon_name("go-previous-symbolic", Gtk::ICON_SIZE_BUTTON);
  back->set_relief(Gtk::RELIEF_NONE);
  widgets::Name(*back, spec.back_name);
  back->signal_clicked().connect([this] { Close(); });
  auto* title = Gtk::make_managed<Gtk::Label>(spec.title);
  title->get_style_context()->add_class(widgets::type::kTitleSmall);
  bar->pack_start(*back, Gtk::PACK_SHRINK);
  bar->pack_start(*title, Gtk::PACK_SHRINK);
  bar->set_margin_start(8);
  bar->set_margin_top(8);
  page->pack_start(*bar, Gtk::PACK_SHRINK);
  page->pack_start(content, Gtk::PACK_EXPAND_WIDGET);
  page->show_all();
  stack_.add(*page, spec.name);
  stack_.set_visible_child(*page);
  shown_ = page;
  return page;
}

void SettingSubPage::Close() {
  if (shown_ == nullptr) return;
  Gtk::Widget* gone = shown_;
  shown_ = nullptr;
  // Not from inside the page's own handler: the button that called is one of its children.
  if (over_) {
    anchor_ = {};
    host_->PopPage(*over_);
    leaving_.push_back(std::move(over_));
    Glib::signal_idle().connect_once(sigc::mem_fun(*this, &SettingSubPage::DropOverWindow));
    return;
  }
  stack_.set_visible_child("list");
  Glib::signal_idle().connect_once(
      sigc::bind(sigc::mem_fun(*this, &SettingSubPage::DropOnStack), gone));
}

void SettingSubPage::DropOnStack(Gtk::Widget* page) {
  stack_.remove(*page);
  if (dropped_) dropped_(page);
}

void SettingSubPage::DropOverWindow() {
  std::vector<std::unique_ptr<Gtk::Box>> gone = std::move(leaving_);
  leaving_.clear();
  for (std::unique_ptr<Gtk::Box>& page : gone) {
    Gtk::Widget* key = page.get();
    page.reset();
    if (dropped_) dropped_(key);
  }
}

}  // namespace corvane::settings
