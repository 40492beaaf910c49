#include "common/http/forwarded.h"

#include <string>
#include <string_view>

namespace quarl::http {

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::vector<net::Address> ParseXForwardedFor(const boost::beast::http::fields& header) {
  std::vector<net::Address> out;
  auto it = header.find("X-Forwarded-For");
  if (it == header.end() || it->value().empty()) return out;
  std::string_view rest = it->value();
  for (;;) {
    size_t comma = rest.find(',');
    std::string_view part = rest.substr(0, comma);
    net::Address ip = net::ParseIPFromString(Trim(part));
    out.push_back(ip.IsIP() ? ip : net::Address::Domain(std::string(part)));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace quarl::http
