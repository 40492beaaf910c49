#pragma once

// Explanations for input that the Protocol Buffers runtime refused. The runtime tells only that
// binary input is bad, and for JSON gives neither the line nor the message type of an unknown
// field; these walkers find the first fault again and say what and where it is. They are run only
// after the runtime has refused the input, so they never decide what is accepted.

#include <google/protobuf/descriptor.h>

#include <string>
#include <string_view>

namespace quarl::serial::internal {

// The deepest nesting of JSON objects and arrays, and of binary messages and groups, accepted.
// Real configurations nest about ten levels; the runtime stops binary messages at 100 too.
inline constexpr int kMaxDepth = 100;

// "invalid JSON at line L, column C: nesting deeper than 100 levels" for the first "{" or "["
// that opens level kMaxDepth + 1, found in one pass that skips strings; empty when there is none.
// The runtime's JSON parser takes time that grows faster than the input with the nesting, so the
// text is scanned before it gets there.
std::string CheckJsonNesting(std::string_view json);

// The first fault of `json` read as the JSON form of `type`: a syntax error, a field that the
// message does not define, an unknown "@type", or nesting too deep. The text starts with
// "invalid JSON"; empty when no such fault is found.
std::string DiagnoseJson(std::string_view json, const google::protobuf::Descriptor* type);

// The first fault of `bytes` read as the binary form of `type`: a truncated or malformed tag,
// varint, length or group, an invalid wire type, invalid UTF-8 in a text field, nesting too deep.
// The text starts with "invalid binary"; empty when no such fault is found.
std::string DiagnoseBinary(std::string_view bytes, const google::protobuf::Descriptor* type);

// Re-indents the compact JSON that the runtime writes: one member or element a line, two blanks
// a level, `"key": value`, empty objects and arrays kept as {} and [].
std::string IndentJson(std::string_view compact);

}  // namespace quarl::serial::internal
