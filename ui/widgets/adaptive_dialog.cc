#include "ui/widgets/adaptive_dialog.h"

#include "ui/widgets/name.h"
#include "ui/widgets/style.h"

#include <algorithm>

namespace corvane::widgets {
namespace {

AdaptiveFrame* last_editor = nullptr;

// "Cancel" (tonal) and "Save" (filled) of a dialog editor: 100 by 40 pixels.
std::unique_ptr<Gtk::Button> DialogButton(const std::string& name, const std::string& label,
                                          const char* kind) {
  auto b = std::make_unique<Gtk::Button>(label);
  Name(*b, name);
  b->get_style_context()->add_class(kind);
  b->set_size_request(100, 40);
  return b;
}

}  // namespace

void NoteEditorOpened(AdaptiveFrame* frame) { last_editor = frame; }
AdaptiveFrame* LastEditor() { return last_editor; }

void StackPageHost::PushPage(Gtk::Widget& page) {
  Gtk::Widget* under = stack_.get_visible_child();
  stack_.add(page, "page-" + std::to_string(next_++));
  page.show();
  under_.emplace_back(&page, under);
  stack_.set_transition_type(Gtk::STACK_TRANSITION_TYPE_SLIDE_LEFT);
  stack_.set_visible_child(page);
}

void StackPageHost::PopPage(Gtk::Widget& page) {
  for (auto it = under_.begin(); it != under_.end(); ++it) {
    if (it->first != &page) continue;
    Gtk::Widget* under = it->second;
    // A page above this one now covers what this one covered.
    if (auto above = std::next(it); above != under_.end()) above->second = under;
    const bool shown = stack_.get_visible_child() == &page;
    under_.erase(it);
    // What it covered may have left the stack already (a route popped under it), and may be gone:
    // only its address is compared.
    std::vector<Gtk::Widget*> children = stack_.get_children();
    if (shown && under != nullptr && std::ranges::find(children, under) != children.end()) {
      stack_.set_transition_type(Gtk::STACK_TRANSITION_TYPE_SLIDE_RIGHT);
      stack_.set_visible_child(*under);
    }
    stack_.remove(page);
    return;
  }
}

AdaptiveFrame::AdaptiveFrame(const EditorPlace& place, Gtk::Widget& form,
                             const AdaptiveOptions& options, std::function<void()> on_save,
                             std::function<void()> on_cancel)
    : place_(place), form_(form), snacks_(place.loop, "editor-message-area", &place.l10n) {
  const std::string save_text = options.save_text.value_or(place.l10n.Text(l10n::TextId::kSave));
  scroll_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  if (place.layout.fullScreen()) {
    // A page over the whole window: close (x) at the leading side, the title, "Save".
    page_ = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
    page_->set_name("adaptive-page");
    page_->get_style_context()->add_class("kivo-page");
    auto bar = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 4);
    bar->get_style_context()->add_class("kivo-app-bar");
    auto close = std::make_unique<Gtk::Button>();
    Name(*close, "page-close");
    close->set_image_from_icon_name("window-close-symbolic", Gtk::ICON_SIZE_BUTTON);
    close->set_relief(Gtk::RELIEF_NONE);
    close->set_valign(Gtk::ALIGN_CENTER);
    close->signal_clicked().connect(on_cancel);
    bar->pack_start(*close, Gtk::PACK_SHRINK);
    auto title = std::make_unique<Gtk::Label>(options.title.value_or(""));
    title->set_xalign(0);
    title->set_ellipsize(Pango::ELLIPSIZE_END);
    title->get_style_context()->add_class(type::kTitleLarge);
    bar->pack_start(*title, Gtk::PACK_EXPAND_WIDGET);
    if (options.editable) {
      auto save = std::make_unique<Gtk::Button>(save_text);
      Name(*save, "page-save");
      save->set_relief(Gtk::RELIEF_NONE);
      save->set_valign(Gtk::ALIGN_CENTER);
      save->signal_clicked().connect(on_save);
      bar->pack_end(*save, Gtk::PACK_SHRINK);
      parts_.push_back(std::move(save));
    }
    form_.set_margin_start(8);
    form_.set_margin_end(8);
    form_.set_margin_top(8);
    form_.set_margin_bottom(8);
    scroll_.add(form_);
    snacks_.add(scroll_);
    page_->pack_start(*bar, Gtk::PACK_SHRINK);
    page_->pack_start(snacks_, Gtk::PACK_EXPAND_WIDGET);
    parts_.push_back(std::move(close));
    parts_.push_back(std::move(title));
    parts_.push_back(std::move(bar));
    page_->show_all();
    place.pages.PushPage(*page_);
    return;
  }
  // A dialog: the title, the form (scrolling, at most 450 wide), "Cancel", a gap of 10, "Save".
  dialog_ = std::make_unique<Gtk::Dialog>(options.title.value_or(""), place.window,
                                          /*modal=*/true);
  dialog_->set_name("adaptive-dialog");
  dialog_->get_accessible()->set_description(place.l10n.Text(l10n::TextId::kEdit));
  dialog_->set_resizable(false);
  auto column = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
  scroll_.set_propagate_natural_height(true);
  scroll_.set_propagate_natural_width(true);
  scroll_.set_max_content_width(450);
  scroll_.set_max_content_height(std::max(200, place.window.get_allocated_height() - 160));
  form_.set_margin_top(10);
  form_.set_margin_bottom(10);
  scroll_.add(form_);
  if (options.title) {
    auto title = std::make_unique<Gtk::Label>(*options.title);
    title->set_name("dialog-title");
    title->set_xalign(0);
    title->set_line_wrap(true);
    title->get_style_context()->add_class(type::kTitleLarge);
    column->pack_start(*title, Gtk::PACK_SHRINK);
    parts_.push_back(std::move(title));
  }
  // The editor's messages show over the form, above the buttons.
  snacks_.add(scroll_);
  column->pack_start(snacks_, Gtk::PACK_EXPAND_WIDGET);
  auto buttons = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 10);
  buttons->set_halign(Gtk::ALIGN_END);
  buttons->set_margin_top(8);
  auto cancel = DialogButton("dialog-cancel",
                             options.cancel_text.value_or(place.l10n.Text(l10n::TextId::kCancel)),
                             "kivo-tonal");
  cancel->signal_clicked().connect(on_cancel);
  buttons->pack_start(*cancel, Gtk::PACK_SHRINK);
  if (options.editable) {
    auto save = DialogButton("dialog-save", save_text, "kivo-filled");
    save->signal_clicked().connect(on_save);
    buttons->pack_start(*save, Gtk::PACK_SHRINK);
    parts_.push_back(std::move(save));
  }
  column->pack_start(*buttons, Gtk::PACK_SHRINK);
  column->set_size_request(320, -1);
  Gtk::Box* area = dialog_->get_content_area();
  area->set_margin_start(24);
  area->set_margin_end(24);
  area->set_margin_top(12);
  area->set_margin_bottom(16);
  area->pack_start(*column, Gtk::PACK_EXPAND_WIDGET);
  parts_.push_back(std::move(cancel));
  parts_.push_back(std::move(buttons));
  parts_.push_back(std::move(column));
  // Escape and the window's close button cancel.
  dialog_->signal_response().connect([on_cancel](int) { on_cancel(); });
  dialog_->show_all();
}

