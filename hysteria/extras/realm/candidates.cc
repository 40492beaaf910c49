#include "hysteria/extras/realm/candidates.h"

#include "common/strings/strings.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "hysteria/extras/realm/errors.h"

namespace quarl::realm {
namespace {

namespace ip = boost::asio::ip;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' ||
                        s.front() == '\r' || s.front() == '\v' || s.front() == '\f')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' ||
                        s.back() == '\r' || s.back() == '\v' || s.back() == '\f')) {
    s.remove_suffix(1);
  }
  return s;
}

int ParsePortDigits(std::string_view s) {
  if (s.empty() || s.size() > 5) return -1;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v <= 65535 ? v : -1;
}

}  // namespace

std::string AddrText(const UdpAddr& a) {
  if (a.address().is_v6()) return fmt::format("[{}]:{}", a.address().to_v6().to_string(), a.port());
  return fmt::format("{}:{}", a.address().to_v4().to_string(), a.port());
}

Result<UdpAddr> ParseAddrText(std::string_view text) {
  std::string_view host, port;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return Err(errors::New("invalid address"));
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    size_t c = text.rfind(':');
    if (c == std::string_view::npos) return Err(errors::New("invalid address"));
    host = text.substr(0, c);
    port = text.substr(c + 1);
    if (host.find(':') != std::string_view::npos) return Err(errors::New("invalid address"));
  }
  int p = ParsePortDigits(port);
  if (p < 0) return Err(errors::New("invalid address"));
  boost::system::error_code ec;
  ip::address a = ip::make_address(std::string(host), ec);
  if (ec || (a.is_v6() && a.to_v6().scope_id() != 0)) return Err(errors::New("invalid address"));
  if (text[0] == '[' && !a.is_v6()) return Err(errors::New("invalid address"));
  return UdpAddr(a, static_cast<uint16_t>(p));
}

Result<std::vector<UdpAddr>> ParseAddrList(const std::vector<std::string>& texts) {
  std::vector<UdpAddr> out;
  out.reserve(texts.size());
  for (const auto& t : texts) {
    auto a = ParseAddrText(t);
    if (!a) return Err(errors::Wrap("invalid address {}: {}", strings::Quote(t), a.error()));
    out.push_back(*a);
  }
  return out;
}

std::vector<std::string> AddrTexts(const std::vector<UdpAddr>& addrs) {
  std::vector<std::string> out;
  out.reserve(addrs.size());
  for (const auto& a : addrs) out.push_back(AddrText(a));
  return out;
}

void SortByText(std::vector<UdpAddr>& addrs) {
  std::vector<std::pair<std::string, UdpAddr>> keyed;
  keyed.reserve(addrs.size());
  for (const auto& a : addrs) keyed.emplace_back(AddrText(a), a);
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  for (size_t i = 0; i < addrs.size(); ++i) addrs[i] = keyed[i].second;
}

bool IsIPv4(const UdpAddr& a) { return a.address().is_v4(); }

UdpAddr Unmapped(const UdpAddr& a) {
  if (a.address().is_v6() && a.address().to_v6().is_v4_mapped()) {
    return UdpAddr(ip::make_address_v4(ip::v4_mapped, a.address().to_v6()), a.port());
  }
  return a;
}

AllowedFamilies AllowedFrom(const std::vector<UdpAddr>& own, AddrFamily family) {
  if (family == AddrFamily::kIPv4) return {true, false};
  if (family == AddrFamily::kIPv6) return {false, true};
  if (own.empty()) return {true, true};
  bool any4 = false, any6 = false;
  for (const auto& a : own) (IsIPv4(a) ? any4 : any6) = true;
  if (any4) return {true, any6};
  return {false, true};
}

AddrFamily FamilyOfLocal(const UdpAddr& local) {
  ip::address a = local.address();
  if (a.is_unspecified()) return AddrFamily::kAny;
  if (a.is_v4() || a.to_v6().is_v4_mapped()) return AddrFamily::kIPv4;
  return AddrFamily::kIPv6;
}

