/*
 * Flattens a JSON document into a list of rows and applies value edits, renames, additions and
 * deletions to it in place. An editing call looks its node up by path in root_, adjusts a copy of
 * the current state and sends that through Publish, which rebuilds the rows, or through Emit when
 * the rows stay as they are. An accepted change ends in Changed, whose receiver may call SetData
 * before it returns. Start and Finish calls form pairs: a Finish call does nothing unless the
 * matching editor is open on the same path.
 */
#include "ui/spectre_json/widgets/json_tree_cubit.h"

#include "ui/app/server/json/json_rules.h"

#include <unordered_set>
#include <utility>

namespace corvane::json_tree {
namespace {

using json::Segments;
using json::Value;

// A text that tells every path apart, also where the path strings of odd keys coincide.
std::string Identity(RowType type, const Segments& path) {
  // The type comes first because a container can give several rows with one path. Keys carry their
  // length: a leaf under the single key "a.b" gives "bk3:a.b", while key "b" inside "a" gives
  // "bk1:ak1:b". Index 0 gives "i0;" and the key "0" gives "k1:0".
  std::string id(1, static_cast<char>('a' + static_cast<int>(type)));
  for (const json::Segment& s : path) {
    if (const auto* key = std::get_if<std::string>(&s)) {
      id += 'k';
      id += std::to_string(key->size());
      id += ':';
      id += *key;
    } else {
      id += 'i';
      id += std::to_string(std::get<int64_t>(s));
      id += ';';
    }
  }
  return id;
}

// Works for one flattening only: it borrows the caller's set, path and row vector, and uses `path`
// as a stack that names the node being visited.
struct Flattener {
  const std::set<Segments>& expanded;
  Editor editor;
  const Segments& editor_path;
  std::vector<TreeRow>& rows;
  std::unordered_set<int64_t> keys;
  Segments path;

  // The type and path must be set before this call, since the key is hashed from them. If two
  // hashes meet, the later row takes the next free number, so no two rows of one list share a key.
  void Add(TreeRow row) {
    auto key = static_cast<int64_t>(std::hash<std::string>{}(Identity(row.type, row.path)));
    while (!keys.insert(key).second) ++key;
    row.key = key;
    rows.push_back(std::move(row));
  }

  // Emits a container's header, then its children, then its add row or add form, one step deeper
  // than the header. With only the root open, {"a":{"b":1}} gives three rows: the root, a, and the
  // root's add row. Opening a inserts b and a's own add row.
  void Walk(const Value& v, int depth) {
    const bool root = path.empty();
    std::string name = JsonTreeCubit::NameOf(path);
    if (!json::IsContainer(v)) {
      TreeRow row;
      row.type = RowType::kLeaf;
      row.depth = depth;
      row.path = path;
      row.name = std::move(name);
      row.kind = json::KindOf(v);
      row.value_text = json::DisplayText(v);
      Add(std::move(row));
      return;
    }
    const bool open = expanded.count(path) > 0;
    TreeRow header;
    header.type = RowType::kHeader;
    header.depth = depth;
    header.path = path;
    // Copied, not moved, because the add rows below use the name again.
    header.name = name;
    header.is_root = root;
    header.expanded = open;
    header.is_array = v.is_array();
    header.count = v.size();
    header.kind = json::KindOf(v);
    header.label = std::to_string(v.size()) + " items";
    Add(std::move(header));
    if (!open) return;
    if (v.is_object()) {
      for (auto it = v.begin(); it != v.end(); ++it) {
        path.emplace_back(it.key());
        Walk(it.value(), depth + 1);
        path.pop_back();
      }
    } else {
      for (size_t i = 0; i < v.size(); ++i) {
        path.emplace_back(static_cast<int64_t>(i));
        Walk(v[i], depth + 1);
        path.pop_back();
      }
    }
    TreeRow add;
    add.depth = depth + 1;
    add.path = path;
    add.name = name;
    add.is_array = v.is_array();
    add.kind = AddValueKind(v);
    // A closed container has returned by now, so the add form has rows only while its container is
    // open.
    if (editor == Editor::kAdd && editor_path == path) {
      if (v.is_object()) {
        add.type = RowType::kAddKey;
        // Passes a copy, since the same row is then retyped as the value field.
        Add(add);
      }
      add.type = RowType::kAddValue;
      Add(std::move(add));
    } else {
      add.type = RowType::kAddControl;
      add.label = v.is_array() ? "Add item" : "Add property";
      Add(std::move(add));
    }
  }

