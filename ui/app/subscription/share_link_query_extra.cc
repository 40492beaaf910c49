#include "ui/app/subscription/share_link_query_extra.h"

#include <nlohmann/json.hpp>

#include <optional>

#include "common/strings/strings.h"

namespace corvane::subscription {
namespace {

constexpr std::string_view kBlanks = " \t\r\n\f\v";

std::string_view Trim(std::string_view s) {
  const size_t b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlanks) - b + 1);
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One key or value of the form encoding.
quarl::Result<std::string> Decode(std::string_view part) {
  const bool escaped = part.find_first_of("%+") != std::string_view::npos;
  if (!escaped) return std::string(part);
  std::string out;
  out.reserve(part.size());
  for (size_t i = 0; i < part.size(); ++i) {
    const char c = part[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      return quarl::Err(quarl::errors::New(
          fmt::format("Illegal percent encoding in URI: non-ASCII character in \"{}\"", part)));
    }
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      const int hi = i + 1 < part.size() ? Hex(part[i + 1]) : -1;
      const int lo = i + 2 < part.size() ? Hex(part[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return quarl::Err(
            quarl::errors::New(fmt::format("Illegal percent encoding in URI: \"{}\"", part)));
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  if (!quarl::strings::ValidUtf8(out)) {
    return quarl::Err(
        quarl::errors::New(fmt::format("Invalid UTF-8 in percent encoding: \"{}\"", part)));
  }
  return out;
}

quarl::Result<std::map<std::string, std::string>> FromQuery(std::string_view text) {
  if (!text.empty() && text.front() == '?') text.remove_prefix(1);
  std::map<std::string, std::string> out;
  while (true) {
    const size_t amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    if (!pair.empty()) {
      const size_t eq = pair.find('=');
      auto key = Decode(pair.substr(0, eq));
      if (!key) return quarl::Err(key.error());
      std::string value;
      if (eq != std::string_view::npos) {
        auto v = Decode(pair.substr(eq + 1));
        if (!v) return quarl::Err(v.error());
        value = std::move(*v);
      }
      if (!key->empty()) out[*key] = std::move(value);
    }
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
  return out;
}

std::optional<nlohmann::json> JsonObject(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

}  // namespace

quarl::Result<std::map<std::string, std::string>> shareLinkQueryExtraFromStored(
    std::string_view stored) {
  const std::string_view text = Trim(stored);
  if (text.empty()) return std::map<std::string, std::string>{};
  if (text.front() == '{') {
    if (auto j = JsonObject(text)) {
      std::map<std::string, std::string> out;
      for (auto it = j->begin(); it != j->end(); ++it) {
        out[it.key()] = it->is_string() ? it->get<std::string>() : it->dump();
      }
      return out;
    }
  }
  return FromQuery(text);
}

bool isValidShareLinkQueryExtra(std::string_view typed) {
  const std::string_view text = Trim(typed);
  if (text.empty()) return true;
  if (text.front() == '{') return JsonObject(text).has_value();
  return FromQuery(text).has_value();
}

}  // namespace corvane::subscription
