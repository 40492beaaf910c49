/*
 * Converts lists of texts and the authentication index to and from SQLite values, and gives the
 * message converter template its byte access and its parse error. Reading a list goes in stages:
 * fetch the characters, scan the nesting depth, parse, then copy the elements out. The first three
 * stages can end the read with an error value. No state is kept between calls.
 */
#include "ui/data/database/converters.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace corvane::database {
namespace detail {

// Tries each kind of value in turn, so what reaches the last return is reported as NULL;
// `Nullable` tests for NULL first and never gets there.
quarl::Result<std::string> StoredBytes(const SqlValue& v, std::string_view type_name) {
  if (const auto* blob = std::get_if<Blob>(&v)) return blob->bytes;
  if (const auto* text = std::get_if<std::string>(&v)) return *text;
  if (const auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (const auto* r = std::get_if<double>(&v)) return fmt::format("{}", *r);
  return tl::unexpected(
      quarl::errors::New(fmt::format("unexpected NULL in a column of {}", type_name)));
}

// Brackets inside strings do not count. With a limit of 1, ["["] passes at depth 1, while [[]]
// reaches 2 and fails.
bool JsonDepthWithin(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skipping the escaped character keeps \" from ending the string early.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

quarl::Error ParseFailure(std::string_view type_name) {
  return quarl::errors::New(fmt::format("failed to parse {} from the stored bytes", type_name));
}

}  // namespace detail

SqlValue StringListConverter::ToSql(const Value& list) {
  nlohmann::json array = nlohmann::json::array();
  for (const std::string& s : list) array.push_back(s);
  // Texts come from the user's entries and are UTF-8; a stray invalid byte is replaced rather than
  // letting a write fail.
  return array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

quarl::Result<StringListConverter::Value> StringListConverter::FromSql(const SqlValue& v) {
  const auto* text = std::get_if<std::string>(&v);
  // Backs `text` when the value is not already a text, so it must live as long as that pointer is
  // used.
  std::string owned;
  if (text == nullptr) {
    auto bytes = detail::StoredBytes(v, "a list of texts");
    if (!bytes) return tl::unexpected(bytes.error());
    owned = std::move(*bytes);
    text = &owned;
  }
  // Writing a nested element back as text recurses; a hostile file must not exhaust the stack.
  if (!detail::JsonDepthWithin(*text, kMaxJsonDepth)) {
    return tl::unexpected(quarl::errors::New("stored list of texts is nested too deeply"));
  }
  // The last argument turns exceptions off; malformed text comes back as a discarded value.
  nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded()) {
    return tl::unexpected(quarl::errors::New("stored list of texts is not JSON"));
  }
  if (!doc.is_array()) {
    return tl::unexpected(quarl::errors::New(
        fmt::format("stored list of texts is a JSON {}, not an array", doc.type_name())));
  }
  Value out;
  out.reserve(doc.size());
  for (const nlohmann::json& e : doc) {
    if (e.is_string()) {
      // Taken as the plain value, since dump() would keep the quotes and escapes.
      out.push_back(e.get<std::string>());
    } else {
      out.push_back(e.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
  }
  return out;
}

quarl::Result<AuthMethod> AuthMethodIndexConverter::FromSql(const SqlValue& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) {
    // The range is checked before the cast, so no value outside the enum is produced.
    if (*i == 0 || *i == 1) return static_cast<AuthMethod>(*i);
    return tl::unexpected(
        quarl::errors::New(fmt::format("RangeError: auth_method {} is not in the range 0..1", *i)));
  }
  return tl::unexpected(quarl::errors::New("RangeError: auth_method is not an integer"));
}

}  // namespace corvane::database
