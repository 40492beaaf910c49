#include "transport/security/reality/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "common/buf/socket_conn.h"
#include "common/log/log.h"
#include "transport/security/tls/config.h"

namespace quarl::reality {

namespace asio = boost::asio;

namespace {

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

Error IllegalBase64(size_t at) {
  return errors::New(fmt::format("illegal base64 data at input byte {}", at));
}

// URL-safe Base64; `padded` asks for '=' to fill the last group, otherwise none may appear.
Result<std::string> DecodeBase64(std::string_view s, bool padded) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  size_t i = 0;
  for (; i < s.size(); ++i) {
    if (s[i] == '=') break;
    int v = Base64Value(s[i]);
    if (v < 0) return Err(IllegalBase64(i));
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char((acc >> bits) & 0xff));
    }
  }
  size_t data = i;
  if (i < s.size()) {
    if (!padded) return Err(IllegalBase64(i));
    size_t pad = s.size() - i;
    for (size_t j = i; j < s.size(); ++j) {
      if (s[j] != '=') return Err(IllegalBase64(j));
    }
    if ((data + pad) % 4 != 0 || pad > 2 || data % 4 < 2 || data % 4 + pad != 4) {
      return Err(IllegalBase64(i));
    }
  } else if (padded ? data % 4 != 0 : data % 4 == 1) {
    return Err(IllegalBase64(padded ? data - data % 4 : data - 1));
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> DecodeHex(std::string_view s) {
  std::string out;
  size_t i = 1;
  for (; i < s.size(); i += 2) {
    int a = HexValue(s[i - 1]);
    int b = HexValue(s[i]);
    char bad = a < 0 ? s[i - 1] : s[i];
    if (a < 0 || b < 0) {
      return Err(errors::New(
          fmt::format("encoding/hex: invalid byte: U+{:04X} '{}'", unsigned(uint8_t(bad)), bad)));
    }
    out.push_back(char(a << 4 | b));
  }
  if (s.size() % 2 == 1) {
    char last = s.back();
    if (HexValue(last) < 0) {
      return Err(errors::New(
          fmt::format("encoding/hex: invalid byte: U+{:04X} '{}'", unsigned(uint8_t(last)), last)));
    }
    return Err(errors::New("encoding/hex: odd length hex string"));
  }
  return out;
}

// Percent-decoding; `plus` turns '+' into a space (query text). Nothing for a bad escape.
std::optional<std::string> Unescape(std::string_view s, bool plus) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int a = HexValue(s[i + 1]);
      int b = HexValue(s[i + 2]);
      if (a < 0 || b < 0) return std::nullopt;
      out.push_back(char(a << 4 | b));
      i += 2;
    } else if (c == '+' && plus) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(char(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", unsigned(c));
    }
  }
  return out;
}

// The parts of the spider's first path: what comes before the query, the query as ordered keys
// with their values, and the fragment (with its '#').
struct SpiderURL {
  std::string path;
  std::map<std::string, std::vector<std::string>> query;
  std::string fragment;
};

Result<SpiderURL> ParseSpiderURL(std::string_view x) {
  for (unsigned char c : x) {
    if (c < 0x20 || c == 0x7f) {
      return Err(
          errors::New(fmt::format("invalid \"spiderX\": {}: invalid control character in URL", x)));
    }
  }
  SpiderURL u;
  if (size_t h = x.find('#'); h != std::string_view::npos) {
    if (!Unescape(x.substr(h + 1), false)) {
      return Err(errors::New(fmt::format("invalid \"spiderX\": {}: invalid URL escape", x)));
    }
    u.fragment = std::string(x.substr(h));
    x = x.substr(0, h);
  }
  std::string_view raw_query;
  if (size_t q = x.find('?'); q != std::string_view::npos) {
    raw_query = x.substr(q + 1);
    x = x.substr(0, q);
  }
  if (!Unescape(x, false)) {
    return Err(errors::New(fmt::format("invalid \"spiderX\": {}: invalid URL escape", x)));
  }
  u.path = std::string(x);
  // Pairs that do not decode are left out, as a browser's query parser drops them.
  while (!raw_query.empty()) {
    size_t amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto k = Unescape(pair.substr(0, eq), true);
    auto v =
        Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!k || !v) continue;
    u.query[*k].push_back(*v);
  }
  return u;
}

int64_t ParseDecimal(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

}  // namespace

Result<std::string> DecodePublicKey(std::string_view text) {
  auto padded = DecodeBase64(text, true);
  if (padded) return padded;
  return DecodeBase64(text, false);
}

