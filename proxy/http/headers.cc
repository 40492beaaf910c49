#include "proxy/http/headers.h"

#include <array>
#include <string>
#include <string_view>

namespace quarl::http {

void RemoveHopByHopHeaders(Header& header) {
  static constexpr std::array<std::string_view, 8> kHopByHop = {"Proxy-Connection",
                                                                "Proxy-Authenticate",
                                                                "Proxy-Authorization",
                                                                "TE",
                                                                "Trailers",
                                                                "Transfer-Encoding",
                                                                "Upgrade",
                                                                "Keep-Alive"};
  for (auto name : kHopByHop) header.erase(name);

  auto it = header.find(beast_http::field::connection);
  if (it == header.end()) return;
  const std::string value(it->value());
  header.erase(beast_http::field::connection);
  std::string_view rest = value;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view token = TrimSpace(rest.substr(0, comma));
    if (!token.empty()) header.erase(token);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
}

}  // namespace quarl::http
