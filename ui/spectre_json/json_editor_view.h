#pragma once

// The JSON editor panel: the header (title, "Tree" | "Raw", copy, paste, collapse) over the Tree
// page and the Raw page (a monospaced text with a line-number gutter, the typing aids, the error
// line and the Clear, Format and Validate buttons), with a message area of its own.

#include "ui/app/server/json/json_text_aids.h"
#include "ui/runtime/loop.h"
#include "ui/spectre_json/json_editor_cubit.h"
#include "ui/spectre_json/theme/red_panda_theme.h"
#include "ui/spectre_json/widgets/json_tree_view.h"
#include "ui/widgets/notice_views.h"
#include "ui/widgets/scoped_connection.h"

#include <gtkmm.h>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace corvane::spectre_json {

// Where the holders' messages go: the editor's message area once its view exists.
class SnackRelay {
 public:
  void Show(const std::string& message, json_tree::SnackTone tone) const {
    if (target_) target_(message, tone);
  }
  void Mount(std::function<void(const std::string&, json_tree::SnackTone)> target) {
    target_ = std::move(target);
  }

 private:
  std::function<void(const std::string&, json_tree::SnackTone)> target_;
};

class JsonEditorView : public Gtk::Box {
 public:
  JsonEditorView(JsonEditorCubit& editor, runtime::Loop& loop, SnackRelay& snacks,
                 const json_theme::JsonEditorTheme& theme = json_theme::RedPandaTheme());
  ~JsonEditorView() override;

  Gtk::TextView& text_view() { return text_; }
  widgets::SnackOverlay& messages() { return messages_; }
  json_tree::JsonTreeView& tree_view() { return tree_view_; }
  // A key-down as the text field gets it; true when an aid took it.
  bool OnKey(GdkEventKey* e);
  // The line numbers the gutter shows now, with the top of each in the gutter's coordinates.
  std::vector<std::pair<int, int>> VisibleLineNumbers();

 private:
  void OnState(const JsonEditorState& s);
  void OnBufferChanged();
  void DrawGutter(const Cairo::RefPtr<Cairo::Context>& cr);
  void ApplyText(const JsonEditorState& s);
  void ApplyEdit(const json::TextEdit& edit, const std::string& old_text);
  static void InstallStyle(const json_theme::JsonEditorTheme& theme);

  JsonEditorCubit& editor_;
  SnackRelay& relay_;
  const json_theme::JsonEditorTheme& theme_;
  widgets::SnackOverlay messages_;
  Gtk::EventBox taps_;  // sees the presses the controls inside leave alone
  Gtk::Box panel_{Gtk::ORIENTATION_VERTICAL, 0};
  Gtk::Box header_{Gtk::ORIENTATION_HORIZONTAL, 4};
  Gtk::Label title_;
  Gtk::Button tree_tab_{"Tree"};
  Gtk::Button raw_tab_{"Raw"};
  Gtk::Button copy_;
  Gtk::Button paste_;
  Gtk::Button collapse_;
  Gtk::Stack pages_;
  json_tree::JsonTreeView tree_view_;
  Gtk::Box raw_page_{Gtk::ORIENTATION_VERTICAL, 8};
  Gtk::Frame area_;
  Gtk::Box area_box_{Gtk::ORIENTATION_HORIZONTAL, 0};
  Gtk::ScrolledWindow text_scroll_;
  Gtk::TextView text_;
  Gtk::Box error_line_{Gtk::ORIENTATION_HORIZONTAL, 6};
  Gtk::Image error_icon_;
  Gtk::Label error_;
  Gtk::Box buttons_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Button clear_;
  Gtk::Button format_;
  Gtk::Button validate_;
  Glib::RefPtr<Gtk::GestureSwipe> swipe_;
  Glib::RefPtr<Gtk::GestureMultiPress> outside_;
  uint64_t text_revision_ = 0;  // of the text the field holds
  bool text_pending_ = false;   // a new text waits for the Raw page to show
  bool applying_ = false;
  guint16 held_key_ = 0;  // the key down now (hardware code), to tell its repeats
  widgets::ScopedConnection state_connection_;
};

}  // namespace corvane::spectre_json
