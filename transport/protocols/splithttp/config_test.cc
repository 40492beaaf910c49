#include "transport/protocols/splithttp/config.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/testutil/testutil.h"
#include "transport/protocols/splithttp/split_conn.h"
#include "transport/security/tls/config.h"

namespace quarl::splithttp {
namespace {

size_t CountX(std::string_view s) {
  return static_cast<size_t>(std::count(s.begin(), s.end(), 'X'));
}

std::string Header(const http2::Headers& h, std::string_view name) {
  const std::string* v = http2::FindHeader(h, name);
  return v ? *v : std::string("<none>");
}

TEST(SplitHttpPath, NormalisedPathAndQuery) {
  struct Case {
    std::string path, want_path, want_query;
  } cases[] = {
      {"", "/", ""},        {"/", "/", ""},
      {"up", "/up/", ""},   {"/up", "/up/", ""},
      {"/up/", "/up/", ""}, {"/up?ed=2048", "/up/", "ed=2048"},
      {"?a=1", "/", "a=1"}, {"/a/b?x=1?y=2", "/a/b/", "x=1?y=2"},
  };
  for (const auto& c : cases) {
    SplitHttpConfig cfg;
    cfg.set_path(c.path);
    EXPECT_EQ(GetNormalizedPath(cfg), c.want_path) << c.path;
    EXPECT_EQ(GetNormalizedQuery(cfg), c.want_query) << c.path;
  }
}

// The query of the path travels with every request; the Referer has the same path with the
// padding in its place.
TEST(SplitHttpPath, QueryKeptAndRefererPadded) {
  SplitHttpConfig cfg;
  cfg.set_path("/up?ed=2048");
  std::string url =
      RequestUrl(false, "example.com", GetNormalizedPath(cfg) + "sess/7", GetNormalizedQuery(cfg));
  EXPECT_EQ(url, "http://example.com/up/sess/7?ed=2048");
  auto h = GetRequestHeader(cfg, url);
  ASSERT_TRUE(h);
  std::string referer = Header(*h, "referer");
  ASSERT_TRUE(referer.starts_with("http://example.com/up/sess/7?x_padding=")) << referer;
  EXPECT_EQ(referer.find("ed=2048"), std::string::npos);
  EXPECT_EQ(RequestUrl(true, "h", "/p/", ""), "https://h/p/");
}

TEST(SplitHttpHeaders, ConfiguredHeadersCanonical) {
  SplitHttpConfig cfg;
  (*cfg.mutable_headers())["x-my-HEADER"] = "v";
  (*cfg.mutable_headers())["user-agent"] = "ua";
  auto h = GetRequestHeader(cfg, "http://a/b/");
  ASSERT_TRUE(h);
  auto named = [&](std::string_view n) {
    return std::any_of(h->begin(), h->end(), [&](const auto& e) { return e.name == n; });
  };
  EXPECT_TRUE(named("X-My-Header"));
  EXPECT_TRUE(named("User-Agent"));
  EXPECT_EQ(CanonicalHeaderKey("content-TYPE"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("-x"), "-X");
}

TEST(SplitHttpHeaders, BadUrlFailsTheRequest) {
  SplitHttpConfig cfg;
  for (std::string_view bad : {"http://a/b c", "http://a/%zz", "http://a/%4", "://x/"}) {
    EXPECT_FALSE(GetRequestHeader(cfg, bad)) << bad;
  }
}

TEST(SplitHttpPadding, RequestPaddingDrawnFromRange) {
  SplitHttpConfig cfg;
  size_t lo = SIZE_MAX, hi = 0;
  for (int i = 0; i < 2000; ++i) {
    auto h = GetRequestHeader(cfg, "http://a/b/");
    ASSERT_TRUE(h);
    size_t n = CountX(Header(*h, "referer"));
    lo = std::min(lo, n);
    hi = std::max(hi, n);
  }
  EXPECT_GE(lo, 100u);
  EXPECT_LE(hi, 1000u);
  EXPECT_LT(lo, hi);  // drawn anew for each request

  cfg.mutable_xpaddingbytes()->set_from(7);
  cfg.mutable_xpaddingbytes()->set_to(7);
  auto h = GetRequestHeader(cfg, "http://a/b/");
  ASSERT_TRUE(h);
  EXPECT_EQ(Header(*h, "referer"), "http://a/b/?x_padding=XXXXXXX");
}

TEST(SplitHttpPadding, ServerCheckBounds) {
  SplitHttpConfig cfg;
  struct Case {
    size_t len;
    bool ok;
  } cases[] = {{0, false}, {99, false}, {100, true}, {550, true}, {1000, true}, {1001, false}};
  for (const auto& c : cases) {
    std::string pad(c.len, 'X');
    std::string referer = "https://h/p/?x_padding=" + pad;
    EXPECT_EQ(PaddingLength(&referer, "/p/"), c.len);
    EXPECT_EQ(PaddingValid(cfg, PaddingLength(&referer, "/p/")), c.ok) << c.len;
    // Without a Referer the request's own query counts.
    EXPECT_EQ(PaddingValid(cfg, PaddingLength(nullptr, "/p/?x_padding=" + pad)), c.ok) << c.len;
  }
}

TEST(SplitHttpPadding, LengthSources) {
  std::string pad(200, 'X');
  struct Case {
    std::optional<std::string> referer;
    std::string target;
    size_t want;
  } cases[] = {
      // A Referer wins over the URL, even when it carries none.
      {"http://h/p/", "/p/?x_padding=" + pad, 0},
      {"not a url", "/p/?x_padding=" + pad, 0},
      {std::nullopt, "/p/", 0},
      {std::nullopt, "/p/?a=1&x_padding=XX&x_padding=XXXX", 2},
      {std::nullopt, "/p/?x_padding=%58%58+", 3},
      {"http://h/p/?x_padding=XXX#frag", "/p/", 3},
  };
  for (const auto& c : cases) {
    const std::string* ref = c.referer ? &*c.referer : nullptr;
    EXPECT_EQ(PaddingLength(ref, c.target), c.want) << c.target;
  }
}

TEST(SplitHttpHeaders, ResponseHeadersByAnswer) {
  SplitHttpConfig cfg;
  struct Case {
    Answer kind;
    bool no_sse;
    bool streamed, sse;
  } cases[] = {
      {Answer::kPlain, false, false, false},
      {Answer::kStreamUp, false, true, false},
      {Answer::kDownload, false, true, true},
      {Answer::kDownload, true, true, false},
  };
  for (const auto& c : cases) {
    cfg.set_nosseheader(c.no_sse);
    http2::Headers h;
    WriteResponseHeader(cfg, h, c.kind);
    EXPECT_EQ(Header(h, "access-control-allow-origin"), "*");
    EXPECT_EQ(Header(h, "access-control-allow-methods"), "GET, POST");
    size_t pad = Header(h, "x-padding").size();
    EXPECT_GE(pad, 100u);
    EXPECT_LE(pad, 1000u);
    EXPECT_EQ(Header(h, "x-accel-buffering"), c.streamed ? "no" : "<none>");
    EXPECT_EQ(Header(h, "cache-control"), c.streamed ? "no-store" : "<none>");
    EXPECT_EQ(Header(h, "content-type"), c.sse ? "text/event-stream" : "<none>");
  }
}

TEST(SplitHttpVersion, BySecurity) {
  RealityConfig reality;
  struct Case {
    std::optional<std::vector<std::string>> alpn;  // absent: no TLS
    bool reality;
    std::string want;
  } cases[] = {
      {std::nullopt, false, "1.1"},
      {std::nullopt, true, "2"},
      {std::vector<std::string>{}, false, "2"},
      {std::vector<std::string>{"h2"}, false, "2"},
      {std::vector<std::string>{"h2", "http/1.1"}, false, "2"},
      {std::vector<std::string>{"http/1.1"}, false, "1.1"},
      {std::vector<std::string>{"h3"}, false, "3"},
      {std::vector<std::string>{"h3", "h2"}, false, "2"},
      {std::vector<std::string>{"spdy/3"}, false, "2"},
  };
  for (const auto& c : cases) {
    tls::Config t;
    if (c.alpn) t.next_protos = *c.alpn;
    EXPECT_EQ(DecideHTTPVersion(c.alpn ? &t : nullptr, c.reality ? &reality : nullptr), c.want);
  }
}

TEST(SplitHttpMode, Choice) {
  struct Case {
    std::string mode;
    bool reality, download;
    Mode want;
  } cases[] = {
      {"", false, false, Mode::kPacketUp},
      {"auto", false, true, Mode::kPacketUp},
      {"", true, false, Mode::kStreamOne},
      {"auto", true, true, Mode::kStreamUp},
      {"stream-one", false, false, Mode::kStreamOne},
      {"stream-up", false, false, Mode::kStreamUp},
      {"packet-up", true, false, Mode::kPacketUp},
      {"whatever", true, false, Mode::kPacketUp},
  };
  for (const auto& c : cases) {
    SplitHttpConfig cfg;
    cfg.set_mode(c.mode);
    if (c.download) cfg.mutable_downloadsettings()->mutable_xhttp_config();
    EXPECT_EQ(ChooseMode(cfg, c.reality), c.want) << c.mode << c.reality << c.download;
  }
}

TEST(SplitHttpUrl, Host) {
  tls::Config t;
  RealityConfig r;
  r.set_server_name("reality.example");
  SplitHttpConfig cfg;
  EXPECT_EQ(RequestHost(cfg, nullptr, nullptr, "10.0.0.1"), "10.0.0.1");
  EXPECT_EQ(RequestHost(cfg, nullptr, &r, "10.0.0.1"), "reality.example");
  EXPECT_EQ(RequestHost(cfg, &t, nullptr, "10.0.0.1"), "10.0.0.1");
  t.server_name = "tls.example";
  EXPECT_EQ(RequestHost(cfg, &t, nullptr, "10.0.0.1"), "tls.example");
  cfg.set_host("cdn.example");
  EXPECT_EQ(RequestHost(cfg, &t, &r, "10.0.0.1"), "cdn.example");
}

TEST(SplitHttpSettings, Defaults) {
  SplitHttpConfig cfg;
  EXPECT_EQ(GetNormalizedXPaddingBytes(cfg), (Range{100, 1000}));
  EXPECT_EQ(GetNormalizedScMaxEachPostBytes(cfg), (Range{1000000, 1000000}));
  EXPECT_EQ(GetNormalizedScMinPostsIntervalMs(cfg), (Range{30, 30}));
  EXPECT_EQ(GetNormalizedScStreamUpServerSecs(cfg), (Range{20, 80}));
  EXPECT_EQ(GetNormalizedScMaxBufferedPosts(cfg), 30);
  // A range with `to` 0 counts as unset.
  cfg.mutable_xpaddingbytes()->set_from(5);
  EXPECT_EQ(GetNormalizedXPaddingBytes(cfg), (Range{100, 1000}));
  cfg.mutable_xpaddingbytes()->set_to(9);
  EXPECT_EQ(GetNormalizedXPaddingBytes(cfg), (Range{5, 9}));
  cfg.set_scmaxbufferedposts(4);
  EXPECT_EQ(GetNormalizedScMaxBufferedPosts(cfg), 4);
}

TEST(SplitHttpSettings, XmuxInit) {
  XmuxConfig x;
  EXPECT_EQ(GetNormalizedMaxConcurrency(x), (Range{0, 0}));
  Init(x);
  EXPECT_EQ(GetNormalizedMaxConcurrency(x), (Range{16, 32}));
  EXPECT_EQ(GetNormalizedMaxConnections(x), (Range{0, 0}));
  EXPECT_EQ(GetNormalizedCMaxReuseTimes(x), (Range{0, 0}));
  EXPECT_EQ(GetNormalizedHMaxRequestTimes(x), (Range{600, 900}));
  EXPECT_EQ(GetNormalizedHMaxReusableSecs(x), (Range{1800, 3000}));

  // One bound set stays as configured.
  XmuxConfig y;
  y.mutable_maxconcurrency()->set_to(4);
  y.mutable_hmaxrequesttimes()->set_from(50);
  Init(y);
  EXPECT_EQ(GetNormalizedMaxConcurrency(y), (Range{0, 4}));
  EXPECT_EQ(GetNormalizedHMaxRequestTimes(y), (Range{50, 0}));
}

TEST(SplitHttpSettings, Refusals) {
  struct Case {
    std::string name;
    std::function<void(SplitHttpConfig&)> set;
    bool ok;
  } cases[] = {
      {"defaults", [](SplitHttpConfig&) {}, true},
      {"padding from above to",
       [](SplitHttpConfig& c) {
         c.mutable_xpaddingbytes()->set_from(10);
         c.mutable_xpaddingbytes()->set_to(5);
       },
       false},
      {"negative padding",
       [](SplitHttpConfig& c) {
         c.mutable_xpaddingbytes()->set_from(-1);
         c.mutable_xpaddingbytes()->set_to(5);
       },
       false},
      {"post interval from above to",
       [](SplitHttpConfig& c) {
         c.mutable_scminpostsintervalms()->set_from(50);
         c.mutable_scminpostsintervalms()->set_to(40);
       },
       false},
      {"negative buffered posts", [](SplitHttpConfig& c) { c.set_scmaxbufferedposts(-1); }, false},
      {"xmux only from",
       [](SplitHttpConfig& c) { c.mutable_xmux()->mutable_hmaxrequesttimes()->set_from(50); },
       false},
      {"xmux only to",
       [](SplitHttpConfig& c) { c.mutable_xmux()->mutable_maxconcurrency()->set_to(4); }, true},
      {"download without its settings",
       [](SplitHttpConfig& c) { c.mutable_downloadsettings()->set_address("a"); }, false},
      {"download with bad settings",
       [](SplitHttpConfig& c) {
         c.mutable_downloadsettings()->mutable_xhttp_config()->set_scmaxbufferedposts(-3);
       },
       false},
      {"download", [](SplitHttpConfig& c) { c.mutable_downloadsettings()->mutable_xhttp_config(); },
       true},
  };
  for (const auto& c : cases) {
    SplitHttpConfig cfg;
    c.set(cfg);
    Error e = Validate(cfg);
    EXPECT_EQ(!e, c.ok) << c.name << ": " << (e ? e.Message() : "");
  }
}

TEST(SplitHttpPath, SessionAndSequence) {
  struct Case {
    std::string path;
    std::optional<std::string> session;  // absent: outside the base path
    std::optional<std::string> seq;
  } cases[] = {
      {"/up/", "", std::nullopt},
      {"/up/abc", "abc", std::nullopt},
      {"/up/abc/", "abc", ""},
      {"/up/abc/12", "abc", "12"},
      {"/up/abc/12/x", "abc", "12"},
      {"/up", std::nullopt, std::nullopt},
      {"/other/abc", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = SplitSessionPath(c.path, "/up/");
    ASSERT_EQ(got.has_value(), c.session.has_value()) << c.path;
    if (!got) continue;
    EXPECT_EQ(got->session, *c.session) << c.path;
    EXPECT_EQ(got->seq, c.seq) << c.path;
  }
  EXPECT_EQ(ParseSeq("0"), 0u);
  EXPECT_EQ(ParseSeq("18446744073709551615"), UINT64_MAX);
  for (std::string_view bad : {"", "-1", "1x", "18446744073709551616", " 1"}) {
    EXPECT_FALSE(ParseSeq(bad)) << bad;
  }
}

class FakeHalf final : public ClosableReader, public ClosableWriter {
 public:
  explicit FakeHalf(Error close_error, std::vector<std::string>* log, std::string name)
      : close_error_(std::move(close_error)), log_(log), name_(std::move(name)) {}
  boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override {
    co_return dst.size();
  }
  boost::asio::awaitable<Result<size_t>> Write(std::span<const std::byte> src) override {
    co_return src.size();
  }
  Error Close() override {
    log_->push_back(name_);
    return close_error_;
  }

 private:
  Error close_error_;
  std::vector<std::string>* log_;
  std::string name_;
};

TEST(SplitHttpConn, CloseOrderAndErrors) {
  struct Case {
    bool writer_fails, reader_fails;
    std::string want;
  } cases[] = {
      {false, false, ""},
      {false, true, "reader"},
      {true, false, "writer"},
      {true, true, "writer"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> log;
    auto w =
        std::make_shared<FakeHalf>(c.writer_fails ? errors::New("writer") : Error(), &log, "w");
    auto r =
        std::make_shared<FakeHalf>(c.reader_fails ? errors::New("reader") : Error(), &log, "r");
    SplitConn conn(w, r, std::nullopt, std::nullopt, [&] { log.push_back("hook"); });
    Error e = conn.Close();
    EXPECT_EQ(e ? e.Message() : "", c.want);
    EXPECT_EQ(log, (std::vector<std::string>{"hook", "w", "r"}));
  }
}

TEST(SplitHttpConn, AddressesDefaultToAnyPortZero) {
  std::vector<std::string> log;
  auto h = std::make_shared<FakeHalf>(Error(), &log, "h");
  SplitConn unknown(h, h, std::nullopt, std::nullopt);
  for (const auto& d : {unknown.LocalAddr(), unknown.RemoteAddr()}) {
    EXPECT_EQ(d, net::TCPDestination(net::Address::AnyIP(), net::Port(0)));
    EXPECT_EQ(d.port, net::Port(0));
  }
  auto peer = net::TCPDestination(net::Address::AnyIP(), net::Port(443));
  SplitConn known(h, h, peer, std::nullopt);
  EXPECT_EQ(known.RemoteAddr(), peer);
  EXPECT_EQ(known.SetDeadline(clock::TimePoint{}), Error());
  // A half close closes the writer once; Close then only closes the reader.
  EXPECT_FALSE(testutil::RunCo(known.CloseWrite()));
  EXPECT_FALSE(known.Close());
  EXPECT_EQ(log, (std::vector<std::string>{"h", "h"}));
}

}  // namespace
}  // namespace quarl::splithttp
