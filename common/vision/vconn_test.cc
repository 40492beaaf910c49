#include "common/vision/vconn.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/buf/rw.h"
#include "common/testutil/buffers.h"
#include "common/testutil/testutil.h"

namespace quarl::vision {
namespace {

namespace asio = boost::asio;
using testutil::TextOfHex;

constexpr int32_t kHeaderLen = 68;

// A connection that keeps every write as one text and serves reads from a script; at the script's
// end reads give the end of the stream.
class ScriptConn final : public buf::Conn, public buf::Reader, public buf::Writer {
 public:
  explicit ScriptConn(std::string input = {}) : input(std::move(input)) {}
  asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override {
    if (at == input.size()) co_return Err(errors::Eof());
    const size_t n = std::min(dst.size(), input.size() - at);
    std::memcpy(dst.data(), input.data() + at, n);
    at += n;
    co_return n;
  }
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> src) override {
    writes.emplace_back(reinterpret_cast<const char*>(src.data()), src.size());
    co_return src.size();
  }
  asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
    co_return Err(errors::New("not used"));
  }
  asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override {
    mb.Release();
    co_return errors::New("not used");
  }
  asio::awaitable<Error> CloseWrite() override { co_return Error(); }
  Error SetReadDeadline(clock::TimePoint) override { return Error(); }
  Error SetWriteDeadline(clock::TimePoint) override { return Error(); }
  Error Close() override { return Error(); }

  std::string input;
  size_t at = 0;
  std::vector<std::string> writes;
};

// A security layer whose raw input and connection beneath the test sets.
class FakeSecurity final : public SecurityLayer {
 public:
  FakeSecurity(std::string raw, std::shared_ptr<buf::Conn> net)
      : raw_(std::move(raw)), net_(std::move(net)) {}
  buf::MultiBuffer TakeRawInput() override { return testutil::FromText(std::exchange(raw_, "")); }
  std::shared_ptr<buf::Conn> NetConn() override { return net_; }

 private:
  std::string raw_;
  std::shared_ptr<buf::Conn> net_;
};

struct Frame {
  uint8_t flags;
  size_t content;
  size_t padding;
  std::string body;
};

// Splits one written frame (after `skip` unframed bytes); the padding must be zeros.
Frame ParseFrame(const std::string& w, size_t skip = 0) {
  Frame f{};
  if (w.size() < skip + 5) {
    ADD_FAILURE() << "short frame of " << w.size() << " bytes";
    return f;
  }
  const auto* p = reinterpret_cast<const uint8_t*>(w.data()) + skip;
  f.flags = p[0];
  f.content = size_t(p[1]) << 8 | p[2];
  f.padding = size_t(p[3]) << 8 | p[4];
  EXPECT_EQ(w.size(), skip + 5 + f.content + f.padding);
  f.body = w.substr(skip + 5, f.content);
  EXPECT_EQ(w.substr(skip + 5 + f.content), std::string(f.padding, '\0'));
  return f;
}

std::string FrameBytes(uint8_t flags, const std::string& content, size_t padding) {
  std::string out;
  out += char(flags);
  out += char(content.size() >> 8);
  out += char(content.size() & 0xFF);
  out += char(padding >> 8);
  out += char(padding & 0xFF);
  return out + content + std::string(padding, '\0');
}

const std::string kHeader(kHeaderLen, 'H');
// The start of a TLS handshake record holding a ClientHello.
const std::string kClientHello =
    TextOfHex("16 03 01 02 00 01 00 01 fc 03 03") + std::string(40, 'c');

class VConnTest : public testutil::LeakCheck {
 protected:
  std::shared_ptr<VConn> New(std::shared_ptr<ScriptConn> conn, FindSecurityLayer find = {}) {
    return std::make_shared<VConn>(context::Background(), std::move(conn), kHeaderLen,
                                   std::move(find));
  }
  Result<size_t> Write(VConn& v, const std::string& s) {
    return io_.Run(v.Write(testutil::BytesOf(s)));
  }
  std::string ReadAll(VConn& v, Error* end = nullptr) {
    std::string got;
    for (;;) {
      auto mb = io_.Run(v.ReadMultiBuffer());
      if (!mb) {
        if (end) *end = mb.error();
        return got;
      }
      got += testutil::Text(*mb);
      mb->Release();
    }
  }
  testutil::IoThread io_;
};

