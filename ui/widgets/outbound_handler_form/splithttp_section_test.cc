// The SplitHTTP section headless: what each mode shows, the rules of its fields, the result of a
// new section, the download leg, and stored settings with a download leg saved untouched.

#include "ui/widgets/outbound_handler_form/splithttp_section.h"

#include "ui/runtime/fake_loop.h"
#include "ui/widgets/outbound_handler_form/form_test_util.h"

#include <gtest/gtest.h>

namespace corvane::outbound_handler_form {
namespace {

using namespace testing;  // NOLINT: the form drivers
namespace sh = kivo::transport::protocols::splithttp;
using kivo::transport::TransportConfig;

// MakeTransportSection gives the chooser's SplitHTTP section this same prefix, so one set of paths
// drives both a section built alone and a whole TransportChooser.
const std::string kP = "form/transport/splithttp";

// Settings with strings, a header, ranges, Xmux and a TLS download leg at once. The header map
// holds a single entry because protobuf leaves the order of map entries in its output open; with
// two, equal messages could differ in the byte comparisons of the round trip.
sh::SplitHttpConfig WithDownloadLeg() {
  sh::SplitHttpConfig c;
  c.set_host("up.test");
  c.set_path("/up");
  c.set_mode("stream-up");
  (*c.mutable_headers())["X-A"] = "1";
  c.mutable_xpaddingbytes()->set_from(100);
  c.mutable_xpaddingbytes()->set_to(1000);
  c.mutable_xmux()->set_hkeepaliveperiod(30);
  c.mutable_xmux()->mutable_maxconcurrency()->set_to(8);
  sh::DownConfig* d = c.mutable_downloadsettings();
  d->set_address("127.0.0.2");
  d->set_port(8443);
  d->mutable_xhttp_config()->set_path("/down");
  d->mutable_xhttp_config()->set_mode("auto");
  d->mutable_tls()->set_server_name("down.test");
  // The number 900 goes in as an unknown field, one that has no accessor. A section that copied
  // the known fields one by one into a new message would lose it, and the byte comparison would
  // show that.
  c.GetReflection()->MutableUnknownFields(&c)->AddVarint(900, 1);
  return c;
}

// Holds what the sections under test refer to. ctx_ is declared last, so the loop, the certificate
// port and the counter it is made from exist before it and outlive it.
class SplitHttpTest : public ::testing::Test {
 protected:
  SplitHttpTest() : ctx_{En(), loop_, &api_, [this] { ++changes_; }, nullptr} {}
  std::unique_ptr<SplitHttpSection> Section(const sh::SplitHttpConfig* stored,
                                            bool server = false) {
    return std::make_unique<SplitHttpSection>(kP, stored, false, server, ctx_);
  }
  runtime::FakeLoop loop_;
  FakeCertificatePort api_;
  int changes_ = 0;
  FormContext ctx_;
};

// After validation the ranges and Xmux of a new section are present though nothing was typed. The
// Xmux range editors are not among the items while the block is closed, yet its ranges are in the
// result.
TEST_F(SplitHttpTest, NewSectionResult) {
  auto s = Section(nullptr);
  Items items = s->Build();
  EXPECT_EQ(FindChoice(items, kP + "/mode")->selected, "auto");
  EXPECT_EQ(FindText(items, kP + "/x-padding-bytes/from")->state->text, "0");
  EXPECT_EQ(FindAction(items, kP + "/xmux/toggle")->label, "显示");
  EXPECT_EQ(FindText(items, kP + "/xmux/max-concurrency/from"), nullptr);
  ASSERT_TRUE(ValidateItems(items));
  sh::SplitHttpConfig r = s->transportProtocolConfig();
  EXPECT_EQ(r.mode(), "auto");
  EXPECT_EQ(r.host(), "");
  EXPECT_TRUE(r.has_xpaddingbytes() && r.has_scmaxeachpostbytes() && r.has_scminpostsintervalms() &&
              r.has_scstreamupserversecs());
  ASSERT_TRUE(r.has_xmux());
  EXPECT_TRUE(r.xmux().has_maxconcurrency() && r.xmux().has_hmaxreusablesecs());
  EXPECT_EQ(r.scmaxbufferedposts(), 0);
  EXPECT_FALSE(r.has_downloadsettings());
}

TEST_F(SplitHttpTest, WhatEachModeShows) {
  struct Case {
    std::string mode;
    bool server;
    std::vector<std::string> shown, hidden;
  };
  // The paths are suffixes of kP. The server flag counts as much as the mode: stream-up shows the
  // server seconds range with the flag on and hides it with the flag off. An empty hidden list
  // means the case checks presence only.
  const std::vector<Case> cases = {
      {"packet-up",
       false,
       {"/sc-max-each-post-bytes/from", "/sc-min-posts-interval-ms/from"},
       {"/no-grpc-header", "/download/enabled", "/sc-max-buffered-posts"}},
      {"packet-up",
       true,
       {"/sc-max-buffered-posts", "/no-sse-header"},
       {"/sc-stream-up-server-secs/from"}},
      {"stream-one",
       false,
       {"/no-grpc-header"},
       {"/sc-max-each-post-bytes/from", "/no-sse-header", "/download/enabled"}},
      {"stream-up",
       false,
       {"/no-grpc-header", "/download/enabled"},
       {"/sc-max-each-post-bytes/from", "/sc-stream-up-server-secs/from"}},
      {"stream-up", true, {"/sc-stream-up-server-secs/from", "/no-sse-header"}, {}},
      {"auto",
       true,
       {"/sc-max-each-post-bytes/from", "/sc-max-buffered-posts", "/sc-stream-up-server-secs/from",
        "/no-grpc-header", "/download/enabled"},
       {}},
  };
  for (const Case& c : cases) {
    auto s = Section(nullptr, c.server);
    // Each mode in the table must be a name SplitHttpModeFromName knows, as the optional is
    // dereferenced directly.
    s->SetMode(*SplitHttpModeFromName(c.mode));
    Items items = s->Build();
    std::vector<std::string> paths = ControlPaths(items);
    auto has = [&](const std::string& p) {
      return std::find(paths.begin(), paths.end(), kP + p) != paths.end();
    };
    for (const auto& p : c.shown) EXPECT_TRUE(has(p)) << c.mode << " " << c.server << " " << p;
    for (const auto& p : c.hidden) EXPECT_FALSE(has(p)) << c.mode << " " << c.server << " " << p;
  }
}

TEST_F(SplitHttpTest, FieldRulesTable) {
  struct Case {
    std::string path, text, error;
  };
  // 99999999999 is an integer but lies outside the 32-bit bounds RangeConfigCollect parses with,
  // so it gets the same error as a letter. A port that is blank, 0 or no number counts as not
  // given, while 70000 is a number above the highest port, 65535, and has its own text.
  const std::vector<Case> cases = {
      {"/x-padding-bytes/from", "-1", "Must be greater than 0"},
      {"/x-padding-bytes/from", "a", "Not an integer"},
      {"/x-padding-bytes/to", "99999999999", "Not an integer"},
      {"/download/port", "", "Port is required"},
      {"/download/port", "0", "Port is required"},
      {"/download/port", "abc", "Port is required"},
      {"/download/port", "70000", "Invalid Port"},
      {"/xmux/h-keep-alive-period", "1.5", "Not an integer"},
      {"/sc-max-buffered-posts", "x", "Not an integer"},
  };
  for (const Case& c : cases) {
    auto s = Section(nullptr, true);
    s->SetMode(SplitHttpMode::streamUp);
    s->SetDownload(true);
    Items items = s->Build();
    // No single mode serves the whole table: the download rows need a mode that offers the leg,
    // which packet-up does not, while the buffered posts field is reached through packet-up.
    if (c.path == "/sc-max-buffered-posts") {
      s->SetMode(SplitHttpMode::packetUp);
      items = s->Build();
    }
    TypeText(items, kP + c.path, c.text);
    EXPECT_FALSE(ValidateItems(items)) << c.path;
    EXPECT_EQ(ErrorOf(items, kP + c.path).value_or("<none>"), c.error) << c.path << " " << c.text;
  }
}

TEST_F(SplitHttpTest, HiddenValuesStayAndTheHiddenPeriodIsStillChecked) {
  sh::SplitHttpConfig stored;
  stored.set_mode("stream-one");
  stored.set_nogrpcheader(true);
  stored.mutable_scmaxeachpostbytes()->set_to(5);
  stored.mutable_xmux()->set_hkeepaliveperiod(30);
  auto s = Section(&stored);
  Items items = s->Build();
  // Build returns a snapshot. Controls that a new mode or an opened block adds or removes appear
  // in the next Build, hence the rebuild after each Pick and Press.
  Pick(items, kP + "/mode", "packet-up");
  items = s->Build();
  EXPECT_EQ(FindToggle(items, kP + "/no-grpc-header"), nullptr);
  Press(items, kP + "/xmux/toggle");
  items = s->Build();
  EXPECT_EQ(FindAction(items, kP + "/xmux/toggle")->label, "隐藏");
  EXPECT_EQ(FindText(items, kP + "/xmux/h-keep-alive-period")->state->text, "30");
  TypeText(items, kP + "/xmux/h-keep-alive-period", "");
  TypeText(items, kP + "/xmux/max-connections/to", "4");
  // This validation is what writes 4 into the settings. The 9 typed next is not validated before
  // its editor is hidden, so 4 is the value saved.
  ASSERT_TRUE(ValidateItems(items));
  TypeText(items, kP + "/xmux/max-connections/to", "9");  // typed, hidden, never validated
  Press(items, kP + "/xmux/toggle");
  items = s->Build();
  ASSERT_TRUE(ValidateItems(items));
  sh::SplitHttpConfig r = s->transportProtocolConfig();
  EXPECT_TRUE(r.nogrpcheader()) << "hidden switch keeps its value";
  EXPECT_EQ(r.xmux().hkeepaliveperiod(), 30) << "an emptied period keeps the loaded one";
  EXPECT_EQ(r.xmux().maxconnections().to(), 4);
  EXPECT_EQ(r.scmaxeachpostbytes().to(), 5);
  EXPECT_EQ(r.mode(), "packet-up");

  // Unlike the Xmux ranges, the period stays among the items while the block is closed, so it is
  // still validated. Empty text keeps the loaded 30, whereas a typed 0 is a value and replaces it.
  TypeText(items, kP + "/xmux/h-keep-alive-period", "x");
  EXPECT_FALSE(ValidateItems(items)) << "a bad period is refused with the block hidden too";
  TypeText(items, kP + "/xmux/h-keep-alive-period", "0");
  ASSERT_TRUE(ValidateItems(items));
  EXPECT_EQ(s->transportProtocolConfig().xmux().hkeepaliveperiod(), 0);
}

TEST_F(SplitHttpTest, DownloadLegResult) {
  auto s = Section(nullptr);
  s->SetMode(SplitHttpMode::streamUp);
  s->SetDownload(true);
  Items items = s->Build();
  TypeText(items, kP + "/download/address", "127.0.0.3");
  TypeText(items, kP + "/download/port", "9443");
  TypeText(items, kP + "/download/xhttp/path", "/d");
  EXPECT_EQ(FindChoice(items, kP + "/download/xhttp/mode"), nullptr) << "no mode in the leg";
  Pick(items, kP + "/download/security", "reality");
  items = s->Build();
  TypeText(items, kP + "/download/reality/server-name", "r.test");
  Pick(items, kP + "/download/security", "tls");
  items = s->Build();
  TypeText(items, kP + "/download/tls/server-name", "t.test");
  // A header typed and never added counts once validated.
  TypeText(items, kP + "/headers/new/key", "X-K");
  TypeText(items, kP + "/headers/new/value", "v");
  ASSERT_TRUE(ValidateItems(items));
  sh::SplitHttpConfig r = s->transportProtocolConfig();
  EXPECT_EQ(r.headers().at("X-K"), "v");
  ASSERT_TRUE(r.has_downloadsettings());
  const sh::DownConfig& d = r.downloadsettings();
  EXPECT_EQ(d.address(), "127.0.0.3");
  EXPECT_EQ(d.port(), 9443u);
  EXPECT_EQ(d.xhttp_config().path(), "/d");
  // The leg is saved with mode auto although the outer section is on stream-up; the two modes are
  // independent.
  EXPECT_EQ(d.xhttp_config().mode(), "auto");
  EXPECT_FALSE(d.xhttp_config().has_downloadsettings());
  EXPECT_EQ(d.tls().server_name(), "t.test");

  s->SetDownload(false);
  ASSERT_TRUE(ValidateItems(s->Build())) << "an unused leg asks for nothing";
  EXPECT_FALSE(s->transportProtocolConfig().has_downloadsettings());
}

// Stored settings with a download leg, Xmux and fields of a newer release, through the chooser:
// untouched they come back byte for byte; an edit of the leg changes the leg only.
TEST_F(SplitHttpTest, RoundTripWithDownloadLeg) {
  // The modes differ in how they treat the leg's box: stream-up and auto offer it, packet-up does
  // not, and weird is a mode the menu lacks. The stored leg must come back under all four, so
  // hiding the box must not drop it.
  for (const std::string& mode :
       std::vector<std::string>{"stream-up", "auto", "packet-up", "weird"}) {
    TransportConfig stored;
    *stored.mutable_splithttp() = WithDownloadLeg();
    stored.mutable_splithttp()->set_mode(mode);
    stored.mutable_tls()->set_server_name("up.test");
    TransportChooser t(&stored, false, ctx_);
    Items items = t.Build();
    ASSERT_TRUE(ValidateItems(items)) << mode;
    EXPECT_EQ(t.transportConfig().SerializeAsString(), stored.SerializeAsString()) << mode;
    if (mode != "stream-up") continue;
    TypeText(items, kP + "/download/port", "9000");
    ASSERT_TRUE(ValidateItems(items));
    TransportConfig want = stored;
    want.mutable_splithttp()->mutable_downloadsettings()->set_port(9000);
    EXPECT_EQ(t.transportConfig().SerializeAsString(), want.SerializeAsString());
  }
  // The corpus form: host, path and mode only.
  TransportConfig bare;
  // No ranges, Xmux or headers are stored here, so the empty ones the editors work on must stay
  // out of the result even after validation has run.
  bare.mutable_splithttp()->set_host("xh.test");
  bare.mutable_splithttp()->set_mode("auto");
  TransportChooser t(&bare, false, ctx_);
  ASSERT_TRUE(ValidateItems(t.Build()));
  EXPECT_EQ(t.transportConfig().SerializeAsString(), bare.SerializeAsString());
}

}  // namespace
}  // namespace corvane::outbound_handler_form