  // The colour the add form's value field suggests: an array's first number or boolean gives
  // its own, a first container the plain text colour, anything else the string colour.
  static json::Kind AddValueKind(const Value& container) {
    // [true] suggests the boolean colour; an empty array, or one that starts with null or a
    // string, suggests the string colour.
    if (!container.is_array() || container.empty()) return json::Kind::kString;
    json::Kind first = json::KindOf(container.front());
    switch (first) {
      case json::Kind::kInteger:
      case json::Kind::kReal:
      case json::Kind::kBoolean:
      case json::Kind::kObject:
      case json::Kind::kArray:
        return first;
      default:
        return json::Kind::kString;
    }
  }
};

// Adds to `out` without clearing it and leaves `path` as it found it. The two flags filter what is
// inserted, not what is visited: with arrays off, an object inside an array is still collected. A
// negative max_depth means no limit; with 1, the root and its direct children are collected and
// the walk stops there.
void CollectContainers(const Value& v, Segments& path, bool objects, bool arrays, int max_depth,
                       std::set<Segments>& out) {
  if (!json::IsContainer(v)) return;
  if ((v.is_object() && objects) || (v.is_array() && arrays)) out.insert(path);
  if (max_depth >= 0 && static_cast<int>(path.size()) >= max_depth) return;
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      path.emplace_back(it.key());
      CollectContainers(it.value(), path, objects, arrays, max_depth, out);
      path.pop_back();
    }
  } else {
    for (size_t i = 0; i < v.size(); ++i) {
      path.emplace_back(static_cast<int64_t>(i));
      CollectContainers(v[i], path, objects, arrays, max_depth, out);
      path.pop_back();
    }
  }
}

}  // namespace

// root_ starts as an empty object and SetData refuses null, so the other methods dereference it
// without a check. show_snack is called without a check as well, so it must hold a callable;
// on_changed may be empty.
JsonTreeCubit::JsonTreeCubit(runtime::Loop& loop, ports::Clipboard& clipboard, ExpansionMode mode,
                             OnChanged on_changed, ShowSnack show_snack)
    : runtime::Cubit<JsonTreeState>(loop, JsonTreeState{}),
      clipboard_(clipboard),
      mode_(mode),
      on_changed_(std::move(on_changed)),
      show_snack_(std::move(show_snack)),
      root_(std::make_shared<Value>(Value::object())) {
  expanded_.insert(Segments{});
  ApplyExpansionMode();
  Publish(State());
}

std::string JsonTreeCubit::NameOf(const Segments& path) {
  return path.empty() ? "root" : json::DisplayName(path);
}

// Only inserts paths, so a caller that wants a fresh set clears it first. The arrays mode shares
// its branch with the combined modes and opens objects too.
void JsonTreeCubit::ApplyExpansionMode() {
  Segments path;
  switch (mode_) {
    case ExpansionMode::none:
      break;
    case ExpansionMode::objects:
      CollectContainers(*root_, path, true, false, -1, expanded_);
      break;
    case ExpansionMode::arrays:
    case ExpansionMode::objectsAndArrays:
    case ExpansionMode::all:
      CollectContainers(*root_, path, true, true, -1, expanded_);
      break;
    case ExpansionMode::levels:
      CollectContainers(*root_, path, true, true, 1, expanded_);
      break;
  }
}

// Compares pointers, not contents: the same root again is ignored, while an equal copy resets the
// expansion. An open editor stays open with its old path, which the new document may not contain;
// the Finish methods check for that.
void JsonTreeCubit::SetData(json::Root root) {
  if (!root || root == root_) return;
  root_ = std::move(root);
  expanded_.clear();
  // Mode none adds nothing, so the root has to be opened here.
  expanded_.insert(Segments{});
  ApplyExpansionMode();
  JsonTreeState next = State();
  ++next.document;
  Publish(std::move(next));
}

// Reads the editor and its path from `next`, so they must be final before the call. Each call
// makes a new row vector, so states handed out earlier keep their own rows.
void JsonTreeCubit::Publish(JsonTreeState next) {
  std::vector<TreeRow> rows;
  Flattener f{expanded_, next.editor, next.editor_path, rows, {}, {}};
  f.Walk(*root_, 0);
  next.rows = std::make_shared<const std::vector<TreeRow>>(std::move(rows));
  Emit(std::move(next));
}

// erase returns 0 for a path that was closed, and only then is it inserted.
void JsonTreeCubit::Toggle(const Segments& path) {
  if (!expanded_.erase(path)) expanded_.insert(path);
  Publish(State());
}

