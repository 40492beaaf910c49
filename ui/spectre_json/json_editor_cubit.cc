/*
 * Holds one JSON document together with the text that stands for it. A change can come from the
 * tree, the text field, the clipboard or the owner; its path emits a new state, hands the new
 * document to the tree and, unless the owner supplied it, reports it. Text that does not parse
 * sets the error fields and leaves the document alone.
 */
#include "ui/spectre_json/json_editor_cubit.h"

#include <utility>

namespace corvane::spectre_json {

// A null root becomes an empty object. tree_ is the last member declared, so what its callback
// uses is built before it and outlives it.
JsonEditorCubit::JsonEditorCubit(runtime::Loop& loop, ports::Clipboard& clipboard, json::Root data,
                                 std::string title, ViewType view_type,
                                 json_tree::ExpansionMode mode, OnChanged on_changed,
                                 ShowSnack show_snack)
    : runtime::Cubit<JsonEditorState>(loop, JsonEditorState{}),
      clipboard_(clipboard),
      on_changed_(std::move(on_changed)),
      show_snack_(std::move(show_snack)),
      owner_data_(data ? data : std::make_shared<json::Value>(json::Value::object())),
      tree_(
          loop, clipboard, mode, [this](json::Root r) { UpdateTreeData(std::move(r)); },
          show_snack_) {
  JsonEditorState s;
  s.title = std::move(title);
  s.view_type = view_type;
  s.current = std::make_shared<json::Value>(*owner_data_);
  ReplaceText(s, json::FormatJson(*s.current));
  last_text_ = s.raw_text;
  tree_.SetData(s.current);
  Emit(std::move(s));
}

JsonEditorCubit::~JsonEditorCubit() {
  *alive_ = false;
  debounce_.Cancel();
}

// Works on the caller's copy of the state, so nothing shows until that copy is emitted; text_
// changes at once.
void JsonEditorCubit::ReplaceText(JsonEditorState& next, std::string text) {
  next.raw_text = std::move(text);
  ++next.text_revision;
  text_ = next.raw_text;
}

void JsonEditorCubit::Report() {
  if (!applying_owner_data_ && on_changed_) on_changed_(State().current);
}

// Compares pointers, not contents: an equal document in a new root is still applied.
void JsonEditorCubit::SetOwnerData(json::Root data) {
  if (!data || data == owner_data_) return;
  owner_data_ = data;
  applying_owner_data_ = true;
  UpdateTreeData(std::make_shared<json::Value>(*data));
  applying_owner_data_ = false;
}

void JsonEditorCubit::UpdateTreeData(json::Root root) {
  JsonEditorState next = State();
  next.current = std::move(root);
  ReplaceText(next, json::FormatJson(*next.current));
  last_text_ = next.raw_text;
  next.valid = true;
  next.error_message.clear();
  // Typed text still waiting for its pause would otherwise be parsed later and replace this
  // document.
  debounce_.Cancel();
  Emit(std::move(next));
  tree_.SetData(State().current);
  Report();
}

bool JsonEditorCubit::ValidateAndUpdate(const std::string& text) {
  auto decoded = json::DecodeObject(text);
  JsonEditorState next = State();
  if (!decoded) {
    next.valid = false;
    next.error_message = "Invalid JSON: " + decoded.error();
    Emit(std::move(next));
    return false;
  }
  next.current = std::make_shared<json::Value>(std::move(*decoded));
  next.valid = true;
  next.error_message.clear();
  Emit(std::move(next));
  tree_.SetData(State().current);
  Report();
  return true;
}

void JsonEditorCubit::OnTextChanged(const std::string& text) {
  text_ = text;
  // Each change replaces the timer, so the pause is counted from the last one. The callback owns a
  // copy of the text and checks alive before it touches this object.
  debounce_ = GetLoop().After(kDebounce, [this, alive = std::weak_ptr<bool>(alive_), text] {
    if (alive.expired()) return;
    ValidateAndUpdate(text);
    if (text != last_text_) {
      last_text_ = text;
      Emit(State());
    }
  });
}

void JsonEditorCubit::Validate() {
  debounce_.Cancel();
  // Reads text_, because raw_text in the state does not follow typing.
  if (ValidateAndUpdate(text_)) show_snack_("JSON is valid!", json_tree::SnackTone::kSuccess);
}

void JsonEditorCubit::Format() {
  debounce_.Cancel();
  JsonEditorState next = State();
  // Formats the last valid document, not the typed text, so invalid text is replaced by it. The
  // validation that follows clears the error and reports even an unchanged document.
  ReplaceText(next, json::FormatJson(*next.current));
  Emit(std::move(next));
  ValidateAndUpdate(text_);
}

void JsonEditorCubit::Clear() {
  debounce_.Cancel();
  JsonEditorState next = State();
  next.current = std::make_shared<json::Value>(json::Value::object());
  ReplaceText(next, "{}");
  last_text_ = next.raw_text;
  next.valid = true;
  next.error_message.clear();
  Emit(std::move(next));
  tree_.SetData(State().current);
  if (on_changed_) on_changed_(State().current);
}

void JsonEditorCubit::CopyJson() {
  clipboard_.SetText(json::FormatJson(*State().current));
  show_snack_("JSON copied to clipboard", json_tree::SnackTone::kPlain);
}

void JsonEditorCubit::PasteJson() {
  clipboard_.RequestText(
      [this, alive = std::weak_ptr<bool>(alive_)](std::optional<std::string> text) {
        // The answer may come after the editor is gone, or without text; both leave everything as
        // it was.
        if (alive.expired() || !text) return;
        debounce_.Cancel();
        JsonEditorState next = State();
        ReplaceText(next, *text);
        Emit(std::move(next));
        ValidateAndUpdate(text_);
      });
}

void JsonEditorCubit::SelectPage(int page) {
  if (page != 0 && page != 1) return;
  JsonEditorState next = State();
  next.page = page;
  Emit(std::move(next));
}

void JsonEditorCubit::ToggleExpanded() {
  JsonEditorState next = State();
  next.expanded = !next.expanded;
  Emit(std::move(next));
}

}  // namespace corvane::spectre_json
