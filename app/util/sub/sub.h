#pragma once

// Helpers that the share-link readers and writers and the Clash reader share: Base64 in its four
// common forms, hexadecimal, port lists, and the stored form of a subscription's extra link query.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/errors.h"
#include "kivo/common/net/net.pb.h"

namespace quarl::sub {

// Base64 in the standard or the URL-safe alphabet, with or without padding. White space at both
// ends is dropped first (bodies end in a line break), the text is padded with "=" to a multiple
// of four, then the four forms are tried: standard padded, URL-safe padded, URL-safe unpadded,
// standard unpadded. Line breaks inside are skipped. "failed to decode base64 string: %w".
Result<std::string> DecodeBase64(std::string_view text);

enum class Base64Form { kStd, kStdRaw, kUrl, kUrlRaw };
// One form exactly (line breaks inside skipped); the error says what is wrong, never quotes input.
Result<std::string> DecodeBase64As(std::string_view text, Base64Form form);
std::string EncodeBase64(std::string_view bytes, Base64Form form);

// Hexadecimal in either letter case; the error names the fault, not the input.
Result<std::string> DecodeHex(std::string_view text);
std::string EncodeHex(std::string_view bytes);

// A port list: items separated by ",", each a decimal number or two joined by "-". Any item that
// is not one (a blank, an empty item, three parts, a number beyond 32 bits) empties the result;
// an empty result means the text is not a port list. Bounds are the callers' (PortsUsable).
std::vector<kivo::common::net::PortRange> TryParsePorts(std::string_view text);

// Whether every range names real ports: from 1 to 65535, the end not below the start. A list
// that fails this would be cut to 16 bits when dialled and reach another port.
bool PortsUsable(const std::vector<kivo::common::net::PortRange>& ranges);

// "443,1000-2000": a range as its single port when it has one; empty for no ranges.
std::string PortRangesToString(
    const google::protobuf::RepeatedPtrField<kivo::common::net::PortRange>& ranges);

// The extra link query a subscription stores: a JSON object (texts kept; true and false; whole
// numbers in decimal digits, fractions in their shortest decimal form without an exponent; null,
// lists and objects left out) or a query string with an optional leading "?" (the first value of
// a key). None for an empty text, an object without usable keys, or a query that does not parse.
std::optional<std::map<std::string, std::string>> ShareLinkQueryExtraFromStored(
    std::string_view stored);

// The decimal text of a JSON number as the stored extra query writes it (see above).
std::string NumberText(double value);

}  // namespace quarl::sub

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace quarl::sub {

// Whether every text field of the message (and of the messages packed in its Any fields) is
// UTF-8. A node with a field that is not could be stored but never read back: the schema's text
// fields refuse such bytes when they are parsed.
bool TextFieldsAreUtf8(const google::protobuf::Message& msg);

}  // namespace quarl::sub