AdaptiveFrame::~AdaptiveFrame() {
  if (last_editor == this) last_editor = nullptr;
  Dismiss();
  // The form is the caller's: out of the editor before the editor's widgets go.
  if (Gtk::Container* parent = form_.get_parent()) parent->remove(form_);
}

Gtk::Widget& AdaptiveFrame::root() {
  if (page_) return *page_;
  return *dialog_;
}

void AdaptiveFrame::Dismiss() {
  if (dismissed_) return;
  dismissed_ = true;
  if (page_) {
    place_.pages.PopPage(*page_);
  } else if (dialog_) {
    dialog_->hide();
  }
}

StringForm::StringForm(Gtk::Window& parent, const l10n::AppLocalizations& l10n,
                       const std::string& title, const StringFormOptions& options,
                       std::function<void(std::optional<std::string>)> done)
    : Gtk::Dialog(title, parent, /*modal=*/true),
      multi_line_(options.max_lines > 1),
      done_(std::move(done)) {
  set_name("string-form");
  set_resizable(false);
  // In the dialog too: the window's own title bar is not always shown.
  title_.set_text(title);
  title_.set_name("string-form-title");
  title_.set_xalign(0);
  title_.set_line_wrap(true);
  title_.set_margin_bottom(8);
  title_.get_style_context()->add_class(type::kTitleLarge);
  body_.pack_start(title_, Gtk::PACK_SHRINK);
  if (options.label_text) {
    caption_.set_text(*options.label_text);
    caption_.set_xalign(0);
    caption_.get_style_context()->add_class(type::kBodySmall);
    body_.pack_start(caption_, Gtk::PACK_SHRINK);
  }
  if (multi_line_) {
    Name(text_, "string-form-field");
    text_.set_wrap_mode(Gtk::WRAP_WORD_CHAR);
    text_scroll_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
    text_scroll_.set_shadow_type(Gtk::SHADOW_IN);
    text_scroll_.set_size_request(320, 22 * options.max_lines);
    text_scroll_.add(text_);
    body_.pack_start(text_scroll_, Gtk::PACK_SHRINK);
  } else {
    Name(entry_, "string-form-field");
    entry_.set_width_chars(32);
    entry_.set_visibility(!options.obscure_text);
    body_.pack_start(entry_, Gtk::PACK_SHRINK);
  }
  if (options.helper_text) {
    helper_.set_text(*options.helper_text);
    helper_.set_xalign(0);
    helper_.set_line_wrap(true);
    helper_.get_style_context()->add_class(type::kLabelSmall);
    helper_.get_style_context()->add_class("kivo-variant");
    body_.pack_start(helper_, Gtk::PACK_SHRINK);
  }
  Gtk::Box* area = get_content_area();
  area->set_margin_start(24);
  area->set_margin_end(24);
  area->set_margin_top(12);
  area->pack_start(body_, Gtk::PACK_SHRINK);
  Gtk::Button* cancel = add_button(options.cancel_text.value_or(l10n.Text(l10n::TextId::kCancel)),
                                   Gtk::RESPONSE_CANCEL);
  Name(*cancel, "string-form-cancel");
  Gtk::Button* confirm = add_button(l10n.Text(l10n::TextId::kConfirm), Gtk::RESPONSE_OK);
  Name(*confirm, "string-form-confirm");
  signal_response().connect([this](int response) {
    if (response == Gtk::RESPONSE_OK) {
      Confirm();
      return;
    }
    hide();
    if (auto done = std::move(done_)) done(std::nullopt);
  });
  show_all_children();
}