Result<std::vector<UdpAddr>> BuildCandidates(const std::vector<UdpAddr>& peer,
                                             AllowedFamilies allowed) {
  std::vector<UdpAddr> out;
  std::set<UdpAddr> seen;
  for (const auto& a : peer) {
    if (a.port() == 0 || a.address().is_unspecified()) continue;
    if (a.address().is_v6() && a.address().to_v6().scope_id() != 0) continue;
    if (IsIPv4(a) ? !allowed.v4 : !allowed.v6) continue;
    if (!seen.insert(a).second) continue;
    out.push_back(a);
  }
  // Port guessing, IPv4 only: a NAT that allocates ports in sequence puts the mapping towards us
  // a few ports above those the peer's STUN servers saw.
  std::map<ip::address_v4, std::set<int>> ports;
  for (const auto& a : out) {
    if (IsIPv4(a)) ports[a.address().to_v4()].insert(a.port());
  }
  for (const auto& [addr, set] : ports) {
    if (set.size() < 2) continue;
    bool close = true;
    for (auto it = std::next(set.begin()); it != set.end() && close; ++it) {
      close = *it - *std::prev(it) <= kGuessGap;
    }
    if (!close) continue;
    int added = 0;
    int last = std::min(*set.rbegin() + kGuessGap, 65535);
    for (int p = *set.begin(); p <= last && added < kMaxGuessedPorts; ++p) {
      if (set.count(p)) continue;
      out.emplace_back(addr, static_cast<uint16_t>(p));
      ++added;
    }
  }
  if (out.empty()) return Err(KindError(PunchConfigError, "no compatible peer addresses"));
  SortByText(out);
  return out;
}

Result<IPMode> ParseIPMode(std::string_view mode) {
  std::string m(Trim(mode));
  std::transform(m.begin(), m.end(), m.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (m.empty() || m == "dual") return IPMode{AddrFamily::kAny, "udp"};
  if (m == "v4") return IPMode{AddrFamily::kIPv4, "udp4"};
  if (m == "v6") return IPMode{AddrFamily::kIPv6, "udp6"};
  return Err(errors::New(
      fmt::format("invalid ipMode {} (expected v4, v6, or dual)", strings::Quote(mode))));
}

Result<StunServer> ParseStunServer(std::string_view entry) {
  if (entry.empty()) return Err(KindError(StunError, "STUN server is empty"));
  // host:port or [v6]:port, split as a host-and-port pair.
  std::string_view host, port;
  bool split = false;
  if (entry[0] == '[') {
    size_t close = entry.find(']');
    if (close != std::string_view::npos && close + 1 < entry.size() && entry[close + 1] == ':' &&
        entry.find('[', 1) == std::string_view::npos &&
        entry.find(']', close + 1) == std::string_view::npos) {
      host = entry.substr(1, close - 1);
      port = entry.substr(close + 2);
      split = true;
    }
  } else if (size_t c = entry.find(':'); c != std::string_view::npos &&
                                         entry.find(':', c + 1) == std::string_view::npos &&
                                         entry.find_first_of("[]") == std::string_view::npos) {
    host = entry.substr(0, c);
    port = entry.substr(c + 1);
    split = true;
  }
  if (split) {
    if (host.empty()) return Err(KindError(StunError, "STUN server host is required"));
    int p = ParsePortDigits(port);
    if (p < 1) return Err(KindError(AddrError, "invalid rendezvous port"));
    return StunServer{std::string(host), static_cast<uint16_t>(p)};
  }
  size_t colons = std::count(entry.begin(), entry.end(), ':');
  if (colons == 0 && entry.find_first_of("[]") == std::string_view::npos) {
    return StunServer{std::string(entry), kDefaultStunPort};
  }
  if (colons >= 2) {
    boost::system::error_code ec;
    auto a = ip::make_address_v6(std::string(entry), ec);
    if (!ec) return StunServer{a.to_string(), kDefaultStunPort};
  }
  return Err(KindError(StunError, "invalid STUN server address"));
}

}  // namespace quarl::realm
