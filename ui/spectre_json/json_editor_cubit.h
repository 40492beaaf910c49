#pragma once

// The JSON editor: one document edited as a tree or as text. It keeps the last valid document,
// validates the text after a pause in typing, keeps both pages in step and reports every accepted
// change to its owner, except while it applies a document the owner gave.

#include "ui/app/ports/ports.h"
#include "ui/app/server/json/json_value.h"
#include "ui/runtime/holders.h"
#include "ui/runtime/loop.h"
#include "ui/spectre_json/widgets/json_tree_cubit.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace corvane::spectre_json {

enum class ViewType { dual, tree, raw };

struct JsonEditorState {
  std::string title;
  ViewType view_type = ViewType::dual;
  int page = 0;  // dual: 0 the tree, 1 the raw text
  bool expanded = true;
  // The raw text as the editor last set it; `text_revision` is bumped each time it does, and
  // only then does the text field take it (typing never comes back through here).
  std::string raw_text;
  uint64_t text_revision = 0;
  bool valid = true;
  std::string error_message;  // "Invalid JSON: ..." while the text is invalid
  json::Root current;         // the last valid document
};

class JsonEditorCubit : public runtime::Cubit<JsonEditorState> {
 public:
  using OnChanged = std::function<void(json::Root)>;
  using ShowSnack = json_tree::JsonTreeCubit::ShowSnack;
  static constexpr runtime::Duration kDebounce = std::chrono::milliseconds(750);

  JsonEditorCubit(runtime::Loop& loop, ports::Clipboard& clipboard, json::Root data,
                  std::string title, ViewType view_type, json_tree::ExpansionMode mode,
                  OnChanged on_changed, ShowSnack show_snack);
  ~JsonEditorCubit() override;

  json_tree::JsonTreeCubit& Tree() { return tree_; }

  // A document from the owner: a root other than the last one replaces the text and the tree
  // without reporting back.
  void SetOwnerData(json::Root data);
  // Every change the user makes in the text field.
  void OnTextChanged(const std::string& text);
  const std::string& Text() const { return text_; }

  void Validate();
  void Format();
  void Clear();
  void CopyJson();
  void PasteJson();
  void SelectPage(int page);
  void ToggleExpanded();

  // Two spaces per level.
  static std::string FormatJsonText(const json::Value& root) { return json::FormatJson(root); }

 private:
  // Whether the text became the document.
  bool ValidateAndUpdate(const std::string& text);
  void UpdateTreeData(json::Root root);
  void Report();
  void ReplaceText(JsonEditorState& next, std::string text);

  ports::Clipboard& clipboard_;
  OnChanged on_changed_;
  ShowSnack show_snack_;
  json::Root owner_data_;
  std::string text_;       // what the field holds now
  std::string last_text_;  // the last text the debounce saw
  bool applying_owner_data_ = false;
  runtime::Timer debounce_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  json_tree::JsonTreeCubit tree_;
};

}  // namespace corvane::spectre_json