TEST_F(VConnTest, FirstWriteOfTheHeaderAloneIsAnEmptyFrameBehindIt) {
  auto conn = std::make_shared<ScriptConn>();
  auto v = New(conn);
  ASSERT_TRUE(Write(*v, kHeader));
  ASSERT_EQ(conn->writes.size(), 1u);
  EXPECT_EQ(conn->writes[0].substr(0, kHeaderLen), kHeader);
  Frame f = ParseFrame(conn->writes[0], kHeaderLen);
  EXPECT_EQ(f.flags, 0);
  EXPECT_EQ(f.content, 0u);
  EXPECT_GE(f.padding, 900u - kHeaderLen);
  EXPECT_LT(f.padding, 900u - kHeaderLen + 500);
  // The next write decides from its own first bytes.
  ASSERT_TRUE(Write(*v, "SSH-2.0-x\r\n"));
  Frame g = ParseFrame(conn->writes[1]);
  EXPECT_EQ(g.flags, 0x80) << "not TLS: the last frame";
  EXPECT_EQ(g.body, "SSH-2.0-x\r\n");
  ASSERT_TRUE(Write(*v, "plain"));
  EXPECT_EQ(conn->writes[2], "plain") << "unframed after the last frame";
}

TEST_F(VConnTest, ShortFirstWriteFailsAndSendsNothing) {
  auto conn = std::make_shared<ScriptConn>();
  auto v = New(conn);
  auto n = Write(*v, kHeader.substr(1));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(), "unexpected length of initial traffic");
  EXPECT_TRUE(conn->writes.empty());
}

TEST_F(VConnTest, EmptyWriteIsAPaddingOnlyFrame) {
  auto conn = std::make_shared<ScriptConn>();
  auto v = New(conn);
  ASSERT_TRUE(Write(*v, kHeader + kClientHello));
  ASSERT_FALSE(io_.Run(v->WriteMultiBuffer(buf::MultiBuffer())));
  ASSERT_EQ(conn->writes.size(), 2u);
  Frame f = ParseFrame(conn->writes[1]);
  EXPECT_EQ(f.flags, 0x40);
  EXPECT_EQ(f.content, 0u);
  EXPECT_GE(f.padding, 900u);
}

TEST_F(VConnTest, LargeWriteIsSplitIntoFramesThatFitTheLengthField) {
  auto conn = std::make_shared<ScriptConn>();
  auto v = New(conn);
  const std::string big(70000, 'x');
  auto n = Write(*v, kHeader + big);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, kHeaderLen + big.size());
  ASSERT_EQ(conn->writes.size(), 2u);
  Frame a = ParseFrame(conn->writes[0], kHeaderLen);
  Frame b = ParseFrame(conn->writes[1]);
  EXPECT_EQ(a.content, 65535u);
  EXPECT_EQ(a.flags, 0) << "only the final piece carries the last flag";
  EXPECT_EQ(b.content, 70000u - 65535u);
  EXPECT_EQ(b.flags, 0x80);
  EXPECT_EQ(a.body + b.body, big);
}

TEST_F(VConnTest, ServerWithoutTls13EndsPaddingAtTheNextWrite) {
  // The server's first frame with content says TLS 1.2 (0x20 without 0x10).
  auto conn = std::make_shared<ScriptConn>(FrameBytes(0x20, "server hello", 10));
  auto v = New(conn);
  ASSERT_TRUE(Write(*v, kHeader + kClientHello));
  auto mb = io_.Run(v->ReadMultiBuffer());
  ASSERT_TRUE(mb);
  EXPECT_EQ(testutil::Text(*mb), "server hello");
  mb->Release();
  ASSERT_TRUE(Write(*v, "finished"));
  EXPECT_EQ(ParseFrame(conn->writes.back()).flags, 0xC0);
}

