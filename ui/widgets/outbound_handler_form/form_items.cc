#include "ui/widgets/outbound_handler_form/form_items.h"

namespace corvane::outbound_handler_form {
namespace {

template <class F>
void Walk(const Items& items, F&& f) {
  for (const Item& item : items) {
    f(item);
    if (const auto* g = std::get_if<GroupItem>(&item.v)) Walk(g->items, f);
  }
}

template <class T>
const T* FindByPath(const Items& items, const std::string& path) {
  const T* found = nullptr;
  Walk(items, [&](const Item& item) {
    if (found) return;
    if (const auto* x = std::get_if<T>(&item.v); x && x->path == path) found = x;
  });
  return found;
}

}  // namespace

bool ValidateItems(const Items& items) {
  bool ok = true;
  Walk(items, [&](const Item& item) {
    const auto* t = std::get_if<TextItem>(&item.v);
    if (!t || !t->state) return;
    t->state->error = t->rule ? t->rule(t->state->text) : std::nullopt;
    if (t->state->error) ok = false;
  });
  return ok;
}

const TextItem* FindText(const Items& items, const std::string& path) {
  return FindByPath<TextItem>(items, path);
}
const ToggleItem* FindToggle(const Items& items, const std::string& path) {
  return FindByPath<ToggleItem>(items, path);
}
const ChoiceItem* FindChoice(const Items& items, const std::string& path) {
  return FindByPath<ChoiceItem>(items, path);
}
const ActionItem* FindAction(const Items& items, const std::string& path) {
  return FindByPath<ActionItem>(items, path);
}
const GroupItem* FindGroup(const Items& items, const std::string& path) {
  return FindByPath<GroupItem>(items, path);
}

std::vector<std::string> ControlPaths(const Items& items) {
  std::vector<std::string> out;
  Walk(items, [&](const Item& item) {
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, NoteItem>) {
          } else if constexpr (std::is_same_v<T, GroupItem>) {
            if (x.kind == GroupItem::Kind::kCollapsible) out.push_back(x.path);
          } else {
            out.push_back(x.path);
          }
        },
        item.v);
  });
  return out;
}

Rule WriteIfChanged(const TrackedText& t, Check check,
                    std::function<void(const std::string&)> write) {
  return [initial = t.initial, written = t.written, check = std::move(check),
          write = std::move(write)](const std::string& text) -> std::optional<std::string> {
    if (check) {
      if (auto e = check(text)) return e;
    }
    if ((text != initial || *written) && write) {
      write(text);
      *written = true;
    }
    return std::nullopt;
  };
}

Check NotEmpty(std::string error) {
  return [error = std::move(error)](const std::string& text) -> std::optional<std::string> {
    if (text.empty()) return error;
    return std::nullopt;
  };
}

TextItem MakeText(std::string path, std::string label, const TrackedText& t, Rule rule) {
  TextItem item;
  item.path = std::move(path);
  item.label = std::move(label);
  item.state = t.state;
  item.rule = std::move(rule);
  return item;
}

}  // namespace corvane::outbound_handler_form
