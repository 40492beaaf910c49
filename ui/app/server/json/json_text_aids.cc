#include "ui/app/server/json/json_text_aids.h"

#include <algorithm>
#include <vector>

namespace corvane::json {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

size_t LeadingSpace(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && IsSpace(s[n])) ++n;
  return n;
}

// escaped[i]: text[i] follows a backslash that is not itself escaped.
std::vector<bool> Escapes(std::string_view text, size_t upto) {
  std::vector<bool> escaped(upto, false);
  for (size_t i = 1; i < upto; ++i) {
    escaped[i] = text[i - 1] == '\\' && !escaped[i - 1];
  }
  return escaped;
}

// The indentation of the line of the opening bracket of the array that holds `offset`, or none.
std::optional<size_t> EnclosingArrayIndent(std::string_view text, size_t offset) {
  std::vector<bool> escaped = Escapes(text, offset);
  // Which characters before the cursor lie inside strings, read from the start.
  std::vector<bool> in_string(offset, false);
  bool inside = false;
  for (size_t i = 0; i < offset; ++i) {
    if (escaped[i] || text[i] == '\\') {
      in_string[i] = inside;
      continue;
    }
    if (text[i] == '"') {
      inside = !inside;
      in_string[i] = true;
      continue;
    }
    in_string[i] = inside;
  }
  int depth = 0;
  for (size_t i = offset; i-- > 0;) {
    if (escaped[i] || in_string[i] || text[i] == '\\') continue;
    if (text[i] == ']') {
      ++depth;
    } else if (text[i] == '[') {
      if (depth == 0) {
        size_t nl = text.substr(0, i).rfind('\n');
        size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
        return LeadingSpace(text.substr(line_start, i - line_start));
      }
      --depth;
    }
  }
  return std::nullopt;
}

TextEdit Insert(std::string_view text, size_t at, std::string_view what, size_t cursor) {
  std::string out;
  out.reserve(text.size() + what.size());
  out.append(text.substr(0, at));
  out.append(what);
  out.append(text.substr(at));
  return {std::move(out), cursor};
}

TextEdit Closer(std::string_view text, size_t o, char closer) {
  if (o < text.size() && text[o] == closer) return {std::string(text), o + 1};
  return Insert(text, o, std::string(1, closer), o + 1);
}

TextEdit Opener(std::string_view text, size_t o, std::string_view pair) {
  // The pair goes in also right before its closer, so the opening character is always typed.
  return Insert(text, o, pair, o + 1);
}

TextEdit Quote(std::string_view text, size_t o) {
  if (o < text.size() && text[o] == '"') return {std::string(text), o + 1};
  std::vector<bool> escaped = Escapes(text, o);
  size_t quotes = 0;
  for (size_t i = 0; i < o; ++i) {
    if (text[i] == '"' && !escaped[i]) ++quotes;
  }
  return Insert(text, o, quotes % 2 == 1 ? "\"" : "\"\"", o + 1);
}

}  // namespace

LineInfo JsonTextAids::GetLineInfo(std::string_view text, size_t offset) {
  LineInfo info;
  size_t start = 0;
  size_t index = 0;
  while (true) {
    size_t end = text.find('\n', start);
    size_t len = (end == std::string_view::npos ? text.size() : end) - start;
    if (start + len + 1 > offset || end == std::string_view::npos) {
      info.line = std::string(text.substr(start, len));
      info.line_start = start;
      info.cursor_in_line = offset < start ? 0 : std::min(offset - start, len);
      info.line_index = index;
      return info;
    }
    start = end + 1;
    ++index;
  }
}

