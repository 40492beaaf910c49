#include "tun/option.h"

#include <charconv>

namespace quarl::tun {

Result<Prefix> ParsePrefix(std::string_view text) {
  auto bad = [&] {
    return tl::unexpected(errors::New("invalid CIDR address: " + std::string(text)));
  };
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return bad();
  net::Address a = net::ParseIPFromString(text.substr(0, slash));
  if (!a.IsIP() || !a.Zone().empty()) return bad();
  std::string_view bits_text = text.substr(slash + 1);
  int bits = -1;
  auto [p, ec] = std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
  if (ec != std::errc() || p != bits_text.data() + bits_text.size() || bits_text.empty()) {
    return bad();
  }
  if (bits < 0 || bits > (a.IsIPv4() ? 32 : 128)) return bad();
  return Prefix{std::move(a), bits};
}

}  // namespace quarl::tun