// The typed texts are cleared at once, but the editor fields only in `s`, so the caller still has
// to publish it. focus_request is left alone and keeps counting up.
void JsonTreeCubit::CloseEditor(JsonTreeState& s) {
  typed_text_.clear();
  typed_value_text_.clear();
  s.editor = Editor::kNone;
  s.editor_path.clear();
  s.editor_text.clear();
  s.add_value_text.clear();
}

// Opening an editor closes any other and drops its typed text. CloseEditor must run before the new
// fields are filled, because it empties them.
void JsonTreeCubit::StartEditing(const Segments& path) {
  const Value* v = json::Find(*root_, path);
  if (v == nullptr || json::IsContainer(*v)) return;
  JsonTreeState next = State();
  CloseEditor(next);
  next.editor = Editor::kValue;
  next.editor_path = path;
  next.editor_text = json::EditableText(*v);
  ++next.focus_request;
  Publish(std::move(next));
}

void JsonTreeCubit::FinishEditing(const Segments& path, const std::string& text) {
  if (State().editor != Editor::kValue || State().editor_path != path) return;
  // The old value guides the parsing. If the path has gone, nothing is written, but the editor
  // still closes and the unchanged root is reported.
  if (const Value* current = json::Find(*root_, path)) {
    json::UpdateValueAtPath(*root_, path, json::ParseValue(text, *current));
  }
  JsonTreeState next = State();
  CloseEditor(next);
  // Publishing comes first because the receiver of Changed may call SetData at once, which builds
  // on State(); publishing this older copy afterwards would undo its document count.
  Publish(std::move(next));
  Changed();
}

void JsonTreeCubit::StartEditingKey(const Segments& path) {
  if (path.empty() || json::Find(*root_, path) == nullptr) return;
  JsonTreeState next = State();
  CloseEditor(next);
  next.editor = Editor::kKey;
  next.editor_path = path;
  next.editor_text = json::DisplayName(path);
  ++next.focus_request;
  Publish(std::move(next));
}

void JsonTreeCubit::FinishEditingKey(const Segments& path, const std::string& text) {
  if (State().editor != Editor::kKey || State().editor_path != path) return;
  // Copied before CloseEditor clears typed_text_, which `text` may refer to.
  const std::string new_key(json::Trim(text));
  const std::string old_key = json::DisplayName(path);
  JsonTreeState next = State();
  // From here each way out publishes the closed editor, so a duplicate name also ends the editing,
  // unlike in the add form.
  CloseEditor(next);
  if (new_key.empty() || new_key == old_key) {
    Publish(std::move(next));
    return;
  }
  // The path has at least one segment here: StartEditingKey refuses the root, and the guard above
  // matched its path.
  const Value* container = json::Find(*root_, Segments(path.begin(), path.end() - 1));
  if (container != nullptr && container->is_object() && container->contains(new_key)) {
    Publish(std::move(next));
    ShowError("Key \"" + new_key + "\" already exists");
    return;
  }
  json::RenameKeyAtPath(*root_, path, new_key);
  Publish(std::move(next));
  Changed();
}

void JsonTreeCubit::StartAddingItem(const Segments& container) {
  const Value* c = json::Find(*root_, container);
  if (c == nullptr || !json::IsContainer(*c)) return;
  JsonTreeState next = State();
  CloseEditor(next);
  next.editor = Editor::kAdd;
  next.editor_path = container;
  // Only an object's form has a key field to prefill and focus; an array's form opens empty and
  // leaves the focus counter as it is.
  if (c->is_object()) {
    next.editor_text = json::SuggestedKey(*c);
    ++next.focus_request;
  }
  Publish(std::move(next));
}

// Each rejected input returns before `close`, so the form stays open and no change is reported. A
// container that has gone closes the form and reports the unchanged root.
void JsonTreeCubit::FinishAddingItem(const Segments& container, const std::string& key_text,
                                     const std::string& value_text) {
  if (State().editor != Editor::kAdd || State().editor_path != container) return;
  const Value* c = json::Find(*root_, container);
  auto close = [this] {
    JsonTreeState next = State();
    CloseEditor(next);
    Publish(std::move(next));
    Changed();
  };
  if (c == nullptr || !json::IsContainer(*c)) return close();
  const std::string key(json::Trim(key_text));
  const std::string value(json::Trim(value_text));
  const bool object = c->is_object();
  // An object accepts an empty value but no empty key; for an array the value is required and the
  // key is ignored.
  if (object && key.empty()) return ShowError("Property name cannot be empty");
  if (!object && value.empty()) return ShowError("Array item value cannot be empty");
  if (object && c->contains(key)) return ShowError("Property \"" + key + "\" already exists");
  // The array is passed along because its elements decide what fits: [1] rejects 3.5, and [0.5]
  // stores 2 as 2.0.
  auto parsed = object ? json::ParseObjectValue(value) : json::ParseArrayValue(value, *c);
  if (!parsed) return ShowError(parsed.error());
  json::AddItemToPath(*root_, container,
                      object ? json::ContainerKind::kObject : json::ContainerKind::kArray, key,
                      std::move(*parsed));
  close();
}