Error CompleteConfig(RealityConfig& c) {
  if (c.public_key().empty() && !c.pbk().empty()) {
    auto key = DecodePublicKey(c.pbk());
    if (!key) return key.error();
    if (key->size() != 32) return errors::New("REALITY: key length is not 32");
    c.set_public_key(std::move(*key));
  }
  if (c.short_id().empty() && !c.sid().empty()) {
    if (c.sid().size() > 2 * kShortIdSize) {
      return errors::New(
          fmt::format("REALITY: short id is longer than {} bytes: {}", kShortIdSize, c.sid()));
    }
    auto sid = DecodeHex(c.sid());
    if (!sid) return sid.error();
    std::string id(kShortIdSize, '\0');
    std::copy(sid->begin(), sid->end(), id.begin());
    c.set_short_id(std::move(id));
  }
  if (c.short_id().size() > kShortIdSize) {
    return errors::New(fmt::format("REALITY: short id is longer than {} bytes", kShortIdSize));
  }
  if (c.spider_x().empty()) c.set_spider_x("/");
  if (c.spider_x()[0] != '/') {
    return errors::New(fmt::format("invalid \"spiderX\": {}", c.spider_x()));
  }
  auto parsed = ParseSpiderURL(c.spider_x());
  if (!parsed) return parsed.error();
  SpiderURL u = std::move(*parsed);
  std::array<int64_t, kSpiderYSize> y{};
  const char* keys[] = {"p", "c", "t", "i", "r"};
  for (int k = 0; k < 5; ++k) {
    auto it = u.query.find(keys[k]);
    if (it == u.query.end()) continue;
    const std::string& v = it->second.front();
    if (!v.empty()) {
      size_t dash = v.find('-');
      std::string_view first = std::string_view(v).substr(0, dash);
      std::string_view second = first;
      if (dash != std::string::npos) {
        std::string_view rest = std::string_view(v).substr(dash + 1);
        second = rest.substr(0, rest.find('-'));
      }
      y[2 * k] = ParseDecimal(first);
      y[2 * k + 1] = ParseDecimal(second);
    }
    u.query.erase(it);
  }
  for (int k = 0; k < 5; ++k) {
    if (y[2 * k + 1] < y[2 * k]) {
      return errors::New(
          fmt::format("invalid \"spiderX\": {}: the upper bound of \"{}\" is below "
                      "its lower bound",
                      c.spider_x(), keys[k]));
    }
  }
  std::string x = u.path;
  std::string q;
  for (const auto& [k, vs] : u.query) {
    for (const auto& v : vs) {
      if (!q.empty()) q.push_back('&');
      q += QueryEscape(k) + "=" + QueryEscape(v);
    }
  }
  if (!q.empty()) x += "?" + q;
  x += u.fragment;
  c.set_spider_x(x);
  c.clear_spider_y();
  for (int64_t v : y) c.add_spider_y(v);
  return Error();
}

std::function<void(std::string_view line)> KeyLogWriterFromConfig(const RealityConfig& config,
                                                                  bool user_written) {
  const std::string& path = config.master_key_log();
  if (path.empty() || path == "none") return {};
  if (!user_written) {
    log::Warn("master key log is ignored in a configuration from a subscription or link");
    return {};
  }
  auto writer = tls::OpenKeyLogWriter(path);
  if (!writer) {
    log::Error(fmt::format("failed to open {} as master key log", path), log::Err(writer.error()));
    return {};
  }
  return *writer;
}

namespace {

asio::awaitable<Result<std::shared_ptr<buf::Conn>>> PlainDial(std::string network,
                                                              std::string address) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    co_return Err(errors::New(fmt::format("dial {}: unknown network {}", network, network)));
  }
  auto ex = co_await asio::this_coro::executor;
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    co_return Err(errors::New(fmt::format("address {}: missing port in address", address)));
  }
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::string port = address.substr(colon + 1);
  asio::ip::tcp::resolver resolver(ex);
  boost::system::error_code ec;
  auto found =
      co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Err(errors::New(fmt::format("dial tcp {}: {}", address, ec.message())));
  asio::ip::tcp::socket sock(ex);
  co_await asio::async_connect(sock, found, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Err(errors::New(fmt::format("dial tcp {}: {}", address, ec.message())));
  co_return std::shared_ptr<buf::Conn>(std::make_shared<buf::TcpConn>(std::move(sock)));
}

}  // namespace

ServerSettings GetREALITYConfig(const RealityConfig& config, bool user_written) {
  ServerSettings s;
  s.dial = PlainDial;
  s.show = config.show();
  s.dest = config.dest();
  s.xver = config.xver();
  s.server_names.insert(config.server_names().begin(), config.server_names().end());
  s.private_key = config.private_key();
  s.min_client_ver = config.min_client_ver();
  s.max_client_ver = config.max_client_ver();
  s.max_time_diff = std::chrono::milliseconds(int64_t(config.max_time_diff()));
  for (const std::string& id : config.short_ids()) {
    std::array<uint8_t, kShortIdSize> a{};
    std::copy_n(id.begin(), std::min(id.size(), kShortIdSize), a.begin());
    s.short_ids.insert(a);
  }
  s.key_log = KeyLogWriterFromConfig(config, user_written);
  return s;
}

}  // namespace quarl::reality