JsonContext JsonTextAids::AnalyzeJsonContext(std::string_view text, size_t offset) {
  JsonContext c;
  offset = std::min(offset, text.size());
  std::vector<bool> escaped = Escapes(text, text.size());
  bool inside = false;
  for (size_t i = offset; i-- > 0;) {
    char ch = text[i];
    if (escaped[i] || ch == '\\') continue;
    if (ch == '"') {
      inside = !inside;
      continue;
    }
    if (inside) continue;
    switch (ch) {
      case '{':
        if (c.brace_level == 0) c.is_after_opening_brace = true;
        ++c.brace_level;
        break;
      case '}':
        --c.brace_level;
        break;
      case '[':
        if (c.bracket_level == 0) c.is_after_opening_bracket = true;
        ++c.bracket_level;
        break;
      case ']':
        --c.bracket_level;
        break;
      case ':':
        c.is_after_colon = true;
        break;
      case ',':
        c.is_after_comma = true;
        break;
      default:
        break;
    }
  }
  inside = false;
  for (size_t i = offset; i < text.size(); ++i) {
    char ch = text[i];
    if (escaped[i] || ch == '\\') continue;
    if (ch == '"') {
      inside = !inside;
      continue;
    }
    if (inside) continue;
    if (ch == '}') {
      c.is_before_closing_brace = true;
      break;
    }
    if (ch == ']') {
      c.is_before_closing_bracket = true;
      break;
    }
    if (!IsSpace(ch)) break;
  }
  LineInfo info = GetLineInfo(text, offset);
  c.current_indent = LeadingSpace(std::string_view(info.line).substr(0, info.cursor_in_line));
  return c;
}

size_t JsonTextAids::CalculateNewLineIndentation(std::string_view text, size_t offset,
                                                 const JsonContext& c, std::string_view before,
                                                 std::string_view after) {
  const size_t ci = c.current_indent;
  const size_t dedent = ci >= 2 ? ci - 2 : 0;
  if ((c.is_before_closing_brace || c.is_before_closing_bracket) && c.bracket_level == 0 &&
      !c.is_after_comma) {
    return dedent;
  }
  std::string_view b = Trim(before);
  if (!b.empty() && (b.back() == '{' || b.back() == '[')) return ci + 2;
  std::string_view a = Trim(after);
  if (!a.empty() && (a.front() == '}' || a.front() == ']')) return dedent;
  if (c.bracket_level < 1) {
    if (c.is_after_comma) return ci;
    if (c.is_after_colon || c.is_after_opening_brace || c.is_after_opening_bracket) return ci + 2;
    return ci;
  }
  LineInfo info = GetLineInfo(text, offset);
  std::string_view line = Trim(info.line);
  if (!line.empty() && line.back() == ',') return LeadingSpace(info.line);
  return EnclosingArrayIndent(text, offset).value_or(ci) + 2;
}

std::string JsonTextAids::UpdateTextAtLine(std::string_view text, size_t index,
                                           std::string_view line) {
  std::string out;
  size_t start = 0;
  size_t i = 0;
  while (true) {
    size_t end = text.find('\n', start);
    std::string_view current =
        text.substr(start, (end == std::string_view::npos ? text.size() : end) - start);
    out.append(i == index ? line : current);
    if (end == std::string_view::npos) break;
    out.push_back('\n');
    start = end + 1;
    ++i;
  }
  return out;
}

std::optional<TextEdit> JsonTextAids::Apply(AidKey key, std::string_view text, size_t o) {
  if (o > text.size()) return std::nullopt;
  switch (key) {
    case AidKey::kCloseBrace:
      return Closer(text, o, '}');
    case AidKey::kCloseBracket:
      return Closer(text, o, ']');
    case AidKey::kOpenBrace:
      return Opener(text, o, "{}");
    case AidKey::kOpenBracket:
      return Opener(text, o, "[]");
    case AidKey::kQuote:
      return Quote(text, o);
    default:
      break;
  }
  LineInfo info = GetLineInfo(text, o);
  std::string_view line = info.line;
  std::string_view before = line.substr(0, info.cursor_in_line);
  std::string_view after = line.substr(info.cursor_in_line);
  if (key == AidKey::kEnter) {
    JsonContext c = AnalyzeJsonContext(text, o);
    size_t n = CalculateNewLineIndentation(text, o, c, before, after);
    return Insert(text, o, "\n" + std::string(n, ' '), o + 1 + n);
  }
  if (key == AidKey::kTab) {
    JsonContext c = AnalyzeJsonContext(text, o);
    size_t n = c.is_after_comma && !c.is_after_colon ? c.current_indent : c.current_indent + 2;
    std::string changed = std::string(before) + std::string(n, ' ') + std::string(after);
    return TextEdit{UpdateTextAtLine(text, info.line_index, changed), o + n};
  }
  // Shift+Tab: up to two characters of indentation before the cursor go.
  size_t w = LeadingSpace(before);
  size_t k = w >= 2 ? w - 2 : 0;
  std::string changed = std::string(k, ' ') + std::string(before.substr(w)) + std::string(after);
  return TextEdit{UpdateTextAtLine(text, info.line_index, changed), o - (w - k)};
}

}  // namespace corvane::json
