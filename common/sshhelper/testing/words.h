#pragma once

// A small, strict POSIX shell word splitter for tests: it reads blanks, single quotes, double
// quotes and backslashes as sh does, and refuses (none) any text in which the shell would expand,
// redirect, glob or end a command, so that a text it accepts means exactly the words it gives.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarl::sshhelper::testing {

inline std::optional<std::vector<std::string>> SplitWords(std::string_view s) {
  std::vector<std::string> words;
  std::string cur;
  bool in_word = false;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(std::move(cur));
      cur.clear();
      in_word = false;
      ++i;
    } else if (c == '\'') {
      const size_t end = s.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      cur.append(s.substr(i + 1, end - i - 1));
      in_word = true;
      i = end + 1;
    } else if (c == '"') {
      ++i;
      in_word = true;
      for (;;) {
        if (i >= s.size()) return std::nullopt;
        const char d = s[i];
        if (d == '"') {
          ++i;
          break;
        }
        if (d == '$' || d == '`') return std::nullopt;
        if (d == '\\' && i + 1 < s.size() &&
            (s[i + 1] == '$' || s[i + 1] == '`' || s[i + 1] == '"' || s[i + 1] == '\\')) {
          cur.push_back(s[i + 1]);
          i += 2;
          continue;
        }
        if (d == '\\' && i + 1 < s.size() && s[i + 1] == '\n') {
          i += 2;
          continue;
        }
        cur.push_back(d);
        ++i;
      }
    } else if (c == '\\') {
      if (i + 1 >= s.size()) return std::nullopt;
      if (s[i + 1] != '\n') {
        cur.push_back(s[i + 1]);
        in_word = true;
      }
      i += 2;
    } else if (std::string_view("$`;&|<>()*?[#~\n{}!").find(c) != std::string_view::npos) {
      // '#', '~', '{', '}' and '!' only mean something in some places; refusing them everywhere
      // keeps the splitter simple and strict.
      return std::nullopt;
    } else {
      cur.push_back(c);
      in_word = true;
      ++i;
    }
  }
  if (in_word) words.push_back(std::move(cur));
  return words;
}

}  // namespace quarl::sshhelper::testing