TEST_F(VConnTest, ReadingUnpacksFramesAndSkipsEmptyOnes) {
  const std::string script = FrameBytes(0x00, "", 700) + FrameBytes(0x30, "one", 3) +
                             FrameBytes(0x00, "two", 0) + FrameBytes(0x80, "three", 5) + "unframed";
  auto conn = std::make_shared<ScriptConn>(script);
  auto v = New(conn);
  EXPECT_EQ(v->OkayToUnwrapReader(), buf::Unwrap::kNotYet);
  Error end;
  EXPECT_EQ(ReadAll(*v, &end), "onetwothreeunframed");
  EXPECT_TRUE(errors::Is(end, errors::Eof())) << end.Message();
  EXPECT_TRUE(v->HasReceivedLast());
  EXPECT_FALSE(v->ReadsDirect()) << "no direct copy without 0x08";
  EXPECT_EQ(v->OkayToUnwrapReader(), buf::Unwrap::kNow);
}

TEST_F(VConnTest, DirectCopyReadsHeldBytesThenRawInputThenTheConnectionBeneath) {
  // The MbConn holds the last frame and bytes after it; the security layer beneath it has raw
  // bytes of its own; the connection beneath that has the rest.
  auto security_conn = std::make_shared<ScriptConn>();
  auto net = std::make_shared<ScriptConn>("-net");
  auto mb_conn = std::make_shared<buf::MbConn>(
      security_conn, testutil::FromText(FrameBytes(0x88, "last", 2) + "held"));
  int lookups = 0;
  FindSecurityLayer find = [&](buf::Conn& c) -> std::shared_ptr<SecurityLayer> {
    ++lookups;
    if (&c != security_conn.get()) return nullptr;
    return std::make_shared<FakeSecurity>("-raw", net);
  };
  auto v = std::make_shared<VConn>(context::Background(), mb_conn, kHeaderLen, find);
  auto first = io_.Run(v->ReadMultiBuffer());
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(testutil::Text(*first), "last");
  first->Release();
  EXPECT_TRUE(v->ReadsDirect());
  EXPECT_EQ(lookups, 1);
  EXPECT_EQ(v->OkayToUnwrapReader(), buf::Unwrap::kNotYet) << "taken-over bytes remain";
  std::string got;
  while (got.size() < 8) {
    auto mb = io_.Run(v->ReadMultiBuffer());
    ASSERT_TRUE(mb);
    got += testutil::Text(*mb);
    mb->Release();
  }
  EXPECT_EQ(got, "held-raw");
  EXPECT_EQ(v->OkayToUnwrapReader(), buf::Unwrap::kNow);
  EXPECT_EQ(v->InnerReader(), static_cast<buf::Reader*>(net.get()));
  EXPECT_EQ(ReadAll(*v), "-net");
}

TEST_F(VConnTest, DirectCopyOverAnUnknownConnectionFails) {
  auto conn = std::make_shared<ScriptConn>(FrameBytes(0x88, "x", 0));
  auto v = New(conn, [](buf::Conn&) { return std::shared_ptr<SecurityLayer>(); });
  auto mb = io_.Run(v->ReadMultiBuffer());
  ASSERT_FALSE(mb);
  EXPECT_EQ(mb.error().Message(), "unexpected concrete type of conn0");
}

TEST_F(VConnTest, CutFramesNameWhereTheyWereCut) {
  struct Case {
    std::string name;
    std::string script;
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {"in the header", std::string("\x00\x00", 2), "cannot read a vision header"},
      {"in the content", FrameBytes(0, "abcdef", 0).substr(0, 7), "cannot read desired content"},
      {"in the padding", FrameBytes(0, "ab", 9).substr(0, 9), "cannot read padding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = New(std::make_shared<ScriptConn>(c.script));
    Error end;
    ReadAll(*v, &end);
    ASSERT_TRUE(end);
    EXPECT_EQ(end.Message().rfind(c.want_prefix, 0), 0u) << end.Message();
  }
}

}  // namespace
}  // namespace quarl::vision
