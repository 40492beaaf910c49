#include "transport/protocols/splithttp/config.h"

#include <fmt/format.h>

#include <charconv>

#include "common/crypto/nonce.h"
#include "transport/security/tls/config.h"

namespace quarl::splithttp {

namespace {

constexpr Range kXPaddingBytes{100, 1000};
constexpr Range kScMaxEachPostBytes{1000000, 1000000};
constexpr Range kScMinPostsIntervalMs{30, 30};
constexpr Range kScStreamUpServerSecs{20, 80};
constexpr int64_t kScMaxBufferedPosts = 30;
constexpr Range kMaxConcurrency{16, 32};
constexpr Range kHMaxRequestTimes{600, 900};
constexpr Range kHMaxReusableSecs{1800, 3000};

Range Or(bool has, const RangeConfig& r, Range def) {
  if (!has || r.to() == 0) return def;
  return {r.from(), r.to()};
}

Range OrZero(bool has, const RangeConfig& r) {
  if (!has) return {};
  return {r.from(), r.to()};
}

void Fill(RangeConfig* r, Range def) {
  if (r->from() == 0 && r->to() == 0) {
    r->set_from(def.from);
    r->set_to(def.to);
  }
}

int HexValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// Percent escapes must be whole; bytes below 0x21 and DEL never appear in a URL.
bool WellFormed(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto ch = static_cast<unsigned char>(s[i]);
    if (ch <= 0x20 || ch == 0x7f) return false;
    if (ch == '%') {
      if (i + 2 >= s.size()) return false;
      if (HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) return false;
      i += 2;
    }
  }
  return true;
}

// Query unescaping: "+" is a space, "%XX" a byte; nullopt for a broken escape.
std::optional<std::string> UnescapeQuery(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
        return std::nullopt;
      }
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The length of the first well-formed x_padding value of a query; 0 when there is none.
size_t QueryPadding(std::string_view query) {
  while (true) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    size_t eq = pair.find('=');
    auto key = UnescapeQuery(pair.substr(0, eq));
    if (key && *key == "x_padding") {
      auto value =
          UnescapeQuery(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
      if (value) return value->size();
    }
    if (amp == std::string_view::npos) return 0;
    query.remove_prefix(amp + 1);
  }
}

std::string Letters(Range r) { return std::string(static_cast<size_t>(Rand(r)), 'X'); }

Error CheckRange(std::string_view name, Range r) {
  if (r.from > r.to) {
    return errors::New(
        fmt::format("invalid range of {}: from {} is above to {}", name, r.from, r.to));
  }
  if (r.from < 0)
    return errors::New(fmt::format("invalid range of {}: from {} is negative", name, r.from));
  return {};
}

Error CheckXmux(const XmuxConfig& given) {
  XmuxConfig x = given;
  Init(x);
  const std::pair<std::string_view, Range> ranges[] = {
      {"xmux.maxConcurrency", GetNormalizedMaxConcurrency(x)},
      {"xmux.maxConnections", GetNormalizedMaxConnections(x)},
      {"xmux.cMaxReuseTimes", GetNormalizedCMaxReuseTimes(x)},
      {"xmux.hMaxRequestTimes", GetNormalizedHMaxRequestTimes(x)},
      {"xmux.hMaxReusableSecs", GetNormalizedHMaxReusableSecs(x)},
  };
  for (const auto& [name, r] : ranges) {
    if (Error e = CheckRange(name, r)) return e;
  }
  return {};
}

}  // namespace

Range GetNormalizedXPaddingBytes(const SplitHttpConfig& c) {
  return Or(c.has_xpaddingbytes(), c.xpaddingbytes(), kXPaddingBytes);
}
Range GetNormalizedScMaxEachPostBytes(const SplitHttpConfig& c) {
  return Or(c.has_scmaxeachpostbytes(), c.scmaxeachpostbytes(), kScMaxEachPostBytes);
}
Range GetNormalizedScMinPostsIntervalMs(const SplitHttpConfig& c) {
  return Or(c.has_scminpostsintervalms(), c.scminpostsintervalms(), kScMinPostsIntervalMs);
}
Range GetNormalizedScStreamUpServerSecs(const SplitHttpConfig& c) {
  return Or(c.has_scstreamupserversecs(), c.scstreamupserversecs(), kScStreamUpServerSecs);
}
int64_t GetNormalizedScMaxBufferedPosts(const SplitHttpConfig& c) {
  return c.scmaxbufferedposts() == 0 ? kScMaxBufferedPosts : c.scmaxbufferedposts();
}

