/*
 * Scans a value for characters a shell could treat specially and copies it as is when there are
 * none, otherwise wraps it in single quotes.
 */
#include "common/sshhelper/quote.h"

namespace quarl::sshhelper {
namespace {

// Explicit ranges keep the answer independent of the locale, and bytes above 0x7F are never plain.
bool Plain(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '@':
    case '%':
    case '+':
    case '=':
    case ':':
    case ',':
    case '.':
    case '/':
    case '_':
    case '-':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string Quote(std::string_view value) {
  bool plain = !value.empty();
  for (char c : value) {
    if (!Plain(c)) {
      plain = false;
      break;
    }
  }
  if (plain) return std::string(value);
  std::string out;
  out.reserve(value.size() + 2);
  out.push_back('\'');
  for (char c : value) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

}  // namespace quarl::sshhelper
