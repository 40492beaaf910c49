#pragma once

// How what the user types becomes a JSON value: over an existing scalar (the edit rule), as a new
// member of an object, or as a new element of an array. A failure is the message the tree shows.

#include "ui/app/server/json/json_value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::json {

inline constexpr char kInvalidArrayFormat[] = "Invalid array format";
inline constexpr char kInvalidObjectFormat[] = "Invalid object format";
inline constexpr char kExpectedInteger[] = "Expected integer value";
inline constexpr char kExpectedNumber[] = "Expected number value";
inline constexpr char kExpectedBoolean[] = "Expected boolean value (true/false)";
inline constexpr char kExpectedArray[] = "Expected array format [item1, item2, ...]";
inline constexpr char kExpectedObject[] = "Expected object format {key: value}";

// An optional minus sign and decimal digits whose value fits 64 bits.
std::optional<int64_t> IntegerText(std::string_view text);
// An integer text, or a decimal number with a fraction or an exponent whose value is finite.
std::optional<double> NumberText(std::string_view text);
std::string_view Trim(std::string_view text);

// The edit rule: never fails, never gives a container.
Value ParseValue(std::string_view text, const Value& current);
// A new member's value; `text` has its white space removed.
tl::expected<Value, std::string> ParseObjectValue(std::string_view text);
// A new element of `array`; the caller has refused an empty text.
tl::expected<Value, std::string> ParseArrayValue(std::string_view text, const Value& array);

}  // namespace corvane::json
