#include "proxy/vless/vision.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/buf/test_util.h"

namespace quarl::vless {
namespace {

using buf::testing::RecordWriter;
using buf::testing::RunCo;
using buf::testing::ScriptReader;
using testutil::TextOfHex;

const std::array<uint8_t, 16> kId = {0xb8, 0x31, 0x38, 0x1d, 0x63, 0x24, 0x4d, 0x53,
                                     0xad, 0x4f, 0x8c, 0xda, 0x48, 0xb3, 0x08, 0x11};
std::string IdText() { return std::string(reinterpret_cast<const char*>(kId.data()), 16); }

std::shared_ptr<TrafficState> State() { return std::make_shared<TrafficState>(kId); }

uint16_t U16(const std::string& s, size_t at) {
  return uint16_t(uint8_t(s[at]) << 8 | uint8_t(s[at + 1]));
}

// A block as the wire has it: [id] command C P content zeros.
std::string Block(bool with_id, uint8_t cmd, const std::string& content, uint16_t padding) {
  std::string out = with_id ? IdText() : "";
  out.push_back(char(cmd));
  out.push_back(char(content.size() >> 8));
  out.push_back(char(content.size() & 0xff));
  out.push_back(char(padding >> 8));
  out.push_back(char(padding & 0xff));
  return out + content + std::string(padding, '\0');
}

// A TLS 1.3 ServerHello record of the given cipher, with the supported-versions extension.
std::string ServerHello(uint16_t cipher, bool tls13 = true) {
  std::string body;
  body += TextOfHex("02 00 00 00 03 03");  // handshake type, length (unchecked), version
  body += std::string(32, 'r');            // random
  body += TextOfHex("20") + std::string(32, 's');
  body.push_back(char(cipher >> 8));
  body.push_back(char(cipher & 0xff));
  body += TextOfHex("00 00 2e");
  if (tls13) body += TextOfHex("00 2b 00 02 03 04");
  body += TextOfHex("00 33 00 24") + std::string(36, 'k');
  std::string rec = TextOfHex("16 03 03");
  rec.push_back(char(body.size() >> 8));
  rec.push_back(char(body.size() & 0xff));
  return rec + body;
}

class VisionTest : public testutil::LeakCheck {};

TEST_F(VisionTest, PaddingLengths) {
  struct Case {
    std::string name;
    int32_t content;
    bool long_padding;
    int32_t min_p, max_p;  // inclusive
  };
  const std::vector<Case> cases = {
      {"5 bytes, long", 5, true, 895, 1394},    {"empty, long", 0, true, 900, 1399},
      {"1000 bytes, long", 1000, true, 0, 255}, {"5 bytes, short", 5, false, 0, 255},
      {"8111 bytes", 8111, true, 0, 0},         {"8000 bytes", 8000, false, 0, 111},
  };
  for (const auto& c : cases) {
    for (int round = 0; round < 50; ++round) {
      UserIdHolder holder(kId.begin(), kId.end());
      buf::Buffer content;
      if (c.content > 0) {
        content = buf::Buffer::New();
        std::memset(content.Extend(c.content).data(), 'c', size_t(c.content));
      }
      buf::Buffer out =
          XtlsPadding(std::move(content), VisionCommand::kContinue, holder, c.long_padding);
      EXPECT_TRUE(holder.empty());
      const std::string s = testutil::Text(out);
      ASSERT_GE(s.size(), 21u);
      EXPECT_EQ(s.substr(0, 16), IdText()) << c.name;
      EXPECT_EQ(s[16], 0) << c.name;
      EXPECT_EQ(U16(s, 17), c.content) << c.name;
      const int32_t p = U16(s, 19);
      EXPECT_GE(p, c.min_p) << c.name;
      EXPECT_LE(p, c.max_p) << c.name;
      ASSERT_EQ(int32_t(s.size()), 21 + c.content + p) << c.name;
      EXPECT_EQ(s.substr(21 + c.content), std::string(size_t(p), '\0')) << c.name;
      EXPECT_LE(out.Len(), buf::kWritable) << c.name;
    }
  }
  // The holder is emptied: the next block starts with its command.
  UserIdHolder holder(kId.begin(), kId.end());
  buf::Buffer first =
      XtlsPadding(testutil::BufferOf("abc"), VisionCommand::kContinue, holder, false);
  buf::Buffer second = XtlsPadding(testutil::BufferOf("de"), VisionCommand::kEnd, holder, false);
  EXPECT_EQ(testutil::Text(second).substr(0, 3), TextOfHex("01 00 02"));
}

TEST_F(VisionTest, ReshapeSplitPoints) {
  struct Case {
    std::string name;
    int32_t len;
    int32_t marker;  // position of the last 17 03 03, -1 for none
    std::vector<int32_t> want;
  };
  const std::vector<Case> cases = {
      {"full buffer, marker at 100", 8132, 100, {100, 8032}},
      {"full buffer, no marker", 8132, -1, {4066, 4066}},
      {"marker too early", 8132, 10, {4066, 4066}},
      {"8110 bytes stay", 8110, -1, {8110}},
      {"8111 bytes split", 8111, -1, {4066, 4045}},
      {"a block larger than a pooled buffer", 20000, -1, {4066, 4066, 4066, 7802}},
      {"40000 bytes", 40000, -1, {4066, 4066, 4066, 4066, 4066, 4066, 4066, 4066, 7472}},
      {"40000 bytes, marker near the end",
       40000,
       39000,
       {4066, 4066, 4066, 4066, 4066, 4066, 4066, 4066, 7472}},
  };
  for (const auto& c : cases) {
    buf::Buffer b = buf::Buffer::NewForMinWritable(c.len);
    std::memset(b.Extend(c.len).data(), 'a', size_t(c.len));
    if (c.marker >= 0) std::memcpy(b.Bytes().data() + c.marker, "\x17\x03\x03", 3);
    buf::MultiBuffer mb;
    mb.PushBack(testutil::BufferOf("head"));
    mb.PushBack(std::move(b));
    buf::MultiBuffer out = ReshapeMultiBuffer(std::move(mb));
    ASSERT_EQ(out.Size(), c.want.size() + 1) << c.name;
    EXPECT_EQ(testutil::Text(out[0]), "head");
    for (size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ(out[i + 1].Len(), c.want[i]) << c.name;
    if (c.marker >= 21 && c.marker <= 8111) {
      EXPECT_EQ(testutil::Text(out[2]).substr(0, 3), "\x17\x03\x03");
    }
  }
}

TEST_F(VisionTest, UnpaddingEdges) {
  struct Case {
    std::string name;
    std::vector<std::string> parts;  // received buffers, in order
    std::vector<std::string> want;   // output per part
  };
  const std::string hdr_content_pad = Block(true, 0, "hello", 3);
  const std::vector<Case> cases = {
      {"20 bytes pass", {std::string(20, 'x')}, {std::string(20, 'x')}},
      {"other id passes", {std::string(30, 'y')}, {std::string(30, 'y')}},
      {"header, content, padding apart",
       {hdr_content_pad.substr(0, 21), "hello", std::string(3, '\0')},
       {"", "hello", ""}},
      {"continue then end, the rest as it is",
       {Block(true, 0, "one", 2) + Block(false, 1, "two", 4) + "tail"},
       {"onetwotail"}},
      {"a block split inside its header",
       {Block(true, 0, "abc", 1) + Block(false, 2, "xyz", 0).substr(0, 2),
        Block(false, 2, "xyz", 0).substr(2) + "raw"},
       {"abc", "xyzraw"}},
  };
  for (const auto& c : cases) {
    TrafficState s(kId);
    for (size_t i = 0; i < c.parts.size(); ++i) {
      buf::Buffer out = XtlsUnpadding(testutil::BufferOf(c.parts[i]), s);
      EXPECT_EQ(testutil::Text(out), c.want[i]) << c.name << " part " << i;
    }
  }
}

TEST_F(VisionTest, ReaderCommands) {
  {
    // continue, then direct: the reader asks for the switch.
    auto st = State();
    auto inner = std::make_shared<ScriptReader>(std::deque<ScriptReader::Step>{
        {{Block(true, 0, "a", 10)}, {}}, {{Block(false, 2, "b", 0) + "raw"}, {}}});
    VisionReader r(inner, st, context::Background());
    auto one = RunCo(r.ReadMultiBuffer());
    ASSERT_TRUE(one);
    EXPECT_EQ(testutil::Text(*one), "a");
    EXPECT_TRUE(st->within_padding_buffers);
    auto two = RunCo(r.ReadMultiBuffer());
    ASSERT_TRUE(two);
    EXPECT_EQ(testutil::Text(*two), "braw");
    EXPECT_FALSE(st->within_padding_buffers);
    EXPECT_TRUE(st->reader_switch_to_direct_copy.load());
  }
  {
    // end: no switch; later data passes unchanged.
    auto st = State();
    auto inner = std::make_shared<ScriptReader>(
        std::deque<ScriptReader::Step>{{{Block(true, 1, "a", 3)}, {}}, {{"plain"}, {}}});
    VisionReader r(inner, st, context::Background());
    EXPECT_EQ(testutil::Text(*RunCo(r.ReadMultiBuffer())), "a");
    EXPECT_FALSE(st->within_padding_buffers);
    EXPECT_FALSE(st->reader_switch_to_direct_copy.load());
    EXPECT_EQ(testutil::Text(*RunCo(r.ReadMultiBuffer())), "plain");
  }
}

// Writes `parts` through a VisionWriter one call each and reads the records back.
struct Written {
  std::vector<std::string> writes;
  std::shared_ptr<TrafficState> state;
};

TEST_F(VisionTest, WriterTlsFilter) {
  struct Case {
    std::string name;
    uint16_t cipher;
    bool tls13;
    uint8_t last_command;
    bool switches;
  };
  const std::vector<Case> cases = {
      {"TLS 1.3 AES-128-GCM", 0x1301, true, 2, true},
      {"TLS 1.3 CCM_8", 0x1305, true, 1, false},
      {"TLS 1.2", 0xc02f, false, 1, false},
  };
  for (const auto& c : cases) {
    auto st = State();
    auto rec = std::make_shared<RecordWriter>();
    VisionWriter w(rec, st, context::Background());
    const std::string client_hello = TextOfHex("16 03 01 00 30 01") + std::string(48, 'h');
    ASSERT_FALSE(RunCo(w.WriteMultiBuffer(testutil::MbOf({client_hello}))));
    // The reader side sees the ServerHello.
    XtlsFilterTls(testutil::MbOf({ServerHello(c.cipher, c.tls13)}), *st);
    EXPECT_EQ(st->enable_xtls.load(), c.switches) << c.name;
    const std::string app = TextOfHex("17 03 03 00 05") + "hello";
    ASSERT_FALSE(RunCo(w.WriteMultiBuffer(testutil::MbOf({app}))));
    ASSERT_EQ(rec->writes.size(), 2u);
    const std::string& last = rec->writes[1];
    EXPECT_EQ(uint8_t(last[0]), c.last_command) << c.name;
    EXPECT_EQ(U16(last, 1), app.size()) << c.name;
    EXPECT_EQ(st->writer_switch_to_direct_copy.load(), c.switches) << c.name;
    EXPECT_FALSE(st->is_padding) << c.name;
    // Padding is over: the next write goes out as it is.
    ASSERT_FALSE(RunCo(w.WriteMultiBuffer(testutil::MbOf({"after"}))));
    EXPECT_EQ(rec->writes[2], "after") << c.name;
  }
}

TEST_F(VisionTest, WriterNotTls) {
  auto st = State();
  auto rec = std::make_shared<RecordWriter>();
  VisionWriter w(rec, st, context::Background());
  for (int i = 1; i <= 9; ++i) {
    ASSERT_FALSE(RunCo(w.WriteMultiBuffer(testutil::MbOf({"GET / HTTP/1.1"}))));
  }
  ASSERT_EQ(rec->writes.size(), 9u);
  for (int i = 0; i < 9; ++i) {
    std::string s = rec->writes[size_t(i)];
    if (i == 0) s = s.substr(16);
    if (i < 6) {
      EXPECT_EQ(s[0], 0) << i;
      EXPECT_LT(U16(s, 3), 256) << i;  // short padding
    } else if (i == 6) {
      EXPECT_EQ(s[0], 1) << i;
    } else {
      EXPECT_EQ(s, "GET / HTTP/1.1") << i;
    }
  }
}

TEST_F(VisionTest, PaddingOnlyBlock) {
  auto st = State();
  auto rec = std::make_shared<RecordWriter>();
  VisionWriter w(rec, st, context::Background());
  buf::MultiBuffer placeholder;
  placeholder.PushBack(buf::Buffer());
  ASSERT_FALSE(RunCo(w.WriteMultiBuffer(std::move(placeholder))));
  const std::string& s = rec->writes[0];
  EXPECT_EQ(s.substr(0, 16), IdText());
  EXPECT_EQ(s.substr(16, 3), TextOfHex("00 00 00"));
  EXPECT_GE(U16(s, 19), 900);
  EXPECT_LE(U16(s, 19), 1399);
}

// A single 40,000-byte buffer through the writer and back through the reader, in pieces of
// every size the transport might deliver.
TEST_F(VisionTest, FortyThousandBytesRoundTrip) {
  std::string data(40000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = char((i * 131 + 7) % 251);
  for (size_t chunk : {size_t(1), size_t(7), size_t(1000), size_t(8132), size_t(50000)}) {
    auto wst = State();
    auto rec = std::make_shared<RecordWriter>();
    VisionWriter w(rec, wst, context::Background());
    buf::Buffer big = buf::Buffer::NewForMinWritable(40000);
    big.Write(testutil::BytesOf(data));
    ASSERT_FALSE(RunCo(w.WriteMultiBuffer(buf::MultiBuffer(std::move(big)))));
    const std::string wire = rec->All();
    EXPECT_GT(wire.size(), data.size());
    std::deque<ScriptReader::Step> steps;
    // The first piece holds at least the id and a block header, as any transport delivers it.
    const size_t first = std::max(chunk, size_t(21));
    steps.push_back({{wire.substr(0, first)}, {}});
    for (size_t at = first; at < wire.size(); at += chunk) {
      steps.push_back({{wire.substr(at, chunk)}, {}});
    }
    auto rst = State();
    VisionReader r(std::make_shared<ScriptReader>(std::move(steps)), rst, context::Background());
    std::string got;
    for (;;) {
      auto mb = RunCo(r.ReadMultiBuffer());
      if (!mb) break;
      got += testutil::Text(*mb);
    }
    EXPECT_EQ(got.size(), data.size()) << chunk;
    EXPECT_TRUE(got == data) << chunk;
  }
}

}  // namespace
}  // namespace quarl::vless