void JsonTreeCubit::CancelAddingItem() {
  if (State().editor != Editor::kAdd) return;
  JsonTreeState next = State();
  CloseEditor(next);
  Publish(std::move(next));
}

void JsonTreeCubit::SetEditorText(const std::string& text) {
  // Kept, not published: the field shows it already, and a state would redraw every row.
  if (State().editor != Editor::kNone) typed_text_ = text;
}

// Only the add form has a second field, so other editors ignore this. Both typed texts stay empty
// until the user types, even where the field was prefilled.
void JsonTreeCubit::SetAddValueText(const std::string& text) {
  if (State().editor == Editor::kAdd) typed_value_text_ = text;
}

// Refuses the root, containers and paths that are gone.
void JsonTreeCubit::DeleteItem(const Segments& path) {
  const Value* v = json::Find(*root_, path);
  if (path.empty() || v == nullptr || json::IsContainer(*v)) return;
  if (State().skip_delete_confirmation) {
    ConfirmDeleteItem(path);
    return;
  }
  JsonTreeState next = State();
  next.delete_request = DeleteRequest{path, "Delete Item",
                                      "Are you sure you want to delete \"" + NameOf(path) + "\"?"};
  // A pending question changes no row, so the rows are not rebuilt.
  Emit(std::move(next));
}

void JsonTreeCubit::AnswerDelete(bool confirmed, bool dont_ask_again) {
  if (!State().delete_request) return;
  JsonTreeState next = State();
  // Copied because the request is reset on the next line and the path is needed after that.
  Segments path = next.delete_request->path;
  next.delete_request.reset();
  if (confirmed && dont_ask_again) next.skip_delete_confirmation = true;
  // The request must be gone from the state before the deletion, which publishes a copy of State()
  // and would carry it along.
  Emit(std::move(next));
  if (confirmed) ConfirmDeleteItem(path);
}

void JsonTreeCubit::ConfirmDeleteItem(const Segments& path) {
  json::Removed removed = json::RemoveAtPath(*root_, path);
  // The node may have gone while the question was open; then nothing is published, reported or
  // shown.
  if (removed == json::Removed::kNothing) return;
  Publish(State());
  Changed();
  show_snack_(removed == json::Removed::kElement
                  ? "Deleted item at index " + json::DisplayName(path)
                  : "Deleted \"" + json::DisplayName(path) + "\"",
              SnackTone::kPlain);
}

void JsonTreeCubit::Copy(const Segments& path, CopyKind kind) {
  const Value* v = json::Find(*root_, path);
  if (v == nullptr) return;
  const std::string name = NameOf(path);
  switch (kind) {
    case CopyKind::kAsJson: {
      // Wrapped under its name so that the clipboard holds an object even for a scalar: index 1 of
      // [1.0,2] gives {"1":2}.
      Value wrapped = Value::object();
      wrapped[name] = *v;
      clipboard_.SetText(json::CompactJson(wrapped));
      show_snack_("Copied: " + name + " (as JSON)", SnackTone::kPlain);
      break;
    }
    case CopyKind::kKeyOnly:
      clipboard_.SetText(name);
      show_snack_("Copied: key \"" + name + "\"", SnackTone::kPlain);
      break;
    case CopyKind::kValueOnly:
      clipboard_.SetText(json::EditableText(*v));
      show_snack_("Copied: value of \"" + name + "\"", SnackTone::kPlain);
      break;
  }
}

void JsonTreeCubit::Changed() {
  // The receiver gets a deep copy, so later edits in place don't reach it. Its new pointer is also
  // what makes SetData take it as a new document when it comes back.
  if (on_changed_) on_changed_(std::make_shared<Value>(*root_));
}

void JsonTreeCubit::ShowError(const std::string& message) {
  show_snack_(message, SnackTone::kError);
}

}  // namespace corvane::json_tree
