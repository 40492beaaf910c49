#pragma once

// The state of the JSON tree: the expanded containers, the one editor that may be open (a value,
// a key or an add form), the delete confirmation, and the rows that the expanded document flattens
// into. It changes the document in place and reports each accepted change with a copy of the root;
// the editor hands that copy back, which counts as a new document.

#include "ui/app/ports/ports.h"
#include "ui/app/server/json/json_path.h"
#include "ui/app/server/json/json_value.h"
#include "ui/runtime/holders.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace corvane::json_tree {

enum class ExpansionMode { none, objects, arrays, objectsAndArrays, all, levels };

enum class RowType {
  kHeader,      // a container: chevron, name, "<n> items"
  kLeaf,        // a scalar: name, value
  kAddControl,  // "Add property" / "Add item"
  kAddKey,      // the add form of an object: key field, cancel, confirm
  kAddValue,    // the add form's value field (objects: with the shortcuts; arrays: alone)
};

struct TreeRow {
  RowType type = RowType::kLeaf;
  int64_t key = 0;  // stable while the node keeps its path
  int depth = 0;    // steps of indentation
  json::Segments path;
  std::string name;  // "root", a key, an index; the add rows: the container's
  bool is_root = false;
  bool expanded = false;
  bool is_array = false;  // headers and the add rows: the container's kind
  size_t count = 0;
  json::Kind kind = json::Kind::kNull;  // leaves: the value's; add rows: the value field's colour
  std::string value_text;               // leaves: the display text
  std::string label;                    // "Add property", "<n> items"
  bool operator==(const TreeRow&) const = default;
};

enum class Editor { kNone, kValue, kKey, kAdd };

struct DeleteRequest {
  json::Segments path;
  std::string title;    // "Delete Item"
  std::string message;  // "Are you sure you want to delete \"<name>\"?"
  bool operator==(const DeleteRequest&) const = default;
};

struct JsonTreeState {
  std::shared_ptr<const std::vector<TreeRow>> rows = std::make_shared<std::vector<TreeRow>>();
  Editor editor = Editor::kNone;
  json::Segments editor_path;
  // The texts the open editor starts with: the value or key editor's, or the add form's key
  // field (objects) or value field (arrays); and the object add form's value field.
  std::string editor_text;
  std::string add_value_text;
  // Bumped when the open editor's field is to take the input focus after the next frame.
  int focus_request = 0;
  std::optional<DeleteRequest> delete_request;
  bool skip_delete_confirmation = false;
  uint64_t document = 0;  // bumped for every new root
};

enum class CopyKind { kAsJson, kKeyOnly, kValueOnly };
enum class SnackTone { kPlain, kError, kSuccess };

class JsonTreeCubit : public runtime::Cubit<JsonTreeState> {
 public:
  using OnChanged = std::function<void(json::Root)>;
  using ShowSnack = std::function<void(const std::string& message, SnackTone tone)>;
  static constexpr runtime::Duration kSnackDuration = std::chrono::seconds(2);

  JsonTreeCubit(runtime::Loop& loop, ports::Clipboard& clipboard, ExpansionMode mode,
                OnChanged on_changed, ShowSnack show_snack);

  // The root to show; a root other than the current one resets the expanded set.
  void SetData(json::Root root);
  const json::Root& Data() const { return root_; }

  bool IsExpanded(const json::Segments& path) const { return expanded_.count(path) > 0; }
  void Toggle(const json::Segments& path);

  void StartEditing(const json::Segments& path);
  void FinishEditing(const json::Segments& path, const std::string& text);
  void StartEditingKey(const json::Segments& path);
  void FinishEditingKey(const json::Segments& path, const std::string& text);
  void StartAddingItem(const json::Segments& container);
  void FinishAddingItem(const json::Segments& container, const std::string& key_text,
                        const std::string& value_text);
  void CancelAddingItem();
  // The open editor's fields as the user types them.
  void SetEditorText(const std::string& text);
  void SetAddValueText(const std::string& text);
  const std::string& TypedText() const { return typed_text_; }
  const std::string& TypedValueText() const { return typed_value_text_; }

  void DeleteItem(const json::Segments& path);
  // The dialog's answer: "Delete" (with "Don't ask again" ticked or not) or "Cancel".
  void AnswerDelete(bool confirmed, bool dont_ask_again);
  void ConfirmDeleteItem(const json::Segments& path);

  void Copy(const json::Segments& path, CopyKind kind);

  // The name a node goes by in texts: "root" for the root.
  static std::string NameOf(const json::Segments& path);

 private:
  void ApplyExpansionMode();
  void Publish(JsonTreeState next);
  std::shared_ptr<const std::vector<TreeRow>> Flatten() const;
  void Changed();
  void ShowError(const std::string& message);
  void CloseEditor(JsonTreeState& s);

  ports::Clipboard& clipboard_;
  ExpansionMode mode_;
  OnChanged on_changed_;
  ShowSnack show_snack_;
  json::Root root_;
  std::set<json::Segments> expanded_;
  std::string typed_text_;
  std::string typed_value_text_;
};

}  // namespace corvane::json_tree
