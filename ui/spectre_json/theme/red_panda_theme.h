#pragma once

// The JSON editor's fixed dark palette. The value colours carry meaning in the tree (one per JSON
// kind); the others are the editor's own and not part of the application's colour schemes.

#include "ui/app/server/json/json_value.h"

#include <string>
#include <string_view>

namespace corvane::json_theme {

struct JsonEditorTheme {
  std::string_view background;
  std::string_view border;  // also the background of small buttons
  std::string_view header;
  std::string_view text;
  std::string_view accent;
  std::string_view error;
  std::string_view string_value;
  std::string_view number_value;
  std::string_view boolean_value;
  std::string_view null_value;
  std::string_view valid;    // the Validate button while the text is valid
  std::string_view invalid;  // and while it is not

  // The colour of a value of `kind`; containers take the text colour.
  std::string_view ValueColour(json::Kind kind) const;
  // Named colours for a style sheet: "@define-color json_<role> #rrggbb;" lines.
  std::string DefineColours() const;
};

const JsonEditorTheme& RedPandaTheme();

}  // namespace corvane::json_theme