void Init(XmuxConfig& x) {
  Fill(x.mutable_maxconcurrency(), kMaxConcurrency);
  Fill(x.mutable_hmaxrequesttimes(), kHMaxRequestTimes);
  Fill(x.mutable_hmaxreusablesecs(), kHMaxReusableSecs);
}

Range GetNormalizedMaxConcurrency(const XmuxConfig& x) {
  return OrZero(x.has_maxconcurrency(), x.maxconcurrency());
}
Range GetNormalizedMaxConnections(const XmuxConfig& x) {
  return OrZero(x.has_maxconnections(), x.maxconnections());
}
Range GetNormalizedCMaxReuseTimes(const XmuxConfig& x) {
  return OrZero(x.has_cmaxreusetimes(), x.cmaxreusetimes());
}
Range GetNormalizedHMaxRequestTimes(const XmuxConfig& x) {
  return OrZero(x.has_hmaxrequesttimes(), x.hmaxrequesttimes());
}
Range GetNormalizedHMaxReusableSecs(const XmuxConfig& x) {
  return OrZero(x.has_hmaxreusablesecs(), x.hmaxreusablesecs());
}

int64_t Rand(Range r) { return crypto::RandBetween(r.from, r.to); }

Error Validate(const SplitHttpConfig& c) {
  const std::pair<std::string_view, Range> ranges[] = {
      {"xPaddingBytes", GetNormalizedXPaddingBytes(c)},
      {"scMaxEachPostBytes", GetNormalizedScMaxEachPostBytes(c)},
      {"scMinPostsIntervalMs", GetNormalizedScMinPostsIntervalMs(c)},
      {"scStreamUpServerSecs", GetNormalizedScStreamUpServerSecs(c)},
  };
  for (const auto& [name, r] : ranges) {
    if (Error e = CheckRange(name, r)) return e;
  }
  if (c.scmaxbufferedposts() < 0) {
    return errors::New(
        fmt::format("invalid scMaxBufferedPosts: {} is negative", c.scmaxbufferedposts()));
  }
  if (Error e = CheckXmux(c.xmux())) return e;
  if (c.has_downloadsettings()) {
    if (!c.downloadsettings().has_xhttp_config()) {
      return errors::New("downloadSettings without xhttp_config");
    }
    if (Error e = Validate(c.downloadsettings().xhttp_config())) {
      return errors::Wrap("invalid downloadSettings: {}", e);
    }
  }
  return {};
}

std::string GetNormalizedPath(const SplitHttpConfig& c) {
  std::string_view p = c.path();
  p = p.substr(0, p.find('?'));
  std::string out;
  if (p.empty() || p.front() != '/') out.push_back('/');
  out.append(p);
  if (out.back() != '/') out.push_back('/');
  return out;
}

std::string GetNormalizedQuery(const SplitHttpConfig& c) {
  std::string_view p = c.path();
  size_t q = p.find('?');
  return q == std::string_view::npos ? std::string() : std::string(p.substr(q + 1));
}

std::string Url::String() const {
  std::string out;
  if (!scheme.empty()) out = scheme + "://" + host;
  out += path;
  if (query) out += "?" + *query;
  return out;
}

Result<Url> ParseUrl(std::string_view text) {
  if (!WellFormed(text)) return Err(errors::New(fmt::format("invalid URL: {}", text)));
  Url u;
  size_t frag = text.find('#');
  text = text.substr(0, frag);
  size_t sep = text.find("://");
  if (sep != std::string_view::npos && sep < text.find_first_of("/?")) {
    u.scheme = std::string(text.substr(0, sep));
    if (u.scheme.empty() || !std::isalpha(static_cast<unsigned char>(u.scheme[0]))) {
      return Err(errors::New(fmt::format("invalid URL scheme: {}", text)));
    }
    text.remove_prefix(sep + 3);
    size_t end = text.find_first_of("/?");
    u.host = std::string(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end);
  }
  size_t q = text.find('?');
  u.path = std::string(text.substr(0, q));
  if (q != std::string_view::npos) u.query = std::string(text.substr(q + 1));
  return u;
}

