#pragma once

// Paths that name the nodes of a document and the operations along them. The operations take a
// list of segments: a path string can't tell a key holding ".", "[" or "]" (or an empty key) from
// path steps, so it serves only for display and copying.

#include "ui/app/server/json/json_value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane::json {

using Segment = std::variant<std::string, int64_t>;  // a member's key or an element's index
using Segments = std::vector<Segment>;

// "" for the root, P.k (k alone under the root) for a member, P[i] for an element.
std::string PathString(const Segments& segments);
// Reads a path string back: split at ".", empty parts skipped; in each part the text before the
// first "[" is a key unless empty, then every bracketed decimal group is an index.
Segments ParsePath(std::string_view path);
// The last "."-part's last bracketed group, or the part itself.
std::string DisplayName(std::string_view path);
// The name the tree shows: the last segment's key or index ("" for the root).
std::string DisplayName(const Segments& segments);

// The node at `segments`, or none when a step is missing. No segments: the root.
const Value* Find(const Value& root, const Segments& segments);
Value* Find(Value& root, const Segments& segments);
// The value at `segments`, null when the walk stops.
Value GetValueAtPath(const Value& root, const Segments& segments);
// Replaces an existing member (keeping its place) or element; otherwise changes nothing.
bool UpdateValueAtPath(Value& root, const Segments& segments, Value value);
// Moves an existing member to the end of its object under `new_key`; elements stay unchanged.
bool RenameKeyAtPath(Value& root, const Segments& segments, const std::string& new_key);
enum class ContainerKind { kObject, kArray };
// A new member at the end of the object, or a new element at the end of the array, at
// `container`; nothing when the container is not of that kind.
bool AddItemToPath(Value& root, const Segments& container, ContainerKind kind,
                   const std::string& key, Value value);
enum class Removed { kNothing, kMember, kElement };
// A member leaves its object; an element leaves its array and the later ones move down by one.
Removed RemoveAtPath(Value& root, const Segments& segments);

// "property1", "property2", ...: the first one the object does not hold; "property1" for
// anything but an object.
std::string SuggestedKey(const Value& container);

}  // namespace corvane::json
