/*
 * Maps value kinds to colours and renders a theme as GTK named-colour lines. The fields are string
 * views that own nothing, so the text behind a theme must outlive it; the palette here points to
 * string literals.
 */
#include "ui/spectre_json/theme/red_panda_theme.h"

namespace corvane::json_theme {

std::string_view JsonEditorTheme::ValueColour(json::Kind kind) const {
  switch (kind) {
    case json::Kind::kString:
      return string_value;
    case json::Kind::kInteger:
    case json::Kind::kReal:
      return number_value;
    case json::Kind::kBoolean:
      return boolean_value;
    case json::Kind::kNull:
      return null_value;
    default:
      return text;
  }
}

// The role in the sheet can be shorter than the field: string_value "#C0EE5D" becomes
// "@define-color json_string #C0EE5D;". Style rules refer to these names, so renaming a role here
// breaks them.
std::string JsonEditorTheme::DefineColours() const {
  std::string out;
  auto define = [&out](std::string_view role, std::string_view colour) {
    out += "@define-color json_";
    out += role;
    out += ' ';
    out += colour;
    out += ";\n";
  };
  define("background", background);
  define("border", border);
  define("header", header);
  define("text", text);
  define("accent", accent);
  define("error", error);
  define("string", string_value);
  define("number", number_value);
  define("boolean", boolean_value);
  define("null", null_value);
  define("valid", valid);
  define("invalid", invalid);
  return out;
}

// Built on the first call and shared by reference until the program ends.
const JsonEditorTheme& RedPandaTheme() {
  static const JsonEditorTheme kTheme{
      .background = "#1F2024",
      .border = "#34363D",
      .header = "#2A2C32",
      .text = "#E6E6E6",
      .accent = "#5F93D3",
      .error = "#E5534B",
      .string_value = "#C0EE5D",
      .number_value = "#5F93D3",
      .boolean_value = "#AC3980",
      .null_value = "#E67E22",
      .valid = "#3FB950",
      .invalid = "#F0883E",
  };
  return kTheme;
}

}  // namespace corvane::json_theme