std::string RequestUrl(bool secure, std::string_view host, std::string_view path,
                       std::string_view query) {
  std::string out = fmt::format("{}://{}{}", secure ? "https" : "http", host, path);
  if (!query.empty()) out += fmt::format("?{}", query);
  return out;
}

std::string RequestHost(const SplitHttpConfig& c, const tls::Config* tls,
                        const RealityConfig* reality, std::string_view dest_address) {
  if (!c.host().empty()) return c.host();
  if (tls && !tls->server_name.empty()) return tls->server_name;
  if (reality && !reality->server_name().empty()) return reality->server_name();
  return std::string(dest_address);
}

std::string CanonicalHeaderKey(std::string_view key) {
  std::string out(key);
  bool upper = true;
  for (char& ch : out) {
    ch = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(ch)))
               : static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    upper = ch == '-';
  }
  return out;
}

Result<http2::Headers> GetRequestHeader(const SplitHttpConfig& c, std::string_view url) {
  http2::Headers out;
  for (const auto& [k, v] : c.headers()) out.push_back({CanonicalHeaderKey(k), v});
  auto parsed = ParseUrl(url);
  if (!parsed) return Err(parsed.error());
  parsed->query = "x_padding=" + Letters(GetNormalizedXPaddingBytes(c));
  http2::SetHeader(out, "Referer", parsed->String());
  return out;
}

void WriteResponseHeader(const SplitHttpConfig& c, http2::Headers& out, Answer kind) {
  http2::SetHeader(out, "Access-Control-Allow-Origin", "*");
  http2::SetHeader(out, "Access-Control-Allow-Methods", "GET, POST");
  http2::SetHeader(out, "X-Padding", Letters(GetNormalizedXPaddingBytes(c)));
  if (kind == Answer::kPlain) return;
  http2::SetHeader(out, "X-Accel-Buffering", "no");
  http2::SetHeader(out, "Cache-Control", "no-store");
  if (kind == Answer::kDownload && !c.nosseheader()) {
    http2::SetHeader(out, "Content-Type", "text/event-stream");
  }
}

size_t PaddingLength(const std::string* referer, std::string_view request_target) {
  std::string_view source = referer ? std::string_view(*referer) : request_target;
  auto u = ParseUrl(source);
  if (!u || !u->query) return 0;
  return QueryPadding(*u->query);
}

bool PaddingValid(const SplitHttpConfig& c, size_t length) {
  Range r = GetNormalizedXPaddingBytes(c);
  return length >= static_cast<size_t>(std::max(r.from, 0)) &&
         length <= static_cast<size_t>(std::max(r.to, 0));
}

std::string DecideHTTPVersion(const tls::Config* tls, const RealityConfig* reality) {
  if (reality) return "2";
  if (!tls) return "1.1";
  if (tls->next_protos.size() == 1) {
    if (tls->next_protos[0] == "http/1.1") return "1.1";
    if (tls->next_protos[0] == "h3") return "3";
  }
  return "2";
}

Mode ChooseMode(const SplitHttpConfig& c, bool reality) {
  const std::string& m = c.mode();
  if (m.empty() || m == "auto") {
    if (reality) return c.has_downloadsettings() ? Mode::kStreamUp : Mode::kStreamOne;
    return Mode::kPacketUp;
  }
  if (m == "stream-one") return Mode::kStreamOne;
  if (m == "stream-up") return Mode::kStreamUp;
  return Mode::kPacketUp;
}

std::string_view ModeName(Mode m) {
  switch (m) {
    case Mode::kStreamOne:
      return "stream-one";
    case Mode::kStreamUp:
      return "stream-up";
    case Mode::kPacketUp:
      return "packet-up";
  }
  return "packet-up";
}

std::optional<SessionPath> SplitSessionPath(std::string_view request_path, std::string_view base) {
  if (!request_path.starts_with(base)) return std::nullopt;
  std::string_view rest = request_path.substr(base.size());
  SessionPath out;
  size_t slash = rest.find('/');
  out.session = std::string(rest.substr(0, slash));
  if (slash != std::string_view::npos) {
    rest.remove_prefix(slash + 1);
    out.seq = std::string(rest.substr(0, rest.find('/')));
  }
  return out;
}

Result<uint64_t> ParseSeq(std::string_view text) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return Err(errors::New(fmt::format("invalid sequence number: \"{}\"", text)));
  }
  return v;
}

}  // namespace quarl::splithttp
