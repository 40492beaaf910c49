#include "ui/app/server/json/json_path.h"

#include <charconv>

namespace corvane::json {
namespace {

std::optional<int64_t> DecimalIndex(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The container of the last segment, or none.
Value* Container(Value& root, const Segments& segments) {
  if (segments.empty()) return nullptr;
  Segments head(segments.begin(), segments.end() - 1);
  return Find(root, head);
}

}  // namespace

std::string PathString(const Segments& segments) {
  std::string out;
  for (const Segment& s : segments) {
    if (const auto* key = std::get_if<std::string>(&s)) {
      if (!out.empty()) out += '.';
      out += *key;
    } else {
      out += '[' + std::to_string(std::get<int64_t>(s)) + ']';
    }
  }
  return out;
}

Segments ParsePath(std::string_view path) {
  Segments out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t dot = path.find('.', start);
    if (dot == std::string_view::npos) dot = path.size();
    std::string_view part = path.substr(start, dot - start);
    start = dot + 1;
    if (part.empty()) continue;
    size_t bracket = part.find('[');
    std::string_view key = part.substr(0, bracket);
    if (!key.empty()) out.emplace_back(std::string(key));
    while (bracket != std::string_view::npos) {
      size_t close = part.find(']', bracket + 1);
      if (close == std::string_view::npos) break;
      if (auto index = DecimalIndex(part.substr(bracket + 1, close - bracket - 1))) {
        out.emplace_back(*index);
      }
      bracket = part.find('[', close + 1);
    }
  }
  return out;
}

std::string DisplayName(std::string_view path) {
  size_t dot = path.rfind('.');
  std::string_view part = dot == std::string_view::npos ? path : path.substr(dot + 1);
  size_t open = part.rfind('[');
  if (open != std::string_view::npos) {
    size_t close = part.find(']', open + 1);
    if (close != std::string_view::npos) {
      return std::string(part.substr(open + 1, close - open - 1));
    }
  }
  return std::string(part);
}

std::string DisplayName(const Segments& segments) {
  if (segments.empty()) return "";
  const Segment& last = segments.back();
  if (const auto* key = std::get_if<std::string>(&last)) return *key;
  return std::to_string(std::get<int64_t>(last));
}

const Value* Find(const Value& root, const Segments& segments) {
  const Value* at = &root;
  for (const Segment& s : segments) {
    if (const auto* key = std::get_if<std::string>(&s)) {
      if (!at->is_object()) return nullptr;
      auto it = at->find(*key);
      if (it == at->end()) return nullptr;
      at = &*it;
    } else {
      int64_t i = std::get<int64_t>(s);
      if (!at->is_array() || i < 0 || static_cast<size_t>(i) >= at->size()) return nullptr;
      at = &(*at)[static_cast<size_t>(i)];
    }
  }
  return at;
}

Value* Find(Value& root, const Segments& segments) {
  return const_cast<Value*>(Find(static_cast<const Value&>(root), segments));
}

Value GetValueAtPath(const Value& root, const Segments& segments) {
  const Value* v = Find(root, segments);
  return v ? *v : Value(nullptr);
}

bool UpdateValueAtPath(Value& root, const Segments& segments, Value value) {
  if (segments.empty()) return false;
  Value* target = Find(root, segments);
  if (target == nullptr) return false;
  *target = std::move(value);
  return true;
}

bool RenameKeyAtPath(Value& root, const Segments& segments, const std::string& new_key) {
  Value* container = Container(root, segments);
  if (container == nullptr || !container->is_object()) return false;
  const auto* key = std::get_if<std::string>(&segments.back());
  if (key == nullptr) return false;
  auto it = container->find(*key);
  if (it == container->end()) return false;
  Value moved = std::move(*it);
  container->erase(it);
  (*container)[new_key] = std::move(moved);
  return true;
}

bool AddItemToPath(Value& root, const Segments& container_path, ContainerKind kind,
                   const std::string& key, Value value) {
  Value* container = Find(root, container_path);
  if (container == nullptr) return false;
  if (kind == ContainerKind::kObject && container->is_object()) {
    (*container)[key] = std::move(value);
    return true;
  }
  if (kind == ContainerKind::kArray && container->is_array()) {
    container->push_back(std::move(value));
    return true;
  }
  return false;
}

Removed RemoveAtPath(Value& root, const Segments& segments) {
  Value* container = Container(root, segments);
  if (container == nullptr) return Removed::kNothing;
  if (const auto* key = std::get_if<std::string>(&segments.back())) {
    if (!container->is_object()) return Removed::kNothing;
    auto it = container->find(*key);
    if (it == container->end()) return Removed::kNothing;
    container->erase(it);
    return Removed::kMember;
  }
  int64_t i = std::get<int64_t>(segments.back());
  if (!container->is_array() || i < 0 || static_cast<size_t>(i) >= container->size()) {
    return Removed::kNothing;
  }
  container->erase(static_cast<size_t>(i));
  return Removed::kElement;
}

std::string SuggestedKey(const Value& container) {
  if (!container.is_object()) return "property1";
  for (size_t n = 1;; ++n) {
    std::string key = "property" + std::to_string(n);
    if (!container.contains(key)) return key;
  }
}

}  // namespace corvane::json