std::string StringForm::Text() const {
  if (multi_line_) return text_.get_buffer()->get_text();
  return entry_.get_text();
}

void StringForm::Confirm() {
  std::string text = Text();
  if (text.empty()) return;  // stays open
  hide();
  if (auto done = std::move(done_)) done(std::move(text));
}

runtime::Task<std::optional<std::string>> showStringForm(EditorPlace place, std::string title,
                                                         StringFormOptions options) {
  Completion<std::optional<std::string>> done(place.loop);
  auto finish = [done](std::optional<std::string> text) mutable { done.Complete(std::move(text)); };
  auto form = std::make_unique<StringForm>(place.window, place.l10n, title, options, finish);
  form->show();
  std::optional<std::string> text = co_await done.Wait();
  co_return text;
}

ClosableAppBar::ClosableAppBar(const std::string& title, std::function<void()> on_back,
                               const std::string& back_name)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 4), title_(title) {
  get_style_context()->add_class("kivo-app-bar");
  Name(back_, back_name);
  back_.set_image_from_icon_name("go-previous-symbolic", Gtk::ICON_SIZE_BUTTON);
  back_.set_relief(Gtk::RELIEF_NONE);
  back_.set_valign(Gtk::ALIGN_CENTER);
  if (on_back) back_.signal_clicked().connect(std::move(on_back));
  title_.set_xalign(0);
  title_.set_ellipsize(Pango::ELLIPSIZE_END);
  title_.get_style_context()->add_class(type::kTitleLarge);
  pack_start(back_, Gtk::PACK_SHRINK);
  pack_start(title_, Gtk::PACK_EXPAND_WIDGET);
  show_all_children();
}

std::unique_ptr<ClosableAppBar> adaptiveClosableAppBar(const std::string& title, PageHost& pages,
                                                       Gtk::Widget& page) {
  return std::make_unique<ClosableAppBar>(title, [&pages, &page] { pages.PopPage(page); });
}

}  // namespace corvane::widgets
