#pragma once

// The JSON document of the tree editor: objects keep their members in insertion order with unique
// keys, integers are signed 64-bit values that never pass through a double, and reals are written
// with their fraction ("1.0").

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace corvane::json {

using Value = nlohmann::ordered_json;
// A root shared between the editor and its tree: a new root is a new object, not an equal copy.
using Root = std::shared_ptr<Value>;

enum class Kind { kNull, kString, kInteger, kReal, kBoolean, kObject, kArray };
Kind KindOf(const Value& v);
bool IsContainer(const Value& v);

// Containers nested deeper than this are refused by the decoder: every later walk over the
// document recurses, and a hostile file must not run the stack out.
inline constexpr size_t kMaxDepth = 512;

// Decodes `text`. Integers beyond 64 bits, keys that occur twice in one object, invalid UTF-8 and
// nesting beyond kMaxDepth are refused. The error is a description for "Invalid JSON: ".
tl::expected<Value, std::string> Decode(std::string_view text);
// Decodes a document, which must be an object.
tl::expected<Value, std::string> DecodeObject(std::string_view text);

// Two spaces per level, one member or element per line, ": " between key and value, empty
// containers as {} and [].
std::string FormatJson(const Value& v);
// No line breaks and no spaces between tokens.
std::string CompactJson(const Value& v);
// A real as the shortest text that reads back as the same double, always with a fraction or an
// exponent: plain from 1e-4 up to below 1e16 ("1.0", "0.0001"), else with an exponent of at least
// two digits ("1e-05", "1.5e+300") — the form Python writes, so a file written there keeps its
// text here.
std::string FormatReal(double d);

// The tree's text of a scalar: null, a quoted string, a number's decimal text, true/false.
// Containers give their compact JSON.
std::string DisplayText(const Value& v);
// The text a value editor starts with: a string without quotation marks, else the display text.
std::string EditableText(const Value& v);

}  // namespace corvane::json
