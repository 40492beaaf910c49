#pragma once

// Field-number JSON: the text in which a row's JSON form carries a schema message. One object per
// message, keyed by the numbers of the fields that are set (decimal strings, in number order),
// without white space. 64-bit integers are decimal strings so that no reader rounds them; enums are
// their numbers; bytes are standard Base64; floating-point values are numbers (integral ones
// without a fraction) or "NaN", "Infinity", "-Infinity"; map fields are arrays of {"1": key, "2":
// value}, written in key order. The names of fields never appear, so the text survives renames.
//
// A key that is a number but names no field of its message (written by a newer schema) is kept in
// `HeldAsideKeys` beside the message, untouched, and written back in its place; a key that is not a
// decimal number is an error.

#include "common/errors/errors.h"

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace corvane::database {

struct HeldAsideKeys {
  // The key as written, and its value's JSON text.
  std::vector<std::pair<std::string, std::string>> keys;
  // The keys held aside in nested messages, by field number and position in the field (0 for a
  // singular field, the position in the array for a repeated or map field).
  std::map<std::pair<int, int>, HeldAsideKeys> nested;

  bool Empty() const { return keys.empty() && nested.empty(); }
  bool operator==(const HeldAsideKeys&) const = default;
};

std::string WriteFieldNumberJson(const google::protobuf::Message& m,
                                 const HeldAsideKeys* aside = nullptr);

// Clears `m` and reads `text` into it. On failure `m` is left cleared or partly read; callers read
// into a fresh message.
quarl::Result<void> ReadFieldNumberJson(std::string_view text, google::protobuf::Message* m,
                                        HeldAsideKeys* aside = nullptr);

}  // namespace corvane::database
