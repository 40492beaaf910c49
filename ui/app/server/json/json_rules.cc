#include "ui/app/server/json/json_rules.h"

#include <charconv>
#include <cmath>

namespace corvane::json {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool EqualsWord(std::string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

// "null", "true" and "false" in any letter case.
std::optional<Value> Word(std::string_view text) {
  if (EqualsWord(text, "null")) return Value(nullptr);
  if (EqualsWord(text, "true")) return Value(true);
  if (EqualsWord(text, "false")) return Value(false);
  return std::nullopt;
}

std::optional<Value> BooleanWord(std::string_view text) {
  if (EqualsWord(text, "true")) return Value(true);
  if (EqualsWord(text, "false")) return Value(false);
  return std::nullopt;
}

// A scalar of a new member or of the first element: boolean, integer, real or null, else none.
std::optional<Value> PlainScalar(std::string_view text) {
  if (auto b = BooleanWord(text)) return b;
  if (auto i = IntegerText(text)) return Value(*i);
  if (auto d = NumberText(text)) return Value(*d);
  if (EqualsWord(text, "null")) return Value(nullptr);
  return std::nullopt;
}

bool Enclosed(std::string_view text, char open, char close) {
  return !text.empty() && text.front() == open && text.back() == close;
}

tl::expected<Value, std::string> Bracketed(std::string_view text, const char* message) {
  auto v = Decode(text);
  if (!v) return tl::unexpected(std::string(message));
  return std::move(*v);
}

}  // namespace

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<int64_t> IntegerText(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (!IsDigit(c)) return std::nullopt;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<double> NumberText(std::string_view text) {
  if (auto i = IntegerText(text)) return static_cast<double>(*i);
  // -?(digits[.digits*] | .digits)([eE][+-]?digits)? : a fraction or an exponent is required
  // here, as an integer text was tried first.
  size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  size_t int_digits = 0;
  while (i < text.size() && IsDigit(text[i])) ++i, ++int_digits;
  size_t frac_digits = 0;
  bool fraction = false;
  if (i < text.size() && text[i] == '.') {
    fraction = true;
    ++i;
    while (i < text.size() && IsDigit(text[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  bool exponent = false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < text.size() && IsDigit(text[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
    exponent = true;
  }
  if (i != text.size() || !(fraction || exponent)) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) {
    return std::nullopt;
  }
  return v;
}

Value ParseValue(std::string_view typed, const Value& current) {
  std::string_view text = Trim(typed);
  if (auto w = Word(text)) return *w;
  Kind kind = KindOf(current);
  if (kind == Kind::kInteger) {
    if (auto i = IntegerText(text)) return Value(*i);
  }
  if (kind == Kind::kInteger || kind == Kind::kReal) {
    if (auto d = NumberText(text)) return Value(*d);
  }
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    return Value(std::string(text.substr(1, text.size() - 2)));
  }
  return Value(std::string(text));
}

tl::expected<Value, std::string> ParseObjectValue(std::string_view text) {
  if (text.empty()) return Value(std::string());
  if (auto scalar = PlainScalar(text)) return *scalar;
  if (Enclosed(text, '[', ']')) return Bracketed(text, kInvalidArrayFormat);
  if (Enclosed(text, '{', '}')) return Bracketed(text, kInvalidObjectFormat);
  return Value(std::string(text));
}

tl::expected<Value, std::string> ParseArrayValue(std::string_view text, const Value& array) {
  if (array.empty()) {
    if (auto scalar = PlainScalar(text)) return *scalar;
    return Value(std::string(text));
  }
  const Value& first = array.front();
  switch (KindOf(first)) {
    case Kind::kInteger:
      if (auto i = IntegerText(text)) return Value(*i);
      return tl::unexpected(std::string(kExpectedInteger));
    case Kind::kReal:
      if (auto d = NumberText(text)) return Value(*d);
      return tl::unexpected(std::string(kExpectedNumber));
    case Kind::kBoolean:
      if (auto b = BooleanWord(text)) return *b;
      return tl::unexpected(std::string(kExpectedBoolean));
    case Kind::kArray:
      if (Enclosed(text, '[', ']')) return Bracketed(text, kInvalidArrayFormat);
      return tl::unexpected(std::string(kExpectedArray));
    case Kind::kObject:
      if (Enclosed(text, '{', '}')) return Bracketed(text, kInvalidObjectFormat);
      return tl::unexpected(std::string(kExpectedObject));
    default:
      return Value(std::string(text));
  }
}

}  // namespace corvane::json
