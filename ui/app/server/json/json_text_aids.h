#pragma once

// Typing aids of the raw JSON text: brackets, braces and quotation marks closed as they are
// opened, closers stepped over, new lines indented. They look only at the text and a cursor
// (a byte offset; every character they act on is ASCII). A key they take is consumed even when
// nothing changes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::json {

enum class AidKey {
  kEnter,
  kShiftTab,
  kTab,
  kOpenBracket,
  kOpenBrace,
  kQuote,
  kCloseBracket,
  kCloseBrace,
};

struct TextEdit {
  std::string text;
  size_t cursor = 0;
  bool operator==(const TextEdit&) const = default;
};

struct LineInfo {
  std::string line;
  size_t line_start = 0;
  size_t cursor_in_line = 0;
  size_t line_index = 0;
};

struct JsonContext {
  int brace_level = 0;
  int bracket_level = 0;
  bool is_inside_string = false;
  bool is_after_colon = false;
  bool is_after_comma = false;
  bool is_after_opening_brace = false;
  bool is_after_opening_bracket = false;
  bool is_before_closing_brace = false;
  bool is_before_closing_bracket = false;
  size_t current_indent = 0;
};

class JsonTextAids {
 public:
  // The edit for `key` with the cursor at `offset`; none when the cursor is outside the text.
  static std::optional<TextEdit> Apply(AidKey key, std::string_view text, size_t offset);

  static LineInfo GetLineInfo(std::string_view text, size_t offset);
  static JsonContext AnalyzeJsonContext(std::string_view text, size_t offset);
  static size_t CalculateNewLineIndentation(std::string_view text, size_t offset,
                                            const JsonContext& context, std::string_view before,
                                            std::string_view after);
  static std::string UpdateTextAtLine(std::string_view text, size_t index, std::string_view line);
};

}  // namespace corvane::json
