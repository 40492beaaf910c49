/*
 * Shows the editor as GTK widgets and passes the user's actions to the cubit. The constructor
 * builds the header and a stack with the tree page and the raw text page, then connects the
 * signals. State comes back through OnState, which sets pages, error line and, by way of
 * ApplyText, the text field. Typing goes the other way through OnBufferChanged, where applying_
 * mutes changes that must not be reported. Keys with a text aid are caught in OnKey before the
 * field handles them, and ApplyEdit writes the result.
 */
#include "ui/spectre_json/json_editor_view.h"

#include "ui/widgets/name.h"

#include <gdk/gdkkeysyms.h>

namespace corvane::spectre_json {
namespace {

// 13 points at a line height of 1.4: 18.2 units a line, gutter and text alike.
constexpr int kLineGap = 5;
constexpr int kGutterWidth = 50;

// Maps by key symbol, so the brackets are found wherever the keyboard layout puts them. Shift+Tab
// may arrive as ISO_Left_Tab or as Tab with the Shift bit set, and both give kShiftTab. No value
// means that the key has no aid and is typed as usual.
std::optional<json::AidKey> AidOf(const GdkEventKey* e) {
  const bool shift = (e->state & GDK_SHIFT_MASK) != 0;
  switch (e->keyval) {
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
      return json::AidKey::kEnter;
    case GDK_KEY_ISO_Left_Tab:
      return json::AidKey::kShiftTab;
    case GDK_KEY_Tab:
    case GDK_KEY_KP_Tab:
      return shift ? json::AidKey::kShiftTab : json::AidKey::kTab;
    case GDK_KEY_bracketleft:
      return json::AidKey::kOpenBracket;
    case GDK_KEY_braceleft:
      return json::AidKey::kOpenBrace;
    case GDK_KEY_quotedbl:
      return json::AidKey::kQuote;
    case GDK_KEY_bracketright:
      return json::AidKey::kCloseBracket;
    case GDK_KEY_braceright:
      return json::AidKey::kCloseBrace;
    default:
      return std::nullopt;
  }
}

void AddClass(Gtk::Widget& w, const char* c) { w.get_style_context()->add_class(c); }

void SetClass(Gtk::Widget& w, const char* c, bool on) {
  if (on) {
    w.get_style_context()->add_class(c);
  } else {
    w.get_style_context()->remove_class(c);
  }
}

void IconButton(Gtk::Button& b, const char* name, const char* icon, const char* tip) {
  widgets::Name(b, name);
  b.set_image_from_icon_name(icon, Gtk::ICON_SIZE_BUTTON);
  b.set_tooltip_text(tip);
  b.set_relief(Gtk::RELIEF_NONE);
}

void LabelledButton(Gtk::Button& b, const char* name, const char* icon, const char* label) {
  widgets::Name(b, name);
  b.set_label(label);
  b.set_image_from_icon_name(icon, Gtk::ICON_SIZE_BUTTON);
  b.set_always_show_image(true);
}

}  // namespace

// Adds the rules to the whole screen once per process, however many editors are built. The first
// theme given sets the colours; a later call returns before it looks at its own.
void JsonEditorView::InstallStyle(const json_theme::JsonEditorTheme& theme) {
  static bool installed = false;
  if (installed) return;
  installed = true;
  auto css = Gtk::CssProvider::create();
  css->load_from_data(theme.DefineColours() + R"css(
.json-editor { background-color: @json_background; color: @json_text;
               border: 1px solid @json_border; border-radius: 8px; }
.json-editor-header { background-color: @json_header; padding: 4px 8px;
                      border-radius: 8px 8px 0 0; }
.json-editor-header label { color: @json_text; }
.json-editor-header button { color: @json_text; background-image: none;
                             background-color: transparent; border: none; box-shadow: none; }
.json-editor-header button image { color: @json_accent; }
.json-editor-header button.json-tab-current label { color: @json_accent; font-weight: bold; }
.json-editor treeview, .json-editor treeview.view { background-color: @json_background;
                                                    color: @json_text; }
.json-editor treeview:selected { background-color: @json_border; }
.json-inline-editor { background-color: @json_header; padding: 0 2px; }
.json-inline-editor entry { background-color: @json_background; color: @json_text; }
.json-inline-editor button { background-image: none; background-color: @json_border;
                             color: @json_accent; }
.json-raw-area { border: 1px solid @json_border; border-radius: 6px; }
.json-raw-area.json-raw-invalid { border-color: @json_error; }
.json-raw-text, .json-raw-text text { font-family: monospace; font-size: 13pt;
                                      background-color: @json_background; color: @json_text; }
.json-gutter, .json-gutter text { font-family: monospace; font-size: 13pt;
                                  background-color: @json_header; color: alpha(@json_text, 0.6); }
.json-error-line, .json-error-line label, .json-error-line image { color: @json_error; }
.json-editor button.json-clear { background-image: none; background-color: @json_border;
                                 color: @json_error; }
.json-editor button.json-clear label { color: @json_error; }
.json-editor button.json-format { background-image: none; background-color: @json_border; }
.json-editor button.json-format label { color: @json_accent; }
.json-editor button.json-validate { background-image: none; background-color: @json_valid; }
.json-editor button.json-validate.json-invalid { background-color: @json_invalid; }
.json-editor button.json-validate label { color: #101010; }
.kivo-snack.json-snack-error { background-color: @json_error; }
.kivo-snack.json-snack-success { background-color: @json_valid; }
button.json-delete label { color: @json_error; }
)css");
  Gtk::StyleContext::add_provider_for_screen(Gdk::Screen::get_default(), css,
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

JsonEditorView::JsonEditorView(JsonEditorCubit& editor, runtime::Loop& loop, SnackRelay& snacks,
                               const json_theme::JsonEditorTheme& theme)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0),
      editor_(editor),
      relay_(snacks),
      theme_(theme),
      messages_(loop, "json-editor-messages"),
      tree_view_(editor.Tree(), theme) {
  InstallStyle(theme);
  set_name("json-editor");
  AddClass(panel_, "json-editor");

  // The header.
  AddClass(header_, "json-editor-header");
  // The title is plain text placed inside markup: unescaped, a name such as "a & b" would make the
  // markup invalid.
  title_.set_markup("<b>" + Glib::Markup::escape_text(editor.State().title) + "</b>");
  title_.set_name("json-editor-title");
  title_.set_ellipsize(Pango::ELLIPSIZE_END);
  title_.set_xalign(0);
  header_.pack_start(title_, Gtk::PACK_EXPAND_WIDGET);
  widgets::Name(tree_tab_, "json-page-tree");
  widgets::Name(raw_tab_, "json-page-raw");
  tree_tab_.set_relief(Gtk::RELIEF_NONE);
  raw_tab_.set_relief(Gtk::RELIEF_NONE);
  auto* bar = Gtk::make_managed<Gtk::Label>("|");
  header_.pack_start(tree_tab_, Gtk::PACK_SHRINK);
  header_.pack_start(*bar, Gtk::PACK_SHRINK);
  header_.pack_start(raw_tab_, Gtk::PACK_SHRINK);
  IconButton(copy_, "json-copy", "edit-copy-symbolic", "Copy JSON");
  IconButton(paste_, "json-paste", "edit-paste-symbolic", "Paste JSON");
  IconButton(collapse_, "json-collapse", "go-up-symbolic", "Collapse");
  header_.pack_start(copy_, Gtk::PACK_SHRINK);
  header_.pack_start(paste_, Gtk::PACK_SHRINK);
  header_.pack_start(collapse_, Gtk::PACK_SHRINK);
  panel_.pack_start(header_, Gtk::PACK_SHRINK);

  // The Tree page scrolls in its own table.
  tree_view_.set_size_request(-1, 300);
  pages_.add(tree_view_, "tree");

  // The Raw page.
  AddClass(area_, "json-raw-area");
  area_.set_shadow_type(Gtk::SHADOW_NONE);
  AddClass(text_, "json-raw-text");
  widgets::Name(text_, "json-raw-text");
  text_.set_monospace(true);
  text_.set_pixels_below_lines(kLineGap);
  text_.set_wrap_mode(Gtk::WRAP_NONE);
  text_.set_left_margin(6);
  text_.set_input_hints(Gtk::INPUT_HINT_NO_SPELLCHECK | Gtk::INPUT_HINT_NO_EMOJI);
  text_scroll_.set_policy(Gtk::POLICY_AUTOMATIC, Gtk::POLICY_AUTOMATIC);
  text_scroll_.add(text_);
  // The gutter is the text view's own left border: it scrolls with the text by construction,
  // and only the numbers of the lines in view are drawn, however long the text.
  text_.set_border_window_size(Gtk::TEXT_WINDOW_LEFT, kGutterWidth);
  // The handler is connected to run after the default one, so the numbers go on top of what the
  // text view paints; returning false lets the drawing go on.
  text_.signal_draw().connect(
      [this](const Cairo::RefPtr<Cairo::Context>& cr) {
        DrawGutter(cr);
        return false;
      },
      true);
  area_box_.pack_start(text_scroll_, Gtk::PACK_EXPAND_WIDGET);
  area_.add(area_box_);
  raw_page_.set_margin_start(8);
  raw_page_.set_margin_end(8);
  raw_page_.set_margin_top(8);
  raw_page_.set_margin_bottom(8);
  raw_page_.pack_start(area_, Gtk::PACK_EXPAND_WIDGET);
  AddClass(error_line_, "json-error-line");
  error_icon_.set_from_icon_name("dialog-error-symbolic", Gtk::ICON_SIZE_BUTTON);
  error_.set_name("json-error");
  error_.set_lines(2);
  error_.set_line_wrap(true);
  error_.set_ellipsize(Pango::ELLIPSIZE_END);
  error_.set_xalign(0);
  error_line_.pack_start(error_icon_, Gtk::PACK_SHRINK);
  error_line_.pack_start(error_, Gtk::PACK_EXPAND_WIDGET);
  // Keeps the show_all at the end of the constructor from revealing an empty error line. That call
  // then skips the children as well, so the icon and label are shown by hand and OnState has just
  // the line itself to switch.
  error_line_.set_no_show_all(true);
  error_icon_.show();
  error_.show();
  raw_page_.pack_start(error_line_, Gtk::PACK_SHRINK);
  buttons_.set_homogeneous(true);
  LabelledButton(clear_, "json-clear", "window-close-symbolic", "Clear");
  LabelledButton(format_, "json-format", "view-refresh-symbolic", "Format");
  LabelledButton(validate_, "json-validate", "emblem-ok-symbolic", "Validate");
  AddClass(clear_, "json-clear");
  AddClass(format_, "json-format");
  AddClass(validate_, "json-validate");
  buttons_.pack_start(clear_);
  buttons_.pack_start(format_);
  buttons_.pack_start(validate_);
  raw_page_.pack_start(buttons_, Gtk::PACK_SHRINK);
  pages_.add(raw_page_, "raw");
  pages_.set_transition_type(Gtk::STACK_TRANSITION_TYPE_SLIDE_LEFT_RIGHT);
  pages_.set_transition_duration(200);
  panel_.pack_start(pages_, Gtk::PACK_EXPAND_WIDGET);
  pages_.set_no_show_all(false);

  taps_.set_name("json-editor-panel");
  taps_.add(panel_);
  messages_.add(taps_);
  pack_start(messages_, Gtk::PACK_EXPAND_WIDGET);

  const ViewType type = editor.State().view_type;
  // In a single-page view the other page is kept out of show_all and so stays hidden.
  if (type == ViewType::tree) raw_page_.set_no_show_all(true);
  if (type == ViewType::raw) tree_view_.set_no_show_all(true);
  if (type == ViewType::dual) {
    swipe_ = Gtk::GestureSwipe::create(pages_);
    swipe_->set_propagation_phase(Gtk::PHASE_BUBBLE);
    swipe_->signal_swipe().connect([this](double vx, double vy) {
      // Speeds are in pixels per second. The sideways part must be at least 300 and at least twice
      // the vertical part: (-400, 100) passes and opens page 1, the raw text, while (-400, 250) is
      // dropped because 400 is below 500.
      if (std::abs(vx) < 2 * std::abs(vy) || std::abs(vx) < 300) return;
      editor_.SelectPage(vx < 0 ? 1 : 0);
    });
  }

  // A tap outside the text field takes the input focus away from it.
  outside_ = Gtk::GestureMultiPress::create(taps_);
  outside_->set_propagation_phase(Gtk::PHASE_BUBBLE);
  outside_->signal_pressed().connect([this](int, double x, double y) {
    if (!text_.is_focus()) return;
    int tx = 0, ty = 0;
    taps_.translate_coordinates(text_scroll_, static_cast<int>(x), static_cast<int>(y), tx, ty);
    const bool inside = tx >= 0 && ty >= 0 && tx < text_scroll_.get_allocated_width() &&
                        ty < text_scroll_.get_allocated_height();
    if (inside) return;
    if (auto* window = dynamic_cast<Gtk::Window*>(get_toplevel())) window->unset_focus();
  });

  tree_tab_.signal_clicked().connect([this] { editor_.SelectPage(0); });
  raw_tab_.signal_clicked().connect([this] { editor_.SelectPage(1); });
  copy_.signal_clicked().connect([this] { editor_.CopyJson(); });
  paste_.signal_clicked().connect([this] { editor_.PasteJson(); });
  collapse_.signal_clicked().connect([this] { editor_.ToggleExpanded(); });
  clear_.signal_clicked().connect([this] { editor_.Clear(); });
  format_.signal_clicked().connect([this] { editor_.Format(); });
  validate_.signal_clicked().connect([this] { editor_.Validate(); });
  text_.get_buffer()->signal_changed().connect(
      sigc::mem_fun(*this, &JsonEditorView::OnBufferChanged));
  // Connected ahead of the default handler, so that a true from OnKey stops the text view from
  // typing the character itself.
  text_.signal_key_press_event().connect(sigc::mem_fun(*this, &JsonEditorView::OnKey), false);
  text_.signal_key_release_event().connect(
      [this](GdkEventKey* e) {
        if (e->hardware_keycode == held_key_) held_key_ = 0;
        return false;
      },
      false);

  relay_.Mount([this](const std::string& message, json_tree::SnackTone tone) {
    widgets::Snack snack{message, json_tree::JsonTreeCubit::kSnackDuration, {}, false, {}};
    if (tone == json_tree::SnackTone::kError) snack.style_class = "json-snack-error";
    if (tone == json_tree::SnackTone::kSuccess) snack.style_class = "json-snack-success";
    messages_.Show(std::move(snack));
  });
  state_connection_ = editor_.Listen(sigc::mem_fun(*this, &JsonEditorView::OnState));
  // Has to come before OnState: a GtkStack does not switch to a child that is hidden, and show_all
  // run afterwards would reopen the pages of a collapsed editor.
  show_all();
  OnState(editor_.State());
}

// The mounted function captures this view; unmounting it keeps a snack sent later from reaching a
// destroyed object.
JsonEditorView::~JsonEditorView() { relay_.Mount(nullptr); }

void JsonEditorView::OnState(const JsonEditorState& s) {
  // A new revision marks the text as due and nothing more. A page change or a validation carries
  // the old revision and so leaves the field and its cursor alone.
  if (s.text_revision != text_revision_) {
    text_revision_ = s.text_revision;
    text_pending_ = true;
  }
  ApplyText(s);
  const bool raw = s.view_type == ViewType::raw || (s.view_type == ViewType::dual && s.page == 1);
  if (s.view_type == ViewType::dual) pages_.set_visible_child(s.page == 1 ? "raw" : "tree");
  if (s.view_type == ViewType::raw) pages_.set_visible_child("raw");
  if (s.view_type == ViewType::tree) pages_.set_visible_child("tree");
  SetClass(tree_tab_, "json-tab-current", s.page == 0);
  SetClass(raw_tab_, "json-tab-current", s.page == 1);
  (void)raw;
  pages_.set_visible(s.expanded);
  collapse_.set_image_from_icon_name(s.expanded ? "go-up-symbolic" : "go-down-symbolic",
                                     Gtk::ICON_SIZE_BUTTON);
  collapse_.set_tooltip_text(s.expanded ? "Collapse" : "Expand");
  SetClass(area_, "json-raw-invalid", !s.valid);
  SetClass(validate_, "json-invalid", !s.valid);
  const bool show_error = !s.valid && !s.error_message.empty();
  if (error_.get_text() != s.error_message) error_.set_text(s.error_message);
  error_line_.set_visible(show_error);
}

void JsonEditorView::ApplyText(const JsonEditorState& s) {
  // A megabyte of text costs its layout: it goes into the field when the Raw page shows.
  const bool raw = s.view_type == ViewType::raw || (s.view_type == ViewType::dual && s.page == 1);
  // While the Tree page shows, the text stays due. Ten tree edits in a row then cost one set_text,
  // made when SelectPage emits the state with page 1, and it takes the latest raw_text.
  if (!text_pending_ || !raw) return;
  text_pending_ = false;
  // set_text fires the buffer's changed signal; without the flag OnBufferChanged would send the
  // text back as typing and start a pause for it.
  applying_ = true;
  text_.get_buffer()->set_text(s.raw_text);
  text_.get_buffer()->place_cursor(text_.get_buffer()->begin());
  applying_ = false;
}

// Gives the number, counted from 1, and the top of lines in view, in the coordinates of the left
// border window. It starts from the line at the top edge of the visible area and steps down until
// a line starts below the bottom edge or forward_line finds no more.
std::vector<std::pair<int, int>> JsonEditorView::VisibleLineNumbers() {
  std::vector<std::pair<int, int>> out;
  Gdk::Rectangle visible;
  text_.get_visible_rect(visible);
  Gtk::TextIter line;
  int top = 0;
  text_.get_line_at_y(line, visible.get_y(), top);
  const int bottom = visible.get_y() + visible.get_height();
  while (true) {
    int y = 0, height = 0;
    text_.get_line_yrange(line, y, height);
    if (y > bottom) break;
    int wx = 0, wy = 0;
    text_.buffer_to_window_coords(Gtk::TEXT_WINDOW_LEFT, 0, y, wx, wy);
    out.emplace_back(line.get_line() + 1, wy);
    if (!line.forward_line()) break;
  }
  return out;
}

void JsonEditorView::DrawGutter(const Cairo::RefPtr<Cairo::Context>& cr) {
  Glib::RefPtr<Gdk::Window> left = text_.get_window(Gtk::TEXT_WINDOW_LEFT);
  // The border window does not exist until the text view is realized, and a draw pass may be for
  // another of its windows; in both cases there is nothing to paint here.
  if (!left || !gtk_cairo_should_draw_window(cr->cobj(), left->gobj())) return;
  cr->save();
  // Moves the origin to the left window's corner, so the clip and the y values from
  // VisibleLineNumbers can be used as they are. The restore at the end undoes this and the clip.
  gtk_cairo_transform_to_window(cr->cobj(), GTK_WIDGET(text_.gobj()), left->gobj());
  cr->rectangle(0, 0, left->get_width(), left->get_height());
  cr->clip();
  Gdk::RGBA text_colour(std::string(theme_.text));
  Gdk::RGBA back(std::string(theme_.header));
  cr->set_source_rgb(back.get_red(), back.get_green(), back.get_blue());
  cr->paint();
  cr->set_source_rgba(text_colour.get_red(), text_colour.get_green(), text_colour.get_blue(), 0.6);
  auto layout = text_.create_pango_layout("");
  for (const auto& [number, y] : VisibleLineNumbers()) {
    layout->set_text(std::to_string(number));
    int w = 0, h = 0;
    layout->get_pixel_size(w, h);
    // Right-aligned with a gap of 6: a number 16 wide starts at 50 - 6 - 16 = 28.
    cr->move_to(kGutterWidth - 6 - w, y);
    layout->show_in_cairo_context(cr);
  }
  cr->restore();
}

void JsonEditorView::OnBufferChanged() {
  if (applying_) return;
  editor_.OnTextChanged(text_.get_buffer()->get_text(true));
}

// Gives the key's first press to the aids. True means that the key is used up, which holds even
// when Apply returns no edit; false hands it on to the text view.
bool JsonEditorView::OnKey(GdkEventKey* e) {
  std::optional<json::AidKey> aid = AidOf(e);
  if (!aid) return false;
  // By the key, not its symbol: with Shift let go first, the release of '"' reads as "'".
  const bool repeat = e->hardware_keycode != 0 && held_key_ == e->hardware_keycode;
  held_key_ = e->hardware_keycode;
  if (repeat) return false;  // a held key types as usual
  auto buffer = text_.get_buffer();
  const std::string text = buffer->get_text(true);
  // The aids act at the selection's base, the end the user started it from.
  const int base = buffer->get_selection_bound()->get_iter().get_offset();
  // The buffer counts characters, while the offset for Apply is in bytes. After the two characters
  // é{ it is 3, since é takes two bytes in UTF-8.
  const char* at = g_utf8_offset_to_pointer(text.c_str(), base);
  const size_t offset = static_cast<size_t>(at - text.c_str());
  std::optional<json::TextEdit> edit = json::JsonTextAids::Apply(*aid, text, offset);
  if (edit) ApplyEdit(*edit, text);
  return true;
}

// Narrows the change to one replaced span by taking off what both texts share at the front and at
// the back. From ab to a[]b the shared parts are a and b, so nothing is erased and [] goes in at
// 1.
void JsonEditorView::ApplyEdit(const json::TextEdit& edit, const std::string& old_text) {
  auto buffer = text_.get_buffer();
  // The whole text is the aid's result; only the part that differs is written, so a long
  // document is not laid out anew for a bracket.
  const std::string& now = edit.text;
  size_t prefix = 0;
  const size_t shorter = std::min(now.size(), old_text.size());
  while (prefix < shorter && now[prefix] == old_text[prefix]) ++prefix;
  size_t suffix = 0;
  // The back may not reach into the part already counted at the front. From aa to aaa the prefix
  // is 2, which leaves a suffix of 0 and inserts one a; counted freely, the suffix would be 2 as
  // well and the length of the inserted part would wrap below zero.
  while (suffix < shorter - prefix &&
         now[now.size() - 1 - suffix] == old_text[old_text.size() - 1 - suffix]) {
    ++suffix;
  }
  // Keep both ends on character boundaries.
  while (prefix > 0 && (static_cast<unsigned char>(old_text[prefix]) & 0xC0) == 0x80) --prefix;
  // Different characters can share bytes: é is C3 A9 and ĩ is C4 A9, so going from one to the
  // other matches the last byte. Stepping the suffix back to 0 replaces the whole character.
  while (suffix > 0 &&
         (static_cast<unsigned char>(old_text[old_text.size() - suffix]) & 0xC0) == 0x80) {
    --suffix;
  }
  const auto chars = [](const std::string& s, size_t bytes) {
    return static_cast<int>(g_utf8_pointer_to_offset(s.c_str(), s.c_str() + bytes));
  };
  const int from = chars(old_text, prefix);
  const int to = chars(old_text, old_text.size() - suffix);
  const std::string inserted = now.substr(prefix, now.size() - suffix - prefix);
  // An edit that moves just the cursor skips the buffer change, so nothing is reported.
  if (from != to || !inserted.empty()) {
    Gtk::TextIter start = buffer->get_iter_at_offset(from);
    Gtk::TextIter end = buffer->get_iter_at_offset(to);
    // One report of the change, with the final text.
    applying_ = !inserted.empty();
    // When text follows, the erase is muted and the insert reports; with nothing to insert, the
    // erase is the whole change and reports itself. It also invalidates the iterators, so the
    // insert uses the one it returns.
    Gtk::TextIter after = buffer->erase(start, end);
    applying_ = false;
    if (!inserted.empty()) buffer->insert(after, inserted);
  }
  buffer->place_cursor(buffer->get_iter_at_offset(chars(now, edit.cursor)));
  text_.scroll_to(buffer->get_insert());
}

}  // namespace corvane::spectre_json
